// Write throughput to a serial line: a plain write to a pty, beside writes
// through libVeltra -> veltrad -> the serial transport (and the same without
// the library, as raw request packets) to a pty line at the highest baud
// rate the transport offers (a pty passes bytes at memory speed whatever the
// setting, so the figures show the service's own cost). Each reports bytes
// per second (bytes_per_second); x_plain is the share of the plain write's
// rate that the path reaches, the figure to drive up.
//
// The transport insists on /dev/ttyS names: the program runs as root in a
// private mount namespace where pty slaves carry those names (and says so
// and ends when it cannot).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "ClientLibrary.h"
#include "Harness.h"
#include "RawClient.h"
#include "SerialSandbox.h"
#include "Throughput.h"

namespace {

constexpr size_t kChunk = 64 * 1024;
double g_plainRate = 0;

// A pty whose master is drained as fast as the host writes.
class CDrainedPty {
public:
    bool Open()
    {
        m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128];
        if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0 ||
            ptsname_r(m_master, name, sizeof(name)) != 0)
            return false;
        m_slave = name;
        m_thread = std::thread([this] {
            std::vector<char> buffer(1 << 16);
            while (!m_stop) {
                pollfd p{m_master, POLLIN, 0};
                if (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
                    if (read(m_master, buffer.data(), buffer.size()) < 0)
                        continue;  // the next poll tells
                } else if (p.revents & POLLHUP) {
                    usleep(1000);
                }
            }
        });
        return true;
    }
    ~CDrainedPty()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_master >= 0)
            close(m_master);
    }
    const std::string& Slave() const { return m_slave; }

private:
    int m_master = -1;
    std::string m_slave;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};

struct Setup {
    CDaemonHarness harness;
    CDrainedPty plain;   // /dev/ttyS6, written directly
    CDrainedPty served;  // /dev/ttyS7, the daemon's line
};
Setup* g_setup = nullptr;

bool Start(Setup& s, std::string* why)
{
    if (!s.plain.Open() || !s.served.Open()) {
        *why = "no pty";
        return false;
    }
    const std::string scratch = s.harness.Root() + "/scratch";
    mkdir(scratch.c_str(), 0755);
    if (!SerialSandbox::InstallDevices({{"ttyS6", s.plain.Slave()}, {"ttyS7", s.served.Slave()}}, scratch, why) ||
        !SerialSandbox::InstallDriverFile(SerialSandbox::DriverFile(8, {6, 7}), scratch, why))
        return false;
    if (testsupport::RunProgram({VELTRA_INSTALL, SERIAL_PLUGIN}, {"VELTRA_ROOT=" + s.harness.Root()}, nullptr) != 0) {
        *why = "veltra-install failed";
        return false;
    }
    // XON/XOFF: a pty has no modem lines for hardware flow control.
    s.harness.WriteProperties(
        "<?xml version=\"1.0\"?>\n<xmlroot>" + StringProperty("PH_TCP_COMMUNICATION", "Disable") +
        "<type value=\"KZ\"><type value=\"WQTPRT001\">" + StringProperty("PortType", "COM") +
        StringProperty("PortName", "/dev/ttyS7") + NumberProperty("BaudRate", 230400) +
        NumberProperty("FlowControl", 1) + NumberProperty("Timeout", 10) + "</type></type></xmlroot>\n");
    if (!s.harness.Start()) {
        *why = "veltrad did not start: " + s.harness.Output();
        return false;
    }
    return true;
}

void BM_PlainPtyWrite(benchmark::State& state)
{
    const int fd = open("/dev/ttyS6", O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t;
    if (fd < 0 || tcgetattr(fd, &t) != 0) {
        state.SkipWithError("cannot open /dev/ttyS6");
        return;
    }
    cfmakeraw(&t);
    cfsetspeed(&t, B230400);
    tcsetattr(fd, TCSANOW, &t);
    const std::string chunk(kChunk, 'p');
    g_plainRate = benchcommon::MeasureThroughput(state, "write failed", [&]() -> size_t {
        for (size_t done = 0; done < chunk.size();) {
            const ssize_t n = write(fd, chunk.data() + done, chunk.size() - done);
            if (n <= 0)
                return 0;
            done += static_cast<size_t>(n);
        }
        return chunk.size();
    });
    close(fd);
}

void BM_DaemonWrite(benchmark::State& state)
{
    auto client = CRawClient::ConnectLocal(g_setup->harness.SocketPath());
    if (!client || client->Open("KZ/WQTPRT001") != 0 || client->Lock() != 0) {
        state.SkipWithError("cannot open and lock KZ/WQTPRT001");
        return;
    }
    const Bytes chunk(kChunk, 'd');
    const double rate = benchcommon::MeasureThroughput(state, "write through the daemon failed", [&]() -> size_t {
        uint32_t written = 0;
        return client->Write(chunk, &written) == 0 && written == chunk.size() ? written : 0;
    });
    if (rate > 0 && g_plainRate > 0)
        state.counters["x_plain"] = rate / g_plainRate;
    client->Close();
}

void BM_LibVeltraWrite(benchmark::State& state)
{
    const auto lib = testsupport::CClientLibrary::Load();
    void* handle = nullptr;
    if (!lib || lib->Open("pipe:KZ/WQTPRT001", &handle) != 0 || lib->Lock(handle, 5000) != 0) {
        state.SkipWithError("cannot open and lock pipe:KZ/WQTPRT001 through libVeltra");
        return;
    }
    std::string chunk(kChunk, 'v');
    const double rate = benchcommon::MeasureThroughput(state, "write through libVeltra failed", [&]() -> size_t {
        unsigned long written = 0;
        return lib->SendReceive(handle, &chunk[0], chunk.size(), &written, 0, 0, nullptr, 0, nullptr) == 0 &&
                       written == chunk.size()
                   ? written
                   : 0;
    });
    if (rate > 0 && g_plainRate > 0)
        state.counters["x_plain"] = rate / g_plainRate;
    lib->Close(handle);
}

} // namespace

BENCHMARK(BM_PlainPtyWrite)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DaemonWrite)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_LibVeltraWrite)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::string why;
    if (!SerialSandbox::EnterPrivateMounts(&why)) {
        std::printf("bench_serial: not run: %s\n", why.c_str());
        return 0;
    }
    Setup setup;
    if (!Start(setup, &why)) {
        std::printf("bench_serial: not run: %s\n", why.c_str());
        return 0;
    }
    g_setup = &setup;
    setenv("VELTRA_ROOT", setup.harness.Root().c_str(), 1);  // for libVeltra
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_setup = nullptr;
    setup.harness.Stop();
    SerialSandbox::Leave();
    return 0;
}
