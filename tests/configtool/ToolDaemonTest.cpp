#include "ToolDaemonTest.h"

#include <pugixml.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

#include "Files.h"
#include "ToolProcess.h"

void ToolDaemonTest::SetUp()
{
    SerialDaemonTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
        return;
    ASSERT_EQ(mkdir(m_harness->Path("/tmp").c_str(), 0755), 0);
    ASSERT_EQ(symlink(VELTRA_CLIENT_LIBRARY, m_harness->Path("/opt/norva/veltra/libVeltra.so").c_str()), 0);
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
    run.log = tooltest::Untimed(testsupport::ReadFile(RunLogPath()));
    return run;
}

std::map<std::string, std::string> ToolDaemonTest::Stored(const std::string& port) const
{
    std::map<std::string, std::string> properties;
    pugi::xml_document document;
    if (!document.load_string(m_harness->ReadFile(m_harness->PropertiesPath()).c_str()))
        return properties;
    pugi::xml_node level = document.child("xmlroot");
    size_t at = 0;
    while (level && at <= port.size()) {
        const size_t slash = port.find('/', at);
        const std::string part = port.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        level = level.find_child_by_attribute("type", "value", part.c_str());
        if (slash == std::string::npos)
            break;
        at = slash + 1;
    }
    if (!level)
        return properties;
    for (pugi::xml_node p = level.child("property"); p; p = p.next_sibling("property"))
        properties[p.attribute("id").value()] = p.attribute("value").value();
    return properties;
}
