// Status polling and ping against simulated printers: due times, misses,
// late and changed replies, ping mode with the stand-in for ping, name
// resolution failures, and the polling thread's life.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Files.h"
#include "NetNamespace.h"
#include "PingStub.h"
#include "SNMPHelper.h"
#include "SimPrinter.h"
#include "StatusPolling.h"

namespace KZEthernet {
namespace {

using Clock = std::chrono::steady_clock;
using sim::net::CPingStub;
using sim::net::CSimPrinter;
namespace oid = sim::net::oid;

int64_t Ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// A handler that records what the target hands it, with times.
struct Recorder : CStatusHandler {
    // An update has missed set to 0, and a miss has an empty reply. The time counts from the
    // construction of the recorder, not from the moment the target was added.
    struct Entry {
        bool update;
        unsigned long missed;
        CData reply;
        int64_t atMs;
    };
    // Guards entries between the handler calls and the test that reads them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    Clock::time_point start = Clock::now();
    // Destroys the target in its slot at this miss (0: never).
    unsigned long destroyAt = 0;
    // Points at the caller's own pointer, so that it can be cleared as well as deleted. It is set
    // together with destroyAt before the target is added.
    CStatusPolling** slot = nullptr;

    void StatusUpdate(CData reply) override { Add({true, 0, reply, Ms(start)}); }
    void ResponseMissed(unsigned long count) override
    {
        // The miss is recorded before the target is destroyed, so a waiting test can wake while
        // the deletion is still to come.
        Add({false, count, CData(), Ms(start)});
        if (destroyAt != 0 && count == destroyAt && slot != nullptr) {
            // This deletes the target from inside its own callback, so nothing of the target may
            // be touched here afterwards.
            delete *slot;
            *slot = nullptr;
        }
    }
    void Add(Entry e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        entries.push_back(e);
        changed.notify_all();
    }
    // The condition is tested before the first wait, so entries that came earlier count too. It
    // runs with the mutex held and must use the list it is given: calling Updates or Entries from
    // it would lock the same mutex twice.
    template <class F>
    bool WaitFor(F f, int ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return f(entries); });
    }
    size_t Updates()
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const Entry& e : entries)
            n += e.update ? 1 : 0;
        return n;
    }
    // Returns a copy, so the test can index it while further entries arrive.
    std::vector<Entry> Entries()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return entries;
    }
};

// Counts in a list handed to it and takes no lock, which makes it usable inside a WaitFor
// condition, unlike Recorder::Updates.
size_t CountUpdates(const std::vector<Recorder::Entry>& entries)
{
    size_t n = 0;
    for (const auto& e : entries)
        n += e.update ? 1 : 0;
    return n;
}

// Looks through the whole history for this exact count, so a miss stays found after later replies
// have ended the run of misses.
bool HasMiss(const std::vector<Recorder::Entry>& entries, unsigned long count)
{
    for (const auto& e : entries)
        if (!e.update && e.missed == count)
            return true;
    return false;
}

// Each call takes the next request-id, so two requests for the same identifiers still differ in
// their bytes.
CData Request(const std::vector<std::string>& oids)
{
    std::list<std::string> list(oids.begin(), oids.end());
    return CSNMPHelper::GenerateGet(list, false);
}

using testsupport::OpenDescriptors;

class PollingTest : public testing::Test {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        m_ping.Install();
        std::string why;
        ASSERT_TRUE(m_printer.Start(&why)) << why;
        m_printer.AttachPing(&m_ping);
    }
    // The target holds a pointer to m_recorder, a member that is destroyed after TearDown, so it
    // is deleted here first. Deleting null is harmless for tests that never added a target.
    void TearDown() override
    {
        delete m_target;
        m_target = nullptr;
        CStatusPolling::CleanUp();
    }
    // Fixes the port and the last two arguments, 100 and 1. The ExternalSet calls repeat these, so
    // that they change only the address, the request or the times.
    bool Add(CStatusHandler* handler, const std::string& address, CData request, unsigned long interval,
             unsigned long timeout)
    {
        return CStatusPolling::AddPolling(m_target, handler, address, 161, request, interval, timeout, 100, 1);
    }

    // Declared before the printer, which is given a pointer to it: members are destroyed in
    // reverse order, so the stub outlives the printer.
    CPingStub m_ping;
    CSimPrinter m_printer{"127.0.0.2"};
    CStatusPolling* m_target = nullptr;
    Recorder m_recorder;
};

TEST_F(PollingTest, HandsOnChangedRepliesAndCountsMisses)
{
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kAsb}), 100, 300));
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return !e.empty(); }, 3000));
    // The status does not change: later replies are not handed on.
    ASSERT_TRUE(m_printer.WaitDatagrams(161, 5, 5000));
    EXPECT_EQ(m_recorder.Updates(), 1u);
    m_printer.Set(sim::net::Condition::CoverOpen, true);
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return e.size() >= 2; }, 3000));
    EXPECT_TRUE(m_recorder.Entries()[1].update);

    // A silent printer: a miss after every time-out, the request sent again
    // at once after each.
    m_printer.SetSnmpSilent(true);
    const auto silent = Clock::now();
    m_printer.ClearLog();
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return HasMiss(e, 3); }, 5000));
    const int64_t spent = Ms(silent);
    // The time-out running when the clock was started may have begun earlier, so 150 ms are taken
    // off: 3 * 300 - 150 = 750. The upper bound is 900 + 100 + 1500 = 2500 ms.
    EXPECT_GE(spent, 3 * 300 - 150);
    EXPECT_LT(spent, 3 * 300 + 100 + 1500);
    EXPECT_GE(m_printer.Datagrams(161).size(), 3u);

    // It answers again: the misses end.
    m_printer.SetSnmpSilent(false);
    const auto back = Clock::now();
    // The status is the same as before the silence, so no update can be relied on to show the
    // recovery; the test watches the miss counter instead.
    while (m_target->GetMissed() != 0 && Ms(back) < 3000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(m_target->GetMissed(), 0u);
}

TEST_F(PollingTest, ALateReplyCountsAsAMissAndPollingGoesOn)
{
    // The delay of 500 ms exceeds the time-out of 300 ms, so the miss is due about 200 ms before
    // the first reply arrives.
    m_printer.SetSnmpDelay(500);
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kAsb}), 100, 300));
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return HasMiss(e, 1); }, 3000));
    const auto first = m_recorder.Entries().front();
    EXPECT_FALSE(first.update);
    EXPECT_GE(first.atMs, 250);
    // The late reply of the first request still brings the status.
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return CountUpdates(e) >= 1; }, 3000));
}

TEST_F(PollingTest, AChangedRequestDropsTheReplyToTheOldOne)
{
    // A delay of 300 ms inside a time-out of 2000 ms leaves room to change the request while the
    // first reply is still under way, without a miss.
    m_printer.SetSnmpDelay(300);
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kSysDescr}), 100, 2000));
    // The old request must have reached the printer before the change, or there would be no old
    // reply to drop.
    ASSERT_TRUE(m_printer.WaitDatagrams(161, 1, 3000));
    const CData second = Request({oid::kHolder});
    m_target->ExternalSet("127.0.0.2", 161, second, 100, 2000, 100, 1);
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return !e.empty(); }, 3000));
    const auto entries = m_recorder.Entries();
    ASSERT_TRUE(entries[0].update);
    // The first reply handed on answers the new request.
    in_addr holder{};
    // A reply to the old request would carry kSysDescr and no holder, so this search tells the two
    // apart.
    EXPECT_TRUE(CSNMPHelper::FindOidValue(entries[0].reply, CSNMPHelper::OidToBer(oid::kHolder), &holder));
    const auto requests = m_printer.SnmpRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].oids, std::vector<std::string>{oid::kHolder});

    // An empty request sends nothing and counts no miss.
    m_target->ExternalSet("127.0.0.2", 161, CData(), 100, 100, 100, 1);
    // Replies are delayed by 300 ms, so 400 ms let those under way arrive before the log is
    // cleared and the entries are counted. The 500 ms that follow would hold about five polls at
    // the old interval.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    m_printer.ClearLog();
    const size_t entriesBefore = m_recorder.Entries().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(m_printer.Datagrams(161).empty());
    EXPECT_EQ(m_recorder.Entries().size(), entriesBefore);
}

TEST_F(PollingTest, WaitLatestReturnsWithTheNextReplyEvenWhenItIsTheSame)
{
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kAsb}), 60000, 1000));
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return !e.empty(); }, 3000));
    // The next poll would be a minute away: WaitLatest makes it now.
    const auto start = Clock::now();
    EXPECT_TRUE(m_target->WaitLatest(5000));
    EXPECT_LT(Ms(start), 2000);
    EXPECT_EQ(m_recorder.Updates(), 2u);  // the same status, handed on again
    // A printer that does not answer: the wait ends at its bound.
    m_printer.SetSnmpSilent(true);
    const auto silent = Clock::now();
    // With a time-out of a minute no miss can fall into the wait, so the false result comes from
    // the bound of 300 ms.
    m_target->ExternalSet("127.0.0.2", 161, Request({oid::kAsb}), 60000, 60000, 100, 1);
    EXPECT_FALSE(m_target->WaitLatest(300));
    EXPECT_LT(Ms(silent), 2000);
}

TEST_F(PollingTest, PingModeUsesTheNumericAddressAndResumesPollingOnAnAnswer)
{
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kAsb}), 100, 300));
    ASSERT_TRUE(m_recorder.WaitFor([](auto& e) { return !e.empty(); }, 3000));
    // Set before StartPing, so that the first run cannot be answered and end ping mode before the
    // checks below.
    m_ping.Set("127.0.0.2", CPingStub::Reply::Silent);
    m_target->StartPing(1000, 1000, 3);
    ASSERT_TRUE(m_ping.WaitCalls(1, 5000));
    // The times are given to StartPing in milliseconds and reach ping as seconds with three
    // decimals: 1000 becomes 1.000.
    EXPECT_EQ(m_ping.Calls()[0].args,
              (std::vector<std::string>{"-f", "-c", "3", "-i", "1.000", "-W", "1.000", "127.0.0.2"}));
    EXPECT_EQ(m_target->GetState(), CStatusPolling::kPinging);
    // While the printer does not answer pings, no UDP goes out and a
    // waiter is released within a scan.
    m_printer.ClearLog();
    const auto start = Clock::now();
    // True means here that the waiter was released, not that a new reply came: the printer gets no
    // request while the target is pinging.
    EXPECT_TRUE(m_target->WaitLatest(5000));
    EXPECT_LT(Ms(start), 500);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(m_printer.Datagrams(161).empty());
    // Pings answered: polling resumes at once with no miss counted.
    m_ping.Set("127.0.0.2", CPingStub::Reply::Answer);
    // The long bound leaves room for a run that began while the stub was silent, three requests
    // one second apart, to end before a later run is answered.
    ASSERT_TRUE(m_printer.WaitDatagrams(161, 1, 8000));
    EXPECT_EQ(m_target->GetState() == CStatusPolling::kPinging, false);
    EXPECT_EQ(m_target->GetMissed(), 0u);
}

TEST_F(PollingTest, ARunOfASingleRequestDetectsItsAnswer)
{
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kAsb}), 100, 300));
    m_target->StartPing(100, 100, 1);
    ASSERT_TRUE(m_ping.WaitCalls(1, 5000));
    EXPECT_EQ(m_ping.Calls()[0].args,
              (std::vector<std::string>{"-f", "-c", "1", "-i", "0.100", "-W", "0.100", "127.0.0.2"}));
    const auto start = Clock::now();
    // The end of ping mode makes no entry in the recorder by itself, so the state is polled.
    while (m_target->GetState() == CStatusPolling::kPinging && Ms(start) < 5000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_NE(m_target->GetState(), CStatusPolling::kPinging);
}

TEST_F(PollingTest, AnUnresolvableNameWaitsInPingModeWithoutLeakingOrFlooding)
{
    // Taken before the target exists, so that descriptors opened on its behalf show up in the
    // comparison below.
    const size_t before = OpenDescriptors();
    // The top-level name "invalid" is reserved and does not resolve, which makes the failure
    // independent of the network.
    ASSERT_TRUE(Add(&m_recorder, "printer.invalid", Request({oid::kAsb}), 100, 300));
    const auto start = Clock::now();
    EXPECT_TRUE(m_target->WaitLatest(5000));
    EXPECT_LT(Ms(start), 1000);
    EXPECT_EQ(m_target->GetState(), CStatusPolling::kPinging);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_LE(OpenDescriptors(), before + 2);  // the runner's thread, no pipe per pass
    EXPECT_TRUE(m_ping.Calls().empty());      // nothing to ping without an address
    EXPECT_TRUE(m_printer.Datagrams().empty());
}

TEST_F(PollingTest, ANewAddressMovesPollingToTheNewPrinterAtOnce)
{
    CSimPrinter other("127.0.0.3");
    ASSERT_TRUE(other.Start());
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kAsb}), 100, 300));
    ASSERT_TRUE(m_printer.WaitDatagrams(161, 1, 3000));
    m_target->ExternalSet("127.0.0.3", 161, Request({oid::kAsb}), 100, 300, 100, 1);
    ASSERT_TRUE(other.WaitDatagrams(161, 2, 3000));
    EXPECT_EQ(m_target->GetResolvedAddress(), inet_addr("127.0.0.3"));
    // Lets datagrams already on their way to the old printer arrive before its log is cleared; the
    // 400 ms after that span four intervals.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m_printer.ClearLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_TRUE(m_printer.Datagrams(161).empty());

    // In ping mode too: the runner pings the new printer.
    m_ping.SetDefault(CPingStub::Reply::Silent);
    m_target->StartPing(200, 100, 1);
    ASSERT_TRUE(m_ping.WaitCalls(1, 5000));
    EXPECT_EQ(m_ping.Calls().back().args.back(), "127.0.0.3");
    m_target->ExternalSet("127.0.0.2", 161, Request({oid::kAsb}), 100, 300, 100, 1);
    ASSERT_TRUE(m_ping.WaitCalls(2, 5000));
    EXPECT_EQ(m_ping.Calls().back().args.back(), "127.0.0.2");
}

TEST_F(PollingTest, TargetsDestroyedInsideAScanLeaveTheOthersServed)
{
    CSimPrinter other("127.0.0.3");
    ASSERT_TRUE(other.Start());
    other.SetSnmpSilent(true);
    // A second handler that destroys its own target at the third miss, while m_recorder's target
    // is being served beside it.
    Recorder keepAlive;
    CStatusPolling* second = nullptr;
    keepAlive.destroyAt = 3;
    keepAlive.slot = &second;
    ASSERT_TRUE(CStatusPolling::AddPolling(second, &keepAlive, "127.0.0.3", 161, Request({oid::kAsb}), 100, 100,
                                           100, 1));
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kAsb}), 100, 300));
    ASSERT_TRUE(keepAlive.WaitFor([](auto& e) { return HasMiss(e, 3); }, 5000));
    {
        // The wait above can end between the recording of the miss and the deletion. Taking s_lock
        // keeps this read of second apart from the scan that runs the callback.
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        EXPECT_EQ(second, nullptr);
    }
    // Changes the status, since an unchanged reply would not be handed on and could not show that
    // the remaining target is still polled.
    m_printer.Set(sim::net::Condition::Offline, true);
    EXPECT_TRUE(m_recorder.WaitFor([](auto& e) { return e.size() >= 2; }, 3000));

    // The last target gone, the thread ends; a new target starts it again.
    delete m_target;
    m_target = nullptr;
    ASSERT_TRUE(Add(&m_recorder, "127.0.0.2", Request({oid::kSysDescr}), 100, 300));
    m_printer.ClearLog();
    EXPECT_TRUE(m_printer.WaitDatagrams(161, 1, 3000));
}

} // namespace
} // namespace KZEthernet
