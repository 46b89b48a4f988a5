// NRPortConfig against a daemon a test runs (tests/harness): the root made
// ready for the tool, the ports the service stored, and an administrator
// who walks roads through the menus, either as scripted runs of the tool or
// typing into one session of it in a terminal under tmux. The same roads
// and checks then serve both ways of running the tool.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"
#include "TempDir.h"

namespace tooltest {

class CTmuxPane;

// The client library where the tool loads it below the root, and /tmp for
// the tool's run log; false with the reason.
bool PrepareToolRoot(const CDaemonHarness& harness, std::string* why);

// The properties the service stored for a port ("KZ/WQTPRT001"): id to
// value; empty when the port is not stored.
std::map<std::string, std::string> StoredPort(const CDaemonHarness& harness, const std::string& port);

// The run log of the tool below the root, times as "T".
std::string RunLog(const CDaemonHarness& harness);

// An application's job through libVeltra, in a process of its own against
// the service of root: opens the port, locks it, writes text, unlocks and
// closes it. 0 when every call succeeded and all of text was written.
int PrintThroughLibrary(const std::string& root, const std::string& port, const std::string& text);

// One answer, and a text the screen that follows it shows. A pause is the
// Enter key a terminal needs to go on past a debug pause of the tool; a
// scripted run does not stop there, so only its text is looked for.
struct Step {
    std::string answer;
    std::string next;
    bool pause = false;
};
inline Step Pause(const std::string& next) { return {"", next, true}; }
using Road = std::vector<Step>;

class CToolSession {
public:
    enum class Mode { Scripted, Terminal };

    // A terminal starts here, with a shell: before a sandbox of the test
    // replaces /dev.
    explicit CToolSession(Mode mode);
    ~CToolSession();
    CToolSession(const CToolSession&) = delete;
    CToolSession& operator=(const CToolSession&) = delete;

    Mode GetMode() const { return m_mode; }
    // False when the mode cannot run here (no tmux), with the reason.
    bool Available(std::string* why) const;

    // The tool runs against root, with args before any scripted answers; in
    // a terminal it starts now and shows its main menu.
    bool Begin(const std::string& root, const std::vector<std::string>& args = {});
    // Walks a road from the main menu. Scripted: one run of the tool whose
    // answers are the road's and then E, each text found in order on the
    // screens it wrote. Terminal: each answer typed, then its text awaited
    // on the screen (bounded). True when every text was seen.
    bool Walk(const Road& road);
    // What the tool showed: every screen of the last scripted run, or the
    // terminal's screen now.
    std::string Screens() const;
    // Exit status of the last scripted run; -1 in a terminal.
    int Status() const { return m_status; }
    // Ends a terminal session with E; true when the tool ended with status 0.
    bool End();

private:
    Mode m_mode;
    std::string m_root;
    std::vector<std::string> m_args;
    std::string m_screens;
    int m_status = -1;
    std::unique_ptr<testsupport::CTempDir> m_sockets;
    std::unique_ptr<CTmuxPane> m_pane;
};

// For a parameterised test: the name of the mode.
std::string ModeName(CToolSession::Mode mode);

// A test of the tool against the daemon with one transport, run once
// scripted and once in a terminal (TOOL_SESSION_MODES).
class CToolServiceTest : public testing::TestWithParam<CToolSession::Mode> {
protected:
    // The session of the test's mode (a terminal starts now, before a
    // sandbox replaces /dev) and the daemon's root; skips the test when the
    // mode cannot run here.
    void OpenSession();
    // The plug-in entered into the configuration by its Install entry
    // point, the root made ready for the tool, the log service and the
    // daemon started with the raw XML of ports (and TCP off), then the tool.
    void StartService(const std::string& plugin, const std::string& ports = std::string(),
                      const std::vector<std::string>& toolArgs = {});
    void TearDown() override;

    std::map<std::string, std::string> Stored(const std::string& port) const { return StoredPort(*m_harness, port); }
    // An application prints text on the port; 0 when it did (see
    // PrintThroughLibrary).
    int PrintOn(const std::string& port, const std::string& text) const
    {
        return PrintThroughLibrary(m_harness->Root(), port, text);
    }

    std::unique_ptr<CToolSession> m_tool;
    std::unique_ptr<CDaemonHarness> m_harness;
};

} // namespace tooltest

#define TOOL_SESSION_MODES(fixture)                                                                            \
    INSTANTIATE_TEST_SUITE_P(                                                                                 \
        Modes, fixture, testing::Values(tooltest::CToolSession::Mode::Scripted, tooltest::CToolSession::Mode::Terminal), \
        [](const testing::TestParamInfo<tooltest::CToolSession::Mode>& info) { return tooltest::ModeName(info.param); })
