/*
 * Recognises a printer response by its first bytes and turns its raw bytes into the payload of an
 * event. FindResponseType walks the table from the top and hands back a row; the flags of that row
 * then steer DerivePayload through cutting, masking and number or text conversion. FindRawRow goes
 * the other way, from an event code to a row. The conversion helpers work on byte vectors and
 * write each number as four little-endian bytes. No state is kept between calls, and where headers
 * overlap the order of the rows alone decides.
 */
#include "ResponseTypes.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace KZResponseParser {

// First row that matches wins. Header bytes and masks little-endian: byte i
// of the response is compared under byte i of the mask.
const _RESPONSE_TYPE s_ResponseTypes[] = {
    // code, header length, header, mask, length, length offset, length width, flags
    {0x00050001, 4, 0x00000010, 0x90909093, 4, 0, 0, 0x2008},
    {0x00050002, 1, 0x00000035, 0x000000FF, 0, 0, 0, 0x2003},
    {0x00050003, 1, 0x00000039, 0x000000FF, 0, 0, 0, 0x2003},
    {0x00050004, 2, 0x00002D37, 0x0000FFFF, 0, 0, 0, 0x2003},
    {0x00050008, 3, 0x00004437, 0x00FFFEFF, 3, 0, 0, 0x2008},
    {0x00050005, 2, 0x00004537, 0x0000FFFF, 0, 0, 0, 0x2003},
    {0x00050006, 2, 0x00004E37, 0x0000FFFF, 0, 0, 0, 0x2003},
    {0x00050007, 1, 0x00000012, 0x00000093, 1, 0, 0, 0x0008},
    {0x00050011, 1, 0x00000000, 0x00000090, 1, 0, 0, 0x0008},
    {0x00050012, 1, 0x0000003D, 0x000000FF, 0, 0, 0, 0x0003},
    {0x00050013, 1, 0x0000005F, 0x000000FF, 0, 0, 0, 0x0021},
    {0x00050014, 2, 0x0000303B, 0x0000FFFF, 0, 0, 0, 0x2004},
    {0x00050015, 2, 0x0000313B, 0x0000FFFF, 0, 0, 0, 0x2004},
    {0x00050016, 2, 0x00002237, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050017, 2, 0x00004C37, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050018, 2, 0x00004D37, 0x0000FFFF, 0, 0, 0, 0x0061},
    {0x00050021, 2, 0x00002E37, 0x0000FFFF, 0, 0, 0, 0x2003},
    {0x00050022, 2, 0x00002337, 0x0000FFFF, 0, 0, 0, 0x2003},
    {0x00050023, 2, 0x00002537, 0x0000FFFF, 0, 0, 0, 0x0004},
    {0x00050024, 2, 0x00002437, 0x0000FFFF, 0, 0, 0, 0x0004},
    {0x00050025, 2, 0x00002B37, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050026, 2, 0x00004237, 0x0000FFFF, 0, 0, 0, 0x0091},
    {0x00050027, 2, 0x00004337, 0x0000FFFF, 0, 0, 0, 0x0091},
    {0x00050028, 2, 0x00003537, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050029, 2, 0x00005137, 0x0000FFFF, 0, 0, 0, 0x2003},
    {0x00050031, 2, 0x00002A37, 0x0000FFFF, 0, 0, 0, 0x0061},
    {0x00050032, 2, 0x00003F37, 0x0000FFFF, 0, 0, 0, 0x0061},
    {0x00050033, 2, 0x00003A37, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050034, 2, 0x00004437, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050041, 2, 0x00003B37, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050042, 2, 0x00003C37, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050043, 2, 0x00003D37, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050044, 2, 0x00007537, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050045, 2, 0x00003E37, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050046, 2, 0x00004037, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050047, 2, 0x00007637, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050048, 2, 0x00004137, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050049, 2, 0x00007437, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x0005004A, 2, 0x00002053, 0x0000FFFF, 5, 3, 2, 0x1000},
    {0x0005004B, 2, 0x0000E053, 0x0000FFFF, 8, 4, 4, 0x1000},
    {0x00050051, 2, 0x00003037, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050052, 2, 0x00003137, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050053, 2, 0x00007237, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050054, 2, 0x00003237, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050055, 2, 0x00007337, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050061, 2, 0x00002837, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050062, 2, 0x00002937, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050063, 2, 0x00007037, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050064, 2, 0x00007137, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050065, 2, 0x00002037, 0x0000FFFF, 0, 0, 0, 0x0004},
    {0x00050066, 2, 0x00002137, 0x0000FFFF, 0, 0, 0, 0x0021},
    {0x00050067, 2, 0x00002737, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050068, 2, 0x00003337, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050069, 2, 0x00004A37, 0x0000FFFF, 0, 0, 0, 0x0061},
    {0x0005006A, 2, 0x00007A37, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x0005006D, 2, 0x00005237, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x0005006B, 2, 0x00003937, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x0005006C, 2, 0x00002637, 0x0000FFFF, 0, 0, 0, 0x0061},
    {0x00050081, 2, 0x00002F37, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050082, 2, 0x00003637, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050083, 2, 0x00003737, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050084, 2, 0x00004F37, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050085, 2, 0x00005037, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050071, 2, 0x00003837, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050072, 2, 0x00004B37, 0x0000FFFF, 0, 0, 0, 0x0051},
    {0x00050073, 2, 0x00004737, 0x0000FFFF, 0, 0, 0, 0x0011},
    {0x00050074, 2, 0x00007837, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050075, 2, 0x00007937, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050076, 2, 0x00004837, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050077, 2, 0x00004937, 0x0000FFFF, 0, 0, 0, 0x0003},
    {0x00050091, 2, 0x00002C37, 0x0000FFFF, 0, 0, 0, 0x0000},
    {0x00050092, 2, 0x00008057, 0x000080FF, 0, 0, 0, 0x1000},
    {0x00050092, 2, 0x00007057, 0x0000F0FF, 0, 0, 0, 0x1000},
    {0x00050092, 2, 0x00000057, 0x000000FF, 0, 0, 0, 0x0000},
    {0x00050092, 2, 0x0000413B, 0x0000FFFF, 0, 0, 0, 0x0000},
    {0x00050093, 2, 0x0000215B, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x00050093, 2, 0x00002153, 0x0000FFFF, 6, 4, 2, 0x1000},
    {0x00050094, 2, 0x0000405B, 0x0000F8FF, 0, 0, 0, 0x0000},
    {0x000500A3, 2, 0x00003437, 0x0000FFFF, 0, 0, 0, 0x0000},
    {0x000500A4, 2, 0x00004637, 0x0000FFFF, 0, 0, 0, 0x0000},
    {0x000500A5, 2, 0x00007737, 0x0000FFFF, 0, 0, 0, 0x1000},
    {0x000500A6, 1, 0x00000011, 0x000000FD, 1, 0, 0, 0x0000},
    {0x000500A7, 1, 0x00000015, 0x000000FF, 1, 0, 0, 0x0000},
    {0x000500A7, 1, 0x0000007D, 0x000000FF, 1, 0, 0, 0x0000},
    {0x00050095, 2, 0x00008131, 0x0000FFFF, 0, 0, 0, 0x0100},
    {0x00050095, 2, 0x0000FF53, 0x0000FFFF, 0, 0, 0, 0x0100},
    {0x000500A8, 2, 0x00000031, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500A9, 1, 0x00000033, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500AA, 1, 0x00000055, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500AB, 1, 0x0000007F, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500B0, 1, 0x00000017, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500B0, 1, 0x00000019, 0x000000F9, 0, 0, 0, 0x0000},
    {0x000500B0, 1, 0x0000003F, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500B0, 1, 0x00000051, 0x000000D7, 0, 0, 0, 0x0000},
    {0x000500B0, 1, 0x0000005D, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500B0, 1, 0x00000071, 0x000000F9, 0, 0, 0, 0x0000},
    {0x000500B0, 2, 0x00008037, 0x000080FF, 0, 0, 0, 0x1000},
    {0x000500B0, 2, 0x00007037, 0x0000F0FF, 0, 0, 0, 0x1000},
    {0x000500B0, 2, 0x00000037, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500B0, 2, 0x0000003B, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500B0, 2, 0x00000053, 0x0000E0FF, 5, 3, 2, 0x1000},
    {0x000500B0, 2, 0x0000005B, 0x000000FF, 0, 0, 0, 0x0000},
    {0x000500B0, 2, 0x0000007B, 0x000000FF, 0, 0, 0, 0x0000},
    {0, 0, 0, 0, 0, 0, 0, 0},
};

namespace {

uint32_t LittleEndian(const uint8_t* bytes, size_t n)
{
    uint32_t v = 0;
    // The cap of four bytes keeps the shift below 32; zero bytes give 0.
    for (size_t i = 0; i < n && i < 4; ++i)
        v |= static_cast<uint32_t>(bytes[i]) << (8 * i);
    return v;
}

uint32_t LowBytesMask(size_t n)
{
    // Shifting a 32-bit value by 32 is undefined, so four bytes and more are answered apart. One
    // byte gives 0xFF, two give 0xFFFF, none gives 0.
    return n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1;
}

void AppendU32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A byte of the printer's 8-bit character set as UTF-8: the half-width
// katakana A1..DF become U+FF61..U+FF9F, every other byte from 80 on
// U+FF00 + byte.
void AppendUtf8(std::vector<uint8_t>& out, uint8_t b)
{
    // Both ranges land between U+FF61 and U+FFFF, so the three-byte form below fits every byte
    // from 80 on. B1 becomes U+FF71 and goes out as EF BD B1.
    const uint32_t cp = (b >= 0xA1 && b <= 0xDF) ? 0xFEC0u + b : 0xFF00u + b;
    out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
}

// With separators set, each 1F becomes 00, so a list turns into a run of null-terminated strings:
// 41 1F 42 gives 41 00 42 00. Bytes below 80 otherwise pass unchanged.
std::vector<uint8_t> TextToUtf8(const std::vector<uint8_t>& in, bool separators)
{
    std::vector<uint8_t> out;
    // Only an estimate: a byte from 80 on takes three bytes, so the vector may still have to grow.
    out.reserve(in.size() + in.size() / 2 + 1);
    for (uint8_t b : in) {
        if (b < 0x80)
            out.push_back(separators && b == 0x1F ? 0x00 : b);
        else
            AppendUtf8(out, b);
    }
    // Added whatever the input ends with. Rows that keep the response's own 00 therefore yield two
    // at the end, and an empty input yields a single 00.
    out.push_back(0x00);
    return out;
}

// Digits separated by 00 or 1F; any other byte ends the list.
std::vector<uint8_t> SeparatedNumbers(const std::vector<uint8_t>& in)
{
    std::vector<uint8_t> out;
    uint64_t value = 0;
    for (uint8_t b : in) {
        if (b >= '0' && b <= '9') {
            value = value * 10 + (b - '0');
        } else if (b == 0x00 || b == 0x1F) {
            // A number is written only when its separator arrives, so digits at the very end
            // without one are lost. The list rows leave the response's final 00 in place for this
            // reason: 31 32 1F 35 00 gives 12 and 5. Two separators in a row give a 0 for the
            // empty field, and larger values keep their low 32 bits.
            AppendU32(out, static_cast<uint32_t>(value));
            value = 0;
        } else {
            break;
        }
    }
    return out;
}

// The signed decimal number at the start (white space first allowed),
// converted in 64 bits and kept in 32.
std::vector<uint8_t> LeadingNumber(const std::vector<uint8_t>& in)
{
    // strtoll needs a terminated string, which the vector does not guarantee. It stops at the
    // first byte that is no digit, so the response's final 00 does no harm. Without digits the
    // result is 0; "-1" is stored as FF FF FF FF.
    std::string text(in.begin(), in.end());
    const long long value = strtoll(text.c_str(), nullptr, 10);
    std::vector<uint8_t> out;
    AppendU32(out, static_cast<uint32_t>(static_cast<unsigned long long>(value)));
    return out;
}

// A count digit c (0x30 + n) and n numbers of three digits; a terminating
// 00 after them is allowed. Anything else stays as it is.
bool ThreeDigitNumbers(const std::vector<uint8_t>& in, std::vector<uint8_t>* out)
{
    // Requiring both bits of 0x30 also ensures that the subtraction below cannot go under zero.
    if (in.empty() || (in[0] & 0x30) != 0x30)
        return false;
    const size_t n = in[0] - 0x30;
    size_t length = in.size();
    // For a count of 2 the length must be 7, or 8 with the terminator: "2123045" gives 123 and 45.
    // The last byte is discounted only when the length is exactly one too many. A count of 0 is
    // valid and leaves the list empty.
    if (length == 3 * n + 2 && in.back() == 0x00)
        --length;
    if (length != 3 * n + 1)
        return false;
    out->clear();
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* d = &in[1 + 3 * i];
        AppendU32(*out, static_cast<uint32_t>(100 * (d[0] - 0x30) + 10 * (d[1] - 0x30) + (d[2] - 0x30)));
    }
    return true;
}

CData Of(const std::vector<uint8_t>& bytes)
{
    // A derived payload is always a buffer of its own, also when empty.
    if (bytes.empty())
        return CData();
    return CData(bytes.data(), bytes.size());
}

} // namespace

Match FindResponseType(const uint8_t* bytes, size_t available, bool allowPartial, const _RESPONSE_TYPE** row)
{
    // Narrow rows have to stand before wider ones that cover the same bytes. 37 45 00 matches the
    // three-byte row 0x00050008, because the mask FE lets 45 pass as 44; 37 45 31 fails there and
    // goes on to row 0x00050005.
    for (const _RESPONSE_TYPE* r = s_ResponseTypes; r->code != 0; ++r) {
        if (available >= r->headerLength) {
            if ((LittleEndian(bytes, r->headerLength) & r->mask) == r->header) {
                *row = r;
                return Match::Found;
            }
        } else if (allowPartial) {
            // Only the bytes that have arrived are compared. A lone 37 agrees with the low byte of
            // the two-byte header 0x2D37, so the answer is Undecided at once; going on could
            // choose a later row although an earlier one still might match. With no bytes at all
            // the first row is already undecided. When allowPartial is false, rows with longer
            // headers are passed over instead. *row is written only on Found.
            const uint32_t present = LowBytesMask(available);
            if ((LittleEndian(bytes, available) & r->mask & present) == (r->header & present))
                return Match::Undecided;
        }
    }
    return Match::None;
}

// The tests run in order of precedence: kEmpty overrides everything, then kMasked, then the
// cutting and converting flags.
CData DerivePayload(const CData& raw, const _RESPONSE_TYPE& row)
{
    const uint32_t flags = row.flags;
    const uint8_t* bytes = raw.GetBuffer();
    const size_t length = raw.GetLength();
    if (flags & kEmpty)
        return CData();
    // The bits the mask leaves out of the comparison are the information, and the matched ones are
    // cleared. For row 0x00050007 with mask 93, the byte 16 matches header 12 and yields 04. For
    // row 0x00050008, 37 45 00 yields 00 01 00 and 37 44 00 yields 00 00 00, so the payload keeps
    // the length of the response, up to four bytes.
    if (flags & kMasked) {
        const size_t n = length < 4 ? length : 4;
        const uint32_t v = LittleEndian(bytes, n) & ~row.mask;
        uint8_t out[4];
        for (size_t i = 0; i < n; ++i)
            out[i] = static_cast<uint8_t>(v >> (8 * i));
        return CData(out, n);
    }
    // Flags such as kAcknowledged, kStatus and kBlocks do not change the bytes, so such a row
    // passes the response on with its header.
    if ((flags & (kStripHeader | kStripLast | kNumeric | kText)) == 0)
        return raw;

    // Both cuts are bounded so that begin never passes end; a response no longer than its header
    // gives an empty payload. With row 0x00050002, 35 31 32 00 becomes 31 32.
    size_t begin = 0, end = length;
    if ((flags & kStripHeader) && begin < end)
        begin = row.headerLength < end ? row.headerLength : end;
    if ((flags & kStripLast) && end > begin)
        --end;
    std::vector<uint8_t> payload(bytes + begin, bytes + end);

    // The conversions apply only together with kStripHeader, since header bytes would otherwise be
    // read as digits or text. If both list flags were set, the separated list would win.
    if ((flags & (kSeparatedList | kStripHeader)) == (kSeparatedList | kStripHeader)) {
        if (flags & kNumeric)
            payload = SeparatedNumbers(payload);
        if (flags & kText)
            payload = TextToUtf8(payload, true);
    } else if ((flags & (kThreeDigitList | kStripHeader)) != (kThreeDigitList | kStripHeader)) {
        if ((flags & (kNumeric | kStripHeader)) == (kNumeric | kStripHeader))
            payload = LeadingNumber(payload);
        if ((flags & (kText | kStripHeader)) == (kText | kStripHeader))
            payload = TextToUtf8(payload, false);
    } else if (flags & kNumeric) {
        std::vector<uint8_t> numbers;
        if (ThreeDigitNumbers(payload, &numbers))
            payload = numbers;
    }
    return Of(payload);
}

const _RESPONSE_TYPE* FindRawRow(uint32_t code)
{
    // Several rows can share a code, and the first stands for all of them: 0x00050192 finds the
    // first row of 0x00050092. No row has a code of 0x00050100 or above, so a plain event code
    // gives null.
    for (const _RESPONSE_TYPE* r = s_ResponseTypes; r->code != 0; ++r)
        if (r->code + 0x100 == code)
            return r;
    return nullptr;
}

} // namespace KZResponseParser
