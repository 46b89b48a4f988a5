// The configuration pseudo-port: what a port name without a device class
// opens instead of a component stack. This first form only lets a client
// hold it (the lock request answers success) and passes a configuration
// change on to the servers.
#pragma once

#include <cstdint>
#include <string>

#include "PortHandler.h"

class CConfiguration {
public:
    // Entries placed in the port's table instead of a stack top.
    static uint32_t Open(void* handle, std::string name, _PORTHANDLERCOMPONENT* table);
    static uint32_t Close(void* handle);
    static uint32_t Write(void* handle, CData data, uint32_t* written);
    static uint32_t Ioctl(void* handle, uint32_t code, CData input, CData* output);
};
