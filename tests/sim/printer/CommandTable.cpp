/*
 * Finds where each printer command in a byte stream ends, so that its parameters and data are not
 * taken for further commands. CommandReader is started by Begin with the introducer byte and then
 * fed through Take; the next byte picks a table row through FindRow, and Measure applies that
 * row's rule to the bytes stored so far. Measure answers with an Extent: a byte still needed, a
 * known end, or a stop byte to look for. Take acts on that answer, and Settle asks again once the
 * needed byte has come, until the command is done.
 */
#include "CommandTable.h"

#include <algorithm>

namespace sim::printer {

namespace {

constexpr uint8_t DLE = 0x10, ESC = 0x1B, FS = 0x1C, GS = 0x1D;
constexpr uint8_t kFallback = 0x00;  // marks the fallback row of an introducer

using A = Action;
using R = Rule;

// The rows of each introducer; the fallback row (code 0, no parameters)
// closes each group and serves every command byte the group lacks.
const CommandRow kRows[] = {
    {DLE, 0x04, R::DleEot, 0, A::RealTimeStatus, true, "DLE EOT"},
    {DLE, 0x05, R::Fixed, 1, A::RealTimeRecover, true, "DLE ENQ"},
    {DLE, 0x14, R::DleDc4, 0, A::RealTimeRequest, true, "DLE DC4"},
    {DLE, kFallback, R::Fixed, 0, A::None, false, "DLE"},

    {ESC, 0x28, R::Paren, 0, A::None, false, "ESC ("},
    {ESC, 0x0C, R::Fixed, 0, A::None, false, "ESC FF"},
    {ESC, 0x20, R::Fixed, 1, A::None, false, "ESC SP"},
    {ESC, 0x21, R::Fixed, 1, A::None, false, "ESC !"},
    {ESC, 0x24, R::Fixed, 2, A::None, false, "ESC $"},
    {ESC, 0x26, R::EscAmp, 0, A::None, false, "ESC &"},
    {ESC, 0x2A, R::EscStar, 0, A::None, false, "ESC *"},
    {ESC, 0x2D, R::Fixed, 1, A::None, false, "ESC -"},
    {ESC, 0x32, R::Fixed, 0, A::None, false, "ESC 2"},
    {ESC, 0x33, R::Fixed, 1, A::None, false, "ESC 3"},
    {ESC, 0x3C, R::Fixed, 0, A::None, false, "ESC <"},
    {ESC, 0x3D, R::Fixed, 1, A::Select, false, "ESC ="},
    {ESC, 0x3F, R::Fixed, 1, A::None, false, "ESC ?"},
    {ESC, 0x40, R::Fixed, 0, A::Initialize, false, "ESC @"},
    {ESC, 0x43, R::Fixed, 1, A::None, false, "ESC C"},
    {ESC, 0x44, R::ToNul, 0, A::None, false, "ESC D"},
    {ESC, 0x45, R::Fixed, 1, A::None, false, "ESC E"},
    {ESC, 0x46, R::Fixed, 1, A::None, false, "ESC F"},
    {ESC, 0x47, R::Fixed, 1, A::None, false, "ESC G"},
    {ESC, 0x4A, R::Fixed, 1, A::None, false, "ESC J"},
    {ESC, 0x4B, R::Fixed, 1, A::None, false, "ESC K"},
    {ESC, 0x4C, R::Fixed, 0, A::None, false, "ESC L"},
    {ESC, 0x4D, R::Fixed, 1, A::None, false, "ESC M"},
    {ESC, 0x52, R::Fixed, 1, A::None, false, "ESC R"},
    {ESC, 0x53, R::Fixed, 0, A::None, false, "ESC S"},
    {ESC, 0x54, R::Fixed, 1, A::None, false, "ESC T"},
    {ESC, 0x55, R::Fixed, 1, A::None, false, "ESC U"},
    {ESC, 0x56, R::Fixed, 1, A::None, false, "ESC V"},
    {ESC, 0x57, R::Fixed, 8, A::None, false, "ESC W"},
    {ESC, 0x5C, R::Fixed, 2, A::None, false, "ESC \\"},
    {ESC, 0x61, R::Fixed, 1, A::None, false, "ESC a"},
    {ESC, 0x63, R::EscC, 0, A::PaperSelect, false, "ESC c"},
    {ESC, 0x64, R::Fixed, 1, A::None, false, "ESC d"},
    {ESC, 0x65, R::Fixed, 1, A::None, false, "ESC e"},
    {ESC, 0x66, R::Fixed, 2, A::None, false, "ESC f"},
    {ESC, 0x69, R::Fixed, 0, A::Cut, false, "ESC i"},
    {ESC, 0x6D, R::Fixed, 0, A::Cut, false, "ESC m"},
    {ESC, 0x6F, R::Fixed, 0, A::None, false, "ESC o"},
    {ESC, 0x70, R::Fixed, 3, A::None, false, "ESC p"},
    {ESC, 0x71, R::Fixed, 0, A::None, false, "ESC q"},
    {ESC, 0x72, R::Fixed, 1, A::None, false, "ESC r"},
    {ESC, 0x74, R::Fixed, 1, A::None, false, "ESC t"},
    {ESC, 0x75, R::Fixed, 1, A::None, false, "ESC u"},
    {ESC, 0x76, R::Fixed, 0, A::None, false, "ESC v"},
    {ESC, 0x7A, R::Fixed, 1, A::None, false, "ESC z"},
    {ESC, 0x7B, R::Fixed, 1, A::None, false, "ESC {"},
    {ESC, kFallback, R::Fixed, 0, A::None, false, "ESC"},

    {FS, 0x28, R::Paren, 0, A::FsParen, false, "FS ("},
    {FS, 0x21, R::Fixed, 1, A::None, false, "FS !"},
    {FS, 0x26, R::Fixed, 0, A::None, false, "FS &"},
    {FS, 0x2D, R::Fixed, 1, A::None, false, "FS -"},
    {FS, 0x2E, R::Fixed, 0, A::None, false, "FS ."},
    {FS, 0x32, R::Fixed, 34, A::None, false, "FS 2"},
    {FS, 0x3F, R::Fixed, 2, A::None, false, "FS ?"},
    {FS, 0x43, R::Fixed, 1, A::None, false, "FS C"},
    {FS, 0x4C, R::Fixed, 0, A::None, false, "FS L"},
    {FS, 0x53, R::Fixed, 2, A::None, false, "FS S"},
    {FS, 0x57, R::Fixed, 1, A::None, false, "FS W"},
    {FS, 0x61, R::FsA, 0, A::None, false, "FS a"},
    {FS, 0x62, R::Fixed, 0, A::None, false, "FS b"},
    {FS, 0x63, R::Fixed, 0, A::None, false, "FS c"},
    {FS, 0x67, R::FsG, 0, A::None, false, "FS g"},
    {FS, 0x70, R::Fixed, 2, A::None, false, "FS p"},
    {FS, 0x71, R::FsQ, 0, A::None, false, "FS q"},
    {FS, 0x2B, R::Fixed, 9, A::None, false, "FS +"},
    {FS, 0x68, R::ToNul, 0, A::None, false, "FS h"},
    {FS, 0x7C, R::FsBar, 0, A::None, false, "FS |"},
    {FS, kFallback, R::Fixed, 0, A::None, false, "FS"},

    {GS, 0x28, R::Paren, 0, A::GsParen, false, "GS ("},
    {GS, 0x38, R::U32Block, 0, A::None, false, "GS 8"},
    {GS, 0x0C, R::Fixed, 0, A::None, false, "GS FF"},
    {GS, 0x21, R::Fixed, 1, A::None, false, "GS !"},
    {GS, 0x24, R::Fixed, 2, A::None, false, "GS $"},
    {GS, 0x2A, R::GsStar, 0, A::None, false, "GS *"},
    {GS, 0x2F, R::Fixed, 1, A::None, false, "GS /"},
    {GS, 0x3A, R::Fixed, 0, A::None, false, "GS :"},
    {GS, 0x3C, R::Fixed, 0, A::None, false, "GS <"},
    {GS, 0x41, R::Fixed, 2, A::None, false, "GS A"},
    {GS, 0x42, R::Fixed, 1, A::None, false, "GS B"},
    {GS, 0x43, R::GsC, 0, A::None, false, "GS C"},
    {GS, 0x44, R::GsD, 0, A::None, false, "GS D"},
    {GS, 0x45, R::Fixed, 1, A::None, false, "GS E"},
    {GS, 0x48, R::Fixed, 1, A::None, false, "GS H"},
    {GS, 0x49, R::Fixed, 1, A::Identify, false, "GS I"},
    {GS, 0x4C, R::Fixed, 2, A::None, false, "GS L"},
    {GS, 0x4D, R::Fixed, 1, A::None, false, "GS M"},
    {GS, 0x50, R::Fixed, 2, A::None, false, "GS P"},
    {GS, 0x51, R::Raster, 0, A::None, false, "GS Q"},
    {GS, 0x54, R::Fixed, 1, A::None, false, "GS T"},
    {GS, 0x56, R::GsV, 0, A::Cut, false, "GS V"},
    {GS, 0x57, R::Fixed, 2, A::None, false, "GS W"},
    {GS, 0x5C, R::Fixed, 2, A::None, false, "GS \\"},
    {GS, 0x5E, R::Fixed, 3, A::None, false, "GS ^"},
    {GS, 0x61, R::Fixed, 1, A::EnableAsb, false, "GS a"},
    {GS, 0x62, R::Fixed, 1, A::None, false, "GS b"},
    {GS, 0x63, R::Fixed, 0, A::None, false, "GS c"},
    {GS, 0x66, R::Fixed, 1, A::None, false, "GS f"},
    {GS, 0x67, R::Fixed, 4, A::None, false, "GS g"},
    {GS, 0x68, R::Fixed, 1, A::None, false, "GS h"},
    {GS, 0x6A, R::Fixed, 1, A::EnableInkAsb, false, "GS j"},
    {GS, 0x6B, R::GsK, 0, A::None, false, "GS k"},
    {GS, 0x72, R::Fixed, 1, A::StatusQuery, false, "GS r"},
    {GS, 0x76, R::Raster, 0, A::None, false, "GS v"},
    {GS, 0x77, R::Fixed, 1, A::None, false, "GS w"},
    {GS, 0x7A, R::Fixed, 3, A::None, false, "GS z"},
    {GS, 0x05, R::Fixed, 0, A::None, false, "GS ENQ"},
    {GS, 0x73, R::GsS, 0, A::None, false, "GS s"},
    {GS, kFallback, R::Fixed, 0, A::None, false, "GS"},
};

// Little-endian, like U32; the caller must have made sure the last byte read is there. The 64-bit
// result keeps products such as 8 * 65535 * 65535 from overflowing.
uint64_t U16(const uint8_t* c, uint64_t at)
{
    return c[at] | (uint64_t(c[at + 1]) << 8);
}

uint64_t U32(const uint8_t* c, uint64_t at)
{
    return c[at] | (uint64_t(c[at + 1]) << 8) | (uint64_t(c[at + 2]) << 16) | (uint64_t(c[at + 3]) << 24);
}

// Takes the index of a byte that must be seen, while End takes the length of the whole command,
// one past its last byte.
Extent Need(uint64_t at)
{
    return {Extent::Need, at};
}

Extent End(uint64_t at)
{
    return {Extent::End, at};
}

bool In(uint8_t b, uint8_t lo, uint8_t hi)
{
    return b >= lo && b <= hi;
}

} // namespace

bool IsPrefix(uint8_t byte)
{
    return byte == DLE || byte == ESC || byte == FS || byte == GS;
}

const CommandRow& FindRow(uint8_t prefix, uint8_t code)
{
    // Each introducer that IsPrefix accepts must have a fallback row, as the pointer is
    // dereferenced without a test. Code 0 is the fallback's own mark, so it never matches as a
    // command and also ends there. The row returned lives in the static table, so CommandReader
    // can keep its address.
    const CommandRow* fallback = nullptr;
    for (const CommandRow& row : kRows) {
        if (row.prefix != prefix)
            continue;
        if (row.code == code && code != kFallback)
            return row;
        if (row.code == kFallback)
            fallback = &row;
    }
    return *fallback;
}

// Every rule asks for the bytes it must see before it can tell the end; a
// command cut short waits for them (the printer never guesses).
Extent Measure(const CommandRow& row, const uint8_t* c, size_t have)
{
    // Index of the first byte after the introducer and the code; all positions count from the
    // start of the command.
    const uint64_t p = 2;
// Leaves Measure when byte i is not stored yet. Measure keeps nothing between calls and starts
// over each time, so a case must ask for a byte before it reads it.
#define NEED(i) \
    if ((i) >= have) \
        return Need(i)
    switch (row.rule) {
    case R::Fixed:
        return End(p + row.fixed);
    // One byte, a two-byte length, then that many bytes: a length of 2 ends the command at 5 + 2 =
    // 7. U32Block differs in having a four-byte length.
    case R::Paren:
        NEED(p + 2);
        return End(p + 3 + U16(c, p + 1));
    case R::U32Block:
        NEED(p + 4);
        return End(p + 5 + U32(c, p + 1));
    case R::ToNul:
        return {Extent::Scan, p, 0x00, 1};
    case R::DleEot:
        NEED(p);
        return End(c[p] == 0 || c[p] == 7 || c[p] == 8 ? p + 2 : p + 1);
    // The first parameter decides how many follow: 1 gives 5 bytes in all, 8 gives 10, an unlisted
    // value 3.
    case R::DleDc4:
        NEED(p);
        switch (c[p]) {
        case 1: case 2: case 18: return End(p + 3);
        case 7: return End(p + 2);
        case 8: return End(p + 8);
        case 20: return End(p + 5);
        default: return End(p + 1);
        }
    case R::EscAmp: {
        NEED(p + 2);
        const uint64_t y = c[p];
        uint64_t at = p + 3;
        // Each character is a width byte followed by width * y bytes, so the next width can be
        // found only after this one is read. With y = 3 and one character of width 12 the command
        // ends at 5 + 1 + 36 = 42. The unsigned counter lets the loop end when the last code is
        // 255, where a uint8_t would wrap.
        for (unsigned code = c[p + 1]; code <= c[p + 2]; ++code) {
            NEED(at);
            at += 1 + uint64_t(c[at]) * y;
        }
        return End(at);
    }
    case R::EscStar: {
        NEED(p + 2);
        const uint8_t m = c[p];
        // Bytes per column for mode m. Mode 33 with 256 columns ends at 5 + 256 * 3 = 773; an
        // unlisted mode gets no data, so the command ends after the count.
        const uint64_t k = m <= 1 ? 1 : m == 16 || m == 17 ? 2 : m == 32 || m == 33 ? 3 : m == 80 || m == 81 ? 6 : 0;
        return End(p + 3 + U16(c, p + 1) * k);
    }
    case R::EscC:
        return End(p + 2);
    case R::FsA:
        NEED(p);
        return End(c[p] == '0' ? p + 2 : p + 1);
    case R::FsG:
        NEED(p);
        if (c[p] == '1') {
            NEED(p + 7);
            return End(p + 8 + U16(c, p + 6));
        }
        return End(c[p] == '2' ? p + 8 : p + 1);
    case R::FsQ: {
        NEED(p);
        uint64_t at = p + 1;
        // Each image has a four-byte header, x and y, and then 8 * x * y bytes. One image with x =
        // 2 and y = 3 ends at 3 + 4 + 48 = 55; a count of 0 ends at 3.
        for (unsigned n = c[p]; n > 0; --n) {
            NEED(at + 3);
            at += 4 + 8 * U16(c, at) * U16(c, at + 2);
        }
        return End(at);
    }
    case R::FsBar:
        NEED(p);
        if (c[p] == 'M') {
            NEED(p + 1);
            switch (c[p + 1]) {
            case 0xA0: case 0xB0: case 0xF0: return End(p + 8);
            case 0xA1: case 0xB1: case 0xF1: return End(p + 9);
            case 0xA2: case 0xB2: case 0xF2: return End(p + 3);
            default: return End(p + 2);
            }
        }
        // Here the two length bytes are the sixth and seventh parameters, and the data follows
        // them.
        if (c[p] == 0x7F) {
            NEED(p + 6);
            return End(p + 7 + U16(c, p + 5));
        }
        return End(p + 1);
    case R::GsStar:
        NEED(p + 1);
        return End(p + 2 + 8 * uint64_t(c[p]) * c[p + 1]);
    case R::GsC:
        NEED(p);
        if (c[p] == '0' || c[p] == '2')
            return End(p + 3);
        if (c[p] == '1')
            return End(p + 7);
        // The scan starts at this ';' itself, so it counts as the first of the six.
        if (c[p] == ';')
            return {Extent::Scan, p, ';', 6};
        return End(p + 1);
    case R::Raster:
        NEED(p);
        if (c[p] != '0')
            return End(p + 1);
        // Two 16-bit sizes follow the mode bytes and their product is the data length: 48 by 100
        // ends at 8 + 4800 = 4808.
        NEED(p + 5);
        return End(p + 6 + U16(c, p + 2) * U16(c, p + 4));
    case R::GsV:
        NEED(p);
        return End(In(c[p], 0x41, 0x44) || In(c[p], 0x61, 0x64) || In(c[p], 0x67, 0x6A) ? p + 2 : p + 1);
    case R::GsK:
        NEED(p);
        // Two forms: below 7 the data runs to a NUL, and from 0x41 to 0x4E a length byte precedes
        // it, so a length of 10 ends at 4 + 10 = 14.
        if (c[p] < 7)
            return {Extent::Scan, p + 1, 0x00, 1};
        if (In(c[p], 0x41, 0x4E)) {
            NEED(p + 1);
            return End(p + 2 + c[p + 1]);
        }
        return End(p + 1);
    case R::GsS:
        NEED(p);
        if (c[p] == 0)
            return End(p + 3);
        return End(c[p] == '0' || c[p] == '1' || c[p] == '2' ? p + 2 : p + 1);
    case R::GsD: {
        NEED(p + 12);
        const uint64_t block = U32(c, p + 9);
        // A block size of 0 stands for 1084 bytes, which ends the command at 9 + 1084 = 1093.
        return End(p + 7 + (block == 0 ? 1084 : block));
    }
    }
#undef NEED
    return End(p);
}

// Compares with the character '0' (0x30), so a zero byte does not count. Index 5 is the byte after
// introducer, code, letter and two length bytes.
bool NeedsOperator(const CommandRow& row, const std::string& cmd)
{
    if (row.action == A::PaperSelect)
        return cmd.size() > 2 && cmd[2] == '0';
    if (row.action == A::GsParen)
        return cmd.size() > 5 && cmd[2] == 'G' && cmd[5] == '0';
    return false;
}

// A command too short to have the byte gives 0, the same as one whose byte is 0.
uint8_t ParenFunction(const std::string& cmd)
{
    return cmd.size() > 5 ? static_cast<uint8_t>(cmd[5]) : 0;
}

void CommandReader::Reset()
{
    m_inCommand = false;
    m_done = false;
    m_item = Item();
    m_found = 0;
}

void CommandReader::Begin(uint8_t prefix)
{
    m_inCommand = true;
    m_done = false;
    m_item = Item();
    m_item.command = true;
    m_item.bytes.assign(1, static_cast<char>(prefix));
    m_item.length = 1;
    // The code byte at index 1 is still to come; Take uses it to choose the row.
    m_extent = Need(1);
    m_found = 0;
}

void CommandReader::Store(const uint8_t* data, size_t n)
{
    // Until the end is known every byte may be needed to find it; once it is
    // known the head of the command is enough.
    const size_t cap = m_extent.kind == Extent::End ? kStoredMax : static_cast<size_t>(kScanMax);
    if (m_item.bytes.size() < cap)
        m_item.bytes.append(reinterpret_cast<const char*>(data), std::min(n, cap - m_item.bytes.size()));
    // Counts bytes that were not stored too, so the length stays true for commands longer than the
    // cap.
    m_item.length += n;
}

// Measures again from the stored bytes; the row must be set. It may finish the command at once, as
// with a code that takes no parameters.
void CommandReader::Settle()
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(m_item.bytes.data());
    m_extent = Measure(*m_item.row, bytes, m_item.bytes.size());
    if (m_extent.kind == Extent::Need && m_extent.pos >= kScanMax)
        m_extent = End(m_item.length);  // no printer keeps that much of one command
    if (m_extent.kind == Extent::Scan) {
        // Stop bytes already at hand count.
        for (uint64_t at = m_extent.pos; at < m_item.length && m_found < m_extent.count; ++at)
            if (bytes[at] == m_extent.stop && ++m_found == m_extent.count)
                m_extent = End(at + 1);
    }
    if (m_extent.kind == Extent::End && m_extent.pos <= m_item.length)
        m_done = true;
}

// Begin must come first and len must be at least 1. It may use fewer bytes than given and returns
// how many, so the caller passes the rest again until the command is done.
size_t CommandReader::Take(const uint8_t* data, size_t len)
{
    if (m_item.row == nullptr) {
        Store(data, 1);
        m_item.row = &FindRow(static_cast<uint8_t>(m_item.bytes[0]), data[0]);
        Settle();
        return 1;
    }
    switch (m_extent.kind) {
    case Extent::Need: {
        // Up to and including the needed byte and no further, as later bytes may belong to the
        // next command. With 2 bytes read and index 4 needed, that is 3.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, m_extent.pos + 1 - m_item.length));
        Store(data, n);
        if (m_item.length > m_extent.pos)
            Settle();
        return n;
    }
    case Extent::End: {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, m_extent.pos - m_item.length));
        Store(data, n);
        m_done = m_item.length == m_extent.pos;
        return n;
    }
    case Extent::Scan: {
        size_t n = 0;
        while (n < len && !m_done) {
            const uint8_t b = data[n++];
            Store(&b, 1);
            // length - 1 is the index of the byte just stored. Stop bytes before pos are
            // parameters and do not count; those already at hand were counted by Settle.
            if (m_item.length - 1 >= m_extent.pos && b == m_extent.stop && ++m_found == m_extent.count)
                m_done = true;
            else if (m_item.length >= kScanMax)
                m_done = true;  // the end never came: the printer gives up
        }
        return n;
    }
    }
    // Reached only if the extent is of none of the three kinds; the input is then used up unread.
    return len;
}

} // namespace sim::printer
