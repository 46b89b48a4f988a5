// Device access: acceptance and naming, open and close, the block protocol
// of writes, reads with zero-length packets and time-outs, all through the
// real libusb on emulated devices.
#include <chrono>

#include "PHCodes.h"
#include "UsbFixture.h"

using namespace KZUSB;
using namespace sim::usb;
using usbtest::Pattern;
using usbtest::VendorName;

namespace {

// Gives the tests one device record and helpers that read the emulated device's request log. Tests
// that open several devices in turn use records of their own.
class DeviceAccess : public usbtest::UsbFixture {
protected:
    void TearDown() override
    {
        // The close has to come before the base class shuts the library down, because the record's
        // handle belongs to it. A record that is already closed just answers 0, so tests may close
        // it themselves.
        CUSBDevice::nvh_usb_close(&record);
        UsbFixture::TearDown();
    }

    // Opens the device by name into record.
    void Open(const UsbDevice& device)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test's
        // later checks still run after a failed open.
        ASSERT_EQ(CUSBDevice::nvh_usb_open(Name(device), &record), PHR_SUCCESS);
        ASSERT_NE(record.handle, nullptr);
    }

    static std::string Name(const UsbDevice& device)
    {
        // Dereferences the optional serial, so the device must have been configured with one.
        return VendorName(*device.Config().serial, device.Config().product);
    }

    // Vendor setups of a kind of request (bRequest), in order.
    static size_t Setups(const UsbDevice& device, const std::string& prefix)
    {
        size_t n = 0;
        // Setups are text such as "C1 01 0000 0000 0002": request type, bRequest, wValue, wIndex,
        // wLength. A prefix of "C1 01" therefore counts that request whatever its other fields
        // are.
        for (const std::string& s : device.VendorSetups())
            if (s.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }

    static std::vector<uint32_t> BulkOutLengths(const UsbDevice& device, uint8_t endpoint)
    {
        std::vector<uint32_t> out;
        // The log holds the bulk requests of every endpoint, reads included, so they are told
        // apart by address.
        for (const Request& r : device.Log(Request::Kind::Bulk))
            if (r.endpoint == endpoint)
                out.push_back(r.length);
        return out;
    }

    _USBKZ record;
};

// Pads the endpoint list up to n with interrupt IN endpoints (bit 7 of 0x83 marks IN). The added
// ones share one address, so it suits adding a single endpoint; a list that is long enough comes
// back unchanged.
DeviceConfig WithEndpoints(DeviceConfig c, size_t n)
{
    while (c.endpoints.size() < n)
        c.endpoints.push_back({static_cast<uint8_t>(0x83), TransferType::Interrupt, 8, 4});
    return c;
}

// ---------------------------------------------------------------- acceptance and naming

TEST_F(DeviceAccess, EnumerationAcceptsByDescriptorsAndNamesByDescriptorStrings)
{
    // One device on the bus and what the enumeration should make of it; type counts only when name
    // is set.
    struct Case {
        const char* what;
        DeviceConfig config;
        const char* name;  // null: not listed
        int type;
    };
    // Each variant below departs from an acceptable device in one property, so a rejection can be
    // put down to that property.
    DeviceConfig threeEndpoints = WithEndpoints(DeviceConfig::VendorPrinter("tr3e"), 3);
    DeviceConfig otherVendor = DeviceConfig::VendorPrinter("ov01");
    otherVendor.vendor = 0x1234;
    DeviceConfig noSerial = DeviceConfig::VendorPrinter("x");
    noSerial.serial.reset();
    DeviceConfig twoConfigurations = DeviceConfig::VendorPrinter("tc02");
    twoConfigurations.configurations = 2;
    DeviceConfig twoInterfaces = DeviceConfig::VendorPrinter("ti02");
    twoInterfaces.interfaces = 2;
    DeviceConfig twoAlternates = DeviceConfig::VendorPrinter("ta02");
    twoAlternates.altSettings = 2;
    DeviceConfig otherProduct = DeviceConfig::VendorPrinter("op01");
    otherProduct.product = 0x0203;
    // Has the product and command set of an accepted class printer, but the vendor-specific
    // interface class 0xFF instead of the printer class.
    DeviceConfig vendorClassE05 = DeviceConfig::ClassPrinter("vc01", "CMD:LXC/RT;");
    vendorClassE05.interfaceClass = 0xFF;
    // The line feed must come out as '?' in the name, while the letters around it are upper-cased.
    DeviceConfig controlInSerial = DeviceConfig::VendorPrinter(std::string("ev\nil"));
    const Case cases[] = {
        {"vendor printer", DeviceConfig::VendorPrinter("ab12"), "USB#VID_0X5E1D##PID_0X202AB12", USB_TYPE_KZ},
        {"with display", DeviceConfig::VendorPrinterWithDisplay("cd34", true), "USB#VID_0X5E1D##PID_0X202CD34",
         USB_TYPE_WY},
        {"three endpoints", threeEndpoints, nullptr, 0},
        {"printer class", DeviceConfig::ClassPrinter("ef56", "MFG:NORVA;CMD:PCL,LXC/RT;MDL:X;"),
         "USB#VID_0X5E1D##PID_0XE05EF56", USB_TYPE_PRT},
        {"language after the command set", DeviceConfig::ClassPrinter("gh78", "MFG:NORVA;CMD:PCL;MDL:LXC/RT;"),
         nullptr, 0},
        {"command set key", DeviceConfig::ClassPrinter("cs01", "MFG:NORVA;COMMAND SET:LXC/RT;"),
         "USB#VID_0X5E1D##PID_0XE05CS01", USB_TYPE_PRT},
        {"other vendor", otherVendor, nullptr, 0},
        {"no serial number", noSerial, nullptr, 0},
        {"two configurations", twoConfigurations, nullptr, 0},
        {"two interfaces", twoInterfaces, nullptr, 0},
        {"two alternate settings", twoAlternates, nullptr, 0},
        {"other product", otherProduct, nullptr, 0},
        {"0x0E05 of the vendor class", vendorClassE05, nullptr, 0},
        {"serial with a control byte", controlInSerial, "USB#VID_0X5E1D##PID_0X202EV?IL", USB_TYPE_KZ},
    };
    // All devices sit on the bus together and are enumerated once, so their names must differ,
    // apart from the deliberate duplicate below.
    for (const Case& c : cases)
        bus.Plug(c.config);
    // Two devices of one name: one entry.
    bus.Plug(DeviceConfig::VendorPrinter("ab12"));

    std::map<std::string, int> devices;
    CUSBDevice::nvh_usb_enum(devices);
    size_t listed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.name == nullptr)
            continue;
        ++listed;
        ASSERT_EQ(devices.count(c.name), 1u);
        EXPECT_EQ(devices[c.name], c.type);
    }
    // Fifteen devices are plugged and five names expected. The comparison of sizes catches devices
    // listed by mistake and a second entry for the duplicate, which the lookups above would miss.
    EXPECT_EQ(devices.size(), listed);
}

// Asking a printer-class device for its id means taking it from the kernel driver for a moment;
// the test checks that the driver, the claim and the open files are all given back.
TEST_F(DeviceAccess, EnumerationLeavesDevicesAsItFoundThem)
{
    UsbDevice& printer = bus.Plug(DeviceConfig::ClassPrinter("ef56", "CMD:LXC/RT;"));
    UsbDevice& vendor = bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    std::map<std::string, int> devices;
    CUSBDevice::nvh_usb_enum(devices);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(printer.DriverBound());
    // Every detach must be paired with an attach, however many times the enumeration needed the
    // interface.
    EXPECT_EQ(Count(printer, Request::Kind::Detach), Count(printer, Request::Kind::Attach));
    EXPECT_EQ(Count(vendor, Request::Kind::Attach), 0u);
    // Waits up to two seconds for both devices to have no open file left instead of looking once.
    EXPECT_TRUE(printer.WaitFor([&] { return printer.OpenFiles() == 0 && vendor.OpenFiles() == 0; }, 2000));
    EXPECT_FALSE(printer.Claimed());
    // The id is asked with the exact class request.
    bool asked = false;
    // A1 is an IN class request to an interface, 00 is GET_DEVICE_ID of the printer class, and
    // 0400 asks for at most 1024 bytes.
    for (const std::string& s : printer.ControlSetups())
        asked = asked || s == "A1 00 0000 0000 0400";
    EXPECT_TRUE(asked);
}

// A printer-class device this process holds open is listed at once: its
// interface is claimed, so its id cannot be asked again.
TEST_F(DeviceAccess, EnumerationListsAHeldPrinterClassDevice)
{
    UsbDevice& printer = Plug(DeviceConfig::ClassPrinter("ef56", "CMD:LXC/RT;"));
    Open(printer);
    EXPECT_EQ(record.printerClass, 1);
    std::map<std::string, int> devices;
    // The caller passes the names it holds open; this is how the enumeration can list the device
    // without asking for its id.
    const std::set<std::string> held = {Name(printer)};
    const auto start = std::chrono::steady_clock::now();
    CUSBDevice::nvh_usb_enum(devices, &held);
    // A generous bound: it fails when the enumeration spends seconds trying to get at an interface
    // that stays claimed.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(devices[Name(printer)], USB_TYPE_PRT);
    // The enumeration must not release the claim that the open record depends on.
    EXPECT_TRUE(printer.Claimed());
}

// Checks the parsing of a device id reply by itself, without a bus or a device. A reply is two
// length bytes followed by KEY:value; entries, and the language must stand in the value of CMD or
// COMMAND SET.
TEST(DeviceId, LengthBytesAndCommandSet)
{
    struct Case {
        std::vector<uint8_t> reply;
        bool names;
    };
    auto reply = [](std::vector<uint8_t> length, const std::string& text) {
        length.insert(length.end(), text.begin(), text.end());
        return length;
    };
    // The first reply reads as big-endian 14, enough for the 11 characters of the command entry.
    // The third reads as 0x0E00 = 3584, which is over the limit, so the bytes are swapped and give
    // 14 again. A length of 0x20 is more than the texts sent with it, so the end of the reply is
    // what stops the parsing. The language is matched with its case, and a single byte is too
    // short to hold a length.
    const Case cases[] = {
        {reply({0x00, 0x0E}, "CMD:LXC/RT;xxx"), true},
        // Big-endian 1024 is too long: little-endian 4, which cuts the text.
        {reply({0x04, 0x00}, "CMD:LXC/RT;"), false},
        {reply({0x0E, 0x00}, "CMD:LXC/RT;xxx"), true},
        // 0xFFFF either way: 1022, cut at the end of what arrived.
        {reply({0xFF, 0xFF}, "MFG:N;CMD:PCL,LXC/RT"), true},
        {reply({0x00, 0x20}, "CMD:PCL;MDL:LXC/RT;"), false},
        {reply({0x00, 0x20}, "COMMAND SET:LXC/RT"), true},
        {reply({0x00, 0x20}, "MDL:LXC/RT;"), false},
        {reply({0x00, 0x20}, "CMD:lxc/rt;"), false},
        {{0x00}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.reply.begin(), c.reply.end()));
        EXPECT_EQ(DeviceIdNamesCommandLanguage(c.reply.data(), static_cast<int>(c.reply.size())), c.names);
    }
}

// ---------------------------------------------------------------- open and close

TEST_F(DeviceAccess, OpenOfAnAbsentNameIsPowerOff)
{
    // Another device of the same vendor and product is present, so a match on anything less than
    // the full name would open it.
    bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    EXPECT_EQ(CUSBDevice::nvh_usb_open("USB#VID_0X5E1D##PID_0X202ZZ99", &record), PHR_PORT_POWER_OFF);
    EXPECT_EQ(record.handle, nullptr);
}

TEST_F(DeviceAccess, OpenClaimsReadsTheDeviceWordAndTakesEndpointsInOrder)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34", true));
    // Drops what plugging logged, so that the checks below see the requests of the open alone.
    device.ClearLog();
    Open(device);
    EXPECT_TRUE(device.Claimed());
    // C1 is a vendor IN request to the interface; request 00 fetches the two bytes of the device
    // word.
    EXPECT_EQ(device.VendorSetups(), (std::vector<std::string>{"C1 00 0000 0000 0002"}));
    // The first IN and OUT endpoints go to the printer, the second pair to the display. The
    // interrupt endpoint counts as an IN endpoint like a bulk one.
    EXPECT_EQ(record.inEndpoint, 0x82);  // interrupt IN
    EXPECT_EQ(record.outEndpoint, 0x01);
    EXPECT_EQ(record.inEndpoint2, 0x84);
    EXPECT_EQ(record.outEndpoint2, 0x03);
    EXPECT_EQ(record.fourEndpoints, 1);
    EXPECT_EQ(record.countQuery, 1);  // kind 0x04
    // The kind is part of this word: 0x0006 is kind 0x04, 0x0002 kind 0x00 and 0x000A kind 0x08,
    // so bit 0x02 does not belong to it.
    EXPECT_EQ(record.deviceWord, 0x0006);
    EXPECT_EQ(record.name, Name(device));
    const auto clears = device.Log(Request::Kind::ClearHalt);
    // Opening clears the halt of the display's OUT endpoint and of no other.
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].endpoint, 0x03);
}

TEST_F(DeviceAccess, OpenOfAKindWithoutCountQueryLeavesItOff)
{
    DeviceConfig config = DeviceConfig::VendorPrinter("ab12");
    config.deviceWord = 0x0008;
    UsbDevice& device = Plug(config);
    Open(device);
    EXPECT_EQ(record.countQuery, 0);
    // 0xFF marks an endpoint the device does not have; with no display OUT endpoint there is also
    // no halt to clear.
    EXPECT_EQ(record.outEndpoint2, 0xFF);
    EXPECT_EQ(record.inEndpoint2, 0xFF);
    EXPECT_EQ(Count(device, Request::Kind::ClearHalt), 0u);
}

TEST_F(DeviceAccess, CloseOfAPrinterClassDeviceGivesItsDriverBack)
{
    UsbDevice& device = Plug(DeviceConfig::ClassPrinter("ef56", "CMD:LXC/RT;"));
    Open(device);
    // While the record is open the kernel driver stays detached; the close has to release the
    // interface before the driver can bind again.
    EXPECT_FALSE(device.DriverBound());
    EXPECT_EQ(CUSBDevice::nvh_usb_close(&record), 1);
    EXPECT_EQ(record.handle, nullptr);
    EXPECT_TRUE(device.DriverBound());
    EXPECT_FALSE(device.Claimed());
    // 1 means a device was closed, 0 that the record held none, so closing twice does no harm.
    EXPECT_EQ(CUSBDevice::nvh_usb_close(&record), 0);
}

TEST_F(DeviceAccess, OpenFailsWhenSomebodyElseHoldsTheInterface)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    // Takes the interface outside the transport and stays in scope across the open below, which
    // therefore finds the device but cannot claim it.
    PlainHandle other(device);
    ASSERT_EQ(other.Error(), 0);
    EXPECT_EQ(CUSBDevice::nvh_usb_open(Name(device), &record), PHR_UNEXPECTED_SYSTEM_ERROR);
    // A failed open must leave no handle behind, or the close in TearDown would act on it.
    EXPECT_EQ(record.handle, nullptr);
    EXPECT_TRUE(sink.WaitForText("Unable to claim interface", 2000));
}

TEST_F(DeviceAccess, RequestsOnAClosedRecordAnswerNoDevice)
{
    uint8_t b[4] = {};
    // -4 is LIBUSB_ERROR_NO_DEVICE. The null handle has to be caught before libusb is called, in
    // both control directions, the read and both writes.
    EXPECT_EQ(CUSBDevice::nvh_usb_ctl_send(&record, 2, 0, 0), -4);
    EXPECT_EQ(CUSBDevice::nvh_usb_ctl_rev(&record, 1, b, 2), -4);
    EXPECT_EQ(CUSBDevice::nvh_bulk_read(&record, b, 4), -4);
    EXPECT_EQ(CUSBDevice::nvh_bulk_write_kz(&record, b, 4), -4);
    EXPECT_EQ(CUSBDevice::nvh_bulk_write_wy(&record, b, 4), -4);
}

TEST_F(DeviceAccess, VendorRequestsCarryTheirExactSetups)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("ab12"));
    Open(device);
    device.ClearLog();
    uint8_t word[2];
    EXPECT_EQ(CUSBDevice::nvh_usb_ctl_rev(&record, 1, word, 2), 2);
    EXPECT_EQ(CUSBDevice::nvh_usb_ctl_rev(&record, 3, word, 2), 2);
    EXPECT_GE(CUSBDevice::nvh_usb_ctl_send(&record, 2, 2, 0), 0);
    EXPECT_GE(CUSBDevice::nvh_usb_ctl_send(&record, 0x104, 0, 0), 0);  // bRequest is the low byte
    // C1 marks vendor requests that read, 41 those that write. The third argument of
    // nvh_usb_ctl_send travels as wValue, hence 0002 in the third setup, and 0x104 is cut to
    // request 04.
    EXPECT_EQ(device.VendorSetups(), (std::vector<std::string>{"C1 01 0000 0000 0002", "C1 03 0000 0000 0002",
                                                                "41 02 0002 0000 0000", "41 04 0000 0000 0000"}));
    // One retry of a request that gets no data.
    device.ClearLog();
    // The rule stalls one request; the second try gets the device's normal answer, so the caller
    // sees 2 bytes and no error.
    device.OnControl({0xC1, 1}, ControlReply::Stall(), 1);
    EXPECT_EQ(CUSBDevice::nvh_usb_ctl_rev(&record, 1, word, 2), 2);
    EXPECT_EQ(Setups(device, "C1 01"), 2u);
}

// ---------------------------------------------------------------- writes

TEST_F(DeviceAccess, BlockedWriteCutsBlocksAndTransfers)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Open(device);
    device.ClearLog();
    // Blocks hold at most 65535 bytes: 200000 is three full blocks and one of 3395, which makes
    // four announcements and four accepted counts.
    std::vector<uint8_t> data = Pattern(200000);
    EXPECT_EQ(CUSBDevice::nvh_bulk_write_kz(&record, data.data(), static_cast<int>(data.size())), 200000);
    EXPECT_EQ(device.Received(Part::Printer), data);
    EXPECT_EQ(Setups(device, "41 11 0000 0000 0000"), 4u);  // announcements
    EXPECT_EQ(Setups(device, "C1 12 0000 0000 0002"), 4u);  // accepted counts
    uint64_t total = 0;
    uint32_t largest = 0;
    for (uint32_t n : BulkOutLengths(device, 0x01)) {
        total += n;
        largest = std::max(largest, n);
    }
    EXPECT_EQ(total, 200000u);
    // Inside a block the data goes out in transfers of at most 4096 bytes; a full block is 15 of
    // those and one of 4095.
    EXPECT_EQ(largest, 4096u);
}

TEST_F(DeviceAccess, BlockedWriteResendsFromTheAcceptedCount)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Open(device);
    // The device takes 60000 of the first block's 65535 bytes, so the last 5535 have to be sent
    // again. The 140000 bytes left make blocks of 65535, 65535 and 8930.
    device.AcceptNextBlocks(Part::Printer, {60000});
    std::vector<uint8_t> data = Pattern(200000);
    EXPECT_EQ(CUSBDevice::nvh_bulk_write_kz(&record, data.data(), static_cast<int>(data.size())), 200000);
    // Equality shows both that the refused bytes were sent again and that the accepted ones were
    // not repeated.
    EXPECT_EQ(device.Received(Part::Printer), data);
    EXPECT_EQ(Setups(device, "41 11"), 4u);  // 60000, then three blocks from there
}

TEST_F(DeviceAccess, DisplayWriteUsesTheDisplayRequestsAndEndpoint)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    Open(device);
    device.ClearLog();
    // 70000 bytes are two blocks, 65535 and 4465. For each the display has its own status (03),
    // announcement (13) and accepted count (14) requests, where the printer has 01, 11 and 12.
    std::vector<uint8_t> data = Pattern(70000);
    EXPECT_EQ(CUSBDevice::nvh_bulk_write_wy(&record, data.data(), static_cast<int>(data.size())), 70000);
    EXPECT_EQ(device.Received(Part::Display), data);
    EXPECT_TRUE(device.Received(Part::Printer).empty());
    EXPECT_EQ(Setups(device, "C1 03"), 2u);
    EXPECT_EQ(Setups(device, "41 13"), 2u);
    EXPECT_EQ(Setups(device, "C1 14"), 2u);
    EXPECT_EQ(Setups(device, "C1 01"), 0u);
}

TEST_F(DeviceAccess, BusyDeviceHoldsAWriteUntilTheWriteTimeOut)
{
    struct Case {
        const char* what;
        uint16_t deviceWord;
        uint16_t status;
        bool held;
    };
    // Bit 0x0001 is busy, but 0x0002 beside it, forced mode, lets the write through. Bit 0x0004
    // holds a write for kind 0x08 (word 0x000A) and means nothing to kind 0x04 (word 0x0006).
    const Case cases[] = {
        {"busy", 0x0006, 0x0001, true},
        {"busy in forced mode", 0x0006, 0x0003, false},
        {"second busy bit of kind 0x08", 0x000A, 0x0004, true},
        {"second busy bit of another kind", 0x0006, 0x0004, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceConfig config = DeviceConfig::VendorPrinter(std::string("bz") + std::to_string(c.status));
        config.deviceWord = c.deviceWord;
        UsbDevice& device = Plug(config);
        _USBKZ dev;
        ASSERT_EQ(CUSBDevice::nvh_usb_open(VendorName(*config.serial), &dev), PHR_SUCCESS);
        // Set after the open and before the write, to keep the held cases short.
        dev.writeTimeout = 100;
        device.SetStatus(Part::Printer, c.status);
        std::vector<uint8_t> data = Pattern(1000);
        const auto start = std::chrono::steady_clock::now();
        const int r = CUSBDevice::nvh_bulk_write_kz(&dev, data.data(), 1000);
        // A device that stays busy is not an error: the write answers 0 bytes sent, and the caller
        // may try again.
        EXPECT_EQ(r, c.held ? 0 : 1000);
        if (c.held) {
            // The write has to wait out its 100 ms instead of giving up at the first busy answer;
            // 10 ms are allowed for timer differences.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
        }
        EXPECT_EQ(device.Received(Part::Printer).size(), c.held ? 0u : 1000u);
        CUSBDevice::nvh_usb_close(&dev);
        // The last two cases both use the serial "bz4", so the earlier device must be gone before
        // the next open by name.
        bus.Unplug(device);
    }
}

// Once bytes have gone out, a failing block ends the write with their
// count: the caller goes on from there and nothing is printed twice.
TEST_F(DeviceAccess, WriteThatFailsPartWayKeepsTheCountSent)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Open(device);
    std::vector<uint8_t> data = Pattern(150000);
    // The status request of the second block fails (twice: with its retry).
    device.OnControl({0xC1, 1}, ControlReply::With({0x00, 0x00}), 1);
    device.OnControl({0xC1, 1}, ControlReply::Stall(), 2);
    device.OnControl({0xC1, 1}, ControlReply::With({0x00, 0x00}), 1);
    const int first = CUSBDevice::nvh_bulk_write_kz(&record, data.data(), 150000);
    // One full block of 65535 bytes went out before the failure. Its count is returned in place of
    // an error, which would hide from the caller where to go on.
    EXPECT_EQ(first, 65535);
    // Removes rules that the first write did not use up, so the rest of the data meets a device
    // answering normally.
    device.ClearControlRules();
    const int rest = CUSBDevice::nvh_bulk_write_kz(&record, data.data() + first, 150000 - first);
    EXPECT_EQ(rest, 150000 - first);
    // The two writes together must give the data once, without a gap or a repeat at byte 65535.
    EXPECT_EQ(device.Received(Part::Printer), data);
}

TEST_F(DeviceAccess, StalledTransferWithoutCountQueryKeepsWhatWentOut)
{
    DeviceConfig config = DeviceConfig::VendorPrinter("ab12");
    config.deviceWord = 0x0002;  // kind 0x00: no accepted-count protocol
    UsbDevice& device = Plug(config);
    Open(device);
    ASSERT_EQ(record.countQuery, 0);
    record.writeTimeout = 200;
    device.SetOutCredit(0x01, 10000);  // then it NAKs: the transfer times out
    std::vector<uint8_t> data = Pattern(30000);
    const int r = CUSBDevice::nvh_bulk_write_kz(&record, data.data(), 30000);
    // 10000 is no multiple of the 4096-byte transfers, so the result has to include the bytes that
    // the timed-out transfer still delivered.
    EXPECT_EQ(r, 10000);
    EXPECT_EQ(device.Received(Part::Printer), std::vector<uint8_t>(data.begin(), data.begin() + 10000));
    EXPECT_EQ(Setups(device, "C1 12"), 0u);  // no accepted-count request
    // Lifts the limit so that the second write can send the remaining 20000 bytes.
    device.SetOutCredit(0x01, std::nullopt);
    EXPECT_EQ(CUSBDevice::nvh_bulk_write_kz(&record, data.data() + r, 30000 - r), 30000 - r);
    EXPECT_EQ(device.Received(Part::Printer), data);
}

TEST_F(DeviceAccess, FailedTransferWithCountQueryResumesFromTheDevicesCount)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Open(device);
    record.writeTimeout = 200;
    device.SetOutCredit(0x01, 10000);
    std::vector<uint8_t> data = Pattern(30000);
    const int r = CUSBDevice::nvh_bulk_write_kz(&record, data.data(), 30000);
    // Of 30000 bytes the device took 10000 before it stopped; the write reports that count, so the
    // caller can go on from there.
    EXPECT_EQ(r, 10000);
    // A plain open of this device clears no halt, so the entry comes from the write: after the
    // failed transfer it clears the printer's OUT endpoint.
    EXPECT_TRUE(device.Log(Request::Kind::ClearHalt).back().endpoint == 0x01);
}

// ---------------------------------------------------------------- reads

TEST_F(DeviceAccess, ReadEndsAtZeroLengthPacketsByKind)
{
    struct Case {
        const char* what;
        uint16_t deviceWord;
        size_t transfers;  // bulk IN transfers of one read of 5 bytes
    };
    // The first transfer brings the 5 bytes and the following ones are empty. Kind 0x04 stops at
    // the third empty one, 1 + 3 = 4 transfers; kind 0x00 stops at the first, 1 + 1 = 2.
    const Case cases[] = {{"kind 0x04: third empty transfer", 0x0006, 4}, {"kind 0x00: first", 0x0002, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeviceConfig config = DeviceConfig::VendorPrinter("rd" + std::to_string(c.deviceWord));
        config.deviceWord = c.deviceWord;
        // The fixture's Plug makes the idle endpoint answer with zero-length packets; a device
        // that NAKs would end the read by time-out instead, with other transfer counts.
        UsbDevice& device = Plug(config);
        _USBKZ dev;
        ASSERT_EQ(CUSBDevice::nvh_usb_open(VendorName(*config.serial), &dev), PHR_SUCCESS);
        device.ClearLog();
        device.QueueIn(0x82, {1, 2, 3, 4, 5});
        uint8_t buffer[1024];
        // The buffer has room for far more than 5 bytes, so it is the empty transfers that end the
        // read and not a full buffer.
        EXPECT_EQ(CUSBDevice::nvh_bulk_read(&dev, buffer, sizeof(buffer)), 5);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
        EXPECT_EQ(device.Log(Request::Kind::Bulk).size(), c.transfers);
        CUSBDevice::nvh_usb_close(&dev);
        bus.Unplug(device);
    }
}

TEST_F(DeviceAccess, ReadTimeOutIsNoErrorAndKeepsPartialData)
{
    UsbDevice& device = bus.Plug(DeviceConfig::VendorPrinter("ab12"));  // NAKs while idle
    Open(device);
    record.readTimeout = 100;
    device.ClearLog();
    uint8_t buffer[1024];
    // An idle device is the normal case for a reader, so a time-out without data answers 0 and not
    // a negative error.
    EXPECT_EQ(CUSBDevice::nvh_bulk_read(&record, buffer, sizeof(buffer)), 0);
    // Bytes of a transfer the time-out cut short are part of the answer.
    device.QueueIn(0x82, {7, 8, 9}, false);
    EXPECT_EQ(CUSBDevice::nvh_bulk_read(&record, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{7, 8, 9}));
    const auto clears = device.Log(Request::Kind::ClearHalt);
    // Both reads ended by time-out, and each cleared the halt of the IN endpoint once.
    ASSERT_EQ(clears.size(), 2u);
    EXPECT_EQ(clears[1].endpoint, 0x82);
}

TEST_F(DeviceAccess, ReadOfAStalledEndpointClearsTheHalt)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Open(device);
    // The two bytes are queued ahead of the stall, so one read meets both and must still hand over
    // the data.
    device.QueueIn(0x82, {1, 2});
    device.QueueStall(0x82);
    uint8_t buffer[16];
    EXPECT_EQ(CUSBDevice::nvh_bulk_read(&record, buffer, sizeof(buffer)), 2);
    // The read that met the stall clears it itself; a halted endpoint would go on refusing
    // transfers, and the next read could not get its byte.
    EXPECT_FALSE(device.Halted(0x82));
    device.QueueIn(0x82, {3});
    EXPECT_EQ(CUSBDevice::nvh_bulk_read(&record, buffer, sizeof(buffer)), 1);
}

} // namespace
