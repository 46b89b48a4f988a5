// The Ethernet event queue: order per handle, parallel handles, dropping the
// events of a closed port, bounded clears and the end of the delivery
// threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "EventQueue.h"
#include "LogSink.h"
#include "PHCodes.h"

namespace KZEthernet {
namespace {

using Clock = std::chrono::steady_clock;

// The component above: records deliveries of registered handles; a handle
// can be made to block its delivery until released.
struct Upper {
    // The payload is copied into bytes, so a test can still inspect it after the delivery has
    // returned; std::string also keeps zero bytes.
    struct Call {
        void* handle;
        uint32_t code;
        std::string bytes;
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Call> calls;
    std::set<void*> registered;
    std::set<void*> blocked;
    // Deliveries per handle that have entered Deliver but are not yet recorded; guarded by mutex,
    // like the counters below.
    std::map<void*, int> inside;
    // High-water marks: 1 here means deliveries of one handle never overlapped, while 2 in
    // maxInsideAll means two ran at the same time.
    int maxInsideOne = 0;
    int maxInsideAll = 0;
    int insideAll = 0;
    // Deliver reads this after dropping the lock, so set it before queueing the first event.
    int sleepMs = 0;
    bool throwOnce = false;

    // Deliver is static and receives no context argument, so it finds the fixture's instance
    // through this pointer.
    static Upper* s_current;

    static void Deliver(void* handle, uint32_t code, CData data)
    {
        Upper& u = *s_current;
        std::unique_lock<std::mutex> lock(u.mutex);
        if (u.registered.count(handle) == 0)
            return;  // the framework drops events of unknown handles
        const int one = ++u.inside[handle];
        ++u.insideAll;
        u.maxInsideOne = std::max(u.maxInsideOne, one);
        u.maxInsideAll = std::max(u.maxInsideAll, u.insideAll);
        u.changed.notify_all();
        // Waiting gives up the mutex, so deliveries of other handles can enter meanwhile. The
        // ten-second cap lets a delivery go on even if a failed test never releases it.
        u.changed.wait_for(lock, std::chrono::seconds(10), [&] { return u.blocked.count(handle) == 0; });
        lock.unlock();
        if (u.sleepMs != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(u.sleepMs));
        lock.lock();
        --u.inside[handle];
        --u.insideAll;
        // Recorded only after the block and the sleep, so calls is in order of completion and
        // WaitCalls counts finished deliveries.
        u.calls.push_back({handle, code, std::string(reinterpret_cast<const char*>(data.GetBuffer()), data.GetLength())});
        u.changed.notify_all();
        if (u.throwOnce) {
            u.throwOnce = false;
            throw std::runtime_error("upper component failed");
        }
    }

    bool WaitCalls(size_t n, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
    }
    // Sees a delivery only while it is in progress, so the tests hold it there with blocked or
    // sleepMs; a quick one could pass unnoticed.
    bool WaitInside(void* handle, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return inside[handle] > 0; });
    }
    void Release(void* handle)
    {
        std::lock_guard<std::mutex> lock(mutex);
        blocked.erase(handle);
        changed.notify_all();
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};
Upper* Upper::s_current = nullptr;

void* H(intptr_t n)
{
    return reinterpret_cast<void*>(n);
}

class EventQueueTest : public testing::Test {
protected:
    void SetUp() override
    {
        Upper::s_current = &m_upper;
        m_upper.registered = {H(1), H(2)};
        // The timeout is static and outlives a test, so a value lowered by one test is reset here.
        // s_current is set before Init because Deliver dereferences it.
        CEventQueue::s_clearTimeout = 60000;
        CEventQueue::Init(&Upper::Deliver);
    }
    void TearDown() override
    {
        {
            // Blocked deliveries are let go before Free waits for them, and the scope ends first
            // because they need this mutex to finish. s_current is cleared only once Free has
            // returned.
            std::lock_guard<std::mutex> lock(m_upper.mutex);
            m_upper.blocked.clear();
            m_upper.changed.notify_all();
        }
        EXPECT_TRUE(CEventQueue::Free());
        Upper::s_current = nullptr;
    }
    CLogSink m_log;
    Upper m_upper;
};

TEST_F(EventQueueTest, DeliversTheEventsOfOneHandleInOrderOneAtATime)
{
    // Makes each delivery long enough that an overlap would show in maxInsideOne.
    m_upper.sleepMs = 50;
    for (uint32_t code = 1; code <= 3; ++code)
        CEventQueue::Queue(H(1), 0x00050100 + code, code);
    ASSERT_TRUE(m_upper.WaitCalls(3, 5000));
    const auto calls = m_upper.Calls();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].code, 0x00050101 + i);
        // The integer payload arrives as four bytes, lowest first: for i = 0 the code is
        // 0x00050101 and the bytes are 01 00 00 00.
        EXPECT_EQ(calls[i].bytes, std::string(1, static_cast<char>(i + 1)) + std::string(3, '\0'));
    }
    EXPECT_EQ(m_upper.maxInsideOne, 1);
}

TEST_F(EventQueueTest, DeliversTwoHandlesAtTheSameTime)
{
    // With both handles held, a single shared delivery thread would be stuck in the first, and the
    // second WaitInside would time out.
    m_upper.blocked = {H(1), H(2)};
    CEventQueue::Queue(H(1), PHE_PORT_POWER, 0u);
    CEventQueue::Queue(H(2), PHE_PORT_POWER, 0u);
    ASSERT_TRUE(m_upper.WaitInside(H(1), 5000));
    ASSERT_TRUE(m_upper.WaitInside(H(2), 5000));  // both inside the upper component
    EXPECT_EQ(m_upper.maxInsideAll, 2);
    m_upper.Release(H(1));
    m_upper.Release(H(2));
    EXPECT_TRUE(m_upper.WaitCalls(2, 5000));
}

TEST_F(EventQueueTest, LogsAFourBytePayloadAndDropsUnknownHandles)
{
    CEventQueue::Queue(H(1), PHE_PORT_POWER, 2u);
    CEventQueue::Queue(H(7), PHE_PORT_POWER, 2u);  // never registered
    ASSERT_TRUE(m_upper.WaitCalls(1, 5000));
    // The explicit length is needed because the literal contains zero bytes.
    EXPECT_EQ(m_upper.Calls()[0].bytes, std::string("\x02\0\0\0", 4));
    EXPECT_TRUE(m_log.WaitForText("^-> Event\\(1, 00060001\\) 4: 02 00 00 00$", 5000));
    EXPECT_TRUE(m_log.WaitForText("^<- Event\\(1, 00060001\\)$", 5000));
    // After Free no delivery can add a late call, so the count is final.
    EXPECT_TRUE(CEventQueue::Free());
    EXPECT_EQ(m_upper.Calls().size(), 1u);
}

TEST_F(EventQueueTest, EventsOfAClosedPortNeverReachAPortThatReusesItsHandle)
{
    // The port's first event is being delivered; three more wait behind it.
    m_upper.blocked = {H(1)};
    CEventQueue::Queue(H(1), PHE_PORT_POWER, 0u);
    ASSERT_TRUE(m_upper.WaitInside(H(1), 5000));
    for (uint32_t i = 0; i < 3; ++i)
        CEventQueue::Queue(H(1), PHE_PORT_DATA, CData("old", 3));
    // The port closes: its waiting events are dropped, and the close waits
    // for the delivery under way.
    std::atomic<bool> cleared{false};
    // Clear blocks until the delivery under way ends, so it runs on its own thread while this one
    // releases the handle.
    std::thread closer([&] {
        CEventQueue::Clear(H(1));
        cleared = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(cleared.load());
    m_upper.Release(H(1));
    closer.join();
    EXPECT_TRUE(cleared.load());
    // A new port gets handle 1 and raises its own event.
    CEventQueue::Queue(H(1), PHE_PORT_POWER, 1u);
    ASSERT_TRUE(m_upper.WaitCalls(2, 5000));
    EXPECT_TRUE(CEventQueue::Free());
    const auto calls = m_upper.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, std::string("\0\0\0\0", 4));
    EXPECT_EQ(calls[1].bytes, std::string("\x01\0\0\0", 4));
}

TEST_F(EventQueueTest, ClearsAreBoundedAndNeverWaitForTheirOwnThread)
{
    CEventQueue::s_clearTimeout = 300;
    m_upper.blocked = {H(2)};
    CEventQueue::Queue(H(2), PHE_PORT_POWER, 0u);
    ASSERT_TRUE(m_upper.WaitInside(H(2), 5000));
    const auto start = Clock::now();
    CEventQueue::Clear();
    const auto spent = Clock::now() - start;
    // Handle 2 stays blocked, so Clear has to run into its 300 ms limit; 10 ms are allowed for
    // timer rounding.
    EXPECT_GE(spent, std::chrono::milliseconds(290));
    EXPECT_LT(spent, std::chrono::milliseconds(3000));
    m_upper.Release(H(2));
    ASSERT_TRUE(m_upper.WaitCalls(1, 5000));

    // A delivery that clears its own handle returns at once; an exception
    // of the upper component leaves the thread delivering.
    CEventQueue::s_clearTimeout = 60000;
    static std::atomic<int> ownClearMs{-1};
    static std::atomic<bool> secondQueued{false};
    CEventQueue::Init([](void* handle, uint32_t code, CData data) {
        // Holds the first event until the second is queued, so that Clear has something to drop;
        // otherwise 0x00050102 could arrive after the clear and be delivered.
        if (code == 0x00050101) {
            for (int i = 0; i < 500 && !secondQueued.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const auto t = Clock::now();
            CEventQueue::Clear(handle);
            ownClearMs = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
            // An int is not a std::exception, so only a catch-all handler stops it from ending the
            // thread.
            throw 1;
        }
        Upper::Deliver(handle, code, data);
    });
    CEventQueue::Queue(H(1), 0x00050101, 0u);
    CEventQueue::Queue(H(1), 0x00050102, 0u);  // dropped by the clear
    secondQueued = true;
    // The third event must wait for the clear to finish, or it could be dropped too.
    for (int i = 0; i < 500 && ownClearMs.load() < 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(ownClearMs.load(), 0);
    EXPECT_LT(ownClearMs.load(), 1000);
    CEventQueue::Queue(H(1), 0x00050103, 0u);
    ASSERT_TRUE(m_upper.WaitCalls(2, 5000));
    // Index 0 is the event of handle 2 from the first half; 0x00050101 threw before reaching
    // Deliver and 0x00050102 was dropped.
    EXPECT_EQ(m_upper.Calls()[1].code, 0x00050103u);
    EXPECT_TRUE(m_log.WaitForText("^\\*\\* Event\\(1, 00050101\\) <EXCEPTION>", 5000));
}

TEST_F(EventQueueTest, FreeWaitsUntilEveryDeliveryThreadHasEnded)
{
    m_upper.sleepMs = 200;
    CEventQueue::Queue(H(1), PHE_PORT_POWER, 0u);
    CEventQueue::Queue(H(2), PHE_PORT_POWER, 0u);
    ASSERT_TRUE(m_upper.WaitInside(H(1), 5000));
    ASSERT_TRUE(m_upper.WaitInside(H(2), 5000));
    const auto start = Clock::now();
    EXPECT_TRUE(CEventQueue::Free());
    // Free returned only after both deliveries had finished.
    EXPECT_EQ(m_upper.Calls().size(), 2u);
    // Both deliveries were already inside their 200 ms sleep when the clock started, so the bound
    // is only half of that.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
}

} // namespace
} // namespace KZEthernet
