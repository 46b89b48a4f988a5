// What the layers add to the component framework: a layer object whose own
// thread drops its last reference is destroyed elsewhere, and each layer's
// description.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "LayerExports.h"
#include "LayerHarness.h"
#include "PHCodes.h"
#include "Packager.h"
#include "ResponseParser.h"

using namespace layertest;

namespace {

// A layer object with a thread of its own, on which it may take events.
struct Probe {
    static inline std::atomic<bool> destroyedOnOwnThread{false};
    static inline std::atomic<int> alive{0};

    static inline Probe* last = nullptr;

    explicit Probe(void*)
    {
        ++alive;
        last = this;
    }
    ~Probe()
    {
        destroyedOnOwnThread = std::this_thread::get_id() == m_thread.get_id();
        if (m_thread.joinable() && !destroyedOnOwnThread)
            m_thread.join();
        --alive;
    }
    uint32_t Open(std::string) { return PHR_SUCCESS; }
    uint32_t Close(uint32_t lower) { return lower; }
    uint32_t Write(CData, uint32_t*) { return PHR_NOT_SUPPORTED; }
    uint32_t Ioctl(uint32_t, CData, CData*) { return PHR_NOT_SUPPORTED; }
    void Event(uint32_t, CData)
    {
        if (m_onEvent)
            m_onEvent();
    }
    bool IsOwnThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    std::thread m_thread;
    std::function<void()> m_onEvent;
};
using CM = ComponentFramework::CConnectionManager<Probe, false>;
void* const kHandle = reinterpret_cast<void*>(7);

} // namespace

// The object's own thread takes an event while the handle closes, and so
// drops the last reference: the object is destroyed on another thread, not
// on that one, which its destructor waits for.
TEST(LayerFramework, ObjectReleasedOnItsOwnThreadIsDestroyedElsewhere)
{
    EventSink::Instance().Clear();
    _PORTHANDLERCOMPONENT adjacent = FakeLower::Entries();
    adjacent.Event = &EventSink::Event;
    ASSERT_EQ(CM::ExternalOpen(kHandle, "KZ/P", &adjacent), PHR_SUCCESS);
    Probe* probe = Probe::last;
    ASSERT_NE(probe, nullptr);
    std::atomic<bool> inEvent{false}, closed{false};
    probe->m_onEvent = [&] {
        inEvent = true;
        for (int i = 0; i < 1000 && !closed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    probe->m_thread = std::thread([] { CM::ExternalEvent(kHandle, PHE_PORT_DATA, Data("x")); });
    for (int i = 0; i < 1000 && !inEvent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(CM::ExternalClose(kHandle), PHR_SUCCESS);
    EXPECT_EQ(Probe::alive, 1);  // the event call still holds it
    closed = true;
    for (int i = 0; i < 1000 && Probe::alive != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(Probe::alive, 0);
    EXPECT_FALSE(Probe::destroyedOnOwnThread);
    // The event still went up.
    EXPECT_EQ(EventSink::Instance().Events(), (std::vector<RecordedEvent>{{PHE_PORT_DATA, "x"}}));
}

TEST(LayerFramework, Descriptions)
{
    const LayerFramework::LayerDescription& rp = KZResponseParser::CParser::Description();
    const LayerFramework::LayerDescription& scan = KZPackager::CPackager::Description();
    EXPECT_STREQ(rp.component.key, "KZResponseParser");
    EXPECT_STREQ(scan.component.key, "KZLxcRtPackager");
    int32_t v[4] = {};
    LayerFramework::GetLayerVersion(rp, &v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{2, 0, 9, 0}));
    LayerFramework::GetLayerVersion(scan, &v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{2, 0, 8, 0}));
    // The packager stays above every other layer and transport.
    std::vector<std::string> below;
    for (const char* const* k = scan.lowerComponents; *k != nullptr; ++k)
        below.push_back(*k);
    EXPECT_EQ(below, (std::vector<std::string>{"KZCommandParser", "KZDeviceId", "KZResponseParser", "KZParallel",
                                               "KZUSB", "KZSerial", "KZEthernet"}));
}
