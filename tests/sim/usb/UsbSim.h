// The USB test bed: emulated USB printers and displays that the real libusb
// drives, in this process or in a child process, through the usbfs device
// nodes that umockdev emulates.
//
// How it works. umockdev (a preloaded library plus a test-bed directory
// named by $UMOCKDEV_DIR) gives a process a sysfs tree, udev data, uevents
// and /dev/bus/usb nodes of its own. Every process that touches the emulated
// bus must run under the preload: the test process (so that plugging and
// unplugging send uevents) and any child it starts (the environment carries
// LD_PRELOAD and UMOCKDEV_DIR down). Each emulated device has a usbfs node
// whose ioctls (claim, release, kernel-driver queries, URB submit, reap,
// discard, clear halt, ...) are answered by the device model below, on
// umockdev's worker thread in the test process. Nothing in the product knows
// about any of this: it calls libusb as on a real machine.
//
// Use in a test:
//
//   // The program must run under the preload: build it with
//   // veltra_add_usb_gtest(...) (its main re-executes itself under the
//   // preload), or call EnsurePreload(argc, argv) first in a main of its own.
//   sim::usb::UsbBus bus;                       // one per test, at most one at a time
//   sim::usb::UsbDevice& printer = bus.Plug(sim::usb::DeviceConfig::VendorPrinter("ab12"));
//   ... libusb (in this process or a child) enumerates, opens, claims, transfers ...
//   EXPECT_EQ(printer.VendorSetups(), (std::vector<std::string>{"C1 00 0000 0000 0002"}));
//   EXPECT_EQ(printer.Received(sim::usb::Part::Printer), expected);
//   bus.Unplug(printer);                        // in-flight transfers fail with NO_DEVICE
//   sim::usb::UsbDevice& again = bus.Replug(printer);   // same identity, new device number
//
// Children (an end-to-end test with the real daemon): start them after the
// bus exists; they inherit the preload and the test-bed directory. Stop them
// before the bus is destroyed: a process whose device model is gone is
// ended by the preload at its next ioctl on the device.
//
// The device model. One DeviceConfig describes the device: descriptors
// (vendor, product, strings, interface class, endpoints), the kernel driver
// bound at plug-in, the IEEE 1284 device id of a printer-class device and the
// device word of the vendor protocol. The device is split in two parts that
// the vendor protocol addresses separately: the printer part (the first two
// endpoints; requests 1, 2, 17, 18) and the display part (the third and
// fourth endpoints; requests 3, 4, 19, 20). Requests 0 (device word) and 127
// (reset) are common. The model answers:
//   - standard requests: GET_DESCRIPTOR (device, configuration, strings with
//     language 0x0409), GET_STATUS, GET_CONFIGURATION; class request
//     GET_DEVICE_ID (0xA1/0) with the device id and its big-endian length;
//   - vendor requests (bmRequestType 0xC1/0x41, any wIndex): the device word
//     (0), the status words (1, 3) with bit 1 set while the forced
//     flow-control mode is on, the flow-control mode (2, 4; wValue 2 turns the
//     forced mode on when bit 1 of the device word is set), the block
//     announcement (17, 19) and the count accepted of the last announced
//     block (18, 20), reset (127). Any other request stalls;
//   - rules set by the test (OnControl) come first: fixed data, a stall, or
//     no answer at all (the transfer times out), once, n times or always.
// Bulk OUT bytes of a part are "accepted" unless an announced block has an
// accept limit (AcceptNextBlocks): bytes past the limit are dropped, as a
// device that took fewer bytes than were sent, and request 18/20 reports the
// limit. Accepted bytes go to the attached sim::DeviceModel (tests/sim/
// DeviceModel.h) when there is one, and are recorded (Received) unless the
// configuration turns recording off. What the model sends back, and what the
// test queues (QueueIn), is served on the part's IN endpoint.
//
// Kernel behaviour copied (what libusb relies on): a URB completes when its
// buffer is full or the device ends the transfer (the end of a queued chunk,
// a zero-length packet); an IN endpoint with nothing queued NAKs (the URB
// stays pending until libusb discards it at its time-out) or, when set to
// idle with zero-length packets, answers each URB with none; a discarded URB
// completes with -ECONNRESET and the bytes it moved so far; a stalled
// endpoint fails its URBs with -EPIPE until the host clears the halt; an
// unplug fails every pending URB with -ESHUTDOWN and every later ioctl with
// ENODEV; claims belong to one open file (one libusb handle) and end when it
// is closed, a second claim of a claimed interface is EBUSY, GETDRIVER names
// "usbfs" while the interface is claimed, disconnecting a kernel driver that
// is not bound is ENODATA, connecting one binds the configured driver (or
// answers 0 when there is none); a bulk or interface-directed class request on an interface
// that is not claimed claims it implicitly, or fails with EBUSY while a
// kernel driver holds it; a bulk URB on an interrupt endpoint is accepted.
//
// Bounded waits: the Wait* functions take a time-out in milliseconds and
// sleep on a condition variable (woken by every change, and every 20 ms for
// a closed file, see below). libusb's own waits do not spin
// either: each device node is a FIFO that the model keeps full while nothing
// can be reaped and empties when a URB completes, so libusb's poll() wakes
// exactly when there is something to reap.
//
// After an unplug the node does not report POLLERR/POLLHUP as a real usbfs
// node does: libusb learns of the unplug from the failed URBs and the
// "remove" uevent.
//
// umockdev does not report a closed file: the model notices it at the next
// request on the device and whenever a test waits or asks about files.
//
// Order: make the bus before libusb is initialised (or a child started) and
// destroy it after libusb_exit (or the child's end), handles closed first.
//
// Limits: about 1 ms per transfer (every ioctl crosses a socket); no
// isochronous transfers, no streams, one configuration in use; a process
// under the preload must keep fewer than about 50 /dev files open;
// libusb must be linked dynamically and reach the C library normally (the
// preload only sees calls that go through it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "DeviceModel.h"

struct libusb_context;
struct libusb_device_handle;

namespace sim::usb {

// ---------------------------------------------------------------- preload

// Whether this process runs under the umockdev preload.
bool PreloadActive();
// Returns at once when the preload is active; otherwise re-executes this
// program (same arguments and environment) with the preload (behind a
// sanitizer runtime, which must come first) in LD_PRELOAD. Exits with 1 when
// that fails. Call it first in main, before any thread is started.
void EnsurePreload(int argc, char** argv);

// ---------------------------------------------------------------- configuration

enum class TransferType : uint8_t { Bulk = 2, Interrupt = 3 };

struct Endpoint {
    uint8_t address = 0;  // bit 7 set: IN
    TransferType type = TransferType::Bulk;
    uint16_t maxPacket = 512;
    uint8_t interval = 0;  // interrupt endpoints
};

// The two parts of a device that the vendor protocol addresses.
enum class Part { Printer, Display };

struct DeviceConfig {
    uint16_t vendor = 0x5E1D;
    uint16_t product = 0x0202;
    uint16_t bcdDevice = 0x0100;
    std::string manufacturer = "NORVA";  // empty: no string
    std::string productName = "KZ Printer";
    // nullopt: the device has no serial number (iSerialNumber 0). Strings
    // are taken byte by byte as Latin-1 (at most 126 characters).
    std::optional<std::string> serial = std::string("SIM0001");

    uint8_t interfaceNumber = 0;
    uint8_t interfaceClass = 0xFF;  // 0xFF vendor class, 7 printer class
    uint8_t interfaceSubClass = 0;
    uint8_t interfaceProtocol = 0;
    // In order: the printer part's two, then the display part's two.
    std::vector<Endpoint> endpoints;
    // Shapes that acceptance rules reject: more configurations, interfaces
    // (the extra ones have no endpoints) or alternate settings (the extra
    // ones repeat the endpoints).
    uint8_t configurations = 1;
    uint8_t interfaces = 1;
    uint8_t altSettings = 1;

    // The kernel driver bound to the interface at plug-in and bound again by
    // an attach request; empty: none.
    std::string kernelDriver;
    // IEEE 1284 device id text, answered with its two length bytes
    // (big-endian, counting themselves) to GET_DEVICE_ID; rawDeviceId, when
    // set, is answered as it stands instead. Both empty: the request stalls.
    std::string deviceId;
    std::vector<uint8_t> rawDeviceId;

    // The answer to vendor request 0. Bit 1: the forced flow-control mode is
    // supported; bits 2-6: the device kind.
    uint16_t deviceWord = 0x0006;
    // Whether a forced-mode request shows in bit 1 of the status word (a
    // device that ignores it keeps bit 1 clear).
    bool confirmsForcedMode = true;
    // Whether accepted bytes are kept for Received (off for throughput runs).
    bool recordData = true;

    // Descriptors as they stand instead of the ones built from the fields
    // (the device descriptor, then the configuration descriptor(s)).
    std::vector<uint8_t> rawDescriptors;

    // A vendor-class printer (product 0x0202): bulk OUT 0x01, bulk IN 0x82
    // (interrupt IN 0x82 when interruptIn).
    static DeviceConfig VendorPrinter(const std::string& serial, bool interruptIn = false);
    // A vendor-class printer with a line display: OUT 0x01, IN 0x82 for the
    // printer, OUT 0x03, IN 0x84 for the display.
    static DeviceConfig VendorPrinterWithDisplay(const std::string& serial, bool interruptIn = false);
    // A printer-class printer (interface class 7, product 0x0E05 unless
    // given) with the printer driver bound and the device id given.
    static DeviceConfig ClassPrinter(const std::string& serial, const std::string& deviceId,
                                     uint16_t product = 0x0E05);
};

// ---------------------------------------------------------------- request log

struct Setup {
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    // "C1 01 0000 0000 0002": bmRequestType, bRequest, wValue, wIndex,
    // wLength in hexadecimal.
    std::string ToString() const;
    bool operator==(const Setup& o) const
    {
        return requestType == o.requestType && request == o.request && value == o.value && index == o.index &&
               length == o.length;
    }
};

// One request the device saw. Transfers are logged when they complete (with
// their status) or when their submission is refused (with its error),
// everything else when it is asked.
struct Request {
    enum class Kind {
        Open,              // a file opened the node (a libusb handle)
        Close,             // that file was closed
        Claim,             // interface
        Release,           // interface
        GetDriver,         // interface
        Detach,            // interface (USBDEVFS_DISCONNECT)
        Attach,            // interface (USBDEVFS_CONNECT)
        DetachAndClaim,    // interface
        ClearHalt,         // endpoint
        SetConfiguration,  // value
        SetInterface,      // interface, value = alternate setting
        Reset,
        Control,           // setup, data, actual, status
        Bulk,              // endpoint, length, actual, status
        Interrupt,         // endpoint, length, actual, status
        Discard,           // endpoint of the URB the host cancelled
        Unknown,           // ioctl = the request number; answered ENOTTY
    };
    Kind kind = Kind::Unknown;
    int file = 0;            // which open file (1, 2, ... in order of opening)
    uint8_t endpoint = 0;
    unsigned interface = 0;
    int value = 0;
    Setup setup;
    uint32_t length = 0;     // bytes asked (data stage of a control transfer)
    uint32_t actual = 0;     // bytes moved
    int status = 0;          // 0, or the negative errno the ioctl or URB ended with
    std::vector<uint8_t> data;  // control transfers: the data stage, either direction
    unsigned long ioctl = 0;
    std::string ToString() const;
};

// ---------------------------------------------------------------- control rules

struct ControlMatch {
    int requestType = -1;  // -1: any
    int request = -1;
    int value = -1;
    int index = -1;
};

struct ControlReply {
    enum class Kind { Data, Stall, NoAnswer };
    Kind kind = Kind::Data;
    std::vector<uint8_t> data;  // IN: the answer (cut to wLength); OUT: ignored
    static ControlReply With(std::vector<uint8_t> bytes) { return {Kind::Data, std::move(bytes)}; }
    static ControlReply Stall() { return {Kind::Stall, {}}; }
    // The device never completes the request: the host's transfer times out.
    static ControlReply NoAnswer() { return {Kind::NoAnswer, {}}; }
};

// What an IN endpoint does while nothing is queued for it.
enum class InIdle { Nak, ZeroLengthPacket };

class UsbBus;

// ---------------------------------------------------------------- device

// One plugged-in device (one plug-in: a re-plug is a new UsbDevice). Owned
// by the bus; stays valid (and answers files still open on it) until the bus
// is destroyed. Every function is safe from any thread.
class UsbDevice {
public:
    ~UsbDevice();
    UsbDevice(const UsbDevice&) = delete;
    UsbDevice& operator=(const UsbDevice&) = delete;

    const DeviceConfig& Config() const;
    int BusNumber() const;
    int DeviceNumber() const;
    std::string DevNode() const;   // "/dev/bus/usb/001/002"
    std::string SysPath() const;   // "/sys/devices/..."
    bool Plugged() const;
    uint8_t OutEndpoint(Part part) const;  // 0 when the part has none
    uint8_t InEndpoint(Part part) const;

    // Vendor protocol.
    void SetStatus(Part part, uint16_t status);  // bit 1 is ORed in while forced
    uint16_t Status(Part part) const;            // as the host would read it
    void SetDeviceWord(uint16_t word);
    bool ForcedMode(Part part) const;
    // Accept limits for the next announced blocks of the part, in order: the
    // device keeps only that many bytes of the block and reports that count.
    void AcceptNextBlocks(Part part, std::vector<uint16_t> limits);

    // Control rules, newest first; times < 0: for ever.
    void OnControl(const ControlMatch& match, const ControlReply& reply, int times = -1);
    void ClearControlRules();

    // IN endpoints. A chunk ends the host's transfer unless endsTransfer is
    // false (the device sent full packets and goes on later).
    void QueueIn(uint8_t endpoint, std::vector<uint8_t> bytes, bool endsTransfer = true);
    void QueueZeroLengthPacket(uint8_t endpoint);
    void QueueStall(uint8_t endpoint);  // the transfer that gets here stalls
    void SetInIdle(uint8_t endpoint, InIdle idle);
    // OUT endpoints: how many more bytes the device takes before it NAKs
    // (nullopt: no limit, the default; 0: it takes nothing).
    void SetOutCredit(uint8_t endpoint, std::optional<size_t> bytes);
    void AddOutCredit(uint8_t endpoint, size_t bytes);
    // Halts an endpoint now: its pending URBs fail with -EPIPE, and new ones
    // until the host clears the halt.
    void Stall(uint8_t endpoint);
    bool Halted(uint8_t endpoint) const;

    // The data path of a part. The model receives the accepted bytes and may
    // send to the host at any time; nullptr detaches it (do so before the
    // model is destroyed).
    void AttachModel(Part part, DeviceModel* model);
    std::vector<uint8_t> Received(Part part) const;
    void ClearReceived(Part part);
    uint64_t OutBytes(uint8_t endpoint) const;  // taken off the bus, dropped ones included

    // Kernel driver and files.
    bool DriverBound() const;
    bool Claimed() const;
    int OpenFiles() const;
    size_t InFlight(uint8_t endpoint) const;  // pending URBs (0: any endpoint)
    uint64_t Ioctls() const;                  // every request, reaps included

    // The request log.
    std::vector<Request> Log() const;
    std::vector<Request> Log(Request::Kind kind) const;
    std::vector<std::string> ControlSetups() const;  // every control transfer
    std::vector<std::string> VendorSetups() const;   // vendor and class ones only
    void ClearLog();
    std::string Dump() const;  // the log, one request a line

    // Waits up to timeoutMs until condition holds; it is evaluated again
    // after every change of the device (a request, a completion, an unplug).
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs) const;
    bool WaitForInFlight(uint8_t endpoint, size_t count, int timeoutMs) const;
    bool WaitForReceived(Part part, size_t bytes, int timeoutMs) const;
    bool WaitForRequest(Request::Kind kind, int timeoutMs) const;

    struct Impl;

private:
    friend class UsbBus;
    explicit UsbDevice(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// ---------------------------------------------------------------- bus

// The emulated bus 1 with its root hub (1d6b:0002, device 1). At most one
// exists at a time in a process; the process must run under the preload.
class UsbBus {
public:
    UsbBus();   // throws std::runtime_error when the test bed cannot be made
    ~UsbBus();  // unplugs what is plugged in and removes the test bed
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs a new device in (next device number, next free port) and sends
    // the "add" uevent once its node answers.
    UsbDevice& Plug(const DeviceConfig& config);
    // Fails the pending URBs (-ESHUTDOWN), sends "remove", removes it.
    void Unplug(UsbDevice& device);
    // Unplugs (when plugged) and plugs the same physical device in again at
    // the same port under a new device number: with the same identity, or
    // with the one given (a device that restarted as another product). The
    // attached models move to the new device.
    UsbDevice& Replug(UsbDevice& device);
    UsbDevice& Replug(UsbDevice& device, const DeviceConfig& identity);

    // The test-bed directory ($UMOCKDEV_DIR).
    std::string Root() const;
    // The entries a child process needs (LD_PRELOAD, UMOCKDEV_DIR); children
    // started with this process's environment have them already.
    std::vector<std::string> Environment() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// ---------------------------------------------------------------- helpers

// A device model that answers byte sequences: each time what the host sent
// ends with a trigger, the reply is sent. Everything received is kept.
class ReplyModel : public DeviceModel {
public:
    void On(std::vector<uint8_t> trigger, std::vector<uint8_t> reply);
    void Attach(DeviceLink* link) override;
    void FromHost(const uint8_t* data, size_t len) override;
    std::vector<uint8_t> Received() const;

private:
    mutable std::mutex m_mutex;
    DeviceLink* m_link = nullptr;
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> m_rules;
    std::vector<uint8_t> m_received;
};

// A plain libusb handle on an emulated device, in a libusb context of its
// own: for measuring the test bed itself. The device is opened, its kernel
// driver detached and its interface claimed.
class PlainHandle {
public:
    explicit PlainHandle(const UsbDevice& device);
    ~PlainHandle();
    PlainHandle(const PlainHandle&) = delete;
    PlainHandle& operator=(const PlainHandle&) = delete;
    // 0 when the handle is usable, else the libusb error that stopped it.
    int Error() const { return m_error; }
    libusb_device_handle* Handle() const { return m_handle; }
    // One bulk transfer: libusb's result; transferred receives the count.
    int Bulk(uint8_t endpoint, uint8_t* data, int length, int* transferred, unsigned timeoutMs);

private:
    libusb_context* m_context = nullptr;
    libusb_device_handle* m_handle = nullptr;
    unsigned m_interface = 0;
    int m_error = 0;
};

// The model's own bulk OUT rate under the emulation: writes total bytes in
// transfers of chunk bytes to the printer OUT endpoint with a PlainHandle.
// Bytes per second, or a negative libusb error.
double BulkWriteRate(const UsbDevice& device, size_t chunk, size_t total);

}  // namespace sim::usb
