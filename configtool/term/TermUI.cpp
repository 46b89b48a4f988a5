/*
 * Prepares the shared state of a run and turns its outcome into an exit status. The constructor
 * clears TermLogData, so a scripted sequence has to be set up after it; exec() then builds, draws
 * the main menu and judges a scripted run by the step counter and the pass flag.
 */
#include "TermUI.h"

#include "TermCommand.h"
#include "TermLog.h"

TermUI::TermUI() : TermObject(nullptr)
{
    auto& texts = TermLogData::m_stderrData;
    texts[L"Exit"] = L"<Exit>";
    texts[L"Back"] = L"<Back>";
    texts[L"Continue"] = L"<Continue>";
    texts[L"ConnectionWarn"] = L"<Warning> Could not connect to veltrad";
    texts[L"EndOfInput"] = L"<Error>   Standard input ended before an answer was given";
    texts[L"OptionsExhausted"] = L"<Error>   No option progression is left for this menu";
    texts[L"EmptyAnswer"] = L"<Error>   An empty answer cannot be taken here";
    TermLogData::m_optionProgression_Current = 0;
    TermLogData::m_optionProgression_Pass = true;
    TermLogData::m_optionProgression_Enabled = false;
    TermLogData::m_optionTimeout = 0;
    TermLogData::m_optionProgression.clear();
    TermLogData::m_optionProgression_Wait.clear();
    TermLogData::m_runEnded = false;
}

uint32_t TermUI::exec()
{
    TermCommand::ClearScreen(true);
    uint32_t status = (onBuild() && m_mainMenu != nullptr && m_mainMenu->draw()) ? 0 : 1;
    // Runs after a failed build too.
    onExit();
    if (TermLogData::m_optionProgression_Enabled) {
        // The counter moves with each answer handled, so with three scripted answers and a counter
        // of 2 one was left over, for instance because the menus ended early.
        if (static_cast<size_t>(TermLogData::m_optionProgression_Current) !=
            TermLogData::m_optionProgression.size()) {
            TermLog::wLogLine(L"TooManyOptions", L"<Error>   Too many option progressions were specified (this "
                                                 L"may also signify a fatal error)");
            TermLogData::m_optionProgression_Pass = false;
        }
        if (TermLogData::m_optionProgression_Pass) {
            TermLog::wLogLine(L"Pass", L"<Pass> - All operations were executed successfully - <Pass>");
        } else {
            TermLog::wLogLine(L"Fail", L"<Fail> - An error was encountered - <Fail>");
            status = 1;
        }
    }
    TermCommand::wErrOut(L"\n\n");
    return status;
}
