// The manager: creation and release, its threads and the per-handle calls.
#include "UpdateUSB.h"

#include <errno.h>
#include <libusb-1.0/libusb.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>

#include "Log.h"
#include "PHCodes.h"
#include "PropertyCallbacks.h"

using namespace ComponentFramework;

namespace KZUSB {

// The one manager of the process. CreateInstance sets it before Initialize runs, and Release
// clears it just before the delete.
CUpdateUSB* CUpdateUSB::sm_pUpdateUSB = nullptr;

namespace {

constexpr uint16_t kVendor = 0x5E1D;

// Copies the first four bytes of the input in host byte order. A shorter input fails and leaves
// value untouched. A longer one is accepted, so callers that need exactly four bytes check the
// length themselves.
bool U32Of(const CData& in, uint32_t* value)
{
    if (in.GetLength() < 4)
        return false;
    memcpy(value, in.GetBuffer(), 4);
    return true;
}

} // namespace

CUpdateUSB::CUpdateUSB(EventSink sink) : m_sink(sink), m_shuttingDown(true, false), m_enumDone(true, false) {}

CUpdateUSB::~CUpdateUSB() = default;

CUpdateUSB* CUpdateUSB::CreateInstance(EventSink sink)
{
    // A second call gets the existing manager, and its sink argument has no effect.
    if (sm_pUpdateUSB != nullptr)
        return sm_pUpdateUSB;
    CUpdateUSB* manager = new (std::nothrow) CUpdateUSB(sink);
    if (manager == nullptr) {
        LogMsg(2, "USB PnP: Failed to allocate memory for PnP Thread. Error Code %d", errno);
        return nullptr;
    }
    // Published before Initialize because Release finds the manager through this pointer: a failed
    // start is torn down by the same path as a full one.
    sm_pUpdateUSB = manager;
    if (!manager->Initialize()) {
        LogMsg(2, "USB PnP: PnP Thread failed to initialize.");
        Release();
        return nullptr;
    }
    return manager;
}

bool CUpdateUSB::Initialize()
{
    if (!CUSBDevice::nvh_usb_lib_init()) {
        LogMsg(2, "USB PnP: Failed to initialize libusb");
        return false;
    }
    // Tells Release that libusb was initialised. When the step above fails, the flag stays unset
    // and nvh_usb_lib_exit is skipped.
    m_libraryReady = true;
    InitConfigPorts();
    // Started before the hotplug callback is registered. An arrival reported before the thread is
    // ready for signals is kept in m_missedNotice.
    if (!m_updateThread.Start(&CUpdateUSB::UpdateThread, this))
        return false;
    // The kernel's plug-in notice, where the platform gives it, besides
    // SIGUSR1 from outside.
    if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) &&
        libusb_hotplug_register_callback(nullptr, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
                                         kVendor, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                         [](libusb_context*, libusb_device*, libusb_hotplug_event, void* self) {
                                             static_cast<CUpdateUSB*>(self)->NoticePlug();
                                             // Zero keeps the callback registered; libusb drops a
                                             // callback that returns 1.
                                             return 0;
                                         },
                                         this, &m_hotplugHandle) == LIBUSB_SUCCESS) {
        m_hotplug = true;
        // libusb delivers hotplug callbacks only while some thread handles its events. Without
        // this thread the registration would be of no use, so it is taken back, and start-up still
        // succeeds with SIGUSR1 alone. Clearing m_hotplug keeps Release from deregistering a
        // second time.
        if (!m_hotplugThread.Start(&CUpdateUSB::HotplugThread, this)) {
            libusb_hotplug_deregister_callback(nullptr, m_hotplugHandle);
            m_hotplug = false;
        }
    }
    return true;
}

// Tears down in order of dependence: first the threads, which use the manager's members, then the
// retry timer, the tables and the IO objects, then libusb, and the manager itself last. It also
// serves a manager whose Initialize failed half-way.
void CUpdateUSB::Release()
{
    CUpdateUSB* manager = sm_pUpdateUSB;
    if (manager == nullptr)
        return;
    // Lets usb_EnumUSBPort and HandleTimerMsg give up before their next device instead of working
    // through the whole list.
    manager->m_shuttingDown.Set();
    // The update thread waits in sigtimedwait: a signal of its own ends the
    // wait at once.
    manager->m_updateThread.Stop();
    {
        // UpdateThread clears m_updateRunning under this same lock as its last step, so while the
        // lock is held and the flag is set, the thread id still names a live thread. Stop comes
        // before the signal so that the woken loop finds the request.
        CLockGuard<CLock> guard(manager->m_threadLock);
        if (manager->m_updateRunning)
            pthread_kill(manager->m_updateThreadId.load(), SIGUSR1);
    }
    // The update thread is waited for first because it is the one that starts the enumeration
    // thread. Once it has ended, no new enumeration thread can appear behind the next wait.
    manager->m_updateThread.Wait(INFINITE_WAIT);
    manager->m_enumThread.Stop();
    manager->m_enumThread.Wait(INFINITE_WAIT);
    manager->m_hotplugThread.Stop();
    manager->m_hotplugThread.Wait(INFINITE_WAIT);
    if (manager->m_hotplug)
        libusb_hotplug_deregister_callback(nullptr, manager->m_hotplugHandle);
    // An all-zero itimerval disarms the timer. A retry still due would otherwise raise SIGALRM
    // with no update thread left to take it, and the default action of that signal ends the
    // process.
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);

    std::map<void*, CUsbIO*> ports;
    {
        CLockGuard<CLock> guard(manager->m_portLock);
        manager->m_ports.clear();
    }
    manager->m_devices.Clear();
    {
        CLockGuard<CLock> guard(manager->m_ioLock);
        // The table is emptied by a swap, so the IO objects are deleted further down without
        // m_ioLock held.
        ports.swap(manager->m_io);
    }
    {
        CLockGuard<CLock> guard(manager->m_bootLock);
        manager->m_boot.clear();
    }
    manager->m_pending.clear();
    for (auto& entry : ports)
        delete entry.second;
    // Cleared once more now that the IO objects are gone, so that the table holds no device when
    // libusb is shut down.
    manager->m_devices.Clear();
    if (manager->m_libraryReady)
        CUSBDevice::nvh_usb_lib_exit();
    sm_pUpdateUSB = nullptr;
    delete manager;
}

// ---------------------------------------------------------------- threads

void CUpdateUSB::UpdateThread(void* self)
{
    CUpdateUSB* m = static_cast<CUpdateUSB*>(self);
    m->InitConfigPorts();
    // Reset before the start: the other way round, a quick enumeration could set the event first
    // and the reset would wipe it out, leaving the wait below without its signal.
    m->m_enumDone.Reset();
    if (m->m_enumThread.Start(&CUpdateUSB::EnumUSBPorts, m))
        CEvent::Wait(INFINITE_WAIT, &m->m_enumDone, &m->m_updateThread);
    bool missed;
    {
        // Declaring the thread ready and collecting the missed notice form one step under the
        // lock. NoticePlug therefore either finds the thread running and signals it, or has left
        // its note in time to be read here; no arrival falls between the two.
        CLockGuard<CLock> guard(m->m_threadLock);
        m->m_updateThreadId = pthread_self();
        m->m_updateRunning = true;
        missed = m->m_missedNotice;
        m->m_missedNotice = false;
    }
    // A device that arrived while the first enumeration ran.
    if (missed && !m->m_updateThread.StopRequested())
        m->usb_EnumUSBPort();
    m->process_message();
    // Held until the function returns. After the flag is cleared, neither NoticePlug nor Release
    // sends a signal to this thread's id.
    CLockGuard<CLock> guard(m->m_threadLock);
    m->m_updateRunning = false;
}

// The first enumeration, on a thread of its own. m_enumDone is set even when shutdown skips the
// work, because UpdateThread waits for it without a time limit.
void CUpdateUSB::EnumUSBPorts(void* self)
{
    CUpdateUSB* m = static_cast<CUpdateUSB*>(self);
    if (!m->m_shuttingDown.IsSet(0))
        m->usb_EnumUSBPort();
    m->m_enumDone.Set();
    m->m_enumThread.StopRequested(1000);
}

void CUpdateUSB::HotplugThread(void* self)
{
    CUpdateUSB* m = static_cast<CUpdateUSB*>(self);
    while (!m->m_hotplugThread.StopRequested()) {
        // At most 200 ms per round, so a stop request is noticed about that soon even when no USB
        // event comes in.
        timeval tv{0, 200 * 1000};
        libusb_handle_events_timeout_completed(nullptr, &tv, nullptr);
    }
}

// Called by libusb when a device of the maker arrives: the update thread
// enumerates as on SIGUSR1.
void CUpdateUSB::NoticePlug()
{
    // Runs inside libusb's event handling, where blocking transfers are not allowed, and an
    // enumeration may have to ask a device for its id. So this only signals the update thread or
    // leaves a note for it.
    CLockGuard<CLock> guard(m_threadLock);
    if (m_updateRunning)
        pthread_kill(m_updateThreadId.load(), SIGUSR1);
    else
        m_missedNotice = true;
}

// The update thread's main loop. Signals are not handled asynchronously but fetched one at a time
// by sigtimedwait, so enumerations and retries run as ordinary code on this thread, never overlap
// each other here, and may take locks.
void CUpdateUSB::process_message()
{
    sigset_t all;
    sigfillset(&all);
    // sigtimedwait needs its signals blocked: an unblocked SIGUSR1 or SIGALRM would go to its
    // handler or default action instead. If the mask cannot be set, the loop is not entered and
    // the update thread ends.
    if (pthread_sigmask(SIG_BLOCK, &all, nullptr) != 0) {
        LogMsg(2, "--USB PnP: error happen in siggmask.");
        return;
    }
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    sigaddset(&wanted, SIGALRM);
    while (!m_updateThread.StopRequested()) {
        // Two seconds at most. On a time-out sigtimedwait returns -1, which matches neither branch
        // below, and the loop just tests for a stop again.
        const timespec wait{2, 0};
        const int signal = sigtimedwait(&wanted, nullptr, &wait);
        // Release wakes the loop with the same SIGUSR1 that announces a device, so the stop
        // request is tested before the signal is looked at.
        if (m_updateThread.StopRequested())
            break;
        if (signal == SIGUSR1) {
            // SIGUSR1 does not queue, so several notices during this pause or the enumeration
            // merge into one pending signal. That loses nothing, since each pass lists all the
            // devices attached at that time.
            usleep(100 * 1000);
            LogMsg(2, "--USB PnP: USB device got plugging in event\n");
            usb_EnumUSBPort();
        } else if (signal == SIGALRM) {
            HandleTimerMsg();
        }
    }
}

// Raises SIGALRM once, 500 ms from now; it_interval stays zero, so the timer does not repeat. A
// process has only one ITIMER_REAL, so arming it again replaces the time still running.
// process_message answers the signal with HandleTimerMsg.
void CUpdateUSB::ArmRetryTimer()
{
    itimerval once{};
    once.it_value.tv_usec = 500 * 1000;
    setitimer(ITIMER_REAL, &once, nullptr);
}

std::map<std::string, int> CUpdateUSB::Enumerate()
{
    std::map<std::string, int> devices;
    // The names of devices this process has open go along so that a printer-class device among
    // them is listed without being asked for its id.
    const std::set<std::string> held = m_devices.OpenNames();
    CUSBDevice::nvh_usb_enum(devices, &held);
    return devices;
}

void CUpdateUSB::usb_EnumUSBPort()
{
    // Walks a snapshot of the attached devices. A non-zero answer from UpdatePort settles a
    // device; the others go on to HandleNewDevice unless they are already open. The shutdown flag
    // is tested before each device.
    for (const auto& device : Enumerate()) {
        if (m_shuttingDown.IsSet(0))
            return;
        if (UpdatePort(device.first, device.second) != 0)
            continue;
        // A device that an open port holds, though no port names it (a
        // printer in boot mode, bound to its port), is at work: a query
        // would be written into what the port sends it.
        if (m_devices.OpenNames().count(device.first) != 0)
            continue;
        HandleNewDevice(device.first, 1, device.second);
    }
}

// Retries the devices in m_pending. Those for which HandleNewDevice returns 1 are taken off the
// list, and the timer is armed again while others remain. With two pending and one done, the
// second gets another try 500 ms later.
void CUpdateUSB::HandleTimerMsg()
{
    std::map<std::string, int> pending;
    {
        CLockGuard<CLock> guard(m_portLock);
        // The loop works on a copy, so the port lock is free while HandleNewDevice runs, and
        // erasing from m_pending cannot disturb the iteration.
        pending = m_pending;
    }
    for (const auto& entry : pending) {
        if (m_shuttingDown.IsSet(0))
            return;
        if (HandleNewDevice(entry.first, 0, entry.second) == 1) {
            CLockGuard<CLock> guard(m_portLock);
            m_pending.erase(entry.first);
        }
    }
    CLockGuard<CLock> guard(m_portLock);
    if (!m_pending.empty())
        ArmRetryTimer();
}

size_t CUpdateUSB::PendingCount()
{
    CLockGuard<CLock> guard(m_portLock);
    return m_pending.size();
}

std::vector<std::string> CUpdateUSB::PortNames()
{
    CLockGuard<CLock> guard(m_portLock);
    std::vector<std::string> names;
    for (const auto& entry : m_ports)
        names.push_back(entry.first);
    return names;
}

// ---------------------------------------------------------------- events

void CUpdateUSB::SendEvent(void* handle, uint32_t code, CData data)
{
    // Without a sink, events are dropped silently.
    if (m_sink != nullptr)
        m_sink(handle, code, data);
}

// ---------------------------------------------------------------- per handle

uint32_t CUpdateUSB::OpenPort(void* handle, const std::string& name)
{
    // Opens in three steps: the sub-port is reserved under the port lock, the device and IO object
    // are set up without it, and the result is entered under the lock again. Each failure after
    // the reservation must leave through fail, or the sub-port would stay marked as opening and
    // refuse every later open.
    std::string cls;
    std::string port;
    if (!SplitPortPath(name, &cls, &port))
        return PHR_INVALID_PARAMETER;
    // Only the class WY selects the display part; another class name selects the printer part.
    // "WY/P1" and "KZ/P1" thus address the two halves of the same record P1.
    const bool display = cls == "WY";
    _WQT_PORT* record = nullptr;
    _PORT_INFO settings;
    CUSBDevice device;
    {
        CLockGuard<CLock> guard(m_portLock);
        auto it = m_ports.find(port);
        if (it == m_ports.end()) {
            LogMsg(2, "-- Open(%d, %s) <PHR_INVALID_CONFIGURATION> : Unable to read Port Properties.",
                   HandleNumber(handle), name.c_str());
            return PHR_INVALID_CONFIGURATION;
        }
        // Kept beyond the lock, though the record may be removed meanwhile. Later it is only
        // compared with the table's pointer, and used again only when the table still holds that
        // same record.
        record = it->second.get();
        _PORT_INFO& sub = display ? record->display : record->printer;
        // Refuses both a finished open and one still under way in another thread. The two parts
        // carry separate flags, so printer and display can be open at the same time.
        if (sub.open != 0 || sub.opening != 0) {
            LogMsg(2, "-- Open(%d, %s) <PHR_PORT_OPEN_FAILURE> : Device is already opened.", HandleNumber(handle),
                   name.c_str());
            return PHR_PORT_OPEN_FAILURE;
        }
        const int type = display ? USB_TYPE_WY : (record->printer.deviceClass != 0 ? USB_TYPE_PRT : USB_TYPE_KZ);
        device = MakeDevice(record->deviceName, type);
        // Opening the device and the port's first status take seconds at
        // worst: not under the port lock, which every other port's open
        // needs. The sub-port is taken meanwhile.
        sub.opening = 1;
        settings = sub;
        // The handle goes into the copy only. The table gets it at the end, so a search by handle
        // does not find a port that is still opening.
        settings.handle = handle;
    }
    auto fail = [&](uint32_t result, const char* why) {
        // The device is given up before the reservation is lifted, so the next open of this
        // sub-port does not meet the hold of the failed one.
        m_devices.Erase(handle);
        {
            CLockGuard<CLock> guard(m_portLock);
            auto it = m_ports.find(port);
            if (it != m_ports.end() && it->second.get() == record)
                (display ? record->display : record->printer).opening = 0;
        }
        LogMsg(2, "-- Open(%d, %s) <%s> : %s", HandleNumber(handle), name.c_str(),
               result == PHR_ALLOCATION_ERROR ? "PHR_ALLOCATION_ERROR" : "PHR_PORT_OPEN_FAILURE", why);
        return result;
    };
    std::unique_ptr<CUsbIO> io(new (std::nothrow) CUsbIO());
    if (!io)
        return fail(PHR_ALLOCATION_ERROR, "Unable to create USB IO object.");
    // PHR_INVALID_HANDLE is not treated as a failure: the port opens all the same, with no device
    // entered for its handle. Other errors end the open.
    const uint32_t opened = m_devices.OpenDevice(device);
    if (opened == PHR_SUCCESS)
        m_devices.Insert(handle, device);
    else if (opened != PHR_INVALID_HANDLE)
        return fail(PHR_PORT_OPEN_FAILURE, "Failed to open device.");
    // Gives up the local hold. A device closes only when its last copy goes, so keeping this one
    // would leave the device open even after m_devices.Erase.
    device = CUSBDevice();
    if (!io->Init(&settings, this))
        return fail(PHR_PORT_OPEN_FAILURE, "Failed to initialize USB IO.");
    bool kept = false;
    {
        CLockGuard<CLock> guard(m_portLock);
        auto it = m_ports.find(port);
        // The name alone is not enough: the port may have been removed and created anew under the
        // same name, with a different record.
        if (it != m_ports.end() && it->second.get() == record) {
            _PORT_INFO& sub = display ? record->display : record->printer;
            sub.opening = 0;
            sub.open = 1;
            sub.handle = handle;
            sub.connectStatus = 0;
            // The IO lock is taken inside the port lock. Code that needs both must keep this
            // order, or two threads could block each other.
            CLockGuard<CLock> ioGuard(m_ioLock);
            // From here the table owns the object; ClosePort or Release deletes it.
            m_io[handle] = io.release();
            kept = true;
        }
    }
    if (!kept) {
        io.reset();  // stops its thread, without the port lock
        return fail(PHR_PORT_OPEN_FAILURE, "The port was removed meanwhile.");
    }
    LogMsg(2, "-- Open(%d, %s) <PHR_SUCCESS>", HandleNumber(handle), name.c_str());
    return PHR_SUCCESS;
}

uint32_t CUpdateUSB::ClosePort(void* handle)
{
    CUsbIO* io = nullptr;
    {
        CLockGuard<CLock> guard(m_ioLock);
        auto it = m_io.find(handle);
        if (it == m_io.end()) {
            LogMsg(2, "-- Close(%d) <PHR_INVALID_PARAMETER> : Device does not exist.", HandleNumber(handle));
            return PHR_INVALID_PARAMETER;
        }
        io = it->second;
        // Taking the object out under the lock makes this call its sole owner. A second close of
        // the same handle finds nothing and gets PHR_INVALID_PARAMETER.
        m_io.erase(it);
    }
    // Out of the table, the object ends without holding up the other
    // ports: a running write is cancelled, the thread stopped.
    const uint32_t power = io->GetPower();
    io->WriteDisable();
    delete io;
    {
        // Until this point the sub-port still counts as open, so OpenPort refuses it while the old
        // IO object is ending.
        CLockGuard<CLock> guard(m_portLock);
        for (auto& entry : m_ports)
            for (_PORT_INFO* sub : {&entry.second->printer, &entry.second->display})
                if (sub->open != 0 && sub->handle == handle) {
                    sub->open = 0;
                    sub->handle = nullptr;
                    sub->connectStatus = 0;
                }
    }
    m_devices.Erase(handle);
    {
        CLockGuard<CLock> guard(m_bootLock);
        // Boot-mode entries of this handle are dropped when the power is off or unknown, or when
        // they have no device name. A named entry of a port in another power state stays without
        // its handle, so the name remains on record after the close.
        for (auto it = m_boot.begin(); it != m_boot.end();) {
            if (it->handle != handle) {
                ++it;
            } else if (power == PH_POWER_OFF || power == PH_POWER_UNKNOWN || it->name.empty()) {
                it = m_boot.erase(it);
            } else {
                it->handle = nullptr;
                ++it;
            }
        }
    }
    LogMsg(2, "-- Close(%d) <PHR_SUCCESS>", HandleNumber(handle));
    return PHR_SUCCESS;
}

uint32_t CUpdateUSB::WriteToPort(void* handle, CData data, uint32_t* written)
{
    CUsbIO* io = nullptr;
    {
        CLockGuard<CLock> guard(m_ioLock);
        auto it = m_io.find(handle);
        if (it == m_io.end() || it->second == nullptr)
            return PHR_INVALID_PARAMETER;
        // Tested after the handle, so an empty write succeeds on an open port and fails on an
        // unknown one.
        if (data.GetLength() == 0) {
            if (written != nullptr)
                *written = 0;
            return PHR_SUCCESS;
        }
        io = it->second;
        // The reference is taken before the lock is released, since ClosePort needs the same lock
        // to remove the object. The write itself then runs without holding up the other ports.
        io->GetReference();
    }
    const uint32_t result = io->WriteToPort(data, written);
    io->ClearReference();
    return result;
}

bool CUpdateUSB::UpdateConnectStatus(void* handle, uint32_t value)
{
    // Only printer parts are searched; the handle of an open display part yields false.
    CLockGuard<CLock> guard(m_portLock);
    for (auto& entry : m_ports)
        if (entry.second->printer.open != 0 && entry.second->printer.handle == handle) {
            entry.second->printer.connectStatus = value;
            return true;
        }
    return false;
}

uint32_t CUpdateUSB::IoCtl(void* handle, uint32_t code, CData in, CData* out)
{
    CUsbIO* io = nullptr;
    {
        CLockGuard<CLock> guard(m_ioLock);
        auto it = m_io.find(handle);
        if (it == m_io.end()) {
            LogMsg(2, "-- IoCtl(%d %d) <PHR_INVALID_PARAMETER> : Port is not opened", HandleNumber(handle),
                   static_cast<int>(code));
            return PHR_INVALID_PARAMETER;
        }
        if (it->second == nullptr) {
            LogMsg(2, "-- IoCtl(%d, %08X) <PHR_INVALID_PARAMETER> : Unable to locate USB IO object.",
                   HandleNumber(handle), code);
            return PHR_INVALID_PARAMETER;
        }
        io = it->second;
        // As in WriteToPort, the reference is taken under the lock and the request runs outside
        // it. It is given back once DispatchIoctl returns, whatever the result.
        io->GetReference();
    }
    const uint32_t result = DispatchIoctl(handle, code, in, out, io);
    io->ClearReference();
    if (out != nullptr)
        Log(2, out->GetBuffer(), out->GetLength(), "-- IoCtl(%d, %08X) <%08X>", HandleNumber(handle), code, result);
    else
        LogMsg(2, "-- IoCtl(%d, %08X) <%08X>", HandleNumber(handle), code, result);
    return result;
}

uint32_t CUpdateUSB::DispatchIoctl(void* handle, uint32_t code, CData in, CData* out, CUsbIO* io)
{
    uint32_t value = 0;
    switch (PHCode(code)) {
    case PH_CONNECTION_CONTROL:
        // Four bytes or more will do here, whereas the requests below that test GetLength() != 4
        // take exactly four.
        if (!U32Of(in, &value))
            return PHR_INVALID_PARAMETER;
        return LockPort(handle, value, io);
    case PH_PORT_POWER:
        if (out == nullptr)
            return PHR_INVALID_PARAMETER;
        value = io->GetPower();
        *out = CData(&value, sizeof(value));
        return PHR_SUCCESS;
    // Accepted without any effect.
    case PH_CONNECTION_SUSPEND:
    case PH_CONNECTION_EXCLUSIVE:
        return PHR_SUCCESS;
    case PH_CONFIG_CHANGED:
        return HandleConfigChange(io, handle);
    case PH_PORT_DEVICE_RESET: {
        CUSBDevice device = m_devices.Get(handle);
        const uint32_t result = device.Reset();
        device = CUSBDevice();
        // The entry goes whatever Reset returned, and the local copy was dropped just before, so
        // neither keeps the device open after the request.
        m_devices.Erase(handle);
        return result;
    }
    case PH_PORT_FLOW_CONTROL:
        if (in.GetLength() != 4 || !U32Of(in, &value))
            return PHR_INVALID_PARAMETER;
        // An unknown mode and one that SetFlow refuses give the same answer, PHR_NOT_SUPPORTED.
        if ((value == PH_FLOW_CONTROL_NORMAL || value == PH_FLOW_CONTROL_FORCE) && io->SetFlow(value))
            return PHR_SUCCESS;
        return PHR_NOT_SUPPORTED;
    case PH_PORT_SET_STATUS_INTERVAL:
        if (in.GetLength() != 4 || !U32Of(in, &value))
            return PHR_INVALID_PARAMETER;
        io->SaveMonInterval(value);
        return PHR_SUCCESS;
    case PH_PORT_WRITE_ENABLE:
        io->WriteEnable();
        return PHR_SUCCESS;
    case PH_PORT_WRITE_DISABLE:
        io->WriteDisable();
        return PHR_SUCCESS;
    case PH_PORT_BOOT_MODE:
        // A flag: non-zero enters boot mode, zero leaves it.
        if (U32Of(in, &value) && value != 0) {
            UpdateBootModeTable(handle, CData(), USB_TYPE_KZ, std::string(), StoredDeviceName(handle));
        } else {
            CLockGuard<CLock> guard(m_bootLock);
            // Only the entries without a device name are removed; named ones stay.
            m_boot.remove_if([&](const CBootMode& e) { return e.handle == handle && e.name.empty(); });
        }
        return PHR_SUCCESS;
    case PH_PORT_IOCTL:
        return io->DevIoControl(in, out);
    case PH_PORT_DISCONNECT:
        if (in.GetLength() != 4 || !U32Of(in, &value))
            return PHR_INVALID_PARAMETER;
        return io->HandleDisconnect(value);
    case PH_PORT_FS_MODE_IN:
        if (in.GetLength() != 0)
            return PHR_INVALID_PARAMETER;
        if (out != nullptr)
            *out = CData();
        return io->FsModeInWorkaround();
    default:
        return PHR_NOT_SUPPORTED;
    }
}

// Lock and unlock both bring the port to the same state: disconnect value 0, writing enabled,
// normal flow. They differ only in what SetMonInterval is given, true for a lock. A shared lock is
// accepted and changes nothing.
uint32_t CUpdateUSB::LockPort(void* handle, uint32_t value, CUsbIO* io)
{
    if (value == PH_CONNECTION_LOCK_SHARED)
        return PHR_SUCCESS;
    if (value != PH_CONNECTION_LOCK && value != PH_CONNECTION_UNLOCK)
        return PHR_INVALID_PARAMETER;
    io->HandleDisconnect(0);
    io->WriteEnable();
    io->SetMonInterval(value == PH_CONNECTION_LOCK);
    CUSBDevice device = m_devices.Get(handle);
    // The result is not looked at, so locking succeeds even if the device does not take the
    // setting.
    device.SetFlowControl(handle, PH_FLOW_CONTROL_NORMAL);
    io->SetFlow(PH_FLOW_CONTROL_NORMAL);
    return PHR_SUCCESS;
}

// Reads the port's stored settings again and hands them to the running IO object. OfflineTimeout
// is read for a printer part only; a display part passes on the value its record already holds.
uint32_t CUpdateUSB::HandleConfigChange(CUsbIO* io, void* handle)
{
    uint32_t statusPto = 0;
    uint32_t offline = 0;
    bool printer = false;
    {
        CLockGuard<CLock> guard(m_portLock);
        _PORT_INFO* sub = nullptr;
        for (auto& entry : m_ports) {
            if (entry.second->printer.open != 0 && entry.second->printer.handle == handle) {
                sub = &entry.second->printer;
                printer = true;
            } else if (entry.second->display.open != 0 && entry.second->display.handle == handle) {
                sub = &entry.second->display;
            }
            if (sub != nullptr)
                break;
        }
        if (sub == nullptr) {
            LogMsg(2, "-- IoCtl(%d, PH_CONFIG_CHANGED) <PHR_INVALID_PARAMETER>", HandleNumber(handle));
            return PHR_INVALID_PARAMETER;
        }
        if (!GetNumber(sub->path + "StatusPto", &sub->statusInterval) ||
            (printer && !GetNumber(sub->path + "OfflineTimeout", &sub->offlineTimeout))) {
            LogMsg(2, "-- IoCtl(%d, PH_CONFIG_CHANGED) <PHR_INVALID_PARAMETER> : Failed to read property.",
                   HandleNumber(handle));
            return PHR_INVALID_PARAMETER;
        }
        // Copied out so that SetPortProp is called without the port lock.
        statusPto = sub->statusInterval;
        offline = sub->offlineTimeout;
    }
    io->SetPortProp(offline, statusPto);
    LogMsg(2, "-- IoCtl(%d, PH_CONFIG_CHANGED) <PHR_SUCCESS>", HandleNumber(handle));
    return PHR_SUCCESS;
}

// CLASS/PORT in exactly two non-empty parts.
bool SplitPortPath(const std::string& path, std::string* cls, std::string* port)
{
    // "KZ/P1" has its slash at 2 and splits into "KZ" and "P1". "/P1" fails on slash 0, "KZ/"
    // because 2 + 1 reaches the size 3, and "KZ/P1/x" on the second slash. On failure neither
    // output is touched.
    const size_t slash = path.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= path.size() ||
        path.find('/', slash + 1) != std::string::npos)
        return false;
    *cls = path.substr(0, slash);
    *port = path.substr(slash + 1);
    return true;
}

} // namespace KZUSB
