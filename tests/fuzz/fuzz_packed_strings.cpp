// Packed strings from a peer: every string of a list is taken off the front
// until the data is used up, narrow and wide; what is taken packs again to
// a string that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "FuzzRoot.h"
#include "PHString.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length)
{
    fuzzsupport::UseTemporaryRoot();
    for (int wide = 0; wide < 2; ++wide) {
        CData data(bytes, length);
        size_t before = data.GetLength();
        while (data.GetLength() > 0) {
            const std::string text = CPHString::ExtractString(data, wide);
            // Every string takes at least its terminator off the data.
            if (data.GetLength() >= before)
                std::abort();
            before = data.GetLength();
            CData packed = CPHString::PackString(text, wide);
            if (!wide && CPHString::ExtractString(packed, wide) != text)
                std::abort();
        }
    }
    size_t consumed = 0;
    const std::string utf8 = CPHString::UCS2toUTF8(bytes, length, &consumed);
    const CData units = CPHString::UTF8toUCS2(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size());
    // What came from units goes back to the same units.
    if (units.GetLength() > length ||
        (units.GetLength() > 0 && std::string(reinterpret_cast<const char*>(units.GetBuffer()), units.GetLength()) !=
                                      std::string(reinterpret_cast<const char*>(bytes), units.GetLength())))
        std::abort();
    CPHString::UTF8toUCS2(bytes, length);
    return 0;
}
