// Test fixture for the parallel transport: a temporary VELTRA_ROOT, a
// private mount namespace whose /dev holds the "/dev/parportN" names the
// test asks for, the simulated ports and program runner in place of the
// system's (the plug-in binds to this program's runtime, which holds the
// seam), and the plug-in loaded into this process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogSink.h"
#include "PHCodes.h"
#include "ParportSim.h"
#include "PluginHost.h"
#include "TempDir.h"

class ParallelTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Gives the ports /dev/parport<n> names (and only those), then loads the
    // plug-in.
    void StartPorts(const std::vector<int>& ports);
    // The printer CLASS/P on /dev/parport<device>.
    void Configure(const std::string& cls, const std::string& port, const std::string& device);
    void SetString(const std::string& path, const std::string& value);
    // KZ/P on /dev/parport0, opened as handle 1, with the first power report
    // in.
    void OpenPrinter();
    bool WaitPower(void* handle, uint32_t value, uint32_t ms = 3000);
    uint32_t LastPower(void* handle);
    bool LogWaitFor(const std::string& text, unsigned ms);
    // How often text occurs in the trace of the simulated ports.
    static size_t TraceCount(const std::string& text);

    std::unique_ptr<testsupport::CTempDir> m_root;
    std::unique_ptr<CLogSink> m_log;
    CPluginHost m_host;
    CEventLog& m_events = CEventLog::Instance();
};

// Handles as the daemon gives them.
inline void* Handle(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

// The lines of a simulated device.
inline ParportSim::Model Device(bool power, bool busy = false, bool offline = false, bool paperOut = false)
{
    ParportSim::Model m;
    m.power = power;
    m.busy = busy;
    m.offline = offline;
    m.paperOut = paperOut;
    return m;
}
