// The fragments from which the serial transport builds its component-UI
// documents. Each "%s" is a placeholder filled in order (Substitute).
#pragma once

#include <string>

namespace KZSerial {

extern const char* const AddNew_xml;           // settings of a new port: the port type choice
extern const char* const NewAndAvailable_xml;  // standalone part, linked part
extern const char* const AddNewAvailable_xml;  // device options, settings, configuration path
extern const char* const AvailablePort_xml;    // device name three times
extern const char* const AddNewExisting_xml;   // linked port options
extern const char* const ExistingPort_xml;     // path of the new port, then device name five times
extern const char* const ConfigureExisting_xml;  // port name three times, settings, path
extern const std::string Settings_xml;
extern const std::string SettingsJX_xml;  // baud rates a JX device supports

} // namespace KZSerial
