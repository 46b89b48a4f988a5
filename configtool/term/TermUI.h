// The application object of a menu program: runs the main menu and, in a
// scripted run, writes the Pass or Fail summary to the run log.
#pragma once

#include <cstdint>

#include "TermMenu.h"

class TermUI : public TermObject {
public:
    // No parent; the fixed run-log texts set and the scripted-run state of
    // TermLogData reset.
    TermUI();

    void setMainMenu(TermMenu* menu) { m_mainMenu = menu; }
    TermMenu* mainMenu() const { return m_mainMenu; }

    virtual bool onBuild() { return true; }
    virtual void onExit() {}

    // Runs the main menu: 0 when the build and the menus succeeded (and, in
    // a scripted run, every answer was used and no error met), else 1.
    uint32_t exec();

protected:
    TermMenu* m_mainMenu = nullptr;  // not owned
};
