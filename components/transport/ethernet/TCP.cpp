/*
 * Opens TCP connections with a bounded connect and receives for them all on one shared thread.
 * Initialize has to start that thread first, since AddConnection refuses a connection without it.
 * ThreadFunction polls the registered connections and passes data and errors to their handlers
 * through HandleRead while holding s_lock; Write sends directly on the caller's thread. Close only
 * shuts a connection down and takes it out of the polling, whereas the destructor unregisters it
 * and closes the socket.
 */
#include "TCP.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "Functions.h"
#include "Log.h"

namespace KZEthernet {

CStaticLock CTCP::s_lock = VELTRA_STATIC_LOCK_INIT;
std::list<CTCP*>* CTCP::s_list = nullptr;
CThread* CTCP::s_thread = nullptr;
CEvent* CTCP::s_connectionPending = nullptr;

namespace {

constexpr size_t kInputBuffer = 4096;
constexpr int kSendBuffer = 4096;
// How long CleanUp waits for the receive thread, which only ever waits on
// handlers that are bounded themselves.
constexpr uint32_t kStopWait = 60000;

void Octets(in_addr a, unsigned o[4])
{
    const uint32_t h = ntohl(a.s_addr);
    for (int i = 0; i < 4; ++i)
        o[i] = (h >> (24 - 8 * i)) & 0xFF;
}

} // namespace

bool CTCP::Initialize()
{
    CLockGuard<CStaticLock> guard(s_lock);
    if (s_thread != nullptr && s_thread->IsRunning())
        return true;
    if (s_list == nullptr)
        s_list = new std::list<CTCP*>();
    if (s_connectionPending == nullptr)
        s_connectionPending = new CEvent(true, false);
    if (s_thread == nullptr)
        s_thread = new CThread();
    if (s_list->empty())
        s_connectionPending->Reset();
    return s_thread->Start(&CTCP::ThreadFunction, nullptr);
}

void CTCP::CleanUp()
{
    CThread* thread;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        thread = s_thread;
        if (thread == nullptr || !thread->IsRunning())
            return;
    }
    // Stop and Wait run without s_lock: the receive thread takes that lock in its rounds and could
    // not end otherwise.
    thread->Stop();
    if (!thread->Wait(kStopWait)) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** CTCP::CleanUp receive thread did not end");
        return;
    }
    CLockGuard<CStaticLock> guard(s_lock);
    if (s_thread == thread) {
        s_thread = nullptr;
        delete thread;
    }
    // The receive thread is gone; with no connection left, the list and
    // the event it waited on go with the plug-in.
    if (s_thread == nullptr && s_list != nullptr && s_list->empty()) {
        delete s_list;
        s_list = nullptr;
        delete s_connectionPending;
        s_connectionPending = nullptr;
    }
}

CTCP::CTCP(CTCPHandler* handler, in_addr address, uint16_t port)
    : m_socket(-1), m_closed(true), m_peer(), m_local(), m_handler(handler)
{
    m_peer.sin_family = AF_INET;
    m_peer.sin_port = htons(port);
    m_peer.sin_addr = address;
}

// A failure leaves m_socket as it is; AddConnection then deletes the object and the destructor
// closes the socket. m_closed turns false only after success, so Write refuses until then.
bool CTCP::Connect(uint32_t timeoutMs)
{
    unsigned o[4];
    Octets(m_peer.sin_addr, o);
    m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_IP);
    if (m_socket < 0) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** socket(AF_INET, SOCK_STREAM, IPPROTO_IP) Failed<%d>", errno);
        return false;
    }
    const int size = kSendBuffer;
    if (setsockopt(m_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** setsockopt(SOL_SOCKET, SO_SNDBUF, %d) Failed<%d>", kSendBuffer, errno);
        return false;
    }
    int error = 0;
    if (connect(m_socket, reinterpret_cast<const sockaddr*>(&m_peer), sizeof m_peer) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // A bounded connect: the system's own time-out runs to minutes.
            const uint32_t start = FUNCTIONS::GetTickCount();
            // Stands unless poll reports another outcome. The remaining time is worked out anew in
            // each round: with 5000 ms and a signal after 1200, the next poll gets 3800.
            error = ETIMEDOUT;
            for (;;) {
                const uint32_t spent = FUNCTIONS::TicksSince(start);
                if (spent >= timeoutMs)
                    break;
                pollfd p{m_socket, POLLOUT, 0};
                const int n = poll(&p, 1, static_cast<int>(timeoutMs - spent));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    error = errno;
                    break;
                }
                if (n > 0) {
                    // Readiness tells only that the attempt is over; SO_ERROR tells how it ended,
                    // 0 meaning connected.
                    socklen_t len = sizeof error;
                    if (getsockopt(m_socket, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
                        error = errno;
                    break;
                }
            }
        }
    }
    if (error != 0) {
        LogMsg(NRVLOG_LEVEL_ERROR, "** connect(%u.%u.%u.%u:%d) Failed<%d>", o[0], o[1], o[2], o[3],
               ntohs(m_peer.sin_port), error);
        return false;
    }
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (getsockname(m_socket, reinterpret_cast<sockaddr*>(&local), &len) == 0)
        m_local = local.sin_addr;
    m_closed = false;
    return true;
}

CTCP* CTCP::AddConnection(CTCPHandler* handler, in_addr address, uint16_t port, uint32_t timeoutMs)
{
    // Connecting comes before s_lock is taken, so the receive thread and other callers are not
    // held up for the length of the time-out.
    CTCP* connection = new CTCP(handler, address, port);
    if (!connection->Connect(timeoutMs)) {
        delete connection;
        return nullptr;
    }
    CLockGuard<CStaticLock> guard(s_lock);
    // Without the receive thread nothing would read from the connection, so it is refused. The
    // destructor takes s_lock again here, which needs a recursive lock.
    if (s_thread == nullptr || !s_thread->IsRunning() || s_list == nullptr) {
        delete connection;
        return nullptr;
    }
    s_list->push_back(connection);
    s_connectionPending->Set(true);
    return connection;
}

// Taking s_lock lets a handler call in progress on the receive thread finish first. Once off the
// list, the connection is skipped by ThreadFunction even if a poll has already reported it.
CTCP::~CTCP()
{
    {
        CLockGuard<CStaticLock> guard(s_lock);
        if (s_list != nullptr) {
            s_list->remove(this);
            if (s_list->empty() && s_connectionPending != nullptr)
                s_connectionPending->Reset();
        }
    }
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}

// Returns the number of bytes the socket took, which may be less than length; 0 when there was no
// room within kWriteWait; and -1 for a closed or failed connection. Sending the rest is up to the
// caller.
int CTCP::Write(const unsigned char* bytes, int length)
{
    if (m_closed.load() || m_socket < 0)
        return -1;
    pollfd p{m_socket, POLLOUT, 0};
    int n;
    do
        n = poll(&p, 1, kWriteWait);
    while (n < 0 && errno == EINTR);
    if (n != 1)
        return n;
    if (m_closed.load())
        return -1;
    const ssize_t sent = send(m_socket, bytes, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    return static_cast<int>(sent);
}

// SIOCOUTQ counts the bytes in the send queue, sent or not, that the peer has not acknowledged. A
// failure gives 0 too, so 0 alone does not prove delivery.
size_t CTCP::Unacknowledged() const
{
    int queued = 0;
    if (m_socket < 0 || ioctl(m_socket, SIOCOUTQ, &queued) != 0 || queued < 0)
        return 0;
    return static_cast<size_t>(queued);
}

// The exchange lets shutdown run once however many threads call. The descriptor stays open until
// the destructor, so its number is not given to another socket in the meantime.
void CTCP::Close()
{
    if (!m_closed.exchange(true))
        shutdown(m_socket, SHUT_RDWR);
}

// A non-zero answer from TCPError leads to Close, which uses this object, so a handler that
// destroys its connection there must return 0. After TCPData no member is touched.
void CTCP::HandleRead(short revents)
{
    if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        unsigned char buffer[kInputBuffer];
        const ssize_t n = recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            m_handler->TCPData(CData(buffer, static_cast<size_t>(n)));
        } else if (n == 0) {
            if (m_handler->TCPError(0) != 0)
                Close();
            LogMsg(NRVLOG_LEVEL_ERROR, "** TCP recv(), connection lost");
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            const int error = errno;
            if (m_handler->TCPError(static_cast<unsigned long>(error)) != 0)
                Close();
            LogMsg(NRVLOG_LEVEL_ERROR, "** TCP recv() Failed<%d>", error);
        }
        return;
    }
    if ((revents & POLLPRI) != 0 && m_handler->TCPError(0) != 0)
        Close();
}

void CTCP::ThreadFunction(void*)
{
    CThread* self;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        self = s_thread;
    }
    uint32_t w = 0;
    std::vector<pollfd> fds;
    std::vector<CTCP*> connections;
    for (;;) {
        if (self->StopRequested(w))
            return;
        fds.clear();
        connections.clear();
        {
            CLockGuard<CStaticLock> guard(s_lock);
            for (CTCP* c : *s_list) {
                if (!c->m_closed.load()) {
                    fds.push_back(pollfd{c->m_socket, POLLIN | POLLPRI, 0});
                    connections.push_back(c);
                }
            }
        }
        if (fds.empty()) {
            bool idle;
            {
                CLockGuard<CStaticLock> guard(s_lock);
                idle = s_list->empty();
            }
            if (idle) {
                // Nothing to watch: sleep until a connection or a stop.
                CEvent::Wait(1000, self, s_connectionPending);
                w = 0;
            } else {
                // Only closed connections are registered. The event was set when they were added
                // and would not hold the thread, so StopRequested paces the loop at 10 ms.
                w = 10;
            }
            continue;
        }
        const int n = poll(fds.data(), fds.size(), 10);
        w = 0;
        if (n <= 0)
            continue;
        CLockGuard<CStaticLock> guard(s_lock);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            // Only connections still registered and open are served.
            CTCP* c = connections[i];
            bool live = false;
            // The remembered pointer is compared, not followed, until it is found in the list,
            // because the connection may have been destroyed during the poll.
            for (CTCP* x : *s_list)
                live = live || x == c;
            if (live && !c->m_closed.load())
                c->HandleRead(fds[i].revents);
        }
    }
}

} // namespace KZEthernet
