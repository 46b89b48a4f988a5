#include "ParallelPort.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <initializer_list>

#include "ConnectionManager.h"
#include "DevicePayload.h"
#include "DeviceType.h"
#include "Functions.h"
#include "KZParallelComponent.h"
#include "Log.h"
#include "PHCodes.h"
#include "ParallelConfig.h"
#include "ParallelTimes.h"
#include "Platform.h"
#include "PropertyMatch.h"

using namespace TransportFramework;

namespace KZParallel {

namespace {

constexpr int kOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK;
constexpr uint32_t kNoProgressLimit = 2000;  // ms a write may go without progress
constexpr size_t kWriteChunk = 65536;        // most bytes one write call takes
constexpr uint32_t kRetryPause = 10;         // ms between rounds of a write that made no progress
constexpr uint32_t kResetReadyLimit = 15000;  // ms a reset waits for the device to be ready
constexpr uint8_t kControlInit = 0x04;      // nINIT released
constexpr uint8_t kControlReset = 200;      // nINIT asserted
constexpr uint8_t kControlRun = 204;        // nINIT released: the reset ends

// No error, no paper-out, not busy.
bool Ready(uint8_t status)
{
    return (status & (PARPORT_STATUS_ERROR | PARPORT_STATUS_PAPEROUT)) == PARPORT_STATUS_ERROR &&
           (status & PARPORT_STATUS_BUSY) != 0;
}

// Interrupts a claim that waits for another holder of the port (the wait
// ends with EINTR); the handler itself does nothing. It is installed once,
// when this plug-in loads, and set to be ignored when it unloads, so the
// disposition never points into unloaded code. No SA_RESTART: the claim
// must end.
void OnInterrupt(int) {}
struct InterruptHandler {
    InterruptHandler() { Set(&OnInterrupt); }
    ~InterruptHandler() { Set(SIG_IGN); }
    static void Set(void (*handler)(int))
    {
        struct sigaction action = {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(CParallelPort::InterruptSignal(), &action, nullptr);
    }
} s_interruptHandler;

sigset_t InterruptSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, CParallelPort::InterruptSignal());
    return set;
}

} // namespace

CParallelPort::CParallelPort()
    : m_handle(nullptr),
      m_power(PH_POWER_UNKNOWN),
      m_fd(-1),
      m_threads(&CConnectionManager<CKZParallelComponent, true>::Event, "CParallelPort"),
      m_wake(true, false),
      m_cancel(true, false),
      m_writeDisabled(true, false),
      m_released(true, false),
      m_started(true, false),
      m_claimedBeforeRelease(0),
      m_interval(100),
      m_holders(0),
      m_closing(false),
      m_claimWaits(false),
      m_claimer()
{
}

CParallelPort::~CParallelPort()
{
    if (m_handle.load() != nullptr)
        Close(m_handle.load());
}

// ---------------------------------------------------------------- open and close

uint32_t CParallelPort::Open(void* handle, std::string port, uint32_t type)
{
    const char* cls = OwnClass(type);
    void* expected = nullptr;
    if (!m_handle.compare_exchange_strong(expected, handle)) {
        LogMsg(2, "-- Open(%d, %s/%s) <PHR_INVALID_PARAMETER> %s already open", HandleNumber(handle), cls,
               port.c_str(), m_port.c_str());
        return PHR_INVALID_PARAMETER;
    }
    if (!m_port.empty())
        return m_port == port ? PHR_SUCCESS : PHR_INVALID_PARAMETER;
    m_port = port;
    const uint32_t result = OpenPort(type);
    if (result != PHR_SUCCESS) {
        m_port.clear();
        m_handle = nullptr;
    }
    return result;
}

uint32_t CParallelPort::OpenPort(uint32_t type)
{
    const int h = HandleNumber(m_handle);
    const char* cls = OwnClass(type);
    m_path = MatchStringProperty(m_port, type, "/PortName");
    if (m_path.compare(0, std::char_traits<char>::length(kDevicePrefix), kDevicePrefix) != 0) {
        LogMsg(2, "-- Open(%d, %s/%s) <PHR_INVALID_CONFIGURATION>", h, cls, m_port.c_str());
        return PHR_INVALID_CONFIGURATION;
    }
    const int fd = Platform::ParportCalls().Open(m_path.c_str(), kOpenFlags);
    if (fd < 0) {
        LogMsg(2, "-- Open(%d, %s/%s) <PHR_UNEXPECTED_SYSTEM_ERROR>", h, cls, m_port.c_str());
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    {
        CLockGuard<CLock> state(m_stateLock);
        m_fd = fd;
        m_holders = 0;
    }
    m_released.Reset();
    m_started.Reset();
    m_closing = false;
    // The input thread begins once the power thread has taken its first
    // reading.
    if (m_threads.Start([this] { ThreadPower(); }, [this] { ThreadInput(); }, m_path) != nullptr) {
        CloseDevice();
        LogMsg(2, "-- Open(%d, %s/%s) <PHR_UNEXPECTED_SYSTEM_ERROR>", h, cls, m_port.c_str());
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    // The first reading claims the port, which waits while another driver
    // or process holds it; the port opens meanwhile with its power unknown,
    // and the power thread reports the reading when it comes.
    if (CEvent::Wait(kFirstReadingWait, &m_started, &m_threads.StopEvent()) < 0)
        LogMsg(2, "-- Open(%d, %s/%s) : no power reading after %u ms, the port is held elsewhere", h, cls,
               m_port.c_str(), kFirstReadingWait);
    return PHR_SUCCESS;
}

void CParallelPort::CloseDevice()
{
    CLockGuard<CLock> state(m_stateLock);
    if (m_fd >= 0)
        Platform::ParportCalls().Close(m_fd);  // closing gives up a claim
    m_fd = -1;
    m_holders = 0;
}

uint32_t CParallelPort::Close(void* handle)
{
    if (handle == nullptr || handle != m_handle.load()) {
        LogMsg(2, "-- Close(%d) <PHR_INVALID_HANDLE>", HandleNumber(handle));
        return PHR_INVALID_HANDLE;
    }
    const uint32_t start = FUNCTIONS::GetTickCount();
    // A write still running sees the cancel, or the closed descriptor at its
    // next round; the cancel stays set, since this object is not opened
    // again.
    m_cancel.Set();
    {
        std::lock_guard<std::mutex> guard(m_claimerLock);
        m_closing = true;
    }
    m_threads.Stop();
    InterruptClaims();
    m_threads.Join();
    CloseDevice();
    m_handle = nullptr;
    LogMsg(2, "-- Close(%d) [%d] <PHR_SUCCESS>", HandleNumber(handle), static_cast<int>(FUNCTIONS::TicksSince(start)));
    return PHR_SUCCESS;
}

// ---------------------------------------------------------------- claim

int CParallelPort::InterruptSignal() { return SIGRTMIN + 2; }

void CParallelPort::EnterThread()
{
    const sigset_t set = InterruptSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int CParallelPort::Claim(int fd)
{
    const int signal = InterruptSignal();
    const sigset_t set = InterruptSet();
    sigset_t old;
    {
        // Close sets the flag before it looks for a claim to interrupt:
        // either it finds this one or this one sees the close.
        std::lock_guard<std::mutex> guard(m_claimerLock);
        if (m_closing) {
            errno = EINTR;
            return -1;
        }
        m_claimWaits = true;
        m_claimer = pthread_self();
        pthread_sigmask(SIG_UNBLOCK, &set, &old);
    }
    const int result = Platform::ParportCalls().Claim(fd);
    const int error = errno;
    {
        // Given up while the signal is still unblocked, so a signal sent for
        // this claim is taken here and not left pending.
        std::lock_guard<std::mutex> guard(m_claimerLock);
        m_claimWaits = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // One that came just as the mask went back would end this thread's
    // next claim early: it is taken off.
    sigset_t pending;
    if (sigismember(&old, signal) == 1 && sigpending(&pending) == 0 && sigismember(&pending, signal) == 1) {
        const timespec none = {0, 0};
        sigtimedwait(&set, nullptr, &none);
    }
    errno = error;
    return result;
}

void CParallelPort::InterruptClaims()
{
    // Sent again every 5 ms: one that arrives just before the claim call
    // starts is lost. The claimer gives up its slot under the same lock, so
    // the thread is alive while it is signalled.
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(m_claimerLock);
            if (!m_claimWaits)
                return;
            pthread_kill(m_claimer, InterruptSignal());
        }
        usleep(5000);
    }
}

bool CParallelPort::Take(uint32_t who)
{
    if ((m_holders & who) != 0)
        return true;
    if (m_holders == 0) {
        if (m_fd < 0)
            return false;
        // EINVAL: this descriptor holds the port already.
        if (Claim(m_fd) != 0 && errno != EINVAL)
            return false;
    }
    m_holders |= who;
    return true;
}

void CParallelPort::Drop(uint32_t who)
{
    if ((m_holders & who) == 0)
        return;
    m_holders &= ~who;
    if (m_holders == 0 && m_fd >= 0)
        Platform::ParportCalls().Release(m_fd);  // EINVAL: not claimed, which is the aim
}

// ---------------------------------------------------------------- write

uint32_t CParallelPort::Write(void* handle, CData data, uint32_t* written)
{
    uint32_t dummy = 0;
    uint32_t& count = written != nullptr ? *written : dummy;
    count = 0;
    const int h = HandleNumber(handle);
    bool usable;
    {
        CLockGuard<CLock> state(m_stateLock);
        usable = m_fd >= 0;
    }
    if (handle == nullptr || handle != m_handle.load() || !usable) {
        LogMsg(2, "-- Write(%d) <PHR_INVALID_HANDLE>", h);
        return PHR_INVALID_HANDLE;
    }
    m_cancel.Reset();
    const uint32_t start = FUNCTIONS::GetTickCount();
    uint32_t lastProgress = start;
    const unsigned char* next = data.GetBuffer();
    size_t remaining = data.GetLength();
    uint32_t result = PHR_SUCCESS;
    while (remaining > 0 && !m_cancel.IsSet(0)) {
        if (FUNCTIONS::TicksSince(lastProgress) >= kNoProgressLimit || m_writeDisabled.IsSet(0))
            break;
        if (m_power == PH_POWER_OFF) {
            result = PHR_PORT_POWER_OFF;
            break;
        }
        ssize_t n = 0;
        {
            CLockGuard<CLock> state(m_stateLock);
            if (m_fd < 0) {
                // Released or closed while the write ran.
                result = PHR_INVALID_HANDLE;
                break;
            }
            // The write relies on the lock holder's claim.
            if (Platform::ParportCalls().Negotiate(m_fd, IEEE1284_MODE_COMPAT) == 0) {
                n = Platform::ParportCalls().Write(m_fd, next, std::min(remaining, kWriteChunk));
                // Reading goes on in nibble mode. Should the port not go
                // back, the bytes are out all the same: the write counts
                // them, and the power thread sets the mode again.
                if (Platform::ParportCalls().Negotiate(m_fd, IEEE1284_MODE_NIBBLE) != 0)
                    LogMsg(2, "-- Write(%d) : back to nibble mode failed (%d)", h, errno);
            }
        }
        if (n > 0) {
            Log(2, next, static_cast<unsigned long>(n), "-- Write(%d) [%d]", h,
                static_cast<int>(FUNCTIONS::TicksSince(start)));
            next += n;
            remaining -= static_cast<size_t>(n);
            lastProgress = FUNCTIONS::GetTickCount();
        } else {
            m_cancel.Wait(kRetryPause);
        }
    }
    count = static_cast<uint32_t>(data.GetLength() - remaining);
    if (m_cancel.IsSet(0))
        return PHR_PORT_POWER_OFF;
    if (result != PHR_SUCCESS)
        return result;
    if (remaining > 0)
        return PHR_PORT_BUSY;
    m_wake.Set();
    return PHR_SUCCESS;
}

// ---------------------------------------------------------------- ioctls

uint32_t CParallelPort::Ioctl(void* handle, uint32_t code, CData in, CData* out)
{
    if (out != nullptr)
        *out = CData();
    if (handle == nullptr || handle != m_handle.load()) {
        LogMsg(2, "-- Ioctl(%d, %08x) <PHR_INVALID_HANDLE> %d", HandleNumber(handle), code,
               HandleNumber(m_handle.load()));
        return PHR_INVALID_HANDLE;
    }
    const uint32_t result = IoctlOf(handle, code, in, out);
    if (out != nullptr)
        Log(2, out->GetBuffer(), out->GetLength(), "-- Ioctl(%d, %08X) <%08X>", HandleNumber(handle), code, result);
    else
        LogMsg(2, "-- Ioctl(%d, %08X) <%08X>", HandleNumber(handle), code, result);
    return result;
}

uint32_t CParallelPort::IoctlOf(void* handle, uint32_t code, const CData& in, CData* out)
{
    const bool four = in.GetLength() == 4;
    switch (code) {
    case PH_CONNECTION_CONTROL:
        return four ? HandleConnectionControl(U32(in)) : PHR_INVALID_PARAMETER;
    case PH_PORT_POWER:
        if (out == nullptr)
            return PHR_INVALID_PARAMETER;
        *out = FromU32(m_power);
        return PHR_SUCCESS;
    case PH_PORT_DEVICE_RESET:
        LogMsg(2, "--Ioctl PH_PORT_DEVICE_RESET (%d, /%s)", HandleNumber(handle), m_port.c_str());
        return HandleReset(handle);
    case PH_PORT_SET_STATUS_INTERVAL: {
        if (!four)
            return PHR_INVALID_PARAMETER;
        CLockGuard<CLock> interval(m_intervalLock);
        m_interval = std::min<uint32_t>(std::max<uint32_t>(U32(in), 1), 65536);
        return PHR_SUCCESS;
    }
    case PH_CONNECTION_SUSPEND:
    case PH_CONFIG_CHANGED:
    case PH_CONNECTION_EXCLUSIVE:
        return PHR_SUCCESS;
    case PH_PORT_WRITE_ENABLE:
        m_writeDisabled.Reset();
        return PHR_SUCCESS;
    case PH_PORT_WRITE_DISABLE:
        m_writeDisabled.Set();
        return PHR_SUCCESS;
    case PH_PORT_IOCTL:
        return DevIoControl(handle, in, out);
    case PH_PORT_DISCONNECT:
        return four ? HandleDisconnect(U32(in)) : PHR_INVALID_PARAMETER;
    default:
        return PHR_NOT_SUPPORTED;
    }
}

uint32_t CParallelPort::HandleConnectionControl(uint32_t request)
{
    CLockGuard<CLock> state(m_stateLock);
    switch (request) {
    case PH_CONNECTION_LOCK:
    case PH_CONNECTION_LOCK_SHARED:
        if (!Take(HOLDER_LOCK)) {
            // A claim that Close ended: the port is going away.
            if (m_closing) {
                LogMsg(2, "-- CParallelPort::HandleConnectionControl(%s) : closed while waiting for the port", m_path.c_str());
                return PHR_PORT_POWER_OFF;
            }
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
        if (request == PH_CONNECTION_LOCK)
            m_writeDisabled.Reset();
        return PHR_SUCCESS;
    case PH_CONNECTION_UNLOCK:
        Drop(HOLDER_LOCK);
        m_writeDisabled.Reset();
        return PHR_SUCCESS;
    default:
        return PHR_NOT_SUPPORTED;
    }
}

uint32_t CParallelPort::HandleDisconnect(uint32_t release)
{
    CLockGuard<CLock> state(m_stateLock);
    const bool released = m_released.IsSet(0);
    if (release != 0 && !released) {
        m_released.Set();
        if (m_fd >= 0) {
            m_claimedBeforeRelease = m_holders & HOLDER_LOCK;
            if (m_holders != 0 || Claim(m_fd) == 0) {
                if (Platform::ParportCalls().SetTime(m_fd, 300, 0) != 0)
                    LogMsg(2, "-- CParallelPort::HandleConnectionControl PPSETTIME fail(%s) = <PHR_UNEXPECTED_SYSTEM_ERROR> %d",
                           m_path.c_str(), m_fd);
                Platform::ParportCalls().Release(m_fd);
            }
            m_holders = 0;
            Platform::ParportCalls().Close(m_fd);
            m_fd = -1;
        }
        return PHR_SUCCESS;
    }
    if (release == 0 && released) {
        int fd = Platform::ParportCalls().Open(m_path.c_str(), kOpenFlags);
        if (fd < 0) {
            LoadModule();
            usleep(10 * 1000);
            fd = Platform::ParportCalls().Open(m_path.c_str(), kOpenFlags);
        }
        if (fd < 0) {
            LogMsg(2, "-- CParallelPort::OpenPort open can't open %s", m_path.c_str());
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
        if (Claim(fd) != 0) {
            // The port stays released; the descriptor is not kept.
            LogMsg(2, "-- CParallelPort::HandleConnectionControl PPCLAIM fail(%s) = <PHR_UNEXPECTED_SYSTEM_ERROR> %d",
                   m_path.c_str(), errno);
            Platform::ParportCalls().Close(fd);
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
        if (Platform::ParportCalls().SetTime(fd, 0, 2000000) != 0)
            LogMsg(2, "-- CParallelPort::OpenPort PPSETTIME(%s) = <%d> %d", m_path.c_str(), -1, errno);
        m_fd = fd;
        m_holders = HOLDER_LOCK;
        if (m_claimedBeforeRelease == 0)
            Drop(HOLDER_LOCK);
        m_released.Reset();
    }
    return PHR_SUCCESS;
}

uint32_t CParallelPort::HandleReset(void* handle)
{
    const int h = HandleNumber(handle);
    const char* port = m_port.c_str();
    {
        CLockGuard<CLock> state(m_stateLock);
        if (m_fd < 0)
            return PHR_PORT_POWER_OFF;
        if (!Take(HOLDER_RESET)) {
            if (m_closing) {
                LogMsg(2, "--Ioctl PH_PORT_DEVICE_RESET/PPCLAIM (%d, /%s) <PHR_PORT_POWER_OFF> closed while waiting", h, port);
                return PHR_PORT_POWER_OFF;
            }
            LogMsg(2, "--Ioctl PH_PORT_DEVICE_RESET/PPCLAIM (%d, /%s) <PHR_UNEXPECTED_SYSTEM_ERROR>", h, port);
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
        uint8_t control = 0;
        const char* failed = nullptr;
        if (Platform::ParportCalls().ReadControl(m_fd, &control) != 0) {
            failed = "--Ioctl PH_PORT_DEVICE_RESET/PPRCONTROL (%d, /%s) <PHR_UNEXPECTED_SYSTEM_ERROR>";
        } else if ((control & kControlInit) != 0 && Platform::ParportCalls().WriteControl(m_fd, kControlReset) != 0) {
            failed = "--Ioctl PH_PORT_DEVICE_RESET/PPWCONTROL (%d, /%s) <PHR_UNEXPECTED_SYSTEM_ERROR>";
        } else {
            if ((control & kControlInit) != 0)
                usleep(60);
            if (Platform::ParportCalls().WriteControl(m_fd, kControlRun) != 0)
                failed = "--Ioctl PH_PORT_DEVICE_RESET/PPWCONTROL (%d,/%s) <PHR_UNEXPECTED_SYSTEM_ERROR>";
        }
        if (failed != nullptr) {
            LogMsg(2, failed, h, port);
            Drop(HOLDER_RESET);
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
    }
    // The device gets a second between readings; the state lock is taken
    // per reading, and a Close ends the wait.
    const uint32_t start = FUNCTIONS::GetTickCount();
    uint32_t result = PHR_SUCCESS;
    for (;;) {
        {
            CLockGuard<CLock> state(m_stateLock);
            if (m_fd < 0) {
                result = PHR_PORT_POWER_OFF;
                break;
            }
            uint8_t status = 0;
            if (Platform::ParportCalls().ReadStatus(m_fd, &status) != 0) {
                LogMsg(2, "--Ioctl PH_PORT_DEVICE_RESET/PPRSTATUS (%d, /%s) <PHR_UNEXPECTED_SYSTEM_ERROR>", h, port);
                result = PHR_UNEXPECTED_SYSTEM_ERROR;
                break;
            }
            if (Ready(status))
                break;
        }
        if (FUNCTIONS::TicksSince(start) >= kResetReadyLimit)
            break;
        if (CEvent::Wait(1000, &m_cancel, &m_threads.StopEvent()) >= 0)
            break;
    }
    CLockGuard<CLock> state(m_stateLock);
    Drop(HOLDER_RESET);
    return result;
}

uint32_t CParallelPort::DevIoControl(void* handle, const CData& in, CData* out)
{
    CLockGuard<CLock> state(m_stateLock);
    return PassDeviceIoctl(handle, in, out, m_fd >= 0, [this](unsigned long request, void* argument) {
        return Platform::ParportCalls().Control(m_fd, request, argument);
    });
}

// ---------------------------------------------------------------- events

void CParallelPort::SendEvent(uint32_t code, CData data)
{
    if (void* h = m_handle.load())
        CConnectionManager<CKZParallelComponent, true>::Event(h, code, data);
}

} // namespace KZParallel
