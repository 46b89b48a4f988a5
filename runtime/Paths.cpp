/*
 * Joins the value of VELTRA_ROOT, read afresh from the environment on every call, to fixed
 * absolute paths, so a changed variable takes effect at the next call.
 */
#include "Paths.h"

#include <cstdlib>

namespace VeltraPaths {

std::string Root()
{
    const char* root = std::getenv("VELTRA_ROOT");
    std::string r = root ? root : "";
    // Every trailing slash goes, since the path joined on brings its own: "/srv/t//" gives
    // "/srv/t", and "/" becomes empty, which leaves the system paths unprefixed.
    while (!r.empty() && r.back() == '/')
        r.pop_back();
    return r;
}

// Plain concatenation: without a leading slash in systemPath its first part would fuse with the
// root's last.
std::string Resolve(const std::string& systemPath)
{
    return Root() + systemPath;
}

std::string ConfigDirectory() { return Resolve("/etc/norva/veltra/"); }
std::string DataDirectory() { return Resolve("/var/norva/veltra/"); }
std::string ConfigurationFile() { return Resolve("/etc/norva/veltra/veltra.configuration"); }
std::string PropertiesFile() { return Resolve("/var/norva/veltra/veltra.properties"); }
std::string DaemonSocket() { return Resolve("/var/norva/veltra/veltrad.socket"); }
std::string DaemonLockFile() { return Resolve("/var/norva/veltra/veltrad.lock"); }
std::string LogSocket() { return Resolve("/var/norva/veltra/veltralogd.socket"); }
std::string LogDaemonLockFile() { return Resolve("/var/norva/veltra/veltralogd.lock"); }
std::string LogSettingsFile() { return Resolve("/var/norva/veltra/veltra.logsettings"); }
std::string ClientLibraryDirectory() { return Resolve("/opt/norva/veltra/"); }
std::string ClientLibrary() { return Resolve("/opt/norva/veltra/libVeltra.so"); }
std::string ConfigToolRunLog() { return Resolve("/tmp/NRPortConfig_run.log"); }

} // namespace VeltraPaths
