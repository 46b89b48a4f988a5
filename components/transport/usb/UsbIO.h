// One open USB port: its thread reports the device's power and, on printer
// ports, its input; writes go out with the device's flow control and a
// progress time-out. The device is reached through copies that the owner
// hands out for each operation, so a device rebound under the port is
// picked up by the next one.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Data.h"
#include "Event.h"
#include "Lock.h"
#include "PHCodes.h"
#include "Thread.h"
#include "USBDevice.h"
#include "UsbPortInfo.h"

namespace KZUSB {

// What a port object needs of the manager that owns it.
class CUsbPortOwner {
public:
    // A copy of the device bound to the handle (not open when none is).
    virtual CUSBDevice GetUSBDevice(void* handle) = 0;
    // Drops the handle's device (it closes when nothing else holds it).
    virtual void CloseUSBDevice(void* handle) = 0;
    // The handle's entry lets go of its device, and takes it again.
    virtual void CloseHandleOnly(void* handle) = 0;
    virtual uint32_t OpenHandleOnly(void* handle) = 0;
    // Sets the connect status of the printer sub-port open with the handle.
    virtual bool UpdateConnectStatus(void* handle, uint32_t value) = 0;
    // Raises an event up the handle's stack.
    virtual void SendEvent(void* handle, uint32_t code, CData data) = 0;

protected:
    ~CUsbPortOwner() = default;
};

class CUsbIO {
public:
    CUsbIO();
    ~CUsbIO();
    CUsbIO(const CUsbIO&) = delete;
    CUsbIO& operator=(const CUsbIO&) = delete;

    bool Init(_PORT_INFO* info, CUsbPortOwner* owner);
    uint32_t WriteToPort(CData data, uint32_t* written);
    uint32_t DevIoControl(CData in, CData* out);
    uint32_t FsModeInWorkaround();
    bool SetFlow(uint32_t mode);
    void SaveMonInterval(uint32_t ms);
    void SetMonInterval(bool fast);
    void SetPortProp(uint32_t offlineTimeout, uint32_t statusPto);
    uint32_t HandleDisconnect(uint32_t release);
    uint32_t GetPower();
    uint32_t GetFlow();
    bool SetPower(uint32_t value);
    // The port's device went away under a caller that holds the manager's
    // locks: the power is recorded off and the device dropped now; the port
    // thread reports it first thing at its next poll, so the report is
    // raised without those locks and before the next one. Whether the port
    // is released by its user (the device is then left alone).
    bool ForcePowerOff();
    void SendEvent(uint32_t code, CData data);
    void SendEvent(uint32_t code, const void* bytes, uint32_t length);
    uint32_t CheckStatus();
    void GetReference() { ++m_refs; }
    void ClearReference() { --m_refs; }

    void WriteEnable() { m_writeCancel.Reset(); }
    void WriteDisable() { m_writeCancel.Set(); }
    bool IsDisplay() const { return m_display; }
    void* Handle() const { return m_handle; }
    // Intervals in force (ms), for the manager and tests.
    uint32_t PowerInterval();
    uint32_t ReadInterval();

private:
    // A status read: the power to report, and whether the answer may drop
    // the device (a read that failed while the device is still attached
    // keeps it).
    struct Poll {
        uint32_t status;
        bool final;
    };
    Poll PollStatus();
    bool ReadInput();
    uint32_t CheckPowerWithRead(Poll poll);
    bool SetPower(uint32_t value, bool dropDevice);
    void DrainInput();
    uint32_t Connect();
    uint32_t TimeoutCheck(uint32_t count, uint32_t* state, uint32_t* deadline, uint32_t* progress);

    static void KZInputNPowerThread(void* self);
    static void WYPowerThread(void* self);
    void RunPrinter();
    void RunDisplay();

    CUsbPortOwner* m_owner = nullptr;
    void* m_handle = nullptr;
    uint32_t m_writeTimeout = 0;
    uint32_t m_offlineTimeout = 0;
    uint32_t m_powerInterval = 0;
    uint32_t m_readInterval = 0;
    std::string m_path;
    std::string m_modelName;
    bool m_display = false;
    uint32_t m_flow = 0;
    uint32_t m_power = PH_POWER_UNKNOWN;
    uint32_t m_savedInterval = 0;
    CThread* m_thread = nullptr;
    CEvent m_started;
    CEvent m_stop;
    CEvent m_wake;
    CEvent m_writeCancel;
    CEvent m_dataReceived;
    CLock m_lock;
    std::atomic<int> m_refs{1};
    uint32_t m_disconnected = 0;
    bool m_pendingOff = false;
};

} // namespace KZUSB
