// The clock of the tick for tests: the system's monotonic clock shifted by a
// number of milliseconds the test sets, to bring the tick's wrap close.
//
//     SimClock::SetShift(0u - nowMs - 60u);
//     Platform::UseClockCalls(&SimClock::Calls());
#pragma once

#include <cstdint>

#include "Platform.h"

namespace SimClock {

// One for the process, never destroyed: any thread may read the tick.
Platform::IClockCalls& Calls();
// Milliseconds added to every reading (modulo 2^32 in the tick).
void SetShift(uint32_t ms);

} // namespace SimClock
