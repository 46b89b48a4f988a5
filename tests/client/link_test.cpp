// The byte stream and the link: replies in any order and in any chunking,
// broken packets, links that drop, and the reconnection that follows.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "PHCodes.h"
#include "client/ClientSupport.h"

using namespace clienttest;
using fake::Bytes;
using fake::Concat;
using fake::FakeDaemon;
using fake::FakeLink;
using fake::Packet;
using fake::ReplyBytes;
using fake::U32;

namespace {

// Keeps the ioctl requests it sees, unanswered, for the test to answer.
struct HeldRequests {
    // The handler holds a pointer to this object, so it has to be taken off the daemon before the
    // object goes away.
    ~HeldRequests()
    {
        if (daemon != nullptr)
            daemon->SetHandler(nullptr);
    }
    void Install(FakeDaemon& d)
    {
        daemon = &d;
        d.SetHandler([this](FakeLink& link, const Packet& p) {
            // Connection control requests such as the lock pass through, as does everything that
            // is not an ioctl. The daemon answers those itself, so opening and locking still work
            // while other ioctls are held.
            if (p.Method() != 6 || p.Word(16) == PH_CONNECTION_CONTROL)
                return false;
            std::lock_guard<std::mutex> guard(lock);
            held.push_back(p);
            // Stored under the same lock as the packet. A test that has seen WaitCount succeed can
            // therefore use the link without taking the lock.
            this->link = &link;
            return true;
        });
    }
    bool WaitCount(size_t n)
    {
        return Eventually([&] {
            std::lock_guard<std::mutex> guard(lock);
            return held.size() >= n;
        }, 3000);
    }
    // Gives the first held request with this code, or an empty packet if there is none, so
    // WaitCount has to come first.
    Packet Get(uint32_t code)
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const Packet& p : held)
            if (p.Word(16) == code)
                return p;
        return Packet();
    }
    // Guards the list and the link: the handler fills them while the test reads.
    std::mutex lock;
    std::vector<Packet> held;
    FakeLink* link = nullptr;
    FakeDaemon* daemon = nullptr;
};

// An ioctl on a thread of its own. Should its reply never come, the test
// takes the daemon away, which ends the call, instead of hanging.
struct IoctlCall {
    IoctlCall(ClientLibrary& lib, FakeDaemon& d, void* h, uint32_t code)
        : daemon(d), thread([this, &lib, h, code] {
              unsigned long n = 0;
              const uint32_t r = lib.Ioctl(h, code, nullptr, 0, out, sizeof(out), &n);
              // The count is stored before the result because Join takes a changed result as the
              // sign that the call is over.
              returned = n;
              result = r;
          })
    {
    }
    // In the tests a call is declared after the HeldRequests it depends on, so it is destroyed,
    // and its thread joined, while the handler still exists.
    ~IoctlCall() { Join(); }
    void Join()
    {
        // Tests call Join themselves and the destructor calls it again; the second time there is
        // nothing left to wait for.
        if (!thread.joinable())
            return;
        if (!Eventually([&] { return result.load() != 0xFFFFFFFF; }, 5000)) {
            ADD_FAILURE() << "an ioctl got no answer";
            daemon.Stop();
        }
        thread.join();
    }
    // Meaningful after Join. The count is the full length of the reply, so a reply longer than the
    // 64-byte buffer must not be read through this.
    Bytes Output() const { return Bytes(out, out + returned); }

    FakeDaemon& daemon;
    uint8_t out[64] = {};
    // 0xFFFFFFFF means that the call has not returned yet.
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::atomic<unsigned long> returned{0};
    // Members are initialised in the order of their declaration. The thread has to stay last,
    // because it writes to the buffer and both results as soon as it starts.
    std::thread thread;
};

// Runs its tests once over each transport, on a daemon that is already listening when the test
// body begins.
class LinkTest : public ClientTest, public ::testing::WithParamInterface<FakeDaemon::Kind> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        StartDaemon(GetParam());
    }
    // The cheapest round trip: no input and no output, used to see whether the link works.
    uint32_t PlainIoctl(void* h)
    {
        unsigned long n = 0;
        return lib->Ioctl(h, PH_ID_STATE, nullptr, 0, nullptr, 0, &n);
    }
};

const auto kBothTransports = ::testing::Values(FakeDaemon::LOCAL, FakeDaemon::TCP);

} // namespace

INSTANTIATE_TEST_SUITE_P(Transports, LinkTest, kBothTransports);

TEST_P(LinkTest, RepliesAnsweredInAnotherOrderReachTheirOwnRequests)
{
    void* h = OpenPort();
    HeldRequests held;
    held.Install(*daemon);
    IoctlCall first(*lib, *daemon, h, PH_ID_STATE);
    IoctlCall second(*lib, *daemon, h, PH_PORT_POWER);
    ASSERT_TRUE(held.WaitCount(2));
    // The later code is answered first. If replies were matched by arrival instead of by tag, the
    // first call would end here with 'p', 'w'.
    held.link->Reply(held.Get(PH_PORT_POWER), PHR_SUCCESS, Bytes{'p', 'w'});
    second.Join();
    EXPECT_EQ(0xFFFFFFFFu, first.result.load());  // still waiting for its own
    // An error with data checks that the result and the bytes both belong to the right call.
    held.link->Reply(held.Get(PH_ID_STATE), PHR_PORT_BUSY, Bytes{'i', 'd', '!'});
    first.Join();
    EXPECT_EQ(0u, second.result.load());
    EXPECT_EQ(Bytes({'p', 'w'}), second.Output());
    EXPECT_EQ(PHR_PORT_BUSY, first.result.load());
    EXPECT_EQ(Bytes({'i', 'd', '!'}), first.Output());
}

TEST_P(LinkTest, RepliesSplitOrMergedAcrossReadsAreEachDeliveredOnce)
{
    void* h = OpenPort();
    HeldRequests held;
    held.Install(*daemon);
    Recorder events;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_DATA, &Recorder::Callback, &events));

    enum Split { BYTE_BY_BYTE, INSIDE_LENGTH_WORD, ALL_IN_ONE };
    for (Split split : {BYTE_BY_BYTE, INSIDE_LENGTH_WORD, ALL_IN_ONE}) {
        {
            // The handler needs this lock to record a request, so the guard ends with its block,
            // before the calls start. Clearing the list makes WaitCount and Get see the requests
            // of this round, whose tags the replies must carry.
            std::lock_guard<std::mutex> guard(held.lock);
            held.held.clear();
        }
        IoctlCall first(*lib, *daemon, h, PH_ID_STATE);
        IoctlCall second(*lib, *daemon, h, PH_PORT_POWER);
        ASSERT_TRUE(held.WaitCount(2));
        // Two replies with a keep-alive and an event between them.
        const Bytes stream = Concat({ReplyBytes(held.Get(PH_ID_STATE), 0, Bytes{1, 2, 3}),
                                     Bytes(4, 0),
                                     Bytes{0x17, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0x02, 0x00, 0x06, 0x00, 'e', 'v', 't'},
                                     ReplyBytes(held.Get(PH_PORT_POWER), 0, Bytes{4, 5})});
        if (split == ALL_IN_ONE) {
            held.link->Send(stream);
        } else {
            // Pieces of two bytes cut every length word in half, since it takes four bytes. Single
            // bytes cut everything.
            const size_t cut = split == BYTE_BY_BYTE ? 1 : 2;
            for (size_t at = 0; at < stream.size(); at += cut) {
                // The minimum keeps the last piece inside the stream when its length is not a
                // multiple of the cut.
                held.link->Send(Bytes(stream.begin() + at,
                                      stream.begin() + std::min(stream.size(), at + cut)));
                // The pause gives the library time to read each piece by itself; without it the
                // pieces could merge again on the way.
                usleep(split == BYTE_BY_BYTE ? 500 : 20000);
            }
        }
        first.Join();
        second.Join();
        EXPECT_EQ(0u, first.result.load()) << split;
        EXPECT_EQ(Bytes({1, 2, 3}), first.Output()) << split;
        EXPECT_EQ(0u, second.result.load()) << split;
        EXPECT_EQ(Bytes({4, 5}), second.Output()) << split;
    }
    // Three rounds with one event each.
    ASSERT_TRUE(events.WaitCount(3, 3000));
    for (const auto& call : events.Calls())
        EXPECT_EQ(Bytes({'e', 'v', 't'}), call.data);
    // A parser that lost its place would have dropped the link and come back on a second one.
    EXPECT_EQ(1, daemon->LinkCount());
}

// Events keep their order whichever thread reads them: while a stream of
// events arrives, requests come and go, each reading the link itself while it
// waits for its reply, and the reader thread reads between them.
TEST_P(LinkTest, EventsKeepTheirOrderWhileRequestsReadTheLink)
{
    void* h = OpenPort();
    Recorder events;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_DATA, &Recorder::Callback, &events));

    constexpr uint32_t kEvents = 300;
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        for (uint32_t i = 0; i < kEvents; ++i) {
            daemon->Link(0)->SendEvent(PHE_PORT_DATA, U32(i));
            // A pause after every tenth event, 30 in all, stretches the stream so that requests
            // really run in between.
            if (i % 10 == 9)
                usleep(1000);
        }
        sent = true;
    });
    int requests = 0;
    // The upper bound ends the loop even if the sender gets stuck.
    for (; requests < 20000 && !sent.load(); ++requests)
        ASSERT_EQ(0u, PlainIoctl(h));
    sender.join();
    EXPECT_GT(requests, 0);

    // Each delivery may start a thread of the queue: on a loaded machine the
    // last events come seconds after the sender ended.
    ASSERT_TRUE(events.WaitCount(kEvents, 30000));
    const std::vector<Recorder::Call> calls = events.Calls();
    // WaitCount accepts more than it asks for, so the exact number is checked too: an event
    // delivered twice would show here.
    ASSERT_EQ(calls.size(), kEvents);
    // Counts the leading events that carry their own index. On failure the value printed is the
    // position of the first one out of place.
    size_t inOrder = 0;
    while (inOrder < calls.size() && calls[inOrder].data == U32(static_cast<uint32_t>(inOrder)))
        ++inOrder;
    EXPECT_EQ(inOrder, calls.size()) << "first event out of order";
}

TEST_P(LinkTest, ALargeReplyArrivesWhole)
{
    Bytes big(4980);
    // The pattern repeats only every 256 bytes, for instance i = 37 gives 259, stored as 3. A
    // piece that is lost, doubled or shifted by another distance changes the bytes.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 7);
    daemon->SetIoctlAnswer(PH_CONFIG_GET_UI, PHR_SUCCESS, big);
    void* h = OpenPort();
    Bytes out(big.size());
    unsigned long n = 0;
    EXPECT_EQ(0u, lib->Ioctl(h, PH_CONFIG_GET_UI, nullptr, 0, out.data(), out.size(), &n));
    EXPECT_EQ(big.size(), n);
    EXPECT_EQ(big, out);
}

TEST_P(LinkTest, OddRepliesAndEventsAreHandledWithoutLosingTheLink)
{
    void* h = OpenPort();
    Recorder events;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &events));
    daemon->SetHandler([](FakeLink& link, const Packet& p) {
        if (p.Method() != 5)
            return false;
        // A reply for a request nobody made, then a write reply without its count.
        Packet stranger = p;
        // Byte 8 is the first byte of the tag, so changing it makes a reply that matches no
        // request.
        stranger.bytes[8] ^= 0x5A;
        link.Reply(stranger, PHR_SUCCESS, U32(1));
        // The result says success, but the count of bytes written is missing. The call must fail,
        // and the count must be 0, neither its old 77 nor the 1 from the stranger's reply.
        link.Reply(p, PHR_SUCCESS);
        return true;
    });
    unsigned long written = 77;
    EXPECT_EQ(PHR_COMMUNICATION_ERROR,
              lib->SendReceive(h, (void*)"abc", 3, &written, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(0u, written);

    // An event without payload.
    daemon->Link(0)->SendEvent(PHE_PORT_POWER);
    ASSERT_TRUE(events.WaitCount(1, 2000));
    EXPECT_TRUE(events.Calls()[0].nullData);
    EXPECT_TRUE(events.Calls()[0].data.empty());

    EXPECT_EQ(0u, PlainIoctl(h));
    EXPECT_EQ(1, daemon->LinkCount());
}

TEST_P(LinkTest, APacketWithAnImpossibleLengthDropsTheLink)
{
    // 8 is less than the 16-byte header, 17 leaves one byte where a reply needs four for its
    // result, and the last two are far beyond what is sent.
    const uint32_t lengths[] = {8, 17, 0x01000001u, 0xFFFFFFF0u};
    void* h = OpenPort();
    int links = 1;
    for (uint32_t length : lengths) {
        HeldRequests held;
        held.Install(*daemon);
        IoctlCall call(*lib, *daemon, h, PH_ID_STATE);
        ASSERT_TRUE(held.WaitCount(1)) << length;
        // Apart from the length this has the form of an ordinary ioctl reply, so the length has to
        // cause the drop.
        held.link->Send(Concat({U32(length), U32(6), Bytes(8, 0), U32(0)}));
        call.Join();
        EXPECT_EQ(PHR_COMMUNICATION_ERROR, call.result.load()) << length;
        // The library comes back on a new link.
        daemon->SetHandler(nullptr);
        // Links are counted over the whole test and not per round: the first round waits for the
        // second link, the last for the fifth.
        ++links;
        ASSERT_TRUE(daemon->WaitLinks(links, 3000)) << length;
        // The daemon sees the new link before the library has finished opening the port on it, so
        // the first tries may still fail.
        EXPECT_TRUE(Eventually([&] { return PlainIoctl(h) == PHR_SUCCESS; }, 3000)) << length;
    }
}

TEST_P(LinkTest, ALinkThatDropsMidPacketFailsTheRequestAndTheNextLinkStartsClean)
{
    void* h = OpenPort();
    daemon->SetIoctlAnswer(PH_PORT_POWER, PHR_SUCCESS, Bytes{9, 8, 7});
    HeldRequests held;
    held.Install(*daemon);
    IoctlCall call(*lib, *daemon, h, PH_ID_STATE);
    ASSERT_TRUE(held.WaitCount(1));
    const Bytes reply = ReplyBytes(held.Get(PH_ID_STATE), 0, Bytes(40, 1));
    // Ten bytes hold the length, the method and two bytes of the tag, so the library is left
    // waiting for the rest of the header.
    held.link->Send(Bytes(reply.begin(), reply.begin() + 10));
    usleep(20000);
    held.link->Close();
    call.Join();
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, call.result.load());

    // Until the handler is removed, ioctls on the new link would be held as well and get no
    // answer.
    daemon->SetHandler(nullptr);
    ASSERT_TRUE(daemon->WaitLinks(2, 3000));
    uint8_t out[8] = {};
    unsigned long n = 0;
    EXPECT_TRUE(Eventually([&] {
        return lib->Ioctl(h, PH_PORT_POWER, nullptr, 0, out, sizeof(out), &n) == PHR_SUCCESS;
    }, 3000));
    EXPECT_EQ(3u, n);
    // Had the ten bytes of the old link been kept, they would have been joined to the first reply
    // of the new one and spoiled it.
    EXPECT_EQ(Bytes({9, 8, 7}), Bytes(out, out + 3));
}

TEST_P(LinkTest, AfterTheDaemonRestartsThePortRegistrationsAndLockComeBack)
{
    void* h = OpenPort();
    Recorder state, data;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_CONNECTION_STATE, &Recorder::Callback, &state));
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_DATA_ASB, &Recorder::Callback, &data));
    ASSERT_EQ(0u, lib->Lock(h, 1000));
    daemon->SetIoctlAnswer(PH_PORT_DEVICE_RESET, PHR_SUCCESS);

    // The port now has three things to restore: its name, its event registrations and its lock.
    daemon->Stop();
    ASSERT_TRUE(state.WaitCount(1, 3000));
    EXPECT_EQ(PH_CONNECTION_STATE_DISCONNECTED, StateOf(state.Calls()[0]));
    // Meanwhile calls fail at once.
    unsigned long n = 0;
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, lib->Ioctl(h, PH_ID_STATE, nullptr, 0, nullptr, 0, &n));
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, lib->Lock(h, 10));
    EXPECT_EQ(PHR_COMMUNICATION_ERROR,
              lib->SendReceive(h, (void*)"x", 1, &n, 0, 0, nullptr, 0, nullptr));
    // This registration fails, so it must not be remembered: its code is missing from the list
    // expected after the restart.
    EXPECT_EQ(PHR_COMMUNICATION_ERROR,
              lib->RegisterCallback(h, PHE_PORT_POWER, &Recorder::Callback, &data));

    // Cleared before the start, so the record holds nothing but what the library sends on the new
    // link.
    daemon->ClearRecord();
    daemon->Start();
    // The connected event comes after the last step of the reconnection, so the packets can be
    // counted without another wait.
    ASSERT_TRUE(state.WaitCount(2, 5000));
    EXPECT_EQ(PH_CONNECTION_STATE_CONNECTED, StateOf(state.Calls()[1]));

    // The new link: open, every code in ascending order, the lock.
    std::vector<Packet> packets = daemon->Packets();
    // One open, three registrations and one lock. The first registration is the one Open makes for
    // itself, the other two are the callbacks above.
    ASSERT_EQ(5u, packets.size());
    EXPECT_EQ(1u, packets[0].Method());
    EXPECT_EQ(Bytes({'K', 'Z', '/', 'W', 'Q', 'T', 'P', 'R', 'T', '0', '0', '1', 0}),
              packets[0].From(16));
    const uint32_t codes[] = {PHE_CONNECTION_CONTROL, PHE_CONNECTION_STATE, PHE_DATA_ASB};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(3u, packets[1 + i].Method());
        EXPECT_EQ(codes[i], packets[1 + i].Word(16));
    }
    EXPECT_TRUE(IsLockControl(packets[4], PH_CONNECTION_LOCK));

    // Everything works again without a call of the application.
    EXPECT_EQ(0u, lib->Ioctl(h, PH_PORT_DEVICE_RESET, nullptr, 0, nullptr, 0, &n));
    // Links are numbered from zero across the restart, so 1 is the new one.
    daemon->Link(1)->SendEvent(PHE_DATA_ASB, U32(5));
    ASSERT_TRUE(data.WaitCount(1, 2000));
    EXPECT_EQ(0u, lib->Unlock(h));
}

TEST_P(LinkTest, ALockQueuedAfterReconnectionKeepsCallsRefusedUntilItIsGranted)
{
    void* h = OpenPort();
    Recorder state;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_CONNECTION_STATE, &Recorder::Callback, &state));
    ASSERT_EQ(0u, lib->Lock(h, 1000));
    daemon->SetIoctlAnswer(PH_PORT_DEVICE_RESET, PHR_SUCCESS);
    daemon->Stop();
    ASSERT_TRUE(state.WaitCount(1, 3000));

    // The new daemon has given the port to someone else meanwhile.
    AnswerLockWith(*daemon, PHR_LOCK_PENDING);
    daemon->Start();
    ASSERT_TRUE(daemon->WaitFor(
        [](const Packet& p) { return p.link == 1 && IsLockControl(p, PH_CONNECTION_LOCK); }, 3000));
    // Time for a wrong connected event to show up, before the checks below find that there is
    // none.
    usleep(300 * 1000);
    // The old grant does not count: the port is not this connection's yet.
    unsigned long n = 0;
    // The two errors differ because the lock is checked before the link: a code that needs the
    // lock reports its absence, any other reports that the connection is not back yet.
    EXPECT_EQ(PHR_LOCK_REQUIRED, lib->Ioctl(h, PH_PORT_DEVICE_RESET, nullptr, 0, nullptr, 0, &n));
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, lib->Ioctl(h, PH_ID_STATE, nullptr, 0, nullptr, 0, &n));
    EXPECT_EQ(1u, state.Calls().size());

    // The daemon grants the queued lock with an event. That completes the reconnection, and only
    // then does the callback learn of it.
    daemon->Link(1)->SendEvent(PHE_CONNECTION_CONTROL, U32(PH_LOCK_STATE_OWNED));
    ASSERT_TRUE(state.WaitCount(2, 3000));
    EXPECT_EQ(PH_CONNECTION_STATE_CONNECTED, StateOf(state.Calls()[1]));
    EXPECT_EQ(0u, lib->Ioctl(h, PH_PORT_DEVICE_RESET, nullptr, 0, nullptr, 0, &n));
}

TEST_P(LinkTest, ALinkLostAgainWhileReconnectingIsReconnectedOnceMore)
{
    void* h = OpenPort();
    Recorder state;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_CONNECTION_STATE, &Recorder::Callback, &state));
    ASSERT_EQ(0u, lib->Lock(h, 1000));
    daemon->SetIoctlAnswer(PH_PORT_DEVICE_RESET, PHR_SUCCESS);

    // The first new link dies right after its last step of the reconnection
    // (the lock), or its lock is refused, which makes the library start over.
    for (uint32_t answer : {PHR_SUCCESS, PHR_SUCCESS, PHR_NOT_SUPPORTED, PHR_SUCCESS}) {
        // Each round uses up two more links. From link 0, link 1 is spoiled and link 2 stays, so
        // three links are awaited, and the next round starts from 2.
        const int current = daemon->LinkCount() - 1;
        // Shared because the handler may be copied: all copies must see that the one lock request
        // has been dealt with.
        auto done = std::make_shared<std::atomic<bool>>(false);
        daemon->SetHandler([done, answer, current](FakeLink& link, const Packet& p) {
            // Just the first new link is spoiled. The one after it gets ordinary answers, so the
            // library can settle there.
            if (link.Index() != current + 1 || *done || !IsLockControl(p, PH_CONNECTION_LOCK))
                return false;
            *done = true;
            if (answer == PHR_SUCCESS)
                link.SendEvent(PHE_CONNECTION_CONTROL, U32(PH_LOCK_STATE_OWNED));
            link.Reply(p, answer);
            // Closing after the reply lets the lock succeed first, so the link is lost at the very
            // end of the reconnection. A refused lock leaves the link open for the library to give
            // up.
            if (answer == PHR_SUCCESS)
                link.Close();
            return true;
        });
        daemon->Link(current)->Close();
        ASSERT_TRUE(daemon->WaitLinks(current + 3, 5000)) << answer;
        unsigned long n = 0;
        EXPECT_TRUE(Eventually([&] {
            return lib->Ioctl(h, PH_PORT_DEVICE_RESET, nullptr, 0, nullptr, 0, &n) == PHR_SUCCESS;
        }, 5000)) << answer;
        // Only the last state is compared, as the number of events in between is not fixed here.
        EXPECT_TRUE(Eventually([&] {
            auto calls = state.Calls();
            return !calls.empty() && StateOf(calls.back()) == PH_CONNECTION_STATE_CONNECTED;
        }, 2000));
        // After a refused lock the library sends a close, method 2, on that link before it tries a
        // new one.
        if (answer != PHR_SUCCESS) {
            EXPECT_TRUE(daemon->WaitFor(
                [&](const Packet& p) { return p.link == current + 1 && p.Method() == 2; }, 2000));
        }
        daemon->SetHandler(nullptr);
    }
}

TEST_P(LinkTest, AReplyThatCameBeforeTheLinkDroppedIsStillReturned)
{
    void* h = OpenPort();
    daemon->SetHandler([](FakeLink& link, const Packet& p) {
        if (p.Method() != 6 || p.Word(16) != PH_PORT_POWER)
            return false;
        link.Reply(p, PHR_SUCCESS, Bytes{'o', 'k'});
        // The reply and the end of the link may be noticed together. The bytes already received
        // have to be handled first, or the call would report a lost connection instead of its
        // answer.
        link.Close();
        return true;
    });
    for (int round = 0; round < 3; ++round) {
        uint8_t out[4] = {};
        unsigned long n = 0;
        // The previous round ended with a dropped link, so the library has to be back before the
        // next one starts.
        EXPECT_TRUE(Eventually([&] { return PlainIoctl(h) == PHR_SUCCESS; }, 3000));
        EXPECT_EQ(0u, lib->Ioctl(h, PH_PORT_POWER, nullptr, 0, out, sizeof(out), &n)) << round;
        EXPECT_EQ(Bytes({'o', 'k'}), Bytes(out, out + n));
    }
}
