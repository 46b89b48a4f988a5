#include "PHIStreamConnection.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHWire.h"

using namespace PHWire;

namespace {

constexpr size_t kInitialCapacity = 1024;
// A request reads its own reply for at most this long; a slower reply comes
// through the reader thread.
constexpr uint32_t kDirectReadMs = 20;

} // namespace

bool _RESPONSE_HEADER::Finish(bool linkLost, bool replyCut, CData packet)
{
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (done)
            return false;
        done = true;
        failed = linkLost;
        cut = replyCut;
        reply = std::move(packet);
    }
    filled.notify_one();
    return true;
}

bool _RESPONSE_HEADER::IsDone()
{
    std::lock_guard<std::mutex> guard(mutex);
    return done;
}

CPHIStreamConnection::CPHIStreamConnection() = default;

CPHIStreamConnection::~CPHIStreamConnection()
{
    std::free(m_buffer);
}

bool CPHIStreamConnection::ReceiveDirect(int)
{
    return false;
}

void CPHIStreamConnection::WaitForReply(_RESPONSE_HEADER& slot, bool direct)
{
    if (direct && m_readLock.try_lock()) {
        const uint32_t start = FUNCTIONS::GetTickCount();
        for (;;) {
            const uint32_t spent = FUNCTIONS::TicksSince(start);
            if (slot.IsDone() || spent >= kDirectReadMs ||
                !ReceiveDirect(static_cast<int>(kDirectReadMs - spent)))
                break;
        }
        m_readLock.unlock();
    }
    // The reader fills the slot; the reader's way out fails every slot still
    // waiting, so this wait always ends with the link.
    std::unique_lock<std::mutex> guard(slot.mutex);
    slot.filled.wait(guard, [&] { return slot.done; });
}

uint32_t CPHIStreamConnection::Request(uint32_t method, const void* head, size_t headLength,
                                       const void* body, size_t bodyLength, CData* reply,
                                       bool wait, bool direct)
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
    bool written;
    {
        std::lock_guard<std::mutex> guard(m_writeLock);
        written = Write(pieces, 3);
    }
    if (!written) {
        if (wait) {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            m_pending.erase(tag);
        }
        return PHR_COMMUNICATION_ERROR;
    }
    if (!wait)
        return PHR_SUCCESS;
    WaitForReply(*slot, direct);
    if (slot->failed)
        return PHR_COMMUNICATION_ERROR;
    if (slot->cut)
        return PHR_INSUFFICIENT_RESOURCES;
    *reply = slot->reply;
    return PHR_SUCCESS;
}

uint32_t CPHIStreamConnection::ResultRequest(uint32_t method, const void* argument,
                                             size_t length)
{
    CData reply;
    uint32_t r = Request(method, argument, length, nullptr, 0, &reply);
    if (r != PHR_SUCCESS)
        return r;
    if (reply.GetLength() != MIN_PACKET_LENGTH)
        return PHR_COMMUNICATION_ERROR;
    return GetU32(reply.GetBuffer() + HEADER_LENGTH);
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
    return Request(METHOD_CLOSE, nullptr, 0, nullptr, 0, nullptr, false);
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
    CData reply;
    uint32_t r = Request(METHOD_WRITE, data, length, nullptr, 0, &reply, true, true);
    if (r != PHR_SUCCESS)
        return r;
    if (reply.GetLength() != WRITE_REPLY_LENGTH)
        return PHR_COMMUNICATION_ERROR;
    written = GetU32(reply.GetBuffer() + MIN_PACKET_LENGTH);
    return GetU32(reply.GetBuffer() + HEADER_LENGTH);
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
    CData reply;
    uint32_t r = Request(METHOD_IOCTL, word, 4, in.GetBuffer(), in.GetLength(), &reply, true, direct);
    if (r != PHR_SUCCESS)
        return r;
    if (reply.GetLength() < MIN_PACKET_LENGTH)
        return PHR_COMMUNICATION_ERROR;
    out = CData(reply.GetBuffer() + MIN_PACKET_LENGTH, reply.GetLength() - MIN_PACKET_LENGTH);
    return GetU32(reply.GetBuffer() + HEADER_LENGTH);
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
    m_received = 0;
    m_length = 0;
    m_cut = false;
}

void CPHIStreamConnection::FailPendingRequests()
{
    std::map<uint64_t, std::shared_ptr<_RESPONSE_HEADER>> failed;
    {
        std::lock_guard<std::mutex> guard(m_pendingLock);
        failed.swap(m_pending);
    }
    for (auto& entry : failed)
        entry.second->Finish(true, false, CData());
}

bool CPHIStreamConnection::Read(const unsigned char* bytes, size_t count)
{
    if (m_buffer == nullptr) {
        m_buffer = static_cast<unsigned char*>(std::malloc(kInitialCapacity));
        if (m_buffer == nullptr) {
            LogMsg(0, "Unable to reallocate read buffer");
            return false;
        }
        m_capacity = kInitialCapacity;
    }
    while (count > 0) {
        if (m_received < 4) {
            const size_t n = std::min(count, 4 - m_received);
            std::memcpy(m_buffer + m_received, bytes, n);
            m_received += n;
            bytes += n;
            count -= n;
            if (m_received < 4)
                break;
            m_length = GetU32(m_buffer);
            if (m_length == 0) {  // keep-alive
                m_received = 0;
                continue;
            }
            if (m_length < MIN_PACKET_LENGTH || m_length > MAX_PACKET_LENGTH) {
                LogMsg(0, "-- CPHIStreamConnection::Read packet length %u refused", static_cast<unsigned>(m_length));
                return false;
            }
            m_cut = false;
            if (m_length > m_capacity) {
                const size_t grown = std::min(2 * m_length, MAX_PACKET_LENGTH);
                void* area = std::realloc(m_buffer, grown);
                if (area == nullptr) {
                    LogMsg(0, "Unable to reallocate read buffer");
                    m_cut = true;
                } else {
                    m_buffer = static_cast<unsigned char*>(area);
                    m_capacity = grown;
                }
            }
            continue;
        }
        const size_t n = std::min(count, m_length - m_received);
        if (m_received < m_capacity)
            std::memcpy(m_buffer + m_received, bytes, std::min(n, m_capacity - m_received));
        m_received += n;
        bytes += n;
        count -= n;
        if (m_received == m_length) {
            Dispatch();
            m_received = 0;
        }
    }
    return true;
}

void CPHIStreamConnection::Dispatch()
{
    const uint32_t method = GetU32(m_buffer + 4);
    if (method != METHOD_EVENT) {
        std::shared_ptr<_RESPONSE_HEADER> slot;
        {
            std::lock_guard<std::mutex> guard(m_pendingLock);
            auto it = m_pending.find(GetU64(m_buffer + 8));
            if (it == m_pending.end())
                return;  // the request no longer waits
            slot = std::move(it->second);
            m_pending.erase(it);
        }
        CData packet;
        try {
            if (!m_cut)
                packet = CData(m_buffer, m_length);
        } catch (const std::bad_alloc&) {
            m_cut = true;
        }
        slot->Finish(false, m_cut, std::move(packet));
        return;
    }
    if (m_cut)
        return;  // an event that did not fit is dropped
    try {
        Event(GetU32(m_buffer + HEADER_LENGTH),
              CData(m_buffer + MIN_PACKET_LENGTH, m_length - MIN_PACKET_LENGTH));
    } catch (const std::bad_alloc&) {
        LogMsg(0, "** CPHIStreamConnection::Read event %08x dropped, no memory",
               GetU32(m_buffer + HEADER_LENGTH));
    }
}
