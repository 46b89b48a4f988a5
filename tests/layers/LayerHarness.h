// In-process stand-ins for what surrounds a stack of layers: the daemon's
// end (it records every event that reaches the top), a lower component at
// the bottom (it records writes and ioctls and answers them as told) and the
// daemon's property callbacks (an in-memory property store). A test wires
// layers between them with LayerStack and plays the device by handing bytes
// to the bottom layer as the transport's data events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ConnectionManager.h"
#include "Data.h"
#include "PortHandler.h"
#include "VeltraCodes.h"

namespace layertest {

inline std::string Str(const CData& d)
{
    return std::string(reinterpret_cast<const char*>(d.GetBuffer()), d.GetLength());
}
inline CData Data(const std::string& s) { return CData(s.data(), s.size()); }
inline CData Word(uint32_t v) { return CData(&v, 4); }
std::string Hex(const std::string& bytes);
// Bytes given as numbers, and the one zero byte.
inline std::string B(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}
const std::string Z(1, '\0');
std::string U32s(std::initializer_list<uint32_t> values);

struct RecordedEvent {
    uint32_t code;
    std::string data;
    bool operator==(const RecordedEvent& o) const { return code == o.code && data == o.data; }
};
std::ostream& operator<<(std::ostream& os, const RecordedEvent& e);

// The five entries of layer T, as its InitializePortHandlerComponent hands
// them to the daemon.
template <class T>
_PORTHANDLERCOMPONENT EntriesOf()
{
    using CM = ComponentFramework::CConnectionManager<T, false>;
    return {&CM::ExternalOpen, &CM::ExternalClose, &CM::ExternalWrite, &CM::ExternalIoctl, &CM::ExternalEvent};
}

// The daemon's end of the stack: every event that reaches the top.
class EventSink {
public:
    static void Event(void* handle, uint32_t code, CData data);
    static EventSink& Instance();

    void Clear();
    std::vector<RecordedEvent> Events() const;
    // Waits until at least n events arrived (bounded); true when they did.
    bool WaitCount(size_t n, int ms) const;
    // Waits until an event with code arrived; true when it did.
    bool WaitFor(uint32_t code, int ms) const;
    // Waits until the last event is {code, data}; true when it is.
    bool WaitLast(uint32_t code, const std::string& data, int ms) const;
    // From now on each event is handed to react after it is recorded, on
    // the raising thread, as the daemon acts on the events it handles
    // itself (until Clear).
    void React(std::function<void(uint32_t code)> react);

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<RecordedEvent> m_events;
    std::function<void(uint32_t code)> m_react;
};

// The component at the bottom: records and answers.
class FakeLower {
public:
    static FakeLower& Instance();
    static _PORTHANDLERCOMPONENT Entries();

    void Reset();
    std::string Written() const;
    std::vector<std::pair<uint32_t, std::string>> Ioctls() const;
    std::vector<std::string> Calls() const;  // "open", "close", "write", "ioctl" in order
    bool WaitWritten(size_t n, int ms) const;

    uint32_t closeResult = PHR_SUCCESS;
    uint32_t ioctlResult = PHR_NOT_SUPPORTED;
    // The result of writes; each write is recorded only when it succeeds.
    std::function<uint32_t(const std::string&)> writeResult;
    // The most bytes one successful write takes (a partial write).
    size_t writeLimit = SIZE_MAX;
    // When set, answers the ioctls (after they are recorded) instead of
    // ioctlResult.
    std::function<uint32_t(uint32_t code, const CData& in, CData* out)> ioctlAnswer;

private:
    static uint32_t Open(void*, std::string, _PORTHANDLERCOMPONENT*);
    static uint32_t Close(void*);
    static uint32_t Write(void*, CData, uint32_t*);
    static uint32_t Ioctl(void*, uint32_t, CData, CData*);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_written;
    std::vector<std::pair<uint32_t, std::string>> m_ioctls;
    std::vector<std::string> m_calls;
};

// The daemon's property callbacks on an in-memory store.
_PORTHANDLERPROPERTY FakeProperties();

// Layers wired top first between the sink and the fake lower component,
// opened on one handle as the daemon opens a stack (top first).
class LayerStack {
public:
    explicit LayerStack(std::vector<_PORTHANDLERCOMPONENT> layers, void* handle = reinterpret_cast<void*>(1));
    ~LayerStack();
    uint32_t Open(const std::string& name = "KZ/WQTPRT001");
    uint32_t Close();
    uint32_t Write(const std::string& bytes, uint32_t* written = nullptr);
    uint32_t Ioctl(uint32_t code, const CData& in, CData* out);
    // The device's bytes, as the transport delivers them to the bottom layer.
    void Deliver(const std::string& bytes);
    void RaiseFromBelow(uint32_t code, const CData& data);
    void* Handle() const { return m_handle; }

private:
    std::vector<_PORTHANDLERCOMPONENT> m_layers;
    void* m_handle;
    bool m_open = false;
};

} // namespace layertest
