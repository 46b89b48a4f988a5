// The USB test bed serving another process: a plain libusb program, and the
// real daemon, started as children that inherit the preload.
#include <gtest/gtest.h>

#include <unistd.h>

#include "ChildProcess.h"
#include "Files.h"
#include "Harness.h"
#include "TempDir.h"
#include "UsbSim.h"
#include "Wait.h"

using namespace sim::usb;

namespace {

class UsbSimChildTest : public ::testing::Test {
protected:
    // Starts the client; its output goes to a file read by Output().
    void Start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = {USB_SIM_CLIENT};
        argv.insert(argv.end(), args.begin(), args.end());
        ASSERT_TRUE(child.Start(argv, {}, output));
    }
    std::string Output() const { return testsupport::ReadFile(output); }
    bool OutputHas(const std::string& text, int ms = 5000) const
    {
        return testsupport::Eventually([&] { return Output().find(text) != std::string::npos; }, ms);
    }
    std::vector<std::string> Args(const UsbDevice& d, int last)
    {
        return {std::to_string(d.BusNumber()), std::to_string(d.DeviceNumber()), std::to_string(last)};
    }

    UsbBus bus;  // outlives the child
    testsupport::CTempDir dir{"usbsim"};
    std::string output = dir.Path() + "/client.out";
    testsupport::CChildProcess child;
};

TEST_F(UsbSimChildTest, ChildDetachesClaimsAndWrites)
{
    UsbDevice& d = bus.Plug(DeviceConfig::ClassPrinter("c1", "CMD:LXC/RT;"));
    d.AcceptNextBlocks(Part::Printer, {3000});
    std::vector<std::string> args = {"write"};
    for (const std::string& a : Args(d, 5000))
        args.push_back(a);
    Start(args);
    ASSERT_EQ(child.Wait(10000), 0) << Output();
    const std::string out = Output();
    for (const char* line : {"driver=1", "detach=OK", "claim=OK", "deviceword=2:0006",
                             "write=OK written=5000", "accepted=3000", "attach=OK"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    std::vector<uint8_t> expected(3000);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(d.Received(Part::Printer), expected);
    EXPECT_EQ(d.VendorSetups(),
              (std::vector<std::string>{"C1 00 0000 0000 0002", "41 11 0000 0000 0000", "C1 12 0000 0000 0002"}));
    EXPECT_TRUE(d.DriverBound());
    EXPECT_TRUE(d.WaitFor([&] { return d.OpenFiles() == 0; }, 2000));
}

TEST_F(UsbSimChildTest, UnplugFailsTheChildsReadInFlight)
{
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("c2"));
    std::vector<std::string> args = {"read"};
    for (const std::string& a : Args(d, 20000))
        args.push_back(a);
    Start(args);
    ASSERT_TRUE(d.WaitForInFlight(0x82, 1, 5000)) << Output();
    bus.Unplug(d);
    ASSERT_EQ(child.Wait(5000), 0) << Output();
    EXPECT_TRUE(OutputHas("read=LIBUSB_ERROR_NO_DEVICE transferred=0"));
    EXPECT_TRUE(OutputHas("after=LIBUSB_ERROR_NO_DEVICE"));
}

TEST_F(UsbSimChildTest, ChildHotplugSeesPlugUnplugAndReplug)
{
    Start({"hotplug", "3", "10000"});
    ASSERT_TRUE(OutputHas("ready=OK"));
    UsbDevice& d = bus.Plug(DeviceConfig::VendorPrinter("c3"));
    ASSERT_TRUE(OutputHas("arrived=1/2"));
    UsbDevice& again = bus.Replug(d);
    EXPECT_EQ(again.DeviceNumber(), 3);
    ASSERT_EQ(child.Wait(10000), 0) << Output();
    EXPECT_NE(Output().find("arrived=1/2\nleft=1/2\narrived=1/3\n"), std::string::npos) << Output();
}

// The real daemon runs as a child under the bed: it inherits the preload
// and the test-bed directory, and stops before the bed goes away.
TEST_F(UsbSimChildTest, DaemonRunsUnderTheBed)
{
    bus.Plug(DeviceConfig::VendorPrinter("d1"));
    CDaemonHarness harness;
    harness.WriteConfiguration(FakeConfiguration());
    FakePropertiesOptions options;
    options.tcpPort = CDaemonHarness::FreeTcpPort();
    harness.WriteProperties(FakeProperties(options));
    ASSERT_TRUE(harness.Start()) << harness.Output();
    const std::string proc = "/proc/" + std::to_string(harness.Pid());
    EXPECT_NE(testsupport::ReadFile(proc + "/maps").find("libumockdev-preload"), std::string::npos);
    std::string environ = testsupport::ReadFile(proc + "/environ");
    std::replace(environ.begin(), environ.end(), '\0', '\n');
    EXPECT_NE(environ.find("UMOCKDEV_DIR=" + bus.Root() + "\n"), std::string::npos);
    EXPECT_EQ(harness.Stop(), 0) << harness.Output();
}

}  // namespace
