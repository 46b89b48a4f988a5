// The records of the configured USB ports: one per port name, with a
// printer sub-port ("/KZ/" P "/") and a display sub-port ("/WY/" P "/").
#pragma once

#include <cstdint>
#include <string>

namespace KZUSB {

struct _PORT_INFO {
    uint32_t configured = 0;      // the sub-port's properties were read
    uint32_t open = 0;            // a daemon handle has the sub-port open
    uint32_t opening = 0;         // an open of the sub-port is under way
    void* handle = nullptr;       // that handle
    uint32_t writeTimeout = 0;    // ms without progress before a write fails
    uint32_t offlineTimeout = 0;  // ms; kept, not used
    uint32_t statusInterval = 0;  // ms between power polls
    uint32_t readInterval = 0;    // ms between reads of the device's input
    uint32_t deviceClass = 0;     // 1: the bound device is printer-class
    uint32_t connectStatus = 0;   // 1: the device was released by the port's user
    std::string path;             // "/KZ/P/" or "/WY/P/"
    std::string modelName;        // identified model name
};

struct _WQT_PORT {
    uint8_t deviceId = 0;
    std::string deviceName;  // bound device; empty when none
    std::string modelName;
    _PORT_INFO printer;
    _PORT_INFO display;
};

} // namespace KZUSB
