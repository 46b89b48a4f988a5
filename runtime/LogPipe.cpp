#include "LogPipe.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "Paths.h"

bool CLogPipe::OpenPipe(int nonBlocking)
{
    Close();
    const std::string path = VeltraPaths::LogSocket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int type = SOCK_STREAM | SOCK_CLOEXEC;
    if (nonBlocking)
        type |= SOCK_NONBLOCK;
    m_fd = socket(AF_UNIX, type, 0);
    if (m_fd < 0)
        return false;
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        Close();
        errno = error;
        return false;
    }
    return true;
}

bool CLogPipe::Write(const void* data, size_t length)
{
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = send(m_fd, p, length, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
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
