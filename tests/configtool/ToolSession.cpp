/*
 * Prepares a daemon's root for the tool, reads back what the service stored, and walks menu roads
 * in either of two modes. A scripted session only remembers root and arguments in Begin and starts
 * the tool anew for each Walk, while a terminal session keeps one tool running from Begin to End.
 * CToolServiceTest ties the parts together: OpenSession first, then StartService, and TearDown
 * ends the tool before it stops the daemon.
 */
#include "ToolSession.h"

#include <pugixml.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "ChildProcess.h"
#include "Files.h"
#include "ToolProcess.h"
#ifdef VELTRA_TEST_TMUX
#include "TmuxPane.h"
#endif

namespace tooltest {

bool PrepareToolRoot(const CDaemonHarness& harness, std::string* why)
{
    // A /tmp that is already there is fine; any other failure is passed on through why.
    if (mkdir(harness.Path("/tmp").c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "mkdir /tmp: " + std::string(strerror(errno));
        return false;
    }
    if (symlink(VELTRA_CLIENT_LIBRARY, harness.Path("/opt/norva/veltra/libVeltra.so").c_str()) != 0) {
        *why = "symlink libVeltra.so: " + std::string(strerror(errno));
        return false;
    }
    return true;
}

std::map<std::string, std::string> StoredPort(const CDaemonHarness& harness, const std::string& port)
{
    std::map<std::string, std::string> properties;
    pugi::xml_document document;
    if (!document.load_string(harness.ReadFile(harness.PropertiesPath()).c_str()))
        return properties;
    pugi::xml_node level = document.child("xmlroot");
    size_t at = 0;
    // Each part of the path goes one "type" element deeper: "KZ/WQTPRT001" finds the child with
    // value "KZ", then in it the one with value "WQTPRT001". A missing part leaves level null,
    // which ends the loop and gives an empty map.
    while (level && at <= port.size()) {
        const size_t slash = port.find('/', at);
        const std::string part = port.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        level = level.find_child_by_attribute("type", "value", part.c_str());
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (!level)
        return properties;
    for (pugi::xml_node p = level.child("property"); p; p = p.next_sibling("property"))
        properties[p.attribute("id").value()] = p.attribute("value").value();
    return properties;
}

std::string RunLog(const CDaemonHarness& harness)
{
    return Untimed(harness.ReadFile(harness.Path("/tmp/NRPortConfig_run.log")));
}

int PrintThroughLibrary(const std::string& root, const std::string& port, const std::string& text)
{
    // The default options apply, so a print that hangs is killed after 20 seconds and gives -1.
    RunOptions options;
    options.env = {"VELTRA_ROOT=" + root};
    return RunProgram(options, PRINT_APPLICATION, {port, text}).status;
}

std::string ModeName(CToolSession::Mode mode) { return mode == CToolSession::Mode::Scripted ? "Scripted" : "Terminal"; }

CToolSession::CToolSession(Mode mode) : m_mode(mode)
{
#ifdef VELTRA_TEST_TMUX
    if (m_mode == Mode::Terminal) {
        m_sockets = std::make_unique<testsupport::CTempDir>("tmux");
        m_pane = std::make_unique<CTmuxPane>(m_sockets->Path());
        // A pane that failed to start is dropped, and the null pointer is what Available reports
        // as no terminal.
        if (!m_pane->Start("sh"))
            m_pane.reset();
    }
#endif
}

CToolSession::~CToolSession() = default;

bool CToolSession::Available(std::string* why) const
{
    if (m_mode == Mode::Scripted || m_pane)
        return true;
    *why = "no terminal: tmux is not installed or did not start";
    return false;
}

bool CToolSession::Begin(const std::string& root, const std::vector<std::string>& args)
{
    m_root = root;
    m_args = args;
    if (m_mode == Mode::Scripted)
        return true;
#ifdef VELTRA_TEST_TMUX
    // The shell reads the arguments unquoted, so they must hold no blanks or special characters.
    // The typed text shows "EXIT=$?", which cannot be mistaken for the "EXIT=0" that End waits
    // for.
    std::string line = "clear; VELTRA_ROOT=" + root + " " + ToolPath();
    for (const std::string& a : args)
        line += " " + a;
    return m_pane && m_pane->Type(line + "; echo EXIT=$?") && m_pane->WaitFor("E. Exit");
#else
    return false;
#endif
}

bool CToolSession::Walk(const Road& road)
{
    if (m_mode == Mode::Scripted) {
        // Answers "1" and "2" become "1,2,E"; pauses add nothing, as the scripted tool does not
        // stop at them.
        std::string sequence;
        for (const Step& step : road)
            if (!step.pause)
                sequence += step.answer + ",";
        std::vector<std::string> args = m_args;
        args.insert(args.end(), {"--auto", sequence + "E", "0"});
        RunOptions options;
        options.env = {"VELTRA_ROOT=" + m_root};
        options.timeoutMs = 60000;
        const RunResult r = RunTool(options, args);
        m_status = r.status;
        m_screens = r.out;
        size_t at = 0;
        for (const Step& step : road) {
            // Each search starts behind the previous match, so a text expected twice must really
            // appear twice, and in the road's order.
            at = m_screens.find(step.next, at);
            if (at == std::string::npos)
                return false;
            at += step.next.size();
        }
        return true;
    }
#ifdef VELTRA_TEST_TMUX
    for (const Step& step : road) {
        // Type adds Enter itself, so a pause sends the bare key instead of an empty answer.
        const bool typed = step.pause ? m_pane && m_pane->Key("Enter") : m_pane && m_pane->Type(step.answer);
        // WaitFor looks at the whole current screen; a text already visible before the answer
        // would match at once, so a step needs one that is new.
        if (!typed || !m_pane->WaitFor(step.next))
            return false;
    }
    return true;
#else
    return false;
#endif
}

std::string CToolSession::Screens() const
{
#ifdef VELTRA_TEST_TMUX
    if (m_mode == Mode::Terminal && m_pane)
        return m_pane->Screen();
#endif
    return m_screens;
}

bool CToolSession::End()
{
#ifdef VELTRA_TEST_TMUX
    // The status comes from the echo that Begin put behind the tool on the same command line.
    if (m_mode == Mode::Terminal)
        return m_pane && m_pane->Type("e") && m_pane->WaitFor("EXIT=0");
#endif
    return true;
}

void CToolServiceTest::OpenSession()
{
    m_tool = std::make_unique<CToolSession>(GetParam());
    std::string why;
    // The skip returns from this function only and leaves m_harness null, which TearDown allows
    // for.
    if (!m_tool->Available(&why))
        GTEST_SKIP() << why;
    m_harness = std::make_unique<CDaemonHarness>();
}

void CToolServiceTest::StartService(const std::string& plugin, const std::string& ports,
                                    const std::vector<std::string>& toolArgs)
{
    // The plug-in is entered before the daemon starts, and the tool begins last, when there is a
    // service for it to reach.
    ASSERT_EQ(testsupport::RunProgram({VELTRA_INSTALL, plugin}, {"VELTRA_ROOT=" + m_harness->Root()}, nullptr), 0);
    std::string why;
    ASSERT_TRUE(PrepareToolRoot(*m_harness, &why)) << why;
    m_harness->WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                               StringProperty("PH_TCP_COMMUNICATION", "Disable") + ports + "</xmlroot>\n");
    ASSERT_TRUE(m_harness->StartLogService());
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
    ASSERT_TRUE(m_tool->Begin(m_harness->Root(), toolArgs)) << m_tool->Screens();
}

void CToolServiceTest::TearDown()
{
    // A positive Pid means the daemon was started; a skipped test or one that failed earlier has
    // no session to end here.
    if (m_tool && m_harness && m_harness->Pid() > 0) {
        EXPECT_TRUE(m_tool->End()) << m_tool->Screens();
    }
    // The tool's terminal goes before the service and the root it works on.
    m_tool.reset();
    if (m_harness && m_harness->Pid() > 0) {
        EXPECT_EQ(m_harness->Stop(), 0) << m_harness->Output();
    }
    m_harness.reset();
}

} // namespace tooltest
