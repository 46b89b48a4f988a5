/*
 * Runs one printer stack test from namespace to daemon and back, leaving link details to the
 * transport. SetUp readies the transport and the daemon's root, Start installs the plug-ins and
 * brings up printer and daemon, and TearDown undoes this in reverse, coping with a test that
 * stopped at any step.
 */
#include "PrinterStack.h"

#include "ChildProcess.h"

namespace layere2e {

void PrinterStackTest::SetUp()
{
    std::string why;
    if (!m_transport->Enter(&why))
        GTEST_SKIP() << m_transport->Name() << ": " << why;
    // Set only after Enter succeeded: TearDown also runs for a skipped test and must not call
    // Leave then.
    m_entered = true;
    m_harness = std::make_unique<CDaemonHarness>();
    m_transport->Prepare(*m_harness);
}

void PrinterStackTest::Start(const std::vector<std::string>& layers, const std::string& model,
                             const std::string& behaviour)
{
    // The transport's plug-in goes first, then the layers in the caller's order.
    std::vector<std::string> install = {VELTRA_INSTALL, m_transport->Plugin()};
    install.insert(install.end(), layers.begin(), layers.end());
    ASSERT_EQ(testsupport::RunProgram(install, {"VELTRA_ROOT=" + m_harness->Root()}, nullptr), 0);

    m_printer = std::make_unique<sim::printer::PrinterModel>(sim::printer::Model(model),
                                                             sim::printer::BehaviourOf(behaviour));
    m_transport->Attach(*m_printer);
    m_harness->WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                               StringProperty("PH_TCP_COMMUNICATION", "Disable") +
                               "<type value=\"KZ\"><type value=\"WQTPRT001\">" + m_transport->PortProperties() +
                               "</type></type></xmlroot>\n");
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
}

void PrinterStackTest::StartIdentified(Application& app, const std::vector<std::string>& layers,
                                       const std::string& model, const std::string& behaviour,
                                       std::initializer_list<unsigned> codes)
{
    Start(layers, model, behaviour);
    // A failed ASSERT in Start returns only from Start, so the failure has to be checked here.
    if (HasFatalFailure())
        return;
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    app.Register(codes);
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(app.WaitIdState(PH_ID_STATE_IDENTIFIED, 10000)) << app.IdState();
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);
}

void PrinterStackTest::TearDown()
{
    if (m_harness && m_harness->Pid() > 0) {
        EXPECT_EQ(m_harness->Stop(), 0) << m_harness->Output();
    }
    m_harness.reset();
    // A printer exists only if Start got past the install; the transport must let go of it before
    // it is destroyed.
    if (m_printer)
        m_transport->Detach();
    m_printer.reset();
    if (m_entered)
        m_transport->Leave();
}

bool PrinterStackTest::WaitPrinted(const std::string& text, int ms)
{
    // Searches the whole record, so text printed earlier in the test also matches.
    return Eventually([&] { return m_printer->Printed().find(text) != std::string::npos; }, ms);
}

bool PrinterStackTest::WaitReceived(const std::string& bytes, int ms)
{
    return Eventually([&] { return m_printer->Received().find(bytes) != std::string::npos; }, ms);
}

} // namespace layere2e
