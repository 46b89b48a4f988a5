// The threads of an open device, run the same way by every transport: a
// power thread that watches the device's power, an input thread that passes
// up what the device sends, and an event thread that tells handles that the
// device's lock state changed (the pending-event list), with the stop event
// that ends them all.
//
// The threads wait until all three have started before their bodies run, so
// that a failed start stops them before any has called up the stack (the
// daemon holds its open lock while a port opens, and an event call would
// wait for it). The end of any body stops the others. Join is called without
// any lock of the device, since a thread may be inside an event call that
// comes back down into it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <string>

#include "Data.h"
#include "Event.h"
#include "Lock.h"
#include "Log.h"
#include "PHCodes.h"
#include "PortHandler.h"
#include "Thread.h"

namespace TransportFramework {

class CDeviceThreads {
public:
    // deliver sends an event up the stack of a handle (the transport's
    // CConnectionManager<T, true>::Event); owner names the device class in
    // the event thread's log line.
    CDeviceThreads(PHEventFunc deliver, const char* owner)
        : m_deliver(deliver), m_owner(owner), m_go(true, false), m_stop(true, false), m_send(true, false)
    {
        for (Slot& slot : m_slots)
            slot.kit = this;
    }
    ~CDeviceThreads()
    {
        Stop();
        Join();
    }
    CDeviceThreads(const CDeviceThreads&) = delete;
    CDeviceThreads& operator=(const CDeviceThreads&) = delete;

    // Starts the power and input threads with these bodies, and the event
    // thread, with the stop event clear; name is the device in log lines.
    // Null when all three run, else the name of the thread that did not
    // start (the others are stopped and waited for).
    const char* Start(std::function<void()> power, std::function<void()> input, const std::string& name)
    {
        m_name = name;
        m_slots[POWER].body = std::move(power);
        m_slots[INPUT].body = std::move(input);
        m_slots[EVENT].body = [this] { DeliverPending(); };
        m_go.Reset();
        m_stop.Reset();
        static const char* const names[] = {"Power Thread", "Input Thread", "Event Thread"};
        for (int i = 0; i < COUNT; ++i) {
            if (!m_slots[i].thread.Start(&Run, &m_slots[i])) {
                m_stop.Set();
                Join();
                return names[i];
            }
        }
        m_go.Set();
        return nullptr;
    }

    void Stop() { m_stop.Set(); }
    // Waits for the threads (at once for those never started).
    void Join()
    {
        for (Slot& slot : m_slots)
            slot.thread.Wait(INFINITE_WAIT);
    }
    CEvent& StopEvent() { return m_stop; }

    // The pending-event list: handles to be told PHE_PORT_CONNECT_STATE by
    // the event thread, in order.
    void QueueConnectState(void* handle)
    {
        if (handle == nullptr)
            return;
        CLockGuard<CLock> list(m_listLock);
        m_pending.push_back(handle);
        m_send.Set();
    }
    void Forget(void* handle)
    {
        CLockGuard<CLock> list(m_listLock);
        m_pending.remove(handle);
    }
    void ClearPending()
    {
        m_send.Reset();
        CLockGuard<CLock> list(m_listLock);
        m_pending.clear();
    }

private:
    enum { POWER = 0, INPUT = 1, EVENT = 2, COUNT = 3 };
    struct Slot {
        CDeviceThreads* kit = nullptr;
        std::function<void()> body;
        CThread thread;
    };

    static void Run(void* argument)
    {
        Slot* slot = static_cast<Slot*>(argument);
        CDeviceThreads* kit = slot->kit;
        if (CEvent::Wait(INFINITE_WAIT, &kit->m_stop, &kit->m_go) != 0)
            slot->body();
        kit->m_stop.Set();
    }

    // Each handle is taken off the list under its lock and told without it,
    // since the daemon answers by asking the device's state.
    void DeliverPending()
    {
        for (;;) {
            if (CEvent::Wait(INFINITE_WAIT, &m_stop, &m_send) == 0)
                break;
            for (;;) {
                void* handle;
                {
                    CLockGuard<CLock> list(m_listLock);
                    if (m_pending.empty()) {
                        m_send.Reset();
                        break;
                    }
                    handle = m_pending.front();
                    m_pending.pop_front();
                }
                m_deliver(handle, PHE_PORT_CONNECT_STATE, CData());
                if (m_stop.IsSet(0))
                    break;
            }
        }
        LogMsg(2, "-- %s::ThreadSendEvent exit %s", m_owner, m_name.c_str());
    }

    const PHEventFunc m_deliver;
    const char* const m_owner;
    std::string m_name;
    Slot m_slots[COUNT];
    CEvent m_go;  // all threads started: they may begin their work
    CEvent m_stop;
    CEvent m_send;
    CLock m_listLock;
    std::list<void*> m_pending;
};

} // namespace TransportFramework
