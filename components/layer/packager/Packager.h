// The response packager, the top layer of a printer's stack: replies that
// the device sends in several blocks (classified below as PHE_DATA events)
// are joined into one packet, their transfer forms decoded, and the packet
// raised as a PHE_PACKAGE event. The last packet of each kind is kept for a
// query. Writes pass down unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ConnectionManager.h"
#include "Data.h"
#include "LayerExports.h"
#include "Lock.h"

namespace KZPackager {

class CPackager {
public:
    // The longest packet assembled; the blocks of a longer one are dropped
    // up to its last block.
    static constexpr size_t kMaxPacket = 16u << 20;
    static constexpr size_t kImageHeaderSize = 46;

    explicit CPackager(void* handle) : m_handle(handle) {}

    uint32_t Open(std::string portName);
    uint32_t Close(uint32_t lowerResult) { return lowerResult; }
    uint32_t Write(CData, uint32_t*) { return PHR_NOT_SUPPORTED; }
    uint32_t Ioctl(uint32_t code, CData in, CData* out);
    void Event(uint32_t code, CData data);

    static const LayerFramework::LayerDescription& Description();

private:
    using CM = ComponentFramework::CConnectionManager<CPackager, false>;
    struct Packet {
        uint32_t code;
        CData data;
    };

    // Each runs under the assembly lock and adds the packet it completed.
    void TextBlock(uint32_t code, const uint8_t* b, size_t n, bool numbers, std::vector<Packet>& out);
    void ImageBlock(const uint8_t* b, size_t n, bool binary, std::vector<Packet>& out);
    void CheckedBlock(const uint8_t* b, size_t n, std::vector<Packet>& out);
    void HeaderLine(const uint8_t* line, size_t n);
    // Appends to the packet under assembly; false when it would grow too long.
    bool Append(const uint8_t* b, size_t n);
    void Empty();
    void SendEvent(uint32_t code, const CData& packet);

    void* const m_handle;
    std::string m_portName;
    CLock m_raiseLock;     // keeps packets in order; no call coming down takes it
    CLock m_assemblyLock;  // the buffer, the checksum-error flag, the image header
    uint8_t m_imageHeader[kImageHeaderSize] = {};
    int m_checksumError = 0;
    bool m_overflow = false;
    std::vector<uint8_t> m_buffer;
    CLock m_cacheLock;
    std::map<uint32_t, CData> m_cache;
};

} // namespace KZPackager
