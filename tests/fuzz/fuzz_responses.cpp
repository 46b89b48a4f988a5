// Arbitrary device bytes into the response parser and the packager stacked
// as in a printer port, and every input also as each kind of block the
// packager joins. Nothing may crash, and what is held stays bounded.
#include <cstddef>
#include <cstdint>
#include <thread>

#include "LayerHarness.h"
#include "Packager.h"
#include "ResponseParser.h"
#include "ResponseTypes.h"

using namespace layertest;

namespace {

struct Setup {
    Setup()
    {
        // Short time-outs: each input is done in a few milliseconds.
        KZResponseParser::CParser::s_timeouts = {2, 1, 1, 1, 2};
    }
};

void Blocks(const uint8_t* data, size_t size)
{
    static const uint32_t kinds[] = {0x00050044, 0x00050053, 0x00050049, 0x0005004A, 0x0005004B, 0x00050093};
    LayerStack stack({EntriesOf<KZPackager::CPackager>()}, reinterpret_cast<void*>(2));
    if (stack.Open() != PHR_SUCCESS)
        return;
    // The input cut into blocks at its 0x00 bytes, each given as every kind.
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i == size || data[i] == 0) {
            const CData block(data + start, i - start + (i < size ? 1 : 0));
            for (uint32_t kind : kinds)
                stack.RaiseFromBelow(kind, block);
            start = i + 1;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    EventSink::Instance().Clear();

    // The table and the payloads, directly.
    for (size_t at = 0; at < size; ++at) {
        const KZResponseParser::_RESPONSE_TYPE* row = nullptr;
        const size_t n = size - at < 4 ? size - at : 4;
        if (KZResponseParser::FindResponseType(data + at, n, false, &row) == KZResponseParser::Match::Found)
            KZResponseParser::DerivePayload(CData(data + at, size - at), *row);
    }
    Blocks(data, size);

    // The layers on a port, the input arriving in two pieces.
    LayerStack stack({EntriesOf<KZPackager::CPackager>(), EntriesOf<KZResponseParser::CParser>()},
                     reinterpret_cast<void*>(1));
    if (stack.Open() != PHR_SUCCESS)
        return 0;
    stack.Ioctl(PH_DATA_ACK_MODE, Word(size % 2 ? 1 : 2), nullptr);
    const size_t cut = size / 3;
    stack.Deliver(std::string(reinterpret_cast<const char*>(data), cut));
    stack.Deliver(std::string(reinterpret_cast<const char*>(data) + cut, size - cut));
    // A few time-outs' worth for the parser; closing ends it wherever it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    stack.Close();
    EventSink::Instance().Clear();
    return 0;
}
