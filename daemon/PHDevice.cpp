#include "PHDevice.h"

#include <cstring>
#include <map>
#include <thread>

#include "ComponentHandler.h"
#include "ConfigChange.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHConnection.h"
#include "PHString.h"

namespace {

// Serialises the opening of ports and connections leaving them (the
// registry lock). A stack opens under it, so first opens are serialised.
CStaticLock s_deviceLock = VELTRA_STATIC_LOCK_INIT;
// Guards the maps only; held for lookups, never across a stack call, so
// events and requests of open ports never wait for a first open elsewhere.
CStaticLock s_mapLock = VELTRA_STATIC_LOCK_INIT;

struct Registry {
    std::map<uintptr_t, std::shared_ptr<CPHDevice>> open;
    // Handles (and names) of stacks whose Close has not returned yet: the
    // number is not given out again and the name not opened anew until then.
    std::map<uintptr_t, std::string> closing;
    // Names of ports whose deletion runs: not opened until it has ended.
    std::set<std::string> deleting;
};

Registry& Devices()
{
    static Registry* registry = new Registry;  // never destroyed
    return *registry;
}

bool ClosingName(const std::string& name)
{
    for (const auto& entry : Devices().closing)
        if (entry.second == name)
            return true;
    return false;
}

// A first open of the name waits while its stack closes or its deletion runs.
bool BusyName(const std::string& name)
{
    return ClosingName(name) || Devices().deleting.count(CPortName::Normalize(name)) != 0;
}

} // namespace

// A Write or Ioctl in progress on an open port: the port object stays alive
// and its stack open until the call ends. The caller's own reference to the
// port spares the registry's lock, which every port's calls would share.
class CDeviceCall {
public:
    CDeviceCall(void* handle, const std::shared_ptr<CPHDevice>& known)
    {
        if (known && known->m_handle == handle) {
            known->m_calls.fetch_add(1);
            if (known->m_registered.load()) {
                m_device = known;
                return;
            }
            known->m_calls.fetch_sub(1);
            return;
        }
        CLockGuard<CStaticLock> guard(s_mapLock);
        auto found = Devices().open.find(reinterpret_cast<uintptr_t>(handle));
        if (found != Devices().open.end()) {
            m_device = found->second;
            m_device->m_calls.fetch_add(1);
        }
    }
    ~CDeviceCall()
    {
        if (m_device)
            m_device->m_calls.fetch_sub(1);
    }
    CDeviceCall(const CDeviceCall&) = delete;
    CDeviceCall& operator=(const CDeviceCall&) = delete;

    CPHDevice* operator->() const { return m_device.get(); }
    explicit operator bool() const { return m_device != nullptr; }

private:
    std::shared_ptr<CPHDevice> m_device;
};

// ---- CGateway ------------------------------------------------------------------

void CGateway::Enter()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    ++m_readers;
}

void CGateway::Leave()
{
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (--m_readers == 0)
        m_idle.notify_all();
}

void CGateway::Lock()
{
    m_mutex.lock();
    while (m_readers > 0)
        m_idle.wait(m_mutex);
}

void CGateway::Unlock()
{
    m_mutex.unlock();
}

// ---- CPHDevice -------------------------------------------------------------------

CPHDevice::CPHDevice(void* handle, const std::string& name, const _PORTHANDLERCOMPONENT& table)
    : m_exclusive(nullptr),
      m_name(name),
      m_handle(handle),
      m_table(table),
      m_calls(0),
      m_registered(false),
      m_joining(0)
{
    m_table.Event = &CPHDevice::Event;
}

CPHDevice::~CPHDevice() = default;

CData CPHDevice::Word(uint32_t value)
{
    return CData(&value, sizeof(value));
}

std::shared_ptr<CPHDevice> CPHDevice::GetDevice(void* handle)
{
    CLockGuard<CStaticLock> guard(s_mapLock);
    auto found = Devices().open.find(reinterpret_cast<uintptr_t>(handle));
    return found == Devices().open.end() ? nullptr : found->second;
}

uint32_t CPHDevice::Open(CPHConnection* connection, void** handle, const CPortName& port)
{
    const std::string& name = port.Name();
    *handle = nullptr;

    // A port whose stack is still closing is opened again only once that
    // Close has returned, and one being deleted once the deletion ended.
    for (;;) {
        s_deviceLock.Enter();
        bool busy;
        {
            CLockGuard<CStaticLock> guard(s_mapLock);
            busy = BusyName(name);
        }
        if (!busy)
            break;
        s_deviceLock.Leave();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    struct Held {
        ~Held() { Leave(); }
        void Leave()
        {
            if (held)
                s_deviceLock.Leave();
            held = false;
        }
        bool held = true;
    } registry;

    std::shared_ptr<CPHDevice> existing;
    uintptr_t number = 1;
    {
        CLockGuard<CStaticLock> guard(s_mapLock);
        for (const auto& entry : Devices().open)
            if (entry.second->m_name == name)
                existing = entry.second;
        while (Devices().open.count(number) != 0 || Devices().closing.count(number) != 0)
            ++number;
    }
    if (existing) {
        // Joining waits for the port's running fan-out: not under the
        // registry lock, which every other port's open and close needs. The
        // port is not closed meanwhile: a leaving member that finds it empty
        // also finds this join pending (both are counted under the lock).
        existing->m_joining.fetch_add(1);
        registry.Leave();
        const bool added = existing->AddConnection(connection);
        existing->m_joining.fetch_sub(1);
        if (!added)
            return PHR_NOT_SUPPORTED;
        *handle = existing->m_handle;
        return PHR_SUCCESS;
    }

    void* newHandle = reinterpret_cast<void*>(number);
    auto device = std::make_shared<CPHDevice>(newHandle, name, _PORTHANDLERCOMPONENT{});
    device->AddConnection(connection);
    const uint32_t result = CComponentHandler::OpenComponentStack(newHandle, port, &device->m_table);
    if (result != PHR_SUCCESS)
        return result;
    {
        CLockGuard<CStaticLock> guard(s_mapLock);
        Devices().open[number] = device;
        device->m_registered.store(true);
    }
    *handle = newHandle;
    return PHR_SUCCESS;
}

uint32_t CPHDevice::Close(CPHConnection* connection, void* handle)
{
    // Leaving waits for the port's running fan-out, outside the registry
    // lock; whether the port closes is decided under it.
    std::shared_ptr<CPHDevice> device = GetDevice(handle);
    bool empty = false;
    if (!device || !device->RemoveConnection(connection, &empty))
        return PHR_INVALID_HANDLE;
    bool last = false;
    if (empty) {
        CLockGuard<CStaticLock> registry(s_deviceLock);
        CLockGuard<CStaticLock> guard(s_mapLock);
        const uintptr_t number = reinterpret_cast<uintptr_t>(handle);
        auto found = Devices().open.find(number);
        // Still unused (nobody joined since), and not closed by another
        // member that left at the same time.
        last = found != Devices().open.end() && found->second == device && device->m_joining.load() == 0 &&
               device->MemberCount() == 0;
        if (last) {
            Devices().open.erase(found);
            device->m_registered.store(false);
            Devices().closing[number] = device->m_name;
        }
    }
    device->Unlock(connection);
    if (!last)
        return PHR_SUCCESS;

    // Events the stack raises from now on find no port and are dropped.
    while (device->m_calls.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const uint32_t result = device->CloseStack();
    CLockGuard<CStaticLock> guard(s_mapLock);
    Devices().closing.erase(reinterpret_cast<uintptr_t>(handle));
    return result;
}

uint32_t CPHDevice::CloseStack()
{
    return m_table.Close ? m_table.Close(m_handle) : PHR_NOT_SUPPORTED;
}

uint32_t CPHDevice::StackIoctl(uint32_t code, CData input, CData* output)
{
    return m_table.Ioctl ? m_table.Ioctl(m_handle, code, std::move(input), output) : PHR_NOT_SUPPORTED;
}

uint32_t CPHDevice::Write(CPHConnection* connection, void* handle, const std::shared_ptr<CPHDevice>& known,
                          CData data, uint32_t& written)
{
    written = 0;
    CDeviceCall device(handle, known);
    if (!device)
        return PHR_INVALID_HANDLE;
    return device->MemberWrite(connection, std::move(data), written);
}

uint32_t CPHDevice::MemberWrite(CPHConnection* connection, CData data, uint32_t& written)
{
    if (!IsValidConnection(connection) || m_table.Write == nullptr)
        return PHR_INVALID_HANDLE;
    const uint32_t access = CheckAccess(connection);
    if (access != PHR_SUCCESS)
        return access;
    return m_table.Write(m_handle, std::move(data), &written);
}

uint32_t CPHDevice::Ioctl(CPHConnection* connection, void* handle, const std::shared_ptr<CPHDevice>& known,
                          uint32_t code, CData input, CData& output)
{
    CDeviceCall device(handle, known);
    if (!device)
        return PHR_INVALID_HANDLE;
    switch (PHCode(code)) {
    case PH_CONNECTION_MESSAGE:
        if (!device->IsValidConnection(connection))
            return PHR_INVALID_HANDLE;
        device->Event(PHE_CONNECTION_MESSAGE, input, connection, 0);
        return PHR_SUCCESS;
    case PH_CONNECTION_EXCLUSIVE:
        if (input.GetLength() != 4)
            return PHR_INVALID_PARAMETER;
        if (!device->IsValidConnection(connection))
            return PHR_INVALID_HANDLE;
        return device->HandleExclusive(connection, input);
    case PH_CONNECTION_CONTROL: {
        if (input.GetLength() != 4)
            return PHR_INVALID_PARAMETER;
        uint32_t request;
        std::memcpy(&request, input.GetBuffer(), 4);
        CGatewayShared shared(device->m_gateway);
        if (device->m_members.count(connection) == 0)
            return PHR_INVALID_HANDLE;
        if (request == PH_CONNECTION_LOCK)
            return device->Lock(connection);
        if (request == PH_CONNECTION_UNLOCK)
            return device->Unlock(connection);
        return PHR_NOT_SUPPORTED;
    }
    default:
        return device->MemberIoctl(connection, code, std::move(input), output);
    }
}

uint32_t CPHDevice::MemberIoctl(CPHConnection* connection, uint32_t code, CData input, CData& output)
{
    if (!IsValidConnection(connection) || m_table.Ioctl == nullptr)
        return PHR_INVALID_HANDLE;
    if ((code & PH_CLIENT_BIT) == 0)
        return PHR_INVALID_PARAMETER;
    if ((code & PH_LOCK_BIT) != 0) {
        const uint32_t access = CheckAccess(connection);
        if (access != PHR_SUCCESS)
            return access;
    }
    switch (PHCode(code)) {
    case PH_CONNECTION_CONFIG_LOCK:
        return ConfigLock(connection);
    case PH_CONFIG_GET_DATA_PROPERTY:
    case PH_CONFIG_GET_NUMBER_PROPERTY:
    case PH_CONFIG_GET_STRING_PROPERTY:
        return GetProperty(code, std::move(input), output);
    case PH_CONFIG_SET_DATA_PROPERTY:
    case PH_CONFIG_SET_NUMBER_PROPERTY:
    case PH_CONFIG_SET_STRING_PROPERTY:
    case PH_CONFIG_DELETE_PROPERTY:
        return SetProperty(code, std::move(input));
    default:
        return m_table.Ioctl(m_handle, code, std::move(input), &output);
    }
}

uint32_t CPHDevice::GetProperty(uint32_t code, CData input, CData& output)
{
    if (input.GetLength() == 0)
        return PHR_INVALID_PARAMETER;
    const std::string path = m_name + "/" + CPHString::ExtractString(input, code);
    switch (PHCode(code)) {
    case PH_CONFIG_GET_DATA_PROPERTY: {
        CData value;
        if (!CComponentHandler::GetData(path, value))
            return PHR_INVALID_CONFIGURATION;
        output = value;
        return PHR_SUCCESS;
    }
    case PH_CONFIG_GET_NUMBER_PROPERTY: {
        uint32_t value = 0;
        if (!CComponentHandler::GetNumber(path, &value))
            return PHR_INVALID_CONFIGURATION;
        output = Word(value);
        return PHR_SUCCESS;
    }
    default: {
        std::string value;
        if (!CComponentHandler::GetString(path, &value))
            return PHR_INVALID_CONFIGURATION;
        output = CPHString::PackString(value, code);
        return PHR_SUCCESS;
    }
    }
}

namespace {

// Writes (or deletes) one property for a property ioctl; false on failure.
bool StoreProperty(uint32_t code, const std::string& path, CData value, const std::string& text, uint32_t number)
{
    switch (PHCode(code)) {
    case PH_CONFIG_SET_DATA_PROPERTY:
        return CComponentHandler::SetData(path, std::move(value)) != 0;
    case PH_CONFIG_SET_NUMBER_PROPERTY:
        return CComponentHandler::SetNumber(path, number) != 0;
    case PH_CONFIG_SET_STRING_PROPERTY:
        return CComponentHandler::SetString(path, text) != 0;
    default:
        return CComponentHandler::Remove(path) != 0;
    }
}

void LogPropertyChange(uint32_t code, const std::string& level, const std::string& leaf, const CData& value,
                       const std::string& text, uint32_t number)
{
    switch (PHCode(code)) {
    case PH_CONFIG_SET_DATA_PROPERTY:
        Log(4, value.GetBuffer(), value.GetLength(), "-- Ioctl(%s, PH_CONFIG_SET_DATA_PROPERTY, %s)", level.c_str(),
            leaf.c_str());
        break;
    case PH_CONFIG_SET_NUMBER_PROPERTY:
        LogMsg(4, "-- Ioctl(%s, PH_CONFIG_SET_NUMBER_PROPERTY, %s, %d)", level.c_str(), leaf.c_str(),
               static_cast<int>(number));
        break;
    case PH_CONFIG_SET_STRING_PROPERTY:
        LogMsg(4, "-- Ioctl(%s, PH_CONFIG_SET_STRING_PROPERTY, %s, %s)", level.c_str(), leaf.c_str(), text.c_str());
        break;
    default:
        LogMsg(4, "-- Ioctl(%s, PH_CONFIG_DELETE_PROPERTY, %s)", level.c_str(), leaf.c_str());
        break;
    }
}

} // namespace

uint32_t CPHDevice::SetProperty(uint32_t code, CData input)
{
    if (input.GetLength() == 0)
        return PHR_INVALID_PARAMETER;
    const std::string name = CPortName::Trim(CPHString::ExtractString(input, code));
    std::string text;
    uint32_t number = 0;
    switch (PHCode(code)) {
    case PH_CONFIG_SET_NUMBER_PROPERTY:
        if (input.GetLength() != 4)
            return PHR_INVALID_PARAMETER;
        std::memcpy(&number, input.GetBuffer(), 4);
        break;
    case PH_CONFIG_SET_STRING_PROPERTY:
        // A packed empty string (one terminator) sets the empty string.
        if (input.GetLength() == 0)
            return PHR_INVALID_PARAMETER;
        text = CPHString::ExtractString(input, code);
        break;
    default:
        break;
    }
    if (name.empty())
        return PHR_INVALID_PARAMETER;

    const std::string full = m_name + "/" + name;
    const size_t cut = full.rfind('/');
    const std::string level = full.substr(0, cut);
    const std::string leaf = full.substr(cut + 1);
    const CData changed = CPHString::PackString(leaf, 0);
    auto store = [&] { return StoreProperty(code, full, input, text, number); };
    // Another node goes through a temporary connection that holds its
    // configuration lock, so no client holding that port sees the change
    // half-way.
    const uint32_t result =
        CPortName::Normalize(level) == CPortName::Normalize(m_name)
            ? ConfigChange::Apply(level, store, [&] { return StackIoctl(PH_CONFIG_CHANGED, changed, nullptr); })
            : ConfigChange::ApplyLocked(level, store, changed);
    if (result == PHR_SUCCESS)
        LogPropertyChange(code, level, leaf, input, text, number);
    return result;
}

// ---- events ------------------------------------------------------------------

void CPHDevice::Event(void* handle, uint32_t code, CData payload)
{
    std::shared_ptr<CPHDevice> device = GetDevice(handle);
    if (device)
        device->MemberEvent(code, std::move(payload));
}

void CPHDevice::MemberEvent(uint32_t code, CData payload)
{
    if ((code & PH_INTERNAL_BIT) == 0) {
        CGatewayShared shared(m_gateway);
        for (CPHConnection* member : m_members)
            member->Event(code, payload);
        return;
    }
    if (PHCode(code) == PHE_PORT_CONNECT_STATE)
        DeviceReport();
}

void CPHDevice::Event(uint32_t code, CData payload, CPHConnection* connection, int only)
{
    CGatewayShared shared(m_gateway);
    if (only) {
        connection->Event(code, payload);
        return;
    }
    for (CPHConnection* member : m_members)
        if (member != connection)
            member->Event(code, payload);
}

bool CPHDevice::IsCallbackRegistered(void* handle, uint32_t code)
{
    std::shared_ptr<CPHDevice> device = GetDevice(handle);
    return device && device->HasCallbackRegistered(code);
}

bool CPHDevice::HasCallbackRegistered(uint32_t code)
{
    CGatewayShared shared(m_gateway);
    for (CPHConnection* member : m_members)
        if (member->IsCallbackRegistered(code) || member->IsCallbackRegistered(code ^ PH_WIDE_BIT))
            return true;
    return false;
}

bool CPHDevice::AddConnection(CPHConnection* connection)
{
    m_gateway.Lock();
    const bool added = m_members.insert(connection).second;
    if (added)
        connection->SetMemberOf(this);
    m_gateway.Unlock();
    return added;
}

bool CPHDevice::RemoveConnection(CPHConnection* connection, bool* empty)
{
    m_gateway.Lock();
    const bool removed = m_members.erase(connection) != 0;
    if (removed)
        connection->SetMemberOf(nullptr);
    *empty = m_members.empty();
    m_gateway.Unlock();
    return removed;
}

size_t CPHDevice::MemberCount()
{
    CGatewayShared shared(m_gateway);
    return m_members.size();
}

// The connection's own mark, kept with the member set under the exclusive
// entry: requests of the port's members share no lock for the test.
bool CPHDevice::IsValidConnection(CPHConnection* connection)
{
    return connection->MemberOf() == this;
}

uint32_t CPHDevice::DeleteDevice(const std::string& path, const std::function<uint32_t()>& confirm)
{
    const std::string name = CPortName::Normalize(path);
    {
        // Under the registry lock no first open is half-way: a port is either
        // registered as open or not being opened.
        CLockGuard<CStaticLock> registry(s_deviceLock);
        CLockGuard<CStaticLock> guard(s_mapLock);
        if (ClosingName(name) || Devices().deleting.count(name) != 0)
            return PHR_PERMISSION_ERROR;
        for (const auto& entry : Devices().open)
            if (CPortName::Normalize(entry.second->m_name) == name)
                return PHR_PERMISSION_ERROR;
        Devices().deleting.insert(name);
    }
    uint32_t result = confirm ? confirm() : PHR_SUCCESS;
    if (result == PHR_SUCCESS)
        result = CComponentHandler::Remove(name) ? PHR_SUCCESS : PHR_INVALID_PARAMETER;
    CLockGuard<CStaticLock> guard(s_mapLock);
    Devices().deleting.erase(name);
    return result;
}
