// The SNMP codec: exact encodings, the request messages, and decoding of
// replies, malformed ones included.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>
#include <vector>

#include "SNMPHelper.h"

namespace KZEthernet {
namespace {

// Checks the codec byte for byte by comparing its output as spaced hex text, then feeds it
// well-formed, shortened and broken messages. Bytes turns hex text into input and Hex turns output
// back, while Response assembles replies from the codec's own encoders, so the decoding tests
// depend on the encodings tested before them. A refused encoding shows as an empty CData, an
// unreadable error status or index as 0xFFFFFFFF. The request-id counter s_ulIndex is static and
// shared, so tests that compare whole requests set it first.
std::string Hex(const CData& d)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < d.GetLength(); ++i) {
        // Spaces stand only between bytes, so byte n starts at character 3 * n and the first n
        // bytes fill 3 * n - 1 characters. The substr calls in the tests count on this.
        if (i != 0)
            out += ' ';
        out += digits[d.GetBuffer()[i] >> 4];
        out += digits[d.GetBuffer()[i] & 15];
    }
    return out;
}

// Reads two digits at a time and skips spaces. Empty text gives an empty CData, a single digit
// left at the end is dropped, and a pair that does not start with a hex digit makes std::stoi
// throw.
CData Bytes(const std::string& hex)
{
    std::string raw;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return CData(raw.data(), raw.size());
}

const std::string kSysDescr = "1.3.6.1.2.1.1.1.0";

TEST(SnmpCodecTest, EncodesIntegersWithTheMinimalSizes)
{
    // The type of the argument picks the encoding. Unsigned 200 is C8 with its top bit set, so a
    // zero byte goes in front to keep it positive. -129 needs FF 7F because 7F alone would read as
    // 127. 0x80000000u gets no fifth byte and so has the form of a negative INTEGER.
    const std::vector<std::pair<CData, std::string>> cases{
        {CSNMPHelper::ValueToBer(0u), "02 01 00"},
        {CSNMPHelper::ValueToBer(127u), "02 01 7F"},
        {CSNMPHelper::ValueToBer(200u), "02 02 00 C8"},
        {CSNMPHelper::ValueToBer(32767u), "02 02 7F FF"},
        {CSNMPHelper::ValueToBer(32768u), "02 03 00 80 00"},
        {CSNMPHelper::ValueToBer(0x123456u), "02 03 12 34 56"},
        {CSNMPHelper::ValueToBer(0x800000u), "02 04 00 80 00 00"},
        {CSNMPHelper::ValueToBer(0x80000000u), "02 04 80 00 00 00"},
        {CSNMPHelper::ValueToBer(-1), "02 01 FF"},
        {CSNMPHelper::ValueToBer(-128), "02 01 80"},
        {CSNMPHelper::ValueToBer(-129), "02 02 FF 7F"},
        {CSNMPHelper::ValueToBer(-40000), "02 03 FF 63 C0"},
        {CSNMPHelper::ValueToBer(-8388609), "02 04 FF 7F FF FF"},
        {CSNMPHelper::ValueToBer(5), "02 01 05"},
        {CSNMPHelper::ValueToBer(), "05 00"},
        {CSNMPHelper::ValueToBer("ab"), "04 02 61 62"},
        {CSNMPHelper::ValueToBer(std::string("")), "04 00"},
        {CSNMPHelper::ValueToBer(in_addr{htonl(0x7F000102)}), "40 04 7F 00 01 02"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(c.first), c.second);
}

TEST(SnmpCodecTest, EncodesLengthsAndRefusesOversizedContents)
{
    const std::string b300(300, 'x');
    // 300 is 0x012C, so 82 announces two length bytes, 01 and 2C. 200 needs one, announced by 81,
    // and 127 still fits the short form, where the length stands alone.
    EXPECT_EQ(Hex(CSNMPHelper::TypeToBer(CData(b300.data(), 300), 0x30)).substr(0, 11), "30 82 01 2C");
    const std::string b200(200, 'x');
    EXPECT_EQ(Hex(CSNMPHelper::TypeToBer(CData(b200.data(), 200), 0x04)).substr(0, 8), "04 81 C8");
    const std::string b127(127, 'x');
    EXPECT_EQ(Hex(CSNMPHelper::TypeToBer(CData(b127.data(), 127), 0x04)).substr(0, 5), "04 7F");
    const std::string max(65535, 'x');
    // The header takes four bytes here: the type, 82 and two length bytes, so 65535 + 4 = 65539.
    // One byte more of content would need a third length byte and is refused.
    EXPECT_EQ(CSNMPHelper::TypeToBer(CData(max.data(), max.size()), 0x04).GetLength(), 65539u);
    const std::string big(65536, 'x');
    EXPECT_EQ(CSNMPHelper::TypeToBer(CData(big.data(), big.size()), 0x04).GetLength(), 0u);
}

TEST(SnmpCodecTest, EncodesObjectIdentifiers)
{
    // The first two arcs share a byte: 1.3 gives 40 * 1 + 3 = 43, or 2B. Larger arcs are split
    // into groups of seven bits, with the top bit set on all but the last: 9321 = 72 * 128 + 105
    // gives C8 69. 16383 fills two groups as FF 7F, so 16384 would need a third.
    const std::vector<std::pair<std::string, std::string>> cases{
        {kSysDescr, "06 08 2B 06 01 02 01 01 01 00"},
        {"2B.6.1.2.1.1.1.0", "06 08 2B 06 01 02 01 01 01 00"},
        {"1.3.6.1.4.1.9321.3.1.3.1.7.15.0", "06 0E 2B 06 01 04 01 C8 69 03 01 03 01 07 0F 00"},
        {"1.3.6.1.4.1.16383", "06 07 2B 06 01 04 01 FF 7F"},
        {"1.3.6.1.4.1.16384", ""},  // an arc above 16383 is refused
        {"1.3.6.1 trailing", "06 03 2B 06 01"},  // parsing stops after an arc
        {"1.3.6.", "06 02 2B 06"},                  // an empty arc ends the identifier
        {"4.5", "06 02 04 05"},                     // no prefix: every arc on its own
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hex(CSNMPHelper::OidToBer(c.first)), c.second) << c.first;
    // More than 1021 content bytes.
    std::string longOid = "1.3";
    // The prefix gives one byte and each added arc another, 1101 in all, which is over the limit.
    for (int i = 0; i < 1100; ++i)
        longOid += ".1";
    EXPECT_EQ(CSNMPHelper::OidToBer(longOid).GetLength(), 0u);
}

TEST(SnmpCodecTest, GeneratesGetRequestsWithConsecutiveRequestIds)
{
    // The expected bytes include the request-id, so the counter must start from a known value.
    CSNMPHelper::s_ulIndex = 0;
    const CData first = CSNMPHelper::GenerateGet(kSysDescr, false);
    EXPECT_EQ(Hex(first),
              "30 26 02 01 00 04 06 70 75 62 6C 69 63 A0 19 02 01 00 02 01 00 02 01 00 30 0E 30 0C 06 08 2B 06 01 "
              "02 01 01 01 00 05 00");
    const CData second = CSNMPHelper::GenerateGet(kSysDescr, false);
    ASSERT_EQ(second.GetLength(), first.GetLength());
    std::string a = Hex(first), b = Hex(second);
    // Character 51 is the start of byte 17: the message header, version and community fill bytes 0
    // to 12, the PDU header 13 and 14, and the type and length of the request-id 15 and 16.
    EXPECT_EQ(b.substr(51, 2), "01");  // the request-id's content byte
    a.replace(51, 2, "01");
    EXPECT_EQ(a, b);
    // GetNextRequest, and the list forms agree with each other.
    CSNMPHelper::s_ulIndex = 7;
    const CData next = CSNMPHelper::GenerateGet(std::list<const char*>{"1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.5.0"}, true);
    // Both messages must carry the same request-id, or the comparison of all their bytes would
    // fail.
    CSNMPHelper::s_ulIndex = 7;
    const CData same = CSNMPHelper::GenerateGet(
        std::list<CData>{CSNMPHelper::OidToBer(kSysDescr), CSNMPHelper::OidToBer("1.3.6.1.2.1.1.5.0")}, true);
    EXPECT_TRUE(next.IsIdentical(same));
    // Byte 13 is the type of the PDU: A1 for GetNextRequest, where the first request above has A0
    // for GetRequest.
    EXPECT_EQ(next.GetBuffer()[13], 0xA1);
    // A request-id above 2^31 - 1 travels as a negative INTEGER of 4 bytes.
    CSNMPHelper::s_ulIndex = 0x80000000u;
    // The request-id now has four content bytes instead of one, so the outer length grows by three
    // from 26 to 29 (hex).
    EXPECT_EQ(Hex(CSNMPHelper::GenerateGet(kSysDescr, false)).substr(0, 23), "30 29 02 01 00 04 06 70");
    EXPECT_EQ(CSNMPHelper::s_ulIndex.load(), 0x80000001u);
}

// A GetResponse of the simulated kind, built with the encoder.
CData Response(uint32_t status, uint32_t index, const std::vector<std::pair<std::string, CData>>& bindings)
{
    // The two-argument constructor joins its parts. Each binding is an identifier followed by its
    // value, wrapped in a sequence, and is appended in the order given.
    CData list;
    for (const auto& b : bindings)
        list = CData(list, CSNMPHelper::TypeToBer(CData(CSNMPHelper::OidToBer(b.first), b.second), 0x30));
    // The order is fixed by the protocol: request-id, error status, error index, then the list of
    // bindings. The request-id is arbitrary, since the searches do not compare it.
    CData pdu(CSNMPHelper::ValueToBer(1234u), CData(CSNMPHelper::ValueToBer(status), CSNMPHelper::ValueToBer(index)));
    pdu = CSNMPHelper::TypeToBer(CData(pdu, CSNMPHelper::TypeToBer(list, 0x30)), 0xA2);
    // Version 0 stands for SNMPv1. Version and community come before the PDU, and the readers of
    // the error fields expect them there.
    return CSNMPHelper::TypeToBer(CData(CData(CSNMPHelper::ValueToBer(0u), CSNMPHelper::ValueToBer("public")), pdu),
                                  0x30);
}

const std::string kAsb = "1.3.6.1.4.1.9321.3.1.3.1.7.8.0";
const std::string kHolder = "1.3.6.1.4.1.9321.3.1.3.1.7.15.0";

TEST(SnmpCodecTest, FindsValuesOfEveryTypeInAReply)
{
    const CData reply = Response(0, 0,
                                 {{kSysDescr, CSNMPHelper::ValueToBer("Board 802.11")},
                                  {kAsb, CSNMPHelper::TypeToBer(CData("\x10\x00\x00\x00", 4), 0x04)},
                                  {"1.3.6.1.2.1.1.7.0", CSNMPHelper::ValueToBer(-5)},
                                  {"1.3.6.1.2.1.1.8.0", CSNMPHelper::ValueToBer()},
                                  {kHolder, CSNMPHelper::ValueToBer(in_addr{htonl(0x7F000001)})}});
    std::string text;
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(kSysDescr), &text));
    EXPECT_EQ(text, "Board 802.11");
    CData raw;
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(kAsb), &raw));
    EXPECT_EQ(Hex(raw), "10 00 00 00");
    int i = 0;
    unsigned u = 0;
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer("1.3.6.1.2.1.1.7.0"), &i));
    EXPECT_EQ(i, -5);
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer("1.3.6.1.2.1.1.7.0"), &u));
    // -5 is the single byte FB. Read as an int it is extended to -5; read as unsigned it stays
    // 251.
    EXPECT_EQ(u, 0xFBu);  // no sign extension
    // Without an output argument the call succeeds only when the identifier is there and its value
    // is NULL.
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer("1.3.6.1.2.1.1.8.0")));
    EXPECT_FALSE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(kSysDescr)));  // not NULL
    // The holder is the last item of the message.
    in_addr holder{};
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(kHolder), &holder));
    EXPECT_EQ(ntohl(holder.s_addr), 0x7F000001u);
    EXPECT_FALSE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(kSysDescr), &holder));  // wrong type
    EXPECT_FALSE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer("1.3.6.1.2.1.1.9.0"), &raw));
    EXPECT_EQ(CSNMPHelper::FindErrorStatus(reply), 0u);
    EXPECT_EQ(CSNMPHelper::FindErrorIndex(reply), 0u);
}

TEST(SnmpCodecTest, ReadsErrorStatusAndIndex)
{
    const CData refused = Response(2, 3, {{kSysDescr, CSNMPHelper::ValueToBer()}});
    EXPECT_EQ(CSNMPHelper::FindErrorStatus(refused), 2u);
    EXPECT_EQ(CSNMPHelper::FindErrorIndex(refused), 3u);
    // Cut right after the error status (the outer lengths fixed up): the
    // index is missing.
    const CData cut = Bytes("30 13 02 01 00 04 06 70 75 62 6C 69 63 A2 06 02 01 01 02 01 00");
    EXPECT_EQ(CSNMPHelper::FindErrorStatus(cut), 0xFFFFFFFFu);  // a zero with nothing after it
    EXPECT_EQ(CSNMPHelper::FindErrorIndex(cut), 0xFFFFFFFFu);
    // The same message with status 5 in place of 0. The status is reported although the index is
    // missing.
    const CData statusOnly = Bytes("30 13 02 01 00 04 06 70 75 62 6C 69 63 A2 06 02 01 01 02 01 05");
    EXPECT_EQ(CSNMPHelper::FindErrorStatus(statusOnly), 5u);
    // Not a message: a wrong item where the community belongs.
    const CData wrong = Bytes("30 0B 02 01 00 02 01 00 A2 03 02 01 00");
    EXPECT_EQ(CSNMPHelper::FindErrorStatus(wrong), 0xFFFFFFFFu);
}

TEST(SnmpCodecTest, UnknownTypeAfterAnIdentifierGivesItsContent)
{
    // None of the encoders used here writes type 80. The raw form of the search still gives the
    // two content bytes, without type and length.
    const CData reply = Response(0, 0, {{kAsb, Bytes("80 02 AB CD")}});
    CData value;
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(kAsb), &value));
    EXPECT_EQ(Hex(value), "AB CD");
}

TEST(SnmpCodecTest, WalksAMessageItemByItem)
{
    uint8_t type = 0;
    CData value;
    // The returned data is what to read next. For a sequence that is its content, so the walk goes
    // inside; for a plain item it is whatever follows the item.
    CData rest = CSNMPHelper::BerToData(Bytes("30 06 02 01 05 04 01 41"), &type, &value);
    EXPECT_EQ(type, 0x30);  // entered
    EXPECT_EQ(Hex(rest), "02 01 05 04 01 41");
    rest = CSNMPHelper::BerToData(rest, &type, &value);
    EXPECT_EQ(type, 0x02);  // stepped over
    EXPECT_EQ(Hex(value), "05");
    EXPECT_EQ(Hex(rest), "04 01 41");
    rest = CSNMPHelper::BerToData(Bytes("06 03 2B 06 01 05 00"), &type, &value);
    // With type and length kept, the value can be compared directly with what OidToBer returns.
    EXPECT_EQ(Hex(value), "06 03 2B 06 01");  // an identifier's whole item
    EXPECT_EQ(Hex(rest), "05 00");
}

TEST(SnmpCodecTest, RejectsMalformedAndTruncatedItems)
{
    const std::vector<std::string> bad{
        "",
        "30",
        "30 05 02 01",                    // content beyond the data
        "04 81",                          // long form without its length byte
        "04 82 00",                       // one of two length bytes
        "04 80 00",                       // indefinite length
        "04 85 00 00 00 00 01 41",        // five length bytes
        "04 84 FF FF FF FF 41",           // a length near 2^32
        "04 84 00 00 00 02 41",           // four length bytes, one byte of content
        "04 FF 00 00 00 00 00 00 00 00",  // 127 length bytes claimed
    };
    for (const std::string& b : bad) {
        // Type and value start out filled, so an empty value afterwards shows that the call
        // cleared it and did not just leave it alone.
        uint8_t type = 1;
        CData value("x", 1);
        EXPECT_EQ(CSNMPHelper::BerToData(Bytes(b), &type, &value).GetLength(), 0u) << b;
        EXPECT_EQ(value.GetLength(), 0u) << b;
        CData v;
        EXPECT_EQ(CSNMPHelper::BerToValue(Bytes(b), &v).GetLength(), 0u) << b;
        EXPECT_EQ(CSNMPHelper::FindErrorStatus(Bytes(b)), 0xFFFFFFFFu) << b;
        EXPECT_FALSE(CSNMPHelper::FindOidValue(Bytes(b), CSNMPHelper::OidToBer(kSysDescr), &v)) << b;
    }
    // A long-form length inside the bounds is read.
    EXPECT_EQ(Hex(CSNMPHelper::BerToData(Bytes("04 82 00 01 41 05 00"), nullptr, nullptr)), "05 00");
    // A value cut short after its identifier is not found.
    const CData reply = Response(0, 0, {{kHolder, CSNMPHelper::ValueToBer(in_addr{htonl(0x7F000001)})}});
    // The address keeps two of its four bytes while the lengths around it still claim the full
    // size.
    const CData cut(reply.GetBuffer(), reply.GetLength() - 2);
    in_addr holder{};
    EXPECT_FALSE(CSNMPHelper::FindOidValue(cut, CSNMPHelper::OidToBer(kHolder), &holder));
}

} // namespace
} // namespace KZEthernet
