// Serial device names for tests, inside a private mount namespace only.
//
// The transport insists on "/dev/ttyS..." device names and reads the list of
// serial lines from "/proc/tty/driver/serial". A test that needs those enters
// a private mount namespace (root only) and there replaces /dev by a small
// tmpfs holding the basic nodes and the names it asks for, each bound to a
// pty slave, and binds a fixture over the driver file. Nothing of it is seen
// outside the calling process (and the processes it starts afterwards); the
// machine's own serial devices are not present inside at all.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace SerialSandbox {

// Moves the calling thread into a private mount namespace (call it before the
// process starts other threads). False with the reason when that is not
// possible (not root, no namespaces).
bool EnterPrivateMounts(std::string* why);

// Replaces /dev: names (e.g. "ttyS7") map to the device each is bound to (a
// pty slave). scratch is an empty directory the call may use.
bool InstallDevices(const std::map<std::string, std::string>& names, const std::string& scratch,
                    std::string* why);

// Places content over /proc/tty/driver/serial.
bool InstallDriverFile(const std::string& content, const std::string& scratch, std::string* why);

// Takes back what InstallDevices and InstallDriverFile placed (the namespace
// stays private), so that a process can set up the next test afresh.
void Leave();

// A driver file with one header line and lines 0 .. count-1, those in uarts
// describing a UART, the others unknown ones.
std::string DriverFile(uint32_t count, const std::set<uint32_t>& uarts);

} // namespace SerialSandbox
