// The Ethernet transport loaded as the daemon loads it, against simulated
// printers in the test's network namespace, with the stand-in for ping
// first in PATH.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "Files.h"
#include "LogSink.h"
#include "NetNamespace.h"
#include "PHCodes.h"
#include "PHString.h"
#include "PingStub.h"
#include "PluginHost.h"
#include "PrinterModel.h"
#include "SimPrinter.h"
#include "TempDir.h"

namespace {

using Clock = std::chrono::steady_clock;
using sim::net::CPingStub;
using sim::net::CSimPrinter;
namespace oid = sim::net::oid;
namespace zolp = sim::net::zolp;

void* const kHandle = reinterpret_cast<void*>(1);
void* const kHandle2 = reinterpret_cast<void*>(2);

int64_t Ms(Clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

std::string Power(uint32_t v)
{
    return std::string(reinterpret_cast<const char*>(&v), 4);
}

class EthernetTest : public testing::Test {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        m_root = std::make_unique<testsupport::CTempDir>("veltra-eth-");
        setenv("VELTRA_ROOT", m_root->Path().c_str(), 1);
        m_root->MakeDirectories({"/etc/norva/veltra", "/var/norva/veltra"});
        CPluginHost::ResetStore();
        CEventLog::Instance().Clear();
        m_log = std::make_unique<CLogSink>(m_root->Path());
        m_ping.Install();
        m_printer = std::make_unique<CSimPrinter>("127.0.0.2");
        std::string why;
        ASSERT_TRUE(m_printer->Start(&why)) << why;
        m_printer->AttachPing(&m_ping);
        AddPort("WQTPRT001", "127.0.0.2");
        ASSERT_TRUE(m_host.Load(ETHERNET_PLUGIN, &why)) << why;
    }
    void TearDown() override
    {
        m_host.Unload();
        m_printer.reset();
        m_log.reset();
        CPluginHost::ResetStore();
        m_root.reset();
    }
    // A port at a simulated printer, with short poll intervals and time-outs.
    static void AddPort(const std::string& port, const std::string& address)
    {
        CPropertyHandler& s = CPluginHost::Store();
        s.Set("/KZ/" + port + "/PortType", std::string("NET"));
        s.Set("/KZ/" + port + "/PortName", address);
        s.Set("/KZ/" + port + "/Interval", 200u);
        s.Set("/KZ/" + port + "/TimeoutUDP", 300u);
    }
    // Waits until the printer reports the given power.
    bool WaitPower(void* handle, uint32_t value, uint32_t ms)
    {
        return CEventLog::Instance().WaitForValue(handle, PHE_PORT_POWER, value, ms);
    }
    // Locks the port to a printer that prints 20000 bytes a second and
    // writes job; once the printer has 20000 bytes, during the write, act
    // runs. Answers the write's result.
    uint32_t WriteToASlowPrinter(const std::string& job, uint32_t* written, const std::function<void()>& act)
    {
        m_printer->SetPrintRate(20000);
        EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
        std::thread during([&] {
            m_printer->WaitReceived(20000, 10000);
            act();
        });
        const uint32_t result = m_host.Write(kHandle, job, written);
        during.join();
        return result;
    }
    uint32_t PowerIoctl(void* handle)
    {
        CData out;
        EXPECT_EQ(m_host.Ioctl(handle, PH_PORT_POWER, CData(), &out), PHR_SUCCESS);
        return U32Of(Bytes(out));
    }

    std::unique_ptr<testsupport::CTempDir> m_root;
    std::unique_ptr<CLogSink> m_log;
    CPingStub m_ping;
    std::unique_ptr<CSimPrinter> m_printer;
    CPluginHost m_host;
};

TEST_F(EthernetTest, ConfigurationDocumentsAndTheAddPortHook)
{
    CData out;
    ASSERT_EQ(m_host.Ioctl(nullptr, PH_CONFIG_GET_COMPONENT_UI, CPHString::PackString("KZ", 0), &out), PHR_SUCCESS);
    std::string doc = Bytes(out);
    ASSERT_FALSE(doc.empty());
    EXPECT_EQ(doc.back(), '\0');
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\"", 0), 0u);
    EXPECT_NE(doc.find("</xmlroot>\r\n"), std::string::npos);
    EXPECT_EQ(doc.find("\n<"), doc.find("\r\n<") + 1);  // CR LF line ends
    EXPECT_NE(doc.find("<property id=\"ConfigurationPath\" type=\"string\" value=\"KZ\"/>"), std::string::npos);
    EXPECT_NE(doc.find("default=\"192.168.192.168\""), std::string::npos);

    // The configure document takes the path once, literally and escaped.
    for (const std::string& path : {std::string("KZ/WQTPRT001"), std::string("KZ/a%s\"<b>&")}) {
        ASSERT_EQ(m_host.Ioctl(nullptr, PH_CONFIG_GET_COMPONENT_UI, CPHString::PackString(path, 0), &out),
                  PHR_SUCCESS);
        doc = Bytes(out);
        std::string escaped;
        for (char c : path)
            escaped += c == '"' ? "&quot;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
        EXPECT_NE(doc.find("<property id=\"ConfigurationPath\" type=\"string\" value=\"" + escaped + "\"/>"),
                  std::string::npos)
            << doc;
        EXPECT_NE(doc.find("<property id=\"PortType\" type=\"string\" value=\"NET\"/>"), std::string::npos);
    }
    EXPECT_EQ(m_host.Ioctl(nullptr, PH_CONFIG_ADD_PORT, CPHString::PackString("KZ/WQTPRT009", 0)), PHR_SUCCESS);
    std::string values;
    EXPECT_TRUE(CPluginHost::Store().Get("/KZ/WQTPRT009/PowerValues", &values));
    EXPECT_EQ(values, "ON - OFFLINE - OFF");
    EXPECT_EQ(m_host.Ioctl(nullptr, PH_PORT_POWER, CData()), PHR_NOT_SUPPORTED);

    auto install = reinterpret_cast<int (*)(const char*)>(m_host.Symbol("Install"));
    auto remove = reinterpret_cast<int (*)()>(m_host.Symbol("Remove"));
    auto version = reinterpret_cast<void (*)(int32_t*, int32_t*, int32_t*, int32_t*)>(m_host.Symbol("GetVersion"));
    ASSERT_TRUE(install && remove && version);
    EXPECT_EQ(install(nullptr), 0);
    EXPECT_EQ(install("/x/libVeltrakzethernet.so"), 1);
    CPropertyHandler configuration((m_root->Path() + "/etc/norva/veltra/veltra.configuration").c_str());
    std::string v;
    EXPECT_TRUE(configuration.Get("/components/KZEthernet/filename", &v));
    EXPECT_EQ(v, "/x/libVeltrakzethernet.so");
    EXPECT_TRUE(configuration.Get("/stack//KZ/KZEthernet/requiredValue", &v));
    EXPECT_EQ(v, "NET");
    EXPECT_EQ(remove(), 1);
    int32_t a = 0, b = 0, c = 0, d = 0;
    version(&a, &b, &c, &d);
    EXPECT_EQ((std::vector<int32_t>{a, b, c, d}), (std::vector<int32_t>{2, 0, 7, 4}));
    EXPECT_TRUE(m_log->WaitForText("^libVeltrakzethernet\\.so : 2, 0, 7, 4$", 5000));
}

TEST_F(EthernetTest, OpenReadsTheStatusAndWritesTheSettings)
{
    CPluginHost::Store().Set("/KZ/WQTPRT001/ZOLP Timeout", 5u);
    CPluginHost::Store().Set("/KZ/WQTPRT001/Wireless Offline Count", 4u);
    CPluginHost::Store().Delete("/KZ/WQTPRT001/TimeoutUDP");
    EXPECT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Open(kHandle2, "KZ/WQTPRT001"), PHR_INVALID_CONFIGURATION);  // one handle per port
    EXPECT_EQ(PowerIoctl(kHandle), PH_POWER_ON);
    ASSERT_TRUE(WaitPower(kHandle, PH_POWER_ON, 3000));
    EXPECT_TRUE(CEventLog::Instance().WaitFor(
        [](const RecordedEvent& e) { return e.code == PHE_DATA_BATTERY_RAW && e.data == std::string("\x37\x45\x31\x32\x00", 5); },
        3000));
    EXPECT_EQ(CEventLog::Instance().Payloads(kHandle, PHE_DATA_ASB_RAW).at(0), std::string("\x10\0\0\0", 4));
    // The status request names the ten identifiers in the monitor's order.
    const auto requests = m_printer->SnmpRequests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].community, "public");
    EXPECT_EQ(requests[0].oids, oid::StatusList());
    // Settings: defaults, the migrated legacy key, the interface code.
    CPropertyHandler& s = CPluginHost::Store();
    unsigned n = 0;
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/TimeoutUDP", &n));
    EXPECT_EQ(n, 5000u);
    EXPECT_FALSE(s.Get("/KZ/WQTPRT001/ZOLP Timeout", &n));
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/CountWirelessOffline", &n));
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/TimeoutPing", &n));
    EXPECT_EQ(n, 1000u);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/CountPing", &n));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/Interval", &n));
    EXPECT_EQ(n, 200u);
    CData code;
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/UIBInterface", code));
    EXPECT_EQ(Bytes(code), std::string("\x01", 1));  // what the printer reported
    EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
    EXPECT_EQ(m_host.Open(kHandle, "WY/WQTPRT001"), PHR_INVALID_CONFIGURATION);
}

// Unloading hands back what the plug-in's threads used, so that loading it
// again (or ending the daemon) leaves nothing behind.
TEST_F(EthernetTest, UnloadGivesBackTheDescriptorsItsPortsUsed)
{
    m_host.Unload();
    // What the process holds for good: the fewest descriptors seen while the
    // log sink's record connections of the set-up come and go.
    size_t before = testsupport::OpenDescriptors();
    for (const auto settle = Clock::now(); Ms(settle) < 300;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        before = std::min(before, testsupport::OpenDescriptors());
    }
    for (int round = 0; round < 2; ++round) {
        CEventLog::Instance().Clear();
        std::string why;
        ASSERT_TRUE(m_host.Load(ETHERNET_PLUGIN, &why)) << why;
        ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
        ASSERT_TRUE(WaitPower(kHandle, PH_POWER_ON, 3000));
        EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
        m_host.Unload();
        // The log sink may still hold a record's connection for a moment.
        const auto start = Clock::now();
        while (testsupport::OpenDescriptors() > before && Ms(start) < 10000)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_LE(testsupport::OpenDescriptors(), before) << "round " << round;
    }
}

TEST_F(EthernetTest, LockWriteAndUnlockTheDataChannel)
{
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    m_printer->SetPrintRate(200000);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
    ASSERT_TRUE(m_printer->WaitConnected(true, 3000));
    EXPECT_EQ(m_printer->Holder(), "127.0.0.1");
    CData out;
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_CONNECT_STATE, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(U32Of(Bytes(out)), PH_LOCK_STATE_OWNED);
    // The keep-alive clears the printer's idle timer.
    ASSERT_TRUE(m_printer->WaitDatagrams(3289, 1, 5000));
    bool keepAlive = false;
    for (const auto& d : m_printer->Datagrams(3289))
        keepAlive = keepAlive || d.bytes == zolp::Packet(true, zolp::kClearTimer);
    EXPECT_TRUE(keepAlive);

    std::string receipt;
    for (size_t i = 0; i < 50000; ++i)
        receipt.push_back(static_cast<char>((i * 2654435761u) >> 24));
    uint32_t written = 0;
    EXPECT_EQ(m_host.Write(kHandle, receipt, &written), PHR_SUCCESS);
    EXPECT_EQ(written, receipt.size());
    ASSERT_TRUE(m_printer->WaitReceived(receipt.size(), 10000));
    EXPECT_EQ(m_printer->Received(), receipt);
    EXPECT_LE(m_printer->MaxBufferUsed(), 16384u);
    // Bytes from the printer come up as data events.
    m_printer->SendToHost("\x10\x04");
    EXPECT_TRUE(CEventLog::Instance().WaitForData(kHandle, 2, 3000));

    CEventLog::Instance().Clear();
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_UNLOCK), PHR_SUCCESS);
    EXPECT_TRUE(m_printer->WaitConnected(false, 3000));
    EXPECT_TRUE(CEventLog::Instance().WaitFor([](const RecordedEvent& e) { return e.code == PHE_PORT_CONNECT_STATE; },
                                              3000));
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_CONNECT_STATE, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(U32Of(Bytes(out)), PH_LOCK_STATE_FREE);
    // An empty write takes the channel again and answers at once.
    EXPECT_EQ(m_host.Write(kHandle, "", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
    EXPECT_TRUE(m_printer->WaitConnected(false, 3000));
}

TEST_F(EthernetTest, AChannelHeldByAnotherHostIsNeitherTakenNorWritten)
{
    m_printer->SetHolder("127.0.0.99");
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_PORT_BUSY);
    EXPECT_EQ(m_host.Write(kHandle, "receipt"), PHR_LOCK_REQUIRED);
    CData out;
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_CONNECT_STATE, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(U32Of(Bytes(out)), PH_LOCK_STATE_TAKEN);
    EXPECT_TRUE(m_printer->Jobs().empty());
    // Freed: the port is told, and the lock goes through.
    CEventLog::Instance().Clear();
    m_printer->ClearHolder();
    EXPECT_TRUE(CEventLog::Instance().WaitFor([](const RecordedEvent& e) { return e.code == PHE_PORT_CONNECT_STATE; },
                                              3000));
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
}

// A write takes the channel by itself; when that handshake is refused, the
// port watches the channel as it does for a refused lock and reports it free
// as soon as it can be taken, also when the printer's report of the holder
// never changes (the data port opens while the channel stays free) or comes
// from the status protocol only. A write that gets the channel ends the
// watch.
TEST_F(EthernetTest, AWriteRefusedTheChannelIsToldWhenItCanBeTaken)
{
    struct Case {
        const char* name;
        std::function<void(CSimPrinter&)> block, unblock;
    };
    const Case cases[] = {
        {"data port refused, then open", [](CSimPrinter& p) { p.SetDataPort(sim::net::DataPort::Refuse); },
         [](CSimPrinter& p) { p.SetDataPort(sim::net::DataPort::Accept); }},
        {"held by another host, known by the status protocol only",
         [](CSimPrinter& p) {
             p.Refuse(oid::kHolder);
             p.SetHolder("127.0.0.99");
         },
         [](CSimPrinter& p) { p.ClearHolder(); }},
    };
    auto connectStates = [] { return CEventLog::Instance().Payloads(kHandle, PHE_PORT_CONNECT_STATE).size(); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.block(*m_printer);
        ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
        ASSERT_TRUE(WaitPower(kHandle, PH_POWER_ON, 3000));
        EXPECT_EQ(m_host.Write(kHandle, "receipt"), PHR_LOCK_REQUIRED);
        CEventLog::Instance().Clear();
        c.unblock(*m_printer);
        EXPECT_TRUE(CEventLog::Instance().WaitFor(
            [](const RecordedEvent& e) { return e.code == PHE_PORT_CONNECT_STATE; }, 5000));
        const size_t before = m_printer->Received().size();
        EXPECT_EQ(m_host.Write(kHandle, "receipt"), PHR_SUCCESS);
        ASSERT_TRUE(m_printer->WaitReceived(before + 7, 5000));
        // The channel is held now: no more reports while it is.
        const size_t told = connectStates();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        EXPECT_EQ(connectStates(), told);
        EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_UNLOCK), PHR_SUCCESS);
        EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
        EXPECT_TRUE(m_printer->WaitConnected(false, 3000));
        m_printer->Refuse(oid::kHolder, false);
    }
}

TEST_F(EthernetTest, PowerOffPingAndBackOn)
{
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_TRUE(WaitPower(kHandle, PH_POWER_ON, 3000));
    m_printer->SetPower(false);
    const auto off = Clock::now();
    ASSERT_TRUE(WaitPower(kHandle, PH_POWER_OFF, 3000));
    EXPECT_LT(Ms(off), 200 + 300 + 1500);
    ASSERT_TRUE(m_ping.WaitCalls(1, 5000));
    EXPECT_EQ(m_ping.Calls()[0].args,
              (std::vector<std::string>{"-f", "-c", "3", "-i", "1.000", "-W", "1.000", "127.0.0.2"}));
    EXPECT_EQ(m_host.Write(kHandle, "receipt"), PHR_PORT_POWER_OFF);
    EXPECT_EQ(PowerIoctl(kHandle), PH_POWER_OFF);
    m_printer->SetPower(true);
    EXPECT_TRUE(WaitPower(kHandle, PH_POWER_ON, 8000));
    EXPECT_EQ(PowerIoctl(kHandle), PH_POWER_ON);
}

TEST_F(EthernetTest, APrinterSwitchedOffMidJobFailsTheWriteWithWhatItTook)
{
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    const std::string job(100000, 'x');
    uint32_t written = 0;
    const uint32_t result = WriteToASlowPrinter(job, &written, [&] { m_printer->SetPower(false); });
    EXPECT_EQ(result, PHR_PORT_IO_ERROR);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, job.size());
    // What the printer's connection acknowledged: what it recorded, and at
    // most what its socket buffer held when it went off.
    EXPECT_GE(written + 8192, m_printer->Received().size());
    EXPECT_LE(written, m_printer->Received().size() + 8192);
    EXPECT_TRUE(CEventLog::Instance().WaitFor([](const RecordedEvent& e) { return e.code == PHE_PORT_ERROR; }, 3000));
    EXPECT_TRUE(WaitPower(kHandle, PH_POWER_OFF, 3000));
}

// Disabling writes stops a write under way, as the command parser's suspend
// and kill expect: it ends busy with what it sent, and nothing more goes out.
TEST_F(EthernetTest, WriteDisableStopsAWriteUnderWay)
{
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    const std::string job(200000, 'x');
    Clock::time_point disabled;
    uint32_t written = 0;
    const uint32_t result = WriteToASlowPrinter(job, &written, [&] {
        disabled = Clock::now();
        EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    });
    EXPECT_EQ(result, PHR_PORT_BUSY);
    EXPECT_GE(written, 20000u);
    EXPECT_LT(written, job.size());
    EXPECT_LT(Ms(disabled), 2000);  // far from the job's ten seconds
    // What went out stops with what the write reported.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LE(m_printer->Received().size(), written);
    EXPECT_EQ(m_host.Write(kHandle, "more"), PHR_PORT_IO_ERROR);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_WRITE_ENABLE, CData()), PHR_SUCCESS);
    m_printer->SetPrintRate(0);
    EXPECT_EQ(m_host.Write(kHandle, "more"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
}

// Settings outside their ranges are taken at the nearest bound, and the
// store shows the value in use: an interval and time-outs of 0 or beyond
// the documents' largest value, counts of 0.
TEST_F(EthernetTest, SettingsOutOfRangeAreTakenAtTheirBounds)
{
    struct Setting {
        const char* key;
        unsigned stored, used;
    };
    const Setting low[] = {
        {"Interval", 0, 100},  {"TimeoutUDP", 0, 100},        {"TimeoutPing", 0, 1000},
        {"CountPing", 0, 1},   {"CountWirelessOffline", 0, 1}, {"CountWirelessOff", 0, 1},
    };
    // Numbers written by a signed caller: a negative one is below the range.
    const unsigned minus5 = static_cast<unsigned>(-5);
    const Setting negative[] = {
        {"Interval", minus5, 100},  {"TimeoutUDP", minus5, 100},        {"TimeoutPing", minus5, 1000},
        {"CountPing", minus5, 1},   {"CountWirelessOffline", minus5, 1}, {"CountWirelessOff", minus5, 1},
    };
    const Setting high[] = {
        {"Interval", 0x7FFFFFFFu, 65536},         {"TimeoutUDP", 0x7FFFFFFFu, 65536000},
        {"TimeoutPing", 0x7FFFFFFFu, 65536000},   {"CountPing", 0x7FFFFFFFu, 65536},
        {"CountWirelessOffline", 100000, 65536},  {"CountWirelessOff", 100000, 65536},
    };
    CPropertyHandler& s = CPluginHost::Store();
    for (const auto* table : {&low, &negative, &high}) {
        for (const Setting& v : *table)
            s.Set(std::string("/KZ/WQTPRT001/") + v.key, v.stored);
        ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
        for (const Setting& v : *table) {
            unsigned n = 0;
            EXPECT_TRUE(s.Get(std::string("/KZ/WQTPRT001/") + v.key, &n));
            EXPECT_EQ(n, v.used) << v.key << " stored as " << v.stored;
        }
        EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
    }
    // A ping with a time-out and a count of 0 is a ping of one request
    // with a time-out of one second.
    AddPort("WQTPRT002", "127.0.0.2");
    s.Set("/KZ/WQTPRT002/TimeoutPing", 0u);
    s.Set("/KZ/WQTPRT002/CountPing", 0u);
    ASSERT_EQ(m_host.Open(kHandle2, "KZ/WQTPRT002"), PHR_SUCCESS);
    ASSERT_TRUE(WaitPower(kHandle2, PH_POWER_ON, 3000));
    const size_t before = m_ping.Calls().size();
    m_printer->SetPower(false);
    ASSERT_TRUE(m_ping.WaitCalls(before + 1, 5000));
    EXPECT_EQ(m_ping.Calls()[before].args,
              (std::vector<std::string>{"-f", "-c", "1", "-i", "1.000", "-W", "1.000", "127.0.0.2"}));
    // The ping count given by the port ioctl is taken at its bounds too.
    const uint32_t ping[2] = {2, 0};
    EXPECT_EQ(m_host.Ioctl(kHandle2, PH_PORT_SET_PING_PARAM, CData(ping, 8)), PHR_SUCCESS);
    unsigned n = 0;
    EXPECT_TRUE(s.Get("/KZ/WQTPRT002/CountPing", &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(m_host.Close(kHandle2), PHR_SUCCESS);
}

TEST_F(EthernetTest, AnAgentThatRefusesEverythingNeverHangsOpenOrClose)
{
    m_printer->ForceSnmpError(2, 1, -1);
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_LT(Ms(start), 1000);
    EXPECT_EQ(PowerIoctl(kHandle), PH_POWER_OFF);
    EXPECT_LT(Ms(start), 5000);
    // No request flood: the agent is asked again after pings, not in a loop.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const size_t before = m_printer->SnmpRequests().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_LT(m_printer->SnmpRequests().size() - before, 200u);
    const auto closing = Clock::now();
    EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
    EXPECT_LT(Ms(closing), 2000);
}

// Printers that answer without ever giving a usable status, at the default
// polling settings: the lock handshake, the power and the reset answer
// within their bounds, from what the monitor knows (no status: off).
TEST_F(EthernetTest, APrinterWithoutUsableStatusNeverHoldsACallPastItsBound)
{
    CPluginHost::Store().Delete("/KZ/WQTPRT001/Interval");
    CPluginHost::Store().Delete("/KZ/WQTPRT001/TimeoutUDP");
    struct Printer {
        const char* name;
        std::function<void(CSimPrinter&)> make;
    };
    const Printer printers[] = {
        {"garbage",
         [](CSimPrinter& p) { p.PinSnmpReply([](const std::string&) { return std::string("\x30\x05garbage", 9); }); }},
        {"nested too deeply",
         [](CSimPrinter& p) {
             p.PinSnmpReply([](const std::string&) {
                 std::string nested = sim::net::ber::Tlv(0x05, "");
                 for (int i = 0; i < 1000; ++i)
                     nested = sim::net::ber::Tlv(0x30, nested);
                 return nested;
             });
         }},
        {"automatic status not ready",
         [](CSimPrinter& p) { p.Pin(oid::kAsb, sim::net::ber::kOctetString, "\xff"); }},
    };
    struct Call {
        const char* name;
        uint32_t code;
        CData in;
        uint32_t bound;
        uint32_t result;
    };
    const Call calls[] = {
        {"lock", PH_CONNECTION_CONTROL, U32Data(PH_CONNECTION_LOCK), 1000, PHR_PORT_POWER_OFF},
        {"power", PH_PORT_POWER, CData(), 2000, PHR_SUCCESS},
        {"reset", PH_PORT_DEVICE_RESET, CData(), 2000, PHR_PORT_POWER_OFF},
    };
    for (const Printer& printer : printers) {
        SCOPED_TRACE(printer.name);
        printer.make(*m_printer);
        ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
        for (const Call& call : calls) {
            SCOPED_TRACE(call.name);
            CData out;
            const auto start = Clock::now();
            EXPECT_EQ(m_host.Ioctl(kHandle, call.code, call.in, &out), call.result);
            EXPECT_LT(Ms(start), call.bound + 1000);
            if (call.code == PH_PORT_POWER) {
                EXPECT_EQ(U32Of(Bytes(out)), PH_POWER_OFF);
            }
        }
        EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
        m_printer->PinSnmpReply(nullptr);
        m_printer->Unpin(oid::kAsb);
    }
}

// The configuration tool writes the settings under older names. One found
// beside the transport's own key was written after the transport last read
// its settings: it wins, at the open and at a change told to the open port,
// and is removed; a port with one of the two works as before.
TEST_F(EthernetTest, ASettingUnderItsOlderNameWinsAndIsRemoved)
{
    CPropertyHandler& s = CPluginHost::Store();
    const std::string port = "/KZ/WQTPRT001/";
    auto number = [&](const std::string& key) {
        unsigned n = 0;
        return s.Get(port + key, &n) ? static_cast<int64_t>(n) : -1;
    };
    s.Set(port + "ZOLP Time Interval", 1u);  // beside Interval 200
    s.Set(port + "CountPing", 4u);           // alone
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_EQ(number("Interval"), 1000);
    EXPECT_EQ(number("ZOLP Time Interval"), -1);
    EXPECT_EQ(number("TimeoutUDP"), 300);
    EXPECT_EQ(number("CountPing"), 4);
    struct Older {
        const char* key;
        unsigned value;
        const char* own;
        int64_t used;
    };
    const Older changes[] = {
        {"ZOLP Timeout", 2, "TimeoutUDP", 2000},
        {"Ping Timeout", 3000000, "TimeoutPing", 65536000},
        {"Ping Retry Count", 5, "CountPing", 5},
        {"Wireless Offline Count", 6, "CountWirelessOffline", 6},
        {"Wireless Power OFF Count", 7, "CountWirelessOff", 7},
        {"ZOLP Time Interval", static_cast<unsigned>(-5), "Interval", 100},
    };
    for (const Older& c : changes)
        s.Set(port + c.key, c.value);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONFIG_CHANGED, CData()), PHR_SUCCESS);
    for (const Older& c : changes) {
        EXPECT_EQ(number(c.own), c.used) << c.key;
        EXPECT_EQ(number(c.key), -1) << c.key;
    }
    EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
}

TEST_F(EthernetTest, OneShotDatagramsGoToThePortsPrinterOnly)
{
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    auto request = [](uint16_t port, uint32_t timeout, const std::string& datagram) {
        std::string in(reinterpret_cast<const char*>(&port), 2);
        in.append(reinterpret_cast<const char*>(&timeout), 4);
        in += datagram;
        return CData(in.data(), in.size());
    };
    const std::string holder = zolp::Packet(false, zolp::kHolder);
    CData out;
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SEND_UDP, request(3289, 1000, holder), &out), PHR_SUCCESS);
    ASSERT_EQ(out.GetLength(), 18u);
    EXPECT_EQ(Bytes(out).substr(14), std::string(4, '\0'));
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SEND_UDP, request(3289, 1000, ""), &out), PHR_INVALID_PARAMETER);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SEND_UDP, request(3289, 0, holder), &out), PHR_SUCCESS);
    EXPECT_EQ(out.GetLength(), 0u);
    m_printer->SetZolpSilent(true);
    const auto start = Clock::now();
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SEND_UDP, request(3289, 300, holder), &out), PHR_TIMEOUT);
    EXPECT_GE(Ms(start), 250);
    for (const auto& d : m_printer->Datagrams(3289))
        EXPECT_EQ(d.from.rfind("127.0.0.1:", 0), 0u);
}

TEST_F(EthernetTest, ResetAcknowledgedOrRefused)
{
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(PowerIoctl(kHandle), PH_POWER_ON);
    m_printer->SetResetDownTime(500);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_DEVICE_RESET, CData()), PHR_SUCCESS);
    bool sent = false;
    for (const auto& d : m_printer->Datagrams(3289))
        sent = sent || d.bytes == zolp::Packet(true, zolp::kReset, std::string(1, '\0'));
    EXPECT_TRUE(sent);
    EXPECT_FALSE(CEventLog::Instance().Payloads(kHandle, PHE_PORT_POWER).empty());
    EXPECT_TRUE(CEventLog::Instance().WaitFor(
        [](const RecordedEvent& e) { return e.code == PHE_PORT_POWER && e.data == Power(PH_POWER_OFF); }, 1000));
    m_printer->SetResetAnswer(1);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_DEVICE_RESET, CData()), PHR_NOT_SUPPORTED);
    EXPECT_TRUE(m_log->WaitForText("^<- CKZStatus::Reset\\(127\\.0\\.0\\.2\\) <Unsupported>$", 5000));
}

TEST_F(EthernetTest, TwoPrintersAndANewPortNameWhileOpen)
{
    CSimPrinter second("127.0.0.3");
    ASSERT_TRUE(second.Start());
    second.AttachPing(&m_ping);
    AddPort("WQTPRT002", "127.0.0.3");
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(m_host.Open(kHandle2, "KZ/WQTPRT002"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(kHandle, "first"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(kHandle2, "second"), PHR_SUCCESS);
    EXPECT_TRUE(m_printer->WaitReceived(5, 3000));
    EXPECT_TRUE(second.WaitReceived(6, 3000));
    EXPECT_EQ(m_printer->Received(), "first");
    EXPECT_EQ(second.Received(), "second");
    EXPECT_EQ(m_host.Close(kHandle2), PHR_SUCCESS);

    // The first port now names the second printer: polling and print data
    // follow at once.
    CSimPrinter third("127.0.0.4");
    ASSERT_TRUE(third.Start());
    third.AttachPing(&m_ping);
    CPluginHost::Store().Set("/KZ/WQTPRT001/PortName", std::string("127.0.0.4"));
    CEventLog::Instance().Clear();
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONFIG_CHANGED, CData()), PHR_SUCCESS);
    EXPECT_TRUE(m_printer->WaitConnected(false, 3000));
    ASSERT_TRUE(third.WaitDatagrams(161, 1, 5000));
    // Detection starts anew at the new address.
    ASSERT_TRUE(WaitPower(kHandle, PH_POWER_ON, 8000));
    EXPECT_EQ(m_host.Write(kHandle, "moved"), PHR_SUCCESS);
    EXPECT_TRUE(third.WaitReceived(5, 3000));
    EXPECT_EQ(third.Received(), "moved");
    EXPECT_EQ(m_printer->Received(), "first");
    m_printer->ClearLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(m_printer->Datagrams(161).empty());
}

TEST_F(EthernetTest, PortIoctlsCheckTheirInput)
{
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(PowerIoctl(kHandle), PH_POWER_ON);  // the printer's interface code (1) is known
    CPropertyHandler& s = CPluginHost::Store();
    unsigned n = 0;
    // The interval from a tenth of a second: 0 and negative numbers are
    // taken at that bound.
    for (const uint32_t low : {0u, static_cast<uint32_t>(-5)}) {
        EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SET_STATUS_INTERVAL, low), PHR_SUCCESS);
        EXPECT_TRUE(s.Get("/KZ/WQTPRT001/Interval", &n));
        EXPECT_EQ(n, 100u);
    }
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SET_STATUS_INTERVAL, 70000u), PHR_SUCCESS);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/Interval", &n));
    EXPECT_EQ(n, 65536u);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SET_STATUS_INTERVAL, CData("\x01\x00", 2)), PHR_INVALID_PARAMETER);
    const uint32_t ping[2] = {0, 5};
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SET_PING_PARAM, CData(ping, 8)), PHR_SUCCESS);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/TimeoutPing", &n));
    EXPECT_EQ(n, 1000u);
    const uint32_t ping2[2] = {100000, 2};
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SET_PING_PARAM, CData(ping2, 8)), PHR_SUCCESS);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/TimeoutPing", &n));
    EXPECT_EQ(n, 65536000u);
    const uint32_t negative[2] = {static_cast<uint32_t>(-5), static_cast<uint32_t>(-5)};
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SET_PING_PARAM, CData(negative, 8)), PHR_SUCCESS);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/TimeoutPing", &n));
    EXPECT_EQ(n, 1000u);
    EXPECT_TRUE(s.Get("/KZ/WQTPRT001/CountPing", &n));
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_SET_PING_PARAM, CData(ping, 4)), PHR_INVALID_PARAMETER);
    CData out;
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_FLOW_CONTROL, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(U32Of(Bytes(out)), PH_FLOW_CONTROL_NORMAL);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_FLOW_CONTROL, PH_FLOW_CONTROL_FORCE), PHR_NOT_SUPPORTED);  // code 1
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_FLOW_CONTROL, 7u), PHR_INVALID_PARAMETER);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(kHandle, "x"), PHR_PORT_IO_ERROR);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_WRITE_ENABLE, CData()), PHR_SUCCESS);
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_EXCLUSIVE, 1u), PHR_NOT_SUPPORTED);
    // Disconnected: polling stops until the next lock reopens the monitor.
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_PORT_DISCONNECT, 1u), PHR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m_printer->ClearLog();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(m_printer->Datagrams(161).empty());
    EXPECT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
    EXPECT_TRUE(m_printer->WaitConnected(true, 3000));
}

// The simulated printer behind the data port: the transport's request is
// answered as port data, and the printer's conditions and power are the
// network printer's, so the status monitor reports them.
TEST_F(EthernetTest, PrinterModelAnswersAndItsConditionsAreReported)
{
    sim::printer::PrinterModel printer(sim::printer::Model("W"));
    m_printer->SetDeviceModel(&printer);
    struct Detach {
        CSimPrinter& p;
        ~Detach() { p.SetDeviceModel(nullptr); }
    } detach{*m_printer};
    ASSERT_EQ(m_host.Open(kHandle, "KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_TRUE(WaitPower(kHandle, PH_POWER_ON, 3000));
    ASSERT_EQ(m_host.Ioctl(kHandle, PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
    ASSERT_EQ(m_host.Write(kHandle, std::string("\x10\x04\x01\x1d\x49\x01", 6)), PHR_SUCCESS);
    ASSERT_TRUE(CEventLog::Instance().WaitForData(kHandle, 2, 5000));
    EXPECT_EQ(CEventLog::Instance().Data(kHandle), std::string("\x12\x0f", 2));
    ASSERT_EQ(m_host.Write(kHandle, "receipt\x1dV\x41\x03"), PHR_SUCCESS);
    EXPECT_TRUE(printer.WaitCommands(3, 5000));
    EXPECT_EQ(printer.Jobs(), std::vector<std::string>{"receipt"});

    struct Step {
        const char* what;
        std::function<void()> change;
        uint32_t power;
    } steps[] = {
        {"offline", [&] { printer.SetConditions(sim::printer::kOffline, true); }, PH_POWER_OFFLINE},
        {"online", [&] { printer.SetConditions(sim::printer::kOffline, false); }, PH_POWER_ON},
        {"paper out", [&] { printer.SetConditions(sim::printer::kPaperOut, true); }, PH_POWER_OFFLINE},
        {"paper in", [&] { printer.SetConditions(sim::printer::kPaperOut, false); }, PH_POWER_ON},
        {"switched off", [&] { printer.PowerOff(); }, PH_POWER_OFF},
        {"switched on", [&] { printer.PowerOn(); }, PH_POWER_ON},
    };
    for (const Step& s : steps) {
        s.change();
        EXPECT_TRUE(WaitPower(kHandle, s.power, 8000)) << s.what;
    }
    EXPECT_EQ(m_host.Close(kHandle), PHR_SUCCESS);
}

} // namespace
