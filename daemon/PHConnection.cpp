/*
 * Carries a client's requests down to the port's CPHDevice and the port's events back up, tracing
 * both at level 4. Opening and closing hold the state lock from start to end, while a write or
 * ioctl only takes a snapshot of handle and device under it and then runs in the device without
 * it. Events come in through Event, which filters them by lock flag and registered codes before
 * calling the virtual HandleCallback. The codes have a lock of their own, so that delivery does
 * not wait for an open or close in progress.
 */
#include "PHConnection.h"

#include <cstring>
#include <list>

#include "ComponentHandler.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHDevice.h"
#include "PHString.h"
#include "PortName.h"

namespace {

int HandleNumber(void* handle)
{
    // For trace lines only: where pointers are wider than int the upper bits are lost, so handle
    // 0x100000007 is shown as 7.
    return static_cast<int>(reinterpret_cast<uintptr_t>(handle));
}

// "<PHR_NAME>" or "<%08x>".
std::string ResultText(uint32_t result)
{
    // A result without a name is shown in hex, 5 as "<00000005>"; a name too long for the buffer
    // is cut by snprintf.
    const char* name = PHResultName(result);
    char text[32];
    if (name == nullptr)
        std::snprintf(text, sizeof(text), "<%08x>", result);
    else
        std::snprintf(text, sizeof(text), "<%s>", name);
    return text;
}

// The data must hold at least 4 bytes, as the length is not checked here; callers test for exactly
// 4 first.
uint32_t FirstWord(const CData& data)
{
    uint32_t value = 0;
    std::memcpy(&value, data.GetBuffer(), 4);
    return value;
}

} // namespace

CPHConnection::CPHConnection(bool remote)
    : m_holdsLock(0), m_handle(nullptr), m_memberOf(nullptr), m_wide(0), m_remote(remote)
{
}

CPHConnection::~CPHConnection()
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    // ClosePort is called instead of the virtual Close because a derived class is already
    // destroyed at this point and its override would not run.
    if (m_handle != nullptr)
        ClosePort();
}

void CPHConnection::HandleCallback(uint32_t, CData) {}

void* CPHConnection::GetHandle()
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    return m_handle.load();
}

// Both values are read under one lock and so belong to the same open. The caller's shared pointer
// keeps the device alive for its request even if another thread closes the connection meanwhile.
void* CPHConnection::GetHandle(std::shared_ptr<CPHDevice>* device)
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    *device = m_device;
    return m_handle.load();
}

uint32_t CPHConnection::Open(std::string name)
{
    return Open(std::move(name), false);
}

uint32_t CPHConnection::Open(std::string name, bool wide)
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    // A second Open is refused and leaves the port that is already open untouched.
    if (m_handle != nullptr) {
        LogMsg(4, "<- %08x::Open(%d, %s) <PHR_INVALID_HANDLE>", Id(), HandleNumber(m_handle.load()), name.c_str());
        return PHR_INVALID_HANDLE;
    }
    LogMsg(4, "-> %08x::Open(%d, %s)", Id(), 0, name.c_str());

    // Only a port that is configured in its class opens a stack.
    const CPortName port = CPortName::Parse(name);
    uint32_t result = PHR_SUCCESS;
    if (port.IsPort()) {
        std::list<std::string> ports;
        CComponentHandler::GetChildren(port.Class(), ports);
        bool configured = false;
        for (const std::string& configuredPort : ports)
            configured = configured || configuredPort == port.Port();
        if (!configured)
            result = PHR_INVALID_PARAMETER;
    }
    if (result == PHR_SUCCESS) {
        // Set before the port is opened because the port reads the key through GetLockKey when it
        // queues or grants the lock; a failed open clears it again.
        m_lockKey = port.Key();
        void* opened = nullptr;
        result = CPHDevice::Open(this, &opened, port);
        m_handle.store(opened);
        if (result == PHR_SUCCESS) {
            m_device = CPHDevice::GetDevice(opened);
            m_portPart = port.Port();
            m_wide.store(wide ? 1 : 0);
        } else {
            m_lockKey.clear();
        }
    }
    LogMsg(4, "<- %08x::Open(%d, %s) %s", Id(), HandleNumber(m_handle.load()), port.Name().c_str(),
           ResultText(result).c_str());
    return result;
}

uint32_t CPHConnection::Close()
{
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    return ClosePort();
}

uint32_t CPHConnection::ClosePort()
{
    const int number = HandleNumber(m_handle.load());
    LogMsg(4, "-> %08x::Close(%d)", Id(), number);
    // Key, lock flag and handle are still in place during this call, so that an Unlock made while
    // closing finds them when it decides who holds the port next. Afterwards they are cleared
    // whatever the result, but the registered codes and the string width stay.
    const uint32_t result = CPHDevice::Close(this, m_handle.load());
    m_handle.store(nullptr);
    m_device.reset();
    m_lockKey.clear();
    m_portPart.clear();
    SetHoldsLock(false);
    LogMsg(4, "<- %08x::Close(%d) %s", Id(), number, ResultText(result).c_str());
    return result;
}

uint32_t CPHConnection::Write(CData data, uint32_t& written)
{
    written = 0;
    std::shared_ptr<CPHDevice> device;
    void* handle = GetHandle(&device);
    Log(4, data.GetBuffer(), data.GetLength(), "-> %08x::Write(%d)", Id(), HandleNumber(handle));
    const uint32_t result = CPHDevice::Write(this, handle, device, std::move(data), written);
    // The result's text is made only for a record that is written.
    if (LogLevelWanted(4))
        LogMsg(4, "<- %08x::Write(%d, %d) %s", Id(), HandleNumber(handle), static_cast<int>(written),
               ResultText(result).c_str());
    return result;
}

bool CPHConnection::RefusedToRemote(uint32_t code)
{
    if (!m_remote)
        return false;
    // These codes are refused to a remote client on every port, open or not, so they are tested
    // before the state lock is taken.
    switch (PHCode(code)) {
    case PH_PORT_IOCTL:
    case PH_CONFIG_SET_DATA_PROPERTY:
    case PH_CONFIG_SET_NUMBER_PROPERTY:
    case PH_CONFIG_SET_STRING_PROPERTY:
    case PH_CONFIG_DELETE_PROPERTY:
        return true;
    default:
        break;
    }
    // On a configuration pseudo-port (a name without a device class) the
    // changes, and its lock: a remote holder could change nothing with it
    // but would keep the local administrator and plug-and-play out.
    std::lock_guard<std::recursive_mutex> state(m_stateLock);
    // An open handle with an empty port part marks the configuration pseudo-port. With nothing
    // open the request passes on and CPHDevice::Ioctl answers it.
    if (m_handle == nullptr || !m_portPart.empty())
        return false;
    return (code & PH_LOCK_BIT) != 0 || PHCode(code) == PH_CONNECTION_CONTROL;
}

uint32_t CPHConnection::Ioctl(uint32_t code, CData input, CData& output)
{
    std::shared_ptr<CPHDevice> device;
    void* handle = GetHandle(&device);
    const int number = HandleNumber(handle);
    if (input.GetLength() == 4)
        LogMsg(4, "-> %08x::Ioctl(%d, %08x, %08x)", Id(), number, code, FirstWord(input));
    else
        Log(4, input.GetBuffer(), input.GetLength(), "-> %08x::Ioctl(%d, %08x)", Id(), number, code);

    uint32_t result;
    // A refused request never reaches the device, and output stays as the caller passed it.
    if (RefusedToRemote(code))
        result = PHR_INVALID_PARAMETER;
    else
        result = CPHDevice::Ioctl(this, handle, device, code, std::move(input), output);

    if (!LogLevelWanted(4))
        return result;
    if (output.GetLength() == 4)
        LogMsg(4, "<- %08x::Ioctl(%d, %08x, %08x) %s", Id(), number, code, FirstWord(output),
               ResultText(result).c_str());
    else
        Log(4, output.GetBuffer(), output.GetLength(), "<- %08x::Ioctl(%d, %08x) %s", Id(), number, code,
            ResultText(result).c_str());
    return result;
}

uint32_t CPHConnection::RegisterCallback(uint32_t code)
{
    // Codes are stored in their true width: on a wide connection a code without PH_WIDE_BIT is
    // stored with it, and the reverse. Registering and unregistering must therefore happen under
    // the same width to meet the same entry.
    if (IsWide())
        code ^= PH_WIDE_BIT;
    bool added;
    {
        std::lock_guard<std::mutex> codes(m_codesLock);
        added = m_codes.insert(code).second;
    }
    // The codes lock is released before this line because GetHandle takes the state lock; the two
    // are never nested. A repeated registration still succeeds and differs only in the trace.
    LogMsg(4, "-- %08x::RegisterCallback(%d, %08x) <PHR_SUCCESS>%s", Id(), HandleNumber(GetHandle()), code,
           added ? "" : " already registered");
    return PHR_SUCCESS;
}

uint32_t CPHConnection::UnregisterCallback(uint32_t code)
{
    if (IsWide())
        code ^= PH_WIDE_BIT;
    bool removed;
    {
        std::lock_guard<std::mutex> codes(m_codesLock);
        removed = m_codes.erase(code) != 0;
    }
    LogMsg(4, "-- %08x::UnregisterCallback(%d, %08x) <PHR_SUCCESS>%s", Id(), HandleNumber(GetHandle()), code,
           removed ? "" : " not registered");
    return PHR_SUCCESS;
}

bool CPHConnection::IsCallbackRegistered(uint32_t code)
{
    std::lock_guard<std::mutex> codes(m_codesLock);
    return m_codes.count(code) != 0;
}

void CPHConnection::Event(uint32_t code, CData payload)
{
    // Events marked with PH_LOCK_BIT reach only a connection that holds the lock.
    if ((code & PH_LOCK_BIT) != 0 && !HoldsLock())
        return;
    const uint32_t narrow = code & ~PH_WIDE_BIT;
    const uint32_t wide = narrow | PH_WIDE_BIT;
    bool narrowRegistered;
    bool wideRegistered;
    {
        std::lock_guard<std::mutex> codes(m_codesLock);
        narrowRegistered = m_codes.count(narrow) != 0;
        wideRegistered = m_codes.count(wide) != 0;
    }
    // The lookups are copied out and the codes lock released, so HandleCallback may itself
    // register or unregister codes; that mutex is not recursive.
    if (!narrowRegistered && !wideRegistered)
        return;

    // Undoes the flip made at registration, so the client sees the code as it registered it: on a
    // wide connection X is stored as X with PH_WIDE_BIT and delivered as X again.
    const uint32_t flip = IsWide() ? PH_WIDE_BIT : 0;
    // The handle is read without the state lock: an event may arrive while
    // this connection opens or closes, and is traced with either value.
    const int number = HandleNumber(m_handle.load());
    if (payload.GetLength() == 4)
        LogMsg(4, "** %08x::Event(%d, %08x, %08x)", Id(), number, code, FirstWord(payload));
    else
        Log(4, payload.GetBuffer(), payload.GetLength(), "** %08x::Event(%d, %08x)", Id(), number, code);

    if (narrowRegistered)
        HandleCallback(narrow ^ flip, payload);
    // Not an alternative to the narrow case: a client registered for both forms gets two
    // callbacks. The payload is converted from UTF-8 only when the event's own code has
    // PH_WIDE_BIT; otherwise it is passed on unchanged.
    if (wideRegistered) {
        if ((code & PH_WIDE_BIT) != 0)
            HandleCallback(wide ^ flip, CPHString::UTF8toUCS2(payload.GetBuffer(), payload.GetLength()));
        else
            HandleCallback(wide ^ flip, payload);
    }
}
