// The printer stack in the real daemon over the serial transport: a pty
// named /dev/ttyS7 in a private mount namespace, the simulated printer at
// the far end of the pty.
#pragma once

#include <memory>

#include "Links.h"
#include "PrinterStack.h"
#include "PtyDevice.h"

namespace layere2e {

class SerialTransport : public StackTransport {
public:
    std::string Name() const override { return "serial"; }
    std::string Plugin() const override { return SERIAL_PLUGIN; }
    bool Enter(std::string* why) override;
    void Prepare(CDaemonHarness& harness) override;
    void Attach(sim::printer::PrinterModel& printer) override;
    std::string PortProperties() const override;
    std::string PortType() const override { return "COM"; }
    void Detach() override;
    void Leave() override;

private:
    CPtyDevice m_pty;
    sim::printer::PrinterModel* m_printer = nullptr;
    std::unique_ptr<sim::PtyLink> m_link;  // stops before the printer goes
};

} // namespace layere2e

class LayerSerialTest : public layere2e::PrinterStackTest {
protected:
    LayerSerialTest() : PrinterStackTest(std::make_unique<layere2e::SerialTransport>()) {}
};
