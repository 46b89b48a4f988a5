// Delivery of events to application callbacks on threads of the library.
#pragma once

#include <cstdint>

#include "Data.h"
#include "Veltra.h"

// One queued or running delivery.
struct _EVENT_INFO {
    void* handle;          // the connection the event came from
    uint32_t threadId;     // 0 while queued; the worker's kernel thread id while it runs
    PHI_CALLBACK callback;
    void* context;
    uint32_t code;
    CData data;
};

// Deliveries to one (callback, context) pair run one at a time and in arrival
// order; different pairs run in parallel. Workers are detached threads started
// per burst of events; a worker ends when nothing is deliverable.
class CEventQueue {
public:
    static void Init();
    static void Queue(void* handle, PHI_CALLBACK callback, void* context, uint32_t code, CData data);

    // Drop the queued deliveries that match and wait (at most 60 s) until a
    // matching delivery running on another thread has returned. Deliveries
    // running on the calling thread never count, so a callback may unregister
    // itself or close its own connection.
    static void Clear(void* handle, PHI_CALLBACK callback, void* context, uint32_t code);
    static void Clear(void* handle);
    static void Clear();

    // Library unload.
    static void Free();

private:
    static void EventThread(void*);
};
