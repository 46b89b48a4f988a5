// Adding, deleting and changing ports through the configuration port.
#include <set>

#include "ConfigPortTest.h"

namespace {

using Properties = std::map<std::string, std::string>;

std::string Announced(const std::string& path)
{
    return ToHex(Packed(path));
}

} // namespace

// New ports get the first free WQTPRT number of their class; the stack of
// the new port hears of it; the same device is refused with its own path.
TEST_F(ConfigPortTest, AddNamesPortsAndTellsTheirStack)
{
    Start("");
    auto config = Config();  // handle 1
    std::string path;
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "USB", "dev1", NumberProperty("Timeout", 30)), &path), PHR_SUCCESS);
    EXPECT_EQ(path, "KZ/WQTPRT001");
    EXPECT_EQ(StoredProperties("KZ/WQTPRT001"), (Properties{{"PortType", "USB"}, {"PortName", "dev1"}, {"Timeout", "30"}}));
    EXPECT_EQ(trace.Count("FakeLayer Ioctl 1 60070003 " + Announced("KZ/WQTPRT001")), 1u);
    EXPECT_EQ(trace.Count("FakeUsb Ioctl 1 60070003 " + Announced("KZ/WQTPRT001")), 1u);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 60070003"), 0u);

    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "NET", "10.0.0.9"), &path), PHR_SUCCESS);
    EXPECT_EQ(path, "KZ/WQTPRT002");
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 60070003 " + Announced("KZ/WQTPRT002")), 1u);

    // The same device again: refused, answered with its port, nothing stored.
    const std::string before = PropertiesFile();
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "USB", "dev1", NumberProperty("Timeout", 99)), &path),
              PHR_INVALID_CONFIGURATION);
    EXPECT_EQ(path, "KZ/WQTPRT001");
    EXPECT_EQ(PropertiesFile(), before);
    // The same name on another transport is another device.
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "NET", "dev1"), &path), PHR_SUCCESS);
    EXPECT_EQ(path, "KZ/WQTPRT003");

    // Without the configuration port's lock nothing is added.
    auto unlocked = OpenLocal("");
    EXPECT_EQ(Add(*unlocked, DeviceSettings("KZ", "USB", "dev4")), PHR_LOCK_REQUIRED);
    EXPECT_FALSE(LevelStored("KZ/WQTPRT004"));

    // A wide request is answered wide; the components hear 8-bit.
    Bytes output;
    EXPECT_EQ(config->Ioctl(PH_CONFIG_ADD_PORT | PH_WIDE_BIT, PackedWide(DeviceSettings("KZ", "USB", "dev5")), &output),
              PHR_SUCCESS);
    EXPECT_EQ(ToHex(output), ToHex(PackedWide("KZ/WQTPRT004")));
    EXPECT_EQ(trace.Count("FakeUsb Ioctl 1 60070003 " + Announced("KZ/WQTPRT004")), 1u);
    EXPECT_EQ(StoredChildren("KZ"), (std::vector<std::string>{"WQTPRT001", "WQTPRT002", "WQTPRT003", "WQTPRT004"}));
}

// The target is a class (one part) or a port (two parts); anything else is
// refused without creating a level. An explicitly named port is taken only
// while it is not configured.
TEST_F(ConfigPortTest, AddTargetsAClassOrAPortOnly)
{
    Start(Level("KZ", Port("WQTPRT001", "USB", "dev1")));
    auto config = Config();
    const struct {
        std::string document;
        uint32_t result;
        std::string path;
    } cases[] = {
        {Settings(StringProperty("PortType", "USB") + StringProperty("PortName", "a")), PHR_INVALID_CONFIGURATION, ""},
        {DeviceSettings("/", "USB", "b"), PHR_INVALID_CONFIGURATION, ""},
        {DeviceSettings("KZ/MyPrinter", "USB", "c"), PHR_SUCCESS, "KZ/MyPrinter"},
        {DeviceSettings("/KZ//Spare/", "NET", "d"), PHR_SUCCESS, "KZ/Spare"},
        {DeviceSettings("KZ/MyPrinter", "NET", "e"), PHR_INVALID_CONFIGURATION, "KZ/MyPrinter"},
        {DeviceSettings("KZ/WQTPRT001", "USB", "f"), PHR_INVALID_CONFIGURATION, "KZ/WQTPRT001"},
        {DeviceSettings("KZ/MyPrinter/Deep", "USB", "g"), PHR_INVALID_CONFIGURATION, "KZ/MyPrinter/Deep"},
        {DeviceSettings("JX", "USB", "h"), PHR_SUCCESS, "JX/WQTPRT002"},
        {"<xmlroot><property id=\"ConfigurationPath\"", PHR_INVALID_CONFIGURATION, ""},
    };
    for (const auto& c : cases) {
        std::string path = "unset";
        EXPECT_EQ(Add(*config, c.document, &path), c.result) << c.document;
        EXPECT_EQ(path, c.path) << c.document;
    }
    EXPECT_EQ(config->Ioctl(PH_CONFIG_ADD_PORT, Bytes()), PHR_INVALID_PARAMETER);

    EXPECT_EQ(StoredChildren(""), (std::vector<std::string>{"KZ", "JX"}));
    EXPECT_EQ(StoredChildren("KZ"), (std::vector<std::string>{"WQTPRT001", "MyPrinter", "Spare"}));
    EXPECT_TRUE(StoredChildren("KZ/MyPrinter").empty());
    EXPECT_EQ(StoredProperties("KZ/MyPrinter"), (Properties{{"PortType", "USB"}, {"PortName", "c"}}));
    EXPECT_EQ(StoredProperties("KZ/WQTPRT001"), (Properties{{"PortType", "USB"}, {"PortName", "dev1"}}));
}

// A device already configured under another class keeps its port there and
// gets the new settings, under that port's configuration lock.
TEST_F(ConfigPortTest, AddReplacesTheDeviceInAnotherClassUnlessLocked)
{
    Start(Level("WY", Port("WQTPRT001", "USB", "dev1", NumberProperty("Old", 1))));
    auto config = Config();  // handle 1
    std::string path;
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "USB", "dev1", NumberProperty("New", 2)), &path), PHR_SUCCESS);
    EXPECT_EQ(path, "WY/WQTPRT001");
    EXPECT_EQ(StoredProperties("WY/WQTPRT001"), (Properties{{"PortType", "USB"}, {"PortName", "dev1"}, {"New", "2"}}));
    EXPECT_FALSE(LevelStored("KZ"));
    // The port's stack was opened for the change, locked, told, and closed.
    std::vector<std::string> calls;
    for (const std::string& line : trace.Matching("FakeUsb"))
        if (line.find(" Init") == std::string::npos)
            calls.push_back(line);
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "FakeUsb Open 2 WY/WQTPRT001", "FakeUsb Ioctl 2 50010005 ", "FakeUsb Ioctl 2 50070010 ",
                         "FakeUsb Ioctl 2 40010001 02000000", "FakeUsb Close 2",
                         "FakeUsb Ioctl 1 60070003 " + Announced("WY/WQTPRT001")}));

    // A client holding the port's lock: refused, nothing changes.
    auto holder = OpenLocal("WY/WQTPRT001", true);
    const std::string before = PropertiesFile();
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "USB", "dev1", NumberProperty("New", 3)), &path), PHR_PERMISSION_ERROR);
    EXPECT_EQ(path, "WY/WQTPRT001");
    EXPECT_EQ(PropertiesFile(), before);

    // Open without the lock: the change goes through and reaches its stack.
    ASSERT_EQ(holder->Unlock(), PHR_SUCCESS);
    trace.Clear();
    EXPECT_EQ(Add(*config, DeviceSettings("WY", "USB", "dev1", NumberProperty("New", 4))), PHR_INVALID_CONFIGURATION);
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "USB", "dev1", NumberProperty("New", 4))), PHR_SUCCESS);
    EXPECT_EQ(StoredProperties("WY/WQTPRT001")["New"], "4");
    EXPECT_EQ(trace.Count("FakeUsb Ioctl 2 50070010"), 1u);  // the holder's open port
}

// Deleting tells every member of the class's stack first, unless the port is
// open; a member may refuse; a freed name is given out again.
TEST_F(ConfigPortTest, DeleteTellsTheStackAndFreesTheName)
{
    Start(Level("KZ", Port("WQTPRT001", "USB", "dev1") + Port("WQTPRT002", "NET", "host2") +
                          Port("WQTPRT003", "USB", "dev3",
                               NumberProperty("Fake.FakeUsb.Result.60070004", PHR_PERMISSION_ERROR))));
    auto config = Config();  // handle 1
    EXPECT_EQ(config->Ioctl(PH_CONFIG_DELETE_PORT, Packed("KZ/WQTPRT001")), PHR_SUCCESS);
    EXPECT_FALSE(LevelStored("KZ/WQTPRT001"));
    for (const char* key : {"FakeLayer", "FakeUsb", "FakeNet"})
        EXPECT_EQ(trace.Count(std::string(key) + " Ioctl 1 60070004 " + Announced("KZ/WQTPRT001")), 1u) << key;
    std::string path;
    EXPECT_EQ(Add(*config, DeviceSettings("KZ", "USB", "dev9"), &path), PHR_SUCCESS);
    EXPECT_EQ(path, "KZ/WQTPRT001");

    // An open port is refused before any component hears of it.
    auto user = OpenLocal("KZ/WQTPRT002");
    EXPECT_EQ(config->Ioctl(PH_CONFIG_DELETE_PORT, Packed("KZ/WQTPRT002")), PHR_PERMISSION_ERROR);
    EXPECT_EQ(trace.Count("60070004 " + Announced("KZ/WQTPRT002")), 0u);
    EXPECT_EQ(StoredProperties("KZ/WQTPRT002"), (Properties{{"PortType", "NET"}, {"PortName", "host2"}}));
    ASSERT_EQ(user->Close(), PHR_SUCCESS);
    EXPECT_EQ(config->Ioctl(PH_CONFIG_DELETE_PORT, Packed("/KZ/WQTPRT002/")), PHR_SUCCESS);
    EXPECT_FALSE(LevelStored("KZ/WQTPRT002"));

    // A member that refuses ends the deletion; those after it are not asked.
    EXPECT_EQ(config->Ioctl(PH_CONFIG_DELETE_PORT, Packed("KZ/WQTPRT003")), PHR_PERMISSION_ERROR);
    EXPECT_EQ(trace.Count("FakeLayer Ioctl 1 60070004 " + Announced("KZ/WQTPRT003")), 1u);
    EXPECT_EQ(trace.Count("FakeUsb Ioctl 1 60070004 " + Announced("KZ/WQTPRT003")), 1u);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 1 60070004 " + Announced("KZ/WQTPRT003")), 0u);
    EXPECT_TRUE(LevelStored("KZ/WQTPRT003"));

    // Only configured ports are deleted; the components hear of none of these.
    const size_t told = trace.Count("60070004");
    const struct {
        Bytes input;
        uint32_t result;
    } refused[] = {
        {Packed("KZ/NOPE"), PHR_INVALID_PARAMETER},
        {Packed("KZ"), PHR_INVALID_PARAMETER},
        {Packed("KZ/WQTPRT003/PortType"), PHR_INVALID_PARAMETER},
        {Bytes{0}, PHR_INVALID_PARAMETER},
        {Bytes(), PHR_INVALID_PARAMETER},
    };
    for (const auto& r : refused)
        EXPECT_EQ(config->Ioctl(PH_CONFIG_DELETE_PORT, r.input), r.result) << ToHex(r.input);
    EXPECT_EQ(trace.Count("60070004"), told);
    EXPECT_EQ(StoredChildren("KZ"), (std::vector<std::string>{"WQTPRT003", "WQTPRT001"}));

    // Relative to a named configuration port; its lock is required.
    auto named = OpenLocal("KZ");
    EXPECT_EQ(named->Ioctl(PH_CONFIG_DELETE_PORT, Packed("WQTPRT001")), PHR_LOCK_REQUIRED);
    ASSERT_EQ(named->Lock(), PHR_SUCCESS);
    EXPECT_EQ(named->Ioctl(PH_CONFIG_DELETE_PORT | PH_WIDE_BIT, PackedWide("WQTPRT001")), PHR_SUCCESS);
    EXPECT_EQ(StoredChildren("KZ"), (std::vector<std::string>{"WQTPRT003"}));
}

// Settings of a port change only for the port's own type, and only while no
// client holds or waits for its lock; the stack is told under that lock.
TEST_F(ConfigPortTest, SetChangesAPortOfTheSameType)
{
    Start(Level("KZ", Port("WQTPRT001", "NET", "host1", NumberProperty("BaudRate", 9600))));
    auto config = Config();  // handle 1
    auto settings = [](const std::string& path, const std::string& type, uint32_t baud) {
        return Settings(StringProperty("ConfigurationPath", path) +
                        (type.empty() ? std::string() : StringProperty("PortType", type)) +
                        NumberProperty("BaudRate", baud) + StringProperty("Label", "front"));
    };
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(settings("KZ/WQTPRT001", "NET", 19200))), PHR_SUCCESS);
    EXPECT_EQ(StoredProperties("KZ/WQTPRT001"),
              (Properties{{"PortType", "NET"}, {"PortName", "host1"}, {"BaudRate", "19200"}, {"Label", "front"}}));
    std::vector<std::string> calls;
    for (const std::string& line : trace.Matching("FakeNet"))
        if (line.find(" Init") == std::string::npos)
            calls.push_back(line);
    EXPECT_EQ(calls, (std::vector<std::string>{"FakeNet Open 2 KZ/WQTPRT001", "FakeNet Ioctl 2 50010005 ",
                                               "FakeNet Ioctl 2 50070010 ", "FakeNet Ioctl 2 40010001 02000000",
                                               "FakeNet Close 2"}));

    auto holder = OpenLocal("KZ/WQTPRT001", true);
    auto unlocked = OpenLocal("");
    const std::string before = PropertiesFile();
    const struct {
        CRawClient* client;
        Bytes input;
        uint32_t result;
    } refused[] = {
        {config.get(), Packed(settings("KZ/WQTPRT001", "USB", 1)), PHR_INVALID_CONFIGURATION},
        {config.get(), Packed(settings("KZ/WQTPRT001", "", 1)), PHR_INVALID_CONFIGURATION},
        {config.get(), Packed(settings("KZ/NOPE", "NET", 1)), PHR_INVALID_CONFIGURATION},
        {config.get(), Packed(settings("KZ", "NET", 1)), PHR_INVALID_CONFIGURATION},
        {config.get(), Packed(settings("KZ/WQTPRT001/Deep", "NET", 1)), PHR_INVALID_CONFIGURATION},
        {config.get(), Bytes(), PHR_INVALID_PARAMETER},
        {config.get(), Packed(settings("KZ/WQTPRT001", "NET", 1)), PHR_PERMISSION_ERROR},
        {unlocked.get(), Packed(settings("KZ/WQTPRT001", "NET", 1)), PHR_LOCK_REQUIRED},
    };
    for (const auto& r : refused)
        EXPECT_EQ(r.client->Ioctl(PH_CONFIG_SET, r.input), r.result) << ToHex(r.input);
    EXPECT_EQ(PropertiesFile(), before);

    // Through a named configuration port the path is relative to its name.
    ASSERT_EQ(holder->Close(), PHR_SUCCESS);
    auto named = OpenLocal("KZ", true);
    EXPECT_EQ(named->Ioctl(PH_CONFIG_SET | PH_WIDE_BIT, PackedWide(settings("WQTPRT001", "NET", 4800))), PHR_SUCCESS);
    EXPECT_EQ(StoredProperties("KZ/WQTPRT001")["BaudRate"], "4800");
    EXPECT_FALSE(LevelStored("WQTPRT001"));
}

// A change the port's stack refuses, in each of the ways a change reaches a
// stack, is answered with the refusal and not kept: the port's stored
// settings are put back as they were.
TEST_F(ConfigPortTest, ChangeTheStackRefusesIsNotKept)
{
    const std::string refuse = NumberProperty("Fake.FakeNet.Result.50070010", PHR_INVALID_PARAMETER);
    Start(Level("KZ", Port("WQTPRT001", "NET", "host1", NumberProperty("BaudRate", 9600) + refuse)) +
          Level("WY", Port("WQTPRT001", "USB", "dev1", NumberProperty("Old", 1))));
    const Properties kz = StoredProperties("KZ/WQTPRT001");
    const Properties wy = StoredProperties("WY/WQTPRT001");
    auto config = Config();
    const std::string set = Settings(StringProperty("ConfigurationPath", "KZ/WQTPRT001") +
                                     StringProperty("PortType", "NET") + NumberProperty("BaudRate", 19200) +
                                     StringProperty("Label", "front"));
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(set)), PHR_INVALID_PARAMETER);
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("KZ/WQTPRT001/BaudRate"), Word(4800)})),
              PHR_INVALID_PARAMETER);
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET_STRING_PROPERTY, Concat({Packed("KZ/WQTPRT001/Label"), Packed("x")})),
              PHR_INVALID_PARAMETER);
    EXPECT_EQ(config->Ioctl(PH_CONFIG_DELETE_PROPERTY, Packed("KZ/WQTPRT001/BaudRate")), PHR_INVALID_PARAMETER);
    {
        // A client changing its own port's settings.
        auto user = OpenLocal("KZ/WQTPRT001", true);
        EXPECT_EQ(user->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("BaudRate"), Word(1200)})),
                  PHR_INVALID_PARAMETER);
        Bytes output;
        EXPECT_EQ(user->Ioctl(PH_CONFIG_GET_NUMBER_PROPERTY, Packed("BaudRate"), &output), PHR_SUCCESS);
        EXPECT_EQ(WordAt(output, 0), 9600u);
        // Closed and answered before the changes below, which its lock on
        // the open port would refuse.
        EXPECT_EQ(user->Close(), PHR_SUCCESS);
    }
    EXPECT_EQ(StoredProperties("KZ/WQTPRT001"), kz);
    EXPECT_EQ(trace.Count("FakeNet Ioctl 2 50070010"), 5u);  // told every time

    // An add whose settings the device's port in another class refuses.
    std::string path;
    EXPECT_EQ(Add(*config,
                  DeviceSettings("KZ", "USB", "dev1",
                                 NumberProperty("Fake.FakeUsb.Result.50070010", PHR_UNEXPECTED_SYSTEM_ERROR)),
                  &path),
              PHR_UNEXPECTED_SYSTEM_ERROR);
    EXPECT_EQ(path, "WY/WQTPRT001");
    EXPECT_EQ(StoredProperties("WY/WQTPRT001"), wy);
    EXPECT_FALSE(LevelStored("KZ/WQTPRT002"));

    // Once the stack takes changes again, they are kept.
    EXPECT_EQ(config->Ioctl(PH_CONFIG_DELETE_PROPERTY, Packed("KZ/WQTPRT001/Fake.FakeNet.Result.50070010")),
              PHR_SUCCESS);
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(set)), PHR_SUCCESS);
    EXPECT_EQ(StoredProperties("KZ/WQTPRT001"),
              (Properties{{"PortType", "NET"}, {"PortName", "host1"}, {"BaudRate", "19200"}, {"Label", "front"}}));
}

// The service's own settings set through the root configuration port take
// effect at once: the TCP listener moves.
TEST_F(ConfigPortTest, ServiceSettingsReachTheServers)
{
    Start("");
    auto config = Config();
    const uint16_t oldPort = tcpPort;
    const uint16_t newPort = CDaemonHarness::FreeTcpPort();
    EXPECT_EQ(config->Ioctl(PH_CONFIG_SET, Packed(Settings(NumberProperty("TCP_COMMUNICATION_PORT", newPort)))),
              PHR_SUCCESS);
    EXPECT_EQ(StoredProperties("")["TCP_COMMUNICATION_PORT"], std::to_string(newPort));
    EXPECT_EQ(StoredProperties("").count("ConfigurationPath"), 0u);

    ASSERT_NE(Tcp(newPort), nullptr);
    EXPECT_EQ(CRawClient::ConnectTcp(oldPort), nullptr);
}

// Adds from two connections at once (on two configuration ports) never
// choose one name twice, so no port replaces another. A few rounds, since
// the requests race.
TEST_F(ConfigPortTest, ConcurrentAddsGetDistinctNames)
{
    Start("");
    auto a = OpenLocal("", true);
    auto b = OpenLocal("KZ", true);
    constexpr int kRounds = 3;
    constexpr int kEach = 12;
    std::set<std::string> names;
    size_t added = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Each client's requests leave in one write, so their threads start
        // together.
        std::vector<std::pair<CRawClient*, uint64_t>> sent;
        for (CRawClient* client : {a.get(), b.get()}) {
            Bytes burst;
            for (int i = 0; i < kEach; ++i) {
                const uint64_t tag = client->NextTag();
                const std::string device = "dev" + std::to_string(added++);
                const Bytes packet = CRawClient::Packet(
                    6, tag, Concat({Word(PH_CONFIG_ADD_PORT), Packed(DeviceSettings("KZ", "USB", device))}));
                burst.insert(burst.end(), packet.begin(), packet.end());
                sent.emplace_back(client, tag);
            }
            ASSERT_TRUE(client->SendRaw(burst));
        }
        for (const auto& request : sent) {
            RawReply reply;
            ASSERT_TRUE(request.first->WaitReply(request.second, &reply, 10000));
            EXPECT_EQ(reply.result, PHR_SUCCESS);
            names.insert(PackedText(reply.extra));
        }
        ASSERT_EQ(names.size(), added) << "round " << round;
        ASSERT_EQ(StoredChildren("KZ").size(), added) << "round " << round;
    }
}

// Over TCP the configuration stays readable but cannot be changed.
TEST_F(ConfigPortTest, TcpClientsCannotChangeTheConfiguration)
{
    Start(Level("KZ", Port("WQTPRT001", "USB", "dev1")));
    auto remote = Tcp(tcpPort);
    ASSERT_NE(remote, nullptr);
    remote->KeepAlive(300);
    ASSERT_EQ(remote->Open(""), PHR_SUCCESS);

    const std::string before = PropertiesFile();
    EXPECT_EQ(Add(*remote, DeviceSettings("KZ", "USB", "dev2")), PHR_INVALID_PARAMETER);
    EXPECT_EQ(remote->Ioctl(PH_CONFIG_DELETE_PORT, Packed("KZ/WQTPRT001")), PHR_INVALID_PARAMETER);
    EXPECT_EQ(remote->Ioctl(PH_CONFIG_SET, Packed(Settings(StringProperty("ConfigurationPath", "KZ/WQTPRT001") +
                                                           StringProperty("PortType", "USB") +
                                                           NumberProperty("BaudRate", 1)))),
              PHR_INVALID_PARAMETER);
    EXPECT_EQ(remote->Ioctl(PH_CONFIG_SET, Packed(Settings(NumberProperty("TCP_KEEPALIVE_TIMEOUT", 1)))),
              PHR_INVALID_PARAMETER);
    EXPECT_EQ(PropertiesFile(), before);
    EXPECT_EQ(trace.Count("60070003"), 0u);
    EXPECT_EQ(trace.Count("60070004"), 0u);

    Bytes output;
    EXPECT_EQ(remote->Ioctl(PH_CONFIG_ENUM_PORTS, Packed("KZ"), &output), PHR_SUCCESS);
    EXPECT_EQ(Strings(output), (std::vector<std::string>{"WQTPRT001"}));
    EXPECT_EQ(remote->Ioctl(PH_CONFIG_GET_PROPERTIES, Packed("KZ/WQTPRT001"), &output), PHR_SUCCESS);
    EXPECT_NE(PackedText(output).find("dev1"), std::string::npos);
    EXPECT_EQ(remote->Ioctl(PH_CONFIG_GET_UI, Bytes{0}, &output), PHR_SUCCESS);
}

// A TCP client cannot take the lock of a configuration port, which it could
// use for nothing: the local administrator's changes and plug-and-play adds
// go on as if it were not there. Ports keep their lock over TCP.
TEST_F(ConfigPortTest, TcpClientsCannotLockConfigurationPorts)
{
    Start(Level("KZ", Port("WQTPRT001", "USB", "dev1")));
    std::vector<std::unique_ptr<CRawClient>> remotes;
    for (const char* name : {"", "KZ", "WY"}) {
        auto remote = Tcp(tcpPort);
        ASSERT_NE(remote, nullptr);
        remote->KeepAlive(300);
        ASSERT_EQ(remote->Open(name), PHR_SUCCESS) << name;
        EXPECT_EQ(remote->Lock(), PHR_INVALID_PARAMETER) << name;
        remotes.push_back(std::move(remote));
    }

    auto admin = OpenLocal("");
    ASSERT_EQ(admin->Lock(), PHR_SUCCESS);
    std::string path;
    EXPECT_EQ(Add(*admin, DeviceSettings("KZ", "USB", "dev2"), &path), PHR_SUCCESS);
    EXPECT_EQ(path, "KZ/WQTPRT002");
    ASSERT_EQ(admin->Unlock(), PHR_SUCCESS);
    auto device = OpenLocal("KZ/WQTPRT001");
    EXPECT_EQ(MakePort(*device, "KZ", DeviceSettings("KZ", "USB", "dev3")), 1u);
    EXPECT_EQ(StoredChildren("KZ"), (std::vector<std::string>{"WQTPRT001", "WQTPRT002", "WQTPRT003"}));

    auto port = Tcp(tcpPort);
    ASSERT_NE(port, nullptr);
    port->KeepAlive(300);
    ASSERT_EQ(port->Open("KZ/WQTPRT001"), PHR_SUCCESS);
    EXPECT_EQ(port->Lock(), PHR_SUCCESS);
}
