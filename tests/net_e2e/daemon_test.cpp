// The Ethernet transport inside the real daemon, in the test's network
// namespace with simulated printers and the stand-in for ping: a printer
// added by address through the configuration port, then opened, locked,
// written and watched through libVeltra.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <chrono>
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

// A port at address; settings: raw XML of its other properties.
std::string EthernetPort(const std::string& port, const std::string& address, const std::string& settings)
{
    return "<type value=\"" + port + "\">" + StringProperty("PortType", "NET") + StringProperty("PortName", address) +
           settings + "</type>";
}

std::string EthernetPort(const std::string& port, const std::string& address)
{
    return EthernetPort(port, address, NumberProperty("Interval", 200) + NumberProperty("TimeoutUDP", 300));
}

// A number property as a signed caller writes it.
std::string SignedProperty(const std::string& id, int value)
{
    return "<property id=\"" + id + "\" type=\"number\" value=\"" + std::to_string(value) + "\"/>";
}

int64_t Ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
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

// Printers that answer without ever giving a usable status (garbage, a
// message nested too deeply, the automatic status "not ready"), at the
// default polling settings: a lock with a time-out of one second and the
// power ioctl, which has none, are answered within their bounds.
TEST_F(EthernetDaemonTest, APrinterWithoutUsableStatusNeverHoldsACallPastItsBound)
{
    StartWith(EthernetPort("WQTPRT001", "127.0.0.2", ""));
    struct Printer {
        const char* name;
        std::function<void(sim::net::CSimPrinter&)> make;
    };
    const Printer printers[] = {
        {"garbage", [](sim::net::CSimPrinter& p) { p.PinSnmpReply([](const sim::net::ber::Bytes&) {
             return sim::net::ber::Bytes("\x30\x05garbage", 9); }); }},
        {"nested too deeply", [](sim::net::CSimPrinter& p) { p.PinSnmpReply([](const sim::net::ber::Bytes&) {
             sim::net::ber::Bytes nested = sim::net::ber::Tlv(0x05, "");
             for (int i = 0; i < 1000; ++i)
                 nested = sim::net::ber::Tlv(0x30, nested);
             return nested; }); }},
        {"automatic status not ready",
         [](sim::net::CSimPrinter& p) { p.Pin(sim::net::oid::kAsb, sim::net::ber::kOctetString, "\xff"); }},
    };
    clienttest::ClientLibrary lib;
    for (const Printer& printer : printers) {
        SCOPED_TRACE(printer.name);
        printer.make(m_printer);
        void* handle = nullptr;
        ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT001", &handle), PHR_SUCCESS);
        auto start = std::chrono::steady_clock::now();
        const uint32_t locked = lib.Lock(handle, 1000);
        EXPECT_TRUE(locked == PHR_TIMEOUT || locked == PHR_PORT_POWER_OFF) << std::hex << locked;
        EXPECT_LT(Ms(start), 1000 + 1000);
        start = std::chrono::steady_clock::now();
        uint32_t power = 0;
        unsigned long returned = 0;
        EXPECT_EQ(lib.Ioctl(handle, PH_PORT_POWER, nullptr, 0, &power, sizeof power, &returned), PHR_SUCCESS);
        EXPECT_EQ(power, PH_POWER_OFF);
        EXPECT_LT(Ms(start), 2000 + 1000);
        EXPECT_EQ(lib.Close(handle), PHR_SUCCESS);
        m_printer.PinSnmpReply(nullptr);
        m_printer.Unpin(sim::net::oid::kAsb);
    }
}

// Settings that would make a port poll its printer without pause, or look
// up a name that never resolves: open ports with the worst of them cost
// the daemon little.
TEST_F(EthernetDaemonTest, HostileSettingsCostTheDaemonLittle)
{
    const std::string fastest = SignedProperty("Interval", 0) + SignedProperty("TimeoutUDP", 0);
    const std::string negative = SignedProperty("Interval", -5) + SignedProperty("TimeoutUDP", -5);
    const std::vector<std::string> ports = {
        EthernetPort("WQTPRT001", "127.0.0.2", fastest),
        EthernetPort("WQTPRT002", "127.0.0.2", negative),
        EthernetPort("WQTPRT003", "printer.invalid", fastest),
        EthernetPort("WQTPRT004", std::string(10240, 'n'), fastest),
    };
    std::string all;
    for (const std::string& port : ports)
        all += port;
    StartWith(all);
    clienttest::ClientLibrary lib;
    std::vector<void*> handles;
    for (size_t i = 1; i <= ports.size(); ++i) {
        void* handle = nullptr;
        ASSERT_EQ(lib.Open(("pipe:KZ/WQTPRT00" + std::to_string(i)).c_str(), &handle), PHR_SUCCESS);
        handles.push_back(handle);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = m_harness->CpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long used = m_harness->CpuMs() - before;
    EXPECT_LT(used, static_cast<long>(5000 * 0.02 * ports.size())) << "ms of CPU in 5 s";
    // A name that does not resolve is looked up again and again, and its
    // failure logged once.
    const std::string log = m_harness->SettledLog();
    const std::string failure = "ResolveName(printer.invalid) failure";
    size_t failures = 0;
    for (size_t at = log.find(failure); at != std::string::npos; at = log.find(failure, at + 1))
        ++failures;
    EXPECT_EQ(failures, 1u);
    // The store shows the bounds in use; a negative number is at the lower.
    {
        CPropertyHandler properties(m_harness->PropertiesPath().c_str());
        unsigned n = 0;
        EXPECT_TRUE(properties.Get("KZ/WQTPRT002/Interval", &n));
        EXPECT_EQ(n, 100u);
        EXPECT_TRUE(properties.Get("KZ/WQTPRT002/TimeoutUDP", &n));
        EXPECT_EQ(n, 100u);
    }
    for (void* handle : handles)
        EXPECT_EQ(lib.Close(handle), PHR_SUCCESS);
}

} // namespace
