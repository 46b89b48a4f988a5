// Data-channel throughput to a network printer: the simulated printer's raw
// data sink (reading as fast as data comes), written by a plain blocking
// socket, and through the transport's data channel in chunks of at most
// 8192 bytes with its bounded waits, as the port object sends. Each reports
// bytes per second (bytes_per_second); x_plain is the share of the plain
// write's rate that the data channel reaches.
//
// The printer listens on ephemeral ports of 127.0.0.2, so the program needs
// no network namespace.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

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
    CPrinter() : m_printer("127.0.0.2", sim::net::Ports{0, 0, 0})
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

} // namespace

BENCHMARK_MAIN();
