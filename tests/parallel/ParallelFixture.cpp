/*
 * Builds and takes down the world in which the parallel plug-in runs inside the test process.
 * SetUp prepares the root, simulator, store and log sink, but the plug-in is loaded only by
 * StartPorts, which a test calls first; Configure then writes ports into the shared store for the
 * plug-in to open. The wait helpers read what comes back through the event log, the log sink and
 * the simulator's trace.
 */
#include "ParallelFixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <map>

#include "SerialSandbox.h"
#include "Wait.h"

void ParallelTest::SetUp()
{
    // The namespace first, while this is the only thread of the process.
    std::string why;
    if (!SerialSandbox::EnterPrivateMounts(&why))
        GTEST_SKIP() << "device names need a private mount namespace: " << why;
    m_root = std::make_unique<testsupport::CTempDir>("veltra-parallel-");
    setenv("VELTRA_ROOT", m_root->Path().c_str(), 1);
    m_root->MakeDirectories({"/etc/norva/veltra", "/var/norva/veltra", "/scratch"});
    ASSERT_TRUE(ParportSim::Create(m_root->Path() + "/parport-state"));
    ParportSim::Install();
    CPluginHost::ResetStore();
    m_events.Clear();
    // The sink must listen before StartPorts loads the plug-in, or the messages of its
    // initialisation would be missed.
    m_log = std::make_unique<CLogSink>(m_root->Path());
}

void ParallelTest::TearDown()
{
    // The plug-in goes first, while the store, log sink and simulated ports it uses still exist;
    // the root that holds their files goes last.
    m_host.Unload();
    m_log.reset();
    CPluginHost::ResetStore();
    SerialSandbox::Leave();
    ParportSim::Uninstall();
    ParportSim::Detach();
    m_root.reset();
}

void ParallelTest::StartPorts(const std::vector<int>& ports)
{
    std::map<std::string, std::string> names;
    for (int n : ports) {
        // A plain file stands for the device node: the simulated port
        // answers every request on it.
        const std::string node = m_root->Path() + "/scratch/parport" + std::to_string(n) + ".node";
        const int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        names["parport" + std::to_string(n)] = node;
    }
    std::string why;
    // A failed ASSERT leaves only this helper; the calling test runs on.
    ASSERT_TRUE(SerialSandbox::InstallDevices(names, m_root->Path() + "/scratch", &why)) << why;
    ASSERT_TRUE(m_host.Load(PARALLEL_PLUGIN, &why)) << why;
}

void ParallelTest::Configure(const std::string& cls, const std::string& port, const std::string& device)
{
    SetString(cls + "/" + port + "/PortType", "LPT");
    SetString(cls + "/" + port + "/PortName", device);
}

void ParallelTest::SetString(const std::string& path, const std::string& value)
{
    ASSERT_TRUE(CPluginHost::Store().Set(path, value)) << path;
}

void ParallelTest::OpenPrinter()
{
    Configure("KZ", "P", "/dev/parport0");
    ASSERT_EQ(m_host.Open(Handle(1), "KZ/P"), PHR_SUCCESS);
    // Without this wait a test could call LastPower before any report and get its 0xDEADBEEF
    // marker.
    ASSERT_TRUE(m_events.WaitFor([](const RecordedEvent& e) { return e.code == PHE_PORT_POWER; }, 3000));
}

bool ParallelTest::WaitPower(void* handle, uint32_t value, uint32_t ms)
{
    return m_events.WaitForValue(handle, PHE_PORT_POWER, value, ms);
}

uint32_t ParallelTest::LastPower(void* handle)
{
    const std::vector<std::string> reports = m_events.Payloads(handle, PHE_PORT_POWER);
    return reports.empty() ? 0xDEADBEEFu : U32Of(reports.back());
}

bool ParallelTest::LogWaitFor(const std::string& text, unsigned ms)
{
    // A plain substring search, so brackets in the text need no escaping as they would in
    // WaitForText.
    return m_log->WaitFor([&](const CLogSink::Message& m) { return m.text.find(text) != std::string::npos; }, ms);
}

size_t ParallelTest::TraceCount(const std::string& text)
{
    const std::string trace = ParportSim::Trace();
    size_t count = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1))
        ++count;
    return count;
}
