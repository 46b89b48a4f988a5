// Round trip of an Ioctl through veltrad to a fake transport and back,
// beside the round trip of a plain AF_UNIX echo on the same machine. Each
// reports the median and the 99th percentile in microseconds; the daemon's
// median over the echo's is the figure to drive down.
#include <benchmark/benchmark.h>

#include "RoundTrips.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Harness.h"
#include "RawClient.h"

namespace {

double g_echoMedian = 0;

bool SendAll(int fd, const Bytes& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

bool ReceiveAll(int fd, uint8_t* buffer, size_t length)
{
    size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, buffer + got, length - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// One request and its reply, synchronously on the socket (no reader thread),
// so that only the daemon is measured.
bool Exchange(int fd, const Bytes& request, uint8_t* reply)
{
    if (!SendAll(fd, request) || !ReceiveAll(fd, reply, 4))
        return false;
    uint32_t length;
    std::memcpy(&length, reply, 4);
    return length >= 4 && length <= 256 && ReceiveAll(fd, reply + 4, length - 4);
}

int ConnectLocal(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path) - 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}


void BM_UnixEcho(benchmark::State& state)
{
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    std::thread echo([fd = pair[1]] {
        uint8_t buffer[256];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    });
    // The same sizes as the daemon's request and reply.
    const Bytes request(20, 1);
    uint8_t reply[32];
    benchcommon::MeasureRoundTrips(state, [&] { return SendAll(pair[0], request) && ReceiveAll(pair[0], reply, request.size()); });
    g_echoMedian = state.counters.count("median_us") ? double(state.counters["median_us"]) : 0;
    ::shutdown(pair[0], SHUT_RDWR);
    echo.join();
    ::close(pair[0]);
    ::close(pair[1]);
}

void BM_DaemonIoctl(benchmark::State& state)
{
    CDaemonHarness harness;
    harness.SetEnv("VELTRA_FAKE_TRACE", "");  // no call records: measure the daemon
    harness.WriteConfiguration(FakeConfiguration());
    FakePropertiesOptions options;
    options.tcpEnabled = "Disable";
    harness.WriteProperties(FakeProperties(options));
    if (!harness.Start()) {
        state.SkipWithError("veltrad did not start");
        return;
    }
    const int fd = ConnectLocal(harness.SocketPath());
    uint8_t reply[256];
    if (fd < 0 || !Exchange(fd, CRawClient::Packet(1, 1, Packed("KZ/WQTPRT001")), reply) || WordAt(Bytes(reply, reply + 20), 16) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    // PH_PORT_POWER: the daemon passes it down the layer to the transport.
    uint64_t tag = 2;
    benchcommon::MeasureRoundTrips(state, [&] {
        return Exchange(fd, CRawClient::Packet(6, tag++, Word(0x40060001u)), reply);
    });
    if (g_echoMedian > 0 && state.counters.count("median_us"))
        state.counters["x_echo"] = double(state.counters["median_us"]) / g_echoMedian;
    ::close(fd);
}

} // namespace

BENCHMARK(BM_UnixEcho)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_DaemonIoctl)->Iterations(20000)->UseRealTime();
BENCHMARK_MAIN();
