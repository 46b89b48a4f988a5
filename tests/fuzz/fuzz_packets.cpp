// Request-protocol byte streams from a peer, reassembled into packets as the
// daemon (requests, a budget of body bytes, no room is an error) and the
// client library (replies and events, a body without room is skipped) do.
// The input describes a stream (raw bytes, whole packets with long bodies,
// keep-alives), the pieces it arrives in and the budget; a plain reading of
// the same stream says what must come out: every packet, head and body
// byte for byte, in order, the refusal where the stream breaks the protocol,
// and every reserved byte given back. The names the daemon reads out of the
// bodies of Open requests go through both readings of port names.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "PHWire.h"
#include "PacketReader.h"
#include "PortName.h"

namespace {

using namespace PHWire;

void Check(bool condition)
{
    if (!condition)
        std::abort();
}

// The input, read from the front; zeros once it is used up.
class Input {
public:
    Input(const uint8_t* bytes, size_t length) : m_bytes(bytes), m_length(length) {}
    bool Empty() const { return m_at >= m_length; }
    uint8_t Byte() { return m_at < m_length ? m_bytes[m_at++] : 0; }
    uint32_t Word()
    {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(Byte()) << (8 * i);
        return value;
    }
    std::string Bytes(size_t count)
    {
        count = std::min(count, m_length - std::min(m_at, m_length));
        std::string text(reinterpret_cast<const char*>(m_bytes + m_at), count);
        m_at += count;
        return text;
    }

private:
    const uint8_t* m_bytes;
    size_t m_length;
    size_t m_at = 0;
};

uint32_t RequestHead(uint32_t method)
{
    switch (method) {
    case METHOD_REGISTER:
    case METHOD_UNREGISTER:
    case METHOD_IOCTL:
        return MIN_PACKET_LENGTH;
    default:
        return HEADER_LENGTH;
    }
}

uint32_t ReplyHead(uint32_t)
{
    return MIN_PACKET_LENGTH;
}

// The daemon's budget of body bytes, and what the reader was refused.
size_t g_limit = 0;
size_t g_reserved = 0;
bool g_refused = false;

bool Reserve(size_t count)
{
    if (g_reserved + count > g_limit) {
        g_refused = true;
        return false;
    }
    g_reserved += count;
    return true;
}

void Release(size_t count)
{
    Check(count <= g_reserved);
    g_reserved -= count;
}

// Builds the stream the input describes.
std::string MakeStream(Input& in)
{
    std::string stream;
    while (!in.Empty() && stream.size() < (1u << 20)) {
        const uint8_t op = in.Byte();
        switch (op % 4) {
        case 0:  // bytes as they stand
            stream += in.Bytes(op / 4 + 1);
            break;
        case 1: {  // a whole packet, its body a pattern: short, or up to 255 KiB
            const uint32_t method = in.Byte() % 9;
            const uint32_t size = in.Byte();
            const uint32_t bodyLength = (op & 0xC0) == 0xC0 ? size << 10 : size;
            std::string packet(HEADER_LENGTH, '\0');
            unsigned char* p = reinterpret_cast<unsigned char*>(&packet[0]);
            PutU32(p, static_cast<uint32_t>(HEADER_LENGTH + bodyLength));
            PutU32(p + 4, method);
            PutU64(p + 8, stream.size());
            std::string pattern = in.Bytes((op >> 2) % 16 + 1);
            if (pattern.empty())
                pattern = "?";
            while (pattern.size() < bodyLength)
                pattern += pattern;
            stream += packet + pattern.substr(0, bodyLength);
            break;
        }
        case 2:  // a keep-alive
            stream.append(4, '\0');
            break;
        default: {  // a length word of the input's choice
            unsigned char word[4];
            PutU32(word, in.Word());
            stream.append(reinterpret_cast<const char*>(word), 4);
            break;
        }
        }
    }
    return stream;
}

// The names a client opens, as the daemon reads them.
void CheckPortName(const std::string& body)
{
    const std::string text = body.substr(0, body.find('\0'));
    const CPortName parsed = CPortName::Parse(text);
    Check(parsed.Depth() <= 2);
    Check(parsed.Name().empty() || (parsed.Name().front() != '/' && parsed.Name().back() != '/'));
    Check(parsed.Class().find('/') == std::string::npos);
    Check(parsed.Depth() < 2 || parsed.Name() == parsed.Class() + "/" + parsed.Port());
    const CPortName path = CPortName::FromPath(text);
    Check(path.Key().empty());
    // A path's name reads back as itself.
    Check(CPortName::Normalize(path.Name()) == path.Name());
    Check(path.Name().find("//") == std::string::npos);
}

// What a plain reading of the stream expects next, from at.
struct Expected {
    enum Kind { kPartial, kPacket, kRefused } kind;
    size_t length;      // of the packet
    uint32_t headLength;
};

Expected Next(const std::string& stream, size_t* at, uint32_t (*headLength)(uint32_t))
{
    for (;;) {
        const size_t left = stream.size() - *at;
        if (left < 4)
            return {Expected::kPartial, 0, 0};
        const unsigned char* p = reinterpret_cast<const unsigned char*>(stream.data()) + *at;
        const uint32_t length = GetU32(p);
        if (length == 0) {
            *at += 4;
            continue;
        }
        if (length < HEADER_LENGTH || length > MAX_PACKET_LENGTH)
            return {Expected::kRefused, length, 0};
        if (left < HEADER_LENGTH)
            return {Expected::kPartial, length, 0};
        const uint32_t head = headLength(GetU32(p + 4));
        if (length < head)
            return {Expected::kRefused, length, head};
        if (left < length)
            return {Expected::kPartial, length, head};
        return {Expected::kPacket, length, head};
    }
}

void Run(const std::string& stream, Input& pieces, bool daemon)
{
    uint32_t (*const headLength)(uint32_t) = daemon ? &RequestHead : &ReplyHead;
    g_reserved = 0;
    {
        CPacketReader reader(daemon ? CPacketReader::Rules{headLength, false, &Reserve, &Release}
                                    : CPacketReader::Rules{headLength, true, nullptr, nullptr});
        size_t at = 0;        // where the stream has been given to the reader
        size_t expectAt = 0;  // where the plain reading stands
        bool direct = false;
        g_refused = false;
        while (at < stream.size()) {
            // A piece of 1 to 64 bytes or of 32 KiB to 1 MiB, the rest once
            // the pieces are used up; given by a copy or received straight
            // into the reader's space.
            size_t piece = stream.size() - at;
            if (!pieces.Empty()) {
                const uint8_t choice = pieces.Byte();
                piece = std::min(piece, choice < 224 ? choice % 64 + 1u : static_cast<size_t>(choice - 223) << 15);
            }
            direct = !direct;
            CPacketReader::Status status = CPacketReader::kMore;
            size_t used = 0;
            if (direct) {
                size_t room = 0;
                unsigned char* space = reader.NextSpace(&room);
                Check(room > 0);
                used = std::min(room, piece);
                std::memcpy(space, stream.data() + at, used);
                status = reader.Received(used);
            } else {
                status = reader.Feed(reinterpret_cast<const unsigned char*>(stream.data()) + at, piece, &used);
                Check(used <= piece);
                Check(status != CPacketReader::kMore || used == piece);
            }
            at += used;
            if (status == CPacketReader::kMore)
                continue;
            Expected e = Next(stream, &expectAt, headLength);
            if (status == CPacketReader::kRefused) {
                Check(e.kind == Expected::kRefused);
                // Refused once its length word (or, for a head too short,
                // its method) has arrived.
                Check(at == expectAt + (e.headLength == 0 ? 4 : HEADER_LENGTH));
                return;
            }
            if (status == CPacketReader::kNoRoom) {
                Check(daemon && g_refused && e.kind != Expected::kRefused);
                Check(at >= expectAt + e.headLength && at < expectAt + e.length);
                return;
            }
            Check(status == CPacketReader::kPacket);
            Check(e.kind == Expected::kPacket && at == expectAt + e.length);
            Check(reader.Length() == e.length && reader.HeadLength() == e.headLength);
            Check(std::memcmp(reader.Head(), stream.data() + expectAt, e.headLength) == 0);
            const bool cut = reader.Cut();
            size_t reserved = 0;
            const CData body = reader.TakeBody(daemon ? &reserved : nullptr);
            if (cut) {
                Check(!daemon && body.GetLength() == 0);
            } else {
                const size_t bodyLength = e.length - e.headLength;
                Check(body.GetLength() == bodyLength);
                Check(bodyLength == 0 || std::memcmp(body.GetBuffer(), stream.data() + expectAt + e.headLength,
                                                     bodyLength) == 0);
                if (daemon) {
                    // The taker holds what was reserved for the body, no less.
                    Check(reserved >= bodyLength && reserved == g_reserved);
                    Release(reserved);
                    if (GetU32(reader.Head() + 4) == METHOD_OPEN)
                        CheckPortName(std::string(reinterpret_cast<const char*>(body.GetBuffer()), bodyLength));
                }
            }
            expectAt += e.length;
            g_refused = false;
        }
        // The stream ended inside a packet or between packets, as read.
        Check(Next(stream, &expectAt, headLength).kind == Expected::kPartial);
        Check(reader.InPacket() == (at > expectAt));
    }
    // The reader gave back whatever it still held.
    Check(g_reserved == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length)
{
    Input in(bytes, length);
    // The budget: none, a little, or more than any stream needs.
    const uint8_t budget = in.Byte();
    g_limit = budget < 16 ? budget * 1024u : (static_cast<size_t>(budget) << 14);
    const uint8_t pieceCount = in.Byte();
    const std::string pieces = in.Bytes(pieceCount);
    const std::string stream = MakeStream(in);
    for (int daemon = 0; daemon < 2; ++daemon) {
        Input piecesIn(reinterpret_cast<const uint8_t*>(pieces.data()), pieces.size());
        Run(stream, piecesIn, daemon != 0);
    }
    return 0;
}
