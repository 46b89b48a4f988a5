// The Ethernet transport inside the real daemon, in the test's network
// namespace with simulated printers and the stand-in for ping: a printer
// added by address through the configuration port, then opened, locked,
// written and watched through libVeltra.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "ChildProcess.h"
#include "Harness.h"
#include "NetNamespace.h"
#include "PHCodes.h"
#include "PingStub.h"
#include "PropertyHandler.h"
#include "RawClient.h"
#include "SimPrinter.h"
#include "client/ClientSupport.h"

namespace {

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string Unpacked(const Bytes& b)
{
    std::string s = Str(b);
    const size_t zero = s.find('\0');
    return zero == std::string::npos ? s : s.substr(0, zero);
}

std::string EthernetPort(const std::string& port, const std::string& address)
{
    return "<type value=\"" + port + "\">" + StringProperty("PortType", "NET") + StringProperty("PortName", address) +
           NumberProperty("Interval", 200) + NumberProperty("TimeoutUDP", 300) + "</type>";
}

class EthernetDaemonTest : public testing::Test {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        m_ping.Install();  // the daemon inherits PATH with the stub first
        m_harness = std::make_unique<CDaemonHarness>();
        ASSERT_EQ(testsupport::RunProgram({VELTRA_INSTALL, ETHERNET_PLUGIN}, {"VELTRA_ROOT=" + m_harness->Root()},
                                          nullptr),
                  0);
        std::string why;
        ASSERT_TRUE(m_printer.Start(&why)) << why;
        m_printer.AttachPing(&m_ping);
    }
    void TearDown() override
    {
        if (m_harness && m_harness->Pid() > 0) {
            EXPECT_EQ(m_harness->Stop(), 0) << m_harness->Output();
        }
        m_harness.reset();
    }
    // The service without TCP, and the given ports of class KZ.
    void StartWith(const std::string& ports)
    {
        m_harness->WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                                   StringProperty("PH_TCP_COMMUNICATION", "Disable") + "<type value=\"KZ\">" + ports +
                                   "</type></xmlroot>\n");
        ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
        setenv("VELTRA_ROOT", m_harness->Root().c_str(), 1);
    }

    sim::net::CPingStub m_ping;
    sim::net::CSimPrinter m_printer{"127.0.0.2"};
    std::unique_ptr<CDaemonHarness> m_harness;
};

TEST_F(EthernetDaemonTest, APrinterAddedByAddressPrintsAReceipt)
{
    StartWith("");
    auto config = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->Open(""), PHR_SUCCESS);
    Bytes output;
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI_ALL, Packed("KZ"), &output), PHR_SUCCESS);
    pugi::xml_document add;
    ASSERT_TRUE(add.load_string(Unpacked(output).c_str())) << Unpacked(output);
    const pugi::xml_node net = add.child("xmlroot")
                                   .find_child_by_attribute("choice", "id", "PortType")
                                   .find_child_by_attribute("option", "value", "NET");
    ASSERT_TRUE(net);
    EXPECT_STREQ(net.find_child_by_attribute("value", "id", "PortName").attribute("default").value(),
                 "192.168.192.168");

    ASSERT_EQ(config->Lock(), PHR_SUCCESS);
    const std::string printer = "<xmlroot>" + StringProperty("ConfigurationPath", "KZ") +
                                StringProperty("PortType", "NET") + StringProperty("PortName", "127.0.0.2") +
                                NumberProperty("Interval", 200) + NumberProperty("TimeoutUDP", 300) + "</xmlroot>";
    ASSERT_EQ(config->Ioctl(PH_CONFIG_ADD_PORT, Packed(printer), &output), PHR_SUCCESS);
    EXPECT_EQ(Unpacked(output), "KZ/WQTPRT001");
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI, Packed("KZ/WQTPRT001"), &output), PHR_SUCCESS);
    pugi::xml_document configure;
    ASSERT_TRUE(configure.load_string(Unpacked(output).c_str())) << Unpacked(output);
    EXPECT_STREQ(configure.child("xmlroot")
                     .find_child_by_attribute("property", "id", "ConfigurationPath")
                     .attribute("value")
                     .value(),
                 "KZ/WQTPRT001");
    ASSERT_EQ(config->Unlock(), PHR_SUCCESS);
    {
        CPropertyHandler properties(m_harness->PropertiesPath().c_str());
        std::string power;
        EXPECT_TRUE(properties.Get("KZ/WQTPRT001/PowerValues", &power));
        EXPECT_EQ(power, "ON - OFFLINE - OFF");
    }

    clienttest::ClientLibrary lib;
    void* handle = nullptr;
    ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT001", &handle), PHR_SUCCESS);
    clienttest::Recorder power;
    ASSERT_EQ(lib.RegisterCallback(handle, PHE_PORT_POWER, &clienttest::Recorder::Callback, &power), PHR_SUCCESS);
    ASSERT_EQ(lib.Lock(handle, 5000), PHR_SUCCESS);
    EXPECT_TRUE(m_printer.WaitConnected(true, 3000));
    EXPECT_EQ(m_printer.Holder(), "127.0.0.1");

    std::string receipt = "\x1b@STORE 0042\r\nTOTAL   12.50\r\n";
    for (int c = 0; c < 256; ++c)
        receipt += static_cast<char>(c);
    receipt += std::string(20000, 'R');
    unsigned long written = 0;
    ASSERT_EQ(lib.SendReceive(handle, &receipt[0], receipt.size(), &written, 0, 0, nullptr, 0, nullptr), PHR_SUCCESS);
    EXPECT_EQ(written, receipt.size());
    ASSERT_TRUE(m_printer.WaitReceived(receipt.size(), 5000));
    EXPECT_EQ(m_printer.Received(), receipt);

    // Offline, then off: the application hears both.
    m_printer.Set(sim::net::Condition::CoverOpen, true);
    auto heard = [&](uint32_t value) {
        for (int i = 0; i < 100; ++i) {
            for (const auto& call : power.Calls())
                if (call.data.size() == 4 && call.data[0] == value)
                    return true;
            power.WaitCount(power.Calls().size() + 1, 50);
        }
        return false;
    };
    EXPECT_TRUE(heard(PH_POWER_OFFLINE));
    m_printer.SetPower(false);
    EXPECT_TRUE(heard(PH_POWER_OFF));
    std::string more = "late";
    EXPECT_EQ(lib.SendReceive(handle, &more[0], more.size(), &written, 0, 0, nullptr, 0, nullptr), PHR_PORT_POWER_OFF);
    EXPECT_EQ(lib.Unlock(handle), PHR_SUCCESS);
    EXPECT_EQ(lib.Close(handle), PHR_SUCCESS);
}

TEST_F(EthernetDaemonTest, AnUnreachablePrinterNeverHoldsUpAnotherPort)
{
    // The first port names an address where nothing answers at all.
    StartWith(EthernetPort("WQTPRT001", "127.0.0.9") + EthernetPort("WQTPRT002", "127.0.0.2"));
    m_ping.Set("127.0.0.9", sim::net::CPingStub::Reply::Silent);
    clienttest::ClientLibrary lib;
    void* dead = nullptr;
    void* live = nullptr;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT001", &dead), PHR_SUCCESS);
    ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT002", &live), PHR_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    std::string text = "ok";
    unsigned long written = 0;
    ASSERT_EQ(lib.Lock(live, 5000), PHR_SUCCESS);
    EXPECT_EQ(lib.SendReceive(live, &text[0], text.size(), &written, 0, 0, nullptr, 0, nullptr), PHR_SUCCESS);
    EXPECT_TRUE(m_printer.WaitReceived(2, 3000));
    EXPECT_NE(lib.Lock(dead, 3000), PHR_SUCCESS);
    const auto closing = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.Close(dead), PHR_SUCCESS);
    EXPECT_EQ(lib.Close(live), PHR_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(3));
}

// A lock the printer's data channel refused waits in the daemon's queue for
// its time-out; it gets the port as soon as the channel can be taken, also
// when the printer's report of the holder never changes meanwhile (the data
// port opens while the channel stays free) or comes from the status protocol
// only (the printer does not report the holder over SNMP).
TEST_F(EthernetDaemonTest, AQueuedLockGetsThePortAsSoonAsTheChannelCanBeTaken)
{
    StartWith(EthernetPort("WQTPRT001", "127.0.0.2"));
    struct Case {
        const char* name;
        std::function<void(sim::net::CSimPrinter&)> block, unblock;
    };
    const Case cases[] = {
        {"data port refused, then open",
         [](sim::net::CSimPrinter& p) { p.SetDataPort(sim::net::DataPort::Refuse); },
         [](sim::net::CSimPrinter& p) { p.SetDataPort(sim::net::DataPort::Accept); }},
        {"held by another host, known by the status protocol only",
         [](sim::net::CSimPrinter& p) {
             p.Refuse(sim::net::oid::kHolder);
             p.SetHolder("127.0.0.99");
         },
         [](sim::net::CSimPrinter& p) { p.ClearHolder(); }},
    };
    clienttest::ClientLibrary lib;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.block(m_printer);
        void* handle = nullptr;
        ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT001", &handle), PHR_SUCCESS);
        const size_t jobs = m_printer.Jobs().size();
        auto lock = std::async(std::launch::async, [&] { return lib.Lock(handle, 20000); });
        // Refused and queued meanwhile: the printer has not been connected.
        EXPECT_EQ(lock.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
        EXPECT_EQ(m_printer.Jobs().size(), jobs);
        c.unblock(m_printer);
        const auto freed = std::chrono::steady_clock::now();
        ASSERT_EQ(lock.wait_for(std::chrono::seconds(25)), std::future_status::ready);
        EXPECT_EQ(lock.get(), PHR_SUCCESS);
        // A few polls of the printer, far from the lock's time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - freed, std::chrono::seconds(5));
        EXPECT_TRUE(m_printer.WaitConnected(true, 3000));
        EXPECT_EQ(lib.Unlock(handle), PHR_SUCCESS);
        EXPECT_EQ(lib.Close(handle), PHR_SUCCESS);
        EXPECT_TRUE(m_printer.WaitConnected(false, 3000));
        m_printer.Refuse(sim::net::oid::kHolder, false);
    }
}

} // namespace
