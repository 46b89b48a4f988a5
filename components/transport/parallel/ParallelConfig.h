// Configuration of parallel ports: the add and configure documents, the
// parallel devices the machine offers, and loading the kernel's ppdev
// module.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "Data.h"

namespace KZParallel {

// The directory the device files are looked for in, and their name.
constexpr const char* kDeviceDirectory = "/dev/";
constexpr const char* kDevicePrefix = "/dev/parport";
// The program that loads kernel modules, a system path: a test or sandbox
// instance (VELTRA_ROOT) looks for it below its root and so never loads a
// module into the machine's kernel.
constexpr const char* kModprobe = "/sbin/modprobe";

// Runs "modprobe ppdev" and waits for it; a failure is logged.
void LoadModule();

// The text of a path payload, of the string width the code selects: up to
// its first zero, never beyond its length.
std::string PathText(CData in, uint32_t code);

// PH_CONFIG_GET_COMPONENT_UI: `in` holds a class (add document) or a
// class/port (configure document); the document is packed by the code's
// string width. A class without free devices sets `out` to the packed empty
// string and answers false.
bool GetConfigUI(CData in, uint32_t code, CData* out);
// The options of the add document: one per free device.
void EnumAvailPort(std::string& options);
// The device names of the ports configured with PortType "LPT".
bool GetConfiguredPorts(std::list<std::string>& names);
// "/dev/parport<index>" when that device is present.
bool EnumPort(int index, std::string* out);

} // namespace KZParallel
