// SNMPv1 messages (RFC 1157) as the simulated agent reads and writes them,
// and a one-shot UDP exchange for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Ber.h"

namespace sim::net::snmp {

enum ErrorStatus : int64_t {
    kNoError = 0,
    kTooBig = 1,
    kNoSuchName = 2,
    kBadValue = 3,
    kReadOnly = 4,
    kGenErr = 5,
};

struct VarBind {
    std::vector<uint32_t> oid;
    ber::Bytes oidItem;  // the whole OBJECT IDENTIFIER item as received
    ber::Item value;
};

struct Message {
    int64_t version = 0;  // 0 = SNMPv1
    std::string community;
    uint8_t pdu = ber::kGetRequest;
    ber::Bytes requestId;  // the INTEGER's content bytes, echoed unchanged
    int64_t errorStatus = 0;
    int64_t errorIndex = 0;
    std::vector<VarBind> varbinds;

    std::string Oid(size_t i) const { return ber::Dotted(varbinds.at(i).oid); }
};

// Decodes a whole message: a SEQUENCE of version, community and a PDU
// (0xA0 to 0xA4) holding request-id, error status, error index and the
// variable bindings, each a SEQUENCE of an identifier and one value; no byte
// may follow. nullopt for anything else.
std::optional<Message> Decode(const ber::Bytes& bytes);
ber::Bytes Encode(const Message& message);

// A GetRequest (or another PDU type) for the dotted identifiers, each with a
// NULL value. Throws std::invalid_argument for an invalid identifier.
ber::Bytes Request(int64_t requestId, const std::vector<std::string>& oids, const std::string& community = "public",
                   uint8_t pdu = ber::kGetRequest);

// Sends one datagram from an unbound socket to address:port and waits up to
// timeoutMs for one reply from there; nullopt when none came.
std::optional<ber::Bytes> UdpExchange(const std::string& address, uint16_t port, const ber::Bytes& datagram,
                                      int timeoutMs);

} // namespace sim::net::snmp
