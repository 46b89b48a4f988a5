/*
 * Turns a DeviceConfig into the bytes a USB host reads: device, configuration and string
 * descriptors, and the printer's device id answer. BuildDescriptors lays the device descriptor and
 * the configurations end to end, and ConfigurationDescriptor finds one of them again by walking
 * the total lengths stored in that block. The other two printer presets start from VendorPrinter
 * and change only what differs. No state is kept between calls.
 */
#include "Descriptors.h"

#include <algorithm>
#include <cstdio>

namespace sim::usb {

namespace {

// Low byte first, the order USB uses: 0x0200 is written as 00 02.
void Put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(static_cast<uint8_t>(x & 0xFF));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Only the first interface carries the endpoints and the alternate settings, each setting
// repeating the same endpoints. Further interfaces get class 0xFF, one setting and no endpoints.
std::vector<uint8_t> Configuration(const DeviceConfig& c, uint8_t value)
{
    // The total length in bytes 2 and 3 stays 0 until the rest is built.
    std::vector<uint8_t> v = {9, 2, 0, 0, c.interfaces, value, 0, 0xC0, 50};
    for (uint8_t i = 0; i < c.interfaces; ++i) {
        const uint8_t number = static_cast<uint8_t>(c.interfaceNumber + i);
        for (uint8_t alt = 0; alt < (i == 0 ? c.altSettings : 1); ++alt) {
            const bool withEndpoints = i == 0;
            const uint8_t endpoints = withEndpoints ? static_cast<uint8_t>(c.endpoints.size()) : 0;
            const std::vector<uint8_t> interface = {
                9, 4, number, alt, endpoints,
                withEndpoints ? c.interfaceClass : uint8_t{0xFF},
                withEndpoints ? c.interfaceSubClass : uint8_t{0},
                withEndpoints ? c.interfaceProtocol : uint8_t{0}, 0};
            v.insert(v.end(), interface.begin(), interface.end());
            for (size_t e = 0; e < endpoints; ++e) {
                const Endpoint& ep = c.endpoints[e];
                v.insert(v.end(), {7, 5, ep.address, static_cast<uint8_t>(ep.type)});
                Put16(v, ep.maxPacket);
                v.push_back(ep.interval);
            }
        }
    }
    // The total covers all that was appended: one interface with one setting and two endpoints
    // gives 9 + 9 + 2 * 7 = 32, stored as 20 00 in hex.
    v[2] = static_cast<uint8_t>(v.size() & 0xFF);
    v[3] = static_cast<uint8_t>(v.size() >> 8);
    return v;
}

std::vector<Endpoint> PrinterEndpoints(bool interruptIn)
{
    return {{0x01, TransferType::Bulk, 512, 0},
            interruptIn ? Endpoint{0x82, TransferType::Interrupt, 64, 1} : Endpoint{0x82, TransferType::Bulk, 512, 0}};
}

}  // namespace

DeviceConfig DeviceConfig::VendorPrinter(const std::string& serial, bool interruptIn)
{
    DeviceConfig c;
    c.serial = serial;
    c.endpoints = PrinterEndpoints(interruptIn);
    return c;
}

DeviceConfig DeviceConfig::VendorPrinterWithDisplay(const std::string& serial, bool interruptIn)
{
    DeviceConfig c = VendorPrinter(serial, interruptIn);
    c.productName = "KZ Printer with display";
    // Appended behind the printer's pair because the device model assigns endpoints by position:
    // the first two to the printer, later ones to the display.
    c.endpoints.push_back({0x03, TransferType::Bulk, 512, 0});
    c.endpoints.push_back({0x84, TransferType::Bulk, 512, 0});
    return c;
}

DeviceConfig DeviceConfig::ClassPrinter(const std::string& serial, const std::string& deviceId, uint16_t product)
{
    DeviceConfig c = VendorPrinter(serial);
    c.product = product;
    c.productName = "KZ Printer (printer class)";
    c.interfaceClass = 7;
    c.interfaceSubClass = 1;
    c.interfaceProtocol = 2;  // bidirectional
    c.kernelDriver = "usblp";
    c.deviceId = deviceId;
    return c;
}

std::string Setup::ToString() const
{
    char text[32];
    std::snprintf(text, sizeof(text), "%02X %02X %04X %04X %04X", requestType, request, value, index, length);
    return text;
}

std::vector<uint8_t> BuildDescriptors(const DeviceConfig& c)
{
    if (!c.rawDescriptors.empty())
        return c.rawDescriptors;
    std::vector<uint8_t> v = {18, 1};
    Put16(v, 0x0200);
    v.insert(v.end(), {0, 0, 0, 64});
    Put16(v, c.vendor);
    Put16(v, c.product);
    Put16(v, c.bcdDevice);
    // Index 0 tells the host that there is no such string. The serial is tested for being set, not
    // for being empty.
    v.push_back(c.manufacturer.empty() ? 0 : kManufacturerString);
    v.push_back(c.productName.empty() ? 0 : kProductString);
    v.push_back(c.serial ? kSerialString : 0);
    v.push_back(c.configurations);
    for (uint8_t i = 0; i < c.configurations; ++i) {
        // Configuration values count from 1, since 0 stands for the unconfigured state.
        const std::vector<uint8_t> conf = Configuration(c, static_cast<uint8_t>(i + 1));
        v.insert(v.end(), conf.begin(), conf.end());
    }
    return v;
}

std::vector<uint8_t> ConfigurationDescriptor(const std::vector<uint8_t>& d, unsigned index)
{
    // Skips the device descriptor by its own length byte. A block under 18 bytes starts at its
    // end, so the loop never runs and the result is empty.
    size_t at = d.size() >= 18 ? d[0] : d.size();
    for (unsigned i = 0; at + 4 <= d.size(); ++i) {
        // A total of 0 would keep the walk on the same spot for ever.
        const size_t total = d[at + 2] | (d[at + 3] << 8);
        if (total == 0)
            break;
        // Cut at the end of the block when the stored total claims more bytes than there are.
        if (i == index)
            return std::vector<uint8_t>(d.begin() + at, d.begin() + std::min(d.size(), at + total));
        at += total;
    }
    return {};
}

std::vector<uint8_t> StringDescriptor(const DeviceConfig& c, uint8_t index)
{
    // The language list holds one entry, 0x0409, US English.
    if (index == 0)
        return {4, 3, 0x09, 0x04};
    const std::string* s = nullptr;
    if (index == kManufacturerString && !c.manufacturer.empty())
        s = &c.manufacturer;
    else if (index == kProductString && !c.productName.empty())
        s = &c.productName;
    else if (index == kSerialString && c.serial)
        s = &*c.serial;
    if (s == nullptr)
        return {};
    // The length has to fit one byte: 126 characters give 2 + 2 * 126 = 254, while 127 would give
    // 256 and wrap to 0.
    const size_t n = std::min<size_t>(s->size(), 126);
    std::vector<uint8_t> v = {static_cast<uint8_t>(2 + 2 * n), 3};
    for (size_t i = 0; i < n; ++i) {
        v.push_back(static_cast<uint8_t>((*s)[i]));
        v.push_back(0);
    }
    return v;
}

std::vector<uint8_t> DeviceIdReply(const DeviceConfig& c)
{
    if (!c.rawDeviceId.empty())
        return c.rawDeviceId;
    if (c.deviceId.empty())
        return {};
    // The length counts its own two bytes and goes high byte first: an id of 300 characters gives
    // 302, sent as 01 2E.
    const size_t n = c.deviceId.size() + 2;
    std::vector<uint8_t> v = {static_cast<uint8_t>((n >> 8) & 0xFF), static_cast<uint8_t>(n & 0xFF)};
    v.insert(v.end(), c.deviceId.begin(), c.deviceId.end());
    return v;
}

std::vector<uint8_t> RootHubDescriptors()
{
    return {18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6B, 0x1D, 0x02, 0x00, 0x10, 0x06, 3, 2, 1, 1,
            9,  2, 25,   0,    1, 1, 0, 0xE0, 0,
            9,  4, 0,    0,    1, 9, 0, 0, 0,
            7,  5, 0x81, 3,    4, 0, 12};
}

}  // namespace sim::usb
