// Serial lines on pseudo-terminals: settings read back from the pty, data
// both ways, switching between printer and display, power by XON/XOFF and by
// DSR/CTS, write time-outs and hold-off, reset, locks and exclusive access,
// release of the device file and reconfiguration.
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "Functions.h"
#include "SerialFixture.h"

namespace {

std::string AllBytes()
{
    std::string s;
    for (int i = 0; i < 256; ++i)
        s += static_cast<char>(i);
    return s;
}

std::string Without(std::string s, const std::string& drop)
{
    std::string out;
    for (char c : s)
        if (drop.find(c) == std::string::npos)
            out += c;
    return out;
}

constexpr uint32_t DSR = TIOCM_DSR;
constexpr uint32_t CTS = TIOCM_CTS;

// A write held back for a while runs to its end within seconds once let go,
// and the device receives all of data in order.
void ExpectWholeWrite(std::future<uint32_t>& write, const uint32_t& written, CSimSerialDevice& device,
                      const std::string& data, int seconds)
{
    ASSERT_EQ(write.wait_for(std::chrono::seconds(seconds)), std::future_status::ready);
    EXPECT_EQ(write.get(), PHR_SUCCESS);
    EXPECT_EQ(written, data.size());
    EXPECT_TRUE(device.WaitReceived(data.size(), 5000));
    EXPECT_TRUE(device.Received() == data);
}

} // namespace

TEST_F(SerialTest, OpenAppliesTheStoredLineSettings)
{
    StartLines({7});
    // Modem lines up, and the layer notes the data bits and parity, which a
    // pty does not keep.
    UseModemLines(7, DSR | CTS);
    struct Case {
        const char* what;
        Settings settings;
        speed_t speed;
        tcflag_t size;
        tcflag_t set;    // c_cflag bits expected on
        tcflag_t clear;  // c_cflag bits expected off
        tcflag_t iset;   // c_iflag bits expected on
    } cases[] = {
        {"defaults", {}, B38400, CS8, CRTSCTS, PARENB | CSTOPB, 0},
        {"38400 8N1 hardware", {38400, 8, 0, 0, 2, -1}, B38400, CS8, CRTSCTS, PARENB | CSTOPB, 0},
        {"9600 7O2 xon/xoff", {9600, 7, 2, 1, 1, -1}, B9600, CS7, PARENB | PARODD | CSTOPB, CRTSCTS, IXOFF},
        {"115200 8E1", {115200, 8, 0, 2, 2, -1}, B115200, CS8, PARENB | CRTSCTS, PARODD | CSTOPB, 0},
        {"1200 5N1", {1200, 5, 0, 3, 2, -1}, B1200, CS5, CRTSCTS, PARENB, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPluginHost::Store().Delete("KZ");
        Configure("KZ", "P", 7, c.settings);
        MustOpen(Handle(1), "KZ/P");
        termios t = LineSettings(7);
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        uint32_t applied = 0;
        ASSERT_TRUE(ModemSim::LastControlFlags(7 % ModemSim::kMaxLines, &applied));
        const tcflag_t kept = CSIZE | PARENB;
        t.c_cflag = (t.c_cflag & ~kept) | (static_cast<tcflag_t>(applied) & kept);
        EXPECT_EQ(t.c_cflag & CSIZE, c.size);
        EXPECT_EQ(t.c_cflag & c.set, c.set);
        EXPECT_EQ(t.c_cflag & c.clear, 0u);
        EXPECT_EQ(t.c_iflag, c.iset);  // raw input: no mapping, stripping or flow bytes eaten
        EXPECT_EQ(t.c_lflag, 0u);
        EXPECT_EQ(t.c_oflag, 0u);
        MustClose(Handle(1));
    }
    // The first open stored the defaults it used.
    CPluginHost::Store().Delete("KZ");
    OpenLine({}, false);
    uint32_t v = 0;
    EXPECT_TRUE(GetNumber("KZ/P/BaudRate", &v) && v == 38400);
    EXPECT_TRUE(GetNumber("KZ/P/FlowControl", &v) && v == 2);
    EXPECT_TRUE(GetNumber("KZ/P/Timeout", &v) && v == 100);
    EXPECT_EQ(GetString("KZ/P/PowerValues"), "ON - OFF/OFFLINE");
    MustClose(Handle(1));
}

// A pty keeps no parity and no character size of its own. The line opens
// with such settings every time, also when it holds everything else from
// an earlier open already, and writes; the other settings are applied.
TEST_F(SerialTest, LineOpensAgainWithParityItCannotHold)
{
    StartLines({7});
    struct Case {
        const char* what;
        Settings settings;
        tcflag_t oddBit;  // PARODD is kept by a pty
    } cases[] = {
        {"9600 8E2 xon/xoff", {9600, 8, 2, 2, 1, -1}, 0},
        {"9600 7O1 xon/xoff", {9600, 7, 0, 1, 1, -1}, PARODD},
        {"19200 6E1 xon/xoff", {19200, 6, 0, 2, 1, -1}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPluginHost::Store().Delete("KZ");
        Configure("KZ", "P", 7, c.settings);
        for (int open = 0; open < 3; ++open) {
            SCOPED_TRACE("open " + std::to_string(open));
            MustOpen(Handle(1), "KZ/P");
            const termios t = LineSettings(7);
            EXPECT_EQ(cfgetospeed(&t), c.settings.baud == 9600 ? B9600 : B19200);
            EXPECT_EQ(t.c_cflag & CSTOPB, c.settings.stopBits == 2 ? CSTOPB : 0u);
            EXPECT_EQ(t.c_cflag & PARODD, c.oddBit);
            EXPECT_EQ(t.c_iflag & IXOFF, static_cast<tcflag_t>(IXOFF));
            const size_t before = Device(7).Received().size();
            EXPECT_EQ(m_host.Write(Handle(1), "ok"), PHR_SUCCESS);
            EXPECT_TRUE(Device(7).WaitReceived(before + 2, 2000));
            MustClose(Handle(1));
        }
    }
    EXPECT_TRUE(LogWaitFor(
        "** CSerialLine::ApplySetting(/dev/ttyS7) : a pseudo-terminal keeps no parity or character size", 2000));
}

// A line with a wire (its driver a UART's) that refuses the parity or
// character size asked for fails the open and leaves nothing open; the
// settings it takes open it.
TEST_F(SerialTest, UartThatRefusesASettingFailsTheOpen)
{
    StartLines({7});
    UseModemLines(7, DSR | CTS);
    ModemSim::ShowAsUart(7 % ModemSim::kMaxLines);
    struct Case {
        const char* what;
        Settings settings;
        uint32_t expected;
        const char* log;
    } cases[] = {
        {"9600 8N1 hardware", {9600, 8, 0, 0, 2, -1}, PHR_SUCCESS, nullptr},
        {"9600 8E1 hardware", {9600, 8, 0, 2, 2, -1}, PHR_UNEXPECTED_SYSTEM_ERROR,
         "-- CSerialPort::SetPortFlow tcsetattr(/dev/ttyS7, DSR/CTS) = <22>"},
        {"9600 7O2 xon/xoff", {9600, 7, 2, 1, 1, -1}, PHR_UNEXPECTED_SYSTEM_ERROR,
         "-- CSerialPort::SetPortFlow tcsetattr(/dev/ttyS7, XON/XOFF) = <22>"},
    };
    const int baseline = ThreadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CPluginHost::Store().Delete("KZ");
        Configure("KZ", "P", 7, c.settings);
        EXPECT_EQ(m_host.Open(Handle(1), "KZ/P"), c.expected);
        if (c.expected == PHR_SUCCESS) {
            ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
            EXPECT_EQ(m_host.Write(Handle(1), "ok"), PHR_SUCCESS);
            EXPECT_TRUE(Device(7).WaitReceived(2, 2000));
            MustClose(Handle(1));
            continue;
        }
        EXPECT_TRUE(LogWaitFor(c.log, 2000)) << c.log;
        EXPECT_EQ(OpenDescriptors(7), 0);
        EXPECT_EQ(m_host.Close(Handle(1)), PHR_INVALID_HANDLE);
    }
    EXPECT_TRUE(WaitThreadCount(baseline));
    EXPECT_EQ(LogLevelOf("a pseudo-terminal keeps no parity"), -1);
}

TEST_F(SerialTest, OpenRefusesBadSettingsAndLeavesNothingOpen)
{
    StartLines({7});
    struct Case {
        Settings settings;
        const char* portName;
        uint32_t expected;
        const char* log;
    } cases[] = {
        {{12345, -1, -1, -1, -1, -1}, "/dev/ttyS7", PHR_INVALID_PARAMETER,
         "-- CSerialPort::FillParamStructures(P) : Invalid Baud Rate"},
        {{0, -1, -1, -1, -1, -1}, "/dev/ttyS7", PHR_INVALID_PARAMETER, "Invalid Baud Rate"},
        {{-1, -1, 1, -1, -1, -1}, "/dev/ttyS7", PHR_INVALID_PARAMETER, "Invalid Stop Bits"},
        {{-1, 9, -1, -1, -1, -1}, "/dev/ttyS7", PHR_INVALID_PARAMETER, "Invalid Byte Size: 9"},
        {{}, "/dev/pts/0", PHR_INVALID_CONFIGURATION, nullptr},
        {{}, "", PHR_INVALID_CONFIGURATION, nullptr},
        {{}, "/dev/ttyS9", PHR_UNEXPECTED_SYSTEM_ERROR, "-- CSerialPort::OpenPort(/dev/ttyS9) <PHR_UNEXPECTED_SYSTEM_ERROR> : 2"},
    };
    const int baseline = ThreadCount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.portName);
        CPluginHost::Store().Delete("KZ");
        Configure("KZ", "P", 7, c.settings);
        SetString("KZ/P/PortName", c.portName);
        EXPECT_EQ(m_host.Open(Handle(1), "KZ/P"), c.expected);
        if (c.log != nullptr) {
            EXPECT_TRUE(LogWaitFor(c.log, 2000)) << c.log;
        }
        EXPECT_EQ(OpenDescriptors(7), 0);
        EXPECT_EQ(m_host.Close(Handle(1)), PHR_INVALID_HANDLE);
    }
    EXPECT_TRUE(WaitThreadCount(baseline));
    // Fixed, the same handle opens.
    CPluginHost::Store().Delete("KZ");
    OpenLine({}, false);
    MustClose(Handle(1));
}

TEST_F(SerialTest, DisplayOnAThirdClassPrinterLineTakesItsSettings)
{
    StartLines({7});
    Configure("JX", "P", 7, {});
    SetString("WY/P/PortType", "COM");
    // The display has no PortName and no BaudRate of its own: both come from
    // the JX entry of its line, with the JX baud default.
    MustOpen(Handle(2), "WY/P");
    EXPECT_EQ(cfgetospeed(&(const termios&)LineSettings(7)), B9600);
    uint32_t baud = 0;
    EXPECT_TRUE(GetNumber("WY/P/BaudRate", &baud));
    EXPECT_EQ(baud, 9600u);
    EXPECT_EQ(GetString("WY/P/PortName"), "/dev/ttyS7");
    MustClose(Handle(2));
}

TEST_F(SerialTest, XonXoffRewritesPowerValuesForBothClasses)
{
    StartLines({7});
    Configure("KZ", "P", 7, {-1, -1, -1, -1, 1, -1});
    Configure("WY", "P", 7, {});
    SetString("KZ/P/PowerValues", "ON - OFF/OFFLINE");
    SetString("WY/P/PowerValues", "ON - OFF/OFFLINE");
    MustOpen(Handle(1), "KZ/P");
    EXPECT_EQ(GetString("KZ/P/PowerValues"), "ON - OFFLINE");
    EXPECT_EQ(GetString("WY/P/PowerValues"), "ON - OFFLINE");
    MustClose(Handle(1));
}

namespace {

// Both handles of the line receive what the device sends, byte for byte; the
// device receives what the printer writes, byte for byte.
void ExpectDataBothWays(CPluginHost& host, CSimSerialDevice& device, CEventLog& events,
                        const std::string& out, const std::string& in)
{
    uint32_t written = 0;
    EXPECT_EQ(host.Write(Handle(1), out, &written), PHR_SUCCESS);
    EXPECT_EQ(written, out.size());
    ASSERT_TRUE(device.WaitReceived(out.size(), 3000));
    EXPECT_EQ(device.Received(), out);

    ASSERT_TRUE(device.Send(in));
    EXPECT_TRUE(events.WaitForData(Handle(1), in.size(), 3000));
    EXPECT_TRUE(events.WaitForData(Handle(2), in.size(), 3000));
    EXPECT_EQ(events.Data(Handle(1)), in);
    EXPECT_EQ(events.Data(Handle(2)), in);
}

} // namespace

TEST_F(SerialTest, DataBothWaysWithHardwareFlowControl)
{
    StartLines({7});
    UseModemLines(7, DSR | CTS);
    OpenLine({38400, 8, 0, 0, 2, 10});
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    // Every byte value, CR, XON and XOFF included.
    ExpectDataBothWays(m_host, Device(7), m_events, AllBytes(), AllBytes());
}

TEST_F(SerialTest, DataBothWaysWithXonXoff)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10});
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    // XON and XOFF from the device stay in the data passed up.
    ExpectDataBothWays(m_host, Device(7), m_events, Without(AllBytes(), "\x11\x13"), AllBytes() + "\x11");
}

TEST_F(SerialTest, WritesSwitchTheLineBetweenPrinterAndDisplay)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10});
    ASSERT_TRUE(WaitPower(Handle(2), PH_POWER_ON));
    EXPECT_EQ(m_host.Write(Handle(1), "AB"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(2), "CD"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(2), "EF"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "GH"), PHR_SUCCESS);
    const std::string expected = "AB\x1b=\x02" "CDEF\x1b=\x01" "GH";
    ASSERT_TRUE(Device(7).WaitReceived(expected.size(), 3000));
    EXPECT_EQ(Device(7).Received(), expected);
    EXPECT_EQ(Device(7).ReceivedBy(1), "ABGH");
    EXPECT_EQ(Device(7).ReceivedBy(2), "CDEF");
}

TEST_F(SerialTest, AckGoesOutAtOnceWhileTheLineIsHeld)
{
    StartLines({7});
    UseModemLines(7, 0);  // device off: ordinary writes wait
    OpenLine({38400, 8, 0, 0, 2, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_OFF_OFFLINE));
    uint32_t written = 0;
    const uint32_t start = FUNCTIONS::GetTickCount();
    EXPECT_EQ(m_host.Write(Handle(1), "\x06", &written), PHR_SUCCESS);
    EXPECT_LT(FUNCTIONS::TicksSince(start), 1000u);
    EXPECT_EQ(written, 1u);
    ASSERT_TRUE(Device(7).WaitReceived(1, 1000));
    EXPECT_EQ(Device(7).Received(), "\x06");
    EXPECT_EQ(LineSettings(7).c_cflag & CRTSCTS, 0u);  // sent without flow control
}

TEST_F(SerialTest, PowerFollowsDsrAndCts)
{
    StartLines({7});
    UseModemLines(7, DSR | CTS);
    OpenLine({38400, 8, 0, 0, 2, 10});
    struct Case {
        uint32_t inputs;
        uint32_t printer, display;
        const char* log;
    } cases[] = {
        {DSR, PH_POWER_ON, PH_POWER_OFF_OFFLINE, "-- PortPower(/dev/ttyS7, DSR)"},
        {CTS, PH_POWER_OFFLINE, PH_POWER_ON, "-- PortPower(/dev/ttyS7, CTS)"},
        {DSR | CTS, PH_POWER_ON, PH_POWER_ON, "-- PortPower(/dev/ttyS7, DSR/CTS)"},
        {0, PH_POWER_OFF_OFFLINE, PH_POWER_OFF_OFFLINE, "-- PortPower(/dev/ttyS7, NONE)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.log);
        ModemSim::SetInputs(7 % ModemSim::kMaxLines, c.inputs);
        EXPECT_TRUE(WaitPower(Handle(1), c.printer));
        EXPECT_TRUE(WaitPower(Handle(2), c.display));
        EXPECT_TRUE(LogWaitFor(c.log, 2000));
        CData out;
        EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_POWER, CData(), &out), PHR_SUCCESS);
        EXPECT_EQ(U32Of(Bytes(out)), c.printer);
    }
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_POWER, CData(), nullptr), PHR_INVALID_PARAMETER);
}

TEST_F(SerialTest, DisplayAloneIsOnWithDsr)
{
    StartLines({7});
    UseModemLines(7, DSR);
    Configure("WY", "P", 7, {38400, 8, 0, 0, 2, 10});
    MustOpen(Handle(2), "WY/P");
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_ON));
}

TEST_F(SerialTest, ShortDropOfDsrIsNotReported)
{
    StartLines({7});
    const int line = 7 % ModemSim::kMaxLines;
    UseModemLines(7, DSR | CTS);
    OpenLine({38400, 8, 0, 0, 2, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    auto waitReads = [&](uint32_t count) {
        const uint32_t start = FUNCTIONS::GetTickCount();
        while (ModemSim::Reads(line) < count && FUNCTIONS::TicksSince(start) < 2000)
            usleep(500);
        return ModemSim::Reads(line) >= count;
    };
    m_events.Clear();
    // DSR drops for two readings of the line (the first reading and one look
    // again 5 ms later), far less than 50 ms.
    const uint32_t before = ModemSim::Reads(line);
    ModemSim::Glitch(line, DSR, 2);
    ASSERT_TRUE(waitReads(before + 3));
    usleep(200 * 1000);
    EXPECT_TRUE(m_events.Payloads(Handle(1), PHE_PORT_POWER).empty());
    // A drop that lasts is reported, and so is the return.
    ModemSim::SetInputs(line, CTS);
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_OFFLINE));
    ModemSim::SetInputs(line, DSR | CTS);
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
}

// Power follows the device's XON and XOFF (and its modem lines once it shows
// them); output waits while it is not on. Each report passes the power
// thread's confirmation and pace, which a sanitizer build on a loaded
// machine stretches far: the waits for what must come are generous, the
// wait for what must not come stays short.
TEST_F(SerialTest, XonXoffSetPowerAndPauseOutput)
{
    const uint32_t kReport = 10000;
    StartLines({7});
    Configure("KZ", "P", 7, {38400, 8, 0, 0, 1, 10});
    Configure("WY", "P", 7, {});
    SetString("WY/P/PowerValues", "ON - OFFLINE");
    MustOpen(Handle(1), "KZ/P");
    MustOpen(Handle(2), "WY/P");
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON, kReport));

    Device(7).PowerOff();
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_OFF_OFFLINE, kReport));
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_OFF_OFFLINE, kReport));
    // Output waits for XON.
    auto write = std::async(std::launch::async, [&] { return m_host.Write(Handle(1), "hello"); });
    EXPECT_FALSE(Device(7).WaitReceived(1, 300));
    Device(7).PowerOn();
    EXPECT_EQ(write.get(), PHR_SUCCESS);
    EXPECT_TRUE(Device(7).WaitReceived(5, kReport));
    EXPECT_EQ(Device(7).Received(), "hello");
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_ON, kReport));
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_ON, kReport));

    // Once the device shows modem lines, it can tell off from offline.
    UseModemLines(7, CTS);
    const uint32_t start = FUNCTIONS::GetTickCount();
    while ((GetString("KZ/P/PowerValues") != "ON - OFFLINE - OFF" ||
            GetString("WY/P/PowerValues") != "ON - OFFLINE - OFF") &&
           FUNCTIONS::TicksSince(start) < kReport)
        usleep(5000);
    EXPECT_EQ(GetString("KZ/P/PowerValues"), "ON - OFFLINE - OFF");
    EXPECT_EQ(GetString("WY/P/PowerValues"), "ON - OFFLINE - OFF");
    Device(7).PowerOff();
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_OFFLINE, kReport));
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_OFFLINE, kReport));
    ModemSim::SetInputs(7 % ModemSim::kMaxLines, 0);
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_OFF, kReport));
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_OFF, kReport));
}

// With XON/XOFF the line keeps little in the kernel's output queue, so that
// a device that sends XOFF receives only a few more bytes; here the device
// takes bytes at the speed of the line, as a UART sends them.
TEST_F(SerialTest, XoffStopsOutputWithinAFewBytes)
{
    StartLines({7});
    UseModemLines(7, 0);
    OpenLine({38400, 8, 0, 0, 1, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    // A slow device: what still arrives after its XOFF is the line's short
    // queue, and the line's reaction to the XOFF does not count much even
    // on a loaded machine.
    Device(7).Pace(1920);
    // The device's buffer fills at the marker: it sends XOFF at once.
    const std::string marker = "#full#";
    std::string data(5000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    const size_t at = 1500;
    data.replace(at, marker.size(), marker);
    Device(7).AddReply(marker, "\x13");
    uint32_t written = 0;
    auto write = std::async(std::launch::async, [&] { return m_host.Write(Handle(1), data, &written); });
    ASSERT_TRUE(Device(7).WaitReceived(at + marker.size(), 5000));
    // What still arrives after the XOFF (until nothing more comes) is what
    // the line had queued.
    size_t received = Device(7).Received().size();
    for (int i = 0; i < 50; ++i) {
        usleep(300 * 1000);
        const size_t now = Device(7).Received().size();
        if (now == received)
            break;
        received = now;
    }
    const size_t after = received - (at + marker.size());
    EXPECT_LT(after, 512u);
    Device(7).PowerOn();
    ExpectWholeWrite(write, written, Device(7), data, 20);
}

// An XOFF that arrived while the line was idle holds a write from its first
// byte, however long the line's pace.
TEST_F(SerialTest, XoffBeforeAWriteHoldsItFromTheStart)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 5000}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    Device(7).PowerOff();
    usleep(50 * 1000);
    auto write = std::async(std::launch::async, [&] { return m_host.Write(Handle(1), "hello"); });
    EXPECT_FALSE(Device(7).WaitReceived(1, 300));
    Device(7).PowerOn();
    ASSERT_EQ(write.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(write.get(), PHR_SUCCESS);
    EXPECT_TRUE(Device(7).WaitReceived(5, 2000));
    EXPECT_EQ(Device(7).Received(), "hello");
}

TEST_F(SerialTest, LateHandleGetsTheCurrentPower)
{
    StartLines({7});
    Configure("KZ", "P", 7, {38400, 8, 0, 0, 1, 10});
    Configure("WY", "P", 7, {});
    MustOpen(Handle(1), "KZ/P");
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    MustOpen(Handle(2), "WY/P");
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_ON));
}

TEST_F(SerialTest, WriteThatMakesNoProgressTimesOut)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    Device(7).Stall(true);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>('a' + i % 26);
    uint32_t written = 0;
    const uint32_t start = FUNCTIONS::GetTickCount();
    EXPECT_EQ(m_host.Write(Handle(1), data, &written), PHR_PORT_BUSY);
    const uint32_t took = FUNCTIONS::TicksSince(start);
    EXPECT_GE(took, 5000u);
    EXPECT_LT(took, 8000u);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, data.size());
    // What the write counted is exactly what reaches the device.
    Device(7).Stall(false);
    EXPECT_TRUE(Device(7).WaitReceived(written, 3000));
    EXPECT_EQ(Device(7).Received(), data.substr(0, written));
}

TEST_F(SerialTest, CloseDuringAWriteCancelsIt)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    Device(7).Stall(true);
    auto write = std::async(std::launch::async, [&] { return m_host.Write(Handle(1), std::string(1 << 20, 'x')); });
    ASSERT_TRUE(WaitPending(7));
    const uint32_t start = FUNCTIONS::GetTickCount();
    MustClose(Handle(1));
    EXPECT_LT(FUNCTIONS::TicksSince(start), 1000u);
    ASSERT_EQ(write.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(write.get(), PHR_PORT_POWER_OFF);
    EXPECT_EQ(OpenDescriptors(7), 0);
}

namespace {

// CPU time of the calling thread, in milliseconds.
uint64_t ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

struct TimedWrite {
    uint32_t result;
    uint32_t written;
    uint32_t ms;     // wall time
    uint64_t cpuMs;  // CPU time of the writing thread
};

TimedWrite WriteTimed(CPluginHost& host, void* handle, const std::string& data)
{
    TimedWrite w{};
    const uint32_t start = FUNCTIONS::GetTickCount();
    const uint64_t cpu = ThreadCpuMs();
    w.result = host.Write(handle, data, &w.written);
    w.cpuMs = ThreadCpuMs() - cpu;
    w.ms = FUNCTIONS::TicksSince(start);
    return w;
}

} // namespace

// A device that goes away in the middle of a write (the line hangs up, its
// writes fail with EIO) ends that write at once with an error, and every
// later write the same, without spinning on the line.
TEST_F(SerialTest, DeviceGoneEndsTheWriteWithAnError)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    Device(7).Stall(true);
    const std::string data(1 << 20, 'x');
    auto write = std::async(std::launch::async, [&] { return WriteTimed(m_host, Handle(1), data); });
    ASSERT_TRUE(WaitPending(7));
    Device(7).Stop();
    Pty(7).Hangup();
    ASSERT_EQ(write.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    const TimedWrite first = write.get();
    EXPECT_EQ(first.result, PHR_PORT_IO_ERROR);
    EXPECT_GT(first.written, 0u);
    EXPECT_LT(first.written, data.size());
    EXPECT_LT(first.cpuMs, 500u);
    EXPECT_TRUE(LogWaitFor("<PHR_PORT_IO_ERROR> : " + std::string(strerror(EIO)), 2000));

    const TimedWrite later = WriteTimed(m_host, Handle(1), "more");
    EXPECT_EQ(later.result, PHR_PORT_IO_ERROR);
    EXPECT_EQ(later.written, 0u);
    EXPECT_LT(later.ms, 1000u);
    MustClose(Handle(1));
}

// A line whose writes fail for a while with an error that passes is tried
// again at a gentle pace, and the write completes once it works.
TEST_F(SerialTest, TransientWriteErrorsBackOff)
{
    StartLines({7});
    const int line = 7 % ModemSim::kMaxLines;
    UseModemLines(7, DSR | CTS);
    OpenLine({38400, 8, 0, 0, 2, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    for (int error : {EAGAIN, ENOBUFS}) {
        SCOPED_TRACE(error);
        ModemSim::FailWrites(line, error, 1000);
        const TimedWrite w = WriteTimed(m_host, Handle(1), "hello");
        EXPECT_EQ(w.result, PHR_SUCCESS);
        EXPECT_EQ(w.written, 5u);
        EXPECT_GE(w.ms, 900u);
        // A loop that retried at once would have used the whole second.
        EXPECT_LT(w.cpuMs, 250u);
    }
    EXPECT_TRUE(Device(7).WaitReceived(10, 2000));
    EXPECT_EQ(Device(7).Received(), "hellohello");
}

TEST_F(SerialTest, HardwareHoldOffWhileCtsIsDown)
{
    StartLines({7});
    const int line = 7 % ModemSim::kMaxLines;
    UseModemLines(7, DSR | CTS);
    OpenLine({38400, 8, 0, 0, 2, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    // The device stops reading, then drops CTS: the line must hold the rest
    // of the write back until CTS returns, and lose nothing.
    Device(7).Stall(true);
    std::string data(256 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    uint32_t written = 0;
    auto write = std::async(std::launch::async, [&] { return m_host.Write(Handle(1), data, &written); });
    ASSERT_TRUE(WaitPending(7));
    usleep(200 * 1000);
    ModemSim::SetInputs(line, DSR);
    Device(7).Stall(false);
    usleep(2000 * 1000);
    const size_t during = Device(7).Received().size();
    EXPECT_LT(during, data.size());
    ModemSim::SetInputs(line, DSR | CTS);
    ExpectWholeWrite(write, written, Device(7), data, 5);
}

// The device drops CTS as the last bytes of a write reach the line (its
// buffer is full): the write waits up to 5 s for the line to take more and
// answers busy, every byte counted, while CTS stays down; it succeeds when
// CTS returns within that time, and a close ends the wait at once.
TEST_F(SerialTest, TailHeldByCtsAtTheEndOfAWrite)
{
    StartLines({7});
    const int line = 7 % ModemSim::kMaxLines;
    UseModemLines(7, DSR | CTS);
    OpenLine({38400, 8, 0, 0, 2, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    enum Then { HOLD, RAISE, CLOSE };
    struct Case {
        const char* what;
        Then then;  // a second into the write
        uint32_t expected;
        uint32_t minMs, maxMs;  // the write's time
    } cases[] = {
        {"held", HOLD, PHR_PORT_BUSY, 4900, 8000},
        {"raised", RAISE, PHR_SUCCESS, 900, 3000},
        {"closed", CLOSE, PHR_PORT_POWER_OFF, 900, 3000},
    };
    const std::string data(4096, 'd');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModemSim::SetInputs(line, DSR | CTS);
        ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
        ModemSim::DropCtsAfter(line, data.size());
        uint32_t written = 0;
        const uint32_t start = FUNCTIONS::GetTickCount();
        auto write = std::async(std::launch::async, [&] {
            const uint32_t result = m_host.Write(Handle(1), data, &written);
            return std::make_pair(result, FUNCTIONS::TicksSince(start));
        });
        if (c.then != HOLD) {
            usleep(1000 * 1000);
            if (c.then == RAISE)
                ModemSim::SetInputs(line, DSR | CTS);
            else
                MustClose(Handle(1));
        }
        ASSERT_EQ(write.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto [result, took] = write.get();
        EXPECT_EQ(result, c.expected);
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, c.maxMs);
        EXPECT_EQ(written, data.size());
    }
}

TEST_F(SerialTest, ResetPulsesDtr)
{
    StartLines({7});
    const int line = 7 % ModemSim::kMaxLines;
    UseModemLines(7, DSR | CTS);
    Configure("KZ", "P", 7, {38400, 8, 0, 0, 2, 10});
    struct Case {
        const char* resetState;
        uint32_t first, second;  // DTR after each change
    } cases[] = {{"SPACE", 0, TIOCM_DTR}, {"MARK", TIOCM_DTR, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resetState);
        SetString("KZ/P/Line6ResetState", c.resetState);
        MustOpen(Handle(1), "KZ/P");
        EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DEVICE_RESET, CData()), PHR_LOCK_REQUIRED);
        ASSERT_EQ(m_host.Ioctl(Handle(1), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
        const size_t before = ModemSim::Transitions(line).size();
        EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DEVICE_RESET, CData()), PHR_SUCCESS);
        const std::vector<ModemSim::Transition> t = ModemSim::Transitions(line);
        ASSERT_EQ(t.size(), before + 2);
        EXPECT_EQ(t[before].outputs & TIOCM_DTR, c.first);
        EXPECT_EQ(t[before + 1].outputs & TIOCM_DTR, c.second);
        EXPECT_GE(t[before + 1].nanoseconds - t[before].nanoseconds, 1000000u);
        MustClose(Handle(1));
    }
}

TEST_F(SerialTest, LocksOfPrinterAndDisplay)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10});
    void* const printer = Handle(1);
    void* const display = Handle(2);
    auto control = [&](void* h, uint32_t request) { return m_host.Ioctl(h, PH_CONNECTION_CONTROL, request); };
    auto exclusive = [&](void* h, uint32_t v) { return m_host.Ioctl(h, PH_CONNECTION_EXCLUSIVE, v); };
    auto state = [&](void* h) {
        CData out;
        EXPECT_EQ(m_host.Ioctl(h, PH_PORT_CONNECT_STATE, CData(), &out), PHR_SUCCESS);
        return U32Of(Bytes(out));
    };

    EXPECT_EQ(state(printer), PH_LOCK_STATE_FREE);
    EXPECT_EQ(exclusive(printer, 1), PHR_LOCK_REQUIRED);
    EXPECT_EQ(m_host.Ioctl(printer, PH_PORT_FLOW_CONTROL, 3u), PHR_INVALID_PARAMETER);
    EXPECT_EQ(m_host.Ioctl(printer, PH_PORT_FLOW_CONTROL, PH_FLOW_CONTROL_FORCE), PHR_LOCK_REQUIRED);
    EXPECT_EQ(control(printer, 7), PHR_INVALID_PARAMETER);
    EXPECT_EQ(m_host.Ioctl(printer, PH_CONNECTION_CONTROL, CData("\x01", 1)), PHR_INVALID_PARAMETER);

    // A display with a shared lock keeps a full lock out, not a shared one.
    m_events.Clear();
    ASSERT_EQ(control(display, PH_CONNECTION_LOCK_SHARED), PHR_SUCCESS);
    EXPECT_TRUE(m_events.WaitFor(
        [&](const RecordedEvent& e) {
            return e.handle == printer && e.code == PHE_PORT_CONNECT_STATE && e.data.empty();
        },
        2000));
    EXPECT_EQ(state(printer), PH_LOCK_STATE_TAKEN);
    EXPECT_EQ(state(display), PH_LOCK_STATE_OWNED);
    EXPECT_EQ(control(printer, PH_CONNECTION_LOCK), PHR_PORT_BUSY);
    EXPECT_EQ(m_host.Ioctl(printer, PH_CONNECTION_CONFIG_LOCK, CData()), PHR_SUCCESS);
    ASSERT_EQ(control(printer, PH_CONNECTION_LOCK_SHARED), PHR_SUCCESS);

    // Exclusive access: one of the sharing devices at a time; ending it
    // keeps the lock.
    EXPECT_EQ(exclusive(display, 1), PHR_SUCCESS);
    EXPECT_EQ(exclusive(printer, 1), PHR_PERMISSION_ERROR);
    EXPECT_EQ(m_host.Ioctl(printer, PH_CONNECTION_CONFIG_LOCK, CData()), PHR_PERMISSION_ERROR);
    EXPECT_EQ(exclusive(display, 0), PHR_SUCCESS);
    EXPECT_EQ(state(display), PH_LOCK_STATE_TAKEN);  // the printer holds too
    EXPECT_EQ(exclusive(printer, 1), PHR_SUCCESS);
    EXPECT_EQ(exclusive(printer, 0), PHR_SUCCESS);
    EXPECT_EQ(control(display, PH_CONNECTION_UNLOCK), PHR_SUCCESS);
    EXPECT_EQ(state(printer), PH_LOCK_STATE_OWNED);  // still held after exclusivity ended
    EXPECT_EQ(control(display, PH_CONNECTION_LOCK), PHR_PORT_BUSY);

    // A full lock keeps the other device out entirely.
    EXPECT_EQ(control(printer, PH_CONNECTION_UNLOCK), PHR_SUCCESS);
    ASSERT_EQ(control(printer, PH_CONNECTION_LOCK), PHR_SUCCESS);
    EXPECT_EQ(control(display, PH_CONNECTION_LOCK_SHARED), PHR_PORT_BUSY);
    EXPECT_EQ(m_host.Ioctl(display, PH_CONNECTION_CONFIG_LOCK, CData()), PHR_PERMISSION_ERROR);
    EXPECT_EQ(m_host.Ioctl(printer, PH_PORT_FLOW_CONTROL, PH_FLOW_CONTROL_FORCE), PHR_SUCCESS);
}

TEST_F(SerialTest, PortIoctlsOfEachDevice)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10});
    struct Case {
        void* handle;
        uint32_t code;
        CData in;
        uint32_t expected;
    } cases[] = {
        {Handle(1), PH_PORT_SET_STATUS_INTERVAL, U32Data(0), PHR_SUCCESS},
        {Handle(1), PH_PORT_SET_STATUS_INTERVAL, CData("\x01\x02", 2), PHR_SUCCESS},
        {Handle(1), PH_PORT_RESET_STATUS, CData(), PHR_SUCCESS},
        {Handle(2), PH_PORT_RESET_STATUS, CData(), PHR_INVALID_PARAMETER},
        {Handle(2), PH_PORT_DISCONNECT, U32Data(1), PHR_NOT_SUPPORTED},
        {Handle(1), PH_PORT_DISCONNECT, CData("\x01", 1), PHR_INVALID_PARAMETER},
        {Handle(2), PH_PORT_IOCTL, U32Data(TIOCOUTQ), PHR_INVALID_PARAMETER},
        {Handle(1), PH_PORT_IOCTL, CData("\x01", 1), PHR_INVALID_PARAMETER},
        {Handle(1), PH_CONNECTION_SUSPEND, CData(), PHR_SUCCESS},
        {Handle(1), PH_PORT_SET_PING_PARAM, CData(), PHR_NOT_SUPPORTED},
        {Handle(1), PH_PORT_POWER | PH_WIDE_BIT, CData(), PHR_SUCCESS},
    };
    for (const Case& c : cases) {
        CData out;
        EXPECT_EQ(m_host.Ioctl(c.handle, c.code, c.in, &out), c.expected) << std::hex << c.code;
    }

    // The raw device request answers with the argument the kernel filled in.
    winsize size{24, 80, 0, 0};
    ASSERT_EQ(ioctl(Pty(7).Master(), TIOCSWINSZ, &size), 0);
    const uint32_t request = TIOCGWINSZ;
    const std::string zero(sizeof(winsize), '\0');
    CData out;
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_IOCTL, CData(&request, 4, zero.data(), zero.size()), &out), PHR_SUCCESS);
    ASSERT_EQ(out.GetLength(), sizeof(winsize));
    winsize got;
    std::memcpy(&got, out.GetBuffer(), sizeof(got));
    EXPECT_EQ(got.ws_row, 24);
    EXPECT_EQ(got.ws_col, 80);
    const uint32_t bad = 0x5499;  // no such terminal request
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_IOCTL, CData(&bad, 4), &out), PHR_PORT_IO_ERROR);
}

TEST_F(SerialTest, WritesWhileDisabledFailWithNothingSent)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10}, false);
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    uint32_t written = 77;
    EXPECT_EQ(m_host.Write(Handle(1), "abc", &written), PHR_PORT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(Device(7).WaitReceived(1, 200));
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_WRITE_ENABLE, CData()), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "abc", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 3u);
    // A lock by the printer enables writing again as well.
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "d", &written), PHR_SUCCESS);
    EXPECT_TRUE(Device(7).WaitReceived(4, 2000));
    EXPECT_EQ(Device(7).Received(), "abcd");
}

// Writing is the printer's to disable: the display's requests answer 0 and
// neither stop the printer's output nor undo its halt.
TEST_F(SerialTest, DisplayCannotDisableOrEnablePrinterWrites)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10});
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_TRUE(WaitPower(Handle(2), PH_POWER_ON));
    EXPECT_EQ(m_host.Ioctl(Handle(2), PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "a"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(2), "b"), PHR_SUCCESS);

    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_WRITE_DISABLE, CData()), PHR_SUCCESS);
    EXPECT_EQ(m_host.Ioctl(Handle(2), PH_PORT_WRITE_ENABLE, CData()), PHR_SUCCESS);
    EXPECT_EQ(m_host.Write(Handle(1), "c"), PHR_PORT_IO_ERROR);
    const std::string expected = "a\x1b=\x02" "b";
    ASSERT_TRUE(Device(7).WaitReceived(expected.size(), 2000));
    EXPECT_FALSE(Device(7).WaitReceived(expected.size() + 1, 200));
    EXPECT_EQ(Device(7).Received(), expected);
}

TEST_F(SerialTest, ReleasedDeviceFileIsReportedOff)
{
    StartLines({7});
    OpenLine({38400, 8, 0, 0, 1, 10});
    ASSERT_TRUE(WaitPower(Handle(2), PH_POWER_ON));
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DISCONNECT, 1u), PHR_SUCCESS);
    EXPECT_EQ(OpenDescriptors(7), 0);  // really given up
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_OFF));
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_OFF));
    EXPECT_EQ(m_host.Write(Handle(1), "x"), PHR_UNEXPECTED_SYSTEM_ERROR);
    CData out;
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_IOCTL, U32Data(TIOCOUTQ), &out), PHR_PORT_POWER_OFF);

    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_PORT_DISCONNECT, 0u), PHR_SUCCESS);
    EXPECT_EQ(OpenDescriptors(7), 1);
    EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    EXPECT_TRUE(WaitPower(Handle(2), PH_POWER_ON));
    EXPECT_EQ(m_host.Write(Handle(1), "x"), PHR_SUCCESS);
    EXPECT_TRUE(Device(7).WaitReceived(1, 2000));
    Device(7).Send("y");
    EXPECT_TRUE(m_events.WaitForData(Handle(1), 1, 2000));
}

TEST_F(SerialTest, ReconfigurationAppliesNewSettingsAndKeepsLocks)
{
    StartLines({7});
    Configure("KZ", "P", 7, {38400, 8, 0, 0, 1, 10});
    Configure("WY", "P", 7, {38400, -1, -1, -1, -1, -1});
    MustOpen(Handle(1), "KZ/P");
    MustOpen(Handle(2), "WY/P");
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
    // The display cannot reconfigure the line the printer holds.
    EXPECT_EQ(m_host.Ioctl(Handle(2), PH_CONFIG_CHANGED, CData()), PHR_LOCK_REQUIRED);

    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_TRUE(WaitPower(Handle(2), PH_POWER_ON));
    SetNumber("KZ/P/BaudRate", 9600);
    m_events.Clear();
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_CONFIG_CHANGED, CData("BaudRate", 9)), PHR_SUCCESS);
    EXPECT_EQ(cfgetospeed(&(const termios&)LineSettings(7)), B9600);
    uint32_t baud = 0;
    EXPECT_TRUE(GetNumber("WY/P/BaudRate", &baud) && baud == 9600);  // partner kept in step
    // Both were told the device went off, then heard it again.
    for (void* h : {Handle(1), Handle(2)}) {
        const std::vector<std::string> power = m_events.Payloads(h, PHE_PORT_POWER);
        ASSERT_FALSE(power.empty());
        EXPECT_EQ(U32Of(power.front()), PH_POWER_OFF);
        EXPECT_TRUE(WaitPower(h, PH_POWER_ON));
    }
    CData out;
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_CONNECT_STATE, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(U32Of(Bytes(out)), PH_LOCK_STATE_OWNED);
    EXPECT_EQ(m_host.Ioctl(Handle(2), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_PORT_BUSY);
    EXPECT_EQ(m_host.Write(Handle(1), "ok"), PHR_SUCCESS);
    EXPECT_TRUE(Device(7).WaitReceived(2, 2000));
    MustClose(Handle(1));
    MustClose(Handle(2));
    EXPECT_EQ(OpenDescriptors(7), 0);
}

// A change the line cannot take is refused, and the line stays open with the
// settings it had: writes, locks, a later valid change and the close work.
TEST_F(SerialTest, RefusedReconfigurationLeavesTheLineAsItWas)
{
    StartLines({7});
    Configure("KZ", "P", 7, {38400, 8, 0, 0, 1, 10});
    Configure("WY", "P", 7, {38400, -1, -1, -1, -1, -1});
    MustOpen(Handle(1), "KZ/P");
    MustOpen(Handle(2), "WY/P");
    ASSERT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
    ASSERT_EQ(m_host.Ioctl(Handle(1), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_SUCCESS);
    struct Case {
        const char* key;
        uint32_t number;     // a number property, or
        const char* string;  // a string property
        uint32_t expected;
    } cases[] = {
        {"BaudRate", 12345, nullptr, PHR_INVALID_PARAMETER},
        {"StopBits", 1, nullptr, PHR_INVALID_PARAMETER},
        {"ByteSize", 9, nullptr, PHR_INVALID_PARAMETER},
        {"PortName", 0, "/dev/pts/0", PHR_INVALID_CONFIGURATION},
        // Passes the checks, then cannot be opened: the line opens again as
        // it was.
        {"PortName", 0, "/dev/ttyS9", PHR_UNEXPECTED_SYSTEM_ERROR},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.string ? std::string(" ") + c.string : ""));
        const std::string path = std::string("KZ/P/") + c.key;
        const std::string text = GetString(path);
        uint32_t number = 0;
        const bool had = GetNumber(path, &number);
        if (c.string)
            SetString(path, c.string);
        else
            SetNumber(path, c.number);
        EXPECT_EQ(m_host.Ioctl(Handle(1), PH_CONFIG_CHANGED, CData(c.key, strlen(c.key) + 1)), c.expected);
        if (c.string)
            SetString(path, text);
        else if (had)
            SetNumber(path, number);

        EXPECT_EQ(cfgetospeed(&(const termios&)LineSettings(7)), B38400);
        EXPECT_TRUE(WaitPower(Handle(1), PH_POWER_ON));
        EXPECT_EQ(m_host.Write(Handle(1), "p"), PHR_SUCCESS);
        EXPECT_TRUE(Device(7).WaitReceived(++sent, 2000));
        CData out;
        EXPECT_EQ(m_host.Ioctl(Handle(1), PH_PORT_CONNECT_STATE, CData(), &out), PHR_SUCCESS);
        EXPECT_EQ(U32Of(Bytes(out)), PH_LOCK_STATE_OWNED);
        EXPECT_EQ(m_host.Ioctl(Handle(2), PH_CONNECTION_CONTROL, PH_CONNECTION_LOCK), PHR_PORT_BUSY);
    }
    EXPECT_EQ(Device(7).Received(), std::string(sent, 'p'));

    SetNumber("KZ/P/BaudRate", 9600);
    EXPECT_EQ(m_host.Ioctl(Handle(1), PH_CONFIG_CHANGED, CData("BaudRate", 9)), PHR_SUCCESS);
    EXPECT_EQ(cfgetospeed(&(const termios&)LineSettings(7)), B9600);
    MustClose(Handle(1));
    MustClose(Handle(2));
    EXPECT_EQ(OpenDescriptors(7), 0);
}
