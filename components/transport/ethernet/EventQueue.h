// The Ethernet transport's event queue: events raised on the data-channel,
// polling and request threads (often under their locks) are queued here and
// delivered to the component above by delivery threads of the queue, one at
// a time and in queue order per daemon handle, in parallel across handles.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "Data.h"
#include "Lock.h"
#include "Thread.h"

namespace KZEthernet {

struct _EVENT_INFO {
    void* handle;
    uint32_t threadId;  // the delivering thread's kernel id, 0 while waiting
    uint32_t code;
    CData data;
};

class CEventQueue {
public:
    // Hands an event to the component above the handle when the handle is
    // registered (the framework's lookup); called without any queue lock.
    using DeliverFunction = void (*)(void* handle, uint32_t code, CData data);

    // Empties the queue and sets the delivery function (component start).
    static void Init(DeliverFunction deliver);
    static void Queue(void* handle, uint32_t code, CData data);
    // A 4-byte payload holding value in host byte order.
    static void Queue(void* handle, uint32_t code, uint32_t value);
    // Drops the handle's waiting events and waits until no delivery of the
    // handle runs on another thread (at most s_clearTimeout ms). Called when
    // a port closes, so that nothing queued for it reaches a later port that
    // gets the same handle number.
    static void Clear(void* handle);
    // The same for every handle.
    static void Clear();
    // Clear(), then waits until every delivery thread has ended (at most
    // s_clearTimeout ms), so that none runs the component's code after it
    // is unloaded. False when one is still running.
    static bool Free();

    // The bound of the waits of Clear and Free (ms).
    static std::atomic<uint32_t> s_clearTimeout;

private:
    static void EventThread(void* unused);
    static void ClearWait(bool all, void* handle);
    // Deletes the delivery threads that have ended; the caller holds s_lock.
    static void TakeFinished(std::list<CThread*>* finished);

    static CStaticLock s_lock;
    static std::list<_EVENT_INFO>* s_listPending;
    static std::list<_EVENT_INFO>* s_listExecuting;
    static std::list<CThread*>* s_threads;
    static DeliverFunction s_deliver;
};

} // namespace KZEthernet
