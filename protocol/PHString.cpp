/*
 * Converts strings between UTF-8 in memory and the packed forms used in payloads. Packing converts
 * to UCS-2 when asked and appends the terminator. Extraction reads up to the terminator, then
 * replaces the caller's CData with the rest, so repeated calls walk through a list. The overloads
 * taking a code word reduce it to its wide bit and pass that on as a flag.
 */
#include "PHString.h"

#include <vector>

#include "Log.h"
#include "PHCodes.h"

namespace {

constexpr unsigned char kTerminator[2] = {0, 0};

void AppendUnit(std::vector<unsigned char>& out, uint16_t unit)
{
    // Low byte first: 0x20AC is stored as AC 20.
    out.push_back(static_cast<unsigned char>(unit & 0xFF));
    out.push_back(static_cast<unsigned char>(unit >> 8));
}

// Keeps only what follows the consumed front part of data.
void DropFront(CData& data, size_t consumed)
{
    // consumed may exceed the length, since callers count a terminator that the data may lack;
    // without this test the subtraction below would wrap.
    if (consumed >= data.GetLength())
        data = CData();
    else
        data = CData(data.GetBuffer() + consumed, data.GetLength() - consumed);
}

} // namespace

CData CPHString::UTF8toUCS2(const unsigned char* text, size_t length)
{
    if (text == nullptr)
        return CData();
    std::vector<unsigned char> out;
    // Each input byte yields at most one two-byte unit, so this capacity is enough.
    out.reserve(length * 2);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = text[i];
        // The bytes left after the lead; the branches test it before reading ahead, so a sequence
        // cut off at the end falls through to '?'.
        const size_t after = length - i - 1;
        if (lead < 0x80) {
            AppendUnit(out, lead);
            i += 1;
        } else if ((lead & 0xE0) == 0xC0 && after >= 1) {
            // Continuation bytes are taken as they come (their low six bits).
            AppendUnit(out, static_cast<uint16_t>(((lead & 0x1F) << 6) | (text[i + 1] & 0x3F)));
            i += 2;
        } else if ((lead & 0xF0) == 0xE0 && after >= 2) {
            // The cast drops the lead's marker bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
            AppendUnit(out, static_cast<uint16_t>((lead << 12) | ((text[i + 1] & 0x3F) << 6) |
                                                  (text[i + 2] & 0x3F)));
            i += 3;
        } else {
            // Only one byte is skipped, so a four-byte sequence becomes four '?' and four log
            // lines.
            LogMsg(0, "** CPHString::UTF8toUCS2 Invalid UTF-8 character %02x", lead);
            AppendUnit(out, '?');
            i += 1;
        }
    }
    return CData(out.data(), out.size());
}

std::string CPHString::UCS2toUTF8(const unsigned char* units, size_t length, size_t* consumed)
{
    std::string out;
    size_t i = 0;
    if (units != nullptr) {
        // Units up to the first zero unit; a trailing odd byte is ignored.
        for (; i + 1 < length; i += 2) {
            const uint16_t unit = static_cast<uint16_t>(units[i] | (units[i + 1] << 8));
            if (unit == 0)
                break;
            if (unit < 0x80) {
                out += static_cast<char>(unit);
            } else if (unit < 0x800) {
                out += static_cast<char>(0xC0 | (unit >> 6));
                out += static_cast<char>(0x80 | (unit & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (unit >> 12));
                out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
    }
    // The terminator counts as consumed even where the data lacks it.
    if (consumed != nullptr)
        *consumed = i + 2;
    return out;
}

CData CPHString::PackString(const std::string& text, int wide)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    if (!wide)
        return CData(bytes, text.size(), kTerminator, 1);
    return CData(UTF8toUCS2(bytes, text.size()), kTerminator, 2);
}

// The argument's type picks the overload: an int is a flag, a uint32_t a code word, so 1u means
// 8-bit here.
CData CPHString::PackString(const std::string& text, uint32_t code)
{
    return PackString(text, PHIsWide(code) ? 1 : 0);
}

CData CPHString::PackList(const std::list<std::string>& strings, int wide)
{
    std::vector<unsigned char> out;
    for (const std::string& s : strings) {
        const CData packed = PackString(s, wide);
        out.insert(out.end(), packed.GetBuffer(), packed.GetBuffer() + packed.GetLength());
    }
    // An empty list is this terminator alone; an empty element would pack to the same bytes.
    out.insert(out.end(), kTerminator, kTerminator + (wide ? 2 : 1));
    return CData(out.data(), out.size());
}

std::string CPHString::ExtractString(CData& data, int wide)
{
    const unsigned char* bytes = data.GetBuffer();
    const size_t length = data.GetLength();
    // Exhausted data gives the same empty text as a list's end mark, so a loop over a list stops
    // either way.
    if (length == 0)
        return std::string();
    std::string text;
    size_t consumed;
    if (wide) {
        text = UCS2toUTF8(bytes, length, &consumed);
    } else {
        size_t end = 0;
        while (end < length && bytes[end] != 0)
            ++end;
        text.assign(reinterpret_cast<const char*>(bytes), end);
        consumed = end + 1;
    }
    DropFront(data, consumed);
    return text;
}

std::string CPHString::ExtractString(CData& data, uint32_t code)
{
    return ExtractString(data, PHIsWide(code) ? 1 : 0);
}
