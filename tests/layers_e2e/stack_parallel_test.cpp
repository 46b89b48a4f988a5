// The whole printer stack over the parallel transport: the simulated ports
// preloaded into the daemon below the unchanged plug-in, "/dev/parport0" (of
// the sandbox's two) in a private mount namespace the daemon shares, and the
// printer model behind the port, driven from this process.
#include "ParallelDaemonSandbox.h"
#include "ParportLink.h"
#include "ParportSim.h"
#include "PrinterStack.h"
#include "SerialSandbox.h"

namespace layere2e {

namespace {

class ParallelTransport : public StackTransport {
public:
    std::string Name() const override { return "parallel"; }
    std::string Plugin() const override { return PARALLEL_PLUGIN; }
    bool Enter(std::string* why) override
    {
        if (SerialSandbox::EnterPrivateMounts(why))
            return true;
        *why = "device names need a private mount namespace: " + *why;
        return false;
    }
    void Prepare(CDaemonHarness& harness) override
    {
        std::string why;
        ASSERT_TRUE(ParallelDaemonSandbox(harness, PARPORT_SIM, &why)) << why;
        m_created = true;
    }
    void Attach(sim::printer::PrinterModel& printer) override
    {
        m_link = std::make_unique<ParportSim::ModelLink>(0, printer);
        m_link->Start();
    }
    std::string PortProperties() const override
    {
        return StringProperty("PortType", "LPT") + StringProperty("PortName", "/dev/parport0");
    }
    std::string PortType() const override { return "LPT"; }
    // The busy line reads as offline.
    bool OfflineWhileOperatorWorks() const override { return true; }
    void Detach() override { m_link.reset(); }
    void Leave() override
    {
        if (m_created)
            ParportSim::Detach();
        SerialSandbox::Leave();
    }

private:
    bool m_created = false;
    std::unique_ptr<ParportSim::ModelLink> m_link;  // stops before the printer goes
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Parallel, PrinterStackCases,
                         ::testing::Values(CaseOf<ParallelTransport>("Parallel")), TransportName);

} // namespace layere2e
