// CUsbIO: settings, power reports, writes and the port-level requests.
#include "UsbIO.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "Functions.h"
#include "Log.h"

namespace KZUSB {

namespace {

// Upper limit of one device write; cancel and progress are checked between chunks.
constexpr uint32_t kWriteChunk = 65536;
// Start value of TimeoutCheck's state: the first call arms the deadline instead of testing it.
constexpr uint32_t kFirstCheck = 0xFFFFFFFFu;
const uint8_t kModeIn[10] = {0x1C, 0x7C, 0x4D, 0xA0, 0x4D, 0x4F, 0x44, 0x45, 0x49, 0x4E};

// The signed difference survives the wrap of the tick counter: at tick 0xFFFFFFFB a deadline of 5
// gives -10, not passed. It holds while the two are less than 2^31 ticks apart.
bool Passed(uint32_t deadline) { return static_cast<int32_t>(FUNCTIONS::GetTickCount() - deadline) >= 0; }

// Whether a sub-port path names the display class ("/WY/P/" or "WY/P").
bool IsDisplayPath(const std::string& path)
{
    // An empty path or a lone "/" is valid here: start is then at most the path's length, so
    // compare does not throw, and the answer is false.
    const size_t start = path.compare(0, 1, "/") == 0 ? 1 : 0;
    return path.compare(start, 3, "WY/") == 0;
}

} // namespace

CUsbIO::CUsbIO()
    : m_started(true, false), m_stop(true, false), m_wake(false, false), m_writeCancel(true, false),
      m_dataReceived(true, false)
{
}

CUsbIO::~CUsbIO()
{
    // Both events are set before the join: m_stop ends the port thread, m_writeCancel ends a send
    // loop at its next round. The count starts at 1 for the object itself, so ClearReference gives
    // that up and the loop waits for the other holders. With one outside reference it goes from 2
    // to 1 and the wait lasts until that holder clears its own.
    m_stop.Set();
    m_writeCancel.Set();
    if (m_thread != nullptr) {
        m_thread->Wait(0xFFFFFFFFu);
        delete m_thread;
        m_thread = nullptr;
    }
    ClearReference();
    while (m_refs.load() > 0)
        usleep(2000);
}

bool CUsbIO::Init(_PORT_INFO* info, CUsbPortOwner* owner)
{
    if (info == nullptr || owner == nullptr) {
        LogMsg(2, "-- CUsbIO::Init : Invalid parameters are passed in.");
        return false;
    }
    // Everything the port thread reads must be set before Connect starts it. Display ports keep an
    // offline time-out and read interval of 0, since their thread reads no input.
    m_owner = owner;
    m_display = IsDisplayPath(info->path);
    m_handle = info->handle;
    m_powerInterval = info->statusInterval;
    m_writeTimeout = info->writeTimeout;
    m_path = info->path;
    m_modelName = info->modelName;
    if (!m_display) {
        m_offlineTimeout = info->offlineTimeout;
        m_readInterval = info->readInterval;
    }
    return Connect() == PHR_SUCCESS;
}

uint32_t CUsbIO::Connect()
{
    // Both events are cleared before the thread exists; a reset after Start could wipe out the
    // thread's own m_started signal and leave the wait below hanging.
    m_stop.Reset();
    m_started.Reset();
    {
        CLockGuard<CLock> guard(m_lock);
        m_thread = new CThread();
        if (!m_thread->Start(m_display ? &CUsbIO::WYPowerThread : &CUsbIO::KZInputNPowerThread, this)) {
            delete m_thread;
            m_thread = nullptr;
            return PHR_PORT_OPEN_FAILURE;
        }
    }
    // Waits outside the lock, because the thread may need it in PollStatus before it signals. Init
    // therefore returns after the first status read, and on a printer port also after the input
    // drain.
    m_started.Wait(0xFFFFFFFFu);
    return PHR_SUCCESS;
}

uint32_t CUsbIO::GetPower()
{
    CLockGuard<CLock> guard(m_lock);
    return m_power;
}

uint32_t CUsbIO::GetFlow()
{
    CLockGuard<CLock> guard(m_lock);
    return m_flow;
}

uint32_t CUsbIO::PowerInterval()
{
    CLockGuard<CLock> guard(m_lock);
    return m_powerInterval;
}

uint32_t CUsbIO::ReadInterval()
{
    CLockGuard<CLock> guard(m_lock);
    return m_readInterval;
}

bool CUsbIO::SetPower(uint32_t value) { return SetPower(value, true); }

bool CUsbIO::ForcePowerOff()
{
    CLockGuard<CLock> guard(m_lock);
    // A released port keeps its entry, because OpenHandleOnly needs it to take the device back.
    if (m_disconnected != 0)
        return true;
    m_owner->CloseUSBDevice(m_handle);
    // The pending mark is set only on a real change to off, so a port already off does not report
    // it twice. The wake spares the report a full poll interval.
    if (m_power != PH_POWER_OFF) {
        m_power = PH_POWER_OFF;
        m_pendingOff = true;
        m_wake.Set();
    }
    return false;
}

bool CUsbIO::SetPower(uint32_t value, bool dropDevice)
{
    bool changed;
    bool pendingOff;
    {
        CLockGuard<CLock> guard(m_lock);
        // A pending off is taken over and cleared under the lock, so one call reports it. If
        // ForcePowerOff recorded off and this poll finds the device back with its former power,
        // two events go out, off and then that power. If the poll finds it off too, value equals
        // m_power and only the pending off is sent.
        pendingOff = m_pendingOff;
        m_pendingOff = false;
        changed = value != m_power;
        m_power = value;
        if (value == PH_POWER_OFF && m_disconnected == 0 && dropDevice)
            m_owner->CloseUSBDevice(m_handle);
    }
    // Events are raised after the lock is released, so a handler can call back into this object
    // from another thread without blocking on it.
    if (pendingOff) {
        uint32_t off = PH_POWER_OFF;
        LogMsg(2, "** Power Event(%d, %08X)", HandleNumber(m_handle), off);
        SendEvent(PHE_PORT_POWER, &off, sizeof(off));
    }
    if (changed) {
        LogMsg(2, "** Power Event(%d, %08X)", HandleNumber(m_handle), value);
        SendEvent(PHE_PORT_POWER, &value, sizeof(value));
    }
    return changed;
}

void CUsbIO::SendEvent(uint32_t code, CData data) { m_owner->SendEvent(m_handle, code, data); }

void CUsbIO::SendEvent(uint32_t code, const void* bytes, uint32_t length)
{
    SendEvent(code, CData(bytes, length));
}

uint32_t CUsbIO::CheckStatus()
{
    CUSBDevice device = m_owner->GetUSBDevice(m_handle);
    return device.GetStatus();
}

// A status read that fails on a device that still answers on the bus is a
// passing fault, not an unplug: it reports the power as it was and keeps
// the device.
CUsbIO::Poll CUsbIO::PollStatus()
{
    CUSBDevice device = m_owner->GetUSBDevice(m_handle);
    const uint32_t status = device.GetStatus();
    // Only a missing answer from an open, attached device goes on to the lines below; other
    // results are passed on as final.
    if (status != USB_STATUS_NO_ANSWER || !device.IsOpen() || !device.IsAttached())
        return {status, true};
    const uint32_t power = GetPower();
    LogMsg(2, "** Status(%d) : no answer from a device still attached", HandleNumber(m_handle));
    // A known power is repeated so that SetPower sees no change. A display's PH_POWER_OFF_OFFLINE
    // goes back as USB_STATUS_BUSY because RunDisplay turns busy into that power again. With power
    // unknown or off there is nothing to keep, and the missing answer is returned with final
    // false, so the device stays bound.
    if (power != PH_POWER_UNKNOWN && power != PH_POWER_OFF)
        return {m_display && power == PH_POWER_OFF_OFFLINE ? USB_STATUS_BUSY : power, false};
    return {USB_STATUS_NO_ANSWER, false};
}

bool CUsbIO::SetFlow(uint32_t mode)
{
    // Only the forced mode depends on the device. The mode is just stored here; WriteToPort
    // applies it to the device on the next write.
    if (mode == PH_FLOW_CONTROL_FORCE) {
        CUSBDevice device = m_owner->GetUSBDevice(m_handle);
        if (!device.CanSetFlowControl())
            return false;
    }
    CLockGuard<CLock> guard(m_lock);
    m_flow = mode;
    return true;
}

void CUsbIO::SaveMonInterval(uint32_t ms)
{
    // Keeps the value within 1 to 65536: 100000 becomes 65536 and 0 becomes 1, since
    // SetMonInterval reads 0 as nothing saved. The new value takes effect with
    // SetMonInterval(false).
    ms = std::min<uint32_t>(ms, 65536);
    if (ms == 0)
        ms = 1;
    CLockGuard<CLock> guard(m_lock);
    m_savedInterval = ms;
}

void CUsbIO::SetMonInterval(bool fast)
{
    {
        CLockGuard<CLock> guard(m_lock);
        if (fast || m_savedInterval == 0) {
            m_powerInterval = 100;
            m_readInterval = 10;
        } else {
            m_powerInterval = m_savedInterval;
            m_readInterval = m_savedInterval;
        }
    }
    // Without the wake the port thread would sleep out a wait computed from the old intervals.
    m_wake.Set();
}

void CUsbIO::SetPortProp(uint32_t offlineTimeout, uint32_t statusPto)
{
    CLockGuard<CLock> guard(m_lock);
    m_offlineTimeout = offlineTimeout;
    // A status interval of 9 or less is ignored and the present one stays. No wake is sent, so a
    // running wait ends first.
    if (statusPto != m_powerInterval && statusPto > 9)
        m_powerInterval = statusPto;
}

// The manager's calls take its port lock, so they are made without this
// object's lock.
uint32_t CUsbIO::HandleDisconnect(uint32_t release)
{
    if (release != 0) {
        {
            CLockGuard<CLock> guard(m_lock);
            if (m_disconnected != 0)
                return PHR_SUCCESS;
            // Set before the device is let go: a poll that then finds the port off must not make
            // SetPower call CloseUSBDevice and lose the entry. It also turns a second release into
            // a no-op.
            m_disconnected = 1;
        }
        m_owner->CloseHandleOnly(m_handle);
        m_owner->UpdateConnectStatus(m_handle, 1);
        return PHR_SUCCESS;
    }
    {
        CLockGuard<CLock> guard(m_lock);
        if (m_disconnected == 0)
            return PHR_SUCCESS;
    }
    const uint32_t result = m_owner->OpenHandleOnly(m_handle);
    // The mark is cleared last and only on success, so a failed reopen leaves the port released
    // and the call can be repeated.
    if (result == PHR_SUCCESS) {
        m_owner->UpdateConnectStatus(m_handle, 0);
        CLockGuard<CLock> guard(m_lock);
        m_disconnected = 0;
    }
    return result;
}

// Progress of one write: the deadline moves with every byte that goes out.
uint32_t CUsbIO::TimeoutCheck(uint32_t count, uint32_t* state, uint32_t* deadline, uint32_t* progress)
{
    // The time-out is copied under the lock, which is free again before GetFlow and the device
    // calls below. Example with a time-out of 5000: armed at tick 1000, the deadline is 6000; if
    // 4096 bytes are out by tick 3000 it moves to 8000; if no further byte goes out, the check
    // fails from tick 8000 on.
    const uint32_t timeout = [&] {
        CLockGuard<CLock> guard(m_lock);
        return m_writeTimeout;
    }();
    if (*state == kFirstCheck) {
        *state = 0;
        *deadline = FUNCTIONS::GetTickCount() + timeout;
        *progress = 0;
        return PHR_SUCCESS;
    }
    if (count > *progress) {
        *deadline = FUNCTIONS::GetTickCount() + timeout;
        *progress = count;
        return PHR_SUCCESS;
    }
    // Under forced flow a stalled write asks for the mode again, and a failure of that request is
    // returned. WriteToPort treats each result other than success as PHR_PORT_BUSY.
    if (!Passed(*deadline) && GetFlow() == PH_FLOW_CONTROL_FORCE) {
        CUSBDevice device = m_owner->GetUSBDevice(m_handle);
        return device.SetFlowControl(m_handle, PH_FLOW_CONTROL_FORCE);
    }
    return Passed(*deadline) ? PHR_PORT_BUSY : PHR_SUCCESS;
}

uint32_t CUsbIO::WriteToPort(CData data, uint32_t* written)
{
    uint32_t state = kFirstCheck;
    uint32_t deadline = 0;
    uint32_t progress = 0;
    // Arms the deadline, so time spent on flow control before the first byte counts against the
    // time-out too.
    TimeoutCheck(0, &state, &deadline, &progress);
    const uint32_t length = static_cast<uint32_t>(data.GetLength());
    const uint8_t* bytes = data.GetBuffer();

    if (GetPower() == PH_POWER_OFFLINE && GetFlow() == PH_FLOW_CONTROL_FORCE) {
        for (;;) {
            CUSBDevice device = m_owner->GetUSBDevice(m_handle);
            if (device.SetFlowControl(m_handle, PH_FLOW_CONTROL_FORCE) == PHR_SUCCESS)
                break;
            if (device.GetStatus() == USB_STATUS_NO_ANSWER)
                return PHR_PORT_POWER_OFF;
            if (TimeoutCheck(0, &state, &deadline, &progress) != PHR_SUCCESS)
                return PHR_PORT_BUSY;
            usleep(10 * 1000);
        }
    } else {
        CUSBDevice device = m_owner->GetUSBDevice(m_handle);
        if (GetPower() == PH_POWER_OFF || !device.IsOpen())
            return PHR_PORT_POWER_OFF;
        const uint32_t normal = device.SetFlowControl(m_handle, PH_FLOW_CONTROL_NORMAL);
        // A device that went away before the power poll noticed is off.
        if (normal != PHR_SUCCESS)
            return device.IsAttached() ? normal : PHR_PORT_POWER_OFF;
    }

    uint32_t sent = 0;
    uint32_t result = PHR_SUCCESS;
    while (sent < length) {
        // Checked once per round, so a cancel takes effect after the current chunk, not within it.
        if (m_writeCancel.IsSet(0)) {
            result = PHR_PORT_BUSY;
            break;
        }
        CUSBDevice device = m_owner->GetUSBDevice(m_handle);
        uint32_t status = device.IsOpen() ? device.GetStatus() : USB_STATUS_NO_ANSWER;
        // A failed status read of a device still there is waited out.
        if (status == USB_STATUS_NO_ANSWER && device.IsOpen() && device.IsAttached())
            status = USB_STATUS_BUSY;
        if (status == USB_STATUS_NO_ANSWER) {
            result = PHR_PORT_POWER_OFF;
            break;
        }
        // Busy holds the data back only under normal flow; forced flow sends regardless of it.
        if (status == USB_STATUS_BUSY && GetFlow() != PH_FLOW_CONTROL_FORCE) {
            if (TimeoutCheck(sent, &state, &deadline, &progress) != PHR_SUCCESS) {
                result = PHR_PORT_BUSY;
                break;
            }
            usleep(10 * 1000);
            continue;
        }
        // 150000 bytes go out as 65536, 65536 and 18928 when each write takes its whole chunk.
        // After a shorter write the next chunk starts at the first unsent byte.
        const uint32_t chunk = std::min(length - sent, kWriteChunk);
        uint32_t done = 0;
        result = device.Write(const_cast<uint8_t*>(bytes + sent), chunk, &done, m_handle);
        // A failed write adds nothing to sent, so the next round offers the same bytes again until
        // the deadline passes or the device is gone.
        if (result == PHR_SUCCESS)
            sent += done;
        if (TimeoutCheck(sent, &state, &deadline, &progress) != PHR_SUCCESS) {
            result = PHR_PORT_BUSY;
            break;
        }
    }
    // Has the port thread poll at once, so a power change or an answer caused by this write is
    // picked up without waiting out the interval.
    m_wake.Set();
    if (written != nullptr)
        *written = sent;
    return result;
}

uint32_t CUsbIO::FsModeInWorkaround()
{
    // Reset before the write: earlier input must not count as the answer, and an answer that
    // arrives before the wait begins must not be lost.
    m_dataReceived.Reset();
    const uint32_t result = WriteToPort(CData(kModeIn, sizeof(kModeIn)), nullptr);
    if (result != PHR_SUCCESS)
        return result;
    // The result is the index of the event that was set: 0 for the port's stop, 1 for input.
    // ReadInput sets the latter for whatever data it passes up; the content is not compared.
    switch (CEvent::Wait(10000, &m_stop, &m_dataReceived)) {
    case 1: return PHR_SUCCESS;
    case 0: return PHR_PORT_IO_ERROR;
    default: return PHR_TIMEOUT;
    }
}

uint32_t CUsbIO::DevIoControl(CData in, CData* out)
{
    // The first four bytes are read as a command word below, so shorter input is refused before
    // the device sees it.
    if (in.GetLength() < 4)
        return PHR_INVALID_PARAMETER;
    uint8_t answer[4096];
    uint32_t value = 0;
    CUSBDevice device = m_owner->GetUSBDevice(m_handle);
    const uint32_t result = device.Ioctl(SUB_RAW, const_cast<uint8_t*>(in.GetBuffer()),
                                         static_cast<uint32_t>(in.GetLength()), answer, sizeof(answer), &value);
    // A count that is negative when read as signed is a failure even if the call itself succeeded.
    if (result != PHR_SUCCESS || static_cast<int32_t>(value) < 0)
        return PHR_PORT_IO_ERROR;
    if (out != nullptr) {
        uint32_t word = 0;
        memcpy(&word, in.GetBuffer(), 4);
        // The top bit of the command word tells whether an answer is handed back; without it *out
        // becomes empty. The copy is capped at the buffer, so a reported count of 5000 yields 4096
        // bytes.
        const bool reads = (word & 0x80000000u) != 0;
        *out = reads && value > 0 ? CData(answer, std::min<size_t>(value, sizeof(answer))) : CData();
    }
    return PHR_SUCCESS;
}

} // namespace KZUSB
