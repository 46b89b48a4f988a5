// The millisecond tick: monotonic, 32-bit, and wrap-safe differences.
#include <gtest/gtest.h>

#include "Event.h"
#include "Functions.h"
#include "Platform.h"
#include "SimClock.h"
#include "TestSupport.h"

namespace {

// Moves the tick so that it wraps soon; restores it on exit.
class TickBias {
public:
    explicit TickBias(uint32_t bias)
    {
        SimClock::SetShift(bias);
        Platform::UseClockCalls(&SimClock::Calls());
    }
    ~TickBias()
    {
        Platform::UseClockCalls(nullptr);
        SimClock::SetShift(0);
    }
};

uint32_t RawMonotonicMs()
{
    const timespec now = FUNCTIONS::MonotonicNow();
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
}

TEST(Tick, ReadsTheMonotonicClockInMilliseconds)
{
    const uint32_t before = RawMonotonicMs();
    const uint32_t tick = FUNCTIONS::GetTickCount();
    const uint32_t after = RawMonotonicMs();
    EXPECT_LE(tick - before, after - before);
}

TEST(Tick, DifferencesAcrossTheWrapMeasureTheElapsedTime)
{
    // 60 ms before the wrap.
    TickBias bias(0u - RawMonotonicMs() - 60u);
    const uint32_t start = FUNCTIONS::GetTickCount();
    EXPECT_GT(start, 0xFFFFFF00u);
    SleepMs(150);
    const uint32_t end = FUNCTIONS::GetTickCount();
    EXPECT_LT(end, start);  // wrapped
    EXPECT_GE(end - start, 150u);
    EXPECT_LT(end - start, 150u + kSlackMs);
    EXPECT_GE(FUNCTIONS::TicksSince(start), 150u);
    EXPECT_LT(FUNCTIONS::TicksSince(start), 150u + kSlackMs);
}

TEST(Tick, TimedWaitsDoNotDependOnTheTick)
{
    // A wait that spans the wrap of the tick lasts its time, no more, no less.
    TickBias bias(0u - RawMonotonicMs() - 50u);
    CEvent e(false, false);
    Stopwatch sw;
    EXPECT_FALSE(e.Wait(200));
    EXPECT_GE(sw.Ms(), 199);
    EXPECT_LT(sw.Ms(), 200 + kSlackMs);
    Stopwatch sw2;
    EXPECT_EQ(CEvent::Wait(200, &e), -1);
    EXPECT_GE(sw2.Ms(), 199);
    EXPECT_LT(sw2.Ms(), 200 + kSlackMs);
}

} // namespace
