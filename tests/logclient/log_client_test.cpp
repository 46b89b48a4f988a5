// The log client against an in-process sink: exact bytes on the wire, order,
// lost-record reports, settings requests, and callers never held up.
#include <dirent.h>
#include <dlfcn.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Log.h"
#include "ChildProcess.h"
#include "Files.h"
#include "LogSink.h"
#include "Wait.h"

namespace {

using Message = CLogSink::Message;

std::string Pattern(size_t length)
{
    std::string data(length, '\0');
    for (size_t i = 0; i < length; ++i)
        data[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return data;
}

int CountThreads()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

// Lost records as the sink saw them reported, plus those not reported yet.
uint32_t LostTotal(const std::vector<Message>& records)
{
    uint32_t lost = g_ulErrorCount.load();
    for (const Message& m : records) {
        unsigned n = 0;
        if (m.header.level == 0 && std::sscanf(m.text.c_str(), "%u messages lost", &n) == 1)
            lost += n;
    }
    return lost;
}

size_t CountWithPrefix(const std::vector<Message>& records, const std::string& prefix)
{
    size_t n = 0;
    for (const Message& m : records)
        if (m.text.compare(0, prefix.size(), prefix) == 0)
            ++n;
    return n;
}

bool AnyMessage(const Message&)
{
    return true;
}

class LogClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogFlush(5000);
        g_ulErrorCount = 0;
    }

    CLogSink sink;
};

struct WireCase {
    const char* name;
    std::function<void()> call;
    unsigned level;
    std::string text;
    std::string data;
};

TEST_F(LogClient, RecordsCarryHeaderTextAndDataExactly)
{
    const unsigned char deadBeef[] = {0xDE, 0xAD};
    const WireCase cases[] = {
        {"LogMsg", [] { LogMsg(2, "abc"); }, 2, "abc", ""},
        {"Log", [&] { Log(0, deadBeef, 2, "x=%d", 5); }, 0, "x=5", "\xDE\xAD"},
        {"empty LogRaw", [] { LogRaw(1, nullptr, 0); }, 1, "", ""},
        {"LogRaw", [] { LogRaw(5, "\x01\x00\x03", 3); }, 5, "", std::string("\x01\x00\x03", 3)},
        {"null data", [] { Log(3, nullptr, 5, "n"); }, 3, "n", ""},
        {"level 999", [] { LogMsg(999, "%s", ""); }, 999, "", ""},
    };
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        timeval before, after;
        gettimeofday(&before, nullptr);
        c.call();
        gettimeofday(&after, nullptr);
        ASSERT_TRUE(sink.WaitForCount(1, 5000));
        const std::vector<Message> records = sink.Records();
        ASSERT_EQ(records.size(), 1u);
        const Message& m = records[0];
        EXPECT_EQ(m.bytes.size(), 40 + c.text.size() + c.data.size());
        EXPECT_TRUE(m.complete);
        EXPECT_GE(m.header.seconds, before.tv_sec);
        EXPECT_LE(m.header.seconds, after.tv_sec);
        EXPECT_GE(m.header.microseconds, 0);
        EXPECT_LT(m.header.microseconds, 1000000);
        EXPECT_EQ(m.header.processId, static_cast<uint32_t>(getpid()));
        EXPECT_EQ(m.header.threadId, static_cast<uint32_t>(gettid()));
        EXPECT_EQ(m.header.messageType, NRVLOG_RECORD);
        EXPECT_EQ(m.header.level, c.level);
        EXPECT_EQ(m.header.textLength, c.text.size());
        EXPECT_EQ(m.header.dataLength, c.data.size());
        EXPECT_EQ(m.text, c.text);
        EXPECT_EQ(m.data, c.data);
    }
}

TEST_F(LogClient, LongTextIsCutAt2047Characters)
{
    std::string printable(3000, 'a');
    for (size_t i = 0; i < printable.size(); ++i)
        printable[i] = static_cast<char>('a' + i % 26);
    LogMsg(1, "%s", printable.c_str());
    Message m;
    ASSERT_TRUE(sink.WaitFor(AnyMessage, 5000, &m));
    EXPECT_EQ(m.header.textLength, 2047u);
    EXPECT_EQ(m.text, printable.substr(0, 2047));
    EXPECT_EQ(m.bytes.size(), 40u + 2047u);
}

TEST_F(LogClient, LargeDataArrivesWholeAndInOrder)
{
    const size_t sizes[] = {65536, 65537, 300000};
    LogMsg(2, "first");
    for (size_t size : sizes) {
        const std::string data = Pattern(size);
        Log(2, data.data(), data.size(), "size %zu", size);
        LogMsg(2, "after %zu", size);
    }
    ASSERT_TRUE(sink.WaitForText("^after 300000$", 10000));
    const std::vector<Message> records = sink.Records();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[0].text, "first");
    for (size_t i = 0; i < 3; ++i) {
        const Message& big = records[1 + 2 * i];
        SCOPED_TRACE(big.text);
        EXPECT_EQ(big.text, "size " + std::to_string(sizes[i]));
        EXPECT_TRUE(big.complete);
        EXPECT_EQ(big.header.dataLength, sizes[i]);
        EXPECT_TRUE(big.data == Pattern(sizes[i]));
        EXPECT_EQ(records[2 + 2 * i].text, "after " + std::to_string(sizes[i]));
    }
    EXPECT_EQ(g_ulErrorCount.load(), 0u);
}

TEST_F(LogClient, RecordsOfEachThreadArriveInOrder)
{
    constexpr int kThreads = 4, kRecords = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < kRecords; ++n)
                LogMsg(3, "t%d n%d", t, n);
        });
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(sink.WaitForCount(kThreads * kRecords, 10000));
    std::map<int, int> next;
    std::map<int, uint32_t> tids;
    for (const Message& m : sink.Records()) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(m.text.c_str(), "t%d n%d", &t, &n), 2) << m.text;
        EXPECT_EQ(n, next[t]) << "thread " << t;
        next[t] = n + 1;
        if (tids.count(t)) {
            EXPECT_EQ(m.header.threadId, tids[t]);
        }
        tids[t] = m.header.threadId;
    }
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(next[t], kRecords);
    EXPECT_EQ(tids.size(), static_cast<size_t>(kThreads));
}

// The sender takes records in batches while they keep coming and goes to
// sleep when they stop: a record right after another, one between two looks
// at the queue, one after the sender went to sleep, and a burst larger than
// the sender lets wait without a wake-up each arrive.
TEST_F(LogClient, RecordsArriveAfterPausesAndInBursts)
{
    const int pausesMs[] = {0, 3, 400};
    for (int pause : pausesMs) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        LogMsg(2, "pause %d", pause);
        ASSERT_TRUE(sink.WaitForText("^pause " + std::to_string(pause) + "$", 5000)) << pause;
    }
    constexpr int kBurst = 1500;
    for (int i = 0; i < kBurst; ++i)
        LogMsg(2, "burst %d", i);
    ASSERT_TRUE(sink.WaitForText("^burst " + std::to_string(kBurst - 1) + "$", 10000));
    EXPECT_EQ(CountWithPrefix(sink.Records(), "burst "), static_cast<size_t>(kBurst));
    EXPECT_EQ(g_ulErrorCount.load(), 0u);
}

TEST_F(LogClient, LostRecordsAreReportedAfterTheServiceReturns)
{
    sink.Stop();
    for (int i = 0; i < 3; ++i)
        LogMsg(4, "while away %d", i);
    ASSERT_TRUE(LogFlush(5000));
    EXPECT_EQ(g_ulErrorCount.load(), 3u);

    ASSERT_TRUE(sink.Start());
    LogMsg(4, "hello");
    ASSERT_TRUE(sink.WaitForText("messages lost", 5000));
    LogMsg(4, "again");
    ASSERT_TRUE(sink.WaitForText("^again$", 5000));
    ASSERT_TRUE(LogFlush(5000));

    const std::vector<Message> records = sink.Records();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].text, "hello");
    EXPECT_EQ(records[0].header.level, 4u);
    EXPECT_EQ(records[1].text, "3 messages lost");
    EXPECT_EQ(records[1].header.level, 0u);
    EXPECT_EQ(records[2].text, "again");
    EXPECT_EQ(g_ulErrorCount.load(), 0u);
}

// Records of a level the service's settings turn off are dropped by the
// client before anything is queued; the client follows the settings file as
// the service saves it (a new file renamed over the old one), and sends
// everything again once there are no settings.
TEST_F(LogClient, LevelsTheServiceDoesNotWriteAreNotSent)
{
    const std::string settings = sink.Root() + "/var/norva/veltra/veltra.logsettings";
    const auto property = [](const char* id, const char* value) {
        return std::string("\t<property id=\"") + id + "\" type=\"string\" value=\"" + value + "\" />\n";
    };
    struct Case {
        const char* name;
        std::string properties;
        std::vector<unsigned> sent;
        std::vector<unsigned> dropped;  // 7 is no level the service knows
    };
    const Case cases[] = {
        {"defaults", "", {0, 1, 2, 3, 4, 5}, {999, 7}},
        {"server and port off", property("Log.Server", "None") + property("Log.Port", "None"), {0, 1, 3, 5},
         {2, 4, 999, 7}},
        {"debug on, unknown value", property("Log.Debug", "Text") + property("Log.Client", "Loud"),
         {0, 1, 2, 3, 4, 5, 999}, {7}},
        {"logging off", property("Log.Enable", "False") + property("Log.Critical", "Full"), {},
         {0, 1, 2, 3, 4, 5, 999, 7}},
    };
    // The tests after this one find every level sent again, even when it
    // fails half-way.
    struct Restore {
        std::string settings;
        ~Restore()
        {
            std::remove(settings.c_str());
            testsupport::Eventually([] { return LogLevelWanted(4) && LogLevelWanted(999) && LogLevelWanted(7); },
                                    10000);
        }
    } restore{settings};
    LogMsg(2, "sender runs");
    ASSERT_TRUE(sink.WaitForText("^sender runs$", 5000));
    const auto follows = [](const Case& c) {
        for (unsigned level : c.sent)
            if (!LogLevelWanted(level))
                return false;
        for (unsigned level : c.dropped)
            if (LogLevelWanted(level))
                return false;
        return true;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::WriteFile(settings + ".new", "<xmlroot>\n" + c.properties + "</xmlroot>\n");
        ASSERT_EQ(std::rename((settings + ".new").c_str(), settings.c_str()), 0);
        ASSERT_TRUE(testsupport::Eventually([&] { return follows(c); }, 10000));
        ASSERT_TRUE(LogFlush(5000));
        sink.Clear();
        for (unsigned level : c.dropped) {
            LogMsg(level, "dropped %u", level);
            Log(level, "ab", 2, "dropped %u", level);
            LogRaw(level, "ab", 2);
        }
        EXPECT_EQ(g_ulThreadCount.load(), 0u);  // nothing was queued
        for (unsigned level : c.sent)
            LogMsg(level, "sent %u", level);
        ASSERT_TRUE(c.sent.empty() || sink.WaitForCount(c.sent.size(), 5000));
        ASSERT_TRUE(LogFlush(5000));
        std::vector<unsigned> levels;
        for (const Message& m : sink.Records())
            levels.push_back(m.header.level);
        EXPECT_EQ(levels, c.sent);
    }
    // Without settings the service decides: everything goes again.
    ASSERT_EQ(std::remove(settings.c_str()), 0);
    ASSERT_TRUE(testsupport::Eventually([] { return LogLevelWanted(4) && LogLevelWanted(999) && LogLevelWanted(7); },
                                        10000));
    EXPECT_EQ(g_ulErrorCount.load(), 0u);
}

TEST_F(LogClient, ReadRequestsTakeTheReplyUpToItsZeroByte)
{
    struct Case {
        const char* name;
        unsigned type;
        std::string reply;
        std::string expected;
        bool failure;
    };
    const Case cases[] = {
        {"document", 1, std::string("<xmlroot><ui/></xmlroot>\0", 25), "<xmlroot><ui/></xmlroot>", false},
        {"settings", 2, std::string("<xmlroot></xmlroot>\0", 20), "<xmlroot></xmlroot>", false},
        {"bytes after the zero", 2, std::string("ab\0cd", 5), "ab", false},
        {"long reply", 1, std::string(100000, 'x') + std::string(1, '\0'), std::string(100000, 'x'),
         false},
        {"no zero byte", 2, "abc", "", true},
        {"no reply", 2, "", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        g_ulErrorCount = 0;
        sink.SetReply(c.type, c.reply);
        const std::string reply = c.type == 1 ? GetLogConfig() : GetLogSettings();
        EXPECT_EQ(reply, c.expected);
        EXPECT_EQ(g_ulErrorCount.load(), c.failure ? 1u : 0u);
        ASSERT_TRUE(sink.WaitFor(AnyMessage, 5000));
        const std::vector<Message> messages = sink.Messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].bytes.size(), 40u);
        EXPECT_EQ(messages[0].header.messageType, c.type);
        EXPECT_EQ(messages[0].header.level, 0u);
        EXPECT_EQ(messages[0].header.textLength, 0u);
        EXPECT_EQ(messages[0].header.dataLength, 0u);
    }
}

TEST_F(LogClient, SaveRequestSendsTheDocumentAndTakesTheResult)
{
    struct Case {
        const char* name;
        std::string reply;
        uint32_t expected;
    };
    const Case cases[] = {
        {"saved", std::string(4, '\0'), 0},
        {"invalid", std::string("\x03\x00\x00\x80", 4), 0x80000003u},
        {"refused setting", std::string("\x0E\x00\x00\x00", 4), 14},
        {"closed without answer", "", ECONNRESET},
        {"answer cut short", std::string("\x00\x00", 2), ECONNRESET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink.Clear();
        sink.SetReply(3, c.reply);
        EXPECT_EQ(SetLogSettings("<xmlroot/>"), c.expected);
        ASSERT_TRUE(sink.WaitFor(AnyMessage, 5000));
        const std::vector<Message> messages = sink.Messages();
        ASSERT_EQ(messages.size(), 1u);
        const Message& m = messages[0];
        EXPECT_EQ(m.header.messageType, NRVLOG_SAVE_SETTINGS);
        EXPECT_EQ(m.header.level, 0u);
        EXPECT_EQ(m.header.textLength, 10u);
        EXPECT_EQ(m.header.dataLength, 0u);
        EXPECT_EQ(m.bytes.substr(40), std::string("<xmlroot/>\0", 11));
    }
}

TEST_F(LogClient, RequestsWithoutTheServiceFail)
{
    sink.Stop();
    EXPECT_EQ(SetLogSettings("<xmlroot/>"), 111u);
    EXPECT_EQ(GetLogSettings(), "");
    EXPECT_EQ(GetLogConfig(), "");
    EXPECT_EQ(g_ulErrorCount.load(), 3u);
}

// Every record the callers made is either delivered or counted as lost.
// Marker records are sent until two in a row got through with nothing left
// to report, so that the last loss report has arrived too (a marker can
// itself be lost while the sink catches up on a busy machine).
void ExpectNothingVanished(CLogSink& sink, size_t calls, const std::string& prefix)
{
    ASSERT_TRUE(LogFlush(20000));
    int marks = 0, clean = 0;
    for (; marks < 20 && clean < 2; ++marks) {
        LogMsg(4, "%s mark %d", prefix.c_str(), marks);
        ASSERT_TRUE(LogFlush(5000));
        const bool arrived = g_ulErrorCount.load() == 0 &&
            sink.WaitForText("^" + prefix + " mark " + std::to_string(marks) + "$", 5000);
        clean = arrived ? clean + 1 : 0;
    }
    ASSERT_EQ(clean, 2);
    const std::vector<Message> records = sink.Records();
    size_t delivered = 0;
    for (const Message& m : records)
        if (m.complete && m.text.compare(0, prefix.size(), prefix) == 0)
            ++delivered;
    EXPECT_EQ(delivered + LostTotal(records), calls + marks);
}

TEST(LogClientStalled, StalledServiceDoesNotHoldCallersUp)
{
    // With the service stalled for long, the large record gives up after
    // its bounded wait; the small ones fit into the socket buffers.
    struct Case {
        const char* name;
        CLogSink::Mode mode;
        int backlog;
        bool stallOutlastsLargeRecord;
    };
    const Case cases[] = {
        {"never accepts", CLogSink::Mode::NoAccept, 1, false},
        {"never reads", CLogSink::Mode::NoRead, 128, true},
    };
    const std::string big = Pattern(300000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogSink sink(std::string(), c.backlog);
        LogFlush(5000);
        g_ulErrorCount = 0;
        sink.SetMode(c.mode);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 100; ++i)
            LogMsg(4, "stalled %d", i);
        Log(4, big.data(), big.size(), "stalled big");
        for (int i = 100; i < 200; ++i)
            LogMsg(4, "stalled %d", i);
        // A client that waited for the service would still be waiting.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

        if (c.stallOutlastsLargeRecord) {
            ASSERT_TRUE(LogFlush(10000));
        }
        sink.SetMode(CLogSink::Mode::Normal);
        ExpectNothingVanished(sink, 201, "stalled");
        if (c.stallOutlastsLargeRecord) {
            Message cut;
            ASSERT_TRUE(sink.WaitForText("^stalled big$", 0, &cut));
            EXPECT_FALSE(cut.complete);
        }
    }
}

// A service that takes a connection now and then and reads none: records
// get through, slowly, so the queue stays full. A record that finds it full
// is lost at once; the caller never waits for room.
TEST(LogClientStalled, FullQueueNeverHoldsTheCallerWhileRecordsTrickleThrough)
{
    CLogSink sink;
    LogFlush(5000);
    g_ulErrorCount = 0;
    sink.SetMode(CLogSink::Mode::Trickle);
    constexpr int kCalls = 10000;
    const auto start = std::chrono::steady_clock::now();
    int calls = 0;
    for (; calls < kCalls && std::chrono::steady_clock::now() - start < std::chrono::seconds(10); ++calls)
        LogMsg(4, "trickle %d", calls);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(calls, kCalls);
    EXPECT_LT(took, std::chrono::seconds(1));

    sink.SetMode(CLogSink::Mode::Normal);
    ExpectNothingVanished(sink, kCalls, "trickle");
    // Beyond the queue's few thousand, nearly all were counted at once.
    EXPECT_GE(LostTotal(sink.Records()), 5000u);
}

TEST_F(LogClient, ServiceClosingBeforeReadingCountsAsLost)
{
    sink.SetMode(CLogSink::Mode::CloseAtAccept);
    const std::string big = Pattern(300000);
    Log(2, big.data(), big.size(), "dropped");
    ASSERT_TRUE(LogFlush(5000));
    EXPECT_EQ(g_ulErrorCount.load(), 1u);

    sink.SetMode(CLogSink::Mode::Normal);
    LogMsg(2, "after");
    ASSERT_TRUE(sink.WaitForText("^1 messages lost$", 5000));
    const std::vector<Message> records = sink.Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].text, "after");
}

TEST(LogClientStalled, FullQueueCountsAsLost)
{
    CLogSink sink(std::string(), 1);
    LogFlush(5000);
    g_ulErrorCount = 0;
    sink.SetMode(CLogSink::Mode::NoAccept);
    constexpr int kCalls = 6000;
    for (int i = 0; i < kCalls; ++i)
        LogMsg(4, "burst %d", i);

    sink.SetMode(CLogSink::Mode::Normal);
    ExpectNothingVanished(sink, kCalls, "burst");
    // The queue holds a few thousand records, and they are delivered once
    // the service reads again; the rest were counted when they came.
    EXPECT_GE(LostTotal(sink.Records()), 1500u);
    EXPECT_LE(LostTotal(sink.Records()), static_cast<uint32_t>(kCalls));
}

TEST_F(LogClient, ForkedChildLogsWithItsOwnSender)
{
    for (int i = 0; i < 50; ++i)
        LogMsg(3, "queued %d", i);
#if defined(__SANITIZE_ADDRESS__)
    // This sanitizer's allocator is not fork-safe: a child can hang when
    // another thread was allocating at the moment of the fork. Fork only
    // once the sender and the sink are idle.
    ASSERT_TRUE(LogFlush(5000));
    ASSERT_TRUE(sink.WaitForCount(50, 5000));
#endif
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LogMsg(3, "child %d", static_cast<int>(getpid()));
        _exit(LogFlush(5000) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    LogMsg(3, "parent after");

    Message m;
    ASSERT_TRUE(sink.WaitForText("^child [0-9]+$", 5000, &m));
    EXPECT_EQ(m.header.processId, static_cast<uint32_t>(child));
    EXPECT_EQ(m.text, "child " + std::to_string(child));
    ASSERT_TRUE(sink.WaitForText("^parent after$", 5000));
    ASSERT_TRUE(LogFlush(5000));
    // The parent's queue is sent once, by the parent.
    const std::vector<Message> records = sink.Records();
    EXPECT_EQ(CountWithPrefix(records, "queued "), 50u);
    for (const Message& r : records) {
        if (r.text.compare(0, 7, "queued ") == 0) {
            EXPECT_EQ(r.header.processId, static_cast<uint32_t>(getpid()));
        }
    }
}

// Plug-ins compiled with the runtime. The bound one takes this program's
// (exported) log client, as components do inside the daemon; the own one
// keeps its runtime to itself, as the client library does.
using ModuleLogFunction = void (*)(int, unsigned long);

void OpenModule(const char* path, void** handle, ModuleLogFunction* log)
{
    *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(*handle, nullptr) << dlerror();
    *log = reinterpret_cast<ModuleLogFunction>(dlsym(*handle, "ModuleLog"));
    ASSERT_NE(*log, nullptr);
}

TEST_F(LogClient, UnloadingAnObjectWithItsOwnClientFlushesAndStopsItsSender)
{
    LogMsg(3, "host before");
    ASSERT_TRUE(LogFlush(5000));
    const int threads = CountThreads();

    void* module = nullptr;
    ModuleLogFunction moduleLog = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenModule(LOG_MODULE_OWN, &module, &moduleLog));
    moduleLog(50, 300000);
    EXPECT_GT(CountThreads(), threads);  // its own senders
    ASSERT_EQ(dlclose(module), 0);
    EXPECT_EQ(dlopen(LOG_MODULE_OWN, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(CountThreads(), threads);

    Message big;
    ASSERT_TRUE(sink.WaitForText("^module big$", 5000, &big));
    EXPECT_EQ(CountWithPrefix(sink.Records(), "module record "), 50u);
    EXPECT_TRUE(big.complete);
    EXPECT_EQ(big.data.size(), 300000u);

    LogMsg(3, "host after");
    EXPECT_TRUE(sink.WaitForText("^host after$", 5000));
}

TEST(LogClientStalled, UnloadingWhileTheServiceStallsEndsInBoundedTime)
{
    CLogSink sink(std::string(), 1);
    sink.SetMode(CLogSink::Mode::NoAccept);
    const int threads = CountThreads();
    void* module = nullptr;
    ModuleLogFunction moduleLog = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenModule(LOG_MODULE_OWN, &module, &moduleLog));
    moduleLog(200, 300000);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(dlclose(module), 0);
    // A few seconds for pending sends, then the sender is stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(CountThreads(), threads);
}

// Records that could not be delivered are reported when a process ends, or
// an object with a client of its own is unloaded, also when nothing is
// logged after them.
TEST_F(LogClient, LostRecordsAreReportedAtTheEnd)
{
    sink.Stop();
    const std::string go = sink.Root() + "/go", out = sink.Root() + "/helper.out";
    testsupport::CChildProcess helper;
    ASSERT_TRUE(helper.Start({LOG_EXIT_HELPER, "3", go}, {}, out));
    const pid_t helperPid = helper.Pid();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return testsupport::ReadFile(out).find("flushed, 3 lost") != std::string::npos; }, 10000));

    void* module = nullptr;
    ModuleLogFunction moduleLog = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenModule(LOG_MODULE_OWN, &module, &moduleLog));
    auto moduleFlush = reinterpret_cast<bool (*)(unsigned)>(dlsym(module, "ModuleFlush"));
    ASSERT_NE(moduleFlush, nullptr);
    moduleLog(4, 0);
    ASSERT_TRUE(moduleFlush(5000));

    ASSERT_TRUE(sink.Start());
    testsupport::WriteFile(go, "");
    EXPECT_EQ(helper.Wait(10000), 0);
    ASSERT_EQ(dlclose(module), 0);

    Message lost;
    ASSERT_TRUE(sink.WaitForText("^3 messages lost$", 5000, &lost));
    EXPECT_EQ(lost.header.processId, static_cast<uint32_t>(helperPid));
    EXPECT_EQ(lost.header.level, 0u);
    ASSERT_TRUE(sink.WaitForText("^4 messages lost$", 5000, &lost));
    EXPECT_EQ(lost.header.processId, static_cast<uint32_t>(getpid()));
}

TEST_F(LogClient, UnloadingAComponentLeavesTheHostSenderRunning)
{
    LogMsg(3, "host before");
    ASSERT_TRUE(LogFlush(5000));
    const int threads = CountThreads();

    void* module = nullptr;
    ModuleLogFunction moduleLog = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenModule(LOG_MODULE_BOUND, &module, &moduleLog));
    moduleLog(20, 0);
    EXPECT_EQ(CountThreads(), threads);  // no sender of its own
    ASSERT_EQ(dlclose(module), 0);
    EXPECT_EQ(dlopen(LOG_MODULE_BOUND, RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(CountThreads(), threads);  // the host's sender is still there

    LogMsg(3, "host after");
    ASSERT_TRUE(sink.WaitForText("^host after$", 5000));
    EXPECT_EQ(CountWithPrefix(sink.Records(), "module record "), 20u);
}

} // namespace
