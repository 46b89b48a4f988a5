// Record lines and dumps, byte for byte, and the levels each mode writes.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <regex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Log.h"
#include "LogDaemon.h"
#include "LogPipe.h"
#include "SerialSandbox.h"

namespace {

std::string Prefix(const std::string& tag, uint32_t thread = 0x5678)
{
    char ids[32];
    std::snprintf(ids, sizeof(ids), "{00001234:%08x}", thread);
    return "2023/11/14 1:13:20.123 " + std::string(ids) + " [" + tag + "] ";
}

std::string Bytes(size_t n)
{
    std::string data(n, '\0');
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<char>(i * 7 + (i >> 8));
    return data;
}

std::string Hex(unsigned char byte)
{
    const char digits[] = "0123456789ABCDEF";
    return std::string{digits[byte >> 4], digits[byte & 15]};
}

// Standard Base64 of the whole buffer, in one piece.
std::string Base64(const std::string& data)
{
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[(v >> shift) & 63];
    }
    if (i < data.size()) {
        const uint32_t v = (uint8_t(data[i]) << 16) | (i + 1 < data.size() ? uint8_t(data[i + 1]) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Rows of a dump: each starts with CR LF and two tabs.
std::string Rows(const std::string& text, size_t width)
{
    std::string rows;
    for (size_t i = 0; i < text.size(); i += width)
        rows += "\r\n\t\t" + text.substr(i, width);
    return rows;
}

std::string HexRows(const std::string& data)
{
    std::string rows;
    for (size_t i = 0; i < data.size(); ++i)
        rows += (i % 40 == 0 ? "\r\n\t\t" : " ") + Hex(static_cast<unsigned char>(data[i]));
    return rows;
}

// The hexadecimal dump of data up to the hex limit, after " <length>:".
std::string HexDump(const std::string& data)
{
    if (data.size() >= 40)
        return HexRows(data);
    std::string dump;
    for (char byte : data)
        dump += " " + Hex(static_cast<unsigned char>(byte));
    return dump;
}

struct RecordCase {
    const char* name;
    uint32_t level;
    std::string text;
    std::string data;
    std::string expected;  // what the log gains
};

TEST(LogdRecords, LinesAndDumpsAreExact)
{
    std::string counting40, thirtyNine;
    for (int i = 0; i < 40; ++i)
        counting40 += static_cast<char>(i);
    const std::string counting39 = counting40.substr(0, 39);
    for (char byte : counting39)
        thirtyNine += " " + Hex(static_cast<unsigned char>(byte));

    const std::string b2000 = Bytes(2000), b1024 = Bytes(1024), b1025 = Bytes(1025), b65536 = Bytes(65536);
    const std::vector<RecordCase> cases = {
        {"hex on the line", 0, "hello", "\x01\x02\x0A", Prefix("!!!") + "hello 3: 01 02 0A\r\n"},
        {"39 bytes stay on the line", 0, "t39", counting39, Prefix("!!!") + "t39 39:" + thirtyNine + "\r\n"},
        {"40 bytes make a row", 0, "t", counting40, Prefix("!!!") + "t 40:" + HexRows(counting40) + "\r\n"},
        {"hex up to the limit", 0, "k", b1024, Prefix("!!!") + "k 1024:" + HexRows(b1024) + "\r\n"},
        {"Base64 above it", 0, "k1", b1025, Prefix("!!!") + "k1 1025:" + Rows(Base64(b1025), 120) + "\r\n"},
        {"Base64 rows", 0, "b", b2000, Prefix("!!!") + "b 2000:" + Rows(Base64(b2000), 120) + "\r\n"},
        {"Base64 up to its limit", 0, "m", b65536, Prefix("!!!") + "m 65536:" + Rows(Base64(b65536), 120) + "\r\n"},
        {"above the Base64 limit", 0, "x", Bytes(65537), Prefix("!!!") + "x 65537:\r\n"},
        {"text mode: no dump", 4, "svc", Bytes(10), Prefix("SVR") + "svc 10:\r\n"},
        {"full by default", 1, "api", "\x05\x06", Prefix("API") + "api 2: 05 06\r\n"},
        {"port full by default", 2, "", "", Prefix("PRT") + "\r\n"},
        {"client", 3, "cli", "", Prefix("CLI") + "cli\r\n"},
        {"spooler", 5, "spl", "", Prefix("SPL") + "spl\r\n"},
        {"debug level", 999, "debug", "\x01", ""},
        {"unknown level", 7, "seven", "", ""},
        {"longest client text", 0, std::string(2047, 'w'), "", Prefix("!!!") + std::string(2047, 'w') + "\r\n"},
    };

    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    for (const RecordCase& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = daemon.ReadLog().size();
        ASSERT_TRUE(daemon.SendAndSettle(c.level, c.text, c.data));
        const std::string added = daemon.ReadLog().substr(before);
        const size_t settle = added.rfind(Prefix("!!!") + "settle ");
        ASSERT_NE(settle, std::string::npos);
        EXPECT_TRUE(added.substr(0, settle) == c.expected) << added.substr(0, std::min<size_t>(settle, 400));
    }
}

TEST(LogdRecords, TimesFollowTheSenderClockInLocalTime)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start({"TZ=JST-9"}));
    _NRVLOG_HEADER h = CLogDaemon::Header(NRVLOG_RECORD, 0, 4, 0);
    h.microseconds = 999999;
    CLogDaemon::Send(h, "late");
    ASSERT_TRUE(daemon.Settle());
    EXPECT_NE(daemon.ReadLog().find("2023/11/14 10:13:20.999 {00001234:00005678} [!!!] late\r\n"),
              std::string::npos);
}

struct ModeCase {
    const char* name;
    std::vector<std::vector<std::string>> settings;
    std::string expected;  // what a level-4 record "svc" with 3 bytes writes
};

TEST(LogdRecords, LevelsAreWrittenAsTheirModeSays)
{
    const std::string data = "\x0A\x0B\x0C";
    const std::vector<ModeCase> cases = {
        {"none", {{"Log.Server", "string", "None"}}, ""},
        {"text", {{"Log.Server", "string", "Text"}}, Prefix("SVR") + "svc 3:\r\n"},
        {"data", {{"Log.Server", "string", "Data"}}, Prefix("SVR") + " 3: 0A 0B 0C\r\n"},
        {"full", {{"Log.Server", "string", "Full"}}, Prefix("SVR") + "svc 3: 0A 0B 0C\r\n"},
        {"unknown mode means the default", {{"Log.Server", "string", "Loud"}}, Prefix("SVR") + "svc 3:\r\n"},
        {"logging on", {{"Log.Enable", "string", "True"}, {"Log.Server", "string", "Full"}},
         Prefix("SVR") + "svc 3: 0A 0B 0C\r\n"},
    };
    for (const ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CLogDaemon daemon;
        daemon.WriteSettings(c.settings);
        ASSERT_TRUE(daemon.Start());
        const size_t before = daemon.ReadLog().size();
        ASSERT_TRUE(daemon.SendAndSettle(4, "svc", data));
        const std::string added = daemon.ReadLog().substr(before);
        EXPECT_EQ(added.substr(0, added.find(Prefix("!!!") + "settle ")), c.expected);
    }
}

TEST(LogdRecords, DisabledLoggingWritesNoRecordAtAll)
{
    CLogDaemon daemon;
    daemon.WriteSettings({{"Log.Enable", "string", "False"}});
    ASSERT_TRUE(daemon.Start());
    CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 0, 8, 2), "critical", "\x01\x02");
    CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 4, 3, 0), "svc");
    EXPECT_EQ(daemon.Stop(), 0);
    const std::string log = daemon.ReadLog();
    EXPECT_NE(log.find("Log service stop"), std::string::npos);
    EXPECT_EQ(log.find("{00001234:00005678}"), std::string::npos);
}

TEST(LogdRecords, RecordsFromTheClientCarryItsProcessAndThread)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    LogMsg(4, "from the client %d", 7);
    const unsigned char data[] = {0xC0, 0xFF, 0xEE};
    Log(0, data, sizeof(data), "with data");
    ASSERT_TRUE(LogFlush(5000));
    ASSERT_TRUE(daemon.WaitForLog("with data"));
    char ids[32];
    std::snprintf(ids, sizeof(ids), "\\{%08x:%08x\\}", static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
    const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d{1,2}:\\d\\d:\\d\\d\\.\\d{3} ";
    const std::string log = daemon.ReadLog();
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + ids + " \\[SVR\\] from the client 7\r\n")));
    EXPECT_TRUE(std::regex_search(log, std::regex(stamp + ids + " \\[!!!\\] with data 3: C0 FF EE\r\n")));
}

TEST(LogdRecords, RecordsLostWhileTheServiceWasDownAreReported)
{
    CLogDaemon daemon;
    for (int i = 0; i < 3; ++i)
        LogMsg(4, "nobody listens %d", i);
    ASSERT_TRUE(LogFlush(5000));
    ASSERT_TRUE(daemon.Start());
    LogMsg(4, "back again");
    ASSERT_TRUE(daemon.WaitForLog("3 messages lost"));
    const std::string log = daemon.ReadLog();
    EXPECT_EQ(log.find("nobody listens"), std::string::npos);
    EXPECT_LT(log.find("[SVR] back again\r\n"), log.find("[!!!] 3 messages lost\r\n"));
}

TEST(LogdRecords, RecordsThatCannotBeWrittenAreReportedLater)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    // A directory where the log should be: nothing can be written.
    ASSERT_EQ(rename(daemon.LogPath().c_str(), (daemon.LogPath() + ".old").c_str()), 0);
    ASSERT_EQ(mkdir(daemon.LogPath().c_str(), 0755), 0);
    for (int i = 0; i < 3; ++i)
        CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 0, 4, 0), "lost");
    // Served in order: once this is answered the records were handled. Its
    // own settings line cannot be written either.
    EXPECT_FALSE(GetLogSettings().empty());
    ASSERT_EQ(rmdir(daemon.LogPath().c_str()), 0);

    ASSERT_TRUE(daemon.SendAndSettle(0, "writable again"));
    // The new log starts with the count of what was lost, then the record.
    const std::string log = daemon.ReadLog();
    const std::string lost = " Log Service Lost 4 messages\r\n";
    const size_t at = log.find(lost);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_TRUE(std::regex_match(log.substr(0, at),
                                 std::regex("\\d{4}/\\d\\d/\\d\\d \\d{1,2}:\\d\\d:\\d\\d\\.\\d{3}")));
    const std::string record = Prefix("!!!") + "writable again\r\n";
    EXPECT_EQ(log.substr(at + lost.size(), record.size()), record);
}

} // namespace

namespace {

// A record sent in two parts on a connection of its own; the rest goes when
// the test says so.
class SlowRecord {
public:
    SlowRecord(const std::string& text, const std::string& data) : m_text(text), m_data(data)
    {
        m_pipe.SetTimeout(5000);
    }
    bool SendFirst(size_t bytes)
    {
        m_first = bytes;
        const _NRVLOG_HEADER h = CLogDaemon::Header(NRVLOG_RECORD, 0, m_text.size(), m_data.size());
        return m_pipe.OpenPipe(0) && m_pipe.Write(&h, sizeof(h)) && m_pipe.Write(m_text.data(), m_text.size()) &&
               m_pipe.Write(m_data.data(), m_first);
    }
    // On a thread of its own: the service may not read it before others end.
    void SendRest()
    {
        m_rest = std::thread([this] {
            m_pipe.Write(m_data.data() + m_first, m_data.size() - m_first);
            m_pipe.Close();
        });
    }
    ~SlowRecord()
    {
        if (m_rest.joinable())
            m_rest.join();
    }

private:
    std::string m_text, m_data;
    size_t m_first = 0;
    CLogPipe m_pipe;
    std::thread m_rest;
};

} // namespace

// Lines too long to keep go into the log in parts; nothing else lands in the
// middle of them, and records that became whole meanwhile follow in order.
TEST(LogdRecords, LongLinesAreNeverInterleaved)
{
    CLogDaemon daemon;
    daemon.WriteSettings({{"Log.B64.Limit", "number", "4096"}});
    ASSERT_TRUE(daemon.Start());
    const std::string first = Bytes(600000), second = Bytes(500000);
    SlowRecord a("long a", first), b("long b", second);
    ASSERT_TRUE(a.SendFirst(300000));
    // Part of its line is in the log: the log is its until it ends.
    ASSERT_TRUE(daemon.WaitForLog(Prefix("!!!") + "long a 600000:"));
    for (int i = 0; i < 3; ++i)
        CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 0, 7, 0), "whole " + std::to_string(i));
    // Enough for a line too long to keep, little enough to be read whole
    // before it has to wait.
    ASSERT_TRUE(b.SendFirst(120000));
    usleep(100 * 1000);
    EXPECT_EQ(daemon.ReadLog().find("whole 0"), std::string::npos);
    b.SendRest();
    a.SendRest();
    ASSERT_TRUE(daemon.WaitForLog(Prefix("!!!") + "long b 500000:", 10000));
    ASSERT_TRUE(daemon.Settle());

    const std::string log = daemon.ReadLog();
    std::string expected = Prefix("!!!") + "long a 600000:" + Rows(Base64(first), 120) + "\r\n";
    for (int i = 0; i < 3; ++i)
        expected += Prefix("!!!") + "whole " + std::to_string(i) + "\r\n";
    expected += Prefix("!!!") + "long b 500000:" + Rows(Base64(second), 120) + "\r\n";
    const size_t at = log.find(Prefix("!!!") + "long a");
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(log.compare(at, expected.size(), expected) == 0) << log.substr(at, 300);
}

// On a full file system a line goes in whole or not at all; what did not
// fit is counted and reported once there is room again.
TEST(LogdRecords, AFullFileSystemLeavesNoTornLines)
{
    std::string why;
    if (!SerialSandbox::EnterPrivateMounts(&why))
        GTEST_SKIP() << "a small file system needs a private mount namespace: " << why;
    CLogDaemon daemon;
    const std::string small = daemon.Root() + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=256k,mode=755"), 0);
    // Room to free later.
    WriteFile(small + "/spare", std::string(64 * 1024, 's'));
    daemon.WriteSettings({{"Log.Path", "string", small}});
    daemon.SetLogDirectory(small);
    ASSERT_TRUE(daemon.Start());

    // Lines of about 2.7 KB, until well past the end of the room.
    constexpr int kRecords = 120;
    const std::string data = Bytes(2000);
    for (int i = 0; i < kRecords; ++i) {
        const std::string text = "fill " + std::to_string(i);
        CLogDaemon::Send(CLogDaemon::Header(NRVLOG_RECORD, 0, text.size(), data.size()), text, data);
    }
    // Answered once the records before it were handled; its own line is
    // short and may still fit.
    EXPECT_FALSE(GetLogSettings().empty());
    const std::string full = daemon.ReadLog();
    ASSERT_EQ(unlink((small + "/spare").c_str()), 0);
    ASSERT_TRUE(daemon.SendAndSettle(0, "room again"));
    const std::string log = daemon.ReadLog();
    ASSERT_EQ(log.compare(0, full.size(), full), 0);

    // Every line is whole: records in order up to where the room ended,
    // the count of those lost, the service's own lines, and the records
    // sent once there was room again.
    const std::string record = Prefix("!!!") + "fill ";
    const std::string dump = " 2000:" + Rows(Base64(data), 120) + "\r\n";
    const std::regex stamp("^\\d{4}/\\d\\d/\\d\\d \\d{1,2}:\\d\\d:\\d\\d\\.\\d{3} ");
    const std::regex lost("^\\d{4}/\\d\\d/\\d\\d \\d{1,2}:\\d\\d:\\d\\d\\.\\d{3} Log Service Lost (\\d+) messages\r\n");
    int written = 0, reported = 0;
    bool roomAgain = false;
    for (size_t at = 0; at < log.size();) {
        std::smatch m;
        const std::string rest = log.substr(at, 300);
        if (log.compare(at, record.size(), record) == 0) {
            const std::string whole = record + std::to_string(written) + dump;
            ASSERT_EQ(log.compare(at, whole.size(), whole), 0) << "torn line at " << at << ": " << rest;
            ASSERT_FALSE(roomAgain);
            at += whole.size();
            ++written;
        } else if (std::regex_search(rest, m, lost)) {
            reported += std::stoi(m[1]);
            at += static_cast<size_t>(m.length(0));
        } else {
            const size_t end = log.find("\r\n", at);
            ASSERT_NE(end, std::string::npos) << "torn line at " << at << ": " << rest;
            const std::string line = log.substr(at, end - at);
            const bool own = std::regex_search(line, stamp) &&
                             (line.find("Log service started") != std::string::npos ||
                              line.find("veltralogd       : ") != std::string::npos ||
                              line.find("\t\tSystem:") != std::string::npos ||
                              line.find("[LOG] Read Properties") != std::string::npos);
            const bool after = line == Prefix("!!!") + "room again" || line == Prefix("!!!") + "settle 1";
            ASSERT_TRUE(own || after) << "torn line at " << at << ": " << rest;
            roomAgain = roomAgain || after;
            at = end + 2;
        }
    }
    EXPECT_GT(written, 10);
    EXPECT_LT(written, kRecords);
    EXPECT_TRUE(roomAgain);
    EXPECT_EQ(reported, kRecords - written);
    daemon.Stop();
    umount2(small.c_str(), MNT_DETACH);
}

// A save that had to wait for the log while its sender gave up changes
// nothing: the sender has reported a failure.
TEST(LogdRecords, ASaveWhoseSenderGaveUpChangesNothing)
{
    CLogDaemon daemon;
    daemon.WriteSettings({{"Log.B64.Limit", "number", "4096"}});
    ASSERT_TRUE(daemon.Start());
    SlowRecord holder("long a", Bytes(600000));
    ASSERT_TRUE(holder.SendFirst(300000));
    ASSERT_TRUE(daemon.WaitForLog(Prefix("!!!") + "long a 600000:"));
    {
        const std::string document = "<xmlroot><property id=\"Log.Size\" type=\"number\" value=\"7\"/></xmlroot>";
        const _NRVLOG_HEADER h = CLogDaemon::Header(NRVLOG_SAVE_SETTINGS, 0, document.size(), 0);
        CLogPipe pipe;
        pipe.SetTimeout(5000);
        ASSERT_TRUE(pipe.OpenPipe(0) && pipe.Write(&h, sizeof(h)) && pipe.Write(document.c_str(), document.size() + 1));
    }
    usleep(100 * 1000);
    holder.SendRest();
    ASSERT_TRUE(daemon.Settle());
    EXPECT_NE(daemon.ReadLog().find("[LOG] Save Properties - sender gone, nothing changed\r\n"), std::string::npos);
    EXPECT_NE(GetLogSettings().find("id=\"Log.Size\" type=\"number\" value=\"5\""), std::string::npos);
}

// Senders on threads of their own, each sending its records one connection
// after the other as the client does: however many send at once, the
// records of each are written in the order it sent them, every line whole
// and nothing inside it.
TEST(LogdRecords, RecordsOfEachSenderAreWrittenWholeAndInOrder)
{
    struct Case {
        int senders;
        int each;
    };
    const Case cases[] = {{1, 400}, {8, 150}, {64, 30}};
    CLogDaemon daemon;
    daemon.WriteSettings({{"Log.Size", "number", "256"}});  // one file for all
    ASSERT_TRUE(daemon.Start());
    // Some records on one line, some with rows of data.
    const auto text = [](int senders, int s, int i) {
        return "order " + std::to_string(senders) + "/" + std::to_string(s) + " " + std::to_string(i);
    };
    const auto data = [](int i) { return Bytes(static_cast<size_t>(i * 37 % 160)); };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.senders) + " senders");
        std::vector<std::thread> threads;
        for (int s = 0; s < c.senders; ++s)
            threads.emplace_back([&, s] {
                for (int i = 0; i < c.each; ++i) {
                    const std::string t = text(c.senders, s, i), d = data(i);
                    _NRVLOG_HEADER h = CLogDaemon::Header(NRVLOG_RECORD, 0, t.size(), d.size());
                    h.threadId = 0x1000u + static_cast<uint32_t>(s);
                    CLogDaemon::Send(h, t, d);
                }
            });
        for (std::thread& t : threads)
            t.join();
        ASSERT_TRUE(daemon.Settle());

        const std::string log = daemon.ReadLog();
        EXPECT_EQ(log.find("Lost"), std::string::npos);
        for (int s = 0; s < c.senders; ++s) {
            size_t at = 0;
            for (int i = 0; i < c.each; ++i) {
                const std::string d = data(i);
                std::string line = "\n" + Prefix("!!!", 0x1000u + static_cast<uint32_t>(s)) + text(c.senders, s, i);
                if (!d.empty())
                    line += " " + std::to_string(d.size()) + ":" + HexDump(d);
                line += "\r\n";
                const size_t found = log.find(line, at);
                ASSERT_NE(found, std::string::npos) << "sender " << s << " record " << i << " missing, torn or early";
                at = found + line.size() - 1;
            }
        }
    }
}
