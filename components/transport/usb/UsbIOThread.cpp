// The port threads: input and power of a printer port, power of a display
// port.
#include <unistd.h>

#include <algorithm>

#include "Functions.h"
#include "Log.h"
#include "UsbIO.h"

namespace KZUSB {

namespace {

// Floor of the printer loop's computed wait, which keeps very short intervals from turning it into
// a busy loop.
constexpr uint32_t kMinWait = 10;
constexpr uint32_t kConfirmMs = 50;
// Input waiting when a port opens is thrown away, but a device that never
// stops sending does not hold the open up.
constexpr uint32_t kDrainMs = 2000;

bool Due(uint32_t at) { return static_cast<int32_t>(FUNCTIONS::GetTickCount() - at) >= 0; }

// Milliseconds until the tick reaches at (0 when it has).
uint32_t Until(uint32_t at)
{
    // Signed, so that a time already past does not become a huge wait: for at = 1000, tick 990
    // gives 10 and tick 1005 gives -5, returned as 0.
    const int32_t left = static_cast<int32_t>(at - FUNCTIONS::GetTickCount());
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}

} // namespace

void CUsbIO::KZInputNPowerThread(void* self) { static_cast<CUsbIO*>(self)->RunPrinter(); }

void CUsbIO::WYPowerThread(void* self) { static_cast<CUsbIO*>(self)->RunDisplay(); }

void CUsbIO::DrainInput()
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    // Ends at the first failed or empty read, at the time limit or on stop. The last two are
    // tested between reads, so a read under way is finished first.
    while (FUNCTIONS::TicksSince(start) < kDrainMs && !m_stop.IsSet(0)) {
        CUSBDevice device = m_owner->GetUSBDevice(m_handle);
        CData data;
        if (device.Read(&data, m_handle) != PHR_SUCCESS || data.GetLength() == 0)
            break;
    }
}

bool CUsbIO::ReadInput()
{
    CUSBDevice device = m_owner->GetUSBDevice(m_handle);
    if (!device.IsOpen())
        return false;
    const uint32_t start = FUNCTIONS::GetTickCount();
    CData data;
    if (device.Read(&data, m_handle) != PHR_SUCCESS || data.GetLength() == 0)
        return false;
    Log(2, data.GetBuffer(), data.GetLength(), "-- Read(%d) [%d]", HandleNumber(m_handle),
        static_cast<int>(FUNCTIONS::TicksSince(start)));
    // The event goes up before m_dataReceived is set, so when FsModeInWorkaround wakes, the data
    // has already been handed to the owner.
    SendEvent(PHE_PORT_DATA, data);
    m_dataReceived.Set();
    return true;
}

// A printer that reports busy is asked again for up to 50 ms, its input read
// meanwhile, before it counts as offline.
uint32_t CUsbIO::CheckPowerWithRead(Poll poll)
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    while (poll.status == USB_STATUS_BUSY && FUNCTIONS::TicksSince(start) < kConfirmMs) {
        // The pause between polls is a wait on m_stop, so closing the port does not have to sit
        // out the 50 ms.
        if (m_stop.Wait(10))
            return USB_STATUS_BUSY;
        poll = PollStatus();
        if (FUNCTIONS::TicksSince(start) >= 10)
            ReadInput();
    }
    return poll.status;
}

void CUsbIO::RunPrinter()
{
    GetReference();
    DrainInput();
    const Poll first = PollStatus();
    // Signalled before the first SetPower, so Connect does not wait for the handler of the first
    // power event. The short sleep gives the opener time to carry on first.
    m_started.Set();
    usleep(1000);
    SetPower(first.status, first.final);

    uint32_t nextPower = FUNCTIONS::GetTickCount() + PowerInterval();
    uint32_t nextRead = FUNCTIONS::GetTickCount() + ReadInterval();
    uint32_t wait = kMinWait;
    for (;;) {
        const int woken = CEvent::Wait(wait, &m_stop, &m_wake);
        if (woken == 0)
            break;
        // A wake makes both the read and the power poll due now, whatever their intervals say.
        if (woken == 1)
            nextRead = nextPower = FUNCTIONS::GetTickCount();
        bool received = false;
        if (Due(nextRead)) {
            received = ReadInput();
            nextRead = FUNCTIONS::GetTickCount() + ReadInterval();
        }
        if (Due(nextPower)) {
            Poll poll = PollStatus();
            // Confirmation is only for the step into offline. A printer already recorded as
            // offline skips it, so it does not cost up to 50 ms at each poll.
            if (poll.status == USB_STATUS_BUSY && GetPower() != PH_POWER_OFFLINE)
                poll.status = CheckPowerWithRead(poll);
            SetPower(poll.status, poll.final);
            // Counted from the end of the poll, so a slow status read pushes the next one back
            // instead of letting polls pile up.
            nextPower = FUNCTIONS::GetTickCount() + PowerInterval();
        }
        // Sleeps until the nearer of the two times, but at least 10 ms: read due in 40 and power
        // in 80 gives 40, read due in 3 gives 10.
        wait = received ? 0 : std::max(kMinWait, std::min(Until(nextRead), Until(nextPower)));
    }
    ClearReference();
}

void CUsbIO::RunDisplay()
{
    GetReference();
    const Poll first = PollStatus();
    m_started.Set();
    usleep(1000);
    SetPower(first.status, first.final);

    for (;;) {
        // At least 1 ms, so an interval of 0 does not spin. A wake or a time-out leads to a poll;
        // only stop ends the loop.
        if (CEvent::Wait(std::max<uint32_t>(PowerInterval(), 1), &m_stop, &m_wake) == 0)
            break;
        Poll poll = PollStatus();
        uint32_t value = poll.status;
        if (poll.status == USB_STATUS_BUSY) {
            value = PH_POWER_OFF_OFFLINE;
            // Only a new busy state is confirmed. If the display answers with another status
            // within 50 ms, say at the third poll, that status is reported and the passing busy
            // raises no event.
            if (GetPower() != PH_POWER_OFF_OFFLINE) {
                const uint32_t start = FUNCTIONS::GetTickCount();
                while (value == PH_POWER_OFF_OFFLINE && FUNCTIONS::TicksSince(start) < kConfirmMs) {
                    if (m_stop.Wait(10))
                        break;
                    poll = PollStatus();
                    value = poll.status == USB_STATUS_BUSY ? PH_POWER_OFF_OFFLINE : poll.status;
                }
            }
        }
        // Takes the flag from the latest poll, the one value came from, so an answer that is not
        // final cannot drop the device.
        SetPower(value, poll.final);
    }
    ClearReference();
}

} // namespace KZUSB
