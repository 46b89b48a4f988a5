// The tool's menu tree. Each menu is named after its place ("3.1", "3.2A",
// "3.5C" ...) and its items after the menu and their number ("3.1.2"); a
// selection makes the chosen item the parent of its next menu, so the names
// of the objects above a menu spell out the road by which it was reached:
//
//   add        3.1 > 3.2 device type > 3.2A communications type > the port
//              kind's menus > 3.8 confirmation
//   configure  3.1 > 3.3 existing port > the port kind's menus > 3.8
//   delete     3.1 > 3.4 existing port > 3.8
//
// Port kinds: serial 3.5 (line) > 3.5A baud rate > 3.5B parity > 3.5C stop
// bits > 3.5D flow control; parallel 3.6; Ethernet 3.7 (address typed in);
// USB 3.9. The confirmation saves through the application object, which
// reads the answers off the chain of items above it, and then draws the
// main menu again.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "TermMenu.h"

class NRPortConfigStatic;

// Common ground of the menus: the application object, and the fixed items.
class ToolMenu : public TermMenu {
public:
    ToolMenu(TermObject* parent, int title, int prompt, const wchar_t* name);

protected:
    NRPortConfigStatic* application();
    // An item of message text leading to next, named after this menu and k.
    TermItem* addFixedItem(int message, TermMenu* next, int k, bool shown = true);
    // The object n levels above this one, or null.
    TermObject* above(int n);
};

// A menu whose items are listed from the service each time it is drawn.
class PortListMenu : public ToolMenu {
public:
    using ToolMenu::ToolMenu;

protected:
    // Forgets the items of the previous build (they are destroyed with the
    // application object) and gives the follow-up menus this menu as parent.
    void dropItems(const std::vector<TermMenu*>& followUps);
    // Shows a listed item as item k (named after this menu and number).
    void adopt(TermItem* item, int number);
    // The warning above the title when a listing failed.
    void warn();
};

class Menu3_1Main : public ToolMenu {
public:
    explicit Menu3_1Main(TermObject* parent);
    ~Menu3_1Main() override;

private:
    std::vector<std::unique_ptr<TermMenu>> m_roads;
};

class Menu3_2NewPort : public ToolMenu {
public:
    explicit Menu3_2NewPort(TermObject* parent);
    ~Menu3_2NewPort() override;

private:
    std::vector<std::unique_ptr<TermMenu>> m_comTypes;
};

class Menu3_2AComType : public ToolMenu {
public:
    explicit Menu3_2AComType(TermObject* parent);
    ~Menu3_2AComType() override;
    bool onBuildMenu() override;

private:
    std::vector<std::unique_ptr<TermMenu>> m_portMenus;
    std::vector<TermItem*> m_heldBack;  // serial, parallel, Ethernet, USB
};

class Menu3_3ConfigPort : public PortListMenu {
public:
    explicit Menu3_3ConfigPort(TermObject* parent);
    ~Menu3_3ConfigPort() override;
    bool onBuildMenu() override;
    bool onItemSelectCheck(int number, TermItem* item) override;

private:
    std::unique_ptr<TermMenu> m_serial, m_parallel, m_ethernet, m_usb;
};

class Menu3_4DelPort : public PortListMenu {
public:
    explicit Menu3_4DelPort(TermObject* parent);
    ~Menu3_4DelPort() override;
    bool onBuildMenu() override;
    bool onItemSelectCheck(int number, TermItem* item) override;

private:
    std::unique_ptr<TermMenu> m_confirm;
};

class Menu3_5SerialPort : public PortListMenu {
public:
    explicit Menu3_5SerialPort(TermObject* parent);
    ~Menu3_5SerialPort() override;
    bool onBuildMenu() override;
    bool onItemSelectCheck(int number, TermItem* item) override;

private:
    std::unique_ptr<TermMenu> m_baudRate;
};

// The fixed menus of a serial line's settings: each chains the next.
class Menu3_5ABaudRate : public ToolMenu {
public:
    explicit Menu3_5ABaudRate(TermObject* parent);
    ~Menu3_5ABaudRate() override;

private:
    std::unique_ptr<TermMenu> m_next;
};

class Menu3_5BParity : public ToolMenu {
public:
    explicit Menu3_5BParity(TermObject* parent);
    ~Menu3_5BParity() override;

private:
    std::unique_ptr<TermMenu> m_next;
};

class Menu3_5CStopBits : public ToolMenu {
public:
    explicit Menu3_5CStopBits(TermObject* parent);
    ~Menu3_5CStopBits() override;

private:
    std::unique_ptr<TermMenu> m_next;
};

class Menu3_5DFlowControl : public ToolMenu {
public:
    explicit Menu3_5DFlowControl(TermObject* parent);
    ~Menu3_5DFlowControl() override;

private:
    std::unique_ptr<TermMenu> m_next;
};

class Menu3_6ParallelPort : public PortListMenu {
public:
    explicit Menu3_6ParallelPort(TermObject* parent);
    ~Menu3_6ParallelPort() override;
    bool onBuildMenu() override;
    bool onItemSelectCheck(int number, TermItem* item) override;
    bool onPreviousMenu() override;

private:
    std::unique_ptr<TermMenu> m_confirm;
};

class Menu3_7EthernetPort : public ToolMenu {
public:
    explicit Menu3_7EthernetPort(TermObject* parent);
    ~Menu3_7EthernetPort() override;
    bool onItemSelect(std::wstring answer) override;

    // The dotted address as it is stored ("%u.%u.%u.%u"), or false when the
    // answer is no usable IPv4 address.
    static bool ParseAddress(const std::string& answer, std::string* address);

private:
    std::unique_ptr<TermMenu> m_confirm;
};

class Menu3_8Confirm : public ToolMenu {
public:
    explicit Menu3_8Confirm(TermObject* parent);
    bool onBuildMenu() override;
    bool onItemSelect(std::wstring answer) override;
};

class Menu3_9USB : public PortListMenu {
public:
    explicit Menu3_9USB(TermObject* parent);
    ~Menu3_9USB() override;
    bool onBuildMenu() override;
    bool onItemSelectCheck(int number, TermItem* item) override;

private:
    std::unique_ptr<TermMenu> m_confirm;
};
