// Rotation at the size limit into numbered backups, with and without gzip,
// and with a gzip that fails or takes its time.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Log.h"
#include "LogDaemon.h"
#include "Wait.h"

namespace {

constexpr size_t kLimit = 1048576;  // Log.Size 1

bool IsCompressed(const std::string& content)
{
    return content.size() >= 2 && content[0] == '\x1f' && content[1] == '\x8b';
}

std::string Gunzip(const std::string& path)
{
    std::string out;
    RunProgram({"/bin/sh", "-c", "exec gzip -dc < \"$0\"", path}, {}, &out);
    return out;
}

// A gzip of our own, first on PATH.
std::string StubGzip(const CLogDaemon& daemon, const std::string& script)
{
    const std::string bin = daemon.Root() + "/bin";
    mkdir(bin.c_str(), 0755);
    WriteFile(bin + "/gzip", "#!/bin/sh\n" + script + "\n");
    chmod((bin + "/gzip").c_str(), 0755);
    return "PATH=" + bin + ":" + std::getenv("PATH");
}

bool WaitFor(const std::function<bool()>& done, unsigned ms)
{
    return testsupport::Eventually(done, static_cast<int>(ms), 10);
}

// Fills the log to just over its limit with records that are each written
// whole; returns the log as it stands then. A long record goes into the log
// in parts as its bytes arrive, so its first part shows before the rest: the
// log is taken only once the record's line has ended.
std::string FillLog(CLogDaemon& daemon)
{
    const std::string data(60000, '\x5A');
    std::string log;
    for (int i = 0; i < 40; ++i) {
        if (log.size() > kLimit)
            return log;
        const std::string text = "fill " + std::to_string(i);
        CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 0, text.size(), data.size()), text, data);
        const std::string prefix = "] " + text + " 60000:";
        const bool whole = WaitFor(
            [&] {
                log = daemon.ReadLog();
                const size_t at = log.find(prefix);
                return at != std::string::npos && log.size() >= 2 && log.compare(log.size() - 2, 2, "\r\n") == 0;
            },
            30000);
        if (!whole) {
            ADD_FAILURE() << "the record \"" << text << "\" was not written whole; the log has " << log.size()
                          << " bytes";
            break;
        }
    }
    return std::string();
}

struct RotationCase {
    const char* name;
    bool compressionOff;
    const char* gzipScript;  // a stub gzip, or null for the real one
    bool staleCompressedFile;
    bool compressed;         // what backup 1 ends up as
};

TEST(LogdRotation, RotatesIntoNumberedBackups)
{
    const RotationCase cases[] = {
        {"gzip", false, nullptr, false, true},
        {"compression off", true, nullptr, false, false},
        {"gzip fails", false, "exit 1", false, false},
        {"gzip writes nothing", false, "exit 0", false, false},
        {"stale compressed file", false, nullptr, true, true},
    };
    for (const RotationCase& c : cases) {
        SCOPED_TRACE(c.name);
        CLogDaemon daemon;
        std::vector<std::vector<std::string>> settings = {{"Log.Size", "number", "1"}, {"Log.Count", "number", "3"}};
        if (c.compressionOff)
            settings.push_back({"Log.Compression", "string", "False"});
        daemon.WriteSettings(settings);
        WriteFile(daemon.Backup(1), "first backup\n");
        WriteFile(daemon.Backup(2), "second backup\n");
        WriteFile(daemon.Backup(3), "third backup\n");
        if (c.staleCompressedFile)
            WriteFile(daemon.Backup(1) + ".gz", "stale");
        std::vector<std::string> env;
        if (c.gzipScript != nullptr)
            env.push_back(StubGzip(daemon, c.gzipScript));
        ASSERT_TRUE(daemon.Start(env));

        const std::string old = FillLog(daemon);
        ASSERT_GT(old.size(), kLimit);
        CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 0, 14, 0), "after rotation");
        ASSERT_TRUE(daemon.WaitForLog("after rotation", 30000));
        // gzip works on in the background; what it leaves shows when it ends.
        ASSERT_TRUE(WaitFor([&] { return !FileExists(daemon.Backup(1) + ".gz") &&
                                         IsCompressed(ReadFile(daemon.Backup(1))) == c.compressed; },
                            30000));

        EXPECT_EQ(daemon.ReadLog(), "2023/11/14 1:13:20.123 {00001234:00005678} [!!!] after rotation\r\n");
        const std::string backup = ReadFile(daemon.Backup(1));
        EXPECT_TRUE((c.compressed ? Gunzip(daemon.Backup(1)) : backup) == old);
        EXPECT_EQ(ReadFile(daemon.Backup(2)), "first backup\n");
        EXPECT_EQ(ReadFile(daemon.Backup(3)), "second backup\n");
        EXPECT_FALSE(FileExists(daemon.Backup(4)));
        EXPECT_EQ(daemon.Stop(), 0);
    }
}

TEST(LogdRotation, RecordsAreServedWhileGzipRuns)
{
    CLogDaemon daemon;
    daemon.WriteSettings({{"Log.Size", "number", "1"}, {"Log.Count", "number", "1"}});
    const std::string real = "PATH=" + std::string(std::getenv("PATH"));
    ASSERT_TRUE(daemon.Start({StubGzip(daemon, "sleep 3; exec env " + real + " gzip \"$@\"")}));
    const std::string old = FillLog(daemon);
    ASSERT_GT(old.size(), kLimit);

    // Each of these is written while gzip still works on the backup.
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(daemon.SendAndSettle(0, "during gzip " + std::to_string(i)));
    EXPECT_FALSE(IsCompressed(ReadFile(daemon.Backup(1))));

    ASSERT_TRUE(WaitFor([&] { return IsCompressed(ReadFile(daemon.Backup(1))); }, 10000));
    EXPECT_TRUE(Gunzip(daemon.Backup(1)) == old);
    EXPECT_NE(daemon.ReadLog().find("during gzip 9\r\n"), std::string::npos);
}

} // namespace

namespace {

// A slow gzip that notes when two of it ever run at once.
std::string SlowGzip(const CLogDaemon& daemon, unsigned seconds)
{
    const std::string& root = daemon.Root();
    return StubGzip(daemon, "mkdir '" + root + "/gzip.running' 2>/dev/null || echo overlap >> '" + root +
                                "/gzip.overlap'\n"
                                "sleep " + std::to_string(seconds) + "\n"
                                "env PATH='" + std::getenv("PATH") + "' gzip \"$@\"\n"
                                "status=$?\n"
                                "rmdir '" + root + "/gzip.running'\n"
                                "exit $status");
}

// Starts the service with a slow gzip, fills the log past its limit and has
// it rotated: the log as it was then, or empty when that failed.
std::string RotateWithSlowGzip(CLogDaemon& daemon, const std::string& count, unsigned seconds)
{
    daemon.WriteSettings({{"Log.Size", "number", "1"}, {"Log.Count", "number", count}});
    if (!daemon.Start({SlowGzip(daemon, seconds)}))
        return std::string();
    const std::string old = FillLog(daemon);
    if (old.size() <= kLimit || !daemon.SendAndSettle(0, "rotated"))
        return std::string();
    return old;
}

} // namespace

// The log is rotated at its limit also while an earlier backup is still
// being compressed; compressions run one at a time, in turn.
TEST(LogdRotation, RotationGoesOnWhileGzipRuns)
{
    CLogDaemon daemon;
    const std::string first = RotateWithSlowGzip(daemon, "3", 3);
    ASSERT_GT(first.size(), kLimit);
    const std::string second = FillLog(daemon);
    ASSERT_GT(second.size(), kLimit);
    CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 0, 15, 0), "second rotation");
    ASSERT_TRUE(daemon.WaitForLog("second rotation"));
    // Rotated at once, while the first gzip still runs.
    const std::string log = daemon.ReadLog();
    EXPECT_TRUE(log == "2023/11/14 1:13:20.123 {00001234:00005678} [!!!] second rotation\r\n") << log.size();
    EXPECT_TRUE(FileExists(daemon.Root() + "/gzip.running"));
    EXPECT_TRUE(ReadFile(daemon.Backup(1)) == second);

    // Each backup is compressed in the end, wherever rotation moved it.
    ASSERT_TRUE(WaitFor([&] { return IsCompressed(ReadFile(daemon.Backup(1))) &&
                                     IsCompressed(ReadFile(daemon.Backup(2))); },
                        20000));
    EXPECT_TRUE(Gunzip(daemon.Backup(1)) == second);
    EXPECT_TRUE(Gunzip(daemon.Backup(2)) == first);
    EXPECT_FALSE(FileExists(daemon.Backup(3)));
    EXPECT_FALSE(FileExists(daemon.Root() + "/gzip.overlap"));
    EXPECT_TRUE(WaitFor([&] { return !FileExists(daemon.Backup(1) + ".gz"); }, 5000));
}

// A save while gzip runs is answered at once with what was done; the
// backup is compressed all the same, wherever the save moved it.
TEST(LogdRotation, SavesDuringGzipAreAnsweredAtOnce)
{
    struct Case {
        const char* name;
        bool moveDirectory;
        const char* count;
    };
    const Case cases[] = {
        {"more backups", false, "3"},
        {"another directory", true, "2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogDaemon daemon;
        const std::string old = RotateWithSlowGzip(daemon, "2", 4);
        ASSERT_GT(old.size(), kLimit);
        ASSERT_TRUE(WaitFor([&] { return FileExists(daemon.Root() + "/gzip.running"); }, 5000));

        std::string document = "<xmlroot><property id=\"Log.Count\" type=\"number\" value=\"" + std::string(c.count) + "\"/>";
        const std::string target = daemon.Root() + "/target";
        if (c.moveDirectory) {
            mkdir(target.c_str(), 0755);
            document += "<property id=\"Log.Path\" type=\"string\" value=\"" + target + "\"/>";
        }
        document += "</xmlroot>";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(SetLogSettings(document), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_TRUE(FileExists(daemon.Root() + "/gzip.running"));  // the answer did not wait for it
        EXPECT_NE(GetLogSettings().find("id=\"Log.Count\" type=\"number\" value=\"" + std::string(c.count) + "\""),
                  std::string::npos);
        const std::string directory = c.moveDirectory ? target : daemon.DataDirectory();
        daemon.SetLogDirectory(directory);
        EXPECT_NE(daemon.ReadLog().find("[LOG] Save Properties - successfully set\r\n"), std::string::npos);

        const std::string backup = directory + "/veltra1.bak";
        ASSERT_TRUE(WaitFor([&] { return IsCompressed(ReadFile(backup)); }, 15000));
        EXPECT_TRUE(Gunzip(backup) == old);
        EXPECT_TRUE(WaitFor([&] { return !FileExists(daemon.Backup(1) + ".gz") && !FileExists(backup + ".gz"); }, 5000));
        ASSERT_TRUE(daemon.SendAndSettle(0, "after the save"));
    }
}
