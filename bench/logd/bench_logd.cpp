// Eight threads log through the real client into the real service: records
// per second from the first call until the last record is in the log file,
// and records lost on the way. The threads hold back while the client's
// queue is nearly full, as a busy caller would see no loss then.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Log.h"
#include "LogDaemon.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 5000;
constexpr uint32_t kHoldBack = 3000;  // pending sends before a thread waits

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Lost as the client reported it, as the service reported it, and not yet
// reported.
double Lost(const std::string& log)
{
    double lost = g_ulErrorCount.load();
    unsigned n = 0;
    for (size_t at = log.find(" messages lost\r\n"); at != std::string::npos;
         at = log.find(" messages lost\r\n", at + 1)) {
        const size_t start = log.rfind(' ', at - 1) + 1;
        if (std::sscanf(log.c_str() + start, "%u", &n) == 1)
            lost += n;
    }
    for (size_t at = log.find("Log Service Lost "); at != std::string::npos; at = log.find("Log Service Lost ", at + 1))
        if (std::sscanf(log.c_str() + at, "Log Service Lost %u", &n) == 1)
            lost += n;
    return lost;
}

void BM_EightThreadsThroughTheClient(benchmark::State& state)
{
    CLogDaemon daemon;
    if (!daemon.Start()) {
        state.SkipWithError("veltralogd did not start");
        return;
    }
    g_ulErrorCount = 0;
    const size_t total = static_cast<size_t>(kThreads) * kPerThread;
    std::string log;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) {
                    for (int wait = 0; wait < 100000 && g_ulThreadCount.load() >= kHoldBack; ++wait)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    LogMsg(4, "-- bench thread %d record %d", t, i);
                }
            });
        for (std::thread& t : threads)
            t.join();
        LogFlush(60000);
        for (int wait = 0; wait < 3000; ++wait) {
            log = daemon.ReadLog();
            if (Count(log, "] -- bench thread ") >= total)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["records/s"] = static_cast<double>(Count(log, "] -- bench thread ")) / seconds;
    }
    state.counters["records"] = static_cast<double>(Count(log, "] -- bench thread "));
    state.counters["lost"] = Lost(log);
}
BENCHMARK(BM_EightThreadsThroughTheClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
