#include "SendAll.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "Functions.h"

namespace {

// Waits for room in the socket within the bound; *waited and *since: whether
// the send waited before, and the tick of its first wait. False with errno
// set when the send ends.
bool WaitForRoom(int fd, const Socket::SendBound& bound, bool* waited, uint32_t* since)
{
    // A blocking socket says it is full only once its own time-out passed.
    const int flags = bound.neverBlock ? O_NONBLOCK : fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) {
        if (flags >= 0)
            errno = ETIMEDOUT;
        return false;
    }
    if (!*waited) {
        *waited = true;
        *since = FUNCTIONS::GetTickCount();
    }
    for (;;) {
        if (bound.stop && bound.stop()) {
            errno = ECANCELED;
            return false;
        }
        int slice = bound.sliceMs;
        if (bound.ms != 0xFFFFFFFFu) {
            const uint32_t spent = FUNCTIONS::TicksSince(*since);
            if (spent >= bound.ms) {
                errno = ETIMEDOUT;
                return false;
            }
            slice = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(slice), bound.ms - spent));
        }
        pollfd p{fd, POLLOUT, 0};
        const int n = poll(&p, 1, slice);
        if (n > 0)
            return true;  // room, or an error that the next send reports
        if (n < 0 && errno != EINTR)
            return false;
    }
}

} // namespace

bool Socket::SendAll(int fd, const iovec* pieces, int count, const SendBound& bound)
{
    // What is left to send: a copy of the pieces, advanced as bytes go out.
    iovec left[kMaxSendPieces];
    int used = 0;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].iov_len == 0)
            continue;
        if (used == kMaxSendPieces) {
            errno = EINVAL;
            return false;
        }
        left[used++] = pieces[i];
    }
    int first = 0;
    bool waited = false;
    uint32_t since = 0;
    while (first < used) {
        msghdr message{};
        message.msg_iov = left + first;
        message.msg_iovlen = static_cast<size_t>(used - first);
        const ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL | (bound.neverBlock ? MSG_DONTWAIT : 0));
        if (n > 0) {
            for (size_t sent = static_cast<size_t>(n); sent > 0;) {
                const size_t step = std::min(sent, left[first].iov_len);
                left[first].iov_base = static_cast<unsigned char*>(left[first].iov_base) + step;
                left[first].iov_len -= step;
                sent -= step;
                if (left[first].iov_len == 0)
                    ++first;
            }
            continue;
        }
        if (n == 0) {
            errno = EPIPE;
            return false;
        }
        if (errno == EINTR)
            continue;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitForRoom(fd, bound, &waited, &since))
            return false;
    }
    return true;
}

bool Socket::SendAll(int fd, const void* bytes, size_t length, const SendBound& bound)
{
    const iovec piece{const_cast<void*>(bytes), length};
    return SendAll(fd, &piece, 1, bound);
}
