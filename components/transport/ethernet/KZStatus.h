// The status monitor of one Ethernet port: polls the printer with SNMP,
// decides whether it is on, offline or off, raises the power and raw status
// events, keeps the port's timing settings, sends the printer's status
// protocol commands (one-shot exchanges on UDP 3289) and, while the port
// holds the printer's data channel, its keep-alive.
//
// Every wait for a status is bounded; stored values, the identifier list,
// counters and flags are guarded by the polling lock
// (CStatusPolling::s_lock), the waits and exchanges run without it.
#pragma once

#include <netinet/in.h>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "Data.h"
#include "StatusPolling.h"

namespace KZEthernet {

// The status protocol's packets (UDP 3289).
namespace zolp {
constexpr uint16_t kPort = 3289;
CData ClrTmr();  // keep-alive: clear the idle timer
CData Reset();
CData PtrInf();
CData GetFlo();
CData NoCtrl();
CData CtrlOn();
CData Buffer();
CData IpAddr();
} // namespace zolp

constexpr uint16_t kSnmpPort = 161;

class CKZStatus : public CStatusHandler {
public:
    CKZStatus();
    ~CKZStatus() override;
    CKZStatus(const CKZStatus&) = delete;
    CKZStatus& operator=(const CKZStatus&) = delete;

    // Reads the port's settings below statusPath and starts polling (or, on
    // a reopen, starts detection anew). Does not wait for the first status:
    // GetPower and WaitUpdate wait for it, bounded.
    uint32_t Open(const std::string& statusPath, void* handle);
    void Close();
    // The longest a call waits for a status or a one-shot reply when its
    // caller gave no time-out: it then answers with what the monitor knows
    // (a printer with no usable status counts as off).
    static constexpr uint32_t kCallWait = 2000;
    uint32_t GetPower(int fresh, uint32_t boundMs = kCallWait);
    // True when a status reply was processed (after a fresh poll when
    // fresh); false when the printer is off, there is no polling target, or
    // no status came within the bound (boundMs, and the polling settings'
    // own bound).
    bool WaitUpdate(int fresh, uint32_t boundMs = kCallWait);
    // Asks the printer for a fresh status without waiting for it.
    void RequestStatus();
    void SetPowerOff(int external);
    void DoKeepAlive(uint32_t boundMs = kCallWait);
    // The allowed values of a setting; one outside is taken at the nearest
    // bound. Settings are written as signed numbers: one that reads as
    // negative is below the range.
    struct Range {
        uint32_t low, high;
        constexpr uint32_t Bound(uint32_t v) const
        {
            return static_cast<int32_t>(v) < static_cast<int32_t>(low) ? low : v > high ? high : v;
        }
        // A setting in another unit (times factor), bounded the same way.
        constexpr uint32_t Scaled(uint32_t v, double factor) const
        {
            const double scaled = static_cast<double>(static_cast<int32_t>(v)) * factor;
            return scaled <= low ? low : scaled >= high ? high : static_cast<uint32_t>(scaled);
        }
    };
    // Milliseconds. The polling interval and the reply time-out from a tenth
    // of a second: a printer is not asked faster than it can answer, nor a
    // reply taken as missed before it could come. The time-outs up to the
    // configuration documents' largest value (65536 s), the interval up to
    // 65536 ms as its port ioctl takes it, the ping time-out from one second
    // as that ioctl takes it. Counts from 1 to the documents' largest value.
    static constexpr Range kIntervalRange{100, 65536};
    static constexpr Range kTimeoutUDPRange{100, 65536000};
    static constexpr Range kTimeoutPingRange{1000, 65536000};
    static constexpr Range kCountRange{1, 65536};
    // A port setting bounded to range; its legacy key (times factor), when
    // stored, wins and is removed; the store keeps the value in use.
    uint32_t GetNumber(const char* key, uint32_t defaultValue, const char* legacyKey, double factor, Range range);

    void StatusUpdate(CData reply) override;
    void ResponseMissed(unsigned long count) override;

    // Device queries and commands.
    bool IsTCPAvailable(int fresh, uint32_t boundMs = kCallWait);
    // The printer names local (this host's address of the connection) as
    // the holder of its data channel.
    bool IsTCPMyself(int fresh, in_addr local, uint32_t boundMs = kCallWait);
    // The holder of the printer's data channel (network byte order).
    bool GetHolder(int fresh, uint32_t* holder, uint32_t boundMs = kCallWait);
    bool ResetPort();
    bool CanForceSend();
    bool SetForceSend(int on);
    bool GetForceSend(int fresh);
    // *known (when given) is false when neither SNMP nor the status
    // protocol told the count.
    uint32_t GetUsedBufferSize(int fresh, bool* known = nullptr);
    uint32_t GetAvailableBufferSize(int fresh);
    // One exchange with the port's printer only: the socket is connected to
    // it, so a reply from any other sender is never taken.
    uint32_t SendUPDPacket(uint16_t port, uint32_t timeoutMs, const unsigned char* bytes, size_t length,
                           CData* reply);

    // The printer's address as the polling target resolved it (network
    // byte order), 0 when there is none.
    uint32_t GetResolvedAddress();
    const std::string& GetAddress() const { return m_address; }
    uint32_t GetTimeoutUDP();
    uint32_t GetInterval();
    // Port ioctls: a new polling interval, new ping parameters.
    void SetInterval(uint32_t ms);
    void SetPingParam(uint32_t timeoutMs, uint32_t count);
    bool IsPowerOffSignalled();
    bool IsKeepAliveRunning();

    // The bound of a wait for a first or fresh status.
    uint32_t UpdateBound();

private:
    class CKeepAlive : public CStatusHandler {
    public:
        ~CKeepAlive() override { Stop(); }
        void Start(const std::string& address, uint32_t timeoutMs);
        void Stop();
        bool IsRunning() const { return m_target != nullptr; }
        void StatusUpdate(CData) override {}
        void ResponseMissed(unsigned long count) override;

    private:
        CStatusPolling* m_target = nullptr;
    };

    // The update and power-off events, and a count of closes that releases
    // every waiter.
    struct Signals {
        std::mutex mutex;
        std::condition_variable changed;
        bool updated = false;
        bool powerOff = false;
        uint64_t closes = 0;
    };

    void MemberClear();
    void RequestAgain();
    CData BuildRequest();
    void Raise(uint32_t code, CData data);
    void SetUpdated(bool on);
    void SetPowerOffEvent(bool on);
    bool IsUpdated();
    // A one-shot exchange of a status-protocol packet with TimeoutUDP, at
    // most boundMs.
    uint32_t Exchange(const CData& packet, CData* reply, uint32_t boundMs = kCallWait);
    uint32_t PowerFromValues();
    std::string Path(const char* key) const { return m_statusPath + key; }
    static uint32_t Be32(const unsigned char* p);

    CStatusPolling* m_target;
    void* m_handle;
    std::string m_statusPath;
    std::string m_address;
    std::list<CData> m_oids;
    Signals m_signals;
    unsigned long m_missed;
    std::string m_uibType;
    CData m_uibInterface;
    CData m_signal, m_asb, m_asbInk, m_asbExt, m_bufUse, m_holder, m_battery, m_control;
    uint32_t m_powerFromStatus;
    uint32_t m_bufferSize;
    uint32_t m_interval, m_timeoutUDP, m_timeoutPing, m_countPing;
    uint32_t m_missesToOff, m_missesToOffline, m_wirelessMissesToOff, m_countWirelessOffline;
    uint32_t m_wireless;
    uint32_t m_errorIndexBase;
    // Error replies since the last processed status; past a bound the
    // printer is taken as off instead of being asked again at once.
    uint32_t m_errorReplies;
    CKeepAlive m_keepAlive;
};

} // namespace KZEthernet
