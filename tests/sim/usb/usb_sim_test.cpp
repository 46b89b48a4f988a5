// The USB test bed, driven in this process by plain libusb calls: what a
// transport sees of the emulated devices, and what the model logs of it.
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <future>
#include <thread>

#include "PrinterModel.h"
#include "UsbSim.h"

using namespace sim::usb;

namespace {

// Each test plugs emulated devices into the fixture's bus, finds them through libusb by bus and
// device number, and then checks two sides: what the libusb calls return and what the device
// object recorded. Helpers open, claim and transfer on the host side, while calls on the device
// object queue data, limit credit, stall or unplug on the other. Opened handles are collected in
// the fixture and closed before the libusb context ends, and the bus outlives both. Where a
// blocking call has to be disturbed, it runs in a second thread and the test waits until the
// device shows it in flight.
constexpr unsigned kTimeout = 1000;

// The i / 251 term breaks the 256-byte period that i * 7 alone would have: byte 0 is 0, byte 256
// is 1 and byte 4096 is 16. A block that is lost, repeated or swapped therefore shows up in a
// comparison.
std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return v;
}

class UsbSimTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(libusb_init(&ctx), 0); }
    // Handles must be closed while their context still exists, so the loop comes before
    // libusb_exit. Tests need not close what they opened through Open or Claim.
    void TearDown() override
    {
        for (libusb_device_handle* h : handles)
            libusb_close(h);
        libusb_exit(ctx);
    }

    // The libusb device at the model's bus and device number, or null.
    libusb_device* Find(const UsbDevice& d)
    {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(ctx, &list);
        libusb_device* found = nullptr;
        // On an error n is negative, so the loop is skipped and the result stays null. A match
        // takes a reference of its own, because freeing the list drops the one the list held. The
        // caller has to unref what it gets.
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_bus_number(list[i]) == d.BusNumber() &&
                libusb_get_device_address(list[i]) == d.DeviceNumber())
                found = libusb_ref_device(list[i]);
        libusb_free_device_list(list, 1);
        return found;
    }

    libusb_device_handle* Open(const UsbDevice& d)
    {
        libusb_device* dev = Find(d);
        if (dev == nullptr)
            return nullptr;
        libusb_device_handle* h = nullptr;
        const int r = libusb_open(dev, &h);
        // An open handle keeps its own reference to the device, so the one from Find can go
        // whether the open worked or not.
        libusb_unref_device(dev);
        if (r != 0)
            return nullptr;
        // Only a successful open is recorded, so TearDown never sees a null handle.
        handles.push_back(h);
        return h;
    }

    // Opened and claimed (interface 0).
    libusb_device_handle* Claim(const UsbDevice& d)
    {
        libusb_device_handle* h = Open(d);
        if (h != nullptr && libusb_claim_interface(h, 0) != 0)
            return nullptr;
        return h;
    }

    // The handle must come from Open or Claim and be closed once only, since erasing the end
    // iterator is undefined. Taking it off the list keeps TearDown from closing it again.
    void Close(libusb_device_handle* h)
    {
        handles.erase(std::find(handles.begin(), handles.end(), h));
        libusb_close(h);
    }

    // Request type 0xC1 is device to host, vendor, interface. The two bytes are read low byte
    // first, so 0x26 0x00 gives 0x0026. A failed request also returns 0, so a caller that must
    // tell this from a real zero has to look at result: 2 on success, a negative libusb code
    // otherwise.
    uint16_t VendorIn(libusb_device_handle* h, uint8_t request, int* result = nullptr)
    {
        unsigned char b[2] = {0, 0};
        const int r = libusb_control_transfer(h, 0xC1, request, 0, 0, b, 2, kTimeout);
        if (result != nullptr)
            *result = r;
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }

    // Request type 0x41 is host to device, vendor, interface. There is no data stage, so
    // everything travels in value and success is 0, not a byte count.
    int VendorOut(libusb_device_handle* h, uint8_t request, uint16_t value = 0)
    {
        return libusb_control_transfer(h, 0x41, request, value, 0, nullptr, 0, kTimeout);
    }

    // libusb uses one pointer type for both directions, hence the cast; with an OUT endpoint (bit
    // 7 clear) the buffer is only read. written is also meaningful after a timeout, when part of
    // the data may have gone out.
    int BulkOut(libusb_device_handle* h, const std::vector<uint8_t>& data, int* written, unsigned ms = kTimeout,
                uint8_t ep = 0x01)
    {
        return libusb_bulk_transfer(h, ep, const_cast<uint8_t*>(data.data()), static_cast<int>(data.size()),
                                    written, ms);
    }

    // The buffer is cut to the bytes that arrived even when the transfer fails, so after a timeout
    // out holds the partial data. The short default timeout suits data that is queued beforehand;
    // tests that wait on something slower pass their own.
    int BulkIn(libusb_device_handle* h, std::vector<uint8_t>* out, int length = 1024, unsigned ms = 200,
               uint8_t ep = 0x82)
    {
        out->assign(static_cast<size_t>(length), 0);
        int got = 0;
        const int r = libusb_bulk_transfer(h, ep, out->data(), length, &got, ms);
        out->resize(static_cast<size_t>(got));
        return r;
    }

    // Runs libusb's event handling until done holds (bounded).
    bool HandleEventsUntil(const std::function<bool()>& done, int ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        return done();
    }

    UsbBus bus;  // before the libusb context, gone after it
    libusb_context* ctx = nullptr;
    std::vector<libusb_device_handle*> handles;
};

// ---------------------------------------------------------------- enumeration

TEST_F(UsbSimTest, EnumerationListsEveryPluggedDeviceWithItsDescriptors)
{
    const UsbDevice& two = bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    const UsbDevice& four = bus.Plug(DeviceConfig::VendorPrinterWithDisplay("cd34", true));
    const UsbDevice& prt = bus.Plug(DeviceConfig::ClassPrinter("ef56", "MFG:N;CMD:PCL,LXC/RT;"));
    // Numbering starts at 2 because the root hub takes a place on the bus too, and it rises by one
    // with each plug.
    EXPECT_EQ(two.DeviceNumber(), 2);
    EXPECT_EQ(four.DeviceNumber(), 3);
    EXPECT_EQ(prt.DeviceNumber(), 4);

    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    ASSERT_EQ(n, 4);  // with the root hub
    int hubs = 0;
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor dd;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &dd), 0);
        // 0x1D6B is the vendor ID that Linux root hubs report, which separates the hub from the
        // three plugged devices.
        if (dd.idVendor == 0x1D6B)
            ++hubs;
    }
    EXPECT_EQ(hubs, 1);
    libusb_free_device_list(list, 1);

    struct Expected {
        const UsbDevice* device;
        uint16_t product;
        uint8_t interfaceClass;
        std::vector<std::pair<uint8_t, uint8_t>> endpoints;  // address, bmAttributes
    };
    // Class 0xFF is vendor specific and 7 is printer. In an address, bit 7 set means IN; attribute
    // 2 is bulk and 3 is interrupt. The true passed for the second device shows up as the 3 on
    // 0x82, while its 0x84 stays bulk.
    const Expected table[] = {
        {&two, 0x0202, 0xFF, {{0x01, 2}, {0x82, 2}}},
        {&four, 0x0202, 0xFF, {{0x01, 2}, {0x82, 3}, {0x03, 2}, {0x84, 2}}},
        {&prt, 0x0E05, 7, {{0x01, 2}, {0x82, 2}}},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.device->DevNode());
        libusb_device* dev = Find(*e.device);
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor dd;
        ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
        EXPECT_EQ(dd.idVendor, 0x5E1D);
        EXPECT_EQ(dd.idProduct, e.product);
        EXPECT_EQ(dd.bNumConfigurations, 1);
        libusb_config_descriptor* cd = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cd), 0);
        ASSERT_EQ(cd->bNumInterfaces, 1);
        ASSERT_EQ(cd->interface[0].num_altsetting, 1);
        const libusb_interface_descriptor& id = cd->interface[0].altsetting[0];
        EXPECT_EQ(id.bInterfaceNumber, 0);
        EXPECT_EQ(id.bInterfaceClass, e.interfaceClass);
        // The count has to match before the loop, which indexes both the descriptor and the table
        // by it.
        ASSERT_EQ(id.bNumEndpoints, e.endpoints.size());
        for (size_t i = 0; i < e.endpoints.size(); ++i) {
            EXPECT_EQ(id.endpoint[i].bEndpointAddress, e.endpoints[i].first);
            EXPECT_EQ(id.endpoint[i].bmAttributes, e.endpoints[i].second);
        }
        libusb_free_config_descriptor(cd);
        libusb_unref_device(dev);
    }
}

// Shapes the acceptance rules turn away still reach libusb as they are.
TEST_F(UsbSimTest, DescriptorShapesReachLibusbAsConfigured)
{
    // Each row changes one property of the plain two-endpoint device and gives the counts expected
    // afterwards. The lambdas capture nothing, so they convert to the plain function pointer in
    // change.
    struct Shape {
        const char* name;
        void (*change)(DeviceConfig&);
        int configurations, interfaces, altSettings, endpoints;
    };
    const Shape shapes[] = {
        {"three endpoints", [](DeviceConfig& c) { c.endpoints.push_back({0x83, TransferType::Interrupt, 8, 4}); },
         1, 1, 1, 3},
        {"two configurations", [](DeviceConfig& c) { c.configurations = 2; }, 2, 1, 1, 2},
        {"two interfaces", [](DeviceConfig& c) { c.interfaces = 2; }, 1, 2, 1, 2},
        {"two alternate settings", [](DeviceConfig& c) { c.altSettings = 2; }, 1, 1, 2, 2},
        {"other vendor", [](DeviceConfig& c) { c.vendor = 0x1234; }, 1, 1, 1, 2},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        DeviceConfig config = DeviceConfig::VendorPrinter(s.name);
        // The change is made before Plug, so the device appears on the bus with the altered
        // descriptors. Devices from earlier rows stay plugged; Find tells them apart by device
        // number.
        s.change(config);
        const UsbDevice& d = bus.Plug(config);
        libusb_device* dev = Find(d);
        ASSERT_NE(dev, nullptr);
        libusb_device_descriptor dd;
        ASSERT_EQ(libusb_get_device_descriptor(dev, &dd), 0);
        EXPECT_EQ(dd.idVendor, config.vendor);
        EXPECT_EQ(dd.bNumConfigurations, s.configurations);
        libusb_config_descriptor* cd = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(dev, &cd), 0);
        EXPECT_EQ(cd->bNumInterfaces, s.interfaces);
        EXPECT_EQ(cd->interface[0].num_altsetting, s.altSettings);
        EXPECT_EQ(cd->interface[0].altsetting[0].bNumEndpoints, s.endpoints);
        libusb_free_config_descriptor(cd);
        libusb_unref_device(dev);
    }
}

TEST_F(UsbSimTest, StringDescriptorsCarryTheConfiguredBytes)
{
    // The serial holds a quote, markup characters and the control byte 0x01. The hex escape ends
    // at the z, which is no hex digit, so the string has 7 characters.
    DeviceConfig odd = DeviceConfig::VendorPrinter(std::string("a\"<&>\x01z"));
    odd.productName = std::string(200, 'P');  // longer than a descriptor holds
    DeviceConfig none = DeviceConfig::VendorPrinter("x");
    none.serial.reset();
    const UsbDevice& a = bus.Plug(odd);
    const UsbDevice& b = bus.Plug(none);

    libusb_device_handle* h = Open(a);
    ASSERT_NE(h, nullptr);
    libusb_device_descriptor dd;
    libusb_get_device_descriptor(libusb_get_device(h), &dd);
    unsigned char text[256];
    ASSERT_EQ(libusb_get_string_descriptor_ascii(h, dd.iSerialNumber, text, sizeof(text)), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(text), 7), "a\"<&>\x01z");
    // The length byte of a descriptor allows at most 254 even bytes; less the 2-byte header that
    // leaves 252, or 126 UTF-16 units of the 200 configured.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, dd.iProduct, text, sizeof(text)), 126);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, dd.iManufacturer, text, sizeof(text)), 5);
    // Each string read is a language-list request and the string itself.
    EXPECT_EQ(a.ControlSetups(), (std::vector<std::string>{"80 06 0300 0000 0004", "80 06 0303 0409 00FF",
                                                            "80 06 0300 0000 0004", "80 06 0302 0409 00FF",
                                                            "80 06 0300 0000 0004", "80 06 0301 0409 00FF"}));

    libusb_device_handle* hb = Open(b);
    ASSERT_NE(hb, nullptr);
    libusb_get_device_descriptor(libusb_get_device(hb), &dd);
    // Index 0 in the device descriptor means there is no such string. libusb refuses to read it as
    // text, since string 0 is the language list.
    EXPECT_EQ(dd.iSerialNumber, 0);
    EXPECT_EQ(libusb_get_string_descriptor_ascii(hb, dd.iSerialNumber, text, sizeof(text)),
              LIBUSB_ERROR_INVALID_PARAM);
    // A string the device does not have stalls.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(hb, 3, text, sizeof(text)), LIBUSB_ERROR_PIPE);
}

// ---------------------------------------------------------------- kernel driver, claims

TEST_F(UsbSimTest, PrinterDriverDetachClaimReleaseAttach)
{
    UsbDevice& d = bus.Plug(DeviceConfig::ClassPrinter("p1", "CMD:LXC/RT;"));
    // Two handles on one device stand for two programs: claims belong to a handle, while the
    // driver binding belongs to the device.
    libusb_device_handle* h = Open(d);
    libusb_device_handle* other = Open(d);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(d.DriverBound());
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);  // the driver holds it
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_FALSE(d.DriverBound());
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);  // nothing bound
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_TRUE(d.Claimed());
    // Claimed through usbfs: not a kernel driver, and not detachable, for
    // this handle and for another one; the other cannot claim it.
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_detach_kernel_driver(other, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
    // A claim by any handle keeps the driver from binding, so the attach works only after the
    // release further down.
    EXPECT_EQ(libusb_attach_kernel_driver(other, 0), LIBUSB_ERROR_BUSY);
    EXPECT_EQ(libusb_release_interface(other, 0), LIBUSB_ERROR_NOT_FOUND);  // not its claim
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_FALSE(d.Claimed());
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), 0);
    EXPECT_TRUE(d.DriverBound());
    EXPECT_EQ(libusb_kernel_driver_active(other, 0), 1);

    // Four detach calls were made above but only the first two reached the device: one that
    // succeeded and one with nothing bound. The two made during the claim were answered by libusb
    // itself.
    const auto detaches = d.Log(Request::Kind::Detach);
    ASSERT_EQ(detaches.size(), 2u);  // libusb asks the kernel only when no usbfs claim shows
    EXPECT_EQ(detaches[0].status, 0);
    EXPECT_EQ(detaches[1].status, -ENODATA);
    const auto attaches = d.Log(Request::Kind::Attach);
    ASSERT_EQ(attaches.size(), 2u);
    EXPECT_EQ(attaches[0].status, -EBUSY);
    EXPECT_EQ(attaches[1].value, 1);  // the driver took it again
}

TEST_F(UsbSimTest, VendorDeviceHasNoKernelDriver)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("v1"));
    libusb_device_handle* h = Open(d);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    EXPECT_EQ(libusb_detach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(libusb_claim_interface(h, 0), 0);
    EXPECT_EQ(libusb_release_interface(h, 0), 0);
    // Detach and attach give the same code here for different reasons: nothing was bound before,
    // and nothing binds afterwards.
    EXPECT_EQ(libusb_attach_kernel_driver(h, 0), LIBUSB_ERROR_NOT_FOUND);  // no driver wants it
    EXPECT_FALSE(d.DriverBound());
    // Interface 1 does not exist.
    EXPECT_EQ(libusb_claim_interface(h, 1), LIBUSB_ERROR_NOT_FOUND);
}

// Closing a handle gives its claims back, as closing the file does.
TEST_F(UsbSimTest, ClosingAHandleReleasesItsClaim)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("c1"));
    // Claim puts the interface in the hands of the first handle, so the second one has to open
    // without claiming.
    libusb_device_handle* first = Claim(d);
    ASSERT_NE(first, nullptr);
    libusb_device_handle* second = Open(d);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(d.OpenFiles(), 2);
    EXPECT_EQ(libusb_claim_interface(second, 0), LIBUSB_ERROR_BUSY);
    Close(first);
    // The claim is tried again only once the device shows one open file instead of two, and the
    // wait is bounded to 2 seconds.
    ASSERT_TRUE(d.WaitFor([&] { return d.OpenFiles() == 1; }, 2000));
    EXPECT_EQ(libusb_claim_interface(second, 0), 0);
    EXPECT_EQ(d.Log(Request::Kind::Close).size(), 1u);
}

// A bulk transfer on an interface nobody claimed claims it, as the kernel
// does; with a kernel driver bound it fails.
TEST_F(UsbSimTest, BulkWithoutClaimClaimsImplicitlyOrIsRefused)
{
    UsbDevice& vendor = bus.Plug(DeviceConfig::VendorPrinter("i1"));
    UsbDevice& printer = bus.Plug(DeviceConfig::ClassPrinter("i2", "CMD:LXC/RT;"));
    int n = 0;
    libusb_device_handle* hv = Open(vendor);
    ASSERT_NE(hv, nullptr);
    EXPECT_EQ(BulkOut(hv, {1, 2, 3}, &n), 0);
    const auto claims = vendor.Log(Request::Kind::Claim);
    ASSERT_EQ(claims.size(), 1u);
    // The value field sets this claim apart from one the host asked for; no claim call was made in
    // this test.
    EXPECT_EQ(claims[0].value, 1);  // implicit
    libusb_device_handle* hp = Open(printer);
    ASSERT_NE(hp, nullptr);
    EXPECT_NE(BulkOut(hp, {1, 2, 3}, &n), 0);
    EXPECT_TRUE(printer.Received(Part::Printer).empty());
    // A refused transfer is still logged, with its error as the status, although none of its bytes
    // reached the printer part.
    const auto refused = printer.Log(Request::Kind::Bulk);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].status, -EBUSY);
}

// ---------------------------------------------------------------- control requests

TEST_F(UsbSimTest, VendorRequestsAnswerAndAreLoggedWithTheirSetups)
{
    DeviceConfig config = DeviceConfig::VendorPrinterWithDisplay("q1");
    config.deviceWord = 0x0026;  // forced mode supported, kind 0x24
    UsbDevice& d = bus.Plug(config);
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    // Clearing after the claim makes the first control entry the request for the device word,
    // which the index 0 check below relies on.
    d.ClearLog();

    int r = 0;
    EXPECT_EQ(VendorIn(h, 0, &r), 0x0026);
    EXPECT_EQ(r, 2);
    d.SetStatus(Part::Printer, 0x0001);
    EXPECT_EQ(VendorIn(h, 1), 0x0001);
    // Value 2 turns the mode on and adds bit 0x0002 to the status set above, so 0x0001 reads back
    // as 0x0003. Value 0 removes that bit again and leaves the rest of the status alone.
    EXPECT_EQ(VendorOut(h, 2, 2), 0);  // forced mode
    EXPECT_EQ(VendorIn(h, 1), 0x0003);
    EXPECT_TRUE(d.ForcedMode(Part::Printer));
    EXPECT_FALSE(d.ForcedMode(Part::Display));
    EXPECT_EQ(VendorOut(h, 2, 0), 0);
    EXPECT_EQ(VendorIn(h, 1), 0x0001);
    d.SetStatus(Part::Display, 0x0004);
    // Request 3 reads the status of the display part, which is kept apart from the printer status
    // that request 1 reads.
    EXPECT_EQ(VendorIn(h, 3), 0x0004);
    EXPECT_EQ(VendorOut(h, 127), 0);
    EXPECT_EQ(libusb_control_transfer(h, 0xC1, 0x55, 0, 0, nullptr, 0, kTimeout), LIBUSB_ERROR_PIPE);
    // The setups are listed in the order sent, including the last one, which the device stalled.
    // The 127 sent above appears here as 7F.
    EXPECT_EQ(d.VendorSetups(),
              (std::vector<std::string>{"C1 00 0000 0000 0002", "C1 01 0000 0000 0002", "41 02 0002 0000 0000",
                                        "C1 01 0000 0000 0002", "41 02 0000 0000 0000", "C1 01 0000 0000 0002",
                                        "C1 03 0000 0000 0002", "41 7F 0000 0000 0000", "C1 55 0000 0000 0000"}));
    const auto controls = d.Log(Request::Kind::Control);
    EXPECT_EQ(controls.back().status, -EPIPE);
    EXPECT_EQ(controls[0].data, (std::vector<uint8_t>{0x26, 0x00}));

    // A device that ignores the forced mode, and display requests on a
    // device without a display part.
    DeviceConfig plain = DeviceConfig::VendorPrinter("q2");
    // The request itself still succeeds; only the status bit stays unset. A host can find this out
    // only by reading the status back.
    plain.confirmsForcedMode = false;
    UsbDevice& p = bus.Plug(plain);
    libusb_device_handle* hp = Claim(p);
    ASSERT_NE(hp, nullptr);
    EXPECT_EQ(VendorOut(hp, 2, 2), 0);
    EXPECT_EQ(VendorIn(hp, 1), 0x0000);
    // VendorIn returns 0 for a stalled request as well as for an empty status, so the test looks
    // at r instead.
    VendorIn(hp, 3, &r);
    EXPECT_EQ(r, LIBUSB_ERROR_PIPE);
}

TEST_F(UsbSimTest, ControlRulesStallTimeOutOrAnswerFirst)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("r1"));
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    // The last argument limits the rule to one use, after which the built-in answer to request 1
    // is back. The rule for request 16 has no limit and answers both reads below.
    d.OnControl({0xC1, 1}, ControlReply::Stall(), 1);
    d.OnControl({0xC1, 16}, ControlReply::With({1, 2, 3, 4, 5, 6}));
    // The -1 in place of a request type lets the rule match the 0x41 request sent below.
    d.OnControl({-1, 0x33}, ControlReply::NoAnswer());

    int r = 0;
    VendorIn(h, 1, &r);
    EXPECT_EQ(r, LIBUSB_ERROR_PIPE);  // once
    VendorIn(h, 1, &r);
    EXPECT_EQ(r, 2);
    unsigned char buffer[4096];
    // An answer shorter than the buffer is a success, and the result is its real length.
    EXPECT_EQ(libusb_control_transfer(h, 0xC1, 16, 0, 0, buffer, sizeof(buffer), kTimeout), 6);
    EXPECT_EQ(libusb_control_transfer(h, 0xC1, 16, 0, 0, buffer, 4, kTimeout), 4);  // cut to wLength
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(libusb_control_transfer(h, 0x41, 0x33, 0, 0, nullptr, 0, 300), LIBUSB_ERROR_TIMEOUT);
    // The bound lies 50 ms under the timeout of 300, which leaves room for timer rounding but
    // still proves that the call waited.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(d.Log(Request::Kind::Control).back().status, -ECONNRESET);  // discarded by libusb
    EXPECT_EQ(d.InFlight(0), 0u);
}

TEST_F(UsbSimTest, StandardAndPrinterClassRequests)
{
    DeviceConfig config = DeviceConfig::ClassPrinter("s1", "MFG:NORVA;CMD:PCL,LXC/RT;MDL:KZ;");
    UsbDevice& d = bus.Plug(config);
    DeviceConfig raw = DeviceConfig::ClassPrinter("s2", "");
    // Read as a big-endian length, the prefix 0x04 0x00 would be 1024, yet the answer has 6 bytes.
    // The raw ID is sent unchanged, without a computed prefix.
    raw.rawDeviceId = {0x04, 0x00, 'A', 'B', 'C', 'D'};
    UsbDevice& r = bus.Plug(raw);

    libusb_device_handle* h = Open(d);
    ASSERT_NE(h, nullptr);
    unsigned char buffer[1024];
    // The liveness probe: the configuration descriptor.
    const int n = libusb_control_transfer(h, 0x80, 6, 0x0200, 0, buffer, 256, kTimeout);
    // The 32 bytes are 9 for the configuration, 9 for the interface and 7 for each of the two
    // endpoints. The 256 asked for is only an upper limit.
    ASSERT_EQ(n, 32);
    EXPECT_EQ(buffer[1], 2);
    // GET_DEVICE_ID passes without a claim, as the kernel lets it.
    const std::string id = "MFG:NORVA;CMD:PCL,LXC/RT;MDL:KZ;";
    // The answer starts with a two-byte length, high byte first, that counts itself: 32 characters
    // of text give 34, so the bytes are 0 and 34.
    ASSERT_EQ(libusb_control_transfer(h, 0xA1, 0, 0, 0, buffer, sizeof(buffer), kTimeout),
              static_cast<int>(id.size() + 2));
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], id.size() + 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer + 2), id.size()), id);
    EXPECT_TRUE(d.DriverBound());

    libusb_device_handle* hr = Open(r);
    ASSERT_NE(hr, nullptr);
    ASSERT_EQ(libusb_control_transfer(hr, 0xA1, 0, 0, 0, buffer, sizeof(buffer), kTimeout), 6);
    EXPECT_EQ(buffer[0], 0x04);
    EXPECT_EQ(buffer[1], 0x00);
    EXPECT_EQ(d.ControlSetups(), (std::vector<std::string>{"80 06 0200 0000 0100", "A1 00 0000 0000 0400"}));
}

// ---------------------------------------------------------------- bulk OUT

// The device keeps 60000 bytes of the first announced block and says so;
// a host that resends from there delivers the data exactly once.
TEST_F(UsbSimTest, AcceptedCountSmallerThanSent)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("w1"));
    d.AcceptNextBlocks(Part::Printer, {60000});
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> data = Pattern(100000);
    size_t offset = 0;
    std::vector<size_t> accepted;
    while (offset < data.size()) {
        // Request 17 opens a block and has to precede its data; request 18 then tells how much of
        // that block was kept.
        ASSERT_EQ(VendorOut(h, 17), 0);
        // The accepted count comes back in 16 bits, so a block may hold at most 65535 bytes.
        const size_t block = std::min<size_t>(65535, data.size() - offset);
        for (size_t sent = 0; sent < block;) {
            const size_t chunk = std::min<size_t>(4096, block - sent);
            int n = 0;
            ASSERT_EQ(BulkOut(h, std::vector<uint8_t>(data.begin() + offset + sent,
                                                      data.begin() + offset + sent + chunk), &n), 0);
            sent += static_cast<size_t>(n);
        }
        int r = 0;
        const uint16_t count = VendorIn(h, 18, &r);
        ASSERT_EQ(r, 2);
        accepted.push_back(count);
        // The offset moves by what the device kept, not by what was sent. The first round sends
        // 65535 bytes and gets 60000 back, so the second starts at 60000 and sends the remaining
        // 40000.
        offset += count;
    }
    EXPECT_EQ(accepted, (std::vector<size_t>{60000, 40000}));
    EXPECT_EQ(d.Received(Part::Printer), data);
    // The wire carried 105535 bytes for 100000 bytes of data: the 5535 that were dropped from the
    // first block went out twice.
    EXPECT_EQ(d.OutBytes(0x01), 65535u + 40000u);
    const auto bulks = d.Log(Request::Kind::Bulk);
    // The first block takes 15 transfers of 4096 and one of 4095, the second 9 of 4096 and one of
    // 3136.
    ASSERT_EQ(bulks.size(), 16u + 10u);
    EXPECT_EQ(bulks[15].length, 65535u - 15 * 4096u);
}

TEST_F(UsbSimTest, OutCreditGivesPartialTransfersAtTheTimeOut)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("w2"));
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    // Credit is the number of bytes the endpoint will still take. With 1000 of 4096 the transfer
    // moves that much and then hangs until the host gives up.
    d.SetOutCredit(0x01, 1000);
    const std::vector<uint8_t> data = Pattern(4096);
    int n = 0;
    EXPECT_EQ(BulkOut(h, data, &n, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(n, 1000);
    EXPECT_EQ(d.Received(Part::Printer), std::vector<uint8_t>(data.begin(), data.begin() + 1000));
    const auto discards = d.Log(Request::Kind::Discard);
    ASSERT_EQ(discards.size(), 1u);
    EXPECT_EQ(discards[0].actual, 1000u);
    EXPECT_EQ(d.Log(Request::Kind::Bulk).back().status, -ECONNRESET);

    // Credit given while a transfer waits lets it finish.
    d.SetOutCredit(0x01, 0);
    // The synchronous call blocks until the transfer ends, so it needs its own thread while this
    // one gives the credit. If the wait below fails, the future's destructor still joins the
    // thread before the captured locals go away.
    auto write = std::async(std::launch::async, [&] {
        int written = 0;
        const int r = BulkOut(h, data, &written, 5000);
        return std::make_pair(r, written);
    });
    // Without this wait the credit could arrive before the transfer, and the case of a waiting
    // transfer would go untested.
    ASSERT_TRUE(d.WaitForInFlight(0x01, 1, 2000));
    d.AddOutCredit(0x01, 4096);
    const auto result = write.get();
    EXPECT_EQ(result.first, 0);
    EXPECT_EQ(result.second, 4096);
    // The write used up all of the added credit. An empty value lifts the limit, without which the
    // next write would time out.
    d.SetOutCredit(0x01, std::nullopt);
    EXPECT_EQ(BulkOut(h, data, &n), 0);
}

// ---------------------------------------------------------------- bulk IN

TEST_F(UsbSimTest, BulkReadsEndWithTheChunkZeroLengthPacketsAndTimeOuts)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("r2"));
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> got;

    d.QueueIn(0x82, {1, 2, 3, 4, 5});
    d.QueueZeroLengthPacket(0x82);
    // Five bytes are less than the 1024 asked for, so the end of the chunk ends the transfer. The
    // zero-length packet queued behind it is not merged in but completes the next read on its own.
    EXPECT_EQ(BulkIn(h, &got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(BulkIn(h, &got), 0);  // the zero-length packet
    EXPECT_TRUE(got.empty());
    // Nothing queued: the device NAKs and the host times out, without
    // asking the device again and again meanwhile.
    const uint64_t before = d.Ioctls();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(BulkIn(h, &got, 1024, 500), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));
    EXPECT_TRUE(got.empty());
    // The bound leaves some slack above the three calls a waiting read needs, while polling for
    // half a second would go far past it.
    EXPECT_LT(d.Ioctls() - before, 10u);  // submit, discard, reap

    // More than one transfer holds: served in buffer-sized pieces.
    d.QueueIn(0x82, Pattern(2500));
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(BulkIn(h, &got), 0);
        sizes.push_back(got.size());
    }
    // The first two reads fill the buffer and end there; the 452 bytes left over form a short read
    // that ends the chunk.
    EXPECT_EQ(sizes, (std::vector<size_t>{1024, 1024, 452}));

    // Full packets without an end: the transfer times out with the data.
    d.QueueIn(0x82, Pattern(512), false);
    EXPECT_EQ(BulkIn(h, &got, 1024, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(got, Pattern(512));
    // ... or ends at the next zero-length packet.
    d.QueueIn(0x82, Pattern(512), false);
    d.QueueZeroLengthPacket(0x82);
    EXPECT_EQ(BulkIn(h, &got), 0);
    EXPECT_EQ(got.size(), 512u);

    // An idle device answering with zero-length packets.
    d.SetInIdle(0x82, InIdle::ZeroLengthPacket);
    for (int i = 0; i < 3; ++i) {
        // The long timeout makes clear that the empty result comes from the device's answer and
        // not from waiting.
        EXPECT_EQ(BulkIn(h, &got, 1024, 5000), 0);
        EXPECT_TRUE(got.empty());
    }
}

TEST_F(UsbSimTest, InterruptInEndpointTakesBulkAndInterruptTransfers)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("r3", true));
    UsbDevice& bulk = bus.Plug(DeviceConfig::VendorPrinter("r4"));
    libusb_device_handle* h = Claim(d);
    libusb_device_handle* hb = Claim(bulk);
    ASSERT_NE(h, nullptr);
    ASSERT_NE(hb, nullptr);
    std::vector<uint8_t> got;
    d.QueueIn(0x82, {9, 8});
    EXPECT_EQ(BulkIn(h, &got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{9, 8}));
    d.QueueIn(0x82, {7});
    unsigned char b[64];
    int n = 0;
    EXPECT_EQ(libusb_interrupt_transfer(h, 0x82, b, sizeof(b), &n, kTimeout), 0);
    EXPECT_EQ(n, 1);
    // Only the second read counts as an interrupt transfer; the first one on this endpoint was
    // submitted as bulk, and the endpoint served both.
    EXPECT_EQ(d.Log(Request::Kind::Interrupt).size(), 1u);
    // An interrupt transfer on a bulk endpoint is refused at submission.
    EXPECT_NE(libusb_interrupt_transfer(hb, 0x82, b, sizeof(b), &n, kTimeout), 0);
}

// ---------------------------------------------------------------- stalls

TEST_F(UsbSimTest, StalledEndpointsFailUntilTheHaltIsCleared)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("h1"));
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    int n = 0;
    d.Stall(0x01);
    EXPECT_EQ(BulkOut(h, {1, 2}, &n), LIBUSB_ERROR_PIPE);
    // The halt is a state and not a single failure, so the second write fails like the first until
    // the host clears it.
    EXPECT_EQ(BulkOut(h, {1, 2}, &n), LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(d.Halted(0x01));
    EXPECT_EQ(libusb_clear_halt(h, 0x01), 0);
    EXPECT_FALSE(d.Halted(0x01));
    EXPECT_EQ(BulkOut(h, {1, 2}, &n), 0);

    std::vector<uint8_t> got;
    d.QueueIn(0x82, {1});
    // The stall waits its turn behind the queued byte: the first read still gets its data, and the
    // second one meets the stall and halts the endpoint.
    d.QueueStall(0x82);
    EXPECT_EQ(BulkIn(h, &got), 0);
    EXPECT_EQ(BulkIn(h, &got), LIBUSB_ERROR_PIPE);
    EXPECT_TRUE(d.Halted(0x82));
    EXPECT_EQ(libusb_clear_halt(h, 0x82), 0);
    // A timeout instead of a pipe error shows that the queued stall was used up and the queue is
    // now empty.
    EXPECT_EQ(BulkIn(h, &got, 1024, 100), LIBUSB_ERROR_TIMEOUT);

    // A transfer in flight when the endpoint halts fails with the bytes it moved.
    d.SetOutCredit(0x01, 100);
    auto write = std::async(std::launch::async, [&] {
        int written = 0;
        const int r = BulkOut(h, Pattern(1000), &written, 5000);
        return std::make_pair(r, written);
    });
    ASSERT_TRUE(d.WaitForInFlight(0x01, 1, 2000));
    d.Stall(0x01);
    EXPECT_EQ(write.get().first, LIBUSB_ERROR_PIPE);
    // The failed write is the latest bulk entry, and its log shows the 100 bytes the credit let
    // through.
    EXPECT_EQ(d.Log(Request::Kind::Bulk).back().actual, 100u);
    const auto clears = d.Log(Request::Kind::ClearHalt);
    ASSERT_EQ(clears.size(), 2u);
    EXPECT_EQ(clears[0].endpoint, 0x01);
    EXPECT_EQ(clears[1].endpoint, 0x82);
}

// ---------------------------------------------------------------- unplug, re-plug, hotplug

TEST_F(UsbSimTest, UnplugFailsTransfersInFlight)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinterWithDisplay("u1"));
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    // Zero credit holds the write and an empty queue holds the read, so both are still pending
    // when the device goes.
    d.SetOutCredit(0x01, 0);
    auto read = std::async(std::launch::async, [&] {
        std::vector<uint8_t> got;
        return BulkIn(h, &got, 1024, 10000);
    });
    auto write = std::async(std::launch::async, [&] {
        int n = 0;
        return BulkOut(h, Pattern(4096), &n, 10000);
    });
    // Endpoint 0 here counts the transfers of all endpoints together: the read on 0x82 and the
    // write on 0x01.
    ASSERT_TRUE(d.WaitForInFlight(0, 2, 2000));
    const auto start = std::chrono::steady_clock::now();
    bus.Unplug(d);
    EXPECT_EQ(read.get(), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(write.get(), LIBUSB_ERROR_NO_DEVICE);
    // Both transfers have a timeout of 10 seconds, so finishing within 3 shows that the unplug
    // ended them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_FALSE(d.Plugged());
    for (const Request& r : d.Log(Request::Kind::Bulk))
        EXPECT_EQ(r.status, -ESHUTDOWN);
    // Everything after the unplug fails, and the device is not listed.
    EXPECT_EQ(libusb_control_transfer(h, 0xC1, 1, 0, 0, nullptr, 0, kTimeout), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(Find(d), nullptr);
}

TEST_F(UsbSimTest, ReplugUnderANewDeviceNumberOrANewIdentity)
{
    UsbDevice& first = bus.Plug(DeviceConfig::VendorPrinter("n1"));
    // This handle stays open across the re-plug. It belongs to the old device and is of no use for
    // the new one, which has to be found and opened again.
    ASSERT_NE(Claim(first), nullptr);
    UsbDevice& second = bus.Replug(first);
    EXPECT_FALSE(first.Plugged());
    EXPECT_TRUE(second.Plugged());
    EXPECT_EQ(second.DeviceNumber(), first.DeviceNumber() + 1);
    EXPECT_EQ(second.SysPath(), first.SysPath());  // the same port
    EXPECT_EQ(Find(first), nullptr);
    libusb_device_handle* h = Claim(second);
    ASSERT_NE(h, nullptr);
    unsigned char text[64];
    // String 3 is the serial number, and its length of 2 fits the n1 carried over from the first
    // device.
    EXPECT_EQ(libusb_get_string_descriptor_ascii(h, 3, text, sizeof(text)), 2);

    DeviceConfig boot = DeviceConfig::VendorPrinter("BOOT1");
    boot.product = 0x0E10;
    // Passing a configuration gives the device a new identity on the re-plug; without one, as
    // above, it keeps the old.
    UsbDevice& third = bus.Replug(second, boot);
    EXPECT_EQ(third.DeviceNumber(), second.DeviceNumber() + 1);
    libusb_device* dev = Find(third);
    ASSERT_NE(dev, nullptr);
    libusb_device_descriptor dd;
    libusb_get_device_descriptor(dev, &dd);
    EXPECT_EQ(dd.idProduct, 0x0E10);
    libusb_unref_device(dev);
}

TEST_F(UsbSimTest, HotplugCallbackSeesArrivalAndDeparture)
{
    ASSERT_TRUE(libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG));
    std::vector<std::pair<libusb_hotplug_event, int>> events;
    // libusb takes a plain C function pointer, so the lambda captures nothing and gets the list
    // through the user data pointer. Returning 0 keeps the callback registered, while a nonzero
    // value would remove it.
    auto callback = [](libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* data) -> int {
        static_cast<decltype(events)*>(data)->emplace_back(event, libusb_get_device_address(dev));
        return 0;
    };
    libusb_hotplug_callback_handle handle;
    ASSERT_EQ(libusb_hotplug_register_callback(
                  ctx,
                  static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                    LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                  LIBUSB_HOTPLUG_NO_FLAGS, 0x5E1D, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, callback,
                  &events, &handle),
              0);
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("hp1"));
    // Each change on the bus is waited for before the next one is made, so the events come in a
    // known order and one at a time.
    ASSERT_TRUE(HandleEventsUntil([&] { return events.size() >= 1; }));
    bus.Unplug(d);
    ASSERT_TRUE(HandleEventsUntil([&] { return events.size() >= 2; }));
    // The device is already unplugged, so this re-plug adds an arrival only and no second
    // departure. That keeps the list at three events.
    UsbDevice& again = bus.Replug(d);
    ASSERT_TRUE(HandleEventsUntil([&] { return events.size() >= 3; }));
    EXPECT_EQ(events, (std::vector<std::pair<libusb_hotplug_event, int>>{
                          {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, d.DeviceNumber()},
                          {LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, d.DeviceNumber()},
                          {LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, again.DeviceNumber()}}));
    // The callback holds the address of the local event list, so it is removed before that list
    // goes out of scope.
    libusb_hotplug_deregister_callback(ctx, handle);
}

// ---------------------------------------------------------------- data path

// A device model on the printer part answers what the host writes; it
// follows the device through a re-plug.
TEST_F(UsbSimTest, DeviceModelAnswersOnTheBulkPipe)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinterWithDisplay("m1"));
    ReplyModel model;
    model.On({0x10, 0x14, 0x12}, {0x37, 0x4D, 0x43, 'K', 'Z', 0x00, 0x20});
    d.AttachModel(Part::Printer, &model);
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    int n = 0;
    ASSERT_EQ(BulkOut(h, {0x01, 0x10, 0x14}, &n), 0);
    // The first transfer ends with 0x10 0x14 and this one begins with 0x12, so the model has to
    // match across the border. The extra bytes before and after the trigger do not disturb it.
    ASSERT_EQ(BulkOut(h, {0x12, 0x00}, &n), 0);  // the trigger split over two transfers
    std::vector<uint8_t> got;
    ASSERT_EQ(BulkIn(h, &got), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x37, 0x4D, 0x43, 'K', 'Z', 0x00, 0x20}));
    EXPECT_EQ(model.Received(), (std::vector<uint8_t>{0x01, 0x10, 0x14, 0x12, 0x00}));
    // The display part is separate.
    ASSERT_EQ(BulkOut(h, {0x10, 0x14, 0x12}, &n, kTimeout, 0x03), 0);
    EXPECT_EQ(d.Received(Part::Display), (std::vector<uint8_t>{0x10, 0x14, 0x12}));
    EXPECT_EQ(BulkIn(h, &got, 1024, 100, 0x84), LIBUSB_ERROR_TIMEOUT);

    // No model is attached to the new device here, so the 7-byte answer below shows that the
    // attachment came along.
    UsbDevice& again = bus.Replug(d);
    libusb_device_handle* h2 = Claim(again);
    ASSERT_NE(h2, nullptr);
    ASSERT_EQ(BulkOut(h2, {0x10, 0x14, 0x12}, &n), 0);
    ASSERT_EQ(BulkIn(h2, &got), 0);
    EXPECT_EQ(got.size(), 7u);
}

// The command-language printer behind the bulk pipe.
TEST_F(UsbSimTest, PrinterModelPrintsAndAnswersOverTheBulkPipe)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("pm1"));
    sim::printer::PrinterModel printer(sim::printer::Model("W"), sim::printer::BehaviourOf("normal"));
    d.AttachModel(Part::Printer, &printer);
    libusb_device_handle* h = Claim(d);
    ASSERT_NE(h, nullptr);
    int n = 0;
    ASSERT_EQ(BulkOut(h, {'A', 'B', 0x17, 0x10, 0x04}, &n), 0);
    ASSERT_EQ(BulkOut(h, {0x02}, &n), 0);  // DLE EOT 2, split
    std::vector<uint8_t> got;
    // The status request is the last thing written, so its answer also marks the point at which
    // the page text before it can be checked. The wait is longer than the default of BulkIn.
    ASSERT_EQ(BulkIn(h, &got, 1024, 5000), 0);
    EXPECT_EQ(got, (std::vector<uint8_t>{0x12}));
    // Only the two letters belong to the page; the control bytes and the status request that
    // arrived in the same stream leave no trace in it.
    EXPECT_EQ(printer.Pages(), (std::vector<std::string>{"AB"}));
    d.AttachModel(Part::Printer, nullptr);  // before the model goes
}

// The throughput helper drives the model with plain libusb.
TEST_F(UsbSimTest, BulkWriteRateMeasuresTheModel)
{
    DeviceConfig config = DeviceConfig::VendorPrinter("b1");
    // Without recording, the bytes are counted but not kept: the counter below reaches 262144
    // while the received data stays empty.
    config.recordData = false;
    UsbDevice& d = bus.Plug(config);
    // The helper is given the device and not a handle, so nothing is opened or claimed here. The
    // rate depends on the machine, so the test asks only that it be positive.
    EXPECT_GT(BulkWriteRate(d, 4096, 64 * 4096), 0);
    EXPECT_EQ(d.OutBytes(0x01), 64u * 4096u);
    EXPECT_TRUE(d.Received(Part::Printer).empty());
}

}  // namespace
