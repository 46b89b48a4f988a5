#include "PHIConnection.h"

#include <cstring>
#include <vector>

#include "EventQueue.h"
#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHISocketConnection.h"
#include "LibraryThreads.h"

namespace {

constexpr uint32_t kReconnectPeriodMs = 100;

struct TableEntry {
    std::shared_ptr<CPHIConnection> connection;
    bool closing;  // the handle stays taken until its deliveries are cleared
};

// Every call looks its handle up: they do so side by side.
CSharedLock s_tableLock = VELTRA_SHARED_LOCK_INIT;

// s_mapConnection: built by the library's load step, emptied by its unload.
std::map<uintptr_t, TableEntry>& Table()
{
    static std::map<uintptr_t, TableEntry> s_mapConnection;
    return s_mapConnection;
}

CData Word(uint32_t value)
{
    return CData(&value, sizeof(value));
}

// Waits on up to three events like CEvent::Wait, but a wake-up that finds
// none of them signalled (one was set and reset meanwhile) waits again for the
// rest of the time instead of passing for a time-out.
int WaitAny(uint32_t ms, CEvent* e0, CEvent* e1, CEvent* e2 = nullptr)
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    for (;;) {
        const uint32_t left = ms == INFINITE_WAIT ? ms : FUNCTIONS::TicksLeft(start, ms);
        const int index = CEvent::Wait(left, e0, e1, e2);
        if (index >= 0 || left == 0)
            return index;
    }
}

} // namespace

CPHIConnection::CPHIConnection() : m_connectionState(PH_CONNECTION_STATE_DISCONNECTED) {}

CPHIConnection::~CPHIConnection() = default;

// ---- handle table ----------------------------------------------------------

void CPHIConnection::InitTable()
{
    CLockGuard<CSharedLock> guard(s_tableLock);
    Table().clear();
}

uint32_t CPHIConnection::AddConnection(const std::shared_ptr<CPHIConnection>& connection)
{
    CLockGuard<CSharedLock> guard(s_tableLock);
    auto& table = Table();
    for (const auto& entry : table)
        if (entry.second.connection == connection)
            return static_cast<uint32_t>(entry.first);
    uintptr_t handle = 1;
    for (const auto& entry : table) {  // ascending: the first gap is the smallest free number
        if (entry.first != handle)
            break;
        ++handle;
    }
    table.emplace(handle, TableEntry{connection, false});
    connection->m_handle = static_cast<uint32_t>(handle);
    return static_cast<uint32_t>(handle);
}

std::shared_ptr<CPHIConnection> CPHIConnection::GetConnection(void* handle)
{
    CSharedGuard guard(s_tableLock);
    auto it = Table().find(reinterpret_cast<uintptr_t>(handle));
    if (it == Table().end() || it->second.closing)
        return nullptr;
    return it->second.connection;
}

// ---- open and close --------------------------------------------------------

uint32_t CPHIConnection::Open(const std::string& name, void** handle)
{
    if (handle == nullptr)
        return PHR_INVALID_PARAMETER;
    *handle = nullptr;
    const size_t colon = name.find(':');
    if (colon == std::string::npos)
        return PHR_INVALID_PARAMETER;
    const std::string scheme = name.substr(0, colon);
    std::shared_ptr<CPHIConnection> connection;
    if (scheme == "tcp")
        connection = std::make_shared<CPHITCPConnection>(name.substr(colon + 1));
    else if (scheme == "pipe")
        connection = std::make_shared<CPHILocalConnection>(name.substr(colon + 1));
    else
        return PHR_COMMUNICATION_ERROR;

    uint32_t r = connection->Open(connection->m_remoteName);
    if (r != PHR_SUCCESS)
        return r;
    {
        CLockGuard<CLock> guard(connection->m_stateMutex);
        connection->ReportConnectinState(PH_CONNECTION_STATE_CONNECTED);
    }
    connection->m_reconnectEnded.Reset();
    if (!LibraryThreads::Start(&CPHIConnection::ReconnectionThread, connection.get())) {
        connection->m_reconnectEnded.Set();
        connection->Close();
        connection->Shutdown();
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    void* const newHandle = reinterpret_cast<void*>(static_cast<uintptr_t>(AddConnection(connection)));
    r = RegisterCallback(newHandle, PHE_CONNECTION_CONTROL, &CPHIConnection::ConnectionControlCallback,
                         &connection->m_lockGranted);
    if (r != PHR_SUCCESS) {
        Close(newHandle);
        return r;
    }
    *handle = newHandle;
    return PHR_SUCCESS;
}

void CPHIConnection::CloseSteps()
{
    {
        CLockGuard<CLock> registration(m_registrationMutex);
        CLockGuard<CLock> callbacks(m_callbackMutex);
        m_callbacks.clear();
    }
    StopReconnection();
    Close();
    // Calls still running on this connection end with the link.
    Shutdown();
}

uint32_t CPHIConnection::Close(void* handle)
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(handle);
    std::shared_ptr<CPHIConnection> connection;
    {
        CLockGuard<CSharedLock> guard(s_tableLock);
        auto it = Table().find(key);
        if (it == Table().end() || it->second.closing)
            return PHR_INVALID_HANDLE;
        it->second.closing = true;
        connection = it->second.connection;
    }
    connection->CloseSteps();
    // Queued deliveries point at this connection: they go before it does.
    CEventQueue::Clear(handle);
    bool empty;
    {
        CLockGuard<CSharedLock> guard(s_tableLock);
        Table().erase(key);
        empty = Table().empty();
    }
    if (empty)
        CEventQueue::Clear();
    return PHR_SUCCESS;
}

void CPHIConnection::DetachAll()
{
    std::vector<uintptr_t> handles;
    {
        CLockGuard<CSharedLock> guard(s_tableLock);
        for (const auto& entry : Table())
            handles.push_back(entry.first);
    }
    // A handle that a Close on another thread has taken meanwhile is skipped.
    for (uintptr_t handle : handles)
        Close(reinterpret_cast<void*>(handle));
}

// ---- calls -----------------------------------------------------------------

uint32_t CPHIConnection::Linked(void* handle, std::shared_ptr<CPHIConnection>& connection)
{
    connection = GetConnection(handle);
    if (!connection)
        return PHR_INVALID_HANDLE;
    if (connection->IsDisconnected())
        return PHR_COMMUNICATION_ERROR;
    return PHR_SUCCESS;
}

uint32_t CPHIConnection::Lock(void* handle, unsigned ms)
{
    std::shared_ptr<CPHIConnection> connection;
    const uint32_t r = Linked(handle, connection);
    return r != PHR_SUCCESS ? r : connection->Lock(ms);
}

uint32_t CPHIConnection::Unlock(void* handle)
{
    std::shared_ptr<CPHIConnection> connection = GetConnection(handle);
    if (!connection)
        return PHR_INVALID_HANDLE;
    return connection->Unlock();
}

uint32_t CPHIConnection::Write(void* handle, const unsigned char* data, unsigned long length,
                               unsigned long& written)
{
    written = 0;
    std::shared_ptr<CPHIConnection> connection;
    const uint32_t r = Linked(handle, connection);
    return r != PHR_SUCCESS ? r : connection->Write(data, length, written);
}

uint32_t CPHIConnection::Ioctl(void* handle, unsigned code, CData in, CData& out)
{
    std::shared_ptr<CPHIConnection> connection = GetConnection(handle);
    if (!connection)
        return PHR_INVALID_HANDLE;
    if (!PHIsClientIoctl(code))
        return PHR_INVALID_PARAMETER;
    if ((code & PH_LOCK_BIT) != 0 && !connection->IsLocker())
        return PHR_LOCK_REQUIRED;
    if (connection->IsDisconnected())
        return PHR_COMMUNICATION_ERROR;
    return connection->Ioctl(code, in, out);
}

uint32_t CPHIConnection::SendReceive(void* handle, const unsigned char* data, unsigned long length,
                                     unsigned long& written, unsigned code, unsigned ms,
                                     CData& reply)
{
    written = 0;
    std::shared_ptr<CPHIConnection> connection;
    uint32_t r = Linked(handle, connection);
    if (r != PHR_SUCCESS)
        return r;

    _SENDRECEIVE_PARAMETER parameter;
    r = connection->RegisterLocked(code, &CPHIConnection::SendReceiveCallback, &parameter);
    if (r != PHR_SUCCESS)
        return r;
    r = connection->Write(data, length, written);
    if (r != PHR_SUCCESS) {
        connection->UnRegister(code, &CPHIConnection::SendReceiveCallback, &parameter);
        return r;
    }
    const int woken = WaitAny(ms, &parameter.event, &connection->m_linkLost);
    // Once unregistered, no delivery touches the parameter any more.
    connection->UnRegister(code, &CPHIConnection::SendReceiveCallback, &parameter);
    if (parameter.event.IsSet(0)) {
        // The event came, even if the link went right after it.
        CLockGuard<CLock> guard(parameter.lock);
        reply = parameter.data;
        return PHR_SUCCESS;
    }
    return woken == 1 ? PHR_COMMUNICATION_ERROR : PHR_TIMEOUT;
}

void CPHIConnection::SendReceiveCallback(void* context, unsigned, void* data, unsigned long length)
{
    _SENDRECEIVE_PARAMETER* parameter = static_cast<_SENDRECEIVE_PARAMETER*>(context);
    CData copy(data, length);
    {
        CLockGuard<CLock> guard(parameter->lock);
        parameter->data = copy;
    }
    parameter->event.Set();
}

// ---- the port lock ---------------------------------------------------------

uint32_t CPHIConnection::Lock(unsigned ms)
{
    uint32_t result;
    uint32_t wait;
    uint64_t epoch;
    {
        CLockGuard<CLock> guard(m_lockMutex);
        if (m_lockCount > 0) {
            ++m_lockCount;
            result = PHR_LOCK_PENDING;
            wait = ms;
        } else {
            m_lockGranted.Reset();
            const uint32_t asked = FUNCTIONS::GetTickCount();
            result = Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_LOCK));
            if (result != PHR_SUCCESS && result != PHR_LOCK_PENDING &&
                !PHIsPortFacilityFailure(result))
                return result;
            m_lockCount = 1;
            // The daemon tells the grant before its reply to a granted
            // request. The time its answer took counts against the time-out.
            wait = result == PHR_SUCCESS ? INFINITE_WAIT
                   : ms == INFINITE_WAIT ? ms
                                         : FUNCTIONS::TicksLeft(asked, ms);
        }
        epoch = m_lockEpoch;
    }

    const int woken = WaitAny(wait, &m_linkLost, &m_lockGranted);

    CLockGuard<CLock> guard(m_lockMutex);
    if (m_lockEpoch != epoch) {
        // An Unlock on another thread counted this Lock down while it waited:
        // it ends without the lock.
        return PHR_TIMEOUT;
    }
    bool release = false;
    if (woken == 1) {
        result = PHR_SUCCESS;
    } else {
        if (woken == 0)
            result = PHR_COMMUNICATION_ERROR;
        else if (result == PHR_LOCK_PENDING || result == PHR_PORT_BUSY)
            result = PHR_TIMEOUT;
        if (m_lockCount > 0 && --m_lockCount == 0)
            release = true;
    }
    if (m_lockCount == 0) {
        if (release)
            Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_UNLOCK));
        else if (result == PHR_LOCK_PENDING)
            result = PHR_TIMEOUT;
    }
    return result;
}

uint32_t CPHIConnection::Unlock()
{
    CLockGuard<CLock> guard(m_lockMutex);
    uint32_t result = PHR_SUCCESS;
    if (m_lockCount == 0) {
        result = PHR_LOCK_REQUIRED;
    } else if (--m_lockCount == 0) {
        ++m_lockEpoch;
        Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_UNLOCK));
    }
    if (m_lockCount == 0)
        m_lockGranted.Set();  // wakes a Lock still waiting
    return result;
}

bool CPHIConnection::IsLocker()
{
    CLockGuard<CLock> guard(m_lockMutex);
    return m_lockCount != 0 && m_lockGranted.IsSet(0);
}

void CPHIConnection::ConnectionControlCallback(void* context, unsigned, void* data,
                                               unsigned long length)
{
    if (length != 4 || data == nullptr)
        return;
    uint32_t state;
    std::memcpy(&state, data, sizeof(state));
    CEvent* granted = static_cast<CEvent*>(context);
    if (state == PH_LOCK_STATE_OWNED)
        granted->Set();
    else if (state == PH_LOCK_STATE_TAKEN || state == PH_LOCK_STATE_FREE)
        granted->Reset();
}

// ---- callbacks -------------------------------------------------------------

uint32_t CPHIConnection::RegisterCallback(void* handle, unsigned code, PHI_CALLBACK callback,
                                          void* context)
{
    std::shared_ptr<CPHIConnection> connection;
    const uint32_t r = Linked(handle, connection);
    return r != PHR_SUCCESS ? r : connection->RegisterLocked(code, callback, context);
}

uint32_t CPHIConnection::RegisterLocked(unsigned code, PHI_CALLBACK callback, void* context)
{
    CLockGuard<CLock> registration(m_registrationMutex);
    {
        CLockGuard<CLock> callbacks(m_callbackMutex);
        auto it = m_callbacks.find(code);
        if (it != m_callbacks.end()) {
            it->second.push_back(_CALLBACK_LOCATION{callback, context});
            return PHR_SUCCESS;
        }
    }
    // The reader needs the callback mutex to deliver events, so it is not
    // held while the daemon's reply is awaited.
    const uint32_t r = Register(code);
    if (r != PHR_SUCCESS)
        return r;
    CLockGuard<CLock> callbacks(m_callbackMutex);
    m_callbacks[code].push_back(_CALLBACK_LOCATION{callback, context});
    return PHR_SUCCESS;
}

uint32_t CPHIConnection::UnRegisterCallback(void* handle, unsigned code, PHI_CALLBACK callback,
                                            void* context)
{
    std::shared_ptr<CPHIConnection> connection = GetConnection(handle);
    if (!connection)
        return PHR_INVALID_HANDLE;
    return connection->UnRegister(code, callback, context);
}

uint32_t CPHIConnection::UnRegister(unsigned code, PHI_CALLBACK callback, void* context)
{
    uint32_t result = PHR_SUCCESS;
    bool stillRegistered = false;
    {
        CLockGuard<CLock> registration(m_registrationMutex);
        bool found = false;
        bool last = false;
        {
            CLockGuard<CLock> callbacks(m_callbackMutex);
            auto it = m_callbacks.find(code);
            if (it != m_callbacks.end()) {
                auto& list = it->second;
                for (auto entry = list.begin(); entry != list.end(); ++entry) {
                    if (entry->callback == callback && entry->context == context) {
                        list.erase(entry);
                        found = true;
                        break;
                    }
                }
                for (const auto& other : list)
                    if (other.callback == callback && other.context == context)
                        stillRegistered = true;
                if (found && list.empty()) {
                    m_callbacks.erase(it);
                    last = true;
                }
            }
        }
        if (!found)
            result = PHR_INVALID_PARAMETER;
        else if (last)
            result = Unregister(code);
    }
    // No new delivery of this pair is queued from here on. Those queued or
    // running go now, also when the registration was no longer there: a
    // Close on another thread empties the registrations first, and the
    // caller's context (SendReceive's is on its stack) ends with this call.
    // Waiting for one that runs happens without the registration mutex, so
    // that callback may itself call into this connection.
    if (!stillRegistered)
        CEventQueue::Clear(GetHandle(), callback, context, code);
    return result;
}

void CPHIConnection::Event(unsigned code, CData data)
{
    Log(3, data.GetBuffer(), data.GetLength(), "** (%s)Event(0x%08x)", m_remoteName.c_str(), code);
    CLockGuard<CLock> callbacks(m_callbackMutex);
    auto it = m_callbacks.find(code);
    if (it == m_callbacks.end())
        return;
    for (const _CALLBACK_LOCATION& location : it->second)
        CEventQueue::Queue(GetHandle(), location.callback, location.context, code, data);
}

void CPHIConnection::ReportConnectinState(unsigned state)
{
    if (state == m_connectionState)
        return;
    m_connectionState = state;
    Event(PHE_CONNECTION_STATE, Word(state));
}

// ---- link loss and reconnection --------------------------------------------

void CPHIConnection::LinkDown()
{
    CLockGuard<CLock> guard(m_stateMutex);
    ReportConnectinState(PH_CONNECTION_STATE_DISCONNECTED);
    m_down.store(true);
    m_disconnected.Set();
}

bool CPHIConnection::FinishReconnection()
{
    // Under the state mutex, so that a link that drops again right now either
    // is seen here or sets disconnected after it was cleared: the thread
    // never sleeps on a dead link that reports connected.
    CLockGuard<CLock> guard(m_stateMutex);
    if (m_linkLost.IsSet(0))
        return false;
    m_disconnected.Reset();
    m_down.store(false);
    ReportConnectinState(PH_CONNECTION_STATE_CONNECTED);
    return true;
}

void CPHIConnection::StopReconnection()
{
    m_reconnectStop.Set();
    m_reconnectEnded.Wait(INFINITE_WAIT);
}

void CPHIConnection::ReconnectionThread(void* connection)
{
    static_cast<CPHIConnection*>(connection)->RunReconnection();
}

// Takes the lock back when it was held or wanted. 1: done; 0: try the whole
// reopening again; -1: stop requested.
int CPHIConnection::Relock()
{
    {
        CLockGuard<CLock> guard(m_lockMutex);
        if (m_lockCount == 0)
            return 1;
        // The old grant died with the old link.
        m_lockGranted.Reset();
        const uint32_t r = Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_LOCK));
        if (r != PHR_SUCCESS && r != PHR_LOCK_PENDING) {
            Close();
            return 0;
        }
    }
    switch (WaitAny(INFINITE_WAIT, &m_lockGranted, &m_linkLost, &m_reconnectStop)) {
    case 0:
        return 1;
    case 2:
        return -1;
    default:
        return 0;
    }
}

void CPHIConnection::RunReconnection()
{
    bool attempting = false;
    for (;;) {
        const int woken = WaitAny(INFINITE_WAIT, &m_reconnectStop, &m_disconnected);
        if (woken == 0)
            break;
        if (woken != 1)
            continue;
        if (m_reconnectStop.Wait(kReconnectPeriodMs))
            break;
        if (!attempting) {
            LogMsg(3, "-> Reconnect");
            attempting = true;
        }
        if (Open(m_remoteName) != PHR_SUCCESS)
            continue;
        std::vector<uint32_t> codes;
        {
            CLockGuard<CLock> callbacks(m_callbackMutex);
            for (const auto& entry : m_callbacks)
                codes.push_back(entry.first);
        }
        bool registered = true;
        for (uint32_t code : codes) {
            if (Register(code) != PHR_SUCCESS) {
                registered = false;
                break;
            }
        }
        if (!registered)
            continue;
        const int relocked = Relock();
        if (relocked < 0)
            break;
        if (relocked == 0 || !FinishReconnection())
            continue;
        LogMsg(3, "<- Reconnect");
        attempting = false;
    }
    m_reconnectEnded.Set();
}
