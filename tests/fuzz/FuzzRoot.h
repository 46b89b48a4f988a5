// Fuzz targets run below a temporary VELTRA_ROOT, so that nothing they do
// (a log record, a saved file) reaches the machine's own paths.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzsupport {

// Creates the root, removed again when the run ends, and sets VELTRA_ROOT;
// the path.
inline std::string UseTemporaryRoot()
{
    static std::string root;
    if (root.empty()) {
        char pattern[] = "/tmp/veltra-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            std::abort();
        root = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        });
        setenv("VELTRA_ROOT", root.c_str(), 1);
    }
    return root;
}

} // namespace fuzzsupport
