// Round trip of an Ioctl through veltrad to a fake transport and back,
// beside the round trip of a plain AF_UNIX echo on the same machine. Each
// reports the median and the 99th percentile in microseconds; the daemon's
// median over the echo's is the figure to drive down.
#include <benchmark/benchmark.h>

#include "Harness.h"
#include "RawClient.h"
#include "Sockets.h"

namespace {

double g_echoMedian = 0;

void BM_UnixEcho(benchmark::State& state)
{
    // The same sizes as the daemon's request and reply.
    g_echoMedian = benchcommon::MeasureEcho(state, 20);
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
    benchcommon::CSyncLink link(harness.SocketPath());
    if (!link.Connected() || link.Exchange(1, Packed("KZ/WQTPRT001")) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    // PH_PORT_POWER: the daemon passes it down the layer to the transport,
    // which answers it.
    const Bytes body = Concat({Word(0x40060001u), Word(1)});
    benchcommon::MeasureRoundTrips(state, [&] { return link.Exchange(6, body) == 0; });
    if (g_echoMedian > 0 && state.counters.count("median_us"))
        state.counters["x_echo"] = double(state.counters["median_us"]) / g_echoMedian;
}

} // namespace

BENCHMARK(BM_UnixEcho)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_DaemonIoctl)->Iterations(20000)->UseRealTime();
BENCHMARK_MAIN();
