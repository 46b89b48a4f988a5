// The C interface: version, port names, handles, the packets on the wire and
// the copy rules between the caller's buffers and the replies.
#include <sys/socket.h>
#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "PHCodes.h"
#include "client/ClientSupport.h"

using namespace clienttest;
using fake::Bytes;
using fake::FakeDaemon;
using fake::Packet;
using fake::U32;

namespace {

// The tests preload a handle with this non-null value, so a null found afterwards proves that Open
// itself wrote it. It is only compared, not dereferenced.
void* const kUntouched = reinterpret_cast<void*>(0x1234);

// Gives the bytes a packet should carry for a string. A port name travels with its closing zero,
// so "KZ/WQTPRT001" makes 13 bytes, while write data is compared without one.
Bytes Text(const std::string& s, bool terminator = true)
{
    Bytes b(s.begin(), s.end());
    if (terminator)
        b.push_back(0);
    return b;
}

} // namespace

TEST_F(ClientTest, GetVersionWritesTheVersionAndSkipsNullPointers)
{
    // Two of the expected numbers are zero, so starting from zero would let a field that was not
    // written pass. Nine matches none of them.
    unsigned a = 9, b = 9, c = 9, d = 9;
    lib->GetVersion(&a, &b, &c, &d);
    EXPECT_EQ((std::vector<unsigned>{2, 0, 13, 0}), (std::vector<unsigned>{a, b, c, d}));
    lib->GetVersion(nullptr, nullptr, nullptr, nullptr);
    unsigned revision = 0;
    lib->GetVersion(nullptr, nullptr, &revision, nullptr);
    EXPECT_EQ(13u, revision);
}

TEST_F(ClientTest, OpenRefusesBadNamesAndAnAbsentDaemonWithoutAHandle)
{
    // The result tells how far the name got: without a scheme it is a bad parameter, with an
    // unknown scheme a communication error, and with a known scheme but an unusable or unanswered
    // address a system error.
    struct Case {
        const char* name;
        uint32_t result;
    } cases[] = {
        {"KZ/WQTPRT001", PHR_INVALID_PARAMETER},       // no scheme
        {"serial:KZ/WQTPRT001", PHR_COMMUNICATION_ERROR},
        {"Pipe:KZ/WQTPRT001", PHR_COMMUNICATION_ERROR},  // schemes are exact
        {"pipe:KZ/WQTPRT001", PHR_UNEXPECTED_SYSTEM_ERROR},  // nobody listens
        {"tcp://127.0.0.1:0/KZ/WQTPRT001", PHR_UNEXPECTED_SYSTEM_ERROR},
        {"tcp://127.0.0.1:65536/KZ/WQTPRT001", PHR_UNEXPECTED_SYSTEM_ERROR},
        {"tcp://127.0.0.1:22a/KZ/WQTPRT001", PHR_UNEXPECTED_SYSTEM_ERROR},
        {"tcp://127.0.0.1:/KZ/WQTPRT001", PHR_UNEXPECTED_SYSTEM_ERROR},
    };
    for (const Case& c : cases) {
        void* handle = kUntouched;
        EXPECT_EQ(c.result, lib->Open(c.name, &handle)) << c.name;
        EXPECT_EQ(nullptr, handle) << c.name;
    }
    void* handle = kUntouched;
    EXPECT_EQ(PHR_INVALID_PARAMETER, lib->Open(nullptr, &handle));
    EXPECT_EQ(nullptr, handle);
    // The missing handle pointer decides the result here. With a pointer, the same name gave
    // PHR_UNEXPECTED_SYSTEM_ERROR above because nobody listens.
    EXPECT_EQ(PHR_INVALID_PARAMETER, lib->Open("pipe:KZ/WQTPRT001", nullptr));
}

TEST_F(ClientTest, RefusedPortLeavesNoHandleAndNoReaderBehind)
{
    StartDaemon(FakeDaemon::LOCAL);
    // The daemon still accepts the link and only then refuses the open request, so the library has
    // a live link to give up when Open fails.
    daemon->SetOpenResult(PHR_INVALID_PARAMETER);
    void* handle = kUntouched;
    EXPECT_EQ(PHR_INVALID_PARAMETER, lib->Open(daemon->Name().c_str(), &handle));
    EXPECT_EQ(nullptr, handle);
    ASSERT_TRUE(daemon->WaitLinks(1, 2000));
    // The library let go of its link at once.
    EXPECT_TRUE(Eventually([&] { return !daemon->Link(0)->IsOpen(); }, 2000));

    daemon->SetOpenResult(PHR_SUCCESS);
    // Getting number 1 shows that the refused attempt did not use up a handle number.
    EXPECT_EQ(reinterpret_cast<void*>(1), OpenPort());
}

TEST_F(ClientTest, HandlesAreSmallNumbersAndFreedNumbersComeBack)
{
    StartDaemon(FakeDaemon::LOCAL);
    void* h1 = OpenPort();
    void* h2 = OpenPort();
    void* h3 = OpenPort("KZ/WQTPRT002");
    EXPECT_EQ(reinterpret_cast<void*>(1), h1);
    EXPECT_EQ(reinterpret_cast<void*>(2), h2);
    EXPECT_EQ(reinterpret_cast<void*>(3), h3);
    // The same name twice gives two independent links.
    EXPECT_EQ(3, daemon->LinkCount());

    // Closing 2 while 1 and 3 stay open leaves a gap. The second Close must find nothing there,
    // and the next open must fill the gap with 2 instead of going on to 4.
    EXPECT_EQ(0u, lib->Close(h2));
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Close(h2));
    EXPECT_EQ(h2, OpenPort());

    // Only 1 to 3 have been handed out, so 42 names no port. The calls below must report that even
    // where their other arguments are empty.
    void* unknown = reinterpret_cast<void*>(42);
    unsigned long n = 0;
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Close(unknown));
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Lock(unknown, 10));
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Unlock(unknown));
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Ioctl(unknown, PH_ID_STATE, nullptr, 0, nullptr, 0, &n));
    EXPECT_EQ(PHR_INVALID_HANDLE,
              lib->SendReceive(unknown, (void*)"a", 1, &n, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(PHR_INVALID_HANDLE,
              lib->RegisterCallback(unknown, PHE_PORT_POWER, &Recorder::Callback, nullptr));
    EXPECT_EQ(PHR_INVALID_HANDLE,
              lib->UnRegisterCallback(unknown, PHE_PORT_POWER, &Recorder::Callback, nullptr));
    // Null is number zero, which is no handle because the numbers start at 1.
    EXPECT_EQ(PHR_INVALID_HANDLE, lib->Lock(nullptr, 10));
}

// A packet begins with 16 bytes: its length and its method as 32-bit words, low byte first, then
// an 8-byte tag. The payload starts at offset 16 and the length counts the header too. The byte
// comparisons stop at offset 8 because tag values are not fixed; the end of the test checks them
// separately.
TEST_F(ClientTest, RequestsGoOutByteForByte)
{
    StartDaemon(FakeDaemon::LOCAL);
    void* h = OpenPort();

    Packet open;
    ASSERT_TRUE(daemon->WaitMethod(1, 2000, &open));
    // 0x1D is 29: the 16-byte header plus 12 characters of name and the closing zero.
    EXPECT_EQ(Bytes({0x1D, 0, 0, 0, 1, 0, 0, 0}), Bytes(open.bytes.begin(), open.bytes.begin() + 8));
    EXPECT_EQ(Text("KZ/WQTPRT001"), open.From(16));

    // Every connection asks for the lock state events at once.
    Packet registration;
    ASSERT_TRUE(daemon->WaitMethod(3, 2000, &registration));
    // 0x14 is 20: the header plus one 4-byte event code.
    EXPECT_EQ(Bytes({0x14, 0, 0, 0, 3, 0, 0, 0}),
              Bytes(registration.bytes.begin(), registration.bytes.begin() + 8));
    EXPECT_EQ(U32(PHE_CONNECTION_CONTROL), registration.From(16));

    unsigned long written = 0;
    EXPECT_EQ(0u, lib->SendReceive(h, (void*)"abc", 3, &written, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(3u, written);
    Packet write;
    ASSERT_TRUE(daemon->WaitMethod(5, 2000, &write));
    // 0x13 is 19: the header plus the three bytes written, with no terminator added.
    EXPECT_EQ(Bytes({0x13, 0, 0, 0, 5, 0, 0, 0}), Bytes(write.bytes.begin(), write.bytes.begin() + 8));
    EXPECT_EQ(Text("abc", false), write.From(16));

    uint8_t in[3] = {0x4B, 0x5A, 0x00};
    unsigned long returned = 99;
    // The input ends in a zero byte on purpose: it is counted data, not a string. The count of
    // returned bytes must go from 99 to 0, as the reply carries none.
    EXPECT_EQ(0u, lib->Ioctl(h, PH_CONFIG_ENUM_PORTS, in, 3, nullptr, 0, &returned));
    EXPECT_EQ(0u, returned);
    Packet ioctl;
    ASSERT_TRUE(daemon->WaitMethod(6, 2000, &ioctl));
    // 0x17 is 23: 16 for the header, 4 for the ioctl code and 3 for the input.
    EXPECT_EQ(Bytes({0x17, 0, 0, 0, 6, 0, 0, 0}), Bytes(ioctl.bytes.begin(), ioctl.bytes.begin() + 8));
    // The code goes out low byte first, so 0x40070002 reads 02 00 07 40, and the input follows it
    // without padding.
    EXPECT_EQ(Bytes({0x02, 0x00, 0x07, 0x40, 0x4B, 0x5A, 0x00}), ioctl.From(16));

    EXPECT_EQ(0u, lib->Close(h));
    Packet close;
    ASSERT_TRUE(daemon->WaitMethod(2, 2000, &close));
    // Close is a bare header. It names no port, so the link it arrives on has to tell which one is
    // meant.
    EXPECT_EQ(16u, close.bytes.size());

    // Tags tell requests apart.
    std::set<uint64_t> tags;
    // A set keeps one copy of equal tags, so the sizes match only if no two packets of the whole
    // session, from open to close, share a tag.
    for (const Packet& p : daemon->Packets())
        tags.insert(p.Tag());
    EXPECT_EQ(daemon->Packets().size(), tags.size());
}

TEST_F(ClientTest, PortNamesGiveTheRemoteNameAndAddress)
{
    StartDaemon(FakeDaemon::TCP);
    const std::string port = std::to_string(daemon->Port());
    // The remote name is what follows the slash after the port number, including a query such as
    // "?till=7". Without that slash it is empty and goes out as a single zero byte. None, two or
    // three slashes may stand before the host.
    struct Case {
        std::string name;
        std::string remote;
    } cases[] = {
        {"tcp://127.0.0.1:" + port + "/KZ/WQTPRT001", "KZ/WQTPRT001"},
        {"tcp:127.0.0.1:" + port + "/KZ/WQTPRT001", "KZ/WQTPRT001"},
        {"tcp:///127.0.0.1:" + port + "/KZ/WQTPRT001?till=7", "KZ/WQTPRT001?till=7"},
        {"tcp:127.0.0.1:" + port, ""},
        {"tcp://localhost:" + port + "/WY/WQTPRT002", "WY/WQTPRT002"},
    };
    size_t opens = 0;
    for (const Case& c : cases) {
        void* h = nullptr;
        ASSERT_EQ(0u, lib->Open(c.name.c_str(), &h)) << c.name;
        Packet open;
        // The last argument picks which matching packet to take, counted from zero. The daemon's
        // record grows with each case, so the index has to move on by one each time or an earlier
        // open would be compared again.
        ASSERT_TRUE(daemon->WaitMethod(1, 2000, &open, opens++)) << c.name;
        EXPECT_EQ(Text(c.remote), open.From(16)) << c.name;
        EXPECT_EQ(0u, lib->Close(h));
    }

    daemon.reset();
    StartDaemon(FakeDaemon::LOCAL);
    // Local names follow the same pattern: up to three slashes after the scheme are dropped, and
    // the slash inside "KZ/WQTPRT001" stays.
    const std::pair<const char*, const char*> local[] = {
        {"pipe:KZ/WQTPRT001", "KZ/WQTPRT001"},
        {"pipe://KZ/WQTPRT001", "KZ/WQTPRT001"},
        {"pipe:///KZ/WQTPRT001?key", "KZ/WQTPRT001?key"},
        {"pipe://", ""},
    };
    // The new daemon has an empty record, so the index starts again at zero.
    opens = 0;
    for (const auto& c : local) {
        void* h = nullptr;
        ASSERT_EQ(0u, lib->Open(c.first, &h)) << c.first;
        Packet open;
        ASSERT_TRUE(daemon->WaitMethod(1, 2000, &open, opens++)) << c.first;
        EXPECT_EQ(Text(c.second), open.From(16)) << c.first;
        EXPECT_EQ(0u, lib->Close(h));
    }
}

TEST_F(ClientTest, IoctlCopiesWhatFitsAndReportsTheFullLength)
{
    StartDaemon(FakeDaemon::LOCAL);
    const Bytes ten = Text("0123456789", false);
    daemon->SetIoctlAnswer(PH_CONFIG_GET_PROPERTIES, PHR_SUCCESS, ten);
    daemon->SetIoctlAnswer(PH_ID_STATE, PHR_SUCCESS, {});
    daemon->SetIoctlAnswer(PH_PORT_POWER, PHR_PORT_IO_ERROR, Text("xy", false));
    void* h = OpenPort();

    // One row is one call against the answers set above. With ten bytes to return and room for
    // four, "0123" is copied, the length reported is still 10 and the result is
    // PHR_INSUFFICIENT_RESOURCES. The caller can thus learn the size it needs, even by passing no
    // buffer at all.
    struct Case {
        uint32_t code;
        bool withOut;
        unsigned long outLen;
        uint32_t result;
        const char* out;  // expected contents of the 12-byte buffer
        unsigned long returned;
    } cases[] = {
        {PH_CONFIG_GET_PROPERTIES, true, 4, PHR_INSUFFICIENT_RESOURCES, "0123\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA", 10},
        {PH_CONFIG_GET_PROPERTIES, true, 10, PHR_SUCCESS, "0123456789\xAA\xAA", 10},
        {PH_CONFIG_GET_PROPERTIES, true, 12, PHR_SUCCESS, "0123456789\xAA\xAA", 10},
        {PH_CONFIG_GET_PROPERTIES, false, 0, PHR_INSUFFICIENT_RESOURCES, nullptr, 10},
        {PH_ID_STATE, false, 0, PHR_SUCCESS, nullptr, 0},
        // A failure of the daemon comes back unchanged with its bytes.
        {PH_PORT_POWER, true, 12, PHR_PORT_IO_ERROR, "xy\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA\xAA", 2},
    };
    for (const Case& c : cases) {
        uint8_t out[12];
        // The fill makes a write past the copied bytes visible: the whole 12 bytes are compared,
        // not just the part that was returned.
        std::memset(out, 0xAA, sizeof(out));
        unsigned long returned = 777;
        EXPECT_EQ(c.result, lib->Ioctl(h, c.code, nullptr, 0, c.withOut ? out : nullptr, c.outLen,
                                       &returned))
            << std::hex << c.code << " " << c.outLen;
        EXPECT_EQ(c.returned, returned);
        if (c.out != nullptr) {
            EXPECT_EQ(0, std::memcmp(c.out, out, sizeof(out))) << c.outLen;
        }
    }
    // Without outReturned the result rules stay the same.
    uint8_t out[4];
    // Ten bytes still do not fit into four, whether or not the caller asks for the length.
    EXPECT_EQ(PHR_INSUFFICIENT_RESOURCES,
              lib->Ioctl(h, PH_CONFIG_GET_PROPERTIES, nullptr, 0, out, 4, nullptr));
}

TEST_F(ClientTest, IoctlRefusesCodesAClientMayNotSendWithoutAnyTraffic)
{
    StartDaemon(FakeDaemon::LOCAL);
    void* h = OpenPort();
    unsigned long n = 0;
    uint32_t value = 1;
    // The code alone decides these refusals, and setting PH_WIDE_BIT does not get a request past
    // the check for the lock.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {PH_CONFIG_CHANGED, PHR_INVALID_PARAMETER},       // internal
        {PH_ID_COMPLETION_WAIT_INTERNAL, PHR_INVALID_PARAMETER},
        {PHE_PORT_POWER, PHR_INVALID_PARAMETER},          // not a client ioctl
        {PH_PORT_DEVICE_RESET, PHR_LOCK_REQUIRED},        // needs the lock
        {PH_PORT_DEVICE_RESET | PH_WIDE_BIT, PHR_LOCK_REQUIRED},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, lib->Ioctl(h, c.first, &value, 4, nullptr, 0, &n)) << std::hex << c.first;
    // This allowed request serves as a marker. Packets on one link arrive in order, so once it is
    // there, a refused ioctl that had gone out would already be in the record and the count would
    // exceed one.
    EXPECT_EQ(0u, lib->Ioctl(h, PH_ID_STATE, nullptr, 0, nullptr, 0, &n));
    Packet ioctl;
    ASSERT_TRUE(daemon->WaitMethod(6, 2000, &ioctl));
    EXPECT_EQ(PH_ID_STATE, ioctl.Word(16));
    EXPECT_EQ(1u, daemon->Count(6));
}

TEST_F(ClientTest, SendReceiveTakesAnEventThatArrivesBeforeTheWriteReply)
{
    StartDaemon(FakeDaemon::LOCAL);
    // A handler returns true when it has dealt with the packet itself. False leaves it to the
    // daemon's ordinary answer, which open and the registrations rely on here.
    daemon->SetHandler([](fake::FakeLink& link, const Packet& p) {
        if (p.Method() != 5)
            return false;
        // The event goes first, so it reaches the library while SendReceive still waits for the
        // write reply. It has to be kept for the read that follows.
        link.SendEvent(PHE_DATA_ASB, Bytes({0xAA, 0xBB, 0xCC, 0xDD}));
        // The payload of the reply is the count of bytes written: 19 minus the 16-byte header
        // gives 3.
        link.Reply(p, PHR_SUCCESS, U32(p.Length() - 16));
        return true;
    });
    void* h = OpenPort();

    struct Case {
        unsigned long readLen;
        uint32_t result;
        Bytes read;
    } cases[] = {
        {2, PHR_INSUFFICIENT_RESOURCES, {0xAA, 0xBB, 0xEE, 0xEE}},
        {4, PHR_SUCCESS, {0xAA, 0xBB, 0xCC, 0xDD}},
    };
    for (const Case& c : cases) {
        // This drops the packets of Open or of the previous round, so the list checked below holds
        // just one call.
        daemon->ClearRecord();
        uint8_t read[4];
        std::memset(read, 0xEE, sizeof(read));
        unsigned long written = 0, returned = 0;
        EXPECT_EQ(c.result, lib->SendReceive(h, (void*)"abc", 3, &written, PHE_DATA_ASB, 2000, read,
                                             c.readLen, &returned));
        EXPECT_EQ(3u, written);
        EXPECT_EQ(4u, returned);
        EXPECT_EQ(c.read, Bytes(read, read + 4));
        // Registered before the write, unregistered after it.
        ASSERT_TRUE(daemon->WaitMethod(4, 2000));
        std::vector<uint32_t> methods;
        for (const Packet& p : daemon->Packets())
            methods.push_back(p.Method());
        EXPECT_EQ((std::vector<uint32_t>{3, 5, 4}), methods);
        EXPECT_EQ(PHE_DATA_ASB, daemon->Packets()[0].Word(16));
    }
}

TEST_F(ClientTest, SendReceiveWithoutAWaitIsAPlainWrite)
{
    StartDaemon(FakeDaemon::LOCAL);
    void* h = OpenPort();
    uint8_t read[4];
    unsigned long returned = 55;
    // Each row lacks one thing a wait needs: the event code, the time, the buffer, its length or
    // the place for the count.
    struct Case {
        uint32_t code;
        uint32_t ms;
        void* buffer;
        unsigned long length;
        unsigned long* returned;
    } cases[] = {
        {0, 1000, read, 4, &returned},
        {PHE_DATA_ASB, 0, read, 4, &returned},
        {PHE_DATA_ASB, 1000, nullptr, 4, &returned},
        {PHE_DATA_ASB, 1000, read, 0, &returned},
        {PHE_DATA_ASB, 1000, read, 4, nullptr},
    };
    for (const Case& c : cases) {
        std::memset(read, 0xEE, sizeof(read));
        unsigned long written = 0;
        EXPECT_EQ(0u, lib->SendReceive(h, (void*)"abc", 3, &written, c.code, c.ms, c.buffer,
                                       c.length, c.returned));
        EXPECT_EQ(3u, written);
        EXPECT_EQ(Bytes(4, 0xEE), Bytes(read, read + 4));
        // The count keeps its 55 because a plain write does not touch the read results, not even
        // to clear them.
        EXPECT_EQ(55u, returned);
    }
    EXPECT_EQ(5u, daemon->Count(5));
    EXPECT_EQ(1u, daemon->Count(3));  // only the lock state registration of Open

    // A null buffer with a length is refused before anything goes out.
    unsigned long written = 9;
    EXPECT_EQ(PHR_INVALID_PARAMETER,
              lib->SendReceive(h, nullptr, 5, &written, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(0u, written);
    EXPECT_EQ(5u, daemon->Count(5));
}

TEST_F(ClientTest, SendReceiveEndsWithItsTimeOutOrWithTheLink)
{
    StartDaemon(FakeDaemon::LOCAL);
    void* h = OpenPort();
    uint8_t read[4];
    unsigned long written = 0, returned = 0;
    const int64_t start = fake::NowMs();
    EXPECT_EQ(PHR_TIMEOUT, lib->SendReceive(h, (void*)"abc", 3, &written, PHE_DATA_ASB, 300, read,
                                            4, &returned));
    const int64_t spent = fake::NowMs() - start;
    // The lower bound leaves 20 ms of slack for clock rounding, and the upper one is wide enough
    // for a loaded machine.
    EXPECT_GE(spent, 280);
    EXPECT_LT(spent, 2000);
    EXPECT_EQ(3u, written);
    EXPECT_EQ(0u, returned);
    ASSERT_TRUE(daemon->WaitMethod(4, 2000));

    // Waiting without limit, the wait still ends when the daemon goes away.
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
        unsigned long w = 0, r = 0;
        result = lib->SendReceive(h, (void*)"abc", 3, &w, PHE_DATA_ASB, 0xFFFFFFFF, read, 4, &r);
    });
    // Index 1 is the second write, as the timed call above made the first. Waiting for it makes
    // sure the daemon stops while the call is under way.
    ASSERT_TRUE(daemon->WaitMethod(5, 2000, nullptr, 1));
    daemon->Stop();
    waiter.join();
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, result.load());
}
