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

// The writes (or deletions) of one Install (or Remove), in their order: each
// step runs unless an earlier one failed and the component stops at the
// first failure; the result holds only when every step that ran succeeded.
class WriteSteps {
public:
    explicit WriteSteps(bool stopAtFailure) : m_stop(stopAtFailure) {}
    template <class Step>
    void Run(Step step)
    {
        if (m_ok || !m_stop)
            m_ok = step() && m_ok;
    }
    bool Ok() const { return m_ok; }

private:
    bool m_stop;
    bool m_ok = true;
};

// The component's entries under "/stack/", in the configuration file given,
// and whether its Remove and its Install stop at their first failure.
struct StackEntries {
    StackEntries(bool removeStops, bool installStops) : removeStops(removeStops), installStops(installStops) {}
    virtual ~StackEntries() = default;
    // The steps that delete and that write the entries, after the component
    // entry's own.
    virtual void Remove(CPropertyHandler& configuration, const ComponentDescription& d, WriteSteps& steps) const = 0;
    virtual void Install(CPropertyHandler& configuration, const ComponentDescription& d, WriteSteps& steps) const = 0;

    const bool removeStops;
    const bool installStops;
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

// Remove: deletes the component's entry, then its stack entries, from the
// configuration file; 1 when every deletion succeeded.
inline int RemoveComponent(const ComponentDescription& d, const StackEntries& stack)
{
    try {
        CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
        WriteSteps steps(stack.removeStops);
        steps.Run([&] { return configuration.Delete(std::string("/components/") + d.key); });
        stack.Remove(configuration, d, steps);
        return steps.Ok() ? 1 : 0;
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
        WriteSteps steps(stack.installStops);
        steps.Run([&] {
            return configuration.Set(std::string("/components/") + d.key + "/filename", std::string(libraryPath));
        });
        stack.Install(configuration, d, steps);
        ok = steps.Ok();
    } catch (...) {
        ok = false;
    }
    if (!ok && d.registerFailure != nullptr)
        LogMsg(NRVLOG_LEVEL_ERROR, "%s", d.registerFailure);
    return ok ? 1 : 0;
}

} // namespace ComponentFramework
