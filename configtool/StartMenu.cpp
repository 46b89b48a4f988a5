/*
 * Builds a menu of three submenus from one table; the service is contacted only when a submenu is
 * built, not when this menu is constructed.
 */
#include "StartMenu.h"

#include "Messages.h"
#include "NRPortConfigStatic.h"
#include "PHIBinding.h"

StartMenu::StartMenu(TermObject* parent) : TermMenu(parent)
{
    setMenuTitle(localizedString(8));
    setSubTitle(localizedString(9));
    setObjectName(L"3.1");
    struct Road {
        int item, title, prompt;
        const wchar_t* name;
    };
    static const Road kRoads[] = {{10, 13, 14, L"3.2"}, {11, 24, 25, L"3.3"}, {12, 26, 27, L"3.4"}};
    int k = 1;
    for (const Road& road : kRoads) {
        auto menu = std::make_unique<ServiceCheckMenu>(nullptr);
        menu->setMenuTitle(localizedString(road.title));
        menu->setSubTitle(localizedString(road.prompt));
        menu->setObjectName(road.name);
        menu->setUseBack(true);
        // The item gets a plain pointer, which stays valid when menu moves into m_roads below.
        // Item names run from 3.1.1 to 3.1.3.
        auto* item = new TermItem(localizedString(road.item), menu.get(), L"3.1." + std::to_wstring(k++), this, true);
        addItem(item);
        addChild(item);
        m_roads.push_back(std::move(menu));
    }
}

StartMenu::~StartMenu() = default;

bool ServiceCheckMenu::onBuildMenu()
{
    // Serves as a probe only: the connection closes with this object, and the menu is built
    // whether or not it opened.
    CPHI service;
    const unsigned int r = service.Open("pipe://");
    if (r != PHR_SUCCESS)
        NRPortConfigStatic::warnNoConnection(service.Explain(r));
    return TermMenu::onBuildMenu();
}
