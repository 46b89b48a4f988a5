/*
 * Shows a numbered menu, takes one answer from the keyboard or the script, and turns it into a
 * deeper menu, a step back or an exit. draw() repeats build, wait and onItemSelect(): a false from
 * there, be it a refused answer or the result of a deeper menu, draws this menu again, while true
 * ends it. All menus share the step counter and the flags in TermLogData, so once the run is
 * marked ended the waiting draw() calls return false one after another.
 */
#include "TermMenu.h"

#include "Messages.h"
#include "TermCommand.h"
#include "TermLog.h"

namespace {

// Items beyond this number are not shown, yet can be chosen.
constexpr size_t kShownItems = 100;

} // namespace

TermMenu::TermMenu(TermObject* parent) : TermObject(parent)
{
    // Back needs a parent item that itself sits below a menu. This is worked out once from the
    // parent given here; a later setParent() does not change it.
    m_useBack = parent != nullptr && parent->parent() != nullptr;
}

bool TermMenu::draw()
{
    for (;;) {
        if (TermLogData::m_runEnded)
            return false;
        TermCommand::ClearScreen(false);
        bool b = onBuildMenu();
        std::wstring menu = L"<Menu>    " + m_menuTitle;
        if (!objectName().empty())
            menu += L":" + objectName();
        TermLog::wLogLine(L"Menu", menu);
        // True tells the menu above to finish instead of drawing itself again. The failure is
        // already recorded in m_optionProgression_Pass.
        if (m_abort)
            return true;
        if (m_passThrough)
            return b;

        // The step's scripted answer and its wait, in polls.
        const auto& answers = TermLogData::m_optionProgression;
        const auto& waits = TermLogData::m_optionProgression_Wait;
        const int32_t step = TermLogData::m_optionProgression_Current;
        const bool scripted =
            step >= 0 && static_cast<size_t>(step) < answers.size() && static_cast<size_t>(step) < waits.size();
        if (!scripted && TermLogData::m_optionProgression_Enabled) {
            // The script has no answer for this menu: the run ends rather
            // than waiting for a keyboard nobody watches.
            TermLog::EndRun(L"OptionsExhausted");
            return false;
        }
        // The count is tested after the poll's sleep, so a wait of 4 makes five polls of 250 ms,
        // about 1.25 s, and a wait of 0 still makes one.
        uint32_t w = scripted ? static_cast<uint32_t>(waits[step] < 0 ? 0 : waits[step]) : kNoLimit;

        for (;;) {
            // Once standard input has ended, a pending scripted answer is
            // still waited for; without one the answer read below finds the
            // end.
            if (TermCommand::WaitForInput() && (TermCommand::HasWord() || !scripted))
                break;
            // One false during the wait makes this pass return false even when the answer is
            // accepted.
            if (!onInputWait())
                b = false;
            if (w == 0)
                break;
            --w;
        }

        std::wstring answer;
        // Above 0, the loop ended because input arrived or ended, so a typed word goes before the
        // scripted answer. At 0 the scripted answer is taken.
        if (w > 0) {
            if (!TermCommand::ReadWord(&answer)) {
                TermLog::EndRun(L"EndOfInput");
                return false;
            }
            TermCommand::MoveCursor(TermCommand::Up, 1);
        } else if (scripted) {
            answer = widen(answers[step]);
            if (answer.empty()) {
                // An empty scripted answer answers nothing: the run ends
                // failed rather than pass over a step it was given.
                TermLog::EndRun(L"EmptyAnswer");
                return false;
            }
        }
        if (onItemSelect(answer))
            return b;
    }
}

bool TermMenu::onBuildMenu()
{
    if (!m_errorMsg.empty()) {
        TermCommand::wScrOut(m_errorMsg + L"\n\n");
        TermLog::wLogLine(L"ErrorMsg", L"<Error> " + m_errorMsg);
        // In a scripted run draw() stops right after this build; in a typed run the menu goes on,
        // with only the pass flag cleared.
        m_abort = TermLogData::m_optionProgression_Enabled;
        TermLogData::m_optionProgression_Pass = false;
        m_errorMsg.clear();
    }
    if (!m_infoMsg.empty()) {
        TermCommand::wScrOut(m_infoMsg + L"\n\n");
        TermLog::wLogLine(L"InfoMsg", L"<Info>    " + m_infoMsg);
        m_infoMsg.clear();
    }
    TermCommand::wScrOut(m_menuTitle + L"\n\n");
    switch (m_menuType) {
    case 0:
        return onBuildChoiceMenu();
    case 1:
        return onBuildEditMenu();
    default:
        return false;
    }
}

namespace {

void KeyLines(bool back, bool cont, bool exit)
{
    if (back)
        TermCommand::wScrOut(L"B. " + localizedString(4) + L"\n");
    if (cont)
        TermCommand::wScrOut(L"C. " + localizedString(62) + L"\n");
    if (exit)
        TermCommand::wScrOut(L"E. " + localizedString(5) + L"\n");
}

} // namespace

bool TermMenu::onBuildChoiceMenu()
{
    TermCommand::wScrOut(m_subTitle + L"\n");
    // Number k shows m_items[k - 1], the same mapping onItemSelect() uses to find the chosen item.
    for (size_t k = 1; k <= m_items.size() && k <= kShownItems; ++k) {
        TermCommand::wScrOut(TermCommand::toWString(static_cast<int>(k)) + L". ");
        m_items[k - 1]->draw();
    }
    KeyLines(m_useBack, m_useContinue, m_useExit);
    // Left by onItemSelect() on the previous pass. In a scripted run the refused answer thus ends
    // the menu on this redraw, before the next scripted answer could be spent on it.
    if (!m_invalidInput.empty()) {
        const std::wstring line = localizedString(6) + TermCommand::Beginning(m_invalidInput);
        TermCommand::wScrOut(L"\n" + line + L"\n");
        TermLog::wLogLine(L"InvalidInput", L"<Error>   " + line);
        m_abort = TermLogData::m_optionProgression_Enabled;
        TermLogData::m_optionProgression_Pass = false;
        m_invalidInput.clear();
    }
    TermCommand::wScrOut(L"\n");
    return true;
}

bool TermMenu::onBuildEditMenu()
{
    if (!onBuildEditMenuCustomItems())
        return false;
    KeyLines(m_useBack, m_useContinue, m_useExit);
    TermCommand::wScrOut(L"\n" + m_subTitle + L"\n");
    return true;
}

bool TermMenu::onInputWait()
{
    bool all = true;
    // The loop goes on after a false, so no item misses its hook in a poll.
    for (TermItem* item : m_items)
        if (!item->itemWait())
            all = false;
    TermCommand::MilliSleep(kPollMs);
    return all;
}

bool TermMenu::onItemSelect(std::wstring answer)
{
    m_invalidInput.clear();
    if (!m_passThrough) {
        // Counted before the answer is judged, so a refused answer uses up its step as well.
        ++TermLogData::m_optionProgression_Current;
        TermCommand::wErrOut(L"\n");
    }
    const wchar_t key = answer.empty() ? L'\0' : answer[0];
    const bool letter = key == L'E' || key == L'e' || key == L'B' || key == L'b' || key == L'C' || key == L'c';
    if (letter) {
        // A longer word such as "Exit" is refused, and so is a key that is switched off, though
        // the key's log line is still written.
        if (answer.size() == 1) {
            if (key == L'E' || key == L'e') {
                TermLog::wLogPrint(L"Exit");
                TermCommand::wErrOut(L"\n");
                if (m_useExit)
                    return onExit();
            } else if (key == L'B' || key == L'b') {
                TermLog::wLogPrint(L"Back");
                if (m_useBack)
                    return onPreviousMenu();
            } else {
                TermLog::wLogPrint(L"Continue");
                if (m_useContinue)
                    return onContinue();
            }
        }
    } else {
        // Leading digits are enough: "2x" selects item 2, while "x" gives 0 and is refused.
        const int n = AtoiLike(narrow(answer));
        if (n >= 1 && static_cast<size_t>(n) <= m_items.size()) {
            TermItem* item = m_items[n - 1];
            if (onItemSelectCheck(n, item)) {
                std::wstring selected = L"<Select>  " + TermCommand::Printable(item->text());
                if (!item->objectName().empty())
                    selected += L":" + item->objectName();
                TermLog::wLogLine(L"SelectedItem", selected);
                if (m_abort)
                    return true;
                // Counted from 0: answer 3 is stored as "2".
                item->m_properties[L"SelectedMenuOption"] = TermCommand::toWString(n - 1);
                // Several items can share one next menu. Taking it over at each selection makes
                // Back lead to the menu it was reached from this time.
                item->parentNextMenu();
                return item->selectItem();
            }
        }
    }
    m_invalidInput = answer;
    return false;
}

bool TermMenu::onPreviousMenu()
{
    // The parent is the item and its parent the menu. That menu is drawn by a new nested call, so
    // going back deepens the call chain instead of unwinding it.
    if (parent() != nullptr && parent()->parent() != nullptr)
        return parent()->parent()->draw();
    return false;
}
