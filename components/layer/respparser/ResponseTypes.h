// The printer's responses: the table that recognises each by its first
// bytes, and the derivation of an event's payload from a response's bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Data.h"

namespace KZResponseParser {

struct _RESPONSE_TYPE {
    uint32_t code;          // PHE_DATA event; 0 ends the table
    uint32_t headerLength;  // 1..4 leading bytes examined
    uint32_t header;        // expected value (little-endian) of those bytes under the mask
    uint32_t mask;
    uint32_t length;        // total length; 0: up to and including the first 0x00
    uint32_t lengthOffset;  // offset of a length field
    uint32_t lengthWidth;   // its width (0: none); its value adds to length
    uint32_t flags;
};

enum ResponseFlag : uint32_t {
    kStripHeader = 0x0001,
    kStripLast = 0x0002,
    kEmpty = 0x0004,
    kMasked = 0x0008,
    kNumeric = 0x0010,
    kText = 0x0020,
    kSeparatedList = 0x0040,
    kThreeDigitList = 0x0080,
    kBlocks = 0x0100,
    kAcknowledged = 0x1000,
    kStatus = 0x2000,
};

extern const _RESPONSE_TYPE s_ResponseTypes[];

// The number of leading bytes that decide every row: the most header bytes.
constexpr uint32_t kMaxHeaderLength = 4;

enum class Match { None, Found, Undecided };

// Walks the table against the first available bytes of the buffer. Found:
// *row is the first row whose header is present and matches. Undecided: an
// earlier row could still match once more bytes arrive (only when
// allowPartial). None: no row matches.
Match FindResponseType(const uint8_t* bytes, size_t available, bool allowPartial, const _RESPONSE_TYPE** row);

// The event's payload from a response's raw bytes by the row's flags
// (without the acknowledgement, which the caller sends). Returns raw itself
// (the same block) when the flags leave it unchanged.
CData DerivePayload(const CData& raw, const _RESPONSE_TYPE& row);

// True when the payload goes up marked as text (the wide-string bit):
// only converted text is.
inline bool IsTextPayload(const _RESPONSE_TYPE& row) { return (row.flags & kText) != 0; }

// The first row whose raw variant (code + 0x100) is code, or null.
const _RESPONSE_TYPE* FindRawRow(uint32_t code);

} // namespace KZResponseParser
