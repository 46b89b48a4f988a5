/*
 * Connects the text menus to the port service: it lists ports to choose from and turns a confirmed
 * choice into a request. Listings end in m_portList as items whose properties carry class, name,
 * interface and address. On confirmation saveSettings walks from the confirmation up through its
 * parents to recover the choices, builds an XML document or deletes a port, and asks the service
 * again before reporting success. Changes run between Lock and Unlock. Failures pass their reason
 * through m_lastProblem, which the methods share, so the reason shown is the latest one noted.
 */
#include "NRPortConfigStatic.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Log.h"
#include "Menus.h"
#include "Messages.h"
#include "PHCodes.h"
#include "PHIBinding.h"
#include "TermCommand.h"
#include "TermLog.h"

namespace {

const char* const kService = "pipe://";

std::wstring Argument(const std::map<std::wstring, std::wstring>& args, const wchar_t* key)
{
    const auto it = args.find(key);
    return it == args.end() ? std::wstring() : it->second;
}

// What a failed result means for the administrator; empty when nothing
// more than its name can be said.
std::wstring Hint(unsigned int result)
{
    switch (result) {
    case PHR_PERMISSION_ERROR:
        return localizedString(69);
    case PHR_TIMEOUT:
    case PHR_LOCK_PENDING:
        return localizedString(70);
    case PHR_INVALID_CONFIGURATION:
        return localizedString(71);
    default:
        return std::wstring();
    }
}

std::wstring ResultText(unsigned int result)
{
    char code[16];
    std::snprintf(code, sizeof code, "%08x", result);
    return widen(std::string(PHResultName(result)) + " <" + code + ">");
}

// The leading decimal number of a text ("9600 bps" gives 9600).
int32_t LeadingNumber(const std::wstring& text) { return AtoiLike(narrow(text)); }

// A decimal text as a number; false when it is none.
bool DecimalNumber(const std::wstring& text, int32_t* value)
{
    const std::string s = narrow(text);
    // Needed because strtoll consumes nothing from an empty text and leaves end on the terminator,
    // so the test below would take it for the number 0.
    if (s.empty())
        return false;
    char* end = nullptr;
    const long long n = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be used up, so 12x is refused. The range spans signed and unsigned
    // 32-bit values: 4294967295 is accepted and stored as -1, since device ids are read from the
    // service as unsigned numbers. Longer numbers saturate in strtoll and fall outside the range.
    if (end == nullptr || *end != '\0' || n < INT32_MIN || n > UINT32_MAX)
        return false;
    *value = static_cast<int32_t>(n);
    return true;
}

// Collects the output of pugixml, which may hand over a document in several pieces; write must
// therefore append and not assign.
struct Writer : pugi::xml_writer {
    std::string text;
    void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
};

} // namespace

// A flag is on just for the exact text true; a missing one reads as empty and is off. The
// progression of an automatic run is set up before the first menu exists.
NRPortConfigStatic::NRPortConfigStatic(const std::map<std::wstring, std::wstring>& args)
{
    m_debugMode = Argument(args, L"DebugMode") == L"true";
    m_autoMode = Argument(args, L"AutoMode") == L"true";
    if (m_autoMode)
        TermLog::SetUpProgression(Argument(args, L"OptionProgression"), Argument(args, L"Timeout"));
    TermMenu* main = new Menu3_1Main(this);
    addChild(main);
    setMainMenu(main);
    setObjectName(L"3");
}

NRPortConfigStatic::~NRPortConfigStatic() = default;

// The vector is created on the first call and never deleted, so the reference stays valid even
// while static objects are destroyed at exit. Its order is also the order in which
// confirmationNotice searches the classes.
const std::vector<std::wstring>& NRPortConfigStatic::DeviceClasses()
{
    static const std::vector<std::wstring>* classes = new std::vector<std::wstring>{L"KZ", L"WY", L"JX"};
    return *classes;
}

void NRPortConfigStatic::warnNoConnection(const std::wstring& why)
{
    std::wstring screen = localizedString(7) + L"\n";
    if (!why.empty())
        screen += why + L"\n";
    TermCommand::wScrOut(screen + L"\n");
    TermLog::wLogPrint(L"ConnectionWarn");
    if (!why.empty())
        TermLog::wLogLine(L"ConnectionReason", L"<Warning> " + why);
}

void NRPortConfigStatic::bury(TermObject* object)
{
    object->cleanOutAllChildren();
    m_graveyard.emplace_back(object);
}

// Asks phi for an explanation first, so it must be the object on which the call failed. Without
// one the text is a hint, if the code has one, then text 68 and the result: a pending lock reads
// "Another configuration is in progress. The service answered", followed by name and code. The
// former problem is replaced.
void NRPortConfigStatic::noteProblem(const CPHI& phi, unsigned int result)
{
    std::wstring why = phi.Explain(result);
    if (why.empty()) {
        why = Hint(result);
        why += (why.empty() ? L"" : L" ") + localizedString(68) + ResultText(result);
    }
    m_lastProblem = why;
}

void NRPortConfigStatic::debugPause(const std::wstring& text)
{
    TermCommand::wScrOut(text + L"\nPress Enter to continue.\n");
    // A scripted run has nobody to press Enter.
    if (!m_autoMode)
        TermCommand::WaitForLine();
    TermCommand::ClearScreen(false);
}

// ---- listings ----------------------------------------------------------------------

bool NRPortConfigStatic::parseEnumResult(std::vector<std::string>& names, const std::string* reply)
{
    if (reply == nullptr)
        return false;
    for (std::string& name : CPHI::PackedStrings(*reply))
        names.push_back(std::move(name));
    return true;
}

// Here path is the class to list, such as KZ. Names are appended to what the caller already has. A
// true result without names means an empty listing; a failed Open or request returns false and
// leaves its reason in m_lastProblem.
bool NRPortConfigStatic::enumPorts(std::vector<std::string>& names, const std::string& connection,
                                   const std::string& path)
{
    CPHI phi;
    unsigned int r = phi.Open(connection.c_str());
    if (r != PHR_SUCCESS) {
        noteProblem(phi, r);
        return false;
    }
    std::string reply;
    r = phi.Request(PH_CONFIG_ENUM_PORTS, path, &reply);
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to get list of ports from Veltra <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    if (!parseEnumResult(names, &reply)) {
        LogMsg(3, "-- VeltraConfig Tool failed to get list of ports from Veltra <%08x>", PHR_EMPTY_LIST);
        return false;
    }
    return true;
}

// Asks for one text property by a path joined from class, port and key: KZ, P1 and /PortName give
// KZ/P1/PortName. The key has to bring its own slash.
bool NRPortConfigStatic::getExistingPortInfo(const std::wstring& port, const std::wstring& connection,
                                             const std::wstring& cls, const std::string& key, std::wstring& result)
{
    CPHI phi;
    unsigned int r = phi.Open(narrow(connection).c_str());
    if (r != PHR_SUCCESS) {
        noteProblem(phi, r);
        return false;
    }
    std::string reply;
    r = phi.Request(PH_CONFIG_GET_STRING_PROPERTY, narrow(cls) + "/" + narrow(port) + key, &reply);
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to get list of ports from Veltra <%08x>", r);
        return false;
    }
    // A single string: the first of the reply, never bytes past it.
    const std::vector<std::string> strings = CPHI::PackedStrings(reply);
    // Appends instead of assigning, so callers pass an empty text. A reply without strings still
    // counts as success and leaves result as it was; a caller that needs a value has to test for
    // an empty one, as readBack does with the type.
    if (!strings.empty())
        result += widen(strings.front());
    return true;
}

bool NRPortConfigStatic::getExistingLocalPortPath(const std::wstring& port, const std::wstring& connection,
                                                  const std::wstring& cls, std::wstring& result)
{
    return getExistingPortInfo(port, connection, cls, "/PortName", result);
}

bool NRPortConfigStatic::getExistingPortNumber(const std::wstring& port, const std::wstring& cls,
                                               const std::string& key, uint32_t* value)
{
    CPHI phi;
    if (phi.Open(kService) != PHR_SUCCESS)
        return false;
    std::string reply;
    const unsigned int r =
        phi.Request(PH_CONFIG_GET_NUMBER_PROPERTY, narrow(cls) + "/" + narrow(port) + key, &reply);
    if (r != PHR_SUCCESS || reply.size() < sizeof(uint32_t)) {
        LogMsg(3, "-- VeltraConfig Tool failed to get list of ports from Veltra <%08x>", r);
        return false;
    }
    // The number is the first four bytes of the reply in this machine's byte order. Copying avoids
    // an unaligned read, and the size test above keeps it inside the reply. On the failure paths
    // value stays unwritten.
    std::memcpy(value, reply.data(), sizeof(uint32_t));
    return true;
}

bool NRPortConfigStatic::getExistingPortList(const std::wstring& cls)
{
    std::vector<std::string> names;
    if (!enumPorts(names, kService, narrow(cls)))
        return false;
    std::vector<TermItem*> list;
    for (const std::string& narrowName : names) {
        const std::wstring name = widen(narrowName);
        auto* item = new TermItem(nullptr);
        auto& p = item->m_properties;
        p[L"PortName"] = name;
        p[L"PortType"] = cls;
        p[L"PortPath"] = widen(kService);
        // The results of these two calls are not checked: a property that cannot be read stays
        // empty and the port is still listed.
        getExistingPortInfo(name, p[L"PortPath"], cls, "/PortType", p[L"PortInterface"]);
        getExistingLocalPortPath(name, p[L"PortPath"], cls, p[L"LocalPortPath"]);
        // The class tells apart a printer and the display that shares its
        // port name and line.
        const std::wstring path = cls + L"/" + name;
        item->setText(path + L" (" + p[L"LocalPortPath"] + L")");
        // For USB the label depends on the model. With a PortModel it reads KZ/P1 using M
        // (address). Without one, Id.ModelName takes its place in the property as well as in the
        // label, which then reads KZ/P1 (M | address).
        if (p[L"PortInterface"] == L"USB") {
            getExistingPortInfo(name, p[L"PortPath"], cls, "/PortModel", p[L"PortModel"]);
            getExistingPortInfo(name, p[L"PortPath"], cls, "/ModelName", p[L"ModelName"]);
            getExistingPortInfo(name, p[L"PortPath"], cls, "/Id.ModelName", p[L"Id.ModelName"]);
            uint32_t id = 0;
            p[L"DeviceID"] = getExistingPortNumber(name, cls, "/DeviceID", &id) ? std::to_wstring(id) : L"";
            if (p[L"PortModel"].empty()) {
                p[L"PortModel"] = p[L"Id.ModelName"];
                item->setText(path + L" (" + p[L"PortModel"] + L" | " + p[L"LocalPortPath"] + L")");
            } else {
                item->setText(path + L" using " + p[L"PortModel"] + L" (" + p[L"LocalPortPath"] + L")");
            }
        }
        list.push_back(item);
    }
    m_portList = list;
    if (m_debugMode)
        printPortProperties(m_portList);
    return true;
}

// An empty port means adding, and then the service's list of addresses is required. With a port,
// its present address must be readable and comes first in the list.
bool NRPortConfigStatic::getPortList(const std::wstring& cls, const std::wstring& port)
{
    std::vector<AddablePort> ports;
    if (!port.empty()) {
        AddablePort current;
        if (!getExistingPortInfo(port, widen(kService), cls, "/PortType", current.interface) ||
            !getExistingLocalPortPath(port, widen(kService), cls, current.address))
            return false;
        ports.push_back(current);
    }
    std::vector<AddablePort> addable;
    if (getNewPortList(widen(kService), cls, addable)) {
        for (AddablePort& a : addable)
            // A port being configured keeps its own path.
            if (port.empty() || a.configurationPath.empty())
                ports.push_back(std::move(a));
    } else if (port.empty()) {
        return false;
    }
    // A port being configured is offered its current address even when no
    // other address could be listed.
    std::vector<TermItem*> list;
    for (const AddablePort& a : ports) {
        auto* item = new TermItem(nullptr);
        auto& p = item->m_properties;
        p[L"PortName"] = port;
        p[L"PortType"] = cls;
        p[L"PortPath"] = widen(kService);
        p[L"PortInterface"] = a.interface;
        p[L"LocalPortPath"] = a.address;
        std::wstring text = a.address;
        if (!a.configurationPath.empty()) {
            p[L"ConfigurationPath"] = a.configurationPath;
            // The name after the last slash is shown: WY/D1 gives (shared with port D1). Without a
            // slash npos plus 1 wraps to 0, and the whole path is shown.
            const size_t slash = a.configurationPath.rfind(L'/');
            text += L" (" + localizedString(72) + a.configurationPath.substr(slash + 1) + L")";
        }
        item->setText(text);
        list.push_back(item);
    }
    m_portList = list;
    if (m_debugMode)
        printPortProperties(m_portList);
    return true;
}

bool NRPortConfigStatic::getNewPortList(const std::wstring& connection, const std::wstring& cls,
                                        std::vector<AddablePort>& ports)
{
    CPHI phi;
    unsigned int r = phi.Open(narrow(connection).c_str());
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to open port <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    std::string reply;
    r = phi.Request(PH_CONFIG_GET_UI_ALL, narrow(cls), &reply);
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- NO Port can be added. <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    const std::vector<std::string> texts = CPHI::PackedStrings(reply);
    pugi::xml_document document;
    CGUISettings settings;
    settings.m_language = getDynamicUILanguage();
    std::list<CGUIConfig*> objects;
    const bool read = !texts.empty() && document.load_string(texts.front().c_str()) &&
                      bBuildGUIObjList(document, settings, objects);
    if (!read) {
        // Needed on failure too: a build that stopped halfway can have left objects in the list,
        // which holds plain pointers.
        vGUIObjListCleanup(objects);
        LogMsg(3, "-- VeltraConfig Tool failed to parse XML <%08x>", PHR_INVALID_XML);
        m_lastProblem = localizedString(68) + ResultText(PHR_INVALID_XML);
        return false;
    }
    bRemoveRootGUI(objects);
    // The findings are copied out as texts, so ports stays valid when the objects are freed right
    // after.
    findPortsInGUIList(objects, ports);
    vGUIObjListCleanup(objects);
    return true;
}

namespace {

// PortName choices (standalone devices) and ConfigurationPath choices whose
// options name a linked port and hold its device as a PortName property;
// another choice (the choice between the two) is looked into once.
void CollectPorts(const std::string& interface, const std::list<CGUIConfig*>& objects,
                  std::vector<AddablePort>& ports, int depth)
{
    for (const CGUIConfig* object : objects) {
        const auto* choice = dynamic_cast<const CChoice*>(object);
        if (choice == nullptr)
            continue;
        if (choice->m_id == "PortName") {
            for (const COption& option : choice->m_options)
                ports.push_back({widen(interface), widen(option.m_value), std::wstring()});
        } else if (choice->m_id == "ConfigurationPath") {
            for (const COption& option : choice->m_options)
                for (const CGUIConfig* nested : option.m_objects) {
                    // The nested property gives the address and the option's value the path of the
                    // linked port: an option WY/D1 holding the PortName COM1 yields COM1 with the
                    // configurationPath WY/D1. A standalone address above gets an empty
                    // configurationPath, which is how getPortList tells the two apart.
                    const auto* device = dynamic_cast<const CProperty*>(nested);
                    if (device != nullptr && device->m_id == "PortName" && !device->m_value.empty())
                        ports.push_back({widen(interface), widen(device->m_value), widen(option.m_value)});
                }
        } else if (depth == 0) {
            for (const COption& option : choice->m_options)
                CollectPorts(interface, option.m_objects, ports, depth + 1);
        }
    }
}

} // namespace

// The option's value, such as USB, becomes the interface of the ports found below it. NET is left
// out because an Ethernet address is typed in, not picked from a list.
void NRPortConfigStatic::findPortsInGUIList(const std::list<CGUIConfig*>& objects, std::vector<AddablePort>& ports)
{
    for (const CGUIConfig* object : objects) {
        const auto* types = dynamic_cast<const CChoice*>(object);
        if (types == nullptr || types->m_id != "PortType")
            continue;
        for (const COption& option : types->m_options)
            if (option.m_value != "NET")
                CollectPorts(option.m_value, option.m_objects, ports, 0);
    }
}

bool NRPortConfigStatic::bRemoveRootGUI(std::list<CGUIConfig*>& objects)
{
    if (objects.empty() || objects.front()->m_id != "xmlroot")
        return false;
    std::list<CGUIConfig*> root;
    // Moving the node into a list of its own lets the cleanup take just the wrapper. It also
    // removes the pointer from objects, so the caller's later cleanup does not meet it a second
    // time.
    root.splice(root.end(), objects, objects.begin());
    vGUIObjListCleanup(root);
    return true;
}

void NRPortConfigStatic::printPortProperties(const std::vector<TermItem*>& items)
{
    if (items.empty())
        return;
    // The values come from the service and its devices: each is made
    // printable, the lines stay lines.
    std::wstring text;
    for (size_t k = 0; k < items.size(); ++k) {
        const TermItem* item = items[k];
        const auto line = [item](const wchar_t* label, const wchar_t* key) {
            return label + TermCommand::Printable(item->property(key)) + L"\n";
        };
        text += L"Item " + std::to_wstring(k) + L"\n";
        text += line(L"Port Name: ", L"PortName");
        text += line(L"Port Type: ", L"PortType");
        text += line(L"Port Path: ", L"PortPath");
        text += line(L"Port Interface: ", L"PortInterface");
        text += line(L"Local Port Path: ", L"LocalPortPath") + L"\n";
    }
    debugPause(text);
}

// ---- settings documents ------------------------------------------------------------

void NRPortConfigStatic::xmlSet(pugi::xml_node root, const std::string& id, const std::string& value)
{
    pugi::xml_node property = root.append_child("property");
    property.append_attribute("id") = id.c_str();
    property.append_attribute("type") = "string";
    // pugixml copies the text into the document, so temporaries such as the result of narrow may
    // be passed. Properties are appended, not replaced: a second call with the same id adds a
    // second property.
    property.append_attribute("value") = value.c_str();
}

void NRPortConfigStatic::xmlSet(pugi::xml_node root, const std::string& id, int32_t value)
{
    pugi::xml_node property = root.append_child("property");
    property.append_attribute("id") = id.c_str();
    property.append_attribute("type") = "number";
    property.append_attribute("value") = std::to_string(value).c_str();
}

namespace {

// "Parse.WaitInsertion" first: forced by a value, else for printer paths.
void WaitInsertion(pugi::xml_node root, const std::wstring& path, uint32_t value)
{
    // 4294967295 means that nothing is forced; another value, 0 included, is written as given.
    // Otherwise the prefix decides: KZ and KZ/P1 both get a 1, while a WY path gets no such
    // property.
    if (value != 4294967295u)
        NRPortConfigStatic::xmlSet(root, "Parse.WaitInsertion", static_cast<int32_t>(value));
    else if (path.compare(0, 2, L"KZ") == 0)
        NRPortConfigStatic::xmlSet(root, "Parse.WaitInsertion", 1);
}

} // namespace

// For a change, path names a port, such as KZ/P1; for an add it can be the class alone. It is
// written under the id ConfigurationPath, by which saveSettings finds it again.
void NRPortConfigStatic::ethernetSettings(pugi::xml_node root, const std::wstring& portType,
                                          const std::wstring& portName, int32_t zolpTimeout, int32_t zolpInterval,
                                          int32_t pingInterval, int32_t pingTimeout, int32_t pingRetries,
                                          int32_t wirelessPowerOff, int32_t wirelessOffline,
                                          const std::wstring& path, uint32_t waitInsertion)
{
    WaitInsertion(root, path, waitInsertion);
    xmlSet(root, "PortType", narrow(portType));
    xmlSet(root, "PortName", narrow(portName));
    xmlSet(root, "ZOLP Timeout", zolpTimeout);
    xmlSet(root, "ZOLP Time Interval", zolpInterval);
    xmlSet(root, "Ping Interval", pingInterval);
    xmlSet(root, "Ping Timeout", pingTimeout);
    xmlSet(root, "Ping Retry Count", pingRetries);
    xmlSet(root, "Wireless Power OFF Count", wirelessPowerOff);
    xmlSet(root, "Wireless Offline Count", wirelessOffline);
    xmlSet(root, "ConfigurationPath", narrow(path));
}

// In this and the other builders portName receives the device address, such as an item's
// LocalPortPath, and not the name the port has in the service. That name is part of path.
void NRPortConfigStatic::parallelSettings(pugi::xml_node root, const std::wstring& portType,
                                          const std::wstring& portName, const std::wstring& path,
                                          uint32_t waitInsertion)
{
    WaitInsertion(root, path, waitInsertion);
    xmlSet(root, "PortType", narrow(portType));
    xmlSet(root, "PortName", narrow(portName));
    xmlSet(root, "ConfigurationPath", narrow(path));
}

// The numbers are written as handed in, so menu positions must already be turned into the
// service's codes. saveSettings does this, and lineSettingsText turns codes back into words.
void NRPortConfigStatic::serialSettings(pugi::xml_node root, const std::wstring& portType,
                                        const std::wstring& portName, int32_t baudRate, int32_t byteSize,
                                        int32_t parity, int32_t stopBits, int32_t flowControl, int32_t timeout,
                                        const std::wstring& path, uint32_t waitInsertion)
{
    WaitInsertion(root, path, waitInsertion);
    xmlSet(root, "PortType", narrow(portType));
    xmlSet(root, "PortName", narrow(portName));
    xmlSet(root, "BaudRate", baudRate);
    xmlSet(root, "ByteSize", byteSize);
    xmlSet(root, "Parity", parity);
    xmlSet(root, "StopBits", stopBits);
    xmlSet(root, "FlowControl", flowControl);
    xmlSet(root, "Timeout", timeout);
    xmlSet(root, "ConfigurationPath", narrow(path));
}

// A null deviceId leaves the property out altogether, which is different from sending 0.
void NRPortConfigStatic::usbSettings(pugi::xml_node root, const std::wstring& portType, const std::wstring& portName,
                                     const std::wstring& modelName, const int32_t* deviceId,
                                     const std::wstring& idModelName, int32_t statusInterval,
                                     int32_t offlineTimeout, const std::wstring& path, uint32_t waitInsertion)
{
    WaitInsertion(root, path, waitInsertion);
    xmlSet(root, "PortType", narrow(portType));
    xmlSet(root, "PortName", narrow(portName));
    xmlSet(root, "ModelName", narrow(modelName));
    xmlSet(root, "Id.ModelName", narrow(idModelName));
    if (deviceId != nullptr)
        xmlSet(root, "DeviceID", *deviceId);
    xmlSet(root, "StatusPto", statusInterval);
    xmlSet(root, "OfflineTimeout", offlineTimeout);
    xmlSet(root, "ConfigurationPath", narrow(path));
}

// This variant identifies the device by PortModel and writes no Parse.WaitInsertion, model name or
// device id. Here path comes before portModel; both are texts, so the compiler does not notice a
// swap.
void NRPortConfigStatic::usbSettings(pugi::xml_node root, const std::wstring& portType, const std::wstring& portName,
                                     int32_t statusInterval, int32_t offlineTimeout, const std::wstring& path,
                                     const std::wstring& portModel)
{
    xmlSet(root, "PortType", narrow(portType));
    xmlSet(root, "PortName", narrow(portName));
    xmlSet(root, "PortModel", narrow(portModel));
    xmlSet(root, "StatusPto", statusInterval);
    xmlSet(root, "OfflineTimeout", offlineTimeout);
    xmlSet(root, "ConfigurationPath", narrow(path));
}

std::string NRPortConfigStatic::DocumentText(const pugi::xml_document& document)
{
    Writer writer;
    document.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    return writer.text;
}

// ---- changes ----------------------------------------------------------------------

void NRPortConfigStatic::reportSaveFailure(const std::wstring& why)
{
    if (m_mainMenu == nullptr)
        return;
    m_mainMenu->setErrorMsg(localizedString(61));
    m_mainMenu->setInfoMsg(why);
}

// Makes one change under the service's lock. The output path is written just on a successful add,
// so a caller that changes a port takes the path from its own document.
bool NRPortConfigStatic::sendChange(bool adding, const std::string& document, std::string* path)
{
    CPHI phi;
    unsigned int r = phi.Open(kService);
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to open port <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    r = phi.Lock(0);
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to lock port <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    // The service names the port it added in its reply, also when it
    // refuses the add.
    std::string reply;
    r = phi.Request(adding ? PH_CONFIG_ADD_PORT : PH_CONFIG_SET, document, &reply);
    // Unlocking comes before the result is examined, so a refused request gives the lock back as
    // well.
    phi.Unlock();
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to save port settings <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    // An add whose reply names no port gives an empty path, which readBack refuses.
    if (adding) {
        const std::vector<std::string> strings = CPHI::PackedStrings(reply);
        *path = strings.empty() ? std::string() : strings.front();
    }
    return true;
}

bool NRPortConfigStatic::readBack(const std::string& path, std::wstring* shown)
{
    const size_t slash = path.find('/');
    // Both halves must have text: KZ/P1 passes, while KZ, /P1 and KZ/ fail before a request is
    // made.
    if (slash == std::string::npos || slash == 0 || slash + 1 >= path.size())
        return false;
    const std::wstring cls = widen(path.substr(0, slash));
    const std::wstring port = widen(path.substr(slash + 1));
    std::wstring type;
    std::wstring device;
    // The type is also tested for being empty, because getExistingPortInfo returns true even when
    // the reply held no text.
    if (!getExistingPortInfo(port, widen(kService), cls, "/PortType", type) ||
        !getExistingLocalPortPath(port, widen(kService), cls, device) || type.empty())
        return false;
    *shown = localizedString(66) + widen(path) + L": " + type + L" " + device;
    return true;
}

bool NRPortConfigStatic::deleteExistingPort(const std::string& connection, const std::string& port,
                                            const std::string& cls)
{
    CPHI phi;
    unsigned int r = phi.Open(connection.c_str());
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to open port <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    const std::string path = cls + "/" + port;
    // The pause comes before Lock, so the configuration is not held while the tool waits for
    // Enter.
    if (m_debugMode)
        debugPause(TermCommand::Printable(widen(path)));
    r = phi.Lock(0);
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to lock port <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    r = phi.Request(PH_CONFIG_DELETE_PORT, path, nullptr);
    phi.Unlock();
    if (r != PHR_SUCCESS) {
        LogMsg(3, "-- VeltraConfig Tool failed to delete port <%08x>", r);
        noteProblem(phi, r);
        return false;
    }
    return true;
}

namespace {

// The road to a confirmation: the items chosen on the way down, nearest
// first, and the name of the menu that began it ("3.2" add, "3.3" configure,
// "3.4" delete); empty when it is none of these.
std::wstring Road(TermObject* confirmation, std::vector<TermItem*>* items)
{
    // The walk begins at the confirmation's parent, so the first item is the latest choice, and it
    // ends at the nearest menu with one of the three names. If the top is reached instead, the
    // items gathered so far stay in the vector although the name is empty, so callers have to look
    // at the name as well.
    for (TermObject* o = confirmation->parent(); o != nullptr; o = o->parent()) {
        if (dynamic_cast<TermMenu*>(o) != nullptr &&
            (o->objectName() == L"3.2" || o->objectName() == L"3.3" || o->objectName() == L"3.4"))
            return o->objectName();
        if (auto* item = dynamic_cast<TermItem*>(o))
            items->push_back(item);
    }
    return std::wstring();
}

// Serial roads choose the line, baud rate, parity, stop bits and flow
// control: five items, the line fifth from the confirmation.
constexpr size_t kSerialLineItem = 4;
// A configure road counts one more than its items, which puts both roads on one scale. A count of
// 6 or 7 leaves at least five items, 6 less 1, so index 4 of kSerialLineItem is in range whenever
// this returns true.
bool SerialRoad(const std::wstring& road, const std::vector<TermItem*>& items)
{
    const size_t n = items.size() + (road == L"3.3" ? 1 : 0);
    return (road == L"3.2" || road == L"3.3") && (n == 6 || n == 7);
}

} // namespace

// Expects class and port joined by a slash. A property that cannot be read is left out, not shown
// as 0. Readings of 9600, 0, 0 and 2 give "9600 bps, None, 1 bit, Hardware"; if none can be read
// the text is empty.
std::wstring NRPortConfigStatic::lineSettingsText(const std::wstring& path)
{
    const size_t slash = path.find(L'/');
    const std::wstring cls = path.substr(0, slash);
    const std::wstring port = path.substr(slash + 1);
    std::vector<std::wstring> parts;
    uint32_t value = 0;
    if (getExistingPortNumber(port, cls, "/BaudRate", &value))
        parts.push_back(std::to_wstring(value) + L" bps");
    if (getExistingPortNumber(port, cls, "/Parity", &value))
        parts.push_back(value <= 2 ? localizedString(42 + static_cast<int>(value)) : std::to_wstring(value));
    if (getExistingPortNumber(port, cls, "/StopBits", &value))
        parts.push_back(localizedString(value == 0 ? 47 : 48));
    // The codes run against the order of the texts: 2 is Hardware, text 51, and 1 is Xon/Xoff,
    // text 52. Other values read None.
    if (getExistingPortNumber(port, cls, "/FlowControl", &value))
        parts.push_back(value == 2 ? localizedString(51) : value == 1 ? localizedString(52) : localizedString(42));
    std::wstring text;
    for (const std::wstring& part : parts)
        text += (text.empty() ? L"" : L", ") + part;
    return text;
}

// Gives the text to show before a change: the chosen port for a delete, the other ports on the
// same line for a serial road, and nothing for the rest. It just reads from the service.
std::wstring NRPortConfigStatic::confirmationNotice(TermObject* confirmation)
{
    std::vector<TermItem*> items;
    const std::wstring road = Road(confirmation, &items);
    if (items.empty())
        return std::wstring();
    if (road == L"3.4")
        return localizedString(73) + TermCommand::Printable(items.front()->text());
    if (!SerialRoad(road, items))
        return std::wstring();

    // The ports that already use the line, other than the one being saved.
    const TermItem* device = items[kSerialLineItem];
    const std::wstring line = device->property(L"LocalPortPath");
    std::wstring own = device->property(L"PortType") + L"/" + device->property(L"PortName");
    // A port being added has no name yet. Its own entry is then the linked port's path from the
    // chosen line, or empty, which equals no class/port pair.
    if (road == L"3.2")
        own = device->property(L"ConfigurationPath");
    std::wstring notice;
    for (const std::wstring& cls : DeviceClasses()) {
        std::vector<std::string> names;
        if (!enumPorts(names, kService, narrow(cls)))
            continue;
        for (const std::string& name : names) {
            const std::wstring port = widen(name);
            // Both texts have to start empty for each port, because getExistingPortInfo appends: a
            // value left from the port before would spoil the comparisons.
            std::wstring interface;
            std::wstring address;
            if (cls + L"/" + port == own ||
                !getExistingPortInfo(port, widen(kService), cls, "/PortType", interface) || interface != L"COM" ||
                !getExistingLocalPortPath(port, widen(kService), cls, address) || address != line)
                continue;
            // The pieces join to, for example, "The line's settings also apply to port WY/D1,
            // which now uses 9600 bps, None." Without readable settings the sentence ends after
            // the path.
            const std::wstring settings = lineSettingsText(cls + L"/" + port);
            notice += (notice.empty() ? L"" : L" ") + localizedString(74) + TermCommand::Printable(cls + L"/" + port);
            notice += settings.empty() ? L"." : localizedString(75) + settings + L".";
        }
    }
    return notice;
}

bool NRPortConfigStatic::saveSettings(TermObject* confirmation)
{
    // Without this, a failure that notes no problem would be shown with the reason of an earlier
    // attempt.
    m_lastProblem.clear();
    std::vector<TermItem*> items;
    const std::wstring road = Road(confirmation, &items);
    if (road.empty() || items.empty()) {
        reportSaveFailure(std::wstring());
        return false;
    }

    if (road == L"3.4") {
        const TermItem* chosen = items.front();
        const std::string cls = narrow(chosen->property(L"PortType"));
        const std::string port = narrow(chosen->property(L"PortName"));
        if (!deleteExistingPort(narrow(chosen->property(L"PortPath")), port, cls)) {
            reportSaveFailure(m_lastProblem);
            return false;
        }
        // Shown only once the service no longer lists the port.
        std::vector<std::string> names;
        // A listing that fails also counts as not gone. If the port is still listed, no problem
        // was noted, and the failure is shown without a reason.
        bool gone = enumPorts(names, kService, cls);
        for (const std::string& name : names)
            gone = gone && name != port;
        if (!gone) {
            reportSaveFailure(m_lastProblem);
            return false;
        }
        m_mainMenu->setInfoMsg(localizedString(67) + TermCommand::Printable(widen(cls + "/" + port)));
        return true;
    }

    const bool changing = road == L"3.3";
    // The number of choices tells the kind of port: 2 is Ethernet, 3 parallel or USB, 6 or 7
    // serial. A configure road gets one added, so a single chosen port followed by a typed address
    // counts as 2.
    const size_t n = items.size() + (changing ? 1 : 0);
    pugi::xml_document document;
    pugi::xml_node root = document.append_child("xmlroot");
    const uint32_t noForce = 4294967295u;
    if (n == 2) {
        // Ethernet: the address typed into the menu above the confirmation.
        std::wstring path;
        // A change names the port, such as KZ/P1. An add sends the class alone, and sendChange
        // brings back the name the service gave. Here an add is accepted just when the outermost
        // choice is 3.2.1.
        if (changing) {
            path = items.front()->property(L"PortType") + L"/" + items.front()->property(L"PortName");
        } else if (items.back()->objectName() == L"3.2.1") {
            path = L"KZ";
        } else {
            reportSaveFailure(std::wstring());
            return false;
        }
        // In parameter order: ZOLP timeout 3 and interval 3, ping interval 1, ping timeout 1 and 3
        // retries, then the wireless counts, 1 for power off and 3 for offline. noForce leaves
        // Parse.WaitInsertion to the path's prefix.
        ethernetSettings(root, L"NET", confirmation->parent()->property(L"IPAddress"), 3, 3, 1, 1, 3, 1, 3, path,
                         noForce);
    } else if (n == 3) {
        const TermItem* chosen = items.front();
        const std::wstring type = chosen->property(L"PortType");
        const std::wstring name = chosen->property(L"PortName");
        if (chosen->property(L"PortInterface") == L"LPT") {
            parallelSettings(root, chosen->property(L"PortInterface"), chosen->property(L"LocalPortPath"),
                             changing ? type + L"/" + name : type, noForce);
        } else if (type == L"WY" || !changing) {
            usbSettings(root, chosen->property(L"PortInterface"), chosen->property(L"LocalPortPath"), 100, 50,
                        L"WY/" + name, chosen->property(L"PortModel"));
        } else {
            int32_t id = 0;
            const bool known = DecimalNumber(chosen->property(L"DeviceID"), &id);
            usbSettings(root, chosen->property(L"PortInterface"), chosen->property(L"LocalPortPath"),
                        chosen->property(L"ModelName"), known ? &id : nullptr, chosen->property(L"Id.ModelName"),
                        100, 50, type + L"/" + name, noForce);
        }
    } else if (SerialRoad(road, items)) {
        // Items run from the confirmation upwards: 0 is flow control, 1 stop bits, 2 parity and 3
        // the baud rate. Options 0, 1 and 2 in that order give flow control 2, stop bits 2 and
        // parity 2, and the text "9600 bps" gives 9600. Another menu on this road would shift
        // these indices and kSerialLineItem.
        const auto position = [&items](size_t i) { return LeadingNumber(items[i]->property(L"SelectedMenuOption")); };
        const int32_t flowControl = position(0) == 0 ? 2 : 1;
        const int32_t stopBits = position(1) == 0 ? 0 : 2;
        const int32_t parity = position(2);
        const int32_t baudRate = LeadingNumber(items[3]->text());
        const TermItem* device = items[kSerialLineItem];
        std::wstring path = device->property(L"PortType");
        if (changing)
            path += L"/" + device->property(L"PortName");
        else if (!device->property(L"ConfigurationPath").empty())
            path = device->property(L"ConfigurationPath");  // a line shared with a port of the partner class
        serialSettings(root, device->property(L"PortInterface"), device->property(L"LocalPortPath"), baudRate, 8,
                       parity, stopBits, flowControl, 10, path, noForce);
    } else {
        reportSaveFailure(std::wstring());
        return false;
    }

    const std::string text = DocumentText(document);
    if (m_debugMode)
        debugPause(L"Item Path #: " + std::to_wstring(n) + TermCommand::Printable(widen(text)));
    // Logged before sending, so the document is on record even when the service refuses it.
    TermLog::wLogLine(L"XMLSaveData", TermCommand::Printable(widen(text)));

    std::string path;
    if (!sendChange(!changing, text, &path)) {
        reportSaveFailure(m_lastProblem);
        return false;
    }
    if (changing) {
        // sendChange gives a path just for an add; for a change the document itself names the port
        // that was set.
        pugi::xml_node target = root.find_child_by_attribute("property", "id", "ConfigurationPath");
        path = target.attribute("value").value();
    }
    // What is shown is what the service holds now.
    std::wstring shown;
    // A change that was accepted but cannot be read back is reported as a failure too.
    if (!readBack(path, &shown)) {
        reportSaveFailure(m_lastProblem);
        return false;
    }
    m_mainMenu->setInfoMsg(TermCommand::Printable(shown));
    return true;
}
