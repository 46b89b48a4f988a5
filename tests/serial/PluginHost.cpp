/*
 * Plays the daemon's side of the plug-in interface inside the test process. Load() opens the
 * library and swaps tables with it: the plug-in gets the property callbacks and MakePort, and the
 * host gets the entries that Open, Close, Write and Ioctl forward to. Events come back through
 * CPluginHost::Event into the process-wide CEventLog, where tests wait on them under its mutex.
 * The property store and the MakePort answer are process-wide too, so they outlast a host object
 * and have to be reset between tests.
 */
#include "PluginHost.h"

#include <dlfcn.h>
#include <chrono>
#include <cstring>

#include "Lock.h"
#include "PHCodes.h"
#include "Paths.h"

std::string Bytes(const CData& data)
{
    // An empty payload never touches GetBuffer().
    return data.GetLength() ? std::string(reinterpret_cast<const char*>(data.GetBuffer()), data.GetLength())
                            : std::string();
}

CData U32Data(uint32_t value) { return CData(&value, sizeof(value)); }

// Any payload that is not exactly 4 bytes yields 0xDEADBEEF, so an empty or 3-byte event fails a
// comparison with an ordinary expected value instead of passing as 0.
uint32_t U32Of(const std::string& bytes)
{
    uint32_t v = 0xDEADBEEFu;
    if (bytes.size() == 4)
        std::memcpy(&v, bytes.data(), 4);
    return v;
}

// ---------------------------------------------------------------- events

CEventLog& CEventLog::Instance()
{
    // Allocated once and never deleted, so the mutex stays valid for a thread that still raises an
    // event while the process exits.
    static CEventLog* log = new CEventLog;
    return *log;
}

void CEventLog::Add(RecordedEvent e)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    // Waiters have different conditions, so all of them are woken; notifying after the unlock
    // spares them from blocking on the mutex at once.
    m_changed.notify_all();
}

void CEventLog::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

// Scans the whole log, so an event recorded before the call matches immediately; call Clear()
// first to wait for a new one. match runs with m_mutex held and must not call back into the log.
bool CEventLog::WaitFor(const std::function<bool(const RecordedEvent&)>& match, uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const RecordedEvent& e : m_events)
            if (match(e))
                return true;
        return false;
    });
}

std::vector<std::string> CEventLog::Payloads(void* handle, uint32_t code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const RecordedEvent& e : m_events)
        if (e.handle == handle && e.code == code)
            out.push_back(e.data);
    return out;
}

bool CEventLog::WaitForValue(void* handle, uint32_t code, uint32_t value, uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        // Searches from the newest event and lets the first hit decide. After payloads 1 then 0, a
        // wait for 1 goes on until another 1 arrives, although the log already holds one.
        for (auto it = m_events.rbegin(); it != m_events.rend(); ++it)
            if (it->handle == handle && it->code == code)
                return U32Of(it->data) == value;
        return false;
    });
}

std::string CEventLog::Data(void* handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string out;
    for (const RecordedEvent& e : m_events)
        if (e.handle == handle && e.code == PHE_PORT_DATA)
            out += e.data;
    return out;
}

// n is the total since the last Clear(), not the bytes still to come: after 5 bytes were logged,
// waiting for 3 more means passing 8.
bool CEventLog::WaitForData(void* handle, size_t n, uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        size_t total = 0;
        for (const RecordedEvent& e : m_events)
            if (e.handle == handle && e.code == PHE_PORT_DATA)
                total += e.data.size();
        return total >= n;
    });
}

// ---------------------------------------------------------------- service table

namespace {

CStaticLock g_handlerLock = VELTRA_STATIC_LOCK_INIT;
CPropertyHandler* g_store = nullptr;

int GetChildren(std::string path, std::list<std::string>& names)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    return CPluginHost::Store().Enum(path, names) ? 1 : 0;
}
int GetData(std::string path, CData& value)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    return CPluginHost::Store().Get(path, value) ? 1 : 0;
}
int GetNumber(std::string path, uint32_t* value)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    unsigned v = 0;
    const bool ok = CPluginHost::Store().Get(path, &v);
    if (ok && value != nullptr)
        *value = v;
    return ok ? 1 : 0;
}
int GetString(std::string path, std::string* value)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    return CPluginHost::Store().Get(path, value) ? 1 : 0;
}
int Remove(std::string path)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    return CPluginHost::Store().Delete(path) ? 1 : 0;
}
int SetData(std::string path, CData value)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    return CPluginHost::Store().Set(path, value) ? 1 : 0;
}
int SetNumber(std::string path, uint32_t value)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    return CPluginHost::Store().Set(path, static_cast<unsigned>(value)) ? 1 : 0;
}
int SetString(std::string path, std::string value)
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    return CPluginHost::Store().Set(path, value) ? 1 : 0;
}
std::mutex g_makePortLock;
std::function<int(std::string, std::string)> g_makePort;

// Copies the answer under the lock and calls it outside, so the answer may take its time or call
// SetMakePort() without deadlocking.
int MakePort(std::string configPort, std::string document)
{
    std::function<int(std::string, std::string)> answer;
    {
        std::lock_guard<std::mutex> guard(g_makePortLock);
        answer = g_makePort;
    }
    return answer ? answer(std::move(configPort), std::move(document)) : 1;
}

} // namespace

_PORTHANDLERPROPERTY CPluginHost::ServiceTable()
{
    // Filled by position, so the order must follow the fields of _PORTHANDLERPROPERTY. SetString
    // and MakePort have the same signature; swapping those two would still compile.
    return _PORTHANDLERPROPERTY{&GetChildren, &GetData,   &GetNumber, &GetString, &Remove,
                                &SetData,     &SetNumber, &SetString, &MakePort};
}

void CPluginHost::SetMakePort(std::function<int(std::string, std::string)> answer)
{
    std::lock_guard<std::mutex> guard(g_makePortLock);
    g_makePort = std::move(answer);
}

// Created on first use, and the file path is asked for only then. After the root directory
// changes, ResetStore() is needed before the next access. The reference returned here dangles once
// ResetStore() has run.
CPropertyHandler& CPluginHost::Store()
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    if (g_store == nullptr)
        g_store = new CPropertyHandler(VeltraPaths::PropertiesFile().c_str());
    return *g_store;
}

void CPluginHost::ResetStore()
{
    CLockGuard<CStaticLock> guard(g_handlerLock);
    delete g_store;
    g_store = nullptr;
}

// ---------------------------------------------------------------- host

CPluginHost::CPluginHost() = default;

CPluginHost::~CPluginHost() { Unload(); }

// When a step after dlopen fails, m_library stays set and Unload() still closes it. Unload before
// loading again, since the handle is overwritten.
bool CPluginHost::Load(const std::string& path, std::string* why)
{
    m_library = dlopen(path.c_str(), RTLD_LAZY);
    if (m_library == nullptr) {
        *why = dlerror();
        return false;
    }
    auto init = reinterpret_cast<PHInitializeComponentFunc>(dlsym(m_library, PH_EXPORT_INITIALIZE));
    if (init == nullptr) {
        *why = "no " PH_EXPORT_INITIALIZE;
        return false;
    }
    _PORTHANDLERPROPERTY service = ServiceTable();
    if (init(&service, &m_entries) == 0) {
        *why = "initialisation refused";
        return false;
    }
    return true;
}

void CPluginHost::Unload()
{
    if (m_library == nullptr)
        return;
    // The plug-in's own unload entry has to run before dlclose, while its code is still mapped.
    // Clearing m_entries afterwards leaves no pointers into the closed library.
    if (auto unload = reinterpret_cast<PHUnloadComponentFunc>(dlsym(m_library, PH_EXPORT_UNLOAD)))
        unload();
    dlclose(m_library);
    m_library = nullptr;
    m_entries = _PORTHANDLERCOMPONENT{};
}

void* CPluginHost::Symbol(const char* name) { return m_library ? dlsym(m_library, name) : nullptr; }

// Static, because the plug-in calls it as a plain function without a host object; events of all
// hosts land in one log and are told apart by handle.
void CPluginHost::Event(void* handle, uint32_t code, CData payload)
{
    CEventLog::Instance().Add(RecordedEvent{handle, code, Bytes(payload)});
}

uint32_t CPluginHost::Open(void* handle, const std::string& name)
{
    // Only Event is set; the other entries stay null. The table is a local, so its address is
    // valid only during the Open call.
    _PORTHANDLERCOMPONENT above{};
    above.Event = &CPluginHost::Event;
    return m_entries.Open(handle, name, &above);
}

uint32_t CPluginHost::Close(void* handle) { return m_entries.Close(handle); }

uint32_t CPluginHost::Write(void* handle, const std::string& bytes, uint32_t* written)
{
    // Starts at 0 so that the caller reads a defined count even if the plug-in fails without
    // setting one.
    uint32_t count = 0;
    const uint32_t result = m_entries.Write(handle, CData(bytes.data(), bytes.size()), &count);
    if (written != nullptr)
        *written = count;
    return result;
}

uint32_t CPluginHost::Ioctl(void* handle, uint32_t code, const CData& in, CData* out)
{
    return m_entries.Ioctl(handle, code, in, out);
}

uint32_t CPluginHost::Ioctl(void* handle, uint32_t code, uint32_t value, CData* out)
{
    return Ioctl(handle, code, U32Data(value), out);
}

