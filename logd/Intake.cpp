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

constexpr size_t kAcceptBatch = 256;  // connections accepted before closing those done
constexpr int kPauseMs = 100;         // out of descriptors or at the limit: try again after this
constexpr unsigned kMaxThreads = 4;
// Connections accepted and not yet taken by the loop, at most: beyond them,
// senders wait in the backlog.
constexpr size_t kMaxWaiting = 1024;

void Signal(int fd)
{
    const uint64_t one = 1;
    while (write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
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

} // namespace

CIntake::~CIntake()
{
    Stop();
    for (Accepted* a : m_accepted) {
        close(a->fd);
        delete a;
    }
    for (Accepted* a : m_free)
        delete a;
    for (int fd : m_toClose)
        close(fd);
    pthread_cond_destroy(&m_taken);
}

unsigned CIntake::Threads()
{
    // Accepting and the first read are one step at a time; a few threads
    // keep that step busy while others close and wait, and leave the
    // processors to the senders.
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return std::min(kMaxThreads, std::max(2u, processors / 2));
}

bool CIntake::Start(int listen, int wake, unsigned threads, size_t maxOpen)
{
    m_listen = listen;
    m_wake = wake;
    m_maxOpen = maxOpen;
    m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stop < 0)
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
    Signal(m_stop);
    for (pthread_t thread : m_threads)
        pthread_join(thread, nullptr);
    m_threads.clear();
    close(m_stop);
    m_stop = -1;
    CloseSome(m_closing);
}

void* CIntake::ThreadMain(void* self)
{
    static_cast<CIntake*>(self)->Run();
    return nullptr;
}

void CIntake::Run()
{
    // Each thread waits on its own set; only one of them is woken for a
    // connection.
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0)
        return;
    epoll_event listener{};
    listener.events = EPOLLIN | EPOLLEXCLUSIVE;
    listener.data.fd = m_listen;
    epoll_event stop{};
    stop.events = EPOLLIN;
    stop.data.fd = m_stop;
    std::vector<int> closing;
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, m_stop, &stop) == 0 &&
        epoll_ctl(epoll, EPOLL_CTL_ADD, m_listen, &listener) == 0) {
        while (!m_stopping) {
            epoll_event events[2];
            const int n = epoll_wait(epoll, events, 2, -1);
            if (n < 0 && errno != EINTR)
                break;
            if (m_stopping)
                break;
            const bool accepting = AcceptSome(kAcceptBatch);
            CloseSome(closing);
            if (!accepting) {
                // Waits out the pause, or the stop.
                pollfd stopped{m_stop, POLLIN, 0};
                poll(&stopped, 1, kPauseMs);
            }
        }
    }
    close(epoll);
}

bool CIntake::AcceptSome(size_t bound)
{
    for (size_t i = 0; i < bound; ++i) {
        if (m_open.load(std::memory_order_relaxed) >= m_maxOpen)
            return false;
        pthread_mutex_lock(&m_mutex);
        while (m_accepted.size() >= kMaxWaiting && !m_stopping)
            pthread_cond_wait(&m_taken, &m_mutex);
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            pthread_mutex_unlock(&m_mutex);
            if (error == EINTR || error == ECONNABORTED)
                continue;
            // Out of descriptors or memory: a pause instead of spinning
            // on the readable socket.
            return error == EAGAIN || error == EWOULDBLOCK;
        }
        m_open.fetch_add(1, std::memory_order_relaxed);
        Accepted* taken = nullptr;
        if (!m_free.empty()) {
            taken = m_free.back();
            m_free.pop_back();
        } else {
            taken = new (std::nothrow) Accepted;
            if (taken == nullptr) {
                pthread_mutex_unlock(&m_mutex);
                close(fd);
                m_open.fetch_sub(1, std::memory_order_relaxed);
                return false;
            }
        }
        m_accepted.push_back(taken);
        Accepted& a = *taken;
        a.fd = fd;
        a.error = 0;
        a.ended = false;
        a.length = 0;
        // The sender writes its message right after connecting: it is
        // usually all there.
        for (;;) {
            const ssize_t n = recv(fd, a.bytes + a.length, sizeof(a.bytes) - a.length, 0);
            if (n > 0) {
                a.length += static_cast<size_t>(n);
                if (a.length == sizeof(a.bytes) || Whole(a.bytes, a.length))
                    break;
                continue;
            }
            if (n == 0)
                a.ended = true;
            else if (errno == EINTR)
                continue;
            else
                a.error = errno;
            break;
        }
        const bool wake = m_sleeping;
        m_sleeping = false;
        pthread_mutex_unlock(&m_mutex);
        if (wake)
            Signal(m_wake);
    }
    return true;
}

void CIntake::AcceptWaiting(size_t bound)
{
    AcceptSome(bound);
}

void CIntake::Take(std::vector<Accepted*>& out)
{
    pthread_mutex_lock(&m_mutex);
    m_free.insert(m_free.end(), out.begin(), out.end());
    out.clear();
    out.swap(m_accepted);
    m_sleeping = out.empty();
    pthread_cond_broadcast(&m_taken);
    // With nothing coming in, the loop closes what is left itself.
    const bool idle = m_sleeping;
    pthread_mutex_unlock(&m_mutex);
    if (idle)
        CloseSome(m_closing);
}

void CIntake::Close(int fd)
{
    pthread_mutex_lock(&m_closeMutex);
    m_toClose.push_back(fd);
    pthread_mutex_unlock(&m_closeMutex);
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
