#include "PHISocketConnection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <thread>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "LocalSocket.h"
#include "Paths.h"
#include "LibraryThreads.h"
#include "SendAll.h"

namespace {

constexpr int kPollMs = 100;               // reader pass; bounds the reaction to a stop
// The pass of a reader that stopped watching the socket while many requests
// read it themselves: it watches again after a pass in which none did.
constexpr int kParkedPollMs = 20;
constexpr uint32_t kKeepAliveMs = 500;     // a keep-alive after this long without sending
constexpr uint32_t kSilenceMs = 5000;      // a TCP link silent this long is dropped
constexpr uint32_t kConnectLimitMs = 5000; // a connect that gets no answer gives up
constexpr int kWriteRetryMs = 10;
// A request reading its reply itself waits this long at a time.
constexpr int kDirectSliceMs = 10;
constexpr size_t kReceiveChunk = 4096;
// The socket in both watches. Each arrival of bytes wakes one thread: a
// request waiting on the requests' watch, else the reader thread (a
// socket's exclusive watches are tried in the order they were added, and
// one without a waiting thread passes the wake-up on). Whoever is woken
// reads until the socket is empty. The end of the link wakes both.
constexpr uint32_t kWatchEvents = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;

// Requests of this process that read their link themselves right now.
std::atomic<int> s_readingRequests{0};

int Processors()
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// So many requests read that the processors are kept busy. A request then
// waits for its reply in a blocking receive, which takes the reply in the
// same call; such a receive is also woken when the daemon takes the request
// in, which costs little while the processors are busy. With fewer, that
// extra wake-up costs the daemon more than a second call costs the request:
// it waits on the requests' watch, which only arriving bytes end, and then
// receives.
bool ManyReading()
{
    static const int many = 2 * Processors();
    return s_readingRequests.load(std::memory_order_relaxed) >= many;
}

std::string SkipSlashes(const std::string& text)
{
    const size_t start = text.find_first_not_of('/');
    return start == std::string::npos ? std::string() : text.substr(start);
}

} // namespace

// ---- CPHISocketConnection --------------------------------------------------

CPHISocketConnection::CPHISocketConnection(const char* className) : m_className(className) {}

CPHISocketConnection::~CPHISocketConnection()
{
    StopThreads();
}

void CPHISocketConnection::StopThreads()
{
    StopReconnection();
    StopReader();
}

// The socket changes only under the read lock and the write lock (in this
// order), so neither a reading nor a writing thread meets a closed descriptor.
void CPHISocketConnection::SetSocket(int fd)
{
    std::lock_guard<std::mutex> reading(m_readLock);
    std::lock_guard<std::mutex> guard(m_writeLock);
    m_socket = fd;
}

void CPHISocketConnection::CloseSocket()
{
    std::lock_guard<std::mutex> reading(m_readLock);
    std::lock_guard<std::mutex> guard(m_writeLock);
    {
        std::lock_guard<std::mutex> watching(m_watchLock);
        for (int* watch : {&m_direct, &m_watch}) {
            if (*watch >= 0) {
                close(*watch);
                *watch = -1;
            }
        }
        m_parked.store(false);
    }
    if (m_socket >= 0) {
        close(m_socket);
        m_socket = -1;
    }
}

void CPHISocketConnection::StopReader()
{
    m_stopReading.store(true);
    KeepReaderWatching();
    {
        // Wakes the reader at once instead of at its next pass.
        std::lock_guard<std::mutex> guard(m_writeLock);
        if (m_socket >= 0)
            shutdown(m_socket, SHUT_RDWR);
    }
    m_readerEnded.Wait(INFINITE_WAIT);
}

void CPHISocketConnection::Shutdown()
{
    StopReader();
}

uint32_t CPHISocketConnection::Open(std::string name)
{
    // Two readers never share a socket.
    if (!m_readerEnded.IsSet(0))
        StopReader();
    CloseSocket();
    uint32_t r = Connect();
    if (r != PHR_SUCCESS)
        return r;
    // The socket blocks only a request that waits for its reply on it
    // (within the receive time-out); every other receive and every send is
    // made without blocking.
    const int flags = fcntl(m_socket, F_GETFL);
    const timeval slice{0, kDirectSliceMs * 1000};
    if (flags < 0 || fcntl(m_socket, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        setsockopt(m_socket, SOL_SOCKET, SO_RCVTIMEO, &slice, sizeof(slice)) != 0) {
        LogMsg(0, "-- %s::Open Socket::SetBlocking(m_Socket) = <%d>", m_className, errno);
        CloseSocket();
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    {
        std::lock_guard<std::mutex> reading(m_readLock);
        std::lock_guard<std::mutex> watching(m_watchLock);
        for (int* watch : {&m_direct, &m_watch}) {
            *watch = epoll_create1(EPOLL_CLOEXEC);
            epoll_event event{};
            event.events = kWatchEvents;
            if (*watch < 0 || epoll_ctl(*watch, EPOLL_CTL_ADD, m_socket, &event) != 0) {
                LogMsg(0, "-- %s::Open epoll(%d) = <%d>", m_className, m_socket, errno);
                r = PHR_UNEXPECTED_SYSTEM_ERROR;
                break;
            }
        }
    }
    if (r != PHR_SUCCESS) {
        CloseSocket();
        return r;
    }
    ResetReceiveState();
    m_stopReading.store(false);
    m_linkBroken.store(false);
    m_readerEnded.Reset();
    m_linkLost.Reset();
    if (!LibraryThreads::Start(&CPHISocketConnection::ConnectionThread, this)) {
        m_linkLost.Set();
        CloseSocket();
        m_readerEnded.Set();
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    r = SendOpen(name);
    if (r != PHR_SUCCESS) {
        StopReader();
        return r;
    }
    return PHR_SUCCESS;
}

uint32_t CPHISocketConnection::Detach()
{
    if (m_linkLost.IsSet(0))
        return PHR_SUCCESS;
    m_linkLost.Set();
    FailPendingRequests();
    return SendCloseNoWait();
}

bool CPHISocketConnection::Write(const iovec* pieces, int count)
{
    m_lastSend = FUNCTIONS::GetTickCount();
    const int fd = m_socket;
    // The daemon reads slowly: the write waits for room as long as the link
    // lives.
    Socket::SendBound bound;
    bound.neverBlock = true;
    bound.sliceMs = kWriteRetryMs;
    bound.stop = [this] { return m_linkLost.IsSet(0) || m_stopReading.load(); };
    bool sent = false;
    if (fd < 0)
        errno = ENOTCONN;
    else
        sent = Socket::SendAll(fd, pieces, count, bound);
    const int error = errno;
    m_lastSend = FUNCTIONS::GetTickCount();
    if (!sent) {
        size_t length = 0;
        for (int i = 0; i < count; ++i)
            length += pieces[i].iov_len;
        LogMsg(0, "-- %s::Write Socket::Write(%d, %p, %d, NULL) = <%d>", m_className, fd,
               count > 0 ? pieces[0].iov_base : nullptr, static_cast<int>(length), error);
        return false;
    }
    return true;
}

bool CPHISocketConnection::SendKeepAlive()
{
    std::unique_lock<std::mutex> guard(m_writeLock, std::try_to_lock);
    if (!guard.owns_lock())
        return true;  // a packet is going out right now
    static const unsigned char zero[4] = {0, 0, 0, 0};
    ssize_t n;
    do {
        n = send(m_socket, zero, sizeof(zero), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof(zero)) {
        m_lastSend = FUNCTIONS::GetTickCount();
        return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return true;  // the socket is full: data is on its way anyway
    if (n > 0) {
        const iovec rest{const_cast<unsigned char*>(zero + n), sizeof(zero) - static_cast<size_t>(n)};
        return Write(&rest, 1);
    }
    LogMsg(0, "-- %s::Write Socket::Write(%d, %p, %d, NULL) = <%d>", m_className, m_socket,
           static_cast<const void*>(zero), 4, errno);
    return false;
}

uint32_t CPHISocketConnection::HandleEvent(unsigned kind)
{
    if (kind == 2)
        return HandleTimer();
    if (kind != 1)
        return PHR_SUCCESS;
    std::unique_lock<std::mutex> reading(m_readLock, std::try_to_lock);
    if (!reading.owns_lock()) {
        // A request reads the link itself and was not waiting on its watch
        // when the bytes came: it finds them there, and it reads what may
        // be left once it gives the reading back (unless that was just now).
        m_missed.store(true);
        if (!reading.try_lock()) {
            // Such requests wait in a receive that does not keep the bytes
            // from this thread's watch.
            if (ManyReading())
                Park();
            return PHR_SUCCESS;
        }
    }
    if (m_stopReading.load() || m_linkBroken.load())
        return PHR_COMMUNICATION_ERROR;
    const uint32_t r = ReceiveAvailable(true);
    if (r != PHR_SUCCESS)
        m_linkBroken.store(true);
    return r;
}

bool CPHISocketConnection::TakeReading()
{
    if (!m_readLock.try_lock())
        return false;
    if (m_stopReading.load() || m_linkBroken.load() || m_socket < 0) {
        m_readLock.unlock();
        return false;
    }
    m_directReads.fetch_add(1, std::memory_order_relaxed);
    s_readingRequests.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void CPHISocketConnection::GiveReading()
{
    s_readingRequests.fetch_sub(1, std::memory_order_relaxed);
    m_readLock.unlock();
    // Requests still waiting may not read: the reader watches for them.
    // Either the reader parking now finds the read lock free, or this sees
    // it parked.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_parked.load() && RequestsWaiting())
        KeepReaderWatching();
    // Bytes the reader thread was woken for while this thread read: they
    // came after its last receive, or just before it.
    while (m_missed.load()) {
        if (!m_readLock.try_lock())
            return;  // whoever holds the lock now looks when it gives it up
        if (m_stopReading.load() || m_linkBroken.load())
            m_missed.store(false);  // nothing reads this link any more
        else if (ReceiveAvailable(true) != PHR_SUCCESS)
            BreakLink();
        m_readLock.unlock();
    }
}

bool CPHISocketConnection::ReceiveDirect()
{
    if (m_stopReading.load() || m_linkBroken.load() || m_socket < 0)
        return false;
    uint32_t r;
    if (ManyReading()) {
        // One system call waits for the bytes and takes them. (The reader
        // thread parks while many requests read, so their replies do not
        // wake it.)
        r = ReceiveAvailable(false, true);
    } else {
        // Bytes that come while this thread waits here do not wake the reader.
        epoll_event event;
        const int n = epoll_wait(m_direct, &event, 1, kDirectSliceMs);
        if (n == 0 || (n < 0 && errno == EINTR))
            return true;
        r = n < 0 ? PHR_COMMUNICATION_ERROR : ReceiveAvailable((event.events & (EPOLLHUP | EPOLLERR)) != 0);
    }
    if (r == PHR_SUCCESS)
        return true;
    BreakLink();
    return false;
}

void CPHISocketConnection::BreakLink()
{
    m_linkBroken.store(true);
    // The descriptor stays open while the read lock is held.
    shutdown(m_socket, SHUT_RDWR);
    KeepReaderWatching();
}

void CPHISocketConnection::Park()
{
    std::lock_guard<std::mutex> guard(m_watchLock);
    // An exclusive watch cannot be changed, only taken out and put back.
    if (m_parked.load() || m_watch < 0 || epoll_ctl(m_watch, EPOLL_CTL_DEL, m_socket, nullptr) != 0)
        return;
    m_parkedReads = m_directReads.load(std::memory_order_relaxed);
    m_parked.store(true);
    // Requests the reading request left waiting when it gave the reading
    // back just now, before it could see this thread parked: it watches for
    // them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!RequestsWaiting() || !m_readLock.try_lock())
        return;
    m_readLock.unlock();
    Rearm();
}

void CPHISocketConnection::Rearm()
{
    // Put back behind the requests' watch; bytes already there wake the
    // reader at once.
    epoll_event event{};
    event.events = kWatchEvents;
    if (m_watch >= 0 && epoll_ctl(m_watch, EPOLL_CTL_ADD, m_socket, &event) != 0)
        LogMsg(0, "-- %s::KeepReaderWatching epoll(%d) = <%d>", m_className, m_socket, errno);
    m_parked.store(false);
}

void CPHISocketConnection::KeepReaderWatching()
{
    if (!m_parked.load())
        return;
    std::lock_guard<std::mutex> guard(m_watchLock);
    if (m_parked.load())
        Rearm();
}

uint32_t CPHISocketConnection::ReceiveAvailable(bool untilEmpty, bool wait)
{
    // What the reader thread missed until now is read here; it may have been
    // the end of the stream, which only a receive that finds nothing sees.
    if (m_missed.exchange(false))
        untilEmpty = true;
    unsigned char buffer[kReceiveChunk];
    for (int flags = wait ? 0 : MSG_DONTWAIT;; flags = MSG_DONTWAIT) {
        const ssize_t n = recv(m_socket, buffer, sizeof(buffer), flags);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return PHR_SUCCESS;
            LogMsg(0,
                   "-- %s::HandleEvent Socket::Read(m_Socket, buffer, sizeof(buffer), &dwRead) = <%d>",
                   m_className, errno);
            return PHR_COMMUNICATION_ERROR;
        }
        if (n == 0)
            return PHR_COMMUNICATION_ERROR;
        m_lastReceive = FUNCTIONS::GetTickCount();
        if (!Read(buffer, static_cast<size_t>(n)))
            return PHR_COMMUNICATION_ERROR;
        // A short read took all the bytes there were; what comes later
        // wakes a thread on a watch again.
        if (!untilEmpty && static_cast<size_t>(n) < sizeof(buffer))
            return PHR_SUCCESS;
    }
}

void CPHISocketConnection::ConnectionThread(void* connection)
{
    static_cast<CPHISocketConnection*>(connection)->ThreadFunction();
}

void CPHISocketConnection::ThreadFunction()
{
    m_lastSend = m_lastReceive = FUNCTIONS::GetTickCount();
    while (!m_stopReading.load() && !m_linkBroken.load()) {
        epoll_event event;
        const bool parked = m_parked.load();
        const int n = epoll_wait(m_watch, &event, 1, parked ? kParkedPollMs : kPollMs);
        if (n < 0 && errno != EINTR)
            break;
        if (n > 0 && HandleEvent(1) != PHR_SUCCESS)
            break;
        if (n == 0 && parked) {
            // No request read the link since the last pass (nothing else
            // may be reading what comes now), or few requests read.
            const uint32_t reads = m_directReads.load(std::memory_order_relaxed);
            if (reads == m_parkedReads || !ManyReading())
                KeepReaderWatching();
            m_parkedReads = reads;
        }
        if (HandleEvent(2) != PHR_SUCCESS)
            break;
    }
    // Every wait on the link ends, the socket goes, and the reconnection
    // takes over. A request reading the link itself stops at once.
    m_linkBroken.store(true);
    SignalLinkLost();
    {
        std::lock_guard<std::mutex> guard(m_writeLock);
        if (m_socket >= 0)
            shutdown(m_socket, SHUT_RDWR);
    }
    CloseSocket();
    FailPendingRequests();
    LinkDown();
    LogMsg(3, "-> Reconnect");
    m_readerEnded.Set();
}

// ---- CPHILocalConnection ---------------------------------------------------

CPHILocalConnection::CPHILocalConnection(const std::string& name)
    : CPHISocketConnection("CPHILocalConnection")
{
    m_remoteName = SkipSlashes(name);
}

CPHILocalConnection::~CPHILocalConnection()
{
    StopThreads();
}

uint32_t CPHILocalConnection::Connect()
{
    const std::string path = VeltraPaths::DaemonSocket();
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        LogMsg(0, "-- CPHILocalConnection::Connect Win32API::socket(AF_INET, SOCK_STREAM, 0) = <%d>",
               errno);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    // A daemon whose accept queue is full holds the connect up at most this long.
    timeval limit{static_cast<time_t>(kConnectLimitMs / 1000), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_un address;
    int rc = -1;
    if (LocalSocketAddress(path, &address)) {
        do {
            rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        } while (rc != 0 && errno == EINTR);
    }
    if (rc != 0) {
        LogMsg(0, "-- CPHILocalConnection::Connect Socket::Connect(%d, %s) = <%d>", fd,
               path.c_str(), errno);
        close(fd);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    SetSocket(fd);
    return PHR_SUCCESS;
}

// ---- CPHITCPConnection -----------------------------------------------------

CPHITCPConnection::CPHITCPConnection(const std::string& name)
    : CPHISocketConnection("CPHITCPConnection")
{
    const std::string rest = SkipSlashes(name);
    const size_t slash = rest.find('/');
    const std::string address = rest.substr(0, slash);
    m_remoteName = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    const size_t colon = address.find(':');
    m_host = address.substr(0, colon);
    if (colon == std::string::npos)
        return;
    const std::string digits = address.substr(colon + 1);
    unsigned long value = 0;
    bool valid = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
        if (c < '0' || c > '9')
            valid = false;
        else
            value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    if (valid && value >= 1 && value <= 65535)
        m_port = static_cast<uint16_t>(value);
    else
        m_host.clear();
}

CPHITCPConnection::~CPHITCPConnection()
{
    StopThreads();
}

uint32_t CPHITCPConnection::Connect()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LogMsg(0, "-- CPHITCPConnection::Connect Win32API::socket(AF_INET, SOCK_STREAM, 0) = <%d>",
               errno);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    int error = 0;
    sockaddr_in address{};
    if (m_host.empty()) {
        error = EINVAL;
    } else {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(m_host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
            error = EHOSTUNREACH;
        else
            std::memcpy(&address, found->ai_addr, sizeof(address));
        if (found != nullptr)
            freeaddrinfo(found);
    }
    if (error == 0) {
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            error = errno;
            // A host that does not answer holds the attempt up only so long,
            // and a stop request ends it at once.
            const uint32_t start = FUNCTIONS::GetTickCount();
            while (error == EINPROGRESS || error == EINTR || error == EALREADY) {
                if (FUNCTIONS::TicksSince(start) >= kConnectLimitMs || m_reconnectStop.IsSet(0)) {
                    error = ETIMEDOUT;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, kPollMs) > 0) {
                    socklen_t size = sizeof(error);
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                        error = errno;
                }
            }
        }
    }
    const int one = 1;
    if (error == 0 && setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0)
        error = errno;
    if (error == 0 && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        error = errno;
    if (error != 0) {
        LogMsg(0, "-- CPHITCPConnection::Connect Socket::Connect(%d, %s, %d) = <%d>", fd,
               m_host.c_str(), m_port, error);
        close(fd);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    SetSocket(fd);
    return PHR_SUCCESS;
}

uint32_t CPHITCPConnection::HandleTimer()
{
    // Signed differences: another thread may record a send after now was read.
    const uint32_t now = FUNCTIONS::GetTickCount();
    if (static_cast<int32_t>(now - m_lastSend) > static_cast<int32_t>(kKeepAliveMs) &&
        !SendKeepAlive())
        return PHR_COMMUNICATION_ERROR;
    if (static_cast<int32_t>(now - m_lastReceive) > static_cast<int32_t>(kSilenceMs)) {
        LogMsg(0, "-- CPHITCPConnection::HandleEvent no data from %s:%d for %u ms", m_host.c_str(),
               m_port, kSilenceMs);
        return PHR_COMMUNICATION_ERROR;
    }
    return PHR_SUCCESS;
}
