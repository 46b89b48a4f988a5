// Write throughput: application -> libVeltra -> veltrad -> USB transport ->
// emulated printer, beside the emulated device's own bulk-write rate (plain
// libusb, the same emulation, the same run). Every transfer crosses the
// emulation, so the second figure is the ceiling of the first.
#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "ChildProcess.h"
#include "ClientLibrary.h"
#include "Harness.h"
#include "PHCodes.h"
#include "UsbSim.h"

namespace {

// Benchmark functions receive only their State, so main hands them the devices and the client
// through these globals. They own nothing: main's locals do, and must live until the runs are
// over.
sim::usb::UsbDevice* g_printer = nullptr;
sim::usb::UsbDevice* g_plain = nullptr;
testsupport::CClientLibrary* g_client = nullptr;
void* g_handle = nullptr;

void ApplicationWrite(benchmark::State& state)
{
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    for (auto _ : state) {
        unsigned long written = 0;
        const unsigned r = g_client->SendReceive(g_handle, data.data(), data.size(), &written, 0, 0, nullptr, 0,
                                                 nullptr);
        // A short write counts as a failure too, because the byte total below assumes that each
        // iteration moved the full size.
        if (r != PHR_SUCCESS || written != data.size()) {
            state.SkipWithError("write failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(ApplicationWrite)->Arg(4096)->Arg(65536)->UseRealTime();

// The comparator: 4 KiB transfers, as the transport's blocked write makes.
void DeviceBulkWrite(benchmark::State& state)
{
    sim::usb::PlainHandle handle(*g_plain);
    if (handle.Error() != 0) {
        state.SkipWithError(libusb_error_name(handle.Error()));
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    const uint8_t ep = g_plain->OutEndpoint(sim::usb::Part::Printer);
    for (auto _ : state) {
        // An argument of 65536 makes 16 transfers per iteration, and 4096 makes one. Each transfer
        // passes a full 4096 bytes, so the sizes registered below must stay multiples of 4096, or
        // the last one would read past the buffer.
        for (size_t off = 0; off < data.size(); off += 4096) {
            int n = 0;
            const int r = handle.Bulk(ep, data.data() + off, 4096, &n, 5000);
            if (r != 0) {
                state.SkipWithError(libusb_error_name(r));
                return;
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(DeviceBulkWrite)->Arg(4096)->Arg(65536)->UseRealTime();

// The serial follows the fixed part directly, with no separator: BENCH1 gives
// USB#VID_0X5E1D##PID_0X202BENCH1.
std::string DeviceName(const std::string& serial) { return "USB#VID_0X5E1D##PID_0X202" + serial; }

} // namespace

// Builds the whole chain before any benchmark runs: two emulated devices on one bus, a daemon
// whose port is tied to the first, and a client holding that port open and locked. The bus is
// declared before the harness, so it is destroyed after it.
int main(int argc, char** argv)
{
    sim::usb::EnsurePreload(argc, argv);
    sim::usb::UsbBus bus;
    sim::usb::DeviceConfig printer = sim::usb::DeviceConfig::VendorPrinter("BENCH1");
    printer.recordData = false;
    g_printer = &bus.Plug(printer);
    g_printer->SetInIdle(0x82, sim::usb::InIdle::ZeroLengthPacket);
    // The comparator's device: of another maker, so the transport leaves it.
    sim::usb::DeviceConfig plain = sim::usb::DeviceConfig::VendorPrinter("BENCH2");
    plain.vendor = 0x1234;
    plain.recordData = false;
    g_plain = &bus.Plug(plain);

    CDaemonHarness harness;
    // The transport is installed into the harness's own root, and before the daemon starts.
    if (testsupport::RunProgram({VELTRA_INSTALL, USB_PLUGIN}, {"VELTRA_ROOT=" + harness.Root()}, nullptr) != 0)
        return 1;
    // PortName carries the serial of the first device, which ties KZ/WQTPRT001 to the printer that
    // g_printer points to.
    harness.WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" + StringProperty("PH_TCP_COMMUNICATION", "Disable") +
                            "<type value=\"KZ\"><type value=\"WQTPRT001\">" + StringProperty("PortType", "USB") +
                            StringProperty("PortName", DeviceName("BENCH1")) + "</type></type></xmlroot>\n");
    if (!harness.Start()) {
        fprintf(stderr, "%s\n", harness.Output().c_str());
        return 1;
    }
    // Set in this process before the library is loaded, so that the client side uses the same root
    // as the daemon.
    setenv("VELTRA_ROOT", harness.Root().c_str(), 1);
    auto client = testsupport::CClientLibrary::Load();
    // Opened and locked once for all sizes, so neither step counts in the measured write time.
    if (!client || client->Open("pipe:KZ/WQTPRT001", &g_handle) != PHR_SUCCESS ||
        client->Lock(g_handle, 5000) != PHR_SUCCESS)
        return 1;
    g_client = client.get();
    benchmark::Initialize(&argc, argv);
    // Initialize has removed the flags it knows; anything left over ends the program before a run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The handle is closed through the library while the daemon still runs; then the library
    // object goes, and the daemon stops last. No benchmark may run after this, as g_client would
    // dangle.
    client->Close(g_handle);
    client.reset();
    harness.Stop();
    return 0;
}
