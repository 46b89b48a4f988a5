// Routing of the plug-in entry points to the transport's component objects.
//
// CConnectionManager<T, true> is one record per registered daemon handle: the
// neighbour table the handle was opened with and a shared reference to the
// component object serving the handle's port name. Its statics keep the
// registered handles, the handles whose close is under way, and a registry of
// the live component objects by port name.
//
// A component object lives as long as any record (or any call in flight on a
// record copy) refers to it and is destroyed exactly once, by whoever drops
// the last reference, never while the framework lock is held. A handle that
// opens a port whose last handle is still closing gets the same object, so one
// device never has two objects.
//
// Every call into a component, a neighbour or the daemon is made without the
// framework lock, on a record copy that keeps the component alive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "ComponentInterface.h"
#include "Lock.h"
#include "Log.h"
#include "PHCodes.h"
#include "PortHandler.h"
#include "PortName.h"

namespace TransportFramework {

template <class T, bool Shared>
class CConnectionManager {
    static_assert(Shared, "every transport shares its component objects");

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

    // Entry 1: registers the handle for PORT of CLASS/PORT and opens it.
    // Only the non-empty parts of the name count.
    static uint32_t ExternalOpen(void* handle, std::string portName, _PORTHANDLERCOMPONENT* neighbours)
    {
        return PHGuard([&]() -> uint32_t {
            const CPortName name = CPortName::FromPath(portName);
            if (!name.IsPort() || neighbours == nullptr || neighbours->Event == nullptr ||
                neighbours->Open != nullptr || neighbours->Close != nullptr ||
                neighbours->Write != nullptr || neighbours->Ioctl != nullptr)
                return PHR_INVALID_PARAMETER;
            CConnectionManager record = AddConnectionManager(handle, neighbours, name.Port());
            if (record.IsEmpty())
                return PHR_PORT_OPEN_FAILURE;
            const uint32_t result = record.m_component->Open(handle, name.Class());
            if (result != PHR_SUCCESS) {
                // Unregister; the component is destroyed with the last
                // reference when no other handle shares it.
                RemoveConnectionManager(handle);
                DeleteConnectionManager(handle);
            }
            return result;
        });
    }

    // Entry 2.
    static uint32_t ExternalClose(void* handle)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = RemoveConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            record.m_component->ClosePrepare(handle);
            DeleteConnectionManager(handle);
            uint32_t lower = PHR_SUCCESS;
            if (record.m_neighbours.Close != nullptr)
                lower = record.m_neighbours.Close(handle);
            return record.m_component->Close(handle, lower);
        });
    }

    // Entry 3.
    static uint32_t ExternalWrite(void* handle, CData data, uint32_t* written)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = GetConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            const uint32_t result = record.m_component->Write(handle, data, written);
            if (result == PHR_NOT_SUPPORTED && record.m_neighbours.Write != nullptr)
                return record.m_neighbours.Write(handle, data, written);
            return result;
        });
    }

    // Entry 4. A handle this transport does not know reaches the component
    // class's configuration ioctls.
    static uint32_t ExternalIoctl(void* handle, uint32_t code, CData in, CData* out)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = GetConnectionManager(handle);
            if (record.IsEmpty())
                return T::Ioctl(code, in, out);
            const uint32_t result = record.m_component->Ioctl(handle, code, in, out);
            if (result == PHR_NOT_SUPPORTED && record.m_neighbours.Ioctl != nullptr)
                return record.m_neighbours.Ioctl(handle, code, in, out);
            return result;
        });
    }

    // Sends a component's event up the stack of a handle; dropped when the
    // handle is not registered (never opened, or its close has begun). Only
    // the upper entry is copied: the caller is the component's own thread,
    // which its component outlives, and so never ends up holding the last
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

    // The record of a registered handle, or an empty one.
    static CConnectionManager GetConnectionManager(void* handle)
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_map.find(handle);
        return it == s_map.end() ? CConnectionManager() : it->second;
    }

    // Registers a handle with the component object of its port, creating the
    // object when no handle (registered or closing) has one. A handle that is
    // registered or still closing gets an empty record.
    static CConnectionManager AddConnectionManager(void* handle, const _PORTHANDLERCOMPONENT* neighbours,
                                                   const std::string& port)
    {
        // Declared before the guard, so released after it.
        CConnectionManager record;
        std::shared_ptr<T> created;
        CLockGuard<CStaticLock> guard(s_lock);
        if (s_map.count(handle) != 0 || s_mapDeletePending.count(handle) != 0)
            return CConnectionManager();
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

    // Drops every registration; components no longer shared are destroyed,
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

} // namespace TransportFramework
