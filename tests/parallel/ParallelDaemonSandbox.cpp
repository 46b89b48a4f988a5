/*
 * Readies a daemon harness that has not been started yet to run on two simulated parallel ports:
 * plain files become the device nodes, a state file is created, and the environment names both the
 * library and that file. Each step that can fail returns early with the reason in why, before the
 * harness environment has been touched.
 */
#include "ParallelDaemonSandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "ParportSim.h"
#include "SerialSandbox.h"

bool ParallelDaemonSandbox(CDaemonHarness& harness, const std::string& preload, std::string* why)
{
    const std::string scratch = harness.Root() + "/scratch";
    if (mkdir(scratch.c_str(), 0755) != 0 && errno != EEXIST) {
        *why = "mkdir " + scratch + ": " + strerror(errno);
        return false;
    }
    std::map<std::string, std::string> names;
    for (const char* name : {"parport0", "parport1"}) {
        const std::string node = scratch + "/" + name + ".node";
        // An empty file is all the node needs, so the descriptor is closed at once.
        const int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd < 0) {
            *why = "create " + node + ": " + strerror(errno);
            return false;
        }
        close(fd);
        names[name] = node;
    }
    if (!SerialSandbox::InstallDevices(names, scratch, why))
        return false;
    const std::string state = harness.Root() + "/parport-state";
    if (!ParportSim::Create(state)) {
        *why = "cannot create the simulated ports' state " + state;
        return false;
    }
    harness.SetEnv("LD_PRELOAD", preload);
    harness.SetEnv(ParportSim::kStateVariable, state);
    // The preloaded library comes before a sanitizer's runtime.
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Appended last, so it overrides an earlier setting of the same option.
    harness.SetEnv("ASAN_OPTIONS", std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0");
    return true;
}
