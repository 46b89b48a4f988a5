// The recursive lock: re-entrant for its owner, exclusive for everyone else.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "Lock.h"
#include "TestSupport.h"

namespace {

template <class L>
void CheckRecursiveAndExclusive(L& lock)
{
    std::atomic<bool> entered{false};
    lock.Enter();
    lock.Enter();  // the owner enters again
    auto other = std::async(std::launch::async, [&] {
        lock.Enter();
        entered = true;
        lock.Leave();
    });
    lock.Leave();
    // Still held once: the other thread stays out.
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_FALSE(entered);
    lock.Leave();
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(entered);
}

TEST(Lock, IsRecursiveForItsOwnerAndExcludesOthers)
{
    CLock lock;
    CheckRecursiveAndExclusive(lock);
    CStaticLock staticLock = VELTRA_STATIC_LOCK_INIT;
    CheckRecursiveAndExclusive(staticLock);
}

TEST(Lock, GuardLeavesOnScopeExit)
{
    CLock lock;
    {
        CLockGuard<CLock> outer(lock);
        CLockGuard<CLock> inner(lock);
    }
    auto other = std::async(std::launch::async, [&] {
        CLockGuard<CLock> guard(lock);
        return true;
    });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(other.get());
}

} // namespace
