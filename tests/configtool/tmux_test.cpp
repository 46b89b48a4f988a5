// NRPortConfig in a real terminal: the binary runs in a tmux pane, the test
// types into it (send-keys) and reads the screen (capture-pane). Each test
// has a tmux server of its own on a socket of its own, killed at the end;
// every wait for the screen is bounded.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <string>

#include "Files.h"
#include "TempDir.h"
#include "TmuxPane.h"
#include "ToolProcess.h"

namespace {

// Each test follows one pattern: start the pane, wait for a text that only the next screen holds,
// then type. Typing before the wait would race with the tool's drawing.
class TmuxTest : public ::testing::Test {
protected:
    // The run log is read back from /tmp under this root, and the pane was given the /tmux path
    // when it was constructed, so both directories have to exist before Start.
    void SetUp() override { m_root.MakeDirectories({"/tmp", "/tmux"}); }

    // Runs the shell command line in the pane.
    void Start(const std::string& commands)
    {
        // The export covers every command in the line, so a line that runs the tool twice uses the
        // same root both times. A failed assertion here only leaves this helper; the test body
        // goes on to its next wait.
        ASSERT_TRUE(m_pane.Start("export VELTRA_ROOT=" + m_root.Path() + "; " + commands));
    }
    // The tool with its arguments; the pane prints its exit status.
    void StartTool(const std::string& args = "")
    {
        // A semicolon rather than && prints the status after a failed run too; the end-of-input
        // test waits for EXIT=1.
        Start(tooltest::ToolPath() + " " + args + "; echo EXIT=$?");
    }

    std::string Screen() { return m_pane.Screen(); }
    bool WaitFor(const std::string& text) { return m_pane.WaitFor(text); }
    void Type(const std::string& keys) { ASSERT_TRUE(m_pane.Type(keys)); }

    // Times in the log read back as the letter T, so whole log texts can be compared. Read it
    // after EXIT= has appeared, when the tool has finished writing.
    std::string RunLog() const
    {
        return tooltest::Untimed(testsupport::ReadFile(m_root.Path() + "/tmp/NRPortConfig_run.log"));
    }

    // Declared before the pane, whose initializer uses this path; destruction runs in reverse, so
    // the pane goes before its directory.
    testsupport::CTempDir m_root{"tmux"};
    tooltest::CTmuxPane m_pane{m_root.Path() + "/tmux"};
};

// Found at position 0, this also proves that no message stands above the title.
const std::string kMain =
    "Norva Port Configuration Tool\n\nPlease choose one of the following options:\n1. Add new port\n"
    "2. Configure existing port\n3. Delete existing port\nE. Exit\n";

} // namespace

TEST_F(TmuxTest, MenusAndTheirKeys)
{
    StartTool();
    ASSERT_TRUE(WaitFor("E. Exit")) << Screen();
    EXPECT_EQ(Screen().find(kMain), 0u) << Screen();

    Type("2");
    // The capitals matter: the main menu already shows "Configure existing port", which must not
    // satisfy this wait.
    ASSERT_TRUE(WaitFor("Configure Existing Port")) << Screen();
    // No client library in this root: the screen says so above the title.
    EXPECT_EQ(Screen().find("Could not connect to Veltra\nThe client library could not be loaded: " + m_root.Path() +
                            "/opt/norva/veltra/libVeltra.so"),
              0u)
        << Screen();
    // With no library there are no ports, so Back follows the prompt directly, without a numbered
    // entry.
    EXPECT_NE(Screen().find("\n\nConfigure Existing Port\n\nPlease choose one of the existing ports:\nB. Back\nE. Exit\n"),
              std::string::npos)
        << Screen();

    Type("9");
    ASSERT_TRUE(WaitFor("Invalid Input: 9")) << Screen();
    Type("c");  // no menu of this tool continues
    ASSERT_TRUE(WaitFor("Invalid Input: c")) << Screen();
    Type("b");
    ASSERT_TRUE(WaitFor("3. Delete existing port")) << Screen();
    EXPECT_EQ(Screen().find(kMain), 0u) << Screen();
    Type("e");
    ASSERT_TRUE(WaitFor("EXIT=0")) << Screen();

    // An interactive run logs every screen and key, and no summary.
    const auto warnings = [this](int step) {
        // The step is the number of answers taken so far: 2, 9, c, b and e give steps 1 to 5. The
        // port menu is drawn at steps 1, 2 and 3, and each drawing logs the warnings again.
        const std::string at = "T - [" + std::to_string(step) + "] - ";
        return at + "<Warning> Could not connect to veltrad\n" + at +
               "<Warning> The client library could not be loaded: " + m_root.Path() +
               "/opt/norva/veltra/libVeltra.so: cannot open shared object file: No such file or directory\n";
    };
    EXPECT_EQ(RunLog(), "T - [0] - ||  NRPortConfig  [Static Mode]  Version:1.0.2.1 1  ||\n"
                        "T - [0] - <Menu>    Norva Port Configuration Tool:3.1\n"
                        "\n"
                        "T - [1] - <Select>  Configure existing port:3.1.2\n" +
                            warnings(1) +
                            "T - [1] - <Menu>    Configure Existing Port:3.3\n"
                            "\n" +
                            warnings(2) +
                            "T - [2] - <Error>   Invalid Input: 9\n"
                            "T - [2] - <Menu>    Configure Existing Port:3.3\n"
                            "\n"
                            "T - [3] - <Continue>\n" +
                            warnings(3) +
                            "T - [3] - <Error>   Invalid Input: c\n"
                            "T - [3] - <Menu>    Configure Existing Port:3.3\n"
                            "\n"
                            "T - [4] - <Back>\n"
                            "T - [4] - <Menu>    Norva Port Configuration Tool:3.1\n"
                            "\n"
                            "T - [5] - <Exit>\n"
                            "\n"
                            "\n\n");
}

TEST_F(TmuxTest, HelpAndVersion)
{
    Start(tooltest::ToolPath() + " --help; echo EXIT=$?; " + tooltest::ToolPath() + " -v; echo EXIT=$?");
    // EXIT=0 alone would already match after the help run; with the version text before it, the
    // second command has ended too.
    ASSERT_TRUE(WaitFor("1.0.2.1 1\nEXIT=0")) << Screen();
    const std::string screen = Screen();
    EXPECT_NE(screen.find("NRPortConfig - A port configuration tool for Veltra/Q+\n\nUsage:\n"
                          "  NRPortConfig [OPTIONS...]\n"),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Note: The Veltra daemon/service must be started before this tool can be used.\nEXIT=0\n"),
              std::string::npos)
        << screen;
}

TEST_F(TmuxTest, TypedAnswerBeatsTheScriptedWait)
{
    // A wait of 40 polls at 250 ms leaves about ten seconds to type before the scripted 1 is
    // taken.
    StartTool("--auto 1:40,B,E 0");
    ASSERT_TRUE(WaitFor("E. Exit")) << Screen();
    Type("2");
    // The typed answer takes the road; the script goes on from there.
    ASSERT_TRUE(WaitFor("EXIT=0")) << Screen();
    const std::string log = RunLog();
    // The typed 2 used up the place of the scripted 1, so B is the next scripted answer; a
    // scripted 1 would have selected the first item instead.
    EXPECT_NE(log.find("T - [1|B:0] - <Select>  Configure existing port:3.1.2\n"), std::string::npos) << log;
    EXPECT_NE(log.find("T - [2|E:0] - <Back>\n"), std::string::npos) << log;
    // The missing library is logged as a warning, which does not fail a scripted run.
    EXPECT_NE(log.find("T - [3] - <Pass> - All operations were executed successfully - <Pass>\n"), std::string::npos)
        << log;
}

TEST_F(TmuxTest, EndOfInputAtTheKeyboardEndsTheRun)
{
    StartTool();
    ASSERT_TRUE(WaitFor("E. Exit")) << Screen();
    // Ctrl-D on an empty line makes the terminal report end of file; the log still shows step 0
    // because no answer was taken.
    ASSERT_TRUE(m_pane.Key("C-d"));
    ASSERT_TRUE(WaitFor("EXIT=1")) << Screen();
    EXPECT_NE(RunLog().find("T - [0] - <Error>   Standard input ended before an answer was given\n"), std::string::npos)
        << RunLog();
}

TEST_F(TmuxTest, LongAnswerLeavesTheMenuOnTheScreen)
{
    StartTool();
    ASSERT_TRUE(WaitFor("E. Exit")) << Screen();
    // Kept below the 4096 bytes that a Linux terminal accepts for one line, so the whole word
    // reaches the tool.
    Type(std::string(3500, 'x'));
    ASSERT_TRUE(WaitFor("Invalid Input: " + std::string(32, 'x') + "...\n")) << Screen();
    // The echoed word fills many rows, so the menu is back at the top only if the redraw cleared
    // them.
    EXPECT_EQ(Screen().find(kMain), 0u) << Screen();
    Type("e");
    ASSERT_TRUE(WaitFor("EXIT=0")) << Screen();
}

TEST_F(TmuxTest, NamedPipeAtTheRunLogDoesNotHoldTheToolUp)
{
    const std::string log = m_root.Path() + "/tmp/NRPortConfig_run.log";
    // Opening a pipe for writing normally blocks until a reader comes, and none does here, so a
    // tool that waited would never draw its menu. The pipe must exist before the tool starts.
    ASSERT_EQ(mkfifo(log.c_str(), 0666), 0);
    StartTool();
    ASSERT_TRUE(WaitFor("E. Exit")) << Screen();
    EXPECT_EQ(Screen().find(kMain), 0u) << Screen();
    Type("e");
    ASSERT_TRUE(WaitFor("EXIT=0")) << Screen();
}
