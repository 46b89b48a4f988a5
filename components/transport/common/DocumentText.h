// Text helpers for the component-UI documents the transports return.
#pragma once

#include <string>
#include <vector>

namespace TransportFramework {

// The text with the five XML special characters replaced by entities, for
// values placed in attributes or content.
inline std::string XmlEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Replaces the "%s" placeholders of a template, in order, by the values in one
// pass: text that a value brings in is never searched again, so a value that
// itself holds "%s" stays as it is. Placeholders beyond the values stay.
inline std::string Substitute(const std::string& format, const std::vector<std::string>& values)
{
    std::string out;
    size_t next = 0;
    size_t from = 0;
    while (next < values.size()) {
        const size_t at = format.find("%s", from);
        if (at == std::string::npos)
            break;
        out.append(format, from, at - from);
        out += values[next++];
        from = at + 2;
    }
    out.append(format, from, std::string::npos);
    return out;
}

} // namespace TransportFramework
