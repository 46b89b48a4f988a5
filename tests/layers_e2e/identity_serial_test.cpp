// The identification layer in the printer stack of the daemon over a serial
// line, with the simulated printer in each of its profiles.
#include "LayerSerialTest.h"
#include "Replies.h"

using namespace layere2e;

namespace {

const std::vector<std::string> kStack = {RP_PLUGIN, ID_PLUGIN, SCAN_PLUGIN};

} // namespace

class IdentitySerialTest : public LayerSerialTest {
protected:
    // The properties file of the daemon holds the text (saved on change).
    bool WaitProperty(const std::string& text, int ms)
    {
        for (int waited = 0; waited < ms; waited += 50) {
            if (m_harness->ReadFile(m_harness->PropertiesPath()).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::string Properties() { return m_harness->ReadFile(m_harness->PropertiesPath()); }
};

// A named printer: identified, its properties published, writes only with
// the lock, completion waits answered after what came before them, and the
// state following power off and on.
TEST_F(IdentitySerialTest, NamedPrinterIsIdentifiedAndFollowed)
{
    Start(kStack, "W");
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    app.Register({PHE_ID_COMPLETION, PHE_ID_COMPLETION_FAILED, PHE_ID_STATE});
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 8000)) << app.IdState();
    EXPECT_TRUE(WaitProperty("KZ-W4100II", 2000)) << Properties();
    EXPECT_NE(Properties().find("Id.DeviceID"), std::string::npos);
    // The automatic status was enabled.
    EXPECT_NE(m_printer->Received().find("\x1d\x61\x6f"), std::string::npos);

    unsigned long written = 0;
    std::string data = "AB\n";
    EXPECT_NE(app.lib->SendReceive(app.handle, &data[0], data.size(), &written, 0, 0, nullptr, 0, nullptr),
              PHR_SUCCESS);  // no lock
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    ASSERT_EQ(app.lib->SendReceive(app.handle, &data[0], data.size(), &written, 0, 0, nullptr, 0, nullptr),
              PHR_SUCCESS);
    EXPECT_EQ(written, 3u);
    ASSERT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "T1"), PHR_SUCCESS);
    ASSERT_TRUE(WaitCalls(app.events, PHE_ID_COMPLETION, 1, 5000));
    EXPECT_EQ(DataOf(app.events, PHE_ID_COMPLETION)[0], "T1");
    EXPECT_NE(m_printer->Printed().find("AB\n"), std::string::npos);
    std::string rt;
    EXPECT_EQ(app.Query(PH_ID_REALTIME_STATUS, &rt), PHR_NO_DATA);

    // The printer announces that it is switching off: detached, a pending
    // wait fails, new ones are refused; the notice cancelled, the power
    // from before it stands and the printer is identified again.
    m_printer->SetConditions(sim::printer::kOffline, true);
    ASSERT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "T2"), PHR_SUCCESS);
    m_printer->AnnouncePowerOff();
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_DETACHED, 5000)) << app.IdState();
    ASSERT_TRUE(WaitCalls(app.events, PHE_ID_COMPLETION_FAILED, 1, 5000));
    EXPECT_EQ(DataOf(app.events, PHE_ID_COMPLETION_FAILED)[0], "T2");
    EXPECT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "T3"), PHR_PORT_POWER_OFF);
    m_printer->SetConditions(sim::printer::kOffline, false);
    m_printer->CancelPowerOff();
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 10000)) << app.IdState();
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// Completion by process ID: two waits, each answered by its marker.
TEST_F(IdentitySerialTest, ProcessIdCompletionsArriveInOrder)
{
    Start(kStack, "R");
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    app.Register({PHE_ID_COMPLETION});
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 8000)) << app.IdState();
    EXPECT_TRUE(WaitProperty("KZ-R41III", 2000)) << Properties();
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    ASSERT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "A"), PHR_SUCCESS);
    ASSERT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "B"), PHR_SUCCESS);
    ASSERT_TRUE(WaitCalls(app.events, PHE_ID_COMPLETION, 2, 5000));
    EXPECT_EQ(DataOf(app.events, PHE_ID_COMPLETION), (std::vector<std::string>{"A", "B"}));
    EXPECT_NE(m_printer->Received().find(std::string("\x1d\x28\x48\x06\x00\x30\x30    ", 11)), std::string::npos);
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// Settings read, and a memory switch the model needs written.
TEST_F(IdentitySerialTest, SettingsAreReadAndASwitchIsCorrected)
{
    Start(kStack, "N");
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 10000)) << app.IdState();
    EXPECT_TRUE(WaitProperty("KZ-N8600", 2000)) << Properties();
    EXPECT_NE(Properties().find("Id.MemorySwitch.1"), std::string::npos) << Properties();
    EXPECT_NE(Properties().find("Id.CustomValue.Roll.Width"), std::string::npos) << Properties();
    for (int i = 0; i < 100 && m_printer->MemorySwitch(1) == "00000000"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_printer->MemorySwitch(1), "00000100");
}

// A printer without a model name is found in the table of such models.
TEST_F(IdentitySerialTest, NamelessPrinterIsLookedUpByItsId)
{
    Start(kStack, "S");
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    app.Register({PHE_ID_MODEL_NAME});
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 10000)) << app.IdState();
    ASSERT_TRUE(WaitCalls(app.events, PHE_ID_MODEL_NAME, 1, 3000));
    EXPECT_EQ(DataOf(app.events, PHE_ID_MODEL_NAME)[0], std::string("KZ-R516", 8));
    EXPECT_TRUE(WaitProperty("Id.TypeID", 2000)) << Properties();
    EXPECT_EQ(Properties().find("Id.ModelName"), std::string::npos);
}

// Offline at start: online wait, its real-time status can be asked, and the
// printer coming online is identified. The printer answers no status
// request here, so that its real-time status is polled.
TEST_F(IdentitySerialTest, OfflinePrinterIsPolledUntilItComesOnline)
{
    Start(kStack, "W", "offline");
    if (HasFatalFailure())
        return;
    m_printer->AddReply("\x10\x14\x07", sim::printer::Reply{});
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_ONLINE_WAIT, 8000)) << app.IdState();
    std::string rt;
    for (int i = 0; i < 250 && app.Query(PH_ID_REALTIME_STATUS, &rt) != PHR_SUCCESS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(rt.size(), 13u);
    EXPECT_EQ(rt[0], '\x1a');
    // A write waits for a ready printer unless flow control is forced.
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    std::string data = "x";
    unsigned long written = 0;
    EXPECT_EQ(app.lib->SendReceive(app.handle, &data[0], 1, &written, 0, 0, nullptr, 0, nullptr), PHR_PORT_BUSY);
    m_printer->SetConditions(sim::printer::kOffline, false);
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 15000)) << app.IdState();
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// A printer that answers nothing: identification gives up within its time
// and the port stays usable; once the printer answers it is identified.
TEST_F(IdentitySerialTest, SilentPrinterEndsDetachedAndIsFoundLater)
{
    Start(kStack, "W", "silent");
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_INITIALIZING, 3000)) << app.IdState();
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_DETACHED, 12000)) << app.IdState();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    std::string data = "x";
    unsigned long written = 0;
    EXPECT_EQ(app.lib->SendReceive(app.handle, &data[0], 1, &written, 0, 0, nullptr, 0, nullptr), PHR_PORT_POWER_OFF);
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
    m_printer->SetSilent(false);
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 15000)) << app.IdState();
}

// Boot mode: the printer answers with its boot-mode reply; leaving boot
// mode starts identification again.
TEST_F(IdentitySerialTest, BootModeIsEnteredAndLeft)
{
    Start(kStack, "W", "boot-mode");
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    app.Register({PHE_ID_STATE});
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_BOOT_MODE, 10000)) << app.IdState();
    // The reports of the way into boot mode that this application gets (it
    // may have registered too late for some) arrive before it leaves: the
    // last one is boot mode, or none came.
    for (int i = 0; i < 150; ++i) {
        const auto states = DataOf(app.events, PHE_ID_STATE);
        if (states.empty() || states.back() == U32(PH_ID_STATE_BOOT_MODE))
            break;
        app.events.WaitCount(app.events.Calls().size() + 1, 20);
    }
    const size_t before = DataOf(app.events, PHE_ID_STATE).size();
    uint32_t zero = 0;
    ASSERT_EQ(app.lib->Lock(app.handle, 15000), PHR_SUCCESS);
    app.Send(PH_PORT_BOOT_MODE, std::string(reinterpret_cast<const char*>(&zero), 4));
    // Identification runs again (and finds the printer still in boot mode).
    // A report of boot mode still on its way may come first.
    bool initializing = false;
    for (int i = 0; i < 150 && !initializing; ++i) {
        const auto states = DataOf(app.events, PHE_ID_STATE);
        for (size_t k = before; k < states.size() && !initializing; ++k)
            initializing = states[k] == U32(PH_ID_STATE_INITIALIZING);
        if (!initializing)
            app.events.WaitCount(app.events.Calls().size() + 1, 100);
    }
    EXPECT_TRUE(initializing);
}
