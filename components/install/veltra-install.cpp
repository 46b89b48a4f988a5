// veltra-install: enters components into the configuration file, or takes
// them out, through each component's own Install and Remove entry points.
//
//     veltra-install [--remove] <component library>...
//
// The configuration file is /etc/norva/veltra/veltra.configuration, below
// VELTRA_ROOT when that is set. Library paths are stored absolute. The exit
// status is 0 when every component succeeded.
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "PortHandler.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: veltra-install [--remove] <component library>...\n");
    return 2;
}

// One component; true on success.
bool Apply(const char* library, bool remove)
{
    char absolute[PATH_MAX];
    if (realpath(library, absolute) == nullptr) {
        std::fprintf(stderr, "%s: not found\n", library);
        return false;
    }
    void* handle = dlopen(absolute, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        std::fprintf(stderr, "%s: %s\n", absolute, dlerror());
        return false;
    }
    auto install = reinterpret_cast<PHInstallFunc>(dlsym(handle, PH_EXPORT_INSTALL));
    auto removeEntries = reinterpret_cast<PHRemoveComponentFunc>(dlsym(handle, PH_EXPORT_REMOVE));
    auto version = reinterpret_cast<PHGetVersionFunc>(dlsym(handle, PH_EXPORT_GET_VERSION));
    bool ok = false;
    if (remove ? removeEntries == nullptr : install == nullptr) {
        std::fprintf(stderr, "%s: no %s entry point\n", absolute, remove ? PH_EXPORT_REMOVE : PH_EXPORT_INSTALL);
    } else {
        ok = (remove ? removeEntries() : install(absolute)) != 0;
        int32_t v[4] = {0, 0, 0, 0};
        if (version != nullptr)
            version(&v[0], &v[1], &v[2], &v[3]);
        std::printf("%s %s (%d, %d, %d, %d): %s\n", remove ? "removed" : "installed", absolute, v[0], v[1], v[2], v[3],
                    ok ? "ok" : "FAILED");
    }
    dlclose(handle);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    bool remove = false;
    int first = 1;
    if (argc > 1 && std::strcmp(argv[1], "--remove") == 0) {
        remove = true;
        first = 2;
    }
    if (first >= argc)
        return Usage();
    bool ok = true;
    for (int i = first; i < argc; ++i)
        ok = Apply(argv[i], remove) && ok;
    return ok ? 0 : 1;
}
