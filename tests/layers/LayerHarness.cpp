/*
 * Puts the layers under test between two recording fakes, EventSink above and FakeLower below.
 * LayerStack links them when it opens: writes and ioctls enter at the first layer and go down,
 * events enter at the last and go up. The fakes are reached through plain function pointers that
 * carry no object, so each is a single instance shared by all stacks in the process, and needs
 * Clear or Reset between tests. Their records are guarded by a mutex and a condition variable,
 * because layers may call from their own threads.
 */
#include "LayerHarness.h"

#include <cstdio>
#include <ostream>

#include "PropertyHandler.h"

namespace layertest {

std::string Hex(const std::string& bytes)
{
    std::string out;
    // Two digits, a blank and the terminating zero. The loop takes unsigned char, since a negative
    // char would be widened to eight digits and cut off.
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof(b), "%02X ", c);
        out += b;
    }
    return out;
}

// The values are laid out in the byte order of the host: on a little-endian machine 1 becomes 01
// 00 00 00.
std::string U32s(std::initializer_list<uint32_t> values)
{
    std::string out;
    for (uint32_t v : values)
        out.append(reinterpret_cast<const char*>(&v), 4);
    return out;
}

std::ostream& operator<<(std::ostream& os, const RecordedEvent& e)
{
    char code[16];
    snprintf(code, sizeof(code), "%08X", e.code);
    return os << "{" << code << ": " << Hex(e.data) << "}";
}

// ---- EventSink ----

EventSink& EventSink::Instance()
{
    static EventSink sink;
    return sink;
}

// The handle is ignored, so events of all open stacks end up in one list, in order of arrival.
void EventSink::Event(void*, uint32_t code, CData data)
{
    EventSink& s = Instance();
    std::function<void(uint32_t)> react;
    {
        std::lock_guard<std::mutex> lock(s.m_mutex);
        s.m_events.push_back({code, Str(data)});
        s.m_changed.notify_all();
        // The reaction is copied under the lock but called after its release. It may therefore use
        // the sink or cause another event; with the mutex held, that would deadlock. The event is
        // already recorded when it runs.
        react = s.m_react;
    }
    if (react)
        react(code);
}

void EventSink::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
    // The reaction goes too, so React has to come after Clear.
    m_react = nullptr;
}

void EventSink::React(std::function<void(uint32_t code)> react)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_react = std::move(react);
}

std::vector<RecordedEvent> EventSink::Events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

// Events since the last Clear count, including those from before the call. False means the time
// ran out.
bool EventSink::WaitCount(size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_events.size() >= n; });
}

bool EventSink::WaitFor(uint32_t code, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (const auto& e : m_events)
            if (e.code == code)
                return true;
        return false;
    });
}

// Only the newest event is compared: a match followed by another event before the waiter wakes is
// missed. WaitFor finds a code anywhere in the list.
bool EventSink::WaitLast(uint32_t code, const std::string& data, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        return !m_events.empty() && m_events.back().code == code && m_events.back().data == data;
    });
}

// ---- FakeLower ----

FakeLower& FakeLower::Instance()
{
    static FakeLower lower;
    return lower;
}

_PORTHANDLERCOMPONENT FakeLower::Entries()
{
    // There is no Event entry, as nothing lies below; LayerStack::Open sets one in its own copy.
    return {&FakeLower::Open, &FakeLower::Close, &FakeLower::Write, &FakeLower::Ioctl, nullptr};
}

// Besides the records, the behaviour a test has set goes back to the default: writes are taken
// whole, close succeeds and ioctls are not supported.
void FakeLower::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_written.clear();
    m_ioctls.clear();
    m_calls.clear();
    closeResult = PHR_SUCCESS;
    ioctlResult = PHR_NOT_SUPPORTED;
    writeResult = nullptr;
    writeLimit = SIZE_MAX;
    ioctlAnswer = nullptr;
}

std::string FakeLower::Written() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_written;
}

std::vector<std::pair<uint32_t, std::string>> FakeLower::Ioctls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ioctls;
}

std::vector<std::string> FakeLower::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

bool FakeLower::WaitWritten(size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_written.size() >= n; });
}

uint32_t FakeLower::Open(void*, std::string, _PORTHANDLERCOMPONENT*)
{
    FakeLower& f = Instance();
    std::lock_guard<std::mutex> lock(f.m_mutex);
    f.m_calls.push_back("open");
    return PHR_SUCCESS;
}

uint32_t FakeLower::Close(void*)
{
    FakeLower& f = Instance();
    std::lock_guard<std::mutex> lock(f.m_mutex);
    f.m_calls.push_back("close");
    return f.closeResult;
}

uint32_t FakeLower::Write(void*, CData data, uint32_t* written)
{
    FakeLower& f = Instance();
    std::function<uint32_t(const std::string&)> answer;
    {
        std::lock_guard<std::mutex> lock(f.m_mutex);
        // Copied under the lock and called without it, so that the answer may block or look at
        // this object's records.
        answer = f.writeResult;
    }
    const std::string bytes = Str(data);
    const uint32_t result = answer ? answer(bytes) : PHR_SUCCESS;
    std::lock_guard<std::mutex> lock(f.m_mutex);
    f.m_calls.push_back("write");
    if (result == PHR_SUCCESS) {
        // With a writeLimit of 3, a write of 5 bytes succeeds but records and reports 3; sending
        // the rest is up to the layer. A failed write records no bytes and leaves *written as it
        // was.
        const size_t taken = f.writeLimit < bytes.size() ? f.writeLimit : bytes.size();
        f.m_written += bytes.substr(0, taken);
        if (written != nullptr)
            *written = static_cast<uint32_t>(taken);
    }
    f.m_changed.notify_all();
    return result;
}

uint32_t FakeLower::Ioctl(void*, uint32_t code, CData in, CData* out)
{
    FakeLower& f = Instance();
    std::function<uint32_t(uint32_t, const CData&, CData*)> answer;
    uint32_t result;
    {
        std::lock_guard<std::mutex> lock(f.m_mutex);
        f.m_calls.push_back("ioctl");
        f.m_ioctls.emplace_back(code, Str(in));
        answer = f.ioctlAnswer;
        result = f.ioctlResult;
    }
    // An ioctlAnswer takes the place of ioctlResult. Without one, out is left untouched.
    return answer ? answer(code, in, out) : result;
}

// ---- properties ----

namespace {

// One store serves the whole process, so properties set by one test remain for the next until
// deleted.
CPropertyHandler& Store()
{
    static CPropertyHandler store;
    return store;
}

int PGetChildren(std::string path, std::list<std::string>& names) { return Store().Enum(path, names); }
int PGetData(std::string path, CData& value) { return Store().Get(path, value); }
int PGetNumber(std::string path, uint32_t* value)
{
    // The store is read through a separate unsigned, and *value changes only when the property was
    // found.
    unsigned v = 0;
    if (!Store().Get(path, &v))
        return 0;
    *value = v;
    return 1;
}
int PGetString(std::string path, std::string* value) { return Store().Get(path, value); }
int PRemove(std::string path) { return Store().Delete(path); }
int PSetData(std::string path, CData value) { return Store().Set(path, value); }
int PSetNumber(std::string path, uint32_t value) { return Store().Set(path, static_cast<unsigned>(value)); }
int PSetString(std::string path, std::string value) { return Store().Set(path, value); }
int PMakePort(std::string, std::string) { return 0; }

} // namespace

_PORTHANDLERPROPERTY FakeProperties()
{
    // The entries are matched by position, so their order must follow the members of
    // _PORTHANDLERPROPERTY.
    return {PGetChildren, PGetData, PGetNumber, PGetString, PRemove, PSetData, PSetNumber, PSetString, PMakePort};
}

// ---- LayerStack ----

LayerStack::LayerStack(std::vector<_PORTHANDLERCOMPONENT> layers, void* handle)
    : m_layers(std::move(layers)), m_handle(handle)
{
}

LayerStack::~LayerStack()
{
    // After a failed Open there is nothing to do here: the layers opened before the failure are
    // closed there, and m_open stays false.
    if (m_open)
        Close();
}

uint32_t LayerStack::Open(const std::string& name)
{
    const _PORTHANDLERCOMPONENT bottom = FakeLower::Entries();
    for (size_t i = 0; i < m_layers.size(); ++i) {
        const _PORTHANDLERCOMPONENT& below = i + 1 < m_layers.size() ? m_layers[i + 1] : bottom;
        // A copy, so that the layer below keeps its own Event in m_layers. For layers A and B, A
        // gets B's calls with EventSink::Event, and B gets FakeLower's calls with A's Event. The
        // copy lives for one round of the loop, so a layer must take what it needs during Open.
        _PORTHANDLERCOMPONENT adjacent = below;
        adjacent.Event = i == 0 ? &EventSink::Event : m_layers[i - 1].Event;
        const uint32_t result = m_layers[i].Open(m_handle, name, &adjacent);
        if (result != PHR_SUCCESS) {
            // Closes the layers already opened, the latest first: a failure at index 2 closes 1,
            // then 0. The layer that failed is not closed.
            for (size_t j = i; j-- > 0;)
                m_layers[j].Close(m_handle);
            return result;
        }
    }
    m_open = true;
    return PHR_SUCCESS;
}

uint32_t LayerStack::Close()
{
    // Cleared before the call, so the destructor does not close again, whatever the result. Only
    // the top layer is called from here.
    m_open = false;
    return m_layers.front().Close(m_handle);
}

uint32_t LayerStack::Write(const std::string& bytes, uint32_t* written)
{
    uint32_t w = 0;
    // The layers get a valid place for the count even when the caller does not want it.
    return m_layers.front().Write(m_handle, Data(bytes), written != nullptr ? written : &w);
}

uint32_t LayerStack::Ioctl(uint32_t code, const CData& in, CData* out)
{
    return m_layers.front().Ioctl(m_handle, code, in, out);
}

void LayerStack::Deliver(const std::string& bytes)
{
    RaiseFromBelow(PHE_PORT_DATA, Data(bytes));
}

void LayerStack::RaiseFromBelow(uint32_t code, const CData& data)
{
    // Calls the bottom layer as a transport below it would, on the caller's thread and without
    // passing through FakeLower. The stack must be open, since the layers learn in Open where to
    // pass events on.
    m_layers.back().Event(m_handle, code, data);
}

} // namespace layertest
