/*
 * Runs one serial line that a printer handle and a display handle may share. The first Open reads
 * the settings, opens the device and starts a power thread and an input thread; a second Open on
 * the same port only fills the other slot. Writes run one at a time under m_writeLock, select the
 * target device, choose a flow control mode and then feed the kernel in pieces, watching for
 * cancellation. m_stateLock guards the slots, locks and modes, and where both locks are needed
 * m_writeLock is taken first. The last Close, or Finish, only marks the line finished and signals
 * the threads; Shutdown then joins them and closes the device without the caller holding a lock.
 */
#include "SerialPort.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "ConnectionManager.h"
#include "DevicePayload.h"
#include "DeviceType.h"
#include "Functions.h"
#include "KZSerialComponent.h"
#include "Log.h"
#include "PHCodes.h"
#include "PropertyMatch.h"
#include "SerialConfig.h"

using namespace TransportFramework;

namespace KZSerial {

namespace {

constexpr uint32_t kNoProgressLimit = 5000;  // ms without progress before a write gives up
constexpr uint32_t kTakeMoreLimit = 5000;    // ms the line has to take more after a write's last byte
constexpr uint32_t kMaxWaitSlice = 100;      // ms; longest wait between checks of a write
constexpr uint32_t kMaxErrorPause = 50;      // ms; longest pause after an error that may pass
constexpr uint32_t kQueuePause = 2;          // ms between looks at a full output queue
constexpr uint32_t kCatchUpLimit = 250;      // ms a write waits for the input thread at its start
// The floor matters for slow lines: at 4800 baud, 4800 / 500 would allow just 9 bytes.
constexpr size_t kMinQueueLimit = 16;        // bytes
void SleepMs(uint32_t ms) { usleep(ms * 1000); }

// B0 stands for a rate the line cannot take. ReadSettings refuses it, which also keeps a baud of 0
// away from the divisions in FillParamStructures.
speed_t SpeedOf(uint32_t baud)
{
    switch (baud) {
    case 230400: return B230400;
    case 115200: return B115200;
    case 57600: return B57600;
    case 38400: return B38400;
    case 19200: return B19200;
    case 9600: return B9600;
    case 4800: return B4800;
    case 2400: return B2400;
    case 1800: return B1800;
    case 1200: return B1200;
    case 600: return B600;
    case 300: return B300;
    case 200: return B200;
    case 150: return B150;
    case 134: return B134;
    case 110: return B110;
    case 75: return B75;
    case 50: return B50;
    default: return B0;
    }
}

} // namespace

// Names a mode for the log. Under XON/XOFF the modes other than FLOW_NONE share one setting, so
// they share one name.
const char* ModeName(uint32_t mode, bool xonxoff)
{
    static const char* const names[] = {"NONE", "DSR", "CTS", "DSR/CTS"};
    if (xonxoff)
        return mode == FLOW_NONE ? "NONE" : "XON/XOFF";
    return names[mode & 3];
}

// Sets up an idle object; the device and the threads come with Open. m_stop is taken from
// m_threads, so m_threads must be declared before it in the class, because members are initialised
// in the order of declaration, not of this list.
CSerialPort::CSerialPort()
    : m_handle{nullptr, nullptr},
      m_type{0, 0},
      m_open(false),
      m_finished(false),
      m_lockState{0, 0},
      m_power{PH_POWER_UNKNOWN, PH_POWER_UNKNOWN},
      m_flowControl{PH_FLOW_CONTROL_NORMAL, PH_FLOW_CONTROL_NORMAL},
      m_flowMode(FLOW_NONE),
      m_statusResetPending(0),
      m_threeStatePower(false),
      m_threads(&CConnectionManager<CKZSERIALComponent, true>::Event, "CSerialPort"),
      m_stop(m_threads.StopEvent()),
      m_cancel(true, false),
      m_flowChanged(true, false),
      m_writeDisabled(true, false),
      m_wakePower(false, false),
      m_wakeInput(false, false),
      m_param(),
      m_dtr(1),
      m_xonxoff(false),
      m_timeout(100),
      m_statusInterval(10),
      m_requestedInterval(10),
      m_selected(1),
      m_lastModem(kNoModemReading),
      m_lastFlowChar(0),
      m_lineKind(0),
      m_selectTime{0, 0},
      m_queueLimit(kMinQueueLimit),
      m_inputStarted(0),
      m_inputDone(0),
      m_inputPassed(false, false),
      m_writer(nullptr),
      m_writing(false)
{
}

CSerialPort::~CSerialPort()
{
    Shutdown();
}

// Finds the slot of a handle. Null is turned away first, since it would otherwise match an empty
// slot. The answer can go stale once m_stateLock is released, which is why several callers ask
// again after taking their locks.
int CSerialPort::DeviceOf(void* handle) const
{
    if (handle == nullptr)
        return -1;
    if (m_handle[PRINTER].load() == handle)
        return PRINTER;
    if (m_handle[DISPLAY].load() == handle)
        return DISPLAY;
    return -1;
}

// ---------------------------------------------------------------- open/close

uint32_t CSerialPort::Open(void* handle, const std::string& port, uint32_t type, const LineSettings* settings)
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    const int device = IsPrinterType(type) ? PRINTER : DISPLAY;
    uint32_t result;
    {
        CLockGuard<CLock> state(m_stateLock);
        // A finished line is not opened again, even with both slots empty: its stop event is set
        // and its threads are ending.
        if (m_handle[device] != nullptr || m_finished) {
            LogMsg(2, "-- Open(%d, %s/%s) <PHR_INVALID_PARAMETER> %s already open", HandleNumber(handle), OwnClass(type),
                   port.c_str(), device == PRINTER ? "printer" : "display");
            return PHR_INVALID_PARAMETER;
        }
        // The slot is filled before the line opens, so the threads that OpenPort starts find a
        // handle to send events to. It is emptied again below if opening fails.
        m_handle[device] = handle;
        m_type[device] = type;
        // Turns the device type into the kind of line; types above 4 count as 2. Kind 1 starts
        // from 9600 baud in InitParam, and kind 2 is driven with FLOW_DSR alone.
        static const uint32_t kind[] = {0, 1, 2, 0, 1};
        m_lineKind = kind[type > 4 ? 2 : type];
        // On an open line the passed settings are not used: the second device takes the line as
        // the first one set it up, and only the port name has to agree.
        if (m_open) {
            result = m_port == port ? PHR_SUCCESS : PHR_INVALID_PARAMETER;
            if (result == PHR_SUCCESS)
                Wake();  // the new user hears the power at once
        } else {
            m_port = port;
            result = OpenPort(type, settings);
        }
        if (result != PHR_SUCCESS)
            m_handle[device] = nullptr;
    }
    LogMsg(2, "-- Open(%d, %s/%s) [%d] <%08X>", HandleNumber(handle), OwnClass(type), port.c_str(),
           static_cast<int>(FUNCTIONS::TicksSince(start)), result);
    return result;
}

// Brings the line back to its state before any use. It runs after the device file has opened and
// before the threads start, so nothing reads these values while they change.
void CSerialPort::ResetLineState()
{
    m_lockState[PRINTER] = m_lockState[DISPLAY] = 0;
    m_power[PRINTER] = m_power[DISPLAY] = PH_POWER_UNKNOWN;
    m_flowControl[PRINTER] = m_flowControl[DISPLAY] = PH_FLOW_CONTROL_NORMAL;
    m_flowMode = FLOW_NONE;
    m_statusResetPending = 0;
    m_threeStatePower = false;
    m_statusInterval = 10;
    m_requestedInterval = 10;
    m_selected = 1;
    m_lastModem = kNoModemReading;
    m_lastFlowChar = 0;
    m_cancel.Reset();
    m_flowChanged.Reset();
    m_writeDisabled.Reset();
    m_threads.ClearPending();
}

// Expects the caller to hold m_stateLock. SetPortFlow takes the same lock again below, so the lock
// has to allow re-entry by its owner.
uint32_t CSerialPort::OpenPort(uint32_t type, const LineSettings* settings)
{
    // A reopen can pass settings that were read and checked earlier; without them they are read
    // from the configuration here.
    if (settings != nullptr) {
        m_settings = *settings;
    } else {
        const uint32_t result = ReadSettings(m_port, type, &m_settings);
        if (result != PHR_SUCCESS)
            return result;
    }
    if (const int error = m_line.Open(m_settings.path)) {
        LogMsg(2, "-- CSerialPort::OpenPort(%s) <PHR_UNEXPECTED_SYSTEM_ERROR> : %d", m_line.Path().c_str(), error);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    // Must come before the settings are copied in, because it clears m_threeStatePower.
    ResetLineState();
    m_timeout = m_settings.timeout;
    m_xonxoff = m_settings.xonxoff;
    m_threeStatePower = m_settings.threeStatePower;

    if (!FillParamStructures()) {
        CloseDevice();
        return PHR_INVALID_PARAMETER;
    }
    // No device holds a lock yet, so this gives FLOW_DSR_CTS, or FLOW_DSR on a line of kind 2.
    if (!SetPortFlow(FLOW_DSR_CTS)) {
        CloseDevice();
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }

    // Start returns the name of the thread that could not be started, or null when both run.
    if (const char* failed = m_threads.Start([this] { ThreadPower(); }, [this] { ThreadInput(); }, m_line.Path())) {
        CloseDevice();
        LogMsg(2, "-- CSerialPort::OpenPort(%s) <PHR_UNEXPECTED_SYSTEM_ERROR> : %s Failed to start",
               m_line.Path().c_str(), failed);
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    m_open = true;
    return PHR_SUCCESS;
}

// Waits for the line's threads; the caller has set the stop event and holds
// no lock of the line, since a thread may be inside an event call that comes
// back down into it. The input thread never blocks in a read, so it needs no
// signal to notice the stop.
void CSerialPort::StopThreads()
{
    m_threads.Join();
}

// May run on a line that is already closed, since CSerialLine::Close skips a descriptor that is
// not open. Shutdown relies on this after a failed open or a second call.
void CSerialPort::CloseDevice()
{
    m_line.Close();
    m_open = false;
}

void CSerialPort::Shutdown()
{
    // The order matters. Cancelling ends a running write and the stop event ends the threads; they
    // are joined before the locks are taken, as a thread may need a lock to finish. With both
    // locks held, no write can still be using the descriptor when it closes.
    m_cancel.Set();
    m_stop.Set();
    StopThreads();
    CLockGuard<CLock> write(m_writeLock);
    CLockGuard<CLock> state(m_stateLock);
    CloseDevice();
}

// Asks a running write of the handle to stop; the caller then waits for the
// write lock.
void CSerialPort::CancelWriteOf(void* handle)
{
    // A null handle stands for whichever handle is writing. A write of the other device is left
    // alone when a handle is given.
    if (m_writing && (handle == nullptr || m_writer == handle))
        m_cancel.Set();
}

// Empties one slot; Close and Finish call it with both locks held. The handle is copied first
// because Forget needs it after the slot has been cleared.
void CSerialPort::ReleaseSlot(int device)
{
    void* handle = m_handle[device];
    // A printer that leaves while the device file is released takes it back, so that a display
    // staying on the line can go on using it.
    if (device == PRINTER)
        HandleDisconnect(device, 0);
    m_lockState[device] = 0;
    m_handle[device] = nullptr;
    m_power[device] = PH_POWER_UNKNOWN;
    m_threads.Forget(handle);
}

uint32_t CSerialPort::Close(void* handle, bool* last)
{
    *last = false;
    const uint32_t start = FUNCTIONS::GetTickCount();
    {
        // First step, under m_stateLock alone: a running write holds m_writeLock, so waiting for
        // that lock before cancelling would mean sitting the write out.
        CLockGuard<CLock> state(m_stateLock);
        if (DeviceOf(handle) < 0) {
            LogMsg(2, "-- Close(%d) <PHR_INVALID_HANDLE>", HandleNumber(handle));
            return PHR_INVALID_HANDLE;
        }
        CancelWriteOf(handle);
    }
    {
        CLockGuard<CLock> write(m_writeLock);
        CLockGuard<CLock> state(m_stateLock);
        // The handle is looked up again because another thread may have closed it between the two
        // steps.
        const int device = DeviceOf(handle);
        if (device < 0)
            return PHR_INVALID_HANDLE;
        ReleaseSlot(device);
        // The threads are only told to stop here. The caller learns through last that it has to
        // shut the line down, which joins them outside the locks.
        if (m_handle[PRINTER] == nullptr && m_handle[DISPLAY] == nullptr) {
            m_cancel.Set();
            m_stop.Set();
            m_finished = true;
            *last = true;
        }
    }
    LogMsg(2, "-- Close(%d) [%d] <PHR_SUCCESS>", HandleNumber(handle), static_cast<int>(FUNCTIONS::TicksSince(start)));
    return PHR_SUCCESS;
}

// Ends the line for both users at once and records who they were, so that the caller can open it
// again for them. It is refused while the other device holds a lock. As in Close, a first step
// cancels the running write, here of either device, and the checks are repeated once both locks
// are held.
uint32_t CSerialPort::Finish(void* handle, Users* users)
{
    {
        CLockGuard<CLock> state(m_stateLock);
        const int device = DeviceOf(handle);
        if (device < 0) {
            LogMsg(2, "-- Ioctl(%d, %08x) <PHR_INVALID_HANDLE>", HandleNumber(handle), PH_CONFIG_CHANGED);
            return PHR_INVALID_HANDLE;
        }
        if (m_lockState[device == PRINTER ? DISPLAY : PRINTER] != 0)
            return PHR_LOCK_REQUIRED;
        CancelWriteOf(nullptr);
    }
    CLockGuard<CLock> write(m_writeLock);
    CLockGuard<CLock> state(m_stateLock);
    const int device = DeviceOf(handle);
    if (device < 0)
        return PHR_INVALID_HANDLE;
    if (m_lockState[device == PRINTER ? DISPLAY : PRINTER] != 0)
        return PHR_LOCK_REQUIRED;
    // The users are copied before the slots are released, since ReleaseSlot clears the handle and
    // the lock state.
    for (int i = 0; i < 2; ++i) {
        users->handle[i] = m_handle[i];
        users->type[i] = m_type[i];
        users->lockState[i] = m_lockState[i];
    }
    users->port = m_port;
    for (int i = 0; i < 2; ++i)
        if (m_handle[i] != nullptr)
            ReleaseSlot(i);
    m_cancel.Set();
    m_stop.Set();
    m_finished = true;
    return PHR_SUCCESS;
}

// Puts back a lock that Finish recorded, because opening the line again sets the locks to 0. A
// handle that is no longer on the line is ignored.
void CSerialPort::RestoreLockState(void* handle, uint32_t state)
{
    CLockGuard<CLock> guard(m_stateLock);
    const int device = DeviceOf(handle);
    if (device >= 0)
        m_lockState[device] = state;
}

// ---------------------------------------------------------------- settings

bool CSerialPort::InitParam(SERIAL_PARAM* setting)
{
    // Starts from what the driver reports, so fields not touched below keep the line's own values.
    termios& t = setting->tio;
    if (!m_line.GetSetting(&t))
        return false;
    // Only a starting value; FillParamStructures replaces both speeds with the configured rate.
    const speed_t speed = m_lineKind == 1 ? B9600 : B38400;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    t.c_cflag &= ~(CRTSCTS | PARENB | CSIZE);
    // CREAD turns the receiver on, and CLOCAL makes the driver ignore carrier detect, so a device
    // that does not raise it can still be used.
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    // Raw in both directions: every byte the device sends reaches the
    // client unchanged (no CR-LF mapping, stripping or flow characters).
    t.c_iflag = 0;
    t.c_oflag = 0;
    t.c_lflag = 0;
    // With c_lflag at 0 the line is neither canonical nor raising signals, so the editing and
    // signal characters have no effect. VSTART and VSTOP do matter: they are what the kernel sends
    // when IXOFF throttles the device.
    t.c_cc[VINTR] = 3;
    t.c_cc[VQUIT] = 19;
    t.c_cc[VERASE] = 127;
    t.c_cc[VKILL] = 21;
    t.c_cc[VEOF] = 4;
    t.c_cc[VTIME] = 60;
    t.c_cc[VMIN] = 1;
    t.c_cc[VSTART] = XON;
    t.c_cc[VSTOP] = XOFF;
    t.c_cc[VSUSP] = 26;
    t.c_cc[VREPRINT] = 18;
    t.c_cc[VDISCARD] = 15;
    t.c_cc[VWERASE] = 23;
    t.c_cc[VLNEXT] = 22;
    setting->dtr = 1;
    setting->spare = 0;
    return true;
}

// The checks and log lines are those of building the line's settings: a
// line is never opened, nor reconfigured, with settings it cannot take.
uint32_t CSerialPort::ReadSettings(const std::string& port, uint32_t type, LineSettings* settings)
{
    LineSettings& s = *settings;
    // Only names that begin with the nine characters "/dev/ttyS" are taken, so "/dev/ttyUSB0" is
    // refused as an invalid configuration.
    s.path = MatchStringProperty(port, type, "/PortName");
    if (s.path.empty() || s.path.compare(0, 9, "/dev/ttyS") != 0)
        return PHR_INVALID_CONFIGURATION;
    // A pace of 0 would make the line's threads spin.
    s.timeout = std::max<uint32_t>(MatchProperty(port, type, "/Timeout", 100), 1);
    s.xonxoff = MatchProperty(port, type, "/FlowControl", 2) == 1;
    s.threeStatePower = MatchPowerValues(port, type, s.xonxoff);

    const char* name = port.c_str();
    s.baud = MatchProperty(port, type, "/BaudRate", DefaultBaud(type));
    if (SpeedOf(s.baud) == B0) {
        LogMsg(2, "-- CSerialPort::FillParamStructures(%s) : Invalid Baud Rate", name);
        return PHR_INVALID_PARAMETER;
    }
    // FillParamStructures uses this value minus 5 as a table index, so the range check has to stay
    // in step with that table.
    s.byteSize = MatchProperty(port, type, "/ByteSize", 8);
    if (s.byteSize < 5 || s.byteSize > 8) {
        LogMsg(2, "-- CSerialPort::FillParamStructures(%s) : Invalid Byte Size: %d", name, static_cast<int>(s.byteSize));
        return PHR_INVALID_PARAMETER;
    }
    s.stopBits = MatchProperty(port, type, "/StopBits", 0);
    if (s.stopBits != 0 && s.stopBits != 2) {
        LogMsg(2, "-- CSerialPort::FillParamStructures(%s) : Invalid Stop Bits", name);
        return PHR_INVALID_PARAMETER;
    }
    s.parity = MatchProperty(port, type, "/Parity", 0);
    // "MARK" inverts the reset line: DTR then rests low and is pulsed high.
    s.markReset = MatchStringProperty(port, type, "/Line6ResetState") == "MARK";
    return PHR_SUCCESS;
}

CSerialPort::LineSettings CSerialPort::Settings()
{
    // Returns a copy taken under the lock, which the caller can keep after the line is gone and
    // pass to a new Open.
    CLockGuard<CLock> state(m_stateLock);
    LineSettings settings = m_settings;
    settings.threeStatePower = m_threeStatePower;  // the power thread may have found modem lines since
    return settings;
}

// Builds one terminal setting for each flow mode, with the mode as the index into m_param. Entry 0
// has no flow control and is the base from which the other three are copied, so the character
// format must be complete before the copying starts.
bool CSerialPort::FillParamStructures()
{
    SERIAL_PARAM& s = m_param[0];
    if (!InitParam(&s)) {
        LogMsg(2, "-- CSerialPort::FillParamStructures(%s) : intialize parameter error", m_port.c_str());
        return false;
    }
    const uint32_t baud = m_settings.baud;
    const speed_t speed = SpeedOf(baud);
    cfsetispeed(&s.tio, speed);
    cfsetospeed(&s.tio, speed);
    // The time for 256 characters of 12 bits, 3072 bits in all. At 9600 baud that is 0 s and 1250
    // * 256 = 320000 us; at 1200 baud it is 2 s and 2560000 % 1000000 = 560000 us.
    m_selectTime.tv_sec = 3072 / baud;
    m_selectTime.tv_usec = ((12000000u / baud) * 256u) % 1000000u;
    // About 20 ms of characters of 10 bits.
    m_queueLimit = std::max<size_t>(baud / 500, kMinQueueLimit);

    // ReadSettings has limited byteSize to 5 through 8, so the index runs from 0 to 3.
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    s.tio.c_cflag = (s.tio.c_cflag & ~CSIZE) | sizes[m_settings.byteSize - 5];
    if (m_settings.stopBits == 2)
        s.tio.c_cflag |= CSTOPB;
    else
        s.tio.c_cflag &= ~CSTOPB;
    const uint32_t parity = m_settings.parity;
    if (parity == 0 || parity == 3)
        s.tio.c_cflag &= ~PARENB;
    else if (parity == 1)
        s.tio.c_cflag |= PARENB | PARODD;
    else if (parity == 2)
        s.tio.c_cflag = (s.tio.c_cflag | PARENB) & ~PARODD;
    if (m_settings.markReset)
        s.dtr = 0;

    if (m_xonxoff) {
        // Output flow control stays with the line (the kernel would swallow
        // the XON and XOFF bytes the power state follows); the kernel only
        // throttles the device when our input fills up.
        m_param[3] = s;
        m_param[3].tio.c_iflag |= IXOFF;
        m_param[1] = m_param[2] = m_param[3];
    } else {
        // The three hardware modes get the same terminal setting; they differ in the recorded
        // mode, not in what the kernel does.
        for (int i = 1; i < 4; ++i) {
            m_param[i] = s;
            m_param[i].tio.c_cflag |= CRTSCTS;
        }
    }
    return true;
}

bool CSerialPort::ApplySetting(const termios& tio) { return m_line.ApplySetting(tio); }

// Moves the line to a flow mode and records it in m_flowMode once the driver took it. If the final
// step fails, the recorded mode is the last one that was set, so the next call tries again.
bool CSerialPort::SetPortFlow(uint32_t mode)
{
    CLockGuard<CLock> state(m_stateLock);
    // A request for both signals is narrowed by who holds a lock: the printer, or a line of kind
    // 2, gives FLOW_DSR, otherwise the display gives FLOW_CTS. With no lock held it stays as
    // asked.
    if (mode == FLOW_DSR_CTS) {
        if (m_lockState[PRINTER] != 0 || m_lineKind == 2)
            mode = FLOW_DSR;
        else if (m_lockState[DISPLAY] != 0)
            mode = FLOW_CTS;
    }
    const uint32_t current = m_flowMode;
    if (mode == current)
        return true;
    // A change between two modes with flow control goes through FLOW_NONE and a pause of 100 ms. A
    // failure of this middle step is logged and the wanted mode is still tried.
    if (mode != FLOW_NONE && current != FLOW_NONE) {
        if (!ApplySetting(m_param[0].tio)) {
            LogMsg(2, "-- CSerialPort::SetPortFlow tcsetattr(%s, NONE) = <%d>", m_line.Path().c_str(), errno);
        } else {
            m_line.SetDTR(m_param[0].dtr);
            m_flowMode = FLOW_NONE;
        }
        SleepMs(100);
    }
    if (!ApplySetting(m_param[mode].tio)) {
        LogMsg(2, "-- CSerialPort::SetPortFlow tcsetattr(%s, %s) = <%d>", m_line.Path().c_str(),
               ModeName(mode, m_xonxoff), errno);
        return false;
    }
    // Kept so that ResetDevice can bring DTR back to the level of the current mode.
    m_dtr = m_param[mode].dtr;
    m_line.SetDTR(m_dtr);
    m_flowMode = mode;
    return true;
}

// True means that flow control is now off because it was forced off. False covers both a device
// that is not forced and a setting that failed, and WriteLocked then picks the device's regular
// mode.
bool CSerialPort::SetPortForceFlow(int device, bool force)
{
    if (force || m_flowControl[device] == PH_FLOW_CONTROL_FORCE)
        return SetPortFlow(FLOW_NONE);
    return false;
}

// ---------------------------------------------------------------- writes

uint32_t CSerialPort::Write(void* handle, CData data, uint32_t* written)
{
    if (written != nullptr)
        *written = 0;
    // Held for the whole write, so the bytes of two writes do not mix on the wire.
    CLockGuard<CLock> write(m_writeLock);
    // The writer's identity is saved and put back for the case of a write made inside another on
    // the same thread; CancelWriteOf must then find the outer writer again. The threads are woken
    // only when the outermost write ends.
    void* const outer = m_writer;
    const bool outerWriting = m_writing;
    const uint32_t result = WriteLocked(handle, data, written);
    m_writer = outer;
    m_writing = outerWriting;
    if (!outerWriting)
        Wake();
    return result;
}

// The body of a write, with m_writeLock held by the caller. It also runs nested, when
// DoDeviceChange sends its selection command. The order is fixed: a lone 0x06 goes out first of
// all, then come the write-disabled check, the device selection and the flow mode, and only then
// the data.
uint32_t CSerialPort::WriteLocked(void* handle, const CData& data, uint32_t* written)
{
    int device;
    {
        CLockGuard<CLock> state(m_stateLock);
        device = DeviceOf(handle);
        if (device < 0) {
            LogMsg(2, "-- Write(%d) <PHR_INVALID_HANDLE>", HandleNumber(handle));
            return PHR_INVALID_HANDLE;
        }
        if (m_line.Released()) {
            LogMsg(2, "-- Write(%d) <PHR_UNEXPECTED_SYSTEM_ERROR> : device released", HandleNumber(handle));
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
        // A cancel left over from before this write is dropped. CancelWriteOf runs under the same
        // lock, so a request that sees m_writing set comes after this reset and is not lost.
        m_cancel.Reset();
        m_writer = handle;
        m_writing = true;
    }

    uint32_t result;
    // Handled before the checks below, so this byte goes out even while writing is disabled and
    // without selecting a device.
    if (DoAck(data, written, &result))
        return result;

    if (m_writeDisabled.IsSet(0)) {
        LogMsg(2, "-- Write(%d) <PHR_PORT_IO_ERROR> : writing disabled", HandleNumber(handle));
        return PHR_PORT_IO_ERROR;
    }

    result = DoDeviceChange(handle, device);
    if (result != PHR_SUCCESS)
        return result;

    // Forced flow control switches the line to FLOW_NONE. Otherwise the printer, and any device on
    // a line of kind 2, is written under FLOW_DSR and the display under FLOW_CTS.
    if (!SetPortForceFlow(device, false))
        SetPortFlow(device == PRINTER || m_lineKind == 2 ? FLOW_DSR : FLOW_CTS);

    // Without hardware flow control the modem lines do not say whether the device can take data.
    if (m_xonxoff || m_flowMode == FLOW_NONE)
        return write_no_dsr_check(handle, device, data, written);

    // Hardware flow control: a device that raises DSR but not CTS is written
    // byte by byte while DSR stays up; otherwise the kernel holds output
    // while CTS is down.
    uint32_t lines = 0;
    termios tio;
    {
        CLockGuard<CLock> state(m_stateLock);
        // The change to CRTSCTS below is made on a copy, so the stored setting of the mode stays
        // as it was built.
        tio = m_param[m_flowMode].tio;
        const bool haveLines = m_line.GetModemLines(&lines);
        const bool dsrOnly = (lines & TIOCM_DSR) && !(lines & TIOCM_CTS);
        if (dsrOnly)
            tio.c_cflag &= ~CRTSCTS;
        else
            tio.c_cflag |= CRTSCTS;
        if (!haveLines || !ApplySetting(tio)) {
            LogMsg(2, "-- Write(%d) <PHR_UNEXPECTED_SYSTEM_ERROR> : %d", HandleNumber(handle), errno);
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
    }
    if (tio.c_cflag & CRTSCTS)
        return write_no_dsr_check(handle, device, data, written);
    return write_dsr_check(handle, device, data, written);
}

// Takes over a write of the single byte 0x06 and returns true, with result and written filled in;
// for other data it returns false and touches neither. Flow control is switched off first, so the
// byte does not wait for the device to be ready.
bool CSerialPort::DoAck(const CData& data, uint32_t* written, uint32_t* result)
{
    if (data.GetLength() != 1 || data.GetBuffer()[0] != 0x06)
        return false;
    const uint32_t start = FUNCTIONS::GetTickCount();
    SetPortForceFlow(PRINTER, true);
    ssize_t n;
    // Only an interrupted call is repeated. A full output queue ends the attempt at once with
    // PHR_PORT_BUSY.
    do {
        n = m_line.Write(data.GetBuffer(), 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        Log(2, data.GetBuffer(), 1, "-- Write(%s) [%d]", m_line.Path().c_str(), static_cast<int>(FUNCTIONS::TicksSince(start)));
    } else {
        Log(2, data.GetBuffer(), 1, "-- Write(%s, 1) [%d] <PHR_UNEXPECTED_SYSTEM_ERROR (%d)>", m_line.Path().c_str(),
            static_cast<int>(FUNCTIONS::TicksSince(start)), errno);
    }
    if (written != nullptr)
        *written = n > 0 ? static_cast<uint32_t>(n) : 0;
    *result = n == 1 ? PHR_SUCCESS : PHR_PORT_BUSY;
    return true;
}

// Switches the line to the writing device with ESC '=' n before its first
// write after the other device wrote. The selection counts only once the
// command went out.
uint32_t CSerialPort::DoDeviceChange(void* handle, int device)
{
    const uint32_t wanted = device == PRINTER ? 1 : 0;
    // The new selection is stored before the command is sent, and this ends the recursion:
    // WriteLocked comes back here, finds previous equal to wanted and goes on to write the three
    // bytes. m_selected starts at 1, so a printer that writes first sends no command.
    const uint32_t previous = m_selected.exchange(wanted);
    if (previous == wanted)
        return PHR_SUCCESS;
    // The printer is selected with 1B 3D 01 and the display with 1B 3D 02.
    const unsigned char select[3] = {0x1B, 0x3D, static_cast<unsigned char>(device == PRINTER ? 1 : 2)};
    const uint32_t result = WriteLocked(handle, CData(select, sizeof(select)), nullptr);
    if (result != PHR_SUCCESS) {
        // With the old value back, the next write of this device sends the command again.
        m_selected = previous;
        return result;
    }
    SleepMs(5);
    return PHR_SUCCESS;
}

// Output the device asked to hold: its power is not on (unless forced), or
// it sent XOFF while the line does XON/XOFF flow control.
bool CSerialPort::OutputHeld(int device) const
{
    if (m_flowControl[device] == PH_FLOW_CONTROL_FORCE)
        return false;
    // PH_POWER_UNKNOWN holds output as well, so a write made right after opening waits until the
    // power is known to be on, within the no-progress limit.
    if (m_power[device] != PH_POWER_ON)
        return true;
    return m_xonxoff && m_flowMode != FLOW_NONE && m_lastFlowChar == XOFF;
}

// False when a write must end: cancelled, writing disabled, or no progress
// for kNoProgressLimit ms.
bool CSerialPort::KeepWriting(WriteRun& run)
{
    // Cancelling is checked before disabling, and the flag set here picks the result in
    // FinishWrite. Running out of time sets no flag; the bytes that remain then give
    // PHR_PORT_BUSY.
    if (m_cancel.IsSet(0)) {
        run.cancelled = true;
        return false;
    }
    if (m_writeDisabled.IsSet(0)) {
        run.disabled = true;
        return false;
    }
    return FUNCTIONS::TicksSince(run.lastProgress) < kNoProgressLimit;
}

// Errors that say the line cannot take data just now; any other (EIO when
// the device hung up, ENXIO or ENODEV when it is gone) ends the write.
bool CSerialPort::WriteFailed(WriteRun& run, int error)
{
    if (error == EINTR)
        return true;
    if (error != EAGAIN && error != EWOULDBLOCK && error != ENOBUFS && error != ENOMEM) {
        run.error = error;
        return false;
    }
    // The pause doubles from 1 ms up to the limit, so 32 ms is followed by 50 and not 64. Waiting
    // on the cancel event lets a cancel cut it short.
    run.pause = std::min(std::max<uint32_t>(run.pause * 2, 1), kMaxErrorPause);
    m_cancel.Wait(run.pause);
    return true;
}

// Wakes the input thread and waits (briefly) until a pass of it that began
// after now has ended: an XOFF the device sent before the write started is
// then known before its first byte goes out.
void CSerialPort::CatchUpInput()
{
    // A pass already under way may have read the line before now, so the next one is awaited: with
    // 7 passes started, the wait lasts until pass 8 is done.
    const uint32_t pass = m_inputStarted.load() + 1;
    m_wakeInput.Set();
    const uint32_t start = FUNCTIONS::GetTickCount();
    // The signed difference keeps the comparison right when the counters wrap around. After
    // kCatchUpLimit ms the write goes ahead regardless.
    while (static_cast<int32_t>(m_inputDone.load() - pass) < 0 && FUNCTIONS::TicksSince(start) < kCatchUpLimit)
        m_inputPassed.Wait(5);
}

// While the line follows XON/XOFF, the kernel's output queue is kept short:
// what it holds still goes out after the device's XOFF. A line that cannot
// tell its queue is written as it comes.
size_t CSerialPort::OutputRoom(size_t wanted)
{
    // At 38400 baud the limit is 76 bytes: with 50 queued there is room for 26, and with 80 queued
    // for none. When XON/XOFF is not in force, the queue is not looked at.
    int queued = 0;
    if (!XonXoffInForce() || !m_line.OutputQueue(&queued) || queued < 0)
        return wanted;
    const size_t used = static_cast<size_t>(queued);
    return used >= m_queueLimit ? 0 : std::min(wanted, m_queueLimit - used);
}

// Writes in pieces of up to 256 bytes and leaves hardware flow control to the kernel. Each turn of
// the loop checks in order for cancellation, output held by the device, room in the queue and
// readiness of the line, so conditions that change during the write are noticed between pieces.
uint32_t CSerialPort::write_no_dsr_check(void* handle, int device, const CData& data, uint32_t* written)
{
    WriteRun run(data);
    if (XonXoffInForce())
        CatchUpInput();
    while (run.remaining > 0 && KeepWriting(run)) {
        // Waiting here does not count as progress, so a device that stays off or keeps its XOFF
        // ends the write after kNoProgressLimit ms.
        if (OutputHeld(device)) {
            SleepMs(1);
            continue;
        }
        const size_t room = OutputRoom(std::min<size_t>(run.remaining, 256));
        if (room == 0) {
            m_cancel.Wait(kQueuePause);
            continue;
        }
        timeval wait = m_selectTime;
        // Long waits are cut to 100 ms so that KeepWriting runs often enough: at 9600 baud the
        // computed 320 ms is shortened, while the 26624 us of 115200 baud stays.
        if (wait.tv_sec > 0 || wait.tv_usec > static_cast<suseconds_t>(kMaxWaitSlice * 1000)) {
            wait.tv_sec = 0;
            wait.tv_usec = kMaxWaitSlice * 1000;
        }
        const int ready = m_line.WaitWritable(wait);
        if (ready == 0) {
            // Bytes still in the kernel's queue are dropped along with the cancelled write, or
            // they would go out later, once the device is ready.
            if (m_cancel.IsSet(0)) {
                m_line.Flush();
                run.cancelled = true;
                break;
            }
            continue;
        }
        if (ready < 0) {
            if (!WriteFailed(run, errno))
                break;
            continue;
        }
        const ssize_t n = m_line.Write(run.next, room);
        if (n > 0)
            run.Advance(static_cast<size_t>(n));
        else if (n == 0 && !SetPortForceFlow(device, false))
            break;
        else if (n < 0 && !WriteFailed(run, errno))
            break;
    }
    // Reached with nothing remaining only when the kernel has taken the whole write, which
    // includes an empty one.
    if (run.remaining == 0)
        AwaitRoom(run);
    return FinishWrite(handle, data, run, written);
}

// After the last byte went to the kernel: waits up to kTakeMoreLimit ms for
// the line to take more. A line whose device holds output (CTS down under
// hardware flow control) with the kernel's buffer full does not: the tail
// of the write has not gone out, and the write is not done.
void CSerialPort::AwaitRoom(WriteRun& run)
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    for (;;) {
        if (m_cancel.IsSet(0)) {
            m_line.Flush();
            run.cancelled = true;
            return;
        }
        const uint32_t waited = FUNCTIONS::TicksSince(start);
        if (waited >= kTakeMoreLimit) {
            run.held = true;
            return;
        }
        // Waits in slices of at most 100 ms, the last one shortened so that the total does not
        // exceed the limit.
        const uint32_t slice = std::min(kTakeMoreLimit - waited, kMaxWaitSlice);
        const int ready = m_line.WaitWritable(timeval{0, static_cast<suseconds_t>(slice) * 1000});
        // An error that may pass keeps the loop going; any other has been stored in run.error and
        // makes FinishWrite report an I/O error.
        if (ready > 0 || (ready < 0 && !WriteFailed(run, errno)))
            return;
    }
}

// Used when the device raises DSR but not CTS, with CRTSCTS switched off. The modem lines are read
// before each single byte, so when DSR drops, no further byte is handed over until it rises again.
uint32_t CSerialPort::write_dsr_check(void* handle, int device, const CData& data, uint32_t* written)
{
    WriteRun run(data);
    while (run.remaining > 0 && KeepWriting(run)) {
        uint32_t lines = 0;
        if (OutputHeld(device)) {
            SleepMs(1);
            continue;
        }
        if (!m_line.GetModemLines(&lines)) {
            if (!WriteFailed(run, errno))
                break;
            continue;
        }
        // A low DSR is polled every millisecond; as no progress is made meanwhile, the write gives
        // up after kNoProgressLimit ms.
        if (!(lines & TIOCM_DSR)) {
            SleepMs(1);
            continue;
        }
        const ssize_t n = m_line.Write(run.next, 1);
        if (n > 0)
            run.Advance(1);
        else if (n == 0 && !SetPortForceFlow(device, false))
            break;
        else if (n < 0 && !WriteFailed(run, errno))
            break;
    }
    return FinishWrite(handle, data, run, written);
}

// Turns the state of a run into its result. The count is what the kernel accepted and is reported
// on failure too: 100 bytes with 40 remaining give 60 written and PHR_PORT_BUSY. The order of the
// tests sets the priority, with cancellation ahead of an I/O error. A held write reports its full
// count and is still busy.
uint32_t CSerialPort::FinishWrite(void* handle, const CData& data, const WriteRun& run, uint32_t* written)
{
    const size_t count = data.GetLength() - run.remaining;
    if (written != nullptr)
        *written = static_cast<uint32_t>(count);
    Log(2, data.GetBuffer(), count, "-- Write(%d) [%d]", HandleNumber(handle), static_cast<int>(FUNCTIONS::TicksSince(run.start)));
    if (run.cancelled)
        return PHR_PORT_POWER_OFF;
    if (run.error != 0) {
        LogMsg(0, "-- Write(%d) <PHR_PORT_IO_ERROR> : %s (%d)", HandleNumber(handle), std::strerror(run.error),
               run.error);
        return PHR_PORT_IO_ERROR;
    }
    if (run.disabled)
        return PHR_PORT_IO_ERROR;
    if (run.held) {
        LogMsg(2, "-- Write(%d) <PHR_PORT_BUSY> : the line took no more after the last byte", HandleNumber(handle));
        return PHR_PORT_BUSY;
    }
    return run.remaining > 0 ? PHR_PORT_BUSY : PHR_SUCCESS;
}

// ---------------------------------------------------------------- ioctls

uint32_t CSerialPort::Ioctl(void* handle, uint32_t code, CData in, CData* out)
{
    if (out != nullptr)
        *out = CData();
    const uint32_t start = FUNCTIONS::GetTickCount();
    uint32_t result;
    // Disconnect is kept out of the branch below because it needs m_writeLock, which must be taken
    // before m_stateLock.
    if (code == PH_PORT_DISCONNECT) {
        result = Disconnect(handle, in);
    } else {
        CLockGuard<CLock> state(m_stateLock);
        const int device = DeviceOf(handle);
        if (device < 0) {
            LogMsg(2, "-- Ioctl(%d, %08x) <PHR_INVALID_HANDLE>", HandleNumber(handle), code);
            return PHR_INVALID_HANDLE;
        }
        result = IoctlLocked(handle, device, code, in, out);
    }
    const int ms = static_cast<int>(FUNCTIONS::TicksSince(start));
    const bool in4 = in.GetLength() == 4;
    const bool out4 = out != nullptr && out->GetLength() == 4;
    const int h = HandleNumber(handle);
    if (!out4) {
        if (in.GetLength() == 0)
            LogMsg(2, "-- IoCtl(%d, %08x) [%d] <%08x>", h, code, ms, result);
        else if (in4)
            LogMsg(2, "-- IoCtl(%d, %08x, %08x) [%d] <%08x>", h, code, U32(in), ms, result);
        else
            LogMsg(2, "-- IoCtl(%d, %08x, %d) [%d] <%08x>", h, code, static_cast<int>(in.GetLength()), ms, result);
    } else {
        const uint32_t o = U32(*out);
        if (in.GetLength() == 0)
            LogMsg(2, "-- IoCtl(%d, %08x, NULL, %08x) [%d] <%08x>", h, code, o, ms, result);
        else if (in4)
            LogMsg(2, "-- IoCtl(%d, %08x, %08x, %08x) [%d] <%08x>", h, code, U32(in), o, ms, result);
        else
            LogMsg(2, "-- IoCtl(%d, %08x, %d, %08x) [%d] <%08x>", h, code, static_cast<int>(in.GetLength()), o, ms,
                   result);
    }
    return result;
}

// Dispatches a request with m_stateLock held, so handlers must not wait for m_writeLock. A request
// that needs a 4-byte argument is refused when the size is different, except for the status
// interval, which is then ignored and still succeeds.
uint32_t CSerialPort::IoctlLocked(void* handle, int device, uint32_t code, const CData& in, CData* out)
{
    const bool printer = device == PRINTER;
    const int other = printer ? DISPLAY : PRINTER;
    const bool four = in.GetLength() == 4;
    switch (code) {
    case PH_CONNECTION_CONTROL:
        return four ? HandleConnectionControl(device, U32(in)) : PHR_INVALID_PARAMETER;
    case PH_CONNECTION_SUSPEND:
        // Cancels whichever write is running, even one of the other device.
        m_cancel.Set();
        return PHR_SUCCESS;
    case PH_CONNECTION_CONFIG_LOCK:
        return (m_lockState[other] & (LOCK_EXCLUSIVE | LOCK_FULL)) ? PHR_PERMISSION_ERROR : PHR_SUCCESS;
    case PH_CONNECTION_EXCLUSIVE:
        return four ? HandleExclusive(device, U32(in)) : PHR_INVALID_PARAMETER;
    case PH_PORT_POWER:
        if (out == nullptr)
            return PHR_INVALID_PARAMETER;
        *out = FromU32(m_power[device]);
        return PHR_SUCCESS;
    case PH_PORT_DEVICE_RESET:
        return ResetDevice(device);
    case PH_PORT_FLOW_CONTROL:
        return four ? HandleFlowControl(device, U32(in)) : PHR_INVALID_PARAMETER;
    case PH_PORT_SET_STATUS_INTERVAL:
        // Kept within 1 to 65536 and only stored here; HandleConnectionControl makes it the
        // current interval when the last lock is given up.
        if (four)
            m_requestedInterval = std::min<uint32_t>(std::max<uint32_t>(U32(in), 1), 65536);
        return PHR_SUCCESS;
    case PH_PORT_RESET_STATUS:
        if (!printer)
            return PHR_INVALID_PARAMETER;
        // Besides forgetting the last modem reading now, this leaves a mark that makes a later
        // lock change of the printer forget it once more.
        m_statusResetPending = 1;
        m_lastModem = kNoModemReading;
        return PHR_SUCCESS;
    case PH_PORT_CONNECT_STATE:
        return ConnectState(device, out);
    // Writing is the printer's to halt and resume; the display's requests
    // are answered and change nothing.
    case PH_PORT_WRITE_ENABLE:
        if (printer)
            m_writeDisabled.Reset();
        return PHR_SUCCESS;
    case PH_PORT_WRITE_DISABLE:
        if (printer)
            m_writeDisabled.Set();
        return PHR_SUCCESS;
    case PH_PORT_IOCTL:
        return printer ? DevIoControl(handle, in, out) : PHR_INVALID_PARAMETER;
    default:
        return PHR_NOT_SUPPORTED;
    }
}

void CSerialPort::QueueConnectState(void* handle)
{
    if (handle == nullptr)
        return;
    m_threads.QueueConnectState(handle);
}

// Handles lock, shared lock and unlock for one device. A full lock needs the other device to hold
// nothing, while a shared one only needs it to hold no full lock. Taking a lock sets the status
// interval to 10, and it returns to the requested value when neither device holds one: with 50
// requested, a lock runs at 10 and the last unlock brings back 50.
uint32_t CSerialPort::HandleConnectionControl(int device, uint32_t request)
{
    const int other = device == PRINTER ? DISPLAY : PRINTER;
    uint32_t& own = m_lockState[device];
    // own is a reference and changes below, so the old value is kept for the comparison at the
    // end.
    const uint32_t before = own;
    switch (request) {
    case PH_CONNECTION_LOCK:
        if (m_lockState[other] != 0)
            return PHR_PORT_BUSY;
        // Takes a released device file back. For a display this returns PHR_NOT_SUPPORTED and does
        // nothing, and the result is not used.
        HandleDisconnect(device, 0);
        m_flowControl[device] = PH_FLOW_CONTROL_NORMAL;
        if (m_statusInterval != 10) {
            m_statusInterval = 10;
            Wake();
        }
        own = LOCK_FULL;
        QueueConnectState(m_handle[other]);
        break;
    case PH_CONNECTION_LOCK_SHARED:
        if (m_lockState[other] & LOCK_FULL)
            return PHR_PORT_BUSY;
        if (own == LOCK_FULL) {
            HandleDisconnect(device, 0);
            m_flowControl[device] = PH_FLOW_CONTROL_NORMAL;
        }
        // A holder that already has exclusive access keeps it when it asks for the shared lock
        // again.
        if (own != (LOCK_SHARED | LOCK_EXCLUSIVE))
            own = LOCK_SHARED;
        if (m_statusInterval != 10) {
            m_statusInterval = 10;
            Wake();
        }
        QueueConnectState(m_handle[other]);
        break;
    case PH_CONNECTION_UNLOCK:
        own = 0;
        // While the other device still holds a lock, the handle that unlocked is the one to hear
        // the connect state. When the line is free, the other handle hears it.
        if (m_lockState[other] != 0) {
            QueueConnectState(m_handle[device]);
        } else {
            HandleDisconnect(device, 0);
            m_flowControl[device] = PH_FLOW_CONTROL_NORMAL;
            if (m_requestedInterval != m_statusInterval) {
                m_statusInterval = m_requestedInterval;
                Wake();
            }
            QueueConnectState(m_handle[other]);
        }
        break;
    default:
        return PHR_INVALID_PARAMETER;
    }
    // An accepted request of the printer lifts an earlier write disable. The pending status reset
    // is carried out as well, unless a shared lock request changed nothing.
    if (device == PRINTER) {
        m_writeDisabled.Reset();
        if (m_statusResetPending && (request != PH_CONNECTION_LOCK_SHARED || own != before)) {
            m_statusResetPending = 0;
            m_lastModem = kNoModemReading;
        }
    }
    return PHR_SUCCESS;
}

// Exclusive access among holders that share the line. Ending it keeps the
// holder's lock.
uint32_t CSerialPort::HandleExclusive(int device, uint32_t value)
{
    uint32_t& self = m_lockState[device];
    const uint32_t that = m_lockState[device == PRINTER ? DISPLAY : PRINTER];
    if (self == 0)
        return PHR_LOCK_REQUIRED;
    // Exclusive access is for two shared holders, so a full lock on one side together with a lock
    // on the other is refused. A full lock passes when the other side holds none.
    if (((self & LOCK_SHARED) && (that & LOCK_FULL)) || ((that & LOCK_SHARED) && (self & LOCK_FULL)) ||
        ((self & LOCK_FULL) && (that & (LOCK_EXCLUSIVE | LOCK_FULL))) ||
        ((that & LOCK_FULL) && (self & (LOCK_EXCLUSIVE | LOCK_FULL)))) {
        LogMsg(0, "** PH_CONNECTION_EXCLUSIVE - dwThisLock = %08x   dwThatLock = %08x", self, that);
        return PHR_PERMISSION_ERROR;
    }
    // Any value other than 1 gives exclusive access up.
    if (value == 1) {
        if (that & LOCK_EXCLUSIVE)
            return PHR_PERMISSION_ERROR;
        self |= LOCK_EXCLUSIVE;
    } else {
        self &= ~LOCK_EXCLUSIVE;
    }
    return PHR_SUCCESS;
}

uint32_t CSerialPort::HandleFlowControl(int device, uint32_t value)
{
    if (value != PH_FLOW_CONTROL_NORMAL && value != PH_FLOW_CONTROL_FORCE)
        return PHR_INVALID_PARAMETER;
    if (m_lockState[device] == 0)
        return PHR_LOCK_REQUIRED;
    // Takes effect on a running write through OutputHeld, and on the terminal setting with the
    // next write.
    m_flowControl[device] = value;
    return PHR_SUCCESS;
}

uint32_t CSerialPort::ConnectState(int device, CData* out)
{
    if (out == nullptr)
        return PHR_INVALID_PARAMETER;
    // The other device's lock is looked at last and wins: when both hold shared locks, each is
    // told PH_LOCK_STATE_TAKEN.
    uint32_t state = PH_LOCK_STATE_FREE;
    if (m_lockState[device] != 0)
        state = PH_LOCK_STATE_OWNED;
    if (m_lockState[device == PRINTER ? DISPLAY : PRINTER] != 0)
        state = PH_LOCK_STATE_TAKEN;
    *out = FromU32(state);
    return PHR_SUCCESS;
}

// Resets the device with a pulse on DTR and requires a lock. Under hardware flow control CRTSCTS
// is taken off first, because the kernel drives RTS while it is set; the saved setting and the DTR
// level of the current mode are put back afterwards.
uint32_t CSerialPort::ResetDevice(int device)
{
    if (m_lockState[device] == 0)
        return PHR_LOCK_REQUIRED;
    termios saved{};
    const bool hardware = !m_xonxoff;
    if (hardware && m_line.GetSetting(&saved)) {
        termios plain = saved;
        plain.c_cflag &= ~CRTSCTS;
        ApplySetting(plain);
        uint32_t lines = 0;
        if (m_line.GetModemLines(&lines))
            m_line.SetModemLines(lines | TIOCM_DTR | TIOCM_RTS);
    } else {
        m_line.GetSetting(&saved);
    }
    // Pulse DTR: low for 1 ms, or high for 1 ms when the reset line is
    // inverted ("MARK").
    const uint8_t idle = m_param[0].dtr;
    m_line.SetDTR(idle ? 0 : 1);
    SleepMs(1);
    m_line.SetDTR(idle);
    if (hardware) {
        ApplySetting(saved);
        m_line.SetDTR(m_dtr);
    }
    return PHR_SUCCESS;
}

// Release (close the device file, keeping the descriptor number on
// /dev/null so that nothing else can get it while the line's threads run)
// or re-open it.
uint32_t CSerialPort::HandleDisconnect(int device, uint32_t release)
{
    if (device != PRINTER)
        return PHR_NOT_SUPPORTED;
    // Asking for the state the file is already in succeeds and changes nothing, so callers can
    // request a take-back without checking first.
    if (m_line.Released() && release == 0) {
        if (const int error = m_line.Reacquire()) {
            LogMsg(2, "-- CSerialPort::HandleDisconnect(%s) open port failed <PHR_UNEXPECTED_SYSTEM_ERROR> : %d",
                   m_line.Path().c_str(), error);
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
    } else if (!m_line.Released() && release != 0) {
        if (const int error = m_line.Release()) {
            LogMsg(2, "-- CSerialPort::HandleDisconnect(%s) release failed <PHR_UNEXPECTED_SYSTEM_ERROR> : %d",
                   m_line.Path().c_str(), error);
            return PHR_UNEXPECTED_SYSTEM_ERROR;
        }
        Wake();
    }
    return PHR_SUCCESS;
}

// Works in two steps like Close: checks and cancels under m_stateLock, then takes both locks and
// looks the handle up again. Only a release cancels the running write; a take-back waits for it to
// end.
uint32_t CSerialPort::Disconnect(void* handle, const CData& in)
{
    {
        CLockGuard<CLock> state(m_stateLock);
        const int device = DeviceOf(handle);
        if (device < 0) {
            LogMsg(2, "-- Ioctl(%d, %08x) <PHR_INVALID_HANDLE>", HandleNumber(handle), PH_PORT_DISCONNECT);
            return PHR_INVALID_HANDLE;
        }
        if (device != PRINTER)
            return PHR_NOT_SUPPORTED;
        if (in.GetLength() != 4)
            return PHR_INVALID_PARAMETER;
        if (U32(in) != 0)
            CancelWriteOf(nullptr);  // a running write gives the file up
    }
    CLockGuard<CLock> write(m_writeLock);
    CLockGuard<CLock> state(m_stateLock);
    const int device = DeviceOf(handle);
    if (device != PRINTER)
        return PHR_INVALID_HANDLE;
    return HandleDisconnect(device, U32(in));
}

uint32_t CSerialPort::DevIoControl(void* handle, const CData& in, CData* out)
{
    // The ioctl is only let through to a line that is open and not released, as the descriptor
    // otherwise stands for /dev/null.
    return PassDeviceIoctl(handle, in, out, m_open && !m_line.Released(),
                           [this](unsigned long request, void* argument) { return m_line.Control(request, argument); });
}

// ---------------------------------------------------------------- events

void CSerialPort::SendEvent(uint32_t target, uint32_t code, CData data)
{
    using CM = CConnectionManager<CKZSERIALComponent, true>;
    // target is a bit mask, so one call can reach both handles. Each slot is read once into a
    // local, so a handle closed meanwhile cannot turn null between the test and the call.
    if (target & TARGET_PRINTER) {
        if (void* h = m_handle[PRINTER])
            CM::Event(h, code, data);
    }
    if (target & TARGET_DISPLAY) {
        if (void* h = m_handle[DISPLAY])
            CM::Event(h, code, data);
    }
}

void CSerialPort::SendEvent(uint32_t target, uint32_t code, uint32_t value)
{
    SendEvent(target, code, FromU32(value));
}

void CSerialPort::Wake()
{
    // Wakes both threads early, so that a change is noticed without waiting out their interval.
    m_wakePower.Set();
    m_wakeInput.Set();
}

} // namespace KZSerial
