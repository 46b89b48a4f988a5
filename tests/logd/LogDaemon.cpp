#include "LogDaemon.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "LogPipe.h"

extern char** environ;

namespace {

long NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

void SleepMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// This process's environment with the given entries put over it.
std::vector<std::string> Environment(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.compare(0, name.size(), name) == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Waits for the child's end: its exit status, 128 + signal, or -1 after
// killing it when it took longer than ms.
int WaitForExit(pid_t pid, unsigned ms)
{
    const long end = NowMs() + ms;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        if (NowMs() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        SleepMs(5);
    }
}

} // namespace

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

bool FileExists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string* out, unsigned ms)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = Environment(environment);
    std::vector<char*> argp = Pointers(args), envp = Pointers(env);
    pid_t pid;
    const int error = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFds[1]);
    if (error != 0) {
        close(pipeFds[0]);
        return -1;
    }
    const long end = NowMs() + ms;
    char buffer[4096];
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        const long left = end - NowMs();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        if (out != nullptr)
            out->append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    const long left = end - NowMs();
    return WaitForExit(pid, left > 0 ? static_cast<unsigned>(left) : 0);
}

CLogDaemon::CLogDaemon()
{
    char pattern[] = "/tmp/veltra-logd-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
        m_root = pattern;
        chmod(m_root.c_str(), 0755);
    }
    setenv("VELTRA_ROOT", m_root.c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
    std::filesystem::create_directories(DataDirectory());
}

CLogDaemon::~CLogDaemon()
{
    // A service still running ends in order, so that a sanitizer build
    // checks its end too; whatever a sanitizer reported fails the test.
    if (m_pid > 0)
        Stop(SIGTERM);
    const std::string output = ReadFile(m_root + "/veltralogd.out");
    if (output.find("Sanitizer") != std::string::npos || output.find("runtime error:") != std::string::npos) {
        std::fprintf(stderr, "veltralogd reported:\n%s\n", output.c_str());
        std::abort();
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

std::string CLogDaemon::DataDirectory() const
{
    return m_root + "/var/norva/veltra";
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
    for (const std::vector<std::string>& p : properties)
        xml += "\t<property id=\"" + p[0] + "\" type=\"" + p[1] + "\" value=\"" + p[2] + "\" />\n";
    xml += "</xmlroot>\n";
    WriteFile(DataDirectory() + "/veltra.logsettings", xml);
}

bool CLogDaemon::Start(const std::vector<std::string>& extraEnvironment)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = m_root + "/veltralogd.out";
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const size_t logged = ReadLog().size();
    std::vector<std::string> args = {VELTRALOGD, "-debug"};
    std::vector<std::string> env = Environment(extraEnvironment);
    std::vector<char*> argp = Pointers(args), envp = Pointers(env);
    const int error = posix_spawn(&m_pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        m_pid = -1;
        return false;
    }
    // Serving once its start lines are written.
    const long end = NowMs() + 10000;
    while (NowMs() < end) {
        const std::string log = ReadLog();
        if (log.size() > logged && log.find("\t\tSystem:", logged) != std::string::npos)
            return true;
        int status;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return false;
        }
        SleepMs(5);
    }
    return false;
}

int CLogDaemon::Stop(int signal)
{
    if (m_pid <= 0)
        return -1;
    kill(m_pid, signal);
    const int status = WaitForExit(m_pid, 10000);
    m_pid = -1;
    return status;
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
    const long end = NowMs() + ms;
    for (;;) {
        if (ReadLog().find(text) != std::string::npos)
            return true;
        if (NowMs() >= end)
            return false;
        SleepMs(5);
    }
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
    h.textLength = static_cast<uint32_t>(textLength);
    h.dataLength = static_cast<uint32_t>(dataLength);
    return h;
}

std::string CLogDaemon::Send(const _NRVLOG_HEADER& header, const std::string& text, const std::string& data)
{
    CLogPipe pipe;
    pipe.SetTimeout(5000);
    if (!pipe.OpenPipe(0) || !pipe.Write(&header, sizeof(header)) || !pipe.Write(text.data(), text.size()) ||
        !pipe.Write(data.data(), data.size()))
        return std::string();
    std::string reply;
    if (header.messageType != NRVLOG_RECORD) {
        char buffer[4096];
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
    const std::string marker = "settle " + std::to_string(++m_markers);
    Send(Header(NRVLOG_RECORD, 0, marker.size(), 0), marker);
    return WaitForLog("[!!!] " + marker + "\r\n");
}

bool CLogDaemon::SendAndSettle(uint32_t level, const std::string& text, const std::string& data)
{
    Send(Header(NRVLOG_RECORD, level, text.size(), data.size()), text, data);
    return Settle();
}
