/*
 * Routes the calls made on a printer handle to the CParallelPort that drives the line. Open fills
 * a slot made of m_handle and m_parallelPort and Close empties it; the two change together under
 * m_lock, so no handle means no port object. Write and Ioctl take their own reference through
 * PortObject and then work without the lock. The static functions work without an open port: they
 * set up and restore the signal mask and answer configuration requests. The exported functions at
 * the end bind the class to the transport framework.
 */
#include "KZParallelComponent.h"

#include <signal.h>
#include <new>

#include "DevicePayload.h"
#include "DeviceType.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHString.h"
#include "ParallelConfig.h"
#include "TransportExports.h"

using namespace TransportFramework;

namespace KZParallel {

CKZParallelComponent::CKZParallelComponent(std::string port)
    : CComponentInterface(std::move(port)), m_handle(nullptr)
{
}

CKZParallelComponent::~CKZParallelComponent() = default;

// The pointer is copied under the lock that Close holds to move it out, so a caller gets either a
// full reference or null. A null handle matches the empty slot, but the pointer returned is then
// null as well.
std::shared_ptr<CParallelPort> CKZParallelComponent::PortObject(void* handle)
{
    CLockGuard<CLock> guard(m_lock);
    return handle == m_handle ? m_parallelPort : nullptr;
}

uint32_t CKZParallelComponent::Open(void* handle, std::string deviceClass)
{
    const std::string& port = GetPort();
    const int h = HandleNumber(handle);
    uint32_t type;
    if (deviceClass == "KZ") {
        type = POS_DEVICE_KZ;
    } else if (deviceClass == "JX") {
        type = POS_DEVICE_JX;
    } else {
        LogMsg(2, "-- Open(%d, %s/%s) <%08X>", h, deviceClass.c_str(), port.c_str(), PHR_NOT_SUPPORTED);
        return PHR_NOT_SUPPORTED;
    }
    std::shared_ptr<CParallelPort> failed;  // released after the lock
    CLockGuard<CLock> guard(m_lock);
    // One handle at a time: a second Open is refused even when it passes the same handle again.
    if (m_handle != nullptr) {
        LogMsg(2, "-- Open(%d, %s/%s) <%08X>", h, deviceClass.c_str(), port.c_str(), PHR_PORT_OPEN_FAILURE);
        return PHR_PORT_OPEN_FAILURE;
    }
    // A closed CParallelPort keeps its port name, and its Open would then answer without opening
    // the device. Each successful open therefore needs a new object, which is why Close and a
    // failed Open both move the old one out.
    if (!m_parallelPort) {
        try {
            m_parallelPort = std::make_shared<CParallelPort>();
        } catch (const std::bad_alloc&) {
            LogMsg(2, "-- Open(%d, %s/%s) <%08X>", h, deviceClass.c_str(), port.c_str(), PHR_PORT_OPEN_FAILURE);
            return PHR_PORT_OPEN_FAILURE;
        }
    }
    m_handle = handle;
    // m_lock stays held during this call, which may wait for the first power reading, so other
    // calls on this component wait too.
    const uint32_t result = m_parallelPort->Open(handle, port, type);
    if (result != PHR_SUCCESS) {
        // Moving leaves m_parallelPort null. Because `failed` is declared before the guard, it is
        // destroyed after it, and the object's destructor runs with m_lock free.
        failed = std::move(m_parallelPort);
        m_handle = nullptr;
    }
    LogMsg(2, "-- Open(%d, %s/%s) <%08X>", h, deviceClass.c_str(), port.c_str(), result);
    return result;
}

// The port object leaves the slot under the lock and is closed outside it:
// its threads may be inside an event call that waits for the daemon. A write
// or ioctl still running on it keeps it alive until it returns.
uint32_t CKZParallelComponent::Close(void* handle, uint32_t lowerResult)
{
    std::shared_ptr<CParallelPort> closing;
    {
        CLockGuard<CLock> guard(m_lock);
        if (handle == m_handle) {
            closing = std::move(m_parallelPort);
            m_handle = nullptr;
        }
    }
    // Of two Close calls for the same handle, the first takes the object and the second finds none
    // and gets PHR_INVALID_HANDLE.
    const uint32_t result = closing ? closing->Close(handle) : PHR_INVALID_HANDLE;
    closing.reset();
    LogMsg(2, "-- Close(%d) <%08X>", HandleNumber(handle), result);
    return result;
}

uint32_t CKZParallelComponent::Write(void* handle, CData data, uint32_t* written)
{
    std::shared_ptr<CParallelPort> port = PortObject(handle);
    if (!port) {
        if (written != nullptr)
            *written = 0;
        LogMsg(2, "-- Write(%d) <PHR_INVALID_HANDLE>", HandleNumber(handle));
        return PHR_INVALID_HANDLE;
    }
    // Without m_lock held, a long write does not keep Close out: Close can set the port's cancel
    // event, on which the write loop ends.
    return port->Write(handle, data, written);
}

uint32_t CKZParallelComponent::Ioctl(void* handle, uint32_t code, CData in, CData* out)
{
    std::shared_ptr<CParallelPort> port = PortObject(handle);
    if (!port) {
        if (out != nullptr)
            *out = CData();
        LogMsg(2, "-- Ioctl(%d, %08x) <PHR_INVALID_HANDLE> %d", HandleNumber(handle), PHCode(code), 0);
        return PHR_INVALID_HANDLE;
    }
    return port->Ioctl(handle, PHCode(code), in, out);
}

namespace {
// Filled by Initialize and put back by Cleanup, so Cleanup must come second. A signal mask belongs
// to a thread: both calls affect just the thread that makes them.
sigset_t s_oldMask;
}

// Blocked here, and so in every thread the daemon starts later: only a thread
// waiting for a claim of a port takes the signal that ends that wait.
int CKZParallelComponent::Initialize()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, CParallelPort::InterruptSignal());
    pthread_sigmask(SIG_BLOCK, &set, &s_oldMask);
    return 1;
}

void CKZParallelComponent::Cleanup()
{
    pthread_sigmask(SIG_SETMASK, &s_oldMask, nullptr);
}

uint32_t CKZParallelComponent::Ioctl(uint32_t code, CData in, CData* out)
{
    const std::string text = PathText(in, code);
    // PHCode(code) serves for the comparison alone; PathText and GetConfigUI get the unreduced
    // code because it also selects the string width.
    if (PHCode(code) != PH_CONFIG_GET_COMPONENT_UI) {
        LogMsg(2, "-- Ioctl(PARPORT, PH_CONFIG_GET_COMPONENT_UI, %s) <PHR_NOT_SUPPORTED>", text.c_str());
        return PHR_NOT_SUPPORTED;
    }
    const uint32_t result = GetConfigUI(in, code, out) ? PHR_SUCCESS : PHR_INVALID_CONFIGURATION;
    LogMsg(2, "-- Ioctl(PARPORT, PH_CONFIG_GET_COMPONENT_UI, %s) <%08X>", text.c_str(), result);
    return result;
}

} // namespace KZParallel

// ---------------------------------------------------------------- exports

namespace {

const char* const kClasses[] = {"KZ", "WY", "JX", nullptr};
// A failed registration is reported by the result alone.
const TransportDescription kParallel = {
    {"veltrakzparallel.so", {2, 0, 8, 0}, "KZParallel", nullptr},
    kClasses,
    "LPT",
};

} // namespace

VELTRA_COMPONENT_EXPORT int InitializePortHandlerComponent(_PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
{
    // LoadModule is passed as a function, not called here. It waits for modprobe to end, so its
    // caller is held up for that long.
    return InitializeTransport<KZParallel::CKZParallelComponent>(kParallel, service, out, &KZParallel::LoadModule);
}

VELTRA_COMPONENT_EXPORT void UnloadPortHandlerComponent()
{
    UnloadTransport<KZParallel::CKZParallelComponent>();
}

VELTRA_TRANSPORT_EXPORTS(kParallel)
