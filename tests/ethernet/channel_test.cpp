// The TCP data channel against the simulated printer's raw data port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "NetNamespace.h"
#include "SimPrinter.h"
#include "TCP.h"
#include "Wait.h"

namespace KZEthernet {
namespace {

using Clock = std::chrono::steady_clock;
using sim::net::CSimPrinter;

in_addr Address(const char* text)
{
    in_addr a{};
    inet_aton(text, &a);
    return a;
}

// The test waits on this while the channel reports into it, so both callbacks change the fields
// under the mutex and then wake the waiter. The tests take what the channel did from data and
// errors.
struct Owner : CTCPHandler {
    std::mutex mutex;
    std::condition_variable changed;
    std::string data;
    std::vector<unsigned long> errors;
    int answer = 1;

    // One reply can come in several calls, so the bytes are appended. They are taken by length,
    // which keeps zero bytes.
    void TCPData(CData d) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        data.append(reinterpret_cast<const char*>(d.GetBuffer()), d.GetLength());
        changed.notify_all();
    }
    int TCPError(unsigned long error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(error);
        changed.notify_all();
        return answer;
    }
    // f runs with the mutex held, so it reads the fields directly; locking the mutex again in f
    // would deadlock. The answer is what f gives at the end, so a change that came before the call
    // counts too.
    template <class F>
    bool WaitFor(F f, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), f);
    }
};

// Sends everything as a port does: chunks of at most 8192 bytes, again
// while the socket takes nothing, for at most ms.
bool SendAll(CTCP* c, const std::string& bytes, int ms)
{
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    size_t sent = 0;
    // The time is checked between writes only, so a Write that waits can carry the call past ms. A
    // result of 0 leaves sent as it is and the same bytes are offered again.
    while (sent < bytes.size() && Clock::now() < end) {
        const int n = c->Write(reinterpret_cast<const unsigned char*>(bytes.data()) + sent,
                               static_cast<int>(std::min<size_t>(8192, bytes.size() - sent)));
        if (n < 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return sent == bytes.size();
}

class ChannelTest : public testing::Test {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        sim::net::SetSynRetries(1);
        std::string why;
        ASSERT_TRUE(m_printer.Start(&why)) << why;
        // Connections are kept only while the receive thread runs, so it starts before a test adds
        // one.
        ASSERT_TRUE(CTCP::Initialize());
    }
    // Runs before the fixture's members are destroyed, and also when SetUp stopped early.
    void TearDown() override { CTCP::CleanUp(); }

    CSimPrinter m_printer{"127.0.0.2"};
    Owner m_owner;
};

TEST_F(ChannelTest, SendsEveryByteAndReceivesThePrintersReplies)
{
    CTCP* c = CTCP::AddConnection(&m_owner, Address("127.0.0.2"), 9100);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(m_printer.WaitConnected(true, 5000));
    // The printer names this host's end of the connection as the holder.
    EXPECT_EQ(m_printer.Holder(), inet_ntoa(c->LocalAddress()));
    std::string job;
    // For i = 0, 1, 2 this gives the bytes 0, 221 and 187. Neighbours differ, so a lost or doubled
    // byte shows in the comparison.
    for (size_t i = 0; i < 200000; ++i)
        job.push_back(static_cast<char>((i * 7919) >> 3));
    EXPECT_TRUE(SendAll(c, job, 20000));
    ASSERT_TRUE(m_printer.WaitReceived(job.size(), 10000));
    EXPECT_EQ(m_printer.Received(), job);
    m_printer.SendToHost("\x10\x04\x01");
    m_printer.SendToHost("status");
    // 3 + 6 = 9 bytes. TCP keeps no message borders, so the test waits for the sum and not for two
    // calls.
    EXPECT_TRUE(m_owner.WaitFor([&] { return m_owner.data.size() >= 9; }, 5000));
    EXPECT_EQ(m_owner.data, std::string("\x10\x04\x01status"));
    delete c;
    EXPECT_TRUE(m_printer.WaitJobs(1, 5000));
    EXPECT_TRUE(m_printer.WaitConnected(false, 5000));
    // Closing from this side is not reported as an error.
    EXPECT_TRUE(m_owner.errors.empty());
}

TEST_F(ChannelTest, APrinterThatClosesOrResetsIsReportedOnce)
{
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        // A new owner each round, so that the report of the first round is not counted in the
        // second.
        Owner owner;
        CTCP* c = CTCP::AddConnection(&owner, Address("127.0.0.2"), 9100);
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(m_printer.WaitConnected(true, 5000));
        m_printer.CloseData(reset);
        EXPECT_TRUE(owner.WaitFor([&] { return !owner.errors.empty(); }, 5000));
        // The connection closes once the owner has answered the report.
        EXPECT_TRUE(testsupport::Eventually([&] { return c->IsClosed(); }, 2000));
        // Leaves time for a second report, which the count below would show.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        {
            std::lock_guard<std::mutex> lock(owner.mutex);
            ASSERT_EQ(owner.errors.size(), 1u);
            // An orderly close comes as error 0, a reset as ECONNRESET.
            EXPECT_EQ(owner.errors[0], reset ? static_cast<unsigned long>(ECONNRESET) : 0ul);
        }
        EXPECT_EQ(c->Write(reinterpret_cast<const unsigned char*>("x"), 1), -1);
        delete c;
    }
}

TEST_F(ChannelTest, RefusedAndUnansweredConnectsFailWithinTheirBound)
{
    m_printer.SetDataPort(sim::net::DataPort::Refuse);
    EXPECT_EQ(CTCP::AddConnection(&m_owner, Address("127.0.0.2"), 9100), nullptr);
    m_printer.SetDataPort(sim::net::DataPort::Blackhole);
    const auto start = Clock::now();
    EXPECT_EQ(CTCP::AddConnection(&m_owner, Address("127.0.0.2"), 9100, 300), nullptr);
    const auto spent = Clock::now() - start;
    // The lower bound shows that the connect waited for its 300 ms and did not fail at once; 50 ms
    // are left for timing.
    EXPECT_GE(spent, std::chrono::milliseconds(250));
    EXPECT_LT(spent, std::chrono::milliseconds(3000));
}

TEST_F(ChannelTest, AStalledPrinterMakesWriteAnswerZeroAfterItsWait)
{
    m_printer.StallReader(true);
    CTCP* c = CTCP::AddConnection(&m_owner, Address("127.0.0.2"), 9100);
    ASSERT_NE(c, nullptr);
    const std::string chunk(8192, 'z');
    int n = 1;
    size_t total = 0;
    // At most 200 * 8192 = 1638400 bytes are offered. The loop ends at the first write that takes
    // nothing or fails, and total counts only what was accepted, also of partial writes.
    for (int i = 0; i < 200 && n > 0; ++i) {
        n = c->Write(reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<int>(chunk.size()));
        total += n > 0 ? static_cast<size_t>(n) : 0;
    }
    ASSERT_EQ(n, 0) << "the buffers never filled";
    const auto start = Clock::now();
    // The buffers are full by now, so the time measured is Write's own wait. It takes nothing, so
    // total stays right for the check below.
    EXPECT_EQ(c->Write(reinterpret_cast<const unsigned char*>(chunk.data()), 8192), 0);
    const auto spent = Clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(90));
    EXPECT_LT(spent, std::chrono::milliseconds(1000));
    // Once the printer reads again, everything queued arrives.
    m_printer.StallReader(false);
    EXPECT_TRUE(m_printer.WaitReceived(total, 10000));
    delete c;
}

TEST_F(ChannelTest, WithoutTheReceiveThreadNoConnectionIsKept)
{
    CTCP::CleanUp();
    CTCP::CleanUp();  // returns at once without a thread
    EXPECT_EQ(CTCP::AddConnection(&m_owner, Address("127.0.0.2"), 9100), nullptr);
    // The printer saw the connect and its end.
    EXPECT_TRUE(m_printer.WaitJobs(1, 5000));
    EXPECT_TRUE(m_printer.WaitConnected(false, 5000));
    // The thread starts again, idles without connections and serves a new one.
    ASSERT_TRUE(CTCP::Initialize());
    CTCP* c = CTCP::AddConnection(&m_owner, Address("127.0.0.2"), 9100);
    ASSERT_NE(c, nullptr);
    delete c;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c = CTCP::AddConnection(&m_owner, Address("127.0.0.2"), 9100);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(m_printer.WaitConnected(true, 5000));
    m_printer.SendToHost("late");
    // Nothing was sent to this owner before, so the whole of data must be this one reply.
    EXPECT_TRUE(m_owner.WaitFor([&] { return m_owner.data == "late"; }, 5000));
    delete c;
}

} // namespace
} // namespace KZEthernet
