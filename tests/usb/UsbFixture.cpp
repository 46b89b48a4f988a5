/*
 * Starts and stops the USB library around a test and records what port objects report to their
 * owner. SendEvent appends to one list under the mutex and wakes the waiters; the WaitFor
 * functions count in that list until enough has come, while Powers and Data pick one handle's
 * entries out of a copy. Connect statuses are kept apart, the last value set for a handle winning.
 */
#include "UsbFixture.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

using namespace sim::usb;

namespace usbtest {

std::string VendorName(const std::string& serial, uint16_t product)
{
    char prefix[64];
    // %X prints no leading zeros: product 0x0202 and serial "ab12" end up as
    // USB#VID_0X5E1D##PID_0X202AB12 once upper-cased.
    snprintf(prefix, sizeof(prefix), "USB#VID_0X5E1D##PID_0X%X", product);
    std::string name = std::string(prefix) + serial;
    for (char& c : name)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return name;
}

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    // i / 251 keeps the pattern from repeating every 256 bytes: v[0] is 0, but v[256] is 1792 + 1,
    // cut to 1, so a misplaced block shows.
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

void UsbFixture::SetUp() { ASSERT_TRUE(KZUSB::CUSBDevice::nvh_usb_lib_init()); }

void UsbFixture::TearDown() { KZUSB::CUSBDevice::nvh_usb_lib_exit(); }

UsbDevice& UsbFixture::Plug(const DeviceConfig& config)
{
    UsbDevice& device = bus.Plug(config);
    for (Part part : {Part::Printer, Part::Display})
        if (device.InEndpoint(part) != 0)
            device.SetInIdle(device.InEndpoint(part), InIdle::ZeroLengthPacket);
    return device;
}

size_t UsbFixture::Count(const UsbDevice& device, Request::Kind kind) { return device.Log(kind).size(); }

bool CTestOwner::UpdateConnectStatus(void* handle, uint32_t value)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_connect[handle] = value;
    return true;
}

uint32_t CTestOwner::ConnectStatus(void* handle)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_connect[handle];
}

void CTestOwner::SendEvent(void* handle, uint32_t code, CData data)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back({handle, code, std::vector<uint8_t>(data.GetBuffer(), data.GetBuffer() + data.GetLength())});
    m_changed.notify_all();
}

std::vector<CTestOwner::Event> CTestOwner::Events()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
}

std::vector<uint32_t> CTestOwner::Powers(void* handle)
{
    std::vector<uint32_t> out;
    // Events() locks the mutex itself and returns a copy; the mutex is not recursive, so it must
    // not be held here.
    for (const Event& e : Events())
        if (e.handle == handle && e.code == PHE_PORT_POWER && e.data.size() == 4) {
            uint32_t v;
            memcpy(&v, e.data.data(), 4);
            out.push_back(v);
        }
    return out;
}

std::vector<uint8_t> CTestOwner::Data(void* handle)
{
    std::vector<uint8_t> out;
    for (const Event& e : Events())
        if (e.handle == handle && e.code == PHE_PORT_DATA)
            out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

bool CTestOwner::WaitForPowers(void* handle, size_t count, int ms)
{
    // The deadline is fixed once, so wakeups for other handles do not lengthen the wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        size_t n = 0;
        for (const Event& e : m_events)
            if (e.handle == handle && e.code == PHE_PORT_POWER)
                ++n;
        if (n >= count)
            return true;
        if (m_changed.wait_until(lock, end) == std::cv_status::timeout)
            return false;
    }
}

bool CTestOwner::WaitForData(void* handle, size_t bytes, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> lock(m_mutex);
    // Counting comes before waiting, so data that arrived before the call is enough.
    for (;;) {
        size_t n = 0;
        for (const Event& e : m_events)
            if (e.handle == handle && e.code == PHE_PORT_DATA)
                n += e.data.size();
        if (n >= bytes)
            return true;
        if (m_changed.wait_until(lock, end) == std::cv_status::timeout)
            return false;
    }
}

} // namespace usbtest
