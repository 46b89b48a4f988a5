/*
 * Implements events as flags and condition variables under the one static mutex s_lock. Set and
 * Pulse advance a generation count and broadcast to each condition in the event's waiter list; a
 * wait ends when it sees the flag or a changed generation, or runs out of time. A wait on one
 * event sleeps on that event's own condition, while a wait on several puts a private condition
 * into each event's list for its duration. ScanAndConsume then picks the index and clears an
 * automatic-reset signal.
 */
#include "Event.h"

#include <algorithm>
#include <cerrno>

#include "Functions.h"

CStaticLock CEvent::s_lock = VELTRA_STATIC_LOCK_INIT;

namespace {

void InitMonotonicCondition(pthread_cond_t* cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Deadlines are readings of the monotonic clock; a condition left on its default realtime
    // clock would compare them with the wrong time.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

// Waits on cond (with s_lock held exactly once) until woken or the deadline.
// Returns false when the deadline passed.
bool WaitOnce(pthread_cond_t* cond, const timespec* deadline)
{
    // The condition wait gives up one hold of the recursive mutex. A second hold would keep Set
    // and Pulse locked out while this thread sleeps.
    if (deadline == nullptr) {
        pthread_cond_wait(cond, &CEvent::s_lock.m_mutex);
        return true;
    }
    return pthread_cond_timedwait(cond, &CEvent::s_lock.m_mutex, deadline) != ETIMEDOUT;
}

// Lets threads queued on s_lock have a turn after a signal was consumed.
void YieldLock()
{
    CEvent::s_lock.Leave();
    sched_yield();
    CEvent::s_lock.Enter();
}

} // namespace

CEvent::CEvent(bool manualReset, bool initialState)
    : m_manualReset(manualReset), m_signalled(initialState), m_generation(0)
{
    InitMonotonicCondition(&m_condition);
    CLockGuard<CStaticLock> guard(s_lock);
    // The event's own condition is an ordinary entry of the list, so Broadcast reaches single and
    // multiple waits in the same loop.
    m_waiters.push_back(&m_condition);
}

CEvent::~CEvent()
{
    {
        CLockGuard<CStaticLock> guard(s_lock);
        Broadcast();
        m_waiters.clear();
    }
    pthread_cond_destroy(&m_condition);
}

void CEvent::Broadcast()
{
    for (pthread_cond_t* c : m_waiters)
        pthread_cond_broadcast(c);
}

void CEvent::Set(bool state)
{
    CLockGuard<CStaticLock> guard(s_lock);
    m_signalled = state;
    if (state) {
        // Lets a waiter see that a Set happened even if the flag is cleared again before it
        // regains the lock.
        ++m_generation;
        Broadcast();
    }
}

void CEvent::Reset()
{
    CLockGuard<CStaticLock> guard(s_lock);
    m_signalled = false;
}

void CEvent::Pulse()
{
    CLockGuard<CStaticLock> guard(s_lock);
    ++m_generation;
    // No flag is left behind, so only waits already running notice a pulse, through the
    // generation.
    m_signalled = false;
    Broadcast();
}

timespec* CEvent::getTimeout(timespec* out, unsigned long ms)
{
    *out = FUNCTIONS::MonotonicDeadline(ms);
    return out;
}

bool CEvent::WaitLocked(uint32_t ms)
{
    bool woken = m_signalled;
    if (!woken) {
        const uint64_t generation = m_generation;
        timespec deadline;
        const timespec* limit = nullptr;
        if (ms != INFINITE_WAIT)
            limit = getTimeout(&deadline, ms);
        while (!m_signalled && m_generation == generation) {
            // A zero time-out leaves before sleeping, which makes the call a plain test of the
            // flag.
            if (ms == 0 || !WaitOnce(&m_condition, limit))
                break;
        }
        // Evaluated again after a time-out, so a signal that came in just then still counts. It is
        // settled before YieldLock, which gives up the lock and lets the state change.
        woken = m_signalled || m_generation != generation;
    }
    if (m_signalled && !m_manualReset) {
        m_signalled = false;  // consumed
        YieldLock();
    }
    return woken;
}

bool CEvent::Wait(uint32_t ms)
{
    CLockGuard<CStaticLock> guard(s_lock);
    return WaitLocked(ms);
}

bool CEvent::IsSet(uint32_t ms)
{
    return Wait(ms);
}

CEvent* CEvent::GetReference()
{
    return this;
}

int CEvent::ScanAndConsume(uint32_t count, CEvent** events)
{
    // Needs s_lock held. The lowest signalled index wins, and signals of later events stay for
    // another wait.
    for (uint32_t i = 0; i < count; ++i) {
        CEvent* e = events[i];
        if (e != nullptr && e->m_signalled) {
            if (!e->m_manualReset) {
                e->m_signalled = false;
                YieldLock();
            }
            return static_cast<int>(i);
        }
    }
    return -1;
}

int CEvent::Wait(uint32_t ms, CEvent* e0, CEvent* e1, CEvent* e2, CEvent* e3, CEvent* e4)
{
    CEvent* events[5] = {e0, e1, e2, e3, e4};
    return Wait(ms, 5, events);
}

int CEvent::Wait(uint32_t ms, uint32_t count, CEvent** events)
{
    if (events == nullptr)
        count = 0;
    CLockGuard<CStaticLock> guard(s_lock);
    int index = ScanAndConsume(count, events);
    if (index >= 0 || ms == 0)
        return index;

    bool any = false;
    for (uint32_t i = 0; i < count; ++i)
        any = any || events[i] != nullptr;
    if (!any && ms == INFINITE_WAIT)
        return -1;  // nothing could ever end this wait

    // Generations seen on entry: a Set or Pulse of any event moves one.
    std::vector<uint64_t> generations(count, 0);

    // The private condition goes into the waiter set of every event, so that
    // a Set or Pulse of any of them wakes this wait. It is taken out again on
    // every way out, so no event keeps a pointer to it.
    pthread_cond_t private_cond;
    InitMonotonicCondition(&private_cond);
    // Runs with s_lock held and touches every event's list, so the events must outlive the wait.
    // An event passed twice holds the condition twice, and the erase takes out both.
    auto unlink = [&]() {
        for (uint32_t i = 0; i < count; ++i) {
            if (events[i] != nullptr) {
                auto& w = events[i]->m_waiters;
                w.erase(std::remove(w.begin(), w.end(), &private_cond), w.end());
            }
        }
        pthread_cond_destroy(&private_cond);
    };
    // push_back can throw partway; unlink copes with events not yet reached, as it finds nothing
    // to erase there.
    try {
        for (uint32_t i = 0; i < count; ++i) {
            if (events[i] != nullptr) {
                generations[i] = events[i]->m_generation;
                events[i]->m_waiters.push_back(&private_cond);
            }
        }
    } catch (...) {
        unlink();
        throw;
    }

    auto moved = [&]() {
        for (uint32_t i = 0; i < count; ++i)
            if (events[i] != nullptr &&
                (events[i]->m_signalled || events[i]->m_generation != generations[i]))
                return true;
        return false;
    };
    timespec deadline;
    const timespec* limit = (ms == INFINITE_WAIT) ? nullptr : getTimeout(&deadline, ms);
    while (!moved()) {
        if (!WaitOnce(&private_cond, limit))
            break;
    }
    unlink();
    // Scans after a time-out too, so a signal set before the lock was regained is still returned.
    return ScanAndConsume(count, events);
}
