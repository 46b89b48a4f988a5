#include "PHIStreamConnection.h"

#include <new>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHWire.h"

using namespace PHWire;

namespace {

// Every reply and event has a word after the header: its result or code.
uint32_t ReplyHead(uint32_t)
{
    return MIN_PACKET_LENGTH;
}

// A request reads its own reply for this long (its last wait may end up to
// one of the transport's slices later); a slower reply comes through the
// reader thread.
constexpr uint32_t kDirectReadMs = 20;
// A request of at most this many bytes takes the reading before it is sent,
// so that its reply, however fast, is read on its own thread. A larger one
// may have to wait for room in the socket, and nothing may keep the link
// unread meanwhile: it takes the reading once it is sent.
constexpr size_t kReadBeforeSendBytes = 4096;

} // namespace

bool _RESPONSE_HEADER::Finish(bool linkLost, bool replyCut, uint32_t replyResult, CData replyBody)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (done)
            return false;
        done = true;
        failed = linkLost;
        cut = replyCut;
        result = replyResult;
        body = std::move(replyBody);
    }
    filled.notify_one();
    return true;
}

bool _RESPONSE_HEADER::IsDone()
{
    std::lock_guard<std::mutex> guard(mutex);
    return done;
}

// A reply or event whose body finds no memory is taken in and dropped: the
// link stays, and the request hears of it.
CPHIStreamConnection::CPHIStreamConnection() : m_reader(CPacketReader::Rules{&ReplyHead, true, nullptr, nullptr}) {}

CPHIStreamConnection::~CPHIStreamConnection() = default;

bool CPHIStreamConnection::ReceiveDirect()
{
    return false;
}

void CPHIStreamConnection::WaitForReply(_RESPONSE_HEADER& slot, bool reading)
{
    if (reading) {
        const uint32_t start = FUNCTIONS::GetTickCount();
        for (;;) {
            if (slot.IsDone() || FUNCTIONS::TicksLeft(start, kDirectReadMs) == 0 || !ReceiveDirect())
                break;
        }
        GiveReading();
    }
    // The reader fills the slot; the reader's way out fails every slot still
    // waiting, so this wait always ends with the link.
    std::unique_lock<std::mutex> guard(slot.mutex);
    if (!slot.done) {
        guard.unlock();
        KeepReaderWatching();
        guard.lock();
    }
    slot.filled.wait(guard, [&] { return slot.done; });
}

bool CPHIStreamConnection::RequestsWaiting()
{
    std::lock_guard<std::mutex> guard(m_pendingLock);
    return !m_pending.empty();
}

uint32_t CPHIStreamConnection::Request(uint32_t method, const void* head, size_t headLength,
                                       const void* body, size_t bodyLength, uint32_t* result,
                                       CData* reply, bool wait, bool direct)
{
    if (headLength > MAX_PACKET_LENGTH || bodyLength > MAX_PACKET_LENGTH - headLength ||
        HEADER_LENGTH + headLength + bodyLength > MAX_PACKET_LENGTH)
        return PHR_INVALID_PARAMETER;
    const size_t length = HEADER_LENGTH + headLength + bodyLength;

    // Shared with the thread that fills it, which removes it from the
    // pending requests first: a slot is pending until it is done, and the
    // request never needs the pending lock again once it was answered.
    const std::shared_ptr<_RESPONSE_HEADER> slot = wait ? std::make_shared<_RESPONSE_HEADER>() : nullptr;
    const uint64_t tag = ++m_nextTag;
    // The header and the arguments go out as they are, without a copy.
    unsigned char header[HEADER_LENGTH];
    PutU32(header, static_cast<uint32_t>(length));
    PutU32(header + 4, method);
    PutU64(header + 8, tag);
    const iovec pieces[3] = {
        {header, HEADER_LENGTH},
        {const_cast<void*>(head), headLength},
        {const_cast<void*>(body), bodyLength},
    };

    if (wait) {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        m_pending[tag] = slot;
    }
    direct = direct && wait;
    bool reading = direct && length <= kReadBeforeSendBytes && TakeReading();
    if (!reading)
        KeepReaderWatching();
    bool written;
    {
        std::lock_guard<std::mutex> guard(m_writeLock);
        written = Write(pieces, 3);
    }
    if (!written) {
        if (reading)
            GiveReading();
        if (wait) {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            m_pending.erase(tag);
        }
        return PHR_COMMUNICATION_ERROR;
    }
    if (!wait)
        return PHR_SUCCESS;
    if (direct && !reading)
        reading = TakeReading();
    WaitForReply(*slot, reading);
    if (slot->failed)
        return PHR_COMMUNICATION_ERROR;
    if (slot->cut)
        return PHR_INSUFFICIENT_RESOURCES;
    *result = slot->result;
    *reply = std::move(slot->body);
    return PHR_SUCCESS;
}

uint32_t CPHIStreamConnection::ResultRequest(uint32_t method, const void* argument,
                                             size_t length)
{
    uint32_t result;
    CData reply;
    uint32_t r = Request(method, argument, length, nullptr, 0, &result, &reply);
    if (r != PHR_SUCCESS)
        return r;
    if (reply.GetLength() != 0)
        return PHR_COMMUNICATION_ERROR;
    return result;
}

uint32_t CPHIStreamConnection::SendOpen(const std::string& name)
{
    // The name goes out as 8-bit text with its terminator.
    return ResultRequest(METHOD_OPEN, name.c_str(), name.size() + 1);
}

uint32_t CPHIStreamConnection::Close()
{
    return ResultRequest(METHOD_CLOSE, nullptr, 0);
}

uint32_t CPHIStreamConnection::SendCloseNoWait()
{
    return Request(METHOD_CLOSE, nullptr, 0, nullptr, 0, nullptr, nullptr, false);
}

uint32_t CPHIStreamConnection::Register(unsigned code)
{
    unsigned char word[4];
    PutU32(word, code);
    return ResultRequest(METHOD_REGISTER, word, 4);
}

uint32_t CPHIStreamConnection::Unregister(unsigned code)
{
    unsigned char word[4];
    PutU32(word, code);
    return ResultRequest(METHOD_UNREGISTER, word, 4);
}

uint32_t CPHIStreamConnection::Write(const unsigned char* data, unsigned long length,
                                     unsigned long& written)
{
    written = 0;
    uint32_t result;
    CData reply;
    uint32_t r = Request(METHOD_WRITE, data, length, nullptr, 0, &result, &reply, true, true);
    if (r != PHR_SUCCESS)
        return r;
    if (reply.GetLength() != WRITE_REPLY_LENGTH - MIN_PACKET_LENGTH)
        return PHR_COMMUNICATION_ERROR;
    written = GetU32(reply.GetBuffer());
    return result;
}

uint32_t CPHIStreamConnection::Ioctl(unsigned code, CData in, CData& out)
{
    return IoctlRequest(code, in, out, true);
}

uint32_t CPHIStreamConnection::IoctlRequest(unsigned code, const CData& in, CData& out, bool direct)
{
    out = CData();
    unsigned char word[4];
    PutU32(word, code);
    uint32_t result;
    uint32_t r = Request(METHOD_IOCTL, word, 4, in.GetBuffer(), in.GetLength(), &result, &out, true, direct);
    if (r != PHR_SUCCESS)
        return r;
    return result;
}

uint32_t CPHIStreamConnection::Ioctl(unsigned code, CData in)
{
    // The lock requests come this way, with the lock mutex held.
    CData out;
    return IoctlRequest(code, in, out, false);
}

void CPHIStreamConnection::ResetReceiveState()
{
    std::lock_guard<std::mutex> guard(m_readLock);
    m_reader.Reset();
}

void CPHIStreamConnection::FailPendingRequests()
{
    std::map<uint64_t, std::shared_ptr<_RESPONSE_HEADER>> failed;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        failed.swap(m_pending);
    }
    for (auto& entry : failed)
        entry.second->Finish(true, false, 0, CData());
}

bool CPHIStreamConnection::Read(const unsigned char* bytes, size_t count)
{
    while (count > 0) {
        size_t used;
        const CPacketReader::Status status = m_reader.Feed(bytes, count, &used);
        bytes += used;
        count -= used;
        if (status == CPacketReader::kPacket) {
            Dispatch();
        } else if (status != CPacketReader::kMore) {
            LogMsg(0, "-- CPHIStreamConnection::Read packet length %u refused", m_reader.Length());
            return false;
        }
    }
    return true;
}

void CPHIStreamConnection::Dispatch()
{
    const unsigned char* head = m_reader.Head();
    const uint32_t method = GetU32(head + 4);
    const uint64_t tag = GetU64(head + 8);
    const uint32_t word = GetU32(head + HEADER_LENGTH);  // result or event code
    const bool cut = m_reader.Cut();
    CData body = m_reader.TakeBody();
    if (method != METHOD_EVENT) {
        std::shared_ptr<_RESPONSE_HEADER> slot;
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            auto it = m_pending.find(tag);
            if (it == m_pending.end())
                return;  // the request no longer waits
            slot = std::move(it->second);
            m_pending.erase(it);
        }
        slot->Finish(false, cut, word, std::move(body));
        return;
    }
    if (cut)
        return;  // an event that did not fit is dropped
    try {
        Event(word, std::move(body));
    } catch (const std::bad_alloc&) {
        LogMsg(0, "** CPHIStreamConnection::Read event %08x dropped, no memory", word);
    }
}
