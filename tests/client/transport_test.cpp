// The socket transports: keep-alives and silence on TCP, a daemon that stops
// reading, a host that does not answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <thread>

#include "PHCodes.h"
#include "client/ClientSupport.h"

using namespace clienttest;
using fake::Bytes;
using fake::FakeDaemon;
using fake::FakeLink;
using fake::Packet;
using fake::U32;

namespace {

// A TCP listener on 127.0.0.1 whose accept queue is full: connects to it get
// no answer at all.
class DeafListener {
public:
    // Port 0 lets the system choose a free port, which m_port then holds; a given port lets the
    // listener take the place of a daemon that has stopped.
    explicit DeafListener(uint16_t port = 0)
    {
        m_listener = fake::ListenLoopback(port, 0, &m_port);
        EXPECT_GE(m_listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(m_port);
        // Fill the queue.
        for (int i = 0; i < 2; ++i) {
            // Non-blocking, because a connect that finds the queue full would otherwise hang the
            // constructor. The results are ignored, as an unfinished connect is expected.
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
            m_fillers.push_back(fd);
        }
        // The connects go on after the calls return; the pause lets them settle before a test
        // connects.
        usleep(50 * 1000);
    }
    ~DeafListener()
    {
        for (int fd : m_fillers)
            close(fd);
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    int m_listener;
    uint16_t m_port;
    std::vector<int> m_fillers;
};

// The parameter is the kind of daemon, so each TEST_P runs once over the local socket and once
// over TCP.
class TransportTest : public ClientTest, public ::testing::WithParamInterface<FakeDaemon::Kind> {
protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        StartDaemon(GetParam());
    }
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Transports, TransportTest,
                         ::testing::Values(FakeDaemon::LOCAL, FakeDaemon::TCP));

TEST_F(ClientTest, AnIdleTcpLinkSendsKeepAlivesAndALocalLinkNone)
{
    StartDaemon(FakeDaemon::TCP);
    OpenPort();
    // Even at the widest gap allowed below, 800 ms, this leaves room for two keep-alives, at 800
    // and 1600 ms.
    usleep(1800 * 1000);
    const std::vector<int64_t> times = daemon->KeepAlives(0);
    ASSERT_GE(times.size(), 2u);
    for (size_t i = 1; i < times.size(); ++i) {
        EXPECT_GE(times[i] - times[i - 1], 400);
        EXPECT_LE(times[i] - times[i - 1], 800);
    }

    daemon.reset();
    StartDaemon(FakeDaemon::LOCAL);
    OpenPort();
    // As long as the widest gap allowed on TCP, so a local link keeping the same rhythm would show
    // a keep-alive by now.
    usleep(800 * 1000);
    EXPECT_TRUE(daemon->KeepAlives(0).empty());
}

TEST_F(ClientTest, ASilentTcpPeerIsDroppedAndReconnected)
{
    StartDaemon(FakeDaemon::TCP);
    daemon->SetKeepAlive(0);
    void* h = OpenPort();
    Recorder state;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_CONNECTION_STATE, &Recorder::Callback, &state));
    daemon->SetHandler([](FakeLink&, const Packet& p) { return p.Method() == 6; });  // never answers

    const int64_t start = fake::NowMs();
    unsigned long n = 0;
    // The call takes no time-out of its own; it ends when the library gives up the silent link,
    // which the bounds below place between 4.5 and 7 seconds.
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, lib->Ioctl(h, PH_ID_STATE, nullptr, 0, nullptr, 0, &n));
    const int64_t spent = fake::NowMs() - start;
    EXPECT_GE(spent, 4500);
    EXPECT_LE(spent, 7000);
    ASSERT_TRUE(state.WaitCount(1, 1000));
    EXPECT_EQ(PH_CONNECTION_STATE_DISCONNECTED, StateOf(state.Calls()[0]));
    // The second link is the library's own reconnection; the test opens nothing again.
    EXPECT_TRUE(daemon->WaitLinks(2, 2000));
    // The silent daemon keeps the link changing state: the recorder must not
    // be called after it is gone.
    EXPECT_EQ(0u, lib->Close(h));
}

TEST_P(TransportTest, AWriteWaitsForADaemonThatStopsReadingWhileEventsStillArrive)
{
    void* h = OpenPort();
    Recorder events;
    ASSERT_EQ(0u, lib->RegisterCallback(h, PHE_PORT_DATA, &Recorder::Callback, &events));
    // Must come before the pause: a packet still under way when the daemon stops reading would
    // stay unread, and the event below depends on the registration.
    ASSERT_TRUE(daemon->WaitMethod(3, 2000, nullptr, 1));
    daemon->Link(0)->PauseReading(true);

    // Far more than the socket buffers take, so the write has to block.
    Bytes big(10 * 1024 * 1024);
    // i * 131 alone repeats every 256 bytes. The added i >> 12 changes the pattern with each
    // 4096-byte block: byte 0 is 0 and byte 4096 is 1, so blocks that are lost or swapped next to
    // each other show up.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::atomic<unsigned long> written{0};
    std::thread writer([&] {
        unsigned long w = 0;
        result = lib->SendReceive(h, big.data(), big.size(), &w, 0, 0, nullptr, 0, nullptr);
        written = w;
    });
    usleep(1200 * 1000);
    // The start value is still there: after 1.2 seconds the write has neither finished nor failed.
    EXPECT_EQ(0xFFFFFFFFu, result.load());
    // The reader is not stuck behind the write, and the link holds.
    daemon->Link(0)->SendEvent(PHE_PORT_DATA, Bytes{'o', 'k'});
    EXPECT_TRUE(events.WaitCount(1, 2000));
    EXPECT_EQ(1, daemon->LinkCount());

    daemon->Link(0)->PauseReading(false);
    writer.join();
    EXPECT_EQ(0u, result.load());
    EXPECT_EQ(big.size(), written.load());
    Packet write;
    ASSERT_TRUE(daemon->WaitMethod(5, 5000, &write));
    // The data follows a 16-byte header in the packet.
    EXPECT_EQ(big.size() + 16, write.bytes.size());
    EXPECT_TRUE(write.From(16) == big);
}

TEST_P(TransportTest, AWriteToADaemonThatStopsReadingEndsWhenTheDaemonGoes)
{
    void* h = OpenPort();
    daemon->Link(0)->PauseReading(true);
    // Below the packet limit tested further down, so the write is sent and blocks instead of being
    // refused.
    Bytes big(12 * 1024 * 1024, 0x55);
    std::atomic<uint32_t> result{0xFFFFFFFF};
    std::thread writer([&] {
        unsigned long w = 0;
        result = lib->SendReceive(h, big.data(), big.size(), &w, 0, 0, nullptr, 0, nullptr);
    });
    // Gives the write time to fill the buffers and block before the daemon goes.
    usleep(500 * 1000);
    const int64_t start = fake::NowMs();
    daemon->Stop();
    writer.join();
    EXPECT_LT(fake::NowMs() - start, 2000);
    EXPECT_EQ(PHR_COMMUNICATION_ERROR, result.load());
}

TEST_P(TransportTest, AWriteLargerThanAPacketMayBeIsRefusedUnsent)
{
    void* h = OpenPort();
    Bytes big(16 * 1024 * 1024, 1);  // with its header one packet too long
    // Not 0, so that the check below proves the refused call sets it.
    unsigned long written = 5;
    EXPECT_EQ(PHR_INVALID_PARAMETER,
              lib->SendReceive(h, big.data(), big.size(), &written, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(0u, written);
    // The 16 header bytes count towards the limit: 16777216 bytes of data make 16777232 and are
    // refused, while 16777200 make exactly 16777216 and pass.
    EXPECT_EQ(0u,
              lib->SendReceive(h, big.data(), big.size() - 16, &written, 0, 0, nullptr, 0, nullptr));
    EXPECT_EQ(big.size() - 16, written);
    // Still the first link, so the refusal did not cost the connection.
    EXPECT_EQ(1, daemon->LinkCount());
}

TEST_F(ClientTest, AConnectToAHostThatDoesNotAnswerIsBounded)
{
    DeafListener deaf;
    const std::string name = "tcp:127.0.0.1:" + std::to_string(deaf.Port()) + "/KZ/WQTPRT001";
    // Not null, so that the check below proves a failed Open clears the handle.
    void* h = reinterpret_cast<void*>(7);
    const int64_t start = fake::NowMs();
    EXPECT_EQ(PHR_UNEXPECTED_SYSTEM_ERROR, lib->Open(name.c_str(), &h));
    const int64_t spent = fake::NowMs() - start;
    EXPECT_EQ(nullptr, h);
    // The lower bound shows that the connect really waited; a closed port would have refused it at
    // once.
    EXPECT_GE(spent, 4000);
    EXPECT_LE(spent, 8000);
}

TEST_F(ClientTest, CloseEndsAReconnectionThatWaitsForADeafHost)
{
    StartDaemon(FakeDaemon::TCP);
    void* h = OpenPort();
    const uint16_t port = daemon->Port();
    daemon->Stop();
    // Only after Stop, when the port is free again. Using the daemon's number makes the
    // reconnection run into this listener.
    DeafListener deaf(port);
    usleep(500 * 1000);  // the reconnection now hangs in its connect
    const int64_t start = fake::NowMs();
    EXPECT_EQ(0u, lib->Close(h));
    // Close has to break off the pending connect; waiting for it could take the seconds that the
    // test above allows an Open.
    EXPECT_LT(fake::NowMs() - start, 1000);
}
