/*
 * Builds, shares and frees the heap blocks behind CData. Constructors and Allocate get a block
 * with a count of one from NewBlock, mostly through Build, or share an existing block through
 * assignment. Copies raise the count through GetReference and Release lowers it; the holder that
 * takes it from one to zero frees the block. An empty buffer is a null m_block, so no block of
 * length zero is made.
 */
#include "Data.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A block of length bytes (not 0) with one reference; the bytes are not set.
CData::Block* NewBlock(size_t length)
{
    // Checked by subtraction, because adding the header size to a huge length would wrap and give
    // a block far too small.
    if (length > SIZE_MAX - offsetof(CData::Block, bytes))
        throw std::bad_alloc();
    void* memory = std::malloc(offsetof(CData::Block, bytes) + length);
    if (memory == nullptr)
        throw std::bad_alloc();
    CData::Block* block = static_cast<CData::Block*>(memory);
    // malloc gives raw memory, so the atomic count is constructed in place before anyone uses it.
    new (&block->count) std::atomic<size_t>(1);
    block->length = length;
    return block;
}

} // namespace

CData::Block* CData::Build(const void* bytes1, size_t length1, const void* bytes2, size_t length2)
{
    if (bytes1 == nullptr)
        length1 = 0;
    if (bytes2 == nullptr)
        length2 = 0;
    if (length1 > SIZE_MAX - length2)
        throw std::bad_alloc();
    const size_t length = length1 + length2;
    if (length == 0)
        return nullptr;
    Block* block = NewBlock(length);
    if (length1)
        std::memcpy(block->bytes, bytes1, length1);
    if (length2)
        std::memcpy(block->bytes + length1, bytes2, length2);
    return block;
}

void CData::Release(Block* block) noexcept
{
    // fetch_sub returns the count before the drop, so 1 marks the last holder. The acquire-release
    // order puts the other holders' accesses before the free.
    if (block != nullptr && block->count.fetch_sub(1, std::memory_order_acq_rel) == 1)
        std::free(block);
}

CData::CData(const void* bytes, size_t length) : m_block(Build(bytes, length, nullptr, 0)) {}

CData::CData(const void* bytes1, size_t length1, const void* bytes2, size_t length2)
    : m_block(Build(bytes1, length1, bytes2, length2))
{
}

CData::CData(const CData& first, const CData& second) : m_block(nullptr)
{
    // When one side is empty the other side's block is shared, not copied. m_block must already be
    // null here, because the assignment releases its old value.
    if (second.m_block == nullptr)
        *this = first;
    else if (first.m_block == nullptr)
        *this = second;
    else
        m_block = Build(first.GetBuffer(), first.GetLength(), second.GetBuffer(), second.GetLength());
}

CData::CData(const CData& first, const void* bytes, size_t length) : m_block(nullptr)
{
    if (bytes == nullptr || length == 0)
        *this = first;
    else
        m_block = Build(first.GetBuffer(), first.GetLength(), bytes, length);
}

CData::CData(const void* bytes, size_t length, const CData& second) : m_block(nullptr)
{
    if (bytes == nullptr || length == 0)
        *this = second;
    else
        m_block = Build(bytes, length, second.GetBuffer(), second.GetLength());
}

CData::CData(const CData& other) noexcept : m_block(other.GetReference()) {}

CData CData::Allocate(size_t length, unsigned char** bytes)
{
    CData data;
    if (length != 0)
        data.m_block = NewBlock(length);
    *bytes = data.m_block != nullptr ? data.m_block->bytes : nullptr;
    return data;
}

CData::~CData()
{
    Release(m_block);
    m_block = nullptr;
}

CData& CData::operator=(const CData& other) noexcept
{
    // The new reference is taken before the old one is released, so self-assignment moves a count
    // of 1 to 2 and back, not to 0.
    Block* block = other.GetReference();
    Release(m_block);
    m_block = block;
    return *this;
}

CData& CData::operator=(CData&& other) noexcept
{
    if (this != &other) {
        Release(m_block);
        m_block = other.m_block;
        other.m_block = nullptr;
    }
    return *this;
}

CData::Block* CData::GetReference() const noexcept
{
    if (m_block != nullptr)
        m_block->count.fetch_add(1, std::memory_order_relaxed);
    return m_block;
}

void CData::ClearReference(void* block) noexcept
{
    Release(static_cast<Block*>(block));
}

bool CData::IsIdentical(const CData& other) const noexcept
{
    const size_t length = GetLength();
    if (length != other.GetLength())
        return false;
    return length == 0 || m_block == other.m_block ||
           std::memcmp(GetBuffer(), other.GetBuffer(), length) == 0;
}
