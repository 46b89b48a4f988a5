// Where each command of the printer's command language ends: a table of
// command prefixes, a table of commands per prefix, and the rules that
// compute a command's length from its parameter bytes. It reads an earlier
// part and a new part of the outgoing stream as one sequence, in place, and
// never changes them.
//
// Positions and lengths are computed in 64 bits: a length a client's data
// announces (up to 4 GiB and more in products of two counts) never wraps.
#pragma once

#include <cstdint>

#include "Data.h"

namespace KZCommandParser {

struct _COMMAND_INFO {
    uint32_t command;
    uint32_t count;  // fixed parameter count of rule 1
    uint16_t rule;
    uint16_t flags;  // bit 0: always flagged
};

class CCmdParser {
public:
    static uint8_t Read(const CData& first, const CData& second, uint64_t position);
    static bool Valid(const CData& first, const CData& second, uint64_t position);

    // The end of the command whose prefix is at i (the command byte at i + 1
    // lies inside the sequence); *flagged when the device waits for an
    // operator after it.
    static uint64_t CommandEnd(const CData& first, const CData& second, uint64_t i, bool* flagged);
    // Whether byte b starts a command (DLE, ESC, FS, GS); ETB is the page separator.
    static bool IsPrefix(uint8_t b);
    static constexpr uint8_t kETB = 0x17;

    // The bytes after position c that the command cut at c still needs.
    static uint32_t BytesToComplete(const CData& data, uint32_t c);
    // The longest command before the first page separator, at least 2.
    static uint32_t FindLongestCommand(const CData& data);
    // With *wait set: the new part up to the end of the first flagged
    // command that ends inside it (*wait stays 1), or the whole new part
    // and *wait 0.
    static CData CheckCommands(const CData& earlier, const CData& added, int* wait);
    // Moves the new bytes into the page up to the first page separator
    // (dropping the run of separators there); 1 when one was found.
    // *flaggedEnd: the end of the first flagged command in page + new, or 0.
    static int AddCommands(CData* page, CData* added, uint32_t* flaggedEnd);
};

} // namespace KZCommandParser
