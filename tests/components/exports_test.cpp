// The exports every component offers: the service table copy, the
// initialisation of each place in the stack, and Install/Remove, with a
// transport's stack entries and a layer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <string>
#include <vector>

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

} // namespace
