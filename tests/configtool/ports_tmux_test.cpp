// An administrator's session at a real terminal: NRPortConfig in a tmux
// pane against the real daemon with the serial transport on a pty line. The
// test types the answers, reads each screen, and checks every change in the
// service's stored properties and on the line.
#include <gtest/gtest.h>

#include <termios.h>
#include <string>

#include "RawClient.h"
#include "ToolDaemonTest.h"
#include "ToolProcess.h"
#include "ToolSession.h"

namespace {

class ToolTerminalTest : public ToolDaemonTest {
protected:
    void SetUp() override
    {
        // The terminal comes first, with a shell, before the daemon's
        // sandbox replaces /dev: the tool needs none of its devices, only
        // the sandbox root and the daemon's socket.
        m_tool = std::make_unique<tooltest::CToolSession>(tooltest::CToolSession::Mode::Terminal);
        std::string why;
        if (!m_tool->Available(&why))
            GTEST_SKIP() << why;
        ToolDaemonTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_tool->Begin(m_harness->Root())) << m_tool->Screens();
    }
    void TearDown() override
    {
        m_tool.reset();
        ToolDaemonTest::TearDown();
    }

    // Types the answer and waits for text on the next screen.
    void Answer(const std::string& keys, const std::string& next)
    {
        ASSERT_TRUE(m_tool->Walk({{keys, next}})) << "after " << keys << ":\n" << m_tool->Screens();
    }

    std::unique_ptr<tooltest::CToolSession> m_tool;
};

} // namespace

TEST_F(ToolTerminalTest, AddConfigureAndDeleteAPrinterAndItsDisplay)
{
    // Add: a printer, on a serial line, the second free line, 9600 bps, no
    // parity, one stop bit, XON/XOFF; saved.
    Answer("1", "Add New Port");
    Answer("1", "3. Ethernet Port");
    Answer("1", "2. /dev/ttyS7");
    Answer("2", "Baud Rate");
    Answer("4", "Parity");
    Answer("1", "Stop Bits");
    Answer("1", "Flow Control");
    Answer("2", "Save Confirmation");
    Answer("y", "Saved port KZ/WQTPRT001: COM /dev/ttyS7\n\nNorva Port Configuration Tool\n");
    EXPECT_EQ(Stored("KZ/WQTPRT001")["BaudRate"], "9600");

    // A line display joins the printer on its line.
    Answer("1", "Add New Port");
    Answer("2", "2. USB Port");
    Answer("1", "1. /dev/ttyS6\n2. /dev/ttyS7 (shared with port WQTPRT001)\n");
    Answer("2", "Baud Rate");
    Answer("4", "Parity");
    Answer("1", "Stop Bits");
    Answer("1", "Flow Control");
    // Before the save: the printer's line is the same line.
    Answer("2", "The line's settings also apply to port KZ/WQTPRT001, which now uses 9600 bps, None, 1 bit, "
                "Xon/Xoff.\n\nSave Confirmation\n");
    Answer("y", "Saved port WY/WQTPRT001: COM /dev/ttyS7\n");
    EXPECT_EQ(Stored("WY/WQTPRT001")["PortName"], "/dev/ttyS7");

    // A wrong answer is shown and asked again.
    Answer("9", "Invalid Input: 9");

    // Configure: the printer, listed first, its line at 38400 bps, odd
    // parity, two stop bits.
    Answer("2", "1. KZ/WQTPRT001 (/dev/ttyS7)\n2. WY/WQTPRT001 (/dev/ttyS7)\n");
    Answer("1", "1. /dev/ttyS7\n2. /dev/ttyS6\n");
    Answer("1", "Baud Rate");
    Answer("6", "Parity");
    Answer("2", "Stop Bits");
    Answer("2", "Flow Control");
    Answer("2", "Save Confirmation");
    Answer("Y", "Saved port KZ/WQTPRT001: COM /dev/ttyS7\n");
    std::map<std::string, std::string> stored = Stored("KZ/WQTPRT001");
    EXPECT_EQ(stored["BaudRate"], "38400");
    EXPECT_EQ(stored["StopBits"], "2");
    EXPECT_EQ(stored["Parity"], "1");
    EXPECT_EQ(Stored("WY/WQTPRT001")["BaudRate"], "38400");  // the display follows its line
    // The line took the settings (a pty keeps the odd bit, not parity).
    termios t{};
    ASSERT_TRUE(m_pty.Settings(&t));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD), static_cast<tcflag_t>(CSTOPB | PARODD));
    // And opens again with them for an application.
    Print("KZ/WQTPRT001", "Odd parity\r\n");

    // Delete while an application has the port open: refused, and said so.
    auto application = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(application, nullptr);
    ASSERT_EQ(application->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    Answer("3", "Delete Existing Port");
    Answer("1", "The port to delete: KZ/WQTPRT001 (/dev/ttyS7)\n\nSave Confirmation");
    Answer("y", "Could not save the requested settings, please check the status of veltrad.\n\n"
                "The port is open in an application, or another port depends on it.");
    EXPECT_EQ(Stored("KZ/WQTPRT001")["PortName"], "/dev/ttyS7");

    // Once it is closed the port is deleted; a cancelled deletion first
    // changes nothing.
    ASSERT_EQ(application->Close(), PHR_SUCCESS);
    Answer("3", "1. KZ/WQTPRT001 (/dev/ttyS7)");
    Answer("1", "Save Confirmation");
    Answer("x", "Invalid Input: x");
    Answer("n", "3. Delete existing port");
    EXPECT_EQ(Stored("KZ/WQTPRT001")["PortName"], "/dev/ttyS7");
    Answer("3", "1. KZ/WQTPRT001 (/dev/ttyS7)");
    Answer("1", "Save Confirmation");
    Answer("y", "Deleted port KZ/WQTPRT001\n");
    EXPECT_TRUE(Stored("KZ/WQTPRT001").empty());
    Answer("3", "Please choose one of the existing ports:\n1. WY/WQTPRT001 (/dev/ttyS7)\nB. Back\n");
    Answer("1", "The port to delete: WY/WQTPRT001 (/dev/ttyS7)\n\nSave Confirmation");
    Answer("y", "Deleted port WY/WQTPRT001\n");
    EXPECT_TRUE(Stored("WY/WQTPRT001").empty());
    Answer("2", "Please choose one of the existing ports:\nB. Back\n");
    Answer("b", "3. Delete existing port");
    Answer("e", "EXIT=0");

    // The run log holds the session, with no summary: nobody scripted it.
    const std::string log = tooltest::Untimed(m_harness->ReadFile(RunLogPath()));
    EXPECT_NE(log.find("<Select>  /dev/ttyS7:3.5.2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("<Info>    Deleted port KZ/WQTPRT001\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("<Pass>"), std::string::npos) << log;
}
