// Port objects: the power and input reports of the port thread, writes with
// flow control and the progress time-out, the port-level requests, and a
// device that goes away under an open port.
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "PHCodes.h"
#include "PrinterModel.h"
#include "UsbFixture.h"
#include "Wait.h"

using namespace KZUSB;
using namespace sim::usb;
using usbtest::CTestOwner;
using usbtest::Pattern;
using usbtest::VendorName;

namespace {

void* H(intptr_t n) { return reinterpret_cast<void*>(n); }

std::vector<uint8_t> Bytes(const CData& d) { return std::vector<uint8_t>(d.GetBuffer(), d.GetBuffer() + d.GetLength()); }

CData U32(uint32_t v) { return CData(&v, sizeof(v)); }

class PortIO : public usbtest::UsbFixture {
protected:
    void TearDown() override
    {
        ports.clear();
        owner.table.Clear();
        UsbFixture::TearDown();
    }

    // Binds the device to the handle as the manager does at open.
    void Bind(void* handle, const std::string& name, int type)
    {
        CUSBDevice device(name, type);
        ASSERT_EQ(owner.table.OpenDevice(device), PHR_SUCCESS);
        ASSERT_TRUE(owner.table.Insert(handle, device));
    }

    // An open port: class "KZ" or "WY"; intervals short for the tests.
    CUsbIO* OpenPort(void* handle, const char* cls, uint32_t statusInterval = 20, uint32_t writeTimeout = 5000)
    {
        _PORT_INFO info;
        info.handle = handle;
        info.path = std::string("/") + cls + "/WQTPRT001/";
        info.statusInterval = statusInterval;
        info.writeTimeout = writeTimeout;
        info.offlineTimeout = 50;
        auto port = std::make_unique<CUsbIO>();
        if (!port->Init(&info, &owner))
            return nullptr;
        ports.push_back(std::move(port));
        return ports.back().get();
    }

    CTestOwner owner;
    std::vector<std::unique_ptr<CUsbIO>> ports;
};

// ---------------------------------------------------------------- power and input

TEST_F(PortIO, FirstReportIsPowerAndWaitingInputIsDropped)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    device.QueueIn(0x82, {9, 9, 9});
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    EXPECT_EQ(owner.Powers(H(1)), (std::vector<uint32_t>{PH_POWER_ON}));
    EXPECT_EQ(owner.Events().front().code, PHE_PORT_POWER);
    device.QueueIn(0x82, {0x12, 0x34});
    ASSERT_TRUE(owner.WaitForData(H(1), 2, 2000));
    EXPECT_EQ(owner.Data(H(1)), (std::vector<uint8_t>{0x12, 0x34}));
    EXPECT_EQ(port->GetPower(), PH_POWER_ON);
}

// The port thread reads the status every 20 ms; a busy answer is asked
// again in 10 ms steps for up to 50 ms before it counts.
TEST_F(PortIO, ShortBusySpellIsNoOfflineReport)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's slowdown stretches three 10 ms steps past the 50 ms a busy answer must last";
#endif
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    ASSERT_NE(OpenPort(H(1), "KZ"), nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    auto busyAnswers = [&] {
        size_t n = 0;
        for (const Request& r : device.Log(Request::Kind::Control))
            if (r.setup.request == 1 && r.data.size() == 2 && r.data[0] == 1)
                ++n;
        return n;
    };
    // Three busy answers fit the 50 ms the port asks again for; on a loaded
    // machine its 10 ms steps may stretch past that, and the spell then was
    // not short: such a round (reported offline, then on again) is repeated.
    size_t answered = 0;
    for (int round = 0;; ++round) {
        ASSERT_LT(round, 5) << "every busy spell was reported";
        const size_t reported = owner.Powers(H(1)).size();
        device.OnControl({0xC1, 1}, ControlReply::With({0x01, 0x00}), 3);  // three busy answers
        answered += 3;
        ASSERT_TRUE(device.WaitFor([&] { return busyAnswers() == answered; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (owner.Powers(H(1)).size() == reported)
            break;
        ASSERT_TRUE(owner.WaitForPowers(H(1), reported + 2, 5000));
    }
    const size_t before = owner.Powers(H(1)).size();
    EXPECT_EQ(owner.Powers(H(1)).back(), PH_POWER_ON);
    device.SetStatus(Part::Printer, 1);
    ASSERT_TRUE(owner.WaitForPowers(H(1), before + 1, 5000));
    device.SetStatus(Part::Printer, 0);
    ASSERT_TRUE(owner.WaitForPowers(H(1), before + 2, 5000));
    const std::vector<uint32_t> powers = owner.Powers(H(1));
    EXPECT_EQ(std::vector<uint32_t>(powers.end() - 2, powers.end()),
              (std::vector<uint32_t>{PH_POWER_OFFLINE, PH_POWER_ON}));
}

TEST_F(PortIO, DisplayReportsOffOfflineWhenBusy)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    Bind(H(2), VendorName("cd34"), USB_TYPE_WY);
    CUsbIO* port = OpenPort(H(2), "WY");
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(port->IsDisplay());
    ASSERT_TRUE(owner.WaitForPowers(H(2), 1, 2000));
    device.SetStatus(Part::Display, 1);
    ASSERT_TRUE(owner.WaitForPowers(H(2), 2, 2000));
    device.SetStatus(Part::Display, 0);
    ASSERT_TRUE(owner.WaitForPowers(H(2), 3, 2000));
    EXPECT_EQ(owner.Powers(H(2)), (std::vector<uint32_t>{PH_POWER_ON, PH_POWER_OFF_OFFLINE, PH_POWER_ON}));
    // The display's status is request 3, and it never reads input.
    for (const Request& r : device.Log(Request::Kind::Bulk))
        EXPECT_NE(r.endpoint, 0x84);
}

TEST_F(PortIO, PortWithoutADeviceReportsPowerOff)
{
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    EXPECT_EQ(owner.Powers(H(1)), (std::vector<uint32_t>{PH_POWER_OFF}));
    uint32_t written = 77;
    EXPECT_EQ(port->WriteToPort(CData("abc", 3), &written), PHR_PORT_POWER_OFF);
    EXPECT_EQ(written, 77u);
}

// A status read that fails once, while the device is still there, changes
// nothing: no report, the device stays bound and writes go on.
TEST_F(PortIO, FailedStatusReadOfAPresentDeviceKeepsIt)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    device.OnControl({0xC1, 1}, ControlReply::Stall(), 2);
    ASSERT_TRUE(device.WaitFor([&] {
        size_t stalls = 0;
        for (const Request& r : device.Log(Request::Kind::Control))
            if (r.setup.request == 1 && r.status != 0)
                ++stalls;
        return stalls >= 2;
    }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(owner.Powers(H(1)), (std::vector<uint32_t>{PH_POWER_ON}));
    EXPECT_TRUE(owner.table.Get(H(1)).IsOpen());
    std::vector<uint8_t> data = Pattern(1000);
    uint32_t written = 0;
    EXPECT_EQ(port->WriteToPort(CData(data.data(), data.size()), &written), PHR_SUCCESS);
    EXPECT_EQ(device.Received(Part::Printer), data);
}

TEST_F(PortIO, UnplugReportsPowerOffOnceAndDropsTheDevice)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    bus.Unplug(device);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 2, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(owner.Powers(H(1)), (std::vector<uint32_t>{PH_POWER_ON, PH_POWER_OFF}));
    EXPECT_FALSE(owner.table.Get(H(1)).IsOpen());
    uint32_t written = 0;
    EXPECT_EQ(port->WriteToPort(CData("abc", 3), &written), PHR_PORT_POWER_OFF);
    EXPECT_TRUE(sink.WaitForText("^\\*\\* Power Event\\(1, 00000002\\)", 2000));
}

// ---------------------------------------------------------------- writes

TEST_F(PortIO, LargeWriteGoesOutWholeAndInOrder)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ", 1000);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    device.AcceptNextBlocks(Part::Printer, {30000, 65535, 1000});
    std::vector<uint8_t> data = Pattern(150000);
    uint32_t written = 0;
    EXPECT_EQ(port->WriteToPort(CData(data.data(), data.size()), &written), PHR_SUCCESS);
    EXPECT_EQ(written, 150000u);
    EXPECT_EQ(device.Received(Part::Printer), data);
    // The normal flow mode is set first.
    EXPECT_FALSE(device.ForcedMode(Part::Printer));
}

// Status reads during a write: one of the port's before each chunk of
// 65536 bytes, one of the block protocol before each block of 65535.
TEST_F(PortIO, BusyDeviceFailsTheWriteAfterTheProgressTimeOut)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ", 5000, 1500);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    // Ready for the first chunk (the normal mode's confirmation, the
    // port's look, two blocks), busy from then on.
    device.OnControl({0xC1, 1}, ControlReply::With({0x01, 0x00}));
    device.OnControl({0xC1, 1}, ControlReply::With({0x00, 0x00}), 4);
    std::vector<uint8_t> data = Pattern(100000);
    uint32_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->WriteToPort(CData(data.data(), data.size()), &written), PHR_PORT_BUSY);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(written, 65536u);
    EXPECT_EQ(device.Received(Part::Printer), std::vector<uint8_t>(data.begin(), data.begin() + 65536));
    EXPECT_GE(took, std::chrono::milliseconds(1490));
    EXPECT_LT(took, std::chrono::seconds(5));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Forced mode is asked for at the first look that sees no progress; in a
    // sanitizer build the emulated busy transfer before it can outlast the
    // progress time-out, so the forced part is checked in the normal build.
    return;
#endif
    // Forced flow control: the data goes out although the device is busy.
    device.SetStatus(Part::Printer, 1);
    device.ClearControlRules();
    ASSERT_TRUE(port->SetFlow(PH_FLOW_CONTROL_FORCE));
    EXPECT_EQ(port->GetFlow(), PH_FLOW_CONTROL_FORCE);
    device.ClearReceived(Part::Printer);
    EXPECT_EQ(port->WriteToPort(CData(data.data() + 65536, 1000), &written), PHR_SUCCESS);
    EXPECT_EQ(written, 1000u);
    EXPECT_EQ(device.Received(Part::Printer), std::vector<uint8_t>(data.begin() + 65536, data.begin() + 66536));
    EXPECT_TRUE(device.ForcedMode(Part::Printer));
}

TEST_F(PortIO, ForcedModeIsRefusedByADeviceWithoutIt)
{
    DeviceConfig config = DeviceConfig::VendorPrinter("ab12");
    config.deviceWord = 0x0004;
    Plug(config);
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->SetFlow(PH_FLOW_CONTROL_FORCE));
    EXPECT_EQ(port->GetFlow(), 0u);
    EXPECT_TRUE(port->SetFlow(PH_FLOW_CONTROL_NORMAL));
}

TEST_F(PortIO, WriteDisableStopsARunningWriteWithItsCount)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ", 5000, 5000);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    device.OnControl({0xC1, 1}, ControlReply::With({0x01, 0x00}));
    device.OnControl({0xC1, 1}, ControlReply::With({0x00, 0x00}), 4);
    std::thread canceller([&] {
        if (device.WaitForReceived(Part::Printer, 65536, 5000)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            port->WriteDisable();
        }
    });
    std::vector<uint8_t> data = Pattern(200000);
    uint32_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(port->WriteToPort(CData(data.data(), data.size()), &written), PHR_PORT_BUSY);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(written, 65536u);
    device.ClearControlRules();
    EXPECT_EQ(port->WriteToPort(CData(data.data() + 65536, 1000), &written), PHR_PORT_BUSY);
    port->WriteEnable();
    EXPECT_EQ(port->WriteToPort(CData(data.data() + 65536, 1000), &written), PHR_SUCCESS);
    EXPECT_EQ(device.Received(Part::Printer), std::vector<uint8_t>(data.begin(), data.begin() + 66536));
}

// The device goes away in the middle of a write: the write ends with the
// bytes it got out, the port reports the device off, and the handle is
// closed only after the write let go of it.
TEST_F(PortIO, UnplugDuringAWrite)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ", 50, 2000);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    device.SetOutCredit(0x01, 20000);
    std::vector<uint8_t> data = Pattern(100000);
    uint32_t written = 0;
    auto write = std::async(std::launch::async,
                            [&] { return port->WriteToPort(CData(data.data(), data.size()), &written); });
    ASSERT_TRUE(device.WaitFor([&] { return device.OutBytes(0x01) >= 20000 && device.InFlight(0x01) > 0; }, 5000));
    bus.Unplug(device);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(write.get(), PHR_PORT_POWER_OFF);
    EXPECT_EQ(written, 20000u);
    EXPECT_EQ(device.Received(Part::Printer), std::vector<uint8_t>(data.begin(), data.begin() + 20000));
    ASSERT_TRUE(owner.WaitForPowers(H(1), 2, 3000));
    EXPECT_EQ(owner.Powers(H(1)).back(), PH_POWER_OFF);
    EXPECT_TRUE(device.WaitFor([&] { return device.OpenFiles() == 0; }, 3000));
}

// A write that comes after the device went away, before the port's power
// poll has noticed (the device is still bound, the port still reports it
// on), is told the device is off, not that something went wrong.
TEST_F(PortIO, WriteToADeviceGoneBeforeThePowerPollSawItIsPowerOff)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ", 60000);
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    bus.Unplug(device);
    ASSERT_TRUE(owner.table.Get(H(1)).IsOpen());
    ASSERT_EQ(port->GetPower(), PH_POWER_ON);
    uint32_t written = 77;
    EXPECT_EQ(port->WriteToPort(CData("abc", 3), &written), PHR_PORT_POWER_OFF);
    EXPECT_EQ(written, 77u);
    EXPECT_TRUE(device.Received(Part::Printer).empty());
}

// One device, two ports: the printer's and the display's writes reach their
// own endpoints, and the display goes on after the printer port closed.
TEST_F(PortIO, DeviceSharedByAPrinterAndADisplayPort)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    Bind(H(1), VendorName("cd34"), USB_TYPE_KZ);
    Bind(H(2), VendorName("cd34"), USB_TYPE_WY);
    EXPECT_EQ(Count(device, Request::Kind::Open), 1u);
    CUsbIO* printer = OpenPort(H(1), "KZ");
    CUsbIO* display = OpenPort(H(2), "WY");
    ASSERT_NE(printer, nullptr);
    ASSERT_NE(display, nullptr);
    std::vector<uint8_t> a = Pattern(9000);
    std::vector<uint8_t> b(a.rbegin(), a.rend());
    uint32_t written = 0;
    auto first = std::async(std::launch::async, [&] { return printer->WriteToPort(CData(a.data(), a.size()), nullptr); });
    EXPECT_EQ(display->WriteToPort(CData(b.data(), b.size()), &written), PHR_SUCCESS);
    EXPECT_EQ(first.get(), PHR_SUCCESS);
    EXPECT_EQ(device.Received(Part::Printer), a);
    EXPECT_EQ(device.Received(Part::Display), b);

    ports.erase(ports.begin());  // the printer port closes
    owner.table.Erase(H(1));
    device.ClearReceived(Part::Display);
    EXPECT_EQ(display->WriteToPort(CData(b.data(), b.size()), &written), PHR_SUCCESS);
    EXPECT_EQ(device.Received(Part::Display), b);
    EXPECT_TRUE(device.Claimed());
    EXPECT_EQ(Count(device, Request::Kind::Release), 0u);
}

// ---------------------------------------------------------------- port requests

TEST_F(PortIO, RawDeviceRequest)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    Bind(H(1), VendorName("cd34"), USB_TYPE_KZ);
    Bind(H(2), VendorName("cd34"), USB_TYPE_WY);
    CUsbIO* printer = OpenPort(H(1), "KZ");
    CUsbIO* display = OpenPort(H(2), "WY");
    ASSERT_NE(printer, nullptr);
    ASSERT_NE(display, nullptr);
    device.OnControl({0xC1, 0x30}, ControlReply::With({1, 2, 3, 4, 5}));
    CData out;
    EXPECT_EQ(printer->DevIoControl(CData("ab", 2), &out), PHR_INVALID_PARAMETER);
    device.OnControl({0x41, 0x31}, ControlReply::With({}));
    EXPECT_EQ(printer->DevIoControl(U32(0x80000030), &out), PHR_SUCCESS);
    EXPECT_EQ(Bytes(out), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(printer->DevIoControl(U32(0x40000031), &out), PHR_SUCCESS);
    EXPECT_EQ(out.GetLength(), 0u);
    device.OnControl({0xC1, 0x32}, ControlReply::Stall());
    EXPECT_EQ(printer->DevIoControl(U32(0x80000032), &out), PHR_PORT_IO_ERROR);
    EXPECT_EQ(display->DevIoControl(U32(0x80000030), &out), PHR_PORT_IO_ERROR);
}

TEST_F(PortIO, ModeInWaitsForTheDevicesAnswer)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    ReplyModel model;
    struct Detach {
        UsbDevice& device;
        ~Detach() { device.AttachModel(Part::Printer, nullptr); }
    } detach{device};
    model.On({0x1C, 0x7C, 0x4D, 0xA0, 0x4D, 0x4F, 0x44, 0x45, 0x49, 0x4E}, {0x37, 0x4D, 0x00});
    device.AttachModel(Part::Printer, &model);
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    EXPECT_EQ(port->FsModeInWorkaround(), PHR_SUCCESS);
    EXPECT_EQ(model.Received(), (std::vector<uint8_t>{0x1C, 0x7C, 0x4D, 0xA0, 0x4D, 0x4F, 0x44, 0x45, 0x49, 0x4E}));
    ports.clear();
}

// The simulated printer behind the printer part: the port's request is
// answered as port data, and the printer's conditions show in the status
// word, so the port reports them.
TEST_F(PortIO, PrinterModelAnswersAndItsConditionsAreReported)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    sim::printer::PrinterModel printer(sim::printer::Model("W"));
    struct Detach {
        UsbDevice& device;
        ~Detach() { device.AttachModel(Part::Printer, nullptr); }
    } detach{device};
    device.AttachModel(Part::Printer, &printer);
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    uint32_t written = 0;
    ASSERT_EQ(port->WriteToPort(CData("\x10\x04\x01\x1d\x49\x01", 6), &written), PHR_SUCCESS);
    EXPECT_EQ(written, 6u);
    ASSERT_TRUE(owner.WaitForData(H(1), 2, 5000));
    EXPECT_EQ(owner.Data(H(1)), (std::vector<uint8_t>{0x12, 0x0F}));

    struct Step {
        const char* what;
        uint32_t conditions;
        bool on;
        uint16_t status;
        uint32_t power;
    } steps[] = {
        {"offline", sim::printer::kOffline, true, 0x0001, PH_POWER_OFFLINE},
        {"online", sim::printer::kOffline, false, 0x0000, PH_POWER_ON},
        {"paper out", sim::printer::kPaperOut, true, 0x0001, PH_POWER_OFFLINE},
        {"paper in", sim::printer::kPaperOut, false, 0x0000, PH_POWER_ON},
        {"near end: still ready", sim::printer::kPaperNearEnd, true, 0x0000, PH_POWER_ON},
    };
    for (const Step& s : steps) {
        printer.SetConditions(s.conditions, s.on);
        EXPECT_EQ(device.Status(Part::Printer), s.status) << s.what;
        EXPECT_TRUE(testsupport::Eventually([&] { return owner.Powers(H(1)).back() == s.power; }, 3000)) << s.what;
    }
    ports.clear();
}

TEST_F(PortIO, StatusIntervalsTakeEffectAtTheNextUnlock)
{
    Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ", 300);
    ASSERT_NE(port, nullptr);
    struct Case {
        uint32_t asked, saved;
    };
    for (const Case c : {Case{0, 1}, Case{100000, 65536}, Case{250, 250}}) {
        port->SaveMonInterval(c.asked);
        EXPECT_EQ(port->PowerInterval(), 300u);
        port->SetMonInterval(false);
        EXPECT_EQ(port->PowerInterval(), c.saved);
        EXPECT_EQ(port->ReadInterval(), c.saved);
        port->SetMonInterval(true);
        EXPECT_EQ(port->PowerInterval(), 100u);
        EXPECT_EQ(port->ReadInterval(), 10u);
        port->SetPortProp(50, 300);
    }
    port->SetPortProp(50, 9);
    EXPECT_EQ(port->PowerInterval(), 300u);
    port->SetPortProp(50, 10);
    EXPECT_EQ(port->PowerInterval(), 10u);
}

TEST_F(PortIO, DisconnectReleasesTheDeviceAndReconnectTakesItBack)
{
    UsbDevice& device = Plug(DeviceConfig::VendorPrinter("ab12"));
    Bind(H(1), VendorName("ab12"), USB_TYPE_KZ);
    CUsbIO* port = OpenPort(H(1), "KZ");
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(owner.WaitForPowers(H(1), 1, 2000));
    EXPECT_EQ(port->HandleDisconnect(1), PHR_SUCCESS);
    EXPECT_EQ(port->HandleDisconnect(1), PHR_SUCCESS);
    EXPECT_EQ(owner.ConnectStatus(H(1)), 1u);
    EXPECT_TRUE(device.WaitFor([&] { return !device.Claimed() && device.OpenFiles() == 0; }, 2000));
    // Another program may use the device meanwhile.
    {
        PlainHandle other(device);
        EXPECT_EQ(other.Error(), 0);
    }
    ASSERT_TRUE(owner.WaitForPowers(H(1), 2, 2000));
    EXPECT_EQ(port->HandleDisconnect(0), PHR_SUCCESS);
    EXPECT_EQ(owner.ConnectStatus(H(1)), 0u);
    EXPECT_TRUE(device.Claimed());
    ASSERT_TRUE(owner.WaitForPowers(H(1), 3, 2000));
    EXPECT_EQ(owner.Powers(H(1)), (std::vector<uint32_t>{PH_POWER_ON, PH_POWER_OFF, PH_POWER_ON}));
}

} // namespace
