/*
 * Holds received bytes in a circular buffer until a reader takes them as blocks of known length or
 * up to a 0x00. Add fills it under the lock and signals; Remove and RemoveToNull look under the
 * lock and sleep outside it until the next Add, a stop or a time-out. Equal read and write
 * positions mean empty, so at most capacity - 1 bytes fit. Methods ending in Locked expect the
 * caller to hold m_lock.
 */
#include "RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace KZResponseParser {

CRingBuffer::CRingBuffer(uint32_t size, uint32_t limit) : m_limit(limit)
{
    const uint32_t capacity = size == 0 ? kDefaultSize : size;
    m_storage.reset(new (std::nothrow) uint8_t[capacity]);
    // If the allocation fails, the capacity stays 0 and the ring counts as empty; the first Add
    // then tries again through its growing branch.
    if (m_storage) {
        memset(m_storage.get(), 0, capacity);
        m_capacity = capacity;
    }
}

CRingBuffer::~CRingBuffer() = default;

uint32_t CRingBuffer::UsedLocked() const
{
    // After a wrap the write position is the smaller one: capacity 4096, read 4000 and write 100
    // give 196.
    return m_write >= m_read ? m_write - m_read : m_write + m_capacity - m_read;
}

uint32_t CRingBuffer::Add(const uint8_t* bytes, uint32_t n)
{
    if (n == 0 || bytes == nullptr)
        return 0;
    CLockGuard<CLock> guard(m_lock);
    // Set even if nothing is kept, so a waiting reader wakes and its time-out restarts.
    m_add.Set(true);
    m_stop.Reset();
    const uint32_t used = m_capacity == 0 ? 0 : UsedLocked();
    const uint32_t room = m_limit > used ? m_limit - used : 0;
    uint32_t accept = std::min(n, room);
    // Strictly less, because a completely full ring would look empty.
    if (accept > 0 && static_cast<uint64_t>(used) + accept < m_capacity) {
        const uint32_t first = std::min(accept, m_capacity - m_write);
        memcpy(m_storage.get() + m_write, bytes, first);
        memcpy(m_storage.get(), bytes + first, accept - first);
        m_write = (m_write + accept) % m_capacity;
    } else if (accept > 0) {
        // With capacity 4096, 4000 bytes used and 200 new ones the ring grows to 8192. The extra
        // byte above the limit is the slot that stays free.
        const uint64_t grown = std::min<uint64_t>(static_cast<uint64_t>(std::max(m_capacity, accept)) * 2,
                                                  static_cast<uint64_t>(m_limit) + 1);
        std::unique_ptr<uint8_t[]> storage(new (std::nothrow) uint8_t[grown]);
        if (storage) {
            // The old bytes must be copied while m_read and m_capacity still describe the old
            // storage; they land unwrapped at the start.
            if (used > 0)
                CopyOutLocked(storage.get(), used);
            memcpy(storage.get() + used, bytes, accept);
            memset(storage.get() + used + accept, 0, grown - used - accept);
            m_storage = std::move(storage);
            m_capacity = static_cast<uint32_t>(grown);
            m_read = 0;
            m_write = used + accept;
        } else {
            // Without memory the old content stays and the whole input counts as dropped.
            accept = 0;
        }
    }
    m_dropped += n - accept;
    if (UsedLocked() > 0 || accept > 0)
        m_data.Set(true);
    return accept;
}

void CRingBuffer::CopyOutLocked(uint8_t* out, uint32_t n) const
{
    const uint32_t first = std::min(n, m_capacity - m_read);
    memcpy(out, m_storage.get() + m_read, first);
    memcpy(out + first, m_storage.get(), n - first);
}

CData CRingBuffer::TakeLocked(uint32_t n)
{
    unsigned char* bytes = nullptr;
    CData taken = CData::Allocate(n, &bytes);
    CopyOutLocked(bytes, n);
    // Must follow the copy, since dropping zeroes the bytes.
    DropLocked(n);
    return taken;
}

void CRingBuffer::DropLocked(uint32_t n)
{
    const uint32_t first = std::min(n, m_capacity - m_read);
    memset(m_storage.get() + m_read, 0, first);
    memset(m_storage.get(), 0, n - first);
    m_read = (m_read + n) % m_capacity;
    if (UsedLocked() == 0)
        m_data.Reset();
}

bool CRingBuffer::WaitForMore(uint32_t timeoutMs)
{
    return CEvent::Wait(timeoutMs, &m_add, &m_stop) == 0;
}

CData CRingBuffer::Remove(uint32_t n, uint32_t timeoutMs)
{
    if (n == 0)
        return CData();
    for (;;) {
        {
            CLockGuard<CLock> guard(m_lock);
            if (m_capacity != 0 && UsedLocked() >= n) {
                CData taken = TakeLocked(n);
                m_add.Reset();
                return taken;
            }
            // Reset under the same lock as the failed look, so an Add that comes later sets the
            // event again and its wake-up is not lost.
            m_add.Reset();
        }
        if (!WaitForMore(timeoutMs))
            return CData();
    }
}

CData CRingBuffer::RemoveToNull(uint32_t timeoutMs, uint32_t limit)
{
    for (;;) {
        {
            CLockGuard<CLock> guard(m_lock);
            const uint32_t used = m_capacity == 0 ? 0 : UsedLocked();
            m_add.Reset();
            for (uint32_t i = 0; i < used && i < limit; ++i) {
                // The scan starts again at the read position after every wake-up, and the 0x00 is
                // taken along.
                if (m_storage[(m_read + i) % m_capacity] == 0)
                    return TakeLocked(i + 1);
            }
            // The bytes stay buffered here, so the caller can tell an overlong response from a
            // time-out by the size.
            if (used >= limit)
                return CData();
        }
        if (!WaitForMore(timeoutMs))
            return CData();
    }
}

bool CRingBuffer::Sniff(uint32_t offset, uint32_t* value, uint32_t count)
{
    CLockGuard<CLock> guard(m_lock);
    const uint32_t used = m_capacity == 0 ? 0 : UsedLocked();
    // The sum is formed in 64 bits so that a large offset cannot wrap. On failure *value is
    // untouched and the add event is reset, ready for the caller to wait on.
    if (static_cast<uint64_t>(used) < static_cast<uint64_t>(offset) + count) {
        m_add.Reset();
        return false;
    }
    uint32_t v = 0;
    for (uint32_t i = 0; i < count && i < 4; ++i)
        v |= static_cast<uint32_t>(m_storage[(m_read + offset + i) % m_capacity]) << (8 * i);
    if (value != nullptr)
        *value = v;
    return true;
}

uint32_t CRingBuffer::Peek(uint8_t* out, uint32_t n)
{
    CLockGuard<CLock> guard(m_lock);
    const uint32_t count = std::min(n, m_capacity == 0 ? 0 : UsedLocked());
    if (count > 0)
        CopyOutLocked(out, count);
    return count;
}

uint32_t CRingBuffer::Discard(uint32_t n)
{
    CLockGuard<CLock> guard(m_lock);
    const uint32_t count = std::min(n, m_capacity == 0 ? 0 : UsedLocked());
    if (count > 0)
        DropLocked(count);
    return count;
}

uint32_t CRingBuffer::GetSize()
{
    CLockGuard<CLock> guard(m_lock);
    return m_capacity == 0 ? 0 : UsedLocked();
}

uint32_t CRingBuffer::UnsafeGetSize() const
{
    // Without the lock the number is exact only while no other thread adds or removes.
    return m_capacity == 0 ? 0 : UsedLocked();
}

uint32_t CRingBuffer::GetCapacity()
{
    CLockGuard<CLock> guard(m_lock);
    return m_capacity;
}

uint64_t CRingBuffer::TakeDropped()
{
    CLockGuard<CLock> guard(m_lock);
    // Read and cleared under one lock, so no drop is missed or counted twice.
    const uint64_t dropped = m_dropped;
    m_dropped = 0;
    return dropped;
}

void CRingBuffer::StopRemove()
{
    // The event stays set until the next Add, so later waits end too; a removal whose bytes are
    // already buffered still succeeds.
    m_stop.Set(true);
}

} // namespace KZResponseParser
