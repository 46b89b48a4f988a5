// The device identification layer: follows the state of the attached
// printer (detached, offline, initializing, identified, suspended, boot
// mode), identifies the model by querying it, publishes what it learns as
// port properties ("/Id.*"), reads and corrects its settings, enables its
// automatic status, polls its real-time status while it is not ready, gates
// writes by the state, and answers completion waits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <string>

#include "ConnectionManager.h"
#include "Data.h"
#include "Event.h"
#include "LayerExports.h"
#include "Lock.h"
#include "Models.h"
#include "Thread.h"

namespace KZDeviceId {

class CIdentity : public CThreadUser {
public:
    // Outcomes of a probe or a query batch.
    enum Outcome { kAnswered = 1, kOffline = 2, kNoAnswer = 3, kFailed = 4, kInterrupted = 5 };
    // The most NUL bytes owed to the device; a larger debt is cut to it.
    static constexpr uint32_t kMaxNulDebt = 1u << 20;

    // The time-outs in ms; tests may shorten them before any object exists.
    struct Timeouts {
        uint32_t probeInit = 3000, probeSetting = 2000, probeDetach = 5000;
        uint32_t batch = 2000, realTime = 200, round = 3000, settle = 200, held = 2000, gate = 10000;
    };
    static Timeouts s_timeouts;

    explicit CIdentity(void* handle);
    ~CIdentity() override;
    CIdentity(const CIdentity&) = delete;
    CIdentity& operator=(const CIdentity&) = delete;

    uint32_t Open(std::string portName);
    uint32_t Close(uint32_t lowerResult);
    uint32_t Write(CData data, uint32_t* written);
    uint32_t Ioctl(uint32_t code, CData in, CData* out);
    void Event(uint32_t code, CData data);
    bool IsOwnThread() const;

    static const LayerFramework::LayerDescription& Description();
    void ThreadFunction() override;

private:
    using CM = ComponentFramework::CConnectionManager<CIdentity, false>;
    struct _COMPLETE_ID {
        uint32_t id;
        uint32_t internal;
        CData payload;
    };

    // ---- state ----
    bool ChangeState(uint32_t next, uint32_t expected);
    void SetState(uint32_t next);  // any state; sets the state-changed event
    uint32_t State();
    uint32_t LastPower();
    // The state the last power calls for (resume, device reset); -1: none.
    static int StateOfPower(uint32_t power);
    void Raise(uint32_t code, const CData& data);
    void RaiseState(uint32_t state);

    // ---- identification thread ----
    void Initialize();
    void OnlineWait();
    void Detach();
    Outcome ConfirmPowerState(uint32_t timeoutMs, bool probe);
    Outcome SendGSIAndWait(const CData& query, uint32_t first, uint32_t count, uint32_t timeoutMs);
    Outcome SendGSBracketEAndWait(uint32_t timeoutMs);
    Outcome WaitAnswers(uint32_t timeoutMs);
    bool DoGSBracketE();
    void CompleteIdentification();
    const _MODEL_ROW* LookUp(uint32_t deviceId, const std::string& deviceName);
    // Waits for the stop or state-changed event; true when one came.
    bool Interrupted(uint32_t ms);
    // Writes what is owed; false when nothing was owed.
    bool PayNulDebt();
    void RemoveAnswerProperties(uint32_t first, uint32_t last);
    void RemoveSettingProperties();
    void EmptyRealTimeStatus();

    // ---- writes, locks, flow ----
    uint32_t WriteToPort(const CData& data, uint32_t* written);
    uint32_t CheckCommand(uint32_t r);
    bool InternalLock(bool take, uint32_t flow);
    bool InternalLockLocked(bool take, uint32_t flow, bool* refused);
    uint32_t SendFlow(uint32_t flow);
    uint32_t SendControl(uint32_t value);
    uint32_t NulDelivery(bool lockPath);
    uint32_t FlowControlIoctl(uint32_t value);

    // ---- completion waits ----
    uint32_t CompletionWait(uint32_t code, const CData& in);
    void Complete(const std::list<_COMPLETE_ID>& taken);
    void CompleteOldest();
    void CompleteProcessId(uint32_t id);
    void FailCompletions();

    // ---- events from below ----
    void OnAutomaticStatus(const CData& data);
    void OnInfoByte(const CData& data);
    void OnInfoText(const CData& data, bool data20);
    void AfterAnswer();
    void OnRealTimeInfo(const CData& data);
    void OnRealTimeInfoString(const CData& data);
    void OnSettingAnswer(uint32_t code, const CData& data);
    void OnPower(uint32_t power);

    // ---- properties ----
    std::string Path(const char* key) const { return m_portName + key; }

    void* const m_handle;
    std::string m_portName;

    CLock m_stateLock;
    uint32_t m_state = 5;
    uint32_t m_lastPower = 0xFFFFFFFFu;
    uint32_t m_powerBeforeNotice = 0xFFFFFFFFu;
    bool m_powerNotice = false;

    CEvent m_stateChanged{true, false};
    CEvent m_stop{true, false};
    CEvent m_offline{true, false};
    CEvent m_online{true, false};
    CEvent m_statusReceived{true, false};
    std::atomic<uint32_t> m_statusByte{0};

    CEvent m_collecting{true, false};
    CEvent m_answersComplete{true, false};
    CLock m_answerLock;
    uint32_t m_answerIndex = 0;
    uint32_t m_endIndex = 0;

    std::atomic<const _MODEL_ROW*> m_row{nullptr};
    std::string m_modelName;
    std::string m_lastAnnounced;
    std::atomic<int> m_statusSeen[5] = {};
    int m_dleEotSupported[13] = {};
    CLock m_realTimeLock;
    CData m_lastRealTime;
    CData m_bluetooth;

    CLock m_portLock;  // the fields below
    uint32_t m_connectionControl = 2;
    int m_internalHeld = 0;
    uint32_t m_flowSetting = 1;
    uint32_t m_currentFlow = 1;
    uint32_t m_nulCount = 0;
    // The connection's lock, passed down when the identification handed the
    // device back, was refused, and no lock or unlock went down since.
    bool m_handBackRefused = false;

    CLock m_writeLock;
    CLock m_completionLock;
    std::deque<_COMPLETE_ID> m_queue;
    std::list<_COMPLETE_ID> m_pending;
    uint8_t m_idCounter[4] = {0x20, 0x20, 0x20, 0x20};
    std::atomic<int> m_completionMode{0};

    std::atomic<bool> m_running{false};
    std::atomic<pthread_t> m_threadId{};
    CThread m_thread;
};

} // namespace KZDeviceId
