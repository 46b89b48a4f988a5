/*
 * Drives the daemon and the log service from outside: it starts them as child processes under a
 * temporary root and judges them by their sockets, output files, log and /proc entries. Starting
 * the daemon brings up the log service first, then polls the daemon's socket until it accepts or
 * the process has ended. An exit status seen on the way is kept in m_exitStatus, so that later
 * calls can still give it. Teardown stops both programs before their output is searched for
 * sanitizer reports. The free functions at the end assemble configuration and properties documents
 * from strings.
 */
#include "Harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

#include "Files.h"
#include "LocalSocket.h"
#include "Wait.h"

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

// A real connection is made, because a socket file can exist with nobody listening on it. The
// server sees every successful probe as a client that connects and leaves at once.
bool CanConnect(const std::string& path)
{
    sockaddr_un address;
    if (!LocalSocketAddress(path, &address))
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// In a sanitizer build the daemon and the log service report memory faults,
// undefined behaviour, leaks and races on their output, which no exit status
// the test looks at need carry. A report there fails the test, whichever
// test ran them.
void ExpectNoSanitizerReport(const std::string& program, const std::string& output)
{
    // "Sanitizer" is part of names such as AddressSanitizer and ThreadSanitizer in their reports;
    // undefined behaviour is reported in lines with "runtime error" instead.
    for (const char* mark : {"Sanitizer", "runtime error"}) {
        if (output.find(mark) != std::string::npos) {
            // ADD_FAILURE marks the test as failed without leaving the function, so it also works
            // from the destructor. The return keeps output that holds both marks from being
            // printed twice.
            ADD_FAILURE() << program << " reported \"" << mark << "\":\n" << output;
            return;
        }
    }
}

} // namespace

CDaemonHarness::CDaemonHarness()
{
    m_root.MakeDirectories({"/etc/norva/veltra", "/var/norva/veltra", "/opt/norva/veltra"});
}

CDaemonHarness::~CDaemonHarness()
{
    // The daemon goes first, so that the log service is still there for its last records. Both
    // must have ended before their output is read, since leaks are reported at exit. The files
    // still exist here because m_root is destroyed only after this body.
    Stop(SIGINT, 5000);
    m_logService.Stop(SIGINT, 3000);
    ExpectNoSanitizerReport("veltrad", Output());
    ExpectNoSanitizerReport("veltralogd", ReadFile(Root() + "/veltralogd.out"));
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
    testsupport::WriteFile(path, text);
}

std::string CDaemonHarness::ReadFile(const std::string& path) const
{
    return testsupport::ReadFile(path);
}

bool CDaemonHarness::WaitForLog(const std::string& text, int timeoutMs) const
{
    // The whole file is read again on each poll, so text logged before the call counts too.
    return testsupport::Eventually([&] { return ReadFile(LogPath()).find(text) != std::string::npos; },
                                   timeoutMs, 20);
}

std::string CDaemonHarness::SettledLog() const
{
    std::string log = ReadFile(LogPath());
    // Two equal sizes 200 ms apart count as settled. After 100 rounds, about 20 s, the last text
    // read is returned even if the log still grows. A log that is still empty also settles after
    // one round, so call this only once the records are under way.
    for (int wait = 0; wait < 100; ++wait) {
        usleep(200000);
        std::string now = ReadFile(LogPath());
        if (now.size() == log.size())
            break;
        log.swap(now);
    }
    return log;
}

// A line adds to one count at most: an ioctl record is tested first, then a client's loss report,
// then the log service's. The losses are summed over all reports in the log.
void CDaemonHarness::CountTrace(const std::string& log, size_t* written, size_t* lost)
{
    *written = 0;
    *lost = 0;
    std::istringstream lines(log);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned n = 0;
        // The number stands before this text, so it is found backwards: in "x 12 messages lost"
        // the search from just before the match stops at the blank after x, and one further is
        // "12". If no blank comes before the number, npos + 1 wraps to 0, the start of the line.
        const size_t reported = line.find(" messages lost");
        const size_t service = line.find("Log Service Lost ");
        if (line.find("::Ioctl(") != std::string::npos)
            ++*written;
        else if (reported != std::string::npos &&
                 std::sscanf(line.c_str() + line.rfind(' ', reported - 1) + 1, "%u", &n) == 1)
            *lost += n;
        else if (service != std::string::npos && std::sscanf(line.c_str() + service, "Log Service Lost %u", &n) == 1)
            *lost += n;
    }
}

void CDaemonHarness::SetEnv(const std::string& name, const std::string& value)
{
    m_env.push_back(name + "=" + value);
}

// Gives 0 when no port could be had. The port is not reserved after the return, so it should be
// used soon.
uint16_t CDaemonHarness::FreeTcpPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    uint16_t port = 0;
    // Binding to port 0 lets the kernel choose a free port; getsockname then tells which one it
    // chose.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Every program started here sees the root and the trace file of the test,
// then the test's own variables; its output goes to a file.
bool CDaemonHarness::Spawn(testsupport::CChildProcess& child, const std::string& program,
                           const std::vector<std::string>& args, const std::string& outputFile) const
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {"VELTRA_ROOT=" + Root(), "VELTRA_FAKE_TRACE=" + TracePath()};
    env.insert(env.end(), m_env.begin(), m_env.end());
    return child.Start(argv, env, outputFile);
}

bool CDaemonHarness::StartLogService()
{
    const std::string program = LogServiceProgram();
    // A service that already runs counts as started, so Start can call this every time.
    if (program.empty() || m_logService.Running())
        return true;
    // The result of the spawn is not looked at: if it failed, the socket does not accept and the
    // wait below ends with false.
    Spawn(m_logService, program, {"-debug"}, Root() + "/veltralogd.out");
    const std::string socket = Path("/var/norva/veltra/veltralogd.socket");
    return testsupport::Eventually([&] { return CanConnect(socket); }, 5000, 10);
}

bool CDaemonHarness::Start(const std::vector<std::string>& args, int timeoutMs)
{
    // The log service must accept before the daemon starts to log. The socket file of an earlier
    // run is removed next, so that a successful probe can only have reached the new daemon.
    if (!StartLogService())
        return false;
    ::unlink(SocketPath().c_str());
    bool spawned;
    if (m_fileLimit != 0) {
        // The shell sets the (soft) limit and becomes the daemon (same
        // process); a test may raise it again.
        std::vector<std::string> shell = {"-c", "ulimit -Sn " + std::to_string(m_fileLimit) + " && exec \"$0\" \"$@\"",
                                          DaemonProgram()};
        // After "-c" and the script, sh takes the next argument as $0 and the rest as $@. With a
        // limit of 64 and the argument -debug, it runs "ulimit -Sn 64" and then the daemon's path
        // with -debug. The && keeps the daemon from starting when the limit could not be set.
        shell.insert(shell.end(), args.begin(), args.end());
        spawned = Spawn(m_daemon, "/bin/sh", shell, Root() + "/veltrad.out");
    } else {
        spawned = Spawn(m_daemon, DaemonProgram(), args, Root() + "/veltrad.out");
    }
    if (!spawned)
        return false;
    // Up once its socket accepts; one that ended never will.
    bool up = false;
    testsupport::Eventually(
        [&] {
            // Each failed probe also asks for the exit status, so a daemon that refuses to start
            // ends the wait early and leaves its status for Stop and WaitExit.
            up = CanConnect(SocketPath());
            if (!up)
                m_exitStatus = m_daemon.Wait(0);
            return up || !m_daemon.Running();
        },
        timeoutMs, 10);
    // After a time-out the daemon may still be running; it is left so until Stop, WaitExit or the
    // destructor ends it.
    return up;
}

int CDaemonHarness::Stop(int signal, int timeoutMs)
{
    // A daemon that has already ended gets no signal, and its stored status is returned; that is
    // -1 if none was ever started.
    if (!m_daemon.Running())
        return m_exitStatus;
    ::kill(m_daemon.Pid(), signal);
    return WaitExit(timeoutMs);
}

int CDaemonHarness::WaitExit(int timeoutMs)
{
    if (m_daemon.Running())
        m_exitStatus = m_daemon.Finish(timeoutMs);
    return m_exitStatus;
}

long CDaemonHarness::CpuMs() const
{
    if (!m_daemon.Running())
        return -1;
    return ProcessCpuMs(m_daemon.Pid());
}

long CDaemonHarness::ProcessCpuMs(pid_t pid)
{
    // For a process that does not exist the file cannot be opened and the text stays empty, which
    // gives -1 below.
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Fields after the command (which may hold blanks): state is the 3rd,
    // user and system time the 14th and 15th.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos)
        return -1;
    // The last ')' is taken because the command itself may contain one. In "42 (a b) S 1", end + 2
    // skips the bracket and the blank, so the first field read is the state S, number 3.
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stol(field);
    // Ticks become milliseconds: at 100 ticks a second, 7 user and 5 system ticks give 120 ms. Use
    // below one tick does not show.
    return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

std::string CDaemonHarness::Output() const
{
    return ReadFile(Root() + "/veltrad.out");
}

int CDaemonHarness::Run(const std::vector<std::string>& args, std::string* output, int timeoutMs)
{
    // Each run gets its own file, run0.out, run1.out and so on, so that outputs do not overwrite
    // each other. The child is local: m_daemon and its exit status are untouched, and a started
    // daemon can keep running beside it.
    const std::string file = Root() + "/run" + std::to_string(m_runs++) + ".out";
    testsupport::CChildProcess child;
    if (!Spawn(child, DaemonProgram(), args, file))
        return -1;
    const int status = child.Finish(timeoutMs);
    if (output != nullptr)
        *output = ReadFile(file);
    return status;
}

pid_t CDaemonHarness::LockHolder() const
{
    return testsupport::LockHolder(Path("/var/norva/veltra/veltrad.lock"));
}

std::string FakeConfiguration(const std::string& extraStacks)
{
    auto component = [](const std::string& key) {
        return "<type value=\"" + key + "\"><property id=\"filename\" type=\"string\" value=\"" +
               CDaemonHarness::FakeComponent(key) + "\"/></type>";
    };
    // The pair requiredName and requiredValue ties a transport to ports of one PortType. FakeLayer
    // passes an empty type and so carries no such condition.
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
           member("FakeLayer", "") + member("FakeUsb", "USB") + member("FakeNet", "NET") + "</type>" + extraStacks +
           "</type></xmlroot>\n";
}

std::string NumberProperty(const std::string& id, uint32_t value)
{
    return "<property id=\"" + id + "\" type=\"number\" value=\"" + std::to_string(value) + "\"/>";
}

// The value goes in unescaped, so a quote, '<' or '&' in it must already be written as an XML
// entity.
std::string StringProperty(const std::string& id, const std::string& value)
{
    return "<property id=\"" + id + "\" type=\"string\" value=\"" + value + "\"/>";
}

std::string FakeProperties(const FakePropertiesOptions& options)
{
    auto port = [&](const std::string& name, const std::string& type) {
        // A port without an entry in portExtra gets only its type and name. An entry for a name
        // other than the three ports below has no effect.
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
