// Packed strings in ioctl and event payloads: 8-bit (UTF-8) strings ended by
// a zero byte, or UCS-2 little-endian strings ended by a zero unit when bit
// 0x08000000 of the code is set; lists end with an empty string.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "Data.h"

class CPHString {
public:
    static CData PackString(const std::string& text, int wide);
    static CData PackString(const std::string& text, uint32_t code);
    static CData PackList(const std::list<std::string>& strings, int wide);

    // Removes the first packed string from the front of data and returns it
    // as UTF-8.
    static std::string ExtractString(CData& data, int wide);
    static std::string ExtractString(CData& data, uint32_t code);

    // UTF-8 to UCS-2 little-endian units (no terminator added), and back.
    static CData UTF8toUCS2(const unsigned char* text, size_t length);
    static std::string UCS2toUTF8(const unsigned char* units, size_t length, size_t* consumed);
};
