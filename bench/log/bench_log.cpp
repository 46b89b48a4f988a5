// What one LogMsg call costs its caller: formatting the text and handing the
// record to the sender thread. Every 1000 calls the clock stops until the
// sender has caught up, so the figures show records queued, not records
// dropped because the queue was full; the last case shows those.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "Log.h"
#include "LogSink.h"
#include "TempDir.h"

namespace {

constexpr int kBatch = 1000;

// Records lost as the sink saw them reported, plus those not reported yet.
double Lost(CLogSink* sink)
{
    double lost = g_ulErrorCount.load();
    if (sink != nullptr) {
        for (const CLogSink::Message& m : sink->Records()) {
            unsigned n = 0;
            if (m.header.level == 0 && std::sscanf(m.text.c_str(), "%u messages lost", &n) == 1)
                lost += n;
        }
    }
    return lost;
}

void Run(benchmark::State& state, CLogSink* sink)
{
    LogFlush(10000);
    g_ulErrorCount = 0;
    int n = 0;
    for (auto _ : state) {
        LogMsg(4, "-- bench record %d of the caller, port %s", n, "KZ/USB001");
        if (++n % kBatch == 0) {
            state.PauseTiming();
            LogFlush(10000);
            state.ResumeTiming();
        }
    }
    LogFlush(10000);
    if (sink != nullptr)
        sink->WaitForText("^-- bench record " + std::to_string(n - 1) + " ", 5000);
    state.counters["lost"] = Lost(sink);
}

void BM_LogMsgWithServiceReading(benchmark::State& state)
{
    CLogSink sink;
    Run(state, &sink);
}
BENCHMARK(BM_LogMsgWithServiceReading)->Iterations(100000)->UseRealTime();

void BM_LogMsgWithoutService(benchmark::State& state)
{
    const testsupport::CTempDir root("veltra-bench-");
    setenv("VELTRA_ROOT", root.Path().c_str(), 1);
    Run(state, nullptr);
}
BENCHMARK(BM_LogMsgWithoutService)->Iterations(100000)->UseRealTime();

// The same call while the queue is full: the service takes no connection
// (its backlog of one is full), so the senders are held in their connects
// and, once the queue is full, every record is lost at once. The caller's
// cost then is that of counting the loss.
void BM_LogMsgQueueFull(benchmark::State& state)
{
    CLogSink sink(std::string(), 1);
    sink.SetMode(CLogSink::Mode::NoAccept);
    LogFlush(10000);
    g_ulErrorCount = 0;
    int n = 0;
    for (int i = 0; i < 20000 && g_ulErrorCount.load() == 0; ++i)
        LogMsg(4, "-- bench record %d of the caller, port %s", n++, "KZ/USB001");
    if (g_ulErrorCount.load() == 0)
        state.SkipWithError("the queue did not fill");
    for (auto _ : state)
        LogMsg(4, "-- bench record %d of the caller, port %s", n++, "KZ/USB001");
    // The senders' connects fail at once without the service.
    sink.Stop();
    LogFlush(10000);
    state.counters["lost"] = Lost(nullptr);
}
BENCHMARK(BM_LogMsgQueueFull)->Iterations(100000)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
