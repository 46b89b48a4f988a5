// The layer framework: records per handle, the entry points and what they
// pass on, a layer object released on its own thread, the exports, and the
// place Install gives each layer in the printer stack.
#include <gtest/gtest.h>

#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <thread>

#include "LayerExports.h"
#include "LayerHarness.h"
#include "PHCodes.h"
#include "Packager.h"
#include "PropertyHandler.h"
#include "ResponseParser.h"
#include "TempDir.h"

using namespace layertest;
using LayerFramework::CConnectionManager;
using LayerFramework::LayerDescription;

namespace {

// A layer object that records what reaches it.
struct Probe {
    static inline uint32_t openResult = PHR_SUCCESS;
    static inline uint32_t ioctlResult = PHR_NOT_SUPPORTED;
    static inline std::vector<std::string> log;
    static inline std::mutex mutex;
    static inline std::atomic<bool> destroyedOnOwnThread{false};
    static inline std::atomic<int> alive{0};

    explicit Probe(void*) { ++alive; }
    ~Probe()
    {
        destroyedOnOwnThread = m_thread.joinable() && std::this_thread::get_id() == m_thread.get_id();
        if (m_thread.joinable())
            m_thread.join();
        --alive;
    }
    static void Note(const std::string& s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(s);
    }
    uint32_t Open(std::string name)
    {
        Note("open " + name);
        return openResult;
    }
    uint32_t Close(uint32_t lower)
    {
        Note("close " + std::to_string(lower));
        return lower;
    }
    uint32_t Write(CData, uint32_t*) { return PHR_NOT_SUPPORTED; }
    uint32_t Ioctl(uint32_t code, CData, CData*)
    {
        Note("ioctl " + std::to_string(code));
        return ioctlResult;
    }
    void Event(uint32_t code, CData)
    {
        Note("event " + std::to_string(code));
        if (m_onEvent)
            m_onEvent();
    }
    bool IsOwnThread() const { return m_thread.joinable() && std::this_thread::get_id() == m_thread.get_id(); }
    static const LayerDescription& Description()
    {
        static const char* const lower[] = {nullptr};
        static const LayerDescription d = {"Probe", "probe.so                ", "1, 2, 3, 4", {1, 2, 3, 4}, lower,
                                           "Probe Register Configuration Fail", -1};
        return d;
    }

    std::thread m_thread;
    std::function<void()> m_onEvent;
};
using CM = CConnectionManager<Probe>;

void* const kHandle = reinterpret_cast<void*>(7);

class Framework : public ::testing::Test {
protected:
    void SetUp() override
    {
        Probe::openResult = PHR_SUCCESS;
        Probe::ioctlResult = PHR_NOT_SUPPORTED;
        Probe::log.clear();
        FakeLower::Instance().Reset();
        EventSink::Instance().Clear();
    }
    void TearDown() override
    {
        CM::ExternalClose(kHandle);
        EXPECT_EQ(Probe::alive, 0);
    }
    static _PORTHANDLERCOMPONENT Adjacent()
    {
        _PORTHANDLERCOMPONENT a = FakeLower::Entries();
        a.Event = &EventSink::Event;
        return a;
    }
};

} // namespace

TEST_F(Framework, OneRecordPerHandle)
{
    _PORTHANDLERCOMPONENT adjacent = Adjacent();
    ASSERT_EQ(CM::ExternalOpen(kHandle, "KZ/WQTPRT001", &adjacent), PHR_SUCCESS);
    EXPECT_EQ(CM::ExternalOpen(kHandle, "KZ/WQTPRT001", &adjacent), PHR_INVALID_HANDLE);
    uint32_t written = 0;
    EXPECT_EQ(CM::ExternalWrite(kHandle, Data("ab"), &written), PHR_SUCCESS);
    EXPECT_EQ(FakeLower::Instance().Written(), "ab");
    EXPECT_EQ(Probe::alive, 1);
    EXPECT_EQ(Probe::log.front(), "open KZ/WQTPRT001");
}

TEST_F(Framework, IncompleteTableOrFailedOpenLeavesNoRecord)
{
    _PORTHANDLERCOMPONENT adjacent = Adjacent();
    adjacent.Write = nullptr;
    EXPECT_EQ(CM::ExternalOpen(kHandle, "KZ/P", &adjacent), PHR_ALLOCATION_ERROR);
    EXPECT_EQ(CM::ExternalOpen(kHandle, "KZ/P", nullptr), PHR_ALLOCATION_ERROR);
    uint32_t written = 0;
    EXPECT_EQ(CM::ExternalWrite(kHandle, Data("ab"), &written), PHR_INVALID_HANDLE);

    adjacent = Adjacent();
    Probe::openResult = PHR_PORT_OPEN_FAILURE;
    EXPECT_EQ(CM::ExternalOpen(kHandle, "KZ/P", &adjacent), PHR_PORT_OPEN_FAILURE);
    EXPECT_EQ(CM::ExternalWrite(kHandle, Data("ab"), &written), PHR_INVALID_HANDLE);
    EXPECT_EQ(CM::ExternalIoctl(kHandle, 1, CData(), nullptr), PHR_INVALID_HANDLE);
    EXPECT_EQ(Probe::alive, 0);
}

TEST_F(Framework, IoctlsAndEventsPassOn)
{
    _PORTHANDLERCOMPONENT adjacent = Adjacent();
    ASSERT_EQ(CM::ExternalOpen(kHandle, "KZ/P", &adjacent), PHR_SUCCESS);
    FakeLower::Instance().ioctlResult = PHR_PORT_BUSY;
    EXPECT_EQ(CM::ExternalIoctl(kHandle, 0x40060001, Data("in"), nullptr), PHR_PORT_BUSY);
    ASSERT_EQ(FakeLower::Instance().Ioctls().size(), 1u);
    EXPECT_EQ(FakeLower::Instance().Ioctls()[0], std::make_pair(0x40060001u, std::string("in")));
    Probe::ioctlResult = PHR_SUCCESS;
    EXPECT_EQ(CM::ExternalIoctl(kHandle, 0x40060001, Data("in"), nullptr), PHR_SUCCESS);
    EXPECT_EQ(FakeLower::Instance().Ioctls().size(), 1u);

    CM::ExternalEvent(kHandle, PHE_PORT_DATA, Data("xyz"));
    EXPECT_EQ(EventSink::Instance().Events(), (std::vector<RecordedEvent>{{PHE_PORT_DATA, "xyz"}}));
    EXPECT_EQ(Probe::log.back(), "event " + std::to_string(PHE_PORT_DATA));
    // Unknown handles: nothing happens.
    CM::ExternalEvent(reinterpret_cast<void*>(99), PHE_PORT_DATA, Data("q"));
    EXPECT_EQ(EventSink::Instance().Events().size(), 1u);
}

TEST_F(Framework, CloseClosesBelowFirstAndHandsOnItsResult)
{
    _PORTHANDLERCOMPONENT adjacent = Adjacent();
    ASSERT_EQ(CM::ExternalOpen(kHandle, "KZ/P", &adjacent), PHR_SUCCESS);
    FakeLower::Instance().closeResult = PHR_PORT_IO_ERROR;
    EXPECT_EQ(CM::ExternalClose(kHandle), PHR_PORT_IO_ERROR);
    EXPECT_EQ(FakeLower::Instance().Calls().back(), "close");
    EXPECT_EQ(Probe::log.back(), "close " + std::to_string(PHR_PORT_IO_ERROR));
    EXPECT_EQ(CM::ExternalClose(kHandle), PHR_INVALID_HANDLE);
}

// The object's own thread drops the last reference (its event call was in
// flight while the handle closed): it is destroyed elsewhere, not on that
// thread, which it would wait for.
TEST_F(Framework, ObjectReleasedOnItsOwnThreadIsDestroyedElsewhere)
{
    _PORTHANDLERCOMPONENT adjacent = Adjacent();
    ASSERT_EQ(CM::ExternalOpen(kHandle, "KZ/P", &adjacent), PHR_SUCCESS);
    Probe* probe = CM::GetConnectionManager(kHandle).Object();
    std::atomic<bool> inEvent{false}, closed{false};
    probe->m_onEvent = [&] {
        inEvent = true;
        for (int i = 0; i < 500 && !closed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    probe->m_thread = std::thread([] { CM::ExternalEvent(kHandle, PHE_PORT_DATA, Data("x")); });
    for (int i = 0; i < 500 && !inEvent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(CM::ExternalClose(kHandle), PHR_SUCCESS);
    closed = true;
    for (int i = 0; i < 1000 && Probe::alive != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Probe::alive, 0);
    EXPECT_FALSE(Probe::destroyedOnOwnThread);
}

TEST(LayerExports, InitialisationVersionAndProperties)
{
    _PORTHANDLERCOMPONENT out{};
    EXPECT_EQ(LayerFramework::InitializeLayer<Probe>(nullptr, &out), 0);
    EXPECT_FALSE(LayerFramework::SetNumber("/x", 1));
    _PORTHANDLERPROPERTY partial = FakeProperties();
    partial.MakePort = nullptr;
    EXPECT_EQ(LayerFramework::InitializeLayer<Probe>(&partial, &out), 0);
    EXPECT_EQ(out.Open, nullptr);
    _PORTHANDLERPROPERTY service = FakeProperties();
    ASSERT_EQ(LayerFramework::InitializeLayer<Probe>(&service, &out), 1);
    EXPECT_EQ(out.Open, &CM::ExternalOpen);
    EXPECT_EQ(out.Event, &CM::ExternalEvent);
    EXPECT_TRUE(LayerFramework::SetNumber("/KZ/P/Test", 5));
    uint32_t v = 0;
    EXPECT_TRUE(LayerFramework::GetNumber("/KZ/P/Test", &v));
    EXPECT_EQ(v, 5u);
    int32_t a = 0, c = 0;
    LayerFramework::GetLayerVersion(KZResponseParser::CParser::Description(), &a, nullptr, &c, nullptr);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(c, 9);
    EXPECT_EQ(std::string(KZPackager::CPackager::Description().banner).size(), 24u);
}

// Whatever the order of installation, the layers stand in the order of the
// stack above the transport, whose entries stay as they were.
TEST(LayerInstall, AnyOrderGivesTheStackOrder)
{
    static const char* const cpLower[] = {"KZDeviceId", "KZResponseParser", "KZParallel", "KZUSB",
                                          "KZSerial",   "KZEthernet",       nullptr};
    static const char* const idLower[] = {"KZResponseParser", "KZParallel", "KZUSB", "KZSerial", "KZEthernet",
                                          nullptr};
    const LayerDescription cp = {"KZCommandParser", "", "", {}, cpLower, "KZCommandParser-- Register Configuration Fail", 4};
    const LayerDescription id = {"KZDeviceId", "", "", {}, idLower, "KZDeviceId Register Configuration Fail", 2};
    const LayerDescription& rp = KZResponseParser::CParser::Description();
    const LayerDescription& scan = KZPackager::CPackager::Description();

    const std::vector<std::vector<const LayerDescription*>> orders = {{&rp, &id, &cp, &scan}, {&scan, &cp, &id, &rp},
                                                                      {&id, &scan, &rp, &cp}};
    for (const auto& order : orders) {
        testsupport::CTempDir root("li");
        setenv("VELTRA_ROOT", root.Path().c_str(), 1);
        {
            root.MakeDirectories({"/etc/norva/veltra"});
            CPropertyHandler configuration((root.Path() + "/etc/norva/veltra/veltra.configuration").c_str());
            ASSERT_TRUE(configuration.Set("/stack//KZ/KZUSB/requiredName", std::string("/PortType")));
            ASSERT_TRUE(configuration.Set("/stack//KZ/KZUSB/requiredValue", std::string("USB")));
        }
        for (const LayerDescription* d : order)
            EXPECT_EQ(LayerFramework::InstallLayer(*d, "/lib/x.so"), 1);
        CPropertyHandler configuration((root.Path() + "/etc/norva/veltra/veltra.configuration").c_str());
        std::list<std::string> children;
        ASSERT_TRUE(configuration.Enum("/stack/KZ", children));
        EXPECT_EQ(children, (std::list<std::string>{"KZLxcRtPackager", "KZCommandParser", "KZDeviceId",
                                                     "KZResponseParser", "KZUSB"}));
        std::string value;
        EXPECT_TRUE(configuration.Get("/stack/KZ/KZUSB/requiredValue", &value));
        EXPECT_EQ(value, "USB");
        EXPECT_TRUE(configuration.Get("/components/KZDeviceId/filename", &value));
        EXPECT_EQ(value, "/lib/x.so");

        EXPECT_EQ(LayerFramework::RemoveLayer(rp), 1);
        ASSERT_TRUE(configuration.Enum("/stack/KZ", children));
        CPropertyHandler reread((root.Path() + "/etc/norva/veltra/veltra.configuration").c_str());
        ASSERT_TRUE(reread.Enum("/stack/KZ", children));
        EXPECT_EQ(children.size(), 4u);
        EXPECT_FALSE(reread.Get("/components/KZResponseParser/filename", &value));
        unsetenv("VELTRA_ROOT");
    }
    EXPECT_EQ(LayerFramework::InstallLayer(rp, nullptr), 0);
}
