/*
 * Reads the monotonic clock and derives the wrapping millisecond tick and absolute deadlines from
 * it.
 */
#include "Functions.h"

#include "Platform.h"

namespace FUNCTIONS {

timespec MonotonicNow()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

uint32_t GetTickCount()
{
    const timespec now = Platform::ClockCalls().Monotonic();
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                        static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<uint32_t>(ms);
}

timespec MonotonicDeadline(uint64_t ms)
{
    timespec t = MonotonicNow();
    // The nanoseconds may carry into the seconds: with ms 1500 and tv_nsec 700000000, nsec is
    // 1200000000, so 2 seconds are added and 200000000 remains.
    const uint64_t nsec = static_cast<uint64_t>(t.tv_nsec) + (ms % 1000u) * 1000000u;
    t.tv_sec += static_cast<time_t>(ms / 1000u + nsec / 1000000000u);
    t.tv_nsec = static_cast<long>(nsec % 1000000000u);
    return t;
}

} // namespace FUNCTIONS
