// Reference-counted, immutable byte buffers.
#pragma once

#include <atomic>
#include <cstddef>

// One pointer to a shared block of count, length and bytes; empty means no
// block. Copies share the block; the bytes never change once built. A build
// whose size overflows or whose allocation fails throws std::bad_alloc: a
// failed build is never passed on as an empty buffer. Interface boundaries
// catch it and answer an allocation error.
class CData {
public:
    struct Block {
        std::atomic<size_t> count;
        size_t length;
        unsigned char bytes[1];
    };

    CData() noexcept : m_block(nullptr) {}
    CData(const void* bytes, size_t length);
    CData(const void* bytes1, size_t length1, const void* bytes2, size_t length2);
    CData(const CData& first, const CData& second);
    CData(const CData& first, const void* bytes, size_t length);
    CData(const void* bytes, size_t length, const CData& second);
    CData(const CData& other) noexcept;
    // A buffer of length bytes that the caller fills through *bytes before it
    // hands the buffer on (a receive straight into a buffer, no copy). Throws
    // std::bad_alloc like the other builds; length 0 gives the empty buffer.
    static CData Allocate(size_t length, unsigned char** bytes);
    CData(CData&& other) noexcept : m_block(other.m_block) { other.m_block = nullptr; }
    ~CData();

    CData& operator=(const CData& other) noexcept;
    CData& operator=(CData&& other) noexcept;

    size_t GetLength() const noexcept { return m_block ? m_block->length : 0; }
    const unsigned char* GetBuffer() const noexcept { return m_block ? m_block->bytes : nullptr; }

    // Takes one reference for a holder outside a CData object; released with
    // ClearReference.
    Block* GetReference() const noexcept;
    static void ClearReference(void* block) noexcept;

    // Same length and bytes (two empty buffers are identical).
    bool IsIdentical(const CData& other) const noexcept;
    // Same shared block (both empty counts as the same).
    bool IsSameBlock(const CData& other) const noexcept { return m_block == other.m_block; }

private:
    static Block* Build(const void* bytes1, size_t length1, const void* bytes2, size_t length2);
    static void Release(Block* block) noexcept;

    Block* m_block;
};
