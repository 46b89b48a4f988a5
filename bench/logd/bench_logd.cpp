// Records through the real client into the real service: records per second
// from the first call until the last record is in the log file, and records
// lost on the way. Eight threads of one process, holding back while the
// client's queue is nearly full (as a busy caller would see no loss then);
// and 8 or 64 processes that log a burst each at the same moment, which the
// service must take from its listen backlog fast enough, beside the same
// processes sending to two minimal accept-read-append servers: one thread,
// and as many threads as the service has on one listening socket. The
// service's figure is reported over each of theirs (x_single, x_threaded).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Intake.h"
#include "LocalSocket.h"
#include "Log.h"
#include "LogDaemon.h"
#include "Paths.h"
#include "TempDir.h"

namespace {

constexpr int kThreads = 8;
constexpr int kPerThread = 5000;
constexpr uint32_t kHoldBack = 3000;  // pending sends before a thread waits
constexpr int kTotalRecords = 64000;  // shared among the sending processes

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

// The service's threads: those of its intake and the loop.
unsigned ServiceThreads()
{
    return CIntake::Threads() + 1;
}

// Records per second of the comparators, by sending processes.
std::map<int64_t, double> g_single, g_threaded;

// The minimal servers the service is measured against: threads that each
// accept a connection on the one listening socket, read it to its end and
// append what came to a file opened with O_APPEND, with the same listen
// backlog. They count the records and the losses the senders reported, as
// they are read from the log.
class CMinimalServer {
public:
    explicit CMinimalServer(unsigned threads) : m_root("veltra-minimal-")
    {
        setenv("VELTRA_ROOT", m_root.Path().c_str(), 1);
        m_root.MakeDirectories({"/var/norva/veltra"});
        m_out = open((m_root.Path() + "/var/norva/veltra/veltra.log").c_str(),
                     O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        sockaddr_un address;
        m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_out < 0 || m_listen < 0 || !LocalSocketAddress(VeltraPaths::LogSocket(), &address) ||
            bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_listen, SOMAXCONN) != 0)
            return;
        for (unsigned i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { Serve(); });
    }
    ~CMinimalServer()
    {
        m_stop = true;
        shutdown(m_listen, SHUT_RDWR);
        for (std::thread& t : m_threads)
            t.join();
        close(m_listen);
        close(m_out);
    }
    bool Serving() const { return !m_threads.empty(); }
    size_t Records() const { return m_records.load(); }
    size_t Lost() const { return m_lost.load(); }

private:
    void Serve()
    {
        std::vector<char> message(1 << 16);
        while (!m_stop) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            size_t got = 0;
            ssize_t n;
            while ((n = read(fd, message.data() + got, message.size() - got)) > 0)
                got += static_cast<size_t>(n);
            close(fd);
            if (got < sizeof(_NRVLOG_HEADER) || write(m_out, message.data(), got) != static_cast<ssize_t>(got))
                continue;
            unsigned lost = 0;
            const std::string text(message.data() + sizeof(_NRVLOG_HEADER), got - sizeof(_NRVLOG_HEADER));
            if (std::sscanf(text.c_str(), "%u messages lost", &lost) == 1)
                m_lost += lost;
            else
                ++m_records;
        }
    }

    testsupport::CTempDir m_root;
    int m_out = -1;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_records{0};
    std::atomic<size_t> m_lost{0};
    std::vector<std::thread> m_threads;
};

// Processes that each log their share of the records at once, holding back
// while their client's queue is nearly full, and exit; from the first fork
// until every record is in (or was reported lost).
template <class Arrived>
void RunProcesses(benchmark::State& state, Arrived arrived)
{
    const int processes = static_cast<int>(state.range(0));
    const int perProcess = kTotalRecords / processes;
    const size_t total = static_cast<size_t>(processes) * perProcess;
    LogFlush(10000);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<pid_t> children;
        for (int p = 0; p < processes; ++p) {
            const pid_t child = fork();
            if (child == 0) {
                for (int i = 0; i < perProcess; ++i) {
                    for (int wait = 0; wait < 100000 && g_ulThreadCount.load() >= kHoldBack; ++wait)
                        std::this_thread::sleep_for(std::chrono::microseconds(50));
                    LogMsg(4, "-- burst process %d record %d", p, i);
                }
                LogFlush(60000);
                std::exit(0);  // reports what it could not deliver
            }
            if (child > 0)
                children.push_back(child);
        }
        for (pid_t child : children)
            waitpid(child, nullptr, 0);
        size_t records = 0, lost = 0;
        for (int wait = 0; wait < 3000; ++wait) {
            arrived(&records, &lost);
            if (records + lost >= total)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        state.counters["records/s"] = static_cast<double>(records) / seconds;
        state.counters["records"] = static_cast<double>(records);
        state.counters["lost"] = static_cast<double>(lost + (total - std::min(total, records + lost)));
    }
}

void ToMinimalServer(benchmark::State& state, unsigned threads, std::map<int64_t, double>* figures)
{
    CMinimalServer server(threads);
    if (!server.Serving()) {
        state.SkipWithError("minimal server did not start");
        return;
    }
    RunProcesses(state, [&](size_t* records, size_t* lost) {
        *records = server.Records();
        *lost = server.Lost();
    });
    state.counters["threads"] = threads;
    (*figures)[state.range(0)] = state.counters["records/s"];
}

void BM_ProcessesToMinimalServer(benchmark::State& state)
{
    ToMinimalServer(state, 1, &g_single);
}

void BM_ProcessesToMinimalThreadedServer(benchmark::State& state)
{
    ToMinimalServer(state, ServiceThreads(), &g_threaded);
}

// Processor time a process has used so far (user and system), in
// microseconds.
double ProcessorMicroseconds(pid_t pid)
{
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    unsigned long long user = 0, system = 0;
    if (end == std::string::npos ||
        std::sscanf(stat.c_str() + end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                    &system) != 2)
        return 0;
    return double(user + system) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

void BM_ProcessesToService(benchmark::State& state)
{
    CLogDaemon daemon;
    if (!daemon.Start()) {
        state.SkipWithError("veltralogd did not start");
        return;
    }
    CLogCount count(daemon.LogPath(), "] -- burst process ");
    const double before = ProcessorMicroseconds(daemon.Pid());
    RunProcesses(state, [&](size_t* records, size_t* lost) {
        count.Update();
        *records = count.records;
        *lost = count.lost;
    });
    // What the service itself spent on each record, whatever else the
    // machine does.
    if (count.records > 0)
        state.counters["service_cpu_us/record"] =
            (ProcessorMicroseconds(daemon.Pid()) - before) / double(count.records);
    state.counters["threads"] = ServiceThreads();
    const double figure = state.counters["records/s"];
    if (g_single[state.range(0)] > 0)
        state.counters["x_single"] = figure / g_single[state.range(0)];
    if (g_threaded[state.range(0)] > 0)
        state.counters["x_threaded"] = figure / g_threaded[state.range(0)];
}

// Each with 8 and with 64 sending processes, the comparators first.
BENCHMARK(BM_ProcessesToMinimalServer)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessesToMinimalThreadedServer)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessesToService)->Arg(8)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
