// The simulated printer behind a simulated parallel port (ParportSim::
// ModelLink): first the device side alone, through the ppdev calls as the
// transport makes them, then under the parallel transport.
#include <fcntl.h>
#include <linux/parport.h>

#include <chrono>
#include <string>
#include <thread>

#include "ParallelFixture.h"
#include "ParportLink.h"
#include "Platform.h"
#include "PrinterModel.h"
#include "Wait.h"

using namespace sim::printer;

namespace {

const std::string kStatusRequest("\x10\x04\x01", 3);  // DLE EOT 1
const std::string kModelRequest("\x1d\x49\x01", 3);   // GS I 1

} // namespace

class ModelLinkTest : public ParallelTest {
protected:
    // Declared after the printer: stops first.
    PrinterModel m_printer{Model("W"), BehaviourOf("normal")};
    ParportSim::ModelLink m_link{0, m_printer};
};

// The device side through the ppdev calls alone: writes in pieces reach the
// model in order, its answers are read in nibble mode, a write while the
// printer cannot take data fails, and what it had not sent yet is gone once
// it is switched off.
TEST_F(ModelLinkTest, DeviceSideThroughThePortCalls)
{
    StartPorts({0});
    m_link.Start();
    Platform::IParportCalls& port = Platform::ParportCalls();
    const int fd = port.Open("/dev/parport0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(port.Claim(fd), 0);

    ParportSim::SetWriteChunk(0, 7);
    std::string job = "LINE ONE\nLINE TWO\n";
    for (int i = 0; i < 500; ++i)
        job += static_cast<char>('a' + i % 26);
    job += kStatusRequest + "\x1dV\x41\x03";  // status, then cut
    for (size_t at = 0; at < job.size();) {
        const ssize_t n = port.Write(fd, job.data() + at, job.size() - at);
        ASSERT_GT(n, 0);
        at += static_cast<size_t>(n);
    }
    ASSERT_TRUE(m_link.WaitHanded(job.size(), 5000));
    EXPECT_EQ(m_printer.Received(), job);
    EXPECT_EQ(m_printer.Jobs(), std::vector<std::string>{job.substr(0, job.size() - 7)});

    ASSERT_EQ(port.Negotiate(fd, IEEE1284_MODE_NIBBLE), 0);
    ASSERT_TRUE(m_printer.WaitIdle(5000));
    char reply[16];
    ASSERT_EQ(port.Read(fd, reply, sizeof(reply)), 1);
    EXPECT_EQ(reply[0], '\x12');

    // Paper out: the lines at once, no data taken.
    m_printer.SetConditions(kPaperOut, true);
    EXPECT_EQ(ParportSim::GetModel(0), Device(true, false, false, true));
    EXPECT_EQ(port.Write(fd, "x", 1), -1);
    m_printer.SetConditions(kPaperOut, false);
    EXPECT_EQ(port.Write(fd, "y", 1), 1);

    // An answer still on the port when the printer goes off is lost.
    ASSERT_TRUE(m_link.WaitHanded(job.size() + 1, 5000));
    m_printer.FromHost(kModelRequest);
    ASSERT_TRUE(m_printer.WaitIdle(5000));
    m_printer.PowerOff();
    EXPECT_EQ(ParportSim::GetModel(0), Device(false));
    m_printer.PowerOn();
    ASSERT_EQ(port.Negotiate(fd, IEEE1284_MODE_NIBBLE), 0);
    EXPECT_EQ(port.Read(fd, reply, sizeof(reply)), -1);
    EXPECT_EQ(port.Close(fd), 0);

    // Stopped, the link hands nothing more.
    m_link.Stop();
    const uint64_t handed = m_link.Handed();
    const int again = port.Open("/dev/parport0", O_RDWR | O_NONBLOCK);
    ASSERT_GE(again, 0);
    ASSERT_EQ(port.Claim(again), 0);
    EXPECT_EQ(port.Write(again, "zz", 2), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_link.Handed(), handed);
    EXPECT_EQ(port.Close(again), 0);
}

// Under the transport: a status request and an identification query are
// answered as port data, a receipt comes out as one job.
TEST_F(ModelLinkTest, TransportGetsTheAnswersAndPrints)
{
    StartPorts({0});
    m_link.Start();
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);

    uint32_t written = 0;
    ASSERT_EQ(m_host.Write(Handle(1), kStatusRequest + kModelRequest, &written), PHR_SUCCESS);
    ASSERT_TRUE(m_events.WaitForData(Handle(1), 2, 5000));
    EXPECT_EQ(m_events.Data(Handle(1)), std::string("\x12\x0f", 2));

    std::string receipt = "\x1b@STORE 0042\r\nTOTAL 12.50\r\n";
    for (int i = 0; i < 70000; ++i)
        receipt += static_cast<char>('0' + i % 10);
    ASSERT_EQ(m_host.Write(Handle(1), receipt + "\x1dV\x41\x03", &written), PHR_SUCCESS);
    ASSERT_TRUE(m_printer.WaitCommands(4, 5000));
    EXPECT_EQ(m_printer.Jobs(), std::vector<std::string>{receipt.substr(2)});
}

// The printer's conditions are the port's status lines the moment they
// change, and the transport reports the power they mean.
TEST_F(ModelLinkTest, ConditionsShowOnTheStatusLines)
{
    StartPorts({0});
    m_link.Start();
    OpenPrinter();
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_SET_STATUS_INTERVAL, 10u), PHR_SUCCESS);
    struct Step {
        const char* what;
        std::function<void()> change;
        ParportSim::Model lines;
        uint32_t power;
    } steps[] = {
        {"offline", [&] { m_printer.SetConditions(kOffline, true); }, Device(true, false, true), PH_POWER_OFFLINE},
        {"online", [&] { m_printer.SetConditions(kOffline, false); }, Device(true), PH_POWER_ON},
        {"cover open", [&] { m_printer.SetConditions(kCoverOpen, true); }, Device(true, false, true), PH_POWER_OFFLINE},
        {"cover shut", [&] { m_printer.SetConditions(kCoverOpen, false); }, Device(true), PH_POWER_ON},
        {"paper out", [&] { m_printer.SetConditions(kPaperOut, true); }, Device(true, false, false, true),
         PH_POWER_OFFLINE},
        {"paper in", [&] { m_printer.SetConditions(kPaperOut, false); }, Device(true), PH_POWER_ON},
        {"feeding", [&] { m_printer.SetConditions(kFeeding, true); }, Device(true, true),
         PH_POWER_OFFLINE},
        {"fed", [&] { m_printer.SetConditions(kFeeding, false); }, Device(true), PH_POWER_ON},
        {"near end (ready)", [&] { m_printer.SetConditions(kPaperNearEnd, true); }, Device(true), PH_POWER_ON},
        {"switched off", [&] { m_printer.PowerOff(); }, Device(false), PH_POWER_OFF},
        {"switched on", [&] { m_printer.PowerOn(); }, Device(true), PH_POWER_ON},
    };
    for (const Step& s : steps) {
        s.change();
        EXPECT_EQ(ParportSim::GetModel(0), s.lines) << s.what;
        EXPECT_TRUE(WaitPower(Handle(1), s.power, 5000)) << s.what;
    }

    // A slip the operator is busy with: busy until done.
    m_printer.SetOperatorTime(-1);
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
    ASSERT_EQ(m_host.Write(Handle(1), "\x1b" "c0\x04"), PHR_SUCCESS);
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_OFFLINE, 5000));
    m_printer.OperatorDone();
    EXPECT_EQ(ParportSim::GetModel(0), Device(true));
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_ON, 5000));
}
