// libVeltra against the real veltrad with the fake components, over the
// local socket ("pipe:") and TCP on 127.0.0.1 ("tcp:").
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeComponent.h"
#include "FakeTrace.h"
#include "Harness.h"
#include "PHCodes.h"
#include "client/ClientSupport.h"

using namespace clienttest;

namespace {

fake::Bytes Raise(uint32_t code, const fake::Bytes& payload)
{
    return fake::Concat({fake::U32(code), payload});
}

// How often the threads of this process other than the caller (and those
// left out) went to sleep so far: each time one of them was woken, it went
// to sleep again.
long OtherThreadsSleeps(const std::set<long>& leftOut = {})
{
    const long self = static_cast<long>(syscall(SYS_gettid));
    long total = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (dirent* entry = readdir(tasks)) {
        const long tid = std::atol(entry->d_name);
        if (tid <= 0 || tid == self || leftOut.count(tid) != 0)
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::atol(line.c_str() + line.find(':') + 1);
    }
    closedir(tasks);
    return total;
}

// How often the other threads (OtherThreadsSleeps) went to sleep while work
// ran, and how long it ran.
struct Sleeps {
    long count;
    long ms;
};
Sleeps SleepsDuring(const std::function<void()>& work, const std::set<long>& leftOut = {})
{
    const long before = OtherThreadsSleeps(leftOut);
    const auto start = std::chrono::steady_clock::now();
    work();
    const long count = OtherThreadsSleeps(leftOut) - before;
    const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start).count());
    return {count, ms};
}

class ClientIntegration : public ::testing::TestWithParam<const char*> {
protected:
    ClientIntegration() : trace(harness.TracePath()) {}

    void SetUp() override
    {
        // The library finds the daemon's socket below the same root.
        setenv("VELTRA_ROOT", harness.Root().c_str(), 1);
        FakePropertiesOptions options;
        options.tcpPort = tcpPort = CDaemonHarness::FreeTcpPort();
        harness.WriteConfiguration(FakeConfiguration());
        harness.WriteProperties(FakeProperties(options));
        // Logging off, before the log service reads (and writes back) its
        // settings: the tests read no log, and one counts the wake-ups of
        // every thread, the log senders' included.
        harness.WriteFile(harness.Path("/var/norva/veltra/veltra.logsettings"),
                          "<xmlroot><property id=\"Log.Enable\" type=\"string\" value=\"False\"/></xmlroot>\n");
        ASSERT_TRUE(harness.Start()) << harness.Output();
        lib = std::make_unique<ClientLibrary>();
    }

    void TearDown() override { lib.reset(); }

    std::string Name(const std::string& port) const
    {
        if (std::string(GetParam()) == "pipe")
            return "pipe:" + port;
        return "tcp://127.0.0.1:" + std::to_string(tcpPort) + "/" + port;
    }

    // The TCP listener comes up just after the local one: retried, bounded.
    void* Open(const std::string& port = "KZ/WQTPRT001")
    {
        void* h = nullptr;
        uint32_t r = 1;
        Eventually([&] { return (r = lib->Open(Name(port).c_str(), &h)) == PHR_SUCCESS; }, 3000);
        EXPECT_EQ(0u, r) << Name(port);
        return h;
    }

    uint32_t Ioctl(void* h, uint32_t code, const fake::Bytes& in = {}, fake::Bytes* out = nullptr)
    {
        uint8_t buffer[256];
        unsigned long n = 0;
        const uint32_t r = lib->Ioctl(h, code, in.empty() ? nullptr : (void*)in.data(), in.size(),
                                      buffer, sizeof(buffer), &n);
        if (out != nullptr)
            out->assign(buffer, buffer + std::min<unsigned long>(n, sizeof(buffer)));
        return r;
    }

    uint32_t Write(void* h, const std::string& text, unsigned long* written = nullptr)
    {
        unsigned long w = 0;
        const uint32_t r = lib->SendReceive(h, (void*)text.data(), text.size(), &w, 0, 0, nullptr,
                                            0, nullptr);
        if (written != nullptr)
            *written = w;
        return r;
    }

    CDaemonHarness harness;
    CFakeTrace trace;
    uint16_t tcpPort = 0;
    std::unique_ptr<ClientLibrary> lib;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Schemes, ClientIntegration, ::testing::Values("pipe", "tcp"));

TEST_P(ClientIntegration, OpenLockWriteIoctlAndClose)
{
    void* h = Open();
    ASSERT_EQ(reinterpret_cast<void*>(1), h);
    EXPECT_TRUE(trace.WaitFor("FakeNet Open 1 KZ/WQTPRT001"));

    // Without the lock the library refuses lock-bound ioctls and the daemon
    // refuses writes.
    EXPECT_EQ(PHR_LOCK_REQUIRED, Ioctl(h, PH_PORT_DEVICE_RESET));
    EXPECT_EQ(PHR_LOCK_REQUIRED, Write(h, "abc"));

    ASSERT_EQ(0u, lib->Lock(h, 1000));
    unsigned long written = 0;
    EXPECT_EQ(0u, Write(h, "abc", &written));
    EXPECT_EQ(3u, written);
    EXPECT_TRUE(trace.WaitFor("FakeNet Write 1 616263"));
    EXPECT_EQ(0u, Ioctl(h, PH_PORT_DEVICE_RESET));
    EXPECT_TRUE(trace.WaitFor("FakeNet Ioctl 1 60060004"));

    // The transport echoes an ioctl's input as its output.
    fake::Bytes out;
    EXPECT_EQ(0u, Ioctl(h, PH_PORT_POWER, fake::U32(0x01020304), &out));
    EXPECT_EQ(fake::U32(0x01020304), out);

    EXPECT_EQ(0u, lib->Unlock(h));
    EXPECT_EQ(0u, lib->Close(h));
    EXPECT_TRUE(trace.WaitFor("FakeNet Close 1"));
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Close(h));

    // A port the daemon does not know.
    void* none = reinterpret_cast<void*>(5);
    EXPECT_EQ(PHR_INVALID_PARAMETER, lib->Open(Name("KZ/NOSUCHPORT").c_str(), &none));
    EXPECT_EQ(nullptr, none);
}

// A call reads its own reply: a reply that comes while the call waits for it
// wakes no other thread of the application (the link's reader thread only
// passes by on its timer), and an event that comes while no call waits
// still reaches its callback.
TEST_P(ClientIntegration, AReplyWakesOnlyItsCallAndEventsStillCome)
{
    void* h = Open();
    void* other = Open();
    Recorder events;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_DATA, &Recorder::Callback, &events));
    // Each reply comes two milliseconds after its request: its call waits
    // for it (unless the machine is so loaded that the call was not run
    // for that long).
    const fake::Bytes twoMs = fake::U32(2);
    // Until the log senders have read their settings, they wake for the
    // records of every call.
    EXPECT_TRUE(Eventually([&] {
        const long start = OtherThreadsSleeps();
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(0u, Ioctl(h, FAKE_IOCTL_SLEEP, twoMs));
        return OtherThreadsSleeps() - start < 10;
    }, 5000));

    constexpr long kCalls = 200;
    const auto [sleeps, ms] = SleepsDuring([&] {
        for (long i = 0; i < kCalls; ++i)
            ASSERT_EQ(0u, Ioctl(h, FAKE_IOCTL_SLEEP, twoMs));
    });
    ASSERT_FALSE(HasFatalFailure());
    // A thread woken for every reply would sleep kCalls times; the timers
    // of a few threads pass by every 100 ms or less often, and the reader of
    // a link that requests read every 20 ms.
    EXPECT_LT(sleeps, kCalls / 2 + ms / 20 + 5 * (ms / 100 + 2)) << ms << " ms";

    EXPECT_EQ(0u, Ioctl(other, FAKE_IOCTL_RAISE, Raise(PHE_PORT_DATA, {'e', 'v'})));
    ASSERT_TRUE(events.WaitCount(1, 2000));
    EXPECT_EQ(fake::Bytes({'e', 'v'}), events.Calls()[0].data);
}

// Many threads, each on a handle of its own, wait for their replies at once
// (more than the processors): each reads its reply itself in one receive,
// and still no other thread is woken for it; events still come.
TEST_P(ClientIntegration, ManyThreadsReadingAtOnceWakeNoOtherThreadAndEventsStillCome)
{
    constexpr int kThreads = 32;
    constexpr long kCalls = 60;
    std::vector<void*> handles;
    for (int i = 0; i < kThreads; ++i)
        handles.push_back(Open());
    void* other = Open();
    Recorder events;
    ASSERT_EQ(0u, lib->RegisterCallback(handles[0], PHE_PORT_DATA, &Recorder::Callback, &events));
    const fake::Bytes twoMs = fake::U32(2);

    std::mutex lock;
    std::set<long> callers;
    std::atomic<int> ready{0};
    std::promise<void> goPromise;
    std::shared_future<void> go = goPromise.get_future().share();
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    for (void* h : handles) {
        threads.emplace_back([&, h] {
            {
                std::lock_guard<std::mutex> guard(lock);
                callers.insert(static_cast<long>(syscall(SYS_gettid)));
            }
            ++ready;
            go.wait();
            for (long i = 0; i < kCalls; ++i)
                if (Ioctl(h, FAKE_IOCTL_SLEEP, twoMs) != 0)
                    ++failed;
        });
    }
    ASSERT_TRUE(Eventually([&] { return ready.load() == kThreads; }, 5000));
    const auto [sleeps, ms] = SleepsDuring([&] {
        goPromise.set_value();
        for (std::thread& t : threads)
            t.join();
    }, callers);
    EXPECT_EQ(0, failed.load());
    // A reader woken for every reply would sleep kThreads * kCalls times.
    // Each reader looks every 20 ms while requests read its link, and is
    // woken once more after one of those in which no request read it (on a
    // loaded machine); the timers of a few other threads pass by every
    // 100 ms.
    EXPECT_LT(sleeps, kThreads * kCalls / 4 + 2 * kThreads * (ms / 20 + 2) + 5 * (ms / 100 + 2))
        << ms << " ms";

    EXPECT_EQ(0u, Ioctl(other, FAKE_IOCTL_RAISE, Raise(PHE_PORT_DATA, {'e', 'v'})));
    ASSERT_TRUE(events.WaitCount(1, 2000));
    EXPECT_EQ(fake::Bytes({'e', 'v'}), events.Calls()[0].data);
    for (void* h : handles)
        EXPECT_EQ(0u, lib->Close(h));
}

TEST_P(ClientIntegration, LocksNestAndTimeOutAgainstAnotherHolder)
{
    void* a = Open();
    void* b = Open();
    ASSERT_EQ(0u, lib->Lock(a, 1000));
    ASSERT_EQ(0u, lib->Lock(a, 1000));  // nested
    const int64_t start = fake::NowMs();
    EXPECT_EQ(PHR_TIMEOUT, lib->Lock(b, 400));
    const int64_t spent = fake::NowMs() - start;
    EXPECT_GE(spent, 350);
    EXPECT_LT(spent, 2000);
    EXPECT_EQ(PHR_LOCK_REQUIRED, Write(b, "b"));

    EXPECT_EQ(0u, lib->Unlock(a));  // one level down: still held
    EXPECT_EQ(PHR_TIMEOUT, lib->Lock(b, 200));
    EXPECT_EQ(0u, Write(a, "a"));

    // B waits; A's last Unlock hands the port over.
    std::atomic<uint32_t> result{1};
    std::thread waiter([&] { result = lib->Lock(b, 5000); });
    usleep(200 * 1000);
    EXPECT_EQ(1u, result.load());
    EXPECT_EQ(0u, lib->Unlock(a));
    waiter.join();
    EXPECT_EQ(0u, result.load());
    EXPECT_EQ(0u, Write(b, "b"));
    EXPECT_EQ(PHR_LOCK_REQUIRED, Write(a, "a"));
    EXPECT_EQ(0u, lib->Unlock(b));
}

TEST_P(ClientIntegration, KeyedLocksAreSharedAcrossKeys)
{
    void* a = Open("KZ/WQTPRT001?printer");
    void* b = Open("KZ/WQTPRT001?display");
    void* c = Open("KZ/WQTPRT001?printer");
    ASSERT_EQ(0u, lib->Lock(a, 1000));
    ASSERT_EQ(0u, lib->Lock(b, 1000));
    EXPECT_EQ(0u, Write(a, "a"));
    EXPECT_EQ(0u, Write(b, "b"));
    // The same key queues behind its holder until that one lets go.
    EXPECT_EQ(PHR_TIMEOUT, lib->Lock(c, 300));
    std::atomic<uint32_t> result{1};
    std::thread waiter([&] { result = lib->Lock(c, 5000); });
    usleep(200 * 1000);
    EXPECT_EQ(0u, lib->Unlock(a));
    waiter.join();
    EXPECT_EQ(0u, result.load());
    EXPECT_EQ(0u, Write(c, "c"));
    EXPECT_EQ(0u, Write(b, "b"));
}

TEST_P(ClientIntegration, SendReceiveReturnsTheEventThatAnswersTheWrite)
{
    void* h = Open();
    void* other = Open();
    ASSERT_EQ(0u, lib->Lock(h, 1000));

    std::atomic<uint32_t> result{1};
    uint8_t reply[16];
    std::memset(reply, 0xEE, sizeof(reply));
    unsigned long written = 0, returned = 0;
    std::thread sender([&] {
        result = lib->SendReceive(h, (void*)"ping", 4, &written, PHE_PORT_DATA, 5000, reply,
                                  sizeof(reply), &returned);
    });
    ASSERT_TRUE(trace.WaitFor("FakeNet Write 1 70696e67"));
    // The device answers: an event of the port, raised by the transport.
    EXPECT_EQ(0u, Ioctl(other, FAKE_IOCTL_RAISE, Raise(PHE_PORT_DATA, {'p', 'o', 'n', 'g'})));
    sender.join();
    EXPECT_EQ(0u, result.load());
    EXPECT_EQ(4u, written);
    EXPECT_EQ(4u, returned);
    EXPECT_EQ(0, std::memcmp(reply, "pong\0\0\0\0", 8));

    // No answer: the time-out.
    EXPECT_EQ(PHR_TIMEOUT, lib->SendReceive(h, (void*)"x", 1, &written, PHE_PORT_DATA, 300, reply,
                                            sizeof(reply), &returned));
    EXPECT_EQ(0u, returned);
}

TEST_P(ClientIntegration, CallbacksArriveInOrderForEveryRegistration)
{
    void* a = Open();
    void* b = Open();
    void* quiet = Open();
    Recorder first, second, onB;
    first.holdMs = 30;
    ASSERT_EQ(0u, lib->RegisterCallback(a, PHE_PORT_POWER, &Recorder::Callback, &first));
    ASSERT_EQ(0u, lib->RegisterCallback(a, PHE_PORT_POWER, &Recorder::Callback, &second));
    ASSERT_EQ(0u, lib->RegisterCallback(b, PHE_PORT_POWER, &Recorder::Callback, &onB));
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(0u, Ioctl(quiet, FAKE_IOCTL_RAISE, Raise(PHE_PORT_POWER, fake::U32(i))));
    for (Recorder* r : {&first, &second, &onB}) {
        ASSERT_TRUE(r->WaitCount(5, 3000));
        const auto calls = r->Calls();
        for (uint32_t i = 0; i < 5; ++i) {
            EXPECT_EQ(PHE_PORT_POWER, calls[i].code);
            EXPECT_EQ(i, StateOf(calls[i]));
        }
        EXPECT_FALSE(r->overlapped);
    }
    // One registration gone, the other still served.
    EXPECT_EQ(0u, lib->UnRegisterCallback(a, PHE_PORT_POWER, &Recorder::Callback, &first));
    ASSERT_EQ(0u, Ioctl(quiet, FAKE_IOCTL_RAISE, Raise(PHE_PORT_POWER, fake::U32(9))));
    ASSERT_TRUE(second.WaitCount(6, 3000));
    // B's registration hears it too: its delivery must be over before the
    // recorders go away with this test.
    ASSERT_TRUE(onB.WaitCount(6, 3000));
    usleep(100 * 1000);
    EXPECT_EQ(5u, first.Calls().size());
}

TEST_P(ClientIntegration, AfterADaemonRestartThePortAndItsLockComeBack)
{
    void* a = Open();
    void* b = Open();
    Recorder state, power;
    ASSERT_EQ(0u, lib->RegisterCallback(a, PHE_CONNECTION_STATE, &Recorder::Callback, &state));
    ASSERT_EQ(0u, lib->RegisterCallback(a, PHE_PORT_POWER, &Recorder::Callback, &power));
    ASSERT_EQ(0u, lib->Lock(a, 1000));

    EXPECT_EQ(0, harness.Stop(SIGINT));
    ASSERT_TRUE(state.WaitCount(1, 3000));
    EXPECT_EQ(PH_CONNECTION_STATE_DISCONNECTED, StateOf(state.Calls()[0]));
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, Ioctl(a, PH_PORT_POWER, fake::U32(1)));

    ASSERT_TRUE(harness.Start()) << harness.Output();
    ASSERT_TRUE(state.WaitCount(2, 5000));
    EXPECT_EQ(PH_CONNECTION_STATE_CONNECTED, StateOf(state.Calls()[1]));
    // The lock is A's again: its lock-bound calls pass, B must wait.
    EXPECT_EQ(0u, Ioctl(a, PH_PORT_DEVICE_RESET));
    EXPECT_EQ(0u, Write(a, "again"));
    EXPECT_TRUE(Eventually([&] { return Ioctl(b, PH_PORT_POWER, fake::U32(1)) == 0; }, 5000));
    EXPECT_EQ(PHR_TIMEOUT, lib->Lock(b, 300));
    // Events reach the old registration.
    EXPECT_EQ(0u, Ioctl(b, FAKE_IOCTL_RAISE, Raise(PHE_PORT_POWER, fake::U32(7))));
    ASSERT_TRUE(power.WaitCount(1, 3000));
    EXPECT_EQ(7u, StateOf(power.Calls()[0]));
}

TEST_P(ClientIntegration, UnloadWithDeliveriesPendingClosesCleanly)
{
    void* a = Open();
    void* b = Open();
    static Recorder slow;
    slow.holdMs = 300;
    ASSERT_EQ(0u, lib->RegisterCallback(a, PHE_PORT_POWER, &Recorder::Callback, &slow));
    for (uint32_t i = 0; i < 5; ++i)
        ASSERT_EQ(0u, Ioctl(b, FAKE_IOCTL_RAISE, Raise(PHE_PORT_POWER, fake::U32(i))));
    ASSERT_TRUE(Eventually([&] { return slow.running.load() == 1; }, 3000));
    const int64_t start = fake::NowMs();
    lib->Unload();
    EXPECT_LT(fake::NowMs() - start, 3000);
    EXPECT_EQ(0, slow.running.load());
    const size_t delivered = slow.Calls().size();
    EXPECT_LT(delivered, 5u);
    EXPECT_TRUE(trace.WaitFor("FakeNet Close"));  // the last client gone, the stack closed
    usleep(400 * 1000);
    EXPECT_EQ(delivered, slow.Calls().size());

    // The library loads again and works.
    lib = std::make_unique<ClientLibrary>();
    EXPECT_EQ(reinterpret_cast<void*>(1), Open());
}
