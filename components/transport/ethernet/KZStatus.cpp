/*
 * Watches one printer through a cyclic SNMP request, keeps the last value of each status item and
 * raises events for power, status and channel changes. Replies arrive in StatusUpdate and missed
 * ones in ResponseMissed; both can end in SetPowerOff, which forgets the values and starts
 * pinging. Callers on other threads wait in WaitUpdate for a usable status, then read the kept
 * values or, where an item is missing, ask the printer directly with a ZOLP packet over UDP. The
 * static polling lock guards values and settings; the signals have their own mutex, taken inside
 * the polling lock and not the other way round. Open has to come before the queries that wait, and
 * Close releases those still waiting.
 */
#include "KZStatus.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "EventQueue.h"
#include "Functions.h"
#include "ICMP.h"
#include "Log.h"
#include "PHCodes.h"
#include "PropertyCallbacks.h"
#include "SNMPHelper.h"

namespace KZEthernet {

namespace prop = ComponentFramework;

namespace {

const char* const kOidAsbStd = "1.3.6.1.4.1.9321.3.1.3.1.7.8.0";
const char* const kOidUibType = "1.3.6.1.2.1.1.1.0";
const char* const kOidIoType = "1.3.6.1.4.1.9321.3.1.3.1.7.2.0";
const char* const kOidSignal = "1.3.6.1.4.1.9321.3.1.3.1.7.7.0";
const char* const kOidAsbInk = "1.3.6.1.4.1.9321.3.1.3.1.7.9.0";
const char* const kOidAsbExt = "1.3.6.1.4.1.9321.3.1.3.1.7.10.0";
const char* const kOidBufUse = "1.3.6.1.4.1.9321.3.1.3.1.7.12.0";
const char* const kOidControl = "1.3.6.1.4.1.9321.3.1.3.1.7.13.0";
const char* const kOidAddress = "1.3.6.1.4.1.9321.3.1.3.1.7.15.0";
const char* const kOidBattery = "1.3.6.1.4.1.9321.3.1.3.1.7.21.0";

// Finds the encoded identifier by comparing pointers, not text, so callers pass the constants
// above; the same text at another address would be encoded again.
const CData& Oid(const char* text)
{
    // Built once per identifier (the texts above are the only ones).
    static std::mutex lock;
    // A list, because the returned references have to survive later insertions; a vector would
    // move its elements.
    static std::list<std::pair<const char*, CData>> built;
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& b : built)
        if (b.first == text)
            return b.second;
    built.emplace_back(text, CSNMPHelper::OidToBer(text));
    return built.back().second;
}

// The order matters: StatusUpdate turns the error index of a reply into a position in this list to
// find the identifier the printer refused.
std::list<CData> FullList()
{
    std::list<CData> list;
    for (const char* o : {kOidAsbStd, kOidUibType, kOidIoType, kOidSignal, kOidAsbInk, kOidAsbExt, kOidBufUse,
                          kOidControl, kOidAddress, kOidBattery})
        list.push_back(Oid(o));
    return list;
}

// The error replies the monitor answers with an immediate new request before
// it takes the printer as off: every identifier of the list twice, and some.
constexpr uint32_t kMaxErrorReplies = 24;

// Builds a 14-byte header followed by the parameters. The length goes into the last two bytes,
// high byte first, so one parameter byte gives 00 01. Replies are read on the same layout: their
// data is taken from offset 14.
CData Packet(bool command, uint8_t function, const char* parameters, size_t length)
{
    unsigned char header[14] = {'N', 'O', 'R', 'V', 'A', static_cast<unsigned char>(command ? 'C' : 'Q'),
                                0x03, 0, 0, function, 0, 0,
                                static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
    return CData(header, sizeof header, parameters, length);
}

bool Same(const CData& a, const CData& b)
{
    return a.IsIdentical(b);
}

} // namespace

namespace zolp {
CData ClrTmr() { return Packet(true, 0x16, "", 0); }
// The length is passed beside the text because the parameter is itself a zero byte, which would
// end a C string.
CData Reset() { return Packet(true, 0x12, "\x00", 1); }
CData PtrInf() { return Packet(false, 0x00, "", 0); }
CData GetFlo() { return Packet(false, 0x15, "", 0); }
// The parameter is 1 here and 0 in CtrlOn; SetForceSend expects the same value back in byte 14 of
// the reply.
CData NoCtrl() { return Packet(true, 0x15, "\x01", 1); }
CData CtrlOn() { return Packet(true, 0x15, "\x00", 1); }
CData Buffer() { return Packet(false, 0x14, "", 0); }
CData IpAddr() { return Packet(false, 0x17, "", 0); }
} // namespace zolp

// ---------------------------------------------------------------- keep-alive

void CKZStatus::CKeepAlive::Start(const std::string& address, uint32_t timeoutMs)
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    // Ends a keep-alive that is already running, so its target is not lost when m_target is filled
    // again. Stop takes the lock that is held here, so the lock has to be re-entrant.
    Stop();
    CStatusPolling::AddPolling(m_target, this, address, zolp::kPort, zolp::ClrTmr(), 100000, timeoutMs, 1000, 1);
}

void CKZStatus::CKeepAlive::Stop()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    CStatusPolling* target = m_target;
    // Cleared before the deletion, so whatever looks at m_target meanwhile finds no half-destroyed
    // target. A second call deletes null, which does nothing.
    m_target = nullptr;
    delete target;
}

void CKZStatus::CKeepAlive::ResponseMissed(unsigned long count)
{
    if (count == 3)
        Stop();
}

// ---------------------------------------------------------------- monitor

CKZStatus::CKZStatus()
    : m_target(nullptr), m_handle(nullptr), m_missed(0), m_powerFromStatus(1), m_bufferSize(0), m_interval(3000),
      m_timeoutUDP(3000), m_timeoutPing(1000), m_countPing(3), m_missesToOff(1), m_missesToOffline(0),
      m_wirelessMissesToOff(3), m_countWirelessOffline(2), m_wireless(0), m_errorIndexBase(1), m_errorReplies(0)
{
    // The numbers set above hold until Open replaces them with the stored settings.
    m_oids = FullList();
}

CKZStatus::~CKZStatus()
{
    Close();
    m_keepAlive.Stop();
}

// Reads four bytes, high byte first: 00 00 40 00 gives 16384. It checks no length, so callers
// verify the size of the reply beforehand.
uint32_t CKZStatus::Be32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void CKZStatus::Raise(uint32_t code, CData data)
{
    CEventQueue::Queue(m_handle, code, data);
}

// The flag changes under the mutex that WaitUpdate holds while testing it; otherwise a change
// between its test and its sleep would go unnoticed until the timeout.
void CKZStatus::SetUpdated(bool on)
{
    {
        std::lock_guard<std::mutex> guard(m_signals.mutex);
        m_signals.updated = on;
    }
    m_signals.changed.notify_all();
}

void CKZStatus::SetPowerOffEvent(bool on)
{
    {
        std::lock_guard<std::mutex> guard(m_signals.mutex);
        m_signals.powerOff = on;
    }
    m_signals.changed.notify_all();
}

bool CKZStatus::IsUpdated()
{
    std::lock_guard<std::mutex> guard(m_signals.mutex);
    return m_signals.updated;
}

bool CKZStatus::IsPowerOffSignalled()
{
    std::lock_guard<std::mutex> guard(m_signals.mutex);
    return m_signals.powerOff;
}

bool CKZStatus::IsKeepAliveRunning()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    return m_keepAlive.IsRunning();
}

// Takes a setting from the older key first, then from the current key, then from the default.
// Older values are scaled: a "/ZOLP Timeout" of 5 with factor 1000 stands for 5000 ms, subject to
// the range.
uint32_t CKZStatus::GetNumber(const char* key, uint32_t defaultValue, const char* legacyKey, double factor,
                              Range range)
{
    // The configuration tool writes the older names. Every reading of the
    // settings removes them, so one found now was written after this key
    // was last taken: it wins, converted into this key.
    uint32_t legacy = 0;
    if (legacyKey != nullptr && prop::GetNumber(Path(legacyKey), &legacy)) {
        const uint32_t value = range.Scaled(legacy, factor);
        // The older key goes away only once the converted value is stored. If storing fails, the
        // next reading finds it again and nothing is lost.
        if (prop::SetNumber(Path(key), value))
            prop::Remove(Path(legacyKey));
        LogMsg(2, "-- %s%s %d taken as %s %u", m_statusPath.c_str(), legacyKey, static_cast<int32_t>(legacy), key,
               value);
        return value;
    }
    uint32_t value = 0;
    const bool stored = prop::GetNumber(Path(key), &value);
    const uint32_t bounded = range.Bound(stored ? value : defaultValue);
    // Writes back a default or a corrected value, so the stored setting matches the one in use; a
    // valid stored value is left untouched.
    if (!stored || bounded != value)
        prop::SetNumber(Path(key), bounded);
    return bounded;
}

// Forgets everything learned from replies. StatusUpdate reports differences from the kept values,
// so emptying them makes the next reply report its status anew. The full identifier list returns
// as well, undoing removals. The count of error replies stays on purpose: it keeps a printer that
// answers with errors at the slow request rate after SetPowerOff has called this.
void CKZStatus::MemberClear()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    SetUpdated(false);
    SetPowerOffEvent(false);
    m_missed = 0;
    m_bufferSize = 0;
    m_keepAlive.Stop();
    m_signal = m_asb = m_asbInk = m_asbExt = m_bufUse = m_holder = m_battery = m_control = CData();
    m_oids = FullList();
}

CData CKZStatus::BuildRequest()
{
    return CSNMPHelper::GenerateGet(m_oids, false);
}

// Reads the settings without holding the polling lock across the property calls, then takes them
// over under one hold of it. Without port type "NET" or without a port name it fails before
// touching the polling target.
uint32_t CKZStatus::Open(const std::string& statusPath, void* handle)
{
    std::string portType, address;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        m_handle = handle;
        m_statusPath = statusPath;
    }
    if (!prop::GetString(statusPath + "/PortType", &portType) || portType != "NET" ||
        !prop::GetString(statusPath + "/PortName", &address))
        return PHR_INVALID_CONFIGURATION;
    MemberClear();
    const uint32_t interval = GetNumber("/Interval", 3000, "/ZOLP Time Interval", 1000.0, kIntervalRange);
    const uint32_t timeoutUDP = GetNumber("/TimeoutUDP", 3000, "/ZOLP Timeout", 1000.0, kTimeoutUDPRange);
    const uint32_t wirelessOffline =
        GetNumber("/CountWirelessOffline", 2, "/Wireless Offline Count", 1.0, kCountRange);
    const uint32_t wirelessOff = GetNumber("/CountWirelessOff", 1, "/Wireless Power OFF Count", 1.0, kCountRange);
    // A ping timeout stored at the top level, outside the port's own path, replaces the built-in
    // default of 1000 ms. It is a default only: a value stored for the port still wins. The ping
    // count below works the same way, without scaling.
    uint32_t pingDefault = 1000, top = 0;
    if (prop::GetNumber("/Ping Timeout", &top))
        pingDefault = kTimeoutPingRange.Scaled(top, 1000.0);
    const uint32_t timeoutPing = GetNumber("/TimeoutPing", pingDefault, "/Ping Timeout", 1000.0, kTimeoutPingRange);
    uint32_t countDefault = 3;
    if (prop::GetNumber("/Number of Ping", &top))
        countDefault = top;
    const uint32_t countPing = GetNumber("/CountPing", countDefault, "/Ping Retry Count", 1.0, kCountRange);
    std::string uibType;
    const bool haveType = prop::GetString(Path("/UIBType"), &uibType);
    CData uibInterface;
    const bool haveInterface = prop::GetData(Path("/UIBInterface"), uibInterface);
    // Stores 5 for a printer whose interface code is not known yet. Being above 3, it makes
    // CanForceSend answer yes and, unless the printer is wireless, has power read from the signal
    // byte until a reply says otherwise.
    if (!haveInterface)
        prop::SetData(Path("/UIBInterface"), CData("\x05", 1));

    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    m_address = address;
    m_errorReplies = 0;
    m_interval = interval;
    m_timeoutUDP = timeoutUDP;
    m_countWirelessOffline = wirelessOffline;
    // The off limit includes the offline misses. With the defaults 2 and 1, a wireless printer is
    // reported offline at the second miss and off at the third.
    m_wirelessMissesToOff = wirelessOffline + wirelessOff;
    m_timeoutPing = timeoutPing;
    m_countPing = countPing;
    m_uibType.clear();
    m_missesToOffline = 0;
    // Wired printers count as off at the first miss, so the offline step is not reached for them.
    m_missesToOff = 1;
    if (haveType) {
        m_uibType = uibType;
        m_wireless = uibType.find("802.11") != std::string::npos ? 1 : 0;
        if (m_wireless) {
            m_missesToOffline = m_countWirelessOffline;
            m_missesToOff = m_wirelessMissesToOff;
        }
    }
    if (haveInterface) {
        m_uibInterface = uibInterface;
        // Chooses where power is read: the automatic status for wireless printers, an empty code
        // or codes below 4, the signal byte for the rest. The length test has to stand before the
        // access to byte 0.
        m_powerFromStatus = (m_wireless || uibInterface.GetLength() == 0 || uibInterface.GetBuffer()[0] < 4) ? 1 : 0;
    } else {
        m_uibInterface = CData("\x05", 1);
        m_powerFromStatus = m_wireless;
    }
    if (m_target == nullptr) {
        if (!CStatusPolling::AddPolling(m_target, this, m_address, kSnmpPort, BuildRequest(), m_interval,
                                        m_timeoutUDP, m_timeoutPing, m_countPing))
            return PHR_PORT_OPEN_FAILURE;
    } else {
        // Opening again with a live target goes through the power-off path: it drops the old state
        // and hands the new address and settings to the existing target.
        SetPowerOff(1);
    }
    return PHR_SUCCESS;
}

void CKZStatus::Close()
{
    CStatusPolling* target;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        target = m_target;
        // Taking the pointer away under the lock makes later callers see a closed monitor while
        // the target is still being destroyed.
        m_target = nullptr;
    }
    // Destroyed without the polling lock: the last target waits for the
    // polling thread to leave.
    delete target;
    // Comes after the deletion, so a last reply handled meanwhile cannot leave values behind.
    MemberClear();
    {
        std::lock_guard<std::mutex> g(m_signals.mutex);
        // A counter instead of a flag: a waiter compares it with the number it started from, so it
        // notices a close even when Open follows at once.
        ++m_signals.closes;
    }
    m_signals.changed.notify_all();
}

uint32_t CKZStatus::UpdateBound()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    // Leaves room for two full polling rounds and a second more: 2 * (3000 + 3000) + 1000 = 13000
    // ms with the defaults. The sum is made in 64 bits, so large settings cannot wrap before the
    // limit of ten minutes applies.
    const uint64_t bound = 2ull * (uint64_t(m_interval) + m_timeoutUDP) + 1000;
    return bound > 600000 ? 600000 : static_cast<uint32_t>(bound);
}

// Waits until a usable status is there, the printer is taken as off, the port closes or the bound
// ends. Without fresh, a status already received ends the wait at once. False covers every other
// outcome, so callers cannot tell a timeout from power off.
bool CKZStatus::WaitUpdate(int fresh, uint32_t boundMs)
{
    const uint32_t bound = std::min(boundMs, UpdateBound());
    uint64_t closes;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        if (m_target == nullptr)
            return false;
        {
            std::lock_guard<std::mutex> g(m_signals.mutex);
            // Read while the polling lock still proves the target exists. Close removes the target
            // under that lock before it counts, so a close starting after this point changes the
            // number.
            closes = m_signals.closes;
        }
        if (fresh) {
            // The next reply is processed even when it equals the last one.
            SetUpdated(false);
            m_target->ForcePoll();
        }
    }
    // The power-off event first: a printer taken as off answers at once.
    std::unique_lock<std::mutex> lock(m_signals.mutex);
    m_signals.changed.wait_for(lock, std::chrono::milliseconds(bound), [&] {
        return m_signals.powerOff || m_signals.updated || m_signals.closes != closes;
    });
    // Tested once more because wait_for also returns at the timeout; power off outweighs a status
    // that has arrived.
    return !m_signals.powerOff && m_signals.updated && m_signals.closes == closes;
}

// Bit 3 of the first status byte or bit 4 of the signal byte gives the power: 0x08 and 0x10 both
// yield 1. A value that is missing or has the wrong length counts as off.
uint32_t CKZStatus::PowerFromValues()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    if (m_powerFromStatus) {
        if (m_asb.GetLength() != 4)
            return PH_POWER_OFF;
        return (m_asb.GetBuffer()[0] >> 3) & 1;
    }
    if (m_signal.GetLength() != 1)
        return PH_POWER_OFF;
    return (m_signal.GetBuffer()[0] >> 4) & 1;
}

uint32_t CKZStatus::GetPower(int fresh, uint32_t boundMs)
{
    if (!WaitUpdate(fresh, boundMs))
        return PH_POWER_OFF;
    return PowerFromValues();
}

// Reports the printer off, forgets its values and keeps asking, so a later reply brings it back.
// Open passes external as 1; the reply and miss handlers pass 0, which selects InternalSet.
void CKZStatus::SetPowerOff(int external)
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    m_keepAlive.Stop();
    Raise(PHE_PORT_POWER, CData("\x02\x00\x00\x00", 4));
    MemberClear();
    // Has to follow MemberClear, which resets this signal. In the other order callers in
    // WaitUpdate would sit out their whole bound.
    SetPowerOffEvent(true);
    if (m_target != nullptr) {
        m_target->StartPing(m_interval, m_timeoutPing, m_countPing);
        if (external)
            m_target->ExternalSet(m_address, kSnmpPort, BuildRequest(), m_interval, m_timeoutUDP, m_timeoutPing,
                                  m_countPing);
        else
            m_target->InternalSet(m_address, kSnmpPort, BuildRequest(), m_interval, m_timeoutUDP, m_timeoutPing,
                                  m_countPing);
    }
}

void CKZStatus::RequestStatus()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    if (m_target != nullptr)
        m_target->ForcePoll();
}

// Polls once before starting the keep-alive, because StatusUpdate holds back raw status while it
// runs. The wait is bounded, and the keep-alive starts even if no reply came in time.
void CKZStatus::DoKeepAlive(uint32_t boundMs)
{
    CStatusPolling::Waiter waiter;
    uint32_t bound;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        if (m_target == nullptr)
            return;
        waiter = m_target->ForcePoll();
        bound = std::min(boundMs, m_interval + m_timeoutUDP + 1000);
    }
    // Waits without the lock. The target may be closed meanwhile, which is why it is tested again
    // before the start.
    CStatusPolling::Wait(waiter, bound);
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    if (m_target != nullptr)
        m_keepAlive.Start(m_address, m_timeoutUDP);
}

// Sends a new request with the identifiers still in the list. It takes no lock, though it uses
// guarded members; StatusUpdate is its caller.
void CKZStatus::RequestAgain()
{
    if (m_target == nullptr)
        return;
    m_target->InternalSet(m_address, kSnmpPort, BuildRequest(), m_interval, m_timeoutUDP, m_timeoutPing, m_countPing);
    // Up to 24 bad replies are followed by an immediate request; from the 25th on, each new one
    // waits for the polling interval.
    if (m_errorReplies > kMaxErrorReplies)
        m_target->Delay(m_interval);
}

// Tests the off limit first, so when it is 1 a single miss goes straight to off. A wireless
// printer passes the offline report on the way.
void CKZStatus::ResponseMissed(unsigned long count)
{
    LogMsg(2, "** SNMP(%s) %d Missed Responses", m_address.c_str(), static_cast<int>(count));
    m_missed = count;
    if (count >= m_missesToOff)
        SetPowerOff(0);
    else if (count == m_missesToOffline)
        Raise(PHE_PORT_POWER, CData("\x01\x00\x00\x00", 4));
}

void CKZStatus::StatusUpdate(CData reply)
{
    const char* address = m_address.c_str();
    m_missed = 0;
    // A reply shows the printer is alive. Clearing the signal here also lets the board checks
    // below use it as their mark for a replaced printer.
    SetPowerOffEvent(false);
    const uint32_t e = CSNMPHelper::FindErrorIndex(reply);
    // An error withdraws the last status, so the reply takes the branch below and waiting callers
    // do not use old values.
    if (e != 0)
        SetUpdated(false);
    // True after opening, power off or an error, and also when WaitUpdate asked for a fresh
    // status. In those cases a changed board is taken over without being treated as a replacement.
    const bool first = !IsUpdated();
    if (first) {
        if (e != 0 && ++m_errorReplies == kMaxErrorReplies + 1) {
            // An agent that answers every request with an error: taken as
            // off, and from now on asked again at the polling interval, never
            // in a tight loop, until a status comes.
            LogMsg(NRVLOG_LEVEL_ERROR, "** SNMPStatus(%s) no usable status after %u error replies", address,
                   kMaxErrorReplies);
            SetPowerOff(0);
            return;
        }
        if (e == m_errorIndexBase) {
            if (CSNMPHelper::FindErrorStatus(reply) != 0) {
                // An error at the first index switches to counting from 0, restores the full list
                // and tries again, so that no identifier is dropped on an uncertain numbering.
                m_errorIndexBase = 0;
                MemberClear();
                RequestAgain();
                return;
            }
        } else if (e != 0) {
            // Cannot go below zero, since the index is not 0 and differs from the base. With base
            // 1, index 3 gives position 2, the third identifier. With base 0 and ten identifiers,
            // index 10 lies past the end and sets the base back to 1.
            const uint32_t i = e - m_errorIndexBase;
            if (i < m_oids.size()) {
                auto it = m_oids.begin();
                std::advance(it, i);
                // Without a system description a printer cannot be recognised as wireless, so the
                // stored type goes and the miss limits return to those of a wired one.
                if (it->IsIdentical(Oid(kOidUibType)) && !m_uibType.empty()) {
                    m_uibType.clear();
                    m_missesToOffline = 0;
                    m_missesToOff = 1;
                    prop::Remove(Path("/UIBType"));
                    LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.2.1.1.1.0) is invalid", address);
                }
                // A printer that refuses the interface code has its power read from the automatic
                // status. The empty value is stored, so the next Open does not assume 5 again.
                if (it->IsIdentical(Oid(kOidIoType)) && m_uibInterface.GetLength() != 0) {
                    m_uibInterface = CData();
                    m_powerFromStatus = 1;
                    prop::SetData(Path("/UIBInterface"), CData());
                    LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.2.0) is invalid", address);
                }
                // Erased last, because the comparisons above still read the element. The next
                // request leaves this identifier out, so the list shrinks until the printer
                // accepts it.
                m_oids.erase(it);
            } else if (CSNMPHelper::FindErrorStatus(reply) != 0) {
                m_errorIndexBase = 1;
                RequestAgain();
                return;
            }
        }
        // Error replies end here at the latest; the code below deals with replies that carry no
        // error index.
        if (e != 0) {
            RequestAgain();
            return;
        }
    }

    CData value;
    // Interface code.
    if (CSNMPHelper::FindOidValue(reply, Oid(kOidIoType), &value) && !Same(value, m_uibInterface)) {
        if (value.GetLength() == 1)
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.2.0, %d)", address, value.GetBuffer()[0]);
        else
            Log(2, value.GetBuffer(), value.GetLength(), "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.2.0)",
                address);
        m_uibInterface = value;
        m_powerFromStatus = (m_wireless || value.GetLength() == 0 || value.GetBuffer()[0] < 4) ? 1 : 0;
        prop::SetData(Path("/UIBInterface"), value);
        // Marks a changed interface code after the first status; the test below the description
        // check then takes the printer as off. The new code is already kept and MemberClear leaves
        // it alone, so the next reply matches and does not trigger this again.
        if (!first)
            SetPowerOffEvent(true);
    }
    // System description.
    std::string text;
    if (CSNMPHelper::FindOidValue(reply, Oid(kOidUibType), &text) && text != m_uibType) {
        if (text.empty())
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.2.1.1.1.0)", address);
        else
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.2.1.1.1.0, %s)", address, text.c_str());
        m_uibType = text;
        if (text.find("802.11") != std::string::npos) {
            m_wireless = 1;
            m_powerFromStatus = 1;
            m_missesToOffline = m_countWirelessOffline;
            m_missesToOff = m_wirelessMissesToOff;
        } else {
            m_wireless = 0;
            m_missesToOffline = 0;
            m_missesToOff = 1;
        }
        prop::SetString(Path("/UIBType"), text);
        if (!first)
            SetPowerOffEvent(true);
    }
    if (IsPowerOffSignalled()) {
        // Another board after the first status: the printer was replaced.
        SetPowerOff(0);
        return;
    }
    // Signal byte.
    if (m_powerFromStatus == 0 && CSNMPHelper::FindOidValue(reply, Oid(kOidSignal), &value) &&
        !Same(value, m_signal)) {
        if (value.GetLength() != 1) {
            Log(NRVLOG_LEVEL_ERROR, value.GetBuffer(), value.GetLength(),
                "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.7.0) invalid data", address);
        } else {
            const uint8_t b = value.GetBuffer()[0];
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.7.0, %02x)", address, b);
            // Compares the power bit alone: 0x11 after 0x13 raises nothing, 0x01 after 0x11 does.
            const bool unchanged = !first && m_signal.GetLength() == 1 &&
                                   ((m_signal.GetBuffer()[0] ^ b) & 0x10) == 0;
            if (!unchanged)
                CEventQueue::Queue(m_handle, PHE_PORT_POWER, static_cast<uint32_t>((b >> 4) & 1));
        }
        // Invalid data is kept too, so the same bad value is logged once and not at every poll.
        m_signal = value;
    }
    // Automatic status.
    if (CSNMPHelper::FindOidValue(reply, Oid(kOidAsbStd), &value) && !Same(value, m_asb)) {
        // The value is not kept, and the status is not marked as updated, so waiting callers go on
        // waiting for the real one.
        if (value.GetLength() == 1 && value.GetBuffer()[0] == 0xFF) {
            // Not ready: asked again at once (bounded like an error reply).
            ++m_errorReplies;
            RequestAgain();
            SetUpdated(false);
            return;
        }
        if (value.GetLength() == 4) {
            const unsigned char* b = value.GetBuffer();
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.8.0, %02x %02x %02x %02x)", address, b[0], b[1],
                   b[2], b[3]);
            // Unlike the signal byte, this raises the power state with any change of the status,
            // even when bit 3 stays the same.
            if (m_powerFromStatus)
                CEventQueue::Queue(m_handle, PHE_PORT_POWER, static_cast<uint32_t>((b[0] >> 3) & 1));
            if (m_keepAlive.IsRunning()) {
                // While the keep-alive runs, only the power bit is kept: 0x18 becomes 0x08. A
                // status with other bits set then differs from the kept one, so it is raised once
                // the keep-alive has ended.
                const unsigned char masked[4] = {static_cast<unsigned char>(b[0] & 0x08), 0, 0, 0};
                m_asb = CData(masked, 4);
            } else {
                Raise(PHE_DATA_ASB_RAW, value);
                m_asb = value;
            }
        } else {
            Log(NRVLOG_LEVEL_ERROR, value.GetBuffer(), value.GetLength(),
                "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.8.0) invalid data", address);
            m_asb = value;
        }
    }
    // Ink and extended status.
    struct Raw {
        const char* oid;
        const char* text;
        CData* last;
        uint32_t code;
    };
    // Both values follow the same rules, so each row supplies its own store and event code. During
    // the keep-alive the store is emptied, which makes the next reply after it raise the value
    // even if the printer reports the same as before.
    for (const Raw& r : {Raw{kOidAsbInk, "1.3.6.1.4.1.9321.3.1.3.1.7.9.0", &m_asbInk, PHE_DATA_ASB_INK_RAW},
                         Raw{kOidAsbExt, "1.3.6.1.4.1.9321.3.1.3.1.7.10.0", &m_asbExt, PHE_DATA_ASB_EXTENDED_RAW}}) {
        if (!CSNMPHelper::FindOidValue(reply, Oid(r.oid), &value) || Same(value, *r.last))
            continue;
        if (value.GetLength() == 4) {
            const unsigned char* b = value.GetBuffer();
            LogMsg(2, "** SNMPStatus(%s, %s, %02x %02x %02x %02x)", address, r.text, b[0], b[1], b[2], b[3]);
            if (m_keepAlive.IsRunning()) {
                *r.last = CData();
            } else {
                Raise(r.code, value);
                *r.last = value;
            }
        } else {
            Log(NRVLOG_LEVEL_ERROR, value.GetBuffer(), value.GetLength(), "** SNMPStatus(%s, %s) invalid data",
                address, r.text);
            *r.last = value;
        }
    }
    // Buffer use.
    if (CSNMPHelper::FindOidValue(reply, Oid(kOidBufUse), &value) && !Same(value, m_bufUse)) {
        const unsigned char* b = value.GetBuffer();
        // One byte or two, high byte first: 01 2C is 300. No event follows; the value is kept for
        // the buffer queries.
        if (value.GetLength() == 1 || value.GetLength() == 2)
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.12.0, %d)", address,
                   value.GetLength() == 1 ? b[0] : (b[0] << 8) | b[1]);
        else
            Log(NRVLOG_LEVEL_ERROR, b, value.GetLength(),
                "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.12.0) invalid data", address);
        m_bufUse = value;
    }
    // Flow-control mode.
    if (CSNMPHelper::FindOidValue(reply, Oid(kOidControl), &value) && !Same(value, m_control)) {
        if (value.GetLength() == 1)
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.13.0, %02x)", address, value.GetBuffer()[0]);
        else
            Log(NRVLOG_LEVEL_ERROR, value.GetBuffer(), value.GetLength(),
                "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.13.0) invalid data", address);
        m_control = value;
    }
    // Channel holder.
    if (CSNMPHelper::FindOidValue(reply, Oid(kOidAddress), &value) && !Same(value, m_holder)) {
        const unsigned char* b = value.GetBuffer();
        if (value.GetLength() == 4)
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.15.0, %d.%d.%d.%d)", address, b[0], b[1], b[2],
                   b[3]);
        else
            Log(NRVLOG_LEVEL_ERROR, b, value.GetLength(),
                "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.15.0) invalid data", address);
        m_holder = value;
        // All zeros means that no host holds the channel. The length is given because the text
        // would otherwise end at its first zero byte.
        if (Same(value, CData("\0\0\0\0", 4))) {
            // Stopped here, so the battery value below is raised from this very reply, while the
            // status values above were still held back and follow with the next one.
            m_keepAlive.Stop();
            Raise(PHE_PORT_CONNECT_STATE, CData());
        }
    }
    // Battery.
    if (CSNMPHelper::FindOidValue(reply, Oid(kOidBattery), &value) && !Same(value, m_battery)) {
        const unsigned char* b = value.GetBuffer();
        if (value.GetLength() == 5) {
            LogMsg(2, "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.21.0, %02x %02x %02x %02x %02x)", address, b[0],
                   b[1], b[2], b[3], b[4]);
            if (m_keepAlive.IsRunning()) {
                m_battery = CData();
            } else {
                Raise(PHE_DATA_BATTERY_RAW, value);
                m_battery = value;
            }
        } else {
            Log(NRVLOG_LEVEL_ERROR, b, value.GetLength(),
                "** SNMPStatus(%s, 1.3.6.1.4.1.9321.3.1.3.1.7.21.0) invalid data", address);
            m_battery = value;
        }
    }
    // Set at the end, after the values are stored: a caller woken by the signal finds a complete
    // status. Reaching this point also gives the printer a new allowance of error replies.
    m_errorReplies = 0;
    SetUpdated(true);
}

// ---------------------------------------------------------------- queries

uint32_t CKZStatus::GetResolvedAddress()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    return m_target != nullptr ? m_target->GetResolvedAddress() : 0;
}

uint32_t CKZStatus::GetTimeoutUDP()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    return m_timeoutUDP;
}

uint32_t CKZStatus::GetInterval()
{
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    return m_interval;
}

// Stores the bounded value first, so it survives a restart, then passes it to a running target; a
// closed monitor just keeps it.
void CKZStatus::SetInterval(uint32_t ms)
{
    ms = kIntervalRange.Bound(ms);
    prop::SetNumber(Path("/Interval"), ms);
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    m_interval = ms;
    if (m_target != nullptr)
        m_target->InternalSet(m_address, kSnmpPort, BuildRequest(), m_interval, m_timeoutUDP, m_timeoutPing,
                              m_countPing);
}

void CKZStatus::SetPingParam(uint32_t timeoutMs, uint32_t count)
{
    timeoutMs = kTimeoutPingRange.Bound(timeoutMs);
    count = kCountRange.Bound(count);
    prop::SetNumber(Path("/TimeoutPing"), timeoutMs);
    prop::SetNumber(Path("/CountPing"), count);
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    m_timeoutPing = timeoutMs;
    m_countPing = count;
    // Pings matter while the printer is off, so a running ping is restarted with the new values.
    // Otherwise the next SetPowerOff picks them up.
    if (IsPowerOffSignalled() && m_target != nullptr)
        m_target->StartPing(m_interval, m_timeoutPing, m_countPing);
}

// Sends one datagram and, unless timeoutMs is 0, waits for one reply. The reply is emptied first,
// so a failure leaves no old data in it. On return errno holds the cause of an I/O error, or 0.
uint32_t CKZStatus::SendUPDPacket(uint16_t port, uint32_t timeoutMs, const unsigned char* bytes, size_t length,
                                  CData* reply)
{
    if (reply != nullptr)
        *reply = CData();
    if (length == 0)
        return PHR_INVALID_PARAMETER;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        // A dotted address is used directly; for a host name the address resolved by the polling
        // target serves. Without either the address stays 0 and the call fails below.
        if (inet_aton(m_address.c_str(), &to.sin_addr) == 0)
            to.sin_addr.s_addr = m_target != nullptr ? m_target->GetResolvedAddress() : 0;
    }
    if (to.sin_addr.s_addr == 0)
        return PHR_PORT_IO_ERROR;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return PHR_PORT_IO_ERROR;
    uint32_t result = PHR_SUCCESS;
    int error = 0;
    // Connected: the kernel takes replies from the printer's address and
    // port only.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
        send(fd, bytes, length, MSG_NOSIGNAL) < 0) {
        error = errno;
        result = PHR_PORT_IO_ERROR;
    } else if (timeoutMs != 0) {
        pollfd p{fd, POLLIN, 0};
        int n;
        const uint32_t start = FUNCTIONS::GetTickCount();
        do {
            // The time left is worked out anew in each round, so signals that interrupt the poll
            // do not lengthen the wait.
            n = poll(&p, 1, static_cast<int>(FUNCTIONS::TicksLeft(start, timeoutMs)));
        } while (n < 0 && errno == EINTR);
        if (n == 0) {
            result = PHR_TIMEOUT;
        } else if (n < 0) {
            error = errno;
            result = PHR_PORT_IO_ERROR;
        } else {
            // Larger than any UDP datagram, so no reply is cut off and the length checks of the
            // callers see its true size.
            std::string buffer(65536, '\0');
            const ssize_t got = recv(fd, &buffer[0], buffer.size(), 0);
            if (got < 0) {
                error = errno;
                result = PHR_PORT_IO_ERROR;
            } else if (reply != nullptr) {
                *reply = CData(buffer.data(), static_cast<size_t>(got));
            }
        }
    }
    close(fd);
    // Set after close, which may change errno itself.
    errno = error;
    return result;
}

uint32_t CKZStatus::Exchange(const CData& packet, CData* reply, uint32_t boundMs)
{
    return SendUPDPacket(zolp::kPort, std::min(boundMs, GetTimeoutUDP()), packet.GetBuffer(), packet.GetLength(),
                         reply);
}

// Takes the holder from the status or, if the status lacks it, from a direct query. On false the
// holder is left unchanged, and it means unknown, not free.
bool CKZStatus::GetHolder(int fresh, uint32_t* holder, uint32_t boundMs)
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    if (!WaitUpdate(fresh, boundMs))
        return false;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        if (m_holder.GetLength() == 4) {
            memcpy(holder, m_holder.GetBuffer(), 4);
            return true;
        }
    }
    // The query gets what the wait has left over: if 700 of 1000 ms are spent, 300 remain, so both
    // together keep to the bound.
    const uint32_t left = FUNCTIONS::TicksLeft(start, boundMs);
    CData reply;
    if (left == 0 || Exchange(zolp::IpAddr(), &reply, left) != PHR_SUCCESS || reply.GetLength() != 18)
        return false;
    // Copied byte by byte, which keeps network order and lets IsTCPMyself compare it directly with
    // s_addr.
    memcpy(holder, reply.GetBuffer() + 14, 4);
    return true;
}

// False means held or unknown. Callers get true only when the printer itself has reported a free
// channel.
bool CKZStatus::IsTCPAvailable(int fresh, uint32_t boundMs)
{
    uint32_t holder = 0;
    return GetHolder(fresh, &holder, boundMs) && holder == 0;
}

bool CKZStatus::IsTCPMyself(int fresh, in_addr local, uint32_t boundMs)
{
    uint32_t holder = 0;
    // The test against 0 keeps a free channel from matching a local address that is not set.
    return GetHolder(fresh, &holder, boundMs) && holder != 0 && holder == local.s_addr;
}

// Interface codes above 3 support the mode. With no code at hand the printer is asked, outside the
// lock, and the answer is stored along with the matching power source.
bool CKZStatus::CanForceSend()
{
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        if (m_uibInterface.GetLength() != 0)
            return m_uibInterface.GetBuffer()[0] > 3;
    }
    CData reply;
    if (Exchange(zolp::PtrInf(), &reply) != PHR_SUCCESS || reply.GetLength() != 147)
        return false;
    const uint8_t code = reply.GetBuffer()[15];
    prop::SetData(Path("/UIBInterface"), CData(&code, 1));
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    m_uibInterface = CData(&code, 1);
    m_powerFromStatus = m_wireless ? 1 : (code < 4 ? 1 : 0);
    return code > 3;
}

// Does nothing when the last status already shows the wanted mode. Switching on succeeds only with
// a reply confirming 1; switching off fails only when a valid reply shows a mode other than 0, so
// a printer that does not answer counts as switched off.
bool CKZStatus::SetForceSend(int on)
{
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        if (m_control.GetLength() == 1 && m_control.GetBuffer()[0] == (on ? 1 : 0))
            return true;
    }
    CData reply;
    if (!on) {
        if (Exchange(zolp::CtrlOn(), &reply) != PHR_SUCCESS || reply.GetLength() != 15)
            return true;
        return reply.GetBuffer()[14] == 0;
    }
    if (!CanForceSend())
        return false;
    return Exchange(zolp::NoCtrl(), &reply) == PHR_SUCCESS && reply.GetLength() == 15 && reply.GetBuffer()[14] == 1;
}

bool CKZStatus::GetForceSend(int fresh)
{
    if (!WaitUpdate(fresh))
        return false;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        if (m_control.GetLength() == 1)
            return m_control.GetBuffer()[0] == 1;
    }
    CData reply;
    return Exchange(zolp::GetFlo(), &reply) == PHR_SUCCESS && reply.GetLength() == 15 && reply.GetBuffer()[14] == 1;
}

// Returns 0 both for an empty buffer and for failure; known tells them apart.
uint32_t CKZStatus::GetUsedBufferSize(int fresh, bool* known)
{
    if (known != nullptr)
        *known = false;
    if (!WaitUpdate(fresh))
        return 0;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        const size_t n = m_bufUse.GetLength();
        if (n != 0) {
            const unsigned char* b = m_bufUse.GetBuffer();
            if (n == 1 || n == 2) {
                if (known != nullptr)
                    *known = true;
                return n == 1 ? b[0] : (uint32_t(b[0]) << 8) | b[1];
            }
            Log(NRVLOG_LEVEL_ERROR, b, n, "Bad Format");
            return 0;
        }
    }
    CData reply;
    if (Exchange(zolp::Buffer(), &reply) != PHR_SUCCESS)
        return 0;
    if (reply.GetLength() != 22) {
        Log(NRVLOG_LEVEL_ERROR, reply.GetBuffer(), reply.GetLength(), "Bad ZOLP Format");
        return 0;
    }
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    // The direct reply holds the use at offset 14 and the size at 18. The size is kept because the
    // status reports only the use, and GetAvailableBufferSize needs both.
    m_bufferSize = Be32(reply.GetBuffer() + 18);
    if (known != nullptr)
        *known = true;
    return Be32(reply.GetBuffer() + 14);
}

// Once the size is known, the polled use is enough: 16384 with 300 in use leaves 16084.
// MemberClear forgets the size, so the first call afterwards asks the printer directly.
uint32_t CKZStatus::GetAvailableBufferSize(int fresh)
{
    if (!WaitUpdate(fresh))
        return 0;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        const size_t n = m_bufUse.GetLength();
        if (n != 0 && m_bufferSize != 0) {
            const unsigned char* b = m_bufUse.GetBuffer();
            if (n != 1 && n != 2) {
                Log(NRVLOG_LEVEL_ERROR, b, n, "Bad Format");
                return m_bufferSize;
            }
            const uint32_t used = n == 1 ? b[0] : (uint32_t(b[0]) << 8) | b[1];
            // A report of more in use than the buffer holds leaves no room.
            return used >= m_bufferSize ? 0 : m_bufferSize - used;
        }
    }
    CData reply;
    const uint32_t result = Exchange(zolp::Buffer(), &reply);
    CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
    if (result != PHR_SUCCESS || reply.GetLength() != 22) {
        if (result == PHR_SUCCESS)
            Log(NRVLOG_LEVEL_ERROR, reply.GetBuffer(), reply.GetLength(), "Bad ZOLP Format");
        // Without a valid answer 16384 is assumed and kept, so later calls subtract the reported
        // use from it and do not repeat the query.
        m_bufferSize = 16384;
        return 16384;
    }
    m_bufferSize = Be32(reply.GetBuffer() + 18);
    const uint32_t used = Be32(reply.GetBuffer() + 14);
    return used >= m_bufferSize ? 0 : m_bufferSize - used;
}

// Resets the printer, follows its restart by ping and then resumes polling. The result tells
// whether the printer accepted the reset, not whether it came back in time.
bool CKZStatus::ResetPort()
{
    std::string address;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        address = m_address;
    }
    LogMsg(2, "-> CKZStatus::Reset(%s)", address.c_str());
    const uint32_t start = FUNCTIONS::GetTickCount();
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        // The target holds an empty request during the reset. The real one is put back below
        // whatever the outcome, since polling would otherwise bring no status.
        if (m_target != nullptr)
            m_target->InternalSet(m_address, kSnmpPort, CData(), m_interval, m_timeoutUDP, m_timeoutPing,
                                  m_countPing);
    }
    CData reply;
    const bool ok = Exchange(zolp::Reset(), &reply) == PHR_SUCCESS && reply.GetLength() == 15 &&
                    reply.GetBuffer()[14] == 0;
    if (ok) {
        // Callers waiting for a status return at once and do not wait out the restart.
        SetPowerOffEvent(true);
        Raise(PHE_PORT_POWER, CData("\x02\x00\x00\x00", 4));
        CICMP ping;
        ping.Start(address, 100, 100, 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Down first, then up again, within the deadline.
        while (FUNCTIONS::TicksSince(start) < 10000 && ping.IsAlive(FUNCTIONS::GetTickCount()))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Shares its deadline with the loop above: ten seconds from the start, including the time
        // the reset command took. A printer that stays down is left to the normal polling.
        while (FUNCTIONS::TicksSince(start) < 10000 && !ping.IsAlive(FUNCTIONS::GetTickCount()))
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ping.Stop();
    }
    // Ends the power-off signal and restores the full identifier list, so it has to come before
    // the request is built again.
    MemberClear();
    CStatusPolling::Waiter waiter;
    uint32_t bound = 0;
    {
        CLockGuard<CStaticLock> guard(CStatusPolling::s_lock);
        if (m_target != nullptr) {
            m_target->InternalSet(m_address, kSnmpPort, BuildRequest(), m_interval, m_timeoutUDP, m_timeoutPing,
                                  m_countPing);
            waiter = m_target->ForcePoll();
            // With the default settings the second term is 3000 + 3000 + 1000 = 7000 ms. If the
            // monitor was closed meanwhile, the bound stays 0.
            bound = std::min(kCallWait, m_interval + m_timeoutUDP + 1000);
        }
    }
    CStatusPolling::Wait(waiter, bound);
    LogMsg(2, "<- CKZStatus::Reset(%s) <%s>", address.c_str(), ok ? "Success" : "Unsupported");
    return ok;
}

} // namespace KZEthernet
