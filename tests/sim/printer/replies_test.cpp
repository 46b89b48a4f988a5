// The multi-block reply forms, byte for byte, and the acknowledgement each
// block asks of the host.
#include <gtest/gtest.h>

#include "Replies.h"
#include "TestBytes.h"

using namespace sim::printer;
using testbytes::H;
using testbytes::Show;

namespace {

// Gives one entry per frame, so a test sees the block boundaries as well as the bytes. ack
// receives the value of the last frame; a reply without frames leaves it as it was.
std::vector<std::string> Shown(const Reply& reply, uint8_t* ack = nullptr)
{
    std::vector<std::string> out;
    for (const Frame& f : reply) {
        out.push_back(Show(f.bytes));
        if (ack != nullptr)
            *ack = f.ack;
    }
    return out;
}

// Puts the expected frames through the same Show as the real ones, so both sides of the comparison
// are formatted alike.
std::vector<std::string> Shown(std::initializer_list<std::string> frames)
{
    std::vector<std::string> out;
    for (const std::string& f : frames)
        out.push_back(Show(f));
    return out;
}

} // namespace

TEST(Replies, BuildEachBlockFormByteForByte)
{
    // The escaped checksum is the inverted low byte of the sum of the bytes after escaping, in two
    // hex digits: 7B 20 7B 21 7B 7B 41 add up to 26E, and 6E inverted is 91. The binary one
    // inverts a 16-bit sum of the data, low byte first: 01 + 02 = 0003 gives FC FF, and its count
    // of 4 includes those two bytes. An empty image still ends with an empty 40 block, which
    // closes the reply.
    struct Case {
        const char* what;
        Reply reply;
        std::vector<std::string> frames;
        // The acknowledgement expected of the host, compared with that of the last frame.
        uint8_t ack;
    } cases[] = {
        {"text blocks", reply::TextBlocks(0x72, "abc", 2), Shown({H("37 72 41 'ab' 00"), H("37 72 40 'c' 00")}), kAck},
        {"number list", reply::NumberBlocks(0x76, {12, 0, -5}, 16), Shown({H("37 76 40 '12,0,-5,' 00")}), kAck},
        {"image in hexadecimal text", reply::ImageText("", "", H("0A 1B FF"), 2),
         Shown({H("37 74 41 '0A1B' 00"), H("37 74 40 'FF' 00")}), kAck},
        {"image header lines", reply::ImageText("F640,XY,480,8", "S1,2,3,4,5,6,7", "", 2),
         Shown({H("37 74 43 'F640,XY,480,8' 00"), H("37 74 43 'S1,2,3,4,5,6,7' 00"), H("37 74 40 00")}), kAck},
        {"image in binary", reply::ImageBinary("F1,AB,2,3", "", H("00 01 02"), 2),
         Shown({H("53 20 43 09 00 'F1,AB,2,3'"), H("53 20 41 02 00 00 01"), H("53 20 40 01 00 02")}), kAck},
        {"counted single block", {reply::Counted53E0(0x40, 0x41, "xyz")}, Shown({H("53 E0 40 41 03 00 00 00 'xyz'")}),
         kAck},
        {"escaped with checksum", reply::Escaped(0x40, 0x44, H("00 13 7B 41"), 16),
         Shown({H("5B 21 40 44 7B 20 7B 21 7B 7B 41 '91' 00")}), kAck},
        {"escaped with a wrong checksum", reply::Escaped(0x40, 0x44, H("00 13 7B 41"), 16, true),
         Shown({H("5B 21 40 44 7B 20 7B 21 7B 7B 41 '92' 00")}), kAck},
        {"escaped in two blocks", reply::Escaped(0x40, 0x44, "ab", 1),
         Shown({H("5B 21 40 45 'a' '9E' 00"), H("5B 21 40 44 'b' '9D' 00")}), kAck},
        {"binary with checksum", reply::BinaryChecked(0x40, 0x44, H("01 02"), 16),
         Shown({H("53 21 40 44 04 00 01 02 FC FF")}), kAck},
        {"binary in two blocks", reply::BinaryChecked(0x40, 0x44, H("01 02"), 1),
         Shown({H("53 21 40 45 03 00 01 FE FF"), H("53 21 40 44 03 00 02 FD FF")}), kAck},
        {"counted blocks", reply::Blocks53FF({"ab", "c"}), Shown({H("53 FF 41 02 00 'ab'"), H("40 01 00 'c'")}),
         kBlockAck},
        {"zero-ended block asking for 81", {reply::Response3181("xy")}, Shown({H("31 81 'xy' 00")}), kBlockAck},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t ack = 0;
        EXPECT_EQ(Shown(c.reply, &ack), c.frames);
        EXPECT_EQ(ack, c.ack);
    }
}
