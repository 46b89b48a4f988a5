// The bodies of the power and input threads of an open serial line (the
// device-thread kit runs them, and the event thread).
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>

#include "ConnectionManager.h"
#include "DeviceType.h"
#include "Functions.h"
#include "KZSerialComponent.h"
#include "Log.h"
#include "PHCodes.h"
#include "PropertyMatch.h"
#include "SerialPort.h"

using namespace TransportFramework;

namespace KZSerial {

namespace {

// Packs the two modem lines into the numbers of the flow modes, so ModeName can print either: DSR
// alone gives 1, CTS alone 2, both 3, neither 0.
uint32_t ReadingOf(uint32_t lines)
{
    const bool dsr = (lines & TIOCM_DSR) != 0;
    const bool cts = (lines & TIOCM_CTS) != 0;
    return dsr && cts ? 3 : dsr ? 1 : cts ? 2 : 0;
}

} // namespace

// ---------------------------------------------------------------- power

void CSerialPort::ThreadPower()
{
    for (;;) {
        // A released device file is reported off until it is open again.
        if (m_line.Released()) {
            // No modem or flow reading is taken here, since the line has no open device file to
            // ask. SetPortPower drops repeats, so clients hear of the release once.
            SetPortPower(PH_POWER_OFF, PH_POWER_OFF);
            while (m_line.Released() && !m_stop.Wait(100)) {
            }
            if (m_stop.IsSet(0))
                break;
            // Starts over so that a reopened line is read at once instead of after another
            // m_timeout.
            continue;
        }
        // changed only decides whether the reading is logged. SetPortPower runs on each pass and
        // compares against the value last reported for each device.
        bool changed = true;
        bool off = false;
        const uint32_t reading = GetPortPower(&changed, &off);
        if (m_stop.IsSet(0))
            break;
        if (changed)
            LogMsg(2, "-- PortPower(%s, %s)", m_line.Path().c_str(), off ? "OFF" : ModeName(reading, m_xonxoff));
        // off outranks the reading. A reading of 1 on a line of kind 2 matches none of the special
        // cases and ends in the last branch, which reports both devices on.
        if (off)
            SetPortPower(PH_POWER_OFF, PH_POWER_OFF);
        else if (reading == 1 && m_lineKind != 2)
            SetPortPower(PH_POWER_ON, PH_POWER_OFF_OFFLINE);
        else if (reading == 0)
            SetPortPower(PH_POWER_OFF_OFFLINE, PH_POWER_OFF_OFFLINE);
        else if (reading == 2)
            SetPortPower(PH_POWER_OFFLINE, PH_POWER_ON);
        else
            SetPortPower(PH_POWER_ON, PH_POWER_ON);

        if (CEvent::Wait(m_timeout, &m_stop, &m_wakePower, &m_flowChanged) == 0)
            break;
    }
    LogMsg(2, "-- CSerialPort::ThreadPower exit %s", m_line.Path().c_str());
}

// Only the software path can set *off; with modem lines alone it keeps the false that ThreadPower
// gave it.
uint32_t CSerialPort::GetPortPower(bool* changed, bool* off)
{
    return m_xonxoff ? GetSoftwarePortPower(changed, off) : GetHardwarePortPower(changed);
}

uint32_t CSerialPort::GetHardwarePortPower(bool* changed)
{
    uint32_t lines = 0;
    // A failed query counts as both lines down, and as a change only the first time, since
    // m_lastModem is then 0.
    if (!m_line.GetModemLines(&lines)) {
        *changed = m_lastModem != 0;
        m_lastModem = 0;
        return 0;
    }
    lines &= kModemMask;
    // The mask last & ~lines holds the lines that were up and are now down. Going from DSR and CTS
    // to DSR alone leaves CTS in it, so the loop below samples every 5 ms; if CTS returns within
    // 50 ms, lines equals last again and no change is seen. A line that rises is taken at once.
    const uint32_t last = m_lastModem;
    // A line that dropped must stay down for 50 ms before it counts.
    if (last != kNoModemReading && lines != last && (last & ~lines) != 0) {
        const uint32_t start = FUNCTIONS::GetTickCount();
        while ((last & ~lines) != 0 && FUNCTIONS::TicksSince(start) < 50) {
            if (m_stop.Wait(5))
                break;
            uint32_t again = 0;
            if (!m_line.GetModemLines(&again))
                break;
            lines = again & kModemMask;
        }
    }
    *changed = lines != last;
    // Stored after the wait, so the next pass compares with the settled reading and not with a
    // short dip.
    m_lastModem = lines;
    return ReadingOf(lines);
}

uint32_t CSerialPort::GetSoftwarePortPower(bool* changed, bool* off)
{
    uint8_t s = m_lastFlowChar;
    if (m_flowMode != FLOW_NONE && s == XOFF) {
        // An XOFF counts once it stands 5 ms; one that an XON follows within
        // 50 ms does not.
        const uint32_t start = FUNCTIONS::GetTickCount();
        if (m_stop.Wait(5))
            return 0;
        while (m_lastFlowChar != XOFF && FUNCTIONS::TicksSince(start) < 50) {
            if (m_stop.Wait(5))
                return 0;
        }
        s = m_lastFlowChar == XOFF ? XOFF : XON;
    }
    // ParseInputData has already put the new byte into m_lastFlowChar, so comparing it with s
    // would normally show no difference. The event is what tells that a flow byte arrived.
    if (m_flowChanged.IsSet(0)) {
        *changed = true;
        m_flowChanged.Reset();
    } else {
        *changed = s != m_lastFlowChar;
        m_lastFlowChar = s;
    }

    uint32_t lines = 0;
    if (m_line.GetModemLines(&lines)) {
        lines &= kModemMask;
        if (lines != 0 && !m_threeStatePower) {
            // The device has modem lines: it can tell off from offline.
            m_threeStatePower = true;
            const uint32_t kind = m_lineKind;
            const uint32_t type = kind == 0 ? POS_DEVICE_KZ : kind == 1 ? POS_DEVICE_JX : POS_DEVICE_WY;
            SetMatchedString(m_port, type, "/PowerValues", "ON - OFFLINE - OFF");
        }
        if (m_threeStatePower) {
            // A drop to no lines counts as off only on the pass that sees it, because m_lastModem
            // becomes 0 below. kNoModemReading is nonzero too, so a first reading without lines
            // also counts as a drop.
            const uint32_t last = m_lastModem;
            if (last != 0 && lines == 0) {
                *off = true;
                m_lastFlowChar = XOFF;
            }
            if (last == 0)
                *changed = lines != 0;
            m_lastModem = lines;
        }
    }
    // XON and XOFF speak for the whole line, so the result is 0 or 3, never the one-device
    // readings 1 and 2.
    return s == XOFF ? 0 : 3;
}

void CSerialPort::SetPortPower(uint32_t printerValue, uint32_t displayValue)
{
    uint32_t values[2] = {printerValue, displayValue};
    // A line that can tell off from offline never reports the combined value. On other lines a
    // pending status reset turns the printer's combined value into unknown, while the display's
    // stays.
    if (m_threeStatePower) {
        for (uint32_t& v : values)
            if (v == PH_POWER_OFF_OFFLINE)
                v = PH_POWER_OFFLINE;
    } else if (m_statusResetPending && values[PRINTER] == PH_POWER_OFF_OFFLINE) {
        values[PRINTER] = PH_POWER_UNKNOWN;
    }
    for (int device = PRINTER; device <= DISPLAY; ++device) {
        if (values[device] == m_power[device])
            continue;
        void* handle = m_handle[device];
        // With no handle there is nobody to tell. Unknown is kept so that the next handle in this
        // slot gets an event for the first known state, even one its predecessor had already seen.
        if (handle == nullptr) {
            m_power[device] = PH_POWER_UNKNOWN;
            continue;
        }
        m_power[device] = values[device];
        LogMsg(2, "** Event(%d, PHE_PORT_POWER, %08x)", HandleNumber(handle), values[device]);
        CConnectionManager<CKZSERIALComponent, true>::Event(handle, PHE_PORT_POWER,
                                                             CData(&values[device], sizeof(uint32_t)));
    }
}

// ---------------------------------------------------------------- input

void CSerialPort::ThreadInput()
{
    uint32_t wait = m_timeout;
    unsigned char buffer[1024];
    for (;;) {
        if (CEvent::Wait(wait, &m_stop, &m_wakeInput) == 0)
            break;
        // Each pass takes its number before reading and publishes it in m_inputDone after parsing.
        // Whoever sees a pass number there knows that the bytes of that pass have already updated
        // the flow state.
        const uint32_t pass = ++m_inputStarted;
        const uint32_t start = FUNCTIONS::GetTickCount();
        const ssize_t n = m_line.Read(buffer, sizeof(buffer));
        if (n <= 0) {
            // While the line itself holds output on XOFF, a write in progress
            // needs the device's XON/XOFF soon.
            wait = (m_writing && m_xonxoff) ? std::min<uint32_t>(m_timeout, 5) : m_timeout;
        } else {
            Log(2, buffer, static_cast<unsigned long>(n), "-- Read(%s) [%d]", m_line.Path().c_str(),
                static_cast<int>(FUNCTIONS::TicksSince(start)));
            // The flow byte first: a write waits for it, not for the clients.
            if (m_xonxoff)
                ParseInputData(buffer, static_cast<size_t>(n));
            // Flow bytes are not filtered out; clients get the buffer as it was read.
            SendEvent(TARGET_BOTH, PHE_PORT_DATA, CData(buffer, static_cast<size_t>(n)));
            // More input may be waiting, so the next pass follows without a pause until a read
            // brings nothing.
            wait = 0;
        }
        m_inputDone = pass;
        m_inputPassed.Set();
    }
    LogMsg(2, "-- CSerialPort::ThreadInput exit %s", m_line.Path().c_str());
}

void CSerialPort::ParseInputData(const unsigned char* bytes, size_t n)
{
    // Searches from the end because only the latest flow byte describes the device now: XOFF,
    // data, XON in one buffer leaves XON. The byte is stored before the event is set, so a woken
    // thread finds the new value.
    for (size_t i = n; i > 0; --i) {
        if (bytes[i - 1] == XON || bytes[i - 1] == XOFF) {
            m_lastFlowChar = bytes[i - 1];
            m_flowChanged.Set();
            return;
        }
    }
}

} // namespace KZSerial
