// The receive ring: growth, wrap-around, removal by count and to a
// terminator, looking ahead, stopping a waiting reader, and its limit.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LayerHarness.h"
#include "RingBuffer.h"

using KZResponseParser::CRingBuffer;
using layertest::Str;

namespace {

void Add(CRingBuffer& r, const std::string& s)
{
    r.Add(reinterpret_cast<const uint8_t*>(s.data()), static_cast<uint32_t>(s.size()));
}

using Clock = std::chrono::steady_clock;
long MsSince(Clock::time_point t)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

} // namespace

TEST(RingBuffer, GrowsOnlyWhenTheAdditionWouldFillIt)
{
    EXPECT_EQ(CRingBuffer(0).GetCapacity(), 4096u);
    CRingBuffer grows(16), stays(16);
    Add(grows, "0123456789");
    Add(stays, "0123456789");
    Add(grows, "ABCDEF");
    Add(stays, "ABCDE");
    EXPECT_EQ(grows.GetCapacity(), 32u);
    EXPECT_EQ(stays.GetCapacity(), 16u);
    EXPECT_EQ(Str(grows.Remove(16, 0)), "0123456789ABCDEF");
    EXPECT_EQ(Str(stays.Remove(15, 0)), "0123456789ABCDE");
}

TEST(RingBuffer, BytesAcrossTheEndComeOutInOrder)
{
    CRingBuffer r(16);
    Add(r, "0123456789AB");
    EXPECT_EQ(Str(r.Remove(10, 0)), "0123456789");
    Add(r, "CDEFGHIJ");  // wraps
    EXPECT_EQ(r.GetCapacity(), 16u);
    uint32_t v = 0;
    ASSERT_TRUE(r.Sniff(4, &v, 4));
    EXPECT_EQ(v, 0x48474645u);  // E F G H, read across the end
    Add(r, "KLMNOP");  // grows while wrapped
    EXPECT_EQ(Str(r.Remove(16, 0)), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(r.GetSize(), 0u);
    EXPECT_FALSE(r.GetDataEvent()->IsSet(0));
}

TEST(RingBuffer, RemoveToNullWaitsForTheTerminator)
{
    CRingBuffer r;
    Add(r, "AB");
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Add(r, std::string("C\0D", 3));
    });
    const auto start = Clock::now();
    const CData got = r.RemoveToNull(2000);
    writer.join();
    EXPECT_EQ(Str(got), std::string("ABC\0", 4));
    EXPECT_GE(MsSince(start), 40);
    EXPECT_EQ(Str(r.Remove(1, 0)), "D");
    // Without a terminator in the first bytes and the limit reached: at once.
    Add(r, "xyz");
    EXPECT_EQ(r.RemoveToNull(5000, 3).GetLength(), 0u);
    EXPECT_EQ(r.GetSize(), 3u);
}

TEST(RingBuffer, SniffLooksWithoutRemoving)
{
    CRingBuffer r;
    Add(r, "\x01\x02\x03\x04\x05");
    uint32_t v = 0;
    ASSERT_TRUE(r.Sniff(2, &v, 3));
    EXPECT_EQ(v, 0x00050403u);
    EXPECT_EQ(r.GetSize(), 5u);
    CRingBuffer four;
    Add(four, "\x01\x02\x03\x04");
    EXPECT_FALSE(four.Sniff(2, &v, 3));
}

TEST(RingBuffer, StopReleasesAWaitingReaderAndKeepsTheBytes)
{
    CRingBuffer r;
    Add(r, "abc");
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        r.StopRemove();
    });
    const auto start = Clock::now();
    EXPECT_EQ(r.Remove(10, 1000).GetLength(), 0u);
    stopper.join();
    EXPECT_LT(MsSince(start), 900);
    EXPECT_EQ(r.GetSize(), 3u);
    // Later waits end at once until the next addition.
    EXPECT_EQ(r.Remove(10, 1000).GetLength(), 0u);
    EXPECT_LT(MsSince(start), 900);
}

TEST(RingBuffer, EveryAdditionRestartsTheTimeOut)
{
    // Five additions 250 ms apart take longer than one time-out of 1000 ms,
    // each gap well within it even on a loaded machine.
    CRingBuffer r;
    std::thread writer([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            Add(r, "x");
        }
    });
    EXPECT_EQ(Str(r.Remove(5, 1000)), "xxxxx");
    writer.join();
}

TEST(RingBuffer, HoldsNoMoreThanItsLimit)
{
    CRingBuffer r(16, 100);
    const std::string block(64, 'a');
    EXPECT_EQ(r.Add(reinterpret_cast<const uint8_t*>(block.data()), 64), 64u);
    EXPECT_EQ(r.Add(reinterpret_cast<const uint8_t*>(block.data()), 64), 36u);
    EXPECT_EQ(r.GetSize(), 100u);
    EXPECT_LE(r.GetCapacity(), 101u);
    EXPECT_EQ(r.TakeDropped(), 28u);
    EXPECT_EQ(r.TakeDropped(), 0u);
    EXPECT_EQ(r.Discard(60), 60u);
    EXPECT_EQ(r.Add(reinterpret_cast<const uint8_t*>(block.data()), 10), 10u);
    EXPECT_EQ(r.GetSize(), 50u);
}
