// The connection manager in both places of the stack: a transport's objects
// shared by the handles of a port, a layer's one per handle; the pass-down
// rule (own handler first, the component below on PHR_NOT_SUPPORTED), the
// order of a close and events passing through a layer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ComponentInterface.h"
#include "ConnectionManager.h"
#include "PHCodes.h"

using ComponentFramework::CConnectionManager;

namespace {

// What the neighbours of the handle under test were asked, in order.
std::vector<std::string> g_calls;
// The result of LowerClose, LowerWrite and LowerIoctl. LowerOpen does not use it and succeeds
// regardless.
uint32_t g_lowerResult = 0;

// Records nothing, so the "Open" entries in g_calls come from the objects alone.
uint32_t LowerOpen(void*, std::string, _PORTHANDLERCOMPONENT*) { return PHR_SUCCESS; }
uint32_t LowerClose(void*)
{
    g_calls.push_back("lower Close");
    return g_lowerResult;
}
// Reports the whole length as written even when g_lowerResult is a failure, so a changed count
// tells a test that the call was passed down.
uint32_t LowerWrite(void*, CData data, uint32_t* written)
{
    g_calls.push_back("lower Write " + std::to_string(data.GetLength()));
    if (written != nullptr)
        *written = static_cast<uint32_t>(data.GetLength());
    return g_lowerResult;
}
// Fills the output whatever it returns; its 5 bytes mark an answer that came from below.
uint32_t LowerIoctl(void*, uint32_t code, CData, CData* out)
{
    g_calls.push_back("lower Ioctl " + std::to_string(code));
    if (out != nullptr)
        *out = CData("below", 5);
    return g_lowerResult;
}
// Puts the code and the data into one entry, such as "upper Event 9 up". The length is given
// because the data need not end in a zero.
void UpperEvent(void*, uint32_t code, CData data)
{
    g_calls.push_back("upper Event " + std::to_string(code) + " " +
                      std::string(reinterpret_cast<const char*>(data.GetBuffer()), data.GetLength()));
}

// A layer object: answers what it is told to and records what it sees.
struct Layer {
    // The settings and the counter are static because the manager creates the objects and the
    // tests have no pointer to them.
    static inline uint32_t s_answer = PHR_NOT_SUPPORTED;
    static inline uint32_t s_openResult = PHR_SUCCESS;
    static inline int s_live = 0;

    explicit Layer(void* h) : handle(h) { ++s_live; }
    ~Layer() { --s_live; }
    uint32_t Open(std::string name)
    {
        g_calls.push_back("Open " + name);
        return s_openResult;
    }
    // Returns the result of the close below, so a test can see it travel through the object and
    // out of ExternalClose.
    uint32_t Close(uint32_t lower)
    {
        g_calls.push_back("Close " + std::to_string(lower));
        return lower;
    }
    uint32_t Write(CData, uint32_t*)
    {
        g_calls.push_back("Write");
        return s_answer;
    }
    uint32_t Ioctl(uint32_t, CData, CData*)
    {
        g_calls.push_back("Ioctl");
        return s_answer;
    }
    // Does not hand the event on; an "upper Event" entry after this one is the manager's doing.
    void Event(uint32_t code, CData) { g_calls.push_back("Event " + std::to_string(code)); }
    void* handle;
};
using LayerCM = CConnectionManager<Layer, false>;

// A transport object, shared by the handles of its port.
class Transport : public CComponentInterface {
public:
    static inline int s_live = 0;
    // Only grows, across tests too, so a test has to compare it with the value it found at its
    // start.
    static inline int s_created = 0;
    explicit Transport(std::string port) : CComponentInterface(std::move(port))
    {
        ++s_live;
        ++s_created;
    }
    ~Transport() override { --s_live; }
    uint32_t Open(void*, std::string deviceClass) override
    {
        g_calls.push_back("Open " + deviceClass + " " + GetPort());
        return PHR_SUCCESS;
    }
    uint32_t Close(void*, uint32_t lower) override
    {
        g_calls.push_back("Close " + std::to_string(lower));
        return PHR_SUCCESS;
    }
    uint32_t Write(void*, CData, uint32_t*) override { return PHR_NOT_SUPPORTED; }
    uint32_t Ioctl(void*, uint32_t, CData, CData*) override { return PHR_NOT_SUPPORTED; }
    int Event(void*, uint32_t, CData) override { return 0; }
    static int Initialize() { return 1; }
    // The class's own Ioctl, without a handle argument: the manager turns to it for a handle it
    // has no object for.
    static uint32_t Ioctl(uint32_t code, CData, CData*)
    {
        g_calls.push_back("class Ioctl " + std::to_string(code));
        return PHR_SUCCESS;
    }
};
using TransportCM = CConnectionManager<Transport, true>;

// The table of a component with neighbours on both sides. The entries are set by position: Open,
// Close, Write, Ioctl, Event.
_PORTHANDLERCOMPONENT MiddleTable()
{
    return {&LowerOpen, &LowerClose, &LowerWrite, &LowerIoctl, &UpperEvent};
}

// The table for the lowest place: the four entries that lead down stay null and only the way up is
// set.
_PORTHANDLERCOMPONENT BottomTable()
{
    _PORTHANDLERCOMPONENT t{};
    t.Event = &UpperEvent;
    return t;
}

// Handles serve only as keys here; the numbers are not addresses of anything.
void* Handle(intptr_t n) { return reinterpret_cast<void*>(n); }

class ConnectionManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_calls.clear();
        g_lowerResult = PHR_SUCCESS;
        Layer::s_answer = PHR_NOT_SUPPORTED;
        Layer::s_openResult = PHR_SUCCESS;
    }
    void TearDown() override
    {
        // The managers' records outlive a test, and several tests leave handles open. Unloading
        // has to come before the live counts, which then show that no object was leaked.
        LayerCM::UnloadAll();
        TransportCM::UnloadAll();
        EXPECT_EQ(Layer::s_live, 0);
        EXPECT_EQ(Transport::s_live, 0);
    }
};

TEST_F(ConnectionManagerTest, ALayerNeedsAllFiveNeighbourEntries)
{
    for (int missing = 0; missing < 5; ++missing) {
        // Built anew in each pass, so that exactly one entry is missing.
        _PORTHANDLERCOMPONENT table = MiddleTable();
        // Addresses of the entries, so that the loop can clear one by its index.
        void** entries[] = {reinterpret_cast<void**>(&table.Open), reinterpret_cast<void**>(&table.Close),
                            reinterpret_cast<void**>(&table.Write), reinterpret_cast<void**>(&table.Ioctl),
                            reinterpret_cast<void**>(&table.Event)};
        *entries[missing] = nullptr;
        EXPECT_EQ(LayerCM::ExternalOpen(Handle(1), "KZ/P1", &table), PHR_ALLOCATION_ERROR) << missing;
        EXPECT_EQ(Layer::s_live, 0);
        // The refused open must leave no record behind either, or this write would find the
        // handle.
        EXPECT_EQ(LayerCM::ExternalWrite(Handle(1), CData("x", 1), nullptr), PHR_INVALID_HANDLE);
    }
    EXPECT_EQ(LayerCM::ExternalOpen(Handle(1), "KZ/P1", nullptr), PHR_ALLOCATION_ERROR);
}

TEST_F(ConnectionManagerTest, ALayerObjectPerHandleOpenedWithTheFullName)
{
    _PORTHANDLERCOMPONENT table = MiddleTable();
    ASSERT_EQ(LayerCM::ExternalOpen(Handle(1), "KZ/P1", &table), PHR_SUCCESS);
    ASSERT_EQ(LayerCM::ExternalOpen(Handle(2), "KZ/P1", &table), PHR_SUCCESS);
    // The same port name twice still gives two objects, unlike with a transport.
    EXPECT_EQ(Layer::s_live, 2);
    // A second open of a registered handle is refused; the first still works.
    EXPECT_EQ(LayerCM::ExternalOpen(Handle(1), "KZ/P2", &table), PHR_INVALID_HANDLE);
    EXPECT_EQ(Layer::s_live, 2);
    // The refused open never reached an object's Open, or "Open KZ/P2" would stand here.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"Open KZ/P1", "Open KZ/P1"}));
    // Makes the object answer the write itself, so the success below comes from the object of the
    // first open.
    Layer::s_answer = PHR_SUCCESS;
    EXPECT_EQ(LayerCM::ExternalWrite(Handle(1), CData("x", 1), nullptr), PHR_SUCCESS);

    // An object whose Open fails leaves no record.
    Layer::s_openResult = PHR_PORT_OPEN_FAILURE;
    EXPECT_EQ(LayerCM::ExternalOpen(Handle(3), "KZ/P3", &table), PHR_PORT_OPEN_FAILURE);
    // The third object was created and destroyed again when its Open failed; the two before it are
    // untouched.
    EXPECT_EQ(Layer::s_live, 2);
    EXPECT_EQ(LayerCM::ExternalWrite(Handle(3), CData("x", 1), nullptr), PHR_INVALID_HANDLE);
}

TEST_F(ConnectionManagerTest, PassDownOnlyWhatTheObjectDoesNotHandle)
{
    _PORTHANDLERCOMPONENT table = MiddleTable();
    ASSERT_EQ(LayerCM::ExternalOpen(Handle(1), "KZ/P1", &table), PHR_SUCCESS);
    // own is the object's answer and lower the one from below. Only PHR_NOT_SUPPORTED passes a
    // call down, and then the lower result counts. Any other answer is final, errors too: with
    // PHR_PORT_IO_ERROR the component below is not asked, though it would succeed.
    struct Case {
        uint32_t own;
        uint32_t lower;
        uint32_t expected;
        bool passed;
    } cases[] = {
        {PHR_NOT_SUPPORTED, PHR_SUCCESS, PHR_SUCCESS, true},
        {PHR_NOT_SUPPORTED, PHR_PORT_BUSY, PHR_PORT_BUSY, true},
        {PHR_SUCCESS, PHR_PORT_BUSY, PHR_SUCCESS, false},
        {PHR_PORT_IO_ERROR, PHR_SUCCESS, PHR_PORT_IO_ERROR, false},
    };
    for (const Case& c : cases) {
        Layer::s_answer = c.own;
        g_lowerResult = c.lower;
        g_calls.clear();
        uint32_t written = 0;
        // In the first case the object records "Write" and declines, LowerWrite records "lower
        // Write 3" and sets written to 3. In the third the object succeeds, so written stays 0 and
        // the busy component below goes unnoticed.
        EXPECT_EQ(LayerCM::ExternalWrite(Handle(1), CData("abc", 3), &written), c.expected);
        CData out;
        EXPECT_EQ(LayerCM::ExternalIoctl(Handle(1), 7, CData(), &out), c.expected);
        const std::vector<std::string> expected =
            c.passed ? std::vector<std::string>{"Write", "lower Write 3", "Ioctl", "lower Ioctl 7"}
                     : std::vector<std::string>{"Write", "Ioctl"};
        EXPECT_EQ(g_calls, expected) << c.own;
        EXPECT_EQ(out.GetLength(), c.passed ? 5u : 0u);
        EXPECT_EQ(written, c.passed ? 3u : 0u);
    }
    // The object's own way down, and its events up.
    g_lowerResult = PHR_SUCCESS;
    g_calls.clear();
    // Write and Event without the External prefix start from the object: they go straight to the
    // neighbour and skip the object's own handlers. The object still answers PHR_PORT_IO_ERROR
    // from the last case, so a detour through it would fail here.
    EXPECT_EQ(LayerCM::Write(Handle(1), CData("ab", 2), nullptr), PHR_SUCCESS);
    LayerCM::Event(Handle(1), 9, CData("up", 2));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"lower Write 2", "upper Event 9 up"}));
    // For an unknown handle this way down says PHR_NOT_SUPPORTED, where ExternalWrite says
    // PHR_INVALID_HANDLE.
    EXPECT_EQ(LayerCM::Write(Handle(4), CData("ab", 2), nullptr), PHR_NOT_SUPPORTED);
    EXPECT_EQ(LayerCM::Ioctl(Handle(4), 1, CData(), nullptr), PHR_NOT_SUPPORTED);
}

TEST_F(ConnectionManagerTest, ALayerClosesAfterTheComponentBelowAndSeesEveryEventFromIt)
{
    _PORTHANDLERCOMPONENT table = MiddleTable();
    ASSERT_EQ(LayerCM::ExternalOpen(Handle(1), "KZ/P1", &table), PHR_SUCCESS);
    g_calls.clear();
    // The object sees the event first, then the manager passes it up with its data.
    LayerCM::ExternalEvent(Handle(1), 5, CData("data", 4));
    LayerCM::ExternalEvent(Handle(2), 6, CData("none", 4));  // not registered: nothing
    EXPECT_EQ(g_calls, (std::vector<std::string>{"Event 5", "upper Event 5 data"}));

    g_calls.clear();
    g_lowerResult = PHR_PORT_IO_ERROR;
    // The component below closes first, and its result is handed to the object's Close. The
    // failure does not stop the close: the object is gone afterwards and the handle unknown.
    EXPECT_EQ(LayerCM::ExternalClose(Handle(1)), PHR_PORT_IO_ERROR);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"lower Close", "Close " + std::to_string(PHR_PORT_IO_ERROR)}));
    EXPECT_EQ(Layer::s_live, 0);
    EXPECT_EQ(LayerCM::ExternalClose(Handle(1)), PHR_INVALID_HANDLE);
}

TEST_F(ConnectionManagerTest, TheHandlesOfATransportPortShareOneObject)
{
    _PORTHANDLERCOMPONENT table = BottomTable();
    const int created = Transport::s_created;
    ASSERT_EQ(TransportCM::ExternalOpen(Handle(1), "KZ/P1", &table), PHR_SUCCESS);
    ASSERT_EQ(TransportCM::ExternalOpen(Handle(2), "WY/P1", &table), PHR_SUCCESS);
    ASSERT_EQ(TransportCM::ExternalOpen(Handle(3), "KZ/P2", &table), PHR_SUCCESS);
    // The name is split at the slash into device class and port, and the port alone selects the
    // object. KZ/P1 and WY/P1 share one and KZ/P2 gets its own: three opens, two objects.
    EXPECT_EQ(Transport::s_created - created, 2);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"Open KZ P1", "Open WY P1", "Open KZ P2"}));
    // A transport's table has nothing below it, and its names need a port.
    _PORTHANDLERCOMPONENT middle = MiddleTable();
    // Refused because this table has entries leading down, which a transport must not have.
    EXPECT_EQ(TransportCM::ExternalOpen(Handle(4), "KZ/P1", &middle), PHR_INVALID_PARAMETER);
    EXPECT_EQ(TransportCM::ExternalOpen(Handle(4), "KZ", &table), PHR_INVALID_PARAMETER);
    // An open of a registered handle fails here with a code other than the layer's
    // PHR_INVALID_HANDLE.
    EXPECT_EQ(TransportCM::ExternalOpen(Handle(1), "KZ/P1", &table), PHR_PORT_OPEN_FAILURE);

    // Not supported by the transport, nothing below: the answer stands.
    EXPECT_EQ(TransportCM::ExternalWrite(Handle(1), CData("x", 1), nullptr), PHR_NOT_SUPPORTED);
    // A handle it does not know reaches the class.
    g_calls.clear();
    EXPECT_EQ(TransportCM::ExternalIoctl(Handle(9), 12, CData(), nullptr), PHR_SUCCESS);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"class Ioctl 12"}));

    g_calls.clear();
    EXPECT_EQ(TransportCM::ExternalClose(Handle(1)), PHR_SUCCESS);
    // Handle 2 still uses the object of P1, so closing handle 1 destroys nothing. The next close
    // takes the last handle of P1, and only the object of P2 remains for TearDown to unload.
    EXPECT_EQ(Transport::s_live, 2);
    EXPECT_EQ(TransportCM::ExternalClose(Handle(2)), PHR_SUCCESS);
    EXPECT_EQ(Transport::s_live, 1);
    // Each handle's close reaches the shared object, with 0 as the lower result because there is
    // nothing below to fail.
    EXPECT_EQ(g_calls, (std::vector<std::string>{"Close 0", "Close 0"}));
}

TEST_F(ConnectionManagerTest, InitialisationHandsTheEntriesOfThePlace)
{
    _PORTHANDLERPROPERTY service{};
    _PORTHANDLERCOMPONENT out;
    // A pattern that is not zero, so that a table left alone can be told from a cleared one.
    std::memset(&out, 0xA5, sizeof(out));
    const _PORTHANDLERCOMPONENT untouched = out;
    // A transport leaves the table as it was, a layer clears it.
    EXPECT_EQ(TransportCM::InitializePortHandlerComponent(&service, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0);
    EXPECT_EQ(LayerCM::InitializePortHandlerComponent(&service, &out), 0);
    EXPECT_EQ(out.Open, nullptr);
    EXPECT_EQ(out.Event, nullptr);
}

} // namespace
