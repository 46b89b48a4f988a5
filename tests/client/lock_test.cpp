// The port lock: nesting, time-outs, queued grants and what an Unlock on
// another thread does to a Lock that still waits.
#include <atomic>
#include <thread>

#include "PHCodes.h"
#include "client/ClientSupport.h"

using namespace clienttest;
using fake::Bytes;
using fake::FakeDaemon;
using fake::Packet;
using fake::U32;

namespace {

// Adds up the recorded packets that carry this lock control value. The tests compare the number
// with 0 or 1, so a control sent twice fails them just as a missing one does.
size_t CountControl(const FakeDaemon& d, uint32_t value)
{
    size_t n = 0;
    for (const Packet& p : d.Packets())
        n += IsLockControl(p, value);
    return n;
}

class LockTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        StartDaemon(FakeDaemon::LOCAL);
        // With success as the daemon's answer, a PHR_LOCK_REQUIRED seen in these tests cannot have
        // come from the daemon's side of this ioctl.
        daemon->SetIoctlAnswer(PH_PORT_DEVICE_RESET, PHR_SUCCESS);
        h = OpenPort();
    }
    // The probe for the lock state: 0 while the handle holds the lock, PHR_LOCK_REQUIRED
    // otherwise. It leaves the nesting count alone, so it may be called at any point.
    uint32_t LockBoundIoctl()
    {
        unsigned long n = 0;
        return lib->Ioctl(h, PH_PORT_DEVICE_RESET, nullptr, 0, nullptr, 0, &n);
    }
    void* h = nullptr;
};

} // namespace

TEST_F(LockTest, NestedLocksTakeAndReleaseThePortOnce)
{
    EXPECT_EQ(0u, lib->Lock(h, 1000));
    EXPECT_EQ(0u, lib->Lock(h, 1000));
    EXPECT_EQ(0u, LockBoundIoctl());
    EXPECT_EQ(0u, lib->Unlock(h));
    EXPECT_EQ(0u, LockBoundIoctl());  // still held
    // The inner Unlock only lowers the nesting count; the daemon hears of the release with the
    // outermost one.
    EXPECT_EQ(0u, CountControl(*daemon, PH_CONNECTION_UNLOCK));
    EXPECT_EQ(0u, lib->Unlock(h));
    // One Unlock more than there were Locks is refused, and the count of 1 below shows that it
    // sent nothing.
    EXPECT_EQ(PHR_LOCK_REQUIRED, lib->Unlock(h));
    EXPECT_EQ(PHR_LOCK_REQUIRED, LockBoundIoctl());
    EXPECT_EQ(1u, CountControl(*daemon, PH_CONNECTION_LOCK));
    EXPECT_EQ(1u, CountControl(*daemon, PH_CONNECTION_UNLOCK));
}

TEST_F(LockTest, AQueuedLockTimesOutAndGivesItsPlaceBack)
{
    for (uint32_t answer : {PHR_LOCK_PENDING, PHR_PORT_BUSY}) {
        // Without this the second pass would also count the first pass's unlock control and find
        // 2.
        daemon->ClearRecord();
        AnswerLockWith(*daemon, answer);
        const int64_t start = fake::NowMs();
        EXPECT_EQ(PHR_TIMEOUT, lib->Lock(h, 300)) << std::hex << answer;
        const int64_t spent = fake::NowMs() - start;
        EXPECT_GE(spent, 280);
        EXPECT_LT(spent, 2000);
        // The lock was never held, yet giving up sends an unlock control, which withdraws the
        // queued request.
        EXPECT_EQ(1u, CountControl(*daemon, PH_CONNECTION_UNLOCK));
        EXPECT_EQ(PHR_LOCK_REQUIRED, lib->Unlock(h));
        EXPECT_EQ(PHR_LOCK_REQUIRED, LockBoundIoctl());
    }
}

TEST_F(LockTest, AQueuedLockIsGrantedByTheDaemonsLaterWord)
{
    for (uint32_t answer : {PHR_LOCK_PENDING, PHR_PORT_BUSY}) {
        daemon->ClearRecord();
        AnswerLockWith(*daemon, answer);
        // Success is 0, so 1 can stand for a Lock that has not returned.
        std::atomic<uint32_t> result{1};
        std::thread locker([&] { result = lib->Lock(h, 5000); });
        ASSERT_TRUE(daemon->WaitFor([](const Packet& p) { return IsLockControl(p, 1); }, 2000));
        usleep(100 * 1000);
        EXPECT_EQ(1u, result.load());  // still waiting
        // The first answer only queued the request; this event is what ends the wait with success.
        daemon->Link(0)->SendEvent(PHE_CONNECTION_CONTROL, U32(PH_LOCK_STATE_OWNED));
        locker.join();
        EXPECT_EQ(0u, result.load());
        EXPECT_EQ(0u, LockBoundIoctl());
        // Needed for the second pass: a Lock on a handle that still holds the port would nest and
        // send no control to wait for.
        EXPECT_EQ(0u, lib->Unlock(h));
    }
}

TEST_F(LockTest, ARefusedLockReturnsAtOnceWithNothingToRelease)
{
    AnswerLockWith(*daemon, PHR_NOT_SUPPORTED);
    EXPECT_EQ(PHR_NOT_SUPPORTED, lib->Lock(h, 5000));
    EXPECT_EQ(PHR_LOCK_REQUIRED, lib->Unlock(h));
    // Nothing was queued, so no unlock control goes out, unlike after a time-out.
    EXPECT_EQ(0u, CountControl(*daemon, PH_CONNECTION_UNLOCK));
}

TEST_F(LockTest, AnUnlockOnAnotherThreadEndsAWaitingLockWithoutTheLock)
{
    AnswerLockWith(*daemon, PHR_LOCK_PENDING);
    std::atomic<uint32_t> result{1};
    std::thread locker([&] { result = lib->Lock(h, 5000); });
    ASSERT_TRUE(daemon->WaitFor([](const Packet& p) { return IsLockControl(p, 1); }, 2000));
    const int64_t start = fake::NowMs();
    // Succeeds although the lock was not granted yet: it cancels the wait.
    EXPECT_EQ(0u, lib->Unlock(h));
    locker.join();
    EXPECT_LT(fake::NowMs() - start, 1000);
    // The waiter reports a time-out long before its 5000 ms are over.
    EXPECT_EQ(PHR_TIMEOUT, result.load());
    EXPECT_EQ(PHR_LOCK_REQUIRED, LockBoundIoctl());
    EXPECT_EQ(PHR_LOCK_REQUIRED, lib->Unlock(h));
    // One control for both threads: the cancelled Lock does not send a second.
    EXPECT_EQ(1u, CountControl(*daemon, PH_CONNECTION_UNLOCK));
}

TEST_F(LockTest, AWaitingLockEndsWithTheLink)
{
    AnswerLockWith(*daemon, PHR_LOCK_PENDING);
    std::atomic<uint32_t> result{1};
    // As milliseconds this is some 49 days, so only the end of the link can finish the wait here.
    std::thread locker([&] { result = lib->Lock(h, 0xFFFFFFFF); });
    ASSERT_TRUE(daemon->WaitFor([](const Packet& p) { return IsLockControl(p, 1); }, 2000));
    daemon->Stop();
    locker.join();
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, result.load());
    EXPECT_EQ(PHR_LOCK_REQUIRED, lib->Unlock(h));
}

TEST_F(LockTest, ThePortTakenAwayEndsTheGrant)
{
    EXPECT_EQ(0u, lib->Lock(h, 1000));
    EXPECT_EQ(0u, LockBoundIoctl());
    daemon->Link(0)->SendEvent(PHE_CONNECTION_CONTROL, U32(PH_LOCK_STATE_TAKEN));
    // The event arrives on its own time, so the state is polled. No Unlock was called: the event
    // alone ends the grant, and the next one restores it without a new Lock.
    EXPECT_TRUE(Eventually([&] { return LockBoundIoctl() == PHR_LOCK_REQUIRED; }, 2000));
    daemon->Link(0)->SendEvent(PHE_CONNECTION_CONTROL, U32(PH_LOCK_STATE_OWNED));
    EXPECT_TRUE(Eventually([&] { return LockBoundIoctl() == PHR_SUCCESS; }, 2000));
}
