// Socket wrapper of the log record protocol.
#pragma once

#include <sys/types.h>
#include <cstddef>

class CLogPipe {
public:
    explicit CLogPipe(int fd = -1) : m_fd(fd) {}
    ~CLogPipe() { Close(); }
    CLogPipe(const CLogPipe&) = delete;
    CLogPipe& operator=(const CLogPipe&) = delete;

    // Connects to the log service socket. With nonBlocking the socket is
    // non-blocking before the connect, so a busy or stopped service never
    // holds the caller up.
    bool OpenPipe(int nonBlocking);
    // Writes all bytes; never raises SIGPIPE. EPIPE is a failure.
    bool Write(const void* data, size_t length);
    ssize_t Read(void* buffer, size_t length);
    void Close();
    bool Flush() { return true; }

    int GetDescriptor() const { return m_fd; }

private:
    int m_fd;
};
