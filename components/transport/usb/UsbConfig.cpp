// The configured USB ports: loading the port table from the store, the
// configuration port's add, delete and document requests, and the settings
// document that creates a port for a new device.
#include <cstring>
#include <list>
#include <new>

#include "DocumentText.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHString.h"
#include "PropertyCallbacks.h"
#include "UpdateUSB.h"

using namespace ComponentFramework;
using TransportFramework::Substitute;
using TransportFramework::XmlEscape;

namespace KZUSB {

// The power polling interval, in every document that configures a port.
#define STATUS_PTO_RANGE                                                                    \
    "<range id=\"StatusPto\" type=\"number\" default=\"100\" min=\"1\" max=\"65536\">\n"         \
    "<ui language=\"en\" label=\"StatusPto\" tooltip=\"Power Monitoring Interval.\"/>\n"          \
    "<ui language=\"ja\" label=\"ステータスPto\" tooltip=\"電源監視間隔\"/>\n"                   \
    "</range>\n"

// Keeps the table of USB ports in step with the property store and answers the requests that add,
// delete or describe a port. GetPortProperties turns one store path into the printer or display
// half of a record; LoadPorts uses it for whole classes and ConfigAddPort for a single port. A
// record is keyed by port name without its class, so a WY display is part of the printer port of
// the same name and needs that port first. The templates here are filled by position, so the
// argument lists in GetConfigUI and AddNewDevice must follow the order of their placeholders.
const char* const UsbKzModConfig_xml = R"XML(<?xml version="1.0"?>
<xmlroot>
<ui language="en" label="Configure USB Port"/>
<ui language="ja" label="USBポート設定"/>
<property id="PortType" type="string" value="USB"/>
<property id="PortName" type="string" value=""/>
<range id="OfflineTimeout" type="number" default="50" min="1" max="65536">
<ui language="en" label="OfflineTimeout" tooltip="OFFLINE Timeout Value."/>
<ui language="ja" label="Offlineタイムアウト" tooltip="OFFLINEタイムアウト値"/>
</range>
)XML" STATUS_PTO_RANGE R"XML(<property id="PowerValues" type="string" value="ON - OFFLINE - OFF"/>
<property id="ConfigurationPath" type="string" value="%s"/>
</xmlroot>
)XML";

// The one placeholder takes the finished option elements, which are markup already and must not be
// escaped again.
const char* const UsbWyAddConfig_xml = R"XML(<?xml version="1.0"?>
<xmlroot>
<ui language="en" label="Configure Port Settings"/>
<ui language="ja" label="ポート設定"/>
<choice id="PortType" type="string">
<ui language="en" label="Port Type" tooltip="Communications Type"/>
<ui language="ja" label="ポート種別" tooltip="通信方式"/>
<option value="USB">
<ui language="en" label="USB" tooltip="Printer connected via USB Port"/>
<ui language="ja" label="USB" tooltip="USBポート"/>
<property id="PowerValues" type="string" value="ON - OFF/OFFLINE - OFF"/>
<choice id="ConfigurationPath" type="string">
<ui language="en" label="Port Name" tooltip="Printer's Port Name"/>
<ui language="ja" label="ポート名" tooltip="プリンタのポート"/>
%s</choice>
</option>
</choice>
</xmlroot>
)XML";

// Eleven placeholders: the path, then port and model twice for each of the two languages, then
// device name and configured model. Adding a language means adding four arguments in GetConfigUI.
const char* const XMLWithDevice_xml = R"XML(<option value="%s">
<ui language="en" label="%s (%s)" tooltip="%s connected to %s"/>
<ui language="ja" label="%s (%s)" tooltip="%s connected to %s"/>
<property id="PortName" type="string" value="%s"/>
<property id="PortModel" type="string" value="%s"/>
)XML" STATUS_PTO_RANGE R"XML(</option>
)XML";

// Seven placeholders: the path, the port name four times, then device name and configured model.
// Used when no model is known to show.
const char* const XMLWithOutDevice_xml = R"XML(<option value="%s">
<ui language="en" label="%s" tooltip="USB Port %s"/>
<ui language="ja" label="%s" tooltip="USBポート%s"/>
<property id="PortName" type="string" value="%s"/>
<property id="PortModel" type="string" value="%s"/>
)XML" STATUS_PTO_RANGE R"XML(</option>
)XML";

// The timeouts 50 and 100 equal the lower limits GetPortProperties applies, so a new port reads
// back exactly these values.
const char* const UsbPnpAddPort_xml = R"XML(<xmlroot>
<property id="PortType" type="string" value="USB"/>
<property id="PortName" type="string" value="%s"/>
<property id="ModelName" type="string" value="%s"/>
<property id="DeviceID" type="number" value="%s"/>
<property id="Id.ModelName" type="string" value="%s"/>
<property id="OfflineTimeout" type="number" value="50"/>
<property id="StatusPto" type="number" value="100"/>
<property id="PowerValues" type="string" value="ON - OFFLINE - OFF"/>
<property id="ConfigurationPath" type="string" value="KZ"/>
</xmlroot>
)XML";

std::string LoadResource(const char* bytes, size_t length) { return std::string(bytes, length); }

namespace {

std::string Resource(const char* text) { return LoadResource(text, strlen(text)); }

// The class segment of a sub-port path ("/KZ/P/" -> "KZ").
std::string ClassOf(const std::string& path)
{
    const size_t start = path.compare(0, 1, "/") == 0 ? 1 : 0;
    const size_t end = path.find('/', start);
    return path.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Empty input becomes an empty path, which SplitPortPath rejects, so the callers need no check of
// their own.
std::string PathText(CData in, uint32_t code)
{
    if (in.GetLength() == 0)
        return std::string();
    return CPHString::ExtractString(in, code);
}

// The text of an 8-bit input, up to its first NUL.
std::string InputText(const CData& in)
{
    // The search for the NUL is bounded by the data's length, so input without one is taken whole;
    // a null buffer gives an empty string.
    const char* text = reinterpret_cast<const char*>(in.GetBuffer());
    return text == nullptr ? std::string() : std::string(text, strnlen(text, in.GetLength()));
}

} // namespace

// The path must end in a slash, since property names are appended directly. A missing or different
// PortType returns false before the record is changed.
bool CUpdateUSB::GetPortProperties(const std::string& path, _WQT_PORT* record)
{
    std::string type;
    if (!GetString(path + "PortType", &type) || type != "USB")
        return false;
    // The sub-port is chosen by the class segment of the path, so a port
    // name holding "KZ" or "WY" does not decide it.
    const bool printer = ClassOf(path) != "WY";
    _PORT_INFO& sub = printer ? record->printer : record->display;
    // Device name, model and id belong to the whole port and come from the printer path alone;
    // loading the display half must not overwrite them.
    if (printer) {
        if (!GetString(path + "PortName", &record->deviceName))
            record->deviceName.clear();
        if (!GetString(path + "ModelName", &record->modelName))
            record->modelName.clear();
        // A port without a stored id gets 255, which plug-and-play treats as compatible with any
        // device.
        uint32_t id = 255;
        if (!GetNumber(path + "DeviceID", &id))
            id = 255;
        record->deviceId = static_cast<uint8_t>(id);
    }
    if (!GetString(path + "Id.ModelName", &sub.modelName))
        sub.modelName.clear();
    uint32_t value = 0;
    // Low values are raised, not refused: a stored 10 becomes 50, 400 stays 400, and a missing
    // value gives 50. The polling interval below works the same way with 100.
    sub.offlineTimeout = GetNumber(path + "OfflineTimeout", &value) ? std::max<uint32_t>(value, 50) : 50;
    sub.statusInterval = GetNumber(path + "StatusPto", &value) ? std::max<uint32_t>(value, 100) : 100;
    sub.writeTimeout = 5000;
    sub.deviceClass = GetNumber(path + "DeviceClass", &value) && value != 0 ? 1 : 0;
    sub.path = path;
    // Set once everything else is filled in. For the display half this flag decides whether the
    // port can be deleted and whether GetConfigUI still offers it.
    sub.configured = 1;
    return true;
}

// Printer ports are of class KZ or JX.
void CUpdateUSB::InitConfigPorts()
{
    // The order matters if both classes hold the same port name: the table has one record per
    // name, so KZ/P1 is loaded and JX/P1 is then skipped.
    for (const char* cls : {"KZ", "JX"})
        LoadPorts(cls);
}

void CUpdateUSB::LoadPorts(const std::string& cls)
{
    std::list<std::string> names;
    if (!GetChildren("/" + cls + "/", names))
        return;
    CLockGuard<CLock> guard(m_portLock);
    for (const std::string& port : names) {
        // Ports already in the table are left alone, so a reload while ports are open keeps their
        // handles and state and adds just the new ones.
        if (m_ports.count(port) != 0)
            continue;
        std::unique_ptr<_WQT_PORT> record(new (std::nothrow) _WQT_PORT);
        if (!record || !GetPortProperties("/" + cls + "/" + port + "/", record.get()))
            continue;
        // The display path is set even when no display is configured, because ConfigAddPort reads
        // it when a WY port is added later. The result of the next call is ignored for the same
        // reason: a printer without a display is normal.
        record->display.path = "/WY/" + port + "/";
        GetPortProperties(record->display.path, record.get());
        m_ports.emplace(port, std::move(record));
    }
}

bool CUpdateUSB::UpdateConfigPorts()
{
    std::list<std::string> names;
    // InitConfigPorts reports no errors, so the class that new devices are created under is read
    // here first to learn whether the store can be listed.
    if (!GetChildren("/KZ/", names)) {
        LogMsg(2, "-- CUpdateUSB::UpdateConfigPorts ");
        return false;
    }
    InitConfigPorts();
    return true;
}

uint32_t CUpdateUSB::ConfigAddPort(CData in, uint32_t code)
{
    const std::string path = PathText(in, code);
    std::string cls;
    std::string port;
    if (!SplitPortPath(path, &cls, &port)) {
        LogMsg(2, "-- Ioctl(USB, PH_CONFIG_ADD_PORT) <PHR_INVALID_CONFIGURATION>");
        return PHR_INVALID_CONFIGURATION;
    }
    const char* powerNames;
    {
        CLockGuard<CLock> guard(m_portLock);
        // A JX port is a printer port, as at open.
        if (cls != "WY") {
            std::unique_ptr<_WQT_PORT> record(new (std::nothrow) _WQT_PORT);
            if (!record || !GetPortProperties("/" + cls + "/" + port + "/", record.get())) {
                LogMsg(2, "-- Ioctl(USB, PH_CONFIG_ADD_PORT) <PHR_INVALID_PARAMETER>");
                return PHR_INVALID_PARAMETER;
            }
            record->display.path = "/WY/" + port + "/";
            // emplace keeps an existing record, so adding a port that is already loaded succeeds
            // without disturbing its open state.
            m_ports.emplace(port, std::move(record));
            powerNames = "ON - OFFLINE - OFF";
        } else {
            auto it = m_ports.find(port);
            // A display has no record of its own: without a printer port of the same name the
            // request is refused.
            if (it == m_ports.end() || !GetPortProperties(it->second->display.path, it->second.get())) {
                LogMsg(2, "-- Ioctl(USB, PH_CONFIG_ADD_PORT) <PHR_INVALID_PARAMETER>");
                return PHR_INVALID_PARAMETER;
            }
            it->second->display.configured = 1;
            powerNames = "ON - OFF/OFFLINE - OFF";
        }
    }
    // Written after the port lock is released. powerNames points to a string literal, so it stays
    // valid outside the block.
    SetString(path + "/PowerValues", powerNames);
    LogMsg(2, "-- Ioctl(USB, PH_CONFIG_ADD_PORT, %s) <PHR_SUCCESS>", path.c_str());
    return PHR_SUCCESS;
}

// The daemon asks only once the port is closed, and deletes it when every
// component agreed.
uint32_t CUpdateUSB::ConfigDeletePort(CData in, uint32_t code)
{
    const std::string path = PathText(in, code);
    std::string cls;
    std::string port;
    if (!SplitPortPath(path, &cls, &port)) {
        LogMsg(2, "-- Ioctl(USB, PH_CONFIG_DELETE_PORT) <PHR_INVALID_CONFIGURATION>");
        return PHR_INVALID_CONFIGURATION;
    }
    // Declared before the guard because locals are destroyed in reverse order: the guard unlocks
    // first, then the record goes.
    std::unique_ptr<_WQT_PORT> gone;  // freed after the lock
    CLockGuard<CLock> guard(m_portLock);
    auto it = m_ports.find(port);
    if (cls != "WY") {
        if (it == m_ports.end()) {
            LogMsg(2, "-- Ioctl(USB, PH_CONFIG_DELETE_PORT) <PHR_INVALID_PARAMETER>");
            return PHR_INVALID_PARAMETER;
        }
        // The display lives in the printer's record, so it has to be deleted first; otherwise it
        // would vanish along with the printer.
        if (it->second->display.configured != 0) {
            LogMsg(2, "-- Ioctl(USB, PH_CONFIG_DELETE_PORT) <PHR_PERMISSION_ERROR>");
            return PHR_PERMISSION_ERROR;
        }
        gone = std::move(it->second);
        m_ports.erase(it);
    } else {
        if (it == m_ports.end() || it->second->display.configured == 0) {
            LogMsg(2, "-- Ioctl(USB, PH_CONFIG_DELETE_PORT) <PHR_INVALID_PARAMETER>");
            return PHR_INVALID_PARAMETER;
        }
        // Only the flag is cleared. The record stays for the printer, and GetConfigUI offers the
        // port for a display again.
        it->second->display.configured = 0;
    }
    LogMsg(2, "-- Ioctl(USB, PH_CONFIG_DELETE_PORT) <PHR_SUCCESS>");
    return PHR_SUCCESS;
}

uint32_t CUpdateUSB::GetConfigUI(CData in, uint32_t code, CData* out)
{
    const std::string text = InputText(in);
    std::vector<std::string> parts;
    size_t from = 0;
    // Empty parts are kept and counted: "WY" gives one part, "KZ/P1" two, "KZ/" also two with the
    // second empty, and "A/B/C" three, which is refused. Empty text gives none and is refused too.
    while (from <= text.size() && !text.empty()) {
        const size_t slash = text.find('/', from);
        parts.push_back(text.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos)
            break;
        from = slash + 1;
    }
    if (out == nullptr || parts.empty() || parts.size() > 2) {
        LogMsg(2, "-- Ioctl(USB, PH_CONFIG_GET_COMPONENT_UI) <PHR_INVALID_PARAMETER>");
        return PHR_INVALID_PARAMETER;
    }
    try {
        // Two parts name an existing port and get the form for changing it; the table is not
        // consulted, and the path is simply put into the document.
        if (parts.size() == 2) {
            *out = CPHString::PackString(Substitute(Resource(UsbKzModConfig_xml), {XmlEscape(text)}), code);
            return PHR_SUCCESS;
        }
        if (parts[0] != "WY") {
            LogMsg(2, "-- Ioctl(USB, PH_CONFIG_GET_COMPONENT_UI) <PHR_NOT_SUPPORTED> : Can not add USB port via UI XML");
            return PHR_NOT_SUPPORTED;
        }
        std::string options;
        {
            CLockGuard<CLock> guard(m_portLock);
            for (const auto& entry : m_ports) {
                const _WQT_PORT& r = *entry.second;
                // A port that already has a display cannot take a second one, so it is not
                // offered.
                if (r.display.configured != 0)
                    continue;
                std::string label;
                if (!GetString(r.printer.path + "ModelName", &label))
                    label.clear();
                std::string identified;
                // The identified model takes precedence over the configured one whenever it is
                // stored. If it is stored but empty, the label becomes empty too and the entry
                // without a model is used.
                if (GetString(r.printer.path + "Id.ModelName", &identified))
                    label = identified;
                const std::string path = XmlEscape("WY/" + entry.first);
                const std::string port = XmlEscape(entry.first);
                const std::string device = XmlEscape(r.deviceName);
                const std::string model = XmlEscape(r.modelName);
                if (!label.empty()) {
                    const std::string l = XmlEscape(label);
                    options += Substitute(Resource(XMLWithDevice_xml),
                                          {path, port, l, port, l, port, l, port, l, device, model});
                } else {
                    options += Substitute(Resource(XMLWithOutDevice_xml), {path, port, port, port, port, device, model});
                }
            }
        }
        // No port is free for a display. The caller still gets a packed empty document along with
        // the error.
        if (options.empty()) {
            *out = CPHString::PackString(std::string(), code);
            LogMsg(2, "-- Ioctl(USB, PH_CONFIG_GET_COMPONENT_UI) <PHR_PERMISSION_ERROR>");
            return PHR_PERMISSION_ERROR;
        }
        *out = CPHString::PackString(Substitute(Resource(UsbWyAddConfig_xml), {options}), code);
        return PHR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return PHR_ALLOCATION_ERROR;
    }
}

bool CUpdateUSB::AddNewDevice(_WQT_PORT* record, int printerClass)
{
    (void)printerClass;
    const std::string model = XmlEscape(record->printer.modelName);
    // The identified model is written both as the port's configured ModelName and as Id.ModelName,
    // so a fresh port starts with the two equal. Names reported by the device are escaped, since a
    // character such as & would break the document.
    const std::string document = Substitute(
        Resource(UsbPnpAddPort_xml),
        {XmlEscape(record->deviceName), model, std::to_string(static_cast<unsigned>(record->deviceId)), model});
    return MakePort("KZ", document);
}

} // namespace KZUSB
