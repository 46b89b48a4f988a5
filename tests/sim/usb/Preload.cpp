// Running under the umockdev preload.
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "UsbSim.h"

namespace sim::usb {

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";
constexpr const char* kMarker = "VELTRA_USB_SIM_REEXEC";

struct Loaded {
    bool preload = false;
    std::string runtimes;  // sanitizer runtimes, which must be loaded first
};

// Returning 0 keeps dl_iterate_phdr going over the remaining objects; the main program comes with
// an empty name and is skipped.
int Visit(dl_phdr_info* info, size_t, void* data)
{
    auto* loaded = static_cast<Loaded*>(data);
    const char* name = info->dlpi_name;
    if (name == nullptr || *name == 0)
        return 0;
    if (std::strstr(name, "libumockdev-preload") != nullptr)
        loaded->preload = true;
    if (std::strstr(name, "/libasan.so") != nullptr || std::strstr(name, "/libtsan.so") != nullptr)
        loaded->runtimes += std::string(name) + ":";
    return 0;
}

Loaded Inspect()
{
    Loaded loaded;
    dl_iterate_phdr(Visit, &loaded);
    return loaded;
}

}  // namespace

bool PreloadActive()
{
    return Inspect().preload;
}

// Replaces the process by itself with LD_PRELOAD set, so it belongs at the start of main: work
// done before it is lost and runs again.
void EnsurePreload(int, char** argv)
{
    const Loaded loaded = Inspect();
    if (loaded.preload) {
        unsetenv(kMarker);
        return;
    }
    // The marker survives the exec. Seeing it without the library loaded means the preload failed,
    // and another try would loop for ever.
    if (std::getenv(kMarker) != nullptr) {
        std::fprintf(stderr, "USB test bed: %s did not load (is the package umockdev installed?)\n", kPreload);
        std::exit(1);
    }
    // The order is sanitizer runtimes, then umockdev, then whatever was preloaded before.
    std::string preload = loaded.runtimes + kPreload;
    const char* old = std::getenv("LD_PRELOAD");
    if (old != nullptr && *old != 0)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
#ifdef VELTRA_USB_SIM_TSAN_SUPPRESSIONS
    if (loaded.runtimes.find("libtsan") != std::string::npos) {
        const char* options = std::getenv("TSAN_OPTIONS");
        std::string all = options != nullptr ? options : "";
        all += std::string(all.empty() ? "" : ":") + "suppressions=" + VELTRA_USB_SIM_TSAN_SUPPRESSIONS;
        setenv("TSAN_OPTIONS", all.c_str(), 1);
    }
#endif
    setenv(kMarker, "1", 1);
    execv("/proc/self/exe", argv);
    // Reached only when execv fails, as it does not return otherwise.
    std::perror("USB test bed: re-executing under the preload");
    std::exit(1);
}

}  // namespace sim::usb
