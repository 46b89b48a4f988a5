// The command-language length engine on a 1 MiB stream of the commands of a
// receipt with a raster image, in MiB/s, beside a plain memchr scan of the
// same bytes for the command introducer (ESC).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "CmdParser.h"

using KZCommandParser::CCmdParser;

namespace {

std::string Stream()
{
    std::string receipt = "\x1b@\x1b!\x08STORE 0042\r\n\x1b!\x00TOTAL   12.50\r\n";
    receipt += std::string("\x1d\x76\x30\x00\x10\x00\x08\x00", 8) + std::string(128, '\x55');
    receipt += std::string("\x1d\x6b\x04", 3) + "0123456789" + std::string(1, '\0');
    receipt += std::string("\x1d\x56\x41\x03\x17", 5);
    std::string s;
    while (s.size() < (1u << 20))
        s += receipt;
    return s;
}

const std::string& Data()
{
    static const std::string s = Stream();
    return s;
}

void BM_MemchrScan(benchmark::State& state)
{
    const std::string& s = Data();
    for (auto _ : state) {
        size_t found = 0;
        for (const char* p = s.data(); (p = static_cast<const char*>(memchr(p, 0x1B, s.data() + s.size() - p)));
             ++p)
            ++found;
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.size());
}

// The page split with flagged-command tracking, the stream arriving in
// writes of 4 KiB as an application sends it.
void BM_AddCommands(benchmark::State& state)
{
    const std::string& s = Data();
    for (auto _ : state) {
        CData page;
        size_t pages = 0;
        for (size_t at = 0; at < s.size(); at += 4096) {
            CData added(s.data() + at, std::min<size_t>(4096, s.size() - at));
            uint32_t flaggedEnd = 0;
            while (CCmdParser::AddCommands(&page, &added, &flaggedEnd) == 1) {
                page = CData();
                ++pages;
            }
        }
        benchmark::DoNotOptimize(pages);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * s.size());
}

void BM_FindLongestCommand(benchmark::State& state)
{
    const std::string& s = Data();
    // Without separators: the whole stream is measured.
    std::string joined = s;
    for (char& c : joined)
        if (c == 0x17)
            c = 'x';
    const CData stream(joined.data(), joined.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(CCmdParser::FindLongestCommand(stream));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * joined.size());
}

} // namespace

BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AddCommands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindLongestCommand)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
