// The printer's replies as bytes on the wire: the single answers (info
// bytes, texts, data, status) and the multi-block forms (text blocks, number
// lists, image data in hexadecimal text or binary, checksummed blocks,
// counted blocks).
//
// A reply that the host reads "up to the first 0x00" must hold no other
// 0x00: flag bytes carry 0x40 (0x40 last block, 0x41 more follow) and data
// inside such blocks must not contain 0x00 (the escaped checksummed form
// escapes it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::printer {

// One reply (one response of the host's response table) and the
// acknowledgement byte the host sends for it once read (0: none).
struct Frame {
    std::string bytes;
    uint8_t ack = 0;
};
using Reply = std::vector<Frame>;

constexpr uint8_t kAck = 0x06;       // acknowledges a response
constexpr uint8_t kNak = 0x15;       // an acknowledgement the host could not deliver in time
constexpr uint8_t kBlockAck = 0x81;  // asks for the next block of a counted multi-block response

namespace reply {

std::string Bytes(std::initializer_list<int> bytes);

Frame InfoByte(uint8_t value);                            // one byte, bits 0x90 clear
Frame Text(const std::string& text);                      // 5F text 00
Frame Data(uint8_t query, const std::string& data);       // 3D query data 00
Frame Terminated(uint8_t first, uint8_t second, const std::string& body, uint8_t ack = 0);  // first second body 00

// 37 id flag data 00 per block of at most blockSize data bytes; flag 0x41
// while more follow, 0x40 on the last block. Acknowledged (ack 06).
Reply TextBlocks(uint8_t id, const std::string& data, size_t blockSize);
// A decimal number list ("12,34,-5,") in text blocks.
Reply NumberBlocks(uint8_t id, const std::vector<int32_t>& values, size_t blockSize);
// Image data: the header lines ("F..." and "S..."; empty ones are left
// out), then the data, in blocks of at most blockSize data bytes. Text form:
// 37 74 flag, hexadecimal digit pairs (the header lines as they stand), 00.
// Binary form: 53 20 flag, u16 length, the bytes. Flag bit 1 marks a header
// line, bit 0 more blocks.
Reply ImageText(const std::string& fLine, const std::string& sLine, const std::string& image, size_t blockSize);
Reply ImageBinary(const std::string& fLine, const std::string& sLine, const std::string& image, size_t blockSize);
// 53 E0 b2 b3, u32 length, the bytes: one block.
Frame Counted53E0(uint8_t b2, uint8_t b3, const std::string& data);
// Checksummed blocks carrying flag1 and flag2 (bit 0 of flag2 is set on all
// blocks but the last). Escaped form: 5B 21 flags, the data with 00, 13 and
// 7B escaped as 7B 20, 7B 21 and 7B 7B, two hexadecimal digits of the 8-bit
// checksum (the sum of the sent bytes and the checksum is 0xFF), 00. Binary
// form: 53 21 flags, u16 length (data + 2), data, u16 checksum (the 16-bit
// sum of the data and the checksum is 0xFFFF). badChecksum spoils the
// checksum of every block.
Reply Escaped(uint8_t flag1, uint8_t flag2, const std::string& data, size_t blockSize, bool badChecksum = false);
Reply BinaryChecked(uint8_t flag1, uint8_t flag2, const std::string& data, size_t blockSize,
                    bool badChecksum = false);
// A counted multi-block response: 53 FF before the first block; each block
// is a type byte (0x40 on the last, 0x41 before), a u16 length and its
// bytes. The host asks for each next block with 81 and acknowledges the
// last one with 81.
Reply Blocks53FF(const std::vector<std::string>& blocks);
// 31 81 data 00, acknowledged with 81.
Frame Response3181(const std::string& data);

} // namespace reply
} // namespace sim::printer
