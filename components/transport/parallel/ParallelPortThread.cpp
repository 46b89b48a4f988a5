// The power and input threads of a parallel port.
#include <linux/parport.h>
#include <algorithm>
#include <cerrno>

#include "DevicePayload.h"
#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "ParallelPort.h"
#include "Platform.h"

using namespace TransportFramework;

namespace KZParallel {

namespace {

constexpr uint32_t kOffPollInterval = 2000;  // ms: the least pace while the device is off
constexpr uint32_t kOfflineConfirm = 50;     // ms a busy reading must last to count as offline
constexpr uint32_t kInputPause = 10;         // ms between reads while the device is silent
constexpr size_t kReadSize = 1024;

} // namespace

uint32_t CParallelPort::GetPortPower()
{
    CLockGuard<CLock> state(m_stateLock);
    if (m_fd < 0 || !Take(HOLDER_READING))
        return PH_POWER_OFF;
    uint32_t power = PH_POWER_OFF;
    uint8_t status = 0;
    if (Platform::ParportCalls().ReadStatus(m_fd, &status) == 0 &&
        Platform::ParportCalls().Negotiate(m_fd, IEEE1284_MODE_NIBBLE | IEEE1284_DEVICEID) == 0) {
        power = (status & PARPORT_STATUS_BUSY) != 0 ? PH_POWER_ON : PH_POWER_OFFLINE;
        Platform::ParportCalls().Negotiate(m_fd, IEEE1284_MODE_NIBBLE);
    }
    Drop(HOLDER_READING);
    return power;
}

uint32_t CParallelPort::PrepareOn(uint32_t reading)
{
    CLockGuard<CLock> state(m_stateLock);
    if (m_fd < 0)
        return reading;
    if (!Take(HOLDER_READING))
        return PH_POWER_OFF;
    if (Platform::ParportCalls().Negotiate(m_fd, IEEE1284_MODE_NIBBLE) != 0) {
        reading = PH_POWER_OFF;
    } else if (Platform::ParportCalls().SetTime(m_fd, 0, 2000000) != 0) {
        LogMsg(2, "-- CParallelPort::ThreadPower(%d) : PPSETTIME error %d", HandleNumber(m_handle.load()), errno);
    }
    Drop(HOLDER_READING);
    return reading;
}

void CParallelPort::SetPortPower(uint32_t value)
{
    if (m_power.exchange(value) == value)
        return;
    void* h = m_handle.load();
    if (h == nullptr)
        return;
    LogMsg(2, "** Event(%d, PHE_PORT_POWER, %08x)", HandleNumber(h), value);
    SendEvent(PHE_PORT_POWER, FromU32(value));
}

// Events go up without any lock of the port held: the daemon may call back
// down into the port while it handles them.
void CParallelPort::ThreadPower()
{
    EnterThread();
    uint32_t reading = GetPortPower();
    if (reading == PH_POWER_ON)
        reading = PrepareOn(reading);
    m_started.Set();
    // A reading cut short by Close is no reading: nothing goes up.
    CEvent& stop = m_threads.StopEvent();
    if (stop.IsSet(0))
        return;
    SetPortPower(reading);
    while (!stop.IsSet(0)) {
        reading = GetPortPower();
        if (reading == PH_POWER_ON && m_power != PH_POWER_ON)
            reading = PrepareOn(reading);
        if (reading == PH_POWER_OFFLINE && m_power != PH_POWER_OFFLINE) {
            const uint32_t start = FUNCTIONS::GetTickCount();
            while (reading == PH_POWER_OFFLINE && FUNCTIONS::TicksSince(start) < kOfflineConfirm) {
                if (stop.Wait(1))
                    break;
                reading = GetPortPower();
            }
        }
        uint32_t interval;
        {
            CLockGuard<CLock> guard(m_intervalLock);
            interval = m_interval;
        }
        if (reading == PH_POWER_OFF)
            interval = std::max(interval, kOffPollInterval);
        if (stop.IsSet(0))
            break;
        SetPortPower(reading);
        stop.Wait(interval);
    }
}

void CParallelPort::ThreadInput()
{
    EnterThread();
    CEvent& stop = m_threads.StopEvent();
    if (CEvent::Wait(INFINITE_WAIT, &stop, &m_started) == 0)
        return;
    uint32_t pause = kInputPause;
    for (;;) {
        if (CEvent::Wait(pause, &stop, &m_wake) == 0)
            break;
        unsigned char buffer[kReadSize];
        ssize_t n = 0;
        const uint32_t start = FUNCTIONS::GetTickCount();
        {
            CLockGuard<CLock> state(m_stateLock);
            if (m_power == PH_POWER_OFF) {
                Drop(HOLDER_READ_RUN);
            } else if (m_fd >= 0 && Take(HOLDER_READ_RUN)) {
                n = Platform::ParportCalls().Read(m_fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    m_wake.Reset();
                    Drop(HOLDER_READ_RUN);
                }
            }
        }
        if (n > 0) {
            // The read run keeps the claim; the data goes up without the
            // state lock.
            Log(2, buffer, static_cast<unsigned long>(n), "-- Read(%s) [%d]", m_path.c_str(),
                static_cast<int>(FUNCTIONS::TicksSince(start)));
            SendEvent(PHE_PORT_DATA, CData(buffer, static_cast<size_t>(n)));
            pause = 0;
        } else {
            pause = kInputPause;
        }
    }
    CLockGuard<CLock> state(m_stateLock);
    Drop(HOLDER_READ_RUN);
}

} // namespace KZParallel
