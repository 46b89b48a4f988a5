// The emulated bus: the umockdev test bed, its root hub, and the devices
// plugged into it.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Descriptors.h"
#include "UsbDeviceImpl.h"

namespace sim::usb {

namespace {

// Taken by the constructor and given back by the destructor, so buses may follow one another in a
// process but not overlap.
std::atomic<bool> g_busExists{false};

std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof(two), "%02X", b);
        out += two;
    }
    return out;
}

// A text attribute as binary data: any bytes, with sysfs's newline.
std::string TextAttribute(const std::string& name, const std::string& value)
{
    // The value is written as hex digits: "AB" becomes 41420A.
    std::vector<uint8_t> bytes(value.begin(), value.end());
    bytes.push_back('\n');
    return "H: " + name + "=" + Hex(bytes) + "\n";
}

// The umockdev description of a USB device at sysPath (below /sys).
std::string Description(const std::string& sysPath, int bus, int device, const DeviceConfig* c,
                        const std::vector<uint8_t>& descriptors)
{
    // Read from the descriptor bytes and not from the config, so that sysfs agrees with raw
    // descriptors given by a test. The block must hold the full 18 bytes of a device descriptor.
    const uint16_t vendor = descriptors[8] | descriptors[9] << 8;
    const uint16_t product = descriptors[10] | descriptors[11] << 8;
    const uint16_t bcd = descriptors[12] | descriptors[13] << 8;
    const int deviceClass = descriptors[4];
    const int configurations = descriptors[17];
    const std::vector<uint8_t> conf = ConfigurationDescriptor(descriptors, 0);
    // Byte 4 of a configuration descriptor is its interface count; without a configuration 0 is
    // shown.
    const int interfaces = conf.size() > 4 ? conf[4] : 0;
    // The kernel's numbering, 128 minors per bus: device 2 on bus 1 gets minor 1.
    const int minor = (bus - 1) * 128 + device - 1;
    char text[2048];
    // The P line wants the path without "/sys", hence substr(4). The doubled backslash leaves a
    // literal \n in the text, which umockdev turns into the newline of the attribute.
    std::snprintf(text, sizeof(text),
                  "P: %s\n"
                  "E: DEVNAME=/dev/bus/usb/%03d/%03d\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: DRIVER=usb\n"
                  "E: PRODUCT=%x/%x/%x\nE: TYPE=%d/0/0\nE: BUSNUM=%03d\nE: DEVNUM=%03d\nE: MAJOR=189\nE: MINOR=%d\n"
                  "E: ID_VENDOR_ID=%04x\nE: ID_MODEL_ID=%04x\n"
                  "A: busnum=%d\\n\nA: devnum=%d\\n\nA: dev=189:%d\\n\nA: speed=480\\n\n"
                  "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n"
                  "A: bDeviceClass=%02x\\n\nA: bNumConfigurations=%d\\n\nA: bNumInterfaces=%2d\\n\n"
                  "A: bConfigurationValue=1\\n\nA: bMaxPacketSize0=64\\n\nA: version= 2.00\\n\nA: maxchild=0\\n\n"
                  "A: authorized=1\\n\nA: removable=removable\\n\n",
                  sysPath.substr(4).c_str(), bus, device, vendor, product, bcd, deviceClass, bus, device, minor,
                  vendor, product, bus, device, minor, vendor, product, bcd, deviceClass, configurations, interfaces);
    std::string d = text;
    // The root hub passes null and so gets no string attributes.
    if (c != nullptr) {
        if (!c->manufacturer.empty())
            d += TextAttribute("manufacturer", c->manufacturer);
        if (!c->productName.empty())
            d += TextAttribute("product", c->productName);
        if (c->serial)
            d += TextAttribute("serial", *c->serial);
    }
    // Appended to the string, since the length of the hex text depends on the configuration and is
    // not bounded by the buffer above.
    d += "H: descriptors=" + Hex(descriptors) + "\n";
    return d;
}

// Creates the parents of path only, as the part behind the last slash is never reached. An mkdir
// that fails because the directory exists is ignored.
void MakeDirectories(const std::string& path)
{
    for (size_t at = 1; (at = path.find('/', at)) != std::string::npos; ++at)
        mkdir(path.substr(0, at).c_str(), 0755);
}

}  // namespace

// The mutex guards the device list and the counters. Plug and Unplug here expect it to be held,
// which lets Replug do both as one step.
struct UsbBus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string root;
    std::string hubPath = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
    std::vector<std::unique_ptr<UsbDevice>> devices;  // every plug-in, kept to the end
    // Number 1 is the root hub. Numbers are not reused, so a replugged device gets a new node.
    int nextDevice = 2;
    // Replug passes the old port instead of taking a new one, which keeps the sysfs path the same.
    int nextPort = 1;
    std::mutex mutex;

    UsbDevice& Plug(const DeviceConfig& config, int port);
    void Unplug(UsbDevice& device);
};

UsbBus::UsbBus() : m_impl(std::make_unique<Impl>())
{
    // Checked before the flag is taken, so this failure leaves g_busExists untouched.
    if (!PreloadActive())
        throw std::runtime_error("USB test bed: this process does not run under the umockdev preload (use "
                                 "veltra_add_usb_gtest, or call sim::usb::EnsurePreload first in main)");
    if (g_busExists.exchange(true))
        throw std::runtime_error("USB test bed: a bus exists already in this process");
    m_impl->testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(m_impl->testbed);
    m_impl->root = root;
    g_free(root);
    // The root hub of bus 1: listed like any device, never opened.
    const std::string hub = Description(m_impl->hubPath, 1, 1, nullptr, RootHubDescriptors());
    const std::string node = m_impl->root + "/dev/bus/usb/001/001";
    MakeDirectories(node);
    if (FILE* f = std::fopen(node.c_str(), "w"))
        std::fclose(f);
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_impl->testbed, hub.c_str(), &error)) {
        const std::string message = error != nullptr ? error->message : "?";
        g_clear_error(&error);
        g_object_unref(m_impl->testbed);
        // The destructor does not run after a throw from the constructor, so the test bed and the
        // flag are given back here.
        g_busExists = false;
        throw std::runtime_error("USB test bed: root hub: " + message);
    }
}

// Devices are unplugged while the test bed still exists, because that sends events through it. The
// device objects go after it, and references to them end here.
UsbBus::~UsbBus()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    for (auto& d : m_impl->devices)
        if (d->Plugged())
            m_impl->Unplug(*d);
    g_object_unref(m_impl->testbed);
    m_impl->devices.clear();
    g_busExists = false;
}

// Sets up the handler, the node and the list entry before umockdev announces the device, as a
// client may open the node as soon as it sees the event.
UsbDevice& UsbBus::Impl::Plug(const DeviceConfig& config, int port)
{
    auto impl = std::make_unique<UsbDevice::Impl>(config, 1, nextDevice++, port);
    // Stays valid when impl moves into the UsbDevice below: only the pointer moves. The signal
    // handlers rely on this address.
    UsbDevice::Impl& d = *impl;
    // The node answers before the "add" event announces it.
    d.handler = umockdev_ioctl_base_new();
    g_signal_connect(d.handler, "handle-ioctl", G_CALLBACK(UsbDevice::Impl::OnIoctl), &d);
    g_signal_connect(d.handler, "client-connected", G_CALLBACK(UsbDevice::Impl::OnConnected), &d);
    g_signal_connect(d.handler, "client-vanished", G_CALLBACK(UsbDevice::Impl::OnVanished), &d);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, d.devNode.c_str(), d.handler, &error)) {
        const std::string message = error != nullptr ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("USB test bed: attach " + d.devNode + ": " + message);
    }
    MakeDirectories(root + d.devNode);
    if (!d.MakeNode(root))
        throw std::runtime_error("USB test bed: node " + d.devNode + ": " + std::to_string(errno));
    const std::string text = Description(d.sysPath, d.busNumber, d.deviceNumber, &config, d.descriptors);
    // The list holds pointers, so references returned earlier survive its growth.
    devices.push_back(std::unique_ptr<UsbDevice>(new UsbDevice(std::move(impl))));
    if (!umockdev_testbed_add_from_string(testbed, text.c_str(), &error)) {
        const std::string message = error != nullptr ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("USB test bed: add " + d.sysPath + ": " + message);
    }
    return *devices.back();
}

void UsbBus::Impl::Unplug(UsbDevice& device)
{
    UsbDevice::Impl& d = *device.m_impl;
    // Comes before the event: a client that reacts to "remove" already finds its URBs finished and
    // the device gone.
    d.Unplug();
    // "remove" needs the sysfs entry, so it goes first; files still open
    // keep talking to the handler, which answers ENODEV.
    umockdev_testbed_uevent(testbed, d.sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, d.sysPath.c_str());
    umockdev_testbed_detach_ioctl(testbed, d.devNode.c_str(), nullptr);
}

UsbDevice& UsbBus::Plug(const DeviceConfig& config)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->Plug(config, m_impl->nextPort++);
}

void UsbBus::Unplug(UsbDevice& device)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (device.Plugged())
        m_impl->Unplug(device);
}

UsbDevice& UsbBus::Replug(UsbDevice& device)
{
    return Replug(device, device.Config());
}

UsbDevice& UsbBus::Replug(UsbDevice& device, const DeviceConfig& identity)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (device.Plugged())
        m_impl->Unplug(device);
    // Same port, next device number: the sysfs path stays while the node changes, say from 001/002
    // to 001/003.
    UsbDevice& next = m_impl->Plug(identity, device.m_impl->port);
    for (Part part : {Part::Printer, Part::Display}) {
        DeviceModel* model;
        {
            // The lock ends with this block because AttachModel takes the same mutex, which is not
            // recursive.
            std::lock_guard<std::mutex> state(device.m_impl->mutex);
            model = device.m_impl->PartOf(part).model;
        }
        if (model != nullptr) {
            // Detached from the old device first, so that the model is not left with a null link
            // by a later detach.
            device.AttachModel(part, nullptr);
            next.AttachModel(part, model);
        }
    }
    return next;
}

std::string UsbBus::Root() const
{
    return m_impl->root;
}

// What a child process needs to see this bus: the preload and the directory of the test bed.
std::vector<std::string> UsbBus::Environment() const
{
    const char* preload = std::getenv("LD_PRELOAD");
    return {std::string("LD_PRELOAD=") + (preload != nullptr ? preload : ""), "UMOCKDEV_DIR=" + m_impl->root};
}

}  // namespace sim::usb
