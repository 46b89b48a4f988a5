// Threads: owned threads stopped through their stop request, and autonomous
// (fire-and-forget) threads that outlive their CThread object.
#pragma once

#include <pthread.h>
#include <cstdint>

#include "Event.h"

// Abstract thread body.
class CThreadUser {
public:
    virtual void ThreadFunction() = 0;
    virtual ~CThreadUser() = default;
};

// The inherited event is the thread's stop request. The overridden Wait and
// GetReference refer to the finished event, so that multi-event waits given
// GetReference() wait for the thread's end. A body watches its stop request
// with StopRequested().
class CThread : public CEvent {
public:
    CThread();
    explicit CThread(int autonomous);
    ~CThread() override;

    bool Start(void (*function)(void*), void* argument);
    bool Start(CThreadUser* user);

    // Raises the stop request of an owned thread.
    void Stop() { Set(true); }

    void Set(bool state = true) override;
    void Reset() override;
    void Pulse() override;
    bool Wait(uint32_t ms) override;
    CEvent* GetReference() override;

    bool IsRunning();

    // The stop request, seen from the body: waits up to ms for it.
    bool StopRequested(uint32_t ms = 0) { return CEvent::Wait(ms); }

    static void* ThreadFunction(void* thread);

private:
    // 0 when started, -1 when already running, else the error number of the
    // failed thread creation.
    int StartThread(CThreadUser* user, void (*function)(void*), void* argument);
    bool IsStartedLocked() const { return m_user != nullptr || m_function != nullptr; }

    int m_autonomous;
    pthread_t m_threadId;
    CEvent m_finished;
    CThreadUser* m_user;
    void (*m_function)(void*);
    void* m_argument;
};
