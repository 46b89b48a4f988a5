// The millisecond tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace FUNCTIONS {

// Milliseconds of the monotonic clock (through the clock seam,
// Platform::ClockCalls) as an unsigned 32-bit count; wraps after 2^32 ms.
// Time-outs compare the unsigned difference of two readings, which stays
// correct across the wrap. Setting the wall clock does not move it.
uint32_t GetTickCount();

// Milliseconds elapsed since an earlier reading (wrap-safe).
inline uint32_t TicksSince(uint32_t start) { return GetTickCount() - start; }

// Milliseconds left of a bound of ms that began at start; 0 once it is spent.
inline uint32_t TicksLeft(uint32_t start, uint32_t ms)
{
    const uint32_t spent = TicksSince(start);
    return spent >= ms ? 0 : ms - spent;
}

// Monotonic clock now, and an absolute monotonic deadline ms from now,
// computed in 64 bits.
timespec MonotonicNow();
timespec MonotonicDeadline(uint64_t ms);

} // namespace FUNCTIONS
