// The response classifier on a stream of mixed replies, in MiB/s, beside a
// plain memcpy of the same bytes: the table walk and payload derivation
// alone, and the whole layer (ring, classifier thread, events up).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "LayerHarness.h"
#include "ResponseParser.h"
#include "ResponseTypes.h"

using namespace layertest;
using namespace KZResponseParser;

namespace {

// About 1 MiB of the replies a printer sends most: statuses, real-time
// bytes, numbers, texts and image blocks.
std::string MixedReplies()
{
    const std::string z(1, '\0');
    const std::string image(200, 'A');
    const std::vector<std::string> replies = {
        std::string("\x14\x00\x00\x00", 4),
        "\x12",
        "\x37\x2B" "300" + z,
        "\x37\x3B" "1\x1f" "23\x1f" "456" + z,
        "\x5F" "KZ-W4100II" + z,
        "\x37\x45" "30" + z,
        "\x37\x74\x41" + image + z,
        std::string("\x53\x20\x40\xC8\x00", 5) + image,
        "\x37\x22" "!   " + z,
    };
    std::string stream;
    while (stream.size() < (1u << 20))
        for (const auto& r : replies)
            stream += r;
    return stream;
}

const std::string& Stream()
{
    static const std::string s = MixedReplies();
    return s;
}

void BM_Memcpy(benchmark::State& state)
{
    const std::string& in = Stream();
    std::vector<char> out(in.size());
    for (auto _ : state) {
        memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}

// Table walk, response length and payload for every reply of the stream.
void BM_ClassifyTable(benchmark::State& state)
{
    const std::string& in = Stream();
    const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
    size_t responses = 0;
    for (auto _ : state) {
        for (size_t at = 0; at < in.size();) {
            const _RESPONSE_TYPE* row = nullptr;
            const size_t avail = in.size() - at < 4 ? in.size() - at : 4;
            if (FindResponseType(bytes + at, avail, false, &row) != Match::Found)
                break;
            size_t length;
            if (row->length == 0) {
                const void* end = memchr(bytes + at, 0, in.size() - at);
                length = end ? static_cast<const uint8_t*>(end) - (bytes + at) + 1 : in.size() - at;
            } else {
                length = row->length;
                if (row->lengthWidth == 2)
                    length += bytes[at + row->lengthOffset] | (bytes[at + row->lengthOffset + 1] << 8);
            }
            const CData raw(bytes + at, length);
            benchmark::DoNotOptimize(DerivePayload(raw, *row));
            at += length;
            ++responses;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
    state.counters["responses"] = benchmark::Counter(static_cast<double>(responses), benchmark::Counter::kIsRate);
}

// The layer on a port: the stream in 4 KiB data events, until the events of
// its last reply reached the top.
void BM_ParserLayer(benchmark::State& state)
{
    const std::string& in = Stream();
    const std::string marker = std::string("\x37\x2B", 2) + "777" + std::string(1, '\0');
    LayerStack stack({EntriesOf<CParser>()});
    if (stack.Open() != PHR_SUCCESS) {
        state.SkipWithError("open failed");
        return;
    }
    for (auto _ : state) {
        EventSink::Instance().Clear();
        for (size_t at = 0; at < in.size(); at += 4096)
            stack.Deliver(in.substr(at, 4096));
        stack.Deliver(marker);
        if (!EventSink::Instance().WaitLast(PHE_DATA_ANY, marker, 10000)) {
            state.SkipWithError("the last reply did not arrive");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
    stack.Close();
}

} // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ClassifyTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParserLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
