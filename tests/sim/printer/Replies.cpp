/*
 * Turns values, texts and image data into the wire bytes of a reply, keeping no state between
 * calls. The multi-block builders that take one data string cut it with Pieces, wrap each piece in
 * its own framing and return the frames in sending order, each with the byte that acknowledges it.
 * Zero-terminated forms need a body without 0x00: ImageText sends image data as hexadecimal and
 * Escaped replaces the byte, while the length-counted forms take raw data.
 */
#include "Replies.h"

#include <algorithm>

namespace sim::printer::reply {

namespace {

// Despite its name kLast is in every flag; a block is the last one when kMore is absent. A header
// line with more to follow is 0x43.
constexpr uint8_t kLast = 0x40, kMore = 0x01, kHeaderLine = 0x02;

// Low byte first: 0x0102 becomes 02 01. Higher bits are dropped, so a block must stay below 65536
// bytes.
std::string U16(size_t v)
{
    return Bytes({int(v & 0xFF), int((v >> 8) & 0xFF)});
}

// Cuts data into pieces of at most size bytes (one empty piece for empty data).
std::vector<std::string> Pieces(const std::string& data, size_t size)
{
    // A size of 0 would never advance the loop below.
    size = std::max<size_t>(size, 1);
    std::vector<std::string> out;
    for (size_t at = 0; at < data.size() || out.empty(); at += size)
        out.push_back(data.substr(at, size));
    return out;
}

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, because a negative char would index outside digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

// The header lines and the data of an image as block bodies with their flags.
std::vector<std::pair<uint8_t, std::string>> ImageBodies(const std::string& fLine, const std::string& sLine,
                                                         const std::string& image, size_t blockSize)
{
    std::vector<std::pair<uint8_t, std::string>> bodies;
    for (const std::string& line : {fLine, sLine})
        if (!line.empty())
            bodies.emplace_back(kLast | kHeaderLine | kMore, line);
    for (const std::string& piece : Pieces(image, blockSize))
        bodies.emplace_back(kLast | kMore, piece);
    // Every body was marked as having a successor. Pieces returns at least one entry, so the last
    // body exists and is image data, even for an empty image.
    bodies.back().first &= ~kMore;
    return bodies;
}

} // namespace

std::string Bytes(std::initializer_list<int> bytes)
{
    std::string out;
    for (int b : bytes)
        out += static_cast<char>(b);
    return out;
}

Frame InfoByte(uint8_t value)
{
    return {std::string(1, static_cast<char>(value))};
}

Frame Text(const std::string& text)
{
    // The terminator is built by count, since appending the literal "\0" would add nothing.
    return {"\x5F" + text + std::string(1, '\0')};
}

Frame Data(uint8_t query, const std::string& data)
{
    return {Bytes({0x3D, query}) + data + std::string(1, '\0')};
}

Frame Terminated(uint8_t first, uint8_t second, const std::string& body, uint8_t ack)
{
    return {Bytes({first, second}) + body + std::string(1, '\0'), ack};
}

Reply TextBlocks(uint8_t id, const std::string& data, size_t blockSize)
{
    Reply out;
    const std::vector<std::string> pieces = Pieces(data, blockSize);
    for (size_t i = 0; i < pieces.size(); ++i) {
        const uint8_t flag = kLast | (i + 1 < pieces.size() ? kMore : 0);
        out.push_back(Terminated(0x37, id, std::string(1, static_cast<char>(flag)) + pieces[i], kAck));
    }
    return out;
}

Reply NumberBlocks(uint8_t id, const std::vector<int32_t>& values, size_t blockSize)
{
    std::string text;
    // The comma also follows the final number. Blocks are cut afterwards by byte count, so a
    // number may be split across two of them.
    for (int32_t v : values)
        text += std::to_string(v) + ",";
    return TextBlocks(id, text, blockSize);
}

Reply ImageText(const std::string& fLine, const std::string& sLine, const std::string& image, size_t blockSize)
{
    Reply out;
    // blockSize counts image bytes before conversion, so the hexadecimal text is up to twice as
    // long; header lines are never cut.
    for (const auto& body : ImageBodies(fLine, sLine, image, blockSize)) {
        const bool header = (body.first & kHeaderLine) != 0;
        out.push_back(Terminated(0x37, 0x74,
                                 std::string(1, static_cast<char>(body.first)) + (header ? body.second : Hex(body.second)),
                                 kAck));
    }
    return out;
}

Reply ImageBinary(const std::string& fLine, const std::string& sLine, const std::string& image, size_t blockSize)
{
    Reply out;
    for (const auto& body : ImageBodies(fLine, sLine, image, blockSize))
        out.push_back({Bytes({0x53, 0x20, body.first}) + U16(body.second.size()) + body.second, kAck});
    return out;
}

Frame Counted53E0(uint8_t b2, uint8_t b3, const std::string& data)
{
    const size_t n = data.size();
    return {Bytes({0x53, 0xE0, b2, b3, int(n & 0xFF), int((n >> 8) & 0xFF), int((n >> 16) & 0xFF),
                   int((n >> 24) & 0xFF)}) + data,
            kAck};
}

Reply Escaped(uint8_t flag1, uint8_t flag2, const std::string& data, size_t blockSize, bool badChecksum)
{
    static const char digits[] = "0123456789ABCDEF";
    Reply out;
    const std::vector<std::string> pieces = Pieces(data, blockSize);
    for (size_t i = 0; i < pieces.size(); ++i) {
        std::string body;
        // Escaping follows the cutting, so a pair never straddles two blocks, but a body can grow
        // to twice blockSize.
        for (unsigned char c : pieces[i]) {
            if (c == 0x00)
                body += "{ ";
            else if (c == 0x13)
                body += "{!";
            else if (c == 0x7B)
                body += "{{";
            else
                body += static_cast<char>(c);
        }
        // Summed over the escaped bytes: "AB" gives 0x83, so the check is 0x7C, sent as the
        // characters 7C. As text, even a check of zero cannot end the reply early.
        uint8_t sum = 0;
        for (unsigned char c : body)
            sum = static_cast<uint8_t>(sum + c);
        uint8_t check = static_cast<uint8_t>(0xFF - sum);
        if (badChecksum)
            check = static_cast<uint8_t>(check + 1);
        // The caller's bit 0 is overwritten; its other bits pass through, so flag2 must bring 0x40
        // itself to keep the last block's flag nonzero.
        const uint8_t f2 = static_cast<uint8_t>((flag2 & ~kMore) | (i + 1 < pieces.size() ? kMore : 0));
        out.push_back({Bytes({0x5B, 0x21, flag1, f2}) + body + digits[check >> 4] + digits[check & 0x0F] +
                           std::string(1, '\0'),
                       kAck});
    }
    return out;
}

Reply BinaryChecked(uint8_t flag1, uint8_t flag2, const std::string& data, size_t blockSize, bool badChecksum)
{
    Reply out;
    const std::vector<std::string> pieces = Pieces(data, blockSize);
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Covers the data only, not flags or length: "AB" gives 0x0083 and check 0xFF7C, sent as
        // 7C FF with length 04 00.
        uint16_t sum = 0;
        for (unsigned char c : pieces[i])
            sum = static_cast<uint16_t>(sum + c);
        uint16_t check = static_cast<uint16_t>(0xFFFF - sum);
        if (badChecksum)
            check = static_cast<uint16_t>(check + 1);
        const uint8_t f2 = static_cast<uint8_t>((flag2 & ~kMore) | (i + 1 < pieces.size() ? kMore : 0));
        out.push_back({Bytes({0x53, 0x21, flag1, f2}) + U16(pieces[i].size() + 2) + pieces[i] + U16(check), kAck});
    }
    return out;
}

Reply Blocks53FF(const std::vector<std::string>& blocks)
{
    Reply out;
    // An empty list gives a reply without frames, whereas a list with one empty block still sends
    // 53 FF 40 00 00.
    for (size_t i = 0; i < blocks.size(); ++i) {
        const uint8_t type = i + 1 < blocks.size() ? 0x41 : 0x40;
        std::string bytes = i == 0 ? Bytes({0x53, 0xFF}) : std::string();
        bytes += std::string(1, static_cast<char>(type)) + U16(blocks[i].size()) + blocks[i];
        out.push_back({bytes, kBlockAck});
    }
    return out;
}

// data must hold no 0x00, as nothing is escaped here.
Frame Response3181(const std::string& data)
{
    return Terminated(0x31, 0x81, data, kBlockAck);
}

} // namespace sim::printer::reply
