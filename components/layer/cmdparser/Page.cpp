/*
 * Cuts incoming data into pages and hands them out from the front of a list, in pieces that end at
 * a flagged command, at the size limit or at the page's end. A page moves from open to closed,
 * through the sending states, to sent and then done once the device confirms it; resending rewinds
 * it, and killing a job cancels a page that is half out. The writer calls GetData and then reports
 * with SetBytesSent, which finds the same page by its state. The queue's lock guards the list and
 * its pages, and is released before events are raised.
 */
#include "Page.h"

#include <algorithm>
#include <vector>

#include "CmdParser.h"
#include "VeltraCodes.h"

namespace KZCommandParser {

std::atomic<uint32_t> CPage::m_dwNextPageId{0};

CPage::CPage(uint32_t jobId, uint32_t resend) : m_jobId(jobId), m_pageId(m_dwNextPageId++), m_resend(resend) {}

// Returns whether the state changed; a cancelled page refuses every change. Forcing kClosed also
// rewinds the page to its first byte. Without force the sent count is kept, and an open page being
// sent goes to kClosedSending, so its sending goes on where it was.
bool CPage::SetState(uint32_t target, bool force)
{
    if (m_state == kCancelled)
        return false;
    const uint32_t before = m_state;
    if (target == kClosed) {
        if (force) {
            m_bytesSent = 0;
            m_state = kClosed;
        } else if (m_state == kClosed || m_state == kClosedSending) {
            return false;
        } else {
            m_state = m_state == kOpenSending ? kClosedSending : kClosed;
        }
    } else {
        m_state = target;
    }
    return m_state != before;
}

// The equality test with m_flaggedEnd works because GetData ends a piece there at the latest, so
// the count cannot jump over it.
void CPage::SetBytesSent(uint32_t n, int* pageSent, int* flaggedReached)
{
    m_bytesSent += n;
    if (m_flaggedEnd != 0 && m_bytesSent == m_flaggedEnd)
        *flaggedReached = 1;
    // An open page whose bytes are all out stays in kOpenSending, since more data may still be
    // added. If it is closed later, a report of 0 bytes is enough to turn it to kSent.
    if (m_bytesSent == m_data.GetLength() && m_state == kClosedSending) {
        m_state = kSent;
        *pageSent = 1;
    }
}

// Rewinds the page to its first byte and to kOpen or kClosed, depending on whether it may still
// take data. A done page is sent again only when it is the first one of the resend; a cancelled
// page is refused.
bool CPage::ResendPage(bool first)
{
    uint32_t next;
    switch (m_state) {
    case kClosed:
    case kClosedSending:
    case kSent:
        next = kClosed;
        break;
    case kOpen:
    case kOpenSending:
        next = kOpen;
        break;
    case kDone:
        if (!first)
            return false;
        next = kClosed;
        break;
    default:
        return false;
    }
    m_state = next;
    m_bytesSent = 0;
    return true;
}

CData CPage::GetData()
{
    // A cancelled page sends zeros in place of its own bytes, just enough to finish the command
    // cut at m_bytesSent, so that the next page's data is not taken as that command's parameters.
    // Empty data means nothing is missing, and the queue then erases the page.
    if (m_state == kCancelled) {
        const uint32_t n = CCmdParser::BytesToComplete(m_data, m_bytesSent);
        const std::vector<unsigned char> zeros(std::min<uint32_t>(n, kMaxPiece), 0);
        return zeros.empty() ? CData() : CData(zeros.data(), zeros.size());
    }
    if (m_state == kSent || m_state == kDone)
        return CData();
    if (m_state == kOpen)
        m_state = kOpenSending;
    else if (m_state == kClosed)
        m_state = kClosedSending;
    const uint32_t length = static_cast<uint32_t>(m_data.GetLength());
    // With a flagged end at 100 and a length of 250, a page at 40 gives 60 bytes and stops at 100;
    // from there it gives the remaining 150. An m_flaggedEnd of 0 means no flagged command, so the
    // length is the limit.
    const uint32_t end = m_bytesSent < m_flaggedEnd ? m_flaggedEnd : length;
    if (m_bytesSent >= end)
        return CData();
    return CData(m_data.GetBuffer() + m_bytesSent, std::min(end - m_bytesSent, kMaxPiece));
}

// With all set, the answer is the longest command on the page and does not depend on m_bytesSent,
// which suits a failed write whose progress is not known.
uint32_t CPage::GetNullDataSize(bool all) const
{
    return all ? CCmdParser::FindLongestCommand(m_data) : CCmdParser::BytesToComplete(m_data, m_bytesSent);
}

// Afterwards *added holds what follows the separator, for the next page. Closing keeps the
// difference between a page being sent and one not yet started.
bool CPage::AddData(CData* added)
{
    const bool closed = CCmdParser::AddCommands(&m_data, added, &m_flaggedEnd) == 1;
    if (closed) {
        if (m_state == kOpen)
            m_state = kClosed;
        else if (m_state == kOpenSending)
            m_state = kClosedSending;
    }
    return closed;
}

// ---- CPageQueue ----

void CPageQueue::Append()
{
    // The page takes its job id and resend mark now; later changes of the queue's values do not
    // reach it.
    m_pages.emplace_back(m_jobId, m_resend);
}

void CPageQueue::StartJob(uint32_t jobId)
{
    CLockGuard<CLock> guard(m_lock);
    m_jobId = jobId;
    m_resend = 0;
}

void CPageQueue::MarkResend()
{
    CLockGuard<CLock> guard(m_lock);
    m_resend = 1;
}

// For "AB", a separator and "CD", the first page takes AB and closes, and the loop appends a
// second page that takes CD and stays open. Data that ends with the separator leaves no empty page
// behind, because the loop stops before appending.
uint32_t CPageQueue::AddData(CData data)
{
    unsigned closedPages = 0;
    {
        CLockGuard<CLock> guard(m_lock);
        if (m_pages.empty())
            Append();
        for (;;) {
            CPage& last = m_pages.back();
            if (last.m_state == kOpen || last.m_state == kOpenSending) {
                if (last.AddData(&data))
                    ++closedPages;
            }
            if (data.GetLength() == 0)
                break;
            if (m_pages.back().m_state != kOpen && m_pages.back().m_state != kOpenSending)
                Append();
        }
    }
    // Raised after the lock is released, since SendStatusEvent takes it itself and then calls out
    // to the clients.
    for (unsigned i = 0; i < closedPages; ++i)
        SendStatusEvent(kPageClosed);
    return 0;
}

// Gives data of the first page that is not yet sent, even when that data is empty: later pages
// must not overtake it, and the writer's report of 0 bytes is what turns a closed, used-up page to
// kSent. *pageId stays untouched when no page is left.
CData CPageQueue::GetData(uint32_t* pageId)
{
    CLockGuard<CLock> guard(m_lock);
    for (auto it = m_pages.begin(); it != m_pages.end();) {
        if (it->m_state == kSent || it->m_state == kDone) {
            ++it;
            continue;
        }
        CData data = it->GetData();
        if (it->m_state == kCancelled && data.GetLength() == 0) {
            it = m_pages.erase(it);
            continue;
        }
        if (pageId != nullptr)
            *pageId = it->m_pageId;
        return data;
    }
    return CData();
}

void CPageQueue::SetBytesSent(uint32_t n, int* pageSent, int* flaggedReached)
{
    bool sent = false;
    {
        CLockGuard<CLock> guard(m_lock);
        for (auto it = m_pages.begin(); it != m_pages.end(); ++it) {
            // A cancelled page counts too, because KillJob may cancel the page between GetData and
            // this report.
            if (!it->IsSending() && it->m_state != kCancelled)
                continue;
            int s = 0;
            it->SetBytesSent(n, &s, flaggedReached);
            if (s) {
                *pageSent = 1;
                sent = true;
            }
            break;
        }
    }
    if (sent)
        SendStatusEvent(kPageSent);
}

// The caller holds m_lock. 0xFFFFFFFF stands for no incomplete page.
uint32_t CPageQueue::IncompleteJobLocked() const
{
    for (const CPage& p : m_pages)
        if (!p.IsComplete())
            return p.m_jobId;
    return 0xFFFFFFFFu;
}

void CPageQueue::SetState(uint32_t pageId, uint32_t state)
{
    bool done = false;
    {
        CLockGuard<CLock> guard(m_lock);
        uint32_t job = 0;
        bool previousComplete = true;
        for (CPage& p : m_pages) {
            if (p.m_pageId == pageId) {
                job = p.m_jobId;
                // A page cannot become done while an earlier one is incomplete; such a
                // confirmation is ignored and raises no event.
                if (state != kDone || previousComplete) {
                    const bool changed = p.SetState(state, true);
                    done = changed && state == kDone;
                }
                break;
            }
            previousComplete = previousComplete && p.IsComplete();
        }
        // When the last page of job 7 is done and job 8 comes next, job 7 is dropped here. The
        // event below is built after that, so its records no longer contain job 7.
        if (job != IncompleteJobLocked())
            CleanupLocked();
    }
    if (done)
        SendStatusEvent(kPageDone);
}

void CPageQueue::EndJob()
{
    bool changed = false;
    {
        CLockGuard<CLock> guard(m_lock);
        if (!m_pages.empty())
            changed = m_pages.back().SetState(kClosed, false);
    }
    if (changed)
        SendStatusEvent(kPageClosed);
}

void CPageQueue::ResendPage()
{
    CLockGuard<CLock> guard(m_lock);
    const uint32_t job = IncompleteJobLocked();
    bool first = true;
    for (CPage& p : m_pages) {
        // Skips ahead to the first page of the incomplete job that is not cancelled. From there on
        // every page is passed to CPage::ResendPage, pages of later jobs included.
        if (first && (p.m_jobId != job || p.m_state == kCancelled))
            continue;
        p.ResendPage(first);
        first = false;
    }
}

void CPageQueue::SkipIncompletePage()
{
    CLockGuard<CLock> guard(m_lock);
    for (CPage& p : m_pages)
        if (!p.IsComplete()) {
            p.SetState(kDone, true);
            break;
        }
}

void CPageQueue::KillJob(uint32_t jobId)
{
    CLockGuard<CLock> guard(m_lock);
    for (auto it = m_pages.begin(); it != m_pages.end();) {
        if (it->m_jobId != jobId) {
            ++it;
        } else if (it->IsSending()) {
            // A page being sent may have stopped inside a command, so it stays in the list as
            // cancelled until GetData has supplied the missing zeros. Other pages of the job are
            // erased at once, even those sent and awaiting confirmation.
            it->SetState(kCancelled, true);
            ++it;
        } else {
            it = m_pages.erase(it);
        }
    }
}

void CPageQueue::CleanupLocked()
{
    const uint32_t job = IncompleteJobLocked();
    if (job == 0xFFFFFFFFu) {
        m_pages.clear();
        return;
    }
    // Done pages of the incomplete job itself are kept, because ResendPage may start again from
    // the first of them.
    while (!m_pages.empty() && m_pages.front().m_jobId != job)
        m_pages.pop_front();
}

void CPageQueue::CleanupCompleteJobs()
{
    CLockGuard<CLock> guard(m_lock);
    CleanupLocked();
}

// Returns a 4-byte count, 0 when no page is being sent or cancelled. Without all, the first such
// page decides; with all, the largest count among them.
CData CPageQueue::GetCleanUpData(bool all)
{
    CLockGuard<CLock> guard(m_lock);
    uint32_t n = 0;
    for (const CPage& p : m_pages) {
        if (!p.IsSending() && p.m_state != kCancelled)
            continue;
        if (!all) {
            n = p.GetNullDataSize(false);
            break;
        }
        n = std::max(n, p.GetNullDataSize(true));
    }
    return CData(&n, 4);
}

uint32_t CPageQueue::GetResendStatus()
{
    CLockGuard<CLock> guard(m_lock);
    for (const CPage& p : m_pages)
        if (!p.IsComplete())
            return p.m_resend;
    return 0;
}

uint32_t CPageQueue::GetIncompleteJobId()
{
    CLockGuard<CLock> guard(m_lock);
    return IncompleteJobLocked();
}

bool CPageQueue::IsUniqueJobId(uint32_t jobId)
{
    CLockGuard<CLock> guard(m_lock);
    for (const CPage& p : m_pages)
        if (p.m_jobId == jobId)
            return false;
    return true;
}

bool CPageQueue::IsPreviousPagesCompleted(uint32_t pageId)
{
    CLockGuard<CLock> guard(m_lock);
    for (const CPage& p : m_pages) {
        if (p.m_pageId == pageId)
            return true;
        if (!p.IsComplete())
            return false;
    }
    return true;
}

// Makes one record of four words per run of neighbouring pages with the same job. Pages 7 done, 7
// sent and 8 open give {7,1,1,0} and {8,0,0,1}, 32 bytes; waiting includes pages being sent. The
// caller holds m_lock.
CData CPageQueue::StateLocked() const
{
    std::vector<uint32_t> records;
    auto emit = [&](uint32_t job, uint32_t complete, uint32_t sent, uint32_t waiting) {
        records.insert(records.end(), {job, complete, sent, waiting});
    };
    bool any = false;
    uint32_t job = 0, complete = 0, sent = 0, waiting = 0;
    for (const CPage& p : m_pages) {
        if (any && p.m_jobId != job) {
            emit(job, complete, sent, waiting);
            complete = sent = waiting = 0;
        }
        any = true;
        job = p.m_jobId;
        if (p.IsComplete())
            ++complete;
        else if (p.m_state == kSent)
            ++sent;
        else
            ++waiting;
    }
    if (any)
        emit(job, complete, sent, waiting);
    return records.empty() ? CData() : CData(records.data(), records.size() * 4);
}

CData CPageQueue::GetCurrentState()
{
    CLockGuard<CLock> guard(m_lock);
    return StateLocked();
}

void CPageQueue::SendStatusEvent(uint32_t status)
{
    CData records;
    {
        CLockGuard<CLock> guard(m_lock);
        records = StateLocked();
    }
    if (m_raise != nullptr)
        m_raise(m_handle, PHE_COMMAND_ASYNC, CData(&status, 4, records.GetBuffer(), records.GetLength()));
}

} // namespace KZCommandParser
