// A growing byte ring between the thread that receives a device's bytes and
// the thread that takes whole responses out of it.
//
// The ring grows instead of overwriting, up to a limit: bytes that would take
// it beyond the limit are dropped (and counted), so that a device that
// streams without pause cannot exhaust memory. Removed bytes are zeroed, so a
// scan for a 0x00 terminator never finds a stale byte.
//
// Three events let the reader wait: the add event (automatic reset, set by
// every Add), the stop event (manual reset, set by StopRemove, cleared by
// Add) and the data event (manual reset, set while bytes are buffered).
#pragma once

#include <cstdint>
#include <memory>

#include "Data.h"
#include "Event.h"
#include "Lock.h"

namespace KZResponseParser {

class CRingBuffer {
public:
    static constexpr uint32_t kDefaultSize = 4096;
    static constexpr uint32_t kDefaultLimit = 8u << 20;

    // size 0 means 4096; limit: the most bytes the ring ever holds.
    explicit CRingBuffer(uint32_t size = 0, uint32_t limit = kDefaultLimit);
    ~CRingBuffer();
    CRingBuffer(const CRingBuffer&) = delete;
    CRingBuffer& operator=(const CRingBuffer&) = delete;

    // Appends; the number of bytes kept (fewer than n when the limit was
    // reached or memory ran out).
    uint32_t Add(const uint8_t* bytes, uint32_t n);
    // Exactly n bytes, or empty after timeoutMs without enough (restarted by
    // every Add) or at a stop.
    CData Remove(uint32_t n, uint32_t timeoutMs);
    // The bytes up to and including the first 0x00, waiting as Remove. With
    // a limit: when at least limit bytes are buffered and none of the first
    // limit bytes is 0x00, empty at once.
    CData RemoveToNull(uint32_t timeoutMs, uint32_t limit = 0xFFFFFFFFu);
    // Bytes offset.. offset+count-1 (count <= 4) combined little-endian,
    // without removing them; false when not all are buffered.
    bool Sniff(uint32_t offset, uint32_t* value, uint32_t count);
    // Copies up to n bytes from the read position without removing them;
    // the number copied.
    uint32_t Peek(uint8_t* out, uint32_t n);
    // Drops up to n bytes; the number dropped.
    uint32_t Discard(uint32_t n);

    uint32_t GetSize();
    uint32_t UnsafeGetSize() const;
    uint32_t GetCapacity();
    // Bytes dropped at the limit since the last call.
    uint64_t TakeDropped();

    void StopRemove();
    CEvent* GetAddEvent() { return &m_add; }
    CEvent* GetStopEvent() { return &m_stop; }
    CEvent* GetDataEvent() { return &m_data; }

private:
    uint32_t UsedLocked() const;
    // Copies n bytes from the read position (n <= used) to out.
    void CopyOutLocked(uint8_t* out, uint32_t n) const;
    CData TakeLocked(uint32_t n);
    // Zeroes and drops n bytes (n <= used).
    void DropLocked(uint32_t n);
    // Waits for an Add after a failed look; false at a stop or time-out.
    bool WaitForMore(uint32_t timeoutMs);

    CLock m_lock;
    CEvent m_add{false, false};
    CEvent m_stop{true, false};
    CEvent m_data{true, false};
    std::unique_ptr<uint8_t[]> m_storage;
    uint32_t m_capacity = 0;
    uint32_t m_read = 0;
    uint32_t m_write = 0;
    uint32_t m_limit;
    uint64_t m_dropped = 0;
};

} // namespace KZResponseParser
