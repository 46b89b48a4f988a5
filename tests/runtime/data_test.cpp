// Reference-counted buffers: which constructor shares and which copies,
// assignment, outside references, sharing across threads, size failures.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "Data.h"

// A failed allocation must reach the code as a failure, not end the program:
// the sanitizers' allocators end it by default.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options()
{
    // The runtime calls this hook as it starts and reads its flags from the string. With the first
    // flag a huge request comes back as null, which the oversize test below needs.
    return "allocator_may_return_null=1:detect_odr_violation=0";
}
#endif
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options()
{
    return "allocator_may_return_null=1:die_after_fork=0";
}
#endif

namespace {

std::string Bytes(const CData& d)
{
    return d.GetLength() ? std::string(reinterpret_cast<const char*>(d.GetBuffer()), d.GetLength()) : "";
}

// Holders of d's block (0 when empty).
size_t Count(const CData& d)
{
    CData::Block* block = d.GetReference();
    if (block == nullptr)
        return 0;
    // GetReference has added a holder of its own, which is taken off again: a sole holder shows 2
    // here and gives 1. The reference must go back afterwards, or the block would never be freed.
    const size_t count = block->count.load() - 1;
    CData::ClearReference(block);
    return count;
}

TEST(Data, ConstructorsShareOrCopyAsTheTableSays)
{
    const CData a("abc", 3);
    const CData b("de", 2);
    const CData empty;
    const unsigned char xy[] = {'x', 'y'};
    enum Shares { None, A, B };
    struct Case {
        const char* name;
        std::function<CData()> build;
        const char* bytes;
        Shares shares;
    };
    // A joined result shares a block only when one side is a buffer with content and the other
    // adds nothing. A null pointer adds nothing whatever its length, and neither does length 0.
    // Two sides with content need a new block, and raw bytes are copied even when they stand
    // alone.
    const Case cases[] = {
        {"empty", [] { return CData(); }, "", None},
        {"bytes, length 0", [&] { return CData(xy, 0); }, "", None},
        {"null bytes, length 5", [] { return CData(nullptr, 5); }, "", None},
        {"bytes", [&] { return CData(xy, 2); }, "xy", None},
        {"raw + raw", [&] { return CData("abc", 3, "de", 2); }, "abcde", None},
        {"empty raw + raw", [&] { return CData(xy, 0, "de", 2); }, "de", None},
        {"raw + null raw", [&] { return CData("abc", 3, nullptr, 2); }, "abc", None},
        {"empty raw + empty raw", [&] { return CData(nullptr, 3, xy, 0); }, "", None},
        {"a + b", [&] { return CData(a, b); }, "abcde", None},
        {"a + empty", [&] { return CData(a, empty); }, "abc", A},
        {"empty + b", [&] { return CData(empty, b); }, "de", B},
        {"empty + empty", [&] { return CData(empty, empty); }, "", None},
        {"a + raw", [&] { return CData(a, xy, 2); }, "abcxy", None},
        {"a + empty raw", [&] { return CData(a, xy, 0); }, "abc", A},
        {"a + null raw", [&] { return CData(a, nullptr, 2); }, "abc", A},
        {"empty + raw", [&] { return CData(empty, xy, 2); }, "xy", None},
        {"raw + b", [&] { return CData(xy, 2, b); }, "xyde", None},
        {"empty raw + b", [&] { return CData(xy, 0, b); }, "de", B},
        {"null raw + b", [&] { return CData(nullptr, 2, b); }, "de", B},
        {"raw + empty", [&] { return CData(xy, 2, empty); }, "xy", None},
        {"copy of a", [&] { return CData(a); }, "abc", A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // d lives only in this inner scope, so the counts taken after it show that its
            // destructor gave its share back.
            const CData d = c.build();
            EXPECT_EQ(Bytes(d), c.bytes);
            EXPECT_EQ(d.GetLength(), std::string(c.bytes).size());
            // An empty buffer has no block at all.
            EXPECT_EQ(d.GetBuffer() == nullptr, d.GetLength() == 0);
            EXPECT_EQ(d.IsSameBlock(a), c.shares == A);
            EXPECT_EQ(d.IsSameBlock(b), c.shares == B);
            EXPECT_EQ(Count(a), c.shares == A ? 2u : 1u);
            EXPECT_EQ(Count(b), c.shares == B ? 2u : 1u);
            if (d.GetLength() && c.shares == None) {
                EXPECT_EQ(Count(d), 1u);
            }
        }
        EXPECT_EQ(Count(a), 1u);
        EXPECT_EQ(Count(b), 1u);
    }
}

TEST(Data, AssignmentTakesTheNewBlockAndReleasesTheOld)
{
    CData a("x", 1);
    CData& alias = a;
    // Releasing the old block before taking the new one would free the content here, as a is its
    // only holder.
    a = alias;  // sole holder assigned to itself keeps its content
    EXPECT_EQ(Bytes(a), "x");
    EXPECT_EQ(Count(a), 1u);
    a = std::move(alias);
    EXPECT_EQ(Bytes(a), "x");

    CData b = a;
    EXPECT_EQ(Count(a), 2u);
    // a leaves the shared block, whose count falls from 2 to 1, and b still reads the old content.
    a = CData("y", 1);
    EXPECT_EQ(Bytes(a), "y");
    EXPECT_EQ(Bytes(b), "x");
    EXPECT_EQ(Count(b), 1u);

    b = CData();
    EXPECT_EQ(b.GetLength(), 0u);
    EXPECT_EQ(b.GetBuffer(), nullptr);

    // The count of 1 below shows that the moved-from a holds no share of the block any more.
    CData moved = std::move(a);
    EXPECT_EQ(Bytes(moved), "y");
    EXPECT_EQ(Count(moved), 1u);
}

TEST(Data, OutsideReferenceKeepsTheBlockAfterItsLastHolder)
{
    // An empty buffer has no block to refer to, and giving back null is accepted, so a caller
    // needs no test of its own.
    EXPECT_EQ(CData().GetReference(), nullptr);
    CData::ClearReference(nullptr);

    CData::Block* block;
    {
        CData d("held", 4);
        // Adds a holder by hand: d and this pointer make 2. d's destructor takes one off, which
        // leaves 1 for the ClearReference at the end.
        block = d.GetReference();
        EXPECT_EQ(Count(d), 2u);
    }
    // The block lives on for the outside holder (the sanitizer build reports
    // a read of freed memory, and a block never freed, at exit).
    ASSERT_EQ(block->length, 4u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->bytes), 4), "held");
    EXPECT_EQ(block->count.load(), 1u);
    CData::ClearReference(block);
}

TEST(Data, IsIdenticalComparesContent)
{
    const unsigned char p[] = {1, 2, 3};
    const unsigned char q[] = {1, 2, 4};
    const CData a(p, 3);
    struct Case {
        const char* name;
        CData left, right;
        bool identical;
    };
    // Content and length decide, not the block. The prefix case agrees in its first bytes, 1 and
    // 2, and must differ by length alone.
    const Case cases[] = {
        {"two empty", CData(), CData(p, 0), true},
        {"same block", a, a, true},
        {"equal bytes, two blocks", a, CData(p, 3), true},
        {"different last byte", a, CData(q, 3), false},
        {"prefix", a, CData(p, 2), false},
        {"empty and not", CData(), a, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.left.IsIdentical(c.right), c.identical);
        EXPECT_EQ(c.right.IsIdentical(c.left), c.identical);
    }
}

TEST(Data, SharedBlockSurvivesCopiesAcrossEightThreads)
{
    std::string content(1000, '\0');
    // The bytes vary along the buffer. The last, at 999, is 6993 mod 256, or 81, and is the one
    // the threads compare.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7);
    const CData shared(content.data(), content.size());
    const CData empty;

    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < kThreads; ++t) {
        // The threads only read the bytes, so what they contend for is the holder count, through
        // copy, assignment, the joining constructor and destruction. The last round ends on a
        // clear, as 20000 is 1250 times 16.
        threads.emplace_back([&] {
            CData mine;
            std::vector<CData> held;
            for (int i = 0; i < kRounds; ++i) {
                CData copy(shared);           // copy
                mine = copy;                  // assign
                CData joined(copy, empty);    // shares, no new block
                held.push_back(joined);
                if (held.size() == 16)
                    held.clear();             // destroy
                if (!joined.IsSameBlock(shared) || mine.GetBuffer()[999] != shared.GetBuffer()[999])
                    ++mismatches;
            }
        });
    }
    // The joins come first, so the count read below is final: a lost release would leave it above
    // 1.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(Count(shared), 1u);
    EXPECT_EQ(Bytes(shared), content);
}

// A buffer filled in place holds what was written into it and is shared like
// any other; length 0 is the empty buffer.
TEST(Data, AllocatedBufferIsFilledInPlaceThenShared)
{
    unsigned char* bytes = nullptr;
    CData filled = CData::Allocate(3, &bytes);
    ASSERT_NE(bytes, nullptr);
    // The bytes are written while filled is the sole holder; the copy made afterwards shares the
    // block and sees them.
    std::memcpy(bytes, "xyz", 3);
    const CData copy = filled;
    EXPECT_EQ(Bytes(copy), Bytes(CData("xyz", 3)));
    EXPECT_EQ(Count(filled), 2u);

    // Starts from a non-null value, so the null found below can only come from Allocate.
    bytes = reinterpret_cast<unsigned char*>(&filled);
    const CData empty = CData::Allocate(0, &bytes);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(empty.GetLength(), 0u);
    EXPECT_EQ(empty.GetBuffer(), nullptr);
}

TEST(Data, OversizedBuildIsAFailureNotAnEmptyBuffer)
{
    // Only one byte exists behind p, whatever length is claimed, so the failure has to come before
    // the bytes are copied.
    const unsigned char p[] = {1};
    const CData one(p, 1);
    // Half the range of size_t, 2^63 where it has 64 bits. half + half wraps to 0, which would
    // pass for an empty buffer; alone it does not wrap and is left for the allocator to refuse.
    const size_t half = SIZE_MAX / 2 + 1;
    struct Case {
        const char* name;
        std::function<CData()> build;
    };
    const Case cases[] = {
        {"length beyond any block", [&] { return CData(p, SIZE_MAX); }},
        {"two pieces overflow", [&] { return CData(p, half, p, half); }},
        {"buffer + piece overflows", [&] { return CData(one, p, SIZE_MAX); }},
        {"piece + buffer overflows", [&] { return CData(p, SIZE_MAX, one); }},
        {"allocation refused", [&] { return CData(p, half); }},
        {"allocated length beyond any block", [&] {
             unsigned char* bytes = nullptr;
             return CData::Allocate(SIZE_MAX, &bytes);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(c.build(), std::bad_alloc);
    }
    // A failed build must not keep a share of its operand.
    EXPECT_EQ(Count(one), 1u);
}

} // namespace
