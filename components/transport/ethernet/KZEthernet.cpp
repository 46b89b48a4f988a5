// The exports of libVeltrakzethernet.
#include "KZNetPort.h"
#include "Log.h"
#include "TransportExports.h"

using namespace TransportFramework;

namespace {

const char* const kClasses[] = {"KZ", nullptr};

const TransportDescription kEthernet = {
    {"libVeltrakzethernet.so", {2, 0, 7, 4}, "KZEthernet", "NorvaKZEthernet Register Configuration Fail"},
    kClasses,
    "NET",
    true,  // Install and Remove stop at the first failure
};

} // namespace

VELTRA_COMPONENT_EXPORT int InitializePortHandlerComponent(_PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
{
    // The banner is this transport's own fixed text, not the padded form.
    LogMsg(NRVLOG_LEVEL_VERSION, "libVeltrakzethernet.so : 2, 0, 7, 4");
    return ComponentFramework::CConnectionManager<KZEthernet::CKZNetPort, true>::InitializePortHandlerComponent(
        service, out);
}

VELTRA_COMPONENT_EXPORT void UnloadPortHandlerComponent()
{
    UnloadTransport<KZEthernet::CKZNetPort>();
}

VELTRA_TRANSPORT_EXPORTS(kEthernet)
