// The request protocol between the client library and the daemon: packet
// layout, methods and the size limit both sides keep.
#pragma once

#include <cstddef>
#include <cstdint>

namespace PHWire {

enum : uint32_t {
    METHOD_OPEN = 1,
    METHOD_CLOSE = 2,
    METHOD_REGISTER = 3,
    METHOD_UNREGISTER = 4,
    METHOD_WRITE = 5,
    METHOD_IOCTL = 6,
    METHOD_EVENT = 7,
};

// Header: u32 length of the whole packet, u32 method, 8-byte request tag.
constexpr size_t HEADER_LENGTH = 16;
// Every reply and event carries at least a result or code word after it.
constexpr size_t MIN_PACKET_LENGTH = 20;
constexpr size_t WRITE_REPLY_LENGTH = 24;
// The largest packet either side accepts; a peer announcing more is dropped.
constexpr size_t MAX_PACKET_LENGTH = 16u * 1024u * 1024u;

inline void PutU32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

inline uint32_t GetU32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void PutU64(unsigned char* p, uint64_t v)
{
    PutU32(p, static_cast<uint32_t>(v));
    PutU32(p + 4, static_cast<uint32_t>(v >> 32));
}

inline uint64_t GetU64(const unsigned char* p)
{
    return static_cast<uint64_t>(GetU32(p)) | static_cast<uint64_t>(GetU32(p + 4)) << 32;
}

} // namespace PHWire
