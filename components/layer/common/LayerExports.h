// The daemon's property callbacks as the layers use them, and the C exports
// every layer component offers (initialisation, version, Install, Remove).
//
// A layer defines its exports with VELTRA_LAYER_EXPORTS(its object class).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "ConnectionManager.h"
#include "Log.h"
#include "Paths.h"
#include "PropertyHandler.h"

namespace LayerFramework {

// A copy of the daemon's nine callbacks; all null until initialisation
// succeeded. Each plug-in has its own (hidden visibility).
inline _PORTHANDLERPROPERTY s_fProperty{};

// Each accessor is true only when the callback exists and answers non-zero.
inline bool GetChildren(const std::string& path, std::list<std::string>& names)
{
    return s_fProperty.GetChildren && s_fProperty.GetChildren(path, names) != 0;
}
inline bool GetData(const std::string& path, CData& data)
{
    return s_fProperty.GetData && s_fProperty.GetData(path, data) != 0;
}
inline bool GetNumber(const std::string& path, uint32_t* value)
{
    return s_fProperty.GetNumber && s_fProperty.GetNumber(path, value) != 0;
}
inline bool GetString(const std::string& path, std::string* value)
{
    return s_fProperty.GetString && s_fProperty.GetString(path, value) != 0;
}
inline bool Remove(const std::string& path)
{
    return s_fProperty.Remove && s_fProperty.Remove(path) != 0;
}
inline bool SetData(const std::string& path, CData data)
{
    return s_fProperty.SetData && s_fProperty.SetData(path, data) != 0;
}
inline bool SetNumber(const std::string& path, uint32_t value)
{
    return s_fProperty.SetNumber && s_fProperty.SetNumber(path, value) != 0;
}
inline bool SetString(const std::string& path, const std::string& value)
{
    return s_fProperty.SetString && s_fProperty.SetString(path, value) != 0;
}

// The framework's part of InitializePortHandlerComponent.
template <class T>
int InitializeLayer(_PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
{
    const LayerDescription& d = T::Description();
    LogMsg(NRVLOG_LEVEL_VERSION, "%s : %s", d.banner, d.versionText);
    s_fProperty = _PORTHANDLERPROPERTY{};
    if (service == nullptr || out == nullptr)
        return 0;
    *out = _PORTHANDLERCOMPONENT{};
    if (!service->GetChildren || !service->GetData || !service->GetNumber || !service->GetString ||
        !service->Remove || !service->SetData || !service->SetNumber || !service->SetString || !service->MakePort)
        return 0;
    s_fProperty = *service;
    using CM = CConnectionManager<T>;
    out->Open = &CM::ExternalOpen;
    out->Close = &CM::ExternalClose;
    out->Write = &CM::ExternalWrite;
    out->Ioctl = &CM::ExternalIoctl;
    out->Event = &CM::ExternalEvent;
    return 1;
}

inline void GetLayerVersion(const LayerDescription& d, int32_t* a, int32_t* b, int32_t* c, int32_t* e)
{
    int32_t* out[4] = {a, b, c, e};
    for (int i = 0; i < 4; ++i)
        if (out[i] != nullptr)
            *out[i] = d.version[i];
}

constexpr const char* kStackLevel = "/stack//KZ/";

// Deletes the component entry and, when that worked, the stack entry.
inline int RemoveLayer(const LayerDescription& d)
{
    try {
        CPropertyHandler configuration(VeltraPaths::ConfigurationFile().c_str());
        if (!configuration.Delete(std::string("/components/") + d.key))
            return 0;
        return configuration.Delete(kStackLevel + std::string(d.key)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

inline bool IsLower(const LayerDescription& d, const std::string& name)
{
    for (const char* const* k = d.lowerComponents; *k != nullptr; ++k)
        if (name == *k)
            return true;
    return false;
}

// Enters the component and places it in the printer stack directly above
// the first component that must stay below it (or last when none is there).
inline int InstallLayer(const LayerDescription& d, const char* libraryPath)
{
    if (libraryPath == nullptr) {
        LogMsg(NRVLOG_LEVEL_ERROR, "%s : Invalid Parameter", d.registerFailure);
        return 0;
    }
    bool ok = false;
    try {
        RemoveLayer(d);
        const std::string file = VeltraPaths::ConfigurationFile();
        for (size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1))
            mkdir(file.substr(0, slash).c_str(), 0755);
        CPropertyHandler configuration(file.c_str());
        const std::string own = kStackLevel + std::string(d.key);
        const std::string empty = "<xmlroot/>";
        ok = configuration.Set(std::string("/components/") + d.key + "/filename", std::string(libraryPath));
        std::list<std::string> children;
        if (!configuration.Enum(kStackLevel, children)) {
            ok = configuration.SetDocument(own, empty) && ok;
        } else {
            std::vector<std::pair<std::string, std::string>> saved;
            for (const std::string& child : children) {
                std::string document;
                ok = configuration.GetDocument(kStackLevel + child, &document) && ok;
                saved.emplace_back(child, document);
            }
            ok = configuration.SetDocument(kStackLevel, empty) && ok;
            bool placed = false;
            for (const auto& child : saved) {
                if (!placed && IsLower(d, child.first)) {
                    ok = configuration.SetDocument(own, empty) && ok;
                    placed = true;
                }
                ok = configuration.SetDocument(kStackLevel + child.first, child.second) && ok;
            }
            if (!placed)
                ok = configuration.SetDocument(own, empty) && ok;
        }
    } catch (...) {
        ok = false;
    }
    if (!ok)
        LogMsg(NRVLOG_LEVEL_ERROR, "%s", d.registerFailure);
    return ok ? 1 : 0;
}

} // namespace LayerFramework

// Marks a C export of a plug-in built with hidden visibility.
#define VELTRA_LAYER_EXPORT extern "C" __attribute__((visibility("default")))

// The four C exports of a layer whose object class is T.
#define VELTRA_LAYER_EXPORTS(T)                                                                      \
    VELTRA_LAYER_EXPORT int InitializePortHandlerComponent(_PORTHANDLERPROPERTY* service,            \
                                                           _PORTHANDLERCOMPONENT* entries)           \
    {                                                                                                \
        return LayerFramework::InitializeLayer<T>(service, entries);                                 \
    }                                                                                                \
    VELTRA_LAYER_EXPORT void GetVersion(int32_t* a, int32_t* b, int32_t* c, int32_t* d)              \
    {                                                                                                \
        LayerFramework::GetLayerVersion(T::Description(), a, b, c, d);                               \
    }                                                                                                \
    VELTRA_LAYER_EXPORT int Install(const char* path) { return LayerFramework::InstallLayer(T::Description(), path); } \
    VELTRA_LAYER_EXPORT int Remove() { return LayerFramework::RemoveLayer(T::Description()); }
