// Arbitrary outgoing command streams into the command-language length
// engine: every walker over the input whole and cut in two. Nothing may
// crash or loop, and no measured length may wrap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "CmdParser.h"

using KZCommandParser::CCmdParser;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const CData whole(data, size);
    const size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    const CData first(data, cut), second(data + cut, size - cut);

    CCmdParser::FindLongestCommand(whole);
    for (uint32_t c = 0; c <= size; c += 1 + static_cast<uint32_t>(size / 16))
        CCmdParser::BytesToComplete(whole, c);
    int wait = 1;
    const CData stop = CCmdParser::CheckCommands(first, second, &wait);
    if (stop.GetLength() > second.GetLength())
        abort();

    CData page = first, added = second;
    uint32_t flaggedEnd = 0;
    size_t pages = 0;
    while (CCmdParser::AddCommands(&page, &added, &flaggedEnd) == 1) {
        page = CData();
        if (++pages > size + 1)
            abort();  // every page takes at least one separator
    }
    if (page.GetLength() > size)
        abort();
    return 0;
}
