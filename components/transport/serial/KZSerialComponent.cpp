/*
 * Lets one printer and one display share a serial port: each has a handle slot, and both use the
 * same line object. Open fills a slot and creates the line when there is none; Close empties the
 * slot and shuts the line down once nobody is left. Write and Ioctl copy the line pointer under
 * the lock and call the line without it. A configuration change takes both users off the line and
 * opens a new one, and in between the slots stay filled while the line pointer is empty. The
 * exported functions at the end hand the component to the transport framework.
 */
#include "KZSerialComponent.h"

#include <pthread.h>
#include <unistd.h>
#include <new>

#include "ConnectionManager.h"
#include "DeviceType.h"
#include "Log.h"
#include "PHCodes.h"
#include "SerialConfig.h"
#include "SerialPort.h"
#include "TransportExports.h"

using namespace TransportFramework;

namespace KZSerial {

sigset_t CKZSERIALComponent::m_oldset;

CKZSERIALComponent::CKZSERIALComponent(std::string port)
    : CComponentInterface(std::move(port)),
      m_printer(nullptr),
      m_display(nullptr),
      m_printerType(0),
      m_displayType(0)
{
}

CKZSERIALComponent::~CKZSERIALComponent() = default;

// The copy keeps the line object alive for the caller even if Close or a configuration change
// drops m_line during the call. It is empty before the first Open and while the line is being
// replaced.
std::shared_ptr<CSerialPort> CKZSERIALComponent::GetLine()
{
    CLockGuard<CLock> guard(m_lock);
    return m_line;
}

uint32_t CKZSERIALComponent::Open(void* handle, std::string deviceClass)
{
    const std::string& port = GetPort();
    const int type = DeviceTypeOf(deviceClass, port);
    if (type < 0) {
        LogMsg(2, "-- Open(%d, %s/%s) <PHR_INVALID_PARAMETER>", HandleNumber(handle), deviceClass.c_str(), port.c_str());
        return PHR_INVALID_PARAMETER;
    }
    // Locals are destroyed in reverse order, so declaring this before the guard lets the lock go
    // first.
    std::shared_ptr<CSerialPort> unused;  // released after the lock
    CLockGuard<CLock> guard(m_lock);
    const bool printer = IsPrinterType(static_cast<uint32_t>(type));
    // A reference to the member itself, so the assignments below fill or clear the real slot.
    void*& slot = printer ? m_printer : m_display;
    // A slot also stays taken during a reconfiguration, so a second printer cannot slip in while
    // the first is off the line.
    if (slot != nullptr) {
        LogMsg(2, "-- Open(%d, %s/%s) <PHR_PORT_OPEN_FAILURE>", HandleNumber(handle), deviceClass.c_str(), port.c_str());
        return PHR_PORT_OPEN_FAILURE;
    }
    if (!m_line) {
        try {
            m_line = std::make_shared<CSerialPort>();
        } catch (const std::bad_alloc&) {
            LogMsg(2, "-- Open(%d, %s/%s) <PHR_ALLOCATION_ERROR>", HandleNumber(handle), deviceClass.c_str(), port.c_str());
            return PHR_ALLOCATION_ERROR;
        }
    }
    // The type is kept because a later configuration change reads the settings by it.
    slot = handle;
    (printer ? m_printerType : m_displayType) = static_cast<uint32_t>(type);
    const uint32_t result = m_line->Open(handle, port, static_cast<uint32_t>(type));
    if (result != PHR_SUCCESS) {
        slot = nullptr;
        // If the other device still has its slot, the line stays for it.
        if (m_printer == nullptr && m_display == nullptr)
            unused = std::move(m_line);
    }
    return result;
}

uint32_t CKZSERIALComponent::Close(void* handle, uint32_t lowerResult)
{
    // Receives the line under the lock so that Shutdown can run after the lock is released and not
    // hold up other calls on the component.
    std::shared_ptr<CSerialPort> finished;
    uint32_t result = PHR_INVALID_HANDLE;
    {
        CLockGuard<CLock> guard(m_lock);
        if (handle != m_printer && handle != m_display) {
            LogMsg(2, "-- Close(%d) <PHR_INVALID_HANDLE>", HandleNumber(handle));
            return PHR_INVALID_HANDLE;
        }
        bool last = false;
        if (m_line) {
            result = m_line->Close(handle, &last);
            if (last)
                finished = std::move(m_line);
        } else {
            // Clearing the slot below is enough here: Reopen skips a handle that is no longer in a
            // slot.
            result = PHR_SUCCESS;  // the line is being reconfigured
        }
        if (m_printer == handle)
            m_printer = nullptr;
        if (m_display == handle)
            m_display = nullptr;
        // A line left without users (its reopening after a change failed)
        // goes as well.
        if (m_printer == nullptr && m_display == nullptr && m_line)
            finished = std::move(m_line);
    }
    if (finished)
        finished->Shutdown();
    return result;
}

uint32_t CKZSERIALComponent::Write(void* handle, CData data, uint32_t* written)
{
    std::shared_ptr<CSerialPort> line = GetLine();
    if (!line) {
        // The count is optional, and is zeroed so that a failed write never leaves an old value in
        // it.
        if (written != nullptr)
            *written = 0;
        LogMsg(2, "-- Write(%d) <PHR_INVALID_HANDLE>", HandleNumber(handle));
        return PHR_INVALID_HANDLE;
    }
    return line->Write(handle, data, written);
}

uint32_t CKZSERIALComponent::Ioctl(void* handle, uint32_t code, CData in, CData* out)
{
    const uint32_t c = PHCode(code);
    // Handled before GetLine because this request replaces the line itself; a copy held here would
    // keep the old line alive throughout.
    if (c == PH_CONFIG_CHANGED)
        return HandleConfigChange(handle);
    std::shared_ptr<CSerialPort> line = GetLine();
    if (!line) {
        if (out != nullptr)
            *out = CData();
        LogMsg(2, "-- Ioctl(%d, %08x) <PHR_INVALID_HANDLE>", HandleNumber(handle), c);
        return PHR_INVALID_HANDLE;
    }
    return line->Ioctl(handle, c, in, out);
}

// A property of the port changed: both users leave the line, are told the
// device is off, and open a new line with the new settings, keeping their
// lock states. Settings the line cannot take are refused before it is
// touched; a new line that fails to open all the same is opened again with
// the settings it had. Either way the change answers its failure.
uint32_t CKZSERIALComponent::HandleConfigChange(void* handle)
{
    std::shared_ptr<CSerialPort> old;
    CSerialPort::Users users;
    CSerialPort::LineSettings next;
    CSerialPort::LineSettings previous;
    {
        CLockGuard<CLock> guard(m_lock);
        if (!m_line || (handle != m_printer && handle != m_display)) {
            LogMsg(2, "-- Ioctl(%d, %08x) <PHR_INVALID_HANDLE>", HandleNumber(handle), PH_CONFIG_CHANGED);
            return PHR_INVALID_HANDLE;
        }
        const uint32_t type = handle == m_printer ? m_printerType : m_displayType;
        // Read before Finish, while failure can still return with both users on the untouched
        // line.
        uint32_t result = CSerialPort::ReadSettings(GetPort(), type, &next);
        if (result != PHR_SUCCESS) {
            LogMsg(2, "-- Ioctl(%d, %08x) <%08X> : the line keeps its settings", HandleNumber(handle),
                   PH_CONFIG_CHANGED, result);
            return result;
        }
        // Saved for the second attempt below, as m_line is given up a few lines on.
        previous = m_line->Settings();
        result = m_line->Finish(handle, &users);
        if (result != PHR_SUCCESS)
            return result;
        // From here until the lock is taken again, m_line is empty unless another Open creates a
        // line: Write then answers PHR_INVALID_HANDLE, while Close succeeds by emptying its slot.
        old = std::move(m_line);
    }
    // The old line is shut down and this reference dropped before a new line opens the same port.
    old->Shutdown();
    old.reset();
    const uint32_t off = PH_POWER_OFF;
    // The events go up without m_lock, so a user can close its handle while they are handled.
    for (void* h : users.handle)
        if (h != nullptr)
            CConnectionManager<CKZSERIALComponent, true>::Event(h, PHE_PORT_POWER, CData(&off, sizeof(off)));
    // 100 * 1000 microseconds, a pause of 100 ms, also without the lock.
    usleep(100 * 1000);

    CLockGuard<CLock> guard(m_lock);
    bool opened = false;
    const uint32_t result = Reopen(handle, users, next, &opened);
    // The previous settings are tried only when nobody got onto the new line. If the caller is on
    // it and the other user failed, the new line stays and the failure is still returned.
    if (result != PHR_SUCCESS && !opened) {
        LogMsg(2, "-- Ioctl(%d, %08x) <%08X> : the line opens again with its previous settings",
               HandleNumber(handle), PH_CONFIG_CHANGED, result);
        // The outcome of this attempt is not returned: the caller has to learn that the new
        // settings failed, even when the old ones work again.
        Reopen(handle, users, previous, &opened);
    }
    return result;
}

// Opens the line for the users a reconfiguration took off it, the caller
// first; a user that closed meanwhile is left out. *opened tells whether any
// of them is on the line.
uint32_t CKZSERIALComponent::Reopen(void* caller, const CSerialPort::Users& users,
                                    const CSerialPort::LineSettings& settings, bool* opened)
{
    // With the caller in entry 1, first is 1 and the loop visits 1, then 0.
    const int first = users.handle[0] == caller ? 0 : 1;
    // Remains PHR_SUCCESS if both users closed meanwhile; no line is created here in that case.
    uint32_t result = PHR_SUCCESS;
    for (int i : {first, 1 - first}) {
        void* h = users.handle[i];
        // The slots decide who is still open, so the caller must hold m_lock.
        if (h == nullptr || (h != m_printer && h != m_display))
            continue;  // closed meanwhile
        // The line may exist already: an Open for the other kind of device can have created it
        // while the lock was free, or a failed first attempt left it.
        if (!m_line)
            m_line = std::make_shared<CSerialPort>();
        result = m_line->Open(h, users.port, users.type[i], &settings);
        if (result != PHR_SUCCESS)
            break;
        *opened = true;
        m_line->RestoreLockState(h, users.lockState[i]);
    }
    return result;
}

int CKZSERIALComponent::Initialize()
{
    // A line used to signal its input thread with SIGRTMIN+1 when it
    // stopped; the block, inherited by every thread the daemon starts later,
    // keeps such a signal from ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGRTMIN + 1);
    // The mask belongs to the calling thread; threads that already run are unaffected.
    pthread_sigmask(SIG_BLOCK, &set, &m_oldset);
    return 1;
}

void CKZSERIALComponent::Cleanup()
{
    // Restores only the thread that calls this; threads started in between keep the mask they
    // inherited.
    pthread_sigmask(SIG_SETMASK, &m_oldset, nullptr);
}

// Requests to the component as a whole, which come without a handle and need no open line.
uint32_t CKZSERIALComponent::Ioctl(uint32_t code, CData in, CData* out)
{
    switch (PHCode(code)) {
    case PH_CONFIG_GET_COMPONENT_UI: {
        // The helper gets the code as it arrived, not the PHCode form the switch compares.
        const bool ok = GetConfigUI(in, code, out);
        LogMsg(2, "-- Ioctl(COM, PH_CONFIG_GET_COMPONENT_UI) <%s>", ok ? "PHR_SUCCESS" : "PHR_INVALID_CONFIGURATION");
        return ok ? PHR_SUCCESS : PHR_INVALID_CONFIGURATION;
    }
    case PH_CONFIG_ADD_PORT: {
        std::string path;
        const bool ok = ConfigAddPort(in, code, &path);
        LogMsg(2, "-- Ioctl(COM, PH_CONFIG_ADD_PORT, %s) <%s>", path.c_str(),
               ok ? "PHR_SUCCESS" : "PHR_INVALID_CONFIGURATION");
        return ok ? PHR_SUCCESS : PHR_INVALID_CONFIGURATION;
    }
    default:
        return PHR_NOT_SUPPORTED;
    }
}

} // namespace KZSerial

// ---------------------------------------------------------------- exports

namespace {

// The closing nullptr marks the end, as the list carries no count.
const char* const kClasses[] = {"KZ", "WY", "JX", nullptr};
const TransportDescription kSerial = {
    {"veltrakzserial.so", {2, 0, 8, 5}, "KZSerial", "NorvaKZSerial Register Configuration Fail"},
    kClasses,
    "COM",
};

} // namespace

// The framework's template does the work, given this component's class and description.
VELTRA_COMPONENT_EXPORT int InitializePortHandlerComponent(_PORTHANDLERPROPERTY* service, _PORTHANDLERCOMPONENT* out)
{
    return InitializeTransport<KZSerial::CKZSERIALComponent>(kSerial, service, out);
}

VELTRA_COMPONENT_EXPORT void UnloadPortHandlerComponent()
{
    UnloadTransport<KZSerial::CKZSERIALComponent>();
    LogMsg(2, "UnloadPortHandlerComponent of serial component is done");
}

VELTRA_TRANSPORT_EXPORTS(kSerial)
