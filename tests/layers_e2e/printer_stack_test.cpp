// The whole printer stack (packager, command parser, identification,
// response parser) in the daemon over a transport, the simulated printer at
// the far end of its link and an application on libVeltra. One body for
// every transport: each test program instantiates it with its own.
#include <pugixml.hpp>

#include "PrinterStack.h"
#include "RawClient.h"

namespace layere2e {

namespace {

const std::vector<std::string> kStack = {RP_PLUGIN, ID_PLUGIN, CP_PLUGIN, SCAN_PLUGIN};
const std::string kSlip = "\x1b\x63\x30\x04";  // needs the operator
const std::string kGsR1 = "\x1d\x72\x31";       // the completion marker of model W

std::string Unpacked(const ::Bytes& packed)
{
    std::string s(packed.begin(), packed.end());
    return s.substr(0, s.find('\0'));
}

} // namespace

// Identified; the device's answers and a completion wait come back through
// all four layers.
TEST_P(PrinterStackCases, PrinterIsIdentifiedAndAnswersThroughTheStack)
{
    Application app(m_harness->Root());
    StartIdentified(app, kStack, "W", "normal", {PHE_DATA_INFO_BYTE, PHE_DATA_DLE_EOT, PHE_ID_COMPLETION});
    if (HasFatalFailure())
        return;
    EXPECT_TRUE(Eventually(
        [&] { return m_harness->ReadFile(m_harness->PropertiesPath()).find("KZ-W4100II") != std::string::npos; },
        3000))
        << m_harness->ReadFile(m_harness->PropertiesPath());
    // The automatic status was enabled on the printer (the device takes the
    // bytes off its link on a thread of its own).
    EXPECT_TRUE(Eventually([&] { return m_printer->Received().find("\x1d\x61\x6f") != std::string::npos; }, 3000));

    unsigned result = 0;
    EXPECT_EQ(app.Ask("\x1d\x49\x01", PHE_DATA_INFO_BYTE, &result), "\x0F");
    EXPECT_EQ(result, PHR_SUCCESS);
    EXPECT_EQ(app.Ask("\x10\x04\x01", PHE_DATA_DLE_EOT, &result), std::string(1, '\0'));
    EXPECT_EQ(result, PHR_SUCCESS);

    // A completion wait is answered once what came before it was printed.
    unsigned long written = 0;
    ASSERT_EQ(app.Write("RECEIPT 0042\n", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 13u);
    ASSERT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "T1"), PHR_SUCCESS);
    ASSERT_TRUE(WaitCalls(app.events, PHE_ID_COMPLETION, 1, 5000));
    EXPECT_EQ(DataOf(app.events, PHE_ID_COMPLETION)[0], "T1");
    EXPECT_NE(m_printer->Printed().find("RECEIPT 0042\n"), std::string::npos) << m_printer->Printed();
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// An operator command holds what follows until the printer is done with it.
// Wait insertion, a setting of the command parser, is offered and changed
// through the configuration port; off, everything goes at once.
TEST_P(PrinterStackCases, OperatorCommandHoldsWritesUntilTheDeviceIsDone)
{
    Application app(m_harness->Root());
    StartIdentified(app, kStack, "W", "operator");
    if (HasFatalFailure())
        return;
    unsigned long written = 0;
    ASSERT_EQ(app.Write(kSlip + "AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 4u);
    if (!m_transport->OfflineWhileOperatorWorks()) {
        EXPECT_TRUE(WaitReceived(kSlip + kGsR1, 3000)) << m_printer->Received();
    }

    // Held (by the wait, or by the printer offline meanwhile), and not
    // answered as a success.
    EXPECT_NE(app.Write("AB", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(m_printer->Received().find("AB"), std::string::npos);

    m_printer->OperatorDone();
    unsigned result = PHR_PORT_BUSY;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while ((result = app.Write("AB", &written)) != PHR_SUCCESS && written == 0 &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(result, PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(WaitPrinted("AB", 5000)) << m_printer->Printed();
    ASSERT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);

    // The port's merged settings document holds the parser's choice.
    auto config = CRawClient::ConnectLocal(m_harness->SocketPath());
    ASSERT_NE(config, nullptr);
    ASSERT_EQ(config->Open(""), PHR_SUCCESS);
    ::Bytes output;
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI, Packed("KZ/WQTPRT001"), &output), PHR_SUCCESS);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(Unpacked(output).c_str())) << Unpacked(output);
    const pugi::xml_node choice =
        document.child("xmlroot").find_child_by_attribute("choice", "id", "Parse.WaitInsertion");
    ASSERT_TRUE(choice) << Unpacked(output);
    EXPECT_STREQ(choice.attribute("default").value(), "1");
    EXPECT_TRUE(choice.find_child_by_attribute("option", "value", "0"));
    ASSERT_EQ(config->Lock(), PHR_SUCCESS);
    const std::string off = "<xmlroot>" + StringProperty("ConfigurationPath", "KZ/WQTPRT001") +
                            StringProperty("PortType", m_transport->PortType()) +
                            NumberProperty("Parse.WaitInsertion", 0) + "</xmlroot>";
    ASSERT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(off), &output), PHR_SUCCESS);
    ASSERT_EQ(config->Unlock(), PHR_SUCCESS);

    m_printer->SetOperatorTime(0);
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    // A transport may start its link afresh on a settings change: the
    // printer is identified again before it takes the write.
    const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    do {
        app.WaitIdState(PH_ID_STATE_IDENTIFIED, 3000);
        result = app.Write(kSlip + "CD", &written);
        if (result == PHR_SUCCESS || written != 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < again);
    ASSERT_EQ(result, PHR_SUCCESS);
    EXPECT_EQ(written, 6u);
    EXPECT_TRUE(WaitPrinted("CD", 5000)) << m_printer->Printed();
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// A command cut short by the end of a write is completed with NUL bytes when
// the lock goes, so that the next client's data is not taken as its
// parameters.
TEST_P(PrinterStackCases, CommandCutShortIsPaddedAtTheUnlock)
{
    Application app(m_harness->Root());
    StartIdentified(app, kStack, "W", "normal");
    if (HasFatalFailure())
        return;
    unsigned long written = 0;
    ASSERT_EQ(app.Write("\x1b\x21", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 2u);
    ASSERT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
    EXPECT_TRUE(WaitReceived(std::string("\x1b\x21\x00", 3), 3000));

    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
    ASSERT_EQ(app.Write("XY\n", &written), PHR_SUCCESS);
    EXPECT_TRUE(WaitPrinted("XY\n", 5000)) << m_printer->Printed();
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// Pages of a job are sent one by one, each confirmed by the printer, and the
// client follows them through the status events with their job records. A
// device error halts the writing (status 4) and has the printer identified
// again; the client resumes by resending, and the job is finished.
TEST_P(PrinterStackCases, AsynchronousPagesAreConfirmedHaltedAndResumed)
{
    Application app(m_harness->Root());
    StartIdentified(app, kStack, "W", "normal", {PHE_COMMAND_ASYNC});
    if (HasFatalFailure())
        return;
    ASSERT_EQ(app.Async({1, 7}), PHR_SUCCESS);
    EXPECT_EQ(app.Send(PH_ID_COMPLETION_WAIT, "T"), PHR_INVALID_PARAMETER);
    // Suspending is the daemon's own request: no client can send it.
    EXPECT_EQ(app.Send(PH_CONNECTION_SUSPEND, U32(PH_SUSPEND)), PHR_INVALID_PARAMETER);

    unsigned long written = 0;
    ASSERT_EQ(app.Write("A1\x17" "B2\x17", &written), PHR_SUCCESS);
    EXPECT_EQ(written, 6u);
    ASSERT_TRUE(app.WaitAsyncStatus(3, 2, 8000)) << ::testing::PrintToString(app.AsyncStatuses());
    const auto s = app.AsyncStatuses();
    EXPECT_EQ(std::count(s.begin(), s.end(), 1u), 2);
    EXPECT_EQ(std::count(s.begin(), s.end(), 2u), 2);
    EXPECT_EQ(m_printer->Pages(), (std::vector<std::string>{"A1", "B2"}));
    // Each page ended by its own completion marker.
    EXPECT_NE(m_printer->Received().find("A1" + kGsR1 + "B2" + kGsR1), std::string::npos);
    // Every record is job 7's, its counts never more than its two pages.
    bool both = false;
    for (const std::string& e : DataOf(app.events, PHE_COMMAND_ASYNC)) {
        ASSERT_EQ((e.size() - 4) % 16, 0u) << e.size();
        for (size_t at = 4; at < e.size(); at += 16) {
            EXPECT_EQ(WordAt(e, at), 7u);
            const uint32_t pages = WordAt(e, at + 4) + WordAt(e, at + 8) + WordAt(e, at + 12);
            EXPECT_LE(pages, 2u);
            both = both || pages == 2;
        }
    }
    EXPECT_TRUE(both);
    std::string state;
    ASSERT_EQ(app.Async({8}, &state), PHR_SUCCESS);
    EXPECT_TRUE(state.empty()) << state.size();  // the finished job is gone
    EXPECT_EQ(app.Async({4}), PHR_NOT_SUPPORTED);  // running

    // A stopping error halts; a page written meanwhile waits.
    m_printer->SetConditions(sim::printer::kAutocutterError, true);
    ASSERT_TRUE(app.WaitAsyncStatus(4, 1, 8000)) << ::testing::PrintToString(app.AsyncStatuses());
    ASSERT_EQ(app.Write("C3\x17", &written), PHR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(m_printer->Received().find("C3"), std::string::npos);

    m_printer->SetConditions(sim::printer::kAutocutterError, false);
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 10000)) << app.IdState();
    unsigned result = PHR_NOT_SUPPORTED;
    for (int i = 0; i < 100 && (result = app.Async({4})) != PHR_SUCCESS; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(result, PHR_SUCCESS);
    EXPECT_TRUE(WaitPrinted("C3", 8000)) << m_printer->Printed();
    ASSERT_TRUE(app.WaitAsyncStatus(3, 3, 8000)) << ::testing::PrintToString(app.AsyncStatuses());
    ASSERT_EQ(app.Async({6}), PHR_SUCCESS);
    EXPECT_EQ(app.Async({8}, &state), PHR_NOT_SUPPORTED);  // the mode is off
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// A job killed while the printer waits for its operator never reaches the
// paper; the next job does.
TEST_P(PrinterStackCases, KilledJobIsNotPrinted)
{
    Application app(m_harness->Root());
    StartIdentified(app, kStack, "W", "operator");
    if (HasFatalFailure())
        return;
    ASSERT_EQ(app.Async({1, 9}), PHR_SUCCESS);
    unsigned long written = 0;
    ASSERT_EQ(app.Write(kSlip + "K1\x17" "K2\x17", &written), PHR_SUCCESS);
    ASSERT_TRUE(WaitReceived(kSlip, 3000));
    EXPECT_EQ(app.Async({7}), PHR_INVALID_PARAMETER);
    ASSERT_EQ(app.Async({7, 9}), PHR_SUCCESS);
    m_printer->OperatorDone();

    ASSERT_EQ(app.Async({1, 10}), PHR_SUCCESS);
    ASSERT_EQ(app.Write("N1\x17", &written), PHR_SUCCESS);
    ASSERT_TRUE(WaitPrinted("N1", 8000)) << m_printer->Printed();
    EXPECT_EQ(m_printer->Printed().find("K2"), std::string::npos) << m_printer->Printed();
    ASSERT_EQ(app.Async({6}), PHR_SUCCESS);
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

} // namespace layere2e
