/*
 * Cuts the device's byte stream into responses and raises them as events. Event() puts received
 * bytes into m_ring; the parser's own thread, in ThreadFunction(), finds the type at the head of
 * the ring, TakeResponse() removes the whole response, and Deliver() acknowledges, stores and
 * raises it. Responses that the transport read itself skip the ring and are raised on the thread
 * that calls Event(). Ioctl() answers queries from m_store, decides whether acknowledgements are
 * written or held back, and ends waits for bytes that will not be needed.
 */
#include "ResponseParser.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Log.h"
#include "PHCodes.h"

namespace KZResponseParser {

namespace {

// Set in an event code to form its key in m_store: the response raised as 0x00050044 is kept under
// 0x40050044.
constexpr uint32_t kStoreKey = 0x40000000u;
// Added to a row's code for the bytes as received, when the payload differs from them: 0x00050044
// becomes 0x00050144.
constexpr uint32_t kRawVariant = 0x100u;
constexpr uint8_t kAckByte = 0x06;
constexpr uint8_t kNakByte = 0x15;
constexpr uint8_t kBlockAck = 0x81;

const char* const kLower[] = {"KZParallel", "KZUSB", "KZSerial", "KZEthernet", nullptr};

const LayerFramework::LayerDescription kDescription = {
    {"veltrakzrp.so", {2, 0, 9, 0}, "KZResponseParser", "KZResponseParser Register Configuration Fail"},
    kLower,
};

// The caller must have checked the length, as four bytes are read whatever data holds.
uint32_t Word(const CData& data)
{
    uint32_t v = 0;
    memcpy(&v, data.GetBuffer(), 4);
    return v;
}

} // namespace

CParser::Timeouts CParser::s_timeouts;

const LayerFramework::LayerDescription& CParser::Description()
{
    return kDescription;
}

// A constructor cannot return an error, so a thread that failed to start is reported by Open(),
// through m_running.
CParser::CParser(void* handle) : m_handle(handle)
{
    if (m_ring.GetCapacity() == 0) {
        LogMsg(NRVLOG_LEVEL_ERROR, "-- CParser::CParser Win32API::CreateEvent(NULL, TRUE, FALSE, NULL) = <%d>", ENOMEM);
        return;
    }
    m_running = m_thread.Start(this);
    if (!m_running)
        LogMsg(NRVLOG_LEVEL_ERROR,
               "-- CParser::CParser Win32API::CreateThread(NULL, 0, CParser::ThreadFunction, this, 0, &dw) = <%d>",
               errno);
}

CParser::~CParser()
{
    if (m_running) {
        // The stop request comes before StopRemove(), so that a thread released from a wait in the
        // ring finds it at its next wait. The thread must have ended before the members it uses
        // are destroyed.
        m_thread.Stop();
        m_ring.StopRemove();
        m_thread.Wait(INFINITE_WAIT);
    }
}

// Compares the caller with the id that ThreadFunction() records before it raises its first event.
bool CParser::IsOwnThread() const
{
    return m_running && pthread_equal(pthread_self(), m_threadId);
}

uint32_t CParser::Open(std::string portName)
{
    m_portName = std::move(portName);
    return m_running ? PHR_SUCCESS : PHR_UNEXPECTED_SYSTEM_ERROR;
}

// ---- events from below ----

void CParser::Event(uint32_t code, CData data)
{
    const uint32_t plain = PHCode(code);
    if (plain == PHE_PORT_POWER) {
        // No more bytes are expected, so a removal that is waiting for the rest of a response is
        // ended.
        if (data.GetLength() == 4 && Word(data) == PH_POWER_OFF)
            m_ring.StopRemove();
        return;
    }
    if (plain == PHE_PORT_DATA) {
        const uint32_t n = static_cast<uint32_t>(data.GetLength());
        const uint32_t kept = m_ring.Add(data.GetBuffer(), n);
        // Logged once per overflow, not for each lost piece. The report is armed again only when
        // an addition fits whole and the ring is less than half full, so a ring hovering near its
        // limit does not fill the log.
        if (kept < n && !m_overflowReported) {
            m_overflowReported = true;
            LogMsg(NRVLOG_LEVEL_ERROR, "-- CParser(%s): receive buffer full, device bytes dropped",
                   m_portName.c_str());
        } else if (kept == n && m_ring.GetSize() < kMaxBuffered / 2) {
            m_overflowReported = false;
        }
        return;
    }
    // Tests bit 0x100 and bits 16 to 26 only: 0x00050144 passes, 0x00050044 does not.
    if ((code & 0x07FF0100u) == 0x00050100u) {
        // A raw response that the transport read itself (status queries):
        // derive and raise its payload as if it had come through the ring.
        const _RESPONSE_TYPE* row = FindRawRow(plain);
        if (row == nullptr)
            return;
        const CData payload = DerivePayload(data, *row);
        const uint32_t catchAll = (row->flags & kStatus) ? PHE_DATA_ANY_STATUS : PHE_DATA_ANY;
        {
            // The received bytes are stored under the incoming code but not raised under it again.
            // No acknowledgement is sent on this path.
            CLockGuard<CLock> guard(m_storeLock);
            SetResponse(row->code, payload);
            SetResponse(plain, data);
            SetResponse(catchAll, data);
        }
        CM::Event(m_handle, row->code | (IsTextPayload(*row) ? PH_WIDE_BIT : 0), payload);
        CM::Event(m_handle, catchAll, data);
    }
}

// ---- classifier ----

void CParser::ThreadFunction()
{
    m_threadId = pthread_self();
    using Clock = std::chrono::steady_clock;
    bool unmatched = false;
    Clock::time_point unmatchedSince;
    for (;;) {
        // Index 1 is the data event; the stop request, listed first, ends the thread.
        if (CEvent::Wait(INFINITE_WAIT, static_cast<CEvent*>(&m_thread), m_ring.GetDataEvent()) != 1)
            return;
        if (DropExcess())
            continue;
        uint8_t head[kMaxHeaderLength];
        const uint32_t n = m_ring.Peek(head, sizeof(head));
        if (n == 0)
            continue;
        // While the time runs, the search may answer that more bytes are needed; once it has
        // expired, the head must match as it is.
        const bool expired = unmatched && Clock::now() - unmatchedSince >= std::chrono::milliseconds(s_timeouts.unknownByte);
        const _RESPONSE_TYPE* row = nullptr;
        const Match match = FindResponseType(head, n, !expired, &row);
        if (match == Match::Found) {
            unmatched = false;
            TakeResponse(*row);
            continue;
        }
        if (expired) {
            unmatched = false;
            // Only one byte is given up, since a response may begin right behind it. The clock
            // then starts anew, so three stray bytes take at least three times unknownByte.
            const CData one = m_ring.Remove(1, s_timeouts.leftover);
            if (one.GetLength() != 0)
                Report(PHE_DATA_UNKNOWN_BYTE, one);
            continue;
        }
        if (!unmatched) {
            // Set at the first failed search only; renewing it in each round would keep the time
            // from expiring.
            unmatched = true;
            unmatchedSince = Clock::now();
        }
        // Not decided yet: wait a little for more bytes.
        if (CEvent::Wait(s_timeouts.retryWalk, static_cast<CEvent*>(&m_thread), m_ring.GetAddEvent()) == 0)
            return;
    }
}

// Leaves the bytes in the ring, as the later removal counts from the start of the response. The
// timeout applies to each wait and starts again whenever bytes are added.
bool CParser::SniffWait(uint32_t offset, uint32_t count, uint32_t timeoutMs, uint32_t* value)
{
    while (!m_ring.Sniff(offset, value, count)) {
        if (CEvent::Wait(timeoutMs, m_ring.GetAddEvent(), m_ring.GetStopEvent(), static_cast<CEvent*>(&m_thread)) != 0)
            return false;
    }
    return true;
}

void CParser::TakeResponse(const _RESPONSE_TYPE& row)
{
    CData raw;
    // Compares the whole flags value, so a row that combines kBlocks with another flag takes one
    // of the branches below.
    if (row.flags == kBlocks) {
        raw = ReadFSPlusData(row.header);
    } else if (row.length == 0) {
        raw = m_ring.RemoveToNull(s_timeouts.response, kMaxResponse);
        // Nothing was removed although the longest permitted response is buffered, so the
        // terminating null is not within the limit.
        if (raw.GetLength() == 0 && m_ring.GetSize() >= kMaxResponse) {
            TooLong(0);
            return;
        }
    } else {
        // row.length counts the fixed part and the field adds the rest: 4 and a field of 10 make
        // 14. In 64 bits a field of 0xFFFFFFFF cannot wrap round to a small total and pass the
        // limit.
        uint64_t total = row.length;
        bool complete = true;
        if (row.lengthWidth != 0) {
            // The length field may arrive later than the header.
            uint32_t field = 0;
            complete = SniffWait(row.lengthOffset, row.lengthWidth, s_timeouts.response, &field);
            total += field;
        }
        if (complete && total > kMaxResponse) {
            TooLong(total);
            return;
        }
        if (complete)
            raw = m_ring.Remove(static_cast<uint32_t>(total), s_timeouts.response);
    }
    if (raw.GetLength() == 0) {
        // The response stayed incomplete. Its bytes must leave the ring, or the same header would
        // be found again in the next round.
        const CData all = m_ring.Remove(m_ring.GetSize(), s_timeouts.leftover);
        if (all.GetLength() != 0)
            Report(PHE_DATA_UNPARSED, all);
        return;
    }
    Deliver(row, raw);
}

// Reports what is buffered, up to kMaxResponse, and leaves the rest to DropExcess(). An announced
// length of 0 means that the response ends at a null. The discard state is used on the parser
// thread alone and has no lock.
void CParser::TooLong(uint64_t announced)
{
    const uint32_t size = m_ring.GetSize();
    const CData first = m_ring.Remove(size < kMaxResponse ? size : kMaxResponse, 0);
    m_lastDiscard = std::chrono::steady_clock::now();
    if (announced != 0) {
        // With kMaxResponse + 500 bytes announced and 200 taken here, kMaxResponse + 300 remain to
        // be dropped.
        m_discard = announced > first.GetLength() ? announced - first.GetLength() : 0;
        LogMsg(NRVLOG_LEVEL_ERROR, "-- CParser(%s): response of %llu bytes refused, the rest of it dropped",
               m_portName.c_str(), static_cast<unsigned long long>(announced));
    } else {
        m_discardToNull = true;
        LogMsg(NRVLOG_LEVEL_ERROR, "-- CParser(%s): response longer than %u bytes refused, the rest of it dropped",
               m_portName.c_str(), kMaxResponse);
    }
    if (first.GetLength() != 0)
        Report(PHE_DATA_UNPARSED, first);
}

bool CParser::DropExcess()
{
    if (m_discard == 0 && !m_discardToNull)
        return false;
    const auto now = std::chrono::steady_clock::now();
    // After a pause longer than the response timeout the bytes are taken for a new response, and
    // dropping ends. Each drop restarts the time, so a slow but steady remainder is still dropped.
    if (now - m_lastDiscard > std::chrono::milliseconds(s_timeouts.response)) {
        m_discard = 0;
        m_discardToNull = false;
        return false;
    }
    m_lastDiscard = now;
    if (m_discard > 0) {
        const uint32_t size = m_ring.GetSize();
        m_discard -= m_ring.Discard(m_discard < size ? static_cast<uint32_t>(m_discard) : size);
        return true;
    }
    if (m_discardToNull) {
        // With a null in the ring the remainder ends there and the bytes behind it are kept;
        // without one, all that is buffered belongs to it.
        if (m_ring.RemoveToNull(0, m_ring.GetSize()).GetLength() != 0)
            m_discardToNull = false;
        else
            m_ring.Discard(m_ring.GetSize());
        return true;
    }
    return false;
}

void CParser::Deliver(const _RESPONSE_TYPE& row, const CData& raw)
{
    // The acknowledgement goes out before any handler runs, so a slow listener does not delay it.
    if (row.flags & kAcknowledged)
        SendAck(kAckByte);
    const CData payload = DerivePayload(raw, row);
    const bool differs = !payload.IsSameBlock(raw);
    const uint32_t catchAll = (row.flags & kStatus) ? PHE_DATA_ANY_STATUS : PHE_DATA_ANY;
    {
        // Everything is stored under one lock and raised after its release, so a handler can query
        // the response at once.
        CLockGuard<CLock> guard(m_storeLock);
        SetResponse(row.code, payload);
        if (differs)
            SetResponse(row.code + kRawVariant, raw);
        SetResponse(catchAll, raw);
    }
    // The wide bit is only in the raised code; the key in the store is without it.
    CM::Event(m_handle, row.code | (IsTextPayload(row) ? PH_WIDE_BIT : 0), payload);
    if (differs)
        CM::Event(m_handle, row.code + kRawVariant, raw);
    CM::Event(m_handle, catchAll, raw);
}

void CParser::Report(uint32_t code, const CData& data)
{
    {
        CLockGuard<CLock> guard(m_storeLock);
        SetResponse(code, data);
    }
    CM::Event(m_handle, code, data);
}

void CParser::SetResponse(uint32_t code, const CData& data)
{
    m_store[code | kStoreKey] = data;
}

CData CParser::ReadFSPlusData(uint32_t header)
{
    CData taken;
    if ((header & 0xFFFF) == 0xFF53) {
        // Blocks follow the two header bytes, each with a type byte, a 16-bit length and data.
        // Lengths of 100 and 20 move the offset from 2 to 105 and then 128. They stay in the ring
        // until the one of type 0x40, the last, and are removed together.
        uint64_t offset = 2;
        for (;;) {
            uint32_t field = 0;
            if (offset + 3 > kMaxResponse || !SniffWait(static_cast<uint32_t>(offset), 3, s_timeouts.block, &field))
                break;
            const uint8_t type = static_cast<uint8_t>(field & 0xFF);
            offset += 3 + (field >> 8);
            if (type != 0x40) {
                // Sent as soon as the block's type and length are seen; the next pass waits for
                // its data and the block after it.
                SendAck(kBlockAck);
                continue;
            }
            if (offset <= kMaxResponse)
                taken = m_ring.Remove(static_cast<uint32_t>(offset), s_timeouts.block);
            break;
        }
    } else {
        taken = m_ring.RemoveToNull(s_timeouts.block, kMaxResponse);
    }
    if (taken.GetLength() == 0)
        return taken;  // reported as unparsed with what is buffered
    SendAck(kBlockAck);
    return taken;
}

// ---- acknowledgements ----

void CParser::WriteByte(uint8_t byte)
{
    // The result is not looked at: callers clear m_ackUndelivered first, so a negative
    // acknowledgement is tried once.
    uint32_t written = 0;
    CM::Write(m_handle, CData(&byte, 1), &written);
}

void CParser::SendAck(uint8_t byte)
{
    // With mode 0 nothing is written; the flag leaves the answer to a later connection request.
    if (m_ackMode.load() == 0) {
        m_ackUndelivered = 1;
        return;
    }
    uint32_t written = 0;
    uint32_t result = CM::Write(m_handle, CData(&byte, 1), &written);
    if (result == PHR_PORT_BUSY) {
        // A busy port gets one more try with flow control forced, and normal control is restored
        // whatever the outcome.
        uint32_t force = PH_FLOW_CONTROL_FORCE, normal = PH_FLOW_CONTROL_NORMAL;
        CM::Ioctl(m_handle, PH_PORT_FLOW_CONTROL, CData(&force, 4), nullptr);
        result = CM::Write(m_handle, CData(&byte, 1), &written);
        CM::Ioctl(m_handle, PH_PORT_FLOW_CONTROL, CData(&normal, 4), nullptr);
    }
    m_ackUndelivered = (result == PHR_PORT_BUSY || result == PHR_PORT_IO_ERROR) ? 1 : 0;
}

// ---- ioctls ----

uint32_t CParser::Ioctl(uint32_t code, CData in, CData* out)
{
    const uint32_t plain = PHCode(code);
    if (plain == PH_CONNECTION_CONTROL) {
        if (in.GetLength() != 4)
            return PHR_NOT_SUPPORTED;
        const uint32_t v = Word(in);
        uint32_t result = PHR_NOT_SUPPORTED;
        // Keeps the mode, the undelivered flag and the last request consistent between
        // simultaneous connection requests.
        CLockGuard<CLock> guard(m_ackLock);
        if (v == PH_CONNECTION_UNLOCK) {
            // A negative acknowledgement goes out once.
            if (m_ackUndelivered.exchange(0) != 0)
                WriteByte(kNakByte);
            m_ackMode = 0;
        } else if (v == PH_CONNECTION_LOCK_SHARED) {
            // Only the first of several shared requests in a row acts.
            if (m_lastConnectionRequest != PH_CONNECTION_LOCK_SHARED) {
                m_ackMode = 1;
                if (m_ackUndelivered.exchange(0) != 0)
                    WriteByte(kNakByte);
            }
        } else if (v == PH_CONNECTION_LOCK) {
            m_ackMode = 1;
            if (m_ackUndelivered.load() != 0) {
                // The first lock request is passed down here, because the late acknowledgement may
                // go out only once the lock is held. If that fails the flag stays set, and a
                // second lock request in a row answers with a negative one.
                if (m_lastConnectionRequest != PH_CONNECTION_LOCK) {
                    result = CM::Ioctl(m_handle, code, in, out);
                    if (result == PHR_SUCCESS)
                        SendAck(kAckByte);
                } else {
                    m_ackUndelivered = 0;
                    WriteByte(kNakByte);
                }
            }
        }
        m_lastConnectionRequest = v;
        return result;
    }
    if (plain == PH_CONNECTION_SUSPEND) {
        if (in.GetLength() != 4)
            return PHR_NOT_SUPPORTED;
        // Passed down first; the wait for bytes is then ended whatever the lower layers returned.
        const uint32_t result = CM::Ioctl(m_handle, code, in, out);
        const uint32_t v = Word(in);
        if (v == PH_SUSPEND || v == PH_RESUME)
            m_ring.StopRemove();
        return result == PHR_NOT_SUPPORTED ? PHR_SUCCESS : result;
    }
    if (plain == PH_DATA_CANCEL_WAIT) {
        m_ring.StopRemove();
        return PHR_SUCCESS;
    }
    if (plain == PH_DATA_ACK_MODE) {
        if (in.GetLength() != 4)
            return PHR_INVALID_PARAMETER;
        // 1 lets acknowledgements be written, 2 holds them back; one already held back stays
        // pending.
        const uint32_t v = Word(in);
        if (v == 1)
            m_ackMode = 1;
        else if (v == 2)
            m_ackMode = 0;
        else
            return PHR_INVALID_PARAMETER;
        return PHR_SUCCESS;
    }
    if ((plain & 0x67FF0000u) == PH_DATA_LAST_RESPONSE) {
        if (out == nullptr)
            return PHR_INVALID_PARAMETER;
        CLockGuard<CLock> guard(m_storeLock);
        // The full code is the key, so a code under which nothing was stored gives PHR_NO_DATA.
        auto it = m_store.find(plain);
        if (it == m_store.end())
            return PHR_NO_DATA;
        *out = it->second;
        return PHR_SUCCESS;
    }
    return PHR_NOT_SUPPORTED;
}

} // namespace KZResponseParser
