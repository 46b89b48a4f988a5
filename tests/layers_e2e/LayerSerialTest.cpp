/*
 * Puts a simulated printer behind a pty that appears as the serial line ttyS7 inside a private
 * mount namespace. Enter comes before Prepare, which opens the pty that Attach then links to the
 * printer model.
 */
#include "LayerSerialTest.h"

#include <sys/stat.h>

#include "SerialSandbox.h"

namespace layere2e {

bool SerialTransport::Enter(std::string* why)
{
    if (SerialSandbox::EnterPrivateMounts(why))
        return true;
    *why = "serial lines need a private mount namespace: " + *why;
    return false;
}

void SerialTransport::Prepare(CDaemonHarness& harness)
{
    ASSERT_TRUE(m_pty.Open());
    const std::string scratch = harness.Root() + "/scratch";
    // Fails if the directory already exists, so each harness root can be prepared only once.
    ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
    std::string why;
    ASSERT_TRUE(SerialSandbox::InstallDevices({{"ttyS7", m_pty.SlavePath()}}, scratch, &why)) << why;
    ASSERT_TRUE(SerialSandbox::InstallDriverFile(SerialSandbox::DriverFile(9, {6, 7}), scratch, &why)) << why;
}

void SerialTransport::Attach(sim::printer::PrinterModel& printer)
{
    m_printer = &printer;
    m_link = std::make_unique<sim::PtyLink>(m_pty, printer);
    sim::PtyLink* link = m_link.get();
    // The listener holds a bare pointer to the link, valid only while m_link owns it.
    printer.SetPowerListener([link](bool on) { link->SignalPower(on); });
    m_link->Start();
}

// XON/XOFF: a pty has no modem lines, and the printer reports its power
// with XON and XOFF.
std::string SerialTransport::PortProperties() const
{
    return StringProperty("PortType", "COM") + StringProperty("PortName", "/dev/ttyS7") +
           NumberProperty("BaudRate", 115200) + NumberProperty("FlowControl", 1) + NumberProperty("Timeout", 10);
}

void SerialTransport::Detach()
{
    // Cleared before the link is destroyed, or a power change could call into a dead link.
    if (m_printer != nullptr)
        m_printer->SetPowerListener(nullptr);
    m_link.reset();
    m_printer = nullptr;
}

void SerialTransport::Leave() { SerialSandbox::Leave(); }

} // namespace layere2e
