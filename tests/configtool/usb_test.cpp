// USB ports with NRPortConfig against the real daemon with the USB
// transport, on the USB test bed (tests/sim/usb): a printer with a line
// display is plugged in and its printer port configured; the tool adds the
// display, configures the printer port and deletes both, scripted and typed
// in a terminal. Every change is checked in the stored properties and on
// the device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PHCodes.h"
#include "RawClient.h"
#include "ToolSession.h"
#include "UsbSim.h"

using tooltest::CToolSession;
using tooltest::Road;
using namespace sim::usb;

namespace {

// The name the transport gives the printer with this serial number.
const std::string kDevice = "USB#VID_0X5E1D##PID_0X202CD34";
const std::string kConfirm = "Do you want to save the changes you have made (Y or N)";
const std::string kNotSaved = "Could not save the requested settings, please check the status of veltrad.";
// How the tool lists the printer port and the display port.
const std::string kPrinterItem = "KZ/WQTPRT001 (KZ-R17V | " + kDevice + ")";
const std::string kDisplayItem = "WY/WQTPRT001 using KZ-R17V (" + kDevice + ")";

class ToolUsbTest : public tooltest::CToolServiceTest {
protected:
    void SetUp() override
    {
        OpenSession();
        if (IsSkipped())
            return;
        m_device = &m_bus.Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
        m_device->SetInIdle(0x82, InIdle::ZeroLengthPacket);
        m_device->SetInIdle(0x84, InIdle::ZeroLengthPacket);
        StartService(USB_PLUGIN, "<type value=\"KZ\"><type value=\"WQTPRT001\">" + StringProperty("PortType", "USB") +
                                     StringProperty("PortName", kDevice) + StringProperty("ModelName", "KZ-R17V") +
                                     StringProperty("Id.ModelName", "KZ-R17V") + NumberProperty("DeviceID", 255) +
                                     NumberProperty("StatusPto", 200) + "</type></type>");
    }

    // An application writes text on the port; the part of the device
    // receives it whole.
    void Print(const std::string& port, Part part, const std::string& text)
    {
        m_device->ClearReceived(part);
        EXPECT_EQ(PrintOn(port, text), 0) << m_harness->ReadFile(m_harness->LogPath());
        EXPECT_EQ(m_device->Received(part), std::vector<uint8_t>(text.begin(), text.end()));
    }

    UsbBus m_bus;  // made before the terminal and the daemon start, gone after they ended
    UsbDevice* m_device = nullptr;
};

} // namespace

TEST_P(ToolUsbTest, DisplayIsAddedToThePrinterThenBothAreConfiguredAndDeleted)
{
    // The display is added on the printer's device; the USB road offers
    // the printer port, which has no display yet.
    ASSERT_TRUE(m_tool->Walk({{"1", "Add New Port"},
                              {"2", "1. Serial Port\n2. USB Port"},
                              {"2", "Please choose one of the available USB devices:\n1. " + kPrinterItem + "\nB."},
                              {"1", kConfirm},
                              {"y", "Saved port WY/WQTPRT001: USB " + kDevice}}))
        << m_tool->Screens();
    const std::map<std::string, std::string> display = {
        {"PortType", "USB"},  {"PortName", kDevice},     {"PortModel", "KZ-R17V"},
        {"StatusPto", "100"}, {"OfflineTimeout", "50"}, {"PowerValues", "ON - OFF/OFFLINE - OFF"}};
    EXPECT_EQ(Stored("WY/WQTPRT001"), display);
    Print("WY/WQTPRT001", Part::Display, "Welcome");
    Print("KZ/WQTPRT001", Part::Printer, "Receipt\r\n");

    // The printer now has its display: the add road offers nothing.
    ASSERT_TRUE(m_tool->Walk({{"1", "Add New Port"},
                              {"2", "1. Serial Port\n2. USB Port"},
                              {"2", "Please choose one of the available USB devices:\nB. Back"},
                              {"b", "Please choose one of the following port types:"},
                              {"b", "Please choose one of the following device types:"},
                              {"b", "3. Delete existing port"}}))
        << m_tool->Screens();

    // Configured, the printer port keeps its model texts and identity and
    // takes the tool's status interval and time-out; the configure road
    // from the printer offers the printer's entry only.
    ASSERT_TRUE(m_tool->Walk({{"2", "1. " + kPrinterItem + "\n2. " + kDisplayItem + "\nB."},
                              {"1", "Please choose one of the available USB devices:\n1. " + kPrinterItem + "\nB."},
                              {"1", kConfirm},
                              {"y", "Saved port KZ/WQTPRT001: USB " + kDevice}}))
        << m_tool->Screens();
    std::map<std::string, std::string> printer = Stored("KZ/WQTPRT001");
    EXPECT_EQ(printer["Parse.WaitInsertion"], "1");
    EXPECT_EQ(printer["ModelName"], "KZ-R17V");
    EXPECT_EQ(printer["Id.ModelName"], "KZ-R17V");
    EXPECT_EQ(printer["DeviceID"], "255");
    EXPECT_EQ(printer["StatusPto"], "100");
    EXPECT_EQ(printer["OfflineTimeout"], "50");
    EXPECT_EQ(printer.count("ConfigurationPath"), 0u);
    EXPECT_EQ(Stored("WY/WQTPRT001"), display);

    // The display open in an application: its deletion is refused before
    // the transport hears of it, so the printer port still cannot go
    // while the display is configured.
    printer = Stored("KZ/WQTPRT001");
    auto application = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(application, nullptr);
    ASSERT_EQ(application->Open("WY/WQTPRT001"), PHR_SUCCESS);
    ASSERT_TRUE(m_tool->Walk({{"3", "2. " + kDisplayItem}, {"2", kConfirm},
                              {"y", kNotSaved + "\n\nThe port is open in an application"}}))
        << m_tool->Screens();
    ASSERT_EQ(application->Close(), PHR_SUCCESS);
    EXPECT_EQ(Stored("WY/WQTPRT001"), display);
    ASSERT_TRUE(m_tool->Walk({{"3", "1. " + kPrinterItem}, {"1", kConfirm},
                              {"y", kNotSaved + "\n\nThe port is open in an application, or another port depends "
                                                "on it."}}))
        << m_tool->Screens();
    EXPECT_EQ(Stored("KZ/WQTPRT001"), printer);
    // The transport refused the printer port, and had not been asked about
    // the display.
    const std::string refused = "-- Ioctl(USB, PH_CONFIG_DELETE_PORT) <PHR_PERMISSION_ERROR>";
    ASSERT_TRUE(m_harness->WaitForLog(refused));
    const std::string log = m_harness->ReadFile(m_harness->LogPath());
    EXPECT_EQ(log.find("-- Ioctl(USB, PH_CONFIG_DELETE_PORT)"), log.find(refused)) << log;
    Print("WY/WQTPRT001", Part::Display, "Still here");

    // The display first, then the printer port.
    ASSERT_TRUE(m_tool->Walk({{"3", "2. " + kDisplayItem}, {"2", kConfirm}, {"y", "Deleted port WY/WQTPRT001"}}))
        << m_tool->Screens();
    EXPECT_TRUE(Stored("WY/WQTPRT001").empty());
    ASSERT_TRUE(m_tool->Walk({{"3", "1. " + kPrinterItem}, {"1", kConfirm}, {"y", "Deleted port KZ/WQTPRT001"}}))
        << m_tool->Screens();
    EXPECT_TRUE(Stored("KZ/WQTPRT001").empty());
}

TOOL_SESSION_MODES(ToolUsbTest);
