// The daemon's budgets against hostile or unlucky clients: links at once,
// request threads, running requests of one link, bytes of requests held,
// and packets that stall part way.
#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DaemonTest.h"
#include "Files.h"
#include "Wait.h"

using testsupport::ProcStatus;

namespace {

Bytes Sleep(uint32_t ms)
{
    return Concat({Word(FAKE_IOCTL_SLEEP), Word(ms)});
}

} // namespace

// One link never has more than its limit of 64 requests running, however
// many it sends at once; the others wait unread and all are answered.
TEST_F(DaemonTest, OneLinkRunsAtMostItsLimitOfRequests)
{
    StartDaemon();
    auto client = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(client, nullptr);
    trace.Clear();
    // A slow build sleeps longer than its wait for the first 64 to start,
    // so that none of them has ended when they are counted.
    const bool slow = testsupport::kSlowdown > 1;
    const uint32_t sleepMs = slow ? 10000 : 1500;
    const size_t sent = 100;
    Bytes burst;
    std::vector<uint64_t> tags;
    for (size_t i = 0; i < sent; ++i) {
        tags.push_back(client->NextTag());
        const Bytes packet = CRawClient::Packet(6, tags.back(), Sleep(sleepMs));
        burst.insert(burst.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(client->SendRaw(burst));

    const std::string sleeping = "FakeNet Ioctl 1 4006ff02";
    ASSERT_TRUE(trace.WaitFor(sleeping, 64, slow ? 8000 : 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(trace.Count(sleeping), 64u);
    for (uint64_t tag : tags) {
        RawReply reply;
        ASSERT_TRUE(client->WaitReply(tag, &reply, 2 * sleepMs + 7000)) << tag;
        EXPECT_EQ(reply.result, PHR_SUCCESS);
    }
    EXPECT_EQ(trace.Count(sleeping), sent);
}

// Requests of many links share the daemon's limit of request threads: the
// daemon does not grow past it, and the requests beyond it wait their turn.
TEST_F(DaemonTest, RequestsShareTheThreadLimit)
{
    const long limit = 16;
    FakePropertiesOptions options;
    options.topExtra = NumberProperty("PH_REQUEST_THREAD_LIMIT", limit);
    StartDaemon(options);
    std::vector<std::unique_ptr<CRawClient>> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(OpenLocal("KZ/WQTPRT001"));
        ASSERT_NE(clients.back(), nullptr);
    }
    const long before = ProcStatus(harness.Pid(), "Threads");
    ASSERT_GT(before, 0);

    std::vector<std::pair<CRawClient*, uint64_t>> sent;
    for (auto& client : clients)
        for (int i = 0; i < 10; ++i) {
            sent.emplace_back(client.get(), client->NextTag());
            ASSERT_TRUE(client->Send(6, sent.back().second, Sleep(1000)));
        }
    long most = 0;
    testsupport::Eventually(
        [&] {
            most = std::max(most, ProcStatus(harness.Pid(), "Threads"));
            return trace.Count("4006ff02") == sent.size();
        },
        10000, 20);
    // The threads it had (some of them idle request threads) and the limit;
    // two more for threads that end links.
    EXPECT_LE(most, before + limit + 2);
    for (const auto& request : sent) {
        RawReply reply;
        ASSERT_TRUE(request.first->WaitReply(request.second, &reply, 10000));
        EXPECT_EQ(reply.result, PHR_SUCCESS);
    }
}

// Links beyond the limit wait in the listen queue until one ends.
TEST_F(DaemonTest, LinksBeyondTheLimitWaitTheirTurn)
{
    FakePropertiesOptions options;
    options.topExtra = NumberProperty("PH_LINK_LIMIT", 4);
    StartDaemon(options);
    std::vector<std::unique_ptr<CRawClient>> clients;
    // The harness's own probes of the socket end first.
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
            auto client = Local();
            if (client->Open("KZ/WQTPRT001") == PHR_SUCCESS)
                clients.push_back(std::move(client));
            return clients.size() == 4;
        },
        10000, 10));

    auto waiting = Local();
    const uint64_t tag = waiting->NextTag();
    ASSERT_TRUE(waiting->Send(1, tag, Packed("KZ/WQTPRT001")));
    EXPECT_FALSE(waiting->WaitReply(tag, nullptr, 700));
    clients.pop_back();
    RawReply reply;
    ASSERT_TRUE(waiting->WaitReply(tag, &reply, 3000));
    EXPECT_EQ(reply.result, PHR_SUCCESS);
}

// A packet that stops part way drops its link after the packet time-out; a
// packet whose bytes keep coming does not, nor does an idle local link.
TEST_F(DaemonTest, StalledPartialPacketsDropTheirLink)
{
    FakePropertiesOptions options;
    options.topExtra = NumberProperty("PH_PACKET_TIMEOUT", 500);
    StartDaemon(options);
    auto idle = Local();

    const Bytes write = CRawClient::Packet(5, 1, Bytes(1000, 'x'));
    const Bytes ioctl = CRawClient::Packet(6, 1, Word(0x40060001));
    const Bytes partial[] = {
        Bytes(write.begin(), write.begin() + 2),    // inside the length word
        Bytes(write.begin(), write.begin() + 10),   // inside the header
        Bytes(ioctl.begin(), ioctl.begin() + 18),   // inside the fixed fields
        Bytes(write.begin(), write.begin() + 116),  // inside the body
    };
    std::vector<std::unique_ptr<CRawClient>> stalled;
    for (const Bytes& bytes : partial) {
        stalled.push_back(Local());
        ASSERT_TRUE(stalled.back()->SendRaw(bytes));
    }

    // Slow but steady: a packet in pieces 200 ms apart.
    auto slow = Local();
    const Bytes open = CRawClient::Packet(1, 7, Packed("KZ/WQTPRT001"));
    for (size_t at = 0; at < open.size(); at += 4) {
        ASSERT_TRUE(slow->SendRaw(Bytes(open.begin() + at, open.begin() + std::min(at + 4, open.size()))));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    RawReply reply;
    ASSERT_TRUE(slow->WaitReply(7, &reply));
    EXPECT_EQ(reply.result, PHR_SUCCESS);

    for (size_t i = 0; i < stalled.size(); ++i)
        EXPECT_TRUE(stalled[i]->WaitClosed(3000)) << i;
    EXPECT_FALSE(idle->IsClosed());
    EXPECT_EQ(idle->Open("KZ/WQTPRT002"), PHR_SUCCESS);
}

// A body takes memory as its bytes arrive, not as its header announces: links
// that announce the largest packet and send nothing more hold little. The
// bytes of requests held at once have a limit: a packet that would pass it
// drops its link, one within it is served.
TEST_F(DaemonTest, RequestBytesGrowAsTheyArriveWithinTheirLimit)
{
    harness.SetEnv("VELTRA_FAKE_TRACE", "");  // no call records of the large writes
    FakePropertiesOptions options;
    options.topExtra = NumberProperty("PH_REQUEST_BYTES_LIMIT", 4u << 20);
    StartDaemon(options);

    auto within = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(within, nullptr);
    ASSERT_EQ(within->Lock(), PHR_SUCCESS);
    // A write of megabytes takes seconds in a sanitizer build on a loaded
    // machine: its reply gets a generous bound.
    const int kLargeWrite = 60000;
    const Bytes data(3u << 20, 'a');
    uint32_t written = 0;
    EXPECT_EQ(within->Write(data, &written, kLargeWrite), PHR_SUCCESS);
    EXPECT_EQ(written, data.size());
    auto beyond = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(beyond, nullptr);
    // (The send itself may fail once the daemon has dropped the link.)
    beyond->Send(5, beyond->NextTag(), Bytes(6u << 20, 'b'));
    EXPECT_TRUE(beyond->WaitClosed(kLargeWrite));
    EXPECT_EQ(within->Write(data, &written, kLargeWrite), PHR_SUCCESS);

    const long before = ProcStatus(harness.Pid(), "VmSize");
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<CRawClient>> announcing;
    for (int i = 0; i < 32; ++i) {
        announcing.push_back(Local());
        ASSERT_TRUE(announcing.back()->SendRaw(Concat({Word(16u << 20), Word(5), Word(0), Word(0)})));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // 32 times 16 MiB would be 512 MiB.
    EXPECT_LT(ProcStatus(harness.Pid(), "VmSize") - before, 128L * 1024);
    for (const auto& client : announcing)
        EXPECT_FALSE(client->IsClosed());
}

namespace {

// Request threads for the tests at the thread limit: the default, or fewer
// in a sanitizer build, which starts threads slowly.
constexpr uint32_t kThreads = testsupport::kSlowdown > 1 ? 64 : 256;

// The groups of request threads the daemon makes: one per processor, at most
// one per 32 threads.
int ThreadGroups()
{
    return static_cast<int>(std::max(1u, std::min(std::thread::hardware_concurrency(), kThreads / 32)));
}

enum class Role { kBusy, kQuickLocal, kQuickTcp };

// Where the busy links are among the others. Links join the groups in turn:
// of links connected one after the other, link i joins the group of link
// i + groups.
struct Crowding {
    const char* name;
    int (*links)(int groups);
    Role (*role)(int link, int groups);
};

const Crowding kCrowdings[] = {
    // A busy link in each group, then a round of quick local links and one
    // of quick TCP links.
    {"Spread", [](int groups) { return 3 * groups; },
     [](int i, int groups) { return i < groups ? Role::kBusy : i < 2 * groups ? Role::kQuickLocal : Role::kQuickTcp; }},
    // Four busy links in one group, which takes nearly every thread; quick
    // links in the others.
    {"InOneGroup", [](int groups) { return 4 * groups; },
     [](int i, int groups) {
         return i % groups == 0 ? Role::kBusy : (i / groups) % 2 == 0 ? Role::kQuickLocal : Role::kQuickTcp;
     }},
};

void PrintTo(const Crowding& crowding, std::ostream* out)
{
    *out << crowding.name;
}

class ThreadLimit : public DaemonTest, public ::testing::WithParamInterface<Crowding> {};

} // namespace

// With every request thread busy on the backlogs of a few links (each keeps
// its limit of 64 slow requests running, thousands more behind them, more
// than the daemon has threads), every other link is still read: its quick
// request waits for a thread, not for those backlogs, and a TCP link that
// keeps alive stays.
TEST_P(ThreadLimit, EveryLinkIsStillRead)
{
    const int groups = ThreadGroups();
    if (groups == 1 && std::string(GetParam().name) == "InOneGroup")
        GTEST_SKIP() << "one group of request threads only";
    harness.SetEnv("VELTRA_FAKE_TRACE", "");  // no call records of the backlogs
    FakePropertiesOptions options;
    options.keepAlive = 2000;
    options.topExtra = NumberProperty("PH_REQUEST_THREAD_LIMIT", kThreads);
    StartDaemon(options);
    // The TCP listener comes up a little after the local one.
    ASSERT_NE(CRawClient::ConnectTcp(tcpPort, 3000), nullptr);
    const long before = ProcStatus(harness.Pid(), "Threads");

    // One after the other: each is in its group once its open is answered.
    std::vector<std::unique_ptr<CRawClient>> busy, quick;
    for (int i = 0; i < GetParam().links(groups); ++i) {
        const Role role = GetParam().role(i, groups);
        auto link = role == Role::kQuickTcp ? Tcp() : Local();
        ASSERT_NE(link, nullptr);
        ASSERT_EQ(link->Open("KZ/WQTPRT001"), PHR_SUCCESS);
        if (role == Role::kQuickTcp)
            link->KeepAlive(600);
        (role == Role::kBusy ? busy : quick).push_back(std::move(link));
    }

    uint64_t last = 0;
    for (auto& link : busy) {
        Bytes burst;
        for (int i = 0; i < 3000; ++i) {
            last = link->NextTag();
            const Bytes packet = CRawClient::Packet(6, last, Sleep(100));
            burst.insert(burst.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(link->SendRaw(burst));
    }
    // (Nearly) every request thread there may be is busy.
    const long most = before + static_cast<long>(kThreads) * 7 / 8;
    ASSERT_TRUE(testsupport::Eventually([&] { return ProcStatus(harness.Pid(), "Threads") >= most; }, 10000, 20));

    // Past the first round of the backlogs, and past the keep-alive time-out.
    for (int round = 0; round < 3; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        std::vector<uint64_t> tags;
        for (auto& link : quick) {
            tags.push_back(link->NextTag());
            ASSERT_TRUE(link->Send(6, tags.back(), Concat({Word(PH_PORT_POWER), Word(1)})));
        }
        const auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < quick.size(); ++i) {
            RawReply reply;
            ASSERT_TRUE(quick[i]->WaitReply(tags[i], &reply, 3000 * testsupport::kSlowdown))
                << "round " << round << " link " << i;
            EXPECT_EQ(reply.result, PHR_SUCCESS);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        EXPECT_LT(took.count(), 1000 * testsupport::kSlowdown) << "round " << round << ": " << took.count() << " ms";
    }
    for (size_t i = 0; i < quick.size(); ++i)
        EXPECT_FALSE(quick[i]->IsClosed()) << "link " << i;
    // The backlogs were still there: the quick ones did not wait for them.
    for (auto& link : busy)
        EXPECT_FALSE(link->WaitReply(last, nullptr, 0));
}

INSTANTIATE_TEST_SUITE_P(Crowding, ThreadLimit, ::testing::ValuesIn(kCrowdings),
                         [](const ::testing::TestParamInfo<Crowding>& info) { return std::string(info.param.name); });
