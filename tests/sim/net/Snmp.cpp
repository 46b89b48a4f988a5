/*
 * Converts between SNMPv1 message bytes and the Message struct, and offers a blocking UDP round
 * trip. Decode opens the nested items from the outside in, with one reader per level, and gives up
 * at the first level that is malformed or has bytes left over. Encode works from the inside out,
 * since each item's length prefix depends on its finished content. Request fills a Message and
 * passes it to Encode. The functions share no state.
 */
#include "Snmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <chrono>
#include <stdexcept>

namespace sim::net::snmp {

std::optional<Message> Decode(const ber::Bytes& bytes)
{
    ber::CReader outer(bytes);
    const auto seq = outer.Next(ber::kSequence);
    if (!seq || !outer.AtEnd())
        return std::nullopt;
    ber::CReader m(seq->content);
    const auto version = m.Next(ber::kInteger);
    const auto community = m.Next(ber::kOctetString);
    const auto pdu = m.Next();
    // The Next() calls above are judged together here. The PDU is read without naming a type, so
    // its range is checked by hand. The version's value is not checked: a caller that cares must
    // look at msg.version.
    if (!version || !community || !pdu || !m.AtEnd() || pdu->type < ber::kGetRequest || pdu->type > ber::kTrap)
        return std::nullopt;
    Message msg;
    const auto v = ber::IntegerValue(version->content);
    if (!v)
        return std::nullopt;
    msg.version = *v;
    msg.community = community->content;
    msg.pdu = pdu->type;
    ber::CReader p(pdu->content);
    const auto id = p.Next(ber::kInteger);
    const auto status = p.Next(ber::kInteger);
    const auto index = p.Next(ber::kInteger);
    const auto list = p.Next(ber::kSequence);
    if (!id || !status || !index || !list || !p.AtEnd())
        return std::nullopt;
    const auto s = ber::IntegerValue(status->content);
    const auto i = ber::IntegerValue(index->content);
    // The request id stays as raw bytes, so only its length is limited: five bytes fit an unsigned
    // 32-bit id with a leading zero, such as 00 FF FF FF FF.
    if (id->content.empty() || id->content.size() > 5 || !s || !i)
        return std::nullopt;
    msg.requestId = id->content;
    msg.errorStatus = *s;
    msg.errorIndex = *i;
    ber::CReader l(list->content);
    // An empty list is valid and leaves varbinds empty.
    while (!l.AtEnd()) {
        const auto vb = l.Next(ber::kSequence);
        if (!vb)
            return std::nullopt;
        ber::CReader b(vb->content);
        const auto oid = b.Next(ber::kOid);
        const auto value = b.Next();
        if (!oid || !value || !b.AtEnd())
            return std::nullopt;
        const auto arcs = ber::OidArcs(oid->content);
        if (!arcs)
            return std::nullopt;
        msg.varbinds.push_back({*arcs, oid->whole, *value});
    }
    return msg;
}

ber::Bytes Encode(const Message& message)
{
    ber::Bytes list;
    // Only oidItem and value.whole reach the wire; changing oid, value.type or value.content alone
    // has no effect here.
    for (const VarBind& vb : message.varbinds)
        list += ber::Tlv(ber::kSequence, vb.oidItem + vb.value.whole);
    const ber::Bytes pdu = ber::Tlv(ber::kInteger, message.requestId) + ber::Integer(message.errorStatus) +
                           ber::Integer(message.errorIndex) + ber::Tlv(ber::kSequence, list);
    return ber::Tlv(ber::kSequence, ber::Integer(message.version) + ber::Tlv(ber::kOctetString, message.community) +
                                        ber::Tlv(message.pdu, pdu));
}

ber::Bytes Request(int64_t requestId, const std::vector<std::string>& oids, const std::string& community, uint8_t pdu)
{
    Message msg;
    msg.community = community;
    msg.pdu = pdu;
    const ber::Bytes id = ber::Integer(requestId);
    // Strips the type and length bytes, because Encode wraps the content again: id 1 is 02 01 01
    // and leaves 01. An int64_t needs at most eight content bytes, so the length always fits in
    // one byte.
    msg.requestId = id.substr(2);
    for (const std::string& text : oids) {
        const auto item = ber::Oid(text);
        if (!item)
            throw std::invalid_argument("not an object identifier: " + text);
        VarBind vb;
        vb.oidItem = *item;
        vb.value.type = ber::kNull;
        vb.value.whole = ber::Tlv(ber::kNull, "");
        msg.varbinds.push_back(vb);
    }
    return Encode(msg);
}

std::optional<ber::Bytes> UdpExchange(const std::string& address, uint16_t port, const ber::Bytes& datagram,
                                      int timeoutMs)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
        return std::nullopt;
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::nullopt;
    std::optional<ber::Bytes> reply;
    // Connecting a UDP socket limits what it receives to this peer and lets an ICMP error surface
    // as a failed recv.
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
        send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(datagram.size())) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, and the deadline check above ends
            // the loop.
            if (poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[65536];
            const ssize_t n = recv(fd, buf, sizeof(buf), 0);
            // Zero is a real, empty datagram: the result then holds an empty string and is not
            // nullopt.
            if (n >= 0) {
                reply = ber::Bytes(buf, static_cast<size_t>(n));
                break;
            }
            // An ICMP error from a closed port: nobody answers.
            break;
        }
    }
    close(fd);
    return reply;
}

} // namespace sim::net::snmp
