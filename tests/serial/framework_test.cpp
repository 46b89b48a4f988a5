// The transport framework as the serial plug-in offers it to the daemon:
// initialisation, name and neighbour checks, sharing of one component object
// (and one device file) by the handles of a port, unknown handles, install
// and remove, and open/close racing on one line.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Functions.h"
#include "Paths.h"
#include "SerialFixture.h"

namespace {

bool SignalBlocked(int signal)
{
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, signal) == 1;
}

} // namespace

TEST_F(SerialTest, InitialisationHandsOverTheEntriesAndLogsTheVersion)
{
    StartLines({});
    const _PORTHANDLERCOMPONENT& e = m_host.Entries();
    EXPECT_NE(e.Open, nullptr);
    EXPECT_NE(e.Close, nullptr);
    EXPECT_NE(e.Write, nullptr);
    EXPECT_NE(e.Ioctl, nullptr);
    EXPECT_EQ(e.Event, nullptr);

    auto getVersion = reinterpret_cast<PHGetVersionFunc>(m_host.Symbol(PH_EXPORT_GET_VERSION));
    ASSERT_NE(getVersion, nullptr);
    int32_t v[4] = {-1, -1, -1, -1};
    getVersion(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{2, 0, 8, 5}));
    getVersion(nullptr, &v[1], nullptr, nullptr);  // null pointers are skipped

    ASSERT_TRUE(LogWaitFor("veltrakzserial.so        : 2, 0, 8, 5", 2000));
    EXPECT_EQ(LogLevelOf("veltrakzserial.so        : 2, 0, 8, 5"), 4);
}

TEST_F(SerialTest, InitialisationRefusesAnIncompleteServiceTable)
{
    StartLines({});
    auto init = reinterpret_cast<PHInitializeComponentFunc>(m_host.Symbol(PH_EXPORT_INITIALIZE));
    ASSERT_NE(init, nullptr);
    _PORTHANDLERPROPERTY service = CPluginHost::ServiceTable();
    service.Remove = nullptr;
    _PORTHANDLERCOMPONENT out;
    std::memset(&out, 0xA5, sizeof(out));
    _PORTHANDLERCOMPONENT untouched = out;
    EXPECT_EQ(init(&service, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &untouched, sizeof(out)), 0);
    EXPECT_EQ(init(nullptr, &out), 0);
    service = CPluginHost::ServiceTable();
    EXPECT_EQ(init(&service, nullptr), 0);
}

TEST_F(SerialTest, SignalOfTheOldLineStopIsBlockedWhileLoaded)
{
    // SetUp ran without the plug-in: the block comes from its initialisation.
    ASSERT_FALSE(SignalBlocked(SIGRTMIN + 1));
    StartLines({});
    EXPECT_TRUE(SignalBlocked(SIGRTMIN + 1));
    bool inherited = false;
    std::thread([&] { inherited = SignalBlocked(SIGRTMIN + 1); }).join();
    EXPECT_TRUE(inherited);
    m_host.Unload();
    EXPECT_FALSE(SignalBlocked(SIGRTMIN + 1));
    EXPECT_TRUE(LogWaitFor("UnloadPortHandlerComponent of serial component is done", 2000));
}

TEST_F(SerialTest, NamesAndNeighbourTablesAreChecked)
{
    StartLines({7});
    Configure("KZ", "A", 7, {38400, 8, 0, 0, 1, 10});
    struct Case {
        const char* name;
        uint32_t expected;
    } cases[] = {
        {"KZ", PHR_INVALID_PARAMETER},
        {"KZ/A/B", PHR_INVALID_PARAMETER},
        {"", PHR_INVALID_PARAMETER},
        {"/KZ//A/", PHR_SUCCESS},  // only the non-empty parts count
    };
    for (const Case& c : cases)
        EXPECT_EQ(m_host.Open(Handle(1), c.name), c.expected) << c.name;

    _PORTHANDLERCOMPONENT table{};
    table.Event = &CPluginHost::Event;
    table.Write = m_host.Entries().Write;  // something below a transport
    EXPECT_EQ(m_host.Entries().Open(Handle(2), "KZ/A", &table), PHR_INVALID_PARAMETER);
    table = _PORTHANDLERCOMPONENT{};  // nothing above
    EXPECT_EQ(m_host.Entries().Open(Handle(2), "KZ/A", &table), PHR_INVALID_PARAMETER);
    EXPECT_EQ(m_host.Entries().Open(Handle(2), "KZ/A", nullptr), PHR_INVALID_PARAMETER);

    // A handle that is registered cannot open again, and keeps working.
    EXPECT_EQ(m_host.Open(Handle(1), "WY/A"), PHR_PORT_OPEN_FAILURE);
    EXPECT_EQ(m_host.Write(Handle(1), "x"), PHR_SUCCESS);
    EXPECT_TRUE(Device(7).WaitReceived(1, 2000));
    MustClose(Handle(1));
}

TEST_F(SerialTest, HandlesOfOnePortShareOneLineAndItsDeviceFile)
{
    StartLines({7, 8});
    const int baseline = ThreadCount();
    Configure("KZ", "A", 7, {38400, 8, 0, 0, 1, 10});
    Configure("WY", "A", 7, {});
    Configure("KZ", "B", 8, {});
    MustOpen(Handle(1), "KZ/A");
    MustOpen(Handle(2), "WY/A");
    EXPECT_EQ(OpenDescriptors(7), 1);
    MustOpen(Handle(3), "KZ/B");  // another port: another line
    EXPECT_EQ(OpenDescriptors(8), 1);

    // Closing one handle leaves the line to the other, and only the other
    // receives what the device sends from then on.
    MustClose(Handle(1));
    EXPECT_EQ(OpenDescriptors(7), 1);
    m_events.Clear();
    Device(7).Send("ab");
    EXPECT_TRUE(m_events.WaitForData(Handle(2), 2, 2000));
    EXPECT_EQ(m_events.Data(Handle(1)), "");
    EXPECT_EQ(m_host.Write(Handle(2), "cd"), PHR_SUCCESS);
    EXPECT_TRUE(Device(7).WaitReceived(2, 2000));

    MustClose(Handle(2));
    MustClose(Handle(3));
    EXPECT_EQ(OpenDescriptors(7), 0);
    EXPECT_EQ(OpenDescriptors(8), 0);
    EXPECT_TRUE(WaitThreadCount(baseline));
}

TEST_F(SerialTest, UnknownHandles)
{
    StartLines({7});
    Configure("KZ", "A", 7, {});
    EXPECT_EQ(m_host.Write(Handle(99), "x"), PHR_INVALID_HANDLE);
    EXPECT_EQ(m_host.Close(Handle(99)), PHR_INVALID_HANDLE);
    // An ioctl on a handle the transport does not know reaches its
    // configuration handler, which knows no other code.
    EXPECT_EQ(m_host.Ioctl(Handle(99), PH_PORT_POWER, CData()), PHR_NOT_SUPPORTED);
    MustOpen(Handle(1), "KZ/A");
    MustClose(Handle(1));
    EXPECT_EQ(m_host.Close(Handle(1)), PHR_INVALID_HANDLE);
    EXPECT_EQ(m_host.Write(Handle(1), "x"), PHR_INVALID_HANDLE);
}

TEST_F(SerialTest, SlotsOfALine)
{
    StartLines({7});
    Configure("KZ", "P", 7, {});
    Configure("JX", "P", 7, {});
    Configure("WY", "P", 7, {});
    Configure("XX", "P", 7, {});
    MustOpen(Handle(1), "KZ/P");
    // One printer per line, whatever its class.
    EXPECT_EQ(m_host.Open(Handle(2), "JX/P"), PHR_PORT_OPEN_FAILURE);
    EXPECT_TRUE(LogWaitFor("-- Open(2, JX/P) <PHR_PORT_OPEN_FAILURE>", 2000));
    EXPECT_EQ(m_host.Open(Handle(3), "XX/P"), PHR_INVALID_PARAMETER);
    MustOpen(Handle(4), "WY/P");
    EXPECT_EQ(m_host.Open(Handle(5), "WY/P"), PHR_PORT_OPEN_FAILURE);
    // Closing the printer frees its slot while the display stays.
    MustClose(Handle(1));
    MustOpen(Handle(2), "JX/P");
    MustClose(Handle(2));
    MustClose(Handle(4));
}

TEST_F(SerialTest, UnloadClosesLinesStillOpen)
{
    StartLines({7});
    const int baseline = ThreadCount();
    Configure("KZ", "A", 7, {});
    Configure("WY", "A", 7, {});
    MustOpen(Handle(1), "KZ/A");
    MustOpen(Handle(2), "WY/A");
    m_host.Unload();
    EXPECT_EQ(OpenDescriptors(7), 0);
    EXPECT_TRUE(WaitThreadCount(baseline));
}

TEST_F(SerialTest, InstallAndRemoveWriteTheConfigurationFile)
{
    StartLines({});
    auto install = reinterpret_cast<PHInstallFunc>(m_host.Symbol(PH_EXPORT_INSTALL));
    auto remove = reinterpret_cast<PHRemoveComponentFunc>(m_host.Symbol(PH_EXPORT_REMOVE));
    ASSERT_NE(install, nullptr);
    ASSERT_NE(remove, nullptr);
    const std::string file = VeltraPaths::ConfigurationFile();

    EXPECT_EQ(install(nullptr), 0);
    EXPECT_NE(access(file.c_str(), F_OK), 0);

    // Another component's entries stay.
    {
        CPropertyHandler other(file.c_str());
        ASSERT_TRUE(other.Set("/components/Other/filename", std::string("/x/libOther.so")));
        ASSERT_TRUE(other.Set("/stack/KZ/Other/requiredName", std::string("/PortType")));
    }
    EXPECT_EQ(install("/x/libVeltrakzserial.so"), 1);
    EXPECT_EQ(install("/y/libVeltrakzserial.so"), 1);  // again: replaces its entries
    {
        CPropertyHandler c(file.c_str());
        std::string v;
        EXPECT_TRUE(c.Get("/components/KZSerial/filename", &v));
        EXPECT_EQ(v, "/y/libVeltrakzserial.so");
        for (const char* cls : {"KZ", "WY", "JX"}) {
            const std::string base = std::string("/stack/") + cls + "/KZSerial/";
            EXPECT_TRUE(c.Get(base + "requiredName", &v) && v == "/PortType") << cls;
            EXPECT_TRUE(c.Get(base + "requiredValue", &v) && v == "COM") << cls;
        }
        std::list<std::string> stack;
        c.Enum("/stack/KZ", stack);
        EXPECT_EQ(stack, (std::list<std::string>{"Other", "KZSerial"}));
    }
    EXPECT_EQ(remove(), 1);
    EXPECT_EQ(remove(), 0);  // nothing left to delete
    {
        CPropertyHandler c(file.c_str());
        std::list<std::string> components;
        c.Enum("/components", components);
        EXPECT_EQ(components, std::list<std::string>{"Other"});
        std::list<std::string> stack;
        c.Enum("/stack/WY", stack);
        EXPECT_TRUE(stack.empty());
    }
}

// Open and close of the printer and the display of one line from several
// threads at once, with writes and ioctls beside them: every open is matched
// by its close, nothing is left open, and no line is made twice.
TEST_F(SerialTest, ConcurrentOpenAndCloseOfOneLine)
{
    StartLines({7});
    Configure("KZ", "P", 7, {38400, 8, 0, 0, 1, 10});
    Configure("WY", "P", 7, {38400, 8, 0, 0, 1, 10});
    const int baseline = ThreadCount();
    std::atomic<bool> stop{false};
    std::atomic<int> opened{0}, failed{0};
    auto cycle = [&](int handle, const char* name) {
        const uint32_t start = FUNCTIONS::GetTickCount();
        for (int round = 0; round < 400 && !stop && FUNCTIONS::TicksSince(start) < 4000; ++round) {
            const uint32_t r = m_host.Open(Handle(handle), name);
            if (r != PHR_SUCCESS) {
                ++failed;
                continue;
            }
            ++opened;
            m_host.Write(Handle(handle), "z");
            m_host.Ioctl(Handle(handle), PH_PORT_POWER, CData(), nullptr);
            EXPECT_EQ(m_host.Close(Handle(handle)), PHR_SUCCESS);
        }
    };
    auto poke = [&] {
        for (int round = 0; round < 4000 && !stop; ++round) {
            CData out;
            m_host.Ioctl(Handle(1), PH_PORT_POWER, CData(), &out);
            m_host.Ioctl(Handle(2), PH_CONNECTION_CONTROL, U32Data(PH_CONNECTION_LOCK));
            m_host.Ioctl(Handle(2), PH_CONNECTION_CONTROL, U32Data(PH_CONNECTION_UNLOCK));
            std::this_thread::yield();
        }
    };
    std::thread a(cycle, 1, "KZ/P"), b(cycle, 2, "WY/P"), c(poke);
    a.join();
    b.join();
    stop = true;
    c.join();
    EXPECT_GT(opened.load(), 10);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(OpenDescriptors(7), 0);
    EXPECT_TRUE(WaitThreadCount(baseline));
}
