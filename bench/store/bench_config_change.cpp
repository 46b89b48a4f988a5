// A PH_CONFIG_SET of n properties through the daemon, and what another
// client's PH_CONFIG_GET_PROPERTIES of another port waits meanwhile, beside
// the same read with no change under way. Counters: the change's time, and
// the median and the longest read, in milliseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "PHCodes.h"
#include "RawClient.h"

namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The document opens with the port it applies to, then lists n numeric properties that share one
// value. With n = 2 and value = 3 it carries Setting0 and Setting1, both 3, after
// ConfigurationPath and PortType.
std::string Change(size_t n, unsigned value)
{
    std::string text = "<xmlroot>" + StringProperty("ConfigurationPath", "KZ/WQTPRT001") +
                       StringProperty("PortType", "NET");
    for (size_t i = 0; i < n; ++i)
        text += NumberProperty("Setting" + std::to_string(i), value);
    return text + "</xmlroot>";
}

struct Reads {
    std::vector<double> ms;
    // Sorts the samples in place, so their time order is lost. For an even count it takes the
    // upper of the two middle values: 200 reads give index 100, the 101st smallest. No samples
    // give 0.
    double Median()
    {
        if (ms.empty())
            return 0;
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    }
    double Longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Reads the properties of KZ/WQTPRT002 through the configuration port KZ,
// one after the other until stop.
void ReadLoop(CRawClient& reader, const std::atomic<bool>& stop, Reads* reads, std::atomic<bool>* failed)
{
    const Bytes path = Packed("WQTPRT002");
    // The test comes last, so one read is made and recorded even when stop is already set; the
    // idle phase relies on this.
    do {
        const auto start = Clock::now();
        Bytes output;
        // A failed read only raises the flag: its time is still recorded and the loop goes on.
        if (reader.Ioctl(PH_CONFIG_GET_PROPERTIES, path, &output) != PHR_SUCCESS)
            failed->store(true);
        reads->ms.push_back(Milliseconds(Clock::now() - start));
    } while (!stop.load());
}

void BM_ConfigSet(benchmark::State& state)
{
    const size_t n = size_t(state.range(0));
    CDaemonHarness harness;
    harness.SetEnv("VELTRA_FAKE_TRACE", "");
    harness.WriteConfiguration(FakeConfiguration());
    FakePropertiesOptions options;
    options.tcpEnabled = "Disable";
    harness.WriteProperties(FakeProperties(options));
    if (!harness.Start()) {
        state.SkipWithError("veltrad did not start");
        return;
    }
    auto writer = CRawClient::ConnectLocal(harness.SocketPath());
    auto reader = CRawClient::ConnectLocal(harness.SocketPath());
    // Writer and reader are separate connections, so a read can be sent while the writer's request
    // is still unanswered. Only the writer takes a lock.
    if (!writer || !reader || writer->Open("") != PHR_SUCCESS || writer->Lock() != PHR_SUCCESS ||
        reader->Open("KZ") != PHR_SUCCESS) {
        state.SkipWithError("no configuration port");
        return;
    }

    Reads idle;
    std::atomic<bool> failed{false};
    {
        // With stop set from the start, each call makes exactly one read, which gives 200 idle
        // samples on this thread.
        std::atomic<bool> stop{true};
        for (int i = 0; i < 200; ++i)
            ReadLoop(*reader, stop, &idle, &failed);
    }

    Reads during;
    double changeMs = 0;
    unsigned value = 0;
    for (auto _ : state) {
        // A new value each round makes the request differ from what the previous round sent. It is
        // built before the clock starts, so building it does not count in change_ms, though it
        // does count in the benchmark's own iteration time.
        const Bytes request = Packed(Change(n, ++value));
        std::atomic<bool> stop{false};
        std::thread readThread([&] { ReadLoop(*reader, stop, &during, &failed); });
        const auto start = Clock::now();
        const uint64_t tag = writer->NextTag();
        RawReply reply;
        // Sent by hand under its own tag, with up to 120000 ms allowed for the reply, as the
        // largest run carries 100000 properties.
        const bool answered = writer->Send(6, tag, Concat({Word(PH_CONFIG_SET), request})) &&
                              writer->WaitReply(tag, &reply, 120000);
        changeMs += Milliseconds(Clock::now() - start);
        // The reader finishes the read it is in and then ends. The join must come before the next
        // round starts another thread, since during has no lock of its own and is read here after
        // the loop.
        stop.store(true);
        readThread.join();
        if (!answered || reply.result != PHR_SUCCESS)
            failed.store(true);
    }
    // Failures from either thread end up in this one flag and are reported once, after the loop.
    if (failed.load())
        state.SkipWithError("a request failed");
    state.counters["change_ms"] = changeMs / double(state.iterations());
    state.counters["read_idle_median_ms"] = idle.Median();
    state.counters["read_during_median_ms"] = during.Median();
    state.counters["read_during_longest_ms"] = during.Longest();
    harness.Stop();
}
// The fixed three iterations keep the run short and make change_ms the mean of three changes.
BENCHMARK(BM_ConfigSet)->Arg(1000)->Arg(10000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
