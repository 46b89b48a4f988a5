// The fake plug-in component used by the daemon's tests and by the tests of
// everything that talks to the daemon. One source is built as several
// plug-ins: a layer (libFakeLayer.so, key FakeLayer) and transports
// (libFakeUsb.so, libFakeNet.so; keys FakeUsb, FakeNet).
//
// Every entry call is appended as one line to the file named by the
// environment variable VELTRA_FAKE_TRACE:
//   "<key> Init" | "<key> Unload"
//   "<key> Open <handle> <name>" | "<key> Close <handle>"
//   "<key> Write <handle> <hex>" | "<key> Ioctl <handle> <code %08x> <hex>"
//   "<key> Event <handle> <code %08x> <hex>"
// Hex is lower case, two digits a byte, without separators.
//
// Answers come from the port's properties, read at call time:
//   <port>/Fake.<key>.OpenResult          number: result of Open
//   <port>/Fake.<key>.WriteResult         number: result of Write
//   <port>/Fake.<key>.Result.<code %08x>  number: result of that ioctl
//                                         (code without the wide bit)
//   <port>/Fake.<key>.Output.<code %08x>  number: 4-byte output of it
// A layer passes what it does not answer to the component below; a
// transport answers 0 and echoes the input as output.
//
// Configuration requests that come with a handle that is not one of its
// ports (the daemon's configuration port) are answered for the component as
// a whole:
//   PH_CONFIG_GET_COMPONENT_UI  a settings document (FakeDocument below);
//                               top-level number Fake.<key>.UI: 0 or missing
//                               answers 0, 1 answers PHR_NOT_SUPPORTED with
//                               the document, 2 PHR_NOT_SUPPORTED without it
//   PH_CONFIG_ADD_PORT          0
//   PH_CONFIG_DELETE_PORT       <path>/Fake.<key>.Result.60070004, else 0
// Anything else with such a handle answers PHR_NOT_SUPPORTED.
#pragma once

#include <cstdint>
#include <string>

// Test ioctls, answered by transports.
// Input u32 code then payload: the transport raises that event upward from a
// thread of its own and answers when it was delivered.
constexpr uint32_t FAKE_IOCTL_RAISE = 0x4006FF01u;
// Input u32 milliseconds: the call sleeps that long, then answers 0.
constexpr uint32_t FAKE_IOCTL_SLEEP = 0x4006FF02u;
// Input: configuration port name, 0, settings document, 0. The transport
// calls MakePort from a thread of its own; output u32 its result.
constexpr uint32_t FAKE_IOCTL_MAKEPORT = 0x4006FF03u;

// The settings document a fake component describes for a path. Every
// component: a property "Fake.<key>.Path" holding the path, a choice
// "PortType" and a range "Fake.Timeout". The layer (no port type): a root
// caption in "en", PortType default "USB" without options, Fake.Timeout
// default 10, min 1, max 100. A transport: a root caption in "ja", PortType
// default its type with one option of that value holding a value "PortName",
// Fake.Timeout default 20, min 0, max 200.
inline std::string FakeDocument(const std::string& key, const std::string& portType, const std::string& path)
{
    std::string text = "<?xml version=\"1.0\"?>\n<xmlroot>";
    if (portType.empty()) {
        text += "<ui language=\"en\" label=\"" + key + "\"/>";
        text += "<property id=\"Fake." + key + ".Path\" type=\"string\" value=\"" + path + "\"/>";
        text += "<choice id=\"PortType\" type=\"string\" default=\"USB\"><ui language=\"en\" label=\"Port type\"/>"
                "</choice>";
        text += "<range id=\"Fake.Timeout\" type=\"number\" default=\"10\" min=\"1\" max=\"100\">"
                "<ui language=\"en\" label=\"Timeout\"/></range>";
    } else {
        text += "<ui language=\"ja\" label=\"" + key + "\"/>";
        text += "<property id=\"Fake." + key + ".Path\" type=\"string\" value=\"" + path + "\"/>";
        text += "<choice id=\"PortType\" type=\"string\" default=\"" + portType +
                "\"><ui language=\"en\" label=\"Port type\"/><option value=\"" + portType +
                "\"><ui language=\"en\" label=\"" + portType + " port\"/><value id=\"PortName\" type=\"string\">"
                "<ui language=\"en\" label=\"Device\"/></value></option></choice>";
        text += "<range id=\"Fake.Timeout\" type=\"number\" default=\"20\" min=\"0\" max=\"200\">"
                "<ui language=\"en\" label=\"Timeout\"/></range>";
    }
    return text + "</xmlroot>\n";
}
