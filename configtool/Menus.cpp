/*
 * Carries the user from the main menu through the screens for adding, configuring or deleting a
 * port, and hands the answers to the application object at the confirmation. A menu builds its
 * follow-up menus in its constructor and owns them, while items only point to them. Port listing
 * menus rebuild their items in onBuildMenu, dropping the old ones first, and link the chosen item
 * to its follow-up menu in onItemSelectCheck. State travels through the parent chain: menus look
 * at the names and properties of the objects above them to learn which road led here, so renaming
 * or renumbering an item changes behaviour elsewhere.
 */
#include "Menus.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "Messages.h"
#include "NRPortConfigStatic.h"
#include "TermCommand.h"
#include "TermLog.h"

namespace {

// A null object simply does not match, so callers can pass the result of parent() or above()
// without checking it first.
bool Named(const TermObject* object, const wchar_t* name) { return object != nullptr && object->objectName() == name; }

// An answer these menus read as text was taken: the scripted step moves on.
void NextStep()
{
    // The counter is static and shared by the whole run; here it advances only once a typed answer
    // has been accepted, so a refused answer leaves the step where it was.
    ++TermLogData::m_optionProgression_Current;
}

} // namespace

// ---- common ground ------------------------------------------------------------------

ToolMenu::ToolMenu(TermObject* parent, int title, int prompt, const wchar_t* name) : TermMenu(parent)
{
    // The object name has to be set here, because the derived constructors call addFixedItem next
    // and it builds the item names from it: menu 3.1 with k = 2 gives 3.1.2.
    setMenuTitle(localizedString(title));
    setSubTitle(localizedString(prompt));
    setObjectName(name);
}

// The cast gives null when the top of the parent chain is not the application object, so callers
// test the result before using it.
NRPortConfigStatic* ToolMenu::application() { return dynamic_cast<NRPortConfigStatic*>(root()); }

TermItem* ToolMenu::addFixedItem(int message, TermMenu* next, int k, bool shown)
{
    // The item becomes a child in either case, but enters the list of choices only when shown. The
    // returned pointer lets 3.2A keep its items hidden and offer some of them later.
    auto* item = new TermItem(localizedString(message), next, objectName() + L"." + std::to_wstring(k), this, true);
    addChild(item);
    if (shown)
        addItem(item);
    return item;
}

TermObject* ToolMenu::above(int n)
{
    // above(0) is the menu itself and above(1) its parent; the walk stops at the first null, so
    // asking for more levels than exist gives null.
    TermObject* o = this;
    for (int i = 0; i < n && o != nullptr; ++i)
        o = o->parent();
    return o;
}

void PortListMenu::dropItems(const std::vector<TermMenu*>& followUps)
{
    // After an earlier selection a follow-up menu may still hang under one of the old items. It is
    // moved back to this menu before those items go, or its parent would be an item that is no
    // longer in use.
    for (TermMenu* menu : followUps)
        menu->setParent(this);
    NRPortConfigStatic* app = application();
    std::list<TermObject*> old;
    // The children are swapped into a local list, so m_children is already empty while they are
    // disposed of and changes to it cannot disturb the loop.
    old.swap(m_children);
    for (TermObject* item : old) {
        if (app != nullptr) {
            app->bury(item);
        } else {
            // Without an application object to take the items over they are freed at once, their
            // own children first.
            item->cleanOutAllChildren();
            delete item;
        }
    }
    // m_items points to the same objects as the old children, so it must be emptied along with
    // them.
    m_items.clear();
}

void PortListMenu::adopt(TermItem* item, int number)
{
    // The number comes from the caller and need not be unique: in 3.3 the first port of two
    // different classes is named 3.3.1 both times.
    item->setObjectName(objectName() + L"." + std::to_wstring(number));
    addItem(item);
    addChild(item);
    item->setParent(this);
}

void PortListMenu::warn()
{
    NRPortConfigStatic* app = application();
    NRPortConfigStatic::warnNoConnection(app != nullptr ? app->lastProblem() : std::wstring());
}

// ---- 3.1 main ----------------------------------------------------------------------

Menu3_1Main::Menu3_1Main(TermObject* parent) : ToolMenu(parent, 8, 9, L"3.1")
{
    // The roads start without a parent and get one when an item is selected. Their order must
    // match the messages 10, 11 and 12 and the item names 3.1.1 to 3.1.3.
    m_roads.push_back(std::make_unique<Menu3_2NewPort>(nullptr));
    m_roads.push_back(std::make_unique<Menu3_3ConfigPort>(nullptr));
    m_roads.push_back(std::make_unique<Menu3_4DelPort>(nullptr));
    for (int k = 1; k <= 3; ++k)
        addFixedItem(9 + k, m_roads[k - 1].get(), k);
}

Menu3_1Main::~Menu3_1Main() = default;

// ---- 3.2 device type, 3.2A communications type ---------------------------------------

Menu3_2NewPort::Menu3_2NewPort(TermObject* parent) : ToolMenu(parent, 13, 14, L"3.2")
{
    // Each device type gets a 3.2A menu of its own. The item names 3.2.1 to 3.2.3 made here are
    // compared literally in 3.2A and in the port menus, so the order of the types is fixed.
    for (int k = 1; k <= 3; ++k) {
        m_comTypes.push_back(std::make_unique<Menu3_2AComType>(nullptr));
        addFixedItem(14 + k, m_comTypes.back().get(), k);
    }
    setUseBack(true);
}

Menu3_2NewPort::~Menu3_2NewPort() = default;

Menu3_2AComType::Menu3_2AComType(TermObject* parent) : ToolMenu(parent, 18, 19, L"3.2A")
{
    // The order is serial, parallel, Ethernet, USB; onBuildMenu picks from m_heldBack by these
    // positions, 0 to 3. The items are created unshown, since the device type is not known until
    // the menu is drawn.
    m_portMenus.push_back(std::make_unique<Menu3_5SerialPort>(nullptr));
    m_portMenus.push_back(std::make_unique<Menu3_6ParallelPort>(nullptr));
    m_portMenus.push_back(std::make_unique<Menu3_7EthernetPort>(nullptr));
    m_portMenus.push_back(std::make_unique<Menu3_9USB>(nullptr));
    for (int k = 1; k <= 4; ++k)
        m_heldBack.push_back(addFixedItem(19 + k, m_portMenus[k - 1].get(), k, false));
    setUseBack(true);
}

Menu3_2AComType::~Menu3_2AComType() = default;

bool Menu3_2AComType::onBuildMenu()
{
    // Only the list of choices is emptied; the held-back items stay children of this menu and are
    // used again at the next draw.
    m_items.clear();
    // The device type is read from the name of the parent item: 3.2.1 offers serial, parallel and
    // Ethernet, 3.2.2 serial and USB, 3.2.3 parallel alone. With another parent nothing is
    // offered.
    std::vector<int> offered;
    if (Named(parent(), L"3.2.1"))
        offered = {0, 1, 2};
    else if (Named(parent(), L"3.2.2"))
        offered = {0, 3};
    else if (Named(parent(), L"3.2.3"))
        offered = {1};
    for (int i : offered)
        addItem(m_heldBack[i]);
    if (m_items.size() == 1) {
        // One way only: it is taken without asking.
        m_passThrough = true;
        // Only 3.2.3 gets here, going straight on to the parallel menu.
        // Menu3_6ParallelPort::onPreviousMenu relies on this and skips the present menu on the way
        // back.
        return m_items.front()->selectItem();
    }
    return TermMenu::onBuildMenu();
}

// ---- 3.3 configure, 3.4 delete -----------------------------------------------------

namespace {

// Lists the ports of every class into the menu, numbered from 1 within each
// class; true when every class could be listed.
template <class Adopt>
bool ListExistingPorts(NRPortConfigStatic* app, Adopt adopt)
{
    bool all = true;
    if (app == nullptr)
        return false;
    for (const std::wstring& cls : NRPortConfigStatic::DeviceClasses()) {
        // A class that cannot be listed is skipped and the rest are still shown, so false may mean
        // a partial list rather than an empty one.
        if (!app->getExistingPortList(cls)) {
            all = false;
            continue;
        }
        // Counting restarts with each class: two ports in the first and one in the second are
        // adopted as 1, 2, 1.
        int k = 1;
        for (TermItem* item : app->m_portList)
            adopt(item, k++);
    }
    return all;
}

} // namespace

Menu3_3ConfigPort::Menu3_3ConfigPort(TermObject* parent) : PortListMenu(parent, 24, 25, L"3.3")
{
    m_serial = std::make_unique<Menu3_5SerialPort>(this);
    m_parallel = std::make_unique<Menu3_6ParallelPort>(this);
    m_ethernet = std::make_unique<Menu3_7EthernetPort>(this);
    m_usb = std::make_unique<Menu3_9USB>(this);
    setUseBack(true);
}

Menu3_3ConfigPort::~Menu3_3ConfigPort() = default;

bool Menu3_3ConfigPort::onBuildMenu()
{
    // The old items must go before the listing, which adds the new ones to the same lists. A
    // failed listing only adds a warning; the menu is drawn with whatever was found.
    dropItems({m_serial.get(), m_parallel.get(), m_ethernet.get(), m_usb.get()});
    if (!ListExistingPorts(application(), [this](TermItem* item, int k) { adopt(item, k); }))
        warn();
    return TermMenu::onBuildMenu();
}

bool Menu3_3ConfigPort::onItemSelectCheck(int, TermItem* item)
{
    const std::wstring interface = item->property(L"PortInterface");
    TermMenu* next = nullptr;
    if (interface == L"COM")
        next = m_serial.get();
    else if (interface == L"LPT")
        next = m_parallel.get();
    else if (interface == L"NET")
        next = m_ethernet.get();
    else if (interface == L"USB")
        next = m_usb.get();
    // A port of a kind this tool cannot configure (or whose kind could not
    // be read) is refused like any other invalid answer.
    if (next == nullptr)
        return false;
    // The listed items share four follow-up menus, so the link is made only for the item just
    // chosen, according to its interface.
    item->setNextMenu(next, true);
    return true;
}

Menu3_4DelPort::Menu3_4DelPort(TermObject* parent) : PortListMenu(parent, 26, 27, L"3.4")
{
    m_confirm = std::make_unique<Menu3_8Confirm>(this);
    setUseBack(true);
}

Menu3_4DelPort::~Menu3_4DelPort() = default;

bool Menu3_4DelPort::onBuildMenu()
{
    dropItems({m_confirm.get()});
    if (!ListExistingPorts(application(), [this](TermItem* item, int k) { adopt(item, k); }))
        warn();
    return TermMenu::onBuildMenu();
}

bool Menu3_4DelPort::onItemSelectCheck(int, TermItem* item)
{
    // The kind of port is not looked at here, so a port that 3.3 refuses can still be chosen for
    // deletion.
    item->setNextMenu(m_confirm.get(), true);
    return true;
}

// ---- 3.5 serial, 3.6 parallel ------------------------------------------------------

namespace {

// The class and port a serial or parallel menu lists for: on the add road
// from the device type three levels up, on the configure road from the
// port chosen in 3.3.
void Target(TermObject* menu, const wchar_t* second, const wchar_t* secondClass, std::wstring* cls,
            std::wstring* port)
{
    // On the add road the chain upwards is the 3.2A item, the 3.2A menu, then the device type item
    // such as 3.2.1. On the configure road it is the listed port, menu 3.3, then item 3.1.2, which
    // matches no device type, so class and port come from the listed port. Where nothing matches,
    // the outputs keep the caller's values.
    TermObject* item = menu->parent();
    if (item == nullptr)
        return;
    TermObject* road = item->parent();
    TermObject* deviceType = road != nullptr ? road->parent() : nullptr;
    if (Named(deviceType, L"3.2.1"))
        *cls = L"KZ";
    else if (Named(deviceType, second))
        *cls = secondClass;
    if (Named(road, L"3.3")) {
        *cls = item->property(L"PortType");
        *port = item->property(L"PortName");
    }
}

// Shows the listed entries of one interface, each numbered by its place in
// the listing; the others are destroyed.
template <class Adopt>
void AdoptInterface(NRPortConfigStatic* app, const wchar_t* interface, Adopt adopt)
{
    // The number is the place in the whole listing, counted before filtering: interfaces COM, LPT,
    // COM give serial items 1 and 3.
    for (size_t i = 0; i < app->m_portList.size(); ++i) {
        TermItem* item = app->m_portList[i];
        if (item->property(L"PortInterface") == interface)
            adopt(item, static_cast<int>(i + 1));
        else
            delete item;
    }
    // Each pointer has by now been adopted by the menu or deleted, so none may stay in the
    // application's list.
    app->m_portList.clear();
}

} // namespace

Menu3_5SerialPort::Menu3_5SerialPort(TermObject* parent) : PortListMenu(parent, 28, 29, L"3.5")
{
    m_baudRate = std::make_unique<Menu3_5ABaudRate>(this);
    setUseBack(true);
}

Menu3_5SerialPort::~Menu3_5SerialPort() = default;

bool Menu3_5SerialPort::onBuildMenu()
{
    dropItems({m_baudRate.get()});
    std::wstring cls;
    std::wstring port;
    // On the add road the class is KZ under 3.2.1 or WY under 3.2.2 and the port stays empty; on
    // the configure road both are those of the port chosen in 3.3.
    Target(this, L"3.2.2", L"WY", &cls, &port);
    NRPortConfigStatic* app = application();
    if (app != nullptr && app->getPortList(cls, port))
        AdoptInterface(app, L"COM", [this](TermItem* item, int k) { adopt(item, k); });
    else
        warn();
    return TermMenu::onBuildMenu();
}

bool Menu3_5SerialPort::onItemSelectCheck(int, TermItem* item)
{
    // All lines lead to the same baud rate menu; which line was chosen can be told only from the
    // item above that menu.
    item->setNextMenu(m_baudRate.get(), true);
    return true;
}

Menu3_5ABaudRate::Menu3_5ABaudRate(TermObject* parent) : ToolMenu(parent, 30, 31, L"3.5A")
{
    // Creating this menu creates the rest of the chain with it, down to the confirmation behind
    // flow control, each menu owning the next.
    m_next = std::make_unique<Menu3_5BParity>(this);
    // The eight rates use messages 32 to 39 and share one next menu, so the rate is recorded only
    // by the chosen item, 3.5A.1 to 3.5A.8.
    for (int k = 1; k <= 8; ++k)
        addFixedItem(31 + k, m_next.get(), k);
    setUseBack(true);
}

Menu3_5ABaudRate::~Menu3_5ABaudRate() = default;

Menu3_5BParity::Menu3_5BParity(TermObject* parent) : ToolMenu(parent, 40, 41, L"3.5B")
{
    m_next = std::make_unique<Menu3_5CStopBits>(this);
    for (int k = 1; k <= 3; ++k)
        addFixedItem(41 + k, m_next.get(), k);
    setUseBack(true);
}

Menu3_5BParity::~Menu3_5BParity() = default;

Menu3_5CStopBits::Menu3_5CStopBits(TermObject* parent) : ToolMenu(parent, 45, 46, L"3.5C")
{
    m_next = std::make_unique<Menu3_5DFlowControl>(this);
    for (int k = 1; k <= 2; ++k)
        addFixedItem(46 + k, m_next.get(), k);
    setUseBack(true);
}

Menu3_5CStopBits::~Menu3_5CStopBits() = default;

Menu3_5DFlowControl::Menu3_5DFlowControl(TermObject* parent) : ToolMenu(parent, 49, 50, L"3.5D")
{
    // The last link of the serial chain; both choices end in this one confirmation, which belongs
    // to this menu alone.
    m_next = std::make_unique<Menu3_8Confirm>(this);
    for (int k = 1; k <= 2; ++k)
        addFixedItem(50 + k, m_next.get(), k);
    setUseBack(true);
}

Menu3_5DFlowControl::~Menu3_5DFlowControl() = default;

Menu3_6ParallelPort::Menu3_6ParallelPort(TermObject* parent) : PortListMenu(parent, 53, 54, L"3.6")
{
    m_confirm = std::make_unique<Menu3_8Confirm>(this);
    setUseBack(true);
}

Menu3_6ParallelPort::~Menu3_6ParallelPort() = default;

bool Menu3_6ParallelPort::onBuildMenu()
{
    dropItems({m_confirm.get()});
    std::wstring cls;
    std::wstring port;
    // Only the class for the second device type differs from the serial menu: 3.2.3 stands for JX
    // here, while 3.2.1 is KZ in both.
    Target(this, L"3.2.3", L"JX", &cls, &port);
    NRPortConfigStatic* app = application();
    if (app != nullptr && app->getPortList(cls, port))
        AdoptInterface(app, L"LPT", [this](TermItem* item, int k) { adopt(item, k); });
    else
        warn();
    return TermMenu::onBuildMenu();
}

bool Menu3_6ParallelPort::onItemSelectCheck(int, TermItem* item)
{
    item->setNextMenu(m_confirm.get(), true);
    return true;
}

bool Menu3_6ParallelPort::onPreviousMenu()
{
    // Level 2 is the menu that led here: 3.2A when adding, 3.3 when configuring. Under device type
    // 3.2.3, drawing 3.2A would pass straight through to this menu again, so going back targets
    // level 4, the device type menu.
    if (!m_useBack || above(2) == nullptr)
        return false;
    // The device type whose communications type passed straight through
    // goes back to the device types.
    if (Named(above(3), L"3.2.3") && above(4) != nullptr)
        return above(4)->draw();
    return above(2)->draw();
}

// ---- 3.7 Ethernet, 3.8 confirmation, 3.9 USB ------------------------------------------

Menu3_7EthernetPort::Menu3_7EthernetPort(TermObject* parent) : ToolMenu(parent, 55, 56, L"3.7")
{
    // No items are added, because the answer is typed text. The confirmation gets this menu as its
    // parent, with no item in between.
    m_confirm = std::make_unique<Menu3_8Confirm>(this);
    setUseExit(false);
    setUseBack(false);
}

Menu3_7EthernetPort::~Menu3_7EthernetPort() = default;

bool Menu3_7EthernetPort::ParseAddress(const std::string& answer, std::string* address)
{
    unsigned long parts[4];
    size_t count = 0;
    size_t at = 0;
    for (;;) {
        const size_t dot = answer.find('.', at);
        const std::string part = answer.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // An empty part refuses an empty answer, doubled dots and a dot at either end. The test
        // for count == 4 comes before the store below and keeps a fifth part from being written
        // past the array.
        if (part.empty() || count == 4)
            return false;
        char* end = nullptr;
        // strtol sets errno on overflow but does not clear it on success, so a value left from an
        // earlier call would refuse a good number.
        errno = 0;
        // Base 10 is given explicitly, so a leading zero does not mean octal: 010 is read as 10.
        const long value = std::strtol(part.c_str(), &end, 10);
        if (errno != 0 || end == part.c_str() || *end != '\0' || value < 0 || value > 255)
            return false;
        parts[count++] = static_cast<unsigned long>(value);
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    // Catches answers with too few parts, such as 10.1, which leave the loop with count at 2.
    if (count != 4)
        return false;
    const bool none = parts[0] == 0 && parts[1] == 0 && parts[2] == 0 && parts[3] == 0;
    const bool broadcast = parts[0] == 255 && parts[1] == 255 && parts[2] == 255 && parts[3] == 255;
    if (none || broadcast)
        return false;
    char text[16];
    std::snprintf(text, sizeof text, "%lu.%lu.%lu.%lu", parts[0], parts[1], parts[2], parts[3]);
    *address = text;
    return true;
}

bool Menu3_7EthernetPort::onItemSelect(std::wstring answer)
{
    std::string address;
    if (!ParseAddress(narrow(answer), &address)) {
        m_invalidInput = answer;
        return false;
    }
    // With no chosen item to carry the answer, the address is kept as a property of the menu
    // itself, in its rewritten form and not as typed.
    m_properties[L"IPAddress"] = widen(address);
    NextStep();
    return m_confirm->draw();
}

Menu3_8Confirm::Menu3_8Confirm(TermObject* parent) : ToolMenu(parent, 57, 58, L"3.8")
{
    setUseExit(false);
    setUseBack(false);
}

bool Menu3_8Confirm::onBuildMenu()
{
    // Above the question, what the save is about to touch.
    NRPortConfigStatic* app = application();
    // The menu passes itself, so that the application can follow the parents above this
    // confirmation. An empty notice leaves the info message alone.
    const std::wstring notice = app != nullptr ? app->confirmationNotice(this) : std::wstring();
    if (!notice.empty())
        setInfoMsg(notice);
    return TermMenu::onBuildMenu();
}

bool Menu3_8Confirm::onItemSelect(std::wstring answer)
{
    // Typed answers are never empty; an empty scripted one ends the run
    // before it gets here.
    if (answer.empty())
        return false;
    // Only the first character counts, in either case: yes and Y both save, no and n both decline,
    // and other answers are recorded as invalid.
    const wchar_t key = answer[0];
    const bool yes = key == L'Y' || key == L'y';
    if (!yes && key != L'N' && key != L'n') {
        m_invalidInput = answer;
        return false;
    }
    NRPortConfigStatic* app = application();
    if (app == nullptr)
        return false;
    // Declining skips only the save; both answers count as a step taken and return to the main
    // menu.
    if (yes)
        app->saveSettings(this);
    NextStep();
    TermCommand::wErrOut(L"\n\n");
    return app->mainMenu()->draw();
}

Menu3_9USB::Menu3_9USB(TermObject* parent) : PortListMenu(parent, 59, 60, L"3.9")
{
    m_confirm = std::make_unique<Menu3_8Confirm>(this);
    setUseBack(true);
}

Menu3_9USB::~Menu3_9USB() = default;

bool Menu3_9USB::onBuildMenu()
{
    dropItems({m_confirm.get()});
    // When adding, the parent is an item of 3.2A and the menu above it is 3.2A itself; when
    // configuring, that place is taken by 3.3.
    const bool adding = Named(above(2), L"3.2A");
    NRPortConfigStatic* app = application();
    std::vector<TermItem*> usb;
    bool all = app != nullptr;
    // All classes are listed, even if only one is being configured, because entries sharing a port
    // name can be found only by comparing across classes.
    for (const std::wstring& cls : NRPortConfigStatic::DeviceClasses()) {
        if (app == nullptr || !app->getExistingPortList(cls)) {
            all = false;
            continue;
        }
        for (TermItem* item : app->m_portList) {
            if (item->property(L"PortInterface") == L"USB")
                usb.push_back(item);
            else
                delete item;
        }
        // The USB entries have moved to the local vector and the others are deleted, so the list
        // is emptied before the next class is read.
        app->m_portList.clear();
    }
    // A printer port and its line display share a name: adding offers only
    // ports without a display; configuring keeps the entry of the class
    // being configured.
    const std::wstring configured = parent() != nullptr ? parent()->property(L"PortType") : std::wstring();
    // Removing an entry shifts the indexes, so after each removal both inner loops stop and the
    // search starts over, until a full pass finds no two entries with the same port name.
    for (bool thinned = true; thinned;) {
        thinned = false;
        for (size_t i = 0; i < usb.size() && !thinned; ++i) {
            for (size_t j = i + 1; j < usb.size() && !thinned; ++j) {
                if (usb[i]->property(L"PortName") != usb[j]->property(L"PortName"))
                    continue;
                thinned = true;
                if (adding) {
                    // Both entries go, so the names A, B, A leave only B. The later one is erased
                    // first, since j is greater than i and erasing i first would shift it.
                    delete usb[j];
                    delete usb[i];
                    usb.erase(usb.begin() + static_cast<long>(j));
                    usb.erase(usb.begin() + static_cast<long>(i));
                } else {
                    // If the earlier entry has the class being configured, the later one is
                    // dropped; otherwise the earlier one is. Configuring WY with a KZ and then a
                    // WY entry of one name drops the KZ entry.
                    const size_t drop = usb[i]->property(L"PortType") == configured ? j : i;
                    delete usb[drop];
                    usb.erase(usb.begin() + static_cast<long>(drop));
                }
            }
        }
    }
    // Numbers are given after the thinning, so they run from 1 without gaps across all classes,
    // unlike the numbering in 3.3 and 3.5.
    int k = 1;
    for (TermItem* item : usb)
        adopt(item, k++);
    if (!all)
        warn();
    return TermMenu::onBuildMenu();
}

bool Menu3_9USB::onItemSelectCheck(int, TermItem* item)
{
    item->setNextMenu(m_confirm.get(), true);
    return true;
}
