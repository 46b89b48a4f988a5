// One numbered entry of a menu, leading to a next menu.
#pragma once

#include <string>

#include "TermObject.h"

class TermMenu;

class TermItem : public TermObject {
public:
    explicit TermItem(TermObject* parent);
    // With reparent, this item becomes the next menu's parent at once
    // (parentNextMenu).
    TermItem(std::wstring text, TermMenu* nextMenu, std::wstring name, TermObject* parent, bool reparent);

    // Writes the text (made printable) and a line feed.
    bool draw() override;
    virtual bool onBuildItem() { return true; }
    virtual bool onInputWait() { return true; }
    virtual bool onItemSelect() { return true; }

    const std::wstring& text() const { return m_text; }
    void setText(std::wstring text) { m_text = std::move(text); }
    TermMenu* nextMenu() const { return m_nextMenu; }
    void setNextMenu(TermMenu* menu, bool reparent);
    // Makes this item the parent of the next menu.
    void parentNextMenu();
    // The next menu's draw() after onItemSelect(); false without a next menu.
    bool selectItem();
    bool itemWait() { return onInputWait(); }

protected:
    std::wstring m_text;
    TermMenu* m_nextMenu = nullptr;
};
