// The tool's main menu as it stands until the port menus are built: its
// three roads (add, configure, delete) each lead to a screen of its own that
// tells whether the service can be reached and offers Back and Exit.
#pragma once

#include <memory>
#include <vector>

#include "TermMenu.h"

class StartMenu : public TermMenu {
public:
    explicit StartMenu(TermObject* parent);
    ~StartMenu() override;

private:
    std::vector<std::unique_ptr<TermMenu>> m_roads;
};

// A road's screen: title and prompt, and above them the warning when the
// service cannot be reached (checked at every build).
class ServiceCheckMenu : public TermMenu {
public:
    using TermMenu::TermMenu;
    bool onBuildMenu() override;
};
