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

#include <cstdlib>
#include <memory>
#include <vector>

#include "ClientLibrary.h"
#include "FakeService.h"
#include "Harness.h"
#include "RawClient.h"
#include "Sockets.h"
#include "Throughput.h"

namespace {

using benchcommon::CSyncLink;
using benchcommon::MeasureThroughput;
using benchcommon::Pair;
using benchcommon::ReceiveAll;
using benchcommon::SendAll;

constexpr uint32_t kPortPower = 0x40060001u;  // passed down the layer to the transport
constexpr size_t kChunk = 64 * 1024;

double g_echoMedian = 0;
double g_rawMedian = 0;
double g_plainBytesPerSecond = 0;
double g_rawBytesPerSecond = 0;
double g_exchangeBytesPerSecond = 0;

// The daemon with the fake components, no call records, and one open port:
// through the library (loaded after VELTRA_ROOT is set), or (raw) on a
// synchronous link of its own, with the lock taken.
struct Service {
    explicit Service(bool raw = false)
    {
        if (!StartFakeService(harness))
            return;
        if (raw) {
            link = std::make_unique<CSyncLink>(harness.SocketPath());
            if (!link->Connected() || link->Exchange(1, Packed("KZ/WQTPRT001")) != 0 ||
                link->Exchange(3, Word(0x00010001u)) != 0 ||
                link->Exchange(6, Concat({Word(0x40010001u), Word(1)})) != 0)
                link.reset();
            return;
        }
        lib = testsupport::CClientLibrary::Load();
        if (!lib || lib->Open("pipe:KZ/WQTPRT001", &handle) != 0)
            handle = nullptr;
    }
    ~Service()
    {
        if (handle != nullptr && lib)
            lib->Close(handle);
    }

    // A request on the raw link that succeeds.
    bool Exchange(uint32_t method, const Bytes& body) { return link->Exchange(method, body) == 0; }

    CDaemonHarness harness;
    std::unique_ptr<testsupport::CClientLibrary> lib;
    void* handle = nullptr;
    std::unique_ptr<CSyncLink> link;
};

void BM_UnixEcho(benchmark::State& state)
{
    // The sizes of the Ioctl request and its reply.
    g_echoMedian = benchcommon::MeasureEcho(state, 24);
}

void BM_RawIoctl(benchmark::State& state)
{
    Service service(true);
    if (!service.link) {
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
        return service.lib->Ioctl(service.handle, kPortPower, &in, sizeof(in), &out, sizeof(out),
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
    g_plainBytesPerSecond = MeasureThroughput(state, "send failed", [&] {
        return SendAll(pair.fds[0], chunk.data(), chunk.size()) ? kChunk : 0;
    });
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
    g_exchangeBytesPerSecond = MeasureThroughput(state, "exchange failed", [&] {
        return SendAll(pair.fds[0], chunk.data(), chunk.size()) && ReceiveAll(pair.fds[0], answer, sizeof(answer))
                   ? kChunk
                   : 0;
    });
    if (g_exchangeBytesPerSecond > 0 && g_plainBytesPerSecond > 0)
        state.counters["of_plain"] = g_exchangeBytesPerSecond / g_plainBytesPerSecond;
}

void BM_RawWrite(benchmark::State& state)
{
    Service service(true);
    if (!service.link) {
        state.SkipWithError("veltrad did not come up");
        return;
    }
    const Bytes chunk(kChunk, 0x5A);
    g_rawBytesPerSecond =
        MeasureThroughput(state, "write failed", [&] { return service.Exchange(5, chunk) ? kChunk : 0; });
}

void BM_ClientWrite(benchmark::State& state)
{
    Service service;
    if (service.handle == nullptr || service.lib->Lock(service.handle, 5000) != 0) {
        state.SkipWithError("veltrad or libVeltra did not come up");
        return;
    }
    std::vector<uint8_t> chunk(kChunk, 0x5A);
    const double rate = MeasureThroughput(state, "write failed", [&] {
        unsigned long written = 0;
        return service.lib->SendReceive(service.handle, chunk.data(), chunk.size(), &written, 0, 0, nullptr, 0,
                                        nullptr) == 0 && written == kChunk
                   ? kChunk
                   : 0;
    });
    if (rate == 0)
        return;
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
