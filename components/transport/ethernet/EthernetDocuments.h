// The Ethernet transport's component-UI documents (C exports).
#pragma once

#include <cstdint>

extern "C" {
extern const char EthernetAddConfig_xml[];
extern const uint32_t EthernetAddConfig_xml_len;
extern const char EthernetModConfig_xml[];
extern const uint32_t EthernetModConfig_xml_len;
}
