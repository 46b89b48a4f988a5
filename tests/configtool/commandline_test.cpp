// NRPortConfig's command line, its scripted runs and its run log, with the
// real binary in a temporary VELTRA_ROOT (no service running: the menus
// used here need none).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TermLog.h"
#include "ToolProcess.h"

using tooltest::RunOptions;
using tooltest::RunResult;

namespace {

// The tests compare standard output with this text byte for byte, so a change to the tool's help,
// even to its last line feed, has to be made here too.
const std::string kUsage =
    "NRPortConfig - A port configuration tool for Veltra/Q+\n\nUsage:\n  NRPortConfig [OPTIONS...]\n\nOptions:\n"
    "  -h, --help                Displays help information (this menu)\n"
    "  -v, --version             NRPortConfig version\n\n"
    "Note: The Veltra daemon/service must be started before this tool can be used.\n";
// The text ends in an empty line. The tests with plain file output expect it exactly, with one
// more line feed behind it; the others only search for it, because more may stand around it there.
const std::string kMainScreen =
    "Norva Port Configuration Tool\n\nPlease choose one of the following options:\n1. Add new port\n"
    "2. Configure existing port\n3. Delete existing port\nE. Exit\n\n";

// Gives each test its own root directory and runs the tool against it. GoogleTest builds a new
// fixture object per test, so a log, link or pipe set up in one test is not met by the next.
class CommandLineTest : public ::testing::Test {
protected:
    // The run log's directory has to exist before the test body starts, since several tests put a
    // file, link or pipe at the log's name before the tool has run.
    void SetUp() override { m_root.MakeDirectories({"/tmp"}); }

    // The options come in by value, so the added variable stays with this one run. A caller that
    // uses the same options in a loop does not pile up VELTRA_ROOT entries.
    RunResult Tool(const std::vector<std::string>& args, RunOptions options = RunOptions())
    {
        options.env.push_back("VELTRA_ROOT=" + m_root.Path());
        return tooltest::RunTool(options, args);
    }
    std::string LogPath() const { return m_root.Path() + "/tmp/NRPortConfig_run.log"; }
    // Expected texts must be written as Untimed returns them, with lines that begin "T - ", and
    // not as the file itself holds them.
    std::string Log() const { return tooltest::Untimed(testsupport::ReadFile(LogPath())); }

    testsupport::CTempDir m_root{"nrpc"};
};

} // namespace

TEST_F(CommandLineTest, HelpAndVersionArePrintedOnceEachInTheirOrder)
{
    const std::string version = "1.0.2.1 1\n";
    // An option counts once, whether short or long, and its first appearance sets the order:
    // --version --help -v -h prints the version, then the usage. -d adds nothing to the output.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-h", "-h", "-v"}, kUsage + version},
        {{"--version", "--help", "-v", "-h"}, version + kUsage},
        {{"-d", "--version"}, version},
    };
    for (const auto& c : cases) {
        const RunResult r = Tool(c.first);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.second);
    }
    // Nothing in this test creates the log, so a file at that name could only come from one of the
    // runs above.
    EXPECT_FALSE(testsupport::FileExists(LogPath()));
}

TEST_F(CommandLineTest, InvalidArgumentsArePrintedAndNothingRuns)
{
    // Once --auto cannot be used, its sequence and what follows are reported one by one, a line
    // each. Valid options still take effect: --lang -v reports --lang and then prints the version.
    // The escape byte in the last argument of the -h case must come out as a question mark, or
    // printing the message would clear the user's terminal.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--auto", "1,2", "x"}, "Invalid argument: --auto\nInvalid argument: 1,2\nInvalid argument: x\n"},
        {{"--auto", "1,2"}, "Invalid argument: --auto\nInvalid argument: 1,2\n"},
        {{"--auto", "1,2", "-5"}, "Invalid argument: --auto\nInvalid argument: 1,2\nInvalid argument: -5\n"},
        {{"--auto", "-1", "0"}, "Invalid argument: --auto\nInvalid argument: -1\nInvalid argument: 0\n"},
        {{"--mode"}, "Invalid argument: --mode\n"},
        {{"--lang", "-v"}, "Invalid argument: --lang\n1.0.2.1 1\n"},
        {{"-h", "extra\x1b[2J"}, kUsage + "Invalid argument: extra?[2J\n"},
        // A wait beyond an hour (14400 polls), or below nothing, is no wait.
        {{"--auto", "2:999999999999,E", "0"},
         "Invalid argument: --auto\nInvalid argument: 2:999999999999,E\nInvalid argument: 0\n"},
        {{"--auto", "2:14401,E", "0"}, "Invalid argument: --auto\nInvalid argument: 2:14401,E\nInvalid argument: 0\n"},
        {{"--auto", "2:-1", "0"}, "Invalid argument: --auto\nInvalid argument: 2:-1\nInvalid argument: 0\n"},
        {{"--auto", "1,2:3:-4", "0"}, "Invalid argument: --auto\nInvalid argument: 1,2:3:-4\nInvalid argument: 0\n"},
    };
    for (const auto& c : cases) {
        RunOptions options;
        // Bounds a run that takes a bad wait for a good one: 14401 polls would otherwise hold the
        // test for about an hour.
        options.timeoutMs = 5000;
        const RunResult r = Tool(c.first, options);
        // A mistyped command line is a failure, not a success.
        EXPECT_EQ(r.status, 2) << c.second;
        EXPECT_EQ(r.out, c.second);
    }
    EXPECT_FALSE(testsupport::FileExists(LogPath()));
}

TEST_F(CommandLineTest, ScriptedExitRunLogAndLastScreen)
{
    RunOptions options;
    // Both runs below write to the same file, and each must leave exactly one screen, so nothing
    // of the first run may remain after the second.
    options.output = RunOptions::Output::File;
    options.outputFile = m_root.Path() + "/out.txt";
    // The second command line adds a language, a mode and another last number, yet both must give
    // the same screen and the same log.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--auto", "E", "0"},
          std::vector<std::string>{"--lang", "ja_JP", "--mode", "x", "--auto", "E", "5"}}) {
        // The tool appends to its log, so without emptying it the second comparison would meet the
        // text of both runs.
        testsupport::WriteFile(LogPath(), "");
        const RunResult r = Tool(args, options);
        EXPECT_EQ(r.status, 0);
        // A file as standard output holds the last screen and the final
        // line feed.
        EXPECT_EQ(r.out, kMainScreen + "\n");
        // The brackets hold the number of answers taken, then the next answer and its wait.
        // [0|E:0] means none taken and E next with no wait; after E nothing is left, so only [1]
        // remains. The Info line numbers the answers from 0, and the Options line gives the
        // answers themselves.
        EXPECT_EQ(Log(), "T - [0] - ||  NRPortConfig  [Static Mode]  Version:1.0.2.1 1  ||\n"
                         "T - [0] - <CmdArg>  Progression - E\n"
                         "T - [0|E:0] - <Info>    0|\n"
                         "T - [0|E:0] - <Options> E|\n"
                         "T - [0|E:0] - <Wait>    0|\n"
                         "T - [0|E:0] - <Menu>    Norva Port Configuration Tool:3.1\n"
                         "\n"
                         "T - [1] - <Exit>\n"
                         "\n"
                         "T - [1] - <Pass> - All operations were executed successfully - <Pass>\n"
                         "\n\n");
    }
}

TEST_F(CommandLineTest, ScriptedRunsEndWithTheirSummary)
{
    struct Case {
        std::string sequence;
        int status;
        std::vector<std::string> lines;  // each a line of the run log
        std::optional<std::string> typed = std::nullopt;  // standard input: these bytes, then its end; none: a silent pipe
    };
    const std::string pass = "<Pass> - All operations were executed successfully - <Pass>";
    const std::string fail = "<Fail> - An error was encountered - <Fail>";
    // For 2,B,E the counter goes from 0 to 1 at the submenu, to 2 on the way back and to 3 at the
    // exit. A run fails with status 1 both when answers remain after the exit (E,1) and when they
    // run out before it (2). 1:14400,E uses the longest wait accepted, an hour at four polls a
    // second, and the typed line is what lets it end early.
    const std::vector<Case> cases = {
        {"2,B,E", 0, {"T - [1|B:0] - <Select>  Configure existing port:3.1.2",
                      "T - [1|B:0] - <Warning> Could not connect to veltrad",
                      "T - [1|B:0] - <Menu>    Configure Existing Port:3.3", "T - [2|E:0] - <Back>",
                      "T - [3] - <Exit>", "T - [3] - " + pass}},
        {"E,1", 1, {"T - [1|1:0] - <Error>   Too many option progressions were specified (this may also signify a "
                    "fatal error)",
                    "T - [1|1:0] - " + fail}},
        {"2", 1, {"T - [1] - <Error>   No option progression is left for this menu", "T - [1] - " + fail}},
        {"9:1", 1, {"T - [1] - <Error>   Invalid Input: 9", "T - [1] - " + fail}},
        {"1:14400,E", 0, {"T - [0|1:14400] - <Info>    0|1|", "T - [2] - " + pass}, "1\n"},
        // An empty answer is no answer: the run fails at once, standard
        // input open or at its end.
        {",,,E", 1, {"T - [0|:0] - <Error>   An empty answer cannot be taken here", "T - [0|:0] - " + fail}},
        {",,,E", 1, {"T - [0|:0] - <Error>   An empty answer cannot be taken here", "T - [0|:0] - " + fail}, ""},
        {"2,,E", 1, {"T - [1|:0] - <Error>   An empty answer cannot be taken here", "T - [1|:0] - " + fail}, ""},
    };
    for (const Case& c : cases) {
        // The sequence ,,,E occurs twice, so the typed text is needed to tell which case failed.
        SCOPED_TRACE(c.sequence + (c.typed ? " typed \"" + *c.typed + "\"" : std::string()));
        testsupport::WriteFile(LogPath(), "");
        RunOptions options;
        // This asks whether a text was given, not whether it is empty. An empty one means input
        // that ends at once, which differs from a pipe that stays silent.
        if (c.typed) {
            options.input = RunOptions::Input::Bytes;
            options.bytes = *c.typed;
        }
        const RunResult r = Tool({"--auto", c.sequence, "0"}, options);
        EXPECT_EQ(r.status, c.status);
        // Shows that typed input cuts the hour's wait short and that an empty answer fails without
        // waiting for anybody.
        EXPECT_LT(r.seconds, 10.0);
        // The added line feed lets the first line of the log match as well. With one on both
        // sides, only whole lines count; their order is not checked.
        const std::string log = "\n" + Log();
        for (const std::string& line : c.lines)
            EXPECT_NE(log.find("\n" + line + "\n"), std::string::npos) << line << "\nin\n" << log;
    }
}

// Calls the parser directly in this process, without a fixture or a run of the tool.
TEST(Progression, AnswersAndWaits)
{
    struct Case {
        std::string sequence;
        std::vector<std::string> answers;
        std::vector<int32_t> waits;
    };
    // Commas part the answers and colons the waits. An answer without a wait gets 0, and a comma
    // at the end or an empty sequence still yields an empty answer. The two lists can differ in
    // length: 1:2:3 is one answer with waits 2 and 3. A number too large stops at 2147483647. A
    // negative wait is kept here, though the command line refuses it.
    const std::vector<Case> cases = {
        {"1,3:4,2", {"1", "3", "2"}, {0, 4, 0}},
        {"1:25", {"1"}, {25}},
        {"1,", {"1", ""}, {0, 0}},
        {"1:2:3", {"1"}, {2, 3}},
        {":5", {""}, {5}},
        {"", {""}, {0}},
        {"Y:-3,127.0.0.10", {"Y", "127.0.0.10"}, {-3, 0}},
        {"1:99999999999999999999", {"1"}, {2147483647}},
    };
    for (const Case& c : cases) {
        // The results land in static lists shared by all cases, so each call has to replace what
        // the one before left there.
        TermLog::BuildProgression(c.sequence);
        EXPECT_EQ(TermLogData::m_optionProgression, c.answers) << c.sequence;
        EXPECT_EQ(TermLogData::m_optionProgression_Wait, c.waits) << c.sequence;
    }
}

TEST_F(CommandLineTest, RunLogIsAppendedToAndNeverTakenFromSomebodyElse)
{
    // Created for this user only, then appended to run after run.
    ASSERT_EQ(Tool({"--auto", "E", "0"}).status, 0);
    ASSERT_EQ(Tool({"--auto", "E", "0"}).status, 0);
    struct stat st {};
    ASSERT_EQ(stat(LogPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    size_t intros = 0;
    const std::string log = Log();
    // Each run writes one introduction with this mark, so the marks count the runs. A log that was
    // truncated at opening would show one instead of two.
    for (size_t at = log.find("[Static Mode]"); at != std::string::npos; at = log.find("[Static Mode]", at + 1))
        ++intros;
    EXPECT_EQ(intros, 2u);

    // A link or somebody else's file at the name is left alone, and the run
    // goes on without a run log.
    const std::string victim = m_root.Path() + "/victim";
    struct Case {
        const char* what;
        std::function<bool()> plant;  // false: cannot be set up here
    };
    // The lambdas hold victim by reference and run only in the loop below, while it still exists.
    // A hard link is a plain file of the user's own, so its link count is what gives it away.
    const std::vector<Case> cases = {
        {"symbolic link", [&] { return symlink(victim.c_str(), LogPath().c_str()) == 0; }},
        {"dangling symbolic link", [&] {
             // The loop has just written the target; removing it leaves a link to nothing. Opening
             // the log for creation through that link would bring the target back.
             unlink(victim.c_str());
             return symlink(victim.c_str(), LogPath().c_str()) == 0;
         }},
        {"hard link", [&] { return link(victim.c_str(), LogPath().c_str()) == 0; }},
        {"file of another user", [&] {
             // Giving a file away takes root's rights. Without them chown fails and the loop skips
             // the case.
             testsupport::WriteFile(LogPath(), "theirs\n");
             return chown(LogPath().c_str(), 65534, 65534) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last case's entry goes first: symlink and link fail on a name in use, and writing
        // through a leftover link would change the victim. Unlinking removes only the name, never
        // the link's target.
        unlink(LogPath().c_str());
        testsupport::WriteFile(victim, "precious\n");
        if (!c.plant()) {
            std::cout << "skipped (needs root): " << c.what << "\n";
            continue;
        }
        // Reads through a link where there is one, so the later comparison also covers the file
        // behind it.
        const std::string before = testsupport::ReadFile(LogPath());
        const RunResult r = Tool({"--auto", "E", "0"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(kMainScreen), std::string::npos);
        EXPECT_EQ(testsupport::ReadFile(LogPath()), before);
        // The name is turned into a string because comparing two char pointers would compare
        // addresses. For the dangling link the proof is that no target was created.
        if (std::string(c.what) == "dangling symbolic link") {
            EXPECT_FALSE(testsupport::FileExists(victim));
        } else {
            EXPECT_EQ(testsupport::ReadFile(victim), "precious\n");
        }
    }
}

TEST_F(CommandLineTest, StandardOutputOpenedForAppendingKeepsWhatItHeld)
{
    const std::string file = m_root.Path() + "/out.txt";
    testsupport::WriteFile(file, "earlier run\n");
    RunOptions options;
    options.output = RunOptions::Output::AppendFile;
    options.outputFile = file;
    const RunResult r = Tool({"--auto", "2,B,E", "0"}, options);
    EXPECT_EQ(r.status, 0);
    // Position 0 means the output starts this way: the earlier text is intact, and the sequences
    // that home the cursor and clear the screen follow directly.
    EXPECT_EQ(r.out.find("earlier run\n\x1b[1;1H\x1b[2J"), 0u);
    // Every screen is there, one after another.
    size_t screens = 0;
    // Each screen opens with this sequence of home, clear line and clear below. The answers 2,B,E
    // pass the main menu, the configure menu and the main menu again, which makes three.
    for (size_t at = r.out.find("\x1b[1;1H\x1b[K\x1b[J"); at != std::string::npos;
         at = r.out.find("\x1b[1;1H\x1b[K\x1b[J", at + 1))
        ++screens;
    EXPECT_EQ(screens, 3u);
}

TEST_F(CommandLineTest, RunLogThatIsNoPlainFileDoesNotHoldTheRunUp)
{
    // A named pipe at the name (nobody reading it, or somebody reading it)
    // and a directory: the run goes on at once without a run log, and
    // nothing is written into the pipe.
    struct Case {
        const char* what;
        std::function<bool()> plant;
        bool reader = false;
    };
    // Opening a pipe for writing blocks while nobody reads it. With a reader the open would
    // succeed, so there the tool has to notice the kind of file itself.
    const std::vector<Case> cases = {
        {"named pipe", [&] { return mkfifo(LogPath().c_str(), 0666) == 0; }},
        {"named pipe with a reader", [&] { return mkfifo(LogPath().c_str(), 0600) == 0; }, true},
        {"directory", [&] { return mkdir(LogPath().c_str(), 0700) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One of the two calls removes the last case's entry: unlink takes pipes, rmdir takes the
        // directory. The other fails, and that is ignored.
        unlink(LogPath().c_str());
        rmdir(LogPath().c_str());
        ASSERT_TRUE(c.plant());
        // Without O_NONBLOCK this open would itself wait for a writer. The end has to be open
        // before the tool starts and stay open, so that bytes written would be there to read.
        const int reader = c.reader ? open(LogPath().c_str(), O_RDONLY | O_NONBLOCK) : -1;
        RunOptions options;
        options.timeoutMs = 5000;
        const RunResult r = Tool({"--auto", "E", "0"}, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(kMainScreen), std::string::npos) << r.out;
        if (reader >= 0) {
            char byte;
            // Reading gives 0 when no writer is left and -1 when a writer has sent nothing. Only a
            // byte that arrived gives 1.
            EXPECT_LE(read(reader, &byte, 1), 0);
            close(reader);
        }
    }
    unlink(LogPath().c_str());
    rmdir(LogPath().c_str());
}
