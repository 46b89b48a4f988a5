// Parallel printers with NRPortConfig against the real daemon with the
// parallel transport: the simulated ports preloaded into the daemon below
// the unchanged plug-in, "/dev/parport" names in a private mount namespace
// the daemon shares. A printer of each printer class is added, one is
// configured and one deleted, scripted and typed in a terminal; every change
// is checked in the stored properties and on the port.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "Harness.h"
#include "PHCodes.h"
#include "ParportSim.h"
#include "SerialSandbox.h"
#include "ToolSession.h"

using tooltest::CToolSession;

namespace {

const std::string kConfirm = "Do you want to save the changes you have made (Y or N)";

class ToolParallelTest : public testing::TestWithParam<CToolSession::Mode> {
protected:
    void SetUp() override
    {
        // The terminal first: the sandbox below replaces /dev.
        m_tool = std::make_unique<CToolSession>(GetParam());
        std::string why;
        if (!m_tool->Available(&why))
            GTEST_SKIP() << why;
        if (!SerialSandbox::EnterPrivateMounts(&why))
            GTEST_SKIP() << "device names need a private mount namespace: " << why;
        m_harness = std::make_unique<CDaemonHarness>();
        const std::string scratch = m_harness->Root() + "/scratch";
        ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
        std::map<std::string, std::string> names;
        for (const char* name : {"parport0", "parport1"}) {
            const std::string node = scratch + "/" + name + ".node";
            const int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            close(fd);
            names[name] = node;
        }
        ASSERT_TRUE(SerialSandbox::InstallDevices(names, scratch, &why)) << why;
        const std::string state = m_harness->Root() + "/parport-state";
        ASSERT_TRUE(ParportSim::Create(state));
        m_harness->SetEnv("LD_PRELOAD", PARPORT_SIM);
        m_harness->SetEnv(ParportSim::kStateVariable, state);
        // The preloaded library comes before a sanitizer's runtime.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        m_harness->SetEnv("ASAN_OPTIONS",
                          std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0");
        ASSERT_EQ(testsupport::RunProgram({VELTRA_INSTALL, PARALLEL_PLUGIN}, {"VELTRA_ROOT=" + m_harness->Root()},
                                          nullptr),
                  0);
        ASSERT_TRUE(tooltest::PrepareToolRoot(*m_harness, &why)) << why;
        m_harness->WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                                   StringProperty("PH_TCP_COMMUNICATION", "Disable") + "</xmlroot>\n");
        ASSERT_TRUE(m_harness->StartLogService());
        ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
        ASSERT_TRUE(m_tool->Begin(m_harness->Root())) << m_tool->Screens();
    }
    void TearDown() override
    {
        if (m_tool)
            EXPECT_TRUE(m_tool->End()) << m_tool->Screens();
        m_tool.reset();
        if (m_harness && m_harness->Pid() > 0) {
            EXPECT_EQ(m_harness->Stop(), 0) << m_harness->Output();
            EXPECT_EQ(m_harness->Output().find("Sanitizer"), std::string::npos) << m_harness->Output();
        }
        m_harness.reset();
        ParportSim::Detach();
        SerialSandbox::Leave();
    }

    std::map<std::string, std::string> Stored(const std::string& port) const
    {
        return tooltest::StoredPort(*m_harness, port);
    }

    // An application prints text on the port; the device on parallel port
    // n receives it whole.
    void Print(const std::string& port, int n, const std::string& text)
    {
        const size_t before = ParportSim::Written(n).size();
        EXPECT_EQ(tooltest::PrintThroughLibrary(m_harness->Root(), port, text), 0)
            << m_harness->ReadFile(m_harness->LogPath());
        EXPECT_EQ(ParportSim::Written(n).substr(before), text);
    }

    std::unique_ptr<CToolSession> m_tool;
    std::unique_ptr<CDaemonHarness> m_harness;
};

} // namespace

TEST_P(ToolParallelTest, PrintersOfBothPrinterClassesAreAddedConfiguredAndDeleted)
{
    // A printer of the first class on the second port.
    ASSERT_TRUE(m_tool->Walk({{"1", "Add New Port"},
                              {"1", "3. Ethernet Port"},
                              {"2", "Please choose one of the available parallel ports:\n1. /dev/parport0\n"
                                    "2. /dev/parport1\nB."},
                              {"2", kConfirm},
                              {"y", "Saved port KZ/WQTPRT001: LPT /dev/parport1"}}))
        << m_tool->Screens();
    const std::map<std::string, std::string> first = {
        {"Parse.WaitInsertion", "1"}, {"PortType", "LPT"}, {"PortName", "/dev/parport1"}};
    EXPECT_EQ(Stored("KZ/WQTPRT001"), first);
    Print("KZ/WQTPRT001", 1, "\x1b@TOTAL 9.99\r\n");

    // A printer of the third class goes straight to the port names, which
    // offer the free port only.
    ASSERT_TRUE(m_tool->Walk({{"1", "Add New Port"},
                              {"3", "Please choose one of the available parallel ports:\n1. /dev/parport0\nB."},
                              {"1", kConfirm},
                              {"y", "Saved port JX/WQTPRT002: LPT /dev/parport0"}}))
        << m_tool->Screens();
    EXPECT_EQ(Stored("JX/WQTPRT002"),
              (std::map<std::string, std::string>{{"PortType", "LPT"}, {"PortName", "/dev/parport0"}}));
    Print("JX/WQTPRT002", 0, "third class\r\n");

    // Configured with no port free: its own port is still offered, and the
    // change opens it through the service.
    ASSERT_TRUE(m_tool->Walk({{"2", "1. WQTPRT001 (/dev/parport1)\n2. WQTPRT002 (/dev/parport0)\nB."},
                              {"1", "Please choose one of the available parallel ports:\n1. /dev/parport1\nB."},
                              {"1", kConfirm},
                              {"y", "Saved port KZ/WQTPRT001: LPT /dev/parport1"}}))
        << m_tool->Screens();
    EXPECT_EQ(Stored("KZ/WQTPRT001"), first);
    EXPECT_TRUE(m_harness->WaitForLog("PH_CONFIG_SET, KZ/WQTPRT001"));

    // Deleted, the third-class printer's port is free again.
    ASSERT_TRUE(m_tool->Walk({{"3", "2. WQTPRT002 (/dev/parport0)"}, {"2", kConfirm},
                              {"y", "Deleted port JX/WQTPRT002"}}))
        << m_tool->Screens();
    EXPECT_TRUE(Stored("JX/WQTPRT002").empty());
    EXPECT_EQ(Stored("KZ/WQTPRT001"), first);
    ASSERT_TRUE(m_tool->Walk({{"1", "Add New Port"},
                              {"3", "Please choose one of the available parallel ports:\n1. /dev/parport0\nB."},
                              {"b", "Please choose one of the following device types:"},
                              {"b", "3. Delete existing port"}}))
        << m_tool->Screens();
}

INSTANTIATE_TEST_SUITE_P(Modes, ToolParallelTest,
                         testing::Values(CToolSession::Mode::Scripted, CToolSession::Mode::Terminal),
                         [](const testing::TestParamInfo<CToolSession::Mode>& info) {
                             return tooltest::ModeName(info.param);
                         });
