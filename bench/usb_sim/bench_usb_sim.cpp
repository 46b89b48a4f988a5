// The emulated USB device driven by plain libusb: bulk OUT bytes per second
// in transfers of 4 KiB (the size a blocked write uses) and 64 KiB, and the
// round trip of one vendor status request. Every transfer crosses the
// emulation (an ioctl per submit and per reap through umockdev's socket), so
// these are the ceilings a USB transport can reach under the test bed, not
// figures of real hardware.
#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <vector>

#include "UsbSim.h"

namespace {

sim::usb::UsbDevice* g_device = nullptr;

void BulkWrite(benchmark::State& state)
{
    sim::usb::PlainHandle handle(*g_device);
    if (handle.Error() != 0) {
        state.SkipWithError(libusb_error_name(handle.Error()));
        return;
    }
    std::vector<uint8_t> data(static_cast<size_t>(state.range(0)), 0x5A);
    const uint8_t ep = g_device->OutEndpoint(sim::usb::Part::Printer);
    for (auto _ : state) {
        int n = 0;
        const int r = handle.Bulk(ep, data.data(), static_cast<int>(data.size()), &n, 5000);
        if (r != 0) {
            state.SkipWithError(libusb_error_name(r));
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BulkWrite)->Arg(4096)->Arg(65536)->UseRealTime();

void StatusRequest(benchmark::State& state)
{
    sim::usb::PlainHandle handle(*g_device);
    if (handle.Error() != 0) {
        state.SkipWithError(libusb_error_name(handle.Error()));
        return;
    }
    unsigned char word[2];
    for (auto _ : state) {
        if (libusb_control_transfer(handle.Handle(), 0xC1, 1, 0, 0, word, 2, 1000) != 2) {
            state.SkipWithError("status request failed");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(StatusRequest)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    sim::usb::EnsurePreload(argc, argv);
    sim::usb::UsbBus bus;
    sim::usb::DeviceConfig config = sim::usb::DeviceConfig::VendorPrinter("BENCH1");
    config.recordData = false;
    g_device = &bus.Plug(config);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
