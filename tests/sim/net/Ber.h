// The simulated printer's own Basic Encoding Rules: the few types an SNMPv1
// agent needs, written from the device's side and independent of the
// product's codec, so that a fault in one does not hide a fault in the other.
//
// Decoding is strict and bounded: every length is checked against the bytes
// present, lengths take at most four length bytes, identifiers and integers
// are limited in size. Nothing reads past the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::net::ber {

// Type bytes.
enum : uint8_t {
    kInteger = 0x02,
    kOctetString = 0x04,
    kNull = 0x05,
    kOid = 0x06,
    kSequence = 0x30,
    kIpAddress = 0x40,
    kCounter = 0x41,
    kGauge = 0x42,
    kTimeTicks = 0x43,
    kGetRequest = 0xA0,
    kGetNextRequest = 0xA1,
    kGetResponse = 0xA2,
    kSetRequest = 0xA3,
    kTrap = 0xA4,
};

using Bytes = std::string;  // raw bytes, not text

// Type, length (short form up to 127, else 0x81..0x84 and the length most
// significant first) and content.
Bytes Tlv(uint8_t type, const Bytes& content);
// INTEGER with the fewest two's-complement content bytes.
Bytes Integer(int64_t value);
// OBJECT IDENTIFIER of a dotted text ("1.3.6.1.2.1.1.1.0", a leading dot
// allowed); nullopt when the text is not a valid identifier (fewer than two
// arcs, a first arc above 2, an arc above 2^32-1, stray characters).
std::optional<Bytes> Oid(const std::string& dotted);
// The arcs of a dotted text, or nullopt as for Oid.
std::optional<std::vector<uint32_t>> ParseDotted(const std::string& dotted);
// Dotted text of a list of arcs.
std::string Dotted(const std::vector<uint32_t>& arcs);
// The arcs of OBJECT IDENTIFIER content bytes; nullopt for malformed content
// (empty, a subidentifier cut or above 32 bits, a non-minimal encoding).
std::optional<std::vector<uint32_t>> OidArcs(const Bytes& content);

// One decoded item: its type, the content bytes and the whole item.
struct Item {
    uint8_t type = 0;
    Bytes content;
    Bytes whole;
};

// Reads one item at a time from a byte range.
class CReader {
public:
    explicit CReader(const Bytes& data) : m_data(data) {}
    bool AtEnd() const { return m_pos == m_data.size(); }
    // The next item; nullopt when the bytes left do not hold a whole item
    // (then the reader stays where it was).
    std::optional<Item> Next();
    // The next item when it has the type, else nullopt.
    std::optional<Item> Next(uint8_t type);

private:
    const Bytes& m_data;
    size_t m_pos = 0;
};

// Signed value of INTEGER content (1 to 8 bytes); nullopt otherwise.
std::optional<int64_t> IntegerValue(const Bytes& content);

// Hexadecimal text of bytes, two digits per byte separated by spaces.
std::string Hex(const Bytes& bytes);
// Bytes of a hexadecimal text ("30 26 02", blanks ignored).
Bytes FromHex(const std::string& hex);

} // namespace sim::net::ber
