// SNMP replies from a printer (or anyone who can send a datagram): every
// decoding step of the status monitor on arbitrary bytes, which must never
// read outside them.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "SNMPHelper.h"

using KZEthernet::CSNMPHelper;

namespace {

void Decode(const CData& message);

// The input as it stands, and as the binding list of a well-formed reply,
// so that the walk gets past the message's own header.
void DecodeBoth(const uint8_t* bytes, size_t length)
{
    // A copy of exactly the input's size, so that the sanitizer sees any
    // read beyond it.
    const CData raw(bytes, length);
    Decode(raw);
    CData pdu(CSNMPHelper::ValueToBer(1u), CData(CSNMPHelper::ValueToBer(0u), CSNMPHelper::ValueToBer(0u)));
    pdu = CSNMPHelper::TypeToBer(CData(pdu, CSNMPHelper::TypeToBer(raw, 0x30)), 0xA2);
    const CData header(CSNMPHelper::ValueToBer(0u), CSNMPHelper::ValueToBer("public"));
    const CData wrapped = CSNMPHelper::TypeToBer(CData(header, pdu), 0x30);
    Decode(CData(wrapped.GetBuffer(), wrapped.GetLength()));
}

void Decode(const CData& message)
{
    static const std::list<CData> oids = {
        CSNMPHelper::OidToBer("1.3.6.1.4.1.9321.3.1.3.1.7.8.0"), CSNMPHelper::OidToBer("1.3.6.1.2.1.1.1.0"),
        CSNMPHelper::OidToBer("1.3.6.1.4.1.9321.3.1.3.1.7.15.0"), CSNMPHelper::OidToBer("1.3.6.1.4.1.9321.3.1.3.1.7.12.0"),
    };
    CSNMPHelper::FindErrorStatus(message);
    CSNMPHelper::FindErrorIndex(message);
    for (const CData& oid : oids) {
        CData value;
        std::string text;
        in_addr address{};
        unsigned int u = 0;
        int i = 0;
        CSNMPHelper::FindOidValue(message, oid, &value);
        CSNMPHelper::FindOidValue(message, oid, &text);
        CSNMPHelper::FindOidValue(message, oid, &address);
        CSNMPHelper::FindOidValue(message, oid, &u);
        CSNMPHelper::FindOidValue(message, oid, &i);
        CSNMPHelper::FindOidValue(message, oid);
    }
    // The flat walk over the whole message, item by item.
    CData rest = message;
    for (size_t steps = 0; rest.GetLength() != 0 && steps < 4096; ++steps) {
        uint8_t type;
        CData value;
        rest = CSNMPHelper::BerToData(rest, &type, &value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t length)
{
    DecodeBoth(bytes, length);
    return 0;
}
