// Network printers added, configured and deleted with NRPortConfig, as an
// administrator would: the real binary, scripted and typed in a terminal,
// against the real daemon with the Ethernet transport, inside a network
// namespace of the test where simulated printers answer at loopback
// addresses. Every change is checked in the properties the service stored,
// and an application prints to the port through libVeltra.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "NetNamespace.h"
#include "PHCodes.h"
#include "PingStub.h"
#include "RawClient.h"
#include "SimPrinter.h"
#include "ToolSession.h"

using tooltest::CToolSession;
using tooltest::Road;

namespace {

// The refused-change line above the main menu, before the reason.
const std::string kNotSaved = "Could not save the requested settings, please check the status of veltrad.";

Road AddPrinterAt(const std::string& address)
{
    return {{"1", "Add New Port"},
            {"1", "3. Ethernet Port"},
            {"3", "Please input an IP address: (ex 192.168.0.10)"},
            {address, "Do you want to save the changes you have made (Y or N)"}};
}

class ToolNetworkTest : public tooltest::CToolServiceTest {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        OpenSession();
        if (IsSkipped())
            return;
        m_ping.Install();  // the daemon inherits PATH with the stub first
        for (sim::net::CSimPrinter* printer : {&m_first, &m_second}) {
            std::string why;
            ASSERT_TRUE(printer->Start(&why)) << why;
            printer->AttachPing(&m_ping);
        }
        StartService(ETHERNET_PLUGIN, "", ToolArguments());
    }
    virtual std::vector<std::string> ToolArguments() const { return {}; }

    // An application prints text on the port; the printer receives it whole.
    void Print(const std::string& port, sim::net::CSimPrinter& printer, const std::string& text)
    {
        const size_t before = printer.Received().size();
        EXPECT_EQ(PrintOn(port, text), 0) << m_harness->ReadFile(m_harness->LogPath());
        EXPECT_TRUE(printer.WaitReceived(before + text.size(), 10000));
        EXPECT_EQ(printer.Received().substr(before), text);
    }

    sim::net::CPingStub m_ping;
    sim::net::CSimPrinter m_first{"127.0.0.2"};
    sim::net::CSimPrinter m_second{"127.0.0.3"};
};

// The tool started with -d.
class ToolNetworkDebugTest : public ToolNetworkTest {
protected:
    std::vector<std::string> ToolArguments() const override { return {"-d"}; }
};

} // namespace

TEST_P(ToolNetworkTest, PrinterIsAddedByAddressMovedAndDeleted)
{
    // Added at the first printer's address, written as the administrator
    // typed it: stored with the tool's settings and the transport's power
    // names, and an application prints on it.
    Road road = AddPrinterAt("127.0.0.002");
    road.push_back({"y", "Saved port KZ/WQTPRT001: NET 127.0.0.2"});
    ASSERT_TRUE(m_tool->Walk(road)) << m_tool->Screens();
    std::map<std::string, std::string> stored = Stored("KZ/WQTPRT001");
    const std::map<std::string, std::string> added = {
        {"Parse.WaitInsertion", "1"}, {"PortType", "NET"},         {"PortName", "127.0.0.2"},
        {"ZOLP Timeout", "3"},        {"ZOLP Time Interval", "3"}, {"Ping Interval", "1"},
        {"Ping Timeout", "1"},        {"Ping Retry Count", "3"},   {"Wireless Power OFF Count", "1"},
        {"Wireless Offline Count", "3"}, {"PowerValues", "ON - OFFLINE - OFF"}};
    EXPECT_EQ(stored, added);
    Print("KZ/WQTPRT001", m_first, "\x1b@TABLE 7\r\nTOTAL   12.50\r\n");
    // Opened, the transport took the tool's settings over into its own
    // keys (seconds become milliseconds).
    stored = Stored("KZ/WQTPRT001");
    const std::map<std::string, std::string> taken = {
        {"Interval", "3000"},         {"TimeoutUDP", "3000"}, {"CountWirelessOffline", "3"},
        {"CountWirelessOff", "1"},    {"TimeoutPing", "1000"}, {"CountPing", "3"}};
    for (const auto& key : taken)
        EXPECT_EQ(stored[key.first], key.second) << key.first;
    EXPECT_EQ(stored.count("ZOLP Time Interval"), 0u);

    // The same printer again: the service refuses it, the tool says so and
    // nothing is added.
    road = AddPrinterAt("127.0.0.2");
    road.push_back({"y", "The service refused the settings (is the device configured already?)."});
    EXPECT_TRUE(m_tool->Walk(road)) << m_tool->Screens();
    EXPECT_TRUE(Stored("KZ/WQTPRT002").empty());
    if (m_tool->GetMode() == CToolSession::Mode::Scripted)
        EXPECT_EQ(m_tool->Status(), 1);

    // Moved to the second printer: the change opens the port's stack with
    // the new address, and the next job reaches the second printer.
    road = {{"2", "1. KZ/WQTPRT001 (127.0.0.2)"},
            {"1", "Please input an IP address: (ex 192.168.0.10)"},
            {"127.0.0.3", "Do you want to save the changes you have made (Y or N)"},
            {"Y", "Saved port KZ/WQTPRT001: NET 127.0.0.3"}};
    ASSERT_TRUE(m_tool->Walk(road)) << m_tool->Screens();
    stored = Stored("KZ/WQTPRT001");
    EXPECT_EQ(stored["PortName"], "127.0.0.3");
    // The change's settings are in use, under the transport's own names.
    EXPECT_EQ(stored["TimeoutUDP"], "3000");
    EXPECT_EQ(stored.count("ZOLP Timeout"), 0u);
    EXPECT_TRUE(m_harness->WaitForLog("PH_CONFIG_SET, KZ/WQTPRT001"));
    const size_t onFirst = m_first.Received().size();
    Print("KZ/WQTPRT001", m_second, "to the second printer\r\n");
    EXPECT_EQ(m_first.Received().size(), onFirst);

    // Open in an application: the deletion is refused and reported, and
    // the port stays as it was.
    stored = Stored("KZ/WQTPRT001");
    auto application = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(application, nullptr);
    ASSERT_EQ(application->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    road = {{"3", "1. KZ/WQTPRT001 (127.0.0.3)"},
            {"1", "Do you want to save the changes you have made (Y or N)"},
            {"y", kNotSaved + "\n\nThe port is open in an application, or another port depends on it."}};
    EXPECT_TRUE(m_tool->Walk(road)) << m_tool->Screens();
    EXPECT_EQ(Stored("KZ/WQTPRT001"), stored);
    if (m_tool->GetMode() == CToolSession::Mode::Scripted)
        EXPECT_EQ(m_tool->Status(), 1);

    // Closed, it is deleted, and the configure road lists nothing.
    ASSERT_EQ(application->Close(), PHR_SUCCESS);
    road.back().next = "Deleted port KZ/WQTPRT001";
    ASSERT_TRUE(m_tool->Walk(road)) << m_tool->Screens();
    EXPECT_TRUE(Stored("KZ/WQTPRT001").empty());
    ASSERT_TRUE(m_tool->Walk({{"2", "Please choose one of the existing ports:\nB. Back\nE. Exit"}, {"b", "3. Delete"}}))
        << m_tool->Screens();
}

// With -d the tool shows what a listing found, what a save sends and what a
// deletion names, and (at a terminal) waits for Enter after each.
TEST_P(ToolNetworkDebugTest, ShowsWhatItFindsAndSends)
{
    Road road = AddPrinterAt("127.0.0.2");
    road.push_back({"y", "Item Path #: 2<xmlroot><property id=\"Parse.WaitInsertion\" type=\"number\" value=\"1\"/>"});
    road.push_back(tooltest::Pause("Saved port KZ/WQTPRT001: NET 127.0.0.2"));
    ASSERT_TRUE(m_tool->Walk(road)) << m_tool->Screens();
    EXPECT_EQ(Stored("KZ/WQTPRT001")["PortName"], "127.0.0.2");

    // The listing of each class with ports; the empty ones show nothing.
    const std::string found = "Item 0\nPort Name: WQTPRT001\nPort Type: KZ\nPort Path: pipe://\n"
                              "Port Interface: NET\nLocal Port Path: 127.0.0.2\n\n\nPress Enter to continue.";
    ASSERT_TRUE(m_tool->Walk({{"3", found},
                              tooltest::Pause("Delete Existing Port\n\nPlease choose one of the existing ports:\n"
                                              "1. KZ/WQTPRT001 (127.0.0.2)\nB."),
                              {"1", "Do you want to save the changes you have made (Y or N)"},
                              {"y", "KZ/WQTPRT001\nPress Enter to continue."},
                              tooltest::Pause("Deleted port KZ/WQTPRT001")}))
        << m_tool->Screens();
    EXPECT_TRUE(Stored("KZ/WQTPRT001").empty());
}

// The tool writes the settings under their older names ("Ping Timeout" in
// seconds, ...). A change made under those names after the transport took
// its own settings is the one in use, at once and after the port is opened
// again, and the older name does not stay stored beside the transport's.
TEST_P(ToolNetworkTest, ASettingChangedUnderItsOlderNameIsTheOneInUse)
{
    if (m_tool->GetMode() != CToolSession::Mode::Scripted)
        GTEST_SKIP() << "the settings in use do not depend on how the tool is run";
    Road road = AddPrinterAt("127.0.0.2");
    road.push_back({"y", "KZ/WQTPRT001: NET 127.0.0.2"});
    ASSERT_TRUE(m_tool->Walk(road)) << m_tool->Screens();
    // An application holds the port open: the transport took the tool's
    // settings into its own keys.
    auto application = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(application, nullptr);
    ASSERT_EQ(application->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_EQ(Stored("KZ/WQTPRT001")["TimeoutPing"], "1000");

    // A change told to the open port restarts detection with a ping run:
    // its arguments are the ping settings in use.
    const auto pingAfter = [&](const std::function<void()>& change) {
        const size_t before = m_ping.Calls().size();
        change();
        std::vector<std::string> args;
        if (m_ping.WaitCalls(before + 1, 10000))
            args = m_ping.Calls()[before].args;
        return args;
    };
    const auto inUse = [](const char* count, const char* seconds) {
        return std::vector<std::string>{"-f", "-c", count, "-i", seconds, "-W", seconds, "127.0.0.2"};
    };
    struct Change {
        const char* name;
        std::function<void()> make;
        const char* timeoutPing;
        const char* countPing;
        std::vector<std::string> ping;
    };
    const Change changes[] = {
        {"a settings document with the older names",
         [&] {
             auto config = CRawClient::ConnectLocal(m_harness->SocketPath());
             ASSERT_NE(config, nullptr);
             ASSERT_EQ(config->Open(""), PHR_SUCCESS);
             ASSERT_EQ(config->Lock(), PHR_SUCCESS);
             const std::string document = "<xmlroot>" + StringProperty("PortType", "NET") +
                                          StringProperty("PortName", "127.0.0.2") +
                                          NumberProperty("Ping Timeout", 2) + NumberProperty("Ping Retry Count", 4) +
                                          StringProperty("ConfigurationPath", "KZ/WQTPRT001") + "</xmlroot>";
             EXPECT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(document)), PHR_SUCCESS);
             EXPECT_EQ(config->Unlock(), PHR_SUCCESS);
             EXPECT_EQ(config->Close(), PHR_SUCCESS);
         },
         "2000", "4", inUse("4", "2.000")},
        {"the tool's configure road",
         [&] {
             EXPECT_TRUE(m_tool->Walk({{"2", "WQTPRT001 (127.0.0.2)"},
                                       {"1", "Please input an IP address"},
                                       {"127.0.0.2", "Do you want to save the changes you have made (Y or N)"},
                                       {"Y", "KZ/WQTPRT001: NET 127.0.0.2"}}))
                 << m_tool->Screens();
         },
         "1000", "3", inUse("3", "1.000")},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pingAfter(c.make), c.ping);
        std::map<std::string, std::string> stored = Stored("KZ/WQTPRT001");
        EXPECT_EQ(stored["TimeoutPing"], c.timeoutPing);
        EXPECT_EQ(stored["CountPing"], c.countPing);
        EXPECT_EQ(stored.count("Ping Timeout"), 0u);
        EXPECT_EQ(stored.count("Ping Retry Count"), 0u);
    }
    // Opened again, the port keeps the last change: a printer that goes
    // off is pinged with it.
    ASSERT_EQ(application->Close(), PHR_SUCCESS);
    ASSERT_EQ(application->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_EQ(pingAfter([&] { m_first.SetPower(false); }), inUse("3", "1.000"));
    m_first.SetPower(true);
    EXPECT_EQ(application->Close(), PHR_SUCCESS);
}

TOOL_SESSION_MODES(ToolNetworkDebugTest);

TOOL_SESSION_MODES(ToolNetworkTest);
