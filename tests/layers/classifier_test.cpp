// The response parser: the table of responses and the payloads derived
// from them, then the layer in process, fed replies cut at every byte, with
// its time-outs, acknowledgements, queries and limits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "LayerTest.h"
#include "PHCodes.h"
#include "ResponseParser.h"
#include "ResponseTypes.h"

using namespace layertest;
using namespace KZResponseParser;

namespace {

// The tests cut replies with pauses of their own; on a loaded machine such
// a pause must not pass for a byte that starts no response. (The time-out
// stays well below the response time-out the tests also measure.)
const bool kPatientClassifier = (CParser::s_timeouts.unknownByte = 300, true);

// One reply as the device sends it and what must come of it. The same rows feed two tests: the
// table test calls the lookup and the derivation directly, the layer test sends the bytes through
// CParser and compares events.
struct Case {
    const char* what;
    std::string bytes;
    // The table's own row holds the code without the wide bit, so text in row 0x00050013 is listed
    // here as 0x08050013.
    uint32_t code;        // as raised, with the wide bit when the payload is text
    std::string payload;
    // False means the payload is the received block itself. DerivePayload then hands back the same
    // block, and no event with code + 0x100 is expected.
    bool rawVariant;      // the raw bytes go up too (the payload differs)
};

// Builds a fresh vector on each call. A range-for over Cases() keeps that temporary alive for the
// whole loop, so references to its rows stay valid there.
std::vector<Case> Cases()
{
    // Some payloads worked out: status 0x14 loses bit 0x10 and becomes 0x04; 4294967297 is 2^32 +
    // 1, so its low 32 bits are 1; "2001250" gives 001 and 250, the leading 2 being no value of
    // its own; 0xB1 becomes U+FF71, in UTF-8 EF BD B1. The literal after 1F is split because a hex
    // escape would otherwise take the digits 23 as part of itself.
    return {
        {"automatic status, fixed bits cleared", B({0x14, 0, 0, 0}), 0x00050001, B({0x04, 0, 0, 0}), true},
        {"battery text without header and terminator", B({0x37, 0x45}) + "12" + Z, 0x00050005, "12", true},
        {"three bytes 37 44 00 are their own row", B({0x37, 0x44, 0x00}), 0x00050008, B({0, 0, 0}), true},
        {"37 44 with text is the later row", B({0x37, 0x44}) + "ab" + Z, 0x00050034, "ab", true},
        {"decimal number", B({0x37, 0x2B}) + "300" + Z, 0x00050025, U32s({300}), true},
        {"negative number in two's complement", B({0x37, 0x2B}) + "-1" + Z, 0x00050025, U32s({0xFFFFFFFF}), true},
        {"number above 32 bits converted in 64 and cut", B({0x37, 0x2B}) + "4294967297" + Z, 0x00050025, U32s({1}),
         true},
        {"list separated by 1F", B({0x37, 0x3B}) + "1\x1f" "23" + Z, 0x00050041, U32s({1, 23}), true},
        {"list of three-digit numbers", B({0x37, 0x42}) + "2001250" + Z, 0x00050026, U32s({1, 250}), true},
        {"text: half-width katakana to U+FF71", B({0x5F, 'A', 0xB1}) + Z, 0x08050013,
         B({'A', 0xEF, 0xBD, 0xB1, 0, 0}), true},
        {"text: other high bytes to U+FF00 + b", B({0x5F, 0x80, 0xE0}) + Z, 0x08050013,
         B({0xEF, 0xBE, 0x80, 0xEF, 0xBF, 0xA0, 0, 0}), true},
        {"text with separators", B({0x37, 0x4D, 0x43}) + "KZ\x1fW" + Z, 0x08050018, B({0x43, 'K', 'Z', 0, 'W', 0, 0}),
         true},
        {"real-time status byte, ready", B({0x12}), 0x00050007, B({0x00}), true},
        {"real-time status byte, offline", B({0x1A}), 0x00050007, B({0x08}), true},
        {"info byte", B({0x0F}), 0x00050011, B({0x0F}), true},
        {"process id is not text", B({0x37, 0x22, '!', ' ', ' ', ' '}) + Z, 0x00050016, "!   ", true},
        {"power-off notice", B({0x3B, 0x30}) + Z, 0x00050014, "", true},
        {"text block as received", B({0x37, 0x75, 0x41}) + "12," + Z, 0x00050044, B({0x37, 0x75, 0x41}) + "12," + Z,
         false},
        {"binary image block counted by its length field", B({0x53, 0x20, 0x40, 0x01, 0x00, 0x41}), 0x0005004A,
         B({0x53, 0x20, 0x40, 0x01, 0x00, 0x41}), false},
        {"counted block with a 32-bit length", B({0x53, 0xE0, 1, 2, 3, 0, 0, 0, 'a', 'b', 'c'}), 0x0005004B,
         B({0x53, 0xE0, 1, 2, 3, 0, 0, 0, 'a', 'b', 'c'}), false},
        {"binary checksummed block", B({0x53, 0x21, 0x40, 0x40, 0x03, 0x00, 'x', 0x87, 0xFF}), 0x00050093,
         B({0x53, 0x21, 0x40, 0x40, 0x03, 0x00, 'x', 0x87, 0xFF}), false},
        {"boot mode", B({0x31, 0x20}) + "BOOT" + Z, 0x000500A8, B({0x31, 0x20}) + "BOOT" + Z, false},
        {"multi-block 31 81", B({0x31, 0x81}) + "ab" + Z, 0x00050095, B({0x31, 0x81}) + "ab" + Z, false},
        {"counted blocks 53 FF", B({0x53, 0xFF, 0x41, 0x01, 0x00, 'a', 0x40, 0x02, 0x00, 'b', 'c'}), 0x00050095,
         B({0x53, 0xFF, 0x41, 0x01, 0x00, 'a', 0x40, 0x02, 0x00, 'b', 'c'}), false},
    };
}

// Picks the catch-all event that closes a reply's events. The flag is read from the raw row, so
// 0x00050001 is looked up as 0x00050101. A reply without a raw row counts as no status, hence the
// null test before the flags.
uint32_t CatchAll(uint32_t code)
{
    const _RESPONSE_TYPE* row = FindRawRow(PHCode(code) + 0x100);
    return row != nullptr && (row->flags & kStatus) ? PHE_DATA_ANY_STATUS : PHE_DATA_ANY;
}

// Lists a reply's events in the order they must arrive, since the tests compare whole vectors.
// Status 14 00 00 00 gives 0x00050001 with 04 00 00 00, then 0x00050101 and PHE_DATA_ANY_STATUS,
// both with the bytes as received.
std::vector<RecordedEvent> Expected(const Case& c)
{
    std::vector<RecordedEvent> out{{c.code, c.payload}};
    // Rows with a derived payload therefore yield three events and the others two; the counts
    // given to WaitRaised below rest on this.
    if (c.rawVariant)
        out.push_back({PHCode(c.code) + 0x100, c.bytes});
    out.push_back({CatchAll(c.code), c.bytes});
    return out;
}

// The stack holds CParser alone, so FakeLower sees exactly what the parser passes down and
// EventSink what it raises or passes up.
class ClassifierLayer : public LayerTest {
protected:
    ClassifierLayer() : LayerTest({EntriesOf<CParser>()}) {}

    // Events that reached the top without the transport's own.
    static std::vector<RecordedEvent> Raised()
    {
        // Leaving out the data and power events keeps counts and comparisons independent of how
        // many pieces the bytes were delivered in.
        return EventsWhere([](uint32_t code) { return PHCode(code) != PHE_PORT_DATA && PHCode(code) != PHE_PORT_POWER; });
    }
    // Waits for at least n events, so surplus ones go unnoticed here; a test that must exclude
    // them compares the whole of Raised().
    bool WaitRaised(size_t n, int ms) const
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The sink counts unfiltered events, so each wake-up has to filter and count again. An
        // event that slips in between the two calls is already part of the count waited on; the 20
        // ms bound keeps that from stalling the loop.
        while (Raised().size() < n && std::chrono::steady_clock::now() < end)
            EventSink::Instance().WaitCount(EventSink::Instance().Events().size() + 1, 20);
        return Raised().size() >= n;
    }
    // Drops the result of the ioctl; a test that checks the result calls m_stack.Ioctl itself.
    void Control(uint32_t request) { m_stack.Ioctl(PH_CONNECTION_CONTROL, Word(request), nullptr); }
};

} // namespace

TEST(ResponseTable, EveryCaseIsClassifiedAndDerived)
{
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        const _RESPONSE_TYPE* row = nullptr;
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
        // The lookup gets at most four header bytes. With false it must settle for what is there
        // instead of answering Undecided. This is an ASSERT because row is dereferenced right
        // after.
        ASSERT_EQ(FindResponseType(bytes, c.bytes.size() < 4 ? c.bytes.size() : 4, false, &row), Match::Found);
        EXPECT_EQ(row->code | (IsTextPayload(*row) ? PH_WIDE_BIT : 0), c.code);
        const CData raw = Data(c.bytes);
        const CData payload = DerivePayload(raw, *row);
        EXPECT_EQ(Hex(Str(payload)), Hex(c.payload));
        // Compares block identity, not content: a derived payload with equal bytes in a new block
        // would still count as different.
        EXPECT_EQ(!payload.IsSameBlock(raw), c.rawVariant);
    }
}

TEST(ResponseTable, PartialHeadersWaitForAnEarlierRow)
{
    const _RESPONSE_TYPE* row = nullptr;
    // 37 44 may still become the three-byte row.
    EXPECT_EQ(FindResponseType(reinterpret_cast<const uint8_t*>("\x37\x44"), 2, true, &row), Match::Undecided);
    // The same two bytes with no more to come fall through to the later row, 37 44 with text.
    EXPECT_EQ(FindResponseType(reinterpret_cast<const uint8_t*>("\x37\x44"), 2, false, &row), Match::Found);
    EXPECT_EQ(row->code, 0x00050034u);
    // A first status byte alone is no response yet; 0x80 starts none.
    EXPECT_EQ(FindResponseType(reinterpret_cast<const uint8_t*>("\x10"), 1, true, &row), Match::Undecided);
    EXPECT_EQ(FindResponseType(reinterpret_cast<const uint8_t*>("\x80"), 1, true, &row), Match::None);
}

// Every reply of the table, cut at every byte, arrives whole with its events
// in order, and the reply after it is not disturbed.
TEST_F(ClassifierLayer, RepliesCutAtEveryByteAreReassembled)
{
    // A second reply right behind the first shows a parser that takes a byte too many or leaves
    // one over.
    const std::string next = B({0x37, 0x2B}) + "7" + Z;
    for (const Case& c : Cases()) {
        // One-byte replies such as 0x12 have no cut point, so this loop skips them; the table test
        // still covers them.
        for (size_t cut = 1; cut < c.bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.what) + ", cut at " + std::to_string(cut));
            EventSink::Instance().Clear();
            m_stack.Deliver(c.bytes.substr(0, cut));
            // Lets the parser meet the first piece on its own, yet stays far below the 300 set for
            // an unknown byte.
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
            // The rest and the next reply come in one delivery, so the parser has to find the
            // boundary between them itself.
            m_stack.Deliver(c.bytes.substr(cut) + next);
            std::vector<RecordedEvent> expected = Expected(c);
            expected.push_back({0x00050025, U32s({7})});
            expected.push_back({0x00050125, next});
            expected.push_back({PHE_DATA_ANY, next});
            ASSERT_TRUE(WaitRaised(expected.size(), 3000));
            EXPECT_EQ(Raised(), expected);
        }
    }
}

TEST_F(ClassifierLayer, LengthFieldArrivingLateIsWaitedFor)
{
    // The length field 03 00 is little-endian and announces the three bytes a, b, c.
    const std::string block = B({0x53, 0x20, 0x40, 0x03, 0x00, 'a', 'b', 'c'});
    // Stops just before the length field, when the size of the block can't be known yet.
    m_stack.Deliver(block.substr(0, 3));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    m_stack.Deliver(block.substr(3));
    ASSERT_TRUE(WaitRaised(2, 2000));
    // The extra parentheses keep the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_EQ(Raised()[0], (RecordedEvent{0x0005004A, block}));
}

TEST_F(ClassifierLayer, UnknownByteAndUnfinishedResponse)
{
    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    m_stack.Deliver("\x80");
    ASSERT_TRUE(WaitRaised(1, 2000));
    EXPECT_EQ(Raised()[0], (RecordedEvent{PHE_DATA_UNKNOWN_BYTE, "\x80"}));
    // The byte must be held for a while, in case more follows, rather than reported at once.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(90));

    EventSink::Instance().Clear();
    start = Clock::now();
    // 37 2D begins a response but no terminator follows, so it ends as unparsed after the longer
    // response time-out.
    m_stack.Deliver("\x37\x2D");
    ASSERT_TRUE(WaitRaised(1, 3000));
    EXPECT_EQ(Raised()[0], (RecordedEvent{PHE_DATA_UNPARSED, "\x37\x2D"}));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(450));

    // A printer switched off ends the wait at once.
    EventSink::Instance().Clear();
    start = Clock::now();
    m_stack.Deliver("\x37\x2D");
    // Gives the parser time to start waiting, so that the power event interrupts a wait already
    // under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    m_stack.RaiseFromBelow(PHE_PORT_POWER, Word(PH_POWER_OFF));
    ASSERT_TRUE(WaitRaised(1, 3000));
    EXPECT_EQ(Raised()[0], (RecordedEvent{PHE_DATA_UNPARSED, "\x37\x2D"}));
    // The bound lies under the 450 ms demanded above, so the time-out can't be what ended this
    // wait.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(ClassifierLayer, LastResponsesCanBeQueried)
{
    CData out;
    // Before any reply there is nothing to hand out, and a missing output pointer is refused with
    // its own result.
    EXPECT_EQ(m_stack.Ioctl(0x40050001, CData(), &out), PHR_NO_DATA);
    EXPECT_EQ(m_stack.Ioctl(0x40050001, CData(), nullptr), PHR_INVALID_PARAMETER);
    m_stack.Deliver(B({0x14, 0, 0, 0}));
    m_stack.Deliver(B({0x5F, 'A'}) + Z);
    // Two replies with three events each.
    ASSERT_TRUE(WaitRaised(6, 2000));
    // A query is the event's code plus 0x40000000, so text event 0x08050013 is asked for as
    // 0x48050013.
    const struct {
        uint32_t query;
        std::string expected;
    } queries[] = {
        {0x40050001, B({0x04, 0, 0, 0})},           // the masked status
        {0x40050101, B({0x14, 0, 0, 0})},           // its raw bytes
        {0x400501FE, B({0x14, 0, 0, 0})},           // the last status
        {0x48050013, B({'A', 0, 0})},               // wide variant of the query
        {0x400501FF, B({0x5F, 'A'}) + Z},           // the last of the rest
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.query);
        ASSERT_EQ(m_stack.Ioctl(q.query, CData(), &out), PHR_SUCCESS);
        EXPECT_EQ(Hex(Str(out)), Hex(q.expected));
    }
}

TEST_F(ClassifierLayer, AcknowledgementsFollowTheLockState)
{
    const std::string block = B({0x37, 0x75, 0x40}) + "1" + Z;
    // Locked: acknowledged at once.
    Control(PH_CONNECTION_LOCK);
    m_stack.Deliver(block);
    ASSERT_TRUE(WaitRaised(2, 2000));
    EXPECT_EQ(FakeLower::Instance().Written(), "\x06");
    // Nothing is owed after the ACK, so this unlock must add no byte.
    Control(PH_CONNECTION_UNLOCK);
    EXPECT_EQ(FakeLower::Instance().Written(), "\x06");

    // Unlocked: nothing written; the next unlock sends one NAK, and only one.
    EventSink::Instance().Clear();
    m_stack.Deliver(block);
    ASSERT_TRUE(WaitRaised(2, 2000));
    Control(PH_CONNECTION_UNLOCK);
    // FakeLower is not reset within the test, so the expected string grows: the ACK from before,
    // then the NAK.
    EXPECT_EQ(FakeLower::Instance().Written(), "\x06\x15");
    Control(PH_CONNECTION_UNLOCK);
    Control(PH_CONNECTION_LOCK_SHARED);
    Control(PH_CONNECTION_UNLOCK);
    EXPECT_EQ(FakeLower::Instance().Written(), "\x06\x15");

    // Unlocked again, then locked: the lock goes down first, then the late ACK.
    EventSink::Instance().Clear();
    m_stack.Deliver(block);
    ASSERT_TRUE(WaitRaised(2, 2000));
    // The lock has to succeed below for its ioctl to return PHR_SUCCESS.
    FakeLower::Instance().ioctlResult = PHR_SUCCESS;
    EXPECT_EQ(m_stack.Ioctl(PH_CONNECTION_CONTROL, Word(PH_CONNECTION_LOCK), nullptr), PHR_SUCCESS);
    EXPECT_EQ(FakeLower::Instance().Written(), "\x06\x15\x06");
    const auto calls = FakeLower::Instance().Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "ioctl");
    EXPECT_EQ(calls.back(), "write");
}

TEST_F(ClassifierLayer, BusyAcknowledgementIsForcedPastFlowControl)
{
    // The first write finds 1 and is refused as busy; the next finds 0 and succeeds.
    int busy = 1;
    FakeLower::Instance().writeResult = [&](const std::string&) {
        return busy-- > 0 ? PHR_PORT_BUSY : PHR_SUCCESS;
    };
    // With mode 1 the block is acknowledged although the test takes no lock.
    ASSERT_EQ(m_stack.Ioctl(PH_DATA_ACK_MODE, Word(1), nullptr), PHR_SUCCESS);
    m_stack.Deliver(B({0x37, 0x75, 0x40}) + "1" + Z);
    ASSERT_TRUE(WaitRaised(2, 2000));  // the acknowledgement goes out first
    const auto ioctls = FakeLower::Instance().Ioctls();
    // Exactly two, so the mode ioctl was handled in the layer and not passed down. Flow control
    // must be back to normal after the forced write.
    ASSERT_EQ(ioctls.size(), 2u);
    EXPECT_EQ(ioctls[0], std::make_pair(PH_PORT_FLOW_CONTROL, U32s({PH_FLOW_CONTROL_FORCE})));
    EXPECT_EQ(ioctls[1], std::make_pair(PH_PORT_FLOW_CONTROL, U32s({PH_FLOW_CONTROL_NORMAL})));
    EXPECT_EQ(m_stack.Ioctl(PH_DATA_ACK_MODE, Word(3), nullptr), PHR_INVALID_PARAMETER);
}

TEST_F(ClassifierLayer, RawResponsesFromTheTransportAreConverted)
{
    // The event arrives from below already under its raw code, so the parser adds the derived and
    // catch-all events and the original comes last, unlike the order in Expected.
    m_stack.RaiseFromBelow(0x00050101, Data(B({0x18, 0, 0, 0})));
    ASSERT_TRUE(WaitRaised(3, 2000));
    const std::vector<RecordedEvent> expected = {
        {0x00050001, B({0x08, 0, 0, 0})},
        {PHE_DATA_ANY_STATUS, B({0x18, 0, 0, 0})},
        {0x00050101, B({0x18, 0, 0, 0})},  // the event itself, passed up
    };
    EXPECT_EQ(Raised(), expected);
}

// A device that announces a huge response, or streams without a terminator,
// is reported once and its excess dropped; the port then works again.
TEST_F(ClassifierLayer, OverlongResponsesAreReportedOnceAndDropped)
{
    // The last four bytes are the length field, announcing 4294967295 bytes.
    const std::string announce = B({0x53, 0xE0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    m_stack.Deliver(announce);
    const std::string chunk(64 * 1024, 'x');
    for (int i = 0; i < 8; ++i)
        m_stack.Deliver(chunk);
    ASSERT_TRUE(WaitRaised(1, 2000));
    // WaitRaised returns at the first report; this pause gives a wrong second one time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto raised = Raised();
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0].code, PHE_DATA_UNPARSED);
    EXPECT_LE(raised[0].data.size(), CParser::kMaxResponse);

    // After a pause the next reply is classified.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EventSink::Instance().Clear();
    m_stack.Deliver(B({0x37, 0x2B}) + "5" + Z);
    ASSERT_TRUE(WaitRaised(3, 2000));
    EXPECT_EQ(Raised()[0], (RecordedEvent{0x00050025, U32s({5})}));
}

TEST_F(ClassifierLayer, SuspendPassesDownAndEndsTheWaits)
{
    // Succeeds even where the lower component answers PHR_NOT_SUPPORTED, its initial result,
    // whereas the I/O error below is handed back.
    EXPECT_EQ(m_stack.Ioctl(PH_CONNECTION_SUSPEND, Word(PH_SUSPEND), nullptr), PHR_SUCCESS);
    FakeLower::Instance().ioctlResult = PHR_PORT_IO_ERROR;
    EXPECT_EQ(m_stack.Ioctl(PH_CONNECTION_SUSPEND, Word(PH_RESUME), nullptr), PHR_PORT_IO_ERROR);
    // The lower component still answers with an I/O error, so this success is the layer's own.
    EXPECT_EQ(m_stack.Ioctl(PH_DATA_CANCEL_WAIT, CData(), nullptr), PHR_SUCCESS);
    // Not the layer's: passed down unchanged.
    EXPECT_EQ(m_stack.Ioctl(0x40060001, CData(), nullptr), PHR_PORT_IO_ERROR);
    EXPECT_EQ(FakeLower::Instance().Ioctls().back().first, 0x40060001u);
}
