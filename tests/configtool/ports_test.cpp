// Adding, configuring and deleting ports with NRPortConfig in scripted mode,
// end to end: the real binary, the real client library and the real daemon
// with the serial transport on a pty line. Every change is checked in the
// properties the service stored, and the line's settings on the pty.
#include <gtest/gtest.h>

#include <termios.h>
#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Files.h"
#include "RawClient.h"
#include "ToolDaemonTest.h"
#include "ToolProcess.h"

namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The run log's summary lines.
const std::string kPass = "<Pass> - All operations were executed successfully - <Pass>\n";
const std::string kFail = "<Fail> - An error was encountered - <Fail>\n";
// Above the main menu after a change that was not saved, before the reason.
const std::string kNotSaved = "Could not save the requested settings, please check the status of veltrad.\n\n";

} // namespace

TEST_F(ToolDaemonTest, PrinterAndLinkedDisplayAreAddedConfiguredAndDeleted)
{
    // No ports yet: the configure road lists nothing, and says nothing is wrong.
    ToolRun run = Scripted("2,B,E");
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(Has(run.screens, "Configure Existing Port\n\nPlease choose one of the existing ports:\nB. Back\n"))
        << run.screens;
    EXPECT_FALSE(Has(run.log, "<Warning>")) << run.log;

    // A printer on the second of the two free lines: 9600 bps, no parity,
    // one stop bit, XON/XOFF.
    run = Scripted("1,1,1,2,4,1,1,2,Y,E");
    ASSERT_EQ(run.status, 0) << run.log << run.screens;
    EXPECT_TRUE(Has(run.screens, "Serial Port Name\n\nPlease choose one of the following port names:\n"
                                 "1. /dev/ttyS6\n2. /dev/ttyS7\nB. Back\nE. Exit\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.log,
                    "T - [8|Y:0] - <xmlroot><property id=\"Parse.WaitInsertion\" type=\"number\" value=\"1\"/>"
                    "<property id=\"PortType\" type=\"string\" value=\"COM\"/>"
                    "<property id=\"PortName\" type=\"string\" value=\"/dev/ttyS7\"/>"
                    "<property id=\"BaudRate\" type=\"number\" value=\"9600\"/>"
                    "<property id=\"ByteSize\" type=\"number\" value=\"8\"/>"
                    "<property id=\"Parity\" type=\"number\" value=\"0\"/>"
                    "<property id=\"StopBits\" type=\"number\" value=\"0\"/>"
                    "<property id=\"FlowControl\" type=\"number\" value=\"1\"/>"
                    "<property id=\"Timeout\" type=\"number\" value=\"10\"/>"
                    "<property id=\"ConfigurationPath\" type=\"string\" value=\"KZ\"/></xmlroot>\n"))
        << run.log;
    // What the main menu shows next was read back from the service.
    EXPECT_TRUE(Has(run.log, "T - [9|E:0] - <Info>    Saved port KZ/WQTPRT001: COM /dev/ttyS7\n")) << run.log;
    EXPECT_TRUE(Has(run.log, kPass)) << run.log;
    std::map<std::string, std::string> printer = Stored("KZ/WQTPRT001");
    EXPECT_EQ(printer["PortType"], "COM");
    EXPECT_EQ(printer["PortName"], "/dev/ttyS7");
    EXPECT_EQ(printer["BaudRate"], "9600");
    EXPECT_EQ(printer["FlowControl"], "1");
    EXPECT_EQ(printer["Timeout"], "10");
    EXPECT_EQ(printer["Parse.WaitInsertion"], "1");
    EXPECT_EQ(printer["PowerValues"], "ON - OFFLINE");
    EXPECT_EQ(printer.count("ConfigurationPath"), 0u);

    // An application prints to the new port through the client library.
    Print("KZ/WQTPRT001", "Hello from Veltra\r\n");

    // A line display on the printer's line at other settings: before the
    // save the tool says that the printer's line would change with it, and
    // how it is set now; cancelled, nothing changes.
    run = Scripted("1,2,1,2,8,3,1,1,N,E");
    ASSERT_EQ(run.status, 0) << run.log << run.screens;
    EXPECT_TRUE(Has(run.screens, "The line's settings also apply to port KZ/WQTPRT001, which now uses 9600 bps, "
                                 "None, 1 bit, Xon/Xoff.\n\nSave Confirmation\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.log, "<Info>    The line's settings also apply to port KZ/WQTPRT001, which now uses "
                             "9600 bps, None, 1 bit, Xon/Xoff.\nT - [8|N:0] - <Menu>    Save Confirmation:3.8\n"))
        << run.log;
    EXPECT_TRUE(Stored("WY/WQTPRT001").empty());
    EXPECT_EQ(Stored("KZ/WQTPRT001"), printer);

    // A line display: offered the free line and the printer's line, it
    // joins the printer on /dev/ttyS7 as WY/WQTPRT001.
    run = Scripted("1,2,1,2,4,1,1,2,Y,E");
    ASSERT_EQ(run.status, 0) << run.log << run.screens;
    EXPECT_TRUE(Has(run.screens, "Communications Type\n\nPlease choose one of the following port types:\n"
                                 "1. Serial Port\n2. USB Port\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.screens, "1. /dev/ttyS6\n2. /dev/ttyS7 (shared with port WQTPRT001)\n")) << run.screens;
    EXPECT_TRUE(Has(run.log, "<property id=\"ConfigurationPath\" type=\"string\" value=\"WY/WQTPRT001\"/>"))
        << run.log;
    EXPECT_TRUE(Has(run.log, "<Info>    Saved port WY/WQTPRT001: COM /dev/ttyS7\n")) << run.log;
    std::map<std::string, std::string> display = Stored("WY/WQTPRT001");
    EXPECT_EQ(display["PortType"], "COM");
    EXPECT_EQ(display["PortName"], "/dev/ttyS7");
    EXPECT_EQ(display["BaudRate"], "9600");
    EXPECT_EQ(display.count("Parse.WaitInsertion"), 0u);

    // Both are listed, the printer first, each with its class.
    run = Scripted("2,B,E");
    EXPECT_TRUE(Has(run.screens, "Please choose one of the existing ports:\n1. KZ/WQTPRT001 (/dev/ttyS7)\n"
                                 "2. WY/WQTPRT001 (/dev/ttyS7)\nB. Back\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.log, "<Select>  Configure existing port:3.1.2\n")) << run.log;

    // The printer's line changes to 115200 bps, even parity and two stop
    // bits: its current line is offered first, then the free one.
    run = Scripted("2,1,1,8,3,2,2,Y,E");
    ASSERT_EQ(run.status, 0) << run.log << run.screens;
    EXPECT_TRUE(Has(run.screens, "Please choose one of the following port names:\n1. /dev/ttyS7\n2. /dev/ttyS6\nB. "))
        << run.screens;
    EXPECT_TRUE(Has(run.screens, "The line's settings also apply to port WY/WQTPRT001, which now uses 9600 bps, "
                                 "None, 1 bit, Xon/Xoff.\n\nSave Confirmation\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.log, "<property id=\"ConfigurationPath\" type=\"string\" value=\"KZ/WQTPRT001\"/>"))
        << run.log;
    EXPECT_TRUE(Has(run.log, "<Info>    Saved port KZ/WQTPRT001: COM /dev/ttyS7\n")) << run.log;
    printer = Stored("KZ/WQTPRT001");
    EXPECT_EQ(printer["BaudRate"], "115200");
    EXPECT_EQ(printer["Parity"], "2");
    EXPECT_EQ(printer["StopBits"], "2");
    EXPECT_EQ(printer["FlowControl"], "1");
    // The change opened the line with the new settings (a pty keeps no
    // parity of its own, only the odd bit, here clear).
    termios t{};
    ASSERT_TRUE(m_pty.Settings(&t));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARODD), static_cast<tcflag_t>(CSTOPB));
    EXPECT_EQ(t.c_iflag & IXOFF, static_cast<tcflag_t>(IXOFF));
    // The display on the same line follows.
    EXPECT_EQ(Stored("WY/WQTPRT001")["BaudRate"], "115200");
    // The line opens again with these settings for the next application.
    Print("KZ/WQTPRT001", "Even parity\r\n");

    // An application holds the printer: its deletion is refused and
    // reported as failed, and nothing is deleted.
    auto application = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(application, nullptr);
    ASSERT_EQ(application->Open("KZ/WQTPRT001"), PHR_SUCCESS) << m_harness->ReadFile(m_harness->LogPath());
    run = Scripted("3,1,Y,E");
    EXPECT_EQ(run.status, 1) << run.log;
    // The confirmation names the port it deletes.
    EXPECT_TRUE(Has(run.screens, "The port to delete: KZ/WQTPRT001 (/dev/ttyS7)\n\nSave Confirmation\n\n"
                                 "Do you want to save the changes you have made (Y or N)\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.screens, kNotSaved +
                                     "The port is open in an application, or another port depends on it. The service answered "
                                     "PHR_PERMISSION_ERROR <80010004>\n\nNorva Port Configuration Tool\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.log, "T - [3|E:0] - <Error> Could not save the requested settings, please check the status "
                             "of veltrad.\n"))
        << run.log;
    EXPECT_TRUE(Has(run.log, kFail)) << run.log;
    EXPECT_FALSE(Has(run.log, "<xmlroot>")) << run.log;
    EXPECT_EQ(Stored("KZ/WQTPRT001")["PortName"], "/dev/ttyS7");
    EXPECT_TRUE(m_harness->WaitForLog("-- VeltraConfig Tool failed to delete port <80010004>"));

    // Closed, it goes; the display stays.
    ASSERT_EQ(application->Close(), PHR_SUCCESS);
    run = Scripted("3,1,Y,E");
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_TRUE(Has(run.log, "<Info>    Deleted port KZ/WQTPRT001\n")) << run.log;
    EXPECT_TRUE(Stored("KZ/WQTPRT001").empty());
    EXPECT_EQ(Stored("WY/WQTPRT001")["PortName"], "/dev/ttyS7");
    run = Scripted("2,B,E");
    EXPECT_TRUE(Has(run.screens, "Please choose one of the existing ports:\n1. WY/WQTPRT001 (/dev/ttyS7)\nB. Back\n"))
        << run.screens;
}

TEST_F(ToolDaemonTest, RefusedChangesAreReportedAsFailed)
{
    // A display on the free line, 1200 bps, odd parity, hardware flow
    // control: stored as the menus say (the line is not opened).
    ToolRun run = Scripted("1,2,1,1,1,2,1,1,Y,E");
    ASSERT_EQ(run.status, 0) << run.log << run.screens;
    const std::map<std::string, std::string> display = Stored("WY/WQTPRT001");
    EXPECT_EQ(display.at("PortName"), "/dev/ttyS6");
    EXPECT_EQ(display.at("BaudRate"), "1200");
    EXPECT_EQ(display.at("Parity"), "1");
    EXPECT_EQ(display.at("StopBits"), "0");
    EXPECT_EQ(display.at("FlowControl"), "2");
    EXPECT_EQ(display.at("PowerValues"), "ON - OFF/OFFLINE");

    // Another tool holds the configuration lock: the deletion is not sent.
    auto other = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(other->Open(""), PHR_SUCCESS);
    ASSERT_EQ(other->Lock(), PHR_SUCCESS);
    run = Scripted("3,1,Y,E");
    EXPECT_EQ(run.status, 1) << run.log;
    // The confirmation names the port it deletes.
    EXPECT_TRUE(Has(run.screens, "The port to delete: WY/WQTPRT001 (/dev/ttyS6)\n\nSave Confirmation\n\n"
                                 "Do you want to save the changes you have made (Y or N)\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.screens, kNotSaved + "Another configuration is in progress.")) << run.screens;
    EXPECT_EQ(Stored("WY/WQTPRT001"), display);
    ASSERT_EQ(other->Unlock(), PHR_SUCCESS);

    // Its line cannot be opened (the device file is missing): the change is
    // refused, reported as failed, and nothing changes.
    run = Scripted("2,1,1,4,1,1,1,Y,E");
    EXPECT_EQ(run.status, 1) << run.log << run.screens;
    EXPECT_TRUE(Has(run.log, "<Select>  WY/WQTPRT001 (/dev/ttyS6):3.3.1\n")) << run.log;
    EXPECT_TRUE(Has(run.log, "<property id=\"ConfigurationPath\" type=\"string\" value=\"WY/WQTPRT001\"/>"))
        << run.log;
    EXPECT_TRUE(Has(run.screens, kNotSaved + "The service answered PHR_UNEXPECTED_SYSTEM_ERROR"))
        << run.screens << m_harness->ReadFile(m_harness->LogPath());
    EXPECT_TRUE(Has(run.log, kFail)) << run.log;
    EXPECT_EQ(Stored("WY/WQTPRT001"), display);
}

// The administrator's first session of the README, as it stands there: the
// scripted answers add a printer, and the Python snippet prints to it.
TEST_F(ToolDaemonTest, ReadmeSessionAddsAPrinterAndPrintsToIt)
{
    const std::string readme = testsupport::ReadFile(README_PATH);
    const std::string call = "`NRPortConfig --auto ";
    const size_t at = readme.find(call);
    ASSERT_NE(at, std::string::npos);
    const std::string sequence = readme.substr(at + call.size(), readme.find(' ', at + call.size()) - at - call.size());
    const ToolRun run = Scripted(sequence);
    ASSERT_EQ(run.status, 0) << sequence << "\n" << run.log;
    EXPECT_EQ(Stored("KZ/WQTPRT001")["PortName"], "/dev/ttyS7");

#if defined(PYTHON3_PATH) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The snippet, its indentation taken off. (A sanitizer-built client
    // library cannot be loaded into an interpreter built without it.)
    const size_t begin = readme.find("<<'PY'\n");
    const size_t end = readme.find("    PY\n", begin);
    ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
    std::string script;
    std::istringstream lines(readme.substr(begin + 7, end - begin - 7));
    for (std::string line; std::getline(lines, line);)
        script += line.substr(std::min<size_t>(4, line.size())) + "\n";
    const std::string file = m_harness->Path("/tmp/print.py");
    testsupport::WriteFile(file, script);
    std::string out;
    EXPECT_EQ(testsupport::RunProgram({PYTHON3_PATH, file}, {"VELTRA_ROOT=" + m_harness->Root()}, &out), 0) << out;
    const std::string hello = "Hello from Veltra\r\n";
    EXPECT_TRUE(m_device->WaitReceived(hello.size(), 5000));
    EXPECT_TRUE(Has(m_device->Received(), hello)) << m_device->Received();
#endif
}

// The address entry needs no service: each answer is taken or refused
// before anything is sent (N cancels).
TEST(ToolAddress, AddressesAreCheckedBeforeAnythingIsSent)
{
    struct Case {
        const char* answer;
        bool taken;
    };
    const std::vector<Case> cases = {
        {"192.168.0.10", true},   {"192.168.000.010", true}, {"0.0.0.1", true},   {"255.255.255.254", true},
        {"1.2.3", false},         {"1.2.3.4.5", false},      {"1..3.4", false},   {".1.2.3", false},
        {"1.2.3.4.", false},      {"256.1.1.1", false},      {"-1.2.3.4", false}, {"0.0.0.0", false},
        {"255.255.255.255", false}, {"1.2.3.x", false},      {"B", false},        {"E", false},
    };
    testsupport::CTempDir root{"addr"};
    root.MakeDirectories({"/tmp"});
    for (const Case& c : cases) {
        tooltest::RunOptions options;
        options.env = {"VELTRA_ROOT=" + root.Path()};
        const tooltest::RunResult r =
            tooltest::RunTool(options, {"--auto", std::string("1,1,3,") + c.answer + ",N,E", "0"});
        EXPECT_EQ(r.status, c.taken ? 0 : 1) << c.answer;
        EXPECT_EQ(Has(r.out, std::string("Invalid Input: ") + c.answer), !c.taken) << c.answer << r.out;
        EXPECT_EQ(Has(r.out, "Save Confirmation"), c.taken) << c.answer;
    }
    // An empty scripted answer cannot be taken there: the run ends failed.
    tooltest::RunOptions options;
    options.env = {"VELTRA_ROOT=" + root.Path()};
    const tooltest::RunResult r = tooltest::RunTool(options, {"--auto", "1,1,3,,N,E", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_LT(r.seconds, 10);
}
