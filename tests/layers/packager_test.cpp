// The response packager: block sequences in, packets out; its cache and
// the events that empty it. Then the packager over the response parser, fed
// the simulated printer's multi-block replies cut at every byte.
#include <gtest/gtest.h>

#include <thread>

#include "LayerTest.h"
#include "PHCodes.h"
#include "Packager.h"
#include "Replies.h"
#include "ResponseParser.h"

using namespace layertest;
using KZPackager::CPackager;
namespace reply = sim::printer::reply;

namespace {


// Builds the expected 46-byte image header from pairs of offset and bytes. The number at 42 is the
// count of image bytes that follow. A field must end by offset 46, or the string grows and the
// image data after it no longer lines up.
std::string ImageHeader(std::initializer_list<std::pair<size_t, std::string>> fields)
{
    std::string h(46, '\0');
    for (const auto& f : fields)
        h.replace(f.first, f.second.size(), f.second);
    return h;
}

// One event raised from below. It can also be a state report, which puts a change of state between
// two data blocks.
struct Block {
    uint32_t code;
    std::string bytes;
};

struct Sequence {
    const char* what;
    std::vector<Block> blocks;
    uint32_t packaged;  // 0: nothing packaged
    // The exact bytes of the packet, compared both with the event that goes up and with the answer
    // to a later query.
    std::string packet;
};

// A set low bit in the third byte of a text block means that more follows. The first row joins
// "12,3" and "4,-5," into 12, 34 and -5: a number may be cut between blocks, and the last comma
// adds no number. In the escaped rows 0x7B 0x20 stands for 0x00, 0x7B 0x21 for 0x13 and 0x7B 0x7B
// for 0x7B. The escaped bytes add up to 0x26E, and the complement of 0x6E is 0x91, the characters
// "91" of the row with the right checksum.
std::vector<Sequence> Sequences()
{
    // The header of an image without header lines: zeros except for the length 3, for the bytes
    // 0x0A, 0x1B and 0xFF.
    const std::string hdr46 = ImageHeader({{42, U32s({3})}});
    return {
        {"number list across two blocks",
         {{0x00050044, B({0x37, 0x75, 0x01}) + "12,3" + Z}, {0x00050044, B({0x37, 0x75, 0x00}) + "4,-5," + Z}},
         0x00020044, U32s({12, 34, 0xFFFFFFFB})},
        {"empty field of a number list", {{0x00050047, B({0x37, 0x76, 0x40}) + "12,,34" + Z}}, 0x00020047,
         U32s({12, 0, 34})},
        {"joined text", {{0x00050053, B({0x37, 0x72, 0x41}) + "ab" + Z}, {0x00050053, B({0x37, 0x72, 0x40}) + "c" + Z}},
         0x00020053, "abc"},
        {"image in hexadecimal text",
         {{0x00050049, B({0x37, 0x74, 0x01}) + "0A1B" + Z}, {0x00050049, B({0x37, 0x74, 0x00}) + "FF" + Z}},
         0x0002004A, hdr46 + B({0x0A, 0x1B, 0xFF})},
        {"image header lines, then binary data",
         {{0x00050049, B({0x37, 0x74, 0x43}) + "F12,ab,3,4" + Z},
          {0x00050049, B({0x37, 0x74, 0x43}) + "S1,2,3,4,5,6,-7" + Z},
          {0x0005004A, B({0x53, 0x20, 0x40, 0x02, 0x00, 0x01, 0x02})}},
         0x0002004A,
         ImageHeader({{0, U32s({12})}, {4, "ab"}, {6, U32s({3, 4, 1, 2, 3, 4, 5, 6, 0xFFFFFFF9, 2})}}) + B({1, 2})},
        {"escaped block with escapes, checksum right",
         {{0x00050093, B({0x5B, 0x21, 0x40, 0x44, 0x7B, 0x20, 0x7B, 0x21, 0x7B, 0x7B, 0x41, 0x39, 0x31, 0x00})}},
         0x00020093, B({0x40, 0x44, 0x00, 0x13, 0x7B, 0x41})},
        {"escaped block, checksum wrong: bit 2 of the second flag cleared",
         {{0x00050093, B({0x5B, 0x21, 0x40, 0x44, 0x7B, 0x20, 0x7B, 0x21, 0x7B, 0x7B, 0x41, 0x39, 0x32, 0x00})}},
         0x00020093, B({0x40, 0x40, 0x00, 0x13, 0x7B, 0x41})},
        {"binary checksummed block", {{0x00050093, B({0x53, 0x21, 0x40, 0x44, 0x03, 0x00, 'x', 0x87, 0xFF})}},
         0x00020093, B({0x40, 0x44, 'x'})},
        {"short checksummed blocks are read safely",
         {{0x00050093, B({0x53, 0x21, 0x40, 0x45, 0x00, 0x00})}, {0x00050093, B({0x5B, 0x21, 0x00})}},
         0x00020093, B({0x00, 0x00})},
        {"single block at once", {{0x0005004B, B({0x53, 0xE0, 1, 2, 1, 0, 0, 0, 'z'})}}, 0x0002004B,
         B({0x53, 0xE0, 1, 2, 1, 0, 0, 0, 'z'})},
        {"online wait drops a partial packet",
         {{0x00050044, B({0x37, 0x75, 0x01}) + "1" + Z}, {PHE_ID_STATE, U32s({PH_ID_STATE_ONLINE_WAIT})},
          {0x00050044, B({0x37, 0x75, 0x00}) + "2" + Z}},
         0x00020044, U32s({2})},
        {"identified keeps it",
         {{0x00050044, B({0x37, 0x75, 0x01}) + "1" + Z}, {PHE_ID_STATE, U32s({PH_ID_STATE_IDENTIFIED})},
          {0x00050044, B({0x37, 0x75, 0x00}) + "2" + Z}},
         0x00020044, U32s({12})},
        {"other events pass untouched", {{0x00050025, U32s({1})}, {PHE_PORT_DATA, "x"}}, 0, ""},
    };
}

class PackagerLayer : public LayerTest {
protected:
    PackagerLayer() : LayerTest({EntriesOf<CPackager>()}) {}
    static std::vector<RecordedEvent> Packaged()
    {
        // The upper half of the code tells packets from blocks: 0x00020044 is kept, 0x00050044 is
        // not.
        return EventsWhere([](uint32_t code) { return (code & 0xFFFF0000u) == PHE_PACKAGE; });
    }
};

} // namespace

TEST_F(PackagerLayer, BlockSequencesBecomePackets)
{
    // All the sequences run through one open packager, and header fields outlast a packet. The
    // hexadecimal image, which expects a header of zeros, must therefore stay ahead of the row
    // that sets the fields.
    for (const Sequence& s : Sequences()) {
        SCOPED_TRACE(s.what);
        EventSink::Instance().Clear();
        std::vector<RecordedEvent> expected;
        for (const Block& b : s.blocks) {
            m_stack.RaiseFromBelow(b.code, Data(b.bytes));
            // The last block is found by its address, so b has to be a reference: a copy would
            // never match. The packet is expected ahead of the block that completes it.
            if (&b == &s.blocks.back() && s.packaged != 0)
                expected.push_back({s.packaged, s.packet});
            expected.push_back({b.code, b.bytes});
        }
        // Read without waiting, so the test relies on the packager sending its events up before
        // RaiseFromBelow returns.
        const auto events = EventSink::Instance().Events();
        // Stops the test on a difference in count, since the loop below indexes both lists.
        ASSERT_EQ(events.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(events[i].code, expected[i].code) << i;
            EXPECT_EQ(Hex(events[i].data), Hex(expected[i].data)) << i;
        }
        if (s.packaged != 0) {
            CData out;
            // The query code is the packet's event code with 0x40000000 added, so 0x00020044 is
            // asked for as 0x40020044. The packet stays available after its event has gone up.
            ASSERT_EQ(m_stack.Ioctl(0x40000000u | s.packaged, CData(), &out), PHR_SUCCESS);
            EXPECT_EQ(Hex(Str(out)), Hex(s.packet));
        }
    }
}

TEST_F(PackagerLayer, ImageHeaderFieldsLastFromOnePacketToTheNext)
{
    const std::string s = B({0x37, 0x74, 0x43}) + "S1,2,3,4,5,6,7" + Z;
    const std::string f = B({0x37, 0x74, 0x43}) + "F9,xy,8,7" + Z;
    const std::string data = B({0x37, 0x74, 0x40}) + "01" + Z;
    m_stack.RaiseFromBelow(0x00050049, Data(s));
    m_stack.RaiseFromBelow(0x00050049, Data(data));
    m_stack.RaiseFromBelow(0x00050049, Data(f));
    m_stack.RaiseFromBelow(0x00050049, Data(data));
    const auto packets = Packaged();
    ASSERT_EQ(packets.size(), 2u);
    // The seven numbers of the S line fill 28 bytes from offset 14. They came before the first
    // packet and must survive both that packet and the later F line.
    EXPECT_EQ(Hex(packets[1].data.substr(14, 28)), Hex(U32s({1, 2, 3, 4, 5, 6, 7})));
    // The F line fills the first 14 bytes: a number, two characters and two more numbers.
    EXPECT_EQ(Hex(packets[1].data.substr(0, 14)), Hex(U32s({9}) + "xy" + U32s({8, 7})));
}

TEST_F(PackagerLayer, QueriesAndSuspend)
{
    CData out;
    // Nothing has been packaged yet, so both forms of the query find no data. The next two calls
    // are refused for their arguments: a query takes no input and needs somewhere to put its
    // answer.
    EXPECT_EQ(m_stack.Ioctl(0x40020044, CData(), &out), PHR_NO_DATA);
    EXPECT_EQ(m_stack.Ioctl(0x48020044, CData(), &out), PHR_NO_DATA);
    EXPECT_EQ(m_stack.Ioctl(0x40020044, Data("x"), &out), PHR_INVALID_PARAMETER);
    EXPECT_EQ(m_stack.Ioctl(0x40020044, CData(), nullptr), PHR_INVALID_PARAMETER);
    m_stack.RaiseFromBelow(0x00050044, Data(B({0x37, 0x75, 0x40}) + "5," + Z));
    ASSERT_EQ(m_stack.Ioctl(0x48020044, CData(), &out), PHR_SUCCESS);
    EXPECT_EQ(Str(out), U32s({5}));

    // Suspend passes down and drops a partial packet.
    m_stack.RaiseFromBelow(0x00050044, Data(B({0x37, 0x75, 0x41}) + "1" + Z));
    EXPECT_EQ(m_stack.Ioctl(PH_CONNECTION_SUSPEND, Word(PH_SUSPEND), nullptr), PHR_SUCCESS);
    EXPECT_EQ(FakeLower::Instance().Ioctls().back().first, PH_CONNECTION_SUSPEND);
    m_stack.RaiseFromBelow(0x00050044, Data(B({0x37, 0x75, 0x40}) + "2," + Z));
    ASSERT_EQ(m_stack.Ioctl(0x40020044, CData(), &out), PHR_SUCCESS);
    // Had the partial "1" survived the suspend, the list would read 12 instead of 2.
    EXPECT_EQ(Str(out), U32s({2}));
    // Writes pass down unchanged.
    EXPECT_EQ(m_stack.Write("abc"), PHR_SUCCESS);
    EXPECT_EQ(FakeLower::Instance().Written(), "abc");
}

// The simulated printer's multi-block replies, through the response parser
// and the packager, each cut at every byte.
TEST(PackagerOverParser, SimulatedRepliesCutAtEveryByteArePackagedOnce)
{
    // Includes 0x00, 0x7B and 0x13, the values that the escaped form has to replace.
    const std::string image = B({0x00, 0x7B, 0x13, 0xFF, 0x10, 0x20});
    struct Reply {
        const char* what;
        // The qualified name is needed, because inside this struct a plain Reply means the struct
        // itself.
        sim::printer::Reply frames;
        uint32_t packaged;
        // Left empty where the header is not checked; then the image bytes behind it are compared
        // alone.
        std::string packet;
    };
    const Reply replies[] = {
        {"numbers", reply::NumberBlocks(0x75, {12, -5, 300}, 3), 0x00020044, U32s({12, 0xFFFFFFFB, 300})},
        {"image text", reply::ImageText("F1,ab,2,3", "S1,2,3,4,5,6,7", image, 4), 0x0002004A,
         ImageHeader({{0, U32s({1})}, {4, "ab"}, {6, U32s({2, 3, 1, 2, 3, 4, 5, 6, 7, 6})}}) + image},
        {"image binary", reply::ImageBinary("", "", image, 4), 0x0002004A, std::string()},
        {"escaped", reply::Escaped(0x40, 0x44, image, 4), 0x00020093, B({0x40, 0x44}) + image},
        {"escaped, bad checksum", reply::Escaped(0x40, 0x44, image, 4, true), 0x00020093, B({0x40, 0x40}) + image},
        {"binary checked", reply::BinaryChecked(0x40, 0x44, image, 4), 0x00020093, B({0x40, 0x44}) + image},
    };
    for (const Reply& r : replies) {
        // The frames are joined first, so a cut can fall inside a frame as well as between two.
        std::string wire;
        for (const auto& frame : r.frames)
            wire += frame.bytes;
        // Runs from 1 to one less than the size, so neither part is empty.
        for (size_t cut = 1; cut < wire.size(); cut += 1) {
            SCOPED_TRACE(std::string(r.what) + ", cut at " + std::to_string(cut));
            EventSink::Instance().Clear();
            FakeLower::Instance().Reset();
            // A new stack for each cut, since header fields or a partial packet left from the cut
            // before would change the result. The sink and the lower component are shared and are
            // cleared above instead.
            LayerStack stack({EntriesOf<CPackager>(), EntriesOf<KZResponseParser::CParser>()});
            ASSERT_EQ(stack.Open(), PHR_SUCCESS);
            stack.Deliver(wire.substr(0, cut));
            // Cuts at multiples of 7 leave 15 ms between the two parts and the others 1 ms, so
            // both gaps are tried.
            std::this_thread::sleep_for(std::chrono::milliseconds(cut % 7 == 0 ? 15 : 1));
            stack.Deliver(wire.substr(cut));
            ASSERT_TRUE(EventSink::Instance().WaitFor(r.packaged, 3000));
            // Leaves a moment for a second packet or a stray event to arrive before the events are
            // counted.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            std::vector<RecordedEvent> packaged;
            for (const auto& e : EventSink::Instance().Events())
                if ((e.code & 0xFFFF0000u) == PHE_PACKAGE || e.code == PHE_DATA_UNPARSED ||
                    e.code == PHE_DATA_UNKNOWN_BYTE)
                    packaged.push_back(e);
            // Bytes reported as unparsed or unknown are collected too, so a count of one also
            // shows that the cut left no remains.
            ASSERT_EQ(packaged.size(), 1u);
            EXPECT_EQ(packaged[0].code, r.packaged);
            if (!r.packet.empty())
                EXPECT_EQ(Hex(packaged[0].data), Hex(r.packet));
            else
                EXPECT_EQ(Hex(packaged[0].data.substr(46)), Hex(image));
            stack.Close();
        }
    }
}
