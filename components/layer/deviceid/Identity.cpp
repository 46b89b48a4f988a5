/*
 * Identifies the device on a port and holds back the traffic of callers until that is done. A
 * worker thread waits for m_stateChanged and runs the handler of the current m_state: Initialize
 * queries the device and matches a model, OnlineWait polls an offline one, Detach probes a silent
 * one. Events from below store answers, move the state and set the events the worker waits on,
 * while writes and ioctls from above pass a gate or change lock, flow and state. Where m_portLock
 * and m_stateLock are both held, m_portLock is taken first, and events go up with none of the
 * locks held.
 */
#include "Identity.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Commands.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHString.h"
#include "PropertyCallbacks.h"
#include "PropertyHandler.h"

namespace KZDeviceId {

namespace {

const char* const kLower[] = {"KZResponseParser", "KZParallel", "KZUSB", "KZSerial", "KZEthernet", nullptr};

const LayerFramework::LayerDescription kDescription = {
    {"veltrakzid.so", {2, 0, 11, 0}, "KZDeviceId", "KZDeviceId Register Configuration Fail"},
    kLower,
};

constexpr unsigned kEventLogLevel = 2;

// Takes the first four bytes in host byte order; extra bytes are ignored. A shorter payload gives
// 0, the same as a real zero, so callers for whom that matters check the length first.
uint32_t Word(const CData& data)
{
    uint32_t v = 0;
    if (data.GetLength() >= 4)
        memcpy(&v, data.GetBuffer(), 4);
    return v;
}

CData WordData(uint32_t v) { return CData(&v, 4); }

// The search is bounded by n, so a buffer without a terminating zero yields all n bytes instead of
// being read past its end.
std::string TextUpToZero(const unsigned char* b, size_t n)
{
    size_t end = 0;
    while (end < n && b[end] != 0)
        ++end;
    return std::string(reinterpret_cast<const char*>(b), end);
}

// The packed 8-bit strings of a payload, up to an empty one.
std::list<std::string> PackedStrings(CData data)
{
    std::list<std::string> out;
    while (data.GetLength() > 0) {
        std::string s = CPHString::ExtractString(data, 0);
        // Stopping at an empty string also guarantees that no string in the result is empty, which
        // OnRealTimeInfoString relies on when it reads s[0].
        if (s.empty())
            break;
        out.push_back(s);
    }
    return out;
}

using Clock = std::chrono::steady_clock;

} // namespace

// Shared by all instances. The waits read the values at the moment they start, so a changed value
// counts from the next wait on.
CIdentity::Timeouts CIdentity::s_timeouts;

const LayerFramework::LayerDescription& CIdentity::Description()
{
    return kDescription;
}

CIdentity::CIdentity(void* handle) : m_handle(handle)
{
    // Started in the body, after the members with their events and locks are constructed, because
    // the thread uses them at once. If the start fails the object still exists, and Open reports
    // the failure.
    m_running = m_thread.Start(this);
    if (!m_running)
        LogMsg(NRVLOG_LEVEL_ERROR,
               "-- CIdentity::CIdentity Win32API::CreateThread(NULL, 0, CIdentity::ThreadFunction, this, 0, &dw) = <%d>",
               errno);
}

CIdentity::~CIdentity()
{
    if (m_running) {
        // The stop event stands first in the worker's wait lists, so any handler it is in returns.
        // The wait for the thread's end must finish before the members go, since the thread still
        // uses them until then.
        m_stop.Set(true);
        m_thread.Stop();
        m_thread.Wait(INFINITE_WAIT);
    }
    // Pending completion waits are dropped without events.
}

bool CIdentity::IsOwnThread() const
{
    // m_threadId is stored by the thread itself when it begins to run; without a running thread it
    // has no meaning, hence the test of m_running first.
    return m_running && pthread_equal(pthread_self(), m_threadId.load());
}

uint32_t CIdentity::Open(std::string portName)
{
    m_portName = std::move(portName);
    if (!m_running)
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    // Takes over the count of NUL characters still owed that Close left behind under the same
    // property. Removing the property makes the count be taken once, and the cap keeps a stored
    // number from exceeding kMaxNulDebt.
    uint32_t count = 0;
    if (ComponentFramework::GetNumber(Path("/Id.Nul.Count"), &count)) {
        ComponentFramework::Remove(Path("/Id.Nul.Count"));
        CLockGuard<CLock> guard(m_portLock);
        m_nulCount = count < kMaxNulDebt ? count : kMaxNulDebt;
    }
    return PHR_SUCCESS;
}

uint32_t CIdentity::Close(uint32_t lowerResult)
{
    // Leaves an unpaid NUL count where the next Open finds it. A zero count stores nothing, and
    // the result of the layer below passes through unchanged.
    uint32_t count;
    {
        CLockGuard<CLock> guard(m_portLock);
        count = m_nulCount;
    }
    if (count != 0)
        ComponentFramework::SetNumber(Path("/Id.Nul.Count"), count);
    return lowerResult;
}

// ---- state ----

bool CIdentity::ChangeState(uint32_t next, uint32_t expected)
{
    // Compare and set: the move is made only if nobody changed the state since the caller's
    // decision. The worker relies on this so that a power or offline report arriving during a
    // probe is not overwritten by the probe's older conclusion; on false the caller must leave the
    // state alone.
    CLockGuard<CLock> guard(m_stateLock);
    if (m_state != expected)
        return false;
    m_state = next;
    // Set while the lock is held. The worker reads the state and resets the event under the same
    // lock, so a change lands either before that reading or after it with the event set again.
    m_stateChanged.Set(true);
    return true;
}

void CIdentity::SetState(uint32_t next)
{
    // Moves the state whatever it was, for causes that outrank the present state, such as a boot
    // mode report or a failed NUL delivery.
    CLockGuard<CLock> guard(m_stateLock);
    m_state = next;
    m_stateChanged.Set(true);
}

uint32_t CIdentity::State()
{
    CLockGuard<CLock> guard(m_stateLock);
    return m_state;
}

uint32_t CIdentity::LastPower()
{
    CLockGuard<CLock> guard(m_stateLock);
    return m_lastPower;
}

// Gives the state in which work starts for a known power value. -1 stands for a power that says
// nothing, and callers then keep the state they have.
int CIdentity::StateOfPower(uint32_t power)
{
    switch (power) {
    case PH_POWER_ON:
        return PH_ID_STATE_INITIALIZING;
    case PH_POWER_OFFLINE:
        return PH_ID_STATE_ONLINE_WAIT;
    case PH_POWER_OFF:
    case PH_POWER_OFF_OFFLINE:
        return PH_ID_STATE_DETACHED;
    default:
        return -1;
    }
}

// A payload of four bytes is logged as a number, other lengths as a dump. Call it without holding
// a lock of this class: the receiver may come back down with an ioctl or a completion wait that
// needs one.
void CIdentity::Raise(uint32_t code, const CData& data)
{
    const int handle = ComponentFramework::HandleNumber(m_handle);
    if (data.GetLength() == 4)
        LogMsg(kEventLogLevel, "** Event(%d, %08x, %08x)", handle, code, Word(data));
    else
        Log(kEventLogLevel, data.GetBuffer(), data.GetLength(), "** Event(%d, %08x)", handle, code);
    CM::Event(m_handle, code, data);
}

void CIdentity::RaiseState(uint32_t state)
{
    Raise(PHE_ID_STATE, WordData(state));
}

// A pause that ends early on stop or on a state change. True tells a handler to return; the event
// is not reset here, so the main loop still finds it and acts on the new state.
bool CIdentity::Interrupted(uint32_t ms)
{
    return CEvent::Wait(ms, &m_stop, &m_stateChanged) >= 0;
}

// ---- the identification thread ----

void CIdentity::ThreadFunction()
{
    m_threadId = pthread_self();
    bool seen = false;
    uint32_t lastSeen = 0;
    for (;;) {
        // The result is the index of the event that fired: 0 for stop, 1 for a state change. A
        // negative value means that the wait itself failed, as there is no time limit here.
        const int woke = CEvent::Wait(INFINITE_WAIT, &m_stop, &m_stateChanged);
        if (woke == 0)
            return;
        if (woke < 0) {
            LogMsg(NRVLOG_LEVEL_ERROR,
                   "** CIdentity::ThreadFunction Win32API::WaitForMultipleObjects(2, {0x%08x,0x%08x}, FALSE, INFINITE) = <%d>",
                   0u, 0u, errno);
            // Waits up to a second for the stop event, so a wait that keeps failing does not turn
            // the loop into a busy one.
            if (m_stop.IsSet(1000))
                return;
            continue;
        }
        uint32_t state, power;
        {
            // State is read and the event reset in one locked step. A change that comes later sets
            // the event again, and the handler started below sees it as an interruption.
            CLockGuard<CLock> guard(m_stateLock);
            state = m_state;
            power = m_lastPower;
            m_stateChanged.Reset();
        }
        (void)power;
        // Listeners hear of a state once, and pending completion waits fail at that moment. A
        // wake-up with the same state, for example a retry while initializing, runs the handler
        // again but raises nothing. Suspending raises no event and leaves the pending waits in
        // place.
        if ((!seen || state != lastSeen) && state != PH_ID_STATE_SUSPENDED) {
            RaiseState(state);
            FailCompletions();
        }
        seen = true;
        lastSeen = state;
        switch (state) {
        case PH_ID_STATE_INITIALIZING:
            Initialize();
            break;
        case PH_ID_STATE_ONLINE_WAIT:
            OnlineWait();
            break;
        case PH_ID_STATE_DETACHED:
            Detach();
            break;
        case PH_ID_STATE_SUSPENDED:
            LogMsg(2, "** CIdentity(%s) suspended", m_portName.c_str());
            break;
        case PH_ID_STATE_BOOT_MODE:
            LogMsg(2, "** CIdentity(%s) boot mode", m_portName.c_str());
            break;
        case PH_ID_STATE_IDENTIFIED:
            break;
        default:
            LogMsg(NRVLOG_LEVEL_ERROR, "** CIdentity(%s) Unknown state %d", m_portName.c_str(), state);
            break;
        }
    }
}

// Asks the device whether it is there and online, and waits for the first sign of any kind. Stop
// or a state change gives kInterrupted, a refused write kFailed, silence kNoAnswer.
CIdentity::Outcome CIdentity::ConfirmPowerState(uint32_t timeoutMs, bool probe)
{
    if (probe) {
        // Cleared before the request goes out, so that an older report cannot pass for the answer
        // to this probe.
        m_offline.Reset();
        m_online.Reset();
        m_statusReceived.Reset();
        m_statusByte = 0;
        uint32_t written = 0;
        if (WriteToPort(CCmd::OfflineCheck(), &written) != PHR_SUCCESS)
            return kFailed;
    }
    const int woke = CEvent::Wait(timeoutMs, &m_stop, &m_stateChanged, &m_offline, &m_online,
                                  probe ? &m_statusReceived : nullptr);
    switch (woke) {
    case 0:
    case 1:
        return kInterrupted;
    case 2:
        return kOffline;
    case 3:
        return kAnswered;
    case 4:
        // Bit 0x08 of the status byte means offline: 0x1A has it and gives kOffline, 0x12 does not
        // and gives kAnswered. The matching event is set as well, so later waits on m_offline see
        // what the probe found.
        if (m_statusByte & 0x08) {
            m_offline.Set(true);
            return kOffline;
        }
        m_online.Set(true);
        return kAnswered;
    default:
        return kNoAnswer;
    }
}

// Both ends of the range are included. Clearing the rows before a query keeps answers of an
// earlier device from being read as those of the present one.
void CIdentity::RemoveAnswerProperties(uint32_t first, uint32_t last)
{
    for (const _ID_TYPE* table : {s_InfoByteTypes, s_InfoStringTypes, s_InfoDataTypes})
        for (const _ID_TYPE* row = table; row->key != nullptr; ++row)
            if (row->index >= first && row->index <= last)
                ComponentFramework::Remove(Path(row->key));
}

void CIdentity::RemoveSettingProperties()
{
    for (const _ID_TYPE* row = s_InfoGSBracketE; row->key != nullptr; ++row)
        ComponentFramework::Remove(Path(row->key));
}

CIdentity::Outcome CIdentity::WaitAnswers(uint32_t timeoutMs)
{
    const int woke = CEvent::Wait(timeoutMs, &m_stop, &m_stateChanged, &m_answersComplete, &m_offline);
    // Done for every outcome: once the wait is over, late answers are ignored by the handlers
    // instead of being stored under an index that no longer fits.
    m_collecting.Reset();
    switch (woke) {
    case 0:
    case 1:
        return kInterrupted;
    case 2:
        return kAnswered;
    case 3:
        return kOffline;
    default:
        return kNoAnswer;
    }
}

// Sends one query and waits until the answers have moved m_answerIndex from first to first +
// count. With first 10 and count 7, seven byte answers take the index from 10 to 17, where
// AfterAnswer reports completion. A count of 0 fits queries whose answer leaves the index where it
// is.
CIdentity::Outcome CIdentity::SendGSIAndWait(const CData& query, uint32_t first, uint32_t count, uint32_t timeoutMs)
{
    {
        CLockGuard<CLock> guard(m_answerLock);
        m_answerIndex = first;
        m_endIndex = first + count;
    }
    // The inclusive upper end matters for a count of 0: with first 20 the range is 20 to 20, which
    // still clears the row to be filled.
    RemoveAnswerProperties(first, first + count);
    // The completion event is cleared and collecting switched on before the write. In the other
    // order a quick answer could be dropped, or its completion erased.
    m_answersComplete.Reset();
    m_collecting.Set(true);
    uint32_t written = 0;
    if (WriteToPort(query, &written) != PHR_SUCCESS) {
        m_collecting.Reset();
        return kFailed;
    }
    return WaitAnswers(timeoutMs);
}

// Reads the settings of the model's zero-terminated list in batches and stops at the first batch
// that is not answered. A model without a list, or no model at all, counts as answered.
CIdentity::Outcome CIdentity::SendGSBracketEAndWait(uint32_t timeoutMs)
{
    const _MODEL_ROW* row = m_row;
    if (row == nullptr || row->readList == nullptr)
        return kAnswered;
    RemoveSettingProperties();
    const uint16_t* position = row->readList;
    while (*position != 0) {
        const uint16_t current = *position;
        // This call moves position past the codes it packed, so afterwards *position is the first
        // code of the next batch, or 0 at the end. For a list 300, 301, 302, 0 with 300 and 301
        // packed, the batch starts at index 300 and is complete at 302; the next one starts at 302
        // and is complete at 0.
        const CData reads = CCmd::ReadGSBracketE(&position);
        {
            CLockGuard<CLock> guard(m_answerLock);
            m_answerIndex = current;
            m_endIndex = *position;
        }
        m_answersComplete.Reset();
        m_collecting.Set(true);
        uint32_t written = 0;
        if (WriteToPort(reads, &written) != PHR_SUCCESS) {
            m_collecting.Reset();
            return kFailed;
        }
        const Outcome outcome = WaitAnswers(timeoutMs);
        if (outcome != kAnswered)
            return outcome;
    }
    return kAnswered;
}

// Sends the owed NUL characters and returns true if there was a debt, even when the write took
// just a part of it. Initialize takes true as a reason to try the device once more.
bool CIdentity::PayNulDebt()
{
    uint32_t count;
    {
        CLockGuard<CLock> guard(m_portLock);
        count = m_nulCount;
    }
    if (count == 0)
        return false;
    const CData nul = CCmd::NulCharacters(count);
    uint32_t written = 0;
    WriteToPort(nul, &written);
    CLockGuard<CLock> guard(m_portLock);
    // What was written is subtracted rather than the count set to zero, because the lock is free
    // during the write and a recover ioctl may raise the debt meanwhile. The comparison keeps the
    // unsigned value from wrapping.
    m_nulCount = m_nulCount > written ? m_nulCount - written : 0;
    return true;
}

void CIdentity::Initialize()
{
    {
        // A lock still held from waiting or probing may have forced flow; identification goes on
        // with normal flow.
        CLockGuard<CLock> guard(m_portLock);
        if (m_internalHeld) {
            SendFlow(PH_FLOW_CONTROL_NORMAL);
        }
    }
    bool wasHeld;
    {
        CLockGuard<CLock> guard(m_portLock);
        wasHeld = m_internalHeld != 0;
    }
    if (!wasHeld) {
        // When the lock is refused the state stays as it is and the thread sleeps. A later
        // successful lock ioctl, a port error or a connect state event sets m_stateChanged and so
        // brings it back here.
        if (!InternalLock(true, PH_FLOW_CONTROL_NORMAL))
            return;
    } else if (Interrupted(s_timeouts.held)) {
        // The returns from here to the end of the loop keep the internal lock. The next handler
        // goes on with it, and it is given back in CompleteIdentification or at the end of Detach.
        return;
    }
    // Completion waits start in the mode that matches answers by order. A model row with
    // kProcessIdCompletion switches to matching by id further down.
    m_completionMode = 0;
    // Says that the initializing command was already spent, so one run sends it at most once.
    bool retry = false;
    for (;;) {
        // Probe until the device answers.
        Outcome probe = ConfirmPowerState(s_timeouts.probeInit, true);
        while (probe == kNoAnswer) {
            // The first silence is met with the boot mode check and the initializing command,
            // later ones with owed NULs. Without a debt, a silent probe, the command and a second
            // silent probe lead to DETACHED.
            if (!retry) {
                uint32_t written = 0;
                WriteToPort(CData(CCmd::BootModeCheck(), CCmd::Init()), &written);
                if (Interrupted(s_timeouts.settle))
                    return;
                retry = true;
            } else if (!PayNulDebt()) {
                ChangeState(PH_ID_STATE_DETACHED, PH_ID_STATE_INITIALIZING);
                return;
            }
            probe = ConfirmPowerState(s_timeouts.probeInit, true);
        }
        // A write that the port refuses is treated like an offline device: OnlineWait then polls
        // with forced flow.
        if (probe == kOffline || probe == kFailed) {
            ChangeState(PH_ID_STATE_ONLINE_WAIT, PH_ID_STATE_INITIALIZING);
            return;
        }
        if (probe == kInterrupted)
            return;

        // LookUp reads this property later, and a name left by an earlier device would select the
        // wrong model.
        ComponentFramework::Remove(Path("/Id.DeviceName"));
        const Outcome identify = SendGSIAndWait(CCmd::Identify(0), 0, 1, s_timeouts.batch);
        if (identify == kInterrupted)
            return;
        if (identify == kOffline || identify == kFailed) {
            ChangeState(PH_ID_STATE_ONLINE_WAIT, PH_ID_STATE_INITIALIZING);
            return;
        }
        // The device reacts to the status probe but not to the identify query. After the one
        // initializing command and any owed NULs it is still accepted as identified, just without
        // the properties of indices 10 to 30.
        if (identify == kNoAnswer) {
            if (!retry) {
                uint32_t written = 0;
                WriteToPort(CCmd::Init(), &written);
                if (Interrupted(s_timeouts.settle))
                    return;
                retry = true;
                continue;
            }
            if (PayNulDebt())
                continue;
            RemoveAnswerProperties(10, 30);
            CompleteIdentification();
            return;
        }
        {
            CLockGuard<CLock> guard(m_portLock);
            // An identify answer shows that the device interprets commands again, so it is no
            // longer waiting for NULs to fill up an unfinished one.
            m_nulCount = 0;
        }
        // From here on a silence in a further round skips the initializing command and goes
        // straight to the NUL debt or the final decision.
        retry = true;

        uint32_t deviceId = 0;
        if (!ComponentFramework::GetNumber(Path("/Id.DeviceID"), &deviceId)) {
            CompleteIdentification();
            return;
        }
        std::string name;
        Outcome batch;
        // The first answer decides the way: with a model name the device gets the two batches,
        // seven answers from index 10 and three from index 20. Without one, two single queries
        // fill the rows 20 and 21.
        if (ComponentFramework::GetString(Path("/Id.ModelName"), &name)) {
            batch = SendGSIAndWait(CCmd::Identify(1), 10, 7, s_timeouts.batch);
            if (batch == kAnswered)
                batch = SendGSIAndWait(CCmd::Identify(2), 20, 3, s_timeouts.batch);
        } else {
            RemoveAnswerProperties(10, 30);
            // A count of 0 makes start and end index both 20. The byte answer at 20 is stored
            // without moving the index, so it completes the wait at once.
            batch = SendGSIAndWait(CCmd::IdentifySingle(0), 20, 0, s_timeouts.batch);
            if (batch == kAnswered)
                batch = SendGSIAndWait(CCmd::IdentifySingle(1), 21, 0, s_timeouts.batch);
        }
        if (batch == kInterrupted)
            return;
        // Offline, a failed write and silence are not told apart here; the probe at the top of the
        // loop finds out which it is and picks the state.
        if (batch != kAnswered)
            continue;

        std::string deviceName;
        ComponentFramework::GetString(Path("/Id.DeviceName"), &deviceName);
        const _MODEL_ROW* row = LookUp(deviceId, deviceName);
        if (row == nullptr) {
            CompleteIdentification();
            return;
        }
        // Set before the settings are read, because DoGSBracketE and the answer handlers take the
        // read list from m_row.
        m_row = row;
        m_modelName = row->name;
        if (row->flags & kProcessIdCompletion)
            m_completionMode = 1;
        // On false DoGSBracketE has dealt with the outcome itself or left it to the thread's loop,
        // so nothing may be completed here a second time.
        if (DoGSBracketE()) {
            uint32_t written = 0;
            const CData enable = CCmd::EnableStatus(row->flags);
            if (enable.GetLength() != 0)
                WriteToPort(enable, &written);
            CompleteIdentification();
        }
        return;
    }
}

// Tries three ways in order: the exact device name, then the names IsValidUpdate accepts, then the
// table of models without a name. The result points into a table and is not owned by the caller;
// null means unknown.
const _MODEL_ROW* CIdentity::LookUp(uint32_t deviceId, const std::string& deviceName)
{
    for (uint32_t i = 0; i < s_SupportPrintersCount; ++i) {
        const _MODEL_ROW& row = s_SupportPrinters[i];
        if (row.deviceId == deviceId && deviceName == row.name)
            return &row;
    }
    const _MODEL_ROW* choice = nullptr;
    if (!deviceName.empty()) {
        for (uint32_t i = 0; i < s_SupportPrintersCount; ++i) {
            const _MODEL_ROW& row = s_SupportPrinters[i];
            if (row.deviceId != deviceId)
                continue;
            // Of several accepted rows, a later one replaces the choice unless IsValidUpdate also
            // accepts it against the name chosen so far. The order of the table therefore does not
            // settle the choice alone.
            if (CPropertyHandler::IsValidUpdate(row.name, deviceName.c_str()) &&
                (choice == nullptr || !CPropertyHandler::IsValidUpdate(row.name, choice->name)))
                choice = &row;
        }
    }
    if (choice != nullptr)
        return choice;
    std::string firmware;
    ComponentFramework::GetString(Path("/Id.FirmwareVersion"), &firmware);
    for (uint32_t i = 0; i < s_SupportNoNamePrintersCount; ++i) {
        const _MODEL_ROW& row = s_SupportNoNamePrinters[i];
        // The first match wins, and a row without firmware text fits any version. Such a row has
        // to stand behind the more specific ones with the same device id, or they are never
        // reached.
        if (row.deviceId == deviceId && (row.firmware == nullptr || firmware.find(row.firmware) != std::string::npos))
            return &row;
    }
    return nullptr;
}

// Reads the settings of the model and rewrites memory switches that differ from the row. True
// tells Initialize to finish the identification; false means that it must not.
bool CIdentity::DoGSBracketE()
{
    // Drops blocks of a text whose last block never came, so they are not put in front of the new
    // one.
    m_bluetooth = CData();
    const _MODEL_ROW* row = m_row;
    if (row->readList == nullptr || row->readList[0] == 0) {
        RemoveSettingProperties();
        return true;
    }
    const Outcome reads = SendGSBracketEAndWait(s_timeouts.batch);
    if (reads != kAnswered) {
        // Silence can mean that the device ignores these reads or that it is gone. The probe
        // separates the two: a device that answers is completed without the settings, otherwise
        // the state moves to waiting or detached. An interruption is left to the thread's loop.
        if (reads == kNoAnswer) {
            const Outcome probe = ConfirmPowerState(s_timeouts.probeSetting, true);
            if (probe == kAnswered)
                CompleteIdentification();
            else if (probe == kOffline || probe == kFailed)
                ChangeState(PH_ID_STATE_ONLINE_WAIT, PH_ID_STATE_INITIALIZING);
            else if (probe == kNoAnswer)
                ChangeState(PH_ID_STATE_DETACHED, PH_ID_STATE_INITIALIZING);
        }
        return false;
    }
    CData buffer = CCmd::EnterMemorySwitchMode();
    bool appended = false;
    for (uint32_t n = 0; n < 8; ++n) {
        const char* target = row->switches[n];
        if (target == nullptr)
            continue;
        // Stands for a switch that could not be read. '2' in the target means that the digit does
        // not matter, so a digit the row does ask for then differs and the switch is written.
        std::string read = "22222222";
        ComponentFramework::GetString(Path(("/Id.MemorySwitch." + std::to_string(n + 1)).c_str()), &read);
        for (size_t i = 0; i < 8; ++i) {
            // With target 22122222, a reading of 00000000 differs at the third digit and the
            // switch is written; 00100000 fits and is left alone. A reading that is too short
            // counts as different. The target must have eight digits.
            if (target[i] != '2' && (i >= read.size() || read[i] != target[i])) {
                buffer = CData(buffer, CCmd::WriteMemorySwitch(n, target));
                appended = true;
                break;
            }
        }
    }
    // Entering the mode, the changed switches and leaving it go out as one write, so no other
    // command can come between them. With nothing to change the enter command is not sent either.
    if (appended) {
        buffer = CData(buffer, CCmd::LeaveMemorySwitchMode());
        uint32_t written = 0;
        if (WriteToPort(buffer, &written) != PHR_SUCCESS) {
            ChangeState(PH_ID_STATE_ONLINE_WAIT, PH_ID_STATE_INITIALIZING);
            return false;
        }
    }
    return true;
}

void CIdentity::CompleteIdentification()
{
    // Announced only when the name differs from the last one told, so identifying the same device
    // again after a power cycle stays quiet.
    if (m_modelName != m_lastAnnounced) {
        m_lastAnnounced = m_modelName;
        // The terminating zero is part of the payload and is counted in its length.
        const std::string name = m_modelName + std::string(1, '\0');
        Raise(PHE_ID_MODEL_NAME, CData(name.data(), name.size()));
    }
    // Given back before the state becomes IDENTIFIED. Callers held in CheckCommand go on at that
    // change and should find their own lock and flow settings in force.
    InternalLock(false, PH_FLOW_CONTROL_NORMAL);
    // A power-off or offline report that came meanwhile stands.
    ChangeState(PH_ID_STATE_IDENTIFIED, PH_ID_STATE_INITIALIZING);
}

void CIdentity::EmptyRealTimeStatus()
{
    // An empty record makes the real-time status ioctl answer PHR_NO_DATA, so an old status is not
    // handed out once polling has ended.
    CLockGuard<CLock> guard(m_realTimeLock);
    m_lastRealTime = CData();
}

void CIdentity::OnlineWait()
{
    // Forced flow lets requests through to a device that is offline. The lock stays held on
    // return, so Initialize can continue with it.
    if (!InternalLock(true, PH_FLOW_CONTROL_FORCE))
        return;
    m_statusSeen[0] = 0;
    // A status that arrived before this request does not count.
    m_statusReceived.Reset();
    uint32_t written = 0;
    WriteToPort(CCmd::RealTimeASB(), &written);
    if (CEvent::Wait(s_timeouts.realTime, &m_stop, &m_stateChanged, &m_statusReceived) >= 0) {
        EmptyRealTimeStatus();
        return;
    }
    // An automatic status came in during the wait, so the device reports changes by itself and
    // OnAutomaticStatus moves the state. Polling is not needed; seven items are queried once and
    // the handler ends with the state unchanged.
    if (m_statusSeen[0]) {
        for (uint32_t i = 0; i < 7; ++i) {
            m_statusReceived.Reset();
            WriteToPort(CCmd::RealTimeInfo(i), &written);
            const int woke = CEvent::Wait(s_timeouts.realTime, &m_stop, &m_stateChanged, &m_statusReceived);
            // An item the device did not answer loses its property, so no value from before
            // remains. Index 2 is the answer; 0 and 1 are stop and a state change.
            if (woke < 0) {
                ComponentFramework::Remove(Path(s_RealTimeInfoTypes[i].key));
            } else if (woke < 2) {
                EmptyRealTimeStatus();
                return;
            }
        }
        std::string name;
        if (ComponentFramework::GetString(Path("/Id.DeviceName"), &name) && !name.empty() && name != m_lastAnnounced) {
            m_lastAnnounced = name;
            const std::string payload = name + std::string(1, '\0');
            Raise(PHE_ID_MODEL_NAME, CData(payload.data(), payload.size()));
        }
        return;
    }
    // Starts with each kind marked as seen, which makes the first round request all of them.
    // Afterwards a kind is requested again only if its status arrived since the last round.
    for (auto& seen : m_statusSeen)
        seen = 1;
    for (int& supported : m_dleEotSupported)
        supported = 1;
    for (;;) {
        bool sent = false;
        for (uint32_t kind = 0; kind < 5; ++kind) {
            // Reading and clearing in one atomic step keeps a status that arrives on the event
            // thread at the same time from being lost.
            if (m_statusSeen[kind].exchange(0)) {
                WriteToPort(CCmd::DLE_DC4_7(kind), &written);
                sent = true;
            }
        }
        // A round without any such status falls back to single status queries. They are not mixed
        // with the requests above in one round.
        if (!sent) {
            uint8_t status[13] = {};
            bool any = false;
            for (uint32_t j = 0; j < 13; ++j) {
                if (!m_dleEotSupported[j])
                    continue;
                m_statusReceived.Reset();
                WriteToPort(CCmd::DLE_EOT(j), &written);
                const int woke = CEvent::Wait(s_timeouts.realTime, &m_stop, &m_stateChanged, &m_statusReceived);
                if (woke == 0 || woke == 1) {
                    EmptyRealTimeStatus();
                    return;
                }
                if (woke < 0) {
                    // A query that ran into the time limit is not sent again during this call, so
                    // later rounds wait only for those the device knows. Its byte in the record
                    // stays 0.
                    m_dleEotSupported[j] = 0;
                } else {
                    status[j] = static_cast<uint8_t>(m_statusByte.load());
                    any = true;
                }
            }
            // None of the remaining queries was answered, so the device counts as gone.
            if (!any) {
                ChangeState(PH_ID_STATE_DETACHED, PH_ID_STATE_ONLINE_WAIT);
                EmptyRealTimeStatus();
                return;
            }
            const CData record(status, sizeof(status));
            {
                CLockGuard<CLock> guard(m_realTimeLock);
                m_lastRealTime = record;
            }
            Raise(PHE_ID_REALTIME_STATUS, record);
            // A zero here means that the first query went unanswered, and nothing can be said
            // about online or offline. Otherwise bit 0x08 decides: 0x12 leads back to
            // identification, 0x1A keeps the loop polling.
            if (status[0] != 0) {
                if ((status[0] & 0x08) == 0) {
                    m_offline.Reset();
                    m_online.Set(true);
                    ChangeState(PH_ID_STATE_INITIALIZING, PH_ID_STATE_ONLINE_WAIT);
                    EmptyRealTimeStatus();
                    return;
                }
                m_online.Reset();
                m_offline.Set(true);
            }
        }
        if (Interrupted(s_timeouts.round)) {
            EmptyRealTimeStatus();
            return;
        }
    }
}

void CIdentity::Detach()
{
    // With the power known to be off, no lock is taken and nothing is probed; OnPower wakes the
    // thread when that changes.
    if (LastPower() == PH_POWER_OFF || !InternalLock(true, PH_FLOW_CONTROL_FORCE))
        return;
    for (;;) {
        const Outcome probe = ConfirmPowerState(s_timeouts.probeDetach, true);
        if (probe == kAnswered) {
            // On success the lock is kept for the next handler. If the state was moved by someone
            // else in the meantime, the loop is left and the lock given back below.
            if (ChangeState(PH_ID_STATE_INITIALIZING, PH_ID_STATE_DETACHED))
                return;
            break;
        }
        if (probe == kOffline) {
            if (ChangeState(PH_ID_STATE_ONLINE_WAIT, PH_ID_STATE_DETACHED))
                return;
            break;
        }
        // Only silence keeps the loop going. An interruption, a refused write or a power-off ends
        // it, and the port is free for others again.
        if (probe != kNoAnswer || LastPower() == PH_POWER_OFF)
            break;
    }
    InternalLock(false, PH_FLOW_CONTROL_NORMAL);
}

// ---- writes, locks and flow ----

uint32_t CIdentity::WriteToPort(const CData& data, uint32_t* written)
{
    // The worker and callers write from different threads; the lock keeps their commands from
    // mixing on the port. The byte count is reported on failure too, so that callers can send the
    // rest or reduce a debt.
    CLockGuard<CLock> guard(m_writeLock);
    uint32_t w = 0;
    const uint32_t result = CM::Write(m_handle, data, &w);
    if (written != nullptr)
        *written = w;
    return result;
}

uint32_t CIdentity::SendFlow(uint32_t flow)
{
    // Just passes the request down. Whoever calls it keeps m_flowSetting and m_currentFlow in
    // step.
    return CM::Ioctl(m_handle, PH_PORT_FLOW_CONTROL, WordData(flow), nullptr);
}

uint32_t CIdentity::SendControl(uint32_t value)
{
    return CM::Ioctl(m_handle, PH_CONNECTION_CONTROL, WordData(value), nullptr);
}

// The gate for traffic from above: returns r when the device can take data, otherwise the reason
// why not. While identification runs the caller is held here for at most s_timeouts.gate.
uint32_t CIdentity::CheckCommand(uint32_t r)
{
    {
        CLockGuard<CLock> guard(m_portLock);
        if (m_connectionControl == PH_CONNECTION_UNLOCK)
            return PHR_LOCK_REQUIRED;
    }
    // The whole wait is bounded, however often the state changes meanwhile.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(s_timeouts.gate);
    while (State() == PH_ID_STATE_INITIALIZING) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        const int woke = left > 0 ? CEvent::Wait(static_cast<uint32_t>(left), &m_stop, &m_stateChanged) : -1;
        // The object is being torn down, so the caller gets the error of a handle that is no
        // longer valid.
        if (woke == 0)
            return PHR_INVALID_HANDLE;
        if (woke < 0) {
            // The state is looked at once more at the time limit, since it may have changed just
            // as the wait ended.
            if (State() != PH_ID_STATE_INITIALIZING)
                break;
            return PHR_PORT_BUSY;
        }
        // The thread clears the event; a short pause keeps this from spinning.
        if (State() == PH_ID_STATE_INITIALIZING)
            m_stop.IsSet(10);
    }
    const uint32_t state = State();
    if (state == PH_ID_STATE_DETACHED)
        return PHR_PORT_POWER_OFF;
    // An offline device takes data only from a caller that asked for forced flow. The request is
    // repeated here because the flow in force may be another one by now.
    if (state == PH_ID_STATE_ONLINE_WAIT ||
        (state == PH_ID_STATE_IDENTIFIED && LastPower() == PH_POWER_OFF_OFFLINE)) {
        CLockGuard<CLock> guard(m_portLock);
        if (m_flowSetting == PH_FLOW_CONTROL_FORCE)
            return SendFlow(PH_FLOW_CONTROL_FORCE) == PHR_SUCCESS ? r : PHR_PORT_IO_ERROR;
        return PHR_PORT_BUSY;
    }
    return r;
}

// Takes or gives back the port for the worker itself, on top of the lock the connection holds.
// Events follow after InternalLockLocked has released m_portLock, since the receivers can answer
// with an ioctl that needs it.
bool CIdentity::InternalLock(bool take, uint32_t flow)
{
    bool refused = false;
    const bool ok = InternalLockLocked(take, flow, &refused);
    if (refused) {
        // The connection's own lock, passed down at the release, was
        // refused: the device's holder changed outside the daemon. The
        // daemon learns it first: it asks the port and queues its holder
        // behind the one outside, or takes the port again when it is free.
        // Only then, when the refusal still stands, do the clients hear
        // that the port is taken.
        Raise(PHE_PORT_CONNECT_STATE, CData());
        bool stands;
        {
            CLockGuard<CLock> guard(m_portLock);
            // A lock ioctl that succeeded during the event above has cleared the flag, and then
            // nothing needs to be told.
            stands = m_handBackRefused;
        }
        if (stands)
            Raise(PHE_CONNECTION_CONTROL, WordData(PH_LOCK_STATE_TAKEN));
    }
    return ok;
}

bool CIdentity::InternalLockLocked(bool take, uint32_t flow, bool* refused)
{
    CLockGuard<CLock> guard(m_portLock);
    const uint32_t power = LastPower();
    // The lock is already as wanted. What may be left to do is to force the flow; if that is
    // refused, the call still succeeds while the power is on.
    if ((take && m_internalHeld) || (!take && !m_internalHeld)) {
        if (m_internalHeld && flow == PH_FLOW_CONTROL_FORCE) {
            if (SendFlow(PH_FLOW_CONTROL_FORCE) != PHR_SUCCESS) {
                m_currentFlow = PH_FLOW_CONTROL_NORMAL;
                return power == PH_POWER_ON;
            }
            m_currentFlow = PH_FLOW_CONTROL_FORCE;
        }
        return true;
    }
    // A release passes down what the connection itself last asked for. For taking, an unlocked
    // connection is raised to a lock, and if that is busy, to a shared one.
    uint32_t value = m_connectionControl;
    if (take && value == PH_CONNECTION_UNLOCK)
        value = PH_CONNECTION_LOCK;
    uint32_t result = SendControl(value);
    if (result == PHR_PORT_BUSY && value == PH_CONNECTION_LOCK) {
        value = PH_CONNECTION_LOCK_SHARED;
        result = SendControl(value);
    }
    bool ok;
    if (result != PHR_SUCCESS && value == PH_CONNECTION_UNLOCK) {
        m_currentFlow = m_flowSetting = PH_FLOW_CONTROL_NORMAL;
        ok = false;
    } else {
        // Taking applies the worker's flow, releasing brings back the one the caller had set
        // through the ioctl.
        const uint32_t apply = take ? flow : m_flowSetting;
        if (apply == PH_FLOW_CONTROL_FORCE) {
            if (SendFlow(PH_FLOW_CONTROL_FORCE) == PHR_SUCCESS) {
                m_currentFlow = PH_FLOW_CONTROL_FORCE;
                ok = true;
            } else {
                m_currentFlow = m_flowSetting = PH_FLOW_CONTROL_NORMAL;
                // A device with power on can be used without forced flow. Otherwise the take
                // fails, and a full lock is returned so that the port is not blocked.
                ok = power == PH_POWER_ON;
                if (!ok && value == PH_CONNECTION_LOCK)
                    SendControl(PH_CONNECTION_UNLOCK);
            }
        } else {
            ok = result == PHR_SUCCESS;
        }
    }
    if (!take && result != PHR_SUCCESS && value != PH_CONNECTION_UNLOCK) {
        LogMsg(NRVLOG_LEVEL_ERROR, "-- CIdentity(%s): lock %u refused below at release: %08x", m_portName.c_str(),
               value, result);
        *refused = true;
    }
    if (!take)
        m_handBackRefused = *refused;
    // Cleared on release even when the layer below refused, because the worker no longer uses the
    // port either way.
    m_internalHeld = take && ok ? 1 : 0;
    return ok;
}

// m_flowSetting is what the connection asked for, m_currentFlow what is in force. While the worker
// holds the port, the request is tried and remembered, then the worker's flow is put back;
// InternalLockLocked applies the remembered one at the release.
uint32_t CIdentity::FlowControlIoctl(uint32_t value)
{
    CLockGuard<CLock> guard(m_portLock);
    const uint32_t result = SendFlow(value);
    if (result == PHR_SUCCESS)
        m_flowSetting = value;
    if (m_internalHeld) {
        if (m_flowSetting != m_currentFlow)
            SendFlow(m_currentFlow);
    } else {
        m_currentFlow = m_flowSetting;
    }
    return result;
}

// Pays the NUL debt ahead of a caller's lock change or completion wait. Without a debt it does
// nothing, not even to the flow.
uint32_t CIdentity::NulDelivery(bool lockPath)
{
    uint32_t count;
    {
        CLockGuard<CLock> guard(m_portLock);
        count = m_nulCount;
    }
    if (count == 0)
        return PHR_SUCCESS;
    FlowControlIoctl(PH_FLOW_CONTROL_NORMAL);
    uint32_t result = PHR_SUCCESS;
    // In chunks, so that no write is larger than one chunk.
    while (count > 0 && result == PHR_SUCCESS) {
        // With a limit of 4096, for example, a debt of 10000 goes out as 4096, 4096 and 1808.
        const uint32_t chunk = count < CCmd::kMaxNul ? count : CCmd::kMaxNul;
        uint32_t written = 0;
        result = WriteToPort(CCmd::NulCharacters(chunk), &written);
        CLockGuard<CLock> guard(m_portLock);
        m_nulCount = m_nulCount > written ? m_nulCount - written : 0;
        // The rest is read from m_nulCount again, since it may have been raised during the write.
        // A write that moved nothing ends the loop, and is turned into an error if the port called
        // it a success.
        count = written == 0 ? 0 : m_nulCount;
        if (written == 0 && result == PHR_SUCCESS)
            result = PHR_PORT_IO_ERROR;
    }
    uint32_t left;
    {
        CLockGuard<CLock> guard(m_portLock);
        left = m_nulCount;
    }
    const _MODEL_ROW* row = m_row;
    // Sent only on the lock path, once the whole debt is paid and the model has the flag.
    if (lockPath && left == 0 && row != nullptr && (row->flags & kLeverRecovery)) {
        uint32_t written = 0;
        WriteToPort(CCmd::EnableStatus(kLeverRecovery), &written);
    }
    return result;
}

uint32_t CIdentity::Write(CData data, uint32_t* written)
{
    // When the gate refuses, *written is not touched; callers must not read it after such an
    // error.
    const uint32_t gate = CheckCommand(PHR_SUCCESS);
    if (gate != PHR_SUCCESS)
        return gate;
    return WriteToPort(data, written);
}

// ---- completion waits ----

uint32_t CIdentity::CompletionWait(uint32_t code, const CData& in)
{
    // The payload is what the completion event later carries back, so an empty one could not be
    // told apart by the receiver.
    if (in.GetLength() == 0)
        return PHR_INVALID_PARAMETER;
    uint32_t gate = CheckCommand(PHR_SUCCESS);
    // In this power state the wait is let through although ordinary writes are busy.
    if (gate == PHR_PORT_BUSY && LastPower() == PH_POWER_OFF_OFFLINE)
        gate = PHR_SUCCESS;
    if (gate != PHR_SUCCESS)
        return gate;
    // NULs still owed have to go first, or the device could swallow the marker as part of an
    // unfinished command. If they cannot be delivered, identification starts over.
    const uint32_t nul = NulDelivery(false);
    if (nul != PHR_SUCCESS) {
        SetState(PH_ID_STATE_INITIALIZING);
        return nul;
    }
    const bool processId = m_completionMode.load() == 1;
    CData marker;
    {
        CLockGuard<CLock> guard(m_completionLock);
        // The entry is listed before the marker is written, because the answer can arrive before
        // the write returns.
        _COMPLETE_ID entry{0, (code & PH_INTERNAL_BIT) ? 1u : 0u, in};
        if (processId) {
            memcpy(&entry.id, m_idCounter, 4);
            marker = CData(CCmd::GSHWaitHeader(), m_idCounter, 4);
            m_pending.push_back(entry);
            // Counts with four digits from 0x20 to 0x7E, the first one fastest: 7E 20 20 20 is
            // followed by 20 21 20 20.
            for (int i = 0; i < 4; ++i) {
                if (++m_idCounter[i] <= 0x7E)
                    break;
                m_idCounter[i] = 0x20;
            }
        } else {
            // This marker's answer carries no id, so entries wait in a queue and are completed in
            // the order in which they were sent.
            marker = CCmd::GSrWait();
            m_queue.push_back(entry);
        }
    }
    uint32_t written = 0;
    uint32_t result = WriteToPort(marker, &written);
    // A marker cut off in the middle would leave the device waiting for its end, so the rest is
    // sent with forced flow. The result of this second write then replaces that of the first.
    if (written < marker.GetLength()) {
        FlowControlIoctl(PH_FLOW_CONTROL_FORCE);
        const CData rest(marker.GetBuffer() + written, marker.GetLength() - written);
        uint32_t more = 0;
        result = WriteToPort(rest, &more);
        FlowControlIoctl(PH_FLOW_CONTROL_NORMAL);
        if (result == PHR_SUCCESS && more < rest.GetLength())
            result = PHR_PORT_IO_ERROR;
    }
    if (result != PHR_SUCCESS) {
        // The caller learns of the failure from the result, so the entry is removed and no
        // completion event follows for it.
        CLockGuard<CLock> guard(m_completionLock);
        if (processId && !m_pending.empty())
            m_pending.pop_back();
        else if (!processId && !m_queue.empty())
            m_queue.pop_back();
        return result;
    }
    return PHR_SUCCESS;
}

void CIdentity::Complete(const std::list<_COMPLETE_ID>& taken)
{
    // The entries are already out of the shared lists, so no lock is needed while the receivers
    // run.
    for (const _COMPLETE_ID& e : taken)
        Raise(e.internal ? PHE_ID_COMPLETION_INTERNAL : PHE_ID_COMPLETION, e.payload);
}

void CIdentity::CompleteOldest()
{
    std::list<_COMPLETE_ID> taken;
    {
        CLockGuard<CLock> guard(m_completionLock);
        // A byte answer without a waiting entry belongs to some other query and is ignored here.
        if (m_queue.empty())
            return;
        taken.push_back(m_queue.front());
        m_queue.pop_front();
    }
    Complete(taken);
}

void CIdentity::CompleteProcessId(uint32_t id)
{
    std::list<_COMPLETE_ID> taken;
    {
        CLockGuard<CLock> guard(m_completionLock);
        // Markers are handled in sending order, so the answer to one also proves those before it.
        // With ids A, B and C pending, B completes A and B and leaves C. An unknown id completes
        // nothing.
        auto it = m_pending.begin();
        for (; it != m_pending.end() && it->id != id; ++it) {
        }
        if (it == m_pending.end())
            return;
        // The end of a splice range is exclusive; one step further includes the entry that
        // matched.
        ++it;
        taken.splice(taken.end(), m_pending, m_pending.begin(), it);
    }
    Complete(taken);
}

void CIdentity::FailCompletions()
{
    // Taken out under the lock, raised after it: a wait coming down needs it.
    std::list<_COMPLETE_ID> failed;
    {
        CLockGuard<CLock> guard(m_completionLock);
        // Both lists are emptied, whatever mode is in force now, because the mode can have changed
        // since the entries were made.
        failed.insert(failed.end(), m_queue.begin(), m_queue.end());
        failed.splice(failed.end(), m_pending);
        m_queue.clear();
    }
    for (const _COMPLETE_ID& e : failed)
        Raise(e.internal ? PHE_ID_COMPLETION_FAILED_INTERNAL : PHE_ID_COMPLETION_FAILED, e.payload);
}

// ---- ioctls ----

uint32_t CIdentity::Ioctl(uint32_t code, CData in, CData* out)
{
    // Cases are matched on the plain code, while the code as given goes to the layer below and to
    // CompletionWait, which looks for the internal bit in it.
    const uint32_t plain = PHCode(code);
    switch (plain) {
    case PH_CONNECTION_CONTROL: {
        if (in.GetLength() != 4)
            return PHR_INVALID_PARAMETER;
        const uint32_t value = Word(in);
        bool owed;
        {
            CLockGuard<CLock> guard(m_portLock);
            owed = m_nulCount != 0;
        }
        // Owed NULs are delivered while the present holder still has the port, before the lock
        // changes hands. A shared lock does not trigger it, nor does a device that is not
        // identified.
        if (owed && value != PH_CONNECTION_LOCK_SHARED && State() == PH_ID_STATE_IDENTIFIED)
            NulDelivery(true);
        CLockGuard<CLock> guard(m_portLock);
        // While the worker holds the port the request is only noted and reported as done;
        // InternalLockLocked passes it down at the release.
        if (m_internalHeld) {
            m_connectionControl = value;
            if (value != PH_CONNECTION_LOCK_SHARED)
                m_flowSetting = PH_FLOW_CONTROL_NORMAL;
            return PHR_SUCCESS;
        }
        const uint32_t result = CM::Ioctl(m_handle, code, in, out);
        if (result == PHR_SUCCESS) {
            // A new lock or an unlock starts with normal flow, so forced flow does not carry over
            // from one holder to the next.
            if (value != PH_CONNECTION_LOCK_SHARED)
                m_flowSetting = m_currentFlow = PH_FLOW_CONTROL_NORMAL;
            m_connectionControl = value;
            m_handBackRefused = false;
            // The worker may be asleep because its own lock was refused. Now that the connection
            // has the port, it is woken to try again.
            if (value != PH_CONNECTION_UNLOCK && State() == PH_ID_STATE_INITIALIZING)
                m_stateChanged.Set(true);
        }
        return result;
    }
    case PH_ID_STATE: {
        if (out == nullptr || in.GetLength() != 0)
            return PHR_INVALID_PARAMETER;
        // The state is filled in even when suspended, although the result is then an error.
        const uint32_t state = State();
        *out = WordData(state);
        return state == PH_ID_STATE_SUSPENDED ? PHR_COMMUNICATION_ERROR : PHR_SUCCESS;
    }
    case PH_ID_REALTIME_STATUS: {
        if (out == nullptr || in.GetLength() != 0)
            return PHR_INVALID_PARAMETER;
        CLockGuard<CLock> guard(m_realTimeLock);
        if (m_lastRealTime.GetLength() == 0)
            return PHR_NO_DATA;
        *out = m_lastRealTime;
        return PHR_SUCCESS;
    }
    case PH_CONNECTION_SUSPEND: {
        if (in.GetLength() != 4)
            return PHR_NOT_SUPPORTED;
        // Goes down first, so that after a resume the port is working again before the thread is
        // woken to use it.
        const uint32_t result = CM::Ioctl(m_handle, code, in, out);
        const uint32_t value = Word(in);
        {
            CLockGuard<CLock> guard(m_stateLock);
            if (value == PH_SUSPEND) {
                m_state = PH_ID_STATE_SUSPENDED;
            } else if (value == PH_RESUME) {
                // After a resume the state follows from the last known power, not from the one
                // before the suspension; a device may have been switched off meanwhile.
                const int next = StateOfPower(m_lastPower);
                if (next >= 0)
                    m_state = static_cast<uint32_t>(next);
                m_stateChanged.Set(true);
            }
        }
        if (value == PH_SUSPEND || value == PH_RESUME) {
            m_offline.Reset();
            m_online.Reset();
        }
        // Suspending is handled here as well, so a lower layer that does not know the code does
        // not make it a failure.
        return result == PHR_NOT_SUPPORTED ? PHR_SUCCESS : result;
    }
    case PH_COMMAND_NUL_RECOVER:
    case PH_COMMAND_RECOVER: {
        const int handle = ComponentFramework::HandleNumber(m_handle);
        if (in.GetLength() == 4 || in.GetLength() == 0) {
            // Without a number the debt is 8192; a payload of any other length leaves it
            // unchanged. The larger value wins rather than the sum: requests for 100 and then 50
            // leave 100.
            const uint32_t n = in.GetLength() == 4 ? Word(in) : 8192;
            CLockGuard<CLock> guard(m_portLock);
            const uint32_t wanted = n < kMaxNulDebt ? n : kMaxNulDebt;
            if (wanted > m_nulCount)
                m_nulCount = wanted;
        }
        if (in.GetLength() == 4)
            LogMsg(2, "-- Ioctl(%d, PH_COMMAND_NUL_RECOVER, %d)", handle, Word(in));
        else
            LogMsg(2, "-- Ioctl(%d, PH_COMMAND_NUL_RECOVER)", handle);
        if (plain == PH_COMMAND_RECOVER) {
            LogMsg(2, "-- Ioctl(%d, PH_COMMAND_RECOVER)", handle);
            CLockGuard<CLock> guard(m_stateLock);
            // Only an identified device is sent back to identification; in other states the thread
            // is already working towards it or must not be disturbed. The debt was stored above,
            // so the woken thread finds it.
            if (m_state == PH_ID_STATE_IDENTIFIED) {
                m_state = m_offline.IsSet(0) ? PH_ID_STATE_ONLINE_WAIT : PH_ID_STATE_INITIALIZING;
                m_stateChanged.Set(true);
            }
        }
        return PHR_SUCCESS;
    }
    case PH_ID_COMPLETION_WAIT:
    case PHCode(PH_ID_COMPLETION_WAIT_INTERNAL):
        return CompletionWait(code, in);
    case PH_PORT_DEVICE_RESET: {
        const uint32_t result = CM::Ioctl(m_handle, code, in, out);
        if (result == PHR_SUCCESS) {
            CLockGuard<CLock> guard(m_stateLock);
            // A reset device has lost its settings and has to be identified again. If the power is
            // unknown the state stays, but the thread is still woken.
            if (m_state == PH_ID_STATE_IDENTIFIED) {
                const int next = StateOfPower(m_lastPower);
                if (next >= 0)
                    m_state = static_cast<uint32_t>(next);
                m_offline.Reset();
                m_online.Reset();
                m_stateChanged.Set(true);
            }
        }
        return result;
    }
    case PH_PORT_FLOW_CONTROL: {
        // Other values are rejected here, as m_flowSetting is compared with these two elsewhere.
        if (in.GetLength() != 4 || (Word(in) != PH_FLOW_CONTROL_NORMAL && Word(in) != PH_FLOW_CONTROL_FORCE))
            return PHR_INVALID_PARAMETER;
        return FlowControlIoctl(Word(in));
    }
    case PH_PORT_BOOT_MODE: {
        if (in.GetLength() == 4) {
            CLockGuard<CLock> guard(m_stateLock);
            if (Word(in) != 0) {
                m_state = PH_ID_STATE_BOOT_MODE;
                m_stateChanged.Set(true);
            } else if (m_state == PH_ID_STATE_BOOT_MODE) {
                // Leaving boot mode wakes identification.
                m_state = PH_ID_STATE_INITIALIZING;
                m_stateChanged.Set(true);
            }
        }
        return PHR_NOT_SUPPORTED;
    }
    default:
        return PHR_NOT_SUPPORTED;
    }
}

// ---- events from below ----

void CIdentity::OnAutomaticStatus(const CData& data)
{
    // Noted before the length check: any automatic status tells OnlineWait that the device reports
    // by itself.
    m_statusSeen[0] = 1;
    if (data.GetLength() != 4)
        return;
    CLockGuard<CLock> guard(m_stateLock);
    const uint32_t before = m_state;
    // Bit 0x08 of the first byte means offline. The two events are kept opposite, and an offline
    // report stops a running identification. An identified device keeps its state, and coming
    // online leads to identification only while the power is on.
    if (data.GetBuffer()[0] & 0x08) {
        m_online.Reset();
        m_offline.Set(true);
        if (m_state == PH_ID_STATE_INITIALIZING)
            m_state = PH_ID_STATE_ONLINE_WAIT;
    } else {
        m_offline.Reset();
        m_online.Set(true);
        if (m_state == PH_ID_STATE_ONLINE_WAIT && m_lastPower == PH_POWER_ON)
            m_state = PH_ID_STATE_INITIALIZING;
    }
    if (m_state != before)
        m_stateChanged.Set(true);
}

void CIdentity::AfterAnswer()
{
    // The caller holds m_answerLock. The test is for equality, since setting codes need not ascend
    // and the last batch ends at index 0.
    if (m_answerIndex == m_endIndex)
        m_answersComplete.Set(true);
}

void CIdentity::OnInfoByte(const CData& data)
{
    // Without ids any byte answer settles the oldest wait, even when no query is being collected.
    if (m_completionMode.load() == 0)
        CompleteOldest();
    if (!m_collecting.IsSet(0) || data.GetLength() == 0)
        return;
    CLockGuard<CLock> guard(m_answerLock);
    const uint32_t index = m_answerIndex;
    // Here the byte just marks the end of an answer whose text was stored separately, so it moves
    // the index on without being stored.
    if ((index >= 10 && index <= 19) || (index >= 30 && index <= 255)) {
        ++m_answerIndex;
    } else if (index < 10 || (index >= 20 && index <= 29)) {
        // Here the byte is the value itself. The index stays for the text that follows, except at
        // 0, where the byte alone completes the first query.
        if (const char* key = KeyOf(s_InfoByteTypes, index))
            ComponentFramework::SetNumber(Path(key), data.GetBuffer()[0]);
        if (index == 0)
            m_answerIndex = 1;
    } else {
        // A setting code: the next one of the read list.
        uint32_t next = 0;
        const _MODEL_ROW* row = m_row;
        if (row != nullptr && row->readList != nullptr)
            for (const uint16_t* p = row->readList; *p != 0; ++p)
                if (*p == index) {
                    next = p[1];
                    break;
                }
        m_answerIndex = next;
    }
    AfterAnswer();
}

void CIdentity::OnInfoText(const CData& data, bool isData)
{
    if (!m_collecting.IsSet(0))
        return;
    CLockGuard<CLock> guard(m_answerLock);
    const uint32_t index = m_answerIndex;
    if (!isData) {
        // In this range the roles are reversed: the byte answer carried the value, and the text
        // only moves the index on.
        if (index >= 20 && index <= 29) {
            // For three answers from index 20, three texts lead to 23, the end index of that
            // batch.
            ++m_answerIndex;
        } else if (data.GetLength() > 1) {
            if (const char* key = KeyOf(s_InfoStringTypes, index))
                ComponentFramework::SetString(Path(key), TextUpToZero(data.GetBuffer(), data.GetLength()));
        }
    } else if (data.GetLength() > 1) {
        // The first byte of a data answer is skipped; a payload with nothing behind it stores
        // nothing.
        if (const char* key = KeyOf(s_InfoDataTypes, index))
            ComponentFramework::SetData(Path(key), CData(data.GetBuffer() + 1, data.GetLength() - 1));
    }
    AfterAnswer();
}

void CIdentity::OnRealTimeInfo(const CData& data)
{
    if (data.GetLength() == 0)
        return;
    const char* key = KeyOf(s_RealTimeInfoTypes, data.GetBuffer()[0]);
    if (key == nullptr)
        return;
    // The first byte names the item. With no value behind it the device has none to give, and the
    // property is removed; it still counts as an answer for OnlineWait.
    if (data.GetLength() == 1)
        ComponentFramework::Remove(Path(key));
    else
        ComponentFramework::SetNumber(Path(key), data.GetBuffer()[1]);
    m_statusReceived.Set(true);
}

void CIdentity::OnRealTimeInfoString(const CData& data)
{
    for (const std::string& s : PackedStrings(data)) {
        // The cast comes before the widening, so that a character above 0x7F is not turned into a
        // negative index.
        const char* key = KeyOf(s_RealTimeInfoTypes, static_cast<uint8_t>(s[0]));
        if (key == nullptr)
            continue;
        if (s.size() == 1)
            ComponentFramework::Remove(Path(key));
        else
            ComponentFramework::SetString(Path(key), s.substr(1));
        m_statusReceived.Set(true);
    }
}

// Stores the answer to a setting read under the code now awaited. It does not move m_answerIndex;
// the byte answer handled in OnInfoByte does that.
void CIdentity::OnSettingAnswer(uint32_t code, const CData& data)
{
    if (!m_collecting.IsSet(0))
        return;
    uint32_t index;
    {
        CLockGuard<CLock> guard(m_answerLock);
        index = m_answerIndex;
    }
    const _ID_TYPE* target = nullptr;
    // Takes the first row with this code. Several rows in succession can share one, which the
    // label layout below makes use of.
    for (const _ID_TYPE* row = s_InfoGSBracketE; row->key != nullptr; ++row)
        if (row->index == index) {
            target = row;
            break;
        }
    if (target == nullptr)
        return;
    const unsigned char* b = data.GetBuffer();
    const size_t n = data.GetLength();
    auto invalid = [&] { Log(NRVLOG_LEVEL_ERROR, b, n, "** data event %08x invalid format", code); };
    switch (code) {
    case 0x00050066: {  // one text
        const std::list<std::string> s = PackedStrings(data);
        ComponentFramework::SetString(Path(target->key), s.empty() ? std::string() : s.front());
        break;
    }
    case 0x00050067:
    case 0x00050068:
    case 0x0005006D:  // two numbers: the parameter, then the value
        if (n != 8) {
            invalid();
            break;
        }
        // The second word is the value; the first repeats the parameter and is not checked.
        ComponentFramework::SetNumber(Path(target->key), Word(CData(b + 4, 4)));
        break;
    case 0x00050069: {  // the parameter and a text
        const std::list<std::string> s = PackedStrings(data);
        if (s.size() != 2) {
            invalid();
            break;
        }
        ComponentFramework::SetString(Path(target->key), s.back());
        break;
    }
    case 0x0005006A:  // blocks of a text
        if (n < 7) {
            Log(NRVLOG_LEVEL_ERROR, b, n, "** PHE_DATA_NVM_BLUETOOTH_STRING invalid format");
            break;
        }
        // Five bytes in front and one at the end are framing, so a block of 7 bytes adds one
        // character. Bit 0 of the third byte says that more blocks follow; the text is stored when
        // it is clear, and the buffer emptied for the next text.
        m_bluetooth = CData(m_bluetooth, b + 5, n - 6);
        if ((b[2] & 0x01) == 0) {
            ComponentFramework::SetString(Path(target->key),
                                          TextUpToZero(m_bluetooth.GetBuffer(), m_bluetooth.GetLength()));
            m_bluetooth = CData();
        }
        break;
    case 0x0005006B: {  // label layout: words 1.. to this row and the next ones of the code
        if (n == 0 || n % 4 != 0) {
            Log(NRVLOG_LEVEL_ERROR, b, n, "** PHE_DATA_NVM_LABEL_LAYOUT invalid format");
            break;
        }
        const _ID_TYPE* row = target;
        // Word 0 is skipped. With 12 bytes, words 1 and 2 go to the first two rows of the code;
        // surplus words are dropped where the code or the table ends.
        for (size_t w = 1; w < n / 4 && row->key != nullptr && row->index == target->index; ++w, ++row)
            ComponentFramework::SetNumber(Path(row->key), Word(CData(b + 4 * w, 4)));
        break;
    }
    default:
        break;
    }
}

void CIdentity::OnPower(uint32_t power)
{
    CLockGuard<CLock> guard(m_stateLock);
    // Repeated reports of the same power change nothing and do not interrupt a running handler.
    if (power == m_lastPower)
        return;
    const bool unknown = m_lastPower == PH_POWER_UNKNOWN;
    m_lastPower = power;
    // A real report replaces a power-off notice from the data stream, so a later cancel no longer
    // restores the older power.
    m_powerNotice = false;
    const uint32_t before = m_state;
    // Power on starts identification from waiting or detached, but leaves an identified device
    // alone. Power off detaches from any state, while the offline variants move only from the
    // states named here.
    if (power == PH_POWER_ON && (m_state == PH_ID_STATE_ONLINE_WAIT || m_state == PH_ID_STATE_DETACHED))
        m_state = PH_ID_STATE_INITIALIZING;
    else if (power == PH_POWER_OFFLINE && m_state == PH_ID_STATE_DETACHED)
        m_state = PH_ID_STATE_ONLINE_WAIT;
    else if (power == PH_POWER_OFF)
        m_state = PH_ID_STATE_DETACHED;
    else if (power == PH_POWER_OFF_OFFLINE && m_state == PH_ID_STATE_ONLINE_WAIT)
        m_state = PH_ID_STATE_DETACHED;
    // The first report wakes the thread even if the state stays the same, since until then it may
    // not have run a handler for it.
    if (m_state != before || unknown)
        m_stateChanged.Set(true);
}

void CIdentity::Event(uint32_t code, CData data)
{
    const uint32_t plain = PHCode(code);
    switch (plain) {
    case PHE_DATA_ASB:
        OnAutomaticStatus(data);
        break;
    case PHE_DATA_ASB_EXTENDED:
        // The index matches the kind that OnlineWait requests, so the arrival of this status has
        // it requested again.
        m_statusSeen[1] = 1;
        break;
    case PHE_DATA_ASB_INK:
        m_statusSeen[2] = 1;
        break;
    case 0x00050021:  // PHE_DATA_H372E
    case 0x00050022:  // PHE_DATA_H3723
        m_statusSeen[3] = 1;
        break;
    case PHE_DATA_BATTERY:
        m_statusSeen[4] = 1;
        break;
    case PHE_DATA_DLE_EOT + 0x100:
        // The status byte as the device sent it (the masked one reads 0
        // for a ready device).
        if (data.GetLength() == 1) {
            m_statusByte = data.GetBuffer()[0];
            m_statusReceived.Set(true);
        }
        break;
    case PHE_DATA_INFO_BYTE:
        OnInfoByte(data);
        break;
    case PHE_DATA_INFO_DATA:
        OnInfoText(data, true);
        break;
    case PHE_DATA_INFO_STRING:
        OnInfoText(data, false);
        break;
    case PHE_DATA_POWER_OFF: {
        CLockGuard<CLock> guard(m_stateLock);
        if (m_state != PH_ID_STATE_DETACHED) {
            // Keeps the power from before the first notice; a second one would otherwise save the
            // PH_POWER_OFF set below.
            if (!m_powerNotice)
                m_powerBeforeNotice = m_lastPower;
            m_powerNotice = true;
            m_state = PH_ID_STATE_DETACHED;
            m_lastPower = PH_POWER_OFF;
            m_stateChanged.Set(true);
        }
        m_offline.Reset();
        m_online.Reset();
        break;
    }
    case PHE_DATA_POWER_OFF_CANCEL: {
        CLockGuard<CLock> guard(m_stateLock);
        // The power from before the notice comes back.
        if (m_powerNotice) {
            m_lastPower = m_powerBeforeNotice;
            m_powerNotice = false;
        }
        // Read before the events are reset further down, because it decides between waiting and
        // identification.
        const bool offline = m_offline.IsSet(0);
        const uint32_t before = m_state;
        switch (m_lastPower) {
        case PH_POWER_ON:
            m_state = offline ? PH_ID_STATE_ONLINE_WAIT : PH_ID_STATE_INITIALIZING;
            break;
        case PH_POWER_OFFLINE:
            m_state = PH_ID_STATE_ONLINE_WAIT;
            break;
        case PH_POWER_OFF:
        case PH_POWER_OFF_OFFLINE:
            m_state = PH_ID_STATE_DETACHED;
            break;
        default:
            break;
        }
        m_offline.Reset();
        m_online.Reset();
        if (m_state != before)
            m_stateChanged.Set(true);
        break;
    }
    case PHE_DATA_PROCESS_ID:
        if (data.GetLength() == 4 && m_completionMode.load() == 1)
            CompleteProcessId(Word(data));
        break;
    case PHE_DATA_REALTIME_INFO:
        OnRealTimeInfo(data);
        break;
    case 0x00050018:  // PHE_DATA_REALTIME_INFO_STRING
        OnRealTimeInfoString(data);
        break;
    case 0x00050065:  // PHE_DATA_H3720
        CM::Ioctl(m_handle, PH_PORT_RESET_STATUS, CData(), nullptr);
        break;
    case 0x00050066:
    case 0x00050067:
    case 0x00050068:
    case 0x00050069:
    case 0x0005006A:
    case 0x0005006B:
    case 0x0005006D:
        OnSettingAnswer(plain, data);
        break;
    case PHE_DATA_BOOT_MODE:
        SetState(PH_ID_STATE_BOOT_MODE);
        break;
    case PHE_DATA_UNPARSED:
        // Unexpected bytes during identification interrupt the handler, and Initialize starts over
        // without a change of state.
        if (State() == PH_ID_STATE_INITIALIZING)
            m_stateChanged.Set(true);
        // Four bytes that were not recognised are also tried as a process id; an unknown id does
        // no harm, as it matches no entry.
        if (data.GetLength() == 4 && m_completionMode.load() == 1)
            CompleteProcessId(Word(data));
        break;
    case PHE_PORT_POWER:
        if (data.GetLength() == 4)
            OnPower(Word(data));
        break;
    case PHE_PORT_ERROR:
    case PHE_PORT_CONNECT_STATE: {
        CLockGuard<CLock> guard(m_portLock);
        // Without the internal lock the worker may be asleep after a refusal, and a change at the
        // port is its chance to try again. While it holds the lock, its handler is not disturbed.
        if (!m_internalHeld)
            m_stateChanged.Set(true);
        break;
    }
    default:
        break;
    }
}

} // namespace KZDeviceId
