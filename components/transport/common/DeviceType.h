// Device types of the handles on a line shared by a printer and a display.
#pragma once

#include <cstdint>
#include <string>

namespace TransportFramework {

enum POS_DEVICE_TYPE : uint32_t {
    POS_DEVICE_KZ = 0,        // printer of class KZ
    POS_DEVICE_JX = 1,        // printer of class JX
    POS_DEVICE_WY = 2,        // display alone
    POS_DEVICE_WY_ON_KZ = 3,  // display whose port is also configured under KZ
    POS_DEVICE_WY_ON_JX = 4,  // display whose port is also configured under JX
};

inline bool IsPrinterType(uint32_t type) { return type == POS_DEVICE_KZ || type == POS_DEVICE_JX; }

// The class whose properties a handle of this type reads.
inline const char* OwnClass(uint32_t type)
{
    switch (type) {
    case POS_DEVICE_KZ: return "KZ";
    case POS_DEVICE_JX: return "JX";
    default: return "WY";
    }
}

// The class of the other device on the same line.
inline const char* PartnerClass(uint32_t type)
{
    switch (type) {
    case POS_DEVICE_KZ:
    case POS_DEVICE_JX: return "WY";
    case POS_DEVICE_WY_ON_JX: return "JX";
    default: return "KZ";
    }
}

} // namespace TransportFramework
