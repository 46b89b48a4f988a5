// The menu toolkit in a process of its own: a fixture application with a
// main menu and one menu below each of its items, run with the standard
// descriptors a real run has (answers read from descriptor 0, screens on
// descriptor 1, the run log on descriptor 2).
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "TermCommand.h"
#include "TermLog.h"
#include "TermUI.h"
#include "ToolProcess.h"

using tooltest::RunOptions;
using tooltest::RunResult;

namespace {

struct FixtureOptions {
    std::optional<std::string> sequence;  // scripted answers; none: an interactive run
    std::vector<std::wstring> items{L"A", L"B"};
    bool useContinue = false;
    std::wstring errorMessage;
    bool printSelection = false;  // after the run: "SMO=" and the last item's SelectedMenuOption
};

// Main menu "T" (named "M") with the items; item k leads to the menu "Subk"
// (named "Mk"), which offers Back and Exit and has no items.
class Fixture : public TermUI {
public:
    explicit Fixture(const FixtureOptions& o)
    {
        if (o.sequence)
            TermLog::SetUpProgression(widen(*o.sequence), L"0");
        main = new TermMenu(this);
        addChild(main);
        main->setMenuTitle(L"T");
        main->setSubTitle(L"S");
        main->setObjectName(L"M");
        main->setUseContinue(o.useContinue);
        main->setErrorMsg(o.errorMessage);
        for (size_t k = 1; k <= o.items.size(); ++k) {
            auto sub = std::make_unique<TermMenu>(nullptr);
            sub->setMenuTitle(L"Sub" + std::to_wstring(k));
            sub->setSubTitle(L"Nothing here");
            sub->setObjectName(L"M" + std::to_wstring(k));
            sub->setUseBack(true);
            auto* item = new TermItem(o.items[k - 1], sub.get(), L"M." + std::to_wstring(k), main, true);
            main->addItem(item);
            main->addChild(item);
            subs.push_back(std::move(sub));
        }
        setMainMenu(main);
        setObjectName(L"R");
    }

    std::vector<std::unique_ptr<TermMenu>> subs;
    TermMenu* main;
};

class TermTest : public ::testing::Test {
protected:
    // Runs the fixture; the run log lands in Log().
    RunResult Run(const FixtureOptions& fixture, RunOptions options = RunOptions())
    {
        options.errorFile = m_dir.Path() + "/run.log";
        return tooltest::RunBody(options, [&fixture] {
            Fixture ui(fixture);
            const int status = static_cast<int>(ui.exec());
            if (fixture.printSelection)
                TermCommand::wScrOut(L"SMO=" + ui.main->items().back()->m_properties[L"SelectedMenuOption"]);
            return status;
        });
    }
    std::string Log() const { return tooltest::Untimed(testsupport::ReadFile(m_dir.Path() + "/run.log")); }

    testsupport::CTempDir m_dir{"term"};
};

// Each of the texts appears in order in the whole.
::testing::AssertionResult InOrder(const std::string& whole, const std::vector<std::string>& parts)
{
    size_t at = 0;
    for (const std::string& part : parts) {
        const size_t found = whole.find(part, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << part << "\" missing (in order) from:\n" << whole;
        at = found + part.size();
    }
    return ::testing::AssertionSuccess();
}

size_t Count(const std::string& whole, const std::string& part)
{
    size_t n = 0;
    for (size_t at = whole.find(part); at != std::string::npos; at = whole.find(part, at + 1))
        ++n;
    return n;
}

// Standard input that carries bytes (written after delayMs) and then ends.
RunOptions Typed(const std::string& bytes, int delayMs = 0)
{
    RunOptions options;
    options.input = RunOptions::Input::Bytes;
    options.bytes = bytes;
    options.delayMs = delayMs;
    return options;
}

const std::string kRunClear = "\x1b[1;1H\x1b[2J";
const std::string kMenuClear = "\x1b[1;1H\x1b[K\x1b[J";
const std::string kMainScreen = "T\n\nS\n1. A\n2. B\nE. Exit\n\n";

} // namespace

TEST_F(TermTest, ScreenBytesAndRunLogOfAScriptedExit)
{
    FixtureOptions fixture;
    fixture.sequence = "E";
    const RunResult r = Run(fixture);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRunClear + kMenuClear + kMainScreen);
    EXPECT_EQ(Log(), "T - [0] - <CmdArg>  Progression - E\n"
                     "T - [0|E:0] - <Info>    0|\n"
                     "T - [0|E:0] - <Options> E|\n"
                     "T - [0|E:0] - <Wait>    0|\n"
                     "T - [0|E:0] - <Menu>    T:M\n"
                     "\n"
                     "T - [1] - <Exit>\n"
                     "\n"
                     "T - [1] - <Pass> - All operations were executed successfully - <Pass>\n"
                     "\n\n");
}

TEST_F(TermTest, TypedAnswerIsFollowedByTheCursorStepAndNoSummary)
{
    const RunResult r = Run(FixtureOptions(), Typed("e\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kRunClear + kMenuClear + kMainScreen + "\x1b[1A");
    EXPECT_EQ(Log(), "T - [0] - <Menu>    T:M\n\nT - [1] - <Exit>\n\n\n\n");
}

// One scripted run per row against the fixture (items A and B, Back off in
// the main menu, Back on below it).
TEST_F(TermTest, KeysAndNumbers)
{
    struct Case {
        std::string sequence;
        int status;
        std::vector<std::string> screens;  // in order in standard output
        std::vector<std::string> log;      // in order in the run log
        bool useContinue = false;
    };
    const std::string pass = "<Pass> - All operations were executed successfully - <Pass>";
    const std::string fail = "<Fail> - An error was encountered - <Fail>";
    const std::vector<Case> cases = {
        {"e", 0, {}, {"[1] - <Exit>", pass}},
        {"ex", 1, {"\nInvalid Input: ex\n\n"}, {"[1] - <Error>   Invalid Input: ex", "<Menu>    T:M", fail}},
        {"E1", 1, {"Invalid Input: E1"}, {"<Error>   Invalid Input: E1", fail}},
        {"0", 1, {"Invalid Input: 0"}, {"<Error>   Invalid Input: 0", fail}},
        {"-1", 1, {"Invalid Input: -1"}, {"<Error>   Invalid Input: -1", fail}},
        {"3", 1, {"Invalid Input: 3"}, {"<Error>   Invalid Input: 3", fail}},
        {"2abc,e", 0, {"Sub2\n\nNothing here\nB. Back\nE. Exit\n\n"}, {"[1|e:0] - <Select>  B:M.2", "<Menu>    Sub2:M2", pass}},
        {"b", 1, {"Invalid Input: b"}, {"[1] - <Back>", "<Error>   Invalid Input: b", fail}},
        {"c", 1, {"Invalid Input: c"}, {"[1] - <Continue>", "<Error>   Invalid Input: c", fail}},
        {"c", 0, {"E. Exit\n"}, {"[1] - <Continue>", pass}, true},
        {"1,b,e", 0, {"Sub1", "T\n\n"}, {"<Select>  A:M.1", "<Menu>    Sub1:M1", "[2|e:0] - <Back>", "<Menu>    T:M", "[3] - <Exit>", pass}},
        {"1,9", 1, {"Sub1", "Invalid Input: 9"}, {"<Error>   Invalid Input: 9", fail}},
        // An empty answer is no answer: the run ends failed, with no line
        // on the screen.
        {"1,", 1, {"Sub1"}, {"<Menu>    Sub1:M1", "[1|:0] - <Error>   An empty answer cannot be taken here", fail}},
        {"1", 1, {"Sub1"}, {"[1] - <Error>   No option progression is left for this menu", fail}},
        {"e,1", 1, {}, {"<Exit>", "[1|1:0] - <Error>   Too many option progressions were specified (this may also signify a fatal error)", "[1|1:0] - " + fail}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("sequence " + c.sequence + (c.useContinue ? " with continue" : ""));
        testsupport::WriteFile(m_dir.Path() + "/run.log", "");
        FixtureOptions fixture;
        fixture.sequence = c.sequence;
        fixture.useContinue = c.useContinue;
        const RunResult r = Run(fixture);
        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(InOrder(r.out, c.screens));
        EXPECT_TRUE(InOrder(Log(), c.log));
        EXPECT_LT(r.seconds, 10.0);
        if (c.useContinue) {
            EXPECT_NE(r.out.find("2. B\nC. Continue (Save)\nE. Exit\n"), std::string::npos) << r.out;
        }
        if (c.screens.size() == 1 && c.screens[0].find("Invalid Input") != std::string::npos) {
            // Refused in a scripted run: the redraw returns at once.
            EXPECT_EQ(Count(Log(), "<Menu>    T:M"), 2u);
        }
    }
}

TEST_F(TermTest, LongAnswerIsShownByItsBeginning)
{
    // Typed or scripted, a refused answer of thousands of characters is
    // shown (and logged) by its first 32, cut where a UTF-8 character
    // would be split.
    const std::string word = "\xe3\x83\x9d" + std::string(2997, 'x');
    const std::string shown = "\xe3\x83\x9d" + std::string(29, 'x') + "...";
    FixtureOptions fixture;
    RunResult r = Run(fixture, Typed(word + "\ne\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(InOrder(r.out, {"E. Exit\n\nInvalid Input: " + shown + "\n\n\x1b[1A"}));
    EXPECT_TRUE(InOrder(Log(), {"[1] - <Error>   Invalid Input: " + shown + "\n"}));

    testsupport::WriteFile(m_dir.Path() + "/run.log", "");
    fixture.sequence = std::string(33, '7');
    r = Run(fixture);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(InOrder(r.out, {"Invalid Input: " + std::string(32, '7') + "...\n"}));
    fixture.sequence = "1," + std::string(31, 'y') + "\xe3\x83\x9d";
    testsupport::WriteFile(m_dir.Path() + "/run.log", "");
    r = Run(fixture);
    EXPECT_TRUE(InOrder(r.out, {"Invalid Input: " + std::string(31, 'y') + "?...\n"}));
}

TEST_F(TermTest, TheHundredAndFirstItemIsHiddenYetSelectable)
{
    FixtureOptions fixture;
    fixture.sequence = "101,e";
    fixture.items.clear();
    for (int k = 1; k <= 101; ++k)
        fixture.items.push_back(L"Item" + std::to_wstring(k));
    fixture.printSelection = true;
    const RunResult r = Run(fixture);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("100. Item100\nE. Exit\n\n"), std::string::npos);
    EXPECT_EQ(r.out.find("101."), std::string::npos);
    EXPECT_TRUE(InOrder(Log(), {"<Select>  Item101:M.101", "<Menu>    Sub101:M101"}));
    EXPECT_TRUE(InOrder(r.out, {"SMO=100"}));
}

TEST_F(TermTest, ScriptedWaitsAndTypedAnswers)
{
    {
        // A wait of 8 polls, nothing typed: the scripted answer after 9
        // polls of 250 ms.
        FixtureOptions fixture;
        fixture.sequence = "1:8,e";
        const RunResult r = Run(fixture);
        EXPECT_EQ(r.status, 0);
        EXPECT_GE(r.seconds, 2.0);
        EXPECT_TRUE(InOrder(Log(), {"[0|1:8] - <Menu>    T:M", "[1|e:0] - <Select>  A:M.1"}));
    }
    {
        // A word typed during the wait wins over the scripted answer.
        FixtureOptions fixture;
        fixture.sequence = "1:40,e";
        const RunResult r = Run(fixture, Typed("2\n", 300));
        EXPECT_EQ(r.status, 0);
        EXPECT_LT(r.seconds, 6.0);
        EXPECT_TRUE(InOrder(Log(), {"[1|e:0] - <Select>  B:M.2", "[2] - <Exit>", "<Pass>"}));
    }
    {
        // Standard input at its end does not hold up a scripted run.
        FixtureOptions fixture;
        fixture.sequence = "1:2,e";
        RunOptions options;
        options.input = RunOptions::Input::DevNull;
        const RunResult r = Run(fixture, options);
        EXPECT_EQ(r.status, 0);
        EXPECT_TRUE(InOrder(Log(), {"<Select>  A:M.1", "<Pass>"}));
    }
}

TEST_F(TermTest, TypedWordsAreReadAsBytesAndNoneIsLost)
{
    // Several words on one line, and bytes no locale would convert: the
    // odd word is refused (shown made printable), the others are taken.
    const RunResult r = Run(FixtureOptions(), Typed("\xff\x1b 1 b e\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(InOrder(r.out, {"Invalid Input: ??\n", "Sub1", "E. Exit\n"}));
    EXPECT_TRUE(InOrder(Log(), {"<Error>   Invalid Input: ??", "<Select>  A:M.1", "<Back>", "<Exit>"}));
}

TEST_F(TermTest, EndOfInputEndsTheRunWithFailure)
{
    for (const std::string& typed : {std::string(), std::string("1\n")}) {
        SCOPED_TRACE("typed \"" + typed + "\"");
        testsupport::WriteFile(m_dir.Path() + "/run.log", "");
        const RunResult r = Run(FixtureOptions(), Typed(typed));
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.seconds, 5.0);
        const std::string log = Log();
        EXPECT_NE(log.find("- <Error>   Standard input ended before an answer was given\n"), std::string::npos) << log;
        // No menu is drawn again once the input has ended.
        EXPECT_EQ(Count(log, "<Menu>"), typed.empty() ? 1u : 2u) << log;
    }
}

TEST_F(TermTest, ErrorMessageShownOnceAboveTheTitle)
{
    FixtureOptions fixture;
    fixture.errorMessage = L"Saving failed";
    RunResult r = Run(fixture, Typed("1 b e\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find(kMenuClear + "Saving failed\n\nT\n\n"), kRunClear.size());
    EXPECT_EQ(Count(r.out, "Saving failed"), 1u);
    EXPECT_EQ(Count(Log(), "<Error> Saving failed"), 1u);

    // In a scripted run it fails the run, which unwinds at once.
    testsupport::WriteFile(m_dir.Path() + "/run.log", "");
    fixture.sequence = "e";
    r = Run(fixture);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(InOrder(Log(), {"[0|e:0] - <Error> Saving failed", "<Menu>    T:M", "Too many option progressions",
                                "<Fail>"}));
}

TEST(TermText, OutsideTextIsMadePrintable)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"COM1 /dev/ttyS0", "COM1 /dev/ttyS0"},
        {"A\x1b]0;title\x07Z", "A?]0;title?Z"},              // escape and bell
        {"x\x7fy\tz\r\n", "x?y?z??"},                         // DEL, tab, CR, LF
        {"\x9b" "2J", "?2J"},                                 // C1 as a raw byte
        {"\xc2\x9b" "2J", "?2J"},                             // C1 in UTF-8
        {"\xe3\x83\x9d\xe3\x83\xbc\xe3\x83\x88", "\xe3\x83\x9d\xe3\x83\xbc\xe3\x83\x88"},  // UTF-8 text kept
        {"\xc0\xaf\xff\xe3\x83", "?????"},                    // overlong, invalid, cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(narrow(TermCommand::Printable(widen(c.first))), c.second) << c.first;
}

TEST_F(TermTest, ItemTextsFromOutsideReachTheScreenPrintable)
{
    FixtureOptions fixture;
    fixture.sequence = "e";
    fixture.items = {widen("Port \x1b[2J\xc2\x9b" "1m")};
    const RunResult r = Run(fixture);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("1. Port ?[2J?1m\n"), std::string::npos);
}

TEST(TermTree, ParentLinksNavigateAndChildrenOwn)
{
    struct Menu : TermMenu {
        using TermMenu::TermMenu;
        bool back() const { return m_useBack; }
    };
    auto* app = new TermUI();
    app->setObjectName(L"3");
    auto* main = new Menu(app);
    app->addChild(main);
    main->setObjectName(L"3.1");
    EXPECT_FALSE(main->back());  // its parent has no parent
    auto* next = new Menu(main);
    EXPECT_TRUE(next->back());
    next->setObjectName(L"3.2");
    EXPECT_EQ(next->root(), app);
    auto* item = new TermItem(L"Go", next, L"3.1.1", main, false);
    main->addItem(item);
    main->addChild(item);
    main->addChild(next);
    EXPECT_EQ(next->parent(), main);

    // Selecting makes the item the parent, and the menu leaves main's
    // children (the item takes it over here).
    item->parentNextMenu();
    EXPECT_EQ(next->parent(), item);
    EXPECT_EQ(main->children(), std::list<TermObject*>{item});
    item->addChild(next);
    EXPECT_EQ(next->root(), app);

    // An unnamed object is its own root, even with a parent.
    TermObject unnamed(next);
    EXPECT_EQ(unnamed.root(), &unnamed);

    // Destroying the application destroys main, the item and its menu
    // (a sanitizer build reports anything left or freed twice).
    delete app;
}
