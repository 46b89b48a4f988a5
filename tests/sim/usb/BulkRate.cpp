// Plain libusb on an emulated device, for measuring the test bed itself.
#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "UsbSim.h"

namespace sim::usb {

PlainHandle::PlainHandle(const UsbDevice& device) : m_interface(device.Config().interfaceNumber)
{
    m_error = libusb_init(&m_context);
    if (m_error != 0) {
        // A null context tells the destructor that there is nothing to exit.
        m_context = nullptr;
        return;
    }
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(m_context, &list);
    // Set beforehand, this stands both when the list could not be read (n is negative and the loop
    // is skipped) and when no entry has the device's bus number and address.
    m_error = LIBUSB_ERROR_NOT_FOUND;
    for (ssize_t i = 0; i < n; ++i) {
        if (libusb_get_bus_number(list[i]) == device.BusNumber() &&
            libusb_get_device_address(list[i]) == device.DeviceNumber()) {
            m_error = libusb_open(list[i], &m_handle);
            break;
        }
    }
    // The 1 drops the list's references; an opened handle keeps its own device alive.
    if (n >= 0)
        libusb_free_device_list(list, 1);
    if (m_error != 0) {
        m_handle = nullptr;
        return;
    }
    // A kernel driver bound to the interface would make the claim below fail.
    if (libusb_kernel_driver_active(m_handle, static_cast<int>(m_interface)) == 1)
        libusb_detach_kernel_driver(m_handle, static_cast<int>(m_interface));
    m_error = libusb_claim_interface(m_handle, static_cast<int>(m_interface));
}

PlainHandle::~PlainHandle()
{
    if (m_handle != nullptr) {
        // With a handle open, an error of 0 means that the claim succeeded, so only then is there
        // something to release.
        if (m_error == 0)
            libusb_release_interface(m_handle, static_cast<int>(m_interface));
        libusb_close(m_handle);
    }
    if (m_context != nullptr)
        libusb_exit(m_context);
}

int PlainHandle::Bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs)
{
    return libusb_bulk_transfer(m_handle, endpoint, data, length, transferred, timeoutMs);
}

// Returns bytes per second, or the negative libusb code when opening or a transfer fails, so
// callers must check the sign.
double BulkWriteRate(const UsbDevice& device, size_t chunk, size_t total)
{
    PlainHandle handle(device);
    if (handle.Error() != 0)
        return handle.Error();
    std::vector<uint8_t> data(std::max<size_t>(chunk, 1), 0x55);
    const auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    while (sent < total) {
        int n = 0;
        const int r = handle.Bulk(device.OutEndpoint(Part::Printer), data.data(),
                                  static_cast<int>(std::min(chunk, total - sent)), &n, 5000);
        if (r != 0)
            return r;
        // Counts what was really transferred, so a short write is made up by later rounds.
        sent += static_cast<size_t>(n);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds > 0 ? static_cast<double>(sent) / seconds : 0;
}

}  // namespace sim::usb
