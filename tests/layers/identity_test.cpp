// The identification layer in process, over a lower component that answers
// nothing: its ioctls, the NUL debt it keeps across a close, and the states
// that power reports and boot mode give it.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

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
