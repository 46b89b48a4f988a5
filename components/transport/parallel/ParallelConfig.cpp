/*
 * Answers configuration requests with XML documents and finds the parallel devices still free to
 * configure. GetConfigUI chooses the document by the path: a class gets the add document, whose
 * options come from EnumAvailPort, and other paths get the configure document built from the
 * stored PortName. EnumAvailPort walks the devices through EnumPort and leaves out those
 * GetConfiguredPorts reports. Nothing is cached, so each request reads the stored configuration
 * and, for the add document, the device directory again.
 */
#include "ParallelConfig.h"

#include <dirent.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "DocumentText.h"
#include "Log.h"
#include "PHString.h"
#include "Paths.h"
#include "Platform.h"
#include "PortName.h"
#include "PropertyCallbacks.h"

using namespace ComponentFramework;
using namespace TransportFramework;

namespace KZParallel {

namespace {

// Options, then the configuration path.
const char* const ParallelAddConfig_xml = R"(<?xml version="1.0"?>
<xmlroot>
  <ui language="en" label="Configure Port Settings"/>
  <ui language="ja" label="ポート設定"/>
  <choice id="PortType" type="string">
    <ui language="en" label="Port Type" tooltip="Communications Type"/>
    <ui language="ja" label="ポート種別" tooltip="通信方式"/>
    <option value="LPT">
      <ui language="en" label="LPT" tooltip="Parallel Port"/>
      <ui language="ja" label="LPT" tooltip="パラレルポート"/>
      <choice id="PortName" type="string">
        <ui language="en" label="Port Name" tooltip="Parallel Port Name"/>
        <ui language="ja" label="ポート名" tooltip="パラレルポート名"/>
%s      </choice>
      <property id="ConfigurationPath" type="string" value="%s"/>
    </option>
  </choice>
</xmlroot>
)";

// The device name three times, then the configuration path.
const char* const ParallelModConfig_xml = R"(<?xml version="1.0"?>
<xmlroot>
  <ui language="en" label="Configure Parallel Port %s"/>
  <ui language="ja" label="パラレルポート%s設定"/>
  <property id="PortType" type="string" value="LPT"/>
  <property id="PortName" type="string" value="%s"/>
  <property id="ConfigurationPath" type="string" value="%s"/>
</xmlroot>
)";

// Takes the device name twice, as value and as label. The result is inserted into the add document
// as markup, so the name must be escaped before it goes in here.
const char* const Option_xml = "        <option value=\"%s\">\n          <ui label=\"%s\"/>\n        </option>\n";

} // namespace

void LoadModule()
{
    const std::string modprobe = VeltraPaths::Resolve(kModprobe);
    const int status = Platform::ProgramCalls().Run({modprobe, "ppdev"});
    // A failure goes no further than the log; a caller notices it when the device still cannot be
    // opened, as in the reconnect of CParallelPort, which tries its open again after this call.
    if (status < 0)
        LogMsg(2, "-- %s ppdev could not be run (%d): %s", modprobe.c_str(), errno, std::strerror(errno));
    else if (status != 0)
        LogMsg(2, "-- %s ppdev ended with %d", modprobe.c_str(), status);
}

std::string PathText(CData in, uint32_t code)
{
    const std::string text = CPHString::ExtractString(in, code);
    // A terminator counted in the payload's length would stay in the string and make "KZ" differ
    // from the class name compared later. Without a zero, find returns npos and substr keeps the
    // whole text.
    return text.substr(0, text.find('\0'));
}

bool GetConfigUI(CData in, uint32_t code, CData* out)
{
    if (out == nullptr)
        return false;
    const CPortName name = CPortName::FromPath(PathText(in, code));
    std::string document;
    // "KZ" leads to the add document and "KZ/name" to the configure document. A single name other
    // than KZ or JX also takes the second branch, where the lookup of its PortName decides.
    if (name.Depth() == 1 && (name.Class() == "KZ" || name.Class() == "JX")) {
        std::string options;
        EnumAvailPort(options);
        // The options are also empty when the configured ports could not be read.
        if (options.empty()) {
            *out = CPHString::PackString(std::string(), code);
            return false;
        }
        // The options are already markup with escaped names; escaping them again would turn their
        // tags into plain text.
        document = Substitute(ParallelAddConfig_xml, {options, XmlEscape(name.Name())});
    } else {
        std::string device;
        // Without a stored PortName the answer is false and `out` is left as it was.
        if (!GetString(name.Name() + "/PortName", &device))
            return false;
        const std::string d = XmlEscape(device);
        document = Substitute(ParallelModConfig_xml, {d, d, d, XmlEscape(name.Name())});
    }
    *out = CPHString::PackString(document, code);
    return true;
}

void EnumAvailPort(std::string& options)
{
    std::list<std::string> configured;
    // If the used devices are unknown, none is offered, rather than one that may already be
    // configured.
    if (!GetConfiguredPorts(configured))
        return;
    std::string device;
    // The walk ends at the first number without a device: with parport0 and parport2 present, just
    // parport0 is looked at. With parport0 and parport1 present and "/dev/parport0" configured,
    // the one option is "/dev/parport1".
    for (int n = 0; EnumPort(n, &device); ++n) {
        bool used = false;
        for (const std::string& c : configured)
            used = used || c == device;
        if (!used) {
            const std::string d = XmlEscape(device);
            options += Substitute(Option_xml, {d, d});
        }
    }
}

bool GetConfiguredPorts(std::list<std::string>& names)
{
    names.clear();
    std::list<std::string> classes;
    if (!GetChildren("", classes))
        return false;
    // Ports of all classes are gathered, so a device configured under one class is not offered
    // under another. A device listed twice makes no difference to the search in EnumAvailPort.
    for (const std::string& c : classes) {
        std::list<std::string> ports;
        GetChildren(c, ports);
        for (const std::string& p : ports) {
            std::string type, device;
            // Both values must be present: a port lacking its type or device name is passed over,
            // and PortName is read just for type "LPT".
            if (GetString(c + "/" + p + "/PortType", &type) && type == "LPT" &&
                GetString(c + "/" + p + "/PortName", &device))
                names.push_back(device);
        }
    }
    return true;
}

bool EnumPort(int index, std::string* out)
{
    // Looking the name up in the directory leaves the device itself unopened. A directory that
    // cannot be opened counts as no device, which also ends the caller's walk.
    DIR* dir = opendir(kDeviceDirectory);
    if (dir == nullptr)
        return false;
    const std::string wanted = kDevicePrefix + std::to_string(index);
    bool found = false;
    while (!found) {
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || name.find("parport") == std::string::npos)
            continue;
        // The whole path must match: for index 1, "parport10" passes the substring test above but
        // is rejected here.
        if (kDeviceDirectory + name == wanted) {
            *out = wanted;
            found = true;
        }
    }
    closedir(dir);
    return found;
}

} // namespace KZParallel
