// Open ports against the real daemon: handles, sharing, event fan-out,
// connection messages, port properties, the lock queue and exclusive access.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "DaemonTest.h"
#include "LocalSocket.h"

namespace {

using Clock = std::chrono::steady_clock;

// A local link that answers its setup requests' replies and then never
// reads again (-1 when the setup failed).
int SilentLink(const std::string& socketPath, const std::vector<Bytes>& requests)
{
    sockaddr_un address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || !LocalSocketAddress(socketPath, &address) ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    for (const Bytes& request : requests) {
        uint8_t reply[20];
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            ::recv(fd, reply, sizeof(reply), MSG_WAITALL) != static_cast<ssize_t>(sizeof(reply)) ||
            WordAt(Bytes(reply, reply + 20), 16) != PHR_SUCCESS) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// How long fn takes, in ms.
template <class F>
long TimeMs(F fn)
{
    const auto start = Clock::now();
    fn();
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Makes a directory immutable (FS_IMMUTABLE_FL) for as long as it lives:
// nothing can be created, renamed or removed in it, not even by root.
class CImmutableDirectory {
public:
    explicit CImmutableDirectory(const std::string& path) : m_fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        int flags = 0;
        if (m_fd >= 0 && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            m_frozen = ioctl(m_fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    ~CImmutableDirectory()
    {
        Thaw();
        if (m_fd >= 0)
            close(m_fd);
    }
    CImmutableDirectory(const CImmutableDirectory&) = delete;
    CImmutableDirectory& operator=(const CImmutableDirectory&) = delete;

    bool Frozen() const { return m_frozen; }
    void Thaw()
    {
        int flags = 0;
        if (m_frozen && ioctl(m_fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            m_frozen = ioctl(m_fd, FS_IOC_SETFLAGS, &flags) != 0;
        }
    }

private:
    int m_fd;
    bool m_frozen = false;
};

const uint32_t kOwned = 1, kTaken = 2, kFree = 3;

// The lock states a client was told, in order.
std::vector<uint32_t> LockEvents(CRawClient& client)
{
    std::vector<uint32_t> states;
    RawEvent event;
    while (client.WaitEvent(PHE_CONNECTION_CONTROL, &event, 200))
        states.push_back(WordAt(event.payload, 0));
    return states;
}

} // namespace

// Handles are the smallest free numbers; a second client shares the stack.
TEST_F(DaemonTest, HandlesAndSharing)
{
    StartDaemon();
    auto p1 = OpenLocal("KZ/WQTPRT001");
    auto p2 = OpenLocal("KZ/WQTPRT002");
    auto p3 = OpenLocal("KZ/WQTPRT003");
    EXPECT_EQ(trace.Count("FakeNet Open 1 KZ/WQTPRT001"), 1u);
    EXPECT_EQ(trace.Count("FakeUsb Open 2 KZ/WQTPRT002"), 1u);
    EXPECT_EQ(trace.Count("FakeNet Open 3 KZ/WQTPRT003"), 1u);

    auto shared = OpenLocal("KZ/WQTPRT001");
    EXPECT_EQ(trace.Count("FakeNet Open"), 2u);
    EXPECT_EQ(shared->Close(), PHR_SUCCESS);
    EXPECT_EQ(trace.Count("FakeNet Close"), 0u);
    EXPECT_EQ(shared->Close(), PHR_INVALID_HANDLE);

    EXPECT_EQ(p2->Close(), PHR_SUCCESS);
    EXPECT_EQ(trace.Count("FakeUsb Close 2"), 1u);
    p2.reset();
    // The connection may open again; the freed number 2 is reused.
    auto again = OpenLocal("KZ/WQTPRT002");
    EXPECT_EQ(trace.Count("FakeUsb Open 2 KZ/WQTPRT002"), 2u);

    // A link that goes away closes its port.
    p3.reset();
    EXPECT_TRUE(trace.WaitFor("FakeNet Close 3"));
}

// Events reach members by registration, lock holding and internal bit.
TEST_F(DaemonTest, EventFanOut)
{
    StartDaemon();
    auto a = OpenLocal("KZ/WQTPRT001");
    auto b = OpenLocal("KZ/WQTPRT001");
    for (CRawClient* client : {a.get(), b.get()})
        for (uint32_t code : {0x20040003u, 0x00060001u, 0x10060002u, 0x00010002u})
            ASSERT_EQ(client->Register(code), PHR_SUCCESS);
    ASSERT_EQ(a->Lock(), PHR_SUCCESS);

    ASSERT_EQ(a->Ioctl(FAKE_IOCTL_RAISE, Concat({Word(0x20040003u), Word(7)})), PHR_SUCCESS);
    ASSERT_EQ(a->Ioctl(FAKE_IOCTL_RAISE, Concat({Word(0x00060001u), Word(0)})), PHR_SUCCESS);
    ASSERT_EQ(a->Ioctl(FAKE_IOCTL_RAISE, Concat({Word(0x10060002u), Word(0)})), PHR_SUCCESS);
    // The layer saw every event on its way up.
    EXPECT_EQ(trace.Count("FakeLayer Event 1"), 3u);

    RawEvent event;
    EXPECT_TRUE(a->WaitEvent(0x20040003u, &event));
    EXPECT_TRUE(a->WaitEvent(0x00060001u, &event));
    EXPECT_TRUE(b->WaitEvent(0x00060001u, &event));
    EXPECT_FALSE(b->WaitEvent(0x20040003u, &event, 200));
    EXPECT_FALSE(a->WaitEvent(0x10060002u, &event, 100));
    EXPECT_FALSE(b->WaitEvent(0x10060002u, &event, 100));

    // Unregistered codes are not sent.
    ASSERT_EQ(b->Unregister(0x00060001u), PHR_SUCCESS);
    ASSERT_EQ(a->Ioctl(FAKE_IOCTL_RAISE, Concat({Word(0x00060001u), Word(2)})), PHR_SUCCESS);
    EXPECT_TRUE(a->WaitEvent(0x00060001u, &event));
    EXPECT_FALSE(b->WaitEvent(0x00060001u, &event, 200));

    // A connection message reaches the others, not the sender, without lock.
    ASSERT_TRUE(b->SendRaw(FromHex("16000000 06000000 0100000000000000 02000140 6869")));
    RawReply reply;
    ASSERT_TRUE(b->WaitReply(1, &reply));
    EXPECT_EQ(reply.result, PHR_SUCCESS);
    ASSERT_TRUE(a->WaitEvent(0x00010002u, &event));
    EXPECT_EQ(ToHex(event.raw), ToHex(FromHex("16000000 07000000 0000000000000000 02000100 6869")));
    EXPECT_FALSE(b->WaitEvent(0x00010002u, &event, 200));
}

// Links that stop reading cost nobody else anything: while large events go
// to several of them, another port opens and closes, and their own port is
// joined and left, each within a second; the events reach the link that
// reads and the raiser is answered. The silent links are dropped
// once their waiting output would pass its limit.
TEST_F(DaemonTest, LinksThatStopReadingFreezeNothing)
{
    harness.SetEnv("VELTRA_FAKE_TRACE", "");  // no call records of the large events
    FakePropertiesOptions options;
    options.topExtra = NumberProperty("PH_LINK_OUTPUT_LIMIT", 2 << 20);
    StartDaemon(options);
    const uint32_t code = 0x00060001;
    std::vector<int> silent;
    for (int i = 0; i < 8; ++i) {
        silent.push_back(SilentLink(harness.SocketPath(), {CRawClient::Packet(1, 1, Packed("KZ/WQTPRT001")),
                                                           CRawClient::Packet(3, 2, Word(code))}));
        ASSERT_GE(silent.back(), 0);
    }
    auto raiser = OpenLocal("KZ/WQTPRT001");
    ASSERT_EQ(raiser->Register(code), PHR_SUCCESS);

    // Each event is larger than what a silent link's socket takes.
    const Bytes payload(300 * 1024, 0x5A);
    std::vector<uint64_t> tags;
    for (int i = 0; i < 4; ++i) {
        tags.push_back(raiser->NextTag());
        ASSERT_TRUE(raiser->Send(6, tags.back(), Concat({Word(FAKE_IOCTL_RAISE), Word(code), payload})));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    long joinMs = 0;
    std::thread joiner([&] {
        auto client = Local();
        joinMs = TimeMs([&] {
            EXPECT_EQ(client->Open("KZ/WQTPRT001"), PHR_SUCCESS);
            EXPECT_EQ(client->Close(), PHR_SUCCESS);
        });
    });
    auto other = Local();
    const long otherMs = TimeMs([&] {
        EXPECT_EQ(other->Open("KZ/WQTPRT002"), PHR_SUCCESS);
        EXPECT_EQ(other->Close(), PHR_SUCCESS);
    });
    joiner.join();
    EXPECT_LT(otherMs, 1000 * testsupport::kSlowdown);
    EXPECT_LT(joinMs, 1000 * testsupport::kSlowdown);

    // Generous: a loaded machine may be slow to deliver them all.
    for (uint64_t tag : tags) {
        RawReply reply;
        ASSERT_TRUE(raiser->WaitReply(tag, &reply, 10000));
        EXPECT_EQ(reply.result, PHR_SUCCESS);
    }
    RawEvent event;
    for (size_t i = 0; i < tags.size(); ++i) {
        ASSERT_TRUE(raiser->WaitEvent(code, &event)) << i;
        EXPECT_TRUE(event.payload == payload) << i;
    }
    // More events, each taken by the reading link before the next: only
    // the silent links fall behind by more than the limit.
    for (int i = 0; i < 6; ++i) {
        ASSERT_EQ(raiser->Ioctl(FAKE_IOCTL_RAISE, Concat({Word(code), payload})), PHR_SUCCESS);
        ASSERT_TRUE(raiser->WaitEvent(code, &event)) << i;
        EXPECT_TRUE(event.payload == payload) << i;
    }
    // (A run slow enough to pass the send bound first drops them for taking
    // no output instead.)
    EXPECT_TRUE(harness.WaitForLog("peer takes too little") || harness.WaitForLog("peer takes no output", 0));
    // Dropped: the daemon shut the link, and a send to it fails.
    for (int fd : silent) {
        const uint8_t keepAlive[4] = {};
        EXPECT_TRUE(testsupport::Eventually(
            [&] { return ::send(fd, keepAlive, sizeof(keepAlive), MSG_NOSIGNAL | MSG_DONTWAIT) < 0; }, 3000, 20));
        ::close(fd);
    }
}

namespace {

// The response packager over the fake transport, as the stack of KZ: the
// transport raises the blocks of a reply (FAKE_IOCTL_RAISE), the packager
// joins them into one packet.
std::string PackagerConfiguration()
{
    auto component = [](const std::string& key, const std::string& file) {
        return "<type value=\"" + key + "\"><property id=\"filename\" type=\"string\" value=\"" + file +
               "\"/></type>";
    };
    return "<?xml version=\"1.0\"?>\n<xmlroot><type value=\"components\">" +
           component("KZLxcRtPackager", SCAN_PLUGIN) + component("FakeNet", CDaemonHarness::FakeComponent("FakeNet")) +
           "</type><type value=\"stack\"><type value=\"KZ\"><type value=\"KZLxcRtPackager\"/>"
           "<type value=\"FakeNet\"><property id=\"requiredName\" type=\"string\" value=\"/PortType\"/>"
           "<property id=\"requiredValue\" type=\"string\" value=\"NET\"/></type></type></type></xmlroot>\n";
}

} // namespace

// A reply of the printer that the packager joins into one packet far larger
// than a link's output limit reaches a client that reads it, whole, with the
// blocks' own events around it, and so does the same packet asked for again;
// a client on the same port that reads nothing is dropped.
TEST_F(DaemonTest, LargePackagedReplyReachesAReadingLink)
{
    harness.SetEnv("VELTRA_FAKE_TRACE", "");  // no call records of the blocks
    FakePropertiesOptions options;
    options.tcpPort = CDaemonHarness::FreeTcpPort();
    harness.WriteConfiguration(PackagerConfiguration());
    harness.WriteProperties(FakeProperties(options));
    ASSERT_TRUE(harness.Start()) << harness.Output();
    const uint32_t image = PHE_PACKAGE_IMAGE, block = 0x0005004A;  // binary image blocks

    const int silent = SilentLink(harness.SocketPath(), {CRawClient::Packet(1, 1, Packed("KZ/WQTPRT001")),
                                                         CRawClient::Packet(3, 2, Word(image)),
                                                         CRawClient::Packet(3, 3, Word(block))});
    ASSERT_GE(silent, 0);
    auto reader = OpenLocal("KZ/WQTPRT001");
    ASSERT_EQ(reader->Register(image), PHR_SUCCESS);
    ASSERT_EQ(reader->Register(block), PHR_SUCCESS);
    auto raiser = OpenLocal("KZ/WQTPRT001");

    // 12 MiB of image data in blocks as the printer sends them: 0x53 0x20,
    // a flag (bit 0: more follow), two length bytes, the data.
    Bytes data(12u << 20);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 65521);
    const size_t kBlock = 65000;
    size_t blocks = 0;
    for (size_t at = 0; at < data.size(); at += kBlock, ++blocks) {
        const size_t n = std::min(kBlock, data.size() - at);
        const bool more = at + n < data.size();
        Bytes raise = Concat({Word(block), Bytes{0x53, 0x20, static_cast<uint8_t>(more ? 1 : 0),
                                                 static_cast<uint8_t>(n & 0xFF), static_cast<uint8_t>(n >> 8)}});
        raise.insert(raise.end(), data.begin() + at, data.begin() + at + n);
        ASSERT_EQ(raiser->Ioctl(FAKE_IOCTL_RAISE, raise), PHR_SUCCESS)
            << "block " << blocks;
    }

    RawEvent event;
    ASSERT_TRUE(reader->WaitEvent(image, &event, 10000));
    ASSERT_EQ(event.payload.size(), 46 + data.size());
    EXPECT_EQ(WordAt(event.payload, 42), data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), event.payload.begin() + 46));
    for (size_t i = 0; i < blocks; ++i)
        ASSERT_TRUE(reader->WaitEvent(block, nullptr, 5000)) << "block " << i;
    Bytes again;
    RawReply reply;
    const uint64_t tag = reader->NextTag();
    ASSERT_TRUE(reader->Send(6, tag, Word(PH_PACKAGE_LAST_RESPONSE | 0x004A)));
    ASSERT_TRUE(reader->WaitReply(tag, &reply, 20000));
    EXPECT_EQ(reply.result, PHR_SUCCESS);
    EXPECT_TRUE(reply.extra == event.payload);
    EXPECT_FALSE(reader->IsClosed());

    // Dropped: the daemon shut the link, and a send to it fails.
    const uint8_t keepAlive[4] = {};
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return ::send(silent, keepAlive, sizeof(keepAlive), MSG_NOSIGNAL | MSG_DONTWAIT) < 0; }, 8000, 20));
    ::close(silent);
}

// The port's own properties through the property ioctls.
TEST_F(DaemonTest, PortProperties)
{
    FakePropertiesOptions options;
    options.portExtra["WQTPRT001"] = NumberProperty("BaudRate", 9600);
    StartDaemon(options);
    auto client = OpenLocal("KZ/WQTPRT001");

    ASSERT_TRUE(client->SendRaw(FromHex("1D000000 06000000 0100000000000000 0A000740 4261756452617465 00")));
    RawReply reply;
    ASSERT_TRUE(client->WaitReply(1, &reply));
    EXPECT_EQ(ToHex(reply.raw), ToHex(FromHex("18000000 06000000 0100000000000000 00000000 80250000")));

    Bytes output;
    EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_STRING_PROPERTY, Packed("BaudRate")), PHR_INVALID_CONFIGURATION);
    EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_STRING_PROPERTY, Packed("PortType"), &output), PHR_SUCCESS);
    EXPECT_EQ(output, Packed("NET"));
    EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_NUMBER_PROPERTY, Bytes()), PHR_INVALID_PARAMETER);

    EXPECT_EQ(client->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("BaudRate"), Word(19200)})),
              PHR_LOCK_REQUIRED);
    ASSERT_EQ(client->Lock(), PHR_SUCCESS);
    const struct {
        uint32_t code;
        Bytes input;
        uint32_t result;
    } changes[] = {
        {PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("BaudRate"), Word(19200)}), PHR_SUCCESS},
        {PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("BaudRate"), Bytes(3)}), PHR_INVALID_PARAMETER},
        {PH_CONFIG_SET_STRING_PROPERTY, Concat({Packed("Label"), Packed("")}), PHR_SUCCESS},
        {PH_CONFIG_SET_STRING_PROPERTY, Packed("Label"), PHR_INVALID_PARAMETER},
        {PH_CONFIG_SET_DATA_PROPERTY, Concat({Packed("Blob"), Bytes{1, 2, 3}}), PHR_SUCCESS},
        {PH_CONFIG_SET_STRING_PROPERTY, Concat({Packed("BaudRate"), Packed("x")}), PHR_INVALID_CONFIGURATION},
        {PH_CONFIG_DELETE_PROPERTY, Packed("Label"), PHR_SUCCESS},
    };
    for (const auto& change : changes)
        EXPECT_EQ(client->Ioctl(change.code, change.input), change.result) << ToHex(change.input);
    EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_NUMBER_PROPERTY, Packed("BaudRate"), &output), PHR_SUCCESS);
    EXPECT_EQ(WordAt(output, 0), 19200u);
    EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_DATA_PROPERTY, Packed("Blob"), &output), PHR_SUCCESS);
    EXPECT_EQ(output, (Bytes{1, 2, 3}));
    EXPECT_NE(harness.ReadFile(harness.PropertiesPath()).find("19200"), std::string::npos);
    // The stack hears of each change with the leaf name.
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 50070010 " + ToHex(Packed("BaudRate"))), 1u);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 50070010 " + ToHex(Packed("Label"))), 2u);
}

// A property change the daemon cannot save is refused and not kept: the
// port goes on answering the stored value.
TEST_F(DaemonTest, PropertyChangeThatCannotBeSavedIsNotKept)
{
    FakePropertiesOptions options;
    options.portExtra["WQTPRT001"] = NumberProperty("BaudRate", 9600);
    StartDaemon(options);
    auto client = OpenLocal("KZ/WQTPRT001");
    ASSERT_EQ(client->Lock(), PHR_SUCCESS);
    const std::string before = harness.ReadFile(harness.PropertiesPath());

    // No file can be made in the store's directory, not even by root.
    const std::string directory = harness.PropertiesPath().substr(0, harness.PropertiesPath().rfind('/'));
    CImmutableDirectory frozen(directory);
    if (!frozen.Frozen())
        GTEST_SKIP() << "this file system cannot make a directory immutable";
    EXPECT_EQ(client->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("BaudRate"), Word(19200)})),
              PHR_INVALID_CONFIGURATION);
    EXPECT_EQ(client->Ioctl(PH_CONFIG_SET_STRING_PROPERTY, Concat({Packed("Label"), Packed("x")})),
              PHR_INVALID_CONFIGURATION);
    Bytes output;
    EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_NUMBER_PROPERTY, Packed("BaudRate"), &output), PHR_SUCCESS);
    EXPECT_EQ(WordAt(output, 0), 9600u);
    EXPECT_EQ(client->Ioctl(PH_CONFIG_GET_STRING_PROPERTY, Packed("Label")), PHR_INVALID_CONFIGURATION);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 50070010 " + ToHex(Packed("BaudRate"))), 0u);
    frozen.Thaw();

    EXPECT_EQ(harness.ReadFile(harness.PropertiesPath()), before);

    // The next change that is saved carries only itself.
    EXPECT_EQ(client->Ioctl(PH_CONFIG_SET_STRING_PROPERTY, Concat({Packed("Label"), Packed("y")})), PHR_SUCCESS);
    const std::string after = harness.ReadFile(harness.PropertiesPath());
    EXPECT_NE(after.find("\"9600\""), std::string::npos);
    EXPECT_EQ(after.find("19200"), std::string::npos);
    EXPECT_NE(after.find("\"Label\" type=\"string\" value=\"y\""), std::string::npos);
}

// Changing another port's property through the root configuration port
// builds its stack, takes its configuration lock, and is refused while a
// client holds that port.
TEST_F(DaemonTest, PropertyOfAnotherPortThroughConfigurationPort)
{
    StartDaemon();
    auto config = OpenLocal("");
    ASSERT_EQ(config->Lock(), PHR_SUCCESS);
    ASSERT_EQ(config->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("KZ/WQTPRT002/StatusPto"), Word(5)})),
              PHR_SUCCESS);
    const std::vector<std::string> expected = {
        "FakeLayer Open 2 KZ/WQTPRT002", "FakeUsb Open 2 KZ/WQTPRT002", "FakeUsb Ioctl 2 50010005 ",
        "FakeUsb Ioctl 2 50070010 " + ToHex(Packed("StatusPto")), "FakeUsb Ioctl 2 40010001 02000000",
        "FakeLayer Close 2", "FakeUsb Close 2"};  // handle 1 is the configuration port
    std::vector<std::string> calls;
    for (const std::string& line : trace.Lines())
        if (line.find(" Init") == std::string::npos && line.rfind("FakeLayer Ioctl", 0) != 0)
            calls.push_back(line);
    EXPECT_EQ(calls, expected);

    auto holder = OpenLocal("KZ/WQTPRT002");
    ASSERT_EQ(holder->Lock(), PHR_SUCCESS);
    const std::string before = harness.ReadFile(harness.PropertiesPath());
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("KZ/WQTPRT002/StatusPto"), Word(6)})),
              PHR_PERMISSION_ERROR);
    EXPECT_EQ(harness.ReadFile(harness.PropertiesPath()), before);
    // An unknown port is refused before anything opens.
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("KZ/NOPE/x"), Word(1)})),
              PHR_INVALID_PARAMETER);
}

// One key-less client: owned, the others told taken and free.
TEST_F(DaemonTest, LockSingleHolder)
{
    StartDaemon();
    auto a = OpenLocal("KZ/WQTPRT001");
    auto b = OpenLocal("KZ/WQTPRT001");
    ASSERT_EQ(a->Lock(), PHR_SUCCESS);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 40010001 01000000"), 1u);
    EXPECT_EQ(b->Lock(), PHR_LOCK_PENDING);
    uint32_t written = 0;
    EXPECT_EQ(b->Write(Text("no"), &written), PHR_LOCK_REQUIRED);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(a->Unlock(), PHR_SUCCESS);
    EXPECT_EQ(LockEvents(*a), (std::vector<uint32_t>{kOwned, kTaken}));
    EXPECT_EQ(LockEvents(*b), (std::vector<uint32_t>{kTaken, kOwned}));
    EXPECT_EQ(b->Write(Text("ok"), &written), PHR_SUCCESS);
    EXPECT_EQ(b->Unlock(), PHR_SUCCESS);
    EXPECT_EQ(LockEvents(*a), (std::vector<uint32_t>{kFree}));
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 40010001 02000000"), 1u);
}

// Keyed clients share; the same key queues; a key-less client waits for the
// group and is granted through the stack.
TEST_F(DaemonTest, LockKeyedGroups)
{
    StartDaemon();
    auto a = OpenLocal("KZ/WQTPRT001?x");
    auto b = OpenLocal("KZ/WQTPRT001?y");
    auto c = OpenLocal("KZ/WQTPRT001?x");
    auto k = OpenLocal("KZ/WQTPRT001");
    auto d = OpenLocal("KZ/WQTPRT001?z");

    EXPECT_EQ(a->Lock(), PHR_SUCCESS);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 40010001 01000010"), 1u);  // shared lock
    EXPECT_EQ(b->Lock(), PHR_SUCCESS);
    EXPECT_EQ(c->Lock(), PHR_LOCK_PENDING);
    EXPECT_EQ(k->Lock(), PHR_LOCK_PENDING);
    EXPECT_EQ(d->Lock(), PHR_LOCK_PENDING);  // behind the key-less one
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 40010001"), 1u);
    LockEvents(*c);

    EXPECT_EQ(a->Unlock(), PHR_SUCCESS);  // c takes x's place silently
    EXPECT_EQ(LockEvents(*c), (std::vector<uint32_t>{kOwned}));
    EXPECT_EQ(b->Unlock(), PHR_SUCCESS);
    EXPECT_EQ(c->Unlock(), PHR_SUCCESS);  // the group is gone: k through the stack
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 40010001 01000000"), 1u);
    EXPECT_EQ(LockEvents(*k).back(), kOwned);
    EXPECT_EQ(d->Ioctl(0x60060004u, Bytes()), PHR_LOCK_REQUIRED);

    // A repeated request neither queues twice nor leaves a stale entry.
    EXPECT_EQ(d->Lock(), PHR_LOCK_PENDING);
    EXPECT_EQ(d->Close(), PHR_SUCCESS);
    EXPECT_EQ(k->Unlock(), PHR_SUCCESS);
    auto e = OpenLocal("KZ/WQTPRT001");
    EXPECT_EQ(e->Lock(), PHR_SUCCESS);
}

// A busy device queues the client behind an outside holder until the device
// reports itself free.
TEST_F(DaemonTest, LockHeldOutsideUntilDeviceReport)
{
    FakePropertiesOptions options;
    options.portExtra["WQTPRT001"] = NumberProperty("Fake.FakeNet.Result.40010001", PHR_PORT_BUSY) +
                                     NumberProperty("Fake.FakeNet.Result.50060009", 0) +
                                     NumberProperty("Fake.FakeNet.Output.50060009", kFree);
    StartDaemon(options);
    auto a = OpenLocal("KZ/WQTPRT001");
    auto config = OpenLocal("");
    EXPECT_EQ(a->Lock(), PHR_PORT_BUSY);
    EXPECT_TRUE(LockEvents(*a).empty());

    // The device frees up: the answer to the lock becomes 0 and it reports.
    ASSERT_EQ(config->Lock(), PHR_SUCCESS);
    ASSERT_EQ(config->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY,
                            Concat({Packed("KZ/WQTPRT001/Fake.FakeNet.Result.40010001"), Word(0)})),
              PHR_PERMISSION_ERROR);  // a is queued: no configuration change
    ASSERT_EQ(a->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("Fake.FakeNet.Result.40010001"), Word(0)})),
              PHR_SUCCESS);  // a counts as holder while queued outside
    ASSERT_EQ(a->Ioctl(FAKE_IOCTL_RAISE, Word(PHE_PORT_CONNECT_STATE)), PHR_SUCCESS);
    EXPECT_EQ(LockEvents(*a), (std::vector<uint32_t>{kOwned}));
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 50060009"), 1u);
}

// Exclusive access among keyed holders.
TEST_F(DaemonTest, ExclusiveAccess)
{
    StartDaemon();
    auto a = OpenLocal("KZ/WQTPRT001?x");
    auto b = OpenLocal("KZ/WQTPRT001?y");
    auto k = OpenLocal("KZ/WQTPRT001");
    for (CRawClient* client : {a.get(), b.get(), k.get()})
        ASSERT_EQ(client->Register(PHE_CONNECTION_EXCLUSIVE), PHR_SUCCESS);
    EXPECT_EQ(a->Ioctl(PH_CONNECTION_EXCLUSIVE, Word(1)), PHR_LOCK_REQUIRED);
    ASSERT_EQ(a->Lock(), PHR_SUCCESS);
    ASSERT_EQ(b->Lock(), PHR_SUCCESS);
    EXPECT_EQ(a->Ioctl(PH_CONNECTION_EXCLUSIVE, Bytes{1, 0}), PHR_INVALID_PARAMETER);

    EXPECT_EQ(a->Ioctl(PH_CONNECTION_EXCLUSIVE, Word(1)), PHR_SUCCESS);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 60010006 01000000"), 1u);
    RawEvent event;
    ASSERT_TRUE(b->WaitEvent(PHE_CONNECTION_EXCLUSIVE, &event));
    EXPECT_EQ(WordAt(event.payload, 0), 1u);
    EXPECT_FALSE(k->WaitEvent(PHE_CONNECTION_EXCLUSIVE, &event, 100));  // not a holder
    EXPECT_EQ(b->Write(Text("b")), PHR_PERMISSION_ERROR);
    EXPECT_EQ(b->Ioctl(PH_CONNECTION_EXCLUSIVE, Word(1)), PHR_PERMISSION_ERROR);
    EXPECT_EQ(a->Write(Text("a")), PHR_SUCCESS);

    // Closing the owner releases it and tells the others.
    EXPECT_EQ(a->Close(), PHR_SUCCESS);
    ASSERT_TRUE(b->WaitEvent(PHE_CONNECTION_EXCLUSIVE, &event));
    EXPECT_EQ(WordAt(event.payload, 0), 0u);
    EXPECT_EQ(b->Write(Text("b")), PHR_SUCCESS);
}
