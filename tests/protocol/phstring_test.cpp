// Packed strings: 8-bit and wide packing, extraction from the front of a
// payload, lists, and the lenient UTF-8 conversion.
#include <gtest/gtest.h>

#include <list>
#include <vector>
#include <string>

#include "LogSink.h"
#include "PHCodes.h"
#include "PHString.h"
#include "Paths.h"

namespace {

// Two lowercase digits for each byte, high half first, so payloads with zero bytes can be compared
// and printed as text; an empty payload gives an empty string.
std::string Hex(const CData& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < d.GetLength(); ++i) {
        out += digits[d.GetBuffer()[i] >> 4];
        out += digits[d.GetBuffer()[i] & 15];
    }
    return out;
}

// The inverse of Hex for the tables below. Digits are read in pairs and an odd last one is
// dropped; std::stoi throws on a pair that does not start with a hex digit.
CData FromHex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return CData(bytes.data(), bytes.size());
}

// Wide text is made of two-byte units, low byte first, closed by a zero unit; narrow text keeps
// its bytes and gets one zero. Only the lead byte and the number of bytes left are checked, not
// the followers: E3 81 41 gives 3, 1 and 1 from its payload bits, which join to 0x3041 and pack as
// 41 30.
TEST(PackedString, PacksAsTheTableSays)
{
    struct Case {
        const char* name;
        std::string text;
        int wide;
        const char* packed;
    };
    const Case cases[] = {
        {"empty", "", 0, "00"},
        {"empty, wide", "", 1, "0000"},
        {"ascii", "abc", 0, "61626300"},
        {"ascii, wide", "abc", 1, "6100620063000000"},
        {"two-byte character", "\xC3\xA9", 0, "c3a900"},
        {"two-byte character, wide", "\xC3\xA9", 1, "e9000000"},
        {"three-byte character, wide", "\xE2\x82\xAC", 1, "ac200000"},
        {"beyond U+FFFF: one '?' per byte", "\xF0\x9F\x98\x80", 1, "3f003f003f003f000000"},
        {"three-byte sequence cut after two bytes", "\xE3\x81", 1, "3f003f000000"},
        {"two-byte sequence cut at the end", "A\xC3", 1, "41003f000000"},
        {"lone continuation byte", "\x80z", 1, "3f007a000000"},
        {"five-byte lead", "\xF8", 1, "3f000000"},
        {"followers taken as they come", "\xE3\x81\x41", 1, "41300000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Hex(CPHString::PackString(c.text, c.wide)), c.packed);
    }
}

// The sink is set up before the packing so that it catches the records. The '|' between the two
// bad sequences is valid, packs as 7c00 and must not be logged, which leaves six records for six
// bad bytes.
TEST(PackedString, EachInvalidByteIsLoggedOnce)
{
    CLogSink sink(VeltraPaths::Root());
    EXPECT_EQ(Hex(CPHString::PackString("\xF0\x9F\x98\x80|\xE3\x81", 1)),
              "3f003f003f003f007c003f003f000000");
    const std::vector<std::string> expected = {"f0", "9f", "98", "80", "e3", "81"};
    // Records may arrive after the call returns, so the test waits for six before it takes the
    // list; the exact count is then checked to catch extra ones.
    ASSERT_TRUE(sink.WaitForCount(expected.size(), 5000));
    const auto records = sink.Records();
    ASSERT_EQ(records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(records[i].header.level, 0u);
        EXPECT_EQ(records[i].text, "** CPHString::UTF8toUCS2 Invalid UTF-8 character " + expected[i]);
    }
    // Valid text logs nothing.
    sink.Clear();
    CPHString::PackString("\xC3\xA9\xE2\x82\xAC", 1);
    // Absence can only be shown by waiting, so a passing run spends the whole 300 ms here.
    EXPECT_FALSE(sink.WaitForCount(1, 300));
}

// Here a code word stands where other tests pass 0 or 1, and its wide bit alone picks the width.
// Commands and events follow the same rule, in packing as in extraction.
TEST(PackedString, WidthFollowsTheCodesWideBit)
{
    EXPECT_EQ(Hex(CPHString::PackString("K", PH_CONFIG_ENUM_PORTS)), "4b00");
    EXPECT_EQ(Hex(CPHString::PackString("K", PH_CONFIG_ENUM_PORTS | PH_WIDE_BIT)), "4b000000");

    CData narrow = FromHex("4b00");
    EXPECT_EQ(CPHString::ExtractString(narrow, PHE_CONFIG_NOTIFY), "K");
    CData wide = FromHex("4b000000");
    EXPECT_EQ(CPHString::ExtractString(wide, PHE_CONFIG_NOTIFY | PH_WIDE_BIT), "K");
    EXPECT_EQ(wide.GetLength(), 0u);
}

// Extraction removes the string and its terminator from the payload it is given, so repeated calls
// walk through consecutive strings. The end of the payload also ends a string. In the wide form a
// lone last byte is no unit and is dropped: 41 00 42 gives "A" and leaves nothing.
TEST(PackedString, ExtractionConsumesTheFrontOfThePayload)
{
    struct Case {
        const char* name;
        const char* data;
        int wide;
        std::string text;
        const char* rest;
    };
    const Case cases[] = {
        {"further bytes stay", "61626300313233", 0, "abc", "313233"},
        {"no terminator", "616263", 0, "abc", ""},
        {"empty string first", "0041", 0, "", "41"},
        {"only a terminator", "00", 0, "", ""},
        {"empty payload", "", 0, "", ""},
        {"wide, further bytes stay", "410000004243", 1, "A", "4243"},
        {"wide, no terminator", "41004200", 1, "AB", ""},
        {"wide, odd trailing byte", "410042", 1, "A", ""},
        {"wide, empty string first", "00004100", 1, "", "4100"},
        {"wide, empty payload", "", 1, "", ""},
        {"wide, one byte", "41", 1, "", ""},
        {"wide to two bytes", "e9000000", 1, "\xC3\xA9", ""},
        {"wide U+0080", "80000000", 1, "\xC2\x80", ""},
        {"wide U+07FF", "ff070000", 1, "\xDF\xBF", ""},
        {"wide U+0800", "00080000", 1, "\xE0\xA0\x80", ""},
        {"wide U+FFFF", "ffff0000", 1, "\xEF\xBF\xBF", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh, non-const payload for each row, because the call shortens it.
        CData data = FromHex(c.data);
        EXPECT_EQ(CPHString::ExtractString(data, c.wide), c.text);
        EXPECT_EQ(Hex(data), c.rest);
    }
}

// The texts keep to characters of at most three bytes, since longer ones turn into '?' when packed
// wide and could not come back.
TEST(PackedString, PackedStringsComeBackUnchanged)
{
    const std::string texts[] = {"", "KZ/Port1", "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 5", "\x7F\xC2\x80"};
    for (int wide = 0; wide < 2; ++wide) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            // The four bytes after the packed string show that extraction stops right behind the
            // terminator in either width.
            CData data(CPHString::PackString(text, wide), "tail", 4);
            EXPECT_EQ(CPHString::ExtractString(data, wide), text);
            EXPECT_EQ(Hex(data), "7461696c");
        }
    }
}

// A list is its packed strings followed by one empty string, so an empty list is just a
// terminator. An empty member looks the same as the end: {"", "x"} packs as 00 78 00 00, and a
// reader that stops at the first empty string would miss the "x".
TEST(PackedString, ListsEndWithAnEmptyString)
{
    struct Case {
        std::list<std::string> strings;
        int wide;
        const char* packed;
    };
    const Case cases[] = {
        {{}, 0, "00"},
        {{}, 1, "0000"},
        {{"KZ", "WY"}, 0, "4b5a0057590000"},
        {{"KZ", "WY"}, 1, "4b005a000000570059000000" "0000"},
        {{"", "x"}, 0, "00780000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packed);
        CData data = CPHString::PackList(c.strings, c.wide);
        EXPECT_EQ(Hex(data), c.packed);
        // Every string comes back in order, then the closing empty one.
        std::list<std::string> back;
        // Reading goes on to the end of the payload, not to the first empty string, so that the
        // row with an empty member comes back whole. The guard ends the loop should extraction
        // ever fail to consume anything.
        for (int guard = 0; guard < 10 && data.GetLength() != 0; ++guard)
            back.push_back(CPHString::ExtractString(data, c.wide));
        std::list<std::string> expected = c.strings;
        expected.push_back("");
        EXPECT_EQ(back, expected);
    }
}

// These conversions work on a given length instead of a terminated string: three bytes of UTF-8
// become two units, four bytes, with no zero unit added.
TEST(PackedString, EventConversionAddsNoTerminator)
{
    const unsigned char text[] = {'A', 0xC3, 0xA9};
    EXPECT_EQ(Hex(CPHString::UTF8toUCS2(text, 3)), "4100e900");
    EXPECT_EQ(CPHString::UTF8toUCS2(text, 0).GetLength(), 0u);

    // The zero unit in third place ends the text, so the 0x42 behind it must be neither converted
    // nor counted.
    const unsigned char units[] = {0x41, 0x00, 0xE9, 0x00, 0x00, 0x00, 0x42, 0x00};
    size_t consumed = 0;
    EXPECT_EQ(CPHString::UCS2toUTF8(units, sizeof(units), &consumed), "A\xC3\xA9");
    EXPECT_EQ(consumed, 6u);
    // With only the first two units given, the count is still 6, two more than the length passed
    // in. A caller must limit it to the bytes it has before moving on by it.
    EXPECT_EQ(CPHString::UCS2toUTF8(units, 4, &consumed), "A\xC3\xA9");
    EXPECT_EQ(consumed, 6u);  // the missing terminator counts
}

} // namespace
