// The identification layer in process, over a lower component that answers
// nothing: its ioctls, the NUL debt it keeps across a close, and the states
// that power reports and boot mode give it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "Commands.h"
#include "Identity.h"
#include "LayerTest.h"
#include "PHCodes.h"

using namespace layertest;
using KZDeviceId::CIdentity;

namespace {

class IdentityLayer : public LayerTest {
protected:
    IdentityLayer() : LayerTest({EntriesOf<CIdentity>()}) {}
    static void SetUpTestSuite()
    {
        _PORTHANDLERPROPERTY service = FakeProperties();
        _PORTHANDLERCOMPONENT entries{};
        ComponentFramework::CConnectionManager<CIdentity, false>::InitializePortHandlerComponent(&service, &entries);
        CIdentity::s_timeouts.probeDetach = 100;
    }
    uint32_t State()
    {
        CData out;
        if (m_stack.Ioctl(PH_ID_STATE, CData(), &out) != PHR_SUCCESS || out.GetLength() != 4)
            return 0;
        uint32_t v;
        memcpy(&v, out.GetBuffer(), 4);
        return v;
    }
    bool WaitState(uint32_t state, int ms)
    {
        for (int i = 0; i < ms / 10 && State() != state; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return State() == state;
    }
};

} // namespace

TEST_F(IdentityLayer, PowerReportsMoveTheState)
{
    EXPECT_EQ(State(), PH_ID_STATE_DETACHED);
    EXPECT_EQ(m_stack.Ioctl(PH_ID_STATE, CData(), nullptr), PHR_INVALID_PARAMETER);
    m_stack.RaiseFromBelow(PHE_PORT_POWER, Word(PH_POWER_OFFLINE));
    EXPECT_TRUE(WaitState(PH_ID_STATE_ONLINE_WAIT, 2000));
    m_stack.RaiseFromBelow(PHE_PORT_POWER, Word(PH_POWER_OFF));
    EXPECT_TRUE(WaitState(PH_ID_STATE_DETACHED, 2000));
    // The state reaches the top, once per change.
    ASSERT_TRUE(EventSink::Instance().WaitFor(PHE_ID_STATE, 2000));
    // Nothing is written without the lock, nor while detached.
    EXPECT_EQ(m_stack.Write("x"), PHR_LOCK_REQUIRED);
    FakeLower::Instance().ioctlResult = PHR_SUCCESS;
    ASSERT_EQ(m_stack.Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_LOCK), nullptr), PHR_SUCCESS);
    EXPECT_EQ(m_stack.Write("x"), PHR_PORT_POWER_OFF);
    EXPECT_EQ(m_stack.Ioctl(PH_ID_COMPLETION_WAIT, Data("W"), nullptr), PHR_PORT_POWER_OFF);
    EXPECT_EQ(m_stack.Ioctl(PH_ID_COMPLETION_WAIT, CData(), nullptr), PHR_INVALID_PARAMETER);
}

TEST_F(IdentityLayer, BootModeIsSeenByTheTransportToo)
{
    FakeLower::Instance().ioctlResult = PHR_SUCCESS;
    EXPECT_EQ(m_stack.Ioctl(PH_PORT_BOOT_MODE, Word(1), nullptr), PHR_SUCCESS);  // the transport's answer
    EXPECT_TRUE(WaitState(PH_ID_STATE_BOOT_MODE, 2000));
    EXPECT_EQ(FakeLower::Instance().Ioctls().back().first, PH_PORT_BOOT_MODE);
    // Leaving boot mode wakes identification, which finds no printer here.
    EXPECT_EQ(m_stack.Ioctl(PH_PORT_BOOT_MODE, Word(0), nullptr), PHR_SUCCESS);
    EXPECT_TRUE(EventSink::Instance().WaitFor(PHE_ID_STATE, 2000));
    EXPECT_NE(State(), PH_ID_STATE_BOOT_MODE);
}

TEST_F(IdentityLayer, NulDebtIsTheLargestAskedBoundedAndKeptAcrossAClose)
{
    const struct {
        CData input;
        uint32_t owed;
    } steps[] = {
        {Word(8192), 8192}, {Word(100), 8192}, {Data("ab"), 8192}, {Word(0xFFFFFFFF), CIdentity::kMaxNulDebt},
    };
    for (const auto& s : steps)
        EXPECT_EQ(m_stack.Ioctl(PH_COMMAND_NUL_RECOVER, s.input, nullptr), PHR_SUCCESS);
    m_stack.Close();
    uint32_t kept = 0;
    ASSERT_TRUE(ComponentFramework::GetNumber("KZ/WQTPRT001/Id.Nul.Count", &kept));
    EXPECT_EQ(kept, CIdentity::kMaxNulDebt);
    // The next open takes it back.
    ASSERT_EQ(m_stack.Open(), PHR_SUCCESS);
    EXPECT_FALSE(ComponentFramework::GetNumber("KZ/WQTPRT001/Id.Nul.Count", &kept));
}

namespace {

// A printer that answers the power probe ready and nothing else: the
// identification finds no model and completes, handing the device back.
class SilentReadyPrinter : public IdentityLayer {
protected:
    void SetUp() override
    {
        IdentityLayer::SetUp();
        m_saved = CIdentity::s_timeouts;
        CIdentity::s_timeouts.batch = 300;
        CIdentity::s_timeouts.settle = 50;
        CIdentity::s_timeouts.probeInit = 1000;
        AnswerProbes();
    }
    void AnswerProbes()
    {
        FakeLower::Instance().ioctlResult = PHR_SUCCESS;
        const std::string probe = Str(KZDeviceId::CCmd::OfflineCheck());
        FakeLower::Instance().writeResult = [this, probe](const std::string& bytes) {
            if (bytes.find(probe) != std::string::npos) {
                ++m_probes;
                m_stack.RaiseFromBelow(PHE_DATA_DLE_EOT + 0x100, Data(std::string(1, '\x12')));
            }
            return PHR_SUCCESS;
        };
    }
    // The stack closed and opened again on a fresh sink and lower component.
    void Reopen()
    {
        m_stack.Close();
        EventSink::Instance().Clear();
        FakeLower::Instance().Reset();
        AnswerProbes();
        m_probes = 0;
        ASSERT_EQ(m_stack.Open(), PHR_SUCCESS);
    }
    void TearDown() override
    {
        IdentityLayer::TearDown();
        CIdentity::s_timeouts = m_saved;
    }
    static std::string Str(const CData& d) { return std::string(reinterpret_cast<const char*>(d.GetBuffer()), d.GetLength()); }
    // The lock values passed down, in order.
    static std::vector<uint32_t> LocksPassedDown()
    {
        std::vector<uint32_t> values;
        for (const auto& call : FakeLower::Instance().Ioctls())
            if (call.first == PH_CONNECTION_CONTROL && call.second.size() == 4) {
                uint32_t v;
                memcpy(&v, call.second.data(), 4);
                values.push_back(v);
            }
        return values;
    }

    CIdentity::Timeouts m_saved;
    std::atomic<int> m_probes{0};
};

} // namespace

// A client's lock that arrives while the identification holds the device is
// answered at once and passed down when the identification ends. When the
// port refuses it there, the daemon is told first that the device's holder
// changed: it asks the port and, as it does for any lock refused below,
// queues its holder behind the outside holder, or takes the port again at
// once when it is free. Only a refusal that still stands then tells the
// clients that the port is taken.
TEST_F(SilentReadyPrinter, ALockRefusedWhenIdentificationHandsTheDeviceBackIsReportedTaken)
{
    struct Case {
        const char* name;
        uint32_t portState;  // the port's answer to PH_PORT_CONNECT_STATE
        bool toldTaken;
        std::vector<uint32_t> locks;  // passed down, in order
    } cases[] = {
        {"held elsewhere", PH_LOCK_STATE_TAKEN, true,
         {PH_CONNECTION_LOCK, PH_CONNECTION_LOCK, PH_CONNECTION_LOCK_SHARED}},
        {"free again", PH_LOCK_STATE_FREE, false,
         {PH_CONNECTION_LOCK, PH_CONNECTION_LOCK, PH_CONNECTION_LOCK_SHARED, PH_CONNECTION_LOCK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reopen();
        std::atomic<bool> refuse{false};
        FakeLower::Instance().ioctlAnswer = [&](uint32_t code, const CData& in, CData* out) {
            if (PHCode(code) == PH_PORT_CONNECT_STATE && out != nullptr) {
                *out = Word(c.portState);
                return PHR_SUCCESS;
            }
            if (PHCode(code) == PH_CONNECTION_CONTROL && refuse && !Word(PH_CONNECTION_UNLOCK).IsIdentical(in))
                return PHR_PORT_BUSY;
            return PHR_SUCCESS;
        };
        // The daemon's handling of a device report.
        EventSink::Instance().React([&](uint32_t code) {
            if (PHCode(code) != PHE_PORT_CONNECT_STATE)
                return;
            CData state;
            if (m_stack.Ioctl(PH_PORT_CONNECT_STATE, CData(), &state) != PHR_SUCCESS || state.GetLength() != 4)
                return;
            if (Word(PH_LOCK_STATE_FREE).IsIdentical(state)) {
                refuse = false;
                m_stack.Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_LOCK), nullptr);
            }
        });
        m_stack.RaiseFromBelow(PHE_PORT_POWER, Word(PH_POWER_ON));
        ASSERT_TRUE(WaitState(PH_ID_STATE_INITIALIZING, 2000));
        for (int i = 0; i < 200 && m_probes == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GT(m_probes, 0);
        EXPECT_EQ(LocksPassedDown(), std::vector<uint32_t>{PH_CONNECTION_LOCK});  // the identification's own
        refuse = true;
        EXPECT_EQ(m_stack.Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_LOCK), nullptr), PHR_SUCCESS);
        EXPECT_EQ(LocksPassedDown(), std::vector<uint32_t>{PH_CONNECTION_LOCK});  // held back meanwhile
        ASSERT_TRUE(WaitState(PH_ID_STATE_IDENTIFIED, 5000));
        ASSERT_TRUE(EventSink::Instance().WaitFor(PHE_PORT_CONNECT_STATE, 2000));
        EXPECT_EQ(LocksPassedDown(), c.locks);
        // The report and what the clients are told, in order.
        const auto told = EventsWhere(
            [](uint32_t code) { return code == PHE_PORT_CONNECT_STATE || code == PHE_CONNECTION_CONTROL; });
        ASSERT_EQ(told.size(), c.toldTaken ? 2u : 1u);
        EXPECT_EQ(told[0].code, PHE_PORT_CONNECT_STATE);
        if (c.toldTaken) {
            EXPECT_EQ(told[1].code, PHE_CONNECTION_CONTROL);
            EXPECT_EQ(told[1].data, std::string("\x02\0\0\0", 4));  // taken
        }
    }
}

// A report that arrives while the identification completes stands: the
// device switched off meanwhile stays detached instead of identified.
TEST_F(SilentReadyPrinter, APowerOffWhileIdentificationCompletesStands)
{
    std::atomic<bool> off{false};
    FakeLower::Instance().ioctlAnswer = [&](uint32_t code, const CData& in, CData*) {
        // The device goes off just as the identification hands it back.
        if (PHCode(code) == PH_CONNECTION_CONTROL && Word(PH_CONNECTION_UNLOCK).IsIdentical(in)) {
            m_stack.RaiseFromBelow(PHE_PORT_POWER, Word(PH_POWER_OFF));
            off = true;
        }
        return PHR_SUCCESS;
    };
    m_stack.RaiseFromBelow(PHE_PORT_POWER, Word(PH_POWER_ON));
    ASSERT_TRUE(WaitState(PH_ID_STATE_INITIALIZING, 2000));
    for (int i = 0; i < 500 && !off; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(off);
    EXPECT_TRUE(EventSink::Instance().WaitLast(PHE_ID_STATE, std::string("\x05\0\0\0", 4), 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(State(), PH_ID_STATE_DETACHED);
    const auto states = EventsWhere([](uint32_t code) { return code == PHE_ID_STATE; });
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back().data, std::string("\x05\0\0\0", 4));
}
