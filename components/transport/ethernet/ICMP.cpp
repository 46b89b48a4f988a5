/*
 * Keeps one child process of the system's ping program going against one IPv4 address and turns
 * the reply marks in its output into a tick until which the target counts as answering. The
 * caller's side stores settings in atomics and the name under a lock; the loop in ThreadFunction
 * picks them up at its next pass. That loop looks the name up while the address is 0, spawns the
 * child, drains its pipe, kills it when overdue and reaps it. Times are 32-bit millisecond ticks
 * compared by signed difference.
 */
#include "ICMP.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Functions.h"
#include "Log.h"

extern char** environ;

namespace KZEthernet {

namespace {

// How long Start and the destructor wait for a stopped thread, which only
// has to kill and reap its child.
constexpr uint32_t kStopWait = 10000;
// The characters of a printer's name a log line shows.
constexpr int kNameInLog = 256;
// The pace of the thread while the name does not resolve.
constexpr uint32_t kUnresolvedPace = 100;

std::string Dotted(uint32_t networkOrder)
{
    const uint32_t h = ntohl(networkOrder);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
    return text;
}

// The signed difference keeps the order across the wrap of the tick counter: 0xFFFFFFF0 against
// 0x10 gives -32, so it is earlier. This holds while the two ticks are less than 2^31 ms apart.
bool Before(uint32_t a, uint32_t b)
{
    return static_cast<int32_t>(a - b) < 0;
}

// Reads what the pipe holds now; true when a reply mark (backspace or DEL)
// was among it. *eof is set when the writer is gone and all was read.
bool ReadOutput(int fd, bool* eof)
{
    bool answered = false;
    char buffer[256];
    for (;;) {
        // Spawn makes the read end non-blocking, so an empty pipe gives -1 and ends the loop; a
        // blocking read would hold the thread and delay its stop.
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            for (ssize_t i = 0; i < n; ++i)
                answered = answered || buffer[i] == 8 || buffer[i] == 127;
            continue;
        }
        if (n == 0)
            *eof = true;
        else if (errno == EINTR)
            continue;
        return answered;
    }
}

} // namespace

CICMP::CICMP()
    : m_address(0), m_interval(0), m_timeout(1000), m_count(3), m_aliveUntil(0), m_alive(false),
      m_stopPending(false)
{
}

CICMP::~CICMP()
{
    Stop();
    WaitStopped();
}

// ping takes seconds, so 1500 ms becomes "1.500" and 50 ms "0.050".
std::string CICMP::TimeoutText(unsigned long timeout)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", static_cast<double>(timeout) / 1000.0);
    return text;
}

// Returns a copy, so the thread can look the name up without holding the lock.
std::string CICMP::Name()
{
    std::lock_guard<std::mutex> guard(m_nameLock);
    return m_name;
}

bool CICMP::IsRunning()
{
    return m_thread.IsRunning();
}

bool CICMP::IsAlive(uint32_t now) const
{
    // The flag is needed beside the tick: with m_aliveUntil at 0 and now at 0xF0000000, the signed
    // comparison alone would call 0 a future time.
    return m_alive.load() && Before(now, m_aliveUntil.load());
}

void CICMP::WaitStopped()
{
    if (m_thread.IsRunning() && !m_thread.Wait(kStopWait))
        LogMsg(NRVLOG_LEVEL_ERROR, "** ICMP ping thread did not stop");
    m_stopPending = false;
}

void CICMP::Stop()
{
    m_interval = 0;
    m_alive = false;
    m_aliveUntil = 0;
    if (m_thread.IsRunning()) {
        // Tells a later Start that the running thread is on its way out. Without it Start would
        // see a running thread, start none, and have no pings once the old one ends.
        m_stopPending = true;
        m_thread.Stop();
    }
}

void CICMP::SetName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_nameLock);
    // The same name keeps its resolved address, so repeated Start calls cause no new look-up.
    if (name == m_name)
        return;
    m_name = name;
    in_addr a{};
    // A dotted address is usable at once; a host name stores 0, which sends the thread to its
    // look-up.
    m_address = inet_aton(name.c_str(), &a) != 0 ? a.s_addr : 0;
}

void CICMP::Start(const std::string& address, unsigned long interval, unsigned long timeout, unsigned long count)
{
    m_interval = interval;
    m_timeout = timeout;
    m_count = count;
    // Until the next reply mark arrives the target does not count as answering, also when a
    // running runner is given new values.
    m_aliveUntil = FUNCTIONS::GetTickCount();
    m_alive = false;
    if (m_stopPending.load())
        WaitStopped();
    SetName(address);
    if (!m_thread.IsRunning() && !m_thread.Start(this))
        LogMsg(NRVLOG_LEVEL_ERROR, "** ICMP::Start thread start failure");
}

void CICMP::ResolveName(const std::string& name)
{
    in_addr a{};
    if (inet_aton(name.c_str(), &a) != 0) {
        m_address = a.s_addr;
        return;
    }
    // Stays 0 when the look-up fails; storing that keeps the address unresolved, so the thread
    // tries again later.
    uint32_t found = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) == 0) {
        for (addrinfo* p = list; p != nullptr && found == 0; p = p->ai_next)
            if (p->ai_family == AF_INET)
                found = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(list);
    }
    std::lock_guard<std::mutex> guard(m_nameLock);
    // A failure is told once for each name that fails, however often it is
    // looked up again; a long name is cut in the line.
    if (found != 0) {
        LogMsg(2, "-- ResolveName(%.*s) -> (%s) success", kNameInLog, name.c_str(), Dotted(found).c_str());
        // Forgetting the failed name lets a failure after a success be logged again.
        m_failedName.clear();
    } else if (name != m_failedName) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** ResolveName(%.*s) failure", kNameInLog, name.c_str());
        m_failedName = name;
    }
    // Only when the name is still the one asked for.
    if (name == m_name || m_name.empty())
        m_address = found;
}

// On true the caller owns the read end and the child and must close the one and reap the other; on
// false both pipe ends are closed or were never made.
bool CICMP::Spawn(uint32_t address, unsigned long timeout, unsigned long count, int* readEnd, pid_t* child)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const std::string countText = std::to_string(count);
    const std::string timeText = TimeoutText(timeout);
    const std::string addressText = Dotted(address);
    std::vector<std::string> args{"ping", "-f", "-c", countText, "-i", timeText, "-W", timeText, addressText};
    // The pointers refer into the strings of args, which must stay unchanged until the spawn is
    // done.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // Standard input and error from /dev/null, output into the pipe, and no
    // other descriptor of this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The duplicate on descriptor 1 has no close-on-exec flag, so it outlives the exec while the
    // original is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "ping", &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held the write end, the pipe would not report its end after the child is
    // gone.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        LogMsg(2, "-- Ping(%s, %s, %s) start failure <%d>", addressText.c_str(), timeText.c_str(), countText.c_str(),
               rc);
        return false;
    }
    // Only the read end changes; the child's output stays blocking.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    *readEnd = fds[0];
    *child = pid;
    LogMsg(2, "-- Ping(%s, %s, %s) start %d", addressText.c_str(), timeText.c_str(), countText.c_str(),
           static_cast<int>(pid));
    return true;
}

void CICMP::ThreadFunction()
{
    int pipeFd = -1;
    pid_t child = -1;
    uint32_t childAddress = 0;
    uint32_t deadline = 0;
    bool killed = false;
    uint32_t nextRun = FUNCTIONS::GetTickCount();
    uint32_t nextResolve = nextRun;
    std::string timeText, countText;
    uint32_t w = 0;

    // ECHILD counts as ended: there is nothing left to reap, and the loop would otherwise wait for
    // this child for good.
    auto endChild = [&](bool wait) -> bool {
        int status = 0;
        const pid_t r = waitpid(child, &status, wait ? 0 : WNOHANG);
        return r == child || (r < 0 && errno == ECHILD);
    };

    for (;;) {
        if (m_thread.StopRequested(w)) {
            if (child > 0) {
                kill(child, SIGKILL);
                endChild(true);
            }
            if (pipeFd >= 0)
                close(pipeFd);
            LogMsg(2, "-- Ping(%s, %s) stop", Name().c_str(), TimeoutText(m_timeout.load()).c_str());
            return;
        }
        w = 10;
        const uint32_t now = FUNCTIONS::GetTickCount();
        const unsigned long interval = m_interval.load();
        const uint32_t address = m_address.load();
        const std::string addressText = Dotted(childAddress);

        if (child > 0) {
            bool eof = false;
            bool answered = ReadOutput(pipeFd, &eof);
            const bool ended = endChild(false);
            if (ended && !eof) {
                // Whatever the child wrote before it ended is still read.
                answered = ReadOutput(pipeFd, &eof) || answered;
            }
            // Replies to a child still pinging the previous address say nothing about the new one.
            if (answered && childAddress == address) {
                if (!IsAlive(now))
                    LogMsg(2, "-- Ping(%s, %s, %s) alive", addressText.c_str(), timeText.c_str(), countText.c_str());
                // With an interval of 1000 and now at 50000, the target counts as answering until
                // 51010.
                m_aliveUntil = now + static_cast<uint32_t>(interval) + 10;
                m_alive = true;
            }
            if (ended) {
                LogMsg(2, "-- Ping(%s, %s, %s) died %d", addressText.c_str(), timeText.c_str(), countText.c_str(),
                       static_cast<int>(child));
                close(pipeFd);
                pipeFd = -1;
                child = -1;
                killed = false;
                // The interval runs from the end of the last run, not from its start.
                nextRun = now + static_cast<uint32_t>(interval);
            } else if (!killed && (!Before(now, deadline) || childAddress != address)) {
                // Overdue, or pinging an address that is no longer the
                // printer's: killed and reaped at a later pass.
                LogMsg(2, "-- Ping(%s, %s, %s) kill %d", addressText.c_str(), timeText.c_str(), countText.c_str(),
                       static_cast<int>(child));
                kill(child, SIGKILL);
                killed = true;
            }
        } else if (address == 0) {
            // Resolved again at most once per interval (and per second);
            // meanwhile the thread looks for a new name a few times a second.
            if (!Before(now, nextResolve)) {
                ResolveName(Name());
                // The tick is read again because the look-up may have taken long.
                nextResolve = FUNCTIONS::GetTickCount() + static_cast<uint32_t>(interval < 1000 ? 1000 : interval);
            }
            w = kUnresolvedPace;
        } else if (!Before(now, nextRun)) {
            const unsigned long timeout = m_timeout.load();
            const unsigned long count = m_count.load() == 0 ? 1 : m_count.load();
            timeText = TimeoutText(timeout);
            countText = std::to_string(count);
            if (Spawn(address, timeout, count, &pipeFd, &child)) {
                childAddress = address;
                killed = false;
                // Three requests of 1000 ms give 4000 ms. The product is taken in 64 bits and cut
                // at 0x7FFFFFFF, the furthest tick that Before still sees as future.
                const uint64_t span = static_cast<uint64_t>(count) * timeout + 1000;
                deadline = FUNCTIONS::GetTickCount() + static_cast<uint32_t>(span > 0x7FFFFFFF ? 0x7FFFFFFF : span);
            } else {
                nextRun = now + static_cast<uint32_t>(interval < 10 ? 10 : interval);
            }
        }
        // IsAlive has turned false long before this; clearing the flag keeps an old tick from
        // looking like a future one after a wrap. With m_aliveUntil at 51010 and an interval of
        // 1000, it happens after 61020.
        if (m_alive.load() && Before(m_aliveUntil.load() + 10 * static_cast<uint32_t>(interval) + 10, now)) {
            LogMsg(2, "-- Ping(%s, %s, %s) no response", Dotted(address).c_str(), timeText.c_str(),
                   countText.c_str());
            m_alive = false;
            m_aliveUntil = now;
        }
    }
}

} // namespace KZEthernet
