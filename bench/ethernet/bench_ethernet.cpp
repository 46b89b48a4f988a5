// Write throughput to a network printer: the simulated printer's raw data
// sink (reading as fast as data comes), written by a plain blocking socket;
// through the transport's data channel alone, in chunks of at most 8192
// bytes with its bounded waits, as the port object sends; and from an
// application through libVeltra -> veltrad -> the Ethernet transport. Each
// reports bytes per second (bytes_per_second); x_plain is the share of the
// plain write's rate that the path reaches.
//
// The program enters a network namespace of its own (root), where the
// printer takes its fixed ports on 127.0.0.2 and the daemon runs; it says so
// and ends when it cannot.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ChildProcess.h"
#include "ClientLibrary.h"
#include "Harness.h"
#include "NetNamespace.h"
#include "PingStub.h"
#include "SimPrinter.h"
#include "TCP.h"
#include "Throughput.h"

namespace {

constexpr size_t kJob = 256 * 1024;
double g_plainRate = 0;

struct Sink : KZEthernet::CTCPHandler {
    void TCPData(CData) override {}
    int TCPError(unsigned long) override { return 1; }
};

// A printer that reads and prints at once, with a buffer that never
// holds the host back.
class CPrinter {
public:
    CPrinter() : m_printer("127.0.0.2")
    {
        m_printer.ReadBeyondBuffer(true);
        m_ok = m_printer.Start();
        m_job.resize(kJob);
        for (size_t i = 0; i < kJob; ++i)
            m_job[i] = static_cast<char>(i * 31);
    }
    bool Ok() const { return m_ok; }
    uint16_t Port() { return m_printer.BoundPorts().data; }
    // The printer holds every byte it got; drop them between runs.
    void Forget() { m_printer.ClearLog(); }
    const std::string& Job() const { return m_job; }

private:
    sim::net::CSimPrinter m_printer;
    std::string m_job;
    bool m_ok = false;
};

CPrinter& Printer()
{
    static CPrinter printer;
    return printer;
}

void BM_PlainSocketWrite(benchmark::State& state)
{
    CPrinter& p = Printer();
    if (!p.Ok()) {
        state.SkipWithError("the simulated printer did not start");
        return;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(p.Port());
    a.sin_addr.s_addr = inet_addr("127.0.0.2");
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        close(fd);
        return;
    }
    g_plainRate = benchcommon::MeasureThroughput(state, "write failed", [&]() -> size_t {
        size_t sent = 0;
        while (sent < kJob) {
            const ssize_t n = send(fd, p.Job().data() + sent, kJob - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return 0;
            sent += static_cast<size_t>(n);
        }
        return sent;
    });
    close(fd);
    p.Forget();
}
BENCHMARK(BM_PlainSocketWrite)->UseRealTime();

void BM_DataChannelWrite(benchmark::State& state)
{
    CPrinter& p = Printer();
    Sink sink;
    KZEthernet::CTCP* c = nullptr;
    if (p.Ok() && KZEthernet::CTCP::Initialize())
        c = KZEthernet::CTCP::AddConnection(&sink, in_addr{inet_addr("127.0.0.2")}, p.Port());
    if (c == nullptr) {
        state.SkipWithError("no data channel");
        return;
    }
    const double rate = benchcommon::MeasureThroughput(state, "write failed", [&]() -> size_t {
        size_t sent = 0;
        const auto* bytes = reinterpret_cast<const unsigned char*>(p.Job().data());
        while (sent < kJob) {
            const int n = c->Write(bytes + sent, static_cast<int>(std::min<size_t>(8192, kJob - sent)));
            if (n < 0)
                return 0;
            sent += static_cast<size_t>(n);
        }
        return sent;
    });
    if (rate > 0 && g_plainRate > 0)
        state.counters["x_plain"] = rate / g_plainRate;
    delete c;
    KZEthernet::CTCP::CleanUp();
    p.Forget();
}
BENCHMARK(BM_DataChannelWrite)->UseRealTime();

// The daemon with the Ethernet transport and one port at the printer.
struct Daemon {
    sim::net::CPingStub ping;
    CDaemonHarness harness;
    bool Start(std::string* why)
    {
        ping.Install();
        if (testsupport::RunProgram({VELTRA_INSTALL, ETHERNET_PLUGIN}, {"VELTRA_ROOT=" + harness.Root()}, nullptr) !=
            0) {
            *why = "veltra-install failed";
            return false;
        }
        harness.WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                                StringProperty("PH_TCP_COMMUNICATION", "Disable") +
                                "<type value=\"KZ\"><type value=\"WQTPRT001\">" + StringProperty("PortType", "NET") +
                                StringProperty("PortName", "127.0.0.2") + "</type></type></xmlroot>\n");
        if (!harness.Start()) {
            *why = "veltrad did not start: " + harness.Output();
            return false;
        }
        return true;
    }
};
Daemon* g_daemon = nullptr;

void BM_LibVeltraWrite(benchmark::State& state)
{
    CPrinter& p = Printer();
    const auto lib = testsupport::CClientLibrary::Load();
    void* handle = nullptr;
    if (!p.Ok() || !lib || lib->Open("pipe:KZ/WQTPRT001", &handle) != 0 || lib->Lock(handle, 10000) != 0) {
        state.SkipWithError("cannot open and lock pipe:KZ/WQTPRT001 through libVeltra");
        return;
    }
    std::string job = p.Job();
    const double rate = benchcommon::MeasureThroughput(state, "write through libVeltra failed", [&]() -> size_t {
        unsigned long written = 0;
        return lib->SendReceive(handle, &job[0], job.size(), &written, 0, 0, nullptr, 0, nullptr) == 0 &&
                       written == job.size()
                   ? written
                   : 0;
    });
    if (rate > 0 && g_plainRate > 0)
        state.counters["x_plain"] = rate / g_plainRate;
    lib->Unlock(handle);
    lib->Close(handle);
    p.Forget();
}
BENCHMARK(BM_LibVeltraWrite)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    std::string why;
    // Before any thread starts: the namespace belongs to the thread.
    if (!sim::net::EnterNetworkNamespace(&why)) {
        std::printf("bench_ethernet: not run: %s\n", why.c_str());
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    Daemon daemon;
    if (!daemon.Start(&why)) {
        std::printf("bench_ethernet: not run: %s\n", why.c_str());
        return 0;
    }
    g_daemon = &daemon;
    setenv("VELTRA_ROOT", daemon.harness.Root().c_str(), 1);  // for libVeltra
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
