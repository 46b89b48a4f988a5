// The exports every transport plug-in offers, written once for all of them.
//
// A transport describes itself in a TransportDescription and defines the C
// exports by calling the functions below with its component class.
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

namespace TransportFramework {

struct TransportDescription {
    const char* fileName;         // logged in the version banner, e.g. "veltrakzserial.so"
    int version[4];
    const char* key;              // configuration key, e.g. "KZSerial"
    const char* const* classes;   // device classes served, null-terminated
    const char* portType;         // value of /PortType that selects the transport
    const char* registerFailure;  // logged when Install fails; null logs nothing
};

inline void LogVersion(const TransportDescription& d)
{
    LogMsg(NRVLOG_LEVEL_VERSION, "%-24s : %d, %d, %d, %d", d.fileName, d.version[0], d.version[1],
           d.version[2], d.version[3]);
}

inline void GetTransportVersion(const TransportDescription& d, int32_t* a, int32_t* b, int32_t* c,
                                int32_t* e)
{
    int32_t* out[4] = {a, b, c, e};
    for (int i = 0; i < 4; ++i)
        if (out[i] != nullptr)
            *out[i] = d.version[i];
}

// Fills the daemon's table with the four entries (Event stays null) once the
// property callbacks are in place; the result of T::Initialize. A transport's
// own preparation, when given, runs right after the version banner.
template <class T>
int InitializeTransport(const TransportDescription& d, _PORTHANDLERPROPERTY* service,
                        _PORTHANDLERCOMPONENT* out, void (*prepare)() = nullptr)
{
    LogVersion(d);
    if (prepare != nullptr)
        prepare();
    if (out == nullptr || !InitializeServicePropertyCallbacks(service))
        return 0;
    using CM = CConnectionManager<T, true>;
    out->Open = &CM::ExternalOpen;
    out->Close = &CM::ExternalClose;
    out->Write = &CM::ExternalWrite;
    out->Ioctl = &CM::ExternalIoctl;
    out->Event = nullptr;
    return T::Initialize() ? 1 : 0;
}

template <class T>
void UnloadTransport()
{
    CConnectionManager<T, true>::UnloadAll();
    T::Cleanup();
}

// Creates every missing directory of an absolute path's parent.
inline void MakeParentDirectories(const std::string& file)
{
    for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
        mkdir(file.substr(0, slash).c_str(), 0755);
}

// Deletes the transport's entries from the configuration file; 1 when every
// deletion succeeded (each one is attempted).
inline int RemoveTransport(const TransportDescription& d)
{
    try {
        CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
        bool ok = configuration.Delete(std::string("/components/") + d.key);
        for (const char* const* c = d.classes; *c != nullptr; ++c)
            ok = configuration.Delete(std::string("/stack//") + *c + "/" + d.key) && ok;
        return ok ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// Removes the transport's entries, then writes its component entry and one
// stack entry per device class that selects it by port type.
inline int InstallTransport(const TransportDescription& d, const char* libraryPath)
{
    if (libraryPath == nullptr)
        return 0;
    bool ok = false;
    try {
        RemoveTransport(d);
        const std::string file = VeltraPaths::ConfigurationFile();
        MakeParentDirectories(file);
        CPropertyHandler configuration(file.c_str());
        ok = configuration.Set(std::string("/components/") + d.key + "/filename", std::string(libraryPath));
        for (const char* const* c = d.classes; *c != nullptr; ++c) {
            const std::string base = std::string("/stack//") + *c + "/" + d.key;
            ok = configuration.Set(base + "/requiredName", std::string("/PortType")) && ok;
            ok = configuration.Set(base + "/requiredValue", std::string(d.portType)) && ok;
        }
    } catch (...) {
        ok = false;
    }
    if (!ok && d.registerFailure != nullptr)
        LogMsg(NRVLOG_LEVEL_ERROR, "%s", d.registerFailure);
    return ok ? 1 : 0;
}

} // namespace TransportFramework
