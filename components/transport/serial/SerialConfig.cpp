/*
 * Decides which serial ports can be added or configured, and builds the XML that the configuration
 * UI shows for them. GetConfigUI takes a path: a class/port yields the configure document, and a
 * class alone yields an add document made from the lists of GetConfigurablePortLists. Those lists
 * come from two sources, the stored port entries and the kernel's serial driver file, which
 * EnumPort and GetPortum read line by line. ConfigAddPort later completes the properties of the
 * port that was chosen. A printer and a display on one line are stored under the same port name in
 * different classes, and the pairing logic rests on that.
 */
#include "SerialConfig.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <set>
#include <vector>

#include "DeviceType.h"
#include "DocumentText.h"
#include "Log.h"
#include "PHString.h"
#include "PortName.h"
#include "PropertyCallbacks.h"
#include "PropertyMatch.h"
#include "SerialDocuments.h"

using namespace TransportFramework;

namespace KZSerial {

namespace {

// Tests only whether the entry exists; the value read is dropped.
bool HasString(const std::string& path)
{
    std::string value;
    return GetString(path, &value);
}

// A port without a PortType entry does not count as a serial port.
bool IsCom(const std::string& cls, const std::string& port)
{
    std::string type;
    return GetString(cls + "/" + port + "/PortType", &type) && type == "COM";
}

// The first device name found under the given classes for port.
bool DeviceNameOf(const std::string& port, const std::vector<const char*>& classes, std::string* name)
{
    // The order of the classes is the order of preference, since the first one holding a PortName
    // wins.
    for (const char* cls : classes)
        if (GetString(std::string(cls) + "/" + port + "/PortName", name))
            return true;
    return false;
}

// A display on a JX printer's line gets the JX settings too, because both devices share one baud
// rate.
const std::string& SettingsFor(uint32_t type)
{
    return (type == POS_DEVICE_JX || type == POS_DEVICE_WY_ON_JX) ? SettingsJX_xml : Settings_xml;
}

} // namespace

uint32_t DefaultBaud(uint32_t type)
{
    return (type == POS_DEVICE_JX || type == POS_DEVICE_WY_ON_JX) ? 9600 : 38400;
}

// With XON/XOFF, a stored "ON - OFFLINE - OFF" is kept and gives true, while anything else becomes
// "ON - OFFLINE" and gives false. With hardware flow control the value becomes "ON - OFF/OFFLINE",
// so a port switched to hardware and back starts again with two states. The property is written
// only when it differs.
bool MatchPowerValues(const std::string& port, uint32_t type, bool xonxoff)
{
    const std::string value = MatchStringProperty(port, type, "/PowerValues");
    if (xonxoff) {
        if (value == "ON - OFFLINE - OFF")
            return true;
        if (value != "ON - OFFLINE")
            SetMatchedString(port, type, "/PowerValues", "ON - OFFLINE");
    } else if (value != "ON - OFF/OFFLINE") {
        SetMatchedString(port, type, "/PowerValues", "ON - OFF/OFFLINE");
    }
    return false;
}

int DeviceTypeOf(const std::string& deviceClass, const std::string& port)
{
    if (deviceClass == "KZ")
        return POS_DEVICE_KZ;
    if (deviceClass == "JX")
        return POS_DEVICE_JX;
    if (deviceClass != "WY")
        return -1;
    // The printer's entry under the same port name decides the display's type; KZ is looked up
    // first and wins if both classes have one.
    if (HasString("KZ/" + port + "/PortName"))
        return POS_DEVICE_WY_ON_KZ;
    if (HasString("JX/" + port + "/PortName"))
        return POS_DEVICE_WY_ON_JX;
    return POS_DEVICE_WY;
}

bool ConfigAddPort(CData in, uint32_t code, std::string* path)
{
    *path = CPHString::ExtractString(in, code);
    // The path has already been handed to the caller at this point, even if the checks below fail.
    const CPortName name = CPortName::FromPath(*path);
    if (!name.IsPort())
        return false;
    const int t = DeviceTypeOf(name.Class(), name.Port());
    if (t < 0)
        return false;
    const uint32_t type = static_cast<uint32_t>(t);
    const std::string& port = name.Port();
    // These calls are made for their effect on the stored properties, so the values they return
    // are not used. The last argument of MatchProperty is the default for a port that has none.
    MatchStringProperty(port, type, "/PortType");
    MatchStringProperty(port, type, "/PortName");
    MatchProperty(port, type, "/BaudRate", DefaultBaud(type));
    MatchProperty(port, type, "/ByteSize", 8);
    MatchProperty(port, type, "/StopBits", 0);
    MatchProperty(port, type, "/Parity", 0);
    MatchProperty(port, type, "/Timeout", 100);
    // FlowControl 1 is XON/XOFF and 2, the default, is hardware. The power values depend on it, so
    // they are matched last.
    MatchPowerValues(port, type, MatchProperty(port, type, "/FlowControl", 2) == 1);
    return true;
}

namespace {

// The configure document of an existing port.
bool ConfigureDocument(const std::string& cls, const std::string& port, std::string* document)
{
    std::string portName;
    // The name must be stored under the port's own class; a partner's entry is not enough to
    // configure it.
    if (!GetString(cls + "/" + port + "/PortName", &portName))
        return false;
    const int t = DeviceTypeOf(cls, port);
    if (t < 0)
        return false;
    const uint32_t type = static_cast<uint32_t>(t);
    MatchProperty(port, type, "/BaudRate", DefaultBaud(type));
    MatchProperty(port, type, "/StopBits", 0);
    MatchProperty(port, type, "/Parity", 0);
    MatchProperty(port, type, "/FlowControl", 2);
    MatchProperty(port, type, "/Timeout", 100);
    // Names are escaped before they go into the document, but the settings fragment is markup
    // itself and goes in as it is.
    const std::string name = XmlEscape(portName);
    *document = Substitute(ConfigureExisting_xml, {name, name, name, SettingsFor(type), XmlEscape(cls + "/" + port)});
    return true;
}

// The add document of a class: free devices as standalone ports, and ports of
// the partner classes that a new port of this class can share a line with.
bool AddDocument(const std::string& cls, std::string* document)
{
    std::list<std::string> kz, wy, jx, freeDevices;
    GetConfigurablePortLists(kz, wy, jx, freeDevices);

    // The classes in which a linkable port's device name is looked up: those of the possible
    // partners, not the class being added.
    std::vector<const char*> lookups;
    std::list<std::string> linkable;
    if (cls == "KZ") {
        lookups = {"WY"};
        linkable = wy;
    } else if (cls == "JX") {
        lookups = {"WY"};
        // A JX device runs at 9600 or 19200 only, so a display can share its line only at one of
        // these rates. A display at 38400, or with no stored rate, is not offered.
        for (const std::string& p : wy) {
            uint32_t baud = 0;
            if (GetNumber("WY/" + p + "/BaudRate", &baud) && (baud == 9600 || baud == 19200))
                linkable.push_back(p);
        }
    } else if (cls == "WY") {
        lookups = {"KZ", "JX"};
        std::merge(kz.begin(), kz.end(), jx.begin(), jx.end(), std::back_inserter(linkable));
    } else {
        return false;
    }
    const std::string prefix = cls + "/";
    const std::string& settings = cls == "JX" ? SettingsJX_xml : Settings_xml;

    std::string standalone;
    if (!freeDevices.empty()) {
        std::string options;
        for (const std::string& device : freeDevices) {
            const std::string d = XmlEscape(device);
            options += Substitute(AvailablePort_xml, {d, d, d});
        }
        standalone = Substitute(AddNewAvailable_xml, {options, settings, XmlEscape(prefix)});
    }

    std::string linked;
    std::string options;
    // A linked port takes its partner's port name under the new class: adding a KZ printer to the
    // display WY/p1 offers the path KZ/p1. A port whose device name cannot be found is left out.
    for (const std::string& p : linkable) {
        std::string device;
        if (!DeviceNameOf(p, lookups, &device))
            continue;
        const std::string d = XmlEscape(device);
        options += Substitute(ExistingPort_xml, {XmlEscape(prefix + p), d, d, d, d, d});
    }
    if (!options.empty())
        linked = Substitute(AddNewExisting_xml, {options});

    // With neither a free device nor a linkable port there is nothing to choose, and the request
    // fails instead of giving an empty document.
    if (standalone.empty() && linked.empty())
        return false;
    // The choice between standalone and linked is shown only when both exist; otherwise the one
    // part stands directly in the document.
    std::string body;
    if (!standalone.empty() && !linked.empty())
        body = Substitute(NewAndAvailable_xml, {standalone, linked});
    else
        body = standalone.empty() ? linked : standalone;
    *document = Substitute(AddNew_xml, {body});
    return true;
}

} // namespace

bool GetConfigUI(CData in, uint32_t code, CData* out)
{
    if (out == nullptr)
        return false;
    // The path ends at its first zero byte or at the end of the payload.
    const char* bytes = reinterpret_cast<const char*>(in.GetBuffer());
    // A payload without a buffer becomes an empty path. The string is built from the full length
    // first, so the search for the zero byte cannot run past the payload.
    std::string path = bytes ? std::string(bytes, in.GetLength()) : std::string();
    path = path.substr(0, path.find('\0'));
    const CPortName name = CPortName::FromPath(path);
    std::string document;
    bool ok = false;
    if (name.IsPort())
        ok = ConfigureDocument(name.Class(), name.Port(), &document);
    else if (name.Depth() == 1)
        ok = AddDocument(name.Class(), &document);
    if (!ok)
        return false;
    *out = CPHString::PackString(document, code);
    return true;
}

// Collects the printers first, then goes through the displays and strikes out the printers that
// already have one. Device names met on the way are kept in a set, and what the driver reports
// beyond that set is free.
void GetConfigurablePortLists(std::list<std::string>& kz, std::list<std::string>& wy,
                              std::list<std::string>& jx, std::list<std::string>& freeDevices)
{
    kz.clear();
    wy.clear();
    jx.clear();
    freeDevices.clear();
    std::set<std::string> used;
    std::list<std::string> children;

    // Printers, named by their own entry or their display's.
    auto printers = [&](const char* cls, std::list<std::string>& ports) {
        GetChildren(cls, children);
        for (const std::string& p : children) {
            std::string name;
            // A printer entry without a device name of its own borrows the one of the display with
            // the same port name.
            if (IsCom(cls, p) && DeviceNameOf(p, {cls, "WY"}, &name)) {
                ports.push_back(p);
                used.insert(name);
            }
        }
    };
    printers("KZ", kz);
    printers("JX", jx);
    GetChildren("WY", children);
    for (const std::string& p : children) {
        if (!IsCom("WY", p))
            continue;
        // A display whose port name is also a printer's makes a complete pair, so neither is
        // offered. Its device is already in the used set, put there with the printer.
        auto inKz = std::find(kz.begin(), kz.end(), p);
        if (inKz != kz.end()) {
            kz.erase(inKz);
            continue;
        }
        auto inJx = std::find(jx.begin(), jx.end(), p);
        if (inJx != jx.end()) {
            jx.erase(inJx);
            continue;
        }
        std::string name;
        if (DeviceNameOf(p, {"WY", "KZ", "JX"}, &name)) {
            wy.push_back(p);
            used.insert(name);
        }
    }
    // The line count serves as the upper bound of the indexes to try; EnumPort rejects an index
    // for which the file shows no UART.
    const int lines = GetPortum();
    for (int i = 0; i < lines; ++i) {
        std::string device;
        if (EnumPort(static_cast<uint32_t>(i), &device) && used.count(device) == 0)
            freeDevices.push_back(device);
    }
    kz.sort();
    wy.sort();
    freeDevices.sort();
}

// Reads one byte at a time, so the descriptor stands right after the line end and the next call
// loses nothing to buffering.
bool read_next_line_from_file(int fd, std::string* line)
{
    if (fd == -1) {
        LogMsg(2, "-- read_line_from_file got invalid parameter fd %d", fd);
        return false;
    }
    line->clear();
    for (int i = 0; i < 1024; ++i) {
        char c;
        ssize_t n;
        // A signal may interrupt the read before it has a byte; that is not the end of the file.
        do {
            n = read(fd, &c, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1)
            return false;
        if (c == '\n' || c == '\r')
            return true;
        *line += c;
    }
    return false;
}

// Finds the device by comparing whole names. A line "1: uart:16550A port:..." gives the digits
// before its first colon, "1", and so "/dev/ttyS1", which matches index 1 but not index 10.
bool EnumPort(uint32_t index, std::string* out)
{
    const int fd = open(kSerialDriverFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char expected[32];
    std::snprintf(expected, sizeof(expected), "/dev/ttyS%u", index);
    bool found = false;
    std::string line;
    while (!found && read_next_line_from_file(fd, &line)) {
        std::transform(line.begin(), line.end(), line.begin(),
                       [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        // Upper case makes the test independent of how the driver spells it. Lines without a UART,
        // such as the heading, and those with an unknown one name no usable device.
        if (line.find("UNKNOWN") != std::string::npos || line.find("UART") == std::string::npos)
            continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // Walks back from the colon over the digits; a line with none there has no index and is
        // skipped.
        size_t begin = colon;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>(line[begin - 1])))
            --begin;
        if (begin == colon)
            continue;
        if ("/dev/ttyS" + line.substr(begin, colon - begin) == expected) {
            *out = expected;
            found = true;
        }
    }
    close(fd);
    return found;
}

// Counts the lines that have an end, the heading included, so the result is not the number of
// devices.
int GetPortum()
{
    const int fd = open(kSerialDriverFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int count = 0;
    std::string line;
    while (read_next_line_from_file(fd, &line))
        ++count;
    close(fd);
    return count;
}

} // namespace KZSerial
