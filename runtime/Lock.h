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

// A lock that many threads hold at once to read, or one thread to change.
// The changing side is recursive, and the thread that holds it may read
// under it as well; a thread that reads under it must not take it again
// (neither to read nor to change). A waiting writer goes before readers that
// come after it, so a steady flow of readers cannot keep it out. Constant-
// initialised (VELTRA_SHARED_LOCK_INIT) and never destroyed, so it serves
// statics as CStaticLock does.
struct CSharedLock {
    pthread_rwlock_t m_rwlock;
    std::atomic<pthread_t> m_owner;  // the changing thread, 0 for none
    unsigned m_depth;                // the owner's holds

    // Whether the calling thread holds the lock to change.
    bool HeldHere() const { return m_owner.load(std::memory_order_relaxed) == pthread_self(); }
    void Enter()
    {
        if (HeldHere()) {
            ++m_depth;
            return;
        }
        pthread_rwlock_wrlock(&m_rwlock);
        m_owner.store(pthread_self(), std::memory_order_relaxed);
        m_depth = 1;
    }
    void Leave()
    {
        if (--m_depth != 0)
            return;
        m_owner.store(0, std::memory_order_relaxed);
        pthread_rwlock_unlock(&m_rwlock);
    }
    // False when the calling thread holds the lock to change: it reads under
    // that hold, and gives nothing back.
    bool EnterShared()
    {
        if (HeldHere())
            return false;
        pthread_rwlock_rdlock(&m_rwlock);
        return true;
    }
    void LeaveShared() { pthread_rwlock_unlock(&m_rwlock); }
};
#define VELTRA_SHARED_LOCK_INIT { PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP, {0}, 0 }

// Holds a CSharedLock to read for its scope.
class CSharedGuard {
public:
    explicit CSharedGuard(CSharedLock& lock) : m_lock(lock), m_held(lock.EnterShared()) {}
    ~CSharedGuard()
    {
        if (m_held)
            m_lock.LeaveShared();
    }
    CSharedGuard(const CSharedGuard&) = delete;
    CSharedGuard& operator=(const CSharedGuard&) = delete;

private:
    CSharedLock& m_lock;
    bool m_held;
};

// Scope guard for any of the lock types, held to change.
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
