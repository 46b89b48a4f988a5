#include "Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef VELTRA_DAEMON_PATH
#error "VELTRA_DAEMON_PATH: the built veltrad"
#endif
#ifndef VELTRA_FAKE_DIR
#error "VELTRA_FAKE_DIR: where the fake plug-ins are built"
#endif
#ifndef VELTRA_LOGD_PATH
#define VELTRA_LOGD_PATH ""
#endif

namespace {

void Sleep(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool CanConnect(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

} // namespace

CDaemonHarness::CDaemonHarness()
{
    // Short, so the socket path fits into sun_path.
    char pattern[] = "/tmp/vtXXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_root = pattern;
    std::filesystem::create_directories(m_root + "/etc/norva/veltra");
    std::filesystem::create_directories(m_root + "/var/norva/veltra");
    std::filesystem::create_directories(m_root + "/opt/norva/veltra");
}

CDaemonHarness::~CDaemonHarness()
{
    if (m_daemon > 0)
        Stop(SIGINT, 5000);
    if (m_logService > 0) {
        ::kill(m_logService, SIGINT);
        if (Reap(m_logService, 3000) < 0)
            KillGroup(m_logService);
    }
    std::error_code ignored;
    std::filesystem::remove_all(m_root, ignored);
}

std::string CDaemonHarness::SocketPath() const
{
    return Path("/var/norva/veltra/veltrad.socket");
}

std::string CDaemonHarness::ConfigurationPath() const
{
    return Path("/etc/norva/veltra/veltra.configuration");
}

std::string CDaemonHarness::PropertiesPath() const
{
    return Path("/var/norva/veltra/veltra.properties");
}

std::string CDaemonHarness::DaemonProgram()
{
    return VELTRA_DAEMON_PATH;
}

std::string CDaemonHarness::LogServiceProgram()
{
    return VELTRA_LOGD_PATH;
}

std::string CDaemonHarness::FakeComponent(const std::string& key)
{
    return std::string(VELTRA_FAKE_DIR) + "/lib" + key + ".so";
}

void CDaemonHarness::WriteFile(const std::string& path, const std::string& text) const
{
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
}

std::string CDaemonHarness::ReadFile(const std::string& path) const
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void CDaemonHarness::SetEnv(const std::string& name, const std::string& value)
{
    m_env.emplace_back(name, value);
}

uint16_t CDaemonHarness::FreeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

pid_t CDaemonHarness::Spawn(const std::string& program, const std::vector<std::string>& args,
                            const std::string& outputFile)
{
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0)
            setpgid(pid, pid);
        return pid;
    }
    // Child: its own process group, the test's environment, output to a
    // file, default signal handling.
    setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setenv("VELTRA_ROOT", m_root.c_str(), 1);
    setenv("VELTRA_FAKE_TRACE", TracePath().c_str(), 1);
    for (const auto& variable : m_env)
        setenv(variable.first.c_str(), variable.second.c_str(), 1);
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        ::close(out);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

int CDaemonHarness::Reap(pid_t pid, int timeoutMs)
{
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            return -1;
        Sleep(10);
    }
    return -1;
}

void CDaemonHarness::KillGroup(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
}

bool CDaemonHarness::StartLogService()
{
    const std::string program = LogServiceProgram();
    if (program.empty() || m_logService > 0)
        return true;
    m_logService = Spawn(program, {"-debug"}, m_root + "/veltralogd.out");
    const std::string socket = Path("/var/norva/veltra/veltralogd.socket");
    for (int waited = 0; waited <= 5000; waited += 10) {
        if (CanConnect(socket))
            return true;
        Sleep(10);
    }
    return false;
}

bool CDaemonHarness::Start(const std::vector<std::string>& args, int timeoutMs)
{
    if (!StartLogService())
        return false;
    ::unlink(SocketPath().c_str());
    m_daemon = Spawn(DaemonProgram(), args, m_root + "/veltrad.out");
    if (m_daemon < 0)
        return false;
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        if (CanConnect(SocketPath()))
            return true;
        int status = 0;
        if (waitpid(m_daemon, &status, WNOHANG) == m_daemon) {
            m_exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_daemon = -1;
            return false;
        }
        Sleep(10);
    }
    return false;
}

int CDaemonHarness::Stop(int signal, int timeoutMs)
{
    if (m_daemon <= 0)
        return m_exitStatus;
    ::kill(m_daemon, signal);
    return WaitExit(timeoutMs);
}

int CDaemonHarness::WaitExit(int timeoutMs)
{
    if (m_daemon <= 0)
        return m_exitStatus;
    const int status = Reap(m_daemon, timeoutMs);
    if (status < 0)
        KillGroup(m_daemon);
    m_daemon = -1;
    m_exitStatus = status;
    return status;
}

std::string CDaemonHarness::Output() const
{
    return ReadFile(m_root + "/veltrad.out");
}

int CDaemonHarness::Run(const std::vector<std::string>& args, std::string* output, int timeoutMs)
{
    const std::string file = m_root + "/run" + std::to_string(m_runs++) + ".out";
    const pid_t pid = Spawn(DaemonProgram(), args, file);
    if (pid < 0)
        return -1;
    const int status = Reap(pid, timeoutMs);
    if (status < 0)
        KillGroup(pid);
    if (output != nullptr)
        *output = ReadFile(file);
    return status;
}

pid_t CDaemonHarness::LockHolder() const
{
    const int fd = ::open(Path("/var/norva/veltra/veltrad.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct flock query{};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    pid_t holder = -1;
    if (fcntl(fd, F_GETLK, &query) == 0 && query.l_type != F_UNLCK)
        holder = query.l_pid;
    ::close(fd);
    return holder;
}

std::string FakeConfiguration()
{
    auto component = [](const std::string& key) {
        return "<type value=\"" + key + "\"><property id=\"filename\" type=\"string\" value=\"" +
               CDaemonHarness::FakeComponent(key) + "\"/></type>";
    };
    auto member = [](const std::string& key, const std::string& portType) {
        std::string text = "<type value=\"" + key + "\">";
        if (!portType.empty())
            text += "<property id=\"requiredName\" type=\"string\" value=\"/PortType\"/>"
                    "<property id=\"requiredValue\" type=\"string\" value=\"" +
                    portType + "\"/>";
        return text + "</type>";
    };
    return "<?xml version=\"1.0\"?>\n<xmlroot><type value=\"components\">" + component("FakeLayer") +
           component("FakeUsb") + component("FakeNet") + "</type><type value=\"stack\"><type value=\"KZ\">" +
           member("FakeLayer", "") + member("FakeUsb", "USB") + member("FakeNet", "NET") + "</type></type></xmlroot>\n";
}

std::string NumberProperty(const std::string& id, uint32_t value)
{
    return "<property id=\"" + id + "\" type=\"number\" value=\"" + std::to_string(value) + "\"/>";
}

std::string StringProperty(const std::string& id, const std::string& value)
{
    return "<property id=\"" + id + "\" type=\"string\" value=\"" + value + "\"/>";
}

std::string FakeProperties(const FakePropertiesOptions& options)
{
    auto port = [&](const std::string& name, const std::string& type) {
        auto extra = options.portExtra.find(name);
        return "<type value=\"" + name + "\">" + StringProperty("PortType", type) + StringProperty("PortName", name) +
               (extra == options.portExtra.end() ? std::string() : extra->second) + "</type>";
    };
    return "<?xml version=\"1.0\"?>\n<xmlroot>" + StringProperty("PH_TCP_COMMUNICATION", options.tcpEnabled) +
           NumberProperty("TCP_KEEPALIVE_TIMEOUT", options.keepAlive) +
           NumberProperty("TCP_PING_INTERVAL", options.ping) +
           NumberProperty("TCP_COMMUNICATION_PORT", options.tcpPort) + options.topExtra + "<type value=\"KZ\">" +
           port("WQTPRT001", "NET") + port("WQTPRT002", "USB") + port("WQTPRT003", "NET") + options.classExtra +
           "</type></xmlroot>\n";
}
