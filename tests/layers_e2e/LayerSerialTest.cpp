#include "LayerSerialTest.h"

#include <sys/stat.h>

#include "ChildProcess.h"
#include "SerialSandbox.h"

void LayerSerialTest::SetUp()
{
    std::string why;
    if (!SerialSandbox::EnterPrivateMounts(&why))
        GTEST_SKIP() << "serial lines need a private mount namespace: " << why;
    m_harness = std::make_unique<CDaemonHarness>();
    ASSERT_TRUE(m_pty.Open());
    const std::string scratch = m_harness->Root() + "/scratch";
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    ASSERT_TRUE(SerialSandbox::InstallDevices({{"ttyS7", m_pty.SlavePath()}}, scratch, &why)) << why;
    ASSERT_TRUE(SerialSandbox::InstallDriverFile(SerialSandbox::DriverFile(9, {6, 7}), scratch, &why)) << why;
}

void LayerSerialTest::Start(const std::vector<std::string>& layers, const std::string& model,
                            const std::string& behaviour)
{
    std::vector<std::string> install = {VELTRA_INSTALL, SERIAL_PLUGIN};
    install.insert(install.end(), layers.begin(), layers.end());
    ASSERT_EQ(testsupport::RunProgram(install, {"VELTRA_ROOT=" + m_harness->Root()}, nullptr), 0);

    m_printer = std::make_unique<sim::printer::PrinterModel>(sim::printer::Model(model),
                                                             sim::printer::BehaviourOf(behaviour));
    m_link = std::make_unique<sim::PtyLink>(m_pty, *m_printer);
    sim::PtyLink* link = m_link.get();
    m_printer->SetPowerListener([link](bool on) { link->SignalPower(on); });
    m_link->Start();

    const std::string port = "<type value=\"KZ\"><type value=\"WQTPRT001\">" + StringProperty("PortType", "COM") +
                             StringProperty("PortName", "/dev/ttyS7") + NumberProperty("BaudRate", 115200) +
                             NumberProperty("FlowControl", 1) + NumberProperty("Timeout", 10) + "</type></type>";
    m_harness->WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" + StringProperty("PH_TCP_COMMUNICATION", "Disable") +
                               port + "</xmlroot>\n");
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
}

void LayerSerialTest::TearDown()
{
    if (m_harness && m_harness->Pid() > 0) {
        EXPECT_EQ(m_harness->Stop(), 0) << m_harness->Output();
        EXPECT_EQ(m_harness->Output().find("Sanitizer"), std::string::npos) << m_harness->Output();
    }
    m_harness.reset();
    if (m_printer)
        m_printer->SetPowerListener(nullptr);
    m_link.reset();
    m_printer.reset();
    SerialSandbox::Leave();
}
