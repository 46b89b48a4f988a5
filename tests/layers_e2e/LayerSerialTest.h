// A printer stack in the real daemon over the serial transport: a temporary
// root where every component was entered into the configuration by its own
// Install entry point, a pty named /dev/ttyS7 in a private mount namespace,
// and the simulated printer at the far end of the pty.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "Links.h"
#include "PHCodes.h"
#include "PrinterModel.h"
#include "PtyDevice.h"

class LayerSerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Installs the serial transport and the given layers, starts the printer
    // and then the daemon with a printer port KZ/WQTPRT001 on the line.
    void Start(const std::vector<std::string>& layers, const std::string& model = "W",
               const std::string& behaviour = "normal");

    std::unique_ptr<CDaemonHarness> m_harness;
    CPtyDevice m_pty;
    std::unique_ptr<sim::printer::PrinterModel> m_printer;
    std::unique_ptr<sim::PtyLink> m_link;  // stops before the printer goes
};
