/*
 * Builds the world a serial test runs in and takes it down again. SetUp goes from private mounts
 * to harness root, pty, device node and driver file, and last the plugin's installation, each step
 * using the one before. A test then writes its properties and starts the daemon, so the daemon
 * finds the line already in place. TearDown stops the daemon first, while the simulated device
 * still reads the line.
 */
#include "SerialDaemonTest.h"

#include <sys/stat.h>
#include <unistd.h>

#include "ChildProcess.h"
#include "SerialSandbox.h"

void SerialDaemonTest::SetUp()
{
    std::string why;
    // Without a mount namespace the test is skipped, not failed, and returns with m_harness and
    // m_device still null.
    if (!SerialSandbox::EnterPrivateMounts(&why))
        GTEST_SKIP() << "serial lines need a private mount namespace: " << why;
    m_harness = std::make_unique<CDaemonHarness>();
    ASSERT_TRUE(m_pty.Open());
    m_device = std::make_unique<CSimSerialDevice>(m_pty);
    const std::string scratch = m_harness->Root() + "/scratch";
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    ASSERT_TRUE(SerialSandbox::InstallDevices({{"ttyS7", m_pty.SlavePath()}}, scratch, &why)) << why;
    ASSERT_TRUE(SerialSandbox::InstallDriverFile(SerialSandbox::DriverFile(9, {6, 7}), scratch, &why)) << why;
    ASSERT_EQ(testsupport::RunProgram({VELTRA_INSTALL, SERIAL_PLUGIN}, {"VELTRA_ROOT=" + m_harness->Root()}, nullptr), 0);
    m_device->Start();
}

void SerialDaemonTest::TearDown()
{
    // The daemon stops in order, with the line closed and unloaded (the
    // harness fails the test on a report of a sanitizer build).
    if (m_harness && m_harness->Pid() > 0) {
        EXPECT_EQ(m_harness->Stop(), 0) << m_harness->Output();
    }
    m_harness.reset();
    // Null when SetUp skipped or failed before the device was made.
    if (m_device)
        m_device->Stop();
    SerialSandbox::Leave();
}

std::string SerialDaemonTest::Properties(const std::string& ports) const
{
    return "<?xml version=\"1.0\"?>\n<xmlroot>" + StringProperty("PH_TCP_COMMUNICATION", "Disable") + ports +
           "</xmlroot>\n";
}

std::string SerialDaemonTest::SerialPort(const std::string& cls, const std::string& port)
{
    return "<type value=\"" + cls + "\"><type value=\"" + port + "\">" + StringProperty("PortType", "COM") +
           StringProperty("PortName", "/dev/ttyS7") + NumberProperty("BaudRate", 115200) +
           NumberProperty("FlowControl", 1) + NumberProperty("Timeout", 10) + "</type></type>";
}
