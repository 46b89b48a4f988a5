// The simulated printer's raw data port: recording, the receive-buffer
// model, the holder report and the ways a connection can fail.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "PrinterModel.h"
#include "PingStub.h"
#include "SimPrinter.h"
#include "Snmp.h"
#include "Wait.h"

namespace sim::net {
namespace {

using testsupport::Eventually;

// A host's end of a data connection.
class CHost {
public:
    // Leaving the scope ends the connection, which the tests use to finish a job.
    ~CHost() { Close(); }
    // Connects (from `from` when given); the errno of a failure, 0 on
    // success, ETIMEDOUT when the connect did not finish within ms.
    int Connect(const std::string& to, const std::string& from = "", int ms = 2000)
    {
        // Non-blocking, so that connect returns at once and the poll below can bound the wait.
        // Call Connect once per object, or after Close(), since m_fd is overwritten.
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Binding to another loopback address makes this end look like a different host to the
        // printer; port 0 lets the kernel pick a free one.
        if (!from.empty()) {
            sockaddr_in a = Address(from, 0);
            bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        }
        sockaddr_in a = Address(to, 9100);
        if (connect(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
            return 0;
        if (errno != EINPROGRESS)
            return errno;
        pollfd p{m_fd, POLLOUT, 0};
        if (poll(&p, 1, ms) != 1)
            return ETIMEDOUT;
        int error = 0;
        socklen_t len = sizeof(error);
        // POLLOUT only says that the attempt is over; SO_ERROR tells whether it succeeded (0) or
        // why it failed, such as ECONNREFUSED.
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &len);
        return error;
    }
    // Sends what the socket takes within ms: the bytes sent.
    size_t Send(const std::string& bytes, int ms = 2000)
    {
        size_t sent = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Polls in slices of 20 ms so that the deadline is noticed even when the peer stops
        // reading. A short count therefore means either a full path or a broken connection.
        while (sent < bytes.size() && std::chrono::steady_clock::now() < end) {
            pollfd p{m_fd, POLLOUT, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            // MSG_NOSIGNAL turns a write to a closed connection into an error here instead of a
            // SIGPIPE that would kill the test program.
            const ssize_t n = send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                break;
            if (n > 0)
                sent += static_cast<size_t>(n);
        }
        return sent;
    }
    // What arrives within ms (up to n bytes); *end = 0 on an orderly close,
    // the errno of a failure, -1 while the connection stays open.
    std::string Receive(size_t n, int ms, int* end = nullptr)
    {
        std::string got;
        int state = -1;
        const auto stop = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // n is the point at which to stop, and one recv may bring more than that. When n is
        // reached the state stays -1, even if the peer has closed since; a close is seen only by a
        // recv that finds no more data.
        while (got.size() < n && std::chrono::steady_clock::now() < stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 20) != 1)
                continue;
            char buf[4096];
            const ssize_t r = recv(m_fd, buf, sizeof(buf), 0);
            if (r > 0) {
                got.append(buf, static_cast<size_t>(r));
                continue;
            }
            state = r == 0 ? 0 : errno;
            break;
        }
        if (end != nullptr)
            *end = state;
        return got;
    }
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        // Makes a second Close(), or the destructor after an explicit one, do nothing.
        m_fd = -1;
    }

private:
    static sockaddr_in Address(const std::string& text, uint16_t port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, text.c_str(), &a.sin_addr);
        return a;
    }
    int m_fd = -1;
};

std::string Random(size_t n)
{
    // The fixed seed gives the same bytes on each call, and a shorter string is a prefix of a
    // longer one. Tests rely on this to rebuild the expected data instead of keeping it.
    std::mt19937 gen(42);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(gen() & 0xFF);
    return s;
}

class DataChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        std::string why;
        // A fatal failure in SetUp keeps the test body from running, so the tests can assume a
        // started printer.
        ASSERT_TRUE(m_printer.Start(&why)) << why;
    }
    std::string SnmpValue(const std::string& o)
    {
        const auto reply = snmp::UdpExchange(kPrinter, 161, snmp::Request(1, {o}), 1000);
        const auto msg = snmp::Decode(reply.value_or(""));
        // No reply, an undecodable reply and an SNMP error status all come out as "none";
        // otherwise this is the first binding's content in hex.
        return msg && msg->errorStatus == 0 ? ber::Hex(msg->varbinds.at(0).value.content) : "none";
    }
    std::string ZolpHolder()
    {
        const auto reply = snmp::UdpExchange(kPrinter, 3289, zolp::Packet(false, zolp::kHolder), 1000);
        // The four address bytes follow the first 14 bytes of the reply, hence exactly 18 bytes;
        // any other size counts as no answer.
        return reply && reply->size() == 18 ? ber::Hex(reply->substr(14)) : "none";
    }

    static constexpr const char* kPrinter = "127.0.0.4";
    CSimPrinter m_printer{kPrinter};
};

TEST_F(DataChannelTest, RecordsEachJobAndReportsItsHolder)
{
    const std::string job = Random(50000);
    {
        // The inner scope closes this host at its end, which is what gives the first job its
        // ByHost ending.
        CHost host;
        ASSERT_EQ(host.Connect(kPrinter), 0);
        // The kernel can complete the connect before the printer has accepted it, so the holder is
        // checked only after this wait.
        ASSERT_TRUE(m_printer.WaitConnected(true, 2000));
        EXPECT_EQ(m_printer.Holder(), "127.0.0.1");
        EXPECT_EQ(SnmpValue(oid::kHolder), "7f 00 00 01");
        EXPECT_EQ(ZolpHolder(), "7f 00 00 01");
        ASSERT_EQ(host.Send(job), job.size());
        ASSERT_TRUE(m_printer.WaitReceived(job.size(), 5000));
    }
    ASSERT_TRUE(m_printer.WaitConnected(false, 2000));
    EXPECT_EQ(SnmpValue(oid::kHolder), "00 00 00 00");
    EXPECT_EQ(ZolpHolder(), "00 00 00 00");
    CHost second;
    ASSERT_EQ(second.Connect(kPrinter, "127.0.0.9"), 0);
    ASSERT_EQ(second.Send("tail"), 4u);
    // The received count runs on across connections: 50000 bytes of the first job plus 4 of the
    // second.
    ASSERT_TRUE(m_printer.WaitReceived(job.size() + 4, 2000));
    EXPECT_EQ(m_printer.Received(), job + "tail");
    const auto jobs = m_printer.Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].data, job);
    EXPECT_EQ(jobs[0].peer, "127.0.0.1");
    EXPECT_EQ(jobs[0].end, Job::End::ByHost);
    EXPECT_EQ(jobs[1].peer, "127.0.0.9");
    // The second host is still connected, so its job has no ending yet.
    EXPECT_EQ(jobs[1].end, Job::End::Open);
    EXPECT_EQ(ZolpHolder(), "7f 00 00 09");
    // Another host named as holder, whatever the connections.
    m_printer.SetHolder("127.0.0.99");
    EXPECT_EQ(SnmpValue(oid::kHolder), "7f 00 00 63");
    m_printer.ClearHolder();
    EXPECT_EQ(SnmpValue(oid::kHolder), "7f 00 00 09");
}

TEST_F(DataChannelTest, ReadsOnlyWhileItsBufferHasRoom)
{
    m_printer.SetBufferSize(16384);
    m_printer.PausePrinting(true);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    const std::string job = Random(100000);
    // Sends from its own thread because Send may have to wait until the printer drains its buffer,
    // which happens only after the checks below.
    std::thread writer([&] { EXPECT_EQ(host.Send(job, 10000), job.size()); });
    ASSERT_TRUE(m_printer.WaitReceived(16384, 3000));
    // Leaves time for any excess read to show up: the count must still stand at exactly 16384
    // afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_printer.Received().size(), 16384u);
    EXPECT_EQ(m_printer.BufferUsed(), 16384u);
    // 16384 is 4000 hex, sent as a two-byte integer; the reply below carries the same number twice
    // in four bytes each.
    EXPECT_EQ(SnmpValue(oid::kBufferUse), "40 00");
    const auto buffer = snmp::UdpExchange(kPrinter, 3289, zolp::Packet(false, zolp::kBuffer), 1000);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(ber::Hex(buffer->substr(14)), "00 00 40 00 00 00 40 00");
    // Offline, the printer does not print either.
    m_printer.Set(Condition::Offline, true);
    // Offline is set before the pause is lifted, so there is no moment at which printing could
    // start. The unchanged fill level then shows that Offline alone holds it back.
    m_printer.PausePrinting(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m_printer.BufferUsed(), 16384u);
    m_printer.SetPrintRate(400000);
    m_printer.Set(Condition::Offline, false);
    writer.join();
    ASSERT_TRUE(m_printer.WaitReceived(job.size(), 5000));
    EXPECT_EQ(m_printer.Received(), job);
    // The peak is checked after the whole job has passed, so it covers the refilling during
    // printing as well as the first fill.
    EXPECT_LE(m_printer.MaxBufferUsed(), 16384u);
    EXPECT_EQ(m_printer.MaxOverrun(), 0u);
    // Received bytes may still be waiting to be printed, so the buffer empties some time after the
    // last byte arrives.
    EXPECT_TRUE(Eventually([&] { return m_printer.BufferUsed() == 0; }, 2000));
    EXPECT_EQ(SnmpValue(oid::kBufferUse), "00");
}

TEST_F(DataChannelTest, ReadingBeyondTheBufferCountsTheOverrun)
{
    m_printer.SetBufferSize(1000);
    m_printer.PausePrinting(true);
    m_printer.ReadBeyondBuffer(true);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    ASSERT_EQ(host.Send(Random(3000)), 3000u);
    ASSERT_TRUE(m_printer.WaitReceived(3000, 2000));
    // Nothing is printed, so all 3000 bytes stay in a buffer of 1000: an overrun of 2000.
    EXPECT_EQ(m_printer.MaxOverrun(), 2000u);
}

TEST_F(DataChannelTest, AStalledReaderBacksTheHostUp)
{
    m_printer.StallReader(true);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    // 4 MiB is meant to exceed what the socket buffers on both sides take, so Send runs into its
    // 500 ms limit with part of the job unsent.
    const std::string job = Random(4 << 20);
    const size_t sent = host.Send(job, 500);
    EXPECT_LT(sent, job.size());
    // The bytes counted in sent are held by the kernel; the printer itself has read none.
    EXPECT_EQ(m_printer.Received().size(), 0u);
    m_printer.StallReader(false);
    // Continues exactly where the first Send stopped, so the comparison below would reveal a lost
    // or repeated byte at the seam.
    EXPECT_EQ(sent + host.Send(job.substr(sent), 10000), job.size());
    ASSERT_TRUE(m_printer.WaitReceived(job.size(), 10000));
    EXPECT_EQ(m_printer.Received(), job);
}

TEST_F(DataChannelTest, ClosesTheConnectionInTheMiddleOfAJob)
{
    // An orderly close (FIN) discards what the host still sends; a reset
    // (RST) fails the host's next receive.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "orderly close");
        // The printer keeps its jobs from round to round, so the count is compared with the one at
        // the start of the round: 0, then 1.
        const size_t before = m_printer.Jobs().size();
        m_printer.CloseDataAfter(1000, reset);
        CHost host;
        ASSERT_EQ(host.Connect(kPrinter), 0);
        // The count is ignored, since the printer ends the connection partway through and how much
        // the kernel took by then varies.
        host.Send(Random(5000), 1000);
        int end = -1;
        // No data is expected; the call is made for the way the connection ends.
        host.Receive(1, 2000, &end);
        EXPECT_EQ(end, reset ? ECONNRESET : 0);
        ASSERT_TRUE(m_printer.WaitConnected(false, 2000));
        EXPECT_EQ(m_printer.Holder(), "0.0.0.0");
        const auto jobs = m_printer.Jobs();
        ASSERT_EQ(jobs.size(), before + 1);
        // Only the bytes up to the limit are recorded, although the host sent more.
        EXPECT_EQ(jobs.back().data, Random(5000).substr(0, 1000));
        EXPECT_EQ(jobs.back().end, Job::End::ByPrinter);
    }
    // Now, in the middle of a job that waits in a full buffer.
    ASSERT_TRUE(Eventually([&] { return m_printer.BufferUsed() == 0; }, 2000));
    // Starting from an empty buffer, with printing stopped, makes the fill point below exact.
    m_printer.PausePrinting(true);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    std::thread writer([&] { host.Send(Random(100000), 5000); });
    // The two rounds above left 1000 received bytes each, and the full buffer adds 16384. The
    // result is kept and checked after the join, because an ASSERT returning here would destroy a
    // running thread and terminate the program.
    const bool full = m_printer.WaitReceived(2000 + 16384, 5000);
    m_printer.CloseData();
    int end = -1;
    host.Receive(1, 5000, &end);
    writer.join();
    EXPECT_TRUE(full);
    EXPECT_EQ(end, 0);
}

TEST_F(DataChannelTest, ServesOneHostAtATime)
{
    CHost first, second;
    ASSERT_EQ(first.Connect(kPrinter), 0);
    ASSERT_TRUE(m_printer.WaitConnected(true, 2000));
    // The kernel completes the second connect; the printer does not take it.
    ASSERT_EQ(second.Connect(kPrinter, "127.0.0.9"), 0);
    ASSERT_EQ(second.Send("queued"), 6u);
    // Gives the printer time to take the second host wrongly, before the checks that it has not.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(m_printer.Jobs().size(), 1u);
    EXPECT_EQ(m_printer.Holder(), "127.0.0.1");
    first.Close();
    // Closing the first connection is what lets the printer accept the waiting one and open a
    // second job.
    ASSERT_TRUE(m_printer.WaitJobs(2, 2000));
    EXPECT_TRUE(Eventually([&] { return m_printer.Holder() == "127.0.0.9"; }, 2000));
    ASSERT_TRUE(m_printer.WaitReceived(6, 2000));
    // The bytes were sent before the printer accepted this host; they waited in the kernel and
    // must arrive complete.
    EXPECT_EQ(m_printer.Jobs()[1].data, "queued");
}

TEST_F(DataChannelTest, ASlowAcceptPublishesTheHolderLate)
{
    m_printer.SetAcceptDelay(500);
    CHost host;
    // Taken before the connect, so the measured time covers the whole accept delay. The bound of
    // 450 ms leaves some slack below the 500 set.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(host.Connect(kPrinter), 0);
    // The connect has already succeeded, yet no holder is published: this is the gap that the
    // delay opens.
    EXPECT_EQ(m_printer.Holder(), "0.0.0.0");
    ASSERT_TRUE(m_printer.WaitConnected(true, 3000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_EQ(m_printer.Holder(), "127.0.0.1");
}

TEST_F(DataChannelTest, ConnectOutcomes)
{
    struct Case {
        const char* name;
        // Runs on a printer that has already started, just before the host connects.
        std::function<void(CSimPrinter&)> setup;
        int error;
    };
    const std::vector<Case> cases{
        {"accepting", [](CSimPrinter&) {}, 0},
        {"powered off", [](CSimPrinter& p) { p.SetPower(false); }, ECONNREFUSED},
        {"no listener", [](CSimPrinter& p) { p.SetDataPort(DataPort::Refuse); }, ECONNREFUSED},
        {"listen queue full", [](CSimPrinter& p) { p.SetDataPort(DataPort::Blackhole); }, ETIMEDOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new printer for each case, on its own address, keeps the settings of one case out of
        // the next and leaves the fixture's printer alone.
        CSimPrinter printer("127.0.0.5");
        ASSERT_TRUE(printer.Start());
        c.setup(printer);
        CHost host;
        // In the full-queue case nothing answers, so ETIMEDOUT comes from this 300 ms limit in
        // CHost.
        EXPECT_EQ(host.Connect("127.0.0.5", "", 300), c.error);
        // Undoes whatever the case set up; a second host must then connect, which shows that each
        // failure can be recovered from.
        printer.SetPower(true);
        printer.SetDataPort(DataPort::Accept);
        CHost again;
        EXPECT_EQ(again.Connect("127.0.0.5"), 0);
    }
    // The namespace's SYN retries bound a connect that gets no answer.
    ASSERT_TRUE(SetSynRetries(1));
    CSimPrinter printer("127.0.0.6");
    printer.SetDataPort(DataPort::Blackhole);
    ASSERT_TRUE(printer.Start());
    CHost host;
    // The limit of 10 s is far above the kernel's own: with one retry, Linux normally gives up
    // after about 3 s (1 s, then 2 s), and the error arrives through SO_ERROR.
    EXPECT_EQ(host.Connect("127.0.0.6", "", 10000), ETIMEDOUT);
}

TEST_F(DataChannelTest, PowerOffDropsTheConnectionAndEverythingGoesQuiet)
{
    CPingStub ping;
    m_printer.AttachPing(&ping);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    // Ensures that the power-off hits an accepted connection, whose loss the host then sees as a
    // reset.
    ASSERT_TRUE(m_printer.WaitConnected(true, 2000));
    m_printer.SetPower(false);
    int end = -1;
    host.Receive(1, 2000, &end);
    EXPECT_EQ(end, ECONNRESET);
    EXPECT_EQ(m_printer.Holder(), "0.0.0.0");
    EXPECT_EQ(SnmpValue(oid::kAsb), "none");
    EXPECT_EQ(ZolpHolder(), "none");
    std::string out;
    // ping exits with 1 when no reply came and with 0 when one did; the short -W keeps the silent
    // case quick.
    EXPECT_EQ(testsupport::RunProgram({ping.Program(), "-c", "1", "-W", "0.01", kPrinter}, {}, &out), 1);
    m_printer.SetPower(true);
    EXPECT_EQ(testsupport::RunProgram({ping.Program(), "-c", "1", kPrinter}, {}, &out), 0);
    // The same query that went unanswered above works again, so the agent is back after power-on.
    EXPECT_EQ(SnmpValue(oid::kAsb), "10 00 00 00");
}

TEST_F(DataChannelTest, AnIdlePrinterDropsTheConnectionUnlessKeptAlive)
{
    m_printer.SetIdleTimeout(400);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    ASSERT_TRUE(m_printer.WaitConnected(true, 2000));
    // Eight rounds of 100 ms last at least 800 ms, twice the idle timeout. The connection can
    // outlive them only because each packet restarts the timer.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(snmp::UdpExchange(kPrinter, 3289, zolp::Packet(true, zolp::kClearTimer), 1000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(m_printer.Connected());
    int end = -1;
    // With the packets stopped, the timeout runs out well within 3 s and the printer closes in an
    // orderly way.
    host.Receive(1, 3000, &end);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(m_printer.Jobs().at(0).end, Job::End::ByPrinter);
}

// A device model that answers every byte with its complement.
class CEchoModel : public sim::DeviceModel {
public:
    // The link is borrowed, and is null again once the printer lets go of the model.
    void Attach(sim::DeviceLink* link) override { m_link = link; }
    void FromHost(const uint8_t* data, size_t len) override
    {
        std::string reply(reinterpret_cast<const char*>(data), len);
        for (char& c : reply)
            c = static_cast<char>(~c);
        // Recorded before the reply is sent, so a host that has received the answer can rely on
        // finding its bytes here.
        m_seen += std::string(reinterpret_cast<const char*>(data), len);
        if (m_link != nullptr)
            m_link->SendToHost(reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
    }
    std::string m_seen;
    sim::DeviceLink* m_link = nullptr;
};

TEST_F(DataChannelTest, ADeviceModelSeesTheDataAndAnswersTheHost)
{
    CEchoModel model;
    m_printer.SetDeviceModel(&model);
    EXPECT_NE(model.m_link, nullptr);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    ASSERT_EQ(host.Send("\x10\x04\x01"), 3u);
    // Each byte is inverted: 10 becomes ef, 04 becomes fb and 01 becomes fe.
    EXPECT_EQ(ber::Hex(host.Receive(3, 2000)), "ef fb fe");
    // Data can also be sent to the host from outside the model, without the host having asked.
    m_printer.SendToHost("status");
    EXPECT_EQ(host.Receive(6, 2000), "status");
    EXPECT_EQ(model.m_seen, "\x10\x04\x01");
    // The model is a local and the printer belongs to the fixture, which outlives it, so the model
    // must be detached before the test returns.
    m_printer.SetDeviceModel(nullptr);
    EXPECT_EQ(model.m_link, nullptr);
}

TEST_F(DataChannelTest, ThePrinterModelAnswersOverTheDataPort)
{
    sim::printer::PrinterModel model;
    m_printer.SetDeviceModel(&model);
    CHost host;
    ASSERT_EQ(host.Connect(kPrinter), 0);
    ASSERT_EQ(host.Send(std::string("AB\x10\x04\x01", 5)), 5u);
    // The first byte to come back is the answer to the three command bytes; the leading "AB"
    // yields nothing ahead of it.
    EXPECT_EQ(ber::Hex(host.Receive(1, 3000)), "12");
    // The model keeps the whole stream, including the command bytes it has answered.
    EXPECT_EQ(model.Received(), std::string("AB\x10\x04\x01", 5));
    // Detached for the same reason as above: the printer outlives this local model.
    m_printer.SetDeviceModel(nullptr);
}

} // namespace
} // namespace sim::net
