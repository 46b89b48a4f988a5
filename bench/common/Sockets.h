// Socket helpers shared by the benchmarks: whole sends and receives, a
// socket pair with a peer thread, the echo round trip that the daemon's
// round trips are compared with, and a synchronous link to the daemon.
#pragma once

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "LocalSocket.h"
#include "RawClient.h"
#include "RoundTrips.h"

namespace benchcommon {

inline bool SendAll(int fd, const uint8_t* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

inline bool ReceiveAll(int fd, uint8_t* bytes, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::recv(fd, bytes, length, 0);
        if (n <= 0)
            return false;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Sends back what comes on fd until the peer closes it or a send fails.
inline void EchoUntilClosed(int fd)
{
    uint8_t buffer[256];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n <= 0 || !SendAll(fd, buffer, static_cast<size_t>(n)))
            return;
    }
}

// A local stream socket listening at path, or -1.
inline int ListenLocal(const std::string& path, int backlog)
{
    sockaddr_un address;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && LocalSocketAddress(path, &address) &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 && ::listen(fd, backlog) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A local stream socket connected to the one at path, or -1.
inline int ConnectLocal(const std::string& path)
{
    sockaddr_un address;
    if (!LocalSocketAddress(path, &address))
        return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A socket pair whose far end runs body on a thread of its own.
struct Pair {
    template <class F>
    explicit Pair(F body)
    {
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
        peer = std::thread([this, body] { body(fds[1]); });
    }
    ~Pair()
    {
        ::shutdown(fds[0], SHUT_RDWR);
        peer.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2];
    std::thread peer;
};

// Round trips of size bytes through a plain AF_UNIX echo; the median in
// microseconds, or 0.
inline double MeasureEcho(benchmark::State& state, size_t size)
{
    Pair pair(&EchoUntilClosed);
    const std::vector<uint8_t> request(size, 1);
    std::vector<uint8_t> reply(size);
    MeasureRoundTrips(state, [&] {
        return SendAll(pair.fds[0], request.data(), request.size()) &&
               ReceiveAll(pair.fds[0], reply.data(), reply.size());
    });
    return state.counters.count("median_us") ? double(state.counters["median_us"]) : 0;
}

// The daemon's local socket without a reader thread: one request, then
// its reply, synchronously, so that only the daemon is measured.
class CSyncLink {
public:
    static constexpr uint32_t kFailed = 0xFFFFFFFFu;

    explicit CSyncLink(const std::string& socketPath) : m_fd(ConnectLocal(socketPath)) {}
    ~CSyncLink()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    CSyncLink(const CSyncLink&) = delete;
    CSyncLink& operator=(const CSyncLink&) = delete;

    bool Connected() const { return m_fd >= 0; }

    // Sends a request with the next tag and reads up to its reply, passing
    // over keep-alives and events: the reply's result, or kFailed. Like the
    // echo's client, it takes what came with one receive where it can.
    uint32_t Exchange(uint32_t method, const Bytes& body)
    {
        const Bytes request = CRawClient::Packet(method, ++m_tag, body);
        if (!SendAll(m_fd, request.data(), request.size()))
            return kFailed;
        for (;;) {
            if (!Fill(4))
                return kFailed;
            const uint32_t length = WordAt(m_reply, m_start);
            if (length == 0) {
                m_start += 4;  // keep-alive
                continue;
            }
            if (length < 20 || length > m_reply.size() || !Fill(length))
                return kFailed;
            const size_t packet = m_start;
            m_start += length;
            if (WordAt(m_reply, packet + 4) != 7)  // not an event
                return WordAt(m_reply, packet + 16);
        }
    }

private:
    // Until at least wanted bytes of the stream are held from m_start.
    bool Fill(size_t wanted)
    {
        if (m_start == m_end)
            m_start = m_end = 0;
        if (m_reply.size() - m_start < wanted) {
            std::memmove(m_reply.data(), m_reply.data() + m_start, m_end - m_start);
            m_end -= m_start;
            m_start = 0;
        }
        while (m_end - m_start < wanted) {
            const ssize_t n = ::recv(m_fd, m_reply.data() + m_end, m_reply.size() - m_end, 0);
            if (n <= 0)
                return false;
            m_end += static_cast<size_t>(n);
        }
        return true;
    }

    int m_fd = -1;
    uint64_t m_tag = 0;
    Bytes m_reply = Bytes(4096);
    size_t m_start = 0;  // held bytes of the stream: [m_start, m_end)
    size_t m_end = 0;
};

} // namespace benchcommon
