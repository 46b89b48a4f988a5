// The service as a program: command line, start and stop, one instance,
// daemon mode, and what it does with bad or slow senders.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Log.h"
#include "LogDaemon.h"
#include "LogPipe.h"
#include "Paths.h"
#include "Wait.h"

namespace {

// Regex piece for the time stamp that opens a log line. The hour may have one or two digits, so
// 9:07:03.120 matches as well as 19:07:03.120, and the closing space lets callers append the
// line's text directly.
const char kStamp[] = "\\d{4}/\\d\\d/\\d\\d \\d{1,2}:\\d\\d:\\d\\d\\.\\d{3} ";

TEST(LogdService, CommandLine)
{
    struct Case {
        const char* argument;
        int status;
        const char* output;  // start of the standard output
    };
    const Case cases[] = {
        {"-v", 0, "2.0.10.0\n"},
        {"/V", 0, "2.0.10.0\n"},
        {"-V", 0, "2.0.10.0\n"},
        {"-x", 255, "\nUsage: "},
        {"debug", 255, "\nUsage: "},
    };
    CLogDaemon daemon;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        std::string out;
        EXPECT_EQ(daemon.Run({c.argument}, &out), c.status);
        EXPECT_EQ(out.compare(0, std::strlen(c.output), c.output), 0) << out;
        if (c.status == 255) {
            EXPECT_NE(out.find("  Options:\n      -debug\tDebug Veltra Log Daemon\n"
                               "      -v\tDispaly Veltra Log Daemon verison\n"),
                      std::string::npos);
        }
    }
    EXPECT_FALSE(FileExists(daemon.LogPath()));
}

TEST(LogdService, StartWritesItsOwnLines)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    utsname system;
    ASSERT_EQ(uname(&system), 0);
    const std::string stamp = kStamp;
    // The dots and plus signs of the kernel release are escaped because they have a meaning of
    // their own in a regex: 6.1.0+ becomes 6\.1\.0\+. The memory size is left open as \d+MB. With
    // a $ at the end but no ^ in front, these lines must close the log, whatever stands before
    // them.
    const std::regex start(stamp + "Log service started\r\n" + stamp + "veltralogd       : 2, 0, 10, 0\r\n" +
                           stamp + "\t\tSystem:" + system.sysname + " " + std::regex_replace(system.release, std::regex("[.+]"), "\\$&") +
                           " " + system.machine + " \\d+MB\r\n$");
    EXPECT_TRUE(std::regex_search(daemon.ReadLog(), start)) << daemon.ReadLog();

    struct stat st;
    ASSERT_EQ(stat(daemon.LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat((daemon.DataDirectory() + "/veltra.logsettings").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(VeltraPaths::LogSocket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // On Linux a client needs write permission on the socket file to connect, so 0777 is what lets
    // processes of any user log.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
}

TEST(LogdService, StopsInOrderOnSignals)
{
    const std::pair<int, const char*> signals[] = {
        {SIGHUP, "Received SIGHUP signal."},
        {SIGINT, "Received SIGINT signal."},
        {SIGQUIT, "Received SIGQUIT signal."},
        {SIGTERM, "Received SIGTERM signal."},
    };
    // The same helper is started anew for each signal, so the rounds after the first also show
    // that a stop leaves nothing behind that blocks a new start.
    CLogDaemon daemon;
    for (const auto& s : signals) {
        SCOPED_TRACE(s.second);
        ASSERT_TRUE(daemon.Start());  // the previous instance let go of the lock
        const size_t before = daemon.ReadLog().size();
        EXPECT_EQ(daemon.Stop(s.first), 0);
        const std::string added = daemon.ReadLog().substr(before);
        // The pattern runs from ^ to $, so the stop adds the signal's line and then the stop line,
        // in this order and with nothing between them. A line written after the stop line would
        // fail as well.
        EXPECT_TRUE(std::regex_search(added, std::regex(std::string("^") + kStamp + s.second + "\r\n" + kStamp +
                                                        "Log service stop\r\n$")))
            << added;
        EXPECT_FALSE(FileExists(VeltraPaths::LogSocket()));
    }
}

TEST(LogdService, SecondInstanceLeavesTheFirstAlone)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    const std::string before = daemon.ReadLog();
    EXPECT_EQ(daemon.Run({"-debug"}), 1);
    EXPECT_EQ(daemon.Run({}), 1);  // in the background too, the start reports the failure
    EXPECT_EQ(daemon.ReadLog(), before);
    ASSERT_TRUE(daemon.SendAndSettle(4, "still served"));
    EXPECT_NE(daemon.ReadLog().find("[SVR] still served\r\n"), std::string::npos);
}

TEST(LogdService, RunsInTheBackground)
{
    CLogDaemon daemon;
    ASSERT_EQ(daemon.Run({}), 0);  // once the service serves
    ASSERT_TRUE(daemon.SendAndSettle(4, "to the background service"));
    // Run has already returned, so the process ID comes from whoever holds the lock file.
    const pid_t pid = LockHolder(VeltraPaths::LogDaemonLockFile());
    // kill with 0 would signal the test's own process group, and with -1 every process it may
    // signal, so a failed lookup must end the test here.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    bool gone = false;
    for (int i = 0; i < 1000 && !gone; ++i) {
        // Signal 0 sends nothing and just tests whether the process exists. 1000 rounds of 10 ms
        // give it about 10 s to go.
        gone = kill(pid, 0) != 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(FileExists(VeltraPaths::LogSocket()));
    EXPECT_NE(daemon.ReadLog().find("Log service stop\r\n"), std::string::npos);
}

// Raw bytes on one connection, closed at once.
void SendBytes(const std::string& bytes)
{
    CLogPipe pipe;
    pipe.SetTimeout(5000);
    if (pipe.OpenPipe(0))
        pipe.Write(bytes.data(), bytes.size());
}

std::string Raw(const _NRVLOG_HEADER& h)
{
    return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

TEST(LogdService, MalformedMessagesAreRejected)
{
    // Each header starts as the same plain record and gets one bad field, so an error can be
    // traced to that field. No text or data follows it: the refusal must come from the header
    // check itself.
    _NRVLOG_HEADER longText = CLogDaemon::Header(NRVLOG_RECORD, 0, 0, 0);
    longText.textLength = 0xFFFFFFFFu;
    _NRVLOG_HEADER farFuture = CLogDaemon::Header(NRVLOG_RECORD, 0, 0, 0);
    // A year this far ahead does not fit the int year of struct tm, so the time cannot be turned
    // into a stamp.
    farFuture.seconds = LLONG_MAX;
    _NRVLOG_HEADER badMicros = CLogDaemon::Header(NRVLOG_RECORD, 0, 0, 0);
    badMicros.microseconds = -1;
    _NRVLOG_HEADER hugeData = CLogDaemon::Header(NRVLOG_RECORD, 0, 0, 0);
    hugeData.dataLength = 0xFFFFFFFFu;
    // Pairs of the bytes sent and the log text expected for them. The first sends 20 bytes, half
    // of a 40-byte header, and the count in the message shows how far the service read.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(20, 'h'), "Log service error: ReadFile failure 20 of 40 bytes read"},
        {Raw(CLogDaemon::Header(9, 0, 0, 0)), "Log service error: Unexpected message type"},
        {Raw(longText), "Log service error: Invalid message header"},
        {Raw(farFuture), "Log service error: Invalid message header"},
        {Raw(badMicros), "Log service error: Invalid message header"},
        {Raw(hugeData), "Log service error: Invalid message header"},
    };
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        const size_t before = daemon.ReadLog().size();
        SendBytes(c.first);
        ASSERT_TRUE(daemon.Settle());  // and the service still serves
        EXPECT_TRUE(std::regex_search(daemon.ReadLog().substr(before),
                                      std::regex(std::string("^") + kStamp + c.second + "\r\n")));
    }
}

size_t Count(const std::string& text, const std::string& what)
{
    // Counts without overlap, as each search resumes behind the last hit: aa is found twice in
    // aaaa, not three times. The searched text must not be empty, or the search would stay at one
    // place forever.
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Connections that never send are read beside the others, each given its
// time from its accept: records behind them are written at once, however
// many there are.
TEST(LogdService, SilentSendersDoNotHoldOthersUp)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    constexpr int kSilent = 600;
    std::vector<std::unique_ptr<CLogPipe>> silent;
    for (int i = 0; i < kSilent; ++i) {
        silent.push_back(std::make_unique<CLogPipe>());
        ASSERT_TRUE(silent.back()->OpenPipe(0)) << i;
    }

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 5; ++i)
        LogMsg(4, "behind silent senders %d", i);
    ASSERT_TRUE(daemon.WaitForLog("[SVR] behind silent senders 4\r\n", 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // The silent ones end after their idle time, all of them about at once.
    const std::string timedOut = "Log service error: ReadFile failure 110\r\n";
    EXPECT_TRUE(testsupport::Eventually([&] { return Count(daemon.ReadLog(), timedOut) == kSilent; }, 10000));
    // If the time-outs ran one after another, even 100 ms each would add up to 60 s; staying under
    // 6 s shows that they run side by side.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    const std::string log = daemon.ReadLog();
    EXPECT_LT(log.find("behind silent senders 4"), log.find(timedOut));
}

TEST(LogdService, RecordsSentWhileTheServiceIsBusyAreNotLost)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    // While the service cannot accept, senders queue in its backlog, as
    // long as the system allows; their non-blocking connects succeed and
    // their records wait there.
    ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
    // The leading 0 makes a missing or empty file read as 0 instead of making stoi throw. A 4096
    // in the file becomes 04096, which is still read as decimal, and min caps it at 1000.
    const int kSenders = std::min(1000, std::stoi("0" + ReadFile("/proc/sys/net/core/somaxconn")));
    int connected = 0;
    for (int i = 0; i < kSenders; ++i) {
        CLogPipe pipe;
        const std::string text = "queued " + std::to_string(i);
        const _NRVLOG_HEADER h = CLogDaemon::Header(NRVLOG_RECORD, 0, text.size(), 0);
        if (pipe.OpenPipe(1) && pipe.Write(&h, sizeof(h)) && pipe.Write(text.data(), text.size()))
            ++connected;
    }
    ASSERT_EQ(kill(daemon.Pid(), SIGCONT), 0);
    EXPECT_EQ(connected, kSenders);
    ASSERT_TRUE(daemon.Settle());
    const std::string log = daemon.ReadLog();
    int written = 0;
    // The line end in the search text keeps queued 1 from matching queued 10.
    for (int i = 0; i < kSenders; ++i)
        written += log.find("[!!!] queued " + std::to_string(i) + "\r\n") != std::string::npos;
    EXPECT_EQ(written, kSenders);
}

// Processes that log bursts through the client at once, more than the
// listen backlog holds: the senders wait for room instead of losing records,
// and each process's records are written in the order it logged them.
TEST(LogdService, BurstsOfManyProcessesArriveWholeAndInOrder)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A load test: in a sanitizer build the instrumented service, not its
    // design, decides whether it keeps up with the senders' waits.
    GTEST_SKIP() << "a load test; not meaningful in a sanitizer build";
#endif
    CLogDaemon daemon;
    daemon.WriteSettings({{"Log.Size", "number", "256"}});  // one file for all
    ASSERT_TRUE(daemon.Start());
    constexpr int kProcesses = 32;
    constexpr int kEach = 400;
    const std::string data(1500, 'd');  // dumped: the service is the slower side
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Each record waits at most 20000 times 100 microseconds, about 2 s, for the queue to
            // shrink and is then logged anyway.
            for (int i = 0; i < kEach; ++i) {
                // Holding back only short of the client's own queue limit.
                for (int wait = 0; wait < 20000 && g_ulThreadCount.load() >= 3500; ++wait)
                    usleep(100);
                Log(0, data.data(), data.size(), "burst %d %d", p, i);
            }
            // _exit skips destructors and exit handlers, which in the child would act on the
            // parent's daemon and test state. Status 0 means that the queue was emptied within 60
            // s and no error was counted.
            _exit(LogFlush(60000) && g_ulErrorCount.load() == 0 ? 0 : 1);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_TRUE(daemon.Settle());
    const std::string log = daemon.ReadLog();
    EXPECT_EQ(log.find("lost"), std::string::npos);
    std::vector<int> next(kProcesses, 0);
    int outOfOrder = 0;
    const std::string marker = "[!!!] burst ";
    for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
        int p = -1, i = -1;
        if (std::sscanf(log.c_str() + at + marker.size(), "%d %d", &p, &i) != 2 || p < 0 || p >= kProcesses)
            continue;
        // A gap counts once: if record 7 comes when 5 was due, one is added and 8 is due next. A
        // count of zero together with a final 400 for each process proves that records 0 to 399
        // each came once and in order.
        outOfOrder += i != next[p];
        next[p] = i + 1;
    }
    EXPECT_EQ(outOfOrder, 0);
    for (int p = 0; p < kProcesses; ++p)
        EXPECT_EQ(next[p], kEach) << "process " << p;
}

TEST(LogdService, SymlinkAtTheLogPathIsNotFollowed)
{
    {
        SCOPED_TRACE("in the configured directory");
        CLogDaemon daemon;
        const std::string custom = daemon.Root() + "/custom", target = daemon.Root() + "/target";
        mkdir(custom.c_str(), 0755);
        WriteFile(target, "untouched\n");
        // The link bears the log file's own name, so a plain open for writing would go through it
        // into target.
        ASSERT_EQ(symlink(target.c_str(), (custom + "/veltra.log").c_str()), 0);
        daemon.WriteSettings({{"Log.Path", "string", custom}});
        ASSERT_TRUE(daemon.Start());  // in the default directory instead
        ASSERT_TRUE(daemon.SendAndSettle(0, "not through the link"));
        EXPECT_EQ(ReadFile(target), "untouched\n");
        EXPECT_NE(daemon.ReadLog().find("not through the link"), std::string::npos);
    }
    {
        SCOPED_TRACE("in the default directory");
        CLogDaemon daemon;
        const std::string target = daemon.Root() + "/target";
        WriteFile(target, "untouched\n");
        ASSERT_EQ(symlink(target.c_str(), daemon.LogPath().c_str()), 0);
        // Above there was another directory to fall back on; here the default one itself is
        // blocked, so the start has to fail.
        EXPECT_EQ(daemon.Run({"-debug"}), 1);  // no log file to write: no start
        EXPECT_EQ(ReadFile(target), "untouched\n");
        EXPECT_FALSE(FileExists(VeltraPaths::LogSocket()));
    }
}

} // namespace
