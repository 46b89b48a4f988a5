// The pages and jobs of the asynchronous mode: the client's data split into
// pages at page separators, sent one after another by the writer thread,
// each confirmed by the device, in jobs the client can end, resend, skip or
// kill. Progress goes to the clients as PHE_COMMAND_ASYNC events.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>

#include "Data.h"
#include "Lock.h"

namespace KZCommandParser {

enum PageState : uint32_t {
    kOpen = 1,
    kClosed = 2,
    kOpenSending = 3,
    kClosedSending = 4,
    kSent = 5,
    kDone = 6,
    kCancelled = 7,
};

// Status values of PHE_COMMAND_ASYNC.
enum AsyncStatus : uint32_t { kPageClosed = 1, kPageSent = 2, kPageDone = 3, kWritingStopped = 4 };

class CPage {
public:
    CPage(uint32_t jobId, uint32_t resend);

    bool SetState(uint32_t target, bool force);
    void SetBytesSent(uint32_t n, int* pageSent, int* flaggedReached);
    bool ResendPage(bool first);
    // The next bytes to send: at most kMaxPiece of them, so that one write
    // of the writer thread stays short however long the page is.
    CData GetData();
    static constexpr uint32_t kMaxPiece = 64 * 1024;
    uint32_t GetNullDataSize(bool all) const;
    bool AddData(CData* added);

    bool IsSending() const { return m_state == kOpenSending || m_state == kClosedSending; }
    bool IsComplete() const { return m_state == kDone || m_state == kCancelled; }

    uint32_t m_bytesSent = 0;
    uint32_t m_jobId;
    uint32_t m_pageId;
    uint32_t m_state = kOpen;
    CData m_data;
    uint32_t m_flaggedEnd = 0;
    uint32_t m_resend;

    // Page ids are unique across every queue of the component.
    static std::atomic<uint32_t> m_dwNextPageId;
};

class CPageQueue {
public:
    using RaiseFunc = void (*)(void* handle, uint32_t code, CData data);
    CPageQueue(void* handle, RaiseFunc raise) : m_handle(handle), m_raise(raise) {}

    uint32_t AddData(CData data);
    CData GetData(uint32_t* pageId);
    void SetBytesSent(uint32_t n, int* pageSent, int* flaggedReached);
    void SetState(uint32_t pageId, uint32_t state);
    void EndJob();
    void ResendPage();
    void SkipIncompletePage();
    void KillJob(uint32_t jobId);
    void CleanupCompleteJobs();
    CData GetCleanUpData(bool all);
    uint32_t GetResendStatus();
    uint32_t GetIncompleteJobId();
    bool IsUniqueJobId(uint32_t jobId);
    bool IsPreviousPagesCompleted(uint32_t pageId);
    CData GetCurrentState();
    void SendStatusEvent(uint32_t status);

    void StartJob(uint32_t jobId);
    void MarkResend();

private:
    CData StateLocked() const;
    void CleanupLocked();
    uint32_t IncompleteJobLocked() const;
    void Append();

    void* const m_handle;
    const RaiseFunc m_raise;
    CLock m_lock;
    std::list<CPage> m_pages;
    uint32_t m_jobId = 0;
    uint32_t m_resend = 0;
};

} // namespace KZCommandParser
