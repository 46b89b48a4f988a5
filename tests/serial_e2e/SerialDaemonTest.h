// The serial transport inside the real daemon: a temporary root where the
// component was entered into the configuration by its own Install entry
// point, a pty line named /dev/ttyS7 in a private mount namespace that the
// daemon (started afterwards) shares, and a simulated device at the master.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "PHCodes.h"
#include "PtyDevice.h"

class SerialDaemonTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Properties: the service without TCP, and the given raw XML of ports.
    std::string Properties(const std::string& ports) const;
    // A serial port of class cls on /dev/ttyS7 with XON/XOFF and a short pace.
    static std::string SerialPort(const std::string& cls, const std::string& port);


    std::unique_ptr<CDaemonHarness> m_harness;
    CPtyDevice m_pty;
    std::unique_ptr<CSimSerialDevice> m_device;
};
