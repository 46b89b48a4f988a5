// The request protocol against the real daemon: exact bytes, reassembly,
// refused codes, port names, wide connections, malformed packets.
#include <unistd.h>
#include <atomic>
#include <thread>
#include <vector>

#include "DaemonTest.h"

namespace {

Bytes Tag(uint64_t tag)
{
    Bytes bytes(8);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<uint8_t>(tag >> (8 * i));
    return bytes;
}

} // namespace

class RoundTrip : public DaemonTest, public ::testing::WithParamInterface<bool> {};

// Open, register, lock, write, close, byte for byte; the grant event comes
// before the lock's reply and Close releases the lock down the stack.
TEST_P(RoundTrip, OpenLockWriteCloseByteForByte)
{
    StartDaemon();
    auto client = GetParam() ? Tcp() : Local();
    ASSERT_NE(client, nullptr);

    struct Step {
        Bytes request;
        std::string reply;
    };
    const Step steps[] = {
        {CRawClient::Packet(1, 1, Packed("KZ/WQTPRT001")), "14000000 01000000 0100000000000000 00000000"},
        {CRawClient::Packet(3, 2, Word(0x00010001)), "14000000 03000000 0200000000000000 00000000"},
        {CRawClient::Packet(6, 3, Concat({Word(0x40010001), Word(1)})),
         "14000000 06000000 0300000000000000 00000000"},
        {CRawClient::Packet(5, 4, Text("ABC")), "18000000 05000000 0400000000000000 00000000 03000000"},
        {CRawClient::Packet(2, 5, Bytes()), "14000000 02000000 0500000000000000 00000000"},
    };
    EXPECT_EQ(ToHex(steps[0].request), ToHex(FromHex("1D000000 01000000 0100000000000000 4B5A2F575154505254303031 00")));
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
        ASSERT_TRUE(client->SendRaw(steps[i].request));
        RawReply reply;
        ASSERT_TRUE(client->WaitReply(i + 1, &reply)) << "step " << i;
        EXPECT_EQ(ToHex(reply.raw), ToHex(FromHex(steps[i].reply))) << "step " << i;
    }

    // The grant arrived before the lock's reply.
    std::vector<Bytes> received;
    for (const Bytes& packet : client->Received())
        if (WordAt(packet, 0) != 0)
            received.push_back(packet);
    ASSERT_GE(received.size(), 6u);
    EXPECT_EQ(ToHex(received[2]), ToHex(FromHex("18000000 07000000 0000000000000000 01000100 01000000")));
    EXPECT_EQ(WordAt(received[3], 4), 6u);

    ASSERT_TRUE(trace.WaitFor("FakeNet Close 1"));
    const std::vector<std::string> expected = {
        "FakeLayer Open 1 KZ/WQTPRT001", "FakeNet Open 1 KZ/WQTPRT001", "FakeNet Ioctl 1 40010001 01000000",
        "FakeNet Write 1 414243",        "FakeNet Ioctl 1 40010001 02000000", "FakeLayer Close 1",
        "FakeNet Close 1",
    };
    std::vector<std::string> calls;
    for (const std::string& line : trace.Lines())
        if (line.find(" Init") == std::string::npos && line.rfind("FakeLayer Ioctl", 0) != 0 &&
            line.rfind("FakeLayer Write", 0) != 0)
            calls.push_back(line);
    EXPECT_EQ(calls, expected);
}

INSTANTIATE_TEST_SUITE_P(LocalAndTcp, RoundTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Tcp" : "Local"; });

// A request split into single bytes, and several requests with a keep-alive
// merged into one write, are each executed once.
TEST_F(DaemonTest, ReassemblesSplitAndMergedPackets)
{
    StartDaemon();
    auto client = Local();
    ASSERT_NE(client, nullptr);

    const Bytes open = CRawClient::Packet(1, 1, Packed("KZ/WQTPRT001"));
    for (uint8_t byte : open) {
        ASSERT_TRUE(client->SendRaw(Bytes{byte}));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Requests of one link run side by side: the Close below finds the port
    // open only once the Open has answered.
    RawReply opened;
    ASSERT_TRUE(client->WaitReply(1, &opened));
    EXPECT_EQ(opened.result, PHR_SUCCESS);
    const Bytes close = CRawClient::Packet(2, 4, Bytes());
    const Bytes merged = Concat({CRawClient::Packet(3, 2, Word(0x00060001)), Word(0),
                                 CRawClient::Packet(3, 3, Word(0x00060002)), Bytes(close.begin(), close.begin() + 7)});
    ASSERT_TRUE(client->SendRaw(merged));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(client->SendRaw(Bytes(close.begin() + 7, close.end())));

    for (uint64_t tag = 2; tag <= 4; ++tag) {
        RawReply reply;
        ASSERT_TRUE(client->WaitReply(tag, &reply)) << tag;
        EXPECT_EQ(reply.result, PHR_SUCCESS) << tag;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client->Received().size(), 4u);
    EXPECT_EQ(trace.Count("FakeNet Open"), 1u);
}

// Large packets are received straight into buffers of their own: a Write and
// an Ioctl of 200000 bytes, sent in pieces that end inside a header, inside a
// body, a few bytes before a packet's end and (in one send with a large part
// of a body) after the start of the next packet, reach the transport whole and
// are each executed once, and so is the request after them; the Ioctl's output
// (the transport's echo) comes back whole.
TEST_F(DaemonTest, ReassemblesLargePacketsMergedWithTheNext)
{
    StartDaemon();
    auto client = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(client->Lock(), PHR_SUCCESS);

    Bytes data(200000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 253);
    const Bytes write = CRawClient::Packet(5, 10, data);
    const Bytes ioctl = CRawClient::Packet(6, 11, Concat({Word(0x40060001), data}));
    const Bytes next = CRawClient::Packet(3, 12, Word(0x00060001));
    const Bytes stream = Concat({write, ioctl, Word(0), next});

    const size_t cuts[] = {
        10,                  // inside the Write's header
        1016,                // inside its body
        write.size() - 50,   // most of the body: 50 bytes before its end
        write.size() + 18,   // its end and the Ioctl's fixed fields but two bytes
        write.size() + 5000, // the start of the Ioctl's body
        stream.size() - 5,   // the rest of it, the keep-alive and most of the next request
        stream.size(),
    };
    size_t sent = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(client->SendRaw(Bytes(stream.begin() + sent, stream.begin() + cut)));
        sent = cut;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    RawReply reply;
    ASSERT_TRUE(client->WaitReply(10, &reply));
    EXPECT_EQ(reply.result, PHR_SUCCESS);
    EXPECT_EQ(WordAt(reply.extra, 0), data.size());
    ASSERT_TRUE(client->WaitReply(11, &reply));
    EXPECT_EQ(reply.result, PHR_SUCCESS);
    EXPECT_TRUE(reply.extra == data);
    ASSERT_TRUE(client->WaitReply(12, &reply));
    EXPECT_EQ(reply.result, PHR_SUCCESS);

    const std::string hex = ToHex(data);
    ASSERT_TRUE(trace.WaitFor("FakeNet Ioctl 1 40060001"));
    const std::vector<std::string> writes = trace.Matching("FakeNet Write 1 ");
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_TRUE(writes[0] == "FakeNet Write 1 " + hex);
    const std::vector<std::string> ioctls = trace.Matching("FakeNet Ioctl 1 40060001");
    ASSERT_EQ(ioctls.size(), 1u);
    EXPECT_TRUE(ioctls[0] == "FakeNet Ioctl 1 40060001 " + hex);
}

// Bytes that come while a thread reads the link are read as well: links
// each send a run of requests back to back, every packet in three pieces,
// without waiting for a reply; every request is answered.
TEST_F(DaemonTest, BytesComingWhileALinkIsReadAreRead)
{
    StartDaemon();
    constexpr int kLinks = 8;
    constexpr uint64_t kFirst = 100, kRequests = 300;
    std::vector<std::unique_ptr<CRawClient>> clients;
    for (int i = 0; i < kLinks; ++i) {
        clients.push_back(OpenLocal("KZ/WQTPRT001"));
        ASSERT_NE(clients.back(), nullptr);
    }
    std::atomic<bool> sent{true};
    std::vector<std::thread> senders;
    for (auto& client : clients)
        senders.emplace_back([&sent, link = client.get()] {
            for (uint64_t tag = kFirst; tag < kFirst + kRequests; ++tag) {
                const Bytes packet = CRawClient::Packet(6, tag, Concat({Word(PH_PORT_POWER), Word(1)}));
                const size_t cuts[] = {0, 3, 17, packet.size()};
                for (int piece = 0; piece < 3; ++piece)
                    if (!link->SendRaw(Bytes(packet.begin() + cuts[piece], packet.begin() + cuts[piece + 1])))
                        sent = false;
            }
        });
    for (std::thread& sender : senders)
        sender.join();
    ASSERT_TRUE(sent);
    for (int i = 0; i < kLinks; ++i)
        for (uint64_t tag = kFirst; tag < kFirst + kRequests; ++tag) {
            RawReply reply;
            ASSERT_TRUE(clients[i]->WaitReply(tag, &reply, 10000)) << "link " << i << " tag " << tag;
            EXPECT_EQ(reply.result, PHR_SUCCESS);
        }
}

// Requests of one link run side by side: a quick request that follows a slow
// one, in the same send or in a send of its own, is answered while the slow
// one still runs, and so is a request of another link.
TEST_F(DaemonTest, RequestsOfOneLinkRunSideBySide)
{
    StartDaemon();
    auto client = OpenLocal("KZ/WQTPRT001");
    auto other = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(client, nullptr);
    ASSERT_NE(other, nullptr);
    for (bool oneSend : {true, false}) {
        SCOPED_TRACE(oneSend ? "one send" : "two sends");
        const uint64_t slowTag = client->NextTag();
        const uint64_t quickTag = client->NextTag();
        const Bytes slow = CRawClient::Packet(6, slowTag, Concat({Word(FAKE_IOCTL_SLEEP), Word(1500)}));
        const Bytes quick = CRawClient::Packet(6, quickTag, Concat({Word(0x40060001), Word(7)}));
        if (oneSend) {
            ASSERT_TRUE(client->SendRaw(Concat({slow, quick})));
        } else {
            ASSERT_TRUE(client->SendRaw(slow));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ASSERT_TRUE(client->SendRaw(quick));
        }
        RawReply reply;
        ASSERT_TRUE(client->WaitReply(quickTag, &reply, 1000));
        EXPECT_EQ(reply.result, PHR_SUCCESS);
        EXPECT_EQ(other->Ioctl(0x40060001, Word(1)), PHR_SUCCESS);
        EXPECT_FALSE(client->WaitReply(slowTag, nullptr, 0));
        ASSERT_TRUE(client->WaitReply(slowTag, &reply));
        EXPECT_EQ(reply.result, PHR_SUCCESS);
    }
}

// A link's request never waits for requests of other links: with many links
// each running a slow request (more links than the daemon has groups of
// request threads, so several share a group) and one link at its limit of
// running requests with more waiting unread behind them, a quick request of
// every link is answered at once, and so is a new link's.
TEST_F(DaemonTest, SlowRequestsDelayNoOtherLink)
{
    StartDaemon();
    const Bytes slow = Concat({Word(FAKE_IOCTL_SLEEP), Word(5000)});
    const size_t kRunningLimit = 64;  // running requests of one link
    auto busy = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(busy, nullptr);
    std::vector<std::unique_ptr<CRawClient>> links;
    for (int i = 0; i < 24; ++i) {
        links.push_back(OpenLocal("KZ/WQTPRT001"));
        ASSERT_NE(links.back(), nullptr);
    }
    trace.Clear();
    Bytes burst;
    for (size_t i = 0; i < kRunningLimit + 16; ++i) {
        const Bytes packet = CRawClient::Packet(6, busy->NextTag(), slow);
        burst.insert(burst.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(busy->SendRaw(burst));
    for (auto& link : links)
        ASSERT_TRUE(link->Send(6, link->NextTag(), slow));
    const std::string sleeping = "FakeNet Ioctl 1 4006ff02";
    ASSERT_TRUE(trace.WaitFor(sleeping, kRunningLimit + links.size(), 2500));

    const auto start = std::chrono::steady_clock::now();
    for (auto& link : links)
        EXPECT_EQ(link->Ioctl(0x40060001, Word(7)), PHR_SUCCESS);
    auto late = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(late->Ioctl(0x40060001, Word(7)), PHR_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
    // The slow ones were still running: the quick ones passed them.
    EXPECT_EQ(trace.Count(sleeping), kRunningLimit + links.size());
}

// Internal codes, and codes a client may not send, reach no component.
TEST_F(DaemonTest, RefusesInternalAndNonClientCodes)
{
    StartDaemon();
    auto client = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(client, nullptr);
    trace.Clear();

    ASSERT_TRUE(client->SendRaw(FromHex("14000000 06000000 0900000000000000 10000750")));
    RawReply reply;
    ASSERT_TRUE(client->WaitReply(9, &reply));
    EXPECT_EQ(ToHex(reply.raw), ToHex(FromHex("14000000 06000000 0900000000000000 03000080")));

    const struct {
        uint32_t code;
        uint32_t result;
    } cases[] = {
        {0x50070010u, PHR_INVALID_PARAMETER},  // internal
        {0x10060009u, PHR_INVALID_PARAMETER},  // internal, not a client code either
        {0x00060001u, PHR_INVALID_PARAMETER},  // bit 30 missing
        {0x60060004u, PHR_LOCK_REQUIRED},      // needs the lock
    };
    for (const auto& c : cases)
        EXPECT_EQ(client->Ioctl(c.code, Bytes()), c.result) << std::hex << c.code;
    EXPECT_EQ(trace.Count("Ioctl"), 0u);

    ASSERT_EQ(client->Lock(), PHR_SUCCESS);
    EXPECT_EQ(client->Ioctl(0x60060004u, Bytes()), PHR_SUCCESS);
    EXPECT_EQ(client->Ioctl(0x48060001u, Bytes()), PHR_SUCCESS);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 60060004"), 1u);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 48060001"), 1u);
}

// Keys and extra slashes name the same port; unknown ports and a second
// open are refused; a class name alone opens a configuration port.
TEST_F(DaemonTest, PortNamesWithKeysAndSlashes)
{
    StartDaemon();
    auto a = OpenLocal("KZ/WQTPRT001?k1");
    auto b = OpenLocal("/KZ/WQTPRT001/?user=k1");
    auto c = OpenLocal("//KZ/WQTPRT001//?k1");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(trace.Count("FakeNet Open"), 1u);
    // One key: all three hold the port at once.
    EXPECT_EQ(a->Lock(), PHR_SUCCESS);
    EXPECT_EQ(b->Lock(), PHR_LOCK_PENDING);  // same key queues behind the first
    auto d = OpenLocal("KZ/WQTPRT001?k2");
    EXPECT_EQ(d->Lock(), PHR_SUCCESS);       // another key shares

    struct {
        const char* name;
        uint32_t result;
    } cases[] = {{"KZ/NOPE", PHR_INVALID_PARAMETER}, {"JX/WQTPRT001", PHR_INVALID_PARAMETER},
                 {"KZ/WQTPRT001/x", PHR_INVALID_PARAMETER}, {"KZ", PHR_SUCCESS}, {"////", PHR_SUCCESS}};
    for (const auto& c2 : cases) {
        auto client = Local();
        EXPECT_EQ(client->Open(c2.name), c2.result) << c2.name;
    }
    EXPECT_EQ(trace.Count("FakeNet Open"), 1u);
    EXPECT_EQ(trace.Count("FakeLayer Open"), 1u);

    // A second open on an open connection keeps the first port and width.
    EXPECT_EQ(a->OpenWide(""), PHR_INVALID_HANDLE);
    uint32_t written = 0;
    EXPECT_EQ(a->Write(Text("x"), &written), PHR_SUCCESS);
    EXPECT_EQ(written, 1u);
}

// Wide connections: the flag comes from the Open argument; codes cross with
// bit 27 inverted and strings arrive as UCS-2.
TEST_F(DaemonTest, WideConnectionsAndStringWidths)
{
    FakePropertiesOptions options;
    options.topExtra = "<type value=\"X\">" + NumberProperty("Probe", 7) + "</type>";
    StartDaemon(options);
    auto narrow = OpenLocal("KZ/WQTPRT001");
    auto narrowWide = OpenLocal("KZ/WQTPRT001");
    auto wide = Local();
    ASSERT_EQ(wide->OpenWide("KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(narrow->Register(0x00050013), PHR_SUCCESS);
    ASSERT_EQ(narrowWide->Register(0x08050013), PHR_SUCCESS);
    ASSERT_EQ(wide->Register(0x00050013), PHR_SUCCESS);

    // The fake raises 0x08050013 with 8-bit "abc\0".
    ASSERT_EQ(narrow->Ioctl(FAKE_IOCTL_RAISE, Concat({Word(0x08050013), Packed("abc")})), PHR_SUCCESS);
    RawEvent event;
    ASSERT_TRUE(narrow->WaitEvent(0x00050013, &event));
    EXPECT_EQ(ToHex(event.payload), "61626300");
    ASSERT_TRUE(narrowWide->WaitEvent(0x08050013, &event));
    EXPECT_EQ(ToHex(event.payload), "6100620063000000");
    ASSERT_TRUE(wide->WaitEvent(0x00050013, &event));
    EXPECT_EQ(ToHex(event.payload), "6100620063000000");

    // An event without payload is a 20-byte packet.
    ASSERT_EQ(narrow->Register(0x00060001), PHR_SUCCESS);
    ASSERT_EQ(narrow->Ioctl(FAKE_IOCTL_RAISE, Word(0x00060001)), PHR_SUCCESS);
    ASSERT_TRUE(narrow->WaitEvent(0x00060001, &event));
    EXPECT_EQ(event.raw.size(), 20u);

    // The empty argument and a one-character name with its terminator make
    // a connection wide: its plain codes take UCS-2 strings.
    const struct {
        Bytes argument;
        const char* property;
        uint32_t value;
    } configurationPorts[] = {{Bytes(), "TCP_PING_INTERVAL", 200}, {Bytes{'X', 0}, "Probe", 7}};
    for (const auto& port : configurationPorts) {
        auto client = Local();
        const uint64_t tag = client->NextTag();
        ASSERT_TRUE(client->Send(1, tag, port.argument));
        RawReply reply;
        ASSERT_TRUE(client->WaitReply(tag, &reply));
        EXPECT_EQ(reply.result, PHR_SUCCESS);
        Bytes output;
        EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_NUMBER_PROPERTY, PackedWide(port.property), &output), PHR_SUCCESS);
        EXPECT_EQ(WordAt(output, 0), port.value);
    }
}

// Packets shorter than their method needs, or longer than the daemon takes,
// drop the link; the daemon carries on.
TEST_F(DaemonTest, MalformedPacketsDropTheLink)
{
    StartDaemon();
    const Bytes cases[] = {
        FromHex("05000000 01"),                                   // shorter than a header
        FromHex("10000000 03000000 0100000000000000"),            // register without its code
        FromHex("10000000 06000000 0100000000000000"),            // ioctl without its code
        Concat({Word(0x01000001), Word(5), Tag(1)}),              // 16 MiB + 1
        Concat({Word(0xFFFFFFFF), Word(5), Tag(1)}),              // would wrap
    };
    for (const Bytes& bytes : cases) {
        auto client = Local();
        ASSERT_TRUE(client->SendRaw(bytes));
        EXPECT_TRUE(client->WaitClosed(3000)) << ToHex(bytes);
    }
    // An unknown method is consumed without a reply; the link stays.
    auto client = Local();
    ASSERT_TRUE(client->Send(9, 1, Bytes(4)));
    EXPECT_EQ(client->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_FALSE(client->WaitReply(1, nullptr, 100));
}

// A daemon that can start no thread goes on serving: a link that fails while
// a request of it waits to run ends without waiting for a thread that never
// comes, and the next link is served.
TEST_F(DaemonTest, ServesOnWhenNoThreadCanStart)
{
    const std::string noThreads = FailThreadsOnDemand();
    StartDaemon();
    auto failing = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(failing, nullptr);

    harness.WriteFile(noThreads, "");
    // A whole request and a malformed packet in one send: the daemon finds
    // the request complete and drops the link in the same read.
    const Bytes request = CRawClient::Packet(6, failing->NextTag(), Concat({Word(0x40060001), Word(7)}));
    ASSERT_TRUE(failing->SendRaw(Concat({request, FromHex("05000000")})));
    EXPECT_TRUE(failing->WaitClosed(3000));
    ::unlink(noThreads.c_str());

    auto next = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->Ioctl(0x40060001, Word(1)), PHR_SUCCESS);
}
