// The framework every protocol layer is built on: one record per daemon port
// handle, holding the neighbours the handle was opened with and a shared
// reference to the layer object that serves it.
//
// T, the layer object class, provides
//   T(void* handle); uint32_t Open(std::string); uint32_t Close(uint32_t);
//   uint32_t Write(CData, uint32_t*); uint32_t Ioctl(uint32_t, CData, CData*);
//   void Event(uint32_t, CData);
//   bool IsOwnThread() const   true on a thread the object owns;
//   static const LayerDescription& Description().
//
// Every call into the object or a neighbour runs on a copy of the record,
// outside the framework lock, so that a close running at the same time cannot
// destroy the object under the call. The object is destroyed by whoever
// drops the last reference; when that happens on a thread the object owns
// (which would then wait for itself), the destruction is handed to a
// thread of its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <memory>
#include <string>

#include "Data.h"
#include "Lock.h"
#include "Log.h"
#include "PHCodes.h"
#include "PortHandler.h"
#include "Thread.h"

namespace LayerFramework {

// What distinguishes one layer component from another.
struct LayerDescription {
    const char* key;               // configuration key, e.g. "KZResponseParser"
    const char* banner;            // 24 characters, e.g. "veltrakzrp.so           "
    const char* versionText;       // e.g. "2, 0, 9, 0"
    int version[4];
    const char* const* lowerComponents;  // keys that stay below the layer, null-terminated
    const char* registerFailure;   // logged when Install fails
    int eventLogLevel;             // level at which raised events are logged; < 0: not logged
};

namespace detail {

// Destroys an object on a thread of its own (the caller is one of the
// object's own threads, which the destructor would wait for).
template <class T>
void DestroyElsewhere(T* object)
{
    struct Job {
        T* object;
        static void Run(void* arg)
        {
            Job* job = static_cast<Job*>(arg);
            delete job->object;
            delete job;
        }
    };
    Job* job = new (std::nothrow) Job{object};
    CThread runner(1);
    if (job == nullptr || !runner.Start(&Job::Run, job)) {
        // No thread to hand it to: leaking is safer than waiting for ourselves.
        delete job;
        LogMsg(NRVLOG_LEVEL_ERROR, "-- layer object left behind: no thread to destroy it");
    }
}

template <class T>
struct ObjectDeleter {
    void operator()(T* object) const
    {
        if (object->IsOwnThread())
            DestroyElsewhere(object);
        else
            delete object;
    }
};

} // namespace detail

template <class T>
class CConnectionManager {
public:
    CConnectionManager() = default;

    // A record for (handle, adjacent): empty unless the table and its five
    // entries are all present and the object could be made.
    CConnectionManager(void* handle, const _PORTHANDLERCOMPONENT* adjacent)
    {
        if (adjacent == nullptr || !adjacent->Open || !adjacent->Close || !adjacent->Write || !adjacent->Ioctl ||
            !adjacent->Event)
            return;
        m_handle = handle;
        m_adjacent = *adjacent;
        m_object = std::shared_ptr<T>(new T(handle), detail::ObjectDeleter<T>());
    }

    bool IsEmpty() const { return !m_object; }
    T* Object() const { return m_object.get(); }

    // ---- entry points handed to the daemon ----

    static uint32_t ExternalOpen(void* handle, std::string portName, _PORTHANDLERCOMPONENT* adjacent)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record;
            const uint32_t added = AddConnectionManager(handle, adjacent, &record);
            if (added != PHR_SUCCESS)
                return added;
            const uint32_t result = record.m_object->Open(portName);
            if (result != PHR_SUCCESS)
                RemoveConnectionManager(handle);
            return result;
        });
    }

    static uint32_t ExternalClose(void* handle)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = RemoveConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            const uint32_t lower =
                record.m_adjacent.Close != nullptr ? record.m_adjacent.Close(handle) : PHR_INVALID_HANDLE;
            return record.m_object->Close(lower);
        });
    }

    static uint32_t ExternalWrite(void* handle, CData data, uint32_t* written)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = GetConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            const uint32_t result = record.m_object->Write(data, written);
            if (result == PHR_NOT_SUPPORTED && record.m_adjacent.Write != nullptr)
                return record.m_adjacent.Write(handle, data, written);
            return result;
        });
    }

    static uint32_t ExternalIoctl(void* handle, uint32_t code, CData in, CData* out)
    {
        return PHGuard([&]() -> uint32_t {
            CConnectionManager record = GetConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            const uint32_t result = record.m_object->Ioctl(code, in, out);
            if (result == PHR_NOT_SUPPORTED && record.m_adjacent.Ioctl != nullptr)
                return record.m_adjacent.Ioctl(handle, code, in, out);
            return result;
        });
    }

    static void ExternalEvent(void* handle, uint32_t code, CData data)
    {
        PHGuard([&]() -> uint32_t {
            CConnectionManager record = GetConnectionManager(handle);
            if (record.IsEmpty())
                return PHR_INVALID_HANDLE;
            record.m_object->Event(code, data);
            if (record.m_adjacent.Event != nullptr)
                record.m_adjacent.Event(handle, code, data);
            return PHR_SUCCESS;
        });
    }

    // ---- operations a layer object uses on its neighbours ----
    //
    // Only the neighbour's entry is copied, not the record: the caller may be
    // the object's own thread, which must never hold the last reference.

    static uint32_t Write(void* handle, CData data, uint32_t* written)
    {
        const _PORTHANDLERCOMPONENT adjacent = Neighbours(handle);
        if (adjacent.Write == nullptr)
            return PHR_NOT_SUPPORTED;
        return adjacent.Write(handle, data, written);
    }

    static uint32_t Ioctl(void* handle, uint32_t code, CData in, CData* out)
    {
        const _PORTHANDLERCOMPONENT adjacent = Neighbours(handle);
        if (adjacent.Ioctl == nullptr)
            return PHR_NOT_SUPPORTED;
        return adjacent.Ioctl(handle, code, in, out);
    }

    static void Event(void* handle, uint32_t code, CData data)
    {
        const _PORTHANDLERCOMPONENT adjacent = Neighbours(handle);
        if (adjacent.Event == nullptr)
            return;
        const int level = T::Description().eventLogLevel;
        if (level >= 0) {
            const int id = static_cast<int>(reinterpret_cast<intptr_t>(handle));
            if (data.GetLength() == 4) {
                uint32_t value = 0;
                memcpy(&value, data.GetBuffer(), 4);
                LogMsg(static_cast<unsigned>(level), "** Event(%d, %08x, %08x)", id, code, value);
            } else {
                Log(static_cast<unsigned>(level), data.GetBuffer(), data.GetLength(), "** Event(%d, %08x)", id, code);
            }
        }
        adjacent.Event(handle, code, data);
    }

    // ---- record management ----

    static uint32_t AddConnectionManager(void* handle, const _PORTHANDLERCOMPONENT* adjacent,
                                         CConnectionManager* record)
    {
        // Declared before the guard: an object made here and not kept is
        // destroyed after the lock is released.
        CConnectionManager made;
        CLockGuard<CStaticLock> guard(s_lock);
        if (s_map.count(handle) != 0)
            return PHR_INVALID_HANDLE;
        made = CConnectionManager(handle, adjacent);
        if (made.IsEmpty())
            return PHR_ALLOCATION_ERROR;
        s_map.emplace(handle, made);
        *record = made;
        return PHR_SUCCESS;
    }

    static CConnectionManager GetConnectionManager(void* handle)
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_map.find(handle);
        return it == s_map.end() ? CConnectionManager() : it->second;
    }

    // Takes the record out of the map and returns it (released by the caller,
    // outside the lock).
    static CConnectionManager RemoveConnectionManager(void* handle)
    {
        CConnectionManager record;
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_map.find(handle);
        if (it != s_map.end()) {
            record = std::move(it->second);
            s_map.erase(it);
        }
        return record;
    }

    // Empties the map; the records are released outside the lock.
    static void Cleanup()
    {
        std::map<void*, CConnectionManager> records;
        CLockGuard<CStaticLock> guard(s_lock);
        records.swap(s_map);
    }

    static void Initialize() {}

private:
    static _PORTHANDLERCOMPONENT Neighbours(void* handle)
    {
        CLockGuard<CStaticLock> guard(s_lock);
        auto it = s_map.find(handle);
        return it == s_map.end() ? _PORTHANDLERCOMPONENT{} : it->second.m_adjacent;
    }

    void* m_handle = nullptr;
    _PORTHANDLERCOMPONENT m_adjacent{};
    std::shared_ptr<T> m_object;

    inline static CStaticLock s_lock = VELTRA_STATIC_LOCK_INIT;
    inline static std::map<void*, CConnectionManager> s_map;
};

} // namespace LayerFramework
