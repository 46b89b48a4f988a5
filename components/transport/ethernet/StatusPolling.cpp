/*
 * Runs periodic UDP exchanges for a set of targets on one shared thread. AddPolling registers a
 * target and starts the thread if none is serving; the thread then alternates between a scan, in
 * which GetWaitSocket moves a target between idle, awaiting and pinging, and a poll, after which
 * HandleRead takes in the replies. The list, the thread bookkeeping and the targets' fields are
 * guarded by the recursive s_lock, which is released during the poll. A change made elsewhere can
 * cut the poll short through an eventfd. Waiting callers sleep on a Response that can outlive its
 * target.
 */
#include "StatusPolling.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <vector>

#include "Functions.h"
#include "Log.h"

namespace KZEthernet {

CStaticLock CStatusPolling::s_lock = VELTRA_STATIC_LOCK_INIT;
std::list<CStatusPolling*>* CStatusPolling::s_list = nullptr;
CThread* CStatusPolling::s_thread = nullptr;
// True while a thread serves the list. The thread clears it under s_lock when it decides to leave,
// so it can be false while IsRunning is still true.
bool CStatusPolling::s_running = false;
std::list<CThread*>* CStatusPolling::s_ended = nullptr;
uint64_t CStatusPolling::s_serial = 0;
int CStatusPolling::s_wake = -1;

namespace {

constexpr size_t kInputBuffer = 4096;
// How long CleanUp waits for the polling thread to leave.
constexpr uint32_t kThreadEndWait = 10000;
// The longest poll of the thread while a reply is awaited.
constexpr uint32_t kMaxPoll = 1000;
// The scan period while a target pings or no reply is awaited.
constexpr uint32_t kScan = 10;
// The scan period while a pinging target's name does not resolve.
constexpr uint32_t kUnresolvedScan = 100;


// The four decimal parts of an IPv4 address, for the log: 0x01020304 in host order is shifted by
// 24, 16, 8 and 0 bits and gives 1, 2, 3, 4.
struct Octets {
    unsigned o[4];
    explicit Octets(const sockaddr_in& a)
    {
        const uint32_t h = ntohl(a.sin_addr.s_addr);
        for (int i = 0; i < 4; ++i)
            o[i] = (h >> (24 - 8 * i)) & 0xFF;
    }
};

// Milliseconds from now until due; 0 when it is reached.
uint32_t Until(uint32_t due, uint32_t now)
{
    // The signed difference stays right when the 32-bit tick count wraps: due 5 and now 0xFFFFFFFB
    // give 10 ms. It holds while the two are less than 2^31 ms (about 24 days) apart.
    const int32_t d = static_cast<int32_t>(due - now);
    return d > 0 ? static_cast<uint32_t>(d) : 0;
}

} // namespace

// The count changes under the mutex and Wait compares it under the same mutex, so a signal that
// comes between ForcePoll and Wait is not lost.
void CStatusPolling::Response::Signal(bool destroy)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        ++generation;
        destroyed = destroyed || destroy;
    }
    changed.notify_all();
}

CStatusPolling::CStatusPolling()
    : m_socket(-1), m_state(kAwaiting), m_target(), m_discardNext(false), m_port(0), m_interval(0),
      m_timeout(3000), m_pingTimeout(1000), m_pingCount(3), m_due(FUNCTIONS::GetTickCount()), m_missed(0),
      m_handler(nullptr), m_response(std::make_shared<Response>()), m_serial(0)
{
}

void CStatusPolling::Wake()
{
    CLockGuard<CStaticLock> guard(s_lock);
    if (s_wake >= 0) {
        const uint64_t one = 1;
        if (write(s_wake, &one, sizeof one) < 0) {
            // Already pending (the counter is full): the thread wakes anyway.
        }
    }
}

// Decides whether a remembered target may still be used; the caller holds s_lock. The pointer is
// only compared until it is found in the list, so a destroyed target is not read. The serial tells
// a new target from an old one whose memory it was given.
bool CStatusPolling::IsLive(CStatusPolling* target, uint64_t serial)
{
    for (CStatusPolling* t : *s_list)
        if (t == target)
            return t->m_serial == serial;
    return false;
}

bool CStatusPolling::AddPolling(CStatusPolling*& slot, CStatusHandler* handler, const std::string& address,
                                uint16_t port, CData request, unsigned long interval, unsigned long timeout,
                                unsigned long pingTimeout, unsigned long pingCount)
{
    // The name is looked up before s_lock is taken, so a slow lookup does not hold up the polling
    // thread.
    CStatusPolling* target = new CStatusPolling();
    target->m_icmp.SetName(address);
    target->m_icmp.ResolveName(address);
    std::list<CThread*> ended;
    CStatusPolling* old;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        target->InternalSet(address, port, request, interval, timeout, pingTimeout, pingCount);
        target->m_handler = handler;
        target->m_serial = ++s_serial;
        if (s_list == nullptr)
            s_list = new std::list<CStatusPolling*>();
        if (s_ended == nullptr)
            s_ended = new std::list<CThread*>();
        s_list->push_back(target);
        if (s_wake < 0)
            s_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // The thread's decision to end and this start are both taken under
        // s_lock: a target added while the thread is leaving gets a new one.
        if (!s_running) {
            // The former thread has given up the list but may not have finished, so its object is
            // parked instead of deleted.
            if (s_thread != nullptr)
                s_ended->push_back(s_thread);
            s_thread = new CThread();
            s_running = s_thread->Start(&CStatusPolling::ThreadFunction, s_thread);
            // The target that slot held is destroyed even so, and slot becomes null: a failed
            // start leaves the caller without a target.
            if (!s_running) {
                s_list->remove(target);
                delete target;
                target = nullptr;
            }
        }
        for (auto it = s_ended->begin(); it != s_ended->end();) {
            if (!(*it)->IsRunning()) {
                ended.push_back(*it);
                it = s_ended->erase(it);
            } else {
                ++it;
            }
        }
        old = slot;
        slot = target;
        delete old;
    }
    for (CThread* t : ended)
        delete t;
    Wake();
    return target != nullptr;
}

void CStatusPolling::CleanUp()
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    for (;;) {
        std::list<CThread*> threads;
        {
            CLockGuard<CStaticLock> guard(s_lock);
            if (s_list != nullptr && !s_list->empty())
                return;  // targets still live: the thread is theirs
            if (s_thread != nullptr)
                threads.push_back(s_thread);
            if (s_ended != nullptr)
                threads.insert(threads.end(), s_ended->begin(), s_ended->end());
        }
        // The threads are stopped and awaited without s_lock, because a thread has to take that
        // lock to leave. Wake ends a poll that could otherwise last up to kMaxPoll.
        bool running = false;
        for (CThread* t : threads) {
            t->Stop();
            running = running || t->IsRunning();
        }
        Wake();
        if (!running || FUNCTIONS::TicksSince(start) >= kThreadEndWait)
            break;
        usleep(10000);
    }
    CLockGuard<CStaticLock> guard(s_lock);
    if (s_list != nullptr && !s_list->empty())
        return;
    std::list<CThread*> keep;
    auto drop = [&](CThread* t) {
        if (t->IsRunning())
            keep.push_back(t);  // never freed under a thread that still runs
        else
            delete t;
    };
    if (s_thread != nullptr)
        drop(s_thread);
    s_thread = nullptr;
    s_running = false;
    if (s_ended != nullptr) {
        for (CThread* t : *s_ended)
            drop(t);
        s_ended->swap(keep);
    }
    // Nothing left that runs: what the first target made goes with the
    // plug-in, which may be unloaded next.
    if (keep.empty()) {
        delete s_list;
        s_list = nullptr;
        delete s_ended;
        s_ended = nullptr;
        if (s_wake >= 0)
            close(s_wake);
        s_wake = -1;
    }
}

// Taking the target off the list under s_lock makes IsLive fail for it, so the polling thread
// drops it even from a round under way. Signal then releases waiting callers, for whom Wait
// returns false.
CStatusPolling::~CStatusPolling()
{
    {
        CLockGuard<CStaticLock> guard(s_lock);
        if (s_list != nullptr)
            s_list->remove(this);
        m_icmp.Stop();
        CloseSocket();
    }
    m_response->Signal(true);
    // The polling thread ends by itself once no target is left; CleanUp
    // waits for that at unload. No wait here, where the caller may hold the
    // polling lock that the thread needs to leave.
}

void CStatusPolling::CloseSocket()
{
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}

bool CStatusPolling::ExternalSet(const std::string& address, uint16_t port, CData request, unsigned long interval,
                                 unsigned long timeout, unsigned long pingTimeout, unsigned long pingCount)
{
    CLockGuard<CStaticLock> guard(s_lock);
    return InternalSet(address, port, request, interval, timeout, pingTimeout, pingCount);
}

// Compares the new settings with the old, so that an exchange or ping under way is disturbed only
// by a change that affects it. An idle target becomes due at once even when nothing changed.
bool CStatusPolling::InternalSet(const std::string& address, uint16_t port, CData request, unsigned long interval,
                                 unsigned long timeout, unsigned long pingTimeout, unsigned long pingCount)
{
    const uint32_t now = FUNCTIONS::GetTickCount();
    if (address != m_address || port != m_port) {
        CloseSocket();
        // A new address reaches the ping runner at once, so that polling,
        // ping and everything that asks for the resolved address follow it.
        if (address != m_address) {
            m_icmp.SetName(address);
            if (m_state == kPinging)
                m_icmp.Start(address, m_interval, m_pingTimeout, m_pingCount);
        }
        m_address = address;
        m_port = port;
        if (m_state == kAwaiting)
            m_state = kIdle;
    }
    if (!request.IsIdentical(m_request)) {
        if (m_state == kAwaiting) {
            // The outstanding reply answers the old request: HandleRead drops it and makes the new
            // request due at once. Clearing m_lastReply lets the first reply to the new request
            // count as changed.
            m_discardNext = true;
            m_lastReply = CData();
        }
        m_request = request;
    }
    m_interval = interval;
    if (timeout != m_timeout) {
        // Moves the deadline of the request under way. From 3000 to 5000 adds 2000; from 3000 to
        // 1000 the difference wraps, and the 32-bit sum still comes out 2000 earlier.
        if (m_state == kAwaiting)
            m_due += static_cast<uint32_t>(timeout - m_timeout);
        m_timeout = timeout;
    }
    if (pingTimeout != m_pingTimeout || pingCount != m_pingCount) {
        m_pingTimeout = pingTimeout;
        m_pingCount = pingCount;
        if (m_state == kPinging)
            m_icmp.Start(m_address, m_interval, m_pingTimeout, m_pingCount);
    }
    if (m_state == kIdle)
        m_due = now;
    m_missed = 0;
    Wake();
    return true;
}

void CStatusPolling::Delay(uint32_t ms)
{
    CLockGuard<CStaticLock> guard(s_lock);
    if (m_state == kIdle)
        m_due = FUNCTIONS::GetTickCount() + ms;
}

void CStatusPolling::StartPing(unsigned long interval, unsigned long pingTimeout, unsigned long pingCount)
{
    CLockGuard<CStaticLock> guard(s_lock);
    CloseSocket();
    m_state = kPinging;
    m_response->Signal();
    m_icmp.Start(m_address, interval, pingTimeout, pingCount);
    Wake();
}

// Makes an idle target due now; a request already under way is left alone. Forgetting the last
// reply sends the next one to the handler even if it is unchanged. The generation is noted while
// s_lock keeps the polling thread from handling a reply, so the signal for a later reply counts as
// new.
CStatusPolling::Waiter CStatusPolling::ForcePoll()
{
    CLockGuard<CStaticLock> guard(s_lock);
    if (m_state == kIdle)
        m_due = FUNCTIONS::GetTickCount();
    m_lastReply = CData();
    Waiter waiter;
    waiter.response = m_response;
    {
        std::lock_guard<std::mutex> g(m_response->mutex);
        waiter.seen = m_response->generation;
    }
    Wake();
    return waiter;
}

bool CStatusPolling::Wait(const Waiter& waiter, uint32_t timeoutMs)
{
    if (!waiter.response)
        return false;
    Response& r = *waiter.response;
    std::unique_lock<std::mutex> lock(r.mutex);
    const bool signalled = r.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                              [&] { return r.generation != waiter.seen || r.destroyed; });
    return signalled && !r.destroyed;
}

bool CStatusPolling::WaitLatest(uint32_t timeoutMs)
{
    return Wait(ForcePoll(), timeoutMs);
}

int CStatusPolling::GetState()
{
    CLockGuard<CStaticLock> guard(s_lock);
    return m_state;
}

unsigned long CStatusPolling::GetMissed()
{
    CLockGuard<CStaticLock> guard(s_lock);
    return m_missed;
}

uint32_t CStatusPolling::GetResolvedAddress()
{
    return m_icmp.ResolvedAddress();
}

// Advances one target by one scan: a pinging target is checked for an answer, a missing socket is
// made, and a due time that has come means either a miss or a send. m_due is the reply's deadline
// in kAwaiting and the next send time in kIdle. After ResponseMissed no member is touched, since
// the handler may have destroyed the target.
int CStatusPolling::GetWaitSocket(uint32_t now, uint32_t* wait)
{
    if (m_state == kPinging) {
        if (!m_icmp.IsAlive(now)) {
            m_response->Signal();
            // A name that does not resolve cannot answer a ping: no need to
            // look as often.
            *wait = std::min(*wait, m_icmp.ResolvedAddress() == 0 ? kUnresolvedScan : kScan);
            return -1;
        }
        // The printer answers pings: back to polling at once.
        m_icmp.Stop();
        m_missed = 0;
        m_lastReply = CData();
        m_state = kIdle;
        m_due = now;
    }
    if (m_socket < 0) {
        m_target = sockaddr_in();
        m_target.sin_family = AF_INET;
        m_target.sin_port = htons(m_port);
        m_target.sin_addr.s_addr = m_icmp.ResolvedAddress();
        if (m_target.sin_addr.s_addr == 0) {
            m_icmp.Start(m_address, m_interval, m_pingTimeout, m_pingCount);
            m_state = kPinging;
            *wait = std::min(*wait, kUnresolvedScan);
            return -1;
        }
        m_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_IP);
        if (m_socket < 0) {
            LogMsg(NRVLOG_LEVEL_ERROR, "** socket(AF_INET, SOCK_STREAM, IPPROTO_IP) Failed<%d>", errno);
            *wait = std::min(*wait, kScan);
            return -1;
        }
        // Connecting a UDP socket sends nothing. It fixes the peer, so that recv takes datagrams
        // from that address and port only and send needs no address.
        if (connect(m_socket, reinterpret_cast<const sockaddr*>(&m_target), sizeof m_target) != 0) {
            const Octets a(m_target);
            LogMsg(NRVLOG_LEVEL_ERROR, "** connect(%u.%u.%u.%u:%d) Failed<%d>", a.o[0], a.o[1], a.o[2], a.o[3],
                   m_port, errno);
            CloseSocket();
            *wait = std::min(*wait, kScan);
            m_handler->ResponseMissed(0xFFFFFFFFu);
            return -1;
        }
    }
    if (Until(m_due, now) > 0) {
        // A target with an empty request is paused and asks for no wake-up; InternalSet wakes the
        // thread when the settings change.
        if (m_request.GetLength() != 0)
            *wait = std::min(*wait, Until(m_due, now));
        return m_state == kAwaiting ? m_socket : -1;
    }
    if (m_request.GetLength() == 0)
        return -1;  // paused
    // The deadline passed without a reply. The target turns idle and due, and a wait of 0 brings
    // the next scan at once to send again. With a time-out of 3000 and a silent printer, the
    // handler gets 1, 2, 3 about 3 seconds apart.
    if (m_state == kAwaiting) {
        ++m_missed;
        m_state = kIdle;
        m_due = now;
        *wait = 0;
        m_handler->ResponseMissed(m_missed);
        return -1;
    }
    if (send(m_socket, m_request.GetBuffer(), m_request.GetLength(), MSG_NOSIGNAL) < 0) {
        const Octets a(m_target);
        LogMsg(NRVLOG_LEVEL_ERROR, "** UDP send(%u.%u.%u.%u:%d) Failed<%d>", a.o[0], a.o[1], a.o[2], a.o[3], m_port,
               errno);
        CloseSocket();
        *wait = std::min(*wait, kScan);
        return -1;
    }
    m_due = now + static_cast<uint32_t>(m_timeout);
    m_state = kAwaiting;
    *wait = std::min(*wait, static_cast<uint32_t>(m_timeout));
    return m_socket;
}

// Takes one datagram; the caller holds s_lock and has checked that the target is live. The
// interval runs from the reply, not from the request: with 5000 and a reply after 200 ms, requests
// are about 5200 ms apart.
void CStatusPolling::HandleRead()
{
    unsigned char buffer[kInputBuffer];
    const ssize_t n = recv(m_socket, buffer, sizeof buffer, MSG_DONTWAIT);
    const uint32_t now = FUNCTIONS::GetTickCount();
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return;
        // No reply came: the socket is made again and the request counts as
        // missed when its time is up (an error is never taken for a status).
        const Octets a(m_target);
        LogMsg(NRVLOG_LEVEL_ERROR, "** UDP recv(%u.%u.%u.%u:%d) Failed<%d>", a.o[0], a.o[1], a.o[2], a.o[3], m_port,
               errno);
        CloseSocket();
        return;
    }
    m_missed = 0;
    m_state = kIdle;
    if (m_discardNext) {
        m_discardNext = false;
        m_due = now;
        return;
    }
    m_due = now + static_cast<uint32_t>(m_interval);
    const CData reply(buffer, static_cast<size_t>(n));
    // This copy keeps the Response alive for the last line, because StatusUpdate may destroy the
    // target and its member with it.
    const std::shared_ptr<Response> response = m_response;
    if (reply.IsIdentical(m_lastReply)) {
        response->Signal();
        return;
    }
    m_lastReply = reply;
    m_handler->StatusUpdate(reply);  // may destroy this target
    response->Signal();
}

// Repeats scan, poll and read until a stop is requested or the list is empty. Since s_lock is free
// during the poll, targets can come and go in between; that is why they are remembered together
// with their serial.
void CStatusPolling::ThreadFunction(void* argument)
{
    CThread* self = static_cast<CThread*>(argument);
    std::vector<pollfd> fds;
    std::vector<std::pair<CStatusPolling*, uint64_t>> watched;
    std::vector<std::pair<CStatusPolling*, uint64_t>> targets;
    for (;;) {
        if (self->StopRequested(0))
            break;
        // The poll lasts until the next due time of any target (at most a
        // second), or until a change wakes the thread.
        uint32_t wait = kMaxPoll;
        fds.clear();
        watched.clear();
        {
            CLockGuard<CStaticLock> guard(s_lock);
            // A thread that is no longer s_thread has been replaced and leaves without touching
            // s_running, which now describes its successor.
            if (s_list->empty() || s_thread != self) {
                if (s_thread == self)
                    s_running = false;
                return;
            }
            fds.push_back(pollfd{s_wake, POLLIN, 0});
            watched.emplace_back(nullptr, 0);
            targets.clear();
            for (CStatusPolling* t : *s_list)
                targets.emplace_back(t, t->m_serial);
            const uint32_t now = FUNCTIONS::GetTickCount();
            // A handler may destroy any target, the one it serves included:
            // every target is checked before it is visited.
            for (const auto& t : targets) {
                if (!IsLive(t.first, t.second))
                    continue;
                const int fd = t.first->GetWaitSocket(now, &wait);
                if (fd >= 0) {
                    fds.push_back(pollfd{fd, POLLIN, 0});
                    watched.push_back(t);
                }
            }
        }
        const int n = poll(fds.data(), fds.size(), static_cast<int>(wait));
        if (n < 0) {
            if (errno != EINTR)
                LogMsg(NRVLOG_LEVEL_ERROR, "** StatusPolling::select error(%d)", errno);
            continue;
        }
        if (n == 0)
            continue;
        if (fds[0].revents != 0) {
            uint64_t count;
            // One read sets the eventfd back to zero however many wake-ups were pending; left
            // unread, it would end the following polls at once.
            if (read(fds[0].fd, &count, sizeof count) < 0) {
                // Nothing pending any more.
            }
        }
        CLockGuard<CStaticLock> guard(s_lock);
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            CStatusPolling* t = watched[i].first;
            // A live target may have closed or replaced its socket during the poll, and the event
            // would then not concern it.
            if (IsLive(t, watched[i].second) && t->m_socket == fds[i].fd)
                t->HandleRead();
        }
    }
    CLockGuard<CStaticLock> guard(s_lock);
    if (s_thread == self)
        s_running = false;
}

} // namespace KZEthernet
