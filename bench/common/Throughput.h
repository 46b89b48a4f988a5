// Write throughput shared by the benchmarks: bytes per second over the whole
// run, reported as bytes_per_second.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace benchcommon {

// Runs write once per iteration; it returns the bytes it moved, 0 when it
// failed (the run then ends with error). The bytes per second, or 0 after
// a failure.
template <class F>
double MeasureThroughput(benchmark::State& state, const char* error, F write)
{
    size_t bytes = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const size_t n = write();
        if (n == 0) {
            state.SkipWithError(error);
            return 0;
        }
        bytes += n;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    return seconds > 0 ? double(bytes) / seconds : 0;
}

} // namespace benchcommon
