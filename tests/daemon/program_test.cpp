// Stack building, start-up and shutdown of the program, and the servers:
// command line, single instance, signals, component failures, TCP
// keep-alive and drop, configuration changes refused over TCP.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "DaemonTest.h"
#include "LocalSocket.h"

// Components open top down; a failing one closes those above it, nearest
// first, and leaves nothing registered.
TEST_F(DaemonTest, StackBuildAndRollback)
{
    FakePropertiesOptions options;
    options.portExtra["WQTPRT003"] = NumberProperty("Fake.FakeNet.OpenResult", PHR_PORT_OPEN_FAILURE);
    options.classExtra = "<type value=\"WQTPRT009\">" + StringProperty("PortType", "XXX") + "</type>";
    options.topExtra = "<type value=\"JX\"><type value=\"P\"/></type>";
    StartDaemon(options);

    auto client = Local();
    EXPECT_EQ(client->Open("KZ/WQTPRT003"), PHR_PORT_OPEN_FAILURE);
    EXPECT_EQ(trace.Matching("Open"), (std::vector<std::string>{"FakeLayer Open 1 KZ/WQTPRT003",
                                                                "FakeNet Open 1 KZ/WQTPRT003"}));
    // The daemon closes the layer only; the layer passes its Close down, which
    // the transport that never opened refuses.
    EXPECT_EQ(trace.Matching("Close"), (std::vector<std::string>{"FakeLayer Close 1", "FakeNet Close 1"}));

    // No transport for the port type: the layer at the bottom refuses.
    trace.Clear();
    EXPECT_EQ(client->Open("KZ/WQTPRT009"), PHR_ALLOCATION_ERROR);
    EXPECT_EQ(trace.Count("Open"), 1u);
    // A class without a stack.
    EXPECT_EQ(client->Open("JX/P"), PHR_INVALID_PARAMETER);

    // The failed opens left their handle free.
    trace.Clear();
    EXPECT_EQ(client->Open("KZ/WQTPRT002"), PHR_SUCCESS);
    EXPECT_EQ(trace.Matching("Open"), (std::vector<std::string>{"FakeLayer Open 1 KZ/WQTPRT002",
                                                                "FakeUsb Open 1 KZ/WQTPRT002"}));
}

TEST_F(DaemonTest, CommandLine)
{
    std::string output;
    for (const char* argument : {"-v", "/V", "-V"}) {
        EXPECT_EQ(harness.Run({argument}, &output), 0) << argument;
        EXPECT_EQ(output, "2.0.16.0\n");
    }
    struct stat info;
    EXPECT_NE(stat(harness.Path("/var/norva/veltra/veltrad.lock").c_str(), &info), 0);

    const std::string usage = "\nUsage: " + CDaemonHarness::DaemonProgram() +
                              " [-debug] [-v]\n  Options:\n      -debug\tDebug Veltra Daemon\n"
                              "      -v\tDispaly Veltra Daemon verison\n\n";
    for (const char* argument : {"debug", "-x", "--debug", "-vv"}) {
        EXPECT_EQ(harness.Run({argument}, &output), 255) << argument;
        EXPECT_EQ(output, usage) << argument;
    }
}

// One instance; SIGINT and SIGTERM (and the others) stop in order: every
// stack closed, every component unloaded.
TEST_F(DaemonTest, SingleInstanceAndOrderlyStop)
{
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        CDaemonHarness own;
        CFakeTrace ownTrace(own.TracePath());
        own.WriteConfiguration(FakeConfiguration());
        FakePropertiesOptions options;
        options.tcpPort = CDaemonHarness::FreeTcpPort();
        own.WriteProperties(FakeProperties(options));
        ASSERT_TRUE(own.Start()) << own.Output();

        std::string output;
        EXPECT_EQ(own.Run({"-debug"}, &output), 255);
        EXPECT_NE(output.find("Instance of service already running"), std::string::npos);

        auto a = CRawClient::ConnectLocal(own.SocketPath());
        auto b = CRawClient::ConnectLocal(own.SocketPath());
        ASSERT_EQ(a->Open("KZ/WQTPRT001"), PHR_SUCCESS);
        ASSERT_EQ(b->Open("KZ/WQTPRT002"), PHR_SUCCESS);

        EXPECT_EQ(own.Stop(signal), 0) << signal;
        EXPECT_EQ(ownTrace.Count("Close"), 4u) << signal;  // two stacks of two
        EXPECT_EQ(ownTrace.Count("Unload"), 3u) << signal;
        // The last lines are the unloads, after every close.
        const std::vector<std::string> lines = ownTrace.Lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_NE(lines.back().find("Unload"), std::string::npos);
        EXPECT_EQ(own.LockHolder(), -1);
    }
}

// A request stuck in a component past the shutdown bound: the daemon ends at
// the bound without unloading anything, its log says so, and its exit
// status says it failed.
TEST_F(DaemonTest, ShutdownPastItsBoundIsLoggedAndFails)
{
    FakePropertiesOptions options;
    options.topExtra = NumberProperty("PH_SHUTDOWN_TIMEOUT", 500);
    StartDaemon(options);
    auto client = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->Send(6, client->NextTag(), Concat({Word(FAKE_IOCTL_SLEEP), Word(30000)})));
    ASSERT_TRUE(trace.WaitFor("FakeNet Ioctl 1 4006ff02"));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(harness.Stop(SIGINT, 20000), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(harness.WaitForLog("did not end in time"));
    EXPECT_TRUE(harness.WaitForLog("veltrad stopped without unloading its components"));
    EXPECT_EQ(trace.Count("Unload"), 0u);
}

// With no thread to spare, the last thread that reads a link runs a request
// itself and nothing reads the link meanwhile, so the link cannot end and
// the dispatcher, which waits for its links, outlives the shutdown bound:
// the daemon still takes the bounded way out (status 1, logged) instead of
// tearing down a server whose dispatcher runs.
TEST_F(DaemonTest, ShutdownPastTheDispatchersBoundTakesTheBoundedExit)
{
    const std::string noThreads = FailThreadsOnDemand();
    FakePropertiesOptions options;
    options.topExtra = NumberProperty("PH_SHUTDOWN_TIMEOUT", 500);
    StartDaemon(options);
    auto client = OpenLocal("KZ/WQTPRT001");
    ASSERT_NE(client, nullptr);

    // Each request takes a thread to spare while there is one; after that
    // the last thread reading the link runs one itself, and the requests
    // sent after it are no longer read.
    harness.WriteFile(noThreads, "");
    const std::string sleeping = "FakeNet Ioctl 1 4006ff02";
    size_t sent = 0;
    while (sent < 10) {
        ASSERT_TRUE(client->Send(6, client->NextTag(), Concat({Word(FAKE_IOCTL_SLEEP), Word(6000)})));
        if (!trace.WaitFor(sleeping, ++sent, 300))
            break;
    }
    ASSERT_LT(trace.Count(sleeping), sent);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(harness.Stop(SIGINT, 20000), 1) << harness.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(harness.WaitForLog("dispatcher did not end in time"));
    EXPECT_TRUE(harness.WaitForLog("veltrad stopped without unloading its components"));
    ::unlink(noThreads.c_str());
}

// Start-up failures end the program with 255 and leave nothing loaded.
TEST_F(DaemonTest, StartFailures)
{
    const std::string noComponents = "<xmlroot><type value=\"stack\"/></xmlroot>";
    std::string withMissingFile = FakeConfiguration();
    withMissingFile.replace(withMissingFile.find(CDaemonHarness::FakeComponent("FakeNet")),
                            CDaemonHarness::FakeComponent("FakeNet").size(), "/nonexistent/libFakeNet.so");
    const struct {
        std::string configuration;
        std::string refuse;
        const char* message;
    } cases[] = {
        {noComponents, "", "CComponentHandler::Initialize failed."},
        {withMissingFile, "", "CComponentHandler::Initialize failed."},
        {FakeConfiguration(), "FakeUsb", "CComponentHandler::Initialize failed."},
    };
    for (const auto& c : cases) {
        CDaemonHarness own;
        CFakeTrace ownTrace(own.TracePath());
        own.WriteConfiguration(c.configuration);
        if (!c.refuse.empty())
            own.SetEnv("VELTRA_FAKE_REFUSE", c.refuse);
        std::string output;
        EXPECT_EQ(own.Run({"-debug"}, &output), 255);
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        // Whatever was loaded before the failure was unloaded again.
        EXPECT_EQ(ownTrace.Count("Init") - (c.refuse.empty() ? 0 : 1), ownTrace.Count("Unload"));
    }

    // A local socket that cannot be made (a directory stands in its place)
    // fails the start, and the components are unloaded again.
    CDaemonHarness own;
    CFakeTrace ownTrace(own.TracePath());
    own.WriteConfiguration(FakeConfiguration());
    std::filesystem::create_directories(own.SocketPath() + "/x");
    std::string output;
    EXPECT_EQ(own.Run({"-debug"}, &output), 255) << output;
    EXPECT_EQ(ownTrace.Count("Unload"), 3u);
}

// In daemon mode the parent exits with the child's start status.
TEST_F(DaemonTest, DaemonModeReportsStartStatus)
{
    harness.WriteConfiguration(FakeConfiguration());
    FakePropertiesOptions options;
    options.tcpPort = CDaemonHarness::FreeTcpPort();
    harness.WriteProperties(FakeProperties(options));
    std::string output;
    ASSERT_EQ(harness.Run({}, &output), 0) << output;
    const pid_t child = harness.LockHolder();
    ASSERT_GT(child, 0);
    auto client = Local();
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    // A second one fails its start, and the parent says so.
    EXPECT_EQ(harness.Run({}, &output), 255);
    client.reset();
    ::kill(child, SIGTERM);
    for (int waited = 0; waited < 5000 && harness.LockHolder() > 0; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(harness.LockHolder(), -1);
}

// TCP links get keep-alives and are dropped when silent; local links are not.
TEST_F(DaemonTest, TcpKeepAliveAndDrop)
{
    StartDaemon();  // ping 200 ms, keep-alive time-out 1000 ms
    auto silent = Tcp();
    auto alive = Tcp();
    auto local = Local();
    alive->KeepAlive(300);
    ASSERT_EQ(alive->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(silent->Open("KZ/WQTPRT002"), PHR_SUCCESS);
    ASSERT_EQ(local->Open("KZ/WQTPRT003"), PHR_SUCCESS);

    EXPECT_TRUE(silent->WaitClosed(3000));
    EXPECT_GE(silent->KeepAlivesReceived(), 2);
    EXPECT_TRUE(trace.WaitFor("FakeUsb Close"));  // its port closed with it
    EXPECT_FALSE(alive->IsClosed());
    EXPECT_FALSE(local->IsClosed());
    EXPECT_EQ(local->KeepAlivesReceived(), 0);
    EXPECT_EQ(alive->Write(Text("x")), PHR_LOCK_REQUIRED);
}

// At its descriptor limit the daemon leaves the waiting connections in the
// listen queue without spinning on them, and takes them once descriptors
// are free again.
TEST_F(DaemonTest, DescriptorLimitBacksOffQuietly)
{
    harness.SetFileLimit(64);
    StartDaemon();
    // The harness's probe of the socket has ended before descriptors run
    // out (see below).
    EXPECT_EQ(Local()->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> sockets;
    for (int i = 0; i < 100; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address;
        ASSERT_TRUE(LocalSocketAddress(harness.SocketPath(), &address));
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << i;
        sockets.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = harness.CpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_LT(harness.CpuMs() - before, 400);

    // More descriptors (as when other links end): the connections waiting
    // are taken, a new one behind them too. (No link ends while descriptors
    // are out: the sanitizer build's type checks need a pipe, which a
    // process without a free descriptor cannot make.)
    rlimit limit;
    ASSERT_EQ(::prlimit(harness.Pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 1024);
    ASSERT_EQ(::prlimit(harness.Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    auto client = CRawClient::ConnectLocal(harness.SocketPath());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    for (int fd : sockets)
        ::close(fd);
}

// Over TCP, configuration changes and raw device ioctls are refused; reading
// configuration and using ports stay.
TEST_F(DaemonTest, ConfigurationChangesRefusedOverTcp)
{
    StartDaemon();
    auto config = Tcp();
    config->KeepAlive(300);
    ASSERT_EQ(config->Open(""), PHR_SUCCESS);
    Bytes output;
    EXPECT_EQ(config->Ioctl(PH_CONFIG_GET_NUMBER_PROPERTY, Packed("TCP_PING_INTERVAL"), &output), PHR_SUCCESS);
    EXPECT_EQ(WordAt(output, 0), 200u);

    const std::string before = harness.ReadFile(harness.PropertiesPath());
    const struct {
        uint32_t code;
        Bytes input;
    } refused[] = {
        {PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("TCP_KEEPALIVE_TIMEOUT"), Word(1)})},
        {PH_CONFIG_SET_STRING_PROPERTY, Concat({Packed("KZ/WQTPRT001/PortType"), Packed("USB")})},
        {PH_CONFIG_SET_DATA_PROPERTY, Concat({Packed("x"), Bytes{1}})},
        {PH_CONFIG_DELETE_PROPERTY, Packed("KZ/WQTPRT001/PortType")},
        {PH_CONFIG_ADD_PORT, Packed("<xmlroot/>")},
        {PH_CONFIG_DELETE_PORT, Packed("KZ/WQTPRT001")},
        {PH_CONFIG_SET, Packed("<xmlroot/>")},
        {PH_CONFIG_SET_NUMBER_PROPERTY | PH_WIDE_BIT, Concat({PackedWide("x"), Word(1)})},
    };
    for (const auto& r : refused)
        EXPECT_EQ(config->Ioctl(r.code, r.input), PHR_INVALID_PARAMETER) << std::hex << r.code;
    EXPECT_EQ(harness.ReadFile(harness.PropertiesPath()), before);

    auto port = Tcp();
    port->KeepAlive(300);
    ASSERT_EQ(port->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    ASSERT_EQ(port->Lock(), PHR_SUCCESS);
    EXPECT_EQ(port->Write(Text("ok")), PHR_SUCCESS);
    EXPECT_EQ(port->Ioctl(PH_PORT_IOCTL, Word(1)), PHR_INVALID_PARAMETER);
    EXPECT_EQ(port->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("BaudRate"), Word(1)})),
              PHR_INVALID_PARAMETER);
    EXPECT_EQ(port->Ioctl(PH_PORT_DEVICE_RESET, Bytes()), PHR_SUCCESS);
    EXPECT_EQ(trace.Count("6006000d"), 0u);

    // The local socket is unchanged.
    auto local = OpenLocal("KZ/WQTPRT002");
    ASSERT_EQ(local->Lock(), PHR_SUCCESS);
    EXPECT_EQ(local->Ioctl(PH_PORT_IOCTL, Word(1)), PHR_SUCCESS);
}

// Settings are clamped on read; a changed port moves the listener while
// established links stay.
TEST_F(DaemonTest, TcpSettingsClampedAndListenerMoves)
{
    FakePropertiesOptions options;
    options.ping = 9000;
    options.keepAlive = 10;
    StartDaemon(options);
    const std::string stored = harness.ReadFile(harness.PropertiesPath());

    // A silent TCP link lives at least the clamped 1000 ms.
    auto silent = Tcp();
    EXPECT_FALSE(silent->WaitClosed(700));
    EXPECT_TRUE(silent->WaitClosed(3000));

    auto established = Tcp();
    established->KeepAlive(300);
    ASSERT_EQ(established->Open("KZ/WQTPRT001"), PHR_SUCCESS);

    const uint16_t newPort = CDaemonHarness::FreeTcpPort();
    auto config = OpenLocal("");
    ASSERT_EQ(config->Lock(), PHR_SUCCESS);
    ASSERT_EQ(config->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("TCP_COMMUNICATION_PORT"), Word(newPort)})),
              PHR_SUCCESS);
    const uint16_t oldPort = tcpPort;
    tcpPort = newPort;
    auto moved = Tcp();
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(moved->Open("KZ/WQTPRT002"), PHR_SUCCESS);
    EXPECT_EQ(CRawClient::ConnectTcp(oldPort), nullptr);
    EXPECT_EQ(established->Ioctl(PH_PORT_POWER, Bytes()), PHR_SUCCESS);
    EXPECT_FALSE(established->IsClosed());
    EXPECT_NE(stored.find("9000"), std::string::npos);  // the stored values stay
}
