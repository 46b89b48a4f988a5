// Port names: CLASS/PORT, slash-separated, empty parts ignored.
#pragma once

#include <string>
#include <vector>

namespace TransportFramework {

// The non-empty parts of a slash-separated name.
inline std::vector<std::string> SplitName(const std::string& name)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : name) {
        if (c == '/') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

} // namespace TransportFramework
