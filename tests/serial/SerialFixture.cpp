/*
 * Builds and tears down the world a serial test runs in. SetUp prepares the namespace, root
 * directory, store, log and simulated line calls; StartLines then adds the ptys with their devices
 * and loads the plug-in, after which tests configure ports and open handles through m_host. The
 * remaining helpers observe the result through the event log, the log sink, the pty masters and
 * /proc. The order of set-up and teardown matters, because the plug-in, the devices and the store
 * all rely on things made before them.
 */
#include "SerialFixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>

#include "Platform.h"
#include "SimSerialLine.h"
#include "Wait.h"

void SerialTest::SetUp()
{
    // The namespace first, while this is the only thread of the process.
    std::string why;
    // The skip returns from SetUp with m_root and m_log still null; TearDown copes, since
    // resetting an empty pointer does nothing.
    if (!SerialSandbox::EnterPrivateMounts(&why))
        GTEST_SKIP() << "serial lines need a private mount namespace: " << why;
    m_root = std::make_unique<testsupport::CTempDir>("veltra-serial-");
    // Set before ResetStore(), so that the store made on next use belongs to this test's
    // directory.
    setenv("VELTRA_ROOT", m_root->Path().c_str(), 1);
    m_root->MakeDirectories({"/etc/norva/veltra", "/var/norva/veltra", "/scratch"});
    CPluginHost::ResetStore();
    m_events.Clear();
    m_log = std::make_unique<CLogSink>(m_root->Path());
    Platform::UseSerialLineCalls(&ModemSim::SerialLineCalls());
}

void SerialTest::TearDown()
{
    // The plug-in goes first, while the line calls, devices and store it may use still exist. The
    // store is dropped before the temporary directory that holds its file.
    m_host.Unload();
    Platform::UseSerialLineCalls(nullptr);
    for (auto& d : m_devices)
        d.second->Stop();
    m_log.reset();
    CPluginHost::ResetStore();
    SerialSandbox::Leave();
    ModemSim::Reset();
    m_root.reset();
}

// Every pty is open before the names are installed, and the devices run before the plug-in loads.
// Index 7 gives the key "ttyS7", without the /dev/ prefix.
void SerialTest::StartLines(const std::vector<int>& indices, uint32_t driverLines, const std::set<uint32_t>& uarts)
{
    std::map<std::string, std::string> names;
    for (int index : indices) {
        auto pty = std::make_unique<CPtyDevice>();
        ASSERT_TRUE(pty->Open());
        names["ttyS" + std::to_string(index)] = pty->SlavePath();
        // The device refers to the pty object, which stays in place when its unique_ptr is moved.
        // m_devices is declared after m_ptys and is therefore destroyed first.
        m_devices[index] = std::make_unique<CSimSerialDevice>(*pty);
        m_ptys[index] = std::move(pty);
    }
    std::string why;
    const std::string scratch = m_root->Path() + "/scratch";
    ASSERT_TRUE(SerialSandbox::InstallDevices(names, scratch, &why)) << why;
    ASSERT_TRUE(SerialSandbox::InstallDriverFile(SerialSandbox::DriverFile(driverLines, uarts), scratch, &why)) << why;
    for (auto& d : m_devices)
        d.second->Start();
    ASSERT_TRUE(m_host.Load(SERIAL_PLUGIN, &why)) << why;
}

// Needs StartLines() first, as Device(index) throws for an unknown index. Lines whose indices
// leave the same remainder modulo kMaxLines would share a slot.
void SerialTest::UseModemLines(int index, uint32_t inputs)
{
    if (!m_modem) {
        ASSERT_TRUE(ModemSim::Create(m_root->Path() + "/modem-lines"));
        m_modem = true;
    }
    ASSERT_TRUE(ModemSim::AddLine(index % ModemSim::kMaxLines, TtyName(index), inputs));
    ModemSim::CountOutputQueue(
        index % ModemSim::kMaxLines, [](void* device) { return static_cast<CSimSerialDevice*>(device)->Taken(); },
        &Device(index));
}

void SerialTest::Configure(const std::string& cls, const std::string& port, int index, const Settings& s)
{
    const std::string base = cls + "/" + port + "/";
    SetString(base + "PortType", "COM");
    SetString(base + "PortName", TtyName(index));
    const std::pair<const char*, int> numbers[] = {{"BaudRate", s.baud}, {"ByteSize", s.byteSize},
                                                   {"StopBits", s.stopBits}, {"Parity", s.parity},
                                                   {"FlowControl", s.flow}, {"Timeout", s.timeout}};
    // Only negative numbers are skipped, so 0 is a real setting: baud 9600 with parity 0 writes
    // BaudRate and Parity and leaves the other four untouched.
    for (const auto& n : numbers)
        if (n.second >= 0)
            SetNumber(base + n.first, static_cast<uint32_t>(n.second));
}

void SerialTest::SetNumber(const std::string& path, uint32_t value)
{
    ASSERT_TRUE(CPluginHost::Store().Set(path, static_cast<unsigned>(value))) << path;
}

void SerialTest::SetString(const std::string& path, const std::string& value)
{
    ASSERT_TRUE(CPluginHost::Store().Set(path, value)) << path;
}

// value must not be null and is written even when the lookup fails, so check the result before
// using it.
bool SerialTest::GetNumber(const std::string& path, uint32_t* value)
{
    unsigned v = 0;
    const bool ok = CPluginHost::Store().Get(path, &v);
    *value = v;
    return ok;
}

// The marker keeps a missing property distinct from one that holds an empty string.
std::string SerialTest::GetString(const std::string& path)
{
    std::string v;
    return CPluginHost::Store().Get(path, &v) ? v : "<missing>";
}

// Both ports name /dev/ttyS7, so printer and display share one line. The display gets no numeric
// settings.
void SerialTest::OpenLine(const Settings& printer, bool display)
{
    Configure("KZ", "P", 7, printer);
    MustOpen(Handle(1), "KZ/P");
    if (display) {
        Configure("WY", "P", 7, {});
        MustOpen(Handle(2), "WY/P");
    }
}

// A failed ASSERT leaves only this function; the caller carries on with the handle unopened.
void SerialTest::MustOpen(void* handle, const std::string& name)
{
    ASSERT_EQ(m_host.Open(handle, name), PHR_SUCCESS) << name;
}

void SerialTest::MustClose(void* handle)
{
    ASSERT_EQ(m_host.Close(handle), PHR_SUCCESS);
}

bool SerialTest::WaitPower(void* handle, uint32_t value, uint32_t ms)
{
    return m_events.WaitForValue(handle, PHE_PORT_POWER, value, ms);
}

termios SerialTest::LineSettings(int index)
{
    termios t{};
    EXPECT_TRUE(Pty(index).Settings(&t));
    return t;
}

// Compares device numbers rather than paths, because the same slave is reachable under its pts
// name and its ttyS name. Returns -1 when the line or /proc cannot be read.
int SerialTest::OpenDescriptors(int index)
{
    struct stat line;
    if (stat(Pty(index).SlavePath().c_str(), &line) != 0)
        return -1;
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir)) {
        // stat follows the /proc link to the open object itself.
        struct stat st;
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
            st.st_rdev == line.st_rdev)
            ++count;
    }
    closedir(dir);
    return count;
}

// Linux lists one directory per thread here, so the count includes the main thread and those of
// the simulated devices.
int SerialTest::ThreadCount()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return -1;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

bool SerialTest::WaitThreadCount(int count)
{
    return testsupport::Eventually([&] { return ThreadCount() == count; }, 1000, 10);
}

bool SerialTest::LogWaitFor(const std::string& text, unsigned ms)
{
    return m_log->WaitFor([&](const CLogSink::Message& m) { return m.text.find(text) != std::string::npos; }, ms);
}

// Passes a wait of 0, so use LogWaitFor() first when the record may still be on its way.
int SerialTest::LogLevelOf(const std::string& text)
{
    CLogSink::Message found;
    if (!m_log->WaitFor([&](const CLogSink::Message& m) { return m.text.find(text) != std::string::npos; }, 0,
                        &found))
        return -1;
    return static_cast<int>(found.header.level);
}

bool SerialTest::WaitPending(int index)
{
    return testsupport::Eventually(
        [&] {
            int pending = 0;
            // On the master, FIONREAD counts bytes the host has written and the device has not
            // read. Polling can miss output that the device drains between two looks, so the
            // device should be holding off its reads.
            return ioctl(Pty(index).Master(), FIONREAD, &pending) == 0 && pending > 0;
        },
        3000, 10);
}
