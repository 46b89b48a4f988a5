// Parallel printers with NRPortConfig against the real daemon with the
// parallel transport: the simulated ports preloaded into the daemon below
// the unchanged plug-in, "/dev/parport" names in a private mount namespace
// the daemon shares. A printer of each printer class is added, one is
// configured and one deleted, scripted and typed in a terminal; every change
// is checked in the stored properties and on the port.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "PHCodes.h"
#include "ParallelDaemonSandbox.h"
#include "ParportSim.h"
#include "SerialSandbox.h"
#include "ToolSession.h"

using tooltest::CToolSession;

namespace {

const std::string kConfirm = "Do you want to save the changes you have made (Y or N)";

class ToolParallelTest : public tooltest::CToolServiceTest {
protected:
    void SetUp() override
    {
        OpenSession();  // the terminal first: the sandbox replaces /dev
        if (IsSkipped())
            return;
        std::string why;
        if (!SerialSandbox::EnterPrivateMounts(&why))
            GTEST_SKIP() << "device names need a private mount namespace: " << why;
        ASSERT_TRUE(ParallelDaemonSandbox(*m_harness, PARPORT_SIM, &why)) << why;
        StartService(PARALLEL_PLUGIN);
    }
    void TearDown() override
    {
        CToolServiceTest::TearDown();
        ParportSim::Detach();
        SerialSandbox::Leave();
    }

    // An application prints text on the port; the device on parallel port
    // n receives it whole.
    void Print(const std::string& port, int n, const std::string& text)
    {
        const size_t before = ParportSim::Written(n).size();
        EXPECT_EQ(PrintOn(port, text), 0) << m_harness->ReadFile(m_harness->LogPath());
        EXPECT_EQ(ParportSim::Written(n).substr(before), text);
    }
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
    ASSERT_TRUE(m_tool->Walk({{"2", "1. KZ/WQTPRT001 (/dev/parport1)\n2. JX/WQTPRT002 (/dev/parport0)\nB."},
                              {"1", "Please choose one of the available parallel ports:\n1. /dev/parport1\nB."},
                              {"1", kConfirm},
                              {"y", "Saved port KZ/WQTPRT001: LPT /dev/parport1"}}))
        << m_tool->Screens();
    EXPECT_EQ(Stored("KZ/WQTPRT001"), first);
    EXPECT_TRUE(m_harness->WaitForLog("PH_CONFIG_SET, KZ/WQTPRT001"));

    // Deleted, the third-class printer's port is free again.
    ASSERT_TRUE(m_tool->Walk({{"3", "2. JX/WQTPRT002 (/dev/parport0)"},
                              {"2", "The port to delete: JX/WQTPRT002 (/dev/parport0)\n\nSave Confirmation\n\n" + kConfirm},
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

TOOL_SESSION_MODES(ToolParallelTest);
