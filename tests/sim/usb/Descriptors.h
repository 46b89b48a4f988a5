// Descriptors of an emulated device, built from its configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "UsbSim.h"

namespace sim::usb {

// String descriptor indexes used in the device descriptor.
enum : uint8_t { kManufacturerString = 1, kProductString = 2, kSerialString = 3 };

// The device descriptor followed by every configuration descriptor (what
// sysfs shows in "descriptors"), or rawDescriptors when the test gave them.
std::vector<uint8_t> BuildDescriptors(const DeviceConfig& config);
// The descriptor bytes of one configuration (index from 0), or empty.
std::vector<uint8_t> ConfigurationDescriptor(const std::vector<uint8_t>& descriptors, unsigned index);
// String descriptor index (0: the language list), or empty when the device
// has no such string.
std::vector<uint8_t> StringDescriptor(const DeviceConfig& config, uint8_t index);
// The GET_DEVICE_ID answer (length bytes first), or empty.
std::vector<uint8_t> DeviceIdReply(const DeviceConfig& config);
// The root hub's descriptors.
std::vector<uint8_t> RootHubDescriptors();

}  // namespace sim::usb
