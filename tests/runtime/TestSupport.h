// Small helpers shared by the runtime tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "Event.h"
#include "Wait.h"

// Reaches into an event for the tests: wakes its waiters without a signal,
// as a spurious wake-up of the condition variables would, and counts the
// conditions linked to it (its own, plus one per multi-event wait on it).
struct CEventTestAccess {
    static void SpuriousWake(CEvent& e)
    {
        CLockGuard<CStaticLock> guard(CEvent::s_lock);
        e.Broadcast();
    }
    static size_t WaiterCount(CEvent& e)
    {
        CLockGuard<CStaticLock> guard(CEvent::s_lock);
        return e.m_waiters.size();
    }
};

// Milliseconds since construction, on the steady clock.
class Stopwatch {
public:
    Stopwatch() : m_start(std::chrono::steady_clock::now()) {}
    int64_t Ms() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     m_start)
            .count();
    }

private:
    std::chrono::steady_clock::time_point m_start;
};

inline void SleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls cond every 5 ms for at most limitMs; true once it holds.
using testsupport::Eventually;

// Upper bound for "returns promptly" on a loaded 2-core machine under ASan.
constexpr int64_t kSlackMs = 2000;
