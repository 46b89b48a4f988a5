#include "LogPipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "Functions.h"
#include "LocalSocket.h"
#include "Paths.h"

namespace {

// A full backlog is retried, sleeping a little longer each time (1 ms up
// to 8 ms), until the connect wait has passed.
constexpr long kConnectSleepMaxMs = 8;

// A waiting Write looks at its cancel flag this often.
constexpr int kWriteSliceMs = 50;

void SleepMs(long ms)
{
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

bool Before(const timespec& a, const timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

bool CLogPipe::OpenPipe(int nonBlocking)
{
    Close();
    const std::string path = VeltraPaths::LogSocket();
    sockaddr_un address;
    if (!LocalSocketAddress(path, &address))
        return false;
    int type = SOCK_STREAM | SOCK_CLOEXEC;
    if (nonBlocking)
        type |= SOCK_NONBLOCK;
    m_fd = socket(AF_UNIX, type, 0);
    if (m_fd < 0)
        return false;
    if (!nonBlocking) {
        // On a local socket the send time-out also bounds a blocking connect.
        timeval tv{static_cast<time_t>(m_timeoutMs / 1000),
                   static_cast<suseconds_t>((m_timeoutMs % 1000) * 1000)};
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    int result = -1;
    const timespec deadline = FUNCTIONS::MonotonicDeadline(m_connectWaitMs);
    for (long sleepMs = 1;; sleepMs = std::min(2 * sleepMs, kConnectSleepMaxMs)) {
        result = connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        if (result == 0 || !nonBlocking || errno != EAGAIN)
            break;
        if (!Before(FUNCTIONS::MonotonicNow(), deadline) ||
            (m_cancel != nullptr && m_cancel->load(std::memory_order_relaxed)))
            break;
        SleepMs(sleepMs);
    }
    if (result != 0) {
        const int error = errno;
        Close();
        errno = error;
        return false;
    }
    return true;
}

bool CLogPipe::WaitWritable(const timespec& deadline)
{
    for (;;) {
        if (m_cancel != nullptr && m_cancel->load(std::memory_order_relaxed)) {
            errno = ECANCELED;
            return false;
        }
        const timespec now = FUNCTIONS::MonotonicNow();
        if (!Before(now, deadline)) {
            errno = ETIMEDOUT;
            return false;
        }
        const long left = (deadline.tv_sec - now.tv_sec) * 1000L +
                          (deadline.tv_nsec - now.tv_nsec) / 1000000L + 1;
        pollfd p{m_fd, POLLOUT, 0};
        const int n = poll(&p, 1, static_cast<int>(left < kWriteSliceMs ? left : kWriteSliceMs));
        if (n > 0)
            return true;  // writable, or an error that the next send reports
        if (n < 0 && errno != EINTR)
            return false;
    }
}

bool CLogPipe::Write(const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    bool haveDeadline = false;
    timespec deadline{};
    while (length > 0) {
        const ssize_t n = send(m_fd, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
            // Only a non-blocking socket gets here (a blocking one has timed
            // out, and that is a failure too).
            const int flags = fcntl(m_fd, F_GETFL);
            if (flags < 0 || !(flags & O_NONBLOCK))
                return false;
            if (!haveDeadline) {
                deadline = FUNCTIONS::MonotonicDeadline(m_timeoutMs);
                haveDeadline = true;
            }
            if (!WaitWritable(deadline))
                return false;
            continue;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

ssize_t CLogPipe::Read(void* buffer, size_t length)
{
    ssize_t n;
    do {
        n = read(m_fd, buffer, length);
    } while (n < 0 && errno == EINTR);
    return n;
}

void CLogPipe::Close()
{
    if (m_fd != -1) {
        close(m_fd);
        m_fd = -1;
    }
}
