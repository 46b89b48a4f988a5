// Round trip of an Ioctl through veltrad to a fake transport and back,
// beside the round trip of a plain AF_UNIX echo on the same machine. Each
// reports the median and the 99th percentile in microseconds; the daemon's
// median over the echo's is the figure to drive down.
//
// Then many clients at once (1, 8, 64, 256), each on a link of its own
// doing its round trips one after the other: calls per second over all and
// the median and 99th percentile of every call, for two echo servers with
// one thread per connection (one on threads of the benchmark's own process,
// one in a process of its own as the daemon is) and for the daemon, twice:
// with the log service writing no per-request trace (its level for the
// daemon's records set to "None") and with its default settings, where
// every trace record must be written or counted as lost. The daemon's runs
// give their calls per second over each echo server's of the same client
// count (of_echo, of_echo_process).
//
// Last, the daemon's resident memory with 1,000 clients and after they left.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "EchoProcess.h"
#include "Files.h"
#include "Harness.h"
#include "RawClient.h"
#include "Sockets.h"

namespace {

double g_echoMedian = 0;
// Calls per second of the echo servers by client count, for the daemon's
// runs beside them.
std::map<int64_t, double> g_echoRate;
std::map<int64_t, double> g_echoProcessRate;

// PH_PORT_POWER: the daemon passes it down the layer to the transport,
// which answers it.
Bytes PowerIoctl()
{
    return Concat({Word(0x40060001u), Word(1)});
}

void BM_UnixEcho(benchmark::State& state)
{
    // The same sizes as the daemon's request and reply.
    g_echoMedian = benchcommon::MeasureEcho(state, 20);
}

// The daemon with the fake components and its log service; quiet: the
// service writes none of the daemon's per-request records.
bool StartDaemon(CDaemonHarness& harness, bool quiet)
{
    harness.SetEnv("VELTRA_FAKE_TRACE", "");  // no call records: measure the daemon
    harness.WriteConfiguration(FakeConfiguration());
    FakePropertiesOptions options;
    options.tcpEnabled = "Disable";
    harness.WriteProperties(FakeProperties(options));
    // A log large enough for the whole run, so that every record can be
    // counted in one file; the levels as they are by default, or none for
    // the daemon's records.
    std::string settings = "<xmlroot>\n\t<property id=\"Log.Size\" type=\"number\" value=\"256\" />\n";
    if (quiet)
        settings += "\t<property id=\"Log.Server\" type=\"string\" value=\"None\" />\n";
    harness.WriteFile(harness.Path("/var/norva/veltra/veltra.logsettings"), settings + "</xmlroot>\n");
    return harness.Start();
}

void BM_DaemonIoctl(benchmark::State& state)
{
    CDaemonHarness harness;
    if (!StartDaemon(harness, false)) {
        state.SkipWithError("veltrad did not start");
        return;
    }
    benchcommon::CSyncLink link(harness.SocketPath());
    if (!link.Connected() || link.Exchange(1, Packed("KZ/WQTPRT001")) != 0) {
        state.SkipWithError("open failed");
        return;
    }
    const Bytes body = PowerIoctl();
    benchcommon::MeasureRoundTrips(state, [&] { return link.Exchange(6, body) == 0; });
    if (g_echoMedian > 0 && state.counters.count("median_us"))
        state.counters["x_echo"] = double(state.counters["median_us"]) / g_echoMedian;
}

// ---- many clients ---------------------------------------------------------

// Calls shared among the clients. The daemon starts request threads as the
// load comes, the echo server one per connection before the clock starts:
// the throughput runs are long enough that the daemon's start-up is a small
// part of them. With every trace record written, the log service bounds the
// rate, and the run's whole log must fit one file to be counted: fewer.
constexpr int kCallsInAll = 200000;
constexpr int kTracedCallsInAll = 40000;
constexpr int kMinCallsEach = 200;

// Runs `clients` threads; each makes its link (false: failed), then, once
// all are ready, its share of callsInAll round trips. Reports calls/s, median_us and
// p99_us over every call.
template <class Client>
void RunClients(benchmark::State& state, int callsInAll, Client client)
{
    const int clients = static_cast<int>(state.range(0));
    const int each = std::max(kMinCallsEach, callsInAll / clients);
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable changed;
        int ready = 0;
        bool go = false;
        std::atomic<bool> failed{false};
        std::vector<std::vector<double>> samples(static_cast<size_t>(clients));
        std::vector<std::thread> threads;
        std::chrono::steady_clock::time_point start;
        for (int c = 0; c < clients; ++c)
            threads.emplace_back([&, c] {
                std::vector<double>& mine = samples[static_cast<size_t>(c)];
                mine.reserve(static_cast<size_t>(each));
                client([&](auto roundTrip) {
                    {
                        std::unique_lock<std::mutex> guard(lock);
                        ++ready;
                        changed.notify_all();
                        changed.wait(guard, [&] { return go; });
                    }
                    for (int i = 0; i < each && !failed; ++i) {
                        const auto t = std::chrono::steady_clock::now();
                        if (!roundTrip()) {
                            failed = true;
                            return;
                        }
                        mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t)
                                           .count());
                    }
                }, [&] {
                    failed = true;
                    std::lock_guard<std::mutex> guard(lock);
                    ++ready;
                    changed.notify_all();
                });
            });
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait(guard, [&] { return ready == clients; });
            go = true;
            start = std::chrono::steady_clock::now();
            changed.notify_all();
        }
        for (std::thread& t : threads)
            t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failed) {
            state.SkipWithError("a client failed");
            return;
        }
        state.SetIterationTime(seconds);
        std::vector<double> all;
        for (const std::vector<double>& s : samples)
            all.insert(all.end(), s.begin(), s.end());
        state.counters["calls/s"] = static_cast<double>(all.size()) / seconds;
        benchcommon::ReportRoundTrips(state, all);
    }
}

// An AF_UNIX echo server with one thread per connection.
class CEchoServer {
public:
    CEchoServer() : m_dir("veltra-echo-")
    {
        m_path = m_dir.Path() + "/echo.socket";
        m_listen = benchcommon::ListenLocal(m_path, SOMAXCONN);
        if (m_listen < 0)
            return;
        m_acceptor = std::thread([this] {
            for (;;) {
                const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0)
                    return;
                std::lock_guard<std::mutex> guard(m_lock);
                m_fds.push_back(fd);
                m_threads.emplace_back(&benchcommon::EchoUntilClosed, fd);
            }
        });
    }
    ~CEchoServer()
    {
        ::shutdown(m_listen, SHUT_RDWR);
        if (m_acceptor.joinable())
            m_acceptor.join();
        for (int fd : m_fds)
            ::shutdown(fd, SHUT_RDWR);
        for (std::thread& t : m_threads)
            t.join();
        for (int fd : m_fds)
            ::close(fd);
        ::close(m_listen);
    }
    const std::string& Path() const { return m_path; }

private:
    testsupport::CTempDir m_dir;
    std::string m_path;
    int m_listen = -1;
    std::thread m_acceptor;
    std::mutex m_lock;
    std::vector<int> m_fds;
    std::vector<std::thread> m_threads;
};

// Round trips of 20 bytes each way with an echo server at path.
void EchoClients(benchmark::State& state, const std::string& path, std::map<int64_t, double>& rates)
{
    RunClients(state, kCallsInAll, [&](auto run, auto fail) {
        const int fd = benchcommon::ConnectLocal(path);
        if (fd < 0)
            return fail();
        const std::vector<uint8_t> request(20, 1);
        std::vector<uint8_t> reply(20);
        run([&] {
            return benchcommon::SendAll(fd, request.data(), request.size()) &&
                   benchcommon::ReceiveAll(fd, reply.data(), reply.size());
        });
        ::close(fd);
    });
    if (state.counters.count("calls/s"))
        rates[state.range(0)] = state.counters["calls/s"];
}

void BM_EchoClients(benchmark::State& state)
{
    CEchoServer server;
    EchoClients(state, server.Path(), g_echoRate);
}

void BM_EchoProcessClients(benchmark::State& state)
{
    testsupport::CTempDir dir("veltra-echo-");
    benchcommon::CEchoProcess server(dir.Path() + "/echo.socket");
    if (!server.Running()) {
        state.SkipWithError("the echo server did not start");
        return;
    }
    EchoClients(state, server.Path(), g_echoProcessRate);
}

void DaemonClients(benchmark::State& state, bool quiet)
{
    CDaemonHarness harness;
    if (!StartDaemon(harness, quiet)) {
        state.SkipWithError("veltrad did not start");
        return;
    }
    const Bytes body = PowerIoctl();
    const int calls = quiet ? kCallsInAll : kTracedCallsInAll;
    RunClients(state, calls, [&](auto run, auto fail) {
        benchcommon::CSyncLink link(harness.SocketPath());
        if (!link.Connected() || link.Exchange(1, Packed("KZ/WQTPRT001")) != 0)
            return fail();
        run([&] { return link.Exchange(6, body) == 0; });
    });
    if (!state.counters.count("calls/s"))
        return;
    for (auto against : {std::make_pair("of_echo", &g_echoRate), std::make_pair("of_echo_process", &g_echoProcessRate)}) {
        const auto echo = against.second->find(state.range(0));
        if (echo != against.second->end() && echo->second > 0)
            state.counters[against.first] = state.counters["calls/s"] / echo->second;
    }
    if (quiet)
        return;
    // The daemon's stop sends what it still holds.
    harness.Stop();
    size_t written = 0, lost = 0;
    CDaemonHarness::CountTrace(harness.SettledLog(), &written, &lost);
    const int clients = static_cast<int>(state.range(0));
    const double expected = 2.0 * clients * std::max(kMinCallsEach, calls / clients);
    state.counters["trace_written"] = double(written);
    state.counters["trace_lost"] = double(lost);
    state.counters["trace_missing"] = std::max(0.0, expected - double(written) - double(lost));
}

void BM_DaemonClientsQuietLog(benchmark::State& state)
{
    DaemonClients(state, true);
}

void BM_DaemonClientsDefaultLog(benchmark::State& state)
{
    DaemonClients(state, false);
}

// ---- memory ----------------------------------------------------------------

constexpr int kBurstClients = 1000;

size_t Descriptors(pid_t pid)
{
    size_t count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}
constexpr int kBursts = 10;

// Resident memory of the daemon idle, with 1,000 clients that each opened a
// port, after they left, and after ten such bursts; each figure taken once
// the daemon dropped their links and had a moment to settle.
void BM_DaemonMemory(benchmark::State& state)
{
    CDaemonHarness harness;
    if (!StartDaemon(harness, true)) {
        state.SkipWithError("veltrad did not start");
        return;
    }
    // Clients have left once the daemon dropped their links (it takes a
    // while over a thousand): it holds as many descriptors as when idle.
    // The figure is taken a moment after that, when the daemon had the time
    // to hand free memory back.
    size_t idleDescriptors = 0;
    const auto settled = [&] {
        for (int wait = 0; wait < 600 && idleDescriptors != 0 && Descriptors(harness.Pid()) > idleDescriptors; ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return double(testsupport::ProcStatus(harness.Pid(), "VmRSS"));
    };
    for (auto _ : state) {
        // One client first, so that the port, its components and the log
        // client are all there in the idle figure.
        {
            benchcommon::CSyncLink link(harness.SocketPath());
            if (!link.Connected() || link.Exchange(1, Packed("KZ/WQTPRT001")) != 0) {
                state.SkipWithError("open failed");
                return;
            }
        }
        const double idle = settled();
        idleDescriptors = Descriptors(harness.Pid());
        const double idleAnon = double(testsupport::ProcStatus(harness.Pid(), "RssAnon"));
        double loaded = 0, afterOne = 0;
        for (int burst = 0; burst < kBursts; ++burst) {
            std::vector<std::unique_ptr<benchcommon::CSyncLink>> links;
            for (int c = 0; c < kBurstClients; ++c) {
                links.emplace_back(new benchcommon::CSyncLink(harness.SocketPath()));
                if (!links.back()->Connected() || links.back()->Exchange(1, Packed("KZ/WQTPRT001")) != 0) {
                    state.SkipWithError("a client could not open its port");
                    return;
                }
            }
            if (burst == 0)
                loaded = double(testsupport::ProcStatus(harness.Pid(), "VmRSS"));
            links.clear();
            if (burst == 0)
                afterOne = settled();
        }
        const double afterAll = settled();
        state.counters["idle_anon_KiB"] = idleAnon;
        state.counters["after_10_bursts_anon_KiB"] = double(testsupport::ProcStatus(harness.Pid(), "RssAnon"));
        state.counters["threads_after"] = double(testsupport::ProcStatus(harness.Pid(), "Threads"));
        state.counters["idle_KiB"] = idle;
        state.counters["1000_clients_KiB"] = loaded;
        state.counters["per_client_KiB"] = (loaded - idle) / kBurstClients;
        state.counters["after_1_burst_KiB"] = afterOne;
        state.counters["after_10_bursts_KiB"] = afterAll;
        state.counters["above_idle_KiB"] = afterAll - idle;
    }
}

} // namespace

BENCHMARK(BM_UnixEcho)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_DaemonIoctl)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_EchoClients)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime();
BENCHMARK(BM_EchoProcessClients)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DaemonClientsQuietLog)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DaemonClientsDefaultLog)->Arg(1)->Arg(8)->Arg(64)->Arg(256)->Iterations(1)->UseManualTime();
BENCHMARK(BM_DaemonMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
