/*
 * Joins the blocks of a device reply into one packet, decodes it and raises it as an event.
 * Event() sorts the incoming code with KindOf() and hands the block to TextBlock(), ImageBlock()
 * or CheckedBlock(), which collect into the shared m_buffer and list a packet when the last block
 * has come. SendEvent() then caches and raises it, and Ioctl() answers queries from that cache.
 * One buffer serves all kinds, so the blocks of two replies must not be interleaved. Event() takes
 * m_raiseLock before m_assemblyLock; a query takes only m_cacheLock.
 */
#include "Packager.h"

#include <cstring>

#include "Log.h"
#include "PHCodes.h"

namespace KZPackager {

namespace {

// A packet's key in m_cache is its event code plus this. Ioctl() looks a query up by its own code,
// so the two codes must differ by exactly this value.
constexpr uint32_t kCacheKey = 0x40000000u;

const char* const kLower[] = {"KZCommandParser", "KZDeviceId", "KZResponseParser", "KZParallel",
                              "KZUSB",           "KZSerial",   "KZEthernet",       nullptr};

const LayerFramework::LayerDescription kDescription = {
    {"veltrakzscan.so", {2, 0, 8, 0}, "KZLxcRtPackager", "KZLxcRtPackager Register Configuration Fail"},
    kLower,
};

// Selects the path in Event(). Numbers and Text differ only in the final conversion, the image
// kinds in how a block's bytes are read; Single needs no assembly and None is ignored.
enum class Kind { None, Numbers, Text, ImageText, ImageBinary, Single, Checked };

Kind KindOf(uint32_t code)
{
    switch (code) {
    case 0x00050044: case 0x00050047:
        return Kind::Numbers;
    case 0x00050053: case 0x00050055: case 0x00050063: case 0x00050064:
    case 0x0005006A: case 0x00050074: case 0x00050075: case 0x000500A5:
        return Kind::Text;
    case 0x00050049:
        return Kind::ImageText;
    case 0x0005004A:
        return Kind::ImageBinary;
    case 0x0005004B:
        return Kind::Single;
    case 0x00050093:
        return Kind::Checked;
    default:
        return Kind::None;
    }
}

// Keeps the low 16 bits, which a data event and its packet share. The image kinds do not come
// through here, as both raise PHE_PACKAGE_IMAGE.
uint32_t Packaged(uint32_t code)
{
    return PHE_PACKAGE | (code & 0xFFFF);
}

// Turns the query back into the data event with the same low 16 bits, so a code added to KindOf()
// is accepted here without a change.
bool IsPackagedQuery(uint32_t code)
{
    if ((code & 0xFFFF0000u) != PH_PACKAGE_LAST_RESPONSE)
        return false;
    return KindOf(PHE_DATA | (code & 0xFFFF)) != Kind::None;
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// One number of a list at *p: an optional "-", decimal digits and the one
// separator after them; a position without a digit gives 0 and advances by
// one. Converted in 64 bits, kept in 32.
uint32_t ReadNumber(const uint8_t* text, size_t n, size_t* p)
{
    bool negative = false;
    if (*p < n && text[*p] == '-') {
        negative = true;
        ++*p;
    }
    // Stepping on even without a digit lets a loop over the text end: "1,,2" reads as 1, 0, 2.
    if (*p >= n || !IsDigit(text[*p])) {
        ++*p;
        return 0;
    }
    uint64_t value = 0;
    while (*p < n && IsDigit(text[*p]))
        value = value * 10 + (text[(*p)++] - '0');
    ++*p;  // the separator
    // Negation wraps and the cut keeps the low 32 bits: "-5" gives 0xFFFFFFFB.
    return static_cast<uint32_t>(negative ? 0 - value : value);
}

int HexDigit(uint8_t c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Uses memcpy because header fields, such as the one at offset 6, are not aligned; the byte order
// is the host's.
void PutU32(uint8_t* at, uint32_t v)
{
    memcpy(at, &v, 4);
}

} // namespace

const LayerFramework::LayerDescription& CPackager::Description()
{
    return kDescription;
}

uint32_t CPackager::Open(std::string portName)
{
    m_portName = std::move(portName);
    return PHR_SUCCESS;
}

// Leaves m_imageHeader and m_cache alone: header fields last until another header line overwrites
// them, and finished packets can still be queried.
void CPackager::Empty()
{
    m_buffer.clear();
    m_overflow = false;
}

// m_overflow makes the remaining blocks of a too long packet be refused until its last block calls
// Empty(). Without it their data would be raised as a packet of its own.
bool CPackager::Append(const uint8_t* b, size_t n)
{
    if (m_overflow)
        return false;
    if (m_buffer.size() + n > kMaxPacket) {
        LogMsg(NRVLOG_LEVEL_ERROR, "-- CPackager(%s): packet longer than %zu bytes dropped", m_portName.c_str(),
               kMaxPacket);
        m_buffer.clear();
        m_overflow = true;
        return false;
    }
    m_buffer.insert(m_buffer.end(), b, b + n);
    return true;
}

void CPackager::Event(uint32_t code, CData data)
{
    const uint32_t plain = PHCode(code);
    const uint8_t* b = data.GetBuffer();
    const size_t n = data.GetLength();
    if (plain == PHE_ID_STATE) {
        if (n == 4) {
            uint32_t state = 0;
            memcpy(&state, b, 4);
            // A half-joined reply is dropped here; otherwise the next blocks to arrive would be
            // appended to it.
            if (state == PH_ID_STATE_ONLINE_WAIT || state == PH_ID_STATE_DETACHED) {
                CLockGuard<CLock> guard(m_assemblyLock);
                Empty();
            }
        }
        return;
    }
    const Kind kind = KindOf(plain);
    if (kind == Kind::None)
        return;
    // Packets leave in the order they were completed, and without the
    // assembly lock, which a call coming down may need.
    CLockGuard<CLock> order(m_raiseLock);
    std::vector<Packet> done;
    {
        CLockGuard<CLock> guard(m_assemblyLock);
        switch (kind) {
        case Kind::Numbers:
        case Kind::Text:
            TextBlock(plain, b, n, kind == Kind::Numbers, done);
            break;
        case Kind::ImageText:
        case Kind::ImageBinary:
            ImageBlock(b, n, kind == Kind::ImageBinary, done);
            break;
        case Kind::Single:
            done.push_back({Packaged(plain), data});
            break;
        case Kind::Checked:
            CheckedBlock(b, n, done);
            break;
        case Kind::None:
            break;
        }
    }
    for (const Packet& packet : done)
        SendEvent(packet.code, packet.data);
}

void CPackager::TextBlock(uint32_t code, const uint8_t* b, size_t n, bool numbers, std::vector<Packet>& out)
{
    // Three leading bytes and one closing byte are not text: a block of 10 bytes adds its bytes 3
    // to 8.
    if (n >= 4)
        Append(b + 3, n - 4);
    // Bit 0x01 says that another block follows. A block too short to have the flag byte counts as
    // the last.
    const uint8_t flag = n > 2 ? b[2] : 0;
    if (flag & 0x01)
        return;
    if (m_overflow) {
        Empty();
        return;
    }
    CData packet;
    if (numbers) {
        // Conversion waits for the last block because a number may be split between two. Each
        // number takes four bytes, so "12,-1" gives 8.
        std::vector<uint8_t> values;
        for (size_t p = 0; p < m_buffer.size();) {
            uint8_t v[4];
            PutU32(v, ReadNumber(m_buffer.data(), m_buffer.size(), &p));
            values.insert(values.end(), v, v + 4);
        }
        packet = CData(values.data(), values.size());
    } else {
        packet = CData(m_buffer.data(), m_buffer.size());
    }
    out.push_back({Packaged(code), packet});
    Empty();
}

void CPackager::HeaderLine(const uint8_t* line, size_t n)
{
    if (n == 0)
        return;
    size_t p = 1;
    if (line[0] == 'F') {
        const uint32_t first = ReadNumber(line, n, &p);
        const uint8_t c1 = p < n ? line[p] : 0;
        const uint8_t c2 = p + 1 < n ? line[p + 1] : 0;
        // Steps over both characters and the separator behind them.
        p += 3;
        const uint32_t second = ReadNumber(line, n, &p);
        const uint32_t third = ReadNumber(line, n, &p);
        PutU32(m_imageHeader + 0, first);
        m_imageHeader[4] = c1;
        m_imageHeader[5] = c2;
        PutU32(m_imageHeader + 6, second);
        PutU32(m_imageHeader + 10, third);
    } else if (line[0] == 'S') {
        for (int i = 0; i < 7; ++i)
            PutU32(m_imageHeader + 14 + 4 * i, ReadNumber(line, n, &p));
    }
}

void CPackager::ImageBlock(const uint8_t* b, size_t n, bool binary, std::vector<Packet>& out)
{
    const uint8_t flag = n > 2 ? b[2] : 0;
    // Binary blocks have five leading bytes and no closing one, text blocks three and one.
    const size_t begin = binary ? 5 : 3;
    const size_t end = binary ? n : (n >= 1 ? n - 1 : 0);
    // Bit 0x02 marks a header line, which adds nothing to the image data.
    if (flag & 0x02) {
        if (end > begin)
            HeaderLine(b + begin, end - begin);
    } else if (binary) {
        if (n > begin)
            Append(b + begin, n - begin);
    } else {
        std::vector<uint8_t> bytes;
        // Two hexadecimal digits make one byte, "4A" giving 0x4A. A null in either place ends the
        // data; a character that is no digit counts as 0.
        for (size_t p = 3; p + 1 < n && b[p] != 0 && b[p + 1] != 0; p += 2) {
            const int hi = HexDigit(b[p]), lo = HexDigit(b[p + 1]);
            bytes.push_back(static_cast<uint8_t>(((hi < 0 ? 0 : hi) << 4) | (lo < 0 ? 0 : lo)));
        }
        Append(bytes.data(), bytes.size());
    }
    if (flag & 0x01)
        return;
    if (m_overflow) {
        Empty();
        return;
    }
    PutU32(m_imageHeader + 42, static_cast<uint32_t>(m_buffer.size()));
    out.push_back({PHE_PACKAGE_IMAGE, CData(m_imageHeader, kImageHeaderSize, m_buffer.data(), m_buffer.size())});
    Empty();
}

void CPackager::CheckedBlock(const uint8_t* b, size_t n, std::vector<Packet>& out)
{
    // An empty buffer without an overflow is taken as the start of a packet, so the previous
    // packet's error is forgotten.
    if (m_buffer.empty() && !m_overflow)
        m_checksumError = 0;
    if (n >= 1 && b[0] == 0x5B) {
        // 5B 21 f1 f2, data with escapes, two hexadecimal checksum digits, 00.
        if (n < 7) {
            m_checksumError = 1;
        } else {
            const int hi = HexDigit(b[n - 3]), lo = HexDigit(b[n - 2]);
            // The sum starts from the transmitted checksum and adds the data as sent, both bytes
            // of an escape included, so it must reach 0xFF: "BE" with the data byte 41 does.
            uint8_t sum = static_cast<uint8_t>(hi < 0 ? 0 : (lo < 0 ? hi : (hi << 4) | lo));
            std::vector<uint8_t> decoded;
            for (size_t p = 4; p < n - 3; ++p) {
                sum = static_cast<uint8_t>(sum + b[p]);
                uint8_t c = b[p];
                // A brace changes the byte after it: "{ " is 00, "{!" is 13 and "{{" is a plain
                // brace. The bound keeps a brace at the end from taking a checksum digit.
                if (c == '{' && p + 1 < n - 3) {
                    const uint8_t next = b[++p];
                    sum = static_cast<uint8_t>(sum + next);
                    c = next == ' ' ? 0x00 : next == '!' ? 0x13 : next;
                }
                decoded.push_back(c);
            }
            if (sum != 0xFF)
                m_checksumError = 1;
            Append(decoded.data(), decoded.size());
        }
    } else {
        // 53 21 f1 f2, u16 length, data, u16 checksum.
        if (n < 8) {
            m_checksumError = 1;
        } else {
            // The same rule in 16 bits, low byte first: the data byte 10 needs FFEF, sent as EF
            // FF.
            uint16_t sum = static_cast<uint16_t>(b[n - 2] | (b[n - 1] << 8));
            for (size_t p = 6; p < n - 2; ++p)
                sum = static_cast<uint16_t>(sum + b[p]);
            if (sum != 0xFFFF)
                m_checksumError = 1;
            Append(b + 6, n - 8);
        }
    }
    const uint8_t flag1 = n > 2 ? b[2] : 0;
    uint8_t flag2 = n > 3 ? b[3] : 0;
    // Here the bit for a following block is in the fourth byte, not the third.
    if (flag2 & 0x01)
        return;
    if (m_overflow) {
        Empty();
        return;
    }
    // A packet with a checksum error is still raised, but with bit 0x04 of its second byte
    // cleared.
    if (m_checksumError)
        flag2 = static_cast<uint8_t>(flag2 & ~0x04);
    const uint8_t flags[2] = {flag1, flag2};
    out.push_back({PHE_PACKAGE | 0x0093, CData(flags, 2, m_buffer.data(), m_buffer.size())});
    Empty();
}

void CPackager::SendEvent(uint32_t code, const CData& packet)
{
    {
        // Cached before it is raised, so a listener that queries from its handler finds this
        // packet. The lock ends first because the query takes it.
        CLockGuard<CLock> guard(m_cacheLock);
        m_cache[code + kCacheKey] = packet;
    }
    CM::Event(m_handle, code, packet);
}

uint32_t CPackager::Ioctl(uint32_t code, CData in, CData* out)
{
    const uint32_t plain = PHCode(code);
    if (IsPackagedQuery(plain)) {
        if (out == nullptr || in.GetLength() != 0)
            return PHR_INVALID_PARAMETER;
        CLockGuard<CLock> guard(m_cacheLock);
        auto it = m_cache.find(plain);
        if (it == m_cache.end())
            return PHR_NO_DATA;
        *out = it->second;
        return PHR_SUCCESS;
    }
    if (plain == PH_CONNECTION_SUSPEND) {
        if (in.GetLength() != 4)
            return PHR_NOT_SUPPORTED;
        // Passed down without m_assemblyLock and before emptying, so blocks that arrive during the
        // call are dropped too.
        const uint32_t result = CM::Ioctl(m_handle, code, in, out);
        uint32_t v = 0;
        memcpy(&v, in.GetBuffer(), 4);
        if (v == PH_SUSPEND || v == PH_RESUME) {
            CLockGuard<CLock> guard(m_assemblyLock);
            Empty();
        }
        return result == PHR_NOT_SUPPORTED ? PHR_SUCCESS : result;
    }
    return PHR_NOT_SUPPORTED;
}

} // namespace KZPackager
