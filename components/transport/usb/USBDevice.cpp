// CUSBDevice: one attached device, shared by every copy that holds it.
#include "USBDevice.h"

#include <libusb-1.0/libusb.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"

namespace KZUSB {

CUSBDevice::CUSBDevice() : m_pShared(new Shared) {}

CUSBDevice::CUSBDevice(const std::string& name, int type) : m_strName(name), m_nType(type), m_pShared(new Shared)
{
    SetTable(type);
}

// The copy joins the same Shared and raises its count, but gets its own _USBKZ. Both records carry
// the handle of the one open device, so deleting a record does not close anything; nvh_usb_close
// must run once, for the shared record.
CUSBDevice::CUSBDevice(const CUSBDevice& other)
    : m_strName(other.m_strName), m_nType(other.m_nType), m_pShared(other.m_pShared)
{
    SetTable(m_nType);
    if (m_pShared != nullptr)
        ++m_pShared->count;
    if (other.m_pDev != nullptr) {
        TakeRecordCopy(other.m_pDev);
        if (m_pDev == nullptr)
            LogMsg(2, "CUSBDevice :: CUSBDevice no enough memory");
    }
}

// Views the same device as another type: the open device and its count are shared, while the
// function table and the request numbers follow the new type.
CUSBDevice::CUSBDevice(const CUSBDevice& other, int type)
    : m_strName(other.m_strName), m_nType(type), m_pShared(other.m_pShared)
{
    SetTable(type);
    if (m_pShared != nullptr)
        ++m_pShared->count;
    if (other.m_pDev != nullptr) {
        TakeRecordCopy(other.m_pDev);
        if (m_pDev == nullptr)
            LogMsg(2, "CUSBDevice :: CUSBDevice no enough memory");
    }
}

CUSBDevice& CUSBDevice::operator=(const CUSBDevice& other)
{
    // Without this test, Release would drop the hold and the record that are about to be copied
    // from the same object.
    if (this == &other)
        return *this;
    // Cannot close a device that both sides share, since other still counts as a holder.
    Release();
    m_strName = other.m_strName;
    m_nType = other.m_nType;
    SetTable(m_nType);
    m_pShared = other.m_pShared;
    if (m_pShared != nullptr)
        ++m_pShared->count;
    if (other.m_pDev != nullptr) {
        TakeRecordCopy(other.m_pDev);
        if (m_pDev == nullptr)
            LogMsg(2, "CUSBDevice::CUSBDevice no enough memory");
    }
    return *this;
}

CUSBDevice::~CUSBDevice() { Release(); }

void CUSBDevice::SetTable(int type)
{
    // Cleared first so that an unknown type is left with no functions. The callers test for null
    // and answer as if the device were off or silent.
    m_fOpen = nullptr;
    m_fReset = nullptr;
    m_fGetStatus = nullptr;
    m_fSetFlowControl = nullptr;
    m_fCanSetFlowControl = nullptr;
    if (type != USB_TYPE_KZ && type != USB_TYPE_WY && type != USB_TYPE_PRT)
        return;
    m_fOpen = &CUSBDevice::KZOpen;
    // Reset is the only entry that differs by type; USB_TYPE_PRT uses the KZ functions throughout.
    m_fReset = type == USB_TYPE_WY ? &CUSBDevice::WYReset : &CUSBDevice::KZReset;
    m_fGetStatus = &CUSBDevice::KZGetStatus;
    m_fSetFlowControl = &CUSBDevice::KZSetFlowControl;
    m_fCanSetFlowControl = &CUSBDevice::KZCanSetFlowControl;
}

void CUSBDevice::TakeRecordCopy(const _USBKZ* from)
{
    // When the allocation fails m_pDev is null, which the callers must check. The old record is
    // gone by then.
    delete m_pDev;
    m_pDev = new (std::nothrow) _USBKZ(*from);
}

// Drops this copy's hold. The last holder closes the device: no copy is
// left then, so no transfer can be running on its handle.
void CUSBDevice::Release()
{
    // The pointers are cleared before the count is touched, so a second call, such as the
    // destructor after ClearReference, finds nothing to drop.
    Shared* shared = m_pShared;
    m_pShared = nullptr;
    delete m_pDev;
    m_pDev = nullptr;
    // The decrement and the test are one step, so only the holder that brings the count to zero
    // goes on to close and delete.
    if (shared == nullptr || --shared->count != 0)
        return;
    // Null when the device was never opened, or was closed by Close.
    if (shared->record != nullptr) {
        nvh_usb_close(shared->record);
        delete shared->record;
    }
    delete shared;
}

int CUSBDevice::References() const { return m_pShared != nullptr ? m_pShared->count.load() : 0; }

void CUSBDevice::GetReference()
{
    if (m_pShared != nullptr)
        ++m_pShared->count;
}

void CUSBDevice::ClearReference() { Release(); }

// A copy made before the device was opened picks the open device up at its
// next operation, so every copy sees the device open once one opened it.
void CUSBDevice::PickUpOpenDevice()
{
    // Returns before taking the lock when this copy already has a record. Open depends on that: it
    // holds the same non-recursive mutex while KZOpen calls Ioctl, which comes through here.
    if (m_pDev != nullptr || m_pShared == nullptr)
        return;
    std::lock_guard<std::mutex> guard(m_pShared->lock);
    if (m_pShared->record != nullptr)
        TakeRecordCopy(m_pShared->record);
}

uint32_t CUSBDevice::Open()
{
    if (m_fOpen == nullptr)
        return PHR_PORT_POWER_OFF;
    // After ClearReference this object belongs to no group, so opening starts a new one that the
    // earlier copies do not see.
    if (m_pShared == nullptr)
        m_pShared = new Shared;
    // Held for the whole open, so when two copies open at once the second waits, finds the record
    // and takes a copy instead of opening the device again.
    std::lock_guard<std::mutex> guard(m_pShared->lock);
    if (m_pShared->record != nullptr) {
        if (m_pDev == nullptr)
            TakeRecordCopy(m_pShared->record);
        return m_pDev != nullptr ? PHR_SUCCESS : PHR_INSUFFICIENT_RESOURCES;
    }
    const uint32_t result = (this->*m_fOpen)();
    if (result != PHR_SUCCESS) {
        // KZOpen removes its record itself when the device cannot be opened. A record still
        // present means that the device opened but its setup failed, so it has to be closed here.
        if (m_pDev != nullptr) {
            nvh_usb_close(m_pDev);
            delete m_pDev;
            m_pDev = nullptr;
        }
        return result;
    }
    // Copied only after setup, so copies that pick the device up later inherit the timeouts set by
    // KZOpen. This record is also the one through which the device is finally closed.
    m_pShared->record = new (std::nothrow) _USBKZ(*m_pDev);
    if (m_pShared->record == nullptr) {
        nvh_usb_close(m_pDev);
        delete m_pDev;
        m_pDev = nullptr;
        return PHR_INSUFFICIENT_RESOURCES;
    }
    return PHR_SUCCESS;
}

// Closes the device when this copy is its only holder; otherwise only this
// copy lets go of it.
void CUSBDevice::Close()
{
    // A copy that lets go here is not cut off for good: its next operation takes a new record
    // while the shared one exists.
    if (m_pShared == nullptr || m_pShared->count != 1) {
        delete m_pDev;
        m_pDev = nullptr;
        return;
    }
    std::lock_guard<std::mutex> guard(m_pShared->lock);
    if (m_pShared->record != nullptr) {
        nvh_usb_close(m_pShared->record);
        delete m_pShared->record;
        m_pShared->record = nullptr;
    }
    delete m_pDev;
    m_pDev = nullptr;
}

uint32_t CUSBDevice::KZOpen()
{
    // m_pDev must be set before the Ioctl calls below, which work on it and would otherwise try to
    // lock the mutex that Open holds.
    m_pDev = new (std::nothrow) _USBKZ;
    if (m_pDev == nullptr)
        return PHR_INSUFFICIENT_RESOURCES;
    const uint32_t opened = nvh_usb_open(m_strName, m_pDev);
    if (opened != PHR_SUCCESS) {
        delete m_pDev;
        m_pDev = nullptr;
        // A device that is off gives PHR_INVALID_HANDLE on open, unlike the later operations,
        // which return PHR_PORT_POWER_OFF.
        return opened == PHR_PORT_POWER_OFF ? PHR_INVALID_HANDLE : opened;
    }
    // Words 1 and 3 are the read and write timeouts in ms. CommonIoctl limits them to 50 through
    // 5000, so the 60000 becomes 5000 and the 1000 stays.
    uint32_t timeouts[8] = {0, 60000, 0, 1000, 0, 0, 0, 0};
    uint32_t result = Ioctl(SUB_TIMEOUTS, timeouts, sizeof(timeouts), nullptr, 0, nullptr);
    if (result != PHR_SUCCESS)
        return result;
    uint16_t normal = 0;
    return Ioctl(SUB_FLOW, &normal, sizeof(normal), nullptr, 0, nullptr);
}

uint32_t CUSBDevice::Reset()
{
    PickUpOpenDevice();
    if (m_pDev == nullptr)
        return PHR_PORT_POWER_OFF;
    return m_fReset != nullptr ? (this->*m_fReset)() : PHR_PORT_POWER_OFF;
}

uint32_t CUSBDevice::KZReset() { return Ioctl(SUB_RESET, nullptr, 0, nullptr, 0, nullptr); }

uint32_t CUSBDevice::WYReset() { return PHR_NOT_SUPPORTED; }

uint32_t CUSBDevice::GetStatus()
{
    // Having no table and failing to reach the device give the same answer, so callers need to
    // test for one value only.
    if (m_fGetStatus == nullptr)
        return USB_STATUS_NO_ANSWER;
    return (this->*m_fGetStatus)();
}

uint32_t CUSBDevice::KZGetStatus()
{
    uint8_t word[2] = {0, 0};
    if (Ioctl(SUB_STATUS, nullptr, 0, word, 2, nullptr) != PHR_SUCCESS)
        return USB_STATUS_NO_ANSWER;
    // Only the busy bit is passed on; the second byte and the other bits are dropped.
    return word[0] & kStatusBusy;
}

bool CUSBDevice::CanSetFlowControl()
{
    return m_fCanSetFlowControl != nullptr && (this->*m_fCanSetFlowControl)();
}

bool CUSBDevice::KZCanSetFlowControl()
{
    uint8_t word[2] = {0, 0};
    // The device itself says whether it supports forced flow, in the first byte of its device
    // word. A failed request counts as no.
    return Ioctl(SUB_DEVICE_WORD, nullptr, 0, word, 2, nullptr) == PHR_SUCCESS && (word[0] & kDeviceWordForcedFlow);
}

uint32_t CUSBDevice::SetFlowControl(void* handle, uint32_t mode)
{
    if (mode != PH_FLOW_CONTROL_NORMAL && mode != PH_FLOW_CONTROL_FORCE)
        return PHR_INVALID_PARAMETER;
    if (m_fSetFlowControl == nullptr)
        return PHR_PORT_POWER_OFF;
    return (this->*m_fSetFlowControl)(handle, mode);
}

uint32_t CUSBDevice::KZSetFlowControl(void* handle, uint32_t mode)
{
    const uint16_t v = mode == PH_FLOW_CONTROL_FORCE ? 2 : 0;
    uint32_t result = Ioctl(SUB_FLOW, const_cast<uint16_t*>(&v), sizeof(v), nullptr, 0, nullptr);
    if (result != PHR_SUCCESS)
        return result;
    // CommonIoctl returns true for SUB_FLOW whatever the send gave, so the status is read back to
    // learn whether the device took the mode. Only the kStatusForced bits are compared; a busy
    // device does not upset the check.
    uint8_t word[2] = {0, 0};
    result = Ioctl(SUB_STATUS, nullptr, 0, word, 2, nullptr);
    if (result != PHR_SUCCESS)
        return result;
    if ((word[0] & kStatusForced) != (v & kStatusForced))
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    LogMsg(2, "-- USB SetPortFlowCtrl(%d, %s) <PHR_SUCCESS>", HandleNumber(handle),
           mode == PH_FLOW_CONTROL_FORCE ? "PH_FLOW_CONTROL_FORCE" : "PH_FLOW_CONTROL_NORMAL");
    return PHR_SUCCESS;
}

uint32_t CUSBDevice::Ioctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value)
{
    PickUpOpenDevice();
    if (m_pDev == nullptr)
        return PHR_PORT_POWER_OFF;
    bool ok;
    switch (m_nType) {
    case USB_TYPE_KZ: ok = KZIoctl(sub, in, inLength, out, outLength, value); break;
    case USB_TYPE_WY: ok = WYIoctl(sub, in, inLength, out, outLength, value); break;
    case USB_TYPE_PRT: ok = PRTIoctl(sub, in, inLength, out, outLength, value); break;
    // A type without requests of its own succeeds without any transfer and reports 0.
    default:
        if (value != nullptr)
            *value = 0;
        return PHR_SUCCESS;
    }
    return ok ? PHR_SUCCESS : PHR_UNEXPECTED_SYSTEM_ERROR;
}

bool CUSBDevice::KZIoctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value)
{
    return CommonIoctl("KZIoctl", REQ_KZ_STATUS, REQ_KZ_FLOW, true, sub, in, inLength, out, outLength, value);
}

bool CUSBDevice::WYIoctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value)
{
    return CommonIoctl("WYIoctl", REQ_WY_STATUS, REQ_WY_FLOW, false, sub, in, inLength, out, outLength, value);
}

bool CUSBDevice::PRTIoctl(uint32_t sub, void* in, uint32_t inLength, void* out, uint32_t outLength, uint32_t* value)
{
    // Sends the same status and flow requests as KZIoctl but does not allow SUB_RAW.
    return CommonIoctl("PRTIoctl", REQ_KZ_STATUS, REQ_KZ_FLOW, false, sub, in, inLength, out, outLength, value);
}

// Carries out a sub-request for all three types, which differ only in the two request numbers, in
// raw and in the name used for logging. A break out of the switch means refusal or failure and
// returns false; each handled case returns true itself.
bool CUSBDevice::CommonIoctl(const char* name, int statusRequest, int flowRequest, bool raw, uint32_t sub, void* in,
                             uint32_t inLength, void* out, uint32_t outLength, uint32_t* value)
{
    uint32_t result = 0;
    switch (sub) {
    case SUB_TIMEOUTS: {
        uint32_t words[8];
        if (in == nullptr || inLength < sizeof(words))
            break;
        memcpy(words, in, sizeof(words));
        // Changes only this copy's record. Other copies keep their timeouts, and so does the
        // shared record.
        m_pDev->readTimeout = std::min<uint32_t>(5000, std::max<uint32_t>(50, words[1]));
        m_pDev->writeTimeout = std::min<uint32_t>(5000, std::max<uint32_t>(50, words[3]));
        if (value != nullptr)
            *value = 0;
        return true;
    }
    case SUB_DEVICE_WORD:
    case SUB_STATUS: {
        if (out == nullptr || outLength < 2)
            break;
        const int r = nvh_usb_ctl_rev(m_pDev, sub == SUB_STATUS ? statusRequest : REQ_DEVICE_WORD, out, 2);
        // Anything but exactly two bytes is a failure, so callers never work with half a word.
        if (r != 2)
            break;
        if (value != nullptr)
            *value = static_cast<uint32_t>(r);
        return true;
    }
    case SUB_FLOW: {
        uint16_t wValue = 0;
        // Without input wValue stays 0, the same value that KZSetFlowControl sends for normal
        // flow.
        if (in != nullptr && inLength >= 2)
            memcpy(&wValue, in, 2);
        // A negative result is not turned into a failure; it reaches the caller through value, as
        // an unsigned number.
        result = static_cast<uint32_t>(nvh_usb_ctl_send(m_pDev, flowRequest, wValue, 0));
        if (value != nullptr)
            *value = result;
        return true;
    }
    case SUB_RESET:
        result = static_cast<uint32_t>(nvh_usb_ctl_send(m_pDev, REQ_RESET, 0, 0));
        if (value != nullptr)
            *value = result;
        return true;
    case SUB_RAW: {
        if (!raw)
            break;
        uint32_t w = 0;
        if (in == nullptr || inLength < 4)
            break;
        // The low byte is the request number, the top bit asks for a read and the next bit for a
        // send. 0xC0000005 reads request 5 and then sends it, and value keeps the read's result
        // unless the send is negative; 0x40000005 only sends. With neither bit set nothing is
        // transferred and value gets 0.
        memcpy(&w, in, 4);
        const int request = static_cast<int>(w & 0xFF);
        int answer = 0;
        // The reading request's answer stands unless the sending request
        // that follows it fails.
        if (w & 0x80000000u)
            answer = out != nullptr ? nvh_usb_ctl_rev(m_pDev, request, out, static_cast<int>(outLength))
                                    : nvh_usb_ctl_rev(m_pDev, request, nullptr, 0);
        if (w & 0x40000000u) {
            const int sent = nvh_usb_ctl_send(m_pDev, request, 0, 0);
            if (!(w & 0x80000000u) || sent < 0)
                answer = sent;
        }
        if (value != nullptr)
            *value = static_cast<uint32_t>(answer);
        return true;
    }
    default:
        break;
    }
    if (sub != SUB_TIMEOUTS && sub != SUB_DEVICE_WORD && sub != SUB_STATUS)
        LogMsg(2, "-- CUSBDevice::%s(%08X) <FALSE>", name, sub);
    return false;
}

uint32_t CUSBDevice::Write(void* data, uint32_t length, uint32_t* written, void* handle)
{
    if (data == nullptr)
        return PHR_INVALID_PARAMETER;
    PickUpOpenDevice();
    if (m_pDev == nullptr)
        return PHR_PORT_POWER_OFF;
    const uint32_t start = FUNCTIONS::GetTickCount();
    // Stays 0 for a type that has no write function, so such a write succeeds with nothing
    // written.
    int r = 0;
    uint8_t* bytes = static_cast<uint8_t*>(data);
    if (m_nType == USB_TYPE_KZ || m_nType == USB_TYPE_PRT) {
        r = nvh_bulk_write_kz(m_pDev, bytes, static_cast<int>(length));
    } else if (m_nType == USB_TYPE_WY) {
        // The WY device is reached through a device with four endpoints; without them there is no
        // display to write to.
        if (!m_pDev->fourEndpoints) {
            LogMsg(2, "-- WYOpen <PHR_INVALID_PARAMETER> with handle [%d] : no WY device connected",
                   HandleNumber(handle));
            return PHR_INVALID_PARAMETER;
        }
        r = nvh_bulk_write_wy(m_pDev, bytes, static_cast<int>(length));
    }
    // *written is left as it was on failure. Otherwise any count from 0 up is a success, so
    // callers must compare it with length.
    if (r < 0)
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    if (written != nullptr)
        *written = static_cast<uint32_t>(r);
    Log(2, data, static_cast<unsigned long>(r), "-- Write(%d) [%d]", HandleNumber(handle),
        static_cast<int>(FUNCTIONS::TicksSince(start)));
    return PHR_SUCCESS;
}

uint32_t CUSBDevice::Read(CData* data, void* handle)
{
    (void)handle;
    if (data == nullptr)
        return PHR_INVALID_PARAMETER;
    *data = CData();
    PickUpOpenDevice();
    if (m_pDev == nullptr)
        return PHR_PORT_POWER_OFF;
    uint8_t buffer[1024];
    // One call brings at most 1024 bytes. A result of 0 is a success with empty data, so callers
    // tell it from an error by the return code.
    const int r = nvh_bulk_read(m_pDev, buffer, sizeof(buffer));
    if (r < 0)
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    if (r > 0)
        *data = CData(buffer, static_cast<size_t>(r));
    return PHR_SUCCESS;
}

bool CUSBDevice::IsAttached()
{
    PickUpOpenDevice();
    if (m_pDev == nullptr || m_pDev->handle == nullptr)
        return false;
    unsigned char status[2];
    // A standard GET_STATUS request that the device can answer without changing state. Its two
    // bytes are ignored: only LIBUSB_ERROR_NO_DEVICE counts as detached, so a device that stalls
    // or lets the 1000 ms pass is still attached.
    const int r = libusb_control_transfer(m_pDev->handle, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_STATUS, 0, 0, status,
                                          sizeof(status), 1000);
    return r != LIBUSB_ERROR_NO_DEVICE;
}

} // namespace KZUSB
