// Keeps the properties of a printer and a display configured on one line in
// step: whichever side is opened or configured carries its values over to the
// other, and the first side supplies values the other lacks.
#pragma once

#include <cstdint>
#include <string>

#include "DeviceType.h"
#include "PropertyCallbacks.h"

namespace TransportFramework {

using namespace ComponentFramework;

// key starts with '/', e.g. "/BaudRate". Property writes are attempted and
// their failures ignored.
inline uint32_t MatchProperty(const std::string& port, uint32_t type, const char* key, uint32_t defaultValue)
{
    const std::string own = std::string(OwnClass(type)) + "/" + port + key;
    const std::string partner = std::string(PartnerClass(type)) + "/" + port + key;
    uint32_t value = 0;
    if (GetNumber(own, &value)) {
        uint32_t other = 0;
        if (GetNumber(partner, &other) && other != value)
            SetNumber(partner, value);
        return value;
    }
    if (!GetNumber(partner, &value))
        value = defaultValue;
    SetNumber(own, value);
    return value;
}

// An empty own value counts as missing; nothing is written when neither side
// has a value.
inline std::string MatchStringProperty(const std::string& port, uint32_t type, const char* key)
{
    const std::string own = std::string(OwnClass(type)) + "/" + port + key;
    const std::string partner = std::string(PartnerClass(type)) + "/" + port + key;
    std::string value;
    if (GetString(own, &value) && !value.empty()) {
        std::string other;
        if (GetString(partner, &other) && other != value)
            SetString(partner, value);
        return value;
    }
    value.clear();
    if (!GetString(partner, &value))
        return std::string();
    SetString(own, value);
    return value;
}

// Sets the own value and carries it over to the partner's.
inline void SetMatchedString(const std::string& port, uint32_t type, const char* key, const std::string& value)
{
    SetString(std::string(OwnClass(type)) + "/" + port + key, value);
    MatchStringProperty(port, type, key);
}

} // namespace TransportFramework
