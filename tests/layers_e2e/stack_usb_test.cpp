// The whole printer stack over the USB transport: the real libusb in the
// daemon on the USB test bed (umockdev), the printer model behind the
// emulated printer's bulk pipes.
#include <cctype>

#include "PrinterStack.h"
#include "UsbSim.h"

namespace layere2e {

namespace {

// The device name the transport gives a vendor printer with this serial.
std::string UsbDeviceName(const std::string& serial)
{
    std::string s = "USB#VID_0X5E1D##PID_0X202" + serial;
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

class UsbTransport : public StackTransport {
public:
    std::string Name() const override { return "usb"; }
    std::string Plugin() const override { return USB_PLUGIN; }
    bool Enter(std::string* why) override
    {
        if (sim::usb::PreloadActive())
            return true;
        *why = "needs the USB test bed's preload";
        return false;
    }
    // The bus outlives the daemon: it goes in Leave, after the daemon.
    void Prepare(CDaemonHarness&) override
    {
        m_bus = std::make_unique<sim::usb::UsbBus>();
        m_device = &m_bus->Plug(sim::usb::DeviceConfig::VendorPrinter("ab12"));
        m_device->SetInIdle(0x82, sim::usb::InIdle::ZeroLengthPacket);
    }
    void Attach(sim::printer::PrinterModel& printer) override
    {
        m_device->AttachModel(sim::usb::Part::Printer, &printer);
    }
    // As plug-and-play stores a printer port: status polled every 100 ms.
    std::string PortProperties() const override
    {
        return StringProperty("PortType", "USB") + StringProperty("PortName", UsbDeviceName("ab12")) +
               NumberProperty("OfflineTimeout", 50) + NumberProperty("StatusPto", 100);
    }
    std::string PortType() const override { return "USB"; }
    // A busy status word is reported as off/offline.
    bool OfflineWhileOperatorWorks() const override { return true; }
    void Detach() override { m_device->AttachModel(sim::usb::Part::Printer, nullptr); }
    void Leave() override
    {
        m_device = nullptr;
        m_bus.reset();
    }

private:
    std::unique_ptr<sim::usb::UsbBus> m_bus;
    sim::usb::UsbDevice* m_device = nullptr;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Usb, PrinterStackCases,
                         ::testing::Values(CaseOf<UsbTransport>("Usb")), TransportName);

} // namespace layere2e
