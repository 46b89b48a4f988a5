// The USB plug-in loaded as the daemon loads it, its ports in a store of the
// test's own, on the USB test bed: opens of two printers' ports side by side.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "LogSink.h"
#include "PHCodes.h"
#include "PluginHost.h"
#include "UsbSim.h"

using namespace sim::usb;

namespace {

using Clock = std::chrono::steady_clock;

void* H(intptr_t n) { return reinterpret_cast<void*>(n); }

// The name the transport gives a vendor-class printer with this serial.
std::string DeviceName(const std::string& serial)
{
    std::string s = "USB#VID_0X5E1D##PID_0X202" + serial;
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

class UsbPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* dir : {"/etc/norva/veltra", "/var/norva/veltra"})
            std::filesystem::create_directories(m_log.Root() + dir);
        CPluginHost::ResetStore();
        CEventLog::Instance().Clear();
    }
    void TearDown() override
    {
        m_host.Unload();
        CPluginHost::ResetStore();
    }
    // A printer port of the store, bound to the device.
    static void AddPort(const std::string& port, const std::string& device)
    {
        CPropertyHandler& s = CPluginHost::Store();
        s.Set("/KZ/" + port + "/PortType", std::string("USB"));
        s.Set("/KZ/" + port + "/PortName", device);
        s.Set("/KZ/" + port + "/StatusPto", 100u);
    }

    UsbBus bus;      // first: outlives the plug-in's use of libusb
    CLogSink m_log;  // VELTRA_ROOT and the log socket
    CPluginHost m_host;
};

// A port's first open reads away the input its device has waiting, for up
// to two seconds; the open of another printer's port meanwhile goes through
// without waiting for it.
TEST_F(UsbPlugin, AnotherPortOpensWhileAFirstOpenIsUnderWay)
{
    UsbDevice& talking = bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    UsbDevice& quiet = bus.Plug(DeviceConfig::VendorPrinter("cd34"));
    for (UsbDevice* d : {&talking, &quiet})
        d->SetInIdle(d->InEndpoint(Part::Printer), InIdle::ZeroLengthPacket);
    AddPort("WQTPRT001", DeviceName("ab12"));
    AddPort("WQTPRT002", DeviceName("cd34"));
    std::string why;
    ASSERT_TRUE(m_host.Load(USB_PLUGIN, &why)) << why;
    // More input than the first open reads in its two seconds.
    const uint8_t in = talking.InEndpoint(Part::Printer);
    for (int i = 0; i < 50000; ++i)
        talking.QueueIn(in, {0x55});
    talking.ClearLog();
    const Clock::time_point start = Clock::now();
    auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
    int64_t talkingOpened = 0;
    auto first = std::async(std::launch::async, [&] {
        const uint32_t r = m_host.Open(H(1), "KZ/WQTPRT001");
        talkingOpened = since();
        return r;
    });
    // The first open is reading the waiting input.
    ASSERT_TRUE(talking.WaitFor([&] { return talking.Log(Request::Kind::Bulk).size() > 20; }, 5000));
    EXPECT_EQ(m_host.Open(H(2), "KZ/WQTPRT002"), PHR_SUCCESS);
    const int64_t quietOpened = since();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(first.get(), PHR_SUCCESS);
    EXPECT_LT(quietOpened, talkingOpened) << "ms after the first open began";
    // Both ports work: each reports its printer on.
    for (void* h : {H(1), H(2)})
        EXPECT_TRUE(CEventLog::Instance().WaitForValue(h, PHE_PORT_POWER, PH_POWER_ON, 5000));
    // A second open of a port under way or open is refused as before.
    EXPECT_EQ(m_host.Open(H(3), "KZ/WQTPRT002"), PHR_PORT_OPEN_FAILURE);
    EXPECT_EQ(m_host.Close(H(1)), PHR_SUCCESS);
    EXPECT_EQ(m_host.Close(H(2)), PHR_SUCCESS);
}

} // namespace
