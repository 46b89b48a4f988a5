// The recursive locks: re-entrant for their owner, exclusive for everyone
// else; the shared lock also lets readers in together.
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
    CSharedLock sharedLock = VELTRA_SHARED_LOCK_INIT;
    CheckRecursiveAndExclusive(sharedLock);
}

// Readers hold the shared lock together; a writer waits for them, and its
// holder reads under its own hold without waiting for itself.
TEST(Lock, SharedLockLetsReadersTogetherAndWritersAlone)
{
    CSharedLock lock = VELTRA_SHARED_LOCK_INIT;
    std::atomic<bool> wrote{false};
    ASSERT_TRUE(lock.EnterShared());
    auto second = std::async(std::launch::async, [&] {
        CSharedGuard guard(lock);
        return true;
    });
    ASSERT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto writer = std::async(std::launch::async, [&] {
        CLockGuard<CSharedLock> guard(lock);
        wrote = true;
    });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    EXPECT_FALSE(wrote);
    lock.LeaveShared();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(wrote);

    lock.Enter();
    lock.Enter();
    EXPECT_FALSE(lock.EnterShared());  // reads under the thread's own hold
    { CSharedGuard read(lock); }
    auto reader = std::async(std::launch::async, [&] {
        CSharedGuard guard(lock);
        return true;
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    lock.Leave();
    lock.Leave();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A waiting writer goes before readers that come after it, so a steady flow
// of readers cannot keep it out.
TEST(Lock, SharedLockWriterGoesBeforeLaterReaders)
{
    CSharedLock lock = VELTRA_SHARED_LOCK_INIT;
    std::atomic<int> order{0};
    std::atomic<int> writerAt{0}, readerAt{0};
    lock.EnterShared();
    auto writer = std::async(std::launch::async, [&] {
        CLockGuard<CSharedLock> guard(lock);
        writerAt = ++order;
    });
    // Bounded wait until the writer queues (it cannot enter yet).
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    auto reader = std::async(std::launch::async, [&] {
        CSharedGuard guard(lock);
        readerAt = ++order;
    });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
    lock.LeaveShared();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(writerAt.load(), 1);
    EXPECT_EQ(readerAt.load(), 2);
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
