// Round-trip timing shared by the benchmarks: every iteration is timed on
// its own and the median and 99th percentile are reported in microseconds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace benchcommon {

inline void ReportRoundTrips(benchmark::State& state, std::vector<double>& samples)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    state.counters["median_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

// Runs roundTrip once per iteration; a false result ends the run with an
// error.
template <class F>
void MeasureRoundTrips(benchmark::State& state, F roundTrip)
{
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!roundTrip()) {
            state.SkipWithError("round trip failed");
            return;
        }
        samples.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ReportRoundTrips(state, samples);
}

} // namespace benchcommon
