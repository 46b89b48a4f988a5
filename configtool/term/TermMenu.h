// A numbered choice menu: title, prompt, the items, the keys B (back),
// C (continue) and E (exit), and the loop that waits for one answer, typed
// or taken from the scripted answers, and acts on it.
//
// Each accepted answer draws the next menu from within this one, so the
// chain of waiting draw() calls is the path through the menus; a result
// travels back up that chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "TermItem.h"

class TermMenu : public TermObject {
public:
    explicit TermMenu(TermObject* parent);

    // Not owned: add an item with addChild as well for the menu to own it.
    void addItem(TermItem* item) { m_items.push_back(item); }
    const std::vector<TermItem*>& items() const { return m_items; }

    void setUseExit(bool on) { m_useExit = on; }
    void setUseBack(bool on) { m_useBack = on; }
    void setUseContinue(bool on) { m_useContinue = on; }
    void setMenuTitle(std::wstring title) { m_menuTitle = std::move(title); }
    void setSubTitle(std::wstring subTitle) { m_subTitle = std::move(subTitle); }
    // Shown once above the title at the next build.
    void setErrorMsg(std::wstring message) { m_errorMsg = std::move(message); }
    // Shown once above the title (below an error) at the next build; unlike
    // an error it does not fail a scripted run.
    void setInfoMsg(std::wstring message) { m_infoMsg = std::move(message); }
    const std::wstring& menuTitle() const { return m_menuTitle; }

    // Clear the screen, build it, wait for an answer, act on it; again
    // while the answer is refused.
    bool draw() override;
    virtual bool onBuildMenu();
    virtual bool onBuildChoiceMenu();
    virtual bool onBuildEditMenu();
    virtual bool onBuildEditMenuCustomItems() { return true; }
    virtual bool onExit() { return true; }
    // Once per poll while no answer has arrived: every item's itemWait(),
    // then a 250 ms sleep.
    virtual bool onInputWait();
    virtual bool onItemSelect(std::wstring answer);
    virtual bool onItemSelectCheck(int number, TermItem* item) { return true; }
    // Draws the menu this one was reached from (the parent's parent).
    virtual bool onPreviousMenu();
    virtual bool onContinue() { return true; }

    // Polls per answer in a run without a scripted answer for the step.
    static constexpr uint32_t kNoLimit = 4294967295u;
    static constexpr unsigned long kPollMs = 250;

protected:
    std::vector<TermItem*> m_items;
    std::wstring m_menuTitle;
    std::wstring m_subTitle;
    std::wstring m_invalidInput;
    std::wstring m_errorMsg;
    std::wstring m_infoMsg;
    bool m_useExit = true;
    bool m_useBack = false;
    bool m_useContinue = false;
    bool m_passThrough = false;
    bool m_abort = false;
    uint32_t m_menuType = 0;  // 0 choice menu, 1 edit menu
};
