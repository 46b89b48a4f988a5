// The devices bound to open port handles: one CUSBDevice per handle. Every
// operation hands out or takes copies, so a device is used without the
// table's lock and closes only when no entry and no copy holds it.
#pragma once

#include <map>
#include <set>
#include <string>

#include "Lock.h"
#include "USBDevice.h"

namespace KZUSB {

class CUsbDeviceTable {
public:
    // A copy of the handle's entry, or an empty (not open) device.
    CUSBDevice Get(void* handle);
    // Opens device, sharing the open device of an entry with the same name
    // when there is one (the device then takes that entry's device, seen as
    // its own type). The result of the open.
    uint32_t OpenDevice(CUSBDevice& device);
    // Enters the device under the handle unless the handle has an entry.
    bool Insert(void* handle, const CUSBDevice& device);
    // Erases the handle's entry (CloseUSBDevice).
    void Erase(void* handle);
    // The entry gives up its hold on the device but stays (CloseHandleOnly).
    void ReleaseHold(void* handle);
    // The entry takes a new hold on its device (OpenHandleOnly); success
    // when the handle has no entry.
    uint32_t Reopen(void* handle);
    // The names of the devices that entries hold open.
    std::set<std::string> OpenNames();
    void Clear();

private:
    // The open entry with that device name, or null; under the lock.
    const CUSBDevice* FindOpen(const std::string& name) const;

    CLock m_lock;
    std::map<void*, CUSBDevice> m_table;
};

} // namespace KZUSB
