/*
 * Finds where each command ends in a byte stream in which DLE, ESC, FS and GS start commands and
 * ETB separates pages. Tables map a command byte to a rule; CommandEnd looks up the row and lets
 * the finisher functions work out the end from the parameters. The public walkers step from one
 * end to the next, so their data must begin on a command boundary, or parameter bytes are taken
 * for commands. Two buffers are read as one sequence with zeros past its end, and an end beyond
 * the length means an unfinished command.
 */
#include "CmdParser.h"

#include <algorithm>

namespace KZCommandParser {

namespace {

// A rule number must belong to one finisher only: CommandEnd offers the row to all of them, and a
// later match would replace an earlier one.
constexpr uint16_t kRule1 = 1;

// R1 gives the fixed number of parameter bytes after the two command bytes. RULE leaves that count
// at 0 because a finisher computes the length. A row of zeros must close each table, since RowOf
// stops on rule 0.
#define R1(cmd, n) {cmd, n, kRule1, 0}
#define RULE(cmd, r) {cmd, 0, r, 0}

const _COMMAND_INFO s_DLE_CommandInfo[] = {RULE(0x04, 10), R1(0x05, 1), RULE(0x14, 11), {0, 0, 0, 0}};

const _COMMAND_INFO s_ESC_CommandInfo[] = {
    RULE(0x28, 2), R1(0x0C, 0), R1(0x20, 1), R1(0x21, 1), R1(0x24, 2), RULE(0x26, 20), RULE(0x2A, 21),
    R1(0x2D, 1),   R1(0x32, 0), R1(0x33, 1), R1(0x3C, 0), R1(0x3D, 1), R1(0x3F, 1),    R1(0x40, 0),
    R1(0x43, 1),   RULE(0x44, 5), R1(0x45, 1), R1(0x46, 1), R1(0x47, 1), R1(0x4A, 1), R1(0x4B, 1),
    R1(0x4C, 0),   R1(0x4D, 1), R1(0x52, 1), R1(0x53, 0), R1(0x54, 1), R1(0x55, 1),    R1(0x56, 1),
    R1(0x57, 8),   R1(0x5C, 2), R1(0x61, 1), RULE(0x63, 22), R1(0x64, 1), R1(0x65, 1), R1(0x66, 2),
    R1(0x69, 0),   R1(0x6D, 0), R1(0x6F, 0), R1(0x70, 3), R1(0x71, 0), R1(0x72, 1),    R1(0x74, 1),
    R1(0x75, 1),   R1(0x76, 0), R1(0x7A, 1), R1(0x7B, 1), {0, 0, 0, 0},
};

const _COMMAND_INFO s_FS_CommandInfo[] = {
    RULE(0x28, 2), R1(0x21, 1), R1(0x26, 0), R1(0x2D, 1), R1(0x2E, 0), R1(0x32, 34), R1(0x3F, 2),
    R1(0x43, 1),   R1(0x4C, 0), R1(0x53, 2), R1(0x57, 1), RULE(0x61, 31), R1(0x62, 0), R1(0x63, 0),
    RULE(0x67, 32), R1(0x70, 2), RULE(0x71, 33), R1(0x2B, 9), RULE(0x68, 5), RULE(0x7C, 34), {0, 0, 0, 0},
};

const _COMMAND_INFO s_GS_CommandInfo[] = {
    RULE(0x28, 47), RULE(0x38, 4), R1(0x0C, 0), R1(0x21, 1), R1(0x24, 2), RULE(0x2A, 40), R1(0x2F, 1),
    R1(0x3A, 0),    R1(0x3C, 0),   R1(0x41, 2), R1(0x42, 1), RULE(0x43, 41), RULE(0x44, 48), R1(0x45, 1),
    R1(0x48, 1),    R1(0x49, 1),   R1(0x4C, 2), R1(0x4D, 1), R1(0x50, 2),   RULE(0x51, 42), R1(0x54, 1),
    RULE(0x56, 43), R1(0x57, 2),   R1(0x5C, 2), R1(0x5E, 3), R1(0x61, 1),   R1(0x62, 1),    R1(0x63, 0),
    R1(0x66, 1),    R1(0x67, 4),   R1(0x68, 1), R1(0x6A, 1), RULE(0x6B, 44), R1(0x72, 1),   RULE(0x76, 46),
    R1(0x77, 1),    R1(0x7A, 3),   R1(0x05, 0), RULE(0x73, 45), {0, 0, 0, 0},
};

const _COMMAND_INFO s_ETB_CommandInfo[] = {{0, 0, 0, 0}};

struct CommandFormat {
    uint8_t prefix;
    const _COMMAND_INFO* table;
};

const CommandFormat s_CommandFormats[] = {
    {0x10, s_DLE_CommandInfo}, {0x1B, s_ESC_CommandInfo}, {0x1C, s_FS_CommandInfo},
    {0x1D, s_GS_CommandInfo},  {0x17, s_ETB_CommandInfo},
};

#undef R1
#undef RULE

const _COMMAND_INFO* TableOf(uint8_t prefix)
{
    for (const CommandFormat& f : s_CommandFormats)
        if (f.prefix == prefix)
            return f.table;
    return nullptr;
}

// An unknown command yields the closing row. No finisher handles its rule 0, so CommandEnd takes
// the command as two bytes long. The table must not be null.
const _COMMAND_INFO* RowOf(const _COMMAND_INFO* table, uint8_t command)
{
    const _COMMAND_INFO* row = table;
    while (row->rule != 0 && row->command != command)
        ++row;
    return row;
}

// Holds references, so both buffers must outlive it and stay unchanged while it is used.
struct Sequence {
    const CData& a;
    const CData& b;
    uint64_t Length() const { return static_cast<uint64_t>(a.GetLength()) + b.GetLength(); }
    uint8_t operator[](uint64_t p) const { return CCmdParser::Read(a, b, p); }
    bool Valid(uint64_t p) const { return p < Length(); }
    // Low byte first: 2C 01 gives 300. The 64-bit result lets callers multiply two of these
    // without overflow.
    uint64_t U16(uint64_t p) const { return (*this)[p] | (static_cast<uint64_t>((*this)[p + 1]) << 8); }
    uint64_t U32(uint64_t p) const { return U16(p) | (U16(p + 2) << 16); }
    // Just after the next zero byte from p on; one past the end when none.
    uint64_t AfterZero(uint64_t p) const
    {
        for (; p < Length(); ++p)
            if ((*this)[p] == 0)
                return p + 1;
        return Length() + 1;
    }
};

// No command is longer than this; a larger end is kept at it, so that sums
// of ends never wrap.
constexpr uint64_t kFar = uint64_t(1) << 48;

uint64_t Clamp(uint64_t end) { return end < kFar ? end : kFar; }

// Here and in the other finishers p is the position after the two command bytes, and 0 means the
// rule belongs elsewhere. As p is at least 2, 0 can't be confused with a real end.
uint64_t StdCommandFinish(const Sequence& s, const _COMMAND_INFO& row, uint64_t p)
{
    switch (row.rule) {
    case 1:
        return p + row.count;
    case 2:
        // One byte, a two-byte count, then the counted data: with p = 2 and a count of 2 the end
        // is 7.
        return p + 3 + s.U16(p + 1);
    case 4:
        return p + 5 + s.U32(p + 1);
    case 5:
        return s.AfterZero(p);
    default:
        return 0;
    }
}

uint64_t DLECommandFinish(const Sequence& s, const _COMMAND_INFO& row, uint64_t p)
{
    switch (row.rule) {
    case 10: {
        const uint8_t b = s[p];
        // A missing byte reads as 0 and would match b == 0, so Valid keeps the end at p + 1 until
        // the byte has arrived.
        return s.Valid(p) && (b == 0 || b == 7 || b == 8) ? p + 2 : p + 1;
    }
    case 11:
        switch (s[p]) {
        case 1:
        case 2:
        case 18:
            return p + 3;
        case 7:
            return p + 2;
        case 8:
            return p + 8;
        case 20:
            return p + 5;
        default:
            return p + 1;
        }
    default:
        return 0;
    }
}

uint64_t ESCCommandFinish(const Sequence& s, const _COMMAND_INFO& row, uint64_t p, bool* flagged)
{
    switch (row.rule) {
    case 20: {
        const uint64_t y = s[p];
        const uint8_t c1 = s[p + 1], c2 = s[p + 2];
        uint64_t q = p + 3;
        // Each code has a width byte followed by width * y data bytes: y = 3 and one code of width
        // 12 end at p + 3 + 37 = p + 40. The counter is an int so that c2 = 255 still ends the
        // loop.
        for (int code = c1; code <= c2 && q < kFar; ++code)
            q += 1 + s[q] * y;
        return q;
    }
    case 21: {
        const uint8_t m = s[p];
        // k is the number of bytes per column: m = 33 with 24 columns gives 3 + 24 * 3, so the end
        // is p + 75. An unlisted m counts no data.
        const uint64_t k = (m <= 1) ? 1 : (m == 16 || m == 17) ? 2 : (m == 32 || m == 33) ? 3 : (m == 80 || m == 81) ? 6 : 0;
        return p + 3 + s.U16(p + 1) * k;
    }
    case 22:
        if (s[p] == '0')
            *flagged = true;
        return p + 2;
    default:
        return 0;
    }
}

uint64_t FSCommandFinish(const Sequence& s, const _COMMAND_INFO& row, uint64_t p)
{
    switch (row.rule) {
    case 31:
        return s[p] == '0' ? p + 2 : p + 1;
    case 32:
        if (s.Valid(p) && s[p] == '1')
            return p + 8 + s.U16(p + 6);
        if (s.Valid(p) && s[p] == '2')
            return p + 8;
        return p + 1;
    case 33: {
        const uint8_t n = s[p];
        uint64_t q = p + 1;
        // Each item is two 16-bit sizes and 8 * x * y bytes; one item with x = 2 and y = 3 ends at
        // p + 1 + 52 = p + 53.
        for (int i = 0; i < n && q < kFar; ++i)
            q += 4 + 8 * s.U16(q) * s.U16(q + 2);
        return q;
    }
    case 34: {
        if (!s.Valid(p))
            return p + 1;
        const uint8_t b = s[p];
        if (b == 'M') {
            switch (s[p + 1]) {
            case 0xA0: case 0xB0: case 0xF0:
                return p + 8;
            case 0xA1: case 0xB1: case 0xF1:
                return p + 9;
            case 0xA2: case 0xB2: case 0xF2:
                return p + 3;
            default:
                return p + 2;
            }
        }
        if (b == 0x7F)
            return p + 7 + s.U16(p + 5);
        return p + 1;
    }
    default:
        return 0;
    }
}

uint64_t GSCommandFinish(const Sequence& s, const _COMMAND_INFO& row, uint64_t p, bool* flagged)
{
    switch (row.rule) {
    case 40:
        return p + 2 + 8 * static_cast<uint64_t>(s[p]) * s[p + 1];
    case 41: {
        const uint8_t b = s[p];
        if (b == '0' || b == '2')
            return p + 3;
        if (b == '1')
            return p + 7;
        if (b == ';') {
            int seen = 0;
            // The semicolon at p counts as the first of six. With fewer than six the end lies one
            // past the data, which marks the command as unfinished.
            for (uint64_t q = p; q < s.Length(); ++q)
                if (s[q] == ';' && ++seen == 6)
                    return q + 1;
            return s.Length() + 1;
        }
        return p + 1;
    }
    case 42:
    case 46:
        if (s[p] == '0')
            return p + 6 + s.U16(p + 2) * s.U16(p + 4);
        return p + 1;
    case 43: {
        const uint8_t b = s[p];
        return ((b >= 0x41 && b <= 0x44) || (b >= 0x61 && b <= 0x64) || (b >= 0x67 && b <= 0x6A)) ? p + 2 : p + 1;
    }
    case 44: {
        const uint8_t m = s[p];
        // Low values of m take data closed by a zero byte; 0x41 to 0x4E take a length byte
        // instead, so a length of 12 ends at p + 14.
        if (m < 7)
            return s.AfterZero(p + 1);
        if (m >= 0x41 && m <= 0x4E)
            return p + 2 + s[p + 1];
        return p + 1;
    }
    case 45: {
        const uint8_t b = s[p];
        if (b == 0)
            return p + 3;
        return (b == '0' || b == '1' || b == '2') ? p + 2 : p + 1;
    }
    case 47:
        if (s[p] == 'G' && s[p + 3] == '0')
            *flagged = true;
        return p + 3 + s.U16(p + 1);
    case 48: {
        // The length counts from p + 7, before its own field at p + 9, so 100 ends at p + 107.
        // Zero stands for 1084.
        const uint64_t l = s.U32(p + 9);
        return p + 7 + (l == 0 ? 1084 : l);
    }
    default:
        return 0;
    }
}

} // namespace

uint8_t CCmdParser::Read(const CData& first, const CData& second, uint64_t position)
{
    const uint64_t a = first.GetLength();
    if (position < a)
        return first.GetBuffer()[position];
    if (position - a < second.GetLength())
        return second.GetBuffer()[position - a];
    return 0;
}

// Tells a real zero byte from the zero that Read returns past the end.
bool CCmdParser::Valid(const CData& first, const CData& second, uint64_t position)
{
    return position < static_cast<uint64_t>(first.GetLength()) + second.GetLength();
}

// ETB has a table entry but is excluded, so the walkers see it as a single byte or handle it as a
// page separator.
bool CCmdParser::IsPrefix(uint8_t b)
{
    return b != kETB && TableOf(b) != nullptr;
}

// The byte at i must satisfy IsPrefix, otherwise TableOf gives null and RowOf reads through it.
// The result is at least i + 2, so the walkers always advance, and it may lie past the data. No
// table row sets a flag bit; only rules 22 and 47 raise the flag.
uint64_t CCmdParser::CommandEnd(const CData& first, const CData& second, uint64_t i, bool* flagged)
{
    const Sequence s{first, second};
    const _COMMAND_INFO& row = *RowOf(TableOf(s[i]), s[i + 1]);
    const uint64_t p = i + 2;
    bool flag = (row.flags & 1) != 0;
    uint64_t end = p;
    // Each finisher moves the position only for its own rules.
    if (uint64_t e = StdCommandFinish(s, row, p))
        end = e;
    if (uint64_t e = DLECommandFinish(s, row, p))
        end = e;
    if (uint64_t e = ESCCommandFinish(s, row, p, &flag))
        end = e;
    if (uint64_t e = FSCommandFinish(s, row, p))
        end = e;
    if (uint64_t e = GSCommandFinish(s, row, p, &flag))
        end = e;
    if (flagged != nullptr)
        *flagged = flag;
    return Clamp(end);
}

// Returns how many bytes beyond c the command crossing c still needs. Absent count bytes read as
// zero, so the answer can grow: 1D 28 with c = 2 gives 3, but once 4C 02 00 has followed, c = 5
// gives 2 more.
uint32_t CCmdParser::BytesToComplete(const CData& data, uint32_t c)
{
    const CData none;
    const uint64_t length = data.GetLength();
    uint64_t i = 0, end = 0;
    while (i < length && i < c) {
        const uint8_t b = data.GetBuffer()[i];
        if (!IsPrefix(b)) {
            end = ++i;
            continue;
        }
        if (i + 1 >= length) {
            end = i + 2;
            break;
        }
        end = i = CommandEnd(data, none, i, nullptr);
    }
    if (end <= c)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(end - c, 0xFFFFFFFFu));
}

// The result is never below 2. An unfinished last command counts with its computed length, even
// though its data isn't all there.
uint32_t CCmdParser::FindLongestCommand(const CData& data)
{
    const CData none;
    const uint64_t length = data.GetLength();
    uint64_t longest = 2;
    for (uint64_t i = 0; i < length;) {
        const uint8_t b = data.GetBuffer()[i];
        if (b == kETB)
            break;
        if (!IsPrefix(b)) {
            ++i;
            continue;
        }
        if (i + 1 >= length)
            break;
        const uint64_t end = CommandEnd(data, none, i, nullptr);
        longest = std::max(longest, end - i);
        i = end;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(longest, 0xFFFFFFFFu));
}

// While *wait is nonzero, looks for a flagged command that ends inside added and returns added
// only up to that end, leaving *wait set. With 10 earlier bytes and an end at 14, that is the
// first 4 bytes. Otherwise *wait is cleared and all of added is returned. The walk starts in
// earlier because a command may straddle the two.
CData CCmdParser::CheckCommands(const CData& earlier, const CData& added, int* wait)
{
    if (wait == nullptr || *wait == 0)
        return added;
    const uint64_t start = earlier.GetLength();
    const uint64_t length = start + added.GetLength();
    for (uint64_t i = 0; i < length;) {
        const uint8_t b = Read(earlier, added, i);
        if (!IsPrefix(b)) {
            ++i;
            continue;
        }
        if (i + 1 >= length)
            break;
        bool flagged = false;
        const uint64_t end = CommandEnd(earlier, added, i, &flagged);
        if (end > length)
            break;
        if (flagged && end > start)
            return CData(added.GetBuffer(), static_cast<size_t>(end - start));
        i = end;
    }
    *wait = 0;
    return added;
}

// Moves added onto page up to the first separator and returns 1, or moves everything and returns
// 0. The walk covers the whole page on each call, so *flaggedEnd is the page offset after the
// first flagged command, old or new, and 0 if there is none.
int CCmdParser::AddCommands(CData* page, CData* added, uint32_t* flaggedEnd)
{
    *flaggedEnd = 0;
    const uint64_t start = page->GetLength();
    const uint64_t length = start + added->GetLength();
    bool flagSeen = false;
    for (uint64_t i = 0; i < length;) {
        const uint8_t b = Read(*page, *added, i);
        // An ETB inside a command's parameters is never seen here, because i jumps to the
        // command's end.
        if (b == kETB && i >= start) {
            // The page ends here; the run of separators is dropped.
            uint64_t after = i;
            while (after < length && Read(*page, *added, after) == kETB)
                ++after;
            const size_t taken = static_cast<size_t>(i - start);
            // With a 5-byte page and added = 41 17 17 42, i is 6 and after is 8: one byte joins
            // the page and one remains. Both pieces must be taken from added before it is
            // replaced.
            const CData rest(added->GetBuffer() + (after - start), static_cast<size_t>(length - after));
            *page = CData(*page, added->GetBuffer(), taken);
            *added = rest;
            return 1;
        }
        if (!IsPrefix(b)) {
            ++i;
            continue;
        }
        if (i + 1 >= length)
            break;
        bool flagged = false;
        const uint64_t end = CommandEnd(*page, *added, i, &flagged);
        if (flagged && !flagSeen) {
            flagSeen = true;
            *flaggedEnd = static_cast<uint32_t>(std::min<uint64_t>(end, 0xFFFFFFFFu));
        }
        i = end;
    }
    *page = CData(*page, *added);
    *added = CData();
    return 0;
}

} // namespace KZCommandParser
