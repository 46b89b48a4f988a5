// Test fixture for the serial transport: a temporary VELTRA_ROOT, a private
// mount namespace where pty slaves carry /dev/ttyS names, the plug-in loaded
// into this process, and the simulated devices at the pty masters.
#pragma once

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LogSink.h"
#include "ModemLines.h"
#include "PHCodes.h"
#include "PluginHost.h"
#include "PtyDevice.h"
#include "SerialSandbox.h"
#include "TempDir.h"

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates pty lines named /dev/ttyS<index> and a driver file listing
    // lines 0 .. driverLines-1 with UARTs at the given indices; then loads
    // the plug-in. Call once per test.
    void StartLines(const std::vector<int>& indices, uint32_t driverLines = 0,
                    const std::set<uint32_t>& uarts = {});
    CPtyDevice& Pty(int index) { return *m_ptys.at(index); }
    CSimSerialDevice& Device(int index) { return *m_devices.at(index); }
    std::string TtyName(int index) const { return "/dev/ttyS" + std::to_string(index); }

    // Registers line `index` with the modem-line layer (DSR, CTS inputs); its
    // output queue is what the device has not read yet.
    void UseModemLines(int index, uint32_t inputs);

    // Properties of CLASS/PORT for a serial port on /dev/ttyS<index>; the
    // numbers are written only where given.
    struct Settings {
        int baud = -1, byteSize = -1, stopBits = -1, parity = -1, flow = -1, timeout = -1;
    };
    void Configure(const std::string& cls, const std::string& port, int index, const Settings& s);
    void SetNumber(const std::string& path, uint32_t value);
    void SetString(const std::string& path, const std::string& value);
    bool GetNumber(const std::string& path, uint32_t* value);
    std::string GetString(const std::string& path);

    // The printer KZ/P (handle 1) and, with display, the display WY/P
    // (handle 2) on /dev/ttyS7, opened.
    void OpenLine(const Settings& printer, bool display = true);
    // Open with the checks every test needs.
    void MustOpen(void* handle, const std::string& name);
    void MustClose(void* handle);
    // Waits until the handle's last power report carries value.
    bool WaitPower(void* handle, uint32_t value, uint32_t ms = 2000);
    // Waits (bounded) until the host's output waits in the pty, unread by the
    // device: a write is under way.
    bool WaitPending(int index);
    // The pty line settings as the host left them.
    termios LineSettings(int index);
    // Descriptors of this process open on line `index`.
    int OpenDescriptors(int index);
    int ThreadCount();
    // Waits up to a second for the process to have count threads (a thread
    // that signalled its end may still be leaving).
    bool WaitThreadCount(int count);

    // Waits up to ms for a log record whose text holds text.
    bool LogWaitFor(const std::string& text, unsigned ms);
    // Level of the first record holding text, or -1 when there is none.
    int LogLevelOf(const std::string& text);

    std::unique_ptr<testsupport::CTempDir> m_root;
    std::unique_ptr<CLogSink> m_log;
    CPluginHost m_host;
    CEventLog& m_events = CEventLog::Instance();
    std::map<int, std::unique_ptr<CPtyDevice>> m_ptys;
    std::map<int, std::unique_ptr<CSimSerialDevice>> m_devices;
    bool m_modem = false;
};

// Handles as the daemon gives them.
inline void* Handle(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }
