#include "PluginHost.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <chrono>
#include <cstring>

#include "Functions.h"
#include "Lock.h"
#include "LogProtocol.h"
#include "PHCodes.h"
#include "Paths.h"

std::string Bytes(const CData& data)
{
    return data.GetLength() ? std::string(reinterpret_cast<const char*>(data.GetBuffer()), data.GetLength())
                            : std::string();
}

CData U32Data(uint32_t value) { return CData(&value, sizeof(value)); }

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
    static CEventLog* log = new CEventLog;
    return *log;
}

void CEventLog::Add(RecordedEvent e)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
    }
    m_changed.notify_all();
}

std::vector<RecordedEvent> CEventLog::All()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

void CEventLog::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}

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

// ---------------------------------------------------------------- log sink

bool CLogSink::Start()
{
    const std::string path = VeltraPaths::LogSocket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    m_listen = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(m_listen, 64) != 0)
        return false;
    m_running = true;
    m_thread = std::thread(&CLogSink::Run, this);
    return true;
}

void CLogSink::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    if (m_thread.joinable())
        m_thread.join();
    if (m_listen >= 0)
        close(m_listen);
    m_listen = -1;
}

namespace {

bool ReadAll(int fd, void* buffer, size_t n)
{
    char* p = static_cast<char*>(buffer);
    for (int rounds = 0; n > 0 && rounds < 1000; ++rounds) {
        pollfd pf{fd, POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0)
            continue;
        const ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return n == 0;
}

} // namespace

void CLogSink::Run()
{
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running)
                return;
        }
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        _NRVLOG_HEADER h;
        if (ReadAll(fd, &h, sizeof(h)) && h.textLength < (1u << 20) && h.dataLength < (1u << 24)) {
            std::string text(h.textLength, '\0');
            std::string data(h.dataLength, '\0');
            if (ReadAll(fd, &text[0], text.size()) && ReadAll(fd, &data[0], data.size())) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_records.emplace_back(h.level, text);
            }
            m_changed.notify_all();
        }
        close(fd);
    }
}

std::vector<std::string> CLogSink::Texts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& r : m_records)
        out.push_back(r.second);
    return out;
}

bool CLogSink::Contains(const std::string& text)
{
    return LevelOf(text) >= 0;
}

int CLogSink::LevelOf(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& r : m_records)
        if (r.second.find(text) != std::string::npos)
            return static_cast<int>(r.first);
    return -1;
}

bool CLogSink::WaitFor(const std::string& text, uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const auto& r : m_records)
            if (r.second.find(text) != std::string::npos)
                return true;
        return false;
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
int MakePort(std::string, std::string) { return 1; }

} // namespace

_PORTHANDLERPROPERTY CPluginHost::ServiceTable()
{
    return _PORTHANDLERPROPERTY{&GetChildren, &GetData,   &GetNumber, &GetString, &Remove,
                                &SetData,     &SetNumber, &SetString, &MakePort};
}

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
    if (auto unload = reinterpret_cast<PHUnloadComponentFunc>(dlsym(m_library, PH_EXPORT_UNLOAD)))
        unload();
    dlclose(m_library);
    m_library = nullptr;
    m_entries = _PORTHANDLERCOMPONENT{};
}

void* CPluginHost::Symbol(const char* name) { return m_library ? dlsym(m_library, name) : nullptr; }

void CPluginHost::Event(void* handle, uint32_t code, CData payload)
{
    CEventLog::Instance().Add(RecordedEvent{handle, code, Bytes(payload), FUNCTIONS::GetTickCount()});
}

uint32_t CPluginHost::Open(void* handle, const std::string& name)
{
    _PORTHANDLERCOMPONENT above{};
    above.Event = &CPluginHost::Event;
    return m_entries.Open(handle, name, &above);
}

uint32_t CPluginHost::Close(void* handle) { return m_entries.Close(handle); }

uint32_t CPluginHost::Write(void* handle, const std::string& bytes, uint32_t* written)
{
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

#if defined(__SANITIZE_ADDRESS__)
// The plug-in carries its own copy of the runtime, which binds to this
// program's copy as it binds to the daemon's; the sanitizer would report the
// second copy's globals as a violation of the one-definition rule.
extern "C" const char* __asan_default_options()
{
    return "detect_odr_violation=0";
}
#endif
