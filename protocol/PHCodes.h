// Result, ioctl and event codes for the service's own C++ code: the values
// (VeltraCodes.h, shared with applications) and the predicates handlers use
// on code words.
#pragma once

#include <cstdint>
#include <new>

#include "VeltraCodes.h"

// Handlers compare codes with the wide bit cleared.
constexpr uint32_t PHCode(uint32_t code) { return code & ~PH_WIDE_BIT; }
constexpr bool PHIsWide(uint32_t code) { return (code & PH_WIDE_BIT) != 0; }
constexpr uint32_t PHFacility(uint32_t code) { return (code & PH_FACILITY_MASK) >> 16; }
// A client ioctl is accepted only with bit 30 set and bit 28 clear.
constexpr bool PHIsClientIoctl(uint32_t code)
{
    return (code & (PH_CLIENT_BIT | PH_INTERNAL_BIT)) == PH_CLIENT_BIT;
}
constexpr bool PHFailed(uint32_t result) { return (result & PH_FAILURE_BIT) != 0; }

// A lock request answered with a failure of the port facility counts as
// queued, not refused.
constexpr bool PHIsPortFacilityFailure(uint32_t result)
{
    return PHFailed(result) && (result & PH_FACILITY_MASK) == (PH_FACILITY_PORT << 16);
}

// The name of a result for log lines ("PHR_SUCCESS"), or null when the value
// has no name; log lines print unnamed results as "%08x".
const char* PHResultName(uint32_t result);

// Runs the body of an interface entry: no exception leaves it. A failed
// allocation answers PHR_ALLOCATION_ERROR, anything else
// PHR_UNEXPECTED_SYSTEM_ERROR.
template <class F>
uint32_t PHGuard(F body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return PHR_ALLOCATION_ERROR;
    } catch (...) {
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
}
