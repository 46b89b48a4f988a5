// The whole printer stack over the parallel transport: the simulated ports
// preloaded into the daemon below the unchanged plug-in, "/dev/parport0" in
// a private mount namespace the daemon shares, and the printer model behind
// the port, driven from this process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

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
        const std::string scratch = harness.Root() + "/scratch";
        ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
        const std::string node = scratch + "/parport0.node";
        const int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        std::string why;
        ASSERT_TRUE(SerialSandbox::InstallDevices({{"parport0", node}}, scratch, &why)) << why;
        const std::string state = harness.Root() + "/parport-state";
        ASSERT_TRUE(ParportSim::Create(state));
        m_created = true;
        harness.SetEnv("LD_PRELOAD", PARPORT_SIM);
        harness.SetEnv(ParportSim::kStateVariable, state);
        // The preloaded library comes before a sanitizer's runtime.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        harness.SetEnv("ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0");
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
                         ::testing::Values(TransportCase{"Parallel", [] {
                             return std::unique_ptr<StackTransport>(std::make_unique<ParallelTransport>());
                         }}),
                         TransportName);

} // namespace layere2e
