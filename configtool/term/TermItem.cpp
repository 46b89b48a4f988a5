/*
 * Draws one menu entry and passes control to the menu behind it, whose draw() result comes back as
 * the result of selecting the entry.
 */
#include "TermItem.h"

#include "TermCommand.h"
#include "TermMenu.h"

TermItem::TermItem(TermObject* parent) : TermObject(parent) {}

TermItem::TermItem(std::wstring text, TermMenu* nextMenu, std::wstring name, TermObject* parent, bool reparent)
    : TermObject(parent), m_text(std::move(text))
{
    if (nextMenu != nullptr)
        setNextMenu(nextMenu, reparent);
    setObjectName(std::move(name));
}

bool TermItem::draw()
{
    TermCommand::wScrOut(TermCommand::Printable(m_text) + L"\n");
    return true;
}

void TermItem::setNextMenu(TermMenu* menu, bool reparent)
{
    m_nextMenu = menu;
    if (reparent)
        parentNextMenu();
}

void TermItem::parentNextMenu()
{
    if (m_nextMenu != nullptr)
        m_nextMenu->setParent(this);
}

bool TermItem::selectItem()
{
    // Without a next menu the hook is not run; a false from the hook looks the same to the caller.
    if (m_nextMenu == nullptr || !onItemSelect())
        return false;
    return m_nextMenu->draw();
}
