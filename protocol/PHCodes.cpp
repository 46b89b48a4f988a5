/*
 * Turns a result word into the spelling of its constant through a switch over string literals, so
 * callers must not free the pointer.
 */
#include "PHCodes.h"

const char* PHResultName(uint32_t result)
{
    switch (result) {
// #x takes its argument unexpanded and yields the name, while case x expands to the number.
#define NAME(x) \
    case x:     \
        return #x;
        NAME(PHR_SUCCESS)
        NAME(PHR_INVALID_HANDLE)
        NAME(PHR_INVALID_CONFIGURATION)
        NAME(PHR_INVALID_PARAMETER)
        NAME(PHR_NOT_SUPPORTED)
        NAME(PHR_UNEXPECTED_SYSTEM_ERROR)
        NAME(PHR_ALLOCATION_ERROR)
        NAME(PHR_INSUFFICIENT_RESOURCES)
        NAME(PHR_NO_DATA)
        NAME(PHR_INVALID_XML)
        NAME(PHR_EMPTY_LIST)
        NAME(PHR_LOCK_REQUIRED)
        NAME(PHR_COMMUNICATION_ERROR)
        NAME(PHR_TIMEOUT)
        NAME(PHR_LOCK_PENDING)
        NAME(PHR_PERMISSION_ERROR)
        NAME(PHR_PORT_OPEN_FAILURE)
        NAME(PHR_PORT_IO_ERROR)
        NAME(PHR_PORT_POWER_OFF)
        NAME(PHR_PORT_BUSY)
#undef NAME
    default:
        return nullptr;
    }
}
