// The exports of a transport plug-in: the component exports of
// components/common with the transport's choices.
//
// A transport describes itself in a TransportDescription and defines the C
// exports by calling the functions below with its component class. Its
// objects are shared by the handles of a port (CConnectionManager<T, true>),
// and it enters the stack under every class it serves, selected by the
// port's type.
#pragma once

#include <cstdint>
#include <string>

#include "ComponentExports.h"
#include "ComponentInterface.h"
#include "ConnectionManager.h"

namespace TransportFramework {

using namespace ComponentFramework;

struct TransportDescription {
    ComponentDescription component;  // banner, version, key, Install failure text
    const char* const* classes;      // device classes served, null-terminated
    const char* portType;            // value of /PortType that selects the transport
    // Install and Remove stop at their first failed write or deletion (a
    // stack entry stays while the component entry could not be deleted);
    // otherwise each attempts every one.
    bool stopAtFirstFailure = false;
};

// One stack entry per device class: "/stack//<class>/<key>" selecting the
// transport where the port's /PortType reads portType.
class TransportStackEntries : public StackEntries {
public:
    explicit TransportStackEntries(const TransportDescription& d)
        : StackEntries(d.stopAtFirstFailure, d.stopAtFirstFailure), m_d(d)
    {
    }

    void Remove(CPropertyHandler& configuration, const ComponentDescription& d, WriteSteps& steps) const override
    {
        for (const char* const* c = m_d.classes; *c != nullptr; ++c)
            steps.Run([&] { return configuration.Delete(std::string("/stack//") + *c + "/" + d.key); });
    }

    void Install(CPropertyHandler& configuration, const ComponentDescription& d, WriteSteps& steps) const override
    {
        for (const char* const* c = m_d.classes; *c != nullptr; ++c) {
            const std::string base = std::string("/stack//") + *c + "/" + d.key;
            steps.Run([&] { return configuration.Set(base + "/requiredName", std::string("/PortType")); });
            steps.Run([&] { return configuration.Set(base + "/requiredValue", std::string(m_d.portType)); });
        }
    }

private:
    const TransportDescription& m_d;
};

// InitializePortHandlerComponent of a transport. Its own preparation, when
// given, runs right after the version banner (the parallel transport loads
// its kernel module there).
template <class T>
int InitializeTransport(const TransportDescription& d, _PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out,
                        void (*prepare)() = nullptr)
{
    if (prepare == nullptr)
        return InitializeComponent<CConnectionManager<T, true>>(d.component, service, out);
    LogVersion(d.component);
    prepare();
    return CConnectionManager<T, true>::InitializePortHandlerComponent(service, out);
}

template <class T>
void UnloadTransport()
{
    CConnectionManager<T, true>::UnloadAll();
    T::Cleanup();
}

inline void GetTransportVersion(const TransportDescription& d, int32_t* a, int32_t* b, int32_t* c, int32_t* e)
{
    GetComponentVersion(d.component, a, b, c, e);
}

inline int RemoveTransport(const TransportDescription& d)
{
    return RemoveComponent(d.component, TransportStackEntries(d));
}

inline int InstallTransport(const TransportDescription& d, const char* libraryPath)
{
    return InstallComponent(d.component, TransportStackEntries(d), libraryPath);
}

} // namespace TransportFramework

// The exports every transport defines alike, from its TransportDescription d:
// GetVersion, Install and Remove. InitializePortHandlerComponent and
// UnloadPortHandlerComponent stay the transport's own.
#define VELTRA_TRANSPORT_EXPORTS(d)                                                                    \
    VELTRA_COMPONENT_EXPORT void GetVersion(int32_t* a, int32_t* b, int32_t* c, int32_t* e)           \
    {                                                                                                  \
        TransportFramework::GetTransportVersion(d, a, b, c, e);                                        \
    }                                                                                                  \
    VELTRA_COMPONENT_EXPORT int Install(const char* path) { return TransportFramework::InstallTransport(d, path); } \
    VELTRA_COMPONENT_EXPORT int Remove() { return TransportFramework::RemoveTransport(d); }
