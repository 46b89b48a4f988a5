// The bounded wait of the tests.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// How many times longer the code may take in this build: the thread
// sanitizer runs it several times slower. For the few tests that bound how
// long something takes (never for how long a wait lasts, which is a time-out).
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

// Polls cond every pollMs until it holds, for at most timeoutMs on the
// steady clock (it is tried once more at the end); true once it holds.
template <class F>
bool Eventually(F cond, int timeoutMs = 5000, int pollMs = 5)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= end;
        if (cond())
            return true;
        if (last)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
    }
}

} // namespace testsupport
