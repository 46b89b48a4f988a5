#include "LogPipe.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "Functions.h"
#include "LocalSocket.h"
#include "Paths.h"
#include "SendAll.h"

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

bool CLogPipe::Write(const void* data, size_t length)
{
    // A blocking socket waits in the send itself, up to its send time-out.
    Socket::SendBound bound;
    bound.ms = m_timeoutMs;
    bound.sliceMs = kWriteSliceMs;
    if (m_cancel != nullptr)
        bound.stop = [this] { return m_cancel->load(std::memory_order_relaxed); };
    return Socket::SendAll(m_fd, data, length, bound);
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
