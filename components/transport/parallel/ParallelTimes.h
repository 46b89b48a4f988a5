// Time limits of the parallel port that its callers and tests rely on.
#pragma once

#include <cstdint>

namespace KZParallel {

// How long Open waits for the first power reading (ms). The reading claims
// the port, and a claim waits while another driver or process holds it;
// after this the port opens with its power not known yet, and the reading
// reports it when the claim comes through. Matches the port's other limits
// (a write without progress, the pace of a device that is off).
constexpr uint32_t kFirstReadingWait = 2000;

} // namespace KZParallel
