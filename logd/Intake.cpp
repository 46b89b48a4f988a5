#include "Intake.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <thread>

#include "LogProtocol.h"

namespace {

constexpr size_t kBatch = 64;         // connections accepted at once, then read
constexpr int kPauseMs = 100;         // out of descriptors or at the limit: try again after this
constexpr unsigned kMaxThreads = 2;
// Connections accepted and not yet taken by the loop, at most: beyond them,
// senders wait in the backlog.
constexpr size_t kMaxWaiting = 1024;

void Signal(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void Clear(int fd)
{
    uint64_t count;
    while (read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
    }
}

// Whether the bytes hold a whole message (no more need be read for it).
bool Whole(const unsigned char* bytes, size_t length)
{
    _NRVLOG_HEADER h;
    if (length < sizeof(h))
        return false;
    std::memcpy(&h, bytes, sizeof(h));
    uint64_t size = sizeof(h);
    if (h.messageType == NRVLOG_RECORD)
        size += uint64_t{h.textLength} + h.dataLength;
    else if (h.messageType == NRVLOG_SAVE_SETTINGS)
        size += h.textLength;
    return length >= size;
}

// The first bytes of a connection just accepted. The sender writes its
// message right after connecting: it is usually all there.
void ReadFirst(CIntake::Accepted& a)
{
    a.error = 0;
    a.ended = false;
    a.length = 0;
    for (;;) {
        const ssize_t n = recv(a.fd, a.bytes + a.length, sizeof(a.bytes) - a.length, 0);
        if (n > 0) {
            a.length += static_cast<size_t>(n);
            if (a.length == sizeof(a.bytes) || Whole(a.bytes, a.length))
                return;
            continue;
        }
        if (n == 0)
            a.ended = true;
        else if (errno != EINTR)
            a.error = errno;
        else
            continue;
        return;
    }
}

} // namespace

CIntake::~CIntake()
{
    Stop();
    const auto drop = [](auto& connections) {
        for (Accepted* a : connections) {
            close(a->fd);
            delete a;
        }
    };
    drop(m_accepted);
    drop(m_unread);
    drop(m_early);
    for (Accepted* a : m_free)
        delete a;
    for (int fd : m_toClose)
        close(fd);
    for (int fd : m_loopClosing)
        close(fd);
    pthread_cond_destroy(&m_taken);
}

unsigned CIntake::Threads()
{
    // Accepting is one step at a time, so the intake goes no faster with
    // more threads than one accepting and one reading and closing beside
    // it: more only contend with it for the descriptor table.
    return std::min(kMaxThreads, std::max(1u, std::thread::hardware_concurrency()));
}

bool CIntake::Start(int listen, int wake, unsigned threads, size_t maxOpen)
{
    m_listen = listen;
    m_wake = wake;
    m_maxOpen = maxOpen;
    m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_kick = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_stop < 0 || m_kick < 0 || m_epoll < 0)
        return false;
    // The threads share one set, and each readiness wakes one of them. The
    // stop stays ready for every thread; each wake-up call to read wakes
    // one; the listening socket wakes one thread and is off until that one
    // emptied the backlog.
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = m_stop;
    epoll_event kick{};
    kick.events = EPOLLIN | EPOLLET;
    kick.data.fd = m_kick;
    epoll_event listener{};
    listener.events = EPOLLIN | EPOLLONESHOT;
    listener.data.fd = m_listen;
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_stop, &stop) != 0 ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_kick, &kick) != 0 ||
        epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listen, &listener) != 0)
        return false;
    m_stopping = false;
    // The threads take no signal: the loop takes them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    for (unsigned i = 0; i < threads; ++i) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, ThreadMain, this) != 0)
            break;
        m_threads.push_back(thread);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return !m_threads.empty();
}

void CIntake::Stop()
{
    if (m_stop < 0)
        return;
    pthread_mutex_lock(&m_mutex);
    m_stopping = true;
    pthread_cond_broadcast(&m_taken);
    pthread_mutex_unlock(&m_mutex);
    // Each write wakes one waiting thread.
    for (size_t i = 0; i < m_threads.size(); ++i)
        Signal(m_stop);
    for (pthread_t thread : m_threads)
        pthread_join(thread, nullptr);
    m_threads.clear();
    for (int* fd : {&m_stop, &m_kick, &m_epoll}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    ReadSome();  // what a thread accepted as the stop came
    CloseSome(m_closing);
}

void* CIntake::ThreadMain(void* self)
{
    static_cast<CIntake*>(self)->Run();
    return nullptr;
}

void CIntake::Run()
{
    std::vector<int> closing;
    while (!m_stopping) {
        epoll_event events[3];
        const int n = epoll_wait(m_epoll, events, 3, -1);
        if (n < 0 && errno != EINTR)
            break;
        bool turn = false;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.fd == m_kick)
                Clear(m_kick);
            else if (events[i].data.fd == m_listen)
                turn = true;
        }
        if (m_stopping)
            break;
        if (turn)
            AcceptTurn(closing);
        ReadSome();
        CloseSome(closing);
    }
}

void CIntake::AcceptTurn(std::vector<int>& closing)
{
    // The listening socket woke this thread alone: it accepts until the
    // backlog is empty, leaving the reading to the others, then arms the
    // socket again.
    for (;;) {
        pthread_mutex_lock(&m_acceptMutex);
        int error;
        while ((error = AcceptBatch(kBatch)) == 0) {
        }
        pthread_mutex_unlock(&m_acceptMutex);
        if (m_stopping)
            return;
        if (error == EAGAIN || error == EWOULDBLOCK)
            break;
        // Too many connections wait for the loop (EBUSY), or out of
        // descriptors or memory: the socket stays off while this thread
        // reads what it accepted and waits for room, or pauses rather than
        // spin.
        ReadSome();
        CloseSome(closing);
        if (error == EBUSY)
            WaitForRoom();
        else
            Pause();
    }
    // A connection that came after the last accept wakes a thread at once.
    epoll_event listener{};
    listener.events = EPOLLIN | EPOLLONESHOT;
    listener.data.fd = m_listen;
    while (epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_listen, &listener) != 0 && !m_stopping)
        Pause();
}

void CIntake::Pause()
{
    pollfd stopped{m_stop, POLLIN, 0};
    poll(&stopped, 1, kPauseMs);
}

int CIntake::AcceptBatch(size_t count)
{
    Accepted* batch[kBatch];
    const size_t open = m_open.load(std::memory_order_relaxed);
    const size_t room = std::min({count, kBatch, m_maxOpen > open ? m_maxOpen - open : 0});
    if (room == 0)
        return EMFILE;
    bool full = false;
    const size_t reserved = Reserve(batch, room, &full);
    if (reserved == 0)
        return full ? EBUSY : ENOMEM;
    // Accepting and numbering are one step: the numbers follow the order of
    // the backlog.
    int error = reserved < room ? ENOMEM : room < count ? EMFILE : 0;
    size_t n = 0;
    while (n < reserved) {
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            batch[n]->fd = fd;
            batch[n++]->ticket = m_ticket++;
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        error = errno;
        break;
    }
    m_open.fetch_add(n, std::memory_order_relaxed);
    pthread_mutex_lock(&m_mutex);
    m_unread.insert(m_unread.end(), batch, batch + n);
    m_free.insert(m_free.end(), batch + n, batch + reserved);
    m_waiting -= reserved - n;
    pthread_mutex_unlock(&m_mutex);
    // Another thread reads them while this one accepts on; the last ones
    // of a turn it reads itself.
    if (n > 0 && error == 0 && m_kick >= 0)
        Signal(m_kick);
    return error;
}

size_t CIntake::Reserve(Accepted** batch, size_t count, bool* full)
{
    size_t reserved = 0;
    pthread_mutex_lock(&m_mutex);
    *full = m_waiting >= kMaxWaiting && !m_stopping;
    if (!*full) {
        for (; reserved < count; ++reserved) {
            if (!m_free.empty()) {
                batch[reserved] = m_free.back();
                m_free.pop_back();
            } else if ((batch[reserved] = new (std::nothrow) Accepted) == nullptr) {
                break;
            }
        }
    }
    m_waiting += reserved;
    pthread_mutex_unlock(&m_mutex);
    return reserved;
}

void CIntake::WaitForRoom()
{
    pthread_mutex_lock(&m_mutex);
    while (m_waiting >= kMaxWaiting && !m_stopping)
        pthread_cond_wait(&m_taken, &m_mutex);
    pthread_mutex_unlock(&m_mutex);
}

void CIntake::ReadSome()
{
    Accepted* batch[kBatch];
    for (;;) {
        // The oldest unread, a run of numbers in order.
        size_t n = 0;
        pthread_mutex_lock(&m_mutex);
        for (; n < kBatch && !m_unread.empty(); ++n) {
            batch[n] = m_unread.front();
            m_unread.pop_front();
        }
        pthread_mutex_unlock(&m_mutex);
        if (n == 0)
            return;
        for (size_t i = 0; i < n; ++i)
            ReadFirst(*batch[i]);
        HandOver(batch, n);
    }
}

void CIntake::HandOver(Accepted** batch, size_t count)
{
    pthread_mutex_lock(&m_mutex);
    if (batch[0]->ticket == m_next) {
        m_accepted.insert(m_accepted.end(), batch, batch + count);
        m_next += count;
        // Those read before these, and now next in order.
        if (!m_early.empty()) {
            std::sort(m_early.begin(), m_early.end(),
                      [](const Accepted* a, const Accepted* b) { return a->ticket < b->ticket; });
            size_t next = 0;
            while (next < m_early.size() && m_early[next]->ticket == m_next) {
                m_accepted.push_back(m_early[next++]);
                ++m_next;
            }
            m_early.erase(m_early.begin(), m_early.begin() + static_cast<std::ptrdiff_t>(next));
        }
    } else {
        m_early.insert(m_early.end(), batch, batch + count);
    }
    const bool wake = m_sleeping && !m_accepted.empty();
    if (wake)
        m_sleeping = false;
    pthread_mutex_unlock(&m_mutex);
    if (wake)
        Signal(m_wake);
}

void CIntake::AcceptWaiting(size_t bound)
{
    pthread_mutex_lock(&m_acceptMutex);
    for (size_t done = 0; done < bound && AcceptBatch(std::min(kBatch, bound - done)) == 0; done += kBatch) {
    }
    pthread_mutex_unlock(&m_acceptMutex);
    ReadSome();
}

void CIntake::Take(std::vector<Accepted*>& out)
{
    if (!m_loopClosing.empty()) {
        pthread_mutex_lock(&m_closeMutex);
        m_toClose.insert(m_toClose.end(), m_loopClosing.begin(), m_loopClosing.end());
        pthread_mutex_unlock(&m_closeMutex);
        m_loopClosing.clear();
    }
    pthread_mutex_lock(&m_mutex);
    m_free.insert(m_free.end(), out.begin(), out.end());
    out.clear();
    out.swap(m_accepted);
    m_sleeping = out.empty();
    const bool full = m_waiting >= kMaxWaiting;
    m_waiting -= out.size();
    if (full)
        pthread_cond_broadcast(&m_taken);
    // With nothing coming in, the loop closes what is left itself.
    const bool idle = m_sleeping;
    pthread_mutex_unlock(&m_mutex);
    if (idle)
        CloseSome(m_closing);
}

void CIntake::Close(int fd)
{
    m_loopClosing.push_back(fd);
}

void CIntake::CloseSome(std::vector<int>& closing)
{
    closing.clear();
    pthread_mutex_lock(&m_closeMutex);
    closing.swap(m_toClose);
    pthread_mutex_unlock(&m_closeMutex);
    for (int fd : closing)
        close(fd);
    m_open.fetch_sub(closing.size(), std::memory_order_relaxed);
}
