// The command parser layer in process, over a lower component that plays the
// identification layer: waits inserted after operator commands, the NUL
// padding owed for commands cut short, the asynchronous page mode with its
// halts, and the settings document.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "LayerTest.h"
#include "PHCodes.h"
#include "Parser.h"

using namespace layertest;
using KZCommandParser::CParser;

namespace {

const std::string kSlipSelect = B({0x1B, 0x63, 0x30, 0x04});  // needs the operator

uint32_t WordOf(const std::string& s, size_t at = 0)
{
    uint32_t v = 0;
    if (s.size() >= at + 4)
        memcpy(&v, s.data() + at, 4);
    return v;
}

class ParserLayer : public LayerTest {
protected:
    ParserLayer() : LayerTest({EntriesOf<CParser>()}) {}
    static void SetUpTestSuite()
    {
        _PORTHANDLERPROPERTY service = FakeProperties();
        _PORTHANDLERCOMPONENT entries{};
        ComponentFramework::CConnectionManager<CParser, false>::InitializePortHandlerComponent(&service, &entries);
        CParser::s_timeouts.writeReady = 200;
        CParser::s_timeouts.cleanupSettle = 10;
    }
    void SetUp() override
    {
        LayerTest::SetUp();
        InstallLower();
    }
    // A fresh lower component and event sink.
    void Fresh()
    {
        FakeLower::Instance().Reset();
        EventSink::Instance().Clear();
        InstallLower();
    }
    void InstallLower()
    {
        // The identification layer's part: state 1, completion waits taken
        // (their payloads kept), everything else passed.
        FakeLower::Instance().ioctlAnswer = [this](uint32_t code, const CData& in, CData* out) -> uint32_t {
            if (code == PH_ID_STATE && out != nullptr) {
                *out = Word(m_state.load());
                return PHR_SUCCESS;
            }
            if (code == PH_ID_COMPLETION_WAIT_INTERNAL) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_waits.push_back(in);
                return m_waitResult.load();
            }
            switch (code) {
            case PH_COMMAND_NUL_RECOVER:
            case PH_COMMAND_RECOVER:
            case PH_PORT_WRITE_ENABLE:
            case PH_PORT_WRITE_DISABLE:
            case PH_ID_COMPLETION_WAIT:
                return PHR_SUCCESS;
            default:
                return PHR_NOT_SUPPORTED;
            }
        };
    }
    std::vector<CData> Waits()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_waits;
    }
    // The inputs of the ioctls with code that went down.
    static std::vector<std::string> Down(uint32_t code)
    {
        std::vector<std::string> out;
        for (const auto& io : FakeLower::Instance().Ioctls())
            if (io.first == code)
                out.push_back(io.second);
        return out;
    }
    static bool WaitDown(uint32_t code, size_t n, int ms)
    {
        for (int i = 0; i < ms / 10 && Down(code).size() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return Down(code).size() >= n;
    }
    // The status words of the PHE_COMMAND_ASYNC events so far.
    static std::vector<uint32_t> AsyncStatus()
    {
        std::vector<uint32_t> out;
        for (const auto& e : EventsWhere([](uint32_t c) { return c == PHE_COMMAND_ASYNC; }))
            out.push_back(WordOf(e.data));
        return out;
    }
    static bool WaitAsyncStatus(std::vector<uint32_t> want, int ms)
    {
        for (int i = 0; i < ms / 10 && AsyncStatus() != want; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return AsyncStatus() == want;
    }
    uint32_t Async(std::initializer_list<uint32_t> words, CData* out = nullptr)
    {
        return m_stack.Ioctl(PH_COMMAND_ASYNC, Data(U32s(words)), out);
    }

    std::atomic<uint32_t> m_state{PH_ID_STATE_IDENTIFIED};
    std::atomic<uint32_t> m_waitResult{PHR_SUCCESS};
    std::mutex m_mutex;
    std::vector<CData> m_waits;
};

TEST_F(ParserLayer, OperatorCommandHoldsFurtherWritesUntilTheDeviceIsDone)
{
    uint32_t written = 0;
    ASSERT_EQ(m_stack.Write(kSlipSelect + "AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 4u);
    EXPECT_EQ(FakeLower::Instance().Written(), kSlipSelect);
    ASSERT_EQ(Waits().size(), 1u);
    const CData token = Waits()[0];

    // Held: nothing goes out, and the caller is not told of a success.
    EXPECT_EQ(m_stack.Write("AB", &written), PHR_PORT_BUSY);
    EXPECT_EQ(written, 0u);
    // A payload of the same byte in another block is another's wait.
    m_stack.RaiseFromBelow(PHE_ID_COMPLETION_INTERNAL, CData(token.GetBuffer(), token.GetLength()));
    EXPECT_EQ(m_stack.Write("AB", &written), PHR_PORT_BUSY);

    m_stack.RaiseFromBelow(PHE_ID_COMPLETION_INTERNAL, token);
    EXPECT_EQ(m_stack.Write("AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
    EXPECT_EQ(FakeLower::Instance().Written(), kSlipSelect + "AB");
}

TEST_F(ParserLayer, WaitInsertionOffOrRefusedDoesNotHold)
{
    uint32_t written = 0;
    ASSERT_EQ(m_stack.Ioctl(PH_COMMAND_WAIT_COMPLETE, Word(0), nullptr), PHR_SUCCESS);
    ASSERT_EQ(m_stack.Write(kSlipSelect + "AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(Waits().empty());

    // On again (from the property, default 1); a refused wait leaves the
    // writes open.
    ASSERT_EQ(m_stack.Ioctl(PH_COMMAND_WAIT_COMPLETE, CData(), nullptr), PHR_SUCCESS);
    EXPECT_EQ(m_stack.Ioctl(PH_COMMAND_WAIT_COMPLETE, Data("xx"), nullptr), PHR_INVALID_PARAMETER);
    m_waitResult = PHR_PORT_BUSY;
    ASSERT_EQ(m_stack.Write(kSlipSelect + "AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 4u);
    ASSERT_EQ(m_stack.Write("AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
}

TEST_F(ParserLayer, CommandsCutShortArePaddedByTheLayerBelow)
{
    struct Case {
        const char* name;
        std::string first;
        std::function<void(LayerStack&)> then;
        std::string owed;  // the NUL_RECOVER input, "" for none
    };
    const std::vector<Case> cases = {
        {"state 4 after ESC !", B({0x1B, 0x21}),
         [](LayerStack& s) { s.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_ONLINE_WAIT)); }, U32s({1})},
        {"state 5 after ESC !", B({0x1B, 0x21}),
         [](LayerStack& s) { s.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_DETACHED)); }, U32s({1})},
        {"unlock after GS ( A with 2 of 5 parameter bytes", B({0x1D, 0x28, 0x41, 0x02, 0x00}),
         [](LayerStack& s) { s.Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_UNLOCK), nullptr); }, U32s({2})},
        {"release of exclusive access", B({0x1B, 0x21}),
         [](LayerStack& s) { s.Ioctl(PH_CONNECTION_EXCLUSIVE, Word(0), nullptr); }, U32s({1})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        uint32_t written = 0;
        ASSERT_EQ(m_stack.Write(c.first, &written), PHR_SUCCESS);
        EXPECT_EQ(written, c.first.size());
        EXPECT_TRUE(Down(PH_COMMAND_NUL_RECOVER).empty());
        c.then(m_stack);
        EXPECT_EQ(Down(PH_COMMAND_NUL_RECOVER), std::vector<std::string>{c.owed});
        // Once handed over, nothing is owed twice.
        m_stack.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_INITIALIZING));
        EXPECT_EQ(Down(PH_COMMAND_NUL_RECOVER).size(), 1u);
    }

    // A command completed by a later write owes nothing.
    Fresh();
    ASSERT_EQ(m_stack.Write(B({0x1B, 0x21})), PHR_SUCCESS);
    ASSERT_EQ(m_stack.Write(B({0x00})), PHR_SUCCESS);
    m_stack.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_ONLINE_WAIT));
    EXPECT_TRUE(Down(PH_COMMAND_NUL_RECOVER).empty());
}

TEST_F(ParserLayer, PartialAndFailedWritesLeavePaddingOwed)
{
    // A partial write: 2 of 3 bytes of ESC ! n went; 1 is owed.
    FakeLower::Instance().writeLimit = 2;
    uint32_t written = 0;
    ASSERT_EQ(m_stack.Write(B({0x1B, 0x21, 0x00}), &written), PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
    m_stack.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_INITIALIZING));
    EXPECT_EQ(Down(PH_COMMAND_NUL_RECOVER), std::vector<std::string>{U32s({1})});

    // An input-output failure: at least 8192 (an empty input) for short
    // commands; the longest command when it is longer, bounded in 32 bits
    // however large its announced length.
    Fresh();
    FakeLower::Instance().writeResult = [](const std::string&) { return PHR_PORT_IO_ERROR; };
    EXPECT_EQ(m_stack.Write(B({0x1B, 0x21, 0x00}), &written), PHR_PORT_IO_ERROR);
    EXPECT_EQ(written, 0u);
    const std::string huge = B({0x1D, 0x38, 0x4C, 0xFF, 0xFF, 0xFF, 0xFF, 0x30});  // GS 8 L of 4 GiB
    EXPECT_EQ(m_stack.Write(huge), PHR_PORT_IO_ERROR);
    FakeLower::Instance().writeResult = [](const std::string&) { return PHR_PORT_POWER_OFF; };
    EXPECT_EQ(m_stack.Write(B({0x1D, 0x38, 0x4C, 0x00, 0x40, 0x00, 0x00, 0x30})), PHR_PORT_POWER_OFF);
    const auto owed = Down(PH_COMMAND_NUL_RECOVER);
    ASSERT_EQ(owed.size(), 3u);
    EXPECT_EQ(owed[0], "");
    EXPECT_EQ(WordOf(owed[1]), 0xFFFFFFFFu);
    EXPECT_EQ(WordOf(owed[2]), 0x4000u + 7u);

    // A lower component that takes nothing and says success: the caller
    // is not told of a success, and nothing is owed.
    Fresh();
    FakeLower::Instance().writeLimit = 0;
    EXPECT_EQ(m_stack.Write(B({0x1B, 0x21, 0x00}), &written), PHR_PORT_BUSY);
    EXPECT_EQ(written, 0u);
    m_stack.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_INITIALIZING));
    EXPECT_TRUE(Down(PH_COMMAND_NUL_RECOVER).empty());
}

TEST_F(ParserLayer, CleanupEndsAnOutstandingWaitWithTheDevice)
{
    ASSERT_EQ(m_stack.Write(kSlipSelect + B({0x1B})), PHR_SUCCESS);
    ASSERT_EQ(Waits().size(), 1u);
    // The unlock cancels the operator wait (DLE ENQ 3), opens the writes
    // and hands the cut ESC over.
    m_stack.Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_UNLOCK), nullptr);
    EXPECT_EQ(FakeLower::Instance().Written(), kSlipSelect + B({0x10, 0x05, 0x03}));
    EXPECT_TRUE(Down(PH_COMMAND_NUL_RECOVER).empty());  // the ESC never went
    uint32_t written = 0;
    EXPECT_EQ(m_stack.Write("A", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 1u);
    // A client completion wait runs the clean-up and goes on down.
    ASSERT_EQ(m_stack.Write(B({0x1B, 0x21})), PHR_SUCCESS);
    EXPECT_EQ(m_stack.Ioctl(PH_ID_COMPLETION_WAIT, Data("x"), nullptr), PHR_SUCCESS);
    EXPECT_EQ(Down(PH_COMMAND_NUL_RECOVER), std::vector<std::string>{U32s({1})});
    EXPECT_EQ(Down(PH_ID_COMPLETION_WAIT).size(), 1u);
}

TEST_F(ParserLayer, AsynchronousPagesAreSentConfirmedAndReported)
{
    EXPECT_EQ(Async({3}), PHR_NOT_SUPPORTED);  // the mode is off
    EXPECT_EQ(Async({1}), PHR_INVALID_PARAMETER);
    EXPECT_EQ(m_stack.Ioctl(PH_COMMAND_ASYNC, Data("ab"), nullptr), PHR_INVALID_PARAMETER);
    ASSERT_EQ(Async({1, 7}), PHR_SUCCESS);
    EXPECT_EQ(m_stack.Ioctl(PH_ID_COMPLETION_WAIT, Data("x"), nullptr), PHR_INVALID_PARAMETER);
    EXPECT_EQ(Async({1, 7}), PHR_SUCCESS);  // job 7 has no pages yet

    uint32_t written = 0;
    ASSERT_EQ(m_stack.Write("A\x17" "B\x17", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 4u);
    ASSERT_TRUE(FakeLower::Instance().WaitWritten(2, 3000));
    for (int i = 0; i < 300 && Waits().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Waits().size(), 2u);
    EXPECT_EQ(FakeLower::Instance().Written(), "AB");
    EXPECT_TRUE(WaitAsyncStatus({1, 1, 2, 2}, 3000));
    EXPECT_EQ(Async({1, 7}), PHR_PORT_IO_ERROR);  // still queued

    CData state;
    ASSERT_EQ(Async({8}, &state), PHR_SUCCESS);
    EXPECT_EQ(Str(state), U32s({7, 0, 2, 0}));
    EXPECT_EQ(Async({8}), PHR_INVALID_PARAMETER);
    EXPECT_EQ(Async({4}), PHR_NOT_SUPPORTED);  // running
    EXPECT_EQ(Async({5}), PHR_NOT_SUPPORTED);
    EXPECT_EQ(Async({9}), PHR_NOT_SUPPORTED);

    for (const CData& page : Waits())
        m_stack.RaiseFromBelow(PHE_ID_COMPLETION_INTERNAL, page);
    EXPECT_TRUE(WaitAsyncStatus({1, 1, 2, 2, 3, 3}, 3000));
    ASSERT_EQ(Async({8}, &state), PHR_SUCCESS);
    EXPECT_EQ(state.GetLength(), 0u);

    ASSERT_EQ(Async({6}), PHR_SUCCESS);
    EXPECT_EQ(Async({8}, &state), PHR_NOT_SUPPORTED);
    // Back in the synchronous mode.
    ASSERT_EQ(m_stack.Write("C", &written), PHR_SUCCESS);
    EXPECT_EQ(FakeLower::Instance().Written(), "ABC");
}

TEST_F(ParserLayer, AsynchronousModeNeedsAnAttachedDevice)
{
    m_state = PH_ID_STATE_DETACHED;
    EXPECT_EQ(Async({1, 1}), PHR_PORT_IO_ERROR);
    FakeLower::Instance().ioctlAnswer = nullptr;  // no identification below
    EXPECT_EQ(Async({1, 1}), PHR_PORT_IO_ERROR);
}

TEST_F(ParserLayer, DeviceErrorsHaltTheWriterUntilTheClientDecides)
{
    // Every status event arrives with the string bit set, as the response
    // parser sends it; stops halt, warnings halt only a job marked for
    // resending.
    struct Case {
        const char* name;
        uint32_t code;
        std::string payload;
        bool resendMark;
        bool halts;
    };
    const std::vector<Case> cases = {
        {"cover open", PHE_DATA_ASB, B({0x00, 0x04, 0x00, 0x00}), false, true},
        {"paper near end", PHE_DATA_ASB, B({0x00, 0x00, 0x04, 0x00}), false, false},
        {"paper near end, resend marked", PHE_DATA_ASB, B({0x00, 0x00, 0x04, 0x00}), true, true},
        {"ink low, resend marked", PHE_DATA_ASB_INK, B({0x02, 0x00}), true, true},
        {"H372E error", PH_WIDE_BIT | 0x00050021, B({0x65}), false, true},
        {"H372E warning", PH_WIDE_BIT | 0x00050021, B({0x25}), false, false},
        {"H3723 warning, resend marked", PH_WIDE_BIT | 0x00050022, B({0x40, 0x01}), true, true},
        {"H374E warning, resend marked", PH_WIDE_BIT | 0x00050006, B({0x37, 0x30}), true, true},
        {"H374400 fine, resend marked", 0x00050008, B({0x37, 0x01}), true, false},
        {"short ASB", PHE_DATA_ASB, B({0x00}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(Async({1, 3}), PHR_SUCCESS);
        if (c.resendMark) {
            ASSERT_EQ(Async({2}), PHR_SUCCESS);
        }
        ASSERT_EQ(m_stack.Write("P\x17"), PHR_SUCCESS);
        ASSERT_TRUE(WaitAsyncStatus({1, 2}, 3000));
        m_stack.RaiseFromBelow(c.code, Data(c.payload));
        if (c.halts) {
            // Halted: writes disabled, the layer below recovers, the client
            // is told (4); resend after identification.
            EXPECT_TRUE(WaitAsyncStatus({1, 2, 4}, 3000));
            EXPECT_TRUE(WaitDown(PH_COMMAND_RECOVER, 1, 3000));
            EXPECT_FALSE(Down(PH_PORT_WRITE_DISABLE).empty());
            m_stack.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_IDENTIFIED));
            EXPECT_EQ(Async({4}), PHR_SUCCESS);
            EXPECT_TRUE(FakeLower::Instance().WaitWritten(2, 3000));
            EXPECT_EQ(FakeLower::Instance().Written(), "PP");
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            EXPECT_EQ(AsyncStatus(), (std::vector<uint32_t>{1, 2}));
            EXPECT_EQ(Async({4}), PHR_NOT_SUPPORTED);
        }
        ASSERT_EQ(Async({6}), PHR_SUCCESS);
    }
}

TEST_F(ParserLayer, SuspendKillAndSkip)
{
    ASSERT_EQ(Async({1, 5}), PHR_SUCCESS);
    m_stack.Ioctl(PH_CONNECTION_SUSPEND, Word(PH_SUSPEND), nullptr);
    ASSERT_EQ(m_stack.Write("X\x17Y\x17"), PHR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(FakeLower::Instance().Written(), "");
    // Resumed and identified again: the client decides (skip the first).
    m_stack.Ioctl(PH_CONNECTION_SUSPEND, Word(PH_RESUME), nullptr);
    m_stack.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_IDENTIFIED));
    EXPECT_TRUE(WaitAsyncStatus({1, 1, 4}, 3000));
    ASSERT_EQ(Async({5}), PHR_SUCCESS);
    ASSERT_TRUE(FakeLower::Instance().WaitWritten(1, 3000));
    EXPECT_EQ(FakeLower::Instance().Written(), "Y");

    // Kill job 5: its pages go, writes are disabled around it.
    ASSERT_EQ(Async({7, 5}), PHR_SUCCESS);
    EXPECT_EQ(Async({7}), PHR_INVALID_PARAMETER);
    CData state;
    ASSERT_EQ(Async({8}, &state), PHR_SUCCESS);
    EXPECT_EQ(state.GetLength() % 16, 0u);
    ASSERT_EQ(Async({1, 6}), PHR_SUCCESS);
    m_stack.Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_UNLOCK), nullptr);
    EXPECT_EQ(Async({8}, &state), PHR_NOT_SUPPORTED);  // the lock change ended it
}

TEST_F(ParserLayer, WriterBacksOffOnEveryFailedWrite)
{
    std::atomic<int> attempts{0};
    FakeLower::Instance().writeResult = [&](const std::string&) {
        ++attempts;
        return PHR_PORT_BUSY;
    };
    ASSERT_EQ(Async({1, 1}), PHR_SUCCESS);
    ASSERT_EQ(m_stack.Write("Q\x17"), PHR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int seen = attempts.load();
    EXPECT_GE(seen, 1);
    EXPECT_LE(seen, 10);  // one per back-off (100 ms), not a spin
    FakeLower::Instance().writeResult = nullptr;
    EXPECT_TRUE(FakeLower::Instance().WaitWritten(1, 3000));
    ASSERT_EQ(Async({6}), PHR_SUCCESS);
}

// A device error that arrives while the asynchronous mode ends (with the
// write disable the end sends first, or with its final enable) neither holds
// the writer that the end waits for nor leaves the writes disabled.
TEST_F(ParserLayer, EndOfTheAsynchronousModeIsNotHeldByADeviceError)
{
    const CData coverOpen = Data(B({0x00, 0x04, 0x00, 0x00}));
    for (const uint32_t with : {PH_PORT_WRITE_DISABLE, PH_PORT_WRITE_ENABLE}) {
        SCOPED_TRACE(with == PH_PORT_WRITE_DISABLE ? "with the disable" : "with the enable");
        Fresh();
        struct Raised {
            std::atomic<bool> ending{false};
            std::atomic<int> count{0};
        };
        auto raised = std::make_shared<Raised>();  // lives on in the lower component
        auto identification = FakeLower::Instance().ioctlAnswer;
        FakeLower::Instance().ioctlAnswer = [this, raised, with, coverOpen, identification](
                                                uint32_t code, const CData& in, CData* out) {
            if (raised->ending && code == with && raised->count++ == 0)
                m_stack.RaiseFromBelow(PHE_DATA_ASB, coverOpen);
            return identification(code, in, out);
        };
        ASSERT_EQ(Async({1, 2}), PHR_SUCCESS);
        ASSERT_EQ(m_stack.Write("P\x17"), PHR_SUCCESS);
        ASSERT_TRUE(WaitAsyncStatus({1, 2}, 3000));
        // Halted, then identified again: the writer waits for the client.
        m_stack.RaiseFromBelow(PHE_DATA_ASB, coverOpen);
        ASSERT_TRUE(WaitAsyncStatus({1, 2, 4}, 3000));
        m_stack.RaiseFromBelow(PHE_ID_STATE, Word(PH_ID_STATE_IDENTIFIED));

        raised->ending = true;
        auto stop = std::async(std::launch::async, [this] { return Async({6}); });
        if (stop.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the end of the asynchronous mode waits for ever";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_EQ(stop.get(), PHR_SUCCESS);
        EXPECT_EQ(raised->count.load(), 1);
        raised->ending = false;
        // The last word on writing is the end's enable.
        uint32_t last = 0;
        for (const auto& io : FakeLower::Instance().Ioctls())
            if (io.first == PH_PORT_WRITE_DISABLE || io.first == PH_PORT_WRITE_ENABLE)
                last = io.first;
        EXPECT_EQ(last, static_cast<uint32_t>(PH_PORT_WRITE_ENABLE));
        EXPECT_EQ(AsyncStatus(), (std::vector<uint32_t>{1, 2, 4}));
    }
}

TEST_F(ParserLayer, ConcurrentWritesAndEventsShareThePendingBytes)
{
    std::atomic<bool> stop{false};
    std::thread events([&] {
        for (int i = 0; i < 2000 && !stop; ++i)
            m_stack.RaiseFromBelow(PHE_ID_STATE, Word(i % 2 ? PH_ID_STATE_ONLINE_WAIT : PH_ID_STATE_IDENTIFIED));
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&] {
            for (int i = 0; i < 300; ++i)
                m_stack.Write(B({0x1B, 0x21}));
        });
    for (auto& w : writers)
        w.join();
    stop = true;
    events.join();
    EXPECT_EQ(FakeLower::Instance().Written().size(), 3u * 300u * 2u);
    for (const std::string& owed : Down(PH_COMMAND_NUL_RECOVER))
        EXPECT_LE(WordOf(owed), 2u);
}

TEST(ParserComponent, SettingsDocumentIsAnsweredForAnyHandle)
{
    _PORTHANDLERPROPERTY service = FakeProperties();
    _PORTHANDLERCOMPONENT entries{};
    using CM = ComponentFramework::CConnectionManager<CParser, false>;
    ASSERT_EQ(CM::InitializePortHandlerComponent(&service, &entries), 1);
    CData out;
    EXPECT_EQ(entries.Ioctl(reinterpret_cast<void*>(77), PH_CONFIG_GET_COMPONENT_UI, Data("KZ" + Z), &out),
              PHR_INVALID_CONFIGURATION);
    ASSERT_EQ(out.GetLength(), 1274u);
    const std::string doc = Str(out);
    EXPECT_EQ(doc.back(), '\0');
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\"?>\r\n<xmlroot>\r\n", 0), 0u);
    EXPECT_NE(doc.find("<choice id=\"Parse.WaitInsertion\" type=\"number\" default=\"1\">"), std::string::npos);
    EXPECT_NE(doc.find("label=\"終了を待つ\""), std::string::npos);
    EXPECT_EQ(entries.Ioctl(reinterpret_cast<void*>(77), PH_CONFIG_GET_COMPONENT_UI, Data("KZ" + Z), nullptr),
              PHR_INVALID_PARAMETER);
    // Other requests on an unknown handle are still refused.
    EXPECT_EQ(entries.Ioctl(reinterpret_cast<void*>(77), PH_COMMAND_ASYNC, Word(8), &out), PHR_INVALID_HANDLE);
}

} // namespace
