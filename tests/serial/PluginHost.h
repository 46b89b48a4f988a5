// Plays the daemon for one transport plug-in: loads it the way the daemon
// does, hands it property callbacks over a property store in the test's
// VELTRA_ROOT, and opens handles with a recording event entry above them.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Data.h"
#include "PortHandler.h"
#include "PropertyHandler.h"

struct RecordedEvent {
    void* handle;
    uint32_t code;
    std::string data;
};

// Every event the plug-in raised, in arrival order.
class CEventLog {
public:
    static CEventLog& Instance();
    void Add(RecordedEvent e);
    void Clear();
    // Waits up to ms for an event that matches; true when one arrived.
    bool WaitFor(const std::function<bool(const RecordedEvent&)>& match, uint32_t ms);
    // The payloads of the handle's events with that code, in order.
    std::vector<std::string> Payloads(void* handle, uint32_t code);
    // Waits up to ms until the handle's last event of that code carries value.
    bool WaitForValue(void* handle, uint32_t code, uint32_t value, uint32_t ms);
    // All PHE_PORT_DATA bytes received by the handle, joined.
    std::string Data(void* handle);
    bool WaitForData(void* handle, size_t n, uint32_t ms);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
};

class CPluginHost {
public:
    CPluginHost();
    ~CPluginHost();

    // dlopen and InitializePortHandlerComponent; false with the reason.
    bool Load(const std::string& path, std::string* why);
    // UnloadPortHandlerComponent and dlclose.
    void Unload();

    uint32_t Open(void* handle, const std::string& name);
    uint32_t Close(void* handle);
    uint32_t Write(void* handle, const std::string& bytes, uint32_t* written = nullptr);
    uint32_t Ioctl(void* handle, uint32_t code, const CData& in, CData* out = nullptr);
    uint32_t Ioctl(void* handle, uint32_t code, uint32_t value, CData* out = nullptr);

    void* Symbol(const char* name);
    const _PORTHANDLERCOMPONENT& Entries() const { return m_entries; }
    // The event entry placed above every handle the host opens.
    static void Event(void* handle, uint32_t code, CData payload);
    // The service table the host hands to plug-ins.
    static _PORTHANDLERPROPERTY ServiceTable();

    // The daemon's answer to MakePort(configuration port, document) from
    // here on; null: 1 (ports may be made) without doing anything.
    static void SetMakePort(std::function<int(std::string, std::string)> answer);

    // The properties store the callbacks work on.
    static CPropertyHandler& Store();
    static void ResetStore();

private:
    void* m_library = nullptr;
    _PORTHANDLERCOMPONENT m_entries{};
};

std::string Bytes(const CData& data);
CData U32Data(uint32_t value);
uint32_t U32Of(const std::string& bytes);
