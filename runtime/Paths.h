// Every absolute path of the system, in one place.
//
// When the environment variable VELTRA_ROOT is set (non-empty), it prefixes
// every path returned here; unset, the paths are exactly the system's own.
// Device nodes (/dev/..., /proc/...) are never prefixed and never come from
// here.
#pragma once

#include <string>

namespace VeltraPaths {

// The value of VELTRA_ROOT without a trailing slash, or empty.
std::string Root();

// The root followed by an absolute system path.
std::string Resolve(const std::string& systemPath);

std::string ConfigDirectory();      // /etc/norva/veltra/
std::string DataDirectory();        // /var/norva/veltra/
std::string ConfigurationFile();    // /etc/norva/veltra/veltra.configuration
std::string PropertiesFile();       // /var/norva/veltra/veltra.properties
std::string DaemonSocket();         // /var/norva/veltra/veltrad.socket
std::string DaemonLockFile();       // /var/norva/veltra/veltrad.lock
std::string LogSocket();            // /var/norva/veltra/veltralogd.socket
std::string LogDaemonLockFile();    // /var/norva/veltra/veltralogd.lock
std::string LogSettingsFile();      // /var/norva/veltra/veltra.logsettings
std::string ClientLibraryDirectory();  // /opt/norva/veltra/
std::string ClientLibrary();        // /opt/norva/veltra/libVeltra.so
std::string ConfigToolRunLog();     // /tmp/NRPortConfig_run.log

} // namespace VeltraPaths
