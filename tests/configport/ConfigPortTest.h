// Shared fixture of the configuration port's integration tests: the real
// daemon with the fake components (class KZ: FakeLayer over FakeUsb "USB" and
// FakeNet "NET"; class WY: FakeUsb alone), properties written by the test,
// raw clients, and readers of the properties file and of packed replies.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeComponent.h"
#include "FakeTrace.h"
#include "Harness.h"
#include "PHCodes.h"
#include "RawClient.h"

// A settings document: xmlroot around the given property elements.
inline std::string Settings(const std::string& properties)
{
    return "<xmlroot>" + properties + "</xmlroot>";
}

// The add document of a device: ConfigurationPath, PortType, PortName, then
// any further properties.
inline std::string DeviceSettings(const std::string& path, const std::string& type, const std::string& device,
                                  const std::string& more = "")
{
    return Settings(StringProperty("ConfigurationPath", path) + StringProperty("PortType", type) +
                    StringProperty("PortName", device) + more);
}

// A level of the properties store as raw XML, with its properties.
inline std::string Level(const std::string& name, const std::string& content)
{
    return "<type value=\"" + name + "\">" + content + "</type>";
}

inline std::string Port(const std::string& name, const std::string& type, const std::string& device,
                        const std::string& more = "")
{
    return Level(name, StringProperty("PortType", type) + StringProperty("PortName", device) + more);
}

// Text of an 8-bit packed string or list: the strings it holds.
inline std::vector<std::string> Strings(const Bytes& packed)
{
    std::vector<std::string> strings;
    std::string current;
    for (uint8_t byte : packed) {
        if (byte == 0) {
            if (current.empty())
                break;  // the empty string ending a list
            strings.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(byte);
        }
    }
    if (!current.empty())
        strings.push_back(current);
    return strings;
}

inline std::string PackedText(const Bytes& packed)
{
    const std::vector<std::string> strings = Strings(packed);
    return strings.empty() ? std::string() : strings.front();
}

// The same for UCS-2 (units below 0x100; anything else shows as '?'). An
// odd length is a malformed reply and gives a marker string.
inline std::vector<std::string> WideStrings(const Bytes& packed)
{
    if (packed.size() % 2 != 0)
        return {"<odd length>"};
    Bytes narrow;
    for (size_t i = 0; i + 1 < packed.size(); i += 2)
        narrow.push_back(packed[i + 1] != 0 ? '?' : packed[i]);
    if (narrow.empty() || narrow.back() != 0)
        narrow.push_back(0);  // a missing terminator shows as a short list
    return Strings(narrow);
}

// Makes FakeUsb call MakePort from its own thread through an open port;
// MakePort's result, or 0xFFFF when the request failed.
inline uint32_t MakePort(CRawClient& device, const std::string& configPort, const std::string& document)
{
    Bytes output;
    if (device.Ioctl(FAKE_IOCTL_MAKEPORT, Concat({Packed(configPort), Packed(document)}), &output) != PHR_SUCCESS ||
        output.size() != 4)
        return 0xFFFF;
    return WordAt(output, 0);
}

class ConfigPortTest : public ::testing::Test {
protected:
    ConfigPortTest() : trace(harness.TracePath()) {}

    // The configuration: class KZ as the daemon's tests use it, and class WY
    // with FakeUsb alone. extraStacks: raw XML inside the level "stack".
    static std::string Configuration(const std::string& extraStacks = "")
    {
        return FakeConfiguration(Level("WY", Level("FakeUsb", StringProperty("requiredName", "/PortType") +
                                                                  StringProperty("requiredValue", "USB"))) +
                                 extraStacks);
    }

    // Starts the daemon with the TCP settings and the given raw XML below
    // them in the properties file.
    void Start(const std::string& properties, const std::string& extraStacks = "")
    {
        tcpPort = CDaemonHarness::FreeTcpPort();
        harness.WriteConfiguration(Configuration(extraStacks));
        harness.WriteProperties("<?xml version=\"1.0\"?>\n<xmlroot>" +
                                StringProperty("PH_TCP_COMMUNICATION", "Enable") +
                                NumberProperty("TCP_KEEPALIVE_TIMEOUT", 1000) +
                                NumberProperty("TCP_PING_INTERVAL", 200) +
                                NumberProperty("TCP_COMMUNICATION_PORT", tcpPort) + properties + "</xmlroot>\n");
        ASSERT_TRUE(harness.Start()) << harness.Output();
    }

    // The daemon stops in order (the harness fails the test on a report of
    // a sanitizer build in its output).
    void TearDown() override
    {
        if (harness.Pid() <= 0)
            return;
        EXPECT_EQ(harness.Stop(), 0) << harness.Output();
    }

    std::unique_ptr<CRawClient> Local()
    {
        auto client = CRawClient::ConnectLocal(harness.SocketPath());
        EXPECT_NE(client, nullptr);
        return client;
    }

    // A client of the TCP listener on port.
    static std::unique_ptr<CRawClient> Tcp(uint16_t port) { return CRawClient::ConnectTcp(port, 2000); }

    // A local client with a port (or configuration port) open, and its lock
    // when asked for.
    std::unique_ptr<CRawClient> OpenLocal(const std::string& name, bool lock = false)
    {
        auto client = Local();
        if (client) {
            EXPECT_EQ(client->Open(name), PHR_SUCCESS) << name;
            if (lock) {
                EXPECT_EQ(client->Lock(), PHR_SUCCESS) << name;
            }
        }
        return client;
    }

    // The root configuration port, locked.
    std::unique_ptr<CRawClient> Config() { return OpenLocal("", true); }

    // An add through a client; the reply's path in *path.
    static uint32_t Add(CRawClient& client, const std::string& document, std::string* path = nullptr)
    {
        Bytes output;
        const uint32_t result = client.Ioctl(PH_CONFIG_ADD_PORT, Packed(document), &output);
        if (path != nullptr)
            *path = PackedText(output);
        return result;
    }

    std::string PropertiesFile() const { return harness.ReadFile(harness.PropertiesPath()); }

    // The properties file parsed; the level named by path (null when
    // missing). Levels are "type" elements named by their "value".
    pugi::xml_node StoredLevel(pugi::xml_document& document, const std::string& path) const
    {
        const std::string text = PropertiesFile();
        if (!document.load_string(text.c_str()))
            return pugi::xml_node();
        pugi::xml_node level = document.child("xmlroot");
        size_t start = 0;
        while (level && start < path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos)
                end = path.size();
            level = level.find_child_by_attribute("type", "value", path.substr(start, end - start).c_str());
            start = end + 1;
        }
        return level;
    }

    bool LevelStored(const std::string& path) const
    {
        pugi::xml_document document;
        return bool(StoredLevel(document, path));
    }

    // The properties of a stored level: id to value.
    std::map<std::string, std::string> StoredProperties(const std::string& path) const
    {
        pugi::xml_document document;
        std::map<std::string, std::string> properties;
        for (pugi::xml_node property : StoredLevel(document, path).children("property"))
            properties[property.attribute("id").value()] = property.attribute("value").value();
        return properties;
    }

    // Names of the levels directly below a stored level.
    std::vector<std::string> StoredChildren(const std::string& path) const
    {
        pugi::xml_document document;
        std::vector<std::string> names;
        for (pugi::xml_node level : StoredLevel(document, path).children("type"))
            names.push_back(level.attribute("value").value());
        return names;
    }

    CDaemonHarness harness;
    CFakeTrace trace;
    uint16_t tcpPort = 0;
};
