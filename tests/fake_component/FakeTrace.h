// Reads the call records the fake components write (see FakeComponent.h).
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Wait.h"

// Queries a growing text file by substring: every query goes through a fresh read of the whole
// file, so nothing is cached and lines written by other processes show up on the next call.
class CFakeTrace {
public:
    explicit CFakeTrace(std::string path) : m_path(std::move(path)) {}

    const std::string& Path() const { return m_path; }

    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        // A file that does not exist yet fails to open and yields no lines, not an error.
        std::ifstream in(m_path);
        std::string line;
        while (std::getline(in, line))
            lines.push_back(line);
        return lines;
    }

    // Lines that contain text.
    std::vector<std::string> Matching(const std::string& text) const
    {
        std::vector<std::string> out;
        for (const std::string& line : Lines())
            if (line.find(text) != std::string::npos)
                out.push_back(line);
        return out;
    }

    size_t Count(const std::string& text) const { return Matching(text).size(); }

    // Waits (bounded) until at least count lines contain text.
    bool WaitFor(const std::string& text, size_t count = 1, int timeoutMs = 5000) const
    {
        // Lines already present count too, so an old match satisfies the wait at once unless Clear
        // ran before.
        return testsupport::Eventually([&] { return Count(text) >= count; }, timeoutMs, 10);
    }

    void Clear() const { std::ofstream(m_path, std::ios::trunc); }

private:
    std::string m_path;
};
