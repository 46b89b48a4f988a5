// Routing of the plug-in entry points to a component's objects, for
// transports and layers alike.
//
// CConnectionManager<T, Shared> is one record per registered daemon handle:
// the neighbour table the handle was opened with and a shared reference to
// the object serving it. Its statics keep the registered handles, the handles
// whose close is under way and, for a shared object, a registry of the live
// objects by port name. Where a component sits in the stack is the one
// parameter:
//
//   Shared = true   a transport, at the bottom of the stack. Every handle of
//                   one port (the PORT of CLASS/PORT, under any class) reaches
//                   the same object T(port), opened with Open(handle, CLASS);
//                   the neighbour table brings only the upper Event; a handle
//                   the transport does not know reaches T's static Ioctl (the
//                   class's configuration requests). T derives from
//                   CComponentInterface (components/transport/common).
//   Shared = false  a layer, between two neighbours. Each handle gets its
//                   own object T(handle), opened with Open(full port name);
//                   the neighbour table must bring all five entries; every
//                   event from below reaches the object (ExternalEvent)
//                   before it goes up. T offers Open(name), Close(lower),
//                   Write(data, written), Ioctl(code, in, out), Event(code,
//                   data), and, when it has threads, IsOwnThread(): true on
//                   a thread the object owns. An object whose last reference drops on such a
//                   thread (its call up or down was in flight while the
//                   handle closed) is destroyed on a thread of its own, as
//                   its destructor waits for its threads.
//
// Either way a write or ioctl the object answers PHR_NOT_SUPPORTED goes on to
// the component below, unchanged. A T with a static PreIoctl answers the
// requests it takes for any handle before the handle is looked up.
//
// An object lives as long as any record (or any call in flight on a record
// copy) refers to it and is destroyed exactly once, by whoever drops the last
// reference, never while the framework lock is held. A handle that opens a
// port whose last handle is still closing gets the same shared object, so one
// device never has two objects.
//
// Every call into an object, a neighbour or the daemon is made without the
// framework lock, on a record copy that keeps the object alive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "Lock.h"
#include "Log.h"
#include "PHCodes.h"
#include "PortHandler.h"
#include "PortName.h"
#include "PropertyCallbacks.h"
#include "Thread.h"

namespace ComponentFramework {

// The number a daemon handle is logged as.
inline int HandleNumber(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

// Whether T tells its own threads (IsOwnThread).
// Whether T answers some requests for the whole component, before any
// handle is looked up (static PreIoctl(handle, code, in, out, &result)).
template <class T, class = void>
struct HasPreIoctl : std::false_type {};
template <class T>
struct HasPreIoctl<T, std::void_t<decltype(T::PreIoctl(std::declval<void*>(), uint32_t(), std::declval<const CData&>(),
                                                     std::declval<CData*>(), std::declval<uint32_t*>()))>>
    : std::true_type {};

template <class T, class = void>
struct HasOwnThreads : std::false_type {};
template <class T>
struct HasOwnThreads<T, std::void_t<decltype(std::declval<const T&>().IsOwnThread())>> : std::true_type {};

// Deletes a layer object; on one of the object's own threads the deletion
// goes to a thread of its own, since the destructor waits for those threads.
template <class T>
struct LayerObjectDeleter {
    void operator()(T* object) const
    {
        bool own = false;
        if constexpr (HasOwnThreads<T>::value)
            own = object->IsOwnThread();
        if (!own) {
            delete object;
            return;
        }
        struct Job {
            static void Run(void* o) { delete static_cast<T*>(o); }
        };
        CThread runner(1);
        if (!runner.Start(&Job::Run, object))
            LogMsg(NRVLOG_LEVEL_ERROR, "-- layer object left behind: no thread to destroy it");
    }
};

template <class T, bool Shared>
class CConnectionManager {
public:
    CConnectionManager() = default;
    CConnectionManager(const CConnectionManager& other)
        : m_neighbours(other.m_neighbours), m_component(other.m_component)
    {
        WarnIfCrowded();
    }
    CConnectionManager& operator=(const CConnectionManager& other)
    {
        if (this != &other) {
            m_neighbours = other.m_neighbours;
            m_component = other.m_component;
            WarnIfCrowded();
        }
        return *this;
    }
    CConnectionManager(CConnectionManager&&) noexcept = default;
    CConnectionManager& operator=(CConnectionManager&&) noexcept = default;

    bool IsEmpty() const { return !m_component; }

    // Copies the daemon's property callbacks and fills its entry table. A
    // transport leaves the table untouched when either is missing, hands
    // four entries (Event stays null) and answers T::Initialize(); a layer
    // clears the callbacks and the table first and hands all five.
    static int InitializePortHandlerComponent(const _PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
    {
        if constexpr (Shared) {
            if (out == nullptr || !InitializeServicePropertyCallbacks(service))
                return 0;
        } else {
            g_fProperty = _PORTHANDLERPROPERTY{};
            if (service == nullptr || out == nullptr)
                return 0;
            *out = _PORTHANDLERCOMPONENT{};
            if (!InitializeServicePropertyCallbacks(service))
                return 0;
        }
        out->Open = &ExternalOpen;
        out->Close = &ExternalClose;
        out->Write = &ExternalWrite;
        out->Ioctl = &ExternalIoctl;
        if constexpr (Shared) {
            out->Event = nullptr;
            return T::Initialize() ? 1 : 0;
        } else {
            out->Event = &ExternalEvent;
            return 1;
        }
    }

    // Entry 1: registers the handle and opens its object. A transport
    // counts only the non-empty parts of the name.
    static uint32_t ExternalOpen(void* handle, std::string portName, _PORTHANDLERCOMPONENT* neighbours)
    {
        return PHGuard([&]() -> uint32_t {
            CPortName name;
            if constexpr (Shared) {
                name = CPortName::FromPath(portName);
                if (!name.IsPort() || !IsBottomTable(neighbours))
                    return PHR_INVALID_PARAMETER;
            } else {
                if (!IsMiddleTable(neighbours))
                    return PHR_ALLOCATION_ERROR;
            }
            CConnectionManager record = AddConnectionManager(handle, neighbours, Shared ? name.Port() : std::string());
            if (record.IsEmpty())
                return Shared ? PHR_PORT_OPEN_FAILURE : PHR_INVALID_HANDLE;
            uint32_t result;
            if constexpr (Shared)
                result = record.m_component->Open(handle, name.Class());
            else
                result = record.m_component->Open(portName);
            if (result != PHR_SUCCESS) {
                // Unregister; the object is destroyed with the last
                // reference when no other handle shares it.
                RemoveConnectionManager(handle);
                DeleteConnectionManager(handle);
            }
            return result;
        });
    }

    // Entry 2: the handle leaves the map, the component below closes, then
    // the object, which gets the lower result (a transport has none below:
    // PHR_SUCCESS; a layer without a lower Close: PHR_INVALID_HANDLE).
    static uint32_t ExternalClose(void* handle)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = RemoveConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            if constexpr (Shared)
                record.m_component->ClosePrepare(handle);
            DeleteConnectionManager(handle);
            uint32_t lower = Shared ? PHR_SUCCESS : PHR_INVALID_HANDLE;
            if (record.m_neighbours.Close != nullptr)
                lower = record.m_neighbours.Close(handle);
            if constexpr (Shared)
                return record.m_component->Close(handle, lower);
            else
                return record.m_component->Close(lower);
        });
    }

    // Entry 3: the object's write first, then the component below.
    static uint32_t ExternalWrite(void* handle, CData data, uint32_t* written)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = GetConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            uint32_t result;
            if constexpr (Shared)
                result = record.m_component->Write(handle, data, written);
            else
                result = record.m_component->Write(data, written);
            if (result == PHR_NOT_SUPPORTED && record.m_neighbours.Write != nullptr)
                return record.m_neighbours.Write(handle, data, written);
            return result;
        });
    }

    // Entry 4: the object's ioctl first, then the component below. A
    // handle a transport does not know reaches the class's configuration
    // ioctls.
    static uint32_t ExternalIoctl(void* handle, uint32_t code, CData in, CData* out)
    {
        return PHGuard([&]() -> uint32_t {
            if constexpr (HasPreIoctl<T>::value) {
                uint32_t answer = PHR_NOT_SUPPORTED;
                if (T::PreIoctl(handle, code, in, out, &answer))
                    return answer;
            }
            CConnectionManager record = GetConnectionManager(handle);
            uint32_t result;
            if constexpr (Shared) {
                if (record.IsEmpty())
                    return T::Ioctl(code, in, out);
                result = record.m_component->Ioctl(handle, code, in, out);
            } else {
                if (record.IsEmpty())
                    return PHR_INVALID_HANDLE;
                result = record.m_component->Ioctl(code, in, out);
            }
            if (result == PHR_NOT_SUPPORTED && record.m_neighbours.Ioctl != nullptr)
                return record.m_neighbours.Ioctl(handle, code, in, out);
            return result;
        });
    }

    // Entry 5 of a layer: an event from below reaches the object, then goes
    // up unchanged.
    static void ExternalEvent(void* handle, uint32_t code, CData data)
    {
        static_assert(!Shared, "a transport has nothing below it");
        CConnectionManager record = GetConnectionManager(handle);
        if (record.IsEmpty())
            return;
        try {
            record.m_component->Event(code, data);
        } catch (...) {
            LogMsg(NRVLOG_LEVEL_ERROR, "-- Event(%d, %08x) : the layer failed on it", HandleNumber(handle), code);
        }
        if (record.m_neighbours.Event != nullptr)
            record.m_neighbours.Event(handle, code, data);
    }

    // Sends an object's event up the stack of a handle; dropped when the
    // handle is not registered (never opened, or its close has begun). Only
    // the upper entry is copied: the caller is the object's own thread,
    // which its object outlives, and so never ends up holding the last
    // reference to it.
    static void Event(void* handle, uint32_t code, CData data)
    {
        PHEventFunc upper = nullptr;
        {
            CLockGuard<CStaticLock> guard(s_lock);
            auto it = s_map.find(handle);
            if (it != s_map.end() && it->second.m_component)
                upper = it->second.m_neighbours.Event;
        }
        if (upper != nullptr)
            upper(handle, code, data);
    }

    // An object's write and ioctl to the component below its handle:
    // PHR_NOT_SUPPORTED when the handle is not registered or there is
    // nothing below.
    // Only the entry is copied, not the record: the caller may be the
    // object's own thread, which must not hold a reference to it.
    static uint32_t Write(void* handle, CData data, uint32_t* written)
    {
        const PHWriteFunc lower = Neighbours(handle).Write;
        return lower != nullptr ? lower(handle, data, written) : PHR_NOT_SUPPORTED;
    }

    static uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out)
    {
        const PHIoctlFunc lower = Neighbours(handle).Ioctl;
        return lower != nullptr ? lower(handle, code, in, out) : PHR_NOT_SUPPORTED;
    }

    // The record of a registered handle, or an empty one.
    static CConnectionManager GetConnectionManager(void* handle)
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_map.find(handle);
        return it == s_map.end() ? CConnectionManager() : it->second;
    }

    // Registers a handle with its object: a transport's port shares one,
    // created when no handle (registered or closing) has one; a layer's
    // handle gets a new one. A handle that is registered or still closing
    // gets an empty record.
    static CConnectionManager AddConnectionManager(void* handle, const _PORTHANDLERCOMPONENT* neighbours,
                                                   const std::string& port)
    {
        // Declared before the guard, so released after it.
        CConnectionManager record;
        std::shared_ptr<T> created;
        CLockGuard<CStaticLock> guard(s_lock);
        if (s_map.count(handle) != 0 || s_mapDeletePending.count(handle) != 0)
            return CConnectionManager();
        if constexpr (Shared) {
            for (auto it = s_components.begin(); it != s_components.end();) {
                if (it->second.expired() && it->first != port)
                    it = s_components.erase(it);
                else
                    ++it;
            }
            std::weak_ptr<T>& slot = s_components[port];
            record.m_component = slot.lock();
            if (!record.m_component) {
                created.reset(new T(port));
                record.m_component = created;
                slot = created;
            }
        } else {
            record.m_component = std::shared_ptr<T>(new T(handle), LayerObjectDeleter<T>());
        }
        record.m_neighbours = *neighbours;
        s_map.emplace(handle, record);
        return record;
    }

    // Moves a handle's record to the closing map and returns it (empty when
    // the handle is not registered).
    static CConnectionManager RemoveConnectionManager(void* handle)
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_map.find(handle);
        if (it == s_map.end())
            return CConnectionManager();
        CConnectionManager record = std::move(it->second);
        s_map.erase(it);
        s_mapDeletePending[handle] = record;
        return record;
    }

    // Forgets a closing handle. The record leaves the map under the lock and
    // is released after it (the guard, declared last, is destroyed first).
    static void DeleteConnectionManager(void* handle)
    {
        CConnectionManager record;
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_mapDeletePending.find(handle);
        if (it != s_mapDeletePending.end()) {
            record = std::move(it->second);
            s_mapDeletePending.erase(it);
        }
    }

    // Drops every registration; objects no longer shared are destroyed,
    // outside the lock and never while a map is being walked.
    static void UnloadAll()
    {
        std::map<void*, CConnectionManager> registered;
        {
            CLockGuard<CStaticLock> guard(s_lock);
            registered.swap(s_map);
        }
        registered.clear();
    }

private:
    static _PORTHANDLERCOMPONENT Neighbours(void* handle)
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_map.find(handle);
        return it == s_map.end() ? _PORTHANDLERCOMPONENT{} : it->second.m_neighbours;
    }

    // A transport's table: the upper Event and nothing below.
    static bool IsBottomTable(const _PORTHANDLERCOMPONENT* n)
    {
        return n != nullptr && n->Event != nullptr && n->Open == nullptr && n->Close == nullptr &&
               n->Write == nullptr && n->Ioctl == nullptr;
    }

    // A layer's table: the four entries below and the Event above.
    static bool IsMiddleTable(const _PORTHANDLERCOMPONENT* n)
    {
        return n != nullptr && n->Open != nullptr && n->Close != nullptr && n->Write != nullptr &&
               n->Ioctl != nullptr && n->Event != nullptr;
    }

    void WarnIfCrowded() const
    {
        if (m_component && m_component.use_count() > 100)
            LogMsg(NRVLOG_LEVEL_ALWAYS, "** CConnectionManager instance count unusually high!");
    }

    _PORTHANDLERCOMPONENT m_neighbours{};
    std::shared_ptr<T> m_component;

    inline static CStaticLock s_lock = VELTRA_STATIC_LOCK_INIT;
    inline static std::map<void*, CConnectionManager> s_map;
    inline static std::map<void*, CConnectionManager> s_mapDeletePending;
    inline static std::map<std::string, std::weak_ptr<T>> s_components;
};

} // namespace ComponentFramework
