// Many application threads at once, each on a link of its own, doing round
// trips for a fixed time; three sides in the same run at every thread count:
//  - echo: a plain AF_UNIX echo server in a process of its own with a thread
//    per connection, 24 bytes each way (the sizes of the Ioctl below);
//  - raw: the Ioctl PH_PORT_POWER as raw request packets on the daemon's
//    socket, one socket per thread, a plain send and receive per call;
//  - library: the same Ioctl through libVeltra, one handle per thread.
// Each reports calls per second, the median and 99th percentile of the calls
// (us), the processor time per call of the client process (client_cpu_us)
// and of the server process (server_cpu_us: the echo server or veltrad), and
// how often per call a thread of the client process was switched out
// (client_switches).
// The library's side also reports its figures against the other two of the
// same thread count: of_raw and of_echo (calls per second), cpu_x_raw and
// daemon_cpu_x_raw (processor time per call).
//
// veltrad runs with the fake components, no call records and logging off in
// the log settings. BENCH_SECONDS sets the time of one measurement (default
// 1.5), BENCH_THREADS the thread counts ("1,8,64,256").
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ClientLibrary.h"
#include "EchoProcess.h"
#include "FakeService.h"
#include "Harness.h"
#include "RawClient.h"
#include "Sockets.h"

namespace {

using benchcommon::CSyncLink;
using benchcommon::ReceiveAll;
using benchcommon::SendAll;

constexpr uint32_t kPortPower = 0x40060001u;  // passed down the layer to the transport
constexpr uint32_t kConnectionControl = 0x00010001u;  // registered by every library handle
constexpr size_t kEchoSize = 24;                 // the Ioctl's request and reply
const char* const kPort = "KZ/WQTPRT001";

// Processor time of another process so far, in microseconds (0 when unknown).
double ProcessCpuUs(pid_t pid)
{
    return std::max(0L, CDaemonHarness::ProcessCpuMs(pid)) * 1000.0;
}

// Processor time of this process so far, in microseconds, and how often its
// threads were switched out.
double SelfCpuUs(double* switches)
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    *switches = double(usage.ru_nvcsw) + double(usage.ru_nivcsw);
    return us(usage.ru_utime) + us(usage.ru_stime);
}

// What every measurement of the run shares: the echo server, veltrad with
// the fake components, and libVeltra loaded with VELTRA_ROOT set.
struct Bed {
    Bed()
    {
        echo = std::make_unique<benchcommon::CEchoProcess>(harness.Root() + "/echo.socket");
        harness.WriteFile(harness.Path("/var/norva/veltra/veltra.logsettings"),
                          "<xmlroot><property id=\"Log.Enable\" type=\"string\" value=\"False\"/></xmlroot>\n");
        if (!StartFakeService(harness))
            return;
        const char* other = std::getenv("BENCH_LIBRARY");
        try {
            lib = std::make_unique<testsupport::CClientLibrary>(other != nullptr ? other : VELTRA_CLIENT_LIBRARY);
        } catch (const std::exception&) {
            lib.reset();
        }
    }

    bool Ready() const { return echo->Running() && harness.Pid() > 0 && lib != nullptr; }

    CDaemonHarness harness;
    std::unique_ptr<benchcommon::CEchoProcess> echo;
    std::unique_ptr<testsupport::CClientLibrary> lib;
};

Bed& TheBed()
{
    static Bed bed;
    return bed;
}

// One thread's link: set up before the clock starts, then one call per
// round trip; false from either ends the measurement with an error.
class Link {
public:
    virtual ~Link() = default;
    virtual bool Call() = 0;
};

class EchoLink final : public Link {
public:
    explicit EchoLink(const std::string& path)
        : m_fd(benchcommon::ConnectLocal(path)), m_request(kEchoSize, 1), m_reply(kEchoSize)
    {
    }
    ~EchoLink() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Ready() const { return m_fd >= 0; }
    bool Call() override
    {
        return SendAll(m_fd, m_request.data(), m_request.size()) && ReceiveAll(m_fd, m_reply.data(), m_reply.size());
    }

private:
    int m_fd = -1;
    std::vector<uint8_t> m_request;
    std::vector<uint8_t> m_reply;
};

// Opens the port and registers what a library handle registers.
class RawLink final : public Link {
public:
    explicit RawLink(const std::string& socketPath)
        : m_link(socketPath), m_body(Concat({Word(kPortPower), Word(1)}))
    {
        m_ready = m_link.Connected() && m_link.Exchange(1, Packed(kPort)) == 0 &&
                  m_link.Exchange(3, Word(kConnectionControl)) == 0;
    }
    bool Ready() const { return m_ready; }
    bool Call() override { return m_link.Exchange(6, m_body) == 0; }

private:
    CSyncLink m_link;
    Bytes m_body;
    bool m_ready = false;
};

class LibraryLink final : public Link {
public:
    explicit LibraryLink(testsupport::CClientLibrary& lib) : m_lib(lib)
    {
        if (m_lib.Open((std::string("pipe:") + kPort).c_str(), &m_handle) != 0)
            m_handle = nullptr;
    }
    ~LibraryLink() override
    {
        if (m_handle != nullptr)
            m_lib.Close(m_handle);
    }
    bool Ready() const { return m_handle != nullptr; }
    bool Call() override
    {
        uint32_t in = 1, out = 0;
        unsigned long returned = 0;
        return m_lib.Ioctl(m_handle, kPortPower, &in, sizeof(in), &out, sizeof(out), &returned) == 0;
    }

private:
    testsupport::CClientLibrary& m_lib;
    void* m_handle = nullptr;
};

struct Figures {
    double callsPerSecond = 0;
    double clientCpuUs = 0;  // per call
    double serverCpuUs = 0;  // per call
};

// The figures of the sides measured so far in this run, by side and threads.
std::map<std::pair<std::string, int>, Figures>& Measured()
{
    static std::map<std::pair<std::string, int>, Figures> figures;
    return figures;
}

double MeasureSeconds()
{
    const char* text = std::getenv("BENCH_SECONDS");
    const double seconds = text != nullptr ? std::atof(text) : 0;
    return seconds > 0 ? seconds : 1.5;
}

// Runs threads links at once for the measuring time: every thread makes its
// link (makeLink: null when it could not), all start together, and each
// times every call until the time is up.
void Measure(benchmark::State& state, const std::string& side, pid_t server,
             const std::function<std::unique_ptr<Link>()>& makeLink)
{
    const int threads = static_cast<int>(state.range(0));
    std::mutex lock;
    std::condition_variable changed;
    int made = 0;
    bool failed = false;
    bool go = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> callFailed{false};
    std::vector<std::vector<double>> samples(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&, i] {
            std::unique_ptr<Link> link = makeLink();
            {
                std::unique_lock<std::mutex> guard(lock);
                ++made;
                failed = failed || link == nullptr;
                changed.notify_all();
                changed.wait(guard, [&] { return go; });
            }
            if (link == nullptr || failed)
                return;
            std::vector<double>& mine = samples[static_cast<size_t>(i)];
            mine.reserve(1 << 16);
            while (!stop.load(std::memory_order_relaxed)) {
                const auto start = std::chrono::steady_clock::now();
                if (!link->Call()) {
                    callFailed.store(true);
                    return;
                }
                mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            }
        });
    }
    {
        std::unique_lock<std::mutex> guard(lock);
        changed.wait(guard, [&] { return made == threads; });
    }
    double wall = 0, clientCpu = 0, serverCpu = 0, switches0 = 0, switches = 0;
    for (auto _ : state) {
        const double client0 = SelfCpuUs(&switches0);
        const double server0 = ProcessCpuUs(server);
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> guard(lock);
            go = true;
        }
        changed.notify_all();
        std::this_thread::sleep_for(std::chrono::duration<double>(MeasureSeconds()));
        stop.store(true);
        for (std::thread& worker : workers)
            worker.join();
        wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        clientCpu = SelfCpuUs(&switches) - client0;
        switches -= switches0;
        serverCpu = ProcessCpuUs(server) - server0;
        state.SetIterationTime(wall);
    }
    if (failed || callFailed.load()) {
        state.SkipWithError(failed ? "a link could not be made" : "a call failed");
        return;
    }
    std::vector<double> all;
    for (std::vector<double>& s : samples)
        all.insert(all.end(), s.begin(), s.end());
    if (all.empty() || wall <= 0) {
        state.SkipWithError("no call was made");
        return;
    }
    std::sort(all.begin(), all.end());
    const double calls = static_cast<double>(all.size());
    Figures figures{calls / wall, clientCpu / calls, serverCpu / calls};
    Measured()[{side, threads}] = figures;
    state.counters["calls_per_s"] = figures.callsPerSecond;
    state.counters["median_us"] = all[all.size() / 2];
    state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    state.counters["client_cpu_us"] = figures.clientCpuUs;
    state.counters["server_cpu_us"] = figures.serverCpuUs;
    state.counters["client_switches"] = switches / calls;
    auto against = [&](const std::string& other, const char* rate, const char* cpu, const char* serverCpuName) {
        auto it = Measured().find({other, threads});
        if (it == Measured().end() || it->second.callsPerSecond <= 0)
            return;
        state.counters[rate] = figures.callsPerSecond / it->second.callsPerSecond;
        if (cpu != nullptr && it->second.clientCpuUs > 0)
            state.counters[cpu] = figures.clientCpuUs / it->second.clientCpuUs;
        if (serverCpuName != nullptr && it->second.serverCpuUs > 0)
            state.counters[serverCpuName] = figures.serverCpuUs / it->second.serverCpuUs;
    };
    if (side == "raw") {
        against("echo", "of_echo", nullptr, nullptr);
    } else if (side == "library") {
        against("echo", "of_echo", nullptr, nullptr);
        against("raw", "of_raw", "cpu_x_raw", "daemon_cpu_x_raw");
    }
}

// A link of type L made from arg, or null when it could not be made.
template <class L, class A>
std::unique_ptr<Link> Made(A& arg)
{
    auto link = std::make_unique<L>(arg);
    return link->Ready() ? std::move(link) : nullptr;
}

void BM_Side(benchmark::State& state, const std::string& side)
{
    Bed& bed = TheBed();
    if (!bed.Ready()) {
        state.SkipWithError("the echo server, veltrad or libVeltra did not come up");
        return;
    }
    const std::string echoPath = bed.harness.Root() + "/echo.socket";
    const std::string daemonPath = bed.harness.SocketPath();
    if (side == "echo")
        Measure(state, side, bed.echo->Pid(), [&] { return Made<EchoLink>(echoPath); });
    else if (side == "raw")
        Measure(state, side, bed.harness.Pid(), [&] { return Made<RawLink>(daemonPath); });
    else
        Measure(state, side, bed.harness.Pid(), [&] { return Made<LibraryLink>(*bed.lib); });
}

std::vector<int> ThreadCounts()
{
    const char* text = std::getenv("BENCH_THREADS");
    std::vector<int> counts;
    std::istringstream list(text != nullptr ? text : "1,8,64,256");
    std::string item;
    while (std::getline(list, item, ','))
        if (std::atoi(item.c_str()) > 0)
            counts.push_back(std::atoi(item.c_str()));
    return counts;
}

} // namespace

int main(int argc, char** argv)
{
    // The three sides of one thread count run one after the other, so that
    // the library's ratios compare measurements taken close together.
    for (int threads : ThreadCounts()) {
        for (const char* side : {"echo", "raw", "library"}) {
            benchmark::RegisterBenchmark(side, &BM_Side, std::string(side))
                ->Arg(threads)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
