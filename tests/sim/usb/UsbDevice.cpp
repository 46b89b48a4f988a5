// The device model: answers the usbfs requests of the emulated node.
#include <errno.h>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "Descriptors.h"
#include "UsbDeviceImpl.h"

namespace sim::usb {

namespace {

// The last flag promises that finished URBs can be reaped after a disconnect; OnIoctl and Reap
// keep that promise.
constexpr uint32_t kCapabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                   USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
constexpr long kSpeedHigh = 3;  // enum usb_device_speed: USB_SPEED_HIGH

// Vendor requests.
enum : uint8_t {
    kDeviceWord = 0,
    kPrinterStatus = 1,
    kPrinterFlow = 2,
    kDisplayStatus = 3,
    kDisplayFlow = 4,
    // An announce opens a block and zeroes its byte count; the accepted request reads that count
    // back.
    kPrinterAnnounce = 17,
    kPrinterAccepted = 18,
    kDisplayAnnounce = 19,
    kDisplayAccepted = 20,
    kReset = 127,
};

std::vector<uint8_t> Word(uint16_t w)
{
    return {static_cast<uint8_t>(w & 0xFF), static_cast<uint8_t>(w >> 8)};
}

// A resolved piece of client memory, or null (error set to EFAULT).
GRef<UMockdevIoctlData> Resolve(UMockdevIoctlData* parent, size_t offset, size_t size)
{
    // The error's text is dropped, as callers only test for null and answer EFAULT themselves.
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(parent, offset, size, &error);
    if (error != nullptr)
        g_error_free(error);
    return GRef<UMockdevIoctlData>(data);
}

// The ioctl's argument as a T in resolved client memory (held by holder),
// or null.
template <class T>
T* Argument(UMockdevIoctlData* arg, GRef<UMockdevIoctlData>& holder)
{
    // The returned pointer points into the holder's data, so the holder must live as long as the
    // pointer is used.
    holder = Resolve(arg, 0, sizeof(T));
    return holder ? reinterpret_cast<T*>(holder->data) : nullptr;
}

bool Matches(const ControlMatch& m, const Setup& s)
{
    // A negative field in the match accepts any value.
    return (m.requestType < 0 || m.requestType == s.requestType) && (m.request < 0 || m.request == s.request) &&
           (m.value < 0 || m.value == s.value) && (m.index < 0 || m.index == s.index);
}

const char* KindName(Request::Kind kind)
{
    switch (kind) {
    case Request::Kind::Open: return "Open";
    case Request::Kind::Close: return "Close";
    case Request::Kind::Claim: return "Claim";
    case Request::Kind::Release: return "Release";
    case Request::Kind::GetDriver: return "GetDriver";
    case Request::Kind::Detach: return "Detach";
    case Request::Kind::Attach: return "Attach";
    case Request::Kind::DetachAndClaim: return "DetachAndClaim";
    case Request::Kind::ClearHalt: return "ClearHalt";
    case Request::Kind::SetConfiguration: return "SetConfiguration";
    case Request::Kind::SetInterface: return "SetInterface";
    case Request::Kind::Reset: return "Reset";
    case Request::Kind::Control: return "Control";
    case Request::Kind::Bulk: return "Bulk";
    case Request::Kind::Interrupt: return "Interrupt";
    case Request::Kind::Discard: return "Discard";
    case Request::Kind::Unknown: return "Unknown";
    }
    return "?";
}

}  // namespace

void GObjectUnref::operator()(void* object) const
{
    if (object != nullptr)
        g_object_unref(object);
}

std::string Request::ToString() const
{
    char text[160];
    switch (kind) {
    case Kind::Control:
        std::snprintf(text, sizeof(text), "file %d Control %s actual %u status %d", file, setup.ToString().c_str(),
                      actual, status);
        break;
    case Kind::Bulk:
    case Kind::Interrupt:
    case Kind::Discard:
        std::snprintf(text, sizeof(text), "file %d %s ep %02X length %u actual %u status %d", file, KindName(kind),
                      endpoint, length, actual, status);
        break;
    case Kind::ClearHalt:
        std::snprintf(text, sizeof(text), "file %d ClearHalt ep %02X status %d", file, endpoint, status);
        break;
    case Kind::Unknown:
        std::snprintf(text, sizeof(text), "file %d Unknown ioctl %08lX", file, ioctl);
        break;
    default:
        std::snprintf(text, sizeof(text), "file %d %s interface %u value %d status %d", file, KindName(kind),
                      interface, value, status);
    }
    return text;
}

// ---------------------------------------------------------------- Impl

UsbDevice::Impl::Urb::~Urb()
{
    // Both can be null: Submit drops a half-built Urb when its buffer cannot be resolved, and a
    // transfer of length 0 has no buffer.
    if (buffer != nullptr)
        g_object_unref(buffer);
    if (urb != nullptr)
        g_object_unref(urb);
}

UsbDevice::Impl::Impl(const DeviceConfig& c, int bus, int device, int p)
    : config(c), descriptors(BuildDescriptors(c)), busNumber(bus), deviceNumber(device), port(p)
{
    char node[64];
    std::snprintf(node, sizeof(node), "/dev/bus/usb/%03d/%03d", bus, device);
    devNode = node;
    sysPath = "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-" +
              std::to_string(p);
    // Keyed by interface number: number 2 with two interfaces gives keys 2 and 3. Only the first
    // starts with the kernel driver bound, and claimedBy 0 means no claim.
    for (uint8_t i = 0; i < config.interfaces; ++i)
        interfaces[config.interfaceNumber + i] = Interface{i == 0 && !config.kernelDriver.empty(), 0};
    for (size_t i = 0; i < config.endpoints.size(); ++i) {
        EndpointState& ep = endpoints[config.endpoints[i].address];
        ep.desc = config.endpoints[i];
        // The position decides, not the address: entries 0 and 1 are the printer, the rest the
        // display. PartEndpoint uses the same split.
        ep.part = i < 2 ? Part::Printer : Part::Display;
    }
    parts[0].link = std::make_unique<PartLink>(this, Part::Printer);
    parts[1].link = std::make_unique<PartLink>(this, Part::Display);
}

UsbDevice::Impl::~Impl()
{
    // The handler's callbacks carry a plain pointer to this object, so they are disconnected
    // before anything else goes.
    if (handler != nullptr) {
        g_signal_handlers_disconnect_by_data(handler, this);
        g_object_unref(handler);
    }
    // Gives back the reference FileOf took for each client still listed.
    for (auto& f : files)
        g_object_unref(f.first);
    if (fifo >= 0)
        close(fifo);
    if (!nodePath.empty())
        unlink(nodePath.c_str());
}

// On false errno still tells the cause, which Plug puts into its message.
bool UsbDevice::Impl::MakeNode(const std::string& root)
{
    nodePath = root + devNode;
    if (mkfifo(nodePath.c_str(), 0666) != 0)
        return false;
    // Opened for both directions, so the open needs no peer. Non-blocking, because UpdateNode
    // reads and writes until the call would block.
    fifo = open(nodePath.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0)
        return false;
    // No URB is finished yet, so this fills the FIFO and a poll for POLLOUT waits.
    std::lock_guard<std::mutex> lock(mutex);
    UpdateNode();
    return true;
}

// The node is a FIFO: libusb polls it for POLLOUT, which a FIFO gives while
// it has room. Kept full while no file has a URB to reap, empty otherwise.
void UsbDevice::Impl::UpdateNode()
{
    if (fifo < 0)
        return;
    // One FIFO serves every open file, so a finished URB of one file makes the node writable for
    // all of them; a file with nothing to reap then gets EAGAIN.
    bool reapable = false;
    for (auto& f : files)
        reapable = reapable || !f.second.done.empty();
    static const char kFill[4096] = {};
    char drain[4096];
    // Both loops end when the non-blocking call fails: the read on an empty FIFO, the write on a
    // full one.
    if (reapable) {
        while (read(fifo, drain, sizeof(drain)) > 0) {
        }
    } else {
        while (write(fifo, kFill, sizeof(kFill)) > 0) {
        }
    }
}

// Finds the client's entry or makes one and logs the Open. Either the connect signal or the first
// request may bring a client here. The mutex must be held.
UsbDevice::Impl::File& UsbDevice::Impl::FileOf(UMockdevIoctlClient* client)
{
    auto it = files.find(client);
    if (it != files.end())
        return it->second;
    // The client's address is the key of the map; the reference keeps it from being reused by
    // another client until Closed drops it.
    g_object_ref(client);
    File& file = files[client];
    file.number = nextFile++;
    Request r;
    r.kind = Request::Kind::Open;
    r.file = file.number;
    Log(r);
    return file;
}

// The counter lets WaitFor notice a change that came while it was not waiting, which a
// notification alone would lose. Called with the mutex held.
void UsbDevice::Impl::Changed()
{
    ++changes;
    changed.notify_all();
}

void UsbDevice::Impl::Log(Request record)
{
    log.push_back(std::move(record));
    Changed();
}

void UsbDevice::Impl::OnConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* d = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> lock(d->mutex);
    d->FileOf(client);
}

void UsbDevice::Impl::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* d = static_cast<Impl*>(self);
    std::lock_guard<std::mutex> lock(d->mutex);
    // Prune may have removed the client already, in which case there is nothing left to do.
    auto it = d->files.find(client);
    if (it != d->files.end())
        d->Closed(it);
}

// As the kernel does when a file is closed: its URBs are killed and its
// claims released.
void UsbDevice::Impl::Closed(std::map<UMockdevIoctlClient*, File>::iterator it)
{
    // Copied because erasing the entry below invalidates the iterator, while the client is still
    // to be released and the number logged.
    UMockdevIoctlClient* client = it->first;
    const int number = it->second.number;
    // These URBs leave without Complete, so the log shows no record of them. Finished but unreaped
    // ones go with the file's entry.
    pending.remove_if([&](const std::unique_ptr<Urb>& u) { return u->client == client; });
    for (auto& i : interfaces)
        if (i.second.claimedBy == number)
            i.second.claimedBy = 0;
    files.erase(it);
    g_object_unref(client);
    Request r;
    r.kind = Request::Kind::Close;
    r.file = number;
    Log(r);
    // The FIFO may have been empty only for this file's finished URBs, and then has to be filled
    // again.
    UpdateNode();
}

// umockdev notices a closed file (the client is no longer connected) but
// tells nobody: closed files are looked for at every request and whenever
// the test asks about files.
void UsbDevice::Impl::Prune()
{
    for (auto it = files.begin(); it != files.end();) {
        // Taken first, since Closed erases the current entry; erasing from a map leaves other
        // iterators valid.
        auto next = std::next(it);
        if (!umockdev_ioctl_client_get_connected(it->first))
            Closed(it);
        it = next;
    }
}

// Entry point of each ioctl: the request is handled under the mutex, the models then get their
// data without it, and only then is the client answered.
gboolean UsbDevice::Impl::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self)
{
    auto* d = static_cast<Impl*>(self);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        ++d->ioctls;
        d->Prune();
        File& file = d->FileOf(client);
        // After an unplug only reaping and discarding go on, so that a client can collect the URBs
        // the unplug ended. Other requests get ENODEV.
        const bool reaping = request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB ||
                             request == USBDEVFS_DISCARDURB;
        result = d->plugged || reaping ? d->Handle(client, file, request, arg) : -ENODEV;
        d->Changed();
    }
    // Runs unlocked because a model may answer from inside FromHost, and SendToHost takes the
    // mutex. A reply made there is queued before the client's ioctl returns.
    d->Deliver();
    // Handle returns errors as negative errno values; the client gets -1 and the positive number
    // as errno. -EPIPE thus becomes -1 with EPIPE.
    if (result < 0)
        umockdev_ioctl_client_complete(client, -1, static_cast<int>(-result));
    else
        umockdev_ioctl_client_complete(client, result, 0);
    return TRUE;
}

// Runs with the mutex held and returns the ioctl's result or a negative errno. Requests whose
// argument cannot be read return EFAULT before anything is logged.
long UsbDevice::Impl::Handle(UMockdevIoctlClient* client, File& file, unsigned long request, UMockdevIoctlData* arg)
{
    Request r;
    r.file = file.number;
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        GRef<UMockdevIoctlData> data;
        uint32_t* caps = Argument<uint32_t>(arg, data);
        if (caps == nullptr)
            return -EFAULT;
        *caps = kCapabilities;
        return 0;
    }
    case USBDEVFS_GET_SPEED:
        // The speed is the ioctl's result itself, not something written to the argument.
        return kSpeedHigh;
    case USBDEVFS_CONNECTINFO: {
        GRef<UMockdevIoctlData> data;
        auto* info = Argument<usbdevfs_connectinfo>(arg, data);
        if (info == nullptr)
            return -EFAULT;
        info->devnum = static_cast<unsigned>(deviceNumber);
        info->slow = 0;
        return 0;
    }
    case USBDEVFS_GETDRIVER: {
        GRef<UMockdevIoctlData> data;
        auto* g = Argument<usbdevfs_getdriver>(arg, data);
        if (g == nullptr)
            return -EFAULT;
        r.kind = Request::Kind::GetDriver;
        r.interface = g->interface;
        auto it = interfaces.find(g->interface);
        // ENODATA means that neither a driver nor a file holds the interface. A claim shows as the
        // driver "usbfs", ahead of the kernel driver's name.
        if (it == interfaces.end() || (!it->second.driverBound && it->second.claimedBy == 0)) {
            r.status = -ENODATA;
        } else {
            const std::string name = it->second.claimedBy != 0 ? "usbfs" : config.kernelDriver;
            std::snprintf(g->driver, sizeof(g->driver), "%s", name.c_str());
        }
        Log(r);
        return r.status;
    }
    case USBDEVFS_IOCTL:
        return DriverIoctl(file, arg);
    case USBDEVFS_DISCONNECT_CLAIM:
        return DisconnectClaim(file, arg);
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE: {
        GRef<UMockdevIoctlData> data;
        const unsigned* argument = Argument<unsigned>(arg, data);
        if (argument == nullptr)
            return -EFAULT;
        const unsigned number = *argument;
        r.interface = number;
        auto it = interfaces.find(number);
        // Claiming twice from the same file succeeds. Another file's claim or a bound driver gives
        // EBUSY, and a bound driver has to be detached first.
        if (request == USBDEVFS_CLAIMINTERFACE) {
            r.kind = Request::Kind::Claim;
            if (it == interfaces.end())
                r.status = -ENOENT;
            else if (it->second.claimedBy == file.number)
                r.status = 0;
            else if (it->second.claimedBy != 0 || it->second.driverBound)
                r.status = -EBUSY;
            else
                it->second.claimedBy = file.number;
        } else {
            r.kind = Request::Kind::Release;
            // Only the file that holds the claim can release it. The kernel driver is not bound
            // again by this; that takes an explicit connect.
            if (it == interfaces.end() || it->second.claimedBy != file.number)
                r.status = -EINVAL;
            else
                it->second.claimedBy = 0;
        }
        Log(r);
        return r.status;
    }
    case USBDEVFS_SETCONFIGURATION: {
        GRef<UMockdevIoctlData> data;
        const int* value = Argument<int>(arg, data);
        if (value == nullptr)
            return -EFAULT;
        r.value = *value;
        r.kind = Request::Kind::SetConfiguration;
        // Configuration 1 and -1, which means unconfigured, are accepted; neither changes any
        // state here.
        r.status = r.value == 1 || r.value == -1 ? 0 : -EINVAL;
        Log(r);
        return r.status;
    }
    case USBDEVFS_SETINTERFACE: {
        GRef<UMockdevIoctlData> data;
        auto* s = Argument<usbdevfs_setinterface>(arg, data);
        if (s == nullptr)
            return -EFAULT;
        r.kind = Request::Kind::SetInterface;
        r.interface = s->interface;
        r.value = static_cast<int>(s->altsetting);
        // With altSettings 2 the first interface takes 0 and 1 and refuses 2. Other interfaces
        // have setting 0 only.
        if (interfaces.count(s->interface) == 0 ||
            s->altsetting >= (s->interface == config.interfaceNumber ? config.altSettings : 1u))
            r.status = -EINVAL;
        else
            r.status = CheckInterface(file, s->interface);
        Log(r);
        return r.status;
    }
    case USBDEVFS_CLEAR_HALT: {
        GRef<UMockdevIoctlData> data;
        const unsigned* argument = Argument<unsigned>(arg, data);
        if (argument == nullptr)
            return -EFAULT;
        const unsigned ep = *argument;
        r.kind = Request::Kind::ClearHalt;
        r.endpoint = static_cast<uint8_t>(ep);
        auto it = endpoints.find(static_cast<uint8_t>(ep));
        if (it == endpoints.end()) {
            r.status = -ENOENT;
        } else {
            // The endpoints belong to the first interface, so this is the one to be claimed,
            // whichever endpoint is meant.
            r.status = CheckInterface(file, config.interfaceNumber);
            if (r.status == 0)
                it->second.halted = false;
        }
        Log(r);
        Service();
        return r.status;
    }
    case USBDEVFS_RESET:
        // Ends halts and the forced mode but leaves claims, pending URBs and an open block alone.
        // The vendor request kReset ends the block and leaves the halts.
        r.kind = Request::Kind::Reset;
        for (auto& ep : endpoints)
            ep.second.halted = false;
        for (PartState& p : parts)
            p.forced = false;
        Log(r);
        return 0;
    case USBDEVFS_SUBMITURB:
        return Submit(client, file, arg);
    case USBDEVFS_DISCARDURB:
        return Discard(client, file, arg);
    case USBDEVFS_REAPURB:  // not used by libusb; never blocks here
    case USBDEVFS_REAPURBNDELAY:
        return Reap(file, arg);
    default:
        r.kind = Request::Kind::Unknown;
        r.ioctl = request;
        r.status = -ENOTTY;
        Log(r);
        return -ENOTTY;
    }
}

long UsbDevice::Impl::DriverIoctl(File& file, UMockdevIoctlData* arg)
{
    GRef<UMockdevIoctlData> data;
    auto* io = Argument<usbdevfs_ioctl>(arg, data);
    if (io == nullptr)
        return -EFAULT;
    Request r;
    r.file = file.number;
    r.interface = static_cast<unsigned>(io->ifno);
    auto it = interfaces.find(r.interface);
    long result = 0;
    // The inner code is an int in the kernel's struct while the macro is unsigned, hence the cast.
    if (io->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
        r.kind = Request::Kind::Detach;
        // The claim is looked at first, whichever file holds it, so one file can take an interface
        // from another this way. Only an unclaimed interface loses its kernel driver.
        if (it == interfaces.end())
            result = -EINVAL;
        else if (it->second.claimedBy != 0)
            it->second.claimedBy = 0;  // the kernel unbinds usbfs too
        else if (it->second.driverBound)
            it->second.driverBound = false;
        else
            result = -ENODATA;
    } else if (io->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
        r.kind = Request::Kind::Attach;
        if (it == interfaces.end())
            result = -EINVAL;
        else if (it->second.claimedBy != 0 || it->second.driverBound)
            result = -EBUSY;
        else if (r.interface == config.interfaceNumber && !config.kernelDriver.empty())
            result = it->second.driverBound = true;
        else
            result = 0;  // no driver wanted the interface
    } else {
        r.kind = Request::Kind::Unknown;
        r.ioctl = static_cast<unsigned long>(io->ioctl_code);
        result = -ENOTTY;
    }
    // Splits the result for the log: a driver bound again returns 1, logged as status 0 and value
    // 1; an error is logged as status with value 0.
    r.status = static_cast<int>(result < 0 ? result : 0);
    r.value = static_cast<int>(result > 0 ? result : 0);
    Log(r);
    return result;
}

// Detaches the driver and claims in one request, so no other file can step in between. When the
// claim is refused the driver stays bound.
long UsbDevice::Impl::DisconnectClaim(File& file, UMockdevIoctlData* arg)
{
    GRef<UMockdevIoctlData> data;
    auto* dc = Argument<usbdevfs_disconnect_claim>(arg, data);
    if (dc == nullptr)
        return -EFAULT;
    // The name comes from the client and may lack its terminator, which the comparison below
    // needs.
    dc->driver[sizeof(dc->driver) - 1] = 0;
    Request r;
    r.kind = Request::Kind::DetachAndClaim;
    r.file = file.number;
    r.interface = dc->interface;
    auto it = interfaces.find(dc->interface);
    if (it == interfaces.end()) {
        r.status = -EINVAL;
    } else if (it->second.claimedBy == file.number) {
        r.status = 0;
    } else if (it->second.claimedBy != 0) {
        r.status = -EBUSY;
    } else {
        if (it->second.driverBound) {
            // With "usblp" bound, IF_DRIVER naming "usblp" goes through and EXCEPT_DRIVER naming
            // it is refused. EXCEPT_DRIVER naming "usbfs" detaches "usblp" and claims.
            const bool same = config.kernelDriver == dc->driver;
            if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER) && !same)
                r.status = -EBUSY;
            else if ((dc->flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) && same)
                r.status = -EBUSY;
            else
                it->second.driverBound = false;
        }
        if (r.status == 0)
            it->second.claimedBy = file.number;
    }
    Log(r);
    return r.status;
}

// A bulk transfer or an interface-directed request on an interface this file
// has not claimed claims it, as the kernel does, unless a driver holds it.
int UsbDevice::Impl::CheckInterface(File& file, unsigned number)
{
    auto it = interfaces.find(number);
    if (it == interfaces.end())
        return -ENOENT;
    if (it->second.claimedBy == file.number)
        return 0;
    if (it->second.claimedBy != 0 || it->second.driverBound)
        return -EBUSY;
    it->second.claimedBy = file.number;
    // Logged at once, so this claim stands in the log before the request that caused it.
    Request r;
    r.kind = Request::Kind::Claim;
    r.file = file.number;
    r.interface = number;
    r.value = 1;  // implicit
    Log(r);
    return 0;
}

// Takes a URB from the client. An error returned here means that it never became a transfer and
// will not be reaped; what goes wrong later is the status of the reaped URB. Control requests are
// answered on the spot, while bulk and interrupt URBs queue up in pending for Service.
long UsbDevice::Impl::Submit(UMockdevIoctlClient* client, File& file, UMockdevIoctlData* arg)
{
    auto urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData)
        return -EFAULT;
    const usbdevfs_urb in = *reinterpret_cast<usbdevfs_urb*>(urbData->data);
    if (in.buffer_length < 0)
        return -EINVAL;
    auto u = std::make_unique<Urb>();
    u->client = client;
    u->type = in.type;
    u->endpoint = in.endpoint;
    u->length = static_cast<uint32_t>(in.buffer_length);
    u->record.file = file.number;
    u->record.endpoint = in.endpoint;
    if (in.buffer_length > 0) {
        auto buffer = Resolve(urbData.get(), offsetof(usbdevfs_urb, buffer), static_cast<size_t>(in.buffer_length));
        if (!buffer)
            return -EFAULT;
        // The reference passes to the Urb, whose destructor gives it back.
        u->buffer = buffer.release();
    }
    // Kept until the reap: Reap writes the result into it, and Discard compares its client
    // address.
    u->urb = urbData.release();

    if (in.type == USBDEVFS_URB_TYPE_CONTROL) {
        // A control buffer starts with the 8 setup bytes. The check also keeps the subtraction
        // below from wrapping.
        if (in.buffer_length < 8)
            return -EINVAL;
        const uint8_t* b = u->buffer->data;
        // The 16-bit fields come low byte first: 00 01 in bytes 2 and 3 is value 0x0100.
        Setup s{b[0], b[1], static_cast<uint16_t>(b[2] | b[3] << 8), static_cast<uint16_t>(b[4] | b[5] << 8),
                static_cast<uint16_t>(b[6] | b[7] << 8)};
        // The data stage must fit behind the setup bytes: a buffer of 26 takes a length up to 18.
        if (s.length > u->length - 8)
            return -EINVAL;
        // What the kernel checks before a request goes out: vendor requests
        // pass, so does a printer's device id; other requests to an
        // interface or endpoint need that interface.
        const bool vendor = (s.requestType & 0x60) == 0x40;
        const bool deviceId = s.requestType == 0xA1 && s.request == 0 && config.interfaceClass == 7;
        const unsigned recipient = s.requestType & 0x1F;
        u->record.kind = Request::Kind::Control;
        u->record.setup = s;
        u->record.length = s.length;
        // Only a request to the device brings data along; for the other direction the record gets
        // the reply below.
        if (!(s.requestType & 0x80))
            u->record.data.assign(b + 8, b + 8 + s.length);
        // Recipient 1 is an interface and 2 an endpoint. Endpoint 0 belongs to no interface, so
        // index 0x00 or 0x80 needs no claim.
        if (!vendor && !deviceId && (recipient == 1 || (recipient == 2 && (s.index & 0x7F) != 0))) {
            const int checked = CheckInterface(file, recipient == 1 ? (s.index & 0xFF) : config.interfaceNumber);
            if (checked != 0)
                return Refuse(*u, checked);
        }
        std::vector<uint8_t> reply;
        const int n = Control(s, reply);
        // No answer: the URB stays pending and Service passes over it, until it is discarded, its
        // file is closed or the device is unplugged.
        if (n == kHeld) {
            u->held = true;
            pending.push_back(std::move(u));
            return 0;
        }
        if (n >= 0 && (s.requestType & 0x80)) {
            u->in = reply;
            u->record.data = reply;
            u->actual = static_cast<uint32_t>(reply.size());
        } else if (n >= 0) {
            // An OUT request that succeeds has taken all its data.
            u->actual = s.length;
        }
        // A stall becomes the status of the URB and not an error of the submission, so the client
        // sees EPIPE only when it reaps.
        Complete(std::move(u), n < 0 ? n : 0);
        return 0;
    }

    if (in.type != USBDEVFS_URB_TYPE_BULK && in.type != USBDEVFS_URB_TYPE_INTERRUPT)
        return -EINVAL;
    u->record.kind = in.type == USBDEVFS_URB_TYPE_BULK ? Request::Kind::Bulk : Request::Kind::Interrupt;
    u->record.length = u->length;
    auto ep = endpoints.find(in.endpoint);
    if (ep == endpoints.end())
        return Refuse(*u, -ENOENT);
    // A bulk URB on an interrupt endpoint is taken as an interrupt one; the
    // other way round is refused.
    if (in.type == USBDEVFS_URB_TYPE_INTERRUPT && ep->second.desc.type != TransferType::Interrupt)
        return Refuse(*u, -EINVAL);
    const int checked = CheckInterface(file, config.interfaceNumber);
    if (checked != 0)
        return Refuse(*u, checked);
    // Queued first and then served, so a URB behind others on its endpoint waits its turn; with
    // data or credit at hand it finishes before the submission returns.
    pending.push_back(std::move(u));
    Service();
    return 0;
}

// A URB refused at its submission: logged with the error the submission got.
long UsbDevice::Impl::Refuse(Urb& urb, int error)
{
    urb.record.status = error;
    Log(urb.record);
    return error;
}

long UsbDevice::Impl::Discard(UMockdevIoctlClient* client, File& file, UMockdevIoctlData* arg)
{
    // The argument is the address of the client's own URB, used only as a number to compare with
    // client_addr and never followed.
    gulong address = 0;
    std::memcpy(&address, arg->data, std::min(sizeof(address), static_cast<size_t>(arg->data_len)));
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        // The client is compared too, because two processes may use the same address.
        if ((*it)->client != client || (*it)->urb->client_addr != address)
            continue;
        Request r;
        r.kind = Request::Kind::Discard;
        r.file = file.number;
        r.endpoint = (*it)->endpoint;
        r.length = (*it)->length;
        r.actual = (*it)->actual;
        // Logged ahead of the transfer's own record, which Complete adds with ECONNRESET. Bytes
        // moved before the discard stay counted in actual.
        Log(r);
        std::unique_ptr<Urb> u = std::move(*it);
        pending.erase(it);
        Complete(std::move(u), -ECONNRESET);
        return 0;
    }
    return -EINVAL;  // completed already
}

long UsbDevice::Impl::Reap(File& file, UMockdevIoctlData* arg)
{
    // ENODEV comes only once the queue is empty, so the URBs ended by an unplug are handed out
    // first.
    if (file.done.empty())
        return plugged ? -EAGAIN : -ENODEV;
    // Resolved before the URB leaves the queue, so an EFAULT here does not lose it.
    auto target = Resolve(arg, 0, sizeof(void*));
    if (!target)
        return -EFAULT;
    std::unique_ptr<Urb> u = std::move(file.done.front());
    file.done.pop_front();
    // The client's memory is written here only, on umockdev's thread while
    // it waits for this answer: completions on other threads only note
    // status, length and data.
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u->urb->data);
    urb->status = u->status;
    urb->actual_length = static_cast<int>(u->actual);
    if (!u->in.empty()) {
        // Control data goes behind the 8 setup bytes in the client's buffer, other data to its
        // start.
        const size_t at = u->type == USBDEVFS_URB_TYPE_CONTROL ? 8 : 0;
        std::memcpy(u->buffer->data + at, u->in.data(), std::min(u->in.size(), u->buffer->data_len - at));
    }
    // The client's pointer now points at its own URB, which goes back with
    // its status, length and (IN) data.
    umockdev_ioctl_data_set_ptr(target.get(), 0, u->urb);
    // After the last finished URB the FIFO is filled again, which stops the client's poll from
    // returning at once.
    UpdateNode();
    return 0;
}

// The end of each transfer that is logged as carried out: notes the result, logs it and puts the
// URB on the done queue of its file. If that file is gone, the URB is freed here. The mutex must
// be held.
void UsbDevice::Impl::Complete(std::unique_ptr<Urb> u, int status)
{
    u->status = status;
    u->record.actual = u->actual;
    u->record.status = status;
    Log(u->record);
    auto f = files.find(u->client);
    if (f != files.end())
        f->second.done.push_back(std::move(u));
    UpdateNode();
}

// Moves data between the queues and the pending URBs, each endpoint's URBs
// in the order they were submitted.
void UsbDevice::Impl::Service()
{
    // Endpoints whose oldest URB could not finish. Later URBs there must not overtake it: with two
    // reads on 0x82 and no data the second is not even tried, while a write on 0x01 still goes
    // ahead.
    std::set<uint8_t> waiting;
    for (auto it = pending.begin(); it != pending.end();) {
        Urb& u = **it;
        if (u.held || waiting.count(u.endpoint) != 0) {
            ++it;
            continue;
        }
        EndpointState& ep = endpoints[u.endpoint];
        // On a halted endpoint each waiting URB ends with EPIPE, including those behind one that
        // met a queued stall in this same pass.
        if (ep.halted) {
            std::unique_ptr<Urb> done = std::move(*it);
            it = pending.erase(it);
            Complete(std::move(done), -EPIPE);
            continue;
        }
        const bool finished = (u.endpoint & 0x80) ? ServeIn(u, ep) : ServeOut(u, ep);
        if (!finished) {
            waiting.insert(u.endpoint);
            ++it;
            continue;
        }
        // ServeIn may just have met a queued stall and halted the endpoint. The URB then ends with
        // EPIPE but keeps the bytes it got before.
        const int status = ep.halted ? -EPIPE : 0;
        std::unique_ptr<Urb> done = std::move(*it);
        // Removed from the list before Complete, which does not touch pending, so the iterator
        // stays good.
        it = pending.erase(it);
        Complete(std::move(done), status);
    }
}

// Fills one IN URB from the endpoint's queue and returns true when it is finished. Chunks join
// until one ends the transfer or the URB is full: 5 bytes that do not end it and 3 that do give
// one transfer of 8. What a waiting URB got so far stays in it for the next call.
bool UsbDevice::Impl::ServeIn(Urb& u, EndpointState& ep)
{
    // The second test lets a read of length 0 in, which would otherwise finish without looking at
    // the queue.
    while (u.actual < u.length || u.length == 0) {
        // An idle endpoint either keeps the URB waiting or, set to ZeroLengthPacket, ends it with
        // what it has.
        if (ep.in.empty())
            return ep.idle == InIdle::ZeroLengthPacket;
        Chunk& c = ep.in.front();
        if (c.kind == Chunk::Kind::Stall) {
            ep.in.pop_front();
            ep.halted = true;
            return true;
        }
        if (c.kind == Chunk::Kind::ZeroLength) {
            ep.in.pop_front();
            return true;
        }
        // A chunk larger than the URB is split: 100 bytes into a URB of 64 leave 36 behind the
        // offset for the next one.
        const size_t n = std::min<size_t>(u.length - u.actual, c.bytes.size() - c.offset);
        u.in.insert(u.in.end(), c.bytes.begin() + static_cast<long>(c.offset),
                    c.bytes.begin() + static_cast<long>(c.offset + n));
        u.actual += static_cast<uint32_t>(n);
        c.offset += n;
        if (c.offset == c.bytes.size()) {
            const bool ends = c.ends;
            ep.in.pop_front();
            if (ends)
                return true;
        }
        // A read of length 0 takes no bytes; without this return it would loop on the same chunk.
        if (u.length == 0)
            return true;
    }
    return true;
}

// Takes as much of an OUT URB as the credit allows and returns true once all of it is taken.
// Without a credit value there is no limit. With 512 bytes and a credit of 200 the URB stays
// pending at 200, and 312 more finish it.
bool UsbDevice::Impl::ServeOut(Urb& u, EndpointState& ep)
{
    size_t n = u.length - u.actual;
    if (ep.credit) {
        // Credit 0 holds back even a transfer of length 0.
        if (*ep.credit == 0)
            return false;
        n = std::min(n, *ep.credit);
        *ep.credit -= n;
    }
    if (n > 0)
        Accept(ep.part, u.buffer->data + u.actual, n);
    // Counts what the endpoint took from the bus, including bytes that Accept drops because of a
    // block limit.
    ep.outBytes += n;
    u.actual += static_cast<uint32_t>(n);
    return u.actual == u.length;
}

void UsbDevice::Impl::Accept(Part part, const uint8_t* data, size_t len)
{
    PartState& p = PartOf(part);
    size_t keep = len;
    // Past the limit bytes are dropped while the transfer still succeeds: limit 100 with 80
    // accepted keeps 20 of the next 50. The host learns this from the accepted count.
    if (p.blockOpen && p.limit)
        keep = std::min(len, *p.limit > p.blockAccepted ? *p.limit - p.blockAccepted : size_t{0});
    p.blockAccepted += keep;
    if (keep == 0)
        return;
    if (config.recordData)
        p.received.insert(p.received.end(), data, data + keep);
    // Queued as a copy because the mutex is held here and a model must be called without it;
    // Deliver passes it on.
    if (p.model != nullptr)
        deliveries.emplace_back(part, std::vector<uint8_t>(data, data + keep));
}

// Hands the queued data to the models in the order it was accepted. The delivery mutex keeps two
// threads from mixing up that order, and is recursive because a model may cause another delivery
// from inside FromHost. It is taken before the state mutex, never after it.
void UsbDevice::Impl::Deliver()
{
    std::lock_guard<std::recursive_mutex> order(deliveryMutex);
    for (;;) {
        std::pair<Part, std::vector<uint8_t>> next;
        DeviceModel* model;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (deliveries.empty())
                return;
            next = std::move(deliveries.front());
            deliveries.pop_front();
            // Looked up at delivery, so data goes to the model attached now; without one it is
            // dropped.
            model = PartOf(next.first).model;
        }
        if (model != nullptr)
            model->FromHost(next.second.data(), next.second.size());
    }
}

void UsbDevice::Impl::SendToHost(Part part, const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> lock(mutex);
    const uint8_t ep = PartEndpoint(config, part, true);
    // Replies to an unplugged device, or for a part without an IN endpoint, are dropped.
    if (!plugged || ep == 0)
        return;
    // Each call ends a transfer, so one reply does not run into the next within a URB.
    endpoints[ep].in.push_back(Chunk{Chunk::Kind::Data, std::vector<uint8_t>(data, data + len), 0, true});
    Service();
    Changed();
}

// Looks only at the part's own two entries, 0 and 1 for the printer, 2 and 3 for the display. Bit
// 0x80 of an address marks IN; 0 is returned when there is no match.
uint8_t UsbDevice::Impl::PartEndpoint(const DeviceConfig& config, Part part, bool in)
{
    const auto& eps = config.endpoints;
    const size_t first = part == Part::Printer ? 0 : 2;
    for (size_t i = first; i < std::min(eps.size(), first + 2); ++i)
        if (((eps[i].address & 0x80) != 0) == in)
            return eps[i].address;
    return 0;
}

uint16_t UsbDevice::Impl::StatusWord(Part part) const
{
    const PartState& p = parts[part == Part::Printer ? 0 : 1];
    // The status set by the test with two live bits on top: 0x0100 with a busy model and the
    // forced mode reads as 0x0103. The live bits can only add to it.
    return static_cast<uint16_t>(p.status | (p.modelBusy ? 0x0001 : 0) | (p.forced ? 0x0002 : 0));
}

void UsbDevice::Impl::ShowLines(Part part)
{
    // Called by the model itself (or after it was attached), with no lock of
    // the device held: the model cannot go away meanwhile.
    DeviceModel* model;
    {
        std::lock_guard<std::mutex> lock(mutex);
        model = PartOf(part).model;
    }
    // Lines is called without the mutex since a model may hold a lock of its own while it calls
    // SendToHost, as ReplyModel does; the opposite order could deadlock. No model counts as not
    // busy.
    const bool busy = model != nullptr && [&] {
        const DeviceLines lines = model->Lines();
        return lines.offline || lines.paperOut || lines.busy;
    }();
    std::lock_guard<std::mutex> lock(mutex);
    PartOf(part).modelBusy = busy;
    Changed();
}

// ---------------------------------------------------------------- control requests

int UsbDevice::Impl::Control(const Setup& s, std::vector<uint8_t>& reply)
{
    // The newest rule wins, so a test can put a special case over a general one.
    for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
        if (!Matches(it->match, s))
            continue;
        // Copied because the rule may be erased on the next line.
        const ControlReply r = it->reply;
        // A positive count runs down and removes the rule at 0; a negative one lasts until the
        // rules are cleared. The base of the following reverse iterator is the forward iterator to
        // this same rule.
        if (it->times > 0 && --it->times == 0)
            rules.erase(std::next(it).base());
        switch (r.kind) {
        case ControlReply::Kind::Stall:
            return -EPIPE;
        case ControlReply::Kind::NoAnswer:
            return kHeld;
        case ControlReply::Kind::Data:
            if (s.requestType & 0x80)
                reply.assign(r.data.begin(), r.data.begin() + std::min<size_t>(r.data.size(), s.length));
            return static_cast<int>(reply.size());
        }
    }
    // What nobody answers is stalled.
    int n = -EPIPE;
    // Bits 5 and 6 give the type of the request: standard, class or vendor.
    switch (s.requestType & 0x60) {
    case 0x00:
        n = Standard(s, reply);
        break;
    case 0x20:
        if (s.requestType == 0xA1 && s.request == 0 && config.interfaceClass == 7) {
            reply = DeviceIdReply(config);  // GET_DEVICE_ID
            n = reply.empty() ? -EPIPE : 0;
        } else if (s.requestType == 0xA1 && s.request == 1 && config.interfaceClass == 7) {
            reply = {0x18};  // GET_PORT_STATUS: selected, no error
            n = 0;
        }
        break;
    case 0x40:
        n = Vendor(s, reply);
        break;
    default:
        break;
    }
    if (n < 0)
        return n;
    // The host never gets more than it asked for: a request for 9 bytes of a 32-byte configuration
    // returns 9. A shorter reply stays short.
    if (reply.size() > s.length)
        reply.resize(s.length);
    return static_cast<int>(reply.size());
}

int UsbDevice::Impl::Standard(const Setup& s, std::vector<uint8_t>& reply)
{
    // Both bytes in one key: type 0x80 with request 0x06 gives 0x8006.
    switch (s.requestType << 8 | s.request) {
    case 0x8006: {  // GET_DESCRIPTOR
        // The high byte of the value is the descriptor type, the low one its index: 0x0302 asks
        // for string 2.
        const uint8_t type = static_cast<uint8_t>(s.value >> 8), index = static_cast<uint8_t>(s.value & 0xFF);
        if (type == 1)
            reply.assign(descriptors.begin(), descriptors.begin() + std::min<size_t>(18, descriptors.size()));
        else if (type == 2)
            reply = ConfigurationDescriptor(descriptors, index);
        else if (type == 3)
            reply = StringDescriptor(config, index);
        return reply.empty() ? -EPIPE : 0;
    }
    case 0x8000:  // GET_STATUS, device: self-powered
        reply = {1, 0};
        return 0;
    case 0x8100:  // GET_STATUS, interface
        reply = {0, 0};
        return 0;
    case 0x8200: {  // GET_STATUS, endpoint: halted
        auto it = endpoints.find(static_cast<uint8_t>(s.index));
        if (it == endpoints.end())
            return -EPIPE;
        reply = {static_cast<uint8_t>(it->second.halted ? 1 : 0), 0};
        return 0;
    }
    case 0x8008:  // GET_CONFIGURATION
        reply = {1};
        return 0;
    case 0x0009:  // SET_CONFIGURATION
        return s.value == 1 ? 0 : -EPIPE;
    case 0x010B:  // SET_INTERFACE
        return 0;
    case 0x0201: {  // CLEAR_FEATURE (endpoint halt)
        auto it = endpoints.find(static_cast<uint8_t>(s.index));
        // Feature 0 is the endpoint halt, the only one known here.
        if (it == endpoints.end() || s.value != 0)
            return -EPIPE;
        it->second.halted = false;
        return 0;
    }
    default:
        return -EPIPE;
    }
}

// The printer's and the display's requests share their code and differ only in the PartState they
// work on. A request in the wrong direction is stalled.
int UsbDevice::Impl::Vendor(const Setup& s, std::vector<uint8_t>& reply)
{
    const bool in = (s.requestType & 0x80) != 0;
    const bool display = s.request == kDisplayStatus || s.request == kDisplayFlow || s.request == kDisplayAnnounce ||
                         s.request == kDisplayAccepted;
    // A device without a display stalls the display's requests.
    if (display && !HasDisplay())
        return -EPIPE;
    PartState& p = PartOf(display ? Part::Display : Part::Printer);
    switch (s.request) {
    case kDeviceWord:
        if (!in)
            return -EPIPE;
        reply = Word(config.deviceWord);
        return 0;
    case kPrinterStatus:
    case kDisplayStatus:
        if (!in)
            return -EPIPE;
        reply = Word(StatusWord(display ? Part::Display : Part::Printer));
        return 0;
    case kPrinterAccepted:
    case kDisplayAccepted:
        if (!in)
            return -EPIPE;
        // Held at the top of the 16-bit word: 70000 accepted bytes read as 65535, not as 4464.
        reply = Word(static_cast<uint16_t>(std::min<size_t>(p.blockAccepted, 0xFFFF)));
        return 0;
    case kPrinterFlow:
    case kDisplayFlow:
        if (in)
            return -EPIPE;
        // The mode turns on only for value 2, and only if the device word has bit 0x0002 and the
        // config confirms it; anything else turns it off. The request succeeds either way, so the
        // host has to read the status to know.
        p.forced = s.value == 2 && (config.deviceWord & 0x0002) != 0 && config.confirmsForcedMode;
        return 0;
    case kPrinterAnnounce:
    case kDisplayAnnounce:
        if (in)
            return -EPIPE;
        // The limit is taken per block: with limits 100 and 0 queued, the first block keeps 100
        // bytes, the second none and the third has no limit.
        p.blockOpen = true;
        p.blockAccepted = 0;
        p.limit.reset();
        if (!p.limits.empty()) {
            p.limit = p.limits.front();
            p.limits.pop_front();
        }
        return 0;
    case kReset:
        if (in)
            return -EPIPE;
        // Covers both parts. The status set by the test and the limits still queued are kept.
        for (PartState& each : parts) {
            each.forced = false;
            each.blockOpen = false;
        }
        return 0;
    default:
        return -EPIPE;
    }
}

void UsbDevice::Impl::Unplug()
{
    std::lock_guard<std::mutex> lock(mutex);
    // Set before the URBs end, so a client woken by one of them finds the device gone when it
    // submits again.
    plugged = false;
    // As the host controller does on a disconnect.
    while (!pending.empty()) {
        std::unique_ptr<Urb> u = std::move(pending.front());
        pending.pop_front();
        Complete(std::move(u), -ESHUTDOWN);
    }
    // Data not yet read is lost with the device.
    for (auto& ep : endpoints)
        ep.second.in.clear();
    UpdateNode();
    Changed();
}

// ---------------------------------------------------------------- UsbDevice

UsbDevice::UsbDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
UsbDevice::~UsbDevice() = default;

const DeviceConfig& UsbDevice::Config() const { return m_impl->config; }
int UsbDevice::BusNumber() const { return m_impl->busNumber; }
int UsbDevice::DeviceNumber() const { return m_impl->deviceNumber; }
std::string UsbDevice::DevNode() const { return m_impl->devNode; }
std::string UsbDevice::SysPath() const { return m_impl->sysPath; }

bool UsbDevice::Plugged() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->plugged;
}

uint8_t UsbDevice::OutEndpoint(Part part) const
{
    // Needs no lock, as the endpoints of the config do not change after construction; only the
    // device word does.
    return Impl::PartEndpoint(m_impl->config, part, false);
}

uint8_t UsbDevice::InEndpoint(Part part) const
{
    return Impl::PartEndpoint(m_impl->config, part, true);
}

void UsbDevice::SetStatus(Part part, uint16_t status)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Replaces the base word only; the busy and forced bits are added when the status is read.
    m_impl->PartOf(part).status = status;
    m_impl->Changed();
}

uint16_t UsbDevice::Status(Part part) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->StatusWord(part);
}

void UsbDevice::SetDeviceWord(uint16_t word)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->config.deviceWord = word;
}

bool UsbDevice::ForcedMode(Part part) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->PartOf(part).forced;
}

void UsbDevice::AcceptNextBlocks(Part part, std::vector<uint16_t> limits)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Replaces the limits still queued. A block already open keeps the limit it got at its
    // announce.
    m_impl->PartOf(part).limits.assign(limits.begin(), limits.end());
}

void UsbDevice::OnControl(const ControlMatch& match, const ControlReply& reply, int times)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // A count of 0 adds nothing, since Control would take it for a rule without end.
    if (times != 0)
        m_impl->rules.push_back({match, reply, times});
}

void UsbDevice::ClearControlRules()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->rules.clear();
}

void UsbDevice::QueueIn(uint8_t endpoint, std::vector<uint8_t> bytes, bool endsTransfer)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // An unplugged device takes no more data, the same rule SendToHost follows.
    if (!m_impl->plugged)
        return;
    m_impl->endpoints[endpoint].in.push_back({Impl::Chunk::Kind::Data, std::move(bytes), 0, endsTransfer});
    m_impl->Service();
    m_impl->Changed();
}

void UsbDevice::QueueZeroLengthPacket(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->endpoints[endpoint].in.push_back({Impl::Chunk::Kind::ZeroLength, {}, 0, true});
    m_impl->Service();
    m_impl->Changed();
}

void UsbDevice::QueueStall(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->endpoints[endpoint].in.push_back({Impl::Chunk::Kind::Stall, {}, 0, true});
    m_impl->Service();
    m_impl->Changed();
}

void UsbDevice::SetInIdle(uint8_t endpoint, InIdle idle)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->endpoints[endpoint].idle = idle;
    // URBs already waiting are affected too: a change to ZeroLengthPacket ends them at once.
    m_impl->Service();
    m_impl->Changed();
}

void UsbDevice::SetOutCredit(uint8_t endpoint, std::optional<size_t> bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        // An empty value lifts the limit, and 0 stops the endpoint until credit is added.
        m_impl->endpoints[endpoint].credit = bytes;
        m_impl->Service();
        m_impl->Changed();
    }
    // The new credit may have let data through, and the models must get it after the mutex is
    // released.
    m_impl->Deliver();
}

void UsbDevice::AddOutCredit(uint8_t endpoint, size_t bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        auto& credit = m_impl->endpoints[endpoint].credit;
        // An endpoint without a limit stays that way instead of getting one by the addition.
        if (credit)
            *credit += bytes;
        m_impl->Service();
        m_impl->Changed();
    }
    m_impl->Deliver();
}

void UsbDevice::Stall(uint8_t endpoint)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Lasts until a clear halt or a reset. URBs pending on the endpoint end with EPIPE right away.
    m_impl->endpoints[endpoint].halted = true;
    m_impl->Service();
    m_impl->Changed();
}

bool UsbDevice::Halted(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // A lookup by find does not create an entry for an endpoint the device lacks.
    auto it = m_impl->endpoints.find(endpoint);
    return it != m_impl->endpoints.end() && it->second.halted;
}

void UsbDevice::AttachModel(Part part, DeviceModel* model)
{
    // Waits for a FromHost running on another thread, so once this returns the old model gets no
    // more data and may be destroyed.
    std::lock_guard<std::recursive_mutex> order(m_impl->deliveryMutex);
    DeviceModel* old;
    DeviceLink* link;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        Impl::PartState& p = m_impl->PartOf(part);
        old = p.model;
        p.model = model;
        link = p.link.get();
    }
    // Models are called without the state mutex. Attaching the same model again must not cut it
    // off, so its link is only set anew.
    if (old != nullptr && old != model)
        old->Attach(nullptr);
    if (model != nullptr)
        model->Attach(link);
    // Brings the busy bit in line with the new model, or clears it when there is none.
    m_impl->ShowLines(part);
}

std::vector<uint8_t> UsbDevice::Received(Part part) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->PartOf(part).received;
}

void UsbDevice::ClearReceived(Part part)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->PartOf(part).received.clear();
}

uint64_t UsbDevice::OutBytes(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto it = m_impl->endpoints.find(endpoint);
    return it == m_impl->endpoints.end() ? 0 : it->second.outBytes;
}

bool UsbDevice::DriverBound() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->interfaces[m_impl->config.interfaceNumber].driverBound;
}

bool UsbDevice::Claimed() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // A closed file keeps its claim until it is noticed, so closed ones are looked for first.
    m_impl->Prune();
    return m_impl->interfaces[m_impl->config.interfaceNumber].claimedBy != 0;
}

int UsbDevice::OpenFiles() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->Prune();
    return static_cast<int>(m_impl->files.size());
}

uint64_t UsbDevice::Ioctls() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->ioctls;
}

size_t UsbDevice::InFlight(uint8_t endpoint) const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Endpoint 0 counts the URBs of every endpoint, including control requests held without an
    // answer.
    return static_cast<size_t>(std::count_if(m_impl->pending.begin(), m_impl->pending.end(),
                                             [&](const std::unique_ptr<Impl::Urb>& u) {
                                                 return endpoint == 0 || u->endpoint == endpoint;
                                             }));
}

std::vector<Request> UsbDevice::Log() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->log;
}

std::vector<Request> UsbDevice::Log(Request::Kind kind) const
{
    std::vector<Request> out;
    // Works on a copy of the log, so the mutex is not held while filtering.
    for (const Request& r : Log())
        if (r.kind == kind)
            out.push_back(r);
    return out;
}

std::vector<std::string> UsbDevice::ControlSetups() const
{
    std::vector<std::string> out;
    for (const Request& r : Log(Request::Kind::Control))
        out.push_back(r.setup.ToString());
    return out;
}

std::vector<std::string> UsbDevice::VendorSetups() const
{
    std::vector<std::string> out;
    for (const Request& r : Log(Request::Kind::Control))
        if ((r.setup.requestType & 0x60) != 0)
            out.push_back(r.setup.ToString());
    return out;
}

void UsbDevice::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->log.clear();
}

std::string UsbDevice::Dump() const
{
    std::string out;
    for (const Request& r : Log())
        out += r.ToString() + "\n";
    return out;
}

// Checks the condition after each change until it holds or the time is up, and returns its last
// result. The condition runs without the mutex, because the methods it calls, such as Received or
// Log, take it themselves.
bool UsbDevice::WaitFor(const std::function<bool()>& condition, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(m_impl->mutex);
    for (;;) {
        // Noted before the condition runs: a change made during the check differs from this
        // number, and the wait below returns at once instead of missing it.
        const uint64_t seen = m_impl->changes;
        lock.unlock();
        if (condition())
            return true;
        lock.lock();
        // A closed file changes nothing by itself (see Prune): look again
        // after a while even without a change.
        const auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        m_impl->changed.wait_until(lock, wake, [&] { return m_impl->changes != seen; });
        // One last look after the deadline, so a change that came just in time still counts.
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return condition();
        }
    }
}

bool UsbDevice::WaitForInFlight(uint8_t endpoint, size_t count, int timeoutMs) const
{
    // Counts URBs pending at one moment, so any that finish between two checks are not seen.
    return WaitFor([&] { return InFlight(endpoint) >= count; }, timeoutMs);
}

bool UsbDevice::WaitForReceived(Part part, size_t bytes, int timeoutMs) const
{
    return WaitFor([&] { return Received(part).size() >= bytes; }, timeoutMs);
}

bool UsbDevice::WaitForRequest(Request::Kind kind, int timeoutMs) const
{
    return WaitFor([&] { return !Log(kind).empty(); }, timeoutMs);
}

}  // namespace sim::usb
