// Configuration of serial ports: the add and configure documents, completion
// of a new port's properties, and the serial devices the machine offers.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "Data.h"

namespace KZSerial {

// The device file that lists the machine's serial lines.
constexpr const char* kSerialDriverFile = "/proc/tty/driver/serial";

// Device type of a handle opening CLASS/port, or -1 for a class the transport
// does not serve. A display is typed by the printer configured on its line.
int DeviceTypeOf(const std::string& deviceClass, const std::string& port);

// The baud rate of a port that has none: a JX printer's line runs slower.
uint32_t DefaultBaud(uint32_t type);

// Brings the PowerValues of a port of that type, and of its partner, in line
// with its flow control: XON/XOFF tells ON from OFFLINE (and OFF too once
// the device has shown modem lines), hardware flow control ON from
// OFF/OFFLINE. True when the port keeps three states.
bool MatchPowerValues(const std::string& port, uint32_t type, bool xonxoff);

// PH_CONFIG_ADD_PORT: completes the properties of the port named by the
// packed path in `in` (width by the code).
bool ConfigAddPort(CData in, uint32_t code, std::string* path);

// PH_CONFIG_GET_COMPONENT_UI: `in` holds a class (add document) or a
// class/port (configure document).
bool GetConfigUI(CData in, uint32_t code, CData* out);

// Ports with no partner on their line yet, by class, and the serial devices
// no port uses.
void GetConfigurablePortLists(std::list<std::string>& kz, std::list<std::string>& wy,
                              std::list<std::string>& jx, std::list<std::string>& freeDevices);

// The device name of serial line `index` when the driver reports a UART for
// it.
bool EnumPort(uint32_t index, std::string* out);
// Lines of the driver file (0 when it cannot be read).
int GetPortum();
// The next line of fd (without its end); false at the end of the file, on a
// read error, or after 1024 bytes without a line end.
bool read_next_line_from_file(int fd, std::string* line);

} // namespace KZSerial
