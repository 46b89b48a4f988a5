/*
 * Connects the transport framework to one process-wide CUpdateUSB manager. Initialize creates the
 * manager and hands it RaiseEvent, through which its events reach the connection manager; from
 * then on opens, writes, ioctls and closes of each port object are passed to it with the caller's
 * handle. Cleanup releases it and clears the shared pointer, and calls made without a manager
 * return an error code. The exported entry points at the end register the component under its
 * class names and undo that on unload.
 */
#include "KZUSBComponent.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include "Log.h"
#include "PHCodes.h"
#include "TransportExports.h"

using namespace TransportFramework;

namespace KZUSB {

CUpdateUSB* CKZUSBComponent::m_pUpdateUSB = nullptr;

namespace {

void RaiseEvent(void* handle, uint32_t code, CData data)
{
    CConnectionManager<CKZUSBComponent, true>::Event(handle, code, data);
}

// Every thread of the daemon keeps SIGUSR1 and SIGALRM blocked for the
// manager's wait; a child process starts with no signal blocked.
void CleanChildMask()
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

} // namespace

uint32_t CKZUSBComponent::Open(void* handle, std::string deviceClass)
{
    // A null manager means that Initialize has not succeeded or that Cleanup has run.
    if (m_pUpdateUSB == nullptr)
        return PHR_PORT_OPEN_FAILURE;
    // The manager knows a port by class and name together: class KZ and port P1 give "KZ/P1".
    return m_pUpdateUSB->OpenPort(handle, deviceClass + "/" + GetPort());
}

uint32_t CKZUSBComponent::Close(void* handle, uint32_t lowerResult)
{
    (void)lowerResult;
    return m_pUpdateUSB != nullptr ? m_pUpdateUSB->ClosePort(handle) : PHR_INVALID_PARAMETER;
}

uint32_t CKZUSBComponent::Write(void* handle, CData data, uint32_t* written)
{
    return m_pUpdateUSB != nullptr ? m_pUpdateUSB->WriteToPort(handle, data, written) : PHR_INVALID_PARAMETER;
}

uint32_t CKZUSBComponent::Ioctl(void* handle, uint32_t code, CData in, CData* out)
{
    return m_pUpdateUSB != nullptr ? m_pUpdateUSB->IoCtl(handle, code, in, out) : PHR_INVALID_PARAMETER;
}

int CKZUSBComponent::Initialize()
{
    // A fork handler cannot be unregistered, so the flag keeps a repeated Initialize from adding
    // it again. It stays false after a failure, and the next call tries once more.
    static bool registered = false;
    if (!registered)
        registered = pthread_atfork(nullptr, nullptr, &CleanChildMask) == 0;
    m_pUpdateUSB = CUpdateUSB::CreateInstance(&RaiseEvent);
    if (m_pUpdateUSB == nullptr) {
        LogMsg(2, "USB Component: Failed to allocate memory for m_pUpdateUSB, Error Code %d", errno);
        return 0;
    }
    return 1;
}

// The manager's threads have ended when this returns.
void CKZUSBComponent::Cleanup()
{
    CUpdateUSB::Release();
    m_pUpdateUSB = nullptr;
}

uint32_t CKZUSBComponent::Ioctl(uint32_t code, CData in, CData* out)
{
    if (m_pUpdateUSB == nullptr)
        return PHR_NOT_SUPPORTED;
    // The switch tests the result of PHCode, but the manager receives the code as it came in.
    switch (PHCode(code)) {
    case PH_CONFIG_ADD_PORT: return m_pUpdateUSB->ConfigAddPort(in, code);
    case PH_CONFIG_DELETE_PORT: return m_pUpdateUSB->ConfigDeletePort(in, code);
    case PH_CONFIG_GET_COMPONENT_UI: return m_pUpdateUSB->GetConfigUI(in, code, out);
    default: return PHR_NOT_SUPPORTED;
    }
}

} // namespace KZUSB

// ---------------------------------------------------------------- exports

namespace {

// The null entry ends the list.
const char* const kClasses[] = {"KZ", "WY", "JX", nullptr};
const TransportDescription kUsb = {
    {"veltrakzusb.so", {2, 0, 7, 5}, "KZUSB", "NorvaKZUSB Register Configuration Fail"},
    kClasses,
    "USB",
};

} // namespace

VELTRA_COMPONENT_EXPORT int InitializePortHandlerComponent(_PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
{
    return InitializeTransport<KZUSB::CKZUSBComponent>(kUsb, service, out);
}

VELTRA_COMPONENT_EXPORT void UnloadPortHandlerComponent() { UnloadTransport<KZUSB::CKZUSBComponent>(); }

VELTRA_TRANSPORT_EXPORTS(kUsb)
