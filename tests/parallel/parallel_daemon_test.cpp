// The parallel transport inside the real daemon: the component entered into
// the configuration by its own Install entry point, the simulated ports
// preloaded into the daemon below the unchanged plug-in, "/dev/parport"
// names in a private mount namespace the daemon shares, and an application
// that reaches the printer through libVeltra.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include <cstdlib>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "Harness.h"
#include "PHCodes.h"
#include "ParallelDaemonSandbox.h"
#include "ParportLink.h"
#include "ParportSim.h"
#include "PrinterModel.h"
#include "RawClient.h"
#include "SerialSandbox.h"
#include "Wait.h"
#include "client/ClientSupport.h"

namespace {

// A configuration answer comes as raw bytes, and the text in it ends at the first NUL. Without a
// NUL, find gives npos and substr keeps the whole string, so an unterminated or empty answer
// passes through unchanged.
std::string Unpacked(const Bytes& packed)
{
    std::string s(packed.begin(), packed.end());
    return s.substr(0, s.find('\0'));
}

} // namespace

class ParallelDaemonTest : public ::testing::Test {
protected:
    // The order matters: the private mounts come first, so that the device names made afterwards
    // stay out of the system's own /dev and the daemon, started later from this process, sees
    // them. GTEST_SKIP returns from here at once, before a harness exists, and TearDown still
    // runs.
    void SetUp() override
    {
        std::string why;
        if (!SerialSandbox::EnterPrivateMounts(&why))
            GTEST_SKIP() << "device names need a private mount namespace: " << why;
        m_harness = std::make_unique<CDaemonHarness>();
        ASSERT_TRUE(ParallelDaemonSandbox(*m_harness, PARPORT_SIM, &why)) << why;
        // Install runs as a program of its own and finds the sandbox through VELTRA_ROOT, so the
        // harness root must exist by now. An exit code other than 0 ends the test before a daemon
        // is started.
        ASSERT_EQ(testsupport::RunProgram({VELTRA_INSTALL, PARALLEL_PLUGIN}, {"VELTRA_ROOT=" + m_harness->Root()},
                                          nullptr),
                  0);
    }

    void TearDown() override
    {
        // After a skip there is no harness, and after a failed set-up there may be one without a
        // running daemon; neither is stopped. A running daemon must end with exit code 0.
        if (m_harness && m_harness->Pid() > 0) {
            EXPECT_EQ(m_harness->Stop(), 0) << m_harness->Output();
        }
        // The daemon and its harness go before the simulated ports and the mount namespace they
        // rely on.
        m_harness.reset();
        ParportSim::Detach();
        SerialSandbox::Leave();
    }

    // Takes the port entries as ready XML, so that a test can join several. The properties are
    // written before the daemon starts, and TCP is disabled in them: the tests reach the daemon
    // locally.
    void Start(const std::string& ports)
    {
        m_harness->WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                                   StringProperty("PH_TCP_COMMUNICATION", "Disable") + ports + "</xmlroot>\n");
        ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
    }

    // The outer type is the class and the inner one the port: "KZ" and "WQTPRT001" give the name
    // KZ/WQTPRT001 that clients open.
    static std::string ParallelPort(const std::string& cls, const std::string& port, const std::string& device)
    {
        return "<type value=\"" + cls + "\"><type value=\"" + port + "\">" + StringProperty("PortType", "LPT") +
               StringProperty("PortName", device) + "</type></type>";
    }

    // A pointer, because the harness may be created only after the mounts are entered and must be
    // gone before they are left.
    std::unique_ptr<CDaemonHarness> m_harness;
};

TEST_F(ParallelDaemonTest, ApplicationPrintsAReceiptThroughTheClientLibrary)
{
    Start(ParallelPort("KZ", "WQTPRT001", "/dev/parport0"));
    // The daemon loaded the module once, through the runner.
    EXPECT_EQ(ParportSim::Runs(), std::vector<std::string>{m_harness->Root() + "/sbin/modprobe ppdev"});
    // Set in this process, before the client library is loaded and opened, and overwriting what an
    // earlier test left: each harness brings its own root.
    setenv("VELTRA_ROOT", m_harness->Root().c_str(), 1);
    clienttest::ClientLibrary lib;
    void* handle = nullptr;
    ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT001", &handle), PHR_SUCCESS);
    clienttest::Recorder replies;
    ASSERT_EQ(lib.RegisterCallback(handle, PHE_PORT_DATA, &clienttest::Recorder::Callback, &replies), PHR_SUCCESS);
    ASSERT_EQ(lib.Lock(handle, 5000), PHR_SUCCESS);
    // The claim is made in the daemon but seen here, as the simulated port's state is shared
    // between the two processes.
    EXPECT_TRUE(ParportSim::Claimed(0));

    // 29 bytes of text, then the 256 byte values and a 4-byte cut: 289 bytes in all. With NUL and
    // the control characters among them, a layer that treats the data as text would show up in the
    // comparison.
    std::string receipt = "\x1b@STORE 0042\r\nTOTAL   12.50\r\n";
    for (int c = 0; c < 256; ++c)
        receipt += static_cast<char>(c);
    receipt += std::string("\x1d" "V\x41\x03", 4);
    unsigned long written = 0;
    // No reply buffer is passed; what the printer answers is expected at the callback.
    ASSERT_EQ(lib.SendReceive(handle, &receipt[0], receipt.size(), &written, 0, 0, nullptr, 0, nullptr),
              PHR_SUCCESS);
    EXPECT_EQ(written, receipt.size());
    EXPECT_EQ(ParportSim::Written(0), receipt);

    // The printer's status comes back through the callback.
    const std::string status("\x14\x0d\x00\x0f", 4);
    ParportSim::QueueInput(0, status);
    EXPECT_EQ(replies.WaitBytes(status.size(), 5000), status);

    // Callbacks are removed with the same function and object they were registered with, while the
    // recorder still exists and the handle is open.
    EXPECT_EQ(lib.Unlock(handle), PHR_SUCCESS);
    EXPECT_EQ(lib.UnRegisterCallback(handle, PHE_PORT_DATA, &clienttest::Recorder::Callback, &replies), PHR_SUCCESS);
    EXPECT_EQ(lib.Close(handle), PHR_SUCCESS);
    // The descriptor belongs to the daemon's process, so its closing is polled for up to 3 s.
    EXPECT_TRUE(testsupport::Eventually([] { return ParportSim::OpenFiles(0) == 0; }, 3000));
}

// The parallel documents through the configuration port: the free device
// offered for adding, the port added on it and then used, its configure
// document; a display on a parallel line cannot be opened.
TEST_F(ParallelDaemonTest, PortsAddedThroughTheConfigurationPort)
{
    Start(ParallelPort("KZ", "WQTPRT001", "/dev/parport0") + ParallelPort("WY", "D", "/dev/parport0"));
    auto config = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->Open(""), PHR_SUCCESS);

    Bytes output;
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI_ALL, Packed("KZ"), &output), PHR_SUCCESS);
    pugi::xml_document add;
    ASSERT_TRUE(add.load_string(Unpacked(output).c_str())) << Unpacked(output);
    // A missing element gives pugixml's null node, whose attributes read as empty text: a wrong
    // document fails the comparisons below and does not crash.
    const pugi::xml_node lpt = add.child("xmlroot").find_child_by_attribute("choice", "id", "PortType").child("option");
    EXPECT_STREQ(lpt.attribute("value").value(), "LPT");
    std::vector<std::string> offered;
    for (pugi::xml_node o : lpt.find_child_by_attribute("choice", "id", "PortName").children("option"))
        offered.push_back(o.attribute("value").value());
    // The whole list is compared: /dev/parport0 is already configured and must not be offered
    // again.
    EXPECT_EQ(offered, std::vector<std::string>{"/dev/parport1"});

    // The lock is held around the change; the documents are fetched without it.
    ASSERT_EQ(config->Lock(), PHR_SUCCESS);
    const std::string printer = "<xmlroot>" + StringProperty("ConfigurationPath", "KZ") +
                                StringProperty("PortType", "LPT") + StringProperty("PortName", "/dev/parport1") +
                                "</xmlroot>";
    ASSERT_EQ(config->Ioctl(PH_CONFIG_ADD_PORT, Packed(printer), &output), PHR_SUCCESS);
    const std::string added = Unpacked(output);
    // WQTPRT001 is taken, so the new port gets the next number.
    EXPECT_EQ(added, "KZ/WQTPRT002");
    ASSERT_EQ(config->Unlock(), PHR_SUCCESS);

    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI, Packed(added), &output), PHR_SUCCESS);
    pugi::xml_document configure;
    ASSERT_TRUE(configure.load_string(Unpacked(output).c_str())) << Unpacked(output);
    EXPECT_STREQ(configure.child("xmlroot").find_child_by_attribute("ui", "language", "en").attribute("label").value(),
                 "Configure Parallel Port /dev/parport1");

    auto user = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(user->Open(added), PHR_SUCCESS);
    ASSERT_EQ(user->Lock(), PHR_SUCCESS);
    ASSERT_EQ(user->Write(Bytes{'o', 'k'}), PHR_SUCCESS);
    // Index 1 is /dev/parport1, which shows that the added port writes to its own device.
    EXPECT_EQ(ParportSim::Written(1), "ok");

    auto display = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(display, nullptr);
    EXPECT_NE(display->Open("WY/D"), PHR_SUCCESS);
}

// The simulated printer behind the port, driven from this process, the
// transport in the daemon: the application's requests are answered through
// the callback, its receipt is printed, the printer's conditions come back
// as power events.
TEST_F(ParallelDaemonTest, PrinterBehindThePortAnswersTheApplication)
{
    // Declared before the link that refers to it, so it is destroyed after the link.
    sim::printer::PrinterModel printer(sim::printer::Model("W"));
    ParportSim::ModelLink link(0, printer);
    link.Start();
    Start(ParallelPort("KZ", "WQTPRT001", "/dev/parport0"));
    setenv("VELTRA_ROOT", m_harness->Root().c_str(), 1);
    clienttest::ClientLibrary lib;
    void* handle = nullptr;
    ASSERT_EQ(lib.Open("pipe:KZ/WQTPRT001", &handle), PHR_SUCCESS);
    // Two recorders, so that power events do not count among the reply bytes waited for below.
    clienttest::Recorder replies, power;
    ASSERT_EQ(lib.RegisterCallback(handle, PHE_PORT_DATA, &clienttest::Recorder::Callback, &replies), PHR_SUCCESS);
    ASSERT_EQ(lib.RegisterCallback(handle, PHE_PORT_POWER, &clienttest::Recorder::Callback, &power), PHR_SUCCESS);
    ASSERT_EQ(lib.Lock(handle, 5000), PHR_SUCCESS);

    std::string request("\x10\x04\x01\x1d\x49\x01", 6);  // DLE EOT 1, GS I 1
    unsigned long written = 0;
    ASSERT_EQ(lib.SendReceive(handle, &request[0], request.size(), &written, 0, 0, nullptr, 0, nullptr), PHR_SUCCESS);
    // One answer byte per request, in the order asked: 0x12 for the status, 0x0f for the model.
    EXPECT_EQ(replies.WaitBytes(2, 5000), std::string("\x12\x0f", 2));

    std::string receipt = "\x1b@STORE 0042\r\nTOTAL   12.50\r\n\x1dV\x41\x03";
    ASSERT_EQ(lib.SendReceive(handle, &receipt[0], receipt.size(), &written, 0, 0, nullptr, 0, nullptr),
              PHR_SUCCESS);
    // The four commands are the two requests above, ESC @ and the cut. The job holds the text
    // between the last two, without the command bytes.
    EXPECT_TRUE(printer.WaitCommands(4, 5000));
    EXPECT_EQ(printer.Jobs(), std::vector<std::string>{"STORE 0042\r\nTOTAL   12.50\r\n"});

    // Looks at the latest power event, not at any earlier one: the ON expected at the end cannot
    // be met by an ON from before the printer went offline. With no event yet it answers false and
    // is tried again.
    auto reported = [&](uint32_t value) {
        return testsupport::Eventually([&] {
            const auto calls = power.Calls();
            return !calls.empty() && clienttest::StateOf(calls.back()) == value;
        });
    };
    printer.SetConditions(sim::printer::kOffline, true);
    EXPECT_TRUE(reported(PH_POWER_OFFLINE));
    printer.SetConditions(sim::printer::kOffline, false);
    EXPECT_TRUE(reported(PH_POWER_ON));

    EXPECT_EQ(lib.Unlock(handle), PHR_SUCCESS);
    EXPECT_EQ(lib.UnRegisterCallback(handle, PHE_PORT_DATA, &clienttest::Recorder::Callback, &replies), PHR_SUCCESS);
    EXPECT_EQ(lib.UnRegisterCallback(handle, PHE_PORT_POWER, &clienttest::Recorder::Callback, &power), PHR_SUCCESS);
    EXPECT_EQ(lib.Close(handle), PHR_SUCCESS);
}
