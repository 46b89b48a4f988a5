// The codec against net-snmp: its status request answered by a real snmpd,
// and the answer read back with the codec.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "NetNamespace.h"
#include "NetSnmp.h"
#include "SNMPHelper.h"
#include "SimPrinter.h"
#include "Snmp.h"

namespace KZEthernet {
namespace {

namespace oid = sim::net::oid;
using sim::net::ber::FromHex;

// Sends GET messages built by CSNMPHelper to a running snmpd and reads the answers back with the
// same codec. The test gives the agent its values before Start; Ask then turns a list of
// identifiers into one request, exchanges it over UDP port 161 and returns the reply bytes, or an
// empty CData when none came within 3000 ms. The request-id comes from the static counter
// s_ulIndex, so the test sets it before the exchange whose id it checks.
CData Ask(const std::string& address, const std::vector<std::string>& oids)
{
    const CData request = CSNMPHelper::GenerateGet(std::list<std::string>(oids.begin(), oids.end()), false);
    const auto reply = sim::net::snmp::UdpExchange(
        address, 161, std::string(reinterpret_cast<const char*>(request.GetBuffer()), request.GetLength()), 3000);
    return reply ? CData(reply->data(), reply->size()) : CData();
}

TEST(NetSnmpCodecTest, ARealAgentAnswersTheCodecsStatusRequest)
{
    SIMNET_REQUIRE_NAMESPACE();
    sim::net::CSnmpd snmpd("127.0.0.6");
    snmpd.SetOctets(oid::kAsb, FromHex("18 00 0c 00"));
    snmpd.SetString(oid::kSysDescr, "Board 802.11");
    snmpd.SetOctets(oid::kInterface, FromHex("05"));
    snmpd.SetOctets(oid::kSignal, FromHex("10"));
    snmpd.SetOctets(oid::kAsbInk, FromHex("35 40 40 00"));
    snmpd.SetOctets(oid::kAsbExtended, FromHex("39 40 40 00"));
    snmpd.SetOctets(oid::kBufferUse, FromHex("01 00"));
    snmpd.SetOctets(oid::kFlowControl, FromHex("01"));
    snmpd.SetIpAddress(oid::kHolder, "127.0.0.1");
    snmpd.SetOctets(oid::kBattery, FromHex("37 45 31 32 00"));
    // -40000 needs three content bytes, FF 63 C0, so reading it back as an int shows that the sign
    // is extended from a shortened INTEGER.
    snmpd.SetInteger("1.3.6.1.4.1.9321.3.1.3.1.7.99.0", -40000);
    std::string why;
    ASSERT_TRUE(snmpd.Start(&why)) << why;

    CSNMPHelper::s_ulIndex = 0x7FFFFFFF;  // the next id crosses to a negative INTEGER
    CData reply = Ask("127.0.0.6", oid::StatusList());
    ASSERT_NE(reply.GetLength(), 0u) << snmpd.Log();
    CSNMPHelper::s_ulIndex = 0;
    EXPECT_EQ(CSNMPHelper::FindErrorStatus(reply), 0u);
    EXPECT_EQ(CSNMPHelper::FindErrorIndex(reply), 0u);
    // Reads from whatever reply holds at the time of the call. It uses EXPECT because ASSERT
    // cannot leave a function that returns a value; after a failed search the string is empty.
    auto value = [&](const std::string& o) {
        CData v;
        EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(o), &v)) << o;
        return std::string(reinterpret_cast<const char*>(v.GetBuffer()), v.GetLength());
    };
    EXPECT_EQ(value(oid::kAsb), FromHex("18 00 0c 00"));
    EXPECT_EQ(value(oid::kInterface), FromHex("05"));
    EXPECT_EQ(value(oid::kBufferUse), FromHex("01 00"));
    EXPECT_EQ(value(oid::kBattery), FromHex("37 45 31 32 00"));
    std::string text;
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(oid::kSysDescr), &text));
    EXPECT_EQ(text, "Board 802.11");
    in_addr holder{};
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer(oid::kHolder), &holder));
    EXPECT_EQ(holder.s_addr, inet_addr("127.0.0.1"));
    // The agent echoed the request-id the codec wrote.
    const auto msg = sim::net::snmp::Decode(std::string(reinterpret_cast<const char*>(reply.GetBuffer()),
                                                        reply.GetLength()));
    ASSERT_TRUE(msg);
    // GenerateGet writes the counter's value and steps it afterwards, so this request carries
    // 0x7FFFFFFF itself.
    EXPECT_EQ(msg->requestId, FromHex("7f ff ff ff"));

    reply = Ask("127.0.0.6", {"1.3.6.1.4.1.9321.3.1.3.1.7.99.0"});
    int number = 0;
    EXPECT_TRUE(CSNMPHelper::FindOidValue(reply, CSNMPHelper::OidToBer("1.3.6.1.4.1.9321.3.1.3.1.7.99.0"), &number));
    EXPECT_EQ(number, -40000);

    // A removed value is refused by its position in the request.
    snmpd.Remove(oid::kInterface);
    reply = Ask("127.0.0.6", oid::StatusList());
    EXPECT_EQ(CSNMPHelper::FindErrorStatus(reply), 2u);
    // The error index counts from 1, so 3 means the third identifier in StatusList; status 2 is
    // noSuchName in SNMPv1.
    EXPECT_EQ(CSNMPHelper::FindErrorIndex(reply), 3u);
}

} // namespace
} // namespace KZEthernet
