// The whole printer stack (packager, command parser, identification,
// response parser) in the daemon over a serial line, the simulated printer at
// its far end: operator waits, commands cut short, and the asynchronous page
// mode with its status events, halts and jobs.
#include <cstring>

#include "LayerSerialTest.h"

using namespace layere2e;

namespace {

const std::vector<std::string> kStack = {RP_PLUGIN, ID_PLUGIN, CP_PLUGIN, SCAN_PLUGIN};
const std::string kSlip = "\x1b\x63\x30\x04";  // needs the operator

std::string U32s(std::initializer_list<uint32_t> values)
{
    std::string s;
    for (uint32_t v : values)
        s += U32(v);
    return s;
}

} // namespace

class CommandParserSerialTest : public LayerSerialTest {
protected:
    // Starts the stack, opens, registers and locks; false on a failure.
    void Begin(Application& app, const std::string& behaviour = "normal")
    {
        Start(kStack, "W", behaviour);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(app.Open(), PHR_SUCCESS);
        app.Register({PHE_COMMAND_ASYNC});
        ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 8000)) << app.IdState();
        ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    }
    static unsigned Write(Application& app, const std::string& bytes, unsigned long* written)
    {
        std::string data = bytes;
        *written = 0;
        return app.lib->SendReceive(app.handle, &data[0], data.size(), written, 0, 0, nullptr, 0, nullptr);
    }
    static unsigned Async(Application& app, std::initializer_list<uint32_t> words, std::string* out = nullptr)
    {
        std::string in = U32s(words);
        std::vector<char> buffer(4096);
        unsigned long returned = 0;
        const unsigned r = app.lib->Ioctl(app.handle, PH_COMMAND_ASYNC, &in[0], in.size(),
                                          out ? buffer.data() : nullptr, out ? buffer.size() : 0, &returned);
        if (out != nullptr)
            out->assign(buffer.data(), returned < buffer.size() ? returned : buffer.size());
        return r;
    }
    // The status words of the PHE_COMMAND_ASYNC events so far.
    static std::vector<uint32_t> Statuses(Application& app)
    {
        std::vector<uint32_t> out;
        for (const std::string& e : DataOf(app.events, PHE_COMMAND_ASYNC)) {
            uint32_t v = 0;
            if (e.size() >= 4)
                memcpy(&v, e.data(), 4);
            out.push_back(v);
        }
        return out;
    }
    static bool WaitStatusCount(Application& app, uint32_t status, size_t n, int ms)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            const auto s = Statuses(app);
            if (static_cast<size_t>(std::count(s.begin(), s.end(), status)) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool WaitPrinted(const std::string& text, int ms)
    {
        for (int waited = 0; waited < ms; waited += 20) {
            if (m_printer->Printed().find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// An operator command holds what follows until the printer is done with it;
// without wait insertion everything goes at once.
TEST_F(CommandParserSerialTest, OperatorCommandHoldsWritesUntilTheDeviceIsDone)
{
    Application app(m_harness->Root());
    Begin(app, "operator");
    if (HasFatalFailure())
        return;
    unsigned long written = 0;
    ASSERT_EQ(Write(app, kSlip + "AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 4u);
    // The slip command and then the completion marker.
    for (int i = 0; i < 100 && m_printer->Received().find(kSlip + "\x1d\x72\x31") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(m_printer->Received().find(kSlip + "\x1d\x72\x31"), std::string::npos);

    // Held (about a second per try), and not answered as a success.
    EXPECT_NE(Write(app, "AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(m_printer->Received().find("AB"), std::string::npos);

    m_printer->OperatorDone();
    unsigned result = PHR_PORT_BUSY;
    for (int i = 0; i < 10 && result != PHR_SUCCESS; ++i)
        result = Write(app, "AB", &written);
    ASSERT_EQ(result, PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(WaitPrinted("AB", 5000)) << m_printer->Printed();

    // Wait insertion off: the whole write goes at once.
    ASSERT_EQ(app.Send(PH_COMMAND_WAIT_COMPLETE, U32(0)), PHR_SUCCESS);
    m_printer->SetOperatorTime(0);
    ASSERT_EQ(Write(app, kSlip + "CD", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(WaitPrinted("CD", 5000)) << m_printer->Printed();
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// A command cut short by the end of a write is completed with NUL bytes when
// the lock goes, so that the next client's data is not taken as its
// parameters.
TEST_F(CommandParserSerialTest, CommandCutShortIsPaddedAtTheUnlock)
{
    Application app(m_harness->Root());
    Begin(app);
    if (HasFatalFailure())
        return;
    unsigned long written = 0;
    ASSERT_EQ(Write(app, "\x1b\x21", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
    ASSERT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
    for (int i = 0; i < 100 && m_printer->Received().find(std::string("\x1b\x21\x00", 3)) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(m_printer->Received().find(std::string("\x1b\x21\x00", 3)), std::string::npos);

    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    ASSERT_EQ(Write(app, "XY\n", &written), PHR_SUCCESS);
    EXPECT_TRUE(WaitPrinted("XY\n", 5000)) << m_printer->Printed();
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// Pages of a job are sent one by one, each confirmed by the printer; the
// client follows them through the status events.
TEST_F(CommandParserSerialTest, AsynchronousPagesAreSentAndConfirmed)
{
    Application app(m_harness->Root());
    Begin(app);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Async(app, {1, 7}), PHR_SUCCESS);
    EXPECT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "T"), PHR_INVALID_PARAMETER);
    unsigned long written = 0;
    ASSERT_EQ(Write(app, "A1\x17" "B2\x17", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 6u);
    ASSERT_TRUE(WaitStatusCount(app, 3, 2, 8000)) << ::testing::PrintToString(Statuses(app));
    const auto s = Statuses(app);
    EXPECT_EQ(std::count(s.begin(), s.end(), 1u), 2);
    EXPECT_EQ(std::count(s.begin(), s.end(), 2u), 2);
    EXPECT_TRUE(WaitPrinted("B2", 3000));
    const auto pages = m_printer->Pages();
    EXPECT_NE(std::find(pages.begin(), pages.end(), "A1"), pages.end()) << ::testing::PrintToString(pages);
    // The status event carries the job records.
    const std::string last = DataOf(app.events, PHE_COMMAND_ASYNC).back();
    EXPECT_EQ(last.size() % 4, 0u);

    std::string state;
    ASSERT_EQ(Async(app, {8}, &state), PHR_SUCCESS);
    EXPECT_TRUE(state.empty()) << state.size();
    EXPECT_EQ(Async(app, {4}), PHR_NOT_SUPPORTED);  // running
    ASSERT_EQ(Async(app, {6}), PHR_SUCCESS);
    EXPECT_EQ(Async(app, {8}, &state), PHR_NOT_SUPPORTED);
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// A device error halts the writing (status 4) and has the printer identified
// again; the client resumes by resending, and the job is finished.
TEST_F(CommandParserSerialTest, HaltedByADeviceErrorAndResumedByTheClient)
{
    Application app(m_harness->Root());
    Begin(app);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Async(app, {1, 3}), PHR_SUCCESS);
    unsigned long written = 0;
    ASSERT_EQ(Write(app, "P1\x17", &written), PHR_SUCCESS);
    ASSERT_TRUE(WaitStatusCount(app, 3, 1, 8000)) << ::testing::PrintToString(Statuses(app));

    m_printer->SetConditions(sim::printer::kAutocutterError, true);
    ASSERT_TRUE(WaitStatusCount(app, 4, 1, 8000)) << ::testing::PrintToString(Statuses(app));
    ASSERT_EQ(Write(app, "P2\x17", &written), PHR_SUCCESS);  // queued while halted
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_printer->Received().find("P2"), std::string::npos);

    m_printer->SetConditions(sim::printer::kAutocutterError, false);
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 8000)) << app.IdState();
    unsigned result = PHR_NOT_SUPPORTED;
    for (int i = 0; i < 100 && (result = Async(app, {4})) != PHR_SUCCESS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(result, PHR_SUCCESS);
    EXPECT_TRUE(WaitPrinted("P2", 8000)) << m_printer->Printed();
    ASSERT_TRUE(WaitStatusCount(app, 3, 2, 8000)) << ::testing::PrintToString(Statuses(app));
    ASSERT_EQ(Async(app, {6}), PHR_SUCCESS);
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// A job killed while the printer waits for its operator never reaches the
// paper; the next job does.
TEST_F(CommandParserSerialTest, KilledJobIsNotPrinted)
{
    Application app(m_harness->Root());
    Begin(app, "operator");
    if (HasFatalFailure())
        return;
    ASSERT_EQ(Async(app, {1, 9}), PHR_SUCCESS);
    unsigned long written = 0;
    ASSERT_EQ(Write(app, kSlip + "K1\x17" "K2\x17", &written), PHR_SUCCESS);
    for (int i = 0; i < 100 && m_printer->Received().find(kSlip) == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(m_printer->Received().find(kSlip), std::string::npos);
    EXPECT_EQ(Async(app, {7}), PHR_INVALID_PARAMETER);
    ASSERT_EQ(Async(app, {7, 9}), PHR_SUCCESS);
    m_printer->OperatorDone();

    ASSERT_EQ(Async(app, {1, 10}), PHR_SUCCESS);
    ASSERT_EQ(Write(app, "N1\x17", &written), PHR_SUCCESS);
    ASSERT_TRUE(WaitPrinted("N1", 8000)) << m_printer->Printed();
    EXPECT_EQ(m_printer->Printed().find("K2"), std::string::npos) << m_printer->Printed();
    ASSERT_EQ(Async(app, {6}), PHR_SUCCESS);
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}
