// Byte strings for the tests: written as hexadecimal with optional quoted
// text ("1D 49 'C'"), shown as hexadecimal in failure messages.
#pragma once

#include <cctype>
#include <string>

namespace testbytes {

// "10 04 01 'AB' 00" -> the bytes 10 04 01 41 42 00.
inline std::string H(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '\'') {
            const size_t end = text.find('\'', i + 1);
            out += text.substr(i + 1, end - i - 1);
            i = end + 1;
        } else if (std::isxdigit(static_cast<unsigned char>(c))) {
            out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
            i += 2;
        } else {
            ++i;
        }
    }
    return out;
}

inline std::string Show(const std::string& bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 0x0F];
    }
    return out;
}

} // namespace testbytes
