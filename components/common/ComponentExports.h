// The C exports every component plug-in offers, written once for transports
// and layers.
//
// A component describes itself in a ComponentDescription and defines its C
// exports by calling the functions below. Where it enters the stack of the
// configuration file is the one thing that differs: a transport is selected
// by the port type under each class it serves, a layer is placed above the
// components that must stay below it. Each framework passes that rule as a
// StackEntries.
#pragma once

#include <sys/stat.h>
#include <cstdint>
#include <string>

#include "ConnectionManager.h"
#include "Log.h"
#include "Paths.h"
#include "PropertyCallbacks.h"
#include "PropertyHandler.h"

// Marks a C export of a plug-in built with hidden visibility.
#define VELTRA_COMPONENT_EXPORT extern "C" __attribute__((visibility("default")))

namespace ComponentFramework {

struct ComponentDescription {
    const char* fileName;         // logged in the version banner, e.g. "veltrakzserial.so"
    int version[4];
    const char* key;              // configuration key, e.g. "KZSerial"
    const char* registerFailure;  // logged when Install fails; null logs nothing
};

// The component's entries under "/stack/", in the configuration file given.
// Remove deletes them after the component entry, whose deletion succeeded
// when componentRemoved, and answers the result of the whole removal;
// Install writes them and answers whether every write succeeded.
struct StackEntries {
    virtual ~StackEntries() = default;
    virtual bool Remove(CPropertyHandler& configuration, const ComponentDescription& d,
                        bool componentRemoved) const = 0;
    virtual bool Install(CPropertyHandler& configuration, const ComponentDescription& d) const = 0;
};

// The version banner, "<file name padded to 24> : a, b, c, d".
inline void LogVersion(const ComponentDescription& d)
{
    LogMsg(NRVLOG_LEVEL_VERSION, "%-24s : %d, %d, %d, %d", d.fileName, d.version[0], d.version[1],
           d.version[2], d.version[3]);
}

// GetVersion: the four numbers, null pointers skipped.
inline void GetComponentVersion(const ComponentDescription& d, int32_t* a, int32_t* b, int32_t* c, int32_t* e)
{
    int32_t* out[4] = {a, b, c, e};
    for (int i = 0; i < 4; ++i)
        if (out[i] != nullptr)
            *out[i] = d.version[i];
}

// InitializePortHandlerComponent: the banner, then the connection manager's
// initialisation.
template <class CM>
int InitializeComponent(const ComponentDescription& d, _PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
{
    LogVersion(d);
    return CM::InitializePortHandlerComponent(service, out);
}

// Creates every missing directory of an absolute path's parent.
inline void MakeParentDirectories(const std::string& file)
{
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
        mkdir(file.substr(0, slash).c_str(), 0755);
}

// Remove: deletes the component's entry and its stack entries from the
// configuration file; 1 when the stack rule says the removal succeeded.
inline int RemoveComponent(const ComponentDescription& d, const StackEntries& stack)
{
    try {
        CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
        const bool removed = configuration.Delete(std::string("/components/") + d.key);
        return stack.Remove(configuration, d, removed) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Install: removes the component's entries, then writes its component entry
// (the library path) and its stack entries; 1 when every write succeeded,
// else the failure is logged.
inline int InstallComponent(const ComponentDescription& d, const StackEntries& stack, const char* libraryPath)
{
    if (libraryPath == nullptr)
        return 0;
    bool ok = false;
    try {
        RemoveComponent(d, stack);
        const std::string file = VeltraPaths::ConfigurationFile();
        MakeParentDirectories(file);
        CPropertyHandler configuration(file.c_str());
        ok = configuration.Set(std::string("/components/") + d.key + "/filename", std::string(libraryPath));
        ok = stack.Install(configuration, d) && ok;
    } catch (...) {
        ok = false;
    }
    if (!ok && d.registerFailure != nullptr)
        LogMsg(NRVLOG_LEVEL_ERROR, "%s", d.registerFailure);
    return ok ? 1 : 0;
}

} // namespace ComponentFramework
