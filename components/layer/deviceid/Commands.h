// The byte sequences the identification layer sends to the printer: status
// requests, identification queries, completion markers, setting reads and
// writes, the start-up clear and NUL padding.
#pragma once

#include <cstdint>
#include <string>

#include "Data.h"

namespace KZDeviceId {

class CCmd {
public:
    static CData Init();
    static CData BootModeCheck();
    static CData OfflineCheck();
    static CData RealTimeASB();
    static CData GSrWait();
    static CData GSHWaitHeader();
    static CData EnterMemorySwitchMode();
    static CData LeaveMemorySwitchMode();

    static CData RealTimeInfo(uint32_t i);   // 7 variants
    static CData DLE_EOT(uint32_t j);        // 13 variants
    static CData DLE_DC4_7(uint32_t i);      // 5 variants
    static CData IdentifySingle(uint32_t i); // 2 variants
    static CData Identify(uint32_t i);       // 3 variants

    // n zero bytes, then ESC d 0. n is at most kMaxNul.
    static CData NulCharacters(uint32_t n);
    static constexpr uint32_t kMaxNul = 64 * 1024;
    // GS ( E 0A 00 03 (n + 1) and the 8 characters of bits; empty unless
    // bits holds exactly 8 characters.
    static CData WriteMemorySwitch(uint32_t n, const char* bits);
    // The setting reads of one group from a zero-terminated code list;
    // *position advances past the codes used.
    static CData ReadGSBracketE(const uint16_t** position);
    static uint32_t SpiltCount(const uint16_t* list, uint32_t max);
    static CData EnableStatus(uint32_t flags);
};

} // namespace KZDeviceId
