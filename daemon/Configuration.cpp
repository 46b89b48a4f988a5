#include "Configuration.h"

#include <cstdio>
#include <list>
#include <new>

#include "ComponentHandler.h"
#include "ConfigChange.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHDevice.h"
#include "PHServer.h"
#include "PHString.h"
#include "PortName.h"
#include "PropertyHandler.h"

CStaticLock CConfiguration::s_lock = VELTRA_STATIC_LOCK_INIT;

namespace {

// The service's own settings; every caption in English and Japanese.
const char* const kSettingsDocument = R"xml(<?xml version="1.0"?>
<xmlroot>
  <ui language="en" label="NORVA POS Port service settings" tooltip="NORVA POS Port service settings."/>
  <ui language="ja" label="NORVA POS Port service settings" tooltip="NORVA POS Port service settings."/>
  <choice id="PH_TCP_COMMUNICATION" type="string" default="Enable">
    <ui language="en" label="TCP Communication" tooltip="Enable NORVA POS Port TCP communication."/>
    <ui language="ja" label="TCP Communication" tooltip="Enable NORVA POS Port TCP communication."/>
    <option value="Enable">
      <ui language="en" label="Enable"/>
      <ui language="ja" label="Enable"/>
      <range id="TCP_KEEPALIVE_TIMEOUT" type="number" default="5000" min="1">
        <ui language="en" label="Keep-alive timeout" tooltip="Keep connection alive within this timeout."/>
        <ui language="ja" label="Keep-alive timeout" tooltip="Keep connection alive within this timeout."/>
      </range>
      <range id="TCP_PING_INTERVAL" type="number" default="500" min="1">
        <ui language="en" label="Ping Interval" tooltip="Ping packet sending interval."/>
        <ui language="ja" label="Ping Interval" tooltip="Ping packet sending interval."/>
      </range>
      <choice id="TCP_PORT_SETTINGS" type="string" default="Default">
        <ui language="en" label="TCP Port Settings" tooltip="TCP Port to use for inter-PC communcations."/>
        <ui language="ja" label="TCP Port Settings" tooltip="TCP Port to use for inter-PC communcations."/>
        <option value="Default">
          <ui language="en" label="Default (Port 2291)"/>
          <ui language="ja" label="Default (Port 2291)"/>
          <property id="TCP_COMMUNICATION_PORT" type="number" value="2291"/>
        </option>
        <option value="Custom">
          <ui language="en" label="Custom (Advanced)"/>
          <ui language="ja" label="Custom (Advanced)"/>
          <range id="TCP_COMMUNICATION_PORT" type="number" default="2291" min="1">
            <ui language="en" label="TCP Port Number" tooltip="Port number to use for TCP communication."/>
            <ui language="ja" label="TCP Port Number" tooltip="Port number to use for TCP communication."/>
          </range>
        </option>
      </choice>
    </option>
    <option value="Disable">
      <ui language="en" label="Disable"/>
      <ui language="ja" label="Disable"/>
    </option>
  </choice>
</xmlroot>
)xml";

const char* const kPortPrefix = "WQTPRT";

// The configuration port's name and a request's path: both trimmed, with
// one '/' between them when both are non-empty.
std::string JoinPath(const std::string& base, const std::string& argument)
{
    const std::string left = CPortName::Trim(base);
    const std::string right = CPortName::Trim(argument);
    if (left.empty() || right.empty())
        return left + right;
    return left + "/" + right;
}

std::string Attribute(const std::string& document, const char* id)
{
    std::string value;
    CPropertyHandler::GetAttributeFromConfigXML(document, id, &value);
    return value;
}

// A settings document from a client is judged whole before any part of it
// is read: one past the store's bounds is PHR_INVALID_PARAMETER, one the
// store would not take otherwise (repeated ids among them)
// PHR_INVALID_CONFIGURATION. The work runs before any lock is taken.
uint32_t Judge(const std::string& document)
{
    switch (CPropertyHandler::CheckDocument(document)) {
    case CPropertyHandler::DocumentCheck::Good:
        return PHR_SUCCESS;
    case CPropertyHandler::DocumentCheck::OutOfBounds:
        return PHR_INVALID_PARAMETER;
    default:
        return PHR_INVALID_CONFIGURATION;
    }
}

bool StoredString(const std::string& path, std::string* value)
{
    return CComponentHandler::GetString(path, value) != 0;
}

// True when the port at path is stored with that PortType and PortName.
bool IsDevicePort(const std::string& path, const std::string& type, const std::string& device)
{
    std::string storedType;
    std::string storedDevice;
    return StoredString(path + "/PortType", &storedType) && storedType == type &&
           StoredString(path + "/PortName", &storedDevice) && storedDevice == device;
}

// Searches the ports of every device class (mode 0: only the class equal to
// path; mode 1: every class but it) for one whose PortType is type and whose
// PortName is device. A device without a name is never found.
bool FindPort(const std::string& device, const std::string& type, std::string* path, int mode)
{
    if (device.empty())
        return false;
    std::list<std::string> classes;
    CComponentHandler::GetChildren("", classes);
    for (const std::string& cls : classes) {
        if ((cls == *path) != (mode == 0))
            continue;
        std::list<std::string> ports;
        CComponentHandler::GetChildren(cls, ports);
        for (const std::string& port : ports) {
            const std::string candidate = cls + "/" + port;
            if (IsDevicePort(candidate, type, device)) {
                *path = candidate;
                return true;
            }
        }
    }
    return false;
}

// Appends "/WQTPRTnnn" with the first number from 001 whose three digits
// occur in no port name of any class; empties the path when all are taken.
bool FindAvailablePortName(std::string* path)
{
    std::list<std::string> names;
    std::list<std::string> classes;
    CComponentHandler::GetChildren("", classes);
    for (const std::string& cls : classes) {
        std::list<std::string> ports;
        CComponentHandler::GetChildren(cls, ports);
        names.splice(names.end(), ports);
    }
    for (long number = 1; number <= 999; ++number) {
        char digits[8];
        std::snprintf(digits, sizeof(digits), "%03ld", number);
        bool taken = false;
        for (const std::string& name : names)
            taken = taken || name.find(digits) != std::string::npos;
        if (!taken) {
            *path += std::string("/") + kPortPrefix + digits;
            return true;
        }
    }
    path->clear();
    return false;
}

// Where an add puts its port.
enum class Placement {
    Refused,   // nothing stored
    Stored,    // a new port (or an explicitly named one) was stored
    Replace,   // the device is configured under another class: its settings go there
};

// Chooses the port an add stores and, unless the choice replaces another
// class's port, stores it: one hold of the change lock covers both, so two
// adds at once never choose the same name.
Placement Place(const std::string& requested, const std::string& type, const std::string& device,
                const std::string& document, std::string* path, uint32_t* refusal)
{
    CComponentHandler::ChangeGuard change;
    *refusal = PHR_INVALID_CONFIGURATION;
    const CPortName target = CPortName::FromPath(requested);
    *path = target.Name();
    if (target.IsPort()) {
        // A port named by the caller: only one not configured yet.
        if (StoredString(*path + "/PortType", nullptr) || StoredString(*path + "/PortName", nullptr))
            return Placement::Refused;
    } else if (target.Depth() == 1) {
        // A device class: the device's own port when it has one, else a new
        // name in the class.
        if (FindPort(device, type, path, 0))
            return Placement::Refused;
        if (FindPort(device, type, path, 1))
            return Placement::Replace;
        if (!FindAvailablePortName(path))
            return Placement::Refused;
    } else {
        // Neither a class nor a class and a port: no level is made at the
        // top or three deep.
        *path = requested;
        return Placement::Refused;
    }
    return CComponentHandler::SetDocument(*path, document) ? Placement::Stored : Placement::Refused;
}

// Stores an add's settings over those of the device's port in another class,
// provided that port still is that device's.
bool StoreReplacement(const std::string& path, const std::string& type, const std::string& device,
                      const std::string& document)
{
    CComponentHandler::ChangeGuard change;
    return IsDevicePort(path, type, device) && CComponentHandler::SetDocument(path, document);
}

// The settings document with its ConfigurationPath set to path.
bool Retarget(std::string* document, const std::string& path)
{
    CPropertyHandler scratch;  // in memory only
    if (!scratch.SetDocument("", *document))
        return false;
    scratch.Delete("ConfigurationPath");
    return scratch.Set("ConfigurationPath", path) && scratch.GetDocument("", document);
}

} // namespace

// ---- the table of configuration ports ---------------------------------------------

std::map<void*, CConfiguration*>& CConfiguration::Map()
{
    static auto* ports = new std::map<void*, CConfiguration*>;  // never destroyed
    return *ports;
}

CConfiguration::CConfiguration(void* handle, std::string name, PHEventFunc event)
    : m_handle(handle), m_name(std::move(name)), m_event(event)
{
}

const std::string& CConfiguration::SettingsDocument()
{
    static const std::string* document = new std::string(kSettingsDocument);  // never destroyed
    return *document;
}

uint32_t CConfiguration::Open(void* handle, std::string name, _PORTHANDLERCOMPONENT* table)
{
    if (table == nullptr)
        return PHR_INVALID_PARAMETER;
    CLockGuard<CStaticLock> guard(s_lock);
    for (const auto& port : Map())
        if (port.second->m_name == name)
            return PHR_INVALID_HANDLE;
    CConfiguration* port = new (std::nothrow) CConfiguration(handle, name, table->Event);
    if (port == nullptr)
        return PHR_ALLOCATION_ERROR;
    Map()[handle] = port;
    table->Open = &CConfiguration::Open;
    table->Close = &CConfiguration::Close;
    table->Write = &CConfiguration::Write;
    table->Ioctl = &CConfiguration::Ioctl;
    return PHR_SUCCESS;
}

uint32_t CConfiguration::Close(void* handle)
{
    CConfiguration* port;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto found = Map().find(handle);
        if (found == Map().end())
            return PHR_INVALID_HANDLE;
        port = found->second;
        Map().erase(found);
    }
    delete port;
    return PHR_SUCCESS;
}

uint32_t CConfiguration::Write(void* handle, CData, uint32_t* written)
{
    {
        CLockGuard<CStaticLock> guard(s_lock);
        if (Map().count(handle) == 0)
            return PHR_INVALID_HANDLE;
    }
    if (written != nullptr)
        *written = 0;
    return PHR_NOT_SUPPORTED;
}

// The port object stays while a call runs on it: the open port closes its
// stack only once no Write or Ioctl is running.
uint32_t CConfiguration::Ioctl(void* handle, uint32_t code, CData input, CData* output)
{
    CConfiguration* port;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto found = Map().find(handle);
        if (found == Map().end())
            return PHR_INVALID_HANDLE;
        port = found->second;
    }
    try {
        return port->Dispatch(code, std::move(input), output);
    } catch (const std::bad_alloc&) {
        return PHR_ALLOCATION_ERROR;
    }
}

uint32_t CConfiguration::Dispatch(uint32_t code, CData input, CData* output)
{
    switch (PHCode(code)) {
    case PH_CONFIG_ENUM_PORTS:
        return EnumPorts(code, std::move(input), output);
    case PH_CONFIG_GET_PROPERTIES:
        return GetProperties(code, std::move(input), output);
    case PH_CONFIG_GET_UI:
    case PH_CONFIG_GET_UI_ALL:
        return GetUI(code, std::move(input), output);
    case PH_CONFIG_ADD_PORT:
        return AddPort(code, std::move(input), output);
    case PH_CONFIG_DELETE_PORT:
        return DeletePort(code, std::move(input));
    case PH_CONFIG_SET:
        return Set(code, std::move(input));
    case PH_CONFIG_CHANGED:
        PHServer::ConfigurationChanged();
        return PHR_SUCCESS;
    case PH_CONFIG_HAS_LISTENER:
        return HasListener();
    case PH_CONFIG_NOTIFY:
        return Notify(code, std::move(input));
    case PH_CONNECTION_CONTROL:
        return PHR_SUCCESS;
    default:
        return PHR_NOT_SUPPORTED;
    }
}

// ---- reading ----------------------------------------------------------------------

uint32_t CConfiguration::EnumPorts(uint32_t code, CData input, CData* output)
{
    if (output == nullptr)
        return PHR_INVALID_PARAMETER;
    const std::string argument = CPHString::ExtractString(input, code);
    std::list<std::string> names;
    CComponentHandler::GetChildren(CPortName::Trim(m_name + "/" + argument), names);
    *output = CPHString::PackList(names, PHIsWide(code) ? 1 : 0);
    std::string listed;
    for (const std::string& name : names)
        listed += " " + name;
    LogMsg(4, "-- Ioctl(%s , PH_CONFIG_ENUM_PORTS, %s)%s", m_name.c_str(), argument.c_str(), listed.c_str());
    return PHR_SUCCESS;
}

uint32_t CConfiguration::GetProperties(uint32_t code, CData input, CData* output)
{
    if (output == nullptr)
        return PHR_INVALID_PARAMETER;
    const std::string path = m_name + "/" + CPHString::ExtractString(input, code);
    std::string document;
    if (!CComponentHandler::GetProperties(path, &document))
        return PHR_INVALID_CONFIGURATION;
    *output = CPHString::PackString(document, code);
    return PHR_SUCCESS;
}

// The document of one port's stack (or, for an empty path, the daemon's own)
// or of every component of a class, merged in stack order.
uint32_t CConfiguration::GetUI(uint32_t code, CData input, CData* output)
{
    if (output == nullptr)
        return PHR_INVALID_PARAMETER;
    const bool wholeClass = PHCode(code) == PH_CONFIG_GET_UI_ALL;
    const std::string path = JoinPath(m_name, CPHString::ExtractString(input, code));
    if (!wholeClass && path.empty()) {
        *output = CPHString::PackString(SettingsDocument(), code);
        return PHR_SUCCESS;
    }

    std::vector<CComponent*> members;
    const std::string cls = CPortName::FromPath(path).Class();
    const uint32_t selected = wholeClass ? CComponentHandler::GetAllComponents(path, members)
                                         : CComponentHandler::GetComponents(path, cls, members);
    if (selected != PHR_SUCCESS)
        return selected;

    // The components do not know this port's handle and answer for their
    // component as a whole. Any document is merged, whatever the answer.
    const CData request = CPHString::PackString(path, 0);
    std::string document;
    bool answered = false;
    for (CComponent* member : members) {
        CData answer;
        if (member->Ioctl(m_handle, PH_CONFIG_GET_COMPONENT_UI, request, &answer) == PHR_SUCCESS)
            answered = true;
        const std::string text = CPHString::ExtractString(answer, 0);
        if (!text.empty())
            CPropertyHandler::Merge(document, text);
    }
    if (!answered) {
        *output = CData();
        return PHR_NO_DATA;
    }
    *output = CPHString::PackString(document, code);
    return PHR_SUCCESS;
}

// ---- adding, deleting and changing ports ---------------------------------------------

uint32_t CConfiguration::AddPort(uint32_t code, CData input, CData* output)
{
    if (input.GetLength() == 0 || output == nullptr)
        return PHR_INVALID_PARAMETER;
    std::string document = CPHString::ExtractString(input, code);
    // A document refused whole names no port: the reply is empty.
    const uint32_t judged = Judge(document);
    if (judged != PHR_SUCCESS) {
        *output = CPHString::PackString(std::string(), code);
        return judged;
    }
    const std::string requested = CPortName::Trim(Attribute(document, "ConfigurationPath"));
    const std::string type = Attribute(document, "PortType");
    const std::string device = Attribute(document, "PortName");
    CPropertyHandler::DeletePropertyFromConfigXML(&document, "ConfigurationPath");

    std::string path;
    uint32_t result = PHR_SUCCESS;
    switch (Place(requested, type, device, document, &path, &result)) {
    case Placement::Refused:
        break;
    case Placement::Stored:
        result = PHR_SUCCESS;
        break;
    case Placement::Replace:
        // The port may be open: its settings change only under its
        // configuration lock, as for PH_CONFIG_SET.
        result = ConfigChange::ApplyLocked(
            path, [&] { return StoreReplacement(path, type, device, document); }, CData());
        break;
    }
    // The reply names the port also when the add is refused.
    *output = CPHString::PackString(path, code);
    if (result != PHR_SUCCESS)
        return result;

    AnnounceAdd(path);
    LogMsg(4, "-- Ioctl(%s, PH_CONFIG_ADD_PORT, %s)\n%s", m_name.c_str(), path.c_str(), document.c_str());
    return PHR_SUCCESS;
}

// Their answers do not change the add: the port is stored already.
void CConfiguration::AnnounceAdd(const std::string& path)
{
    std::vector<CComponent*> members;
    if (CComponentHandler::GetComponents(path, CPortName::FromPath(path).Class(), members) != PHR_SUCCESS)
        return;
    const CData announced = CPHString::PackString(path, 0);
    for (CComponent* member : members)
        member->Ioctl(m_handle, PH_CONFIG_ADD_PORT, announced, nullptr);
}

uint32_t CConfiguration::DeletePort(uint32_t code, CData input)
{
    if (input.GetLength() == 0)
        return PHR_INVALID_PARAMETER;
    const std::string argument = CPHString::ExtractString(input, code);
    // Only a port is deleted: a class or a property is not a port.
    const CPortName port = CPortName::FromPath(m_name + "/" + argument);
    if (!port.IsPort())
        return PHR_INVALID_PARAMETER;
    const std::string& path = port.Name();

    // The components hear of the deletion only once the port is known to be
    // closed, and no client opens it until the deletion ended.
    const uint32_t result = CPHDevice::DeleteDevice(path, [this, &port, &path]() -> uint32_t {
        if (!CComponentHandler::LevelExists(path))
            return PHR_INVALID_PARAMETER;
        std::vector<CComponent*> members;
        if (CComponentHandler::GetAllComponents(port.Class(), members) != PHR_SUCCESS)
            return PHR_SUCCESS;  // a class without members has nobody to ask
        const CData deleted = CPHString::PackString(path, 0);
        for (CComponent* member : members)
            if (member->Ioctl(m_handle, PH_CONFIG_DELETE_PORT, deleted, nullptr) == PHR_PERMISSION_ERROR)
                return PHR_PERMISSION_ERROR;
        return PHR_SUCCESS;
    });
    if (result == PHR_SUCCESS)
        LogMsg(4, "-- Ioctl(%s, PH_CONFIG_DELETE_PORT, %s)", m_name.c_str(), argument.c_str());
    return result;
}

uint32_t CConfiguration::Set(uint32_t code, CData input)
{
    if (input.GetLength() == 0)
        return PHR_INVALID_PARAMETER;
    std::string document = CPHString::ExtractString(input, code);
    const uint32_t judged = Judge(document);
    if (judged != PHR_SUCCESS)
        return judged;
    const std::string target = CPortName::Trim(Attribute(document, "ConfigurationPath"));

    if (CPortName::Trim(m_name).empty() && target.empty()) {
        // The service's own settings; the servers take them at once.
        if (!CComponentHandler::SetProperties(document))
            return PHR_INVALID_CONFIGURATION;
        LogMsg(4, "-- Ioctl(%s, PH_CONFIG_SET, %s)\n%s", m_name.c_str(), target.c_str(), document.c_str());
        PHServer::ConfigurationChanged();
        return PHR_SUCCESS;
    }

    // A port of the same type: checked, locked and written at one path, the
    // one this configuration port's name and the document name together.
    const CPortName port = CPortName::FromPath(m_name + "/" + target);
    if (!port.IsPort())
        return PHR_INVALID_CONFIGURATION;
    const std::string& path = port.Name();
    std::string type;
    std::string storedType;
    if (!CPropertyHandler::GetAttributeFromConfigXML(document, "PortType", &type) ||
        !StoredString(path + "/PortType", &storedType) || storedType != type)
        return PHR_INVALID_CONFIGURATION;
    if (!Retarget(&document, path))
        return PHR_INVALID_CONFIGURATION;

    // No client that holds or waits for the port sees its settings change.
    const uint32_t result =
        ConfigChange::ApplyLocked(path, [&] { return CComponentHandler::SetProperties(document) != 0; }, CData());
    if (result == PHR_SUCCESS)
        LogMsg(4, "-- Ioctl(%s, PH_CONFIG_SET, %s)\n%s", m_name.c_str(), target.c_str(), document.c_str());
    return result;
}

// ---- notices ----------------------------------------------------------------------

std::vector<std::pair<void*, PHEventFunc>> CConfiguration::Audience()
{
    std::vector<std::pair<void*, PHEventFunc>> audience;
    CLockGuard<CStaticLock> guard(s_lock);
    for (const auto& port : Map())
        if (port.second == this || CPortName::Trim(port.second->m_name).empty())
            audience.emplace_back(port.first, port.second->m_event);
    return audience;
}

uint32_t CConfiguration::HasListener()
{
    for (const auto& port : Audience())
        if (CPHDevice::IsCallbackRegistered(port.first, PHE_CONFIG_NOTIFY))
            return PHR_SUCCESS;
    return PHR_COMMUNICATION_ERROR;
}

// The notice is an 8-bit string raised with the wide bit, as every string
// event is: connections registered for the wide code (and wide connections)
// receive it as UCS-2, the others as it is. Raised outside the table's lock,
// since delivery writes to client links; an event for a port that closed
// meanwhile finds no port and is dropped.
uint32_t CConfiguration::Notify(uint32_t code, CData input)
{
    const CData notice = CPHString::PackString(CPHString::ExtractString(input, code), 0);
    for (const auto& port : Audience())
        if (port.second != nullptr)
            port.second(port.first, PHE_CONFIG_NOTIFY | PH_WIDE_BIT, notice);
    return PHR_SUCCESS;
}
