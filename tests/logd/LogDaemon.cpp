/*
 * Drives one service process per object, inside a temporary root that the constructor also exports
 * through the environment, so the service and the client pipe used here resolve the same paths.
 * Start and Stop control the process, while Send writes to it over the socket. Results are mostly
 * observed by reading the log file again from the start, since a record gets no reply. Settle
 * turns that into a synchronisation point by waiting for a numbered marker.
 */
#include "LogDaemon.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "LogPipe.h"
#include "Wait.h"

CLogDaemon::CLogDaemon()
{
    chmod(Root().c_str(), 0755);
    setenv("VELTRA_ROOT", Root().c_str(), 1);
    setenv("TZ", "UTC", 1);
    // Applies the new TZ to this process at once; setenv alone does not promise that for every
    // time function.
    tzset();
    std::filesystem::create_directories(DataDirectory());
}

CLogDaemon::~CLogDaemon()
{
    // A service still running ends in order, so that a sanitizer build
    // checks its end too; whatever a sanitizer reported fails the test.
    Stop(SIGTERM);
    const std::string output = ReadFile(Root() + "/veltralogd.out");
    if (output.find("Sanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos) {
        std::fprintf(stderr, "veltralogd reported:\n%s\n", output.c_str());
        std::abort();
    }
}

std::string CLogDaemon::DataDirectory() const
{
    return Root() + "/var/norva/veltra";
}

std::string CLogDaemon::LogPath() const
{
    return (m_logDirectory.empty() ? DataDirectory() : m_logDirectory) + "/veltra.log";
}

std::string CLogDaemon::Backup(unsigned n) const
{
    return DataDirectory() + "/veltra" + std::to_string(n) + ".bak";
}

void CLogDaemon::WriteSettings(const std::vector<std::vector<std::string>>& properties) const
{
    std::string xml = "<xmlroot>\n";
    // Each entry must hold at least three strings, and they go in unescaped, so a value has to be
    // valid inside an XML attribute already.
    for (const std::vector<std::string>& p : properties)
        xml += "\t<property id=\"" + p[0] + "\" type=\"" + p[1] + "\" value=\"" + p[2] + "\" />\n";
    xml += "</xmlroot>\n";
    WriteFile(DataDirectory() + "/veltra.logsettings", xml);
}

bool CLogDaemon::Start(const std::vector<std::string>& extraEnvironment)
{
    // The log may hold start lines of an earlier run, so only text past this size counts: with 900
    // bytes logged, the search begins at offset 900.
    const size_t logged = ReadLog().size();
    if (!m_service.Start({VELTRALOGD, "-debug"}, extraEnvironment, Root() + "/veltralogd.out"))
        return false;
    // Serving once its start lines are written; one that ended never will.
    auto serving = [&] {
        const std::string log = ReadLog();
        return log.size() > logged && log.find("\t\tSystem:", logged) != std::string::npos;
    };
    // An early exit ends the wait too, so a failed start need not take the full ten seconds.
    testsupport::Eventually(
        [&] {
            m_service.Wait(0);
            return serving() || !m_service.Running();
        },
        10000);
    return serving();
}

int CLogDaemon::Stop(int signal)
{
    return m_service.Stop(signal, 10000);
}

int CLogDaemon::Run(const std::vector<std::string>& arguments, std::string* out) const
{
    std::vector<std::string> argv = {VELTRALOGD};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, {}, out);
}

std::string CLogDaemon::ReadLog() const
{
    return ReadFile(LogPath());
}

bool CLogDaemon::WaitForLog(const std::string& text, unsigned ms) const
{
    return testsupport::Eventually([&] { return ReadLog().find(text) != std::string::npos; }, static_cast<int>(ms));
}

_NRVLOG_HEADER CLogDaemon::Header(uint32_t type, uint32_t level, size_t textLength, size_t dataLength)
{
    _NRVLOG_HEADER h{};
    h.seconds = 1699924400;  // 2023/11/14 1:13:20 UTC
    h.microseconds = 123456;
    h.processId = 0x1234;
    h.threadId = 0x5678;
    h.messageType = type;
    h.level = level;
    // The caller gives the lengths, and Send does not compare them with the strings it writes.
    h.textLength = static_cast<uint32_t>(textLength);
    h.dataLength = static_cast<uint32_t>(dataLength);
    return h;
}

std::string CLogDaemon::Send(const _NRVLOG_HEADER& header, const std::string& text, const std::string& data)
{
    CLogPipe pipe;
    pipe.SetTimeout(5000);
    // An empty result can also mean that connecting or writing failed.
    if (!pipe.OpenPipe(0) || !pipe.Write(&header, sizeof(header)) || !pipe.Write(text.data(), text.size()) ||
        !pipe.Write(data.data(), data.size()))
        return std::string();
    std::string reply;
    if (header.messageType != NRVLOG_RECORD) {
        char buffer[4096];
        // Bounds the reply at 10000 reads of 4096 bytes, 40,960,000 in all; a failed read keeps
        // what came before.
        for (int reads = 0; reads < 10000; ++reads) {
            const ssize_t n = pipe.Read(buffer, sizeof(buffer));
            if (n <= 0)
                break;
            reply.append(buffer, static_cast<size_t>(n));
        }
    }
    return reply;
}

bool CLogDaemon::Settle()
{
    // The number makes each marker of this object new, so an older one in the log cannot satisfy
    // the wait.
    const std::string marker = "settle " + std::to_string(++m_markers);
    Send(Header(NRVLOG_RECORD, 0, marker.size(), 0), marker);
    // The line end keeps "settle 1" from matching "settle 12".
    return WaitForLog("[!!!] " + marker + "\r\n");
}

bool CLogDaemon::SendAndSettle(uint32_t level, const std::string& text, const std::string& data)
{
    Send(Header(NRVLOG_RECORD, level, text.size(), data.size()), text, data);
    return Settle();
}
