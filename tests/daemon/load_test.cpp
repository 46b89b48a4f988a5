// The daemon under load and under a hard stop: a thousand clients at once,
// local and over TCP, each served; the daemon killed while it saves
// settings and started again, with every setting it confirmed kept and the
// file whole; every trace record of a busy daemon written or counted lost.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "DaemonTest.h"
#include "LocalSocket.h"

namespace {

constexpr int kClients = 1000;

// A client without a reader thread (a thousand of them run in one test):
// its requests are sent, and their replies read, by the test.
class CPlainLink {
public:
    CPlainLink(int fd) : m_fd(fd) {}
    ~CPlainLink()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CPlainLink(const CPlainLink&) = delete;
    CPlainLink& operator=(const CPlainLink&) = delete;

    static std::unique_ptr<CPlainLink> Local(const std::string& path)
    {
        sockaddr_un address;
        if (!LocalSocketAddress(path, &address))
            return nullptr;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<CPlainLink>(new CPlainLink(fd));
    }

    static std::unique_ptr<CPlainLink> Tcp(uint16_t port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            ::close(fd);
            return nullptr;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        return std::unique_ptr<CPlainLink>(new CPlainLink(fd));
    }

    bool Send(uint32_t method, uint64_t tag, const Bytes& body)
    {
        const Bytes packet = CRawClient::Packet(method, tag, body);
        for (size_t sent = 0; sent < packet.size();) {
            const ssize_t n = ::send(m_fd, packet.data() + sent, packet.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    // The result of the reply with the tag, passing over keep-alives and
    // events; false when none came within timeoutMs.
    bool Reply(uint64_t tag, uint32_t* result, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        Bytes packet;
        while (Packet(&packet, end)) {
            if (packet.size() >= 20 && WordAt(packet, 4) != 7 && WordAt(packet, 8) == static_cast<uint32_t>(tag)) {
                *result = WordAt(packet, 16);
                return true;
            }
        }
        return false;
    }

private:
    bool Read(uint8_t* bytes, size_t length, std::chrono::steady_clock::time_point end)
    {
        while (length > 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t n = ::recv(m_fd, bytes, length, 0);
            if (n <= 0)
                return false;
            bytes += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    bool Packet(Bytes* packet, std::chrono::steady_clock::time_point end)
    {
        packet->assign(4, 0);
        if (!Read(packet->data(), 4, end))
            return false;
        const uint32_t length = WordAt(*packet, 0);
        if (length == 0)
            return true;  // keep-alive
        if (length < 4 || length > (1u << 20))
            return false;
        packet->resize(length);
        return Read(packet->data() + 4, length - 4, end);
    }

    int m_fd;
};

// The descriptors a thousand links take, here and in the daemon (which
// inherits this limit); false when the hard limit does not allow them.
bool RoomForClients()
{
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0)
        return false;
    const rlim_t wanted = 2 * kClients + 256;
    if (files.rlim_cur >= wanted)
        return true;
    if (files.rlim_max < wanted)
        return false;
    files.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

class ThousandClients : public DaemonTest, public ::testing::WithParamInterface<const char*> {};

} // namespace

// A thousand clients connect at once; each opens the port and has an ioctl
// answered, and each is answered again after all of them were served once.
TEST_P(ThousandClients, EachIsServed)
{
    if (!RoomForClients())
        GTEST_SKIP() << "the descriptor limit does not allow " << kClients << " links";
    const bool tcp = std::string(GetParam()) == "tcp";
    // A TCP link that sends nothing for this long is dropped: long enough
    // for all of them to connect before the first sends its open.
    FakePropertiesOptions options;
    options.keepAlive = 120000;
    StartDaemon(options);
    if (tcp) {
        // The TCP listener comes up a little after the local one.
        ASSERT_NE(CRawClient::ConnectTcp(tcpPort, 3000), nullptr);
    }

    std::vector<std::unique_ptr<CPlainLink>> links;
    for (int i = 0; i < kClients; ++i) {
        links.push_back(tcp ? CPlainLink::Tcp(tcpPort) : CPlainLink::Local(harness.SocketPath()));
        ASSERT_NE(links.back(), nullptr) << "client " << i;
    }
    const Bytes power = Concat({Word(PH_PORT_POWER), Word(1)});
    const struct {
        uint32_t method;
        Bytes body;
    } rounds[] = {{1, Packed("KZ/WQTPRT001")}, {6, power}, {6, power}};
    uint64_t tag = 1;
    for (const auto& round : rounds) {
        for (auto& link : links)
            ASSERT_TRUE(link->Send(round.method, tag, round.body));
        for (size_t i = 0; i < links.size(); ++i) {
            uint32_t result = 0xFFFFFFFFu;
            ASSERT_TRUE(links[i]->Reply(tag, &result, 30000)) << "client " << i << " method " << round.method;
            EXPECT_EQ(result, PHR_SUCCESS) << "client " << i << " method " << round.method;
        }
        ++tag;
    }
    links.clear();
    // The daemon goes on serving once they left. It may still be closing the
    // last of them (a sanitizer build takes seconds over a thousand), so the
    // open is tried again for a bounded time.
    std::unique_ptr<CRawClient> after;
    uint32_t opened = 0xFFFFFFFFu;
    for (int attempt = 0; attempt < 20 && opened != PHR_SUCCESS; ++attempt) {
        after = Local();
        opened = after ? after->Open("KZ/WQTPRT002") : 0xFFFFFFFFu;
    }
    ASSERT_EQ(opened, PHR_SUCCESS);
    EXPECT_EQ(after->Ioctl(PH_PORT_POWER, Word(1)), PHR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Links, ThousandClients, ::testing::Values("pipe", "tcp"));

// The daemon is killed at random moments while a client changes a setting
// as fast as it can. Every time it starts again, the properties file loads
// whole, the other settings are there, and the setting holds the last value
// the daemon confirmed (or the one it was saving when it died).
TEST_F(DaemonTest, KilledWhileSavingKeepsEveryConfirmedSetting)
{
    FakePropertiesOptions options;
    options.portExtra["WQTPRT001"] = NumberProperty("BaudRate", 9600);
    StartDaemon(options);
    std::mt19937 random(4711);
    uint32_t confirmed = 0;
    for (int round = 0; round < 6; ++round) {
        auto client = OpenLocal("KZ/WQTPRT001");
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->Lock(), PHR_SUCCESS);
        Bytes output;
        ASSERT_EQ(client->Ioctl(PH_CONFIG_GET_NUMBER_PROPERTY, Packed("Counter"), &output),
                  round == 0 ? PHR_INVALID_CONFIGURATION : PHR_SUCCESS);
        if (round > 0) {
            // Confirmed, or the next one that was in flight.
            const uint32_t kept = WordAt(output, 0);
            EXPECT_TRUE(kept == confirmed || kept == confirmed + 1) << kept << " after " << confirmed;
            confirmed = kept;
        }
        std::atomic<bool> stop{false};
        std::atomic<uint32_t> acknowledged{confirmed};
        std::thread writer([&] {
            for (uint32_t value = confirmed + 1; !stop; ++value) {
                if (client->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("Counter"), Word(value)})) != PHR_SUCCESS)
                    return;
                acknowledged = value;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 400)(random)));
        harness.Stop(SIGKILL);
        stop = true;
        writer.join();
        client.reset();
        confirmed = acknowledged;
        ASSERT_GT(confirmed, 0u) << "round " << round;

        // Whole, with the other settings; the restart reads it back above.
        std::string text = harness.ReadFile(harness.PropertiesPath());
        while (!text.empty() && isspace(static_cast<unsigned char>(text.back())))
            text.pop_back();
        EXPECT_LT(text.find("<xmlroot"), 64u) << "round " << round;
        EXPECT_TRUE(text.size() > 10 && text.compare(text.size() - 10, 10, "</xmlroot>") == 0) << "round " << round;
        EXPECT_NE(text.find("\"9600\""), std::string::npos) << "round " << round;
        ASSERT_TRUE(harness.Start()) << harness.Output();
    }
}

// At the default log settings every request writes trace records. Under a
// busy load each of them is either in the log or counted in a report of
// lost records there (by the daemon's log client, or by the log service);
// none vanishes unaccounted.
TEST_F(DaemonTest, TraceOfABusyDaemonIsWrittenOrCountedLost)
{
    if (CDaemonHarness::LogServiceProgram().empty())
        GTEST_SKIP() << "the log service is not built";
    harness.SetEnv("VELTRA_FAKE_TRACE", "");
    StartDaemon();
    constexpr int kLinks = 16, kCalls = 250;
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kLinks; ++t)
        threads.emplace_back([&] {
            auto client = CRawClient::ConnectLocal(harness.SocketPath());
            if (!client || client->Open("KZ/WQTPRT001") != PHR_SUCCESS)
                return;
            for (int i = 0; i < kCalls; ++i)
                if (client->Ioctl(PH_PORT_POWER, Word(1)) == PHR_SUCCESS)
                    ++answered;
        });
    for (std::thread& t : threads)
        t.join();
    ASSERT_EQ(answered.load(), kLinks * kCalls);
    // The daemon's stop sends what it still holds.
    ASSERT_EQ(harness.Stop(), 0);
    size_t written = 0, lost = 0;
    CDaemonHarness::CountTrace(harness.SettledLog(), &written, &lost);
    // A request's record on the way in and its record on the way out.
    EXPECT_EQ(written + lost, static_cast<size_t>(2 * kLinks * kCalls)) << written << " written, " << lost << " lost";
    EXPECT_GT(written, 0u);
}
