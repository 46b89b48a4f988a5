// In-process tests of the USB transport's code on the USB test bed: a log
// sink, the emulated bus, and libusb's default context around each test.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "LogSink.h"
#include "USBDevice.h"
#include "UsbDeviceTable.h"
#include "UsbIO.h"
#include "UsbSim.h"

namespace usbtest {

// The name the transport gives a vendor-class printer with this serial.
std::string VendorName(const std::string& serial, uint16_t product = 0x0202);

std::vector<uint8_t> Pattern(size_t n);

class UsbFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Plugs a device whose IN endpoints answer zero-length packets while
    // idle (a port thread's reads then end at once).
    sim::usb::UsbDevice& Plug(const sim::usb::DeviceConfig& config);
    // Requests of a kind the device saw.
    static size_t Count(const sim::usb::UsbDevice& device, sim::usb::Request::Kind kind);

    CLogSink sink;        // first: VELTRA_ROOT and the log socket
    sim::usb::UsbBus bus;  // before libusb is initialised, gone after its exit
};

// Plays the manager for port objects: a real device table, the events the
// ports raise and the connect statuses they set.
class CTestOwner : public KZUSB::CUsbPortOwner {
public:
    KZUSB::CUSBDevice GetUSBDevice(void* handle) override { return table.Get(handle); }
    void CloseUSBDevice(void* handle) override { table.Erase(handle); }
    void CloseHandleOnly(void* handle) override { table.ReleaseHold(handle); }
    uint32_t OpenHandleOnly(void* handle) override { return table.Reopen(handle); }
    bool UpdateConnectStatus(void* handle, uint32_t value) override;
    void SendEvent(void* handle, uint32_t code, CData data) override;

    struct Event {
        void* handle;
        uint32_t code;
        std::vector<uint8_t> data;
    };
    std::vector<Event> Events();
    // The power values the handle reported, in order.
    std::vector<uint32_t> Powers(void* handle);
    std::vector<uint8_t> Data(void* handle);
    bool WaitForPowers(void* handle, size_t count, int ms);
    bool WaitForData(void* handle, size_t bytes, int ms);
    uint32_t ConnectStatus(void* handle);

    KZUSB::CUsbDeviceTable table;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::map<void*, uint32_t> m_connect;
};

} // namespace usbtest
