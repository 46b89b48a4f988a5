// What an application pays for going through libVeltra, in one run:
//  - the round trip of an Ioctl through libVeltra -> veltrad -> a fake
//    transport and back (median and 99th percentile, microseconds), beside
//    the round trip of a plain AF_UNIX echo of the same sizes;
//  - the throughput of 64 KiB writes (SendReceive without a wait) to a fake
//    transport that discards them, beside plain 64 KiB socket writes to a
//    reader that discards them.
// Targets: the Ioctl within 3x of the echo (x_echo), the writes at least half
// as fast as the plain socket (of_plain). The same Ioctl and writes sent as
// raw packets on the daemon's socket, without the library, show what of the
// cost is the library's (x_raw, of_raw). A write waits for its reply, which
// the plain socket write does not: the same pattern on a plain socket (64 KiB
// out, 4 bytes back) shows what the wire itself allows (of_exchange).
#include <benchmark/benchmark.h>

#include "RoundTrips.h"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "Harness.h"
#include "RawClient.h"
#include "Veltra.h"

namespace {

constexpr uint32_t kPortPower = 0x40060001u;  // passed down the layer to the transport
constexpr size_t kChunk = 64 * 1024;

double g_echoMedian = 0;
double g_rawMedian = 0;
double g_plainBytesPerSecond = 0;
double g_rawBytesPerSecond = 0;
double g_exchangeBytesPerSecond = 0;

bool SendAll(int fd, const uint8_t* bytes, size_t length);
bool ReceiveAll(int fd, uint8_t* bytes, size_t length);

// libVeltra loaded as applications load it, after VELTRA_ROOT is set.
struct Library {
    explicit Library(const char* path)
    {
        dl = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (dl == nullptr)
            return;
        open = reinterpret_cast<decltype(open)>(dlsym(dl, "Open"));
        close = reinterpret_cast<decltype(close)>(dlsym(dl, "Close"));
        lock = reinterpret_cast<decltype(lock)>(dlsym(dl, "Lock"));
        ioctl = reinterpret_cast<decltype(ioctl)>(dlsym(dl, "Ioctl"));
        sendReceive = reinterpret_cast<decltype(sendReceive)>(dlsym(dl, "SendReceive"));
    }
    ~Library()
    {
        if (dl != nullptr)
            dlclose(dl);
    }
    bool Ok() const { return dl && open && close && lock && ioctl && sendReceive; }

    void* dl = nullptr;
    decltype(&::Open) open = nullptr;
    decltype(&::Close) close = nullptr;
    decltype(&::Lock) lock = nullptr;
    decltype(&::Ioctl) ioctl = nullptr;
    decltype(&::SendReceive) sendReceive = nullptr;
};

// The daemon with the fake components, no call records, and one open port:
// through the library, or (raw) on a socket of its own.
struct Service {
    explicit Service(bool raw = false)
    {
        harness.SetEnv("VELTRA_FAKE_TRACE", "");
        setenv("VELTRA_ROOT", harness.Root().c_str(), 1);
        harness.WriteConfiguration(FakeConfiguration());
        FakePropertiesOptions options;
        options.tcpEnabled = "Disable";
        harness.WriteProperties(FakeProperties(options));
        if (!harness.Start())
            return;
        if (raw) {
            OpenRaw();
            return;
        }
        lib = std::make_unique<Library>(VELTRA_CLIENT_LIBRARY);
        if (!lib->Ok() || lib->open("pipe:KZ/WQTPRT001", &handle) != 0)
            handle = nullptr;
    }
    ~Service()
    {
        if (handle != nullptr && lib)
            lib->close(handle);
        lib.reset();
        if (socket >= 0)
            ::close(socket);
    }

    // One request and its reply, synchronously on the socket: no reader
    // thread, no tags in flight, no trace lines.
    bool Exchange(uint32_t method, const Bytes& body)
    {
        const Bytes request = CRawClient::Packet(method, ++tag, body);
        if (!SendAll(socket, request.data(), request.size()))
            return false;
        for (;;) {
            uint8_t head[4];
            if (!ReceiveAll(socket, head, 4))
                return false;
            const uint32_t length = WordAt(Bytes(head, head + 4), 0);
            if (length == 0)
                continue;  // keep-alive
            if (length < 20 || length > reply.size())
                return false;
            if (!ReceiveAll(socket, reply.data() + 4, length - 4))
                return false;
            if (WordAt(reply, 4) == 7)
                continue;  // an event
            return WordAt(reply, 16) == 0;
        }
    }

    void OpenRaw();

    CDaemonHarness harness;
    std::unique_ptr<Library> lib;
    void* handle = nullptr;
    int socket = -1;
    uint64_t tag = 0;
    Bytes reply = Bytes(4096);
};


bool SendAll(int fd, const uint8_t* bytes, size_t length)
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

bool ReceiveAll(int fd, uint8_t* bytes, size_t length)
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

void Service::OpenRaw()
{
    const std::string path = harness.SocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof(address.sun_path) - 1));
    socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        !Exchange(1, Packed("KZ/WQTPRT001")) || !Exchange(3, Word(0x00010001u)) ||
        !Exchange(6, Concat({Word(0x40010001u), Word(1)}))) {
        ::close(socket);
        socket = -1;
    }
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

void BM_UnixEcho(benchmark::State& state)
{
    Pair pair([](int fd) {
        uint8_t buffer[256];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0 || ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                return;
        }
    });
    // The sizes of the Ioctl request and its reply.
    const std::vector<uint8_t> request(24, 1);
    uint8_t reply[24];
    benchcommon::MeasureRoundTrips(state, [&] {
        return SendAll(pair.fds[0], request.data(), request.size()) &&
               ReceiveAll(pair.fds[0], reply, request.size());
    });
    if (state.counters.count("median_us"))
        g_echoMedian = state.counters["median_us"];
}

void BM_RawIoctl(benchmark::State& state)
{
    Service service(true);
    if (service.socket < 0) {
        state.SkipWithError("veltrad did not come up");
        return;
    }
    const Bytes body = Concat({Word(kPortPower), Word(1)});
    benchcommon::MeasureRoundTrips(state, [&] { return service.Exchange(6, body); });
    if (state.counters.count("median_us"))
        g_rawMedian = state.counters["median_us"];
}

void BM_ClientIoctl(benchmark::State& state)
{
    Service service;
    if (service.handle == nullptr) {
        state.SkipWithError("veltrad or libVeltra did not come up");
        return;
    }
    uint32_t in = 1, out = 0;
    unsigned long returned = 0;
    benchcommon::MeasureRoundTrips(state, [&] {
        return service.lib->ioctl(service.handle, kPortPower, &in, sizeof(in), &out, sizeof(out),
                                  &returned) == 0;
    });
    if (g_echoMedian > 0 && state.counters.count("median_us"))
        state.counters["x_echo"] = state.counters["median_us"] / g_echoMedian;
    if (g_rawMedian > 0 && state.counters.count("median_us"))
        state.counters["x_raw"] = state.counters["median_us"] / g_rawMedian;
}

void BM_PlainSocketWrite(benchmark::State& state)
{
    Pair pair([](int fd) {
        std::vector<uint8_t> sink(kChunk);
        while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
        }
    });
    const std::vector<uint8_t> chunk(kChunk, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!SendAll(pair.fds[0], chunk.data(), chunk.size())) {
            state.SkipWithError("send failed");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    g_plainBytesPerSecond = double(state.iterations() * kChunk) / seconds;
}

// The wire pattern of a write that waits for its answer: 64 KiB out, a
// 4-byte answer back, on a plain socket pair. No request/reply exchange can
// beat it; the library's overhead is what it adds to this (of_exchange).
void BM_PlainSocketExchange(benchmark::State& state)
{
    Pair pair([](int fd) {
        std::vector<uint8_t> sink(kChunk);
        const uint8_t answer[4] = {0, 0, 1, 0};
        while (ReceiveAll(fd, sink.data(), sink.size()) && SendAll(fd, answer, sizeof(answer))) {
        }
    });
    const std::vector<uint8_t> chunk(kChunk, 0x5A);
    uint8_t answer[4];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!SendAll(pair.fds[0], chunk.data(), chunk.size()) || !ReceiveAll(pair.fds[0], answer, sizeof(answer))) {
            state.SkipWithError("exchange failed");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    g_exchangeBytesPerSecond = double(state.iterations() * kChunk) / seconds;
    if (g_plainBytesPerSecond > 0)
        state.counters["of_plain"] = g_exchangeBytesPerSecond / g_plainBytesPerSecond;
}

void BM_RawWrite(benchmark::State& state)
{
    Service service(true);
    if (service.socket < 0) {
        state.SkipWithError("veltrad did not come up");
        return;
    }
    const Bytes chunk(kChunk, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!service.Exchange(5, chunk)) {
            state.SkipWithError("write failed");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    g_rawBytesPerSecond = double(state.iterations() * kChunk) / seconds;
}

void BM_ClientWrite(benchmark::State& state)
{
    Service service;
    if (service.handle == nullptr || service.lib->lock(service.handle, 5000) != 0) {
        state.SkipWithError("veltrad or libVeltra did not come up");
        return;
    }
    std::vector<uint8_t> chunk(kChunk, 0x5A);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        unsigned long written = 0;
        if (service.lib->sendReceive(service.handle, chunk.data(), chunk.size(), &written, 0, 0,
                                     nullptr, 0, nullptr) != 0 ||
            written != kChunk) {
            state.SkipWithError("write failed");
            return;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
    const double rate = double(state.iterations() * kChunk) / seconds;
    if (g_plainBytesPerSecond > 0)
        state.counters["of_plain"] = rate / g_plainBytesPerSecond;
    if (g_rawBytesPerSecond > 0)
        state.counters["of_raw"] = rate / g_rawBytesPerSecond;
    if (g_exchangeBytesPerSecond > 0)
        state.counters["of_exchange"] = rate / g_exchangeBytesPerSecond;
}

} // namespace

BENCHMARK(BM_UnixEcho)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_RawIoctl)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_ClientIoctl)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_PlainSocketWrite)->Iterations(4000)->UseRealTime();
BENCHMARK(BM_PlainSocketExchange)->Iterations(4000)->UseRealTime();
BENCHMARK(BM_RawWrite)->Iterations(4000)->UseRealTime();
BENCHMARK(BM_ClientWrite)->Iterations(4000)->UseRealTime();
BENCHMARK_MAIN();
