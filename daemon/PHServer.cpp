#include "PHServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

#include "ComponentHandler.h"
#include "Functions.h"
#include "LocalSocket.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHStreamConnection.h"
#include "Paths.h"
#include "ServiceLimits.h"

namespace {

constexpr int kCycleMs = 100;
// Accepts at most this many new links per cycle, so that a flood of
// connects cannot starve the links already there.
constexpr int kAcceptsPerCycle = 64;
// Out of descriptors or memory, the server leaves waiting connections in the
// listen queue for a while, longer each time it finds itself out again.
constexpr uint32_t kFirstAcceptPauseMs = 100;
constexpr uint32_t kLongestAcceptPauseMs = 1600;
// A configuration change waits no longer than this for the dispatcher.
constexpr uint32_t kReconfigureMs = 2000;

constexpr uint32_t kDefaultKeepAlive = 5000;
constexpr uint32_t kDefaultPing = 500;
constexpr uint32_t kDefaultPort = 2291;
// Keep-alive time-outs below this drop clients that keep their link alive
// every 500 ms; ping intervals of 5000 ms and more let every idle client
// time out.
constexpr uint32_t kMinKeepAlive = 1000;
constexpr uint32_t kMaxPing = 4999;
constexpr uint32_t kMaxPort = 65535;

CStaticLock s_instanceLock = VELTRA_STATIC_LOCK_INIT;

std::list<PHServer*>& Instances()
{
    static auto* instances = new std::list<PHServer*>;  // never destroyed
    return *instances;
}

uint32_t Clamp(const char* key, uint32_t value, uint32_t low, uint32_t high)
{
    const uint32_t clamped = std::min(std::max(value, low), high);
    if (clamped != value)
        LogMsg(0, "-- TCPServer setting %s = %u clamped to %u", key, value, clamped);
    return clamped;
}

} // namespace

std::atomic<int> PHServer::s_dropping{0};
std::atomic<int> PHServer::s_links{0};

namespace Socket {

bool SetNonBlocking(int socket, int mode)
{
    if (mode != 0) {
        const int flags = fcntl(socket, F_GETFL, 0);
        return flags >= 0 && fcntl(socket, F_SETFL, flags | O_NONBLOCK) == 0;
    }
    int on = 1;
    if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0)
        return false;
    return ioctl(socket, FIONBIO, &on) == 0;
}

} // namespace Socket

namespace {

// A new stream socket of the family for a listener, its blocking mode set as
// Socket::SetNonBlocking sets it; -1, logged under owner, when that fails.
int ListenerSocket(int family, int mode, const char* owner)
{
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogMsg(0, "-- %s Win32API::socket(AF_INET, SOCK_STREAM, 0) = <%d>", owner, errno);
        return -1;
    }
    if (!Socket::SetNonBlocking(fd, mode)) {
        LogMsg(0, "-- TCPServer::TCPServer Win32API::ioctlsocket(socket, FIONBIO, &flag) = <%d>", errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// ---- PHServer ---------------------------------------------------------------------

PHServer::PHServer()
    : m_listenSocket(-1),
      m_wake(std::make_shared<CLinkWake>())
{
}

// Only a server whose dispatcher has ended is destroyed (Cleanup): nothing
// here calls a virtual function, which would reach this class's own pure
// ones by now.
PHServer::~PHServer()
{
    CloseListener();
}

int PHServer::Initialize()
{
    return 1;
}

int PHServer::AddInstance(PHServer* server)
{
    {
        CLockGuard<CStaticLock> guard(s_instanceLock);
        auto& list = Instances();
        if (std::find(list.begin(), list.end(), server) != list.end())
            return 1;
        list.push_back(server);
    }
    // A server the caller started already (to learn its result) runs on.
    if (!server->IsRunning())
        server->start();
    return 1;
}

bool PHServer::Cleanup()
{
    std::list<PHServer*> servers;
    {
        CLockGuard<CStaticLock> guard(s_instanceLock);
        servers.swap(Instances());
    }
    // One bound for the whole stop: the dispatchers end, then the links,
    // which end on threads of their own.
    const uint32_t start = FUNCTIONS::GetTickCount();
    const uint32_t bound = ServiceLimits::Get(ServiceLimits::SHUTDOWN_MS);
    auto left = [&] {
        const uint32_t spent = FUNCTIONS::TicksSince(start);
        return spent < bound ? bound - spent : 0;
    };
    for (PHServer* server : servers)
        server->m_thread.Stop();
    bool ended = true;
    for (PHServer* server : servers) {
        if (server->stop(left()))
            delete server;
        else
            ended = false;  // its dispatcher still uses it: left for the process to end
    }
    while (s_dropping.load() != 0 && left() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (s_dropping.load() != 0) {
        LogMsg(0, "-- PHServer::Cleanup %d connections did not end in time", s_dropping.load());
        ended = false;
    }
    return ended;
}

void PHServer::ConfigurationChanged()
{
    CLockGuard<CStaticLock> guard(s_instanceLock);
    for (PHServer* server : Instances())
        server->Configure();
}

uint32_t PHServer::start()
{
    if (!m_thread.Start(&PHServer::DispatcherThread, this)) {
        LogMsg(0, "-- PHServer::start CThread.Start(ConnectionDispatcherThread, this) = <%d>", errno);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    return PHR_SUCCESS;
}

bool PHServer::stop(uint32_t ms)
{
    if (m_thread.IsRunning()) {
        m_thread.Stop();
        // The dispatcher ends once every link ended; a link that no thread
        // reads (none to spare) holds it up.
        if (!m_thread.Wait(ms)) {
            LogMsg(0, "-- %s::stop dispatcher did not end in time", Name());
            return false;
        }
    }
    CloseListener();
    return true;
}

void PHServer::CloseListener()
{
    if (m_listenSocket >= 0)
        ::close(m_listenSocket);
    m_listenSocket = -1;
}

void PHServer::DispatcherThread(void* server)
{
    static_cast<PHServer*>(server)->ConnectionDispatcher();
}

bool PHServer::addConnection(CTCPConnection* connection)
{
    s_links.fetch_add(1);
    connection->SetWake(m_wake);
    {
        std::lock_guard<std::recursive_mutex> guard(m_listLock);
        m_connections.push_back(connection);
    }
    if (connection->Attach())
        return true;
    // Never read: nothing else knows the link.
    removeConnection(connection);
    delete connection;
    s_links.fetch_sub(1);
    return false;
}

void PHServer::removeConnection(CTCPConnection* connection)
{
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    m_connections.remove(connection);
}

// Traffic stops on every link; each ends through the thread that reads it
// next (its socket reports the shutdown), or here when it is parked at its
// limit of running requests. Unbounded: the caller's stop bounds the wait.
void PHServer::removeAll()
{
    {
        std::lock_guard<std::recursive_mutex> guard(m_listLock);
        for (CTCPConnection* connection : m_connections)
            connection->Shutdown();
    }
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> guard(m_listLock);
            for (CTCPConnection* connection : m_connections)
                connection->EndParked();
            DropEnded();
            if (m_connections.empty())
                return;
        }
        pollfd wake{m_wake->Descriptor(), POLLIN, 0};
        if (::poll(&wake, 1, kCycleMs) > 0)
            m_wake->Clear();
    }
}

void PHServer::DropEnded()
{
    std::lock_guard<std::recursive_mutex> guard(m_listLock);
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        CTCPConnection* connection = *it;
        if (!connection->Ended()) {
            ++it;
            continue;
        }
        it = m_connections.erase(it);
        Drop(connection);
    }
}

void PHServer::Drop(CTCPConnection* connection)
{
    // The link waits for its requests and leaves its port on a thread of
    // its own, so one slow request never stalls the server's other links.
    s_dropping.fetch_add(1);
    CThread thread(1);
    if (!thread.Start(&PHServer::DestroyConnection, connection))
        DestroyConnection(connection);
}

void PHServer::DestroyConnection(void* connection)
{
    delete static_cast<CTCPConnection*>(connection);
    s_links.fetch_sub(1);
    s_dropping.fetch_sub(1);
}

void PHServer::ConnectionDispatcher()
{
    while (!m_thread.StopRequested(0))
        Cycle();
    removeAll();
}

void PHServer::Cycle()
{
    BeforeCycle();

    m_fds.clear();
    m_polled.clear();
    {
        std::lock_guard<std::recursive_mutex> guard(m_listLock);
        DropEnded();
        for (CTCPConnection* connection : m_connections)
            if (connection->HasOutput()) {
                m_fds.push_back(pollfd{connection->GetSocket(), POLLOUT, 0});
                m_polled.push_back(connection);
            }
    }
    // Woken when output starts waiting on a link, or a link ended.
    const size_t wakeIndex = m_fds.size();
    m_fds.push_back(pollfd{m_wake->Descriptor(), POLLIN, 0});
    if (m_acceptPause != 0 && FUNCTIONS::TicksSince(m_acceptPausedAt) >= m_acceptPause)
        m_acceptPaused = false;
    // At the limit of links new ones wait in the listen queue.
    const bool listening = m_listenSocket >= 0 && !m_acceptPaused && !LinksFull();
    if (listening)
        m_fds.push_back(pollfd{m_listenSocket, POLLIN, 0});

    const int ready = ::poll(m_fds.data(), m_fds.size(), kCycleMs);
    if (ready < 0 && errno != EINTR) {
        LogMsg(0, "-- %s::ConnectionDispatcher poll = <%d>", Name(), errno);
        // A second before the next try, unless the server stops.
        for (int n = 0; n < 1000 / kCycleMs && !m_thread.StopRequested(0); ++n)
            std::this_thread::sleep_for(std::chrono::milliseconds(kCycleMs));
        return;
    }
    if (ready > 0 && (m_fds[wakeIndex].revents & POLLIN) != 0)
        m_wake->Clear();

    {
        // Only this thread removes links: those polled are still there.
        std::lock_guard<std::recursive_mutex> guard(m_listLock);
        for (size_t i = 0; ready > 0 && i < m_polled.size(); ++i)
            if (m_fds[i].revents != 0)
                m_polled[i]->Flush();  // a failure shuts the link down
        for (CTCPConnection* connection : m_connections) {
            // A link with its limit of requests running is not read until
            // one ends; it counts as heard from meanwhile.
            if (connection->RunningRequests() >= CPHStreamConnection::kMaxRunning)
                connection->Touch();
            if (connection->IsDead())
                continue;
            if (TimerTicks() && !connection->Tick()) {
                connection->Shutdown();
            } else if (connection->OutputStalled()) {
                LogMsg(0, "-- %s::ConnectionDispatcher peer takes no output", Name());
                connection->Shutdown();
            } else if (connection->PacketStalled()) {
                LogMsg(0, "-- %s::ConnectionDispatcher packet stalled part way", Name());
                connection->Shutdown();
            }
        }
        DropEnded();
    }

    if (listening && ready > 0 && (m_fds.back().revents & POLLIN) != 0)
        AcceptWaiting();
}

bool PHServer::LinksFull()
{
    return s_links.load() >= static_cast<int>(ServiceLimits::Get(ServiceLimits::LINKS));
}

void PHServer::AcceptWaiting()
{
    for (int n = 0; n < kAcceptsPerCycle && !LinksFull(); ++n) {
        const int socket = ::accept4(m_listenSocket, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued and the socket readable: polling
                // it again at once would only spin.
                m_acceptPause = m_acceptPause == 0 ? kFirstAcceptPauseMs
                                                   : std::min(m_acceptPause * 2, kLongestAcceptPauseMs);
                m_acceptPausedAt = FUNCTIONS::GetTickCount();
                m_acceptPaused = true;
                LogMsg(0, "-- %s::ConnectionDispatcher accept = <%d>, accepting again in %u ms", Name(), errno,
                       m_acceptPause);
            }
            return;
        }
        m_acceptPause = 0;
        CTCPConnection* connection = Accepted(socket);
        if (connection != nullptr)
            addConnection(connection);
    }
}

// ---- CLocalServer -------------------------------------------------------------------

CLocalServer::CLocalServer() = default;

CLocalServer::~CLocalServer() = default;

uint32_t CLocalServer::Configure()
{
    return PHR_NOT_SUPPORTED;
}

uint32_t CLocalServer::start()
{
    const std::string path = VeltraPaths::DaemonSocket();
    sockaddr_un address;
    if (!LocalSocketAddress(path, &address)) {
        LogMsg(0, "-- LocalServer::LocalServer socket path too long: %s", path.c_str());
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }

    const int fd = ListenerSocket(AF_UNIX, 1, "LocalServer::LocalServer");
    if (fd < 0)
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        LogMsg(0, "-- LocalServer::LocalServer Win32API::bind(socket, (struct sockaddr *)&sAddr, sizeof(sAddr)) = <%d>",
               errno);
        ::close(fd);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    // Applications of any user reach the service.
    ::chmod(path.c_str(), 0777);
    if (::listen(fd, 128) != 0) {
        LogMsg(0, "-- LocalServer::LocalServer Win32API::listen(socket, SOMAXCONN) = <%d>", errno);
        ::close(fd);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    m_listenSocket = fd;
    return PHServer::start();
}

CTCPConnection* CLocalServer::Accepted(int socket)
{
    // Sends are bounded in time, so the socket does not block.
    if (!Socket::SetNonBlocking(socket, 1)) {
        ::close(socket);
        return nullptr;
    }
    return new CTCPConnection(socket, CTCPConnection::kNoTime, CTCPConnection::kNoTime, false);
}

// ---- TCPServer ------------------------------------------------------------------------

TCPServer::TCPServer()
    : m_enabled(true),
      m_ping(kDefaultPing),
      m_keepAlive(kDefaultKeepAlive),
      m_port(kDefaultPort),
      m_loopPing(kDefaultPing),
      m_loopKeepAlive(kDefaultKeepAlive),
      m_loopPort(kDefaultPort),
      m_reconfigureRequest(true, false),
      m_reconfigureDone(true, true)
{
    ReadSettings(true);
}

TCPServer::~TCPServer() = default;

bool TCPServer::ReadSettings(bool writeDefaults)
{
    CLockGuard<CSharedLock> handler(CComponentHandler::s_lock);
    std::string enabled;
    if (CComponentHandler::GetString("/PH_TCP_COMMUNICATION", &enabled)) {
        m_enabled = enabled == "Enable";
    } else if (writeDefaults) {
        CComponentHandler::SetString("/PH_TCP_COMMUNICATION", "Enable");
        m_enabled = true;
    }

    struct Setting {
        const char* key;
        std::atomic<uint32_t>* value;
        uint32_t fallback;
        uint32_t low;
        uint32_t high;
    };
    const Setting settings[] = {
        {"TCP_KEEPALIVE_TIMEOUT", &m_keepAlive, kDefaultKeepAlive, kMinKeepAlive, 0xFFFFFFFEu},
        {"TCP_PING_INTERVAL", &m_ping, kDefaultPing, 0, kMaxPing},
        {"TCP_COMMUNICATION_PORT", &m_port, kDefaultPort, 0, kMaxPort},
    };
    bool changed = false;
    for (const Setting& setting : settings) {
        const std::string path = std::string("/") + setting.key;
        uint32_t value = 0;
        if (CComponentHandler::GetNumber(path, &value)) {
            value = Clamp(setting.key, value, setting.low, setting.high);
        } else {
            if (writeDefaults)
                CComponentHandler::SetNumber(path, setting.fallback);
            value = writeDefaults ? setting.fallback : setting.value->load();
        }
        changed = changed || value != setting.value->load();
        setting.value->store(value);
    }
    return changed;
}

uint32_t TCPServer::Configure()
{
    const bool changed = ReadSettings(false);
    if (!changed || !m_thread.IsRunning())
        return PHR_SUCCESS;
    m_reconfigureDone.Reset();
    m_reconfigureRequest.Set();
    // Bounded: the dispatcher never waits for a connection, but it may have
    // ended meanwhile.
    CEvent::Wait(kReconfigureMs, &m_reconfigureDone, m_thread.GetReference());
    m_reconfigureRequest.Reset();
    return PHR_SUCCESS;
}

uint32_t TCPServer::Listen(uint32_t port)
{
    const int fd = ListenerSocket(AF_INET, 0, "TCPServer::TCPServer");
    if (fd < 0)
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        LogMsg(0, "-- TCPServer::TCPServer Win32API::bind(socket, (struct sockaddr *)&sAddr, sizeof(sAddr)) = <%d>",
               errno);
        ::close(fd);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    if (::listen(fd, 128) != 0) {
        LogMsg(0, "-- TCPServer::TCPServer Win32API::listen(socket, SOMAXCONN) = <%d>", errno);
        ::close(fd);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    m_listenSocket = fd;
    return PHR_SUCCESS;
}

uint32_t TCPServer::start()
{
    if (!m_enabled)
        return PHR_NOT_SUPPORTED;
    m_loopPing = m_ping.load();
    m_loopKeepAlive = m_keepAlive.load();
    m_loopPort = m_port.load();
    // Without its socket the server still serves its links; a later
    // configuration change may open it.
    const uint32_t listening = Listen(m_loopPort);
    const uint32_t started = PHServer::start();
    return started != PHR_SUCCESS ? started : listening;
}

void TCPServer::BeforeCycle()
{
    if (!m_reconfigureRequest.Wait(0))
        return;
    const uint32_t ping = m_ping.load();
    const uint32_t keepAlive = m_keepAlive.load();
    const uint32_t port = m_port.load();
    if (ping != m_loopPing || keepAlive != m_loopKeepAlive) {
        m_loopPing = ping;
        m_loopKeepAlive = keepAlive;
        std::lock_guard<std::recursive_mutex> guard(m_listLock);
        for (CTCPConnection* connection : m_connections)
            connection->Configure(ping, keepAlive);
    }
    if (port != m_loopPort || m_listenSocket < 0) {
        CloseListener();
        m_loopPort = port;
        Listen(port);
    }
    m_reconfigureDone.Set();
}

CTCPConnection* TCPServer::Accepted(int socket)
{
    int on = 1;
    if (setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 || !Socket::SetNonBlocking(socket, 0)) {
        ::close(socket);
        return nullptr;
    }
    return new CTCPConnection(socket, m_loopPing, m_loopKeepAlive, true);
}
