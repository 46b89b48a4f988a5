// What a settings document of n properties costs the property store: parsing
// it alone with the XML library (the comparator), judging it as the
// configuration port does before it takes a lock, and applying it, each
// property replacing a stored one of its id, to a store in memory and to a
// store that saves its file.
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include "PropertyHandler.h"
#include "TempDir.h"

namespace {

std::string Document(size_t n, unsigned value)
{
    std::string text = "<xmlroot><property id=\"ConfigurationPath\" type=\"string\" value=\"KZ/WQTPRT001\"/>";
    for (size_t i = 0; i < n; ++i)
        text += "<property id=\"Setting" + std::to_string(i) + "\" type=\"number\" value=\"" + std::to_string(value) +
                "\"/>";
    return text + "</xmlroot>";
}

void Report(benchmark::State& state, size_t bytes)
{
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_ParseAlone(benchmark::State& state)
{
    const std::string document = Document(size_t(state.range(0)), 2);
    for (auto _ : state) {
        pugi::xml_document parsed;
        benchmark::DoNotOptimize(parsed.load_buffer(document.data(), document.size()));
    }
    Report(state, document.size());
}

void BM_CheckDocument(benchmark::State& state)
{
    const std::string document = Document(size_t(state.range(0)), 2);
    for (auto _ : state)
        benchmark::DoNotOptimize(CPropertyHandler::CheckDocument(document));
    Report(state, document.size());
}

// A store whose port holds the n properties the change replaces.
void Apply(benchmark::State& state, const char* file)
{
    const size_t n = size_t(state.range(0));
    const std::string stored = Document(n, 1);
    const std::string change = Document(n, 2);
    for (auto _ : state) {
        state.PauseTiming();
        std::unique_ptr<CPropertyHandler> store(file ? new CPropertyHandler(file) : new CPropertyHandler());
        if (!store->Set("/KZ/WQTPRT001/PortType", "USB") || !store->SetProperties(stored))
            state.SkipWithError("the store refused the document");
        state.ResumeTiming();
        if (!store->SetProperties(change))
            state.SkipWithError("the store refused the change");
        state.PauseTiming();
        store.reset();
        if (file)
            std::remove(file);
        state.ResumeTiming();
    }
    Report(state, change.size());
}

void BM_ApplyInMemory(benchmark::State& state)
{
    Apply(state, nullptr);
}

void BM_ApplyAndSave(benchmark::State& state)
{
    const testsupport::CTempDir root("veltra-bench-", testsupport::TempBase());
    setenv("VELTRA_ROOT", root.Path().c_str(), 1);
    const std::string file = root.Path() + "/bench.properties";
    Apply(state, file.c_str());
}

#define SIZES Arg(1000)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_ParseAlone)->SIZES;
BENCHMARK(BM_CheckDocument)->SIZES;
BENCHMARK(BM_ApplyInMemory)->SIZES;
BENCHMARK(BM_ApplyAndSave)->SIZES->UseRealTime();

} // namespace

BENCHMARK_MAIN();
