// NRPortConfig against the real daemon: the serial transport's sandbox (a
// pty line named /dev/ttyS7 and a free /dev/ttyS6 in a private mount
// namespace), the client library at its installed place below the root, the
// daemon started with no ports. The tool runs as a process of its own, in
// scripted mode or in a tmux pane; what it did is checked in the service's
// stored properties.
#pragma once

#include <map>
#include <string>

#include "SerialDaemonTest.h"

class ToolDaemonTest : public SerialDaemonTest {
protected:
    void SetUp() override;

    struct ToolRun {
        int status = -1;
        std::string screens;  // everything written to standard output
        std::string log;      // the run log of this run, times as "T"
    };
    // NRPortConfig --auto sequence 0, standard input a silent pipe.
    ToolRun Scripted(const std::string& sequence);

    // The properties stored for a port ("KZ/WQTPRT001"): id to value; empty
    // when the port is not stored.
    std::map<std::string, std::string> Stored(const std::string& port) const;
    // An application prints text on the port through libVeltra (a process of
    // its own); the device on the pty receives it whole.
    void Print(const std::string& port, const std::string& text);
    std::string RunLogPath() const { return m_harness->Path("/tmp/NRPortConfig_run.log"); }
};
