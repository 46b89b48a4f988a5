// The functions over libusb: acceptance and naming of the maker's devices,
// enumeration, open and close, the vendor control requests, bulk reads and
// the blocked writes of the printer and display parts.
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "Log.h"
#include "PHCodes.h"
#include "USBDevice.h"

namespace KZUSB {

namespace {

constexpr uint16_t kVendor = 0x5E1D;
constexpr uint16_t kVendorProduct = 0x0202;
constexpr int kMaxTransfer = 4096;
// The largest count that fits the two bytes in which the device reports what it accepted, so a
// block must not be longer.
constexpr int kMaxBlock = 65535;
constexpr unsigned kProbeTimeout = 1000;

void SleepMs(unsigned ms) { usleep(ms * 1000); }

// What sets the printer part of the block protocol apart from the display
// part.
struct PartRequests {
    int status;
    int announce;
    int accepted;
    bool display;
};
constexpr PartRequests kPrinter = {REQ_KZ_STATUS, REQ_KZ_ANNOUNCE, REQ_KZ_ACCEPTED, false};
constexpr PartRequests kDisplay = {REQ_WY_STATUS, REQ_WY_ANNOUNCE, REQ_WY_ACCEPTED, true};

uint8_t OutOf(const _USBKZ* dev, const PartRequests& p) { return p.display ? dev->outEndpoint2 : dev->outEndpoint; }
uint16_t Kind(const _USBKZ* dev) { return dev->deviceWord & kDeviceKindMask; }

// The device type when the acceptance rules take the device, else 0. On
// acceptance *config holds the active configuration (freed by the caller).
int Accept(libusb_device* device, libusb_device_descriptor* descriptor, libusb_config_descriptor** config)
{
    *config = nullptr;
    if (libusb_get_device_descriptor(device, descriptor) != 0)
        return 0;
    if (descriptor->idVendor != kVendor || descriptor->bNumConfigurations != 1)
        return 0;
    if (libusb_get_active_config_descriptor(device, config) != 0 || *config == nullptr) {
        *config = nullptr;
        return 0;
    }
    int type = 0;
    const libusb_config_descriptor* c = *config;
    if (c->bNumInterfaces == 1 && c->interface[0].num_altsetting == 1) {
        const libusb_interface_descriptor& alt = c->interface[0].altsetting[0];
        const int endpoints = alt.bNumEndpoints;
        if (endpoints == 2 || endpoints == 4) {
            // Product 0x0E15 passes the mask, as does any from 0x0E00 to 0x0EFF, but needs the
            // printer class too. kVendorProduct does not pass it and goes by the endpoint count
            // alone.
            if ((descriptor->idProduct & 0xFF00) == 0x0E00 && alt.bInterfaceClass == LIBUSB_CLASS_PRINTER)
                type = USB_TYPE_PRT;
            else if (descriptor->idProduct == kVendorProduct)
                type = endpoints == 2 ? USB_TYPE_KZ : USB_TYPE_WY;
        }
    }
    // A refused device's configuration is freed here, so callers free one only after a type other
    // than 0.
    if (type == 0) {
        libusb_free_config_descriptor(*config);
        *config = nullptr;
    }
    return type;
}

// Standard GET_DESCRIPTOR of configuration 0: whether the device answers.
bool Probe(libusb_device_handle* h)
{
    unsigned char buffer[256];
    return libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR, 0x0200, 0, buffer,
                                   sizeof(buffer), kProbeTimeout) > 0;
}

bool ProbeRepeatedly(libusb_device_handle* h)
{
    // Four pauses of 500 ms and five requests of at most 1 s: a mute device holds the caller for
    // about 7 s.
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (attempt > 0)
            SleepMs(500);
        if (Probe(h))
            return true;
    }
    return false;
}

bool ReadSerial(libusb_device_handle* h, const libusb_device_descriptor& d, std::string* serial)
{
    unsigned char buffer[256];
    // libusb refuses string index 0, so a device without a serial number gets no name and cannot
    // be listed or opened.
    const int n = libusb_get_string_descriptor_ascii(h, d.iSerialNumber, buffer, sizeof(buffer));
    if (n < 0)
        return false;
    *serial = DeviceText(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    return true;
}

std::string MakeName(const libusb_device_descriptor& d, const std::string& serial)
{
    char prefix[64];
    // %x writes no leading zeros: product 0x0202 with serial ab1 ends the name in 202AB1.
    // Enumeration and open both build names here, so a listed name can be found again by plain
    // comparison.
    snprintf(prefix, sizeof(prefix), "%s%x%s%x", kNameVendor, d.idVendor, kNameProduct, d.idProduct);
    return UpperCase(std::string(prefix) + serial);
}

// A kernel driver is out of the way: detached now, none bound, or the
// interface already held through usbfs (by this process's own handle; a
// claim then tells whether it is really ours).
bool Detach(libusb_device_handle* h)
{
    const int r = libusb_detach_kernel_driver(h, 0);
    return r == 0 || r == LIBUSB_ERROR_NOT_FOUND;
}

int ControlIn(_USBKZ* dev, int request, void* buffer, int length)
{
    return libusb_control_transfer(dev->handle, 0xC1, static_cast<uint8_t>(request & 0xFF), 0,
                                   static_cast<uint16_t>(dev->interfaceNumber), static_cast<unsigned char*>(buffer),
                                   static_cast<uint16_t>(length), dev->readTimeout);
}

// Waits until the part is not busy, then announces a block; returns 0 or more on success and a
// libusb error otherwise. It must run before the data of each block.
int WriteInit(_USBKZ* dev, const PartRequests& p)
{
    if (dev == nullptr || dev->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    const uint16_t mask = Kind(dev) == 0x08 ? (kStatusBusy | kStatusBusy2) : kStatusBusy;
    uint32_t waited = 0;
    for (;;) {
        uint8_t word[2] = {0, 0};
        if (CUSBDevice::nvh_usb_ctl_rev(dev, p.status, word, 2) != 2)
            return LIBUSB_ERROR_IO;
        uint16_t status = static_cast<uint16_t>(word[0] | (word[1] << 8));
        // The forced bit lifts kStatusBusy only; a device of kind 0x08 still has to clear
        // kStatusBusy2.
        if (status & kStatusForced)
            status &= static_cast<uint16_t>(~kStatusBusy);
        if ((status & mask) == 0)
            return CUSBDevice::nvh_usb_ctl_send(dev, p.announce, 0, 0);
        // Counts the pauses, not the time the requests take. With writeTimeout 5000 the status is
        // checked at most 501 times, and with 0 once.
        if (waited >= dev->writeTimeout)
            return LIBUSB_ERROR_TIMEOUT;
        SleepMs(10);
        waited += 10;
    }
}

// After a failed transfer of a block: how much of it the device holds.
// With the accepted-count protocol the device says so; otherwise, or when
// it cannot be asked any more, the bytes that went out before the failure
// count. A block of which nothing was taken answers the error.
int WriteForceStop(_USBKZ* dev, const PartRequests& p, int sent, int error)
{
    if (dev == nullptr || dev->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    int result;
    if (dev->countQuery) {
        uint8_t count[2] = {0, 0};
        const int r = CUSBDevice::nvh_usb_ctl_rev(dev, p.accepted, count, 2);
        const int accepted = count[0] | (count[1] << 8);
        // A short answer or a count of 0 becomes a timeout, which BulkWrite turns into the count
        // it has so far and not into an error.
        if (r < 0)
            result = sent > 0 ? sent : r;  // gone: what went out over the bus
        else if (r < 2 || accepted == 0)
            result = LIBUSB_ERROR_TIMEOUT;
        else
            result = accepted;
    } else {
        result = sent > 0 ? sent : error;
    }
    // Done after the count is read and whatever the result, so that the endpoint accepts the next
    // block after a stall.
    libusb_clear_halt(dev->handle, OutOf(dev, p));
    return result;
}

// Sends one announced block in pieces of at most 4096 bytes, so 10000 bytes go out as 4096, 4096
// and 1808. Returns how many the device took, which can be less than length, or an error. length
// must not exceed 65535.
int Write65535(_USBKZ* dev, const PartRequests& p, uint8_t* data, int length)
{
    const int init = WriteInit(dev, p);
    if (init < 0)
        return init;
    int sent = 0;
    while (sent < length) {
        const int chunk = std::min(kMaxTransfer, length - sent);
        int transferred = 0;
        const int r = libusb_bulk_transfer(dev->handle, OutOf(dev, p), data + sent, chunk, &transferred,
                                           dev->writeTimeout);
        // libusb may have moved part of the piece before it failed, so transferred counts as well.
        if (r < 0)
            return WriteForceStop(dev, p, sent + transferred, r);
        sent += transferred;
    }
    // The device may have kept fewer bytes than went over the bus; the smaller count makes
    // BulkWrite resume at the first one not taken. If the count cannot be read, the sent bytes
    // stand.
    if (dev->countQuery) {
        uint8_t count[2] = {0, 0};
        if (CUSBDevice::nvh_usb_ctl_rev(dev, p.accepted, count, 2) == 2 && sent >= 1)
            return std::min(sent, count[0] | (count[1] << 8));
    }
    return sent;
}

// Blocks of at most 65535 bytes, each resent from what the device took.
// Once bytes have gone out an error ends the write with their count, so a
// caller that goes on never sends a byte twice.
int BulkWrite(_USBKZ* dev, const PartRequests& p, uint8_t* data, int length)
{
    if (dev == nullptr || dev->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    int total = 0;
    while (total < length) {
        // 150000 bytes make blocks of 65535, 65535 and 18930. If the device takes only 60000 of
        // the first, the second starts at offset 60000.
        const int block = std::min(kMaxBlock, length - total);
        const int r = Write65535(dev, p, data + total, block);
        if (r < 0) {
            // A negative result comes back only when nothing has gone out and the error is no
            // timeout; a timeout at the very start returns 0.
            if (r == LIBUSB_ERROR_TIMEOUT || total > 0)
                return total;
            return r;
        }
        total += r;
    }
    return total;
}

} // namespace

std::string DeviceText(const char* text, size_t length, size_t max)
{
    // Bytes 41 0A 42 00 43 hex become A?B: a control or non-ASCII byte turns into a question mark,
    // and a zero ends the text.
    std::string out;
    for (size_t i = 0; i < length && out.size() < max; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0)
            break;
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    return out;
}

std::string UpperCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

int writeInit_kz(_USBKZ* dev) { return WriteInit(dev, kPrinter); }
int writeInit_wy(_USBKZ* dev) { return WriteInit(dev, kDisplay); }
int write65535_kz(_USBKZ* dev, uint8_t* data, int length) { return Write65535(dev, kPrinter, data, length); }
int write65535_wy(_USBKZ* dev, uint8_t* data, int length) { return Write65535(dev, kDisplay, data, length); }
int writeForceStop_kz(_USBKZ* dev, int sent) { return WriteForceStop(dev, kPrinter, sent, LIBUSB_ERROR_TIMEOUT); }
int writeForceStop_wy(_USBKZ* dev, int sent) { return WriteForceStop(dev, kDisplay, sent, LIBUSB_ERROR_TIMEOUT); }

bool DeviceIdNamesCommandLanguage(const uint8_t* reply, int received)
{
    if (reply == nullptr || received < 2)
        return false;
    // The length is taken high byte first, and low byte first when that is too large: 80 00 hex
    // reads as 32768, then as 128. 1022 is the reply buffer of IsPRTClassFn less the two length
    // bytes.
    int length = (reply[0] << 8) | reply[1];
    if (length > 1022)
        length = reply[0] | (reply[1] << 8);
    if (length > 1022)
        length = 1022;
    // The stated length may exceed what came, and only received bytes may be read.
    length = std::min(length, received - 2);
    const std::string text(reinterpret_cast<const char*>(reply + 2), static_cast<size_t>(length));
    size_t at = text.find("CMD:");
    size_t from;
    if (at != std::string::npos) {
        from = at + 4;
    } else {
        at = text.find("COMMAND SET:");
        if (at == std::string::npos)
            return false;
        from = at + 12;
    }
    std::string value = text.substr(from);
    const size_t end = value.find(';');
    if (end != std::string::npos)
        value.resize(end);
    return value.find("LXC/RT") != std::string::npos;
}

// Asks a printer-class device for its id text and checks the command language in it. Needs an open
// handle whose interface 0 is not claimed, and leaves it open and unclaimed. Each of its two loops
// makes up to ten attempts with pauses, so a call can last many seconds.
bool IsPRTClassFn(libusb_device_handle* handle)
{
    if (handle == nullptr)
        return false;
    // A bound driver is detached (and bound again afterwards); a device
    // without one is asked at once.
    bool detached = false;
    bool free = false;
    for (int attempt = 0; attempt < 10 && !free; ++attempt) {
        if (attempt > 0)
            SleepMs(1000);
        const int active = libusb_kernel_driver_active(handle, 0);
        if (active == 0) {
            free = true;
        } else {
            const int r = libusb_detach_kernel_driver(handle, 0);
            if (r == 0)
                detached = free = true;
            else if (r == LIBUSB_ERROR_NOT_FOUND)
                free = true;
        }
    }
    if (!free)
        return false;
    auto reattach = [&]() {
        if (detached)
            libusb_attach_kernel_driver(handle, 0);
    };
    if (libusb_claim_interface(handle, 0) != 0) {
        reattach();
        return false;
    }
    uint8_t reply[1024];
    int received = 0;
    for (int attempt = 0; attempt < 10 && received <= 0; ++attempt) {
        if (attempt > 0)
            SleepMs(500);
        // 0xA1 is a class request to the interface, device to host; request 0 asks a printer for
        // its device id.
        received = libusb_control_transfer(handle, 0xA1, 0, 0, 0, reply, sizeof(reply), kProbeTimeout);
    }
    // Released before the driver is attached, because the kernel cannot bind an interface that is
    // still claimed.
    libusb_release_interface(handle, 0);
    const bool result = received > 0 && DeviceIdNamesCommandLanguage(reply, received);
    reattach();
    return result;
}

bool CUSBDevice::nvh_usb_lib_init()
{
    // Sets up libusb's default context, which the device listings here use through nullptr, so it
    // has to come first and nvh_usb_lib_exit last.
    if (libusb_init(nullptr) != 0) {
        LogMsg(0, "-- CUSBDevice::nvh_usb_lib_init() <FALSE> : Failed to initialize libusb");
        return false;
    }
    libusb_set_option(nullptr, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    return true;
}

void CUSBDevice::nvh_usb_lib_exit() { libusb_exit(nullptr); }

// Adds each accepted device that answers to devices, under the name nvh_usb_open looks for.
// Entries already in the map stay, and a second device of the same name is dropped. Devices that
// cannot be opened or named are left out without an error.
void CUSBDevice::nvh_usb_enum(std::map<std::string, int>& devices, const std::set<std::string>* held)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count < 0)
        return;
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_config_descriptor* config = nullptr;
        const int type = Accept(list[i], &descriptor, &config);
        if (type == 0)
            continue;
        libusb_free_config_descriptor(config);
        libusb_device_handle* h = nullptr;
        if (libusb_open(list[i], &h) != 0)
            continue;
        std::string serial;
        if (ProbeRepeatedly(h) && ReadSerial(h, descriptor, &serial)) {
            const std::string name = MakeName(descriptor, serial);
            // Names in held skip IsPRTClassFn, which would detach the driver and claim an
            // interface that may be in use.
            const bool ours = held != nullptr && held->count(name) != 0;
            if (type != USB_TYPE_PRT || ours || IsPRTClassFn(h))
                devices.emplace(name, type);
        }
        libusb_close(h);
    }
    libusb_free_device_list(list, 1);
}

// Looks for the device called name, claims its interface 0 and fills dev. The endpoints and flags
// in dev are written for each accepted candidate before its name is known, so they can be relied
// on only after PHR_SUCCESS, when dev->handle is set. No match gives PHR_PORT_POWER_OFF, or
// PHR_UNEXPECTED_SYSTEM_ERROR if some device could not be named.
uint32_t CUSBDevice::nvh_usb_open(std::string name, _USBKZ* dev)
{
    dev->outEndpoint2 = 0xFF;
    dev->inEndpoint2 = 0xFF;
    dev->fourEndpoints = 0;
    dev->printerClass = 0;
    dev->handle = nullptr;
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(nullptr, &list);
    if (count <= 0) {
        if (count == 0)
            libusb_free_device_list(list, 1);
        return PHR_PORT_POWER_OFF;
    }
    bool nameFailed = false;
    uint32_t result = PHR_PORT_POWER_OFF;
    for (ssize_t i = 0; i < count && dev->handle == nullptr && result == PHR_PORT_POWER_OFF; ++i) {
        libusb_device_descriptor descriptor{};
        libusb_config_descriptor* config = nullptr;
        const int type = Accept(list[i], &descriptor, &config);
        if (type == 0)
            continue;
        const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
        dev->interfaceNumber = alt.bInterfaceNumber;
        dev->fourEndpoints = alt.bNumEndpoints == 4 ? 1 : 0;
        dev->printerClass = type == USB_TYPE_PRT ? 1 : 0;
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
            const bool bulk = (ep.bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_BULK;
            // The first two endpoints in descriptor order belong to the printer part, the next two
            // to the display part. An interrupt endpoint can serve as input in the first pair
            // only.
            if (e < 2) {
                if ((bulk && in) || ep.bmAttributes == LIBUSB_TRANSFER_TYPE_INTERRUPT)
                    dev->inEndpoint = ep.bEndpointAddress;
                else if (bulk && !in)
                    dev->outEndpoint = ep.bEndpointAddress;
            } else if (bulk) {
                (in ? dev->inEndpoint2 : dev->outEndpoint2) = ep.bEndpointAddress;
            }
        }
        libusb_free_config_descriptor(config);
        // Each open puts these back to 5 s, so a caller's own timeouts have to be set afterwards.
        dev->readTimeout = 5000;
        dev->writeTimeout = 5000;
        libusb_device_handle* h = nullptr;
        if (libusb_open(list[i], &h) != 0)
            continue;
        if (!ProbeRepeatedly(h)) {
            libusb_close(h);
            nameFailed = true;
            continue;
        }
        std::string serial;
        if (!ReadSerial(h, descriptor, &serial)) {
            libusb_close(h);
            SleepMs(500);
            h = nullptr;
            if (libusb_open(list[i], &h) != 0)
                continue;
            if (!Probe(h) || !ReadSerial(h, descriptor, &serial)) {
                libusb_close(h);
                nameFailed = true;
                continue;
            }
        }
        const std::string found = MakeName(descriptor, serial);
        if (found != name) {
            libusb_close(h);
            continue;
        }
        if (!Detach(h)) {
            libusb_close(h);
            LogMsg(2, "-- CUSBDevice::nvh_usb_open(%s) <PHR_UNEXPECTED_SYSTEM_ERROR> : Unable to detach kernel driver.",
                   name.c_str());
            result = PHR_UNEXPECTED_SYSTEM_ERROR;
            break;
        }
        if (libusb_claim_interface(h, 0) != 0) {
            libusb_attach_kernel_driver(h, 0);
            libusb_close(h);
            LogMsg(2, "-- CUSBDevice::nvh_usb_open(%s) <PHR_UNEXPECTED_SYSTEM_ERROR> : Unable to claim interface.",
                   name.c_str());
            result = PHR_UNEXPECTED_SYSTEM_ERROR;
            break;
        }
        // The handle has to be in dev before the device word is read, since nvh_usb_ctl_rev
        // answers an error without one. If that read fails, the open still succeeds, with the
        // count query off.
        dev->handle = h;
        dev->name = name;
        dev->countQuery = 0;
        uint8_t word[2] = {0, 0};
        if (nvh_usb_ctl_rev(dev, REQ_DEVICE_WORD, word, 2) == 2) {
            dev->deviceWord = static_cast<uint16_t>(word[0] | (word[1] << 8));
            const uint16_t kind = Kind(dev);
            if (kind == 0x04 || kind == 0x24) {
                libusb_clear_halt(h, dev->fourEndpoints ? dev->outEndpoint2 : 0x01);
                dev->countQuery = 1;
            }
        }
        result = PHR_SUCCESS;
    }
    libusb_free_device_list(list, 1);
    if (result != PHR_PORT_POWER_OFF)
        return result;
    dev->handle = nullptr;
    if (nameFailed) {
        LogMsg(2, "-- CUSBDevice::nvh_usb_open() <PHR_UNEXPECTED_SYSTEM_ERROR> : "
                  "libusb_get_string_descriptor_ascii Function Failed.");
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    return PHR_PORT_POWER_OFF;
}

int CUSBDevice::nvh_usb_close(_USBKZ* dev)
{
    if (dev == nullptr || dev->handle == nullptr)
        return 0;
    // Stalls are cleared while the interface is still claimed; then release, driver and close
    // follow in that order. The null handle at the end makes a second call return 0.
    libusb_clear_halt(dev->handle, dev->outEndpoint);
    libusb_clear_halt(dev->handle, dev->inEndpoint);
    if (dev->fourEndpoints) {
        libusb_clear_halt(dev->handle, dev->outEndpoint2);
        libusb_clear_halt(dev->handle, dev->inEndpoint2);
    }
    libusb_release_interface(dev->handle, 0);
    libusb_attach_kernel_driver(dev->handle, 0);
    libusb_close(dev->handle);
    dev->handle = nullptr;
    return 1;
}

int CUSBDevice::nvh_usb_ctl_send(_USBKZ* dev, int request, uint16_t value, int length)
{
    if (dev == nullptr || dev->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    // 0x41 is a vendor request to the interface, host to device. It has no data buffer: value is
    // all it carries.
    return libusb_control_transfer(dev->handle, 0x41, static_cast<uint8_t>(request & 0xFF), value,
                                   static_cast<uint16_t>(dev->interfaceNumber), nullptr,
                                   static_cast<uint16_t>(length), dev->writeTimeout);
}

int CUSBDevice::nvh_usb_ctl_rev(_USBKZ* dev, int request, void* buffer, int length)
{
    if (dev == nullptr || dev->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    // Zero bytes count as a failure like an error, and the request is repeated once. A positive
    // but short answer is returned as it is, so callers compare it with the length they need.
    const int first = ControlIn(dev, request, buffer, length);
    if (first > 0)
        return first;
    SleepMs(2);
    const int second = ControlIn(dev, request, buffer, length);
    if (second <= 0)
        SleepMs(2);
    return second;
}

// Reads from the first input endpoint until length bytes are in, a transfer fails or the device
// sends nothing. May return fewer bytes than asked, 0 included.
int CUSBDevice::nvh_bulk_read(_USBKZ* dev, uint8_t* buffer, int length)
{
    if (dev == nullptr || dev->handle == nullptr)
        return LIBUSB_ERROR_NO_DEVICE;
    int total = 0;
    int empty = 0;
    while (total < length) {
        int transferred = 0;
        const int r = libusb_bulk_transfer(dev->handle, dev->inEndpoint, buffer + total, length - total,
                                           &transferred, dev->readTimeout);
        if (r < 0) {
            // What the failed transfer moved is part of the answer.
            total += transferred;
            // The clear lets the next read start after a stall; its error is reported only if
            // nothing was read, so a plain timeout gives 0 when the clear succeeds.
            const int clear = libusb_clear_halt(dev->handle, dev->inEndpoint);
            return clear == 0 || total > 0 ? total : clear;
        }
        // Kind 0x00 stops at the first empty transfer, others at the third in a row; data starts
        // the count again.
        if (transferred > 0) {
            total += transferred;
            empty = 0;
        } else if (Kind(dev) == 0x00 || ++empty >= 3) {
            break;
        }
    }
    return total;
}

int CUSBDevice::nvh_bulk_write_kz(_USBKZ* dev, uint8_t* data, int length)
{
    return BulkWrite(dev, kPrinter, data, length);
}

int CUSBDevice::nvh_bulk_write_wy(_USBKZ* dev, uint8_t* data, int length)
{
    return BulkWrite(dev, kDisplay, data, length);
}

} // namespace KZUSB
