// The whole printer stack over the Ethernet transport: the simulated network
// printer on 127.0.0.2 in the test's own network namespace, the printer
// model behind its raw data port, the stand-in for ping.
#include "NetNamespace.h"
#include "PingStub.h"
#include "PrinterStack.h"
#include "SimPrinter.h"

namespace layere2e {

namespace {

class EthernetTransport : public StackTransport {
public:
    std::string Name() const override { return "ethernet"; }
    std::string Plugin() const override { return ETHERNET_PLUGIN; }
    bool Enter(std::string* why) override
    {
        if (!sim::net::InPrivateNamespace()) {
            *why = "needs a private network namespace: " + sim::net::NamespaceFailure();
            return false;
        }
        m_ping.Install();  // the daemon inherits PATH with the stub first
        return true;
    }
    void Prepare(CDaemonHarness&) override
    {
        std::string why;
        ASSERT_TRUE(m_network.Start(&why)) << why;
        m_network.AttachPing(&m_ping);
    }
    void Attach(sim::printer::PrinterModel& printer) override { m_network.SetDeviceModel(&printer); }
    // Status polled every 200 ms, UDP answers awaited 300 ms.
    std::string PortProperties() const override
    {
        return StringProperty("PortType", "NET") + StringProperty("PortName", "127.0.0.2") +
               NumberProperty("Interval", 200) + NumberProperty("TimeoutUDP", 300);
    }
    std::string PortType() const override { return "NET"; }
    // Its status monitor reports the busy printer offline.
    bool OfflineWhileOperatorWorks() const override { return true; }
    void Detach() override { m_network.SetDeviceModel(nullptr); }
    void Leave() override { m_network.Stop(); }

    sim::net::CSimPrinter& Network() { return m_network; }

private:
    sim::net::CPingStub m_ping;
    sim::net::CSimPrinter m_network{"127.0.0.2"};
};

const std::vector<std::string> kStack = {RP_PLUGIN, ID_PLUGIN, CP_PLUGIN, SCAN_PLUGIN};

} // namespace

INSTANTIATE_TEST_SUITE_P(Ethernet, PrinterStackCases,
                         ::testing::Values(CaseOf<EthernetTransport>("Ethernet")), TransportName);

class EthernetStackTest : public PrinterStackTest {
protected:
    EthernetStackTest() : PrinterStackTest(std::make_unique<EthernetTransport>()) {}
    sim::net::CSimPrinter& Network() { return static_cast<EthernetTransport&>(*m_transport).Network(); }
};

// A printer that takes a long page slowly, but steadily: the transport's
// write never runs out of progress, so the end of the asynchronous mode
// does not wait for the whole page, only for the piece on its way.
TEST_F(EthernetStackTest, AsynchronousModeEndsWhileALongPageIsOnItsWay)
{
    Application app(m_harness->Root());
    StartIdentified(app, kStack, "W", "normal");
    if (HasFatalFailure())
        return;

    const uint32_t rate = 32 * 1024;  // bytes a second: the page needs a minute
    Network().SetPrintRate(rate);
    ASSERT_EQ(app.Async({1, 1}), PHR_SUCCESS);
    const std::string page = std::string(60 * rate, 'L') + "\x17";
    unsigned long written = 0;
    ASSERT_EQ(app.Write(page, &written), PHR_SUCCESS);
    EXPECT_EQ(written, page.size());
    const size_t before = Network().Received().size();
    ASSERT_TRUE(Network().WaitReceived(before + 3 * rate, 10000));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(app.Async({6}), PHR_SUCCESS);
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(tookMs, 10000);
    EXPECT_LT(Network().Received().size(), before + page.size() / 2);

    // Synchronous again: the next write goes out after what was cut.
    Network().SetPrintRate(0);
    ASSERT_EQ(app.Write("AFTER\n", &written), PHR_SUCCESS);
    EXPECT_TRUE(WaitPrinted("AFTER\n", 10000));
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

} // namespace layere2e
