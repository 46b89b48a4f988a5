/*
 * Builds byte sequences for the printer and returns each as a CData. Constant sequences are built
 * once, on first call, and kept in function-local statics; those that depend on a length, a bit
 * string, a code list or flags are assembled per call. Indexed variants wrap the index by modulo,
 * so a running counter can be passed without a range check. Nothing is sent or remembered here,
 * except that ReadGSBracketE moves its caller's list position.
 */
#include "Commands.h"

#include <string>
#include <vector>

namespace KZDeviceId {

namespace {

CData Of(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    // The size is passed explicitly because the sequences contain zero bytes, at which a C-string
    // conversion would stop.
    return CData(s.data(), s.size());
}

CData Of(const std::string& s) { return CData(s.data(), s.size()); }

std::string S(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s += static_cast<char>(b);
    return s;
}

} // namespace

CData CCmd::Init()
{
    static const CData d = Of({0, 0, 0, 0, 0, 0, 0, 0, 0x18, 0x10, 0x05, 0x03, 0x10, 0x14, 0x08, 0x01, 0x03, 0x14,
                               0x01, 0x06, 0x02, 0x08});
    return d;
}

CData CCmd::BootModeCheck()
{
    static const CData d = Of({0x1D, 0x49, 0x01});
    return d;
}

CData CCmd::OfflineCheck()
{
    static const CData d = Of({0x10, 0x04, 0x01, 0x10, 0x14, 0x07, 0x01});
    return d;
}

CData CCmd::RealTimeASB()
{
    static const CData d = Of({0x10, 0x14, 0x14, 0x00, 0x00, 0x01, 0x08});
    return d;
}

CData CCmd::GSrWait()
{
    static const CData d = Of({0x1D, 0x72, 0x31});
    return d;
}

CData CCmd::GSHWaitHeader()
{
    // The length 06 00 counts the bytes after it, but only two (30 30) are here; the caller must
    // append the other four to complete the command.
    static const CData d = Of({0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30});
    return d;
}

CData CCmd::EnterMemorySwitchMode()
{
    static const CData d = Of({0x1D, 0x28, 0x45, 0x03, 0x00, 0x01, 0x49, 0x4E});
    return d;
}

CData CCmd::LeaveMemorySwitchMode()
{
    static const CData d = Of({0x1D, 0x28, 0x45, 0x04, 0x00, 0x02, 0x4F, 0x55, 0x54});
    return d;
}

CData CCmd::RealTimeInfo(uint32_t i)
{
    static const std::vector<CData> d = [] {
        std::vector<CData> v;
        // The loop value becomes the last byte, so index 0 ends in 00, index 6 in 06, and index 7
        // wraps to 00.
        for (int k = 0; k < 7; ++k)
            v.push_back(Of({0x10, 0x14, 0x12, 0x00, k}));
        return v;
    }();
    return d[i % 7];
}

CData CCmd::DLE_EOT(uint32_t j)
{
    static const std::vector<CData> d = {
        Of({0x10, 0x04, 0x01}),       Of({0x10, 0x04, 0x02}),       Of({0x10, 0x04, 0x03}),
        Of({0x10, 0x04, 0x04}),       Of({0x10, 0x04, 0x05}),       Of({0x10, 0x04, 0x06}),
        Of({0x10, 0x04, 0x00, 0x01}), Of({0x10, 0x04, 0x00, 0x02}), Of({0x10, 0x04, 0x07, 0x01}),
        Of({0x10, 0x04, 0x07, 0x02}), Of({0x10, 0x04, 0x08, 0x01}), Of({0x10, 0x04, 0x08, 0x02}),
        Of({0x10, 0x04, 0x08, 0x03}),
    };
    return d[j % 13];
}

CData CCmd::DLE_DC4_7(uint32_t i)
{
    static const std::vector<CData> d = [] {
        std::vector<CData> v;
        for (int k = 1; k <= 5; ++k)
            v.push_back(Of({0x10, 0x14, 0x07, k}));
        return v;
    }();
    return d[i % 5];
}

CData CCmd::IdentifySingle(uint32_t i)
{
    static const CData type = Of({0x1D, 0x49, 0x02});
    static const CData firmware = Of({0x1D, 0x49, 0x03});
    return i % 2 == 0 ? type : firmware;
}

CData CCmd::Identify(uint32_t i)
{
    static const std::vector<CData> d = [] {
        std::vector<CData> v;
        v.push_back(Of({0x1B, 0x3D, 0x01, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x01, 0x10, 0x14, 0x12, 0x00, 0x03}));
        std::string texts;
        // Each query is followed by 1D 49 01, the same bytes as BootModeCheck.
        for (int q : {0x41, 0x42, 0x44, 0x45, 0x6F, 0x70, 0x71})
            texts += S({0x1D, 0x49, q, 0x1D, 0x49, 0x01});
        v.push_back(Of(texts));
        std::string pairs;
        for (int k = 0; k < 3; ++k)
            pairs += S({0x1D, 0x49, 0x02 + k, 0x1D, 0x49, 0x20 + k, 0x1D, 0x49, 0x43});
        v.push_back(Of(pairs));
        return v;
    }();
    return d[i % 3];
}

CData CCmd::NulCharacters(uint32_t n)
{
    // Clamping before the allocation bounds the result at kMaxNul + 3 bytes.
    if (n > kMaxNul)
        n = kMaxNul;
    std::string s(n, '\0');
    s += S({0x1B, 0x64, 0x00});
    return Of(s);
}

CData CCmd::WriteMemorySwitch(uint32_t n, const char* bits)
{
    // Exactly eight characters are needed because the fixed length 0A 00 below counts 03, the
    // number and those eight: 1 + 1 + 8 = 10.
    if (bits == nullptr || std::string(bits).size() != 8)
        return CData();
    // The number wraps into 1 to 8: n = 7 sends 8, n = 8 sends 1.
    return Of(S({0x1D, 0x28, 0x45, 0x0A, 0x00, 0x03, static_cast<int>(n % 8 + 1)}) + bits);
}

uint32_t CCmd::SpiltCount(const uint16_t* list, uint32_t max)
{
    if (list == nullptr || max == 0)
        return 0;
    uint32_t n = 0;
    while (list[n] != 0)
        ++n;
    if (n == 0)
        return 0;
    // Both divisions round up, which evens out the groups: 9 codes with max 8 make 2 groups, so 5
    // now and, on the next call, 4, instead of 8 and 1.
    const uint32_t groups = (n + max - 1) / max;
    return (n + groups - 1) / groups;
}

CData CCmd::ReadGSBracketE(const uint16_t** position)
{
    // At the terminator the result is empty and the position stays put, so a caller can loop until
    // it gets empty data.
    if (position == nullptr || *position == nullptr || **position == 0)
        return CData();
    const uint16_t* p = *position;
    // A group that starts with a code whose low byte is 0x32 holds that code alone.
    const uint32_t count = (p[0] & 0xFF) == 0x32 ? 1 : SpiltCount(p, 8);
    std::string s;
    // Codes go out low byte first: 0x0105 is sent as 05 01.
    for (uint32_t i = 0; i < count && p[i] != 0; ++i)
        s += S({0x1D, 0x28, 0x45, 0x02, 0x00, p[i] & 0xFF, p[i] >> 8, 0x1D, 0x49, 0x01});
    uint32_t used = 0;
    while (used < count && p[used] != 0)
        ++used;
    *position = p + used;
    return Of(s);
}

CData CCmd::EnableStatus(uint32_t flags)
{
    // This bit overrides all others. Without it the result is never empty: flags 0 still gives the
    // three bytes below, and flags 0x3 gives 3 + 3 + 7 = 13.
    if (flags & 0x100)
        return CData();
    std::string s = S({0x1D, 0x61, 0x6F});
    if (flags & 0x1)
        s += S({0x1D, 0x6A, 0x03});
    if (flags & 0x2)
        s += S({0x1C, 0x28, 0x65, 0x02, 0x00, 0x33, 0x07});
    if (flags & 0x8)
        s += S({0x1D, 0x28, 0x48, 0x03, 0x00, 0x31, 0x30, 0x32});
    if (flags & 0x10000)
        s += S({0x1C, 0x28, 0x7A, 0x03, 0x00, 0x04, 0x31, 0x01});
    if (flags & 0x20000)
        s += S({0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x02, 0x1D, 0x28, 0x58, 0x03, 0x00, 0x70, 0x30, 0x30});
    return Of(s);
}

} // namespace KZDeviceId
