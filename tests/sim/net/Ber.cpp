/*
 * Encodes and decodes BER items held as byte strings. Tlv frames content for Integer and Oid,
 * while CReader cuts a byte range into items whose content goes to IntegerValue, OidArcs or
 * another CReader. Malformed input to the decoders and to the dotted-text parser yields nullopt.
 */
#include "Ber.h"

#include <cctype>

#include "RawClient.h"

namespace sim::net::ber {

Bytes Tlv(uint8_t type, const Bytes& content)
{
    Bytes out(1, static_cast<char>(type));
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        // The length goes in without leading zero bytes: 200 becomes 81 C8 and 300 becomes 82 01
        // 2C.
        Bytes len;
        for (size_t v = n; v != 0; v >>= 8)
            len.insert(len.begin(), static_cast<char>(v & 0xFF));
        out += static_cast<char>(0x80 | len.size());
        out += len;
    }
    return out + content;
}

Bytes Integer(int64_t value)
{
    Bytes content;
    for (int shift = 56; shift >= 0; shift -= 8)
        content += static_cast<char>((static_cast<uint64_t>(value) >> shift) & 0xFF);
    // Drop leading bytes that only repeat the sign of the next one.
    size_t skip = 0;
    // 128 keeps one zero byte (00 80), since 80 alone would read as -128. The last byte always
    // stays, so 0 is encoded as 00.
    while (skip + 1 < content.size()) {
        const uint8_t b = static_cast<uint8_t>(content[skip]);
        const uint8_t next = static_cast<uint8_t>(content[skip + 1]);
        if ((b == 0x00 && (next & 0x80) == 0) || (b == 0xFF && (next & 0x80) != 0))
            ++skip;
        else
            break;
    }
    return Tlv(kInteger, content.substr(skip));
}

std::optional<std::vector<uint32_t>> ParseDotted(const std::string& dotted)
{
    std::vector<uint32_t> arcs;
    size_t i = (!dotted.empty() && dotted[0] == '.') ? 1 : 0;
    while (i < dotted.size()) {
        uint64_t v = 0;
        size_t digits = 0;
        for (; i < dotted.size() && std::isdigit(static_cast<unsigned char>(dotted[i])); ++i, ++digits) {
            v = v * 10 + static_cast<unsigned>(dotted[i] - '0');
            // Checked after every digit, so v cannot overflow however long the number is.
            if (v > 0xFFFFFFFFu)
                return std::nullopt;
        }
        if (digits == 0)
            return std::nullopt;
        arcs.push_back(static_cast<uint32_t>(v));
        if (i == dotted.size())
            break;
        // Refuses a stray character and a trailing dot; a doubled dot fails above, as an arc
        // without digits.
        if (dotted[i] != '.' || i + 1 == dotted.size())
            return std::nullopt;
        ++i;
    }
    // The first two arcs share one number, 40 * first + second, so a second arc above 39 under 0
    // or 1 would decode as a different identifier.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39))
        return std::nullopt;
    return arcs;
}

std::optional<Bytes> Oid(const std::string& dotted)
{
    const auto arcs = ParseDotted(dotted);
    if (!arcs)
        return std::nullopt;
    // 1.3 becomes 43. The sum needs 64 bits because 2 may be followed by an arc up to 2^32-1.
    std::vector<uint64_t> subs{uint64_t{(*arcs)[0]} * 40 + (*arcs)[1]};
    subs.insert(subs.end(), arcs->begin() + 2, arcs->end());
    Bytes content;
    for (uint64_t sub : subs) {
        // Seven bits per byte, built from the last byte forward; all but the last carry 0x80. 311
        // becomes 82 37.
        Bytes part(1, static_cast<char>(sub & 0x7F));
        for (sub >>= 7; sub != 0; sub >>= 7)
            part.insert(part.begin(), static_cast<char>(0x80 | (sub & 0x7F)));
        content += part;
    }
    return Tlv(kOid, content);
}

std::string Dotted(const std::vector<uint32_t>& arcs)
{
    std::string text;
    for (uint32_t a : arcs)
        text += (text.empty() ? "" : ".") + std::to_string(a);
    return text;
}

std::optional<std::vector<uint32_t>> OidArcs(const Bytes& content)
{
    std::vector<uint64_t> subs;
    uint64_t v = 0;
    bool inSub = false;
    for (char c : content) {
        const uint8_t b = static_cast<uint8_t>(c);
        if (!inSub && b == 0x80)
            return std::nullopt;  // a leading zero group is not minimal
        v = (v << 7) | (b & 0x7F);
        // The extra 80 leaves room for the largest first number, 2 * 40 + 2^32-1. Checking at each
        // byte also keeps the shift from overflowing.
        if (v > 0xFFFFFFFFull + 80)
            return std::nullopt;
        inSub = (b & 0x80) != 0;
        if (!inSub) {
            subs.push_back(v);
            v = 0;
        }
    }
    if (subs.empty() || inSub)
        return std::nullopt;
    std::vector<uint32_t> arcs;
    const uint64_t first = subs[0];
    // 43 splits into 1 and 3; from 80 up the first arc is 2, whatever the remainder.
    arcs.push_back(first < 40 ? 0 : first < 80 ? 1 : 2);
    arcs.push_back(static_cast<uint32_t>(first - 40ull * arcs[0]));
    for (size_t i = 1; i < subs.size(); ++i) {
        if (subs[i] > 0xFFFFFFFFu)
            return std::nullopt;
        arcs.push_back(static_cast<uint32_t>(subs[i]));
    }
    return arcs;
}

// m_pos moves only once the whole item is known to be present, so a failed call can be repeated.
// The item holds copies of its bytes. Nested items need a reader over item.content, which must
// outlive that reader.
std::optional<Item> CReader::Next()
{
    const size_t left = m_data.size() - m_pos;
    if (left < 2)
        return std::nullopt;
    const uint8_t type = static_cast<uint8_t>(m_data[m_pos]);
    if ((type & 0x1F) == 0x1F)
        return std::nullopt;  // high tag numbers are not used here
    const uint8_t first = static_cast<uint8_t>(m_data[m_pos + 1]);
    size_t header = 2;
    uint64_t length = first;
    if (first & 0x80) {
        const size_t n = first & 0x7F;
        // A count of 0 is the indefinite length form, which is refused. Longer forms than
        // necessary, such as 81 05, are accepted.
        if (n == 0 || n > 4 || left < 2 + n)
            return std::nullopt;
        length = 0;
        for (size_t i = 0; i < n; ++i)
            length = (length << 8) | static_cast<uint8_t>(m_data[m_pos + 2 + i]);
        header += n;
    }
    // The header is already known to fit, so the subtraction cannot wrap.
    if (length > left - header)
        return std::nullopt;
    Item item;
    item.type = type;
    item.content = m_data.substr(m_pos + header, static_cast<size_t>(length));
    item.whole = m_data.substr(m_pos, header + static_cast<size_t>(length));
    m_pos += header + static_cast<size_t>(length);
    return item;
}

// Puts the reader back on a mismatch, so the caller can try the same item as another type.
std::optional<Item> CReader::Next(uint8_t type)
{
    const size_t at = m_pos;
    auto item = Next();
    if (item && item->type != type) {
        m_pos = at;
        return std::nullopt;
    }
    return item;
}

std::optional<int64_t> IntegerValue(const Bytes& content)
{
    if (content.empty() || content.size() > 8)
        return std::nullopt;
    // Starting from all ones extends the sign of short content: FF 7F gives -129.
    int64_t v = (static_cast<uint8_t>(content[0]) & 0x80) ? -1 : 0;
    for (char c : content)
        v = static_cast<int64_t>((static_cast<uint64_t>(v) << 8) | static_cast<uint8_t>(c));
    return v;
}

std::string Hex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (char c : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[(static_cast<uint8_t>(c) >> 4) & 0xF];
        text += digits[static_cast<uint8_t>(c) & 0xF];
    }
    return text;
}

Bytes FromHex(const std::string& hex)
{
    // The leading :: picks the global function; without it this one would call itself.
    const ::Bytes bytes = ::FromHex(hex);
    return Bytes(bytes.begin(), bytes.end());
}

} // namespace sim::net::ber
