// Event objects with Win32-style semantics.
#pragma once

#include <pthread.h>
#include <cstdint>
#include <ctime>
#include <vector>

#include "Lock.h"

// Time-out value that waits without limit.
constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

// A manual- or automatic-reset event. Every operation of every event in the
// process runs under the one process-wide lock s_lock.
//
// Waits loop on the event's state: a spurious wake-up never ends a wait; a
// wait ends with true when the event is signalled or was set or pulsed while
// the wait ran, and with false only when its time ran out with neither.
// Time-outs follow the monotonic clock.
class CEvent {
public:
    CEvent(bool manualReset, bool initialState);
    virtual ~CEvent();
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    virtual void Set(bool state = true);
    virtual void Reset();
    virtual void Pulse();
    virtual bool Wait(uint32_t ms);
    virtual bool IsSet(uint32_t ms);
    virtual CEvent* GetReference();

    // Waits on up to five events (null entries are skipped). Returns the
    // 0-based index of the first signalled one in index order, consuming an
    // automatic-reset signal, or -1 on time-out (also when the wait was woken
    // by a Pulse or a signal another waiter consumed first). With no event to
    // wait on, a finite wait sleeps until its time-out and an unlimited one
    // returns -1 at once.
    static int Wait(uint32_t ms, CEvent* e0, CEvent* e1 = nullptr, CEvent* e2 = nullptr,
                    CEvent* e3 = nullptr, CEvent* e4 = nullptr);
    static int Wait(uint32_t ms, uint32_t count, CEvent** events);

    // Absolute deadline ms from now on the clock the waits use.
    static timespec* getTimeout(timespec* out, unsigned long ms);

    static CStaticLock s_lock;

private:
    bool WaitLocked(uint32_t ms);
    void Broadcast();
    static int ScanAndConsume(uint32_t count, CEvent** events);

    pthread_cond_t m_condition;
    bool m_manualReset;
    bool m_signalled;
    uint64_t m_generation;  // counts Set(true) and Pulse
    std::vector<pthread_cond_t*> m_waiters;

    friend class CThread;
    // Test access: wakes waiters without a signal (a spurious wake-up).
    friend struct CEventTestAccess;
};
