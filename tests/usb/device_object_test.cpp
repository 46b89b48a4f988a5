// Device objects: one open device shared by its copies and closed once by
// the last; the operations and sub-requests by device type; the device
// table that binds devices to port handles.
#include <chrono>
#include <cstring>

#include "PHCodes.h"
#include "UsbFixture.h"

using namespace KZUSB;
using namespace sim::usb;
using usbtest::Pattern;
using usbtest::VendorName;

namespace {

// Drives CUSBDevice and CUsbDeviceTable against simulated devices and checks both sides: the codes
// and data the objects return, and the requests, bytes and open files the simulated device
// recorded. A test usually plugs a device, names it with VendorName, opens an object on it and
// then compares results. Copies of an object share its open device, and a copy made with another
// type addresses another part of the same device. Device logs accumulate, so a test that compares
// exact requests after an open clears the log first. Checks that the device has closed wait up to
// two seconds instead of looking once.
class DeviceObject : public usbtest::UsbFixture {};

// Makes a port handle from a small number. The number shows up again in the log lines the tests
// match, so H(3) is the 3 in "SetPortFlowCtrl(3, ...)".
void* H(intptr_t n) { return reinterpret_cast<void*>(n); }

TEST_F(DeviceObject, CopiesShareOneOpenDeviceClosedByTheLast)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    const std::string name = VendorName("ab12");
    {
        CUSBDevice first(name, USB_TYPE_KZ);
        CUSBDevice second(first);
        EXPECT_EQ(first.References(), 2);
        ASSERT_EQ(first.Open(), PHR_SUCCESS);
        // Taken after the first open, so the later comparison shows what the second Open adds,
        // however many opens came before it.
        const size_t opens = Count(device, Request::Kind::Open);
        EXPECT_EQ(second.Open(), PHR_SUCCESS);
        EXPECT_TRUE(second.IsOpen());
        EXPECT_EQ(Count(device, Request::Kind::Open), opens);  // no second libusb handle
        {
            // This copy ends with the block, and its end must not close the device the other two
            // still use.
            CUSBDevice third(second);
            EXPECT_EQ(third.GetStatus(), USB_STATUS_READY);
        }
        // Detaches this one object: it reports closed at once, while the interface stays claimed
        // because second still refers to the device.
        first.ClearReference();
        EXPECT_FALSE(first.IsOpen());
        EXPECT_TRUE(device.Claimed());
        EXPECT_EQ(second.GetStatus(), USB_STATUS_READY);
    }
    // Released once: one release, one close.
    EXPECT_TRUE(device.WaitFor([&] { return device.OpenFiles() == 0; }, 2000));
    // Three copies and one explicit ClearReference still add up to a single release.
    EXPECT_EQ(Count(device, Request::Kind::Release), 1u);
    EXPECT_FALSE(device.Claimed());
}

TEST_F(DeviceObject, OpenSetsTimeOutsAndTheNormalFlowMode)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    CUSBDevice printer(VendorName("ab12"), USB_TYPE_KZ);
    ASSERT_EQ(printer.Open(), PHR_SUCCESS);
    // Each string is a setup packet in hex: request type, request, value, index, length. Opening
    // reads two bytes with request 00, then sends request 02 with value 0, the normal flow mode.
    EXPECT_EQ(device.VendorSetups(), (std::vector<std::string>{"C1 00 0000 0000 0002", "41 02 0000 0000 0000"}));
    // Read time-out 5000 ms after clamping: a read of a NAKing device lasts
    // that long; sub-request 4 brings it to its lower limit.
    uint32_t timeouts[8] = {0, 20, 0, 9000, 0, 0, 0, 0};
    // Starts at a non-zero number so that the 0 expected below proves the call stored it.
    uint32_t value = 7;
    EXPECT_EQ(printer.Ioctl(SUB_TIMEOUTS, timeouts, sizeof(timeouts), nullptr, 0, &value), PHR_SUCCESS);
    EXPECT_EQ(value, 0u);
    // The endpoint now has no data to give, so the read runs until its time-out. That counts as
    // success with zero bytes, not as an error.
    device.SetInIdle(0x82, InIdle::Nak);
    CData data;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(printer.Read(&data, H(1)), PHR_SUCCESS);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(data.GetLength(), 0u);
    // The bounds rule out both the 20 and the 9000 from the array, as well as the 5000 ms set at
    // open, as the time-out in force.
    EXPECT_GE(took, std::chrono::milliseconds(45));
    EXPECT_LT(took, std::chrono::milliseconds(1000));
}

TEST_F(DeviceObject, AbsentDeviceAndCopiesWithoutADevice)
{
    CUSBDevice absent(VendorName("zz99"), USB_TYPE_KZ);
    EXPECT_EQ(absent.Open(), PHR_INVALID_HANDLE);
    // The error differs by type: a known type without its device gives an invalid handle, an
    // unknown type gives power off.
    CUSBDevice other(VendorName("zz99"), 3);  // no such type: empty table
    EXPECT_EQ(other.Open(), PHR_PORT_POWER_OFF);

    CUSBDevice empty;
    uint8_t b[8] = {};
    // A marker value: a write refused for want of a device must leave the count alone.
    uint32_t written = 99;
    CData data;
    EXPECT_EQ(empty.Write(b, 8, &written, H(1)), PHR_PORT_POWER_OFF);
    EXPECT_EQ(written, 99u);
    EXPECT_EQ(empty.Read(&data, H(1)), PHR_PORT_POWER_OFF);
    EXPECT_EQ(empty.Reset(), PHR_PORT_POWER_OFF);
    EXPECT_EQ(empty.Ioctl(SUB_STATUS, nullptr, 0, b, 2, nullptr), PHR_PORT_POWER_OFF);
    EXPECT_EQ(empty.GetStatus(), USB_STATUS_NO_ANSWER);
    EXPECT_FALSE(empty.CanSetFlowControl());
    EXPECT_FALSE(empty.IsAttached());
    empty.Close();
    // The null buffer is reported although there is no device either, so the parameter check comes
    // before the device check.
    EXPECT_EQ(empty.Write(nullptr, 8, &written, H(1)), PHR_INVALID_PARAMETER);
    EXPECT_EQ(empty.Read(nullptr, H(1)), PHR_INVALID_PARAMETER);
}

TEST_F(DeviceObject, SubRequestsByType)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    UsbDevice& prt = Plug(DeviceConfig::ClassPrinter("ef56", "CMD:LXC/RT;"));
    CUSBDevice printer(VendorName("cd34"), USB_TYPE_KZ);
    ASSERT_EQ(printer.Open(), PHR_SUCCESS);
    // Made from the open printer, so it needs no Open of its own and its requests land in the same
    // device's log.
    CUSBDevice display(printer, USB_TYPE_WY);
    CUSBDevice classPrinter(VendorName("ef56", 0x0E05), USB_TYPE_PRT);
    ASSERT_EQ(classPrinter.Open(), PHR_SUCCESS);
    device.OnControl({0xC1, 0x10}, ControlReply::With({0xAA, 0xBB, 0xCC}));
    device.OnControl({0x41, 0x11}, ControlReply::With({}));
    // The -1 matches either direction: the in-then-out case sends both C1 05 and 41 05, and this
    // one rule answers both.
    device.OnControl({-1, 0x05}, ControlReply::With({0x55}));

    struct Case {
        const char* what;
        CUSBDevice* object;
        UsbDevice* model;
        uint32_t sub;
        // For a raw request the top bit asks for a read, the next bit for a write, and the low
        // byte is the request number: 0xC0000005 reads and then writes with request 05. For a flow
        // request it is the mode, sent as the setup's value field.
        uint32_t word;  // first u32 of the input
        uint32_t result;
        std::vector<std::string> setups;
        // The number of bytes read, such as 2 for a status word, or 0 when nothing comes back. A
        // failed call leaves the 77 it was preset to.
        uint32_t value;
    };
    Case cases[] = {
        {"device word", &printer, &device, SUB_DEVICE_WORD, 0, PHR_SUCCESS, {"C1 00 0000 0000 0002"}, 2},
        {"printer status", &printer, &device, SUB_STATUS, 0, PHR_SUCCESS, {"C1 01 0000 0000 0002"}, 2},
        {"display status", &display, &device, SUB_STATUS, 0, PHR_SUCCESS, {"C1 03 0000 0000 0002"}, 2},
        {"printer flow", &printer, &device, SUB_FLOW, 2, PHR_SUCCESS, {"41 02 0002 0000 0000"}, 0},
        {"display flow", &display, &device, SUB_FLOW, 0, PHR_SUCCESS, {"41 04 0000 0000 0000"}, 0},
        {"class printer status", &classPrinter, &prt, SUB_STATUS, 0, PHR_SUCCESS, {"C1 01 0000 0000 0002"}, 2},
        {"reset", &printer, &device, SUB_RESET, 0, PHR_SUCCESS, {"41 7F 0000 0000 0000"}, 0},
        {"raw in", &printer, &device, SUB_RAW, 0x80000010, PHR_SUCCESS, {"C1 10 0000 0000 1000"}, 3},
        {"raw out", &printer, &device, SUB_RAW, 0x40000011, PHR_SUCCESS, {"41 11 0000 0000 0000"}, 0},
        {"raw in then out", &printer, &device, SUB_RAW, 0xC0000005, PHR_SUCCESS,
         {"C1 05 0000 0000 1000", "41 05 0000 0000 0000"}, 1},
        {"raw on a display", &display, &device, SUB_RAW, 0x80000010, PHR_UNEXPECTED_SYSTEM_ERROR, {}, 77},
        {"raw on a class printer", &classPrinter, &prt, SUB_RAW, 0x80000010, PHR_UNEXPECTED_SYSTEM_ERROR, {}, 77},
        {"unknown 128", &classPrinter, &prt, 128, 0, PHR_UNEXPECTED_SYSTEM_ERROR, {}, 77},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the setups of the open and of earlier cases would be compared too.
        c.model->ClearLog();
        uint8_t in[8] = {};
        memcpy(in, &c.word, 4);
        // Its size is the length a raw read asks for: 4096 bytes appear as 1000 hex in the
        // expected setups.
        uint8_t out[4096] = {};
        uint32_t value = 77;
        EXPECT_EQ(c.object->Ioctl(c.sub, in, sizeof(in), out, sizeof(out), &value), c.result);
        EXPECT_EQ(c.model->VendorSetups(), c.setups);
        EXPECT_EQ(value, c.value);
    }
    // 80 hex is the unknown sub-request 128; the 81 below is the raw request, the one case that
    // fails on the display.
    EXPECT_TRUE(sink.WaitForText("^-- CUSBDevice::PRTIoctl\\(00000080\\) <FALSE>", 2000));
    EXPECT_TRUE(sink.WaitForText("^-- CUSBDevice::WYIoctl\\(00000081\\) <FALSE>", 2000));

    EXPECT_EQ(display.Reset(), PHR_NOT_SUPPORTED);
    EXPECT_EQ(classPrinter.Reset(), PHR_SUCCESS);
}

TEST_F(DeviceObject, FlowControlIsConfirmedByTheStatusWord)
{
    DeviceConfig ignores = DeviceConfig::VendorPrinter("ig01");
    ignores.confirmsForcedMode = false;
    DeviceConfig cannot = DeviceConfig::VendorPrinter("no01");
    cannot.deviceWord = 0x0004;
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Plug(ignores);
    Plug(cannot);
    CUSBDevice printer(VendorName("ab12"), USB_TYPE_KZ);
    CUSBDevice ignoring(VendorName("ig01"), USB_TYPE_KZ);
    CUSBDevice unable(VendorName("no01"), USB_TYPE_KZ);
    ASSERT_EQ(printer.Open(), PHR_SUCCESS);
    ASSERT_EQ(ignoring.Open(), PHR_SUCCESS);
    ASSERT_EQ(unable.Open(), PHR_SUCCESS);

    // Drops the setups sent by Open, so an empty log shows that the invalid mode was refused
    // before anything reached the device.
    device.ClearLog();
    EXPECT_EQ(printer.SetFlowControl(H(3), 3), PHR_INVALID_PARAMETER);
    EXPECT_TRUE(device.VendorSetups().empty());
    EXPECT_EQ(printer.SetFlowControl(H(3), PH_FLOW_CONTROL_FORCE), PHR_SUCCESS);
    EXPECT_TRUE(device.ForcedMode(Part::Printer));
    EXPECT_TRUE(sink.WaitForText("^-- USB SetPortFlowCtrl\\(3, PH_FLOW_CONTROL_FORCE\\) <PHR_SUCCESS>", 2000));
    EXPECT_EQ(printer.SetFlowControl(H(3), PH_FLOW_CONTROL_NORMAL), PHR_SUCCESS);
    EXPECT_FALSE(device.ForcedMode(Part::Printer));
    // Sending the request is not enough: this device never shows the forced mode in its status
    // word, so the call fails.
    EXPECT_EQ(ignoring.SetFlowControl(H(3), PH_FLOW_CONTROL_FORCE), PHR_UNEXPECTED_SYSTEM_ERROR);

    EXPECT_TRUE(printer.CanSetFlowControl());
    EXPECT_FALSE(unable.CanSetFlowControl());
}

TEST_F(DeviceObject, WritesAndReadsByType)
{
    UsbDevice& two = Plug(DeviceConfig::VendorPrinter("ab12"));
    UsbDevice& four = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    CUSBDevice printer(VendorName("ab12"), USB_TYPE_KZ);
    ASSERT_EQ(printer.Open(), PHR_SUCCESS);
    // A display object on a device without a display part can be built; the error comes at the
    // first write.
    CUSBDevice wrongDisplay(printer, USB_TYPE_WY);
    CUSBDevice withDisplay(VendorName("cd34"), USB_TYPE_KZ);
    ASSERT_EQ(withDisplay.Open(), PHR_SUCCESS);
    CUSBDevice display(withDisplay, USB_TYPE_WY);

    std::vector<uint8_t> data = Pattern(5000);
    uint32_t written = 0;
    EXPECT_EQ(wrongDisplay.Write(data.data(), 5000, &written, H(4)), PHR_INVALID_PARAMETER);
    EXPECT_TRUE(sink.WaitForText("^-- WYOpen <PHR_INVALID_PARAMETER> with handle \\[4\\] : no WY device connected",
                                 2000));
    EXPECT_EQ(printer.Write(data.data(), 5000, &written, H(4)), PHR_SUCCESS);
    EXPECT_EQ(written, 5000u);
    EXPECT_EQ(two.Received(Part::Printer), data);
    EXPECT_EQ(display.Write(data.data(), 5000, &written, H(5)), PHR_SUCCESS);
    EXPECT_EQ(four.Received(Part::Display), data);
    // Both objects share one open device, so this shows that the type alone steers the data to the
    // right part.
    EXPECT_TRUE(four.Received(Part::Printer).empty());
    EXPECT_TRUE(sink.WaitForText("^-- Write\\(5\\) \\[", 2000));

    two.QueueIn(0x82, {1, 2, 3});
    CData in;
    EXPECT_EQ(printer.Read(&in, H(4)), PHR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(in.GetBuffer()), in.GetLength()), "\x01\x02\x03");
    // Nothing is queued any more, so the read succeeds and empties the buffer that still held the
    // three bytes.
    EXPECT_EQ(printer.Read(&in, H(4)), PHR_SUCCESS);
    EXPECT_EQ(in.GetLength(), 0u);
}

// An unplug: transfers fail, the device says it is gone, and the last copy
// still closes it once.
TEST_F(DeviceObject, UnpluggedDeviceFailsAndIsNotAttached)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    CUSBDevice printer(VendorName("ab12"), USB_TYPE_KZ);
    ASSERT_EQ(printer.Open(), PHR_SUCCESS);
    EXPECT_TRUE(printer.IsAttached());
    bus.Unplug(device);
    EXPECT_EQ(printer.GetStatus(), USB_STATUS_NO_ANSWER);
    EXPECT_FALSE(printer.IsAttached());
    uint8_t b[4] = {};
    // The object still holds its device, so the failed transfer gives a system error, not the
    // power-off code of an object without one. The count pointer may be null.
    EXPECT_EQ(printer.Write(b, 4, nullptr, H(1)), PHR_UNEXPECTED_SYSTEM_ERROR);
}

// ---------------------------------------------------------------- device table

TEST_F(DeviceObject, TableSharesADeviceBetweenAPrinterAndADisplayPort)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    CUsbDeviceTable table;
    CUSBDevice printer(VendorName("cd34"), USB_TYPE_KZ);
    ASSERT_EQ(table.OpenDevice(printer), PHR_SUCCESS);
    ASSERT_TRUE(table.Insert(H(1), printer));
    CUSBDevice display(VendorName("cd34"), USB_TYPE_WY);
    ASSERT_EQ(table.OpenDevice(display), PHR_SUCCESS);
    EXPECT_EQ(display.GetType(), USB_TYPE_WY);
    ASSERT_TRUE(table.Insert(H(2), display));
    // A handle that is already bound keeps its device; the display write through H(2) further down
    // relies on that.
    EXPECT_FALSE(table.Insert(H(2), printer));
    EXPECT_EQ(Count(device, Request::Kind::Open), 1u);
    EXPECT_EQ(table.OpenNames(), (std::set<std::string>{VendorName("cd34")}));

    // The local copies would keep the device open by themselves. With them gone, its life depends
    // on the table's entries alone.
    printer = CUSBDevice();
    display = CUSBDevice();
    table.Erase(H(1));
    // Looking up an unbound handle yields an object that is not open.
    EXPECT_FALSE(table.Get(H(1)).IsOpen());
    std::vector<uint8_t> data = Pattern(3000);
    uint32_t written = 0;
    EXPECT_EQ(table.Get(H(2)).Write(data.data(), 3000, &written, H(2)), PHR_SUCCESS);
    EXPECT_EQ(device.Received(Part::Display), data);
    EXPECT_TRUE(device.Claimed());

    // Giving up the hold closes the device; taking it again opens it anew.
    table.ReleaseHold(H(2));
    EXPECT_FALSE(table.Get(H(2)).IsOpen());
    EXPECT_TRUE(device.WaitFor([&] { return device.OpenFiles() == 0; }, 2000));
    // The binding outlived the released hold, so the table can open the device again with its
    // display type.
    EXPECT_EQ(table.Reopen(H(2)), PHR_SUCCESS);
    EXPECT_TRUE(table.Get(H(2)).IsOpen());
    EXPECT_EQ(table.Get(H(2)).GetType(), USB_TYPE_WY);
    // A handle that was never bound has nothing to reopen, and that counts as success.
    EXPECT_EQ(table.Reopen(H(9)), PHR_SUCCESS);
    table.Clear();
    EXPECT_TRUE(device.WaitFor([&] { return device.OpenFiles() == 0; }, 2000));
    // One release from giving up the hold and one from Clear, matching the two times the device
    // was opened.
    EXPECT_EQ(Count(device, Request::Kind::Release), 2u);
}

} // namespace
