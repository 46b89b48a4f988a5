// The parallel port on a simulated port: power from the status lines and
// negotiation, the claim for the lock holder, writes and reads by mode,
// reset, disconnect and the ioctl table.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "ParallelFixture.h"
#include "ParallelTimes.h"
#include "Platform.h"
#include "Wait.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

class ParallelPortTest : public ParallelTest {
protected:
    uint32_t Lock(uint32_t request = PH_CONNECTION_LOCK) { return m_host.Ioctl(Handle(1), PH_CONNECTION_CONTROL, request); }
    uint32_t Interval(uint32_t ms) { return m_host.Ioctl(Handle(1), PH_PORT_SET_STATUS_INTERVAL, ms); }
    uint32_t Disconnect(uint32_t release) { return m_host.Ioctl(Handle(1), PH_PORT_DISCONNECT, release); }
    // KZ/P on /dev/parport0, which another descriptor has claimed; answers
    // that descriptor (-1 when that failed).
    int HoldPortElsewhere()
    {
        StartPorts({0});
        Configure("KZ", "P", "/dev/parport0");
        const int fd = Platform::ParportCalls().Open("/dev/parport0", O_RDWR | O_NONBLOCK);
        if (fd >= 0 && Platform::ParportCalls().Claim(fd) != 0) {
            Platform::ParportCalls().Close(fd);
            return -1;
        }
        return fd;
    }
};

TEST_F(ParallelPortTest, PowerFollowsTheStatusLinesAndTheNegotiation)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    // The way to ON sets nibble mode and the short ppdev time-out. Each
    // reading negotiates the device ID for a moment and then nibble mode
    // again: the port rests in nibble mode between readings.
    EXPECT_GE(TraceCount("settime 0 0 2000000"), 1u);
    EXPECT_TRUE(testsupport::Eventually([] { return ParportSim::Mode(0) == IEEE1284_MODE_NIBBLE; }, 3000, 1))
        << ParportSim::Mode(0);
    ASSERT_EQ(Interval(10), PHR_SUCCESS);
    struct Step {
        ParportSim::Model model;
        uint32_t power;
    } steps[] = {
        {Device(true, true), PH_POWER_OFFLINE},
        {Device(true), PH_POWER_ON},
        {Device(true, false, true), PH_POWER_OFFLINE},
        {Device(true), PH_POWER_ON},
        {Device(true, false, false, true), PH_POWER_OFFLINE},
        {Device(false), PH_POWER_OFF},
        {Device(true), PH_POWER_ON},
    };
    for (const Step& s : steps) {
        ParportSim::SetModel(0, s.model);
        EXPECT_TRUE(WaitPower(Handle(1), s.power, 5000)) << s.power;
    }
    CData out;
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_POWER, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(U32Of(Bytes(out)), PH_POWER_ON);
    // Every report was a change.
    const std::vector<std::string> reports = m_events.Payloads(Handle(1), PHE_PORT_POWER);
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_NE(reports[i], reports[i - 1]) << i;
}

// A busy line counts as offline only once it stayed busy for 50 ms.
TEST_F(ParallelPortTest, BriefBusyIsNoOffline)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(Interval(5), PHR_SUCCESS);
    int64_t longest = 0;
    for (int i = 0; i < 20; ++i) {
        const auto busy = Clock::now();
        ParportSim::SetModel(0, Device(true, true));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ParportSim::SetModel(0, Device(true));
        longest = std::max<int64_t>(longest, MsSince(busy));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A loaded machine may stretch a pulse to the threshold: then the round
    // proves nothing.
    if (longest < 40) {
        EXPECT_EQ(m_events.Payloads(Handle(1), PHE_PORT_POWER).size(), 1u);
    }
    ParportSim::SetModel(0, Device(true, true));
    const auto start = Clock::now();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_OFFLINE));
    EXPECT_GE(MsSince(start), 45);
}

// A device that is off is polled every 2 s whatever the interval.
TEST_F(ParallelPortTest, DeviceThatIsOffIsPolledSlowly)
{
    StartPorts({0});
    ParportSim::SetModel(0, Device(false));
    OpenPrinter();
    EXPECT_EQ(LastPower(Handle(1)), PH_POWER_OFF);
    ASSERT_EQ(Interval(100), PHR_SUCCESS);
    const uint32_t before = ParportSim::StatusReads(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    EXPECT_LE(ParportSim::StatusReads(0) - before, 3u);
    EXPECT_EQ(m_events.Payloads(Handle(1), PHE_PORT_POWER).size(), 1u);
}

// Another process holds the port: Open does not wait for the claim beyond its
// limit, the power stays unknown until the claim comes through, and the
// reading follows once the other holder lets go.
TEST_F(ParallelPortTest, OpenDoesNotWaitForAPortHeldElsewhere)
{
    Platform::IParportCalls& calls = Platform::ParportCalls();
    const int other = HoldPortElsewhere();
    ASSERT_GE(other, 0);
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(m_host.Open(Handle(1), "KZ/P"), PHR_SUCCESS);
    const long took = MsSince(start);
    EXPECT_GE(took, static_cast<long>(KZParallel::kFirstReadingWait) - 100);
    EXPECT_LT(took, static_cast<long>(KZParallel::kFirstReadingWait) + 1500);
    CData out;
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_POWER, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(U32Of(Bytes(out)), PH_POWER_UNKNOWN);
    EXPECT_TRUE(m_events.Payloads(Handle(1), PHE_PORT_POWER).empty());
    ASSERT_EQ(calls.Release(other), 0);
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_ON, 5000));
    calls.Close(other);
}

// Close ends the port's wait for a claim held elsewhere instead of waiting
// for the other holder.
TEST_F(ParallelPortTest, CloseDoesNotWaitForAPortHeldElsewhere)
{
    Platform::IParportCalls& calls = Platform::ParportCalls();
    const int other = HoldPortElsewhere();
    ASSERT_GE(other, 0);
    ASSERT_EQ(m_host.Open(Handle(1), "KZ/P"), PHR_SUCCESS);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(m_host.Close(Handle(1)), PHR_SUCCESS);
    EXPECT_LT(MsSince(start), 1000);
    // The interrupted claim is no reading: no power goes up.
    EXPECT_TRUE(m_events.Payloads(Handle(1), PHE_PORT_POWER).empty());
    // The other holder keeps the port.
    EXPECT_TRUE(ParportSim::Claimed(0));
    EXPECT_EQ(calls.Release(other), 0);
    calls.Close(other);
    EXPECT_EQ(ParportSim::OpenFiles(0), 0u);
}

// A lock or a reset asked for while another process holds the port waits for
// the claim in the request's own thread, with the state lock held. Close ends
// that wait too instead of waiting behind it, and the request answers that
// the port went away.
TEST_F(ParallelPortTest, CloseEndsARequestWaitingForAPortHeldElsewhere)
{
    Platform::IParportCalls& calls = Platform::ParportCalls();
    StartPorts({0});
    struct Case {
        const char* name;
        uint32_t code;
        CData in;
    } cases[] = {
        {"lock", PH_CONNECTION_CONTROL, U32Data(PH_CONNECTION_LOCK)},
        {"reset", PH_PORT_DEVICE_RESET, CData()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_events.Clear();
        ParportSim::ClearTrace();
        // A device that is off: the input thread claims nothing, and the
        // power thread, after its second reading, sleeps through the test.
        ParportSim::SetModel(0, Device(false));
        OpenPrinter();
        ASSERT_EQ(Interval(65536), PHR_SUCCESS);
        ASSERT_TRUE(testsupport::Eventually([] { return TraceCount("release 0") >= 2; }, 3000));
        const int other = calls.Open("/dev/parport0", O_RDWR | O_NONBLOCK);
        ASSERT_GE(other, 0);
        ASSERT_EQ(calls.Claim(other), 0);
        std::future<uint32_t> request =
            std::async(std::launch::async, [&] { return m_host.Ioctl(Handle(1), c.code, c.in); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the claim
        const Clock::time_point start = Clock::now();
        std::future<uint32_t> close = std::async(std::launch::async, [&] { return m_host.Close(Handle(1)); });
        // The simulated port ends a claim's wait after 5 s: a close that
        // waited behind the claim would take about that long.
        const bool closedInTime = close.wait_for(std::chrono::milliseconds(2500)) == std::future_status::ready;
        const bool answeredInTime = request.wait_for(std::chrono::milliseconds(1000)) == std::future_status::ready;
        // Let go in any case, so that a request still waiting ends.
        EXPECT_TRUE(ParportSim::Claimed(0));
        EXPECT_EQ(calls.Release(other), 0);
        EXPECT_TRUE(closedInTime) << MsSince(start) << " ms";
        EXPECT_TRUE(answeredInTime);
        EXPECT_EQ(close.get(), PHR_SUCCESS);
        EXPECT_EQ(request.get(), PHR_PORT_POWER_OFF);
        calls.Close(other);
        EXPECT_EQ(ParportSim::OpenFiles(0), 0u);
        EXPECT_EQ(TraceCount("claim 0\n"), TraceCount("release 0\n"));
    }
}

// The layers above run on the port's threads when an event goes up; the
// signal that Close uses to end a claim stays blocked there, so none of
// their calls ends early.
TEST_F(ParallelPortTest, EventsGoUpWithTheClaimSignalBlocked)
{
    StartPorts({0});
    Configure("KZ", "P", "/dev/parport0");
    static std::atomic<int> calls{0}, unblocked{0};
    calls = 0;
    unblocked = 0;
    _PORTHANDLERCOMPONENT above{};
    above.Event = [](void*, uint32_t, CData) {
        sigset_t mask;
        pthread_sigmask(SIG_SETMASK, nullptr, &mask);
        if (sigismember(&mask, SIGRTMIN + 2) != 1)
            ++unblocked;
        ++calls;
    };
    ASSERT_EQ(m_host.Entries().Open(Handle(1), "KZ/P", &above), PHR_SUCCESS);
    ParportSim::QueueInput(0, "abc");  // from the input thread
    ASSERT_TRUE(testsupport::Eventually([] { return calls >= 2; }, 5000));
    ParportSim::SetModel(0, Device(false));  // from the power thread
    ASSERT_TRUE(testsupport::Eventually([] { return calls >= 3; }, 5000));
    EXPECT_EQ(unblocked, 0);
    EXPECT_EQ(m_host.Close(Handle(1)), PHR_SUCCESS);
}

TEST_F(ParallelPortTest, LockClaimsWritesGoOutInCompatibilityModeUnlockReleases)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    EXPECT_TRUE(ParportSim::Claimed(0));
    std::string receipt = "\x1b@RECEIPT\r\n";
    for (int c = 0; c < 256; ++c)
        receipt += static_cast<char>(c);
    uint32_t written = 0;
    ASSERT_EQ(m_host.Write(Handle(1), receipt, &written), PHR_SUCCESS);
    EXPECT_EQ(written, receipt.size());
    EXPECT_EQ(ParportSim::Written(0), receipt);
    EXPECT_EQ(ParportSim::Mode(0), IEEE1284_MODE_NIBBLE);
    // Large writes go in chunks of 64 KiB at most.
    ParportSim::SetWriteChunk(0, 100000);
    const std::string big(150000, 'x');
    ASSERT_EQ(m_host.Write(Handle(1), big, &written), PHR_SUCCESS);
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(TraceCount("write 0 65536"), 2u);
    EXPECT_EQ(ParportSim::Written(0), receipt + big);

    ASSERT_EQ(Lock(PH_CONNECTION_UNLOCK), PHR_SUCCESS);
    // Without the lock holder's claim the write makes no progress.
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Write(Handle(1), "late", &written), PHR_PORT_BUSY);
    EXPECT_EQ(written, 0u);
    EXPECT_GE(MsSince(start), 1900);
    EXPECT_LE(MsSince(start), 4000);
    EXPECT_EQ(ParportSim::Written(0), receipt + big);
    // A shared lock claims as well.
    ASSERT_EQ(Lock(PH_CONNECTION_LOCK_SHARED), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "ok", &written), PHR_SUCCESS);
    EXPECT_EQ(Lock(0x77), PHR_NOT_SUPPORTED);
}

TEST_F(ParallelPortTest, StalledWriteEndsBusyWithWhatWentOut)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    ParportSim::StallAfter(0, 3);
    uint32_t written = 0;
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Write(Handle(1), "ABCDEFGH", &written), PHR_PORT_BUSY);
    EXPECT_EQ(written, 3u);
    EXPECT_GE(MsSince(start), 1900);
    EXPECT_EQ(ParportSim::Written(0), "ABC");
}

// Close cancels a running write, which answers at once; the port object
// stays alive until the write has returned.
TEST_F(ParallelPortTest, CloseDuringAWriteCancelsIt)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    ParportSim::StallAfter(0, 2);
    uint32_t written = 0;
    auto write = std::async(std::launch::async, [&] { return m_host.Write(Handle(1), "ABCDEF", &written); });
    ASSERT_TRUE(testsupport::Eventually([] { return ParportSim::Written(0).size() == 2; }, 2000));
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Close(Handle(1)), PHR_SUCCESS);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(write.get(), PHR_PORT_POWER_OFF);
    EXPECT_EQ(written, 2u);
    EXPECT_LT(MsSince(start), 1500);
    EXPECT_EQ(ParportSim::OpenFiles(0), 0u);
}

// Bytes that went out stay written when the port does not go back to nibble
// mode afterwards: a retry would print them twice.
TEST_F(ParallelPortTest, WriteCountsItsBytesWhenNibbleModeFailsAfterwards)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    // The power thread sleeps through the write.
    ASSERT_EQ(Interval(65536), PHR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    ParportSim::FailNegotiations(0, IEEE1284_MODE_NIBBLE, 1);
    uint32_t written = 0;
    EXPECT_EQ(m_host.Write(Handle(1), "AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(ParportSim::Written(0), "AB");
    EXPECT_EQ(TraceCount("negotiate 0 0 failed"), 1u);
    EXPECT_TRUE(LogWaitFor("-- Write(1) : back to nibble mode failed", 2000));
}

TEST_F(ParallelPortTest, WritesWaitForPowerAndHonourWriteDisable)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    uint32_t written = 0;
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Write(Handle(1), "AB", &written), PHR_PORT_BUSY);
    EXPECT_LT(MsSince(start), 1000);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_WRITE_ENABLE, CData()), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "AB", &written), PHR_SUCCESS);
    // The lock clears a disabled write as well.
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "CD", &written), PHR_SUCCESS);
    ParportSim::SetModel(0, Device(false));
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_OFF));
    EXPECT_EQ(m_host.Write(Handle(1), "EF", &written), PHR_PORT_POWER_OFF);
    EXPECT_EQ(ParportSim::Written(0), "ABCD");
    EXPECT_EQ(m_host.Write(Handle(2), "EF", &written), PHR_INVALID_HANDLE);
}

TEST_F(ParallelPortTest, DeviceDataArrivesAsEvents)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ParportSim::QueueInput(0, std::string("\x10\x00\x00\x00", 4));
    ASSERT_TRUE(m_events.WaitForData(Handle(1), 4, 3000));
    EXPECT_EQ(m_events.Data(Handle(1)), std::string("\x10\x00\x00\x00", 4));
    // More than one read takes, while the lock holder has the port.
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    std::string reply;
    for (int i = 0; i < 3000; ++i)
        reply += static_cast<char>(i * 7);
    ParportSim::QueueInput(0, reply);
    ASSERT_TRUE(m_events.WaitForData(Handle(1), 4 + reply.size(), 3000));
    EXPECT_EQ(m_events.Data(Handle(1)), std::string("\x10\x00\x00\x00", 4) + reply);
    EXPECT_TRUE(ParportSim::Claimed(0));
}

// The input thread keeps its claim across a read run; the lock holder's
// claim and the power readings meanwhile neither fail nor report OFF.
TEST_F(ParallelPortTest, OwnClaimsNeverFailOrTurnThePowerOff)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(Interval(1), PHR_SUCCESS);
    ParportSim::QueueInput(0, std::string(60000, 'r'));
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(Lock(i % 2 ? PH_CONNECTION_LOCK : PH_CONNECTION_LOCK_SHARED), PHR_SUCCESS) << i;
        ASSERT_EQ(Lock(PH_CONNECTION_UNLOCK), PHR_SUCCESS) << i;
        ASSERT_EQ(Lock(), PHR_SUCCESS) << i;
        ASSERT_EQ(Lock(), PHR_SUCCESS) << i;  // twice: the holder has it already
        ASSERT_EQ(Lock(PH_CONNECTION_UNLOCK), PHR_SUCCESS) << i;
    }
    ASSERT_TRUE(m_events.WaitForData(Handle(1), 60000, 5000));
    EXPECT_EQ(m_events.Payloads(Handle(1), PHE_PORT_POWER), std::vector<std::string>{std::string(4, '\0')});
    EXPECT_EQ(TraceCount("EINVAL"), 0u);
}

// The port raises its events holding none of its locks: the layer above may
// call down from another thread while it handles one.
TEST_F(ParallelPortTest, EventsLeaveWithoutALockHeld)
{
    StartPorts({0});
    Configure("KZ", "P", "/dev/parport0");
    static std::atomic<int> calls{0}, stuck{0};
    static PHIoctlFunc ioctl = nullptr;
    ioctl = m_host.Entries().Ioctl;
    _PORTHANDLERCOMPONENT above{};
    above.Event = [](void* handle, uint32_t code, CData) {
        auto other = std::async(std::launch::async, [&] {
            CData out;
            return ioctl(handle, PH_PORT_POWER, CData(), &out);
        });
        if (other.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
            ++stuck;
        ++calls;
        (void)code;
    };
    ASSERT_EQ(m_host.Entries().Open(Handle(1), "KZ/P", &above), PHR_SUCCESS);
    ParportSim::QueueInput(0, "abc");
    ASSERT_TRUE(testsupport::Eventually([] { return calls >= 2; }, 5000));
    ParportSim::SetModel(0, Device(false));
    ASSERT_TRUE(testsupport::Eventually([] { return calls >= 3; }, 5000));
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(m_host.Close(Handle(1)), PHR_SUCCESS);
}

TEST_F(ParallelPortTest, ResetPulsesInitAndWaitsUntilTheDeviceIsReady)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    ParportSim::SetControl(0, 0xCC);
    ParportSim::SetModel(0, Device(true, true));
    auto ready = std::async(std::launch::async, [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));
        ParportSim::SetModel(0, Device(true));
    });
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DEVICE_RESET, CData()), PHR_SUCCESS);
    EXPECT_GE(MsSince(start), 1900);
    EXPECT_LE(MsSince(start), 4500);
    const std::vector<ParportSim::ControlWrite> writes = ParportSim::ControlWrites(0);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0].value, 200);
    EXPECT_EQ(writes[1].value, 204);
    EXPECT_GE(writes[1].nanoseconds - writes[0].nanoseconds, 60000u);
    EXPECT_TRUE(LogWaitFor("--Ioctl PH_PORT_DEVICE_RESET (1, /P)", 2000));
    // The lock holder keeps its claim.
    EXPECT_TRUE(ParportSim::Claimed(0));
    // With nINIT already asserted only the release is written.
    ParportSim::SetControl(0, 0xC8);
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DEVICE_RESET, CData()), PHR_SUCCESS);
    EXPECT_EQ(ParportSim::ControlWrites(0).size(), 3u);
}

TEST_F(ParallelPortTest, ResetOfADeviceThatNeverGetsReadyEndsAfterFifteenSeconds)
{
    StartPorts({0});
    OpenPrinter();
    ParportSim::SetModel(0, Device(true, false, false, true));
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DEVICE_RESET, CData()), PHR_SUCCESS);
    EXPECT_GE(MsSince(start), 14500);
    EXPECT_LE(MsSince(start), 18000);
    // The claim taken for the reset is given back.
    EXPECT_TRUE(testsupport::Eventually([] { return !ParportSim::Claimed(0); }, 2000, 1));
}

TEST_F(ParallelPortTest, ResetFailsWhenThePortCannotBeClaimed)
{
    StartPorts({0});
    ParportSim::SetModel(0, Device(false));
    OpenPrinter();
    // The power thread takes a second reading right after the first one
    // (each a claim and a release), then, with the device off, looks again
    // in 2 s only: the claim that fails is the reset's.
    ASSERT_TRUE(testsupport::Eventually([] { return TraceCount("release 0") >= 2; }, 3000));
    ParportSim::FailClaims(0, 1, EIO);
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DEVICE_RESET, CData()), PHR_UNEXPECTED_SYSTEM_ERROR);
    EXPECT_TRUE(LogWaitFor("--Ioctl PH_PORT_DEVICE_RESET/PPCLAIM (1, /P) <PHR_UNEXPECTED_SYSTEM_ERROR>", 2000));
}

TEST_F(ParallelPortTest, DisconnectGivesUpTheDeviceAndReconnectRestoresTheClaim)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    ParportSim::ClearTrace();
    ASSERT_EQ(Disconnect(1), PHR_SUCCESS);
    EXPECT_NE(ParportSim::Trace().find("settime 0 300 0\nrelease 0\nclose 0\n"), std::string::npos)
        << ParportSim::Trace();
    EXPECT_EQ(ParportSim::OpenFiles(0), 0u);
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_OFF));
    uint32_t written = 0;
    EXPECT_EQ(m_host.Write(Handle(1), "X", &written), PHR_INVALID_HANDLE);
    EXPECT_EQ(Disconnect(1), PHR_SUCCESS);  // again: nothing to do

    ParportSim::SetModel(0, Device(true));
    ParportSim::ClearTrace();
    ASSERT_EQ(Disconnect(0), PHR_SUCCESS);
    EXPECT_EQ(ParportSim::Trace().find("open 0\nclaim 0\nsettime 0 0 2000000\n"), 0u) << ParportSim::Trace();
    EXPECT_TRUE(ParportSim::Claimed(0));
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    EXPECT_EQ(m_host.Write(Handle(1), "X", &written), PHR_SUCCESS);
    EXPECT_EQ(ParportSim::Written(0), "X");

    // Unclaimed before, unclaimed after.
    ASSERT_EQ(Lock(PH_CONNECTION_UNLOCK), PHR_SUCCESS);
    ASSERT_EQ(Disconnect(1), PHR_SUCCESS);
    ParportSim::ClearTrace();
    ASSERT_EQ(Disconnect(0), PHR_SUCCESS);
    EXPECT_EQ(ParportSim::Trace().find("open 0\nclaim 0\nsettime 0 0 2000000\nrelease 0\n"), 0u)
        << ParportSim::Trace();
}

TEST_F(ParallelPortTest, ReconnectThatFailsIsReportedAndLeavesNothingOpen)
{
    StartPorts({0});
    OpenPrinter();
    ASSERT_EQ(Disconnect(1), PHR_SUCCESS);
    const size_t runs = ParportSim::Runs().size();
    // The device does not open twice: the module is loaded again between.
    ParportSim::FailOpens(0, 2, ENOENT);
    EXPECT_EQ(Disconnect(0), PHR_UNEXPECTED_SYSTEM_ERROR);
    EXPECT_EQ(ParportSim::Runs().size(), runs + 1);
    EXPECT_TRUE(LogWaitFor("-- CParallelPort::OpenPort open can't open /dev/parport0", 2000));
    // It opens, but cannot be claimed: still released, no descriptor kept.
    ParportSim::FailClaims(0, 1, EIO);
    EXPECT_EQ(Disconnect(0), PHR_UNEXPECTED_SYSTEM_ERROR);
    EXPECT_EQ(ParportSim::OpenFiles(0), 0u);
    uint32_t written = 0;
    EXPECT_EQ(m_host.Write(Handle(1), "X", &written), PHR_INVALID_HANDLE);
    // Once the device is back the port reconnects.
    EXPECT_EQ(Disconnect(0), PHR_SUCCESS);
    EXPECT_EQ(ParportSim::OpenFiles(0), 1u);
}

TEST_F(ParallelPortTest, IoctlTable)
{
    StartPorts({0});
    OpenPrinter();
    const uint16_t two = 5;
    CData out;
    struct Case {
        const char* what;
        uint32_t code;
        CData in;
        bool withOut;
        uint32_t result;
    } cases[] = {
        {"interval of 2 bytes", PH_PORT_SET_STATUS_INTERVAL, CData(&two, 2), false, PHR_INVALID_PARAMETER},
        {"control of 2 bytes", PH_CONNECTION_CONTROL, CData(&two, 2), false, PHR_INVALID_PARAMETER},
        {"disconnect of 2 bytes", PH_PORT_DISCONNECT, CData(&two, 2), false, PHR_INVALID_PARAMETER},
        {"power without output", PH_PORT_POWER, CData(), false, PHR_INVALID_PARAMETER},
        {"exclusive", PH_CONNECTION_EXCLUSIVE, U32Data(1), false, PHR_SUCCESS},
        {"suspend", PH_CONNECTION_SUSPEND, CData(), false, PHR_SUCCESS},
        {"configuration changed", PH_CONFIG_CHANGED, CData(), false, PHR_SUCCESS},
        {"wide configuration changed", PH_CONFIG_CHANGED | 0x08000000u, CData(), false, PHR_SUCCESS},
        {"unknown", 0x60060099u, CData(), true, PHR_NOT_SUPPORTED},
        {"raw request too short", PH_PORT_IOCTL, CData(&two, 2), false, PHR_INVALID_PARAMETER},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_host.Ioctl(Handle(1), c.code, c.in, c.withOut ? &out : nullptr), c.result) << c.what;

    // The raw request reaches the device file, with its answer.
    ASSERT_EQ(Lock(), PHR_SUCCESS);
    ParportSim::SetModel(0, Device(true, false, false, true));
    uint8_t request[5] = {};
    const uint32_t status = PPRSTATUS;
    std::memcpy(request, &status, 4);
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_IOCTL, CData(request, 5), &out), PHR_SUCCESS);
    ASSERT_EQ(out.GetLength(), 1u);
    EXPECT_EQ(out.GetBuffer()[0], ParportSim::StatusOf(Device(true, false, false, true)));
    const uint32_t unknown = 0x7001;
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_IOCTL, U32Data(unknown), &out), PHR_PORT_IO_ERROR);

    // The poll interval: 0 reads as 1 ms.
    ParportSim::SetModel(0, Device(true));
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_SET_STATUS_INTERVAL, U32Data(0)), PHR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const uint32_t before = ParportSim::StatusReads(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GE(ParportSim::StatusReads(0) - before, 20u);
    EXPECT_TRUE(LogWaitFor("-- Ioctl(1, 6006000D) <80060001>", 2000));
}
