// The exports every component offers: the service table copy, the
// initialisation of each place in the stack, and Install/Remove, with a
// transport's stack entries and a layer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "LayerExports.h"
#include "Paths.h"
#include "PropertyHandler.h"
#include "TransportExports.h"

namespace {

// A complete service table whose entries answer 1 and remember nothing.
_PORTHANDLERPROPERTY FullService()
{
    _PORTHANDLERPROPERTY s{};
    s.GetChildren = [](std::string, std::list<std::string>&) { return 1; };
    s.GetData = [](std::string, CData&) { return 1; };
    s.GetNumber = [](std::string, uint32_t* v) {
        *v = 7;
        return 1;
    };
    s.GetString = [](std::string, std::string*) { return 1; };
    s.Remove = [](std::string) { return 1; };
    s.SetData = [](std::string, CData) { return 1; };
    s.SetNumber = [](std::string, uint32_t) { return 1; };
    s.SetString = [](std::string, std::string) { return 1; };
    s.MakePort = [](std::string, std::string) { return 1; };
    return s;
}

struct Layer {
    explicit Layer(void*) {}
    uint32_t Open(std::string) { return 0; }
    uint32_t Close(uint32_t lower) { return lower; }
    uint32_t Write(CData, uint32_t*) { return PHR_NOT_SUPPORTED; }
    uint32_t Ioctl(uint32_t, CData, CData*) { return PHR_NOT_SUPPORTED; }
    void Event(uint32_t, CData) {}
};

struct Transport : CComponentInterface {
    explicit Transport(std::string port) : CComponentInterface(std::move(port)) {}
    uint32_t Open(void*, std::string) override { return 0; }
    uint32_t Close(void*, uint32_t) override { return 0; }
    uint32_t Write(void*, CData, uint32_t*) override { return 0; }
    uint32_t Ioctl(void*, uint32_t, CData, CData*) override { return 0; }
    int Event(void*, uint32_t, CData) override { return 0; }
    static inline int s_initialize = 1;
    static int Initialize() { return s_initialize; }
    static void Cleanup() {}
    static uint32_t Ioctl(uint32_t, CData, CData*) { return PHR_NOT_SUPPORTED; }
};

TEST(ComponentExports, ServiceTableAndEntriesByPlace)
{
    using namespace ComponentFramework;
    _PORTHANDLERPROPERTY service = FullService();
    _PORTHANDLERCOMPONENT out{};
    ASSERT_EQ((CConnectionManager<Transport, true>::InitializePortHandlerComponent(&service, &out)), 1);
    EXPECT_NE(out.Open, nullptr);
    EXPECT_NE(out.Ioctl, nullptr);
    EXPECT_EQ(out.Event, nullptr);
    uint32_t value = 0;
    EXPECT_TRUE(GetNumber("KZ/P/BaudRate", &value));
    EXPECT_EQ(value, 7u);
    Transport::s_initialize = 0;
    EXPECT_EQ((CConnectionManager<Transport, true>::InitializePortHandlerComponent(&service, &out)), 0);
    Transport::s_initialize = 1;

    ASSERT_EQ((CConnectionManager<Layer, false>::InitializePortHandlerComponent(&service, &out)), 1);
    EXPECT_NE(out.Event, nullptr);
    EXPECT_NE(out.Write, nullptr);
    // An incomplete table: refused, and a layer forgets the copy it had.
    service.MakePort = nullptr;
    EXPECT_EQ((CConnectionManager<Layer, false>::InitializePortHandlerComponent(&service, &out)), 0);
    EXPECT_FALSE(GetNumber("KZ/P/BaudRate", &value));
}

TEST(ComponentExports, VersionSkipsNullPointers)
{
    const ComponentFramework::ComponentDescription d = {"libtest.so", {2, 0, 11, 3}, "Test", nullptr};
    int32_t v[4] = {-1, -1, -1, -1};
    ComponentFramework::GetComponentVersion(d, &v[0], nullptr, &v[2], &v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{2, -1, 11, 3}));
}

std::list<std::string> Children(const std::string& path)
{
    CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
    std::list<std::string> names;
    configuration.Enum(path, names);
    return names;
}

// Four layers, each listing the keys that stay below it, above two
// transports.
const char* const kPackagerLower[] = {"Parser", "Identity", "Reply", "Usb", "Serial", nullptr};
const char* const kParserLower[] = {"Identity", "Reply", "Usb", "Serial", nullptr};
const char* const kIdentityLower[] = {"Reply", "Usb", "Serial", nullptr};
const char* const kReplyLower[] = {"Usb", "Serial", nullptr};
const LayerFramework::LayerDescription kLayers[] = {
    {{"packager.so", {1, 0, 0, 0}, "Packager", "Packager Register Configuration Fail"}, kPackagerLower},
    {{"parser.so", {1, 0, 0, 0}, "Parser", "Parser Register Configuration Fail"}, kParserLower},
    {{"identity.so", {1, 0, 0, 0}, "Identity", "Identity Register Configuration Fail"}, kIdentityLower},
    {{"reply.so", {1, 0, 0, 0}, "Reply", "Reply Register Configuration Fail"}, kReplyLower},
};
const char* const kUsbClasses[] = {"KZ", nullptr};
const char* const kSerialClasses[] = {"KZ", "WY", nullptr};
const TransportFramework::TransportDescription kUsb = {{"usb.so", {1, 0, 0, 0}, "Usb", nullptr}, kUsbClasses, "USB"};
const TransportFramework::TransportDescription kSerial = {
    {"serial.so", {1, 0, 0, 0}, "Serial", nullptr}, kSerialClasses, "COM"};
// A transport whose Install and Remove stop at their first failure.
const TransportFramework::TransportDescription kNet = {
    {"net.so", {1, 0, 0, 0}, "Net", "Net Register Configuration Fail"}, kUsbClasses, "NET", true};

TEST(ComponentExports, LayersInstalledInAnyOrderStackByTheirLists)
{
    std::vector<int> order = {0, 1, 2, 3};
    int orders = 0;
    do {
        std::remove(VeltraPaths::ConfigurationFile().c_str());
        ASSERT_EQ(TransportFramework::InstallTransport(kUsb, "/opt/usb.so"), 1);
        for (int i : order)
            ASSERT_EQ(LayerFramework::InstallLayer(kLayers[i], "/opt/layer.so"), 1);
        ASSERT_EQ(TransportFramework::InstallTransport(kSerial, "/opt/serial.so"), 1);
        EXPECT_EQ(Children("/stack//KZ"),
                  (std::list<std::string>{"Packager", "Parser", "Identity", "Reply", "Usb", "Serial"}))
            << orders;
        ++orders;
    } while (std::next_permutation(order.begin(), order.end()));

    // A layer installed again stays in its place; removed, it leaves the
    // others as they stand.
    ASSERT_EQ(LayerFramework::InstallLayer(kLayers[1], "/opt/other.so"), 1);
    EXPECT_EQ(Children("/stack//KZ"),
              (std::list<std::string>{"Packager", "Parser", "Identity", "Reply", "Usb", "Serial"}));
    EXPECT_EQ(LayerFramework::RemoveLayer(kLayers[1]), 1);
    EXPECT_EQ(Children("/stack//KZ"), (std::list<std::string>{"Packager", "Identity", "Reply", "Usb", "Serial"}));
    EXPECT_EQ(Children("/stack//WY"), (std::list<std::string>{"Serial"}));
    EXPECT_EQ(LayerFramework::InstallLayer(kLayers[1], nullptr), 0);

    // The transport's entries select it by port type under each class.
    CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
    std::string value;
    ASSERT_TRUE(configuration.Get("/stack//WY/Serial/requiredValue", &value));
    EXPECT_EQ(value, "COM");
    ASSERT_TRUE(configuration.Get("/components/Parser/filename", &value) == false);
    EXPECT_EQ(TransportFramework::RemoveTransport(kSerial), 1);
    EXPECT_EQ(Children("/stack//WY"), std::list<std::string>{});
}


// Install and Remove of one component, with one of its stack entries.
struct Entries {
    const char* what;
    std::function<int()> install;
    std::function<int()> remove;
    const char* level;  // where its stack entry is ...
    const char* key;    // ... and its name
};

const Entries kEntries[] = {
    {"transport attempting every step", [] { return TransportFramework::InstallTransport(kSerial, "/opt/s.so"); },
     [] { return TransportFramework::RemoveTransport(kSerial); }, "/stack//WY", "Serial"},
    {"transport stopping at the first failure", [] { return TransportFramework::InstallTransport(kNet, "/opt/n.so"); },
     [] { return TransportFramework::RemoveTransport(kNet); }, "/stack//KZ", "Net"},
    {"layer", [] { return LayerFramework::InstallLayer(kLayers[0], "/opt/l.so"); },
     [] { return LayerFramework::RemoveLayer(kLayers[0]); }, "/stack//KZ", "Packager"},
};

bool HasChild(const std::string& level, const std::string& key)
{
    const std::list<std::string> children = Children(level);
    return std::find(children.begin(), children.end(), key) != children.end();
}

// A configuration file that lost a component's entry but kept its stack
// entry: Remove fails; a component that stops at its first failure (as a
// layer's Remove does) leaves the stack entry, the others take it out.
TEST(ComponentExports, RemoveWithTheComponentEntryGone)
{
    const bool kept[] = {false, true, true};
    for (size_t i = 0; i < std::size(kEntries); ++i) {
        const Entries& c = kEntries[i];
        SCOPED_TRACE(c.what);
        std::remove(VeltraPaths::ConfigurationFile().c_str());
        ASSERT_EQ(c.install(), 1);
        {
            CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
            ASSERT_TRUE(configuration.Delete(std::string("/components/") + c.key));
        }
        EXPECT_EQ(c.remove(), 0);
        EXPECT_EQ(HasChild(c.level, c.key), kept[i]);
        // With both entries in place, Remove takes both.
        ASSERT_EQ(c.install(), 1);
        EXPECT_EQ(c.remove(), 1);
        EXPECT_FALSE(HasChild(c.level, c.key));
        EXPECT_FALSE(HasChild("/components", c.key));
    }
}

// Install over that file when the kept stack entry holds a property of
// another type, so that writing it fails: a transport that stops at the
// first failure writes nothing after it and fails; one that attempts every
// step removed the stale entry first and succeeds.
TEST(ComponentExports, InstallStopsAtTheFirstFailedWriteWhereItsRuleSaysSo)
{
    struct Case {
        const Entries& entries;
        int result;
        const char* requiredValue;  // afterwards
    } cases[] = {
        {kEntries[0], 1, "COM"},
        {kEntries[1], 0, "OLD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entries.what);
        std::remove(VeltraPaths::ConfigurationFile().c_str());
        const std::string entry = std::string(c.entries.level) + "/" + c.entries.key;
        ComponentFramework::MakeParentDirectories(VeltraPaths::ConfigurationFile());
        {
            CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
            ASSERT_TRUE(configuration.Set(entry + "/requiredName", 1u));
            ASSERT_TRUE(configuration.Set(entry + "/requiredValue", std::string("OLD")));
        }
        EXPECT_EQ(c.entries.install(), c.result);
        CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
        std::string value;
        EXPECT_TRUE(configuration.Get(entry + "/requiredValue", &value));
        EXPECT_EQ(value, c.requiredValue);
    }
}

// The transport plug-ins as the installer finds them: the Ethernet
// transport keeps its stack entry when its component entry is gone, the
// serial transport takes its entries out.
TEST(ComponentExports, PluginsRemoveByTheirRules)
{
    struct Case {
        const char* library;
        const char* key;
        bool kept;
    } cases[] = {
        {ETHERNET_PLUGIN, "KZEthernet", true},
        {SERIAL_PLUGIN, "KZSerial", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        std::remove(VeltraPaths::ConfigurationFile().c_str());
        ASSERT_EQ(testsupport::RunProgram({VELTRA_INSTALL, c.library}, {}, nullptr), 0);
        ASSERT_TRUE(HasChild("/stack//KZ", c.key));
        {
            CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
            ASSERT_TRUE(configuration.Delete(std::string("/components/") + c.key));
        }
        EXPECT_EQ(testsupport::RunProgram({VELTRA_INSTALL, "--remove", c.library}, {}, nullptr), 1);
        EXPECT_EQ(HasChild("/stack//KZ", c.key), c.kept);
    }
}

} // namespace
