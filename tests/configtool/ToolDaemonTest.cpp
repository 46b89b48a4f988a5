/*
 * Brings up a daemon without ports in the serial sandbox, then runs the tool's scripted mode
 * against it. SetUp has to succeed first, because the other methods find the service through the
 * root of m_harness. After a scripted run has changed the service, Stored and Print check the
 * result from outside the tool.
 */
#include "ToolDaemonTest.h"

#include <unistd.h>

#include "ToolProcess.h"
#include "ToolSession.h"

void ToolDaemonTest::SetUp()
{
    SerialDaemonTest::SetUp();
    // A skip or failure in the base only returns, so it has to be asked for before its harness is
    // used.
    if (IsSkipped() || HasFatalFailure())
        return;
    std::string why;
    ASSERT_TRUE(tooltest::PrepareToolRoot(*m_harness, &why)) << why;
    m_harness->WriteProperties(Properties(""));
    ASSERT_TRUE(m_harness->StartLogService());
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();
}

ToolDaemonTest::ToolRun ToolDaemonTest::Scripted(const std::string& sequence)
{
    unlink(RunLogPath().c_str());
    tooltest::RunOptions options;
    options.env = {"VELTRA_ROOT=" + m_harness->Root()};
    options.timeoutMs = 60000;
    const tooltest::RunResult r = tooltest::RunTool(options, {"--auto", sequence, "0"});
    ToolRun run;
    run.status = r.status;
    run.screens = r.out;
    run.log = tooltest::RunLog(*m_harness);
    return run;
}

std::map<std::string, std::string> ToolDaemonTest::Stored(const std::string& port) const
{
    return tooltest::StoredPort(*m_harness, port);
}

void ToolDaemonTest::Print(const std::string& port, const std::string& text)
{
    // Received() keeps earlier jobs, so the wait and the search both start at this offset.
    const size_t before = m_device->Received().size();
    EXPECT_EQ(tooltest::PrintThroughLibrary(m_harness->Root(), port, text), 0)
        << m_harness->ReadFile(m_harness->LogPath());
    EXPECT_TRUE(m_device->WaitReceived(before + text.size(), 5000));
    EXPECT_NE(m_device->Received().find(text, before), std::string::npos) << m_device->Received();
}
