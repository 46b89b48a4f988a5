// Callbacks: order per registration, parallel registrations, unregistering
// while a delivery runs, calling back into the library from a callback,
// closing and unloading with deliveries pending.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "PHCodes.h"
#include "LogSink.h"
#include "client/ClientSupport.h"

using namespace clienttest;
using fake::Bytes;
using fake::FakeDaemon;
using fake::Packet;
using fake::U32;

namespace {

// Base for the tests that need one open port. Each starts a fake daemon on the local socket and
// opens h there; Send then plays the daemon's part by pushing an event down the first link, so a
// test decides when deliveries queue up.
class CallbackTest : public ClientTest {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        StartDaemon(FakeDaemon::LOCAL);
        h = OpenPort();
    }
    void Send(uint32_t code, const Bytes& payload = {})
    {
        daemon->Link(0)->SendEvent(code, payload);
    }
    void* h = nullptr;
};

// A context for callbacks that call back into the library.
struct Reentrant {
    // Borrowed from the fixture, which has to keep the library loaded while a callback may still
    // use it.
    ClientLibrary* lib;
    void* handle;
    std::atomic<int> calls{0};
    // 0xFFFFFFFF stands for "no answer yet", so a test can poll until the library call made inside
    // the callback has returned.
    std::atomic<uint32_t> result{0xFFFFFFFF};
    // Stays at -1 until the call has been measured; a call that took 0 ms therefore still counts
    // as done.
    std::atomic<int64_t> spentMs{-1};
    std::atomic<int> sleepMs{0};
};

// Only the first call unregisters, because the post-increment hands it 0. A later call just raises
// the count, which is how a queued delivery that was not dropped would show.
void UnregistersItself(void* context, unsigned code, void*, unsigned long)
{
    Reentrant* r = static_cast<Reentrant*>(context);
    if (r->calls++ != 0)
        return;
    usleep(100 * 1000);  // the next events queue up meanwhile
    const int64_t start = fake::NowMs();
    // The result is stored before spentMs, so a test that has seen spentMs change may read the
    // result as well.
    r->result = r->lib->UnRegisterCallback(r->handle, code, &UnregistersItself, context);
    r->spentMs = fake::NowMs() - start;
}

// The count goes up before the sleep, so the test can start its UnRegisterCallback while this call
// still runs. The registration is then made with that other thread inside the library. No
// PHE_PORT_ERROR event is sent, so the null context never reaches Recorder::Callback.
void RegistersAnother(void* context, unsigned, void*, unsigned long)
{
    Reentrant* r = static_cast<Reentrant*>(context);
    r->calls++;
    usleep(r->sleepMs * 1000);
    r->result = r->lib->RegisterCallback(r->handle, PHE_PORT_ERROR, &Recorder::Callback, nullptr);
}

void ClosesItsConnection(void* context, unsigned, void*, unsigned long)
{
    Reentrant* r = static_cast<Reentrant*>(context);
    r->calls++;
    r->result = r->lib->Close(r->handle);
}

// Records first and throws afterwards, so that the recorder counts the calls that end in an
// exception too.
void Throws(void* context, unsigned code, void* data, unsigned long length)
{
    Recorder::Callback(context, code, data, length);
    throw std::runtime_error("from a callback");
}

// Zeroes the delivered bytes before recording them. If two registrations shared one buffer, the
// other one could find zeros in place of the payload.
void Scribbles(void* context, unsigned code, void* data, unsigned long length)
{
    if (data != nullptr)
        std::memset(data, 0, length);
    Recorder::Callback(context, code, data, length);
}

} // namespace

// Each call holds for 150 ms, so the four events pile up behind the first one. The states 0 to 3
// show the order, and each start must not lie before the previous end.
TEST_F(CallbackTest, DeliveriesOfOneRegistrationRunOneAtATimeInOrder)
{
    Recorder r;
    r.holdMs = 150;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &r));
    for (uint32_t i = 0; i < 4; ++i)
        Send(PHE_PORT_POWER, U32(i));
    ASSERT_TRUE(r.WaitCount(4, 3000));
    const auto calls = r.Calls();
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(i, StateOf(calls[i]));
        EXPECT_NE(ThreadId(), calls[i].thread);
        if (i > 0) {
            EXPECT_GE(calls[i].startMs, calls[i - 1].endMs);
        }
    }
    EXPECT_FALSE(r.overlapped);
}

TEST_F(CallbackTest, RegistrationsOfOneCodeEachGetEveryEventInParallel)
{
    Recorder first, second;
    first.holdMs = second.holdMs = 300;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_DATA, &Scribbles, &first));
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_DATA, &Recorder::Callback, &second));
    EXPECT_EQ(2u, daemon->Count(3));  // the lock state code and this one, once
    Send(PHE_PORT_DATA, Bytes{1, 2, 3});
    ASSERT_TRUE(first.WaitCount(1, 2000));
    ASSERT_TRUE(second.WaitCount(1, 2000));
    // Each call holds for 300 ms, so run one after the other they would start at least 300 ms
    // apart. A gap below 150 ms means that they overlapped.
    EXPECT_LT(std::abs(first.Calls()[0].startMs - second.Calls()[0].startMs), 150);
    // Each call has bytes of its own.
    EXPECT_EQ(Bytes({1, 2, 3}), second.Calls()[0].data);

    // Removing one leaves the daemon registration; removing the last ends it.
    EXPECT_EQ(0u, lib->UnRegisterCallback(h, PHE_PORT_DATA, &Scribbles, &first));
    EXPECT_EQ(0u, daemon->Count(4));
    EXPECT_EQ(PHR_INVALID_PARAMETER,
              lib->UnRegisterCallback(h, PHE_PORT_DATA, &Scribbles, &first));
    EXPECT_EQ(0u, lib->UnRegisterCallback(h, PHE_PORT_DATA, &Recorder::Callback, &second));
    Packet unregister;
    ASSERT_TRUE(daemon->WaitMethod(4, 2000, &unregister));
    // The event code is the first word after the 16-byte packet header.
    EXPECT_EQ(PHE_PORT_DATA, unregister.Word(16));
    EXPECT_EQ(PHR_INVALID_PARAMETER,
              lib->UnRegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &second));
}

TEST_F(CallbackTest, UnRegisterCallbackReturnsOnceARunningDeliveryHasEnded)
{
    Recorder r;
    r.holdMs = 400;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &r));
    Send(PHE_PORT_POWER, U32(1));
    Send(PHE_PORT_POWER, U32(2));
    // Unregistering has to hit the first delivery midway, with the second event still waiting
    // behind it.
    ASSERT_TRUE(Eventually([&] { return r.running.load() == 1; }, 2000));
    EXPECT_EQ(0u, lib->UnRegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &r));
    // Taken right after the return: a delivery that ended later than this would have outlived its
    // registration.
    const int64_t returned = fake::NowMs();
    ASSERT_EQ(1u, r.Calls().size());
    EXPECT_LE(r.Calls()[0].endMs, returned);
    // Longer than the 400 ms hold, so a second delivery, had it started, would be recorded by now.
    usleep(600 * 1000);
    EXPECT_EQ(1u, r.Calls().size());  // the queued one was dropped
}

// An UnRegisterCallback that waited for the running delivery would here wait for itself, so from
// within the callback it must return at once. The first call sleeps 100 ms to let the other two
// events queue up; the count staying at 1 shows that they were dropped.
TEST_F(CallbackTest, ACallbackMayUnregisterItselfAndQueuedDeliveriesAreDropped)
{
    Reentrant r{lib.get(), h};
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &UnregistersItself, &r));
    for (int i = 0; i < 3; ++i)
        Send(PHE_PORT_POWER, U32(i));
    ASSERT_TRUE(Eventually([&] { return r.spentMs.load() >= 0; }, 3000));
    EXPECT_EQ(0u, r.result.load());
    EXPECT_LT(r.spentMs.load(), 100);
    usleep(200 * 1000);
    EXPECT_EQ(1, r.calls.load());
}

// The main thread waits in UnRegisterCallback for a callback that itself needs the library to
// register. If the wait kept a lock which the registration needs, neither would get on.
TEST_F(CallbackTest, ACallbackMayRegisterWhileAnotherThreadUnregistersIt)
{
    Reentrant r{lib.get(), h};
    r.sleepMs = 300;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &RegistersAnother, &r));
    Send(PHE_PORT_POWER, U32(1));
    ASSERT_TRUE(Eventually([&] { return r.calls.load() == 1; }, 2000));
    const int64_t start = fake::NowMs();
    EXPECT_EQ(0u, lib->UnRegisterCallback(h, PHE_PORT_POWER, &RegistersAnother, &r));
    EXPECT_LT(fake::NowMs() - start, 3000);
    // Can be read without polling, because UnRegisterCallback returned only after the callback had
    // ended; otherwise 0xFFFFFFFF could still be here.
    EXPECT_EQ(0u, r.result.load());
}

TEST_F(CallbackTest, ACallbackMayCloseItsOwnConnection)
{
    Reentrant r{lib.get(), h};
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &ClosesItsConnection, &r));
    Send(PHE_PORT_POWER, U32(1));
    ASSERT_TRUE(Eventually([&] { return r.result.load() != 0xFFFFFFFF; }, 3000));
    EXPECT_EQ(0u, r.result.load());
    EXPECT_TRUE(daemon->WaitMethod(2, 2000));
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Close(h));
}

TEST_F(CallbackTest, AThrowingCallbackDoesNotStopLaterDeliveries)
{
    Recorder r;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &Throws, &r));
    Send(PHE_PORT_POWER, U32(1));
    Send(PHE_PORT_POWER, U32(2));
    ASSERT_TRUE(r.WaitCount(2, 2000));
    EXPECT_EQ(2u, StateOf(r.Calls()[1]));
}

// In each of five rounds, six threads (two for each kind of call) use a handle while two threads
// close it. A caller may see its call succeed, fail for the closed handle or the lost connection,
// or time out; any other answer is a failure.
TEST_F(CallbackTest, CloseRacingOtherCallsOnTheSameHandleIsSafe)
{
    daemon->SetIoctlAnswer(PH_PORT_DEVICE_RESET, PHR_SUCCESS);
    for (int round = 0; round < 5; ++round) {
        void* handle = OpenPort();
        std::atomic<bool> stop{false};
        std::atomic<int> unexpected{0};
        std::vector<std::thread> callers;
        for (int t = 0; t < 6; ++t) {
            // t is copied because the loop goes on while the threads run. What is captured by
            // reference lives until the end of the round, after the joins.
            callers.emplace_back([&, t] {
                Recorder r;
                // Ends the loop even if the thread never gets PHR_INVALID_HANDLE.
                const int64_t end = fake::NowMs() + 3000;
                while (!stop && fake::NowMs() < end) {
                    unsigned long n = 0;
                    uint32_t rc;
                    switch (t % 3) {
                    case 0:
                        rc = lib->Ioctl(handle, PH_ID_STATE, nullptr, 0, nullptr, 0, &n);
                        break;
                    case 1:
                        rc = lib->Lock(handle, 50);
                        if (rc == 0)
                            lib->Unlock(handle);
                        break;
                    default:
                        rc = lib->RegisterCallback(handle, PHE_PORT_POWER, &Recorder::Callback, &r);
                        if (rc == 0) {
                            rc = lib->UnRegisterCallback(handle, PHE_PORT_POWER,
                                                         &Recorder::Callback, &r);
                            // A Close in between has taken the registration away.
                            if (rc == PHR_INVALID_PARAMETER)
                                rc = PHR_INVALID_HANDLE;
                        }
                        break;
                    }
                    if (rc != 0 && rc != PHR_INVALID_HANDLE && rc != PHR_COMMUNICATION_ERROR &&
                        rc != PHR_TIMEOUT) {
                        ADD_FAILURE() << "call " << t % 3 << " answered " << std::hex << rc;
                        unexpected++;
                    }
                    if (rc == PHR_INVALID_HANDLE)
                        break;
                }
            });
        }
        // Gives the callers time to be in the middle of their calls when the handle goes.
        usleep(50 * 1000);
        std::atomic<int> closed{0};
        // Both threads close the same handle, and each adds 1 only for an answer of 0, so the sum
        // must be exactly 1.
        std::thread other([&] { closed += lib->Close(handle) == 0; });
        closed += lib->Close(handle) == 0;
        other.join();
        stop = true;
        for (auto& t : callers)
            t.join();
        EXPECT_EQ(1, closed.load());
        EXPECT_EQ(0, unexpected.load());
    }
}

TEST_F(CallbackTest, UnloadDropsQueuedDeliveriesAndWaitsForTheRunningOne)
{
    static Recorder r;  // outlives nothing the library keeps
    r.holdMs = 300;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &r));
    for (uint32_t i = 0; i < 5; ++i)
        Send(PHE_PORT_POWER, U32(i));
    ASSERT_TRUE(Eventually([&] { return r.running.load() == 1; }, 2000));
    const int64_t start = fake::NowMs();
    lib->Unload();
    const int64_t spent = fake::NowMs() - start;
    EXPECT_LT(spent, 2000);
    EXPECT_EQ(0, r.running.load());
    // The count shows that the queue was dropped, not the time: five calls of 300 ms take 1500 ms,
    // which would also stay below the limit above.
    EXPECT_EQ(1u, r.Calls().size());
    EXPECT_TRUE(daemon->WaitMethod(2, 2000));  // the port was closed on the daemon
    usleep(400 * 1000);
    EXPECT_EQ(1u, r.Calls().size());
}

// A Close on another thread empties the registrations while a SendReceive
// waits for its event. The deliveries of that event point at the caller's
// stack: every one must have ended before SendReceive returns. The trace
// shows it: no delivery of the event starts or ends after the exit line of
// SendReceive.
class SendReceiveCloseTest : public ClientTest {
protected:
    void SetUp() override
    {
        // The trace is complete from the library's load on.
        root = std::make_unique<TempRoot>();
        sink = std::make_unique<CLogSink>(root->Path());
        lib = std::make_unique<ClientLibrary>();
        StartDaemon(FakeDaemon::LOCAL);
        h = OpenPort();
    }
    // The sink goes last, so it still takes records while the base class tears down.
    void TearDown() override
    {
        ClientTest::TearDown();
        sink.reset();
    }
    std::unique_ptr<CLogSink> sink;
    void* h = nullptr;
};

// The sender's write makes the fake daemon send the burst but hold back its reply. The power event
// behind the burst tells the main thread to call Close, whose packet releases the reply.
// SendReceive thus finishes while Close is still waiting for its own answer and deliveries may
// still be running.
TEST_F(SendReceiveCloseTest, SendReceiveReturnsOnlyAfterItsDeliveriesEnd)
{
    constexpr int kEvents = 1000;
    std::mutex lock;
    std::unique_ptr<Packet> write;
    daemon->SetHandler([&](fake::FakeLink& link, const Packet& p) {
        if (p.Method() == 5) {
            // Many events for the SendReceive (they queue up behind each
            // other), then one that tells the test they all came; the reply
            // to the write only once the Close has emptied the registrations.
            Bytes burst;
            for (int i = 0; i < kEvents; ++i) {
                // One event packet of 24 bytes: 4 for the length, 4 + 8 for the rest of the
                // header, 4 for the code and 4 for the payload. The burst is 1000 of them, 24000
                // bytes in one send.
                const Bytes one = fake::Concat({U32(24), U32(7), Bytes(8, 0), U32(PHE_DATA_ASB), U32(i)});
                burst.insert(burst.end(), one.begin(), one.end());
            }
            {
                std::lock_guard<std::mutex> guard(lock);
                write = std::make_unique<Packet>(p);
            }
            link.Send(burst);
            link.SendEvent(PHE_PORT_POWER, U32(1));
            return true;
        }
        if (p.Method() == 2) {
            {
                std::lock_guard<std::mutex> guard(lock);
                if (write)
                    link.Reply(*write, PHR_SUCCESS, U32(write->Length() - 16));
            }
            // The Close itself ends a while later.
            usleep(300 * 1000);
            link.Reply(p, PHR_SUCCESS);
            return true;
        }
        // Other packets, such as the registration below, are left to the fake daemon.
        return false;
    });
    Recorder allQueued;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &allQueued));

    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::thread sender([&] {
        uint8_t read[4];
        unsigned long written = 0, returned = 0;
        result = lib->SendReceive(h, (void*)"abc", 3, &written, PHE_DATA_ASB, 10000, read,
                                  sizeof(read), &returned);
    });
    ASSERT_TRUE(allQueued.WaitCount(1, 5000));
    EXPECT_EQ(0u, lib->Close(h));
    sender.join();
    EXPECT_EQ(0u, result.load());

    // The records are read only once both exit lines have arrived, since until then the trace may
    // lack lines.
    ASSERT_TRUE(sink->WaitForText("^<- Close\\(", 10000));
    ASSERT_TRUE(sink->WaitForText("^<- SendReceive\\(", 10000));
    const std::vector<CLogSink::Message> records = sink->Records();
    // One number in microseconds, so that records compare directly: 2 s and 5 us give 2000005.
    auto at = [](const CLogSink::Message& m) {
        return m.header.seconds * 1000000 + m.header.microseconds;
    };
    int64_t returnedAt = -1;
    for (const CLogSink::Message& m : records)
        if (m.text.rfind("<- SendReceive(", 0) == 0)
            returnedAt = at(m);
    char code[16];
    // Matches the event code as a later argument in the trace line, which leaves out the
    // deliveries of the power event.
    std::snprintf(code, sizeof(code), ", %08x", PHE_DATA_ASB);
    int deliveries = 0, late = 0;
    for (const CLogSink::Message& m : records) {
        // Entry and exit lines both count, so a delivery that began in time but ended after the
        // return is caught as well.
        const bool delivery = m.text.rfind("-> Event(", 0) == 0 || m.text.rfind("<- Event(", 0) == 0;
        if (!delivery || m.text.find(code) == std::string::npos)
            continue;
        ++deliveries;
        if (at(m) > returnedAt)
            ++late;
    }
    // Without this, a trace that holds no delivery lines would pass the check for late ones.
    EXPECT_GT(deliveries, 0);
    EXPECT_EQ(0, late) << "of " << deliveries << " delivery lines";
}
