// The USB transport inside the real daemon, on the USB test bed, reached
// by an application through libVeltra: printing, unplug and re-plug of an
// open port's printer, a second printer, a display sub-port, the documents,
// boot mode and a stop with ports open.
#include <gtest/gtest.h>

#include <condition_variable>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ChildProcess.h"
#include "ClientLibrary.h"
#include "Harness.h"
#include "PHCodes.h"
#include "UsbSim.h"
#include "Wait.h"

using namespace sim::usb;

namespace {

const std::vector<uint8_t> kOnlineQuery = {0x10, 0x14, 0x12, 0x00, 0x03, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x31};

std::string DeviceName(const std::string& serial, const char* product = "202")
{
    std::string s = "USB#VID_0X5E1D##PID_0X" + std::string(product) + serial;
    for (char& c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// The online query's answer of a printer: its model name and id byte.
std::vector<uint8_t> Identity(const std::string& model, uint8_t id)
{
    std::vector<uint8_t> r = {0x37, 'M', 'C'};
    r.insert(r.end(), model.begin(), model.end());
    r.push_back(0);
    r.push_back(id);
    return r;
}

// A printer plugged in with a model answering on its printer part, its IN
// endpoint answering zero-length packets while idle. The model is detached
// when this goes: declare the model first.
class ModelledPrinter {
public:
    ModelledPrinter(UsbBus& bus, const DeviceConfig& config, sim::DeviceModel* model) : m_device(bus.Plug(config))
    {
        m_device.SetInIdle(0x82, InIdle::ZeroLengthPacket);
        m_device.AttachModel(Part::Printer, model);
    }
    ~ModelledPrinter() { m_device.AttachModel(Part::Printer, nullptr); }
    ModelledPrinter(const ModelledPrinter&) = delete;
    ModelledPrinter& operator=(const ModelledPrinter&) = delete;
    UsbDevice& Device() const { return m_device; }

private:
    UsbDevice& m_device;
};

// Power events an application received, in order.
class PowerLog {
public:
    static void Callback(void* context, unsigned int code, void* data, unsigned long length)
    {
        auto* self = static_cast<PowerLog*>(context);
        if (code != PHE_PORT_POWER || length != 4)
            return;
        uint32_t v;
        memcpy(&v, data, 4);
        std::lock_guard<std::mutex> guard(self->m_mutex);
        self->m_values.push_back(v);
        self->m_changed.notify_all();
    }
    // Waits until the last value reported is value.
    bool WaitForLast(uint32_t value, int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(ms),
                                  [&] { return !m_values.empty() && m_values.back() == value; });
    }
    std::vector<uint32_t> Values()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_values;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<uint32_t> m_values;
};

class UsbDaemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        harness = std::make_unique<CDaemonHarness>();
        ASSERT_EQ(testsupport::RunProgram({VELTRA_INSTALL, USB_PLUGIN}, {"VELTRA_ROOT=" + harness->Root()}, nullptr),
                  0);
        setenv("VELTRA_ROOT", harness->Root().c_str(), 1);
        std::string why;
        client = testsupport::CClientLibrary::Load(&why);
        ASSERT_NE(client, nullptr) << why;
    }

    void TearDown() override
    {
        for (void* h : handles)
            client->Close(h);
        handles.clear();
        if (harness && harness->Pid() > 0) {
            EXPECT_EQ(harness->Stop(), 0) << harness->Output();
        }
        client.reset();
        harness.reset();
    }

    // A USB port of the store, for Ports.
    static std::string PortLevel(const std::string& port, const std::string& device,
                                 const std::string& extra = std::string())
    {
        return "<type value=\"" + port + "\">" + StringProperty("PortType", "USB") +
               StringProperty("PortName", device) + NumberProperty("StatusPto", 100) + extra + "</type>";
    }
    // The ports of a class.
    static std::string Ports(const std::string& cls, const std::string& levels)
    {
        return "<type value=\"" + cls + "\">" + levels + "</type>";
    }
    // A class with one USB port.
    static std::string Port(const std::string& cls, const std::string& port, const std::string& device,
                            const std::string& extra = std::string())
    {
        return Ports(cls, PortLevel(port, device, extra));
    }

    void Start(const std::string& ports)
    {
        harness->WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                                 StringProperty("PH_TCP_COMMUNICATION", "Disable") + ports + "</xmlroot>\n");
        ASSERT_TRUE(harness->Start()) << harness->Output();
    }

    void* Open(const std::string& name)
    {
        void* h = nullptr;
        const unsigned r = client->Open(("pipe:" + name).c_str(), &h);
        EXPECT_EQ(r, PHR_SUCCESS) << name;
        if (h != nullptr)
            handles.push_back(h);
        return h;
    }

    unsigned Write(void* h, const std::vector<uint8_t>& data)
    {
        unsigned long written = 0;
        const unsigned r = client->SendReceive(h, const_cast<uint8_t*>(data.data()), data.size(), &written, 0, 0,
                                               nullptr, 0, nullptr);
        EXPECT_EQ(written, r == PHR_SUCCESS ? data.size() : written);
        return r;
    }

    unsigned IoctlU32(void* h, uint32_t code, uint32_t value)
    {
        unsigned long got = 0;
        return client->Ioctl(h, code, &value, sizeof(value), nullptr, 0, &got);
    }

    std::string IoctlText(void* h, uint32_t code, const std::string& text, unsigned* result)
    {
        std::vector<char> out(65536);
        unsigned long got = 0;
        *result = client->Ioctl(h, code, const_cast<char*>(text.c_str()), text.size() + 1, out.data(), out.size(),
                                &got);
        return std::string(out.data(), strnlen(out.data(), std::min<size_t>(got, out.size())));
    }

    UsbBus bus;  // first: outlives the daemon
    std::unique_ptr<CDaemonHarness> harness;
    std::unique_ptr<testsupport::CClientLibrary> client;
    std::vector<void*> handles;
};

std::vector<uint8_t> Text(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// An application keeps its port open and locked while its printer is pulled
// and plugged in again, noticed by the kernel's plug-in notice alone: every
// time the port comes back with its lock and prints the next job whole.
TEST_F(UsbDaemon, PrintsAndFollowsItsPrinterThroughReplugs)
{
    UsbDevice* printer = &bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    printer->SetInIdle(0x82, InIdle::ZeroLengthPacket);
    Start(Port("KZ", "WQTPRT001", DeviceName("ab12")));
    void* h = Open("KZ/WQTPRT001");
    ASSERT_NE(h, nullptr);
    PowerLog power;
    ASSERT_EQ(client->RegisterCallback(h, PHE_PORT_POWER, &PowerLog::Callback, &power), PHR_SUCCESS);
    ASSERT_EQ(client->Lock(h, 5000), PHR_SUCCESS);
    ASSERT_EQ(Write(h, Text("first job")), PHR_SUCCESS);
    EXPECT_EQ(printer->Received(Part::Printer), Text("first job"));

    const int cycles = 100;
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        bus.Unplug(*printer);
        ASSERT_TRUE(power.WaitForLast(PH_POWER_OFF, 5000));
        EXPECT_EQ(Write(h, Text("lost")), PHR_PORT_POWER_OFF);
        printer = &bus.Replug(*printer);
        printer->SetInIdle(0x82, InIdle::ZeroLengthPacket);
        ASSERT_TRUE(power.WaitForLast(PH_POWER_ON, 10000)) << harness->Output();
        const std::vector<uint8_t> job = Text("job " + std::to_string(i) + std::string(100 + i * 37, 'x'));
        ASSERT_EQ(Write(h, job), PHR_SUCCESS);
        ASSERT_EQ(printer->Received(Part::Printer), job);
        // The lock is still this application's: a second one cannot take it.
        if (i % 25 == 0) {
            void* other = nullptr;
            ASSERT_EQ(client->Open("pipe:KZ/WQTPRT001", &other), PHR_SUCCESS);
            EXPECT_NE(client->Lock(other, 100), PHR_SUCCESS);
            client->Close(other);
        }
    }
    client->UnRegisterCallback(h, PHE_PORT_POWER, &PowerLog::Callback, &power);
}

// A second printer of the same model, while the first has its port: the
// transport asks the daemon for a new port, and the application prints on it.
TEST_F(UsbDaemon, SecondPrinterGetsItsOwnPort)
{
    UsbDevice& first = bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    first.SetInIdle(0x82, InIdle::ZeroLengthPacket);
    Start(Port("KZ", "WQTPRT001", DeviceName("ab12"), StringProperty("ModelName", "KZ-R17V") +
                                                          NumberProperty("DeviceID", 0x20)));
    ReplyModel model;
    model.On(kOnlineQuery, Identity("KZ-R17V", 0x20));
    ModelledPrinter plugged(bus, DeviceConfig::VendorPrinter("cd34"), &model);
    UsbDevice& second = plugged.Device();
    ASSERT_TRUE(harness->WaitForLog("-- PnP DeviceID = 32, ModelName = 'KZ-R17V'", 15000))
        << harness->ReadFile(harness->LogPath());
    const std::string store = harness->PropertiesPath();
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return harness->ReadFile(store).find(DeviceName("cd34")) != std::string::npos; }, 10000));
    const std::string properties = harness->ReadFile(store);
    EXPECT_NE(properties.find("WQTPRT002"), std::string::npos) << properties;
    // The new port opens once the transport has taken it into its table.
    void* h = nullptr;
    ASSERT_TRUE(testsupport::Eventually([&] {
        if (client->Open("pipe:KZ/WQTPRT002", &h) == PHR_SUCCESS)
            return true;
        h = nullptr;
        return false;
    }, 5000, 100));
    handles.push_back(h);
    ASSERT_EQ(client->Lock(h, 5000), PHR_SUCCESS);
    PowerLog power;
    ASSERT_EQ(client->RegisterCallback(h, PHE_PORT_POWER, &PowerLog::Callback, &power), PHR_SUCCESS);
    unsigned long got = 0;
    uint32_t value = 99;
    ASSERT_TRUE(testsupport::Eventually([&] {
        return client->Ioctl(h, PH_PORT_POWER, nullptr, 0, &value, sizeof(value), &got) == PHR_SUCCESS &&
               value == PH_POWER_ON;
    }, 5000, 50));
    second.ClearReceived(Part::Printer);
    ASSERT_EQ(Write(h, Text("on the second printer")), PHR_SUCCESS);
    EXPECT_EQ(second.Received(Part::Printer), Text("on the second printer"));
    EXPECT_TRUE(first.Received(Part::Printer).empty());
    client->UnRegisterCallback(h, PHE_PORT_POWER, &PowerLog::Callback, &power);
}

// A display on the printer's device is added and deleted through the
// configuration port; the printer port cannot go while it exists.
TEST_F(UsbDaemon, DisplaySubPortIsAddedAndDeleted)
{
    UsbDevice& device = bus.Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    device.SetInIdle(0x82, InIdle::ZeroLengthPacket);
    Start(Port("KZ", "WQTPRT001", DeviceName("cd34")));
    void* config = Open("WY");
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(client->Lock(config, 5000), PHR_SUCCESS);
    unsigned result = 0;
    const std::string offer = IoctlText(config, PH_CONFIG_GET_UI_ALL, "", &result);
    EXPECT_EQ(result, PHR_SUCCESS);
    EXPECT_NE(offer.find("WY/WQTPRT001"), std::string::npos) << offer;
    const std::string add = "<xmlroot>" + StringProperty("PortType", "USB") +
                            StringProperty("PortName", DeviceName("cd34")) +
                            StringProperty("ConfigurationPath", "WY/WQTPRT001") + "</xmlroot>";
    IoctlText(config, PH_CONFIG_ADD_PORT, add, &result);
    ASSERT_EQ(result, PHR_SUCCESS) << harness->Output();
    EXPECT_TRUE(harness->WaitForLog("-- Ioctl(USB, PH_CONFIG_ADD_PORT, WY/WQTPRT001) <PHR_SUCCESS>", 5000));

    void* display = Open("WY/WQTPRT001");
    void* printer = Open("KZ/WQTPRT001");
    ASSERT_NE(display, nullptr);
    ASSERT_NE(printer, nullptr);
    ASSERT_EQ(client->Lock(display, 5000), PHR_SUCCESS);
    ASSERT_EQ(client->Lock(printer, 5000), PHR_SUCCESS);
    ASSERT_EQ(Write(display, Text("on the display")), PHR_SUCCESS);
    ASSERT_EQ(Write(printer, Text("on the paper")), PHR_SUCCESS);
    EXPECT_EQ(device.Received(Part::Display), Text("on the display"));
    EXPECT_EQ(device.Received(Part::Printer), Text("on the paper"));
    client->Close(display);
    client->Close(printer);
    handles.erase(handles.begin() + 1, handles.end());

    void* printers = Open("KZ");
    ASSERT_NE(printers, nullptr);
    ASSERT_EQ(client->Lock(printers, 5000), PHR_SUCCESS);
    IoctlText(printers, PH_CONFIG_DELETE_PORT, "WQTPRT001", &result);
    EXPECT_EQ(result, PHR_PERMISSION_ERROR);
    IoctlText(config, PH_CONFIG_DELETE_PORT, "WQTPRT001", &result);
    EXPECT_EQ(result, PHR_SUCCESS);
    IoctlText(printers, PH_CONFIG_DELETE_PORT, "WQTPRT001", &result);
    EXPECT_EQ(result, PHR_SUCCESS);
}

TEST_F(UsbDaemon, ServesItsDocuments)
{
    bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    Start(Port("KZ", "WQTPRT001", DeviceName("ab12")));
    void* config = Open("KZ");
    ASSERT_NE(config, nullptr);
    unsigned result = 0;
    const std::string document = IoctlText(config, PH_CONFIG_GET_UI, "WQTPRT001", &result);
    EXPECT_EQ(result, PHR_SUCCESS);
    EXPECT_NE(document.find("Configure USB Port"), std::string::npos) << document;
    EXPECT_NE(document.find("StatusPto"), std::string::npos) << document;
}

// The printer restarts under another identity to take new firmware; its
// port follows it there and back.
TEST_F(UsbDaemon, BootModeIsEnteredAndLeft)
{
    UsbDevice* printer = &bus.Plug(DeviceConfig::VendorPrinter("ab12"));
    printer->SetInIdle(0x82, InIdle::ZeroLengthPacket);
    Start(Port("KZ", "WQTPRT001", DeviceName("ab12")));
    void* h = Open("KZ/WQTPRT001");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(client->Lock(h, 5000), PHR_SUCCESS);
    PowerLog power;
    ASSERT_EQ(client->RegisterCallback(h, PHE_PORT_POWER, &PowerLog::Callback, &power), PHR_SUCCESS);
    ASSERT_EQ(IoctlU32(h, PH_PORT_BOOT_MODE, 1), PHR_SUCCESS);

    DeviceConfig boot = DeviceConfig::VendorPrinter("boot01");
    ReplyModel loader;
    loader.On(kOnlineQuery, {0x31, 'K', '1', 0x00});
    printer = &bus.Replug(*printer, boot);
    printer->SetInIdle(0x82, InIdle::ZeroLengthPacket);
    printer->AttachModel(Part::Printer, &loader);
    struct Detach {
        UsbDevice*& d;
        ~Detach() { d->AttachModel(Part::Printer, nullptr); }
    } detach{printer};
    ASSERT_TRUE(harness->WaitForLog("-- BOOT MODE Open(0) : " + DeviceName("boot01"), 15000)) << harness->Output();
    ASSERT_TRUE(power.WaitForLast(PH_POWER_ON, 5000));
    printer->ClearReceived(Part::Printer);
    ASSERT_EQ(Write(h, Text("firmware")), PHR_SUCCESS);
    EXPECT_EQ(printer->Received(Part::Printer), Text("firmware"));

    ASSERT_EQ(IoctlU32(h, PH_PORT_BOOT_MODE, 0), PHR_SUCCESS);
    printer->AttachModel(Part::Printer, nullptr);
    printer = &bus.Replug(*printer, DeviceConfig::VendorPrinter("ab12"));
    printer->SetInIdle(0x82, InIdle::ZeroLengthPacket);
    ASSERT_TRUE(testsupport::Eventually([&] {
        printer->ClearReceived(Part::Printer);
        return Write(h, Text("back")) == PHR_SUCCESS && printer->Received(Part::Printer) == Text("back");
    }, 10000, 100));
}

// With the daemon's EnumeratePort at 0 no port is made for a new printer:
// it waits, and is tried again every half second.
TEST_F(UsbDaemon, NewPrinterWaitsWhilePortsMayNotBeMade)
{
    bus.Plug(DeviceConfig::VendorPrinter("ab12")).SetInIdle(0x82, InIdle::ZeroLengthPacket);
    ReplyModel model;
    model.On(kOnlineQuery, Identity("KZ-R17V", 0x20));
    ModelledPrinter second(bus, DeviceConfig::VendorPrinter("cd34"), &model);
    Start(NumberProperty("EnumeratePort", 0) +
          Port("KZ", "WQTPRT001", DeviceName("ab12"),
               StringProperty("ModelName", "KZ-R17V") + NumberProperty("DeviceID", 0x20)));
    auto refusals = [&] {
        const std::string log = harness->ReadFile(harness->LogPath());
        size_t n = 0;
        for (size_t at = log.find("-- PnP MakePort () <FALSE>"); at != std::string::npos;
             at = log.find("-- PnP MakePort () <FALSE>", at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(testsupport::Eventually([&] { return refusals() >= 3; }, 15000, 100)) << harness->Output();
    const std::string properties = harness->ReadFile(harness->PropertiesPath());
    EXPECT_EQ(properties.find(DeviceName("cd34")), std::string::npos) << properties;
    EXPECT_EQ(properties.find("WQTPRT002"), std::string::npos) << properties;
}

// A printer whose identity comes too late for the online query's two
// seconds (it answers a status block alone at first): it waits, is queried
// again half a second later, and then takes the free port of its model.
class LateIdentity : public sim::DeviceModel {
public:
    using Clock = std::chrono::steady_clock;
    explicit LateIdentity(std::vector<uint8_t> identity) : m_identity(std::move(identity)) {}
    void Attach(sim::DeviceLink* link) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_link = link;
    }
    void FromHost(const uint8_t* data, size_t len) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_received.insert(m_received.end(), data, data + len);
        if (m_received.size() < kOnlineQuery.size() ||
            !std::equal(kOnlineQuery.begin(), kOnlineQuery.end(), m_received.end() - kOnlineQuery.size()))
            return;
        m_queries.push_back(Clock::now());
        const std::vector<uint8_t> status = {0x10, 0x00, 0x00, 0x00};
        const std::vector<uint8_t>& answer = m_queries.size() == 1 ? status : m_identity;
        if (m_link != nullptr)
            m_link->SendToHost(answer.data(), answer.size());
    }
    std::vector<Clock::time_point> Queries()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_queries;
    }

private:
    std::mutex m_mutex;
    sim::DeviceLink* m_link = nullptr;
    const std::vector<uint8_t> m_identity;
    std::vector<uint8_t> m_received;
    std::vector<Clock::time_point> m_queries;
};

TEST_F(UsbDaemon, PrinterIdentifiedLateIsTakenAtTheRetry)
{
    LateIdentity model(Identity("KZ-R17V", 0x20));
    ModelledPrinter plugged(bus, DeviceConfig::VendorPrinter("ef56"), &model);
    UsbDevice& printer = plugged.Device();
    Start(Port("KZ", "WQTPRT001", "", StringProperty("ModelName", "KZ-R17V") + NumberProperty("DeviceID", 0x20)));
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return harness->ReadFile(harness->PropertiesPath()).find(DeviceName("ef56")) != std::string::npos; },
        15000, 100))
        << harness->Output();
    const std::vector<LateIdentity::Clock::time_point> queries = model.Queries();
    ASSERT_EQ(queries.size(), 2u);
    // The first query waited its two seconds, the retry came half a second
    // after it gave up.
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(queries[1] - queries[0]).count();
    EXPECT_GE(gap, 2400);
    EXPECT_LT(gap, 2000 + 500 + 1500 * testsupport::kSlowdown);
    EXPECT_TRUE(harness->WaitForLog("-- PnP DeviceID = 32, ModelName = 'KZ-R17V'", 1000));

    void* h = Open("KZ/WQTPRT001");
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(client->Lock(h, 5000), PHR_SUCCESS);
    printer.ClearReceived(Part::Printer);
    ASSERT_EQ(Write(h, Text("found late")), PHR_SUCCESS);
    EXPECT_EQ(printer.Received(Part::Printer), Text("found late"));
}

// Two printers, each with an open, locked port, that restart in boot mode:
// a loader answering the online query with the printer's serial number as
// boot key.
class UsbDaemonTwoPrinters : public UsbDaemon {
protected:
    const std::vector<std::string> serials = {"ab12", "cd34"};

    void SetUp() override
    {
        UsbDaemon::SetUp();
        if (HasFatalFailure())
            return;
        std::string ports;
        for (size_t i = 0; i < serials.size(); ++i) {
            printers.push_back(&bus.Plug(DeviceConfig::VendorPrinter(serials[i])));
            printers.back()->SetInIdle(0x82, InIdle::ZeroLengthPacket);
            ports += PortLevel("WQTPRT00" + std::to_string(i + 1), DeviceName(serials[i]));
            loaders.push_back(std::make_unique<ReplyModel>());
            std::vector<uint8_t> key = {0x31};
            key.insert(key.end(), serials[i].begin(), serials[i].end());
            key.push_back(0);
            loaders.back()->On(kOnlineQuery, key);
        }
        Start(Ports("KZ", ports));
        for (size_t i = 0; i < serials.size(); ++i) {
            h.push_back(Open("KZ/WQTPRT00" + std::to_string(i + 1)));
            ASSERT_NE(h.back(), nullptr);
            ASSERT_EQ(client->Lock(h.back(), 5000), PHR_SUCCESS);
            power.push_back(std::make_unique<PowerLog>());
            ASSERT_EQ(client->RegisterCallback(h.back(), PHE_PORT_POWER, &PowerLog::Callback, power.back().get()),
                      PHR_SUCCESS);
        }
    }

    void TearDown() override
    {
        for (size_t i = 0; i < power.size(); ++i)
            client->UnRegisterCallback(h[i], PHE_PORT_POWER, &PowerLog::Callback, power[i].get());
        UsbDaemon::TearDown();
        for (UsbDevice* p : printers)
            p->AttachModel(Part::Printer, nullptr);
    }

    // Both printers go away (they restart); their ports report them off.
    void BothRestart()
    {
        for (size_t i = 0; i < serials.size(); ++i) {
            printers[i]->AttachModel(Part::Printer, nullptr);
            bus.Unplug(*printers[i]);
            ASSERT_TRUE(power[i]->WaitForLast(PH_POWER_OFF, 5000));
        }
    }

    // Printer n comes back in boot mode, as its loader.
    UsbDevice& Loader(size_t n)
    {
        printers[n] = &bus.Replug(*printers[n], DeviceConfig::VendorPrinter("boot" + serials[n]));
        printers[n]->SetInIdle(0x82, InIdle::ZeroLengthPacket);
        printers[n]->AttachModel(Part::Printer, loaders[n].get());
        return *printers[n];
    }

    // Each port's data reaches its own printer, and only that.
    void EachPrintsItsOwn()
    {
        for (size_t i = 0; i < serials.size(); ++i) {
            SCOPED_TRACE(serials[i]);
            ASSERT_TRUE(power[i]->WaitForLast(PH_POWER_ON, 10000));
            for (UsbDevice* p : printers)
                p->ClearReceived(Part::Printer);
            const std::vector<uint8_t> job = Text("to " + serials[i]);
            ASSERT_TRUE(testsupport::Eventually([&] { return Write(h[i], job) == PHR_SUCCESS; }, 5000, 100));
            EXPECT_EQ(printers[i]->Received(Part::Printer), job);
            const std::vector<uint8_t> other = printers[1 - i]->Received(Part::Printer);
            EXPECT_TRUE(other.empty()) << std::string(other.begin(), other.end());
        }
    }

    std::vector<UsbDevice*> printers;
    std::vector<std::unique_ptr<ReplyModel>> loaders;
    std::vector<void*> h;
    std::vector<std::unique_ptr<PowerLog>> power;
};

// Both ports enter boot mode, both printers restart and come back in the
// other order: each port gets its own printer in boot mode, whichever comes
// first, and its own printer again when they restart normally.
TEST_F(UsbDaemonTwoPrinters, PortsFirstEachKeepsItsPrinter)
{
    for (void* port : h)
        ASSERT_EQ(IoctlU32(port, PH_PORT_BOOT_MODE, 1), PHR_SUCCESS);
    BothRestart();
    for (size_t n = serials.size(); n-- > 0;) {
        SCOPED_TRACE(serials[n]);
        Loader(n);
        ASSERT_TRUE(harness->WaitForLog("-- BOOT MODE Open(0) : " + DeviceName("boot" + serials[n]), 15000))
            << harness->Output();
    }
    // Another device in boot mode, plugged in meanwhile (its name comes after
    // theirs): the enumeration it brings writes nothing to the two printers
    // at work in boot mode.
    for (UsbDevice* p : printers)
        p->ClearReceived(Part::Printer);
    ReplyModel strayLoader;
    strayLoader.On(kOnlineQuery, {0x31, 'z', 'z', '9', '9', 0x00});
    ModelledPrinter plugged(bus, DeviceConfig::VendorPrinter("zz99"), &strayLoader);
    UsbDevice& stray = plugged.Device();
    ASSERT_TRUE(stray.WaitFor([&] { return !stray.Received(Part::Printer).empty(); }, 15000));
    for (UsbDevice* p : printers) {
        const std::vector<uint8_t> got = p->Received(Part::Printer);
        EXPECT_TRUE(got.empty()) << std::string(got.begin(), got.end());
    }
    EachPrintsItsOwn();
    if (HasFatalFailure())
        return;

    for (void* port : h)
        ASSERT_EQ(IoctlU32(port, PH_PORT_BOOT_MODE, 0), PHR_SUCCESS);
    BothRestart();
    for (size_t n = serials.size(); n-- > 0;) {
        printers[n] = &bus.Replug(*printers[n], DeviceConfig::VendorPrinter(serials[n]));
        printers[n]->SetInIdle(0x82, InIdle::ZeroLengthPacket);
    }
    EachPrintsItsOwn();
}

// The printers restart in boot mode before their ports say so; the ports
// then enter boot mode in the other order, and each takes its own printer.
TEST_F(UsbDaemonTwoPrinters, PrintersFirstEachIsTakenByItsPort)
{
    BothRestart();
    for (size_t n = 0; n < serials.size(); ++n) {
        UsbDevice& loader = Loader(n);
        // Asked who it is: its entry is made.
        ASSERT_TRUE(loader.WaitFor([&] { return !loader.Received(Part::Printer).empty(); }, 15000));
    }
    for (size_t n = serials.size(); n-- > 0;)
        ASSERT_EQ(IoctlU32(h[n], PH_PORT_BOOT_MODE, 1), PHR_SUCCESS);
    EachPrintsItsOwn();
}

// The daemon stops in order while applications hold USB ports open.
TEST_F(UsbDaemon, StopsWithPortsOpen)
{
    UsbDevice& device = bus.Plug(DeviceConfig::VendorPrinterWithDisplay("cd34"));
    device.SetInIdle(0x82, InIdle::ZeroLengthPacket);
    Start(Port("KZ", "WQTPRT001", DeviceName("cd34")) + Port("WY", "WQTPRT001", DeviceName("cd34")));
    void* printer = Open("KZ/WQTPRT001");
    void* display = Open("WY/WQTPRT001");
    ASSERT_NE(printer, nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_EQ(client->Lock(printer, 5000), PHR_SUCCESS);
    ASSERT_EQ(Write(printer, Text("before the stop")), PHR_SUCCESS);
    EXPECT_EQ(harness->Stop(), 0) << harness->Output();
    EXPECT_TRUE(device.WaitFor([&] { return !device.Claimed(); }, 5000));
}

} // namespace
