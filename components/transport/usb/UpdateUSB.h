// The USB transport's manager: one per process. It owns the configured
// ports, the devices bound to open port handles, the open port objects, the
// devices waiting to be configured and the boot-mode entries, and runs the
// threads that bind devices as they come (plug-and-play).
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Data.h"
#include "Event.h"
#include "Lock.h"
#include "Thread.h"
#include "USBDevice.h"
#include "UsbDeviceTable.h"
#include "UsbIO.h"
#include "UsbPortInfo.h"

namespace KZUSB {

// One boot-mode entry: a port whose printer restarts under another identity
// to take new firmware, or such a device waiting for its port.
struct CBootMode {
    void* handle = nullptr;  // the port's handle; null while unbound
    CData key;               // the device's boot key; empty until a device came
    std::string name;        // the device in boot mode; empty while unknown
    int type = USB_TYPE_KZ;
    // A port's entry: the port's device name as stored. A printer in boot
    // mode gives the serial number that ends it as its boot key.
    std::string stored;
};

// CLASS/PORT in exactly two non-empty parts.
bool SplitPortPath(const std::string& path, std::string* cls, std::string* port);

class CUpdateUSB final : public CUsbPortOwner {
public:
    typedef void (*EventSink)(void* handle, uint32_t code, CData data);

    // The manager, created at the first call (null when it cannot start).
    static CUpdateUSB* CreateInstance(EventSink sink);
    static CUpdateUSB* Instance() { return sm_pUpdateUSB; }
    static void Release();

    uint32_t OpenPort(void* handle, const std::string& name);
    uint32_t ClosePort(void* handle);
    uint32_t WriteToPort(void* handle, CData data, uint32_t* written);
    uint32_t IoCtl(void* handle, uint32_t code, CData in, CData* out);

    // Configuration requests of the configuration port.
    uint32_t ConfigAddPort(CData in, uint32_t code);
    uint32_t ConfigDeletePort(CData in, uint32_t code);
    uint32_t GetConfigUI(CData in, uint32_t code, CData* out);

    // CUsbPortOwner
    CUSBDevice GetUSBDevice(void* handle) override { return m_devices.Get(handle); }
    void CloseUSBDevice(void* handle) override { m_devices.Erase(handle); }
    void CloseHandleOnly(void* handle) override { m_devices.ReleaseHold(handle); }
    uint32_t OpenHandleOnly(void* handle) override { return m_devices.Reopen(handle); }
    bool UpdateConnectStatus(void* handle, uint32_t value) override;
    void SendEvent(void* handle, uint32_t code, CData data) override;

    // Enumerates now, as on a plug-in notice.
    void usb_EnumUSBPort();
    // Retries the devices waiting to be configured.
    void HandleTimerMsg();
    // Whether the manager's first enumeration has ended.
    bool EnumerationDone() { return m_enumDone.IsSet(0); }
    // Configured port names, for tests and the documents.
    std::vector<std::string> PortNames();
    size_t PendingCount();

private:
    explicit CUpdateUSB(EventSink sink);
    ~CUpdateUSB();
    bool Initialize();

    // Port table (UsbConfig.cpp).
    bool GetPortProperties(const std::string& path, _WQT_PORT* record);
    void InitConfigPorts();
    void LoadPorts(const std::string& cls);
    bool UpdateConfigPorts();
    bool AddNewDevice(_WQT_PORT* record, int printerClass);

    uint32_t LockPort(void* handle, uint32_t value, CUsbIO* io);
    uint32_t HandleConfigChange(CUsbIO* io, void* handle);
    uint32_t DispatchIoctl(void* handle, uint32_t code, CData in, CData* out, CUsbIO* io);

    // Threads.
    static void UpdateThread(void* self);
    static void EnumUSBPorts(void* self);
    static void HotplugThread(void* self);
    void process_message();
    void ArmRetryTimer();
    void NoticePlug();

    // Plug-and-play (UpdateUSBPnP.cpp).
    int UpdatePort(const std::string& name, int type);
    int ReopenPort(_PORT_INFO* subPort, const std::string& name, int type);
    int HandleNewDevice(const std::string& name, int addToPending, int type);
    int ConfigureNewDevice(const std::string& name, int type, uint32_t status);
    uint32_t GetPowerState(const std::string& name, int type);
    bool GetDeviceInfo(const std::string& name, _WQT_PORT* record, CData* bootKey, int printerClass, uint32_t offline);
    bool GetPrinterModelName(CUSBDevice* device, std::string* name, uint8_t* id, CData* bootKey);
    bool OfflineGetPrinterModelName(CUSBDevice* device, std::string* name, uint8_t* id, int printerClass);
    int FindPortToUpdate(_WQT_PORT* record, int printerClass);
    int UpdateSelectedPort(const std::string& port, _WQT_PORT* chosen, _WQT_PORT* record, int printerClass);
    // stored: for a port's entry (handle set), the port's device name as
    // stored.
    int UpdateBootModeTable(void* handle, CData key, int type, const std::string& name,
                            const std::string& stored = std::string());
    // The device name stored for the port open with this handle; empty when
    // none.
    std::string StoredDeviceName(void* handle);
    static bool IsSLNExist(const std::map<std::string, int>& devices, const std::string& name);
    // A device object for name and type, sharing the open device of a
    // table entry of that name.
    CUSBDevice MakeDevice(const std::string& name, int type);
    std::map<std::string, int> Enumerate();
    // Whether a port released by its user names this device.
    bool HeldByDisconnectedPort(const std::string& name);

    static CUpdateUSB* sm_pUpdateUSB;

    EventSink m_sink;
    CUsbDeviceTable m_devices;
    CThread m_updateThread;
    CThread m_enumThread;
    CThread m_hotplugThread;
    CEvent m_shuttingDown;
    CEvent m_enumDone;
    CLock m_ioLock;
    CLock m_portLock;
    std::map<std::string, std::unique_ptr<_WQT_PORT>> m_ports;
    std::map<void*, CUsbIO*> m_io;
    std::map<std::string, int> m_pending;
    int m_unboundPorts = 1;
    CLock m_bootLock;
    std::list<CBootMode> m_boot;
    CLock m_threadLock;  // guards the update thread's id while it runs
    std::atomic<pthread_t> m_updateThreadId{};
    std::atomic<bool> m_updateRunning{false};
    bool m_missedNotice = false;  // a plug-in notice came before the update thread could take it
    bool m_libraryReady = false;
    int m_hotplugHandle = 0;
    bool m_hotplug = false;
};

} // namespace KZUSB
