// A plain libusb program that the test bed's own tests run as a child
// process under the preload. It prints what it saw as "key=value" lines.
//
//   usb_sim_client write BUS DEV BYTES   detach, claim, vendor requests, bulk write
//   usb_sim_client read BUS DEV MS       claim, one bulk read of 1024 bytes
//   usb_sim_client hotplug EVENTS MS     prints "ready", then each arrival and
//                                        departure of a 5E1D device
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// "OK", or libusb's name of the error.
const char* Name(int r)
{
    return r >= 0 ? "OK" : libusb_error_name(r);
}

libusb_device_handle* Open(int bus, int device)
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(nullptr, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n; ++i)
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == device)
            std::printf("open=%s\n", Name(libusb_open(list[i], &handle)));
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return handle;
}

int Write(libusb_device_handle* h, int bytes)
{
    const int active = libusb_kernel_driver_active(h, 0);
    std::printf("driver=%d\n", active);
    if (active == 1)
        std::printf("detach=%s\n", Name(libusb_detach_kernel_driver(h, 0)));
    std::printf("claim=%s\n", Name(libusb_claim_interface(h, 0)));
    unsigned char word[2] = {0, 0};
    const int got = libusb_control_transfer(h, 0xC1, 0, 0, 0, word, 2, 1000);
    std::printf("deviceword=%d:%04x\n", got, word[0] | word[1] << 8);
    std::printf("announce=%d\n", libusb_control_transfer(h, 0x41, 17, 0, 0, nullptr, 0, 1000));
    std::vector<unsigned char> data(static_cast<size_t>(bytes));
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 7);
    int written = 0;
    const int r = libusb_bulk_transfer(h, 0x01, data.data(), bytes, &written, 2000);
    std::printf("write=%s written=%d\n", Name(r), written);
    unsigned char count[2] = {0, 0};
    libusb_control_transfer(h, 0xC1, 18, 0, 0, count, 2, 1000);
    std::printf("accepted=%d\n", count[0] | count[1] << 8);
    std::printf("release=%s\n", Name(libusb_release_interface(h, 0)));
    if (active == 1)
        std::printf("attach=%s\n", Name(libusb_attach_kernel_driver(h, 0)));
    return r == 0 ? 0 : 1;
}

int Read(libusb_device_handle* h, unsigned ms)
{
    std::printf("claim=%s\n", Name(libusb_claim_interface(h, 0)));
    std::fflush(stdout);
    unsigned char buffer[1024];
    int got = 0;
    const auto start = std::chrono::steady_clock::now();
    const int r = libusb_bulk_transfer(h, 0x82, buffer, sizeof(buffer), &got, ms);
    const long took = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    std::printf("read=%s transferred=%d ms=%ld\n", Name(r), got, took);
    std::printf("after=%s\n", Name(libusb_control_transfer(h, 0xC1, 1, 0, 0, buffer, 2, 500)));
    return 0;
}

int g_events = 0;

int LIBUSB_CALL OnHotplug(libusb_context*, libusb_device* d, libusb_hotplug_event event, void*)
{
    std::printf("%s=%d/%d\n", event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? "arrived" : "left",
                libusb_get_bus_number(d), libusb_get_device_address(d));
    std::fflush(stdout);
    ++g_events;
    return 0;
}

int Hotplug(int events, unsigned ms)
{
    libusb_hotplug_callback_handle callback;
    const int r = libusb_hotplug_register_callback(
        nullptr,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, 0x5E1D, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug, nullptr,
        &callback);
    std::printf("ready=%s\n", Name(r));
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (g_events < events && std::chrono::steady_clock::now() < end) {
        timeval tv{0, 100000};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
    return g_events >= events ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 4 || libusb_init(nullptr) != 0)
        return 2;
    const std::string command = argv[1];
    int result = 2;
    if (command == "hotplug") {
        result = Hotplug(std::atoi(argv[2]), static_cast<unsigned>(std::atoi(argv[3])));
    } else if (argc >= 5) {
        libusb_device_handle* h = Open(std::atoi(argv[2]), std::atoi(argv[3]));
        if (h != nullptr) {
            result = command == "write" ? Write(h, std::atoi(argv[4]))
                                        : Read(h, static_cast<unsigned>(std::atoi(argv[4])));
            libusb_close(h);
        }
    }
    libusb_exit(nullptr);
    std::printf("exit=%d\n", result);
    return result;
}
