/*
 * Splits port names into class, port and depth. Parse cuts the key off first, so a slash inside
 * the key cannot affect the name, while FromPath leaves the splitting to the property store's own
 * Split.
 */
#include "PortName.h"

#include <list>

#include "PropertyHandler.h"

CPortName CPortName::Parse(const std::string& text)
{
    CPortName name;
    std::string rest = text;
    const size_t question = rest.find('?');
    if (question != std::string::npos) {
        name.m_key = rest.substr(question + 1);
        const size_t equals = name.m_key.find('=');
        // "?k=a=b" leaves the key "a=b", and "?a" leaves "a".
        if (equals != std::string::npos)
            name.m_key.erase(0, equals + 1);
        rest.resize(question);
    }
    name.m_name = Trim(rest);
    // A name such as "/?a" returns here with depth 0 but keeps its key.
    if (name.m_name.empty())
        return name;
    const size_t slash = name.m_name.find('/');
    name.m_class = name.m_name.substr(0, slash);
    name.m_depth = 1;
    if (slash != std::string::npos) {
        name.m_port = name.m_name.substr(slash + 1);
        name.m_depth = 2;
    }
    return name;
}

CPortName CPortName::FromPath(const std::string& path)
{
    CPortName name;
    const std::list<std::string> parts = CPropertyHandler::Split(path);
    for (const std::string& part : parts) {
        if (name.m_depth == 0)
            name.m_class = part;
        else if (name.m_depth == 1)
            name.m_port = part;
        // Parts beyond the second extend only the name and depth: "KZ/P/X" has port "P" and depth
        // 3.
        name.m_name += (name.m_depth == 0 ? "" : "/") + part;
        ++name.m_depth;
    }
    return name;
}

std::string CPortName::Trim(const std::string& text)
{
    const size_t first = text.find_first_not_of('/');
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of('/');
    return text.substr(first, last - first + 1);
}
