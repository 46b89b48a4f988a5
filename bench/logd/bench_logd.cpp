// Records through the real client into the real service: records per second
// from the first call until the last record is in the log file, and records
// lost on the way. Eight threads of one process, holding back while the
// client's queue is nearly full (as a busy caller would see no loss then);
// and fifty processes that log a burst each at the same moment, which the
// service must take from its listen backlog fast enough.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
constexpr int kProcesses = 50;
constexpr int kPerProcess = 1000;

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Lost as the clients reported it and as the service reported it.
unsigned LostIn(const std::string& log)
{
    unsigned lost = 0, n = 0;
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

// Follows the log as it grows, reading only what it gained, so that
// watching it costs the service next to nothing.
class CLogCount {
public:
    CLogCount(const std::string& path, const std::string& record) : m_path(path), m_record(record) {}

    void Update()
    {
        const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        char buffer[1 << 16];
        ssize_t n;
        while ((n = pread(fd, buffer, sizeof(buffer), m_offset)) > 0) {
            m_offset += n;
            m_partial.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        const size_t end = m_partial.rfind("\r\n");
        if (end == std::string::npos)
            return;
        const std::string lines = m_partial.substr(0, end + 2);
        m_partial.erase(0, end + 2);
        records += Count(lines, m_record);
        lost += LostIn(lines);
    }
    // Waits (bounded) until every record arrived or was reported lost.
    void WaitFor(size_t total)
    {
        for (int wait = 0; wait < 3000 && records + lost + g_ulErrorCount.load() < total; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Update();
        }
    }

    size_t records = 0;
    size_t lost = 0;

private:
    std::string m_path;
    std::string m_record;
    off_t m_offset = 0;
    std::string m_partial;
};

void BM_EightThreadsThroughTheClient(benchmark::State& state)
{
    CLogDaemon daemon;
    if (!daemon.Start()) {
        state.SkipWithError("veltralogd did not start");
        return;
    }
    g_ulErrorCount = 0;
    CLogCount count(daemon.LogPath(), "] -- bench thread ");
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
        count.WaitFor(static_cast<size_t>(kThreads) * kPerThread);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["records/s"] = static_cast<double>(count.records) / seconds;
    }
    state.counters["records"] = static_cast<double>(count.records);
    state.counters["lost"] = static_cast<double>(count.lost + g_ulErrorCount.load());
}
BENCHMARK(BM_EightThreadsThroughTheClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FiftyProcessesInABurst(benchmark::State& state)
{
    CLogDaemon daemon;
    if (!daemon.Start()) {
        state.SkipWithError("veltralogd did not start");
        return;
    }
    CLogCount count(daemon.LogPath(), "] -- burst process ");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            const pid_t child = fork();
            if (child == 0) {
                for (int i = 0; i < kPerProcess; ++i)
                    LogMsg(4, "-- burst process %d record %d", p, i);
                LogFlush(60000);
                std::exit(0);  // reports what it could not deliver
            }
            if (child > 0)
                children.push_back(child);
        }
        for (pid_t child : children)
            waitpid(child, nullptr, 0);
        count.WaitFor(static_cast<size_t>(kProcesses) * kPerProcess);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["records/s"] = static_cast<double>(count.records) / seconds;
    }
    state.counters["records"] = static_cast<double>(count.records);
    state.counters["lost"] = static_cast<double>(count.lost);
}
BENCHMARK(BM_FiftyProcessesInABurst)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
