// Socket wrapper of the log record protocol.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

class CLogPipe {
public:
    explicit CLogPipe(int fd = -1) : m_fd(fd) {}
    ~CLogPipe() { Close(); }
    CLogPipe(const CLogPipe&) = delete;
    CLogPipe& operator=(const CLogPipe&) = delete;

    // Connects to the log service socket.
    // nonBlocking != 0: the socket is non-blocking before the connect, so a
    // busy or stopped service never holds the caller up; a full backlog is
    // retried for a few milliseconds only (SetConnectWait). Write then waits
    // for room in the socket for at most the time-out.
    // nonBlocking == 0: the connect, every Read and every Write each wait for
    // at most the time-out.
    bool OpenPipe(int nonBlocking);
    // Writes all bytes; never raises SIGPIPE. EPIPE and ECONNRESET are
    // failures: the peer did not take the message.
    bool Write(const void* data, size_t length);
    // One read; its result (-1 with errno EAGAIN when the time-out passed).
    ssize_t Read(void* buffer, size_t length);
    void Close();
    bool Flush() { return true; }

    // Time-out of the waits above, in milliseconds; set before OpenPipe. A
    // waiting connect or Write gives up early once *cancel turns true.
    void SetTimeout(uint32_t ms, const std::atomic<bool>* cancel = nullptr)
    {
        m_timeoutMs = ms;
        m_cancel = cancel;
    }

    // How long a non-blocking connect retries a full backlog, in
    // milliseconds; set before OpenPipe.
    void SetConnectWait(uint32_t ms) { m_connectWaitMs = ms; }

    int GetDescriptor() const { return m_fd; }

private:
    int m_fd;
    uint32_t m_timeoutMs = 5000;
    uint32_t m_connectWaitMs = 50;
    const std::atomic<bool>* m_cancel = nullptr;
};
