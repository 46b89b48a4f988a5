// Runs a fuzz target when libFuzzer is not linked: first every file of the
// folders named after the count (the seeds, among them the inputs that once
// made a target fail), then a fixed pseudo-random sequence of inputs (the
// same in every run), so the target keeps building and any crash it finds is
// reproducible.
//
//     <target> [count] [folder...]
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    int files = 0;
    for (int i = 2; i < argc; ++i) {
        std::vector<std::filesystem::path> paths;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
            paths.push_back(entry.path());
        std::sort(paths.begin(), paths.end());
        for (const auto& path : paths) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::printf("%s\n", path.c_str());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++files;
        }
    }
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    std::vector<uint8_t> input;
    for (int i = 0; i < runs; ++i) {
        input.resize(next() % 512);
        for (uint8_t& b : input) {
            // Mostly bytes that start or end responses, so that the inputs
            // reach past the first checks.
            const uint64_t r = next();
            static const uint8_t common[] = {0x00, 0x37, 0x53, 0x5B, 0x21, 0x20, 0xE0, 0xFF, 0x31, 0x81,
                                             0x40, 0x41, 0x7B, 0x10, 0x12, 0x1F, '1', '9', ',', '-'};
            b = (r & 1) ? common[(r >> 8) % sizeof(common)] : static_cast<uint8_t>(r >> 16);
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("%d files and %d generated inputs run\n", files, runs);
    return 0;
}
