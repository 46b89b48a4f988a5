// Reassembly of request-protocol packets, as both ends of a link use it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PHWire.h"
#include "PacketReader.h"

namespace {

using namespace PHWire;

// The daemon's rule: requests of a few methods carry a word after the header.
uint32_t RequestHead(uint32_t method)
{
    return method == METHOD_IOCTL ? MIN_PACKET_LENGTH : HEADER_LENGTH;
}

std::string Packet(uint32_t method, uint64_t tag, const std::string& rest)
{
    std::string bytes(HEADER_LENGTH, '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(&bytes[0]);
    PutU32(p, static_cast<uint32_t>(HEADER_LENGTH + rest.size()));
    PutU32(p + 4, method);
    PutU64(p + 8, tag);
    return bytes + rest;
}

struct Got {
    std::string head;
    std::string body;
    bool cut;
};

// Feeds the stream in pieces of the given size; the packets completed, and
// the last status.
CPacketReader::Status FeedAll(CPacketReader& reader, const std::string& stream, size_t piece,
                              std::vector<Got>* got)
{
    CPacketReader::Status status = CPacketReader::kMore;
    for (size_t at = 0; at < stream.size();) {
        const size_t count = std::min(piece, stream.size() - at);
        size_t used;
        status = reader.Feed(reinterpret_cast<const unsigned char*>(stream.data()) + at, count, &used);
        at += used;
        if (status == CPacketReader::kPacket) {
            const CData body = reader.TakeBody();
            got->push_back(Got{std::string(reinterpret_cast<const char*>(reader.Head()), reader.HeadLength()),
                               std::string(reinterpret_cast<const char*>(body.GetBuffer()), body.GetLength()),
                               reader.Cut()});
        } else if (status != CPacketReader::kMore) {
            return status;
        }
    }
    return status;
}

size_t g_reserved = 0;
size_t g_limit = 0;
bool Reserve(size_t count)
{
    if (g_reserved + count > g_limit)
        return false;
    g_reserved += count;
    return true;
}
void Release(size_t count)
{
    g_reserved -= count;
}

} // namespace

// Packets arrive whole whatever the pieces the stream comes in, keep-alives
// between them vanish, and a body larger than the first buffer grows.
TEST(PacketReader, PacketsSurviveAnySplitOfTheStream)
{
    const std::string big(200000, 'b');
    const std::string keepAlive(4, '\0');
    const std::string stream = Packet(METHOD_IOCTL, 1, std::string("\x10\x00\x00\x40", 4) + "in") + keepAlive +
                               Packet(METHOD_CLOSE, 2, "") + Packet(METHOD_WRITE, 3, big) + keepAlive;
    for (size_t piece : {size_t(1), size_t(3), size_t(17), size_t(4096), stream.size()}) {
        SCOPED_TRACE(piece);
        CPacketReader reader(CPacketReader::Rules{&RequestHead, false, nullptr, nullptr});
        std::vector<Got> got;
        EXPECT_EQ(FeedAll(reader, stream, piece, &got), CPacketReader::kMore);
        EXPECT_FALSE(reader.InPacket());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].head.size(), MIN_PACKET_LENGTH);
        EXPECT_EQ(got[0].body, "in");
        EXPECT_EQ(got[1].head, Packet(METHOD_CLOSE, 2, ""));
        EXPECT_EQ(got[1].body, "");
        EXPECT_EQ(got[2].head.size(), HEADER_LENGTH);
        EXPECT_TRUE(got[2].body == big);
        for (const Got& g : got)
            EXPECT_FALSE(g.cut);
    }
}

// A length shorter than the method's head, or longer than any packet may
// be, breaks the protocol.
TEST(PacketReader, ImpossibleLengthsAreRefused)
{
    const struct {
        uint32_t length;
        uint32_t method;
    } cases[] = {
        {4, METHOD_CLOSE},
        {HEADER_LENGTH - 1, METHOD_CLOSE},
        {HEADER_LENGTH, METHOD_IOCTL},
        {static_cast<uint32_t>(MAX_PACKET_LENGTH + 1), METHOD_WRITE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        CPacketReader reader(CPacketReader::Rules{&RequestHead, false, nullptr, nullptr});
        std::string stream = Packet(c.method, 9, std::string(8, 'x'));
        PutU32(reinterpret_cast<unsigned char*>(&stream[0]), c.length);
        std::vector<Got> got;
        EXPECT_EQ(FeedAll(reader, stream, 1, &got), CPacketReader::kRefused);
        EXPECT_TRUE(got.empty());
    }
}

// Bodies count against a reservation as they grow: without room the reader
// either refuses or, told to skip, completes the packet cut. Every byte
// reserved is given back, by the taker or the reader.
TEST(PacketReader, BodiesWithoutRoomAreRefusedOrSkipped)
{
    const std::string stream = Packet(METHOD_WRITE, 1, std::string(150000, 'w')) + Packet(METHOD_WRITE, 2, "ok");
    g_limit = 100000;
    {
        CPacketReader strict(CPacketReader::Rules{&RequestHead, false, &Reserve, &Release});
        std::vector<Got> got;
        EXPECT_EQ(FeedAll(strict, stream, 5000, &got), CPacketReader::kNoRoom);
        EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(g_reserved, 0u);
    {
        CPacketReader skipping(CPacketReader::Rules{&RequestHead, true, &Reserve, &Release});
        std::vector<Got> got;
        EXPECT_EQ(FeedAll(skipping, stream, 5000, &got), CPacketReader::kPacket);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_TRUE(got[0].cut);
        EXPECT_EQ(got[0].body, "");
        EXPECT_FALSE(got[1].cut);
        EXPECT_EQ(got[1].body, "ok");
        // A body taken with its reservation is the taker's to give back.
        const std::string more = Packet(METHOD_WRITE, 3, "held");
        size_t used;
        ASSERT_EQ(skipping.Feed(reinterpret_cast<const unsigned char*>(more.data()), more.size(), &used),
                  CPacketReader::kPacket);
        size_t held = 0;
        const CData body = skipping.TakeBody(&held);
        EXPECT_EQ(held, 4u);
        Release(held);
        // A packet cut off part way is dropped with what it reserved.
        const std::string partial = Packet(METHOD_WRITE, 4, std::string(1000, 'p')).substr(0, 500);
        EXPECT_EQ(skipping.Feed(reinterpret_cast<const unsigned char*>(partial.data()), partial.size(), &used),
                  CPacketReader::kMore);
        EXPECT_TRUE(skipping.InPacket());
        EXPECT_NE(g_reserved, 0u);
        skipping.Reset();
        EXPECT_FALSE(skipping.InPacket());
    }
    EXPECT_EQ(g_reserved, 0u);
}
