// The plug-in model: components built from the runtime and loaded into a
// host that exports its symbols bind to the host's one runtime, so the whole
// process has one event lock, which loading and unloading a component leaves
// alone.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <future>

#include "Event.h"
#include "TestSupport.h"

namespace {

using LockAddressFn = void* (*)();
using WaitFn = int (*)(uint32_t, CEvent*, CEvent*);
using CreateEventFn = CEvent* (*)(int);
using DestroyEventFn = void (*)(CEvent*);

template <class F>
F Symbol(void* library, const char* name)
{
    return reinterpret_cast<F>(dlsym(library, name));
}

// Whether another thread can take the event lock right now.
int TryLockFromAnotherThread()
{
    return std::async(std::launch::async, [] {
               const int rc = pthread_mutex_trylock(&CEvent::s_lock.m_mutex);
               if (rc == 0)
                   pthread_mutex_unlock(&CEvent::s_lock.m_mutex);
               return rc;
           })
        .get();
}

class PluginHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_a = dlopen(PLUGIN_A_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_a, nullptr) << dlerror();
        OpenB();
        m_lockA = Symbol<LockAddressFn>(m_a, "PluginLockAddressA");
        m_waitA = Symbol<WaitFn>(m_a, "PluginWaitA");
        ASSERT_NE(m_lockA, nullptr);
        ASSERT_NE(m_waitA, nullptr);
    }
    void TearDown() override
    {
        if (m_b != nullptr)
            dlclose(m_b);
        if (m_a != nullptr)
            dlclose(m_a);
    }
    void OpenB()
    {
        m_b = dlopen(PLUGIN_B_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_b, nullptr) << dlerror();
        m_lockB = Symbol<LockAddressFn>(m_b, "PluginLockAddressB");
        m_createB = Symbol<CreateEventFn>(m_b, "PluginCreateEventB");
        m_destroyB = Symbol<DestroyEventFn>(m_b, "PluginDestroyEventB");
        ASSERT_NE(m_lockB, nullptr);
        ASSERT_NE(m_createB, nullptr);
        ASSERT_NE(m_destroyB, nullptr);
    }
    void CloseB()
    {
        ASSERT_EQ(dlclose(m_b), 0);
        m_b = nullptr;
        // Really gone, so that its unloading has run.
        EXPECT_EQ(dlopen(PLUGIN_B_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
    }

    void* m_a = nullptr;
    void* m_b = nullptr;
    LockAddressFn m_lockA = nullptr;
    WaitFn m_waitA = nullptr;
    LockAddressFn m_lockB = nullptr;
    CreateEventFn m_createB = nullptr;
    DestroyEventFn m_destroyB = nullptr;
};

TEST_F(PluginHost, BothPluginsUseTheHostsEventLock)
{
    EXPECT_EQ(m_lockA(), static_cast<void*>(&CEvent::s_lock));
    EXPECT_EQ(m_lockB(), static_cast<void*>(&CEvent::s_lock));
}

TEST_F(PluginHost, WaitInOnePluginOnAnEventOfTheOtherIsWokenByTheHost)
{
    CEvent stop(true, false);
    CEvent* event = m_createB(0);
    auto waiter = std::async(std::launch::async, [&] { return m_waitA(20000, &stop, event); });
    ASSERT_TRUE(Eventually([&] { return CEventTestAccess::WaiterCount(*event) == 2; }));
    event->Set();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_FALSE(event->Wait(0));  // consumed in plug-in A

    // An event operation inside plug-in A is held off by the host holding
    // the lock: it is the same lock.
    event->Set();
    CEvent::s_lock.Enter();
    auto poll = std::async(std::launch::async, [&] { return m_waitA(0, event, nullptr); });
    EXPECT_EQ(poll.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    CEvent::s_lock.Leave();
    ASSERT_EQ(poll.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(poll.get(), 0);

    m_destroyB(event);
}

TEST_F(PluginHost, LoadingAndUnloadingAPluginLeavesTheLiveLockAlone)
{
    CloseB();
    // Load and unload a plug-in while the host holds the lock: neither its
    // load nor its unload may reset or destroy the held lock.
    CEvent::s_lock.Enter();
    OpenB();
    EXPECT_EQ(TryLockFromAnotherThread(), EBUSY);
    CloseB();
    EXPECT_EQ(TryLockFromAnotherThread(), EBUSY);
    CEvent::s_lock.Leave();
    EXPECT_EQ(TryLockFromAnotherThread(), 0);

    // The host's events and plug-in A's waits still work on the lock.
    CEvent stop(true, false), work(false, false);
    auto waiter = std::async(std::launch::async, [&] { return m_waitA(20000, &stop, &work); });
    ASSERT_TRUE(Eventually([&] { return CEventTestAccess::WaiterCount(work) == 2; }));
    work.Set();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    CEvent::s_lock.Enter();
    EXPECT_EQ(TryLockFromAnotherThread(), EBUSY);
    CEvent::s_lock.Leave();
}

} // namespace
