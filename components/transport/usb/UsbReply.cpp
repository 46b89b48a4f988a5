/*
 * Reads the model name, device id byte and boot key out of raw reply bytes, and compares a boot
 * key with a stored device name. Both parsers walk the bytes from index 0, stepping over status
 * blocks and zero-terminated texts, and keep no state between calls. After Incomplete the caller
 * therefore passes the earlier bytes again together with the new ones; a name written before that
 * is overwritten by the next pass.
 */
#include "UsbReply.h"

#include "USBDevice.h"

namespace KZUSB {

namespace {

constexpr size_t kNameMax = 255;

// Index of the next zero byte at or after from, or the size.
size_t ZeroFrom(const std::vector<uint8_t>& d, size_t from)
{
    while (from < d.size() && d[from] != 0)
        ++from;
    return from;
}

// The text from..end as a model name: bounded and printable.
std::string NameOf(const std::vector<uint8_t>& d, size_t from, size_t end)
{
    return DeviceText(reinterpret_cast<const char*>(d.data() + from), end - from, kNameMax);
}

// Bit 4 set with bits 7, 1 and 0 clear: 0x10 and 0x3C match, 0x31 and 0x37 do not, so the texts
// below are not mistaken for status.
bool StatusBlock(uint8_t b) { return (b & 0x93) == 0x10; }

} // namespace

ReplyResult ParseOnlineReply(const std::vector<uint8_t>& d, std::string* name, uint8_t* id, CData* bootKey)
{
    bool nameSeen = false;
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t b = d[i];
        if (StatusBlock(b)) {
            i += 4;
        } else if (b == 0x31) {
            const size_t end = ZeroFrom(d, i + 1);
            if (end >= d.size())
                return ReplyResult::Incomplete;  // the key goes on in a later read
            if (bootKey != nullptr)
                *bootKey = CData(d.data() + i + 1, end - i - 1);
            return ReplyResult::BootKey;
        } else if (b == 0x37 && i + 2 < d.size() && d[i + 1] == 'M' && d[i + 2] == 'C') {
            const size_t end = ZeroFrom(d, i + 3);
            *name = NameOf(d, i + 3, end);
            nameSeen = true;
            i = end + 1;
        } else if ((b & 0xF1) == 0x31) {
            // Skips an unknown text with its zero; without a zero the index passes the size and
            // the loop ends.
            i = ZeroFrom(d, i + 1) + 1;
        } else if (b == 0x5F) {
            const size_t end = ZeroFrom(d, i + 1);
            // A 7MC name outranks one after 0x5F, whichever comes first.
            if (!nameSeen)
                *name = NameOf(d, i + 1, end);
            i = end + 1;
        } else if (b != 0 && (b & 0x90) == 0) {
            *id = b;
            // The id has bits 7 and 4 clear and is not zero, and it ends the parse, so a name
            // after it is not read.
            return ReplyResult::Identified;
        } else {
            ++i;
        }
    }
    return ReplyResult::Incomplete;
}

ReplyResult ParseOfflineReply(const std::vector<uint8_t>& d, std::string* name, uint8_t* id)
{
    size_t i = 0;
    while (i < d.size()) {
        const uint8_t b = d[i];
        if (StatusBlock(b)) {
            i += 4;
        } else if (b == 0x37) {
            // Two more bytes decide which text this is, so wait for them.
            if (i + 2 >= d.size())
                return ReplyResult::Incomplete;
            if (d[i + 1] == 0x4C && d[i + 2] == 0x31) {
                if (i + 3 >= d.size())
                    return ReplyResult::Incomplete;
                *id = d[i + 3];
                // Unlike the id online, the byte after 7L1 may have any value, zero included.
                return ReplyResult::Identified;
            }
            if (d[i + 1] == 'M' && d[i + 2] == 'C') {
                const size_t end = ZeroFrom(d, i + 3);
                *name = NameOf(d, i + 3, end);
                i = end + 1;
            } else {
                i = ZeroFrom(d, i + 1) + 1;
            }
        } else if ((b & 0xF1) == 0x31) {
            i = ZeroFrom(d, i + 1) + 1;
        } else {
            ++i;
        }
    }
    return ReplyResult::Incomplete;
}

bool BootKeyNamesDevice(const CData& key, const std::string& stored)
{
    const size_t n = key.GetLength();
    if (n == 0 || stored.size() <= n)
        return false;
    const std::string serial = UpperCase(std::string(reinterpret_cast<const char*>(key.GetBuffer()), n));
    const std::string name = UpperCase(stored);
    if (name.compare(name.size() - n, n, serial) != 0)
        return false;
    // Before the serial number: the vendor and the product, each written
    // with one to four hexadecimal digits.
    auto hex = [](const std::string& digits) {
        // Leading zeros are not in the name, so product 0x0E01 stands there as E01.
        return !digits.empty() && digits.size() <= 4 &&
               digits.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    };
    const std::string head = name.substr(0, name.size() - n);
    const size_t vendor = sizeof(kNameVendor) - 1;
    const size_t product = head.find(kNameProduct, vendor);
    // Order matters: the second substr runs only once the product mark is found.
    return head.compare(0, vendor, kNameVendor) == 0 && product != std::string::npos &&
           hex(head.substr(vendor, product - vendor)) && hex(head.substr(product + sizeof(kNameProduct) - 1));
}

} // namespace KZUSB
