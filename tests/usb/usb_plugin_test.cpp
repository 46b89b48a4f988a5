// The USB plug-in loaded as the daemon loads it, its ports in a store of the
// test's own, on the USB test bed: opens of two printers' ports side by side,
// and the port a newly attached printer is given.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <cctype>
#include <chrono>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "LogSink.h"
#include "PHCodes.h"
#include "PluginHost.h"
#include "UsbSim.h"
#include "Wait.h"

using namespace sim::usb;

namespace {

using Clock = std::chrono::steady_clock;

// As in the daemon, every thread keeps SIGUSR1 and SIGALRM blocked, so that
// they reach the plug-in's update thread (a plug-in notice, the retry timer
// of devices still waiting).
const bool g_pnpSignalsBlocked = [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGALRM);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}();

void* H(intptr_t n) { return reinterpret_cast<void*>(n); }

// The name the transport gives a vendor-class printer with this serial.
std::string DeviceName(const std::string& serial)
{
    std::string s = "USB#VID_0X5E1D##PID_0X202" + serial;
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

class UsbPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* dir : {"/etc/norva/veltra", "/var/norva/veltra"})
            std::filesystem::create_directories(m_log.Root() + dir);
        CPluginHost::ResetStore();
        CEventLog::Instance().Clear();
    }
    void TearDown() override
    {
        m_host.Unload();
        CPluginHost::ResetStore();
    }
    // A printer port of the store, bound to the device.
    static void AddPort(const std::string& port, const std::string& device)
    {
        CPropertyHandler& s = CPluginHost::Store();
        s.Set("/KZ/" + port + "/PortType", std::string("USB"));
        s.Set("/KZ/" + port + "/PortName", device);
        s.Set("/KZ/" + port + "/StatusPto", 100u);
    }

    UsbBus bus;      // first: outlives the plug-in's use of libusb
    CLogSink m_log;  // VELTRA_ROOT and the log socket
    CPluginHost m_host;
};

// A port's first open reads away the input its device has waiting, for up
// to two seconds; the open of another printer's port meanwhile goes through
// without waiting for it.
TEST_F(UsbPlugin, AnotherPortOpensWhileAFirstOpenIsUnderWay)
{
    UsbDevice& talking = bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    UsbDevice& quiet = bus.Plug(DeviceConfig::VendorPrinter("cd34"));
    for (UsbDevice* d : {&talking, &quiet})
        d->SetInIdle(d->InEndpoint(Part::Printer), InIdle::ZeroLengthPacket);
    AddPort("WQTPRT001", DeviceName("ab12"));
    AddPort("WQTPRT002", DeviceName("cd34"));
    std::string why;
    ASSERT_TRUE(m_host.Load(USB_PLUGIN, &why)) << why;
    // More input than the first open reads in its two seconds.
    const uint8_t in = talking.InEndpoint(Part::Printer);
    for (int i = 0; i < 50000; ++i)
        talking.QueueIn(in, {0x55});
    talking.ClearLog();
    const Clock::time_point start = Clock::now();
    auto since = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(); };
    int64_t talkingOpened = 0;
    auto first = std::async(std::launch::async, [&] {
        const uint32_t r = m_host.Open(H(1), "KZ/WQTPRT001");
        talkingOpened = since();
        return r;
    });
    // The first open is reading the waiting input.
    ASSERT_TRUE(talking.WaitFor([&] { return talking.Log(Request::Kind::Bulk).size() > 20; }, 5000));
    EXPECT_EQ(m_host.Open(H(2), "KZ/WQTPRT002"), PHR_SUCCESS);
    const int64_t quietOpened = since();
    ASSERT_EQ(first.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    EXPECT_EQ(first.get(), PHR_SUCCESS);
    EXPECT_LT(quietOpened, talkingOpened) << "ms after the first open began";
    // Both ports work: each reports its printer on.
    for (void* h : {H(1), H(2)})
        EXPECT_TRUE(CEventLog::Instance().WaitForValue(h, PHE_PORT_POWER, PH_POWER_ON, 5000));
    // A second open of a port under way or open is refused as before.
    EXPECT_EQ(m_host.Open(H(3), "KZ/WQTPRT002"), PHR_PORT_OPEN_FAILURE);
    EXPECT_EQ(m_host.Close(H(1)), PHR_SUCCESS);
    EXPECT_EQ(m_host.Close(H(2)), PHR_SUCCESS);
}

// ---------------------------------------------------------------- new printers

const std::vector<uint8_t> kOnlineQuery = {0x10, 0x14, 0x12, 0x00, 0x03, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x31};

// A configured printer port: bound to the device of that serial (empty:
// none), with the model name and device id of the printer it was made for
// (empty, negative: not stored).
struct StorePort {
    const char* port;
    const char* serial;
    const char* model;
    int id;
};

// What the daemon was asked through MakePort.
class MakePortLog {
public:
    explicit MakePortLog(bool mayMakePorts)
    {
        CPluginHost::SetMakePort([this, mayMakePorts](std::string, std::string document) {
            std::lock_guard<std::mutex> guard(m_mutex);
            (document.empty() ? m_asked : m_documents).push_back(document);
            m_changed.notify_all();
            return mayMakePorts ? 1 : 0;
        });
    }
    ~MakePortLog() { CPluginHost::SetMakePort(nullptr); }
    // Waits until at least asks questions and documents documents came.
    bool WaitFor(size_t asks, size_t documents, int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return m_asked.size() >= asks && m_documents.size() >= documents; });
    }
    size_t Asked()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_asked.size();
    }
    std::vector<std::string> Documents()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_documents;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_asked;
    std::vector<std::string> m_documents;
};

const std::vector<uint8_t> kOfflineQuery = {0x10, 0x14, 0x12, 0x00, 0x03, 0x10, 0x14, 0x12, 0x00, 0x00};

enum class Outcome {
    Bound,          // the printer takes the port chosen
    NewPort,        // the daemon is asked for a new port for it
    DaemonRefuses,  // the daemon makes no ports (EnumeratePort 0): it waits
    WaitsUnasked,   // it cannot be asked who it is: it waits
};

struct NewPrinterCase {
    const char* what;
    std::vector<StorePort> ports;
    std::vector<const char*> attached;  // serials of printers plugged in besides the new one
    const char* model;                  // the new printer's answer to the identity queries
    uint8_t id;
    Outcome outcome;
    const char* chosen = nullptr;       // Bound: the port it takes
    bool busy = false;                  // status bit 0: it is asked with the offline query
    uint16_t deviceWord = 0x0006;       // bit 1: the forced flow-control mode is supported
};

bool Contains(const std::vector<uint8_t>& data, const std::vector<uint8_t>& part)
{
    return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

std::ostream& operator<<(std::ostream& os, const NewPrinterCase& c) { return os << c.what; }

class NewPrinter : public UsbPlugin, public ::testing::WithParamInterface<NewPrinterCase> {
protected:
    static std::string Stored(const std::string& port)
    {
        std::string value;
        CPluginHost::Store().Get("/KZ/" + port + "/PortName", &value);
        return value;
    }
};

const char* const kNewSerial = "ef56";

// A printer found at the plug-in's start that no port names is bound to a free port of its
// model series, else to a port whose printer has gone, else given a new port
// when the daemon allows; a port is rewritten only when it is chosen.
TEST_P(NewPrinter, IsBoundToTheRightPort)
{
    const NewPrinterCase& c = GetParam();
    for (const StorePort& p : c.ports) {
        AddPort(p.port, *p.serial != 0 ? DeviceName(p.serial) : std::string());
        if (*p.model != 0)
            CPluginHost::Store().Set(std::string("/KZ/") + p.port + "/ModelName", std::string(p.model));
        if (p.id >= 0)
            CPluginHost::Store().Set(std::string("/KZ/") + p.port + "/DeviceID", static_cast<unsigned>(p.id));
    }
    for (const char* serial : c.attached)
        bus.Plug(DeviceConfig::VendorPrinter(serial)).SetInIdle(0x82, InIdle::ZeroLengthPacket);
    ReplyModel model;
    std::vector<uint8_t> name = {0x37, 'M', 'C'};
    name.insert(name.end(), c.model, c.model + strlen(c.model));
    name.push_back(0);
    std::vector<uint8_t> online = name;
    online.push_back(c.id);
    model.On(kOnlineQuery, online);
    std::vector<uint8_t> offline = name;
    offline.insert(offline.end(), {0x37, 0x4C, 0x31, c.id});
    model.On(kOfflineQuery, offline);
    DeviceConfig config = DeviceConfig::VendorPrinter(kNewSerial);
    config.deviceWord = c.deviceWord;
    UsbDevice& printer = bus.Plug(config);
    printer.SetInIdle(0x82, InIdle::ZeroLengthPacket);
    printer.SetStatus(Part::Printer, c.busy ? 1 : 0);
    printer.AttachModel(Part::Printer, &model);
    struct Detach {
        UsbDevice& d;
        ~Detach() { d.AttachModel(Part::Printer, nullptr); }
    } detach{printer};
    MakePortLog makePort(c.outcome != Outcome::DaemonRefuses);
    std::string why;
    ASSERT_TRUE(m_host.Load(USB_PLUGIN, &why)) << why;

    switch (c.outcome) {
    case Outcome::Bound:
        EXPECT_TRUE(testsupport::Eventually([&] { return Stored(c.chosen) == DeviceName(kNewSerial); }, 15000, 50));
        EXPECT_EQ(makePort.Asked(), 0u);
        // A busy printer takes the offline query only, in the forced mode.
        EXPECT_EQ(Contains(model.Received(), kOnlineQuery), !c.busy);
        EXPECT_EQ(Contains(model.Received(), kOfflineQuery), c.busy);
        EXPECT_EQ(printer.ForcedMode(Part::Printer), c.busy);
        break;
    case Outcome::NewPort: {
        ASSERT_TRUE(makePort.WaitFor(1, 1, 15000));
        const std::string document = makePort.Documents().front();
        EXPECT_NE(document.find("value=\"" + DeviceName(kNewSerial) + "\""), std::string::npos) << document;
        EXPECT_NE(document.find("value=\"" + std::string(c.model) + "\""), std::string::npos) << document;
        EXPECT_NE(document.find("value=\"" + std::to_string(c.id) + "\""), std::string::npos) << document;
        break;
    }
    case Outcome::DaemonRefuses:
        // The printer waits and is tried again every half second, asking
        // the daemon each time and sending it nothing to make.
        ASSERT_TRUE(makePort.WaitFor(3, 0, 15000));
        EXPECT_TRUE(makePort.Documents().empty());
        EXPECT_TRUE(m_log.WaitForText("^-- PnP MakePort \\(\\) <FALSE>", 1000));
        break;
    case Outcome::WaitsUnasked: {
        // Tried again every half second (a status read each time), never
        // asked who it is, the daemon never asked for a port.
        auto statusReads = [&] {
            const std::vector<std::string> setups = printer.VendorSetups();
            return std::count_if(setups.begin(), setups.end(),
                                 [](const std::string& setup) { return setup.compare(0, 5, "C1 01") == 0; });
        };
        ASSERT_TRUE(printer.WaitFor([&] { return statusReads() >= 3; }, 15000));
        EXPECT_EQ(printer.OutBytes(printer.OutEndpoint(Part::Printer)), 0u);
        EXPECT_EQ(makePort.Asked(), 0u);
        break;
    }
    }
    for (const StorePort& p : c.ports) {
        if (c.outcome != Outcome::Bound || strcmp(p.port, c.chosen) != 0) {
            EXPECT_EQ(Stored(p.port), *p.serial != 0 ? DeviceName(p.serial) : std::string()) << p.port;
        }
    }
}

constexpr Outcome kBound = Outcome::Bound;
constexpr Outcome kNewPort = Outcome::NewPort;

INSTANTIATE_TEST_SUITE_P(
    UsbPlugin, NewPrinter,
    ::testing::Values(
        NewPrinterCase{"SameModel", {{"WQTPRT001", "", "KZ-R17V", 0x20}}, {}, "KZ-R17V", 0x20, kBound, "WQTPRT001"},
        NewPrinterCase{"NewerGenerationOfTheSeries", {{"WQTPRT001", "", "KZ-R17IV", 0x20}}, {}, "KZ-R17V", 0x20,
                       kBound, "WQTPRT001"},
        NewPrinterCase{"OwnModelBeforeTheSeries",
                       {{"WQTPRT001", "", "KZ-R17IV", 0x20}, {"WQTPRT002", "", "KZ-R17V", 0x20}}, {}, "KZ-R17V",
                       0x20, kBound, "WQTPRT002"},
        NewPrinterCase{"PortWithoutModelTakesAny", {{"WQTPRT001", "", "", -1}}, {}, "KZ-R17V", 0x20, kBound,
                       "WQTPRT001"},
        NewPrinterCase{"PortWithIdZeroAndNoModelIsTheFallBack",
                       {{"WQTPRT001", "", "KZ-R32V", 0x20}, {"WQTPRT002", "", "", 0}}, {}, "KZ-R17V", 0x20, kBound,
                       "WQTPRT002"},
        NewPrinterCase{"OlderGenerationIsRefused", {{"WQTPRT001", "", "KZ-R17V", 0x20}}, {}, "KZ-R17IV", 0x20,
                       kNewPort},
        NewPrinterCase{"OtherSeriesIsRefused", {{"WQTPRT001", "", "KZ-R32V", 0x20}}, {}, "KZ-R17V", 0x20, kNewPort},
        NewPrinterCase{"OtherDeviceIdIsRefused", {{"WQTPRT001", "", "KZ-R17V", 0x21}}, {}, "KZ-R17V", 0x20, kNewPort},
        NewPrinterCase{"OrphanedPortIsTakenOver", {{"WQTPRT001", "ab12", "KZ-R17IV", 0x20}}, {}, "KZ-R17V", 0x20,
                       kBound, "WQTPRT001"},
        NewPrinterCase{"FreePortBeforeAnOrphanedOne",
                       {{"WQTPRT001", "ab12", "KZ-R17V", 0x20}, {"WQTPRT002", "", "KZ-R17V", 0x20}}, {}, "KZ-R17V",
                       0x20, kBound, "WQTPRT002"},
        NewPrinterCase{"PortOfAnAttachedPrinterIsKept", {{"WQTPRT001", "ab12", "KZ-R17V", 0x20}}, {"ab12"},
                       "KZ-R17V", 0x20, kNewPort},
        NewPrinterCase{"NoPortMayBeMade", {{"WQTPRT001", "ab12", "KZ-R17V", 0x20}}, {"ab12"}, "KZ-R17V", 0x20,
                       Outcome::DaemonRefuses},
        NewPrinterCase{"BusyPrinterIsAskedOfflineInForcedMode", {{"WQTPRT001", "", "KZ-R17V", 0x20}}, {}, "KZ-R17V",
                       0x20, kBound, "WQTPRT001", true},
        NewPrinterCase{"BusyPrinterWithoutForcedModeWaits", {{"WQTPRT001", "", "KZ-R17V", 0x20}}, {}, "KZ-R17V",
                       0x20, Outcome::WaitsUnasked, nullptr, true, 0x0004}),
    [](const ::testing::TestParamInfo<NewPrinterCase>& info) { return std::string(info.param.what); });

} // namespace
