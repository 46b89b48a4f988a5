// The exports of a protocol layer plug-in: the component exports of
// components/common with the layer's choices.
//
// A layer describes itself in a LayerDescription and defines the C exports
// by calling the functions below with its layer object class. Each handle
// gets its own layer object (CConnectionManager<T, false>), and the layer
// enters the stack of class KZ directly above the first component that must
// stay below it.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>
#include <vector>

#include "ComponentExports.h"
#include "ConnectionManager.h"

namespace LayerFramework {

using namespace ComponentFramework;

struct LayerDescription {
    ComponentDescription component;      // banner, version, key, Install failure text
    const char* const* lowerComponents;  // keys that stay below the layer, null-terminated
};

// The layer's entry "/stack//KZ/<key>". Install keeps the other entries in
// their order and puts the layer just before the first lower component (or
// last when there is none); installing the layers in any order thus stacks
// them by their lists.
class LayerStackEntries : public StackEntries {
public:
    // Remove deletes the stack entry only when the component entry went;
    // Install attempts every write.
    explicit LayerStackEntries(const LayerDescription& d) : StackEntries(true, false), m_d(d) {}

    void Remove(CPropertyHandler& configuration, const ComponentDescription& d, WriteSteps& steps) const override
    {
        steps.Run([&] { return configuration.Delete(std::string(kLevel) + d.key); });
    }

    void Install(CPropertyHandler& configuration, const ComponentDescription& d, WriteSteps& steps) const override
    {
        const std::string own = std::string(kLevel) + d.key;
        std::list<std::string> children;
        if (!configuration.Enum(kLevel, children)) {
            steps.Run([&] { return configuration.SetDocument(own, kEmpty); });
            return;
        }
        std::vector<std::pair<std::string, std::string>> saved;
        for (const std::string& child : children) {
            std::string document;
            steps.Run([&] { return configuration.GetDocument(kLevel + child, &document); });
            saved.emplace_back(child, document);
        }
        steps.Run([&] { return configuration.SetDocument(kLevel, kEmpty); });
        bool placed = false;
        for (const auto& entry : saved) {
            if (!placed && IsLower(entry.first)) {
                steps.Run([&] { return configuration.SetDocument(own, kEmpty); });
                placed = true;
            }
            steps.Run([&] { return configuration.SetDocument(kLevel + entry.first, entry.second); });
        }
        if (!placed)
            steps.Run([&] { return configuration.SetDocument(own, kEmpty); });
    }

private:
    static constexpr const char* kLevel = "/stack//KZ/";
    static constexpr const char* kEmpty = "<xmlroot/>";

    bool IsLower(const std::string& key) const
    {
        for (const char* const* lower = m_d.lowerComponents; *lower != nullptr; ++lower)
            if (key == *lower)
                return true;
        return false;
    }

    const LayerDescription& m_d;
};

template <class T>
int InitializeLayer(const LayerDescription& d, _PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
{
    return InitializeComponent<CConnectionManager<T, false>>(d.component, service, out);
}

template <class T>
void UnloadLayer()
{
    CConnectionManager<T, false>::UnloadAll();
}

inline void GetLayerVersion(const LayerDescription& d, int32_t* a, int32_t* b, int32_t* c, int32_t* e)
{
    GetComponentVersion(d.component, a, b, c, e);
}

inline int RemoveLayer(const LayerDescription& d)
{
    return RemoveComponent(d.component, LayerStackEntries(d));
}

// A null path logs the failure text with " : Invalid Parameter".
inline int InstallLayer(const LayerDescription& d, const char* libraryPath)
{
    if (libraryPath == nullptr) {
        if (d.component.registerFailure != nullptr)
            LogMsg(NRVLOG_LEVEL_ERROR, "%s : Invalid Parameter", d.component.registerFailure);
        return 0;
    }
    return InstallComponent(d.component, LayerStackEntries(d), libraryPath);
}

} // namespace LayerFramework

// The C exports of a layer whose object class T offers Description().
#define VELTRA_LAYER_EXPORTS(T)                                                                               \
    VELTRA_COMPONENT_EXPORT int InitializePortHandlerComponent(_PORTHANDLERPROPERTY* service,                 \
                                                               _PORTHANDLERCOMPONENT* entries)                \
    {                                                                                                         \
        return LayerFramework::InitializeLayer<T>(T::Description(), service, entries);                       \
    }                                                                                                         \
    VELTRA_COMPONENT_EXPORT void UnloadPortHandlerComponent() { LayerFramework::UnloadLayer<T>(); }          \
    VELTRA_COMPONENT_EXPORT void GetVersion(int32_t* a, int32_t* b, int32_t* c, int32_t* d)                  \
    {                                                                                                         \
        LayerFramework::GetLayerVersion(T::Description(), a, b, c, d);                                        \
    }                                                                                                         \
    VELTRA_COMPONENT_EXPORT int Install(const char* path) { return LayerFramework::InstallLayer(T::Description(), path); } \
    VELTRA_COMPONENT_EXPORT int Remove() { return LayerFramework::RemoveLayer(T::Description()); }
