// The configuration pseudo-port: what a port name without a device class
// opens instead of a component stack. Through it clients enumerate the
// configured ports, read their properties and the settings documents that
// the components describe, and add, change and delete ports; transports add
// the ports they discover (MakePort), and the clients of configuration ports
// registered for PHE_CONFIG_NOTIFY hear of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Lock.h"
#include "PortHandler.h"

class CConfiguration {
public:
    CConfiguration(void* handle, std::string name, PHEventFunc event);

    // Entries placed in the port's table instead of a stack top.
    static uint32_t Open(void* handle, std::string name, _PORTHANDLERCOMPONENT* table);
    static uint32_t Close(void* handle);
    static uint32_t Write(void* handle, CData data, uint32_t* written);
    static uint32_t Ioctl(void* handle, uint32_t code, CData input, CData* output);

    // The daemon's own settings document (the service's TCP settings).
    static const std::string& SettingsDocument();

private:
    uint32_t Dispatch(uint32_t code, CData input, CData* output);
    uint32_t EnumPorts(uint32_t code, CData input, CData* output);
    uint32_t GetProperties(uint32_t code, CData input, CData* output);
    uint32_t GetUI(uint32_t code, CData input, CData* output);
    uint32_t AddPort(uint32_t code, CData input, CData* output);
    uint32_t DeletePort(uint32_t code, CData input);
    uint32_t Set(uint32_t code, CData input);
    uint32_t HasListener();
    uint32_t Notify(uint32_t code, CData input);

    // Tells the components of the port's stack that the port was added.
    void AnnounceAdd(const std::string& path);
    // This port and every root configuration port: handle and event entry.
    std::vector<std::pair<void*, PHEventFunc>> Audience();

    void* m_handle;
    std::string m_name;  // empty for the root configuration port
    PHEventFunc m_event;

    // Every open configuration port by handle.
    static std::map<void*, CConfiguration*>& Map();
    static CStaticLock s_lock;
};
