// What one LogMsg call costs its caller: formatting the text and handing the
// record to the sender thread. Every 1000 calls the clock stops until the
// sender has caught up, so the figures show records queued, not records
// dropped because the queue was full.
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

} // namespace

BENCHMARK_MAIN();
