/*
 * Serves the system's monotonic time plus a shift held in one atomic, so SetShift affects the next
 * readings of any thread.
 */
#include "SimClock.h"

#include <atomic>

namespace SimClock {

namespace {

std::atomic<uint32_t> g_shift{0};

class CShiftedClock final : public Platform::IClockCalls {
public:
    timespec Monotonic() override
    {
        timespec t = Platform::SystemClockCalls().Monotonic();
        const uint64_t shift = g_shift.load(std::memory_order_relaxed);
        // Shift 1500 on 700000000 ns gives 1200000000: two seconds are added and 200000000 ns
        // remain.
        const uint64_t nsec = static_cast<uint64_t>(t.tv_nsec) + (shift % 1000u) * 1000000u;
        t.tv_sec += static_cast<time_t>(shift / 1000u + nsec / 1000000000u);
        t.tv_nsec = static_cast<long>(nsec % 1000000000u);
        return t;
    }
};

} // namespace

Platform::IClockCalls& Calls()
{
    static CShiftedClock* const clock = new CShiftedClock;
    return *clock;
}

void SetShift(uint32_t ms) { g_shift.store(ms, std::memory_order_relaxed); }

} // namespace SimClock
