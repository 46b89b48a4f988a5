/*
 * Loads the component libraries named in the configuration store, links those that fit a port into
 * a stack when it is opened, and gives them access to the property store through a table of
 * callbacks. Initialize() fills the static stores and the component map, and Cleanup() empties
 * them again. s_lock is taken through CLockGuard where these pointers change and through
 * CSharedGuard in the property callbacks, which report failure while there is no store. MakePort()
 * goes the way of a client instead, through a connection of its own.
 */
#include "ComponentHandler.h"

#include <dlfcn.h>
#include <new>

#include "Configuration.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHConnection.h"
#include "Paths.h"
#include "PropertyHandler.h"

CSharedLock CComponentHandler::s_lock = VELTRA_SHARED_LOCK_INIT;
CStaticLock CComponentHandler::s_changeLock = VELTRA_STATIC_LOCK_INIT;
CPropertyHandler* CComponentHandler::s_pProperties = nullptr;
CPropertyHandler* CComponentHandler::s_pConfiguration = nullptr;
_PORTHANDLERPROPERTY CComponentHandler::s_funcPointers = {};
std::map<std::string, CComponent*>* CComponentHandler::s_mapComponents = nullptr;

// ---- CComponent --------------------------------------------------------------

CComponent::CComponent(const std::string& path, _PORTHANDLERPROPERTY* service) : m_library(nullptr), m_entries{}
{
    // On any failure m_library stays null and the table empty, so neither Unload() nor the
    // destructor has anything to undo.
    void* library = dlopen(path.c_str(), RTLD_LAZY);
    if (library == nullptr) {
        // Fetching the message clears it, so that it is not taken for the error of a later call.
        dlerror();
        return;
    }
    auto init = reinterpret_cast<PHInitializeComponentFunc>(dlsym(library, PH_EXPORT_INITIALIZE));
    if (init == nullptr || init(service, &m_entries) == 0) {
        // A failed init may have filled part of the table, and those pointers would lead into a
        // library about to be unmapped.
        m_entries = {};
        dlclose(library);
        return;
    }
    m_library = library;
}

// Wraps a bare table with no library behind it, as OpenComponentStack() needs for the two ends of
// a stack. With a null table every entry stays null.
CComponent::CComponent(const _PORTHANDLERCOMPONENT* table) : m_library(nullptr), m_entries{}
{
    if (table != nullptr)
        m_entries = *table;
}

void CComponent::Unload()
{
    if (m_library == nullptr || m_unloaded)
        return;
    // Set before the call, so the unload function runs once even though Cleanup() calls Unload()
    // and the destructor calls it again. The library stays mapped until dlclose().
    m_unloaded = true;
    auto unload = reinterpret_cast<PHUnloadComponentFunc>(dlsym(m_library, PH_EXPORT_UNLOAD));
    if (unload != nullptr)
        unload();
}

CComponent::~CComponent()
{
    if (m_library == nullptr)
        return;
    Unload();
    dlclose(m_library);
}

// A component may leave entries null: Open, Close, Write and Ioctl then answer PHR_NOT_SUPPORTED,
// and Event drops its payload.
uint32_t CComponent::Open(void* handle, std::string name, _PORTHANDLERCOMPONENT* adjacent)
{
    return m_entries.Open ? m_entries.Open(handle, std::move(name), adjacent) : PHR_NOT_SUPPORTED;
}

uint32_t CComponent::Close(void* handle)
{
    return m_entries.Close ? m_entries.Close(handle) : PHR_NOT_SUPPORTED;
}

uint32_t CComponent::Write(void* handle, CData data, uint32_t* written)
{
    return m_entries.Write ? m_entries.Write(handle, std::move(data), written) : PHR_NOT_SUPPORTED;
}

uint32_t CComponent::Ioctl(void* handle, uint32_t code, CData input, CData* output)
{
    return m_entries.Ioctl ? m_entries.Ioctl(handle, code, std::move(input), output) : PHR_NOT_SUPPORTED;
}

void CComponent::Event(void* handle, uint32_t code, CData payload)
{
    if (m_entries.Event)
        m_entries.Event(handle, code, std::move(payload));
}

// Sets the four downward entries and leaves Event alone. Together with GetBottomUpFunctions() one
// table can so take its lower half from one member and its upper half from another.
void CComponent::GetTopDownFunctions(_PORTHANDLERCOMPONENT* table) const
{
    table->Open = m_entries.Open;
    table->Close = m_entries.Close;
    table->Write = m_entries.Write;
    table->Ioctl = m_entries.Ioctl;
}

void CComponent::GetBottomUpFunctions(_PORTHANDLERCOMPONENT* table) const
{
    table->Event = m_entries.Event;
}

// ---- CComponentHandler -------------------------------------------------------

int CComponentHandler::Initialize()
{
    const std::string propertiesFile = VeltraPaths::PropertiesFile();
    const std::string configurationFile = VeltraPaths::ConfigurationFile();
    {
        CLockGuard<CSharedLock> guard(s_lock);
        s_pProperties = new (std::nothrow) CPropertyHandler(propertiesFile.c_str());
        if (s_pProperties == nullptr) {
            LogMsg(0, "Error allocating PropertyHandler from %s", propertiesFile.c_str());
            return 0;
        }
        // Filled by position, so the order must follow the members of _PORTHANDLERPROPERTY. It has
        // to be complete before the first component loads, because each init call receives its
        // address.
        s_funcPointers = {GetChildren, GetData, GetNumber, GetString, Remove,
                          SetData,     SetNumber, SetString, MakePort};
        s_pConfiguration = new (std::nothrow) CPropertyHandler(configurationFile.c_str());
        if (s_pConfiguration == nullptr) {
            LogMsg(0, "Error allocating PropertyHandler from %s", configurationFile.c_str());
            Cleanup();
            return 0;
        }
        if (s_mapComponents == nullptr)
            s_mapComponents = new std::map<std::string, CComponent*>;
    }

    // The configuration store is written by nobody while the daemon runs, so
    // components load outside the handler lock: their initialisation may call
    // the property callbacks from threads of their own.
    std::list<std::string> keys;
    s_pConfiguration->Enum("/components/", keys);
    if (keys.empty()) {
        LogMsg(0, "No components configured in %s", configurationFile.c_str());
        Cleanup();
        return 0;
    }
    for (const std::string& key : keys) {
        std::string filename;
        // For the key "usb" this reads /components/usb/filename. One component without a filename,
        // or one that does not load, fails the whole start and takes down those already loaded.
        if (!s_pConfiguration->Get("/components/" + key + "/filename", &filename)) {
            LogMsg(0, "filename property missing from component %s", key.c_str());
            Cleanup();
            return 0;
        }
        CComponent* component = new CComponent(filename, &s_funcPointers);
        if (!component->IsValid()) {
            LogMsg(0, "unable to connect to component %s with filename %s", key.c_str(), filename.c_str());
            delete component;
            Cleanup();
            return 0;
        }
        // From here on the map holds the component and Cleanup() deletes it; an invalid one was
        // deleted above and never gets in.
        CLockGuard<CSharedLock> guard(s_lock);
        (*s_mapComponents)[key] = component;
    }
    return 1;
}

void CComponentHandler::Cleanup()
{
    std::map<std::string, CComponent*> components;
    {
        // Swapping the entries out under the lock leaves an empty map for others to find, while
        // the local copy can be worked through without the lock. The map object itself is kept,
        // and Initialize() uses it again.
        CLockGuard<CSharedLock> guard(s_lock);
        if (s_mapComponents != nullptr)
            components.swap(*s_mapComponents);
    }
    // Unloading runs outside the handler lock: a component stops its threads
    // here, and they may be waiting for that lock. Every component is
    // unloaded before any library is unmapped: a thread of one that was still
    // calling into the daemon (and so into another component) has ended.
    for (auto& entry : components)
        entry.second->Unload();
    for (auto& entry : components)
        delete entry.second;

    // The stores go last, because a component may still call the property callbacks while it
    // unloads. After this those calls find a null pointer and return 0.
    CLockGuard<CSharedLock> guard(s_lock);
    delete s_pProperties;
    s_pProperties = nullptr;
    delete s_pConfiguration;
    s_pConfiguration = nullptr;
    s_funcPointers = {};
}

namespace {

// The loaded members of a class's stack, in stack order, with the level of
// each in the configuration; an error when the class has no stack.
uint32_t StackMembers(CPropertyHandler* configuration, std::map<std::string, CComponent*>* components,
                      const std::string& cls, std::vector<std::pair<std::string, CComponent*>>& members)
{
    members.clear();
    if (configuration == nullptr || components == nullptr)
        return PHR_INSUFFICIENT_RESOURCES;
    const std::string stack = "/stack/" + cls;
    std::string ignored;
    // The document itself is not wanted. Its presence tells a class that has a stack without
    // members, which is no error, from a class that has no stack at all.
    if (cls.empty() || !configuration->GetDocument(stack, &ignored)) {
        LogMsg(0, "invalid type('%s') in path", cls.c_str());
        return PHR_INVALID_PARAMETER;
    }
    std::list<std::string> keys;
    configuration->Enum(stack, keys);
    for (const std::string& key : keys) {
        auto found = components->find(key);
        // A key without a loaded component is passed over silently, so the result can be shorter
        // than the configured stack, or empty.
        if (found != components->end())
            members.emplace_back(stack + "/" + key, found->second);
    }
    return PHR_SUCCESS;
}

} // namespace

uint32_t CComponentHandler::GetComponents(const std::string& portPath, const std::string& cls,
                                          std::vector<CComponent*>& members)
{
    members.clear();
    std::vector<std::pair<std::string, CComponent*>> listed;
    const uint32_t result = StackMembers(s_pConfiguration, s_mapComponents, cls, listed);
    if (result != PHR_SUCCESS)
        return result;
    for (const auto& member : listed) {
        std::string requiredName;
        std::string requiredValue;
        // With requiredName "Type" and requiredValue "hid", the member joins only if the port's
        // own Type property reads "hid"; a port without that property is passed over. The
        // condition counts only when both values are configured. An empty selection still returns
        // PHR_SUCCESS, so the caller has to test for it.
        if (s_pConfiguration->Get(member.first + "/requiredName", &requiredName) &&
            s_pConfiguration->Get(member.first + "/requiredValue", &requiredValue)) {
            std::string value;
            if (!GetString(portPath + "/" + requiredName, &value) || value != requiredValue)
                continue;
        }
        members.push_back(member.second);
    }
    return PHR_SUCCESS;
}

// Takes the whole stack of the class without looking at the required properties. Unlike in
// GetComponents(), an empty list is an error here.
uint32_t CComponentHandler::GetAllComponents(const std::string& cls, std::vector<CComponent*>& members)
{
    members.clear();
    std::vector<std::pair<std::string, CComponent*>> listed;
    const uint32_t result = StackMembers(s_pConfiguration, s_mapComponents, cls, listed);
    if (result != PHR_SUCCESS)
        return result;
    for (const auto& member : listed)
        members.push_back(member.second);
    if (members.empty()) {
        LogMsg(0, "no available components in path %s", cls.c_str());
        return PHR_NO_DATA;
    }
    return PHR_SUCCESS;
}

// On entry the table carries the caller's own functions. For a port that is not the configuration,
// success replaces the four downward entries with those of the top member and keeps Event, while a
// failure leaves the table as it was.
uint32_t CComponentHandler::OpenComponentStack(void* handle, const CPortName& port, _PORTHANDLERCOMPONENT* table)
{
    const std::string& name = port.Name();
    if (port.IsConfiguration())
        return CConfiguration::Open(handle, name, table);

    std::vector<CComponent*> selection;
    const uint32_t selected = GetComponents(name, port.Class(), selection);
    if (selected != PHR_SUCCESS)
        return selected;
    if (selection.empty()) {
        LogMsg(0, "no components found for configuration");
        return PHR_INSUFFICIENT_RESOURCES;
    }

    // Members: the daemon's end, the selection top first, the terminator.
    CComponent daemonEnd(table);
    CComponent terminator(nullptr);
    std::vector<CComponent*> members;
    members.push_back(&daemonEnd);
    members.insert(members.end(), selection.begin(), selection.end());
    members.push_back(&terminator);

    // The bounds leave out both ends. With two components selected, i is 1 and then 2: the upper
    // one gets the lower one's downward functions and the caller's Event, the lower one gets the
    // terminator's null entries and the upper one's Event.
    for (size_t i = 1; i + 1 < members.size(); ++i) {
        _PORTHANDLERCOMPONENT adjacent{};
        members[i + 1]->GetTopDownFunctions(&adjacent);
        members[i - 1]->GetBottomUpFunctions(&adjacent);
        // The adjacent table lives for one pass of the loop, so a component has to copy the
        // entries it wants to keep.
        const uint32_t result = members[i]->Open(handle, name, &adjacent);
        if (result != PHR_SUCCESS) {
            // Closes the members already opened, the latest first; the one that failed is not
            // closed. With i = 1 the loop starts at j = 0 and does not run, and it stops before
            // the unsigned j could wrap.
            for (size_t j = i - 1; j >= 1; --j)
                members[j]->Close(handle);
            return result;
        }
    }
    members[1]->GetTopDownFunctions(table);
    return PHR_SUCCESS;
}

// ---- property callbacks --------------------------------------------------------

int CComponentHandler::GetChildren(std::string path, std::list<std::string>& names)
{
    CSharedGuard guard(s_lock);
    // Cleared before the store is tested, so no old names remain when there is no store.
    names.clear();
    return s_pProperties != nullptr && s_pProperties->Enum(path, names) ? 1 : 0;
}

int CComponentHandler::GetData(std::string path, CData& value)
{
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->Get(path, value) ? 1 : 0;
}

int CComponentHandler::GetNumber(std::string path, uint32_t* value)
{
    CSharedGuard guard(s_lock);
    // Read into a local first, so the caller's value stays untouched on failure; MakePort() relies
    // on this for its preset. A null value just asks whether the number can be read.
    unsigned number = 0;
    if (s_pProperties == nullptr || !s_pProperties->Get(path, &number))
        return 0;
    if (value != nullptr)
        *value = number;
    return 1;
}

int CComponentHandler::GetString(std::string path, std::string* value)
{
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->Get(path, value) ? 1 : 0;
}

int CComponentHandler::Remove(std::string path)
{
    // Each changing callback creates its ChangeGuard before it takes the shared lock, and as
    // locals end in reverse order, the lock is released first. Keep this order in new callbacks.
    // The shared lock is enough for a write because it is held for the s_pProperties pointer,
    // which Cleanup() clears under CLockGuard.
    ChangeGuard change;
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->Delete(path) ? 1 : 0;
}

int CComponentHandler::SetData(std::string path, CData value)
{
    ChangeGuard change;
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->Set(path, value) ? 1 : 0;
}

int CComponentHandler::SetNumber(std::string path, uint32_t value)
{
    ChangeGuard change;
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->Set(path, static_cast<unsigned>(value)) ? 1 : 0;
}

int CComponentHandler::SetString(std::string path, std::string value)
{
    ChangeGuard change;
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->Set(path, value) ? 1 : 0;
}

int CComponentHandler::SetProperties(std::string document)
{
    ChangeGuard change;
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->SetProperties(document) ? 1 : 0;
}

int CComponentHandler::SetDocument(std::string path, std::string document)
{
    ChangeGuard change;
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->SetDocument(path, document) ? 1 : 0;
}

bool CComponentHandler::GetProperties(const std::string& path, std::string* document)
{
    CSharedGuard guard(s_lock);
    // Asked first only to learn whether the level exists; if it does not, the caller's document is
    // left untouched.
    std::string ignored;
    return s_pProperties != nullptr && s_pProperties->GetDocument(path, &ignored) &&
           s_pProperties->GetProperties(path, document);
}

bool CComponentHandler::GetDocument(const std::string& path, std::string* document)
{
    CSharedGuard guard(s_lock);
    return s_pProperties != nullptr && s_pProperties->GetDocument(path, document);
}

bool CComponentHandler::LevelExists(const std::string& path)
{
    std::string ignored;
    return GetDocument(path, &ignored);
}

int CComponentHandler::MakePort(std::string configPort, std::string document)
{
    // Preset to 1, so a missing property allows new ports and only a stored 0 refuses them.
    uint32_t enumerate = 1;
    if (GetNumber("/EnumeratePort", &enumerate) && enumerate == 0)
        return 0;
    // Tested after the switch above, so a call with an empty document simply asks whether ports
    // may be added, and opens no connection.
    if (document.empty())
        return 1;

    // A temporary connection, bound to no client; its close releases the lock.
    CPHConnection connection;
    if (connection.Open(configPort) != PHR_SUCCESS)
        return 0;
    bool added = false;
    const uint32_t lockRequest = PH_CONNECTION_LOCK;
    CData none;
    // The order matters: the port is added only once the lock is granted, and the path that comes
    // back from the add is the input of the notification.
    if (connection.Ioctl(PH_CONNECTION_CONTROL, CData(&lockRequest, sizeof(lockRequest)), none) == PHR_SUCCESS) {
        CData path;
        if (connection.Ioctl(PH_CONFIG_ADD_PORT, CData(document.data(), document.size(), "", 1), path) ==
            PHR_SUCCESS) {
            // The result of the notification is not looked at; the port counts as added once
            // PH_CONFIG_ADD_PORT has succeeded.
            connection.Ioctl(PH_CONFIG_NOTIFY, path, none);
            added = true;
        }
    }
    // Reached after a refused lock or a failed add as well, so the connection is closed on each
    // path that opened it.
    connection.Close();
    return added ? 1 : 0;
}
