// Recursive lock.
#pragma once

#include <pthread.h>

#include <atomic>

// A recursive mutex. Leave() yields after unlocking when a thread is waiting
// for the lock, so that it gets a turn; with nobody waiting it does not give
// the processor away.
class CLock {
public:
    CLock();
    ~CLock();
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

    void Enter();
    void Leave();

private:
    pthread_mutex_t m_mutex;
    std::atomic<int> m_waiting;
};

// A process-wide recursive lock for statics: constant-initialised and never
// destroyed, so loading and unloading a plug-in that binds to it cannot reset
// or destroy it while other threads use it.
struct CStaticLock {
    pthread_mutex_t m_mutex;
    void Enter() { pthread_mutex_lock(&m_mutex); }
    void Leave() { pthread_mutex_unlock(&m_mutex); }
};
#define VELTRA_STATIC_LOCK_INIT { PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP }

// Scope guard for either lock type.
template <class L>
class CLockGuard {
public:
    explicit CLockGuard(L& lock) : m_lock(lock) { m_lock.Enter(); }
    ~CLockGuard() { m_lock.Leave(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    L& m_lock;
};
