// The USB transport's reach to the hardware: the functions over libusb that
// enumerate, open and drive the maker's devices, and CUSBDevice, the shared
// handle on one attached device through which everything above works.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Data.h"

struct libusb_device_handle;

namespace KZUSB {

// Device types.
enum : int {
    USB_TYPE_KZ = 1,   // vendor-class printer, two endpoints
    USB_TYPE_WY = 2,   // vendor-class printer with a line display, four endpoints
    USB_TYPE_PRT = 4,  // printer-class printer speaking the command language
};

// The state of one opened device.
struct _USBKZ {
    libusb_device_handle* handle = nullptr;
    uint32_t interfaceNumber = 0;
    std::string name;
    uint32_t writeTimeout = 0;  // ms
    uint32_t readTimeout = 0;   // ms
    uint16_t deviceWord = 0;
    uint8_t outEndpoint = 0;
    uint8_t inEndpoint = 0;
    uint8_t outEndpoint2 = 0;  // display part; 0xFF when none
    uint8_t inEndpoint2 = 0;
    uint8_t countQuery = 0;     // ask the accepted count after each block
    uint8_t fourEndpoints = 0;
    uint8_t printerClass = 0;
};

// Bits and kinds of the device word and the status word.
constexpr uint16_t kDeviceWordForcedFlow = 0x0002;
constexpr uint16_t kDeviceKindMask = 0x007C;
constexpr uint16_t kStatusBusy = 0x0001;
constexpr uint16_t kStatusForced = 0x0002;
constexpr uint16_t kStatusBusy2 = 0x0004;

// Vendor request numbers.
enum : int {
    REQ_DEVICE_WORD = 0,
    REQ_KZ_STATUS = 1,
    REQ_KZ_FLOW = 2,
    REQ_WY_STATUS = 3,
    REQ_WY_FLOW = 4,
    REQ_KZ_ANNOUNCE = 17,
    REQ_KZ_ACCEPTED = 18,
    REQ_WY_ANNOUNCE = 19,
    REQ_WY_ACCEPTED = 20,
    REQ_RESET = 127,
};

// Sub-requests of CUSBDevice::Ioctl.
enum : uint32_t {
    SUB_TIMEOUTS = 4,
    SUB_DEVICE_WORD = 48,
    SUB_STATUS = 49,
    SUB_FLOW = 50,
    SUB_RESET = 127,
    SUB_RAW = 129,
};

// Raw device status of GetStatus.
enum : uint32_t { USB_STATUS_READY = 0, USB_STATUS_BUSY = 1, USB_STATUS_NO_ANSWER = 2 };

// The number a daemon handle is logged as.
inline int HandleNumber(void* handle) { return static_cast<int>(reinterpret_cast<intptr_t>(handle)); }

// Text read from a device, fit for a log line or a stored value: at most max
// bytes, every byte outside printable ASCII replaced by '?'.
std::string DeviceText(const char* text, size_t length, size_t max = 255);
// Device names are compared in upper case.
std::string UpperCase(std::string text);
// A device's name: "USB#VID_0X<vendor>##PID_0X<product><serial>", vendor and
// product in hexadecimal, all in upper case.
constexpr char kNameVendor[] = "USB#VID_0X";
constexpr char kNameProduct[] = "##PID_0X";

// The printer part's block protocol (the display part's twins end in _wy).
int writeInit_kz(_USBKZ* dev);
int writeInit_wy(_USBKZ* dev);
int write65535_kz(_USBKZ* dev, uint8_t* data, int length);
int write65535_wy(_USBKZ* dev, uint8_t* data, int length);
int writeForceStop_kz(_USBKZ* dev, int sent);
int writeForceStop_wy(_USBKZ* dev, int sent);
// Whether a printer-class device's IEEE 1284 id names the command language.
bool IsPRTClassFn(libusb_device_handle* handle);
// The command set of an IEEE 1284 device id reply (two length bytes, then
// the text) names the command language.
bool DeviceIdNamesCommandLanguage(const uint8_t* reply, int received);

class CUSBDevice {
public:
    CUSBDevice();
    CUSBDevice(const std::string& name, int type);
    CUSBDevice(const CUSBDevice& other);
    CUSBDevice(const CUSBDevice& other, int type);
    CUSBDevice& operator=(const CUSBDevice& other);
    ~CUSBDevice();

    uint32_t Open();
    void Close();
    uint32_t Reset();
    uint32_t GetStatus();
    bool CanSetFlowControl();
    uint32_t SetFlowControl(void* handle, uint32_t mode);
    uint32_t Ioctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value);
    uint32_t Write(void* data, uint32_t length, uint32_t* written, void* handle);
    uint32_t Read(CData* data, void* handle);
    // Whether the device still answers on the bus (a standard request); false
    // when it is not open or has gone.
    bool IsAttached();

    void GetReference();
    // Gives up this copy's hold on the device: the device closes when no
    // other copy holds it, and this copy is left without a device.
    void ClearReference();

    bool IsOpen() const { return m_pDev != nullptr; }
    const std::string& GetName() const { return m_strName; }
    int GetType() const { return m_nType; }
    bool HasFourEndpoints() const { return m_pDev != nullptr && m_pDev->fourEndpoints != 0; }
    // How many copies hold the device (0 for a copy without one).
    int References() const;

    // libusb, on its default context.
    static bool nvh_usb_lib_init();
    static void nvh_usb_lib_exit();
    // Every acceptable device attached now, name -> type. A printer-class
    // device whose name is in held is one this process has open: it is
    // listed without asking its id again (its interface is ours).
    static void nvh_usb_enum(std::map<std::string, int>& devices, const std::set<std::string>* held = nullptr);
    static uint32_t nvh_usb_open(std::string name, _USBKZ* dev);
    static int nvh_usb_close(_USBKZ* dev);
    static int nvh_usb_ctl_send(_USBKZ* dev, int request, uint16_t value, int length);
    static int nvh_usb_ctl_rev(_USBKZ* dev, int request, void* buffer, int length);
    static int nvh_bulk_read(_USBKZ* dev, uint8_t* buffer, int length);
    static int nvh_bulk_write_kz(_USBKZ* dev, uint8_t* data, int length);
    static int nvh_bulk_write_wy(_USBKZ* dev, uint8_t* data, int length);

private:
    // What every copy of one device shares: the count of copies and the
    // device as opened (the copies' records are taken from it).
    struct Shared {
        std::atomic<int> count{1};
        std::mutex lock;  // guards record
        _USBKZ* record = nullptr;
    };

    typedef uint32_t (CUSBDevice::*OpenFn)();
    typedef uint32_t (CUSBDevice::*ResetFn)();
    typedef uint32_t (CUSBDevice::*StatusFn)();
    typedef uint32_t (CUSBDevice::*FlowFn)(void*, uint32_t);
    typedef bool (CUSBDevice::*CanFlowFn)();

    void SetTable(int type);
    void Release();
    void TakeRecordCopy(const _USBKZ* from);
    void PickUpOpenDevice();
    uint32_t KZOpen();
    uint32_t KZReset();
    uint32_t WYReset();
    uint32_t KZGetStatus();
    uint32_t KZSetFlowControl(void* handle, uint32_t mode);
    bool KZCanSetFlowControl();
    bool KZIoctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value);
    bool WYIoctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value);
    bool PRTIoctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value);
    bool CommonIoctl(const char* name, int statusRequest, int flowRequest, bool raw, uint32_t sub, void* in,
                     uint32_t inLength, void* out, uint32_t outLength, uint32_t* value);

    OpenFn m_fOpen = nullptr;
    ResetFn m_fReset = nullptr;
    StatusFn m_fGetStatus = nullptr;
    FlowFn m_fSetFlowControl = nullptr;
    CanFlowFn m_fCanSetFlowControl = nullptr;
    _USBKZ* m_pDev = nullptr;
    std::string m_strName;
    int m_nType = USB_TYPE_KZ;
    Shared* m_pShared = nullptr;
};

} // namespace KZUSB
