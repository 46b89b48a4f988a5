// SNMP checked against net-snmp: snmpget reads the simulated printer's
// agent, and the snmpd fixture serves the values a test gives it to
// snmpget and to a hand-built status request.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <sstream>

#include "Files.h"
#include "NetNamespace.h"
#include "NetSnmp.h"
#include "SimPrinter.h"
#include "Snmp.h"

namespace sim::net {
namespace {

using ber::FromHex;

// "OID = TYPE: value" lines of snmpget -On, value without trailing blanks.
std::map<std::string, std::string> Values(const std::string& output)
{
    // For ".1.3 = INTEGER: 5" the separator is found at 4, the key is the 3 characters from 1,
    // "1.3", and the value starts at 7. The leading dot is dropped because the identifiers in
    // namespace oid are written without one.
    std::map<std::string, std::string> values;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find(" = ");
        // Error text and blank lines do not start with a dot and are passed over, so output of a
        // failed run can be parsed as well.
        if (line.empty() || line[0] != '.' || eq == std::string::npos)
            continue;
        std::string value = line.substr(eq + 3);
        // snmpget leaves a blank after the last byte of a Hex-STRING. For a value of blanks alone
        // the search gives npos, npos + 1 wraps to 0, and the whole value is erased.
        value.erase(value.find_last_not_of(' ') + 1);
        values[line.substr(1, eq - 1)] = value;
    }
    return values;
}

// Sets the printer's state, reads it back through a foreign SNMP implementation, and then checks
// the agent's own log of what it was asked. The log is compared as a whole, so a further SnmpGet
// in this test changes the counts at its end.
TEST(NetSnmpTest, SnmpGetReadsTheSimulatedPrinter)
{
    SIMNET_REQUIRE_NAMESPACE();
    CSimPrinter printer("127.0.0.5");
    printer.SetSysDescr("Board 802.11");
    printer.SetInterfaceCode(5);
    printer.Set(Condition::PaperOut, true);
    printer.SetHolder("127.0.0.99");
    ASSERT_TRUE(printer.Start());

    auto r = SnmpGet("127.0.0.5", {oid::kSysDescr, oid::kSysObjectId, oid::kSysName});
    EXPECT_EQ(r.status, 0) << r.output;
    auto values = Values(r.output);
    EXPECT_EQ(values[oid::kSysDescr], "STRING: \"Board 802.11\"") << r.output;
    EXPECT_EQ(values[oid::kSysObjectId], "OID: .1.3.6.1.4.1.9321.3.1") << r.output;
    EXPECT_EQ(values[oid::kSysName], "STRING: \"printer-127.0.0.5\"") << r.output;

    std::vector<std::string> status = oid::StatusList();
    status.erase(status.begin() + 1);  // sysDescr, asked above
    // With -Ox snmpget prints octet strings in hex even when their bytes are printable text, which
    // it would otherwise show as STRING.
    r = SnmpGet("127.0.0.5", status, {"-Ox"});
    EXPECT_EQ(r.status, 0) << r.output;
    values = Values(r.output);
    // These follow from the setup above: paper out gives 18 00 0C 00 and signal 10, interface code
    // 5 gives 05, and the holder is the address set. The remaining values are the printer's
    // defaults. snmpget writes its hex digits in capitals.
    const std::map<std::string, std::string> expected{
        {oid::kAsb, "Hex-STRING: 18 00 0C 00"},       {oid::kInterface, "Hex-STRING: 05"},
        {oid::kSignal, "Hex-STRING: 10"},             {oid::kAsbInk, "Hex-STRING: 35 40 40 00"},
        {oid::kAsbExtended, "Hex-STRING: 39 40 40 00"}, {oid::kBufferUse, "Hex-STRING: 00"},
        {oid::kFlowControl, "Hex-STRING: 00"},        {oid::kHolder, "IpAddress: 127.0.0.99"},
        {oid::kBattery, "Hex-STRING: 37 45 31 32 00"},
    };
    // An identifier missing from the output reads as an empty string through operator[], so it
    // fails the comparison like a wrong value.
    for (const auto& e : expected)
        EXPECT_EQ(values[e.first], e.second) << e.first << "\n" << r.output;

    // A refused identifier: net-snmp reports noSuchName for exactly it.
    printer.Refuse(oid::kInterface);
    r = SnmpGet("127.0.0.5", {oid::kAsb, oid::kInterface});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("(noSuchName)"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Failed object: ." + oid::kInterface), std::string::npos) << r.output;

    const auto requests = printer.SnmpRequests();
    for (const SnmpRequest& request : requests) {
        // SNMPv1 is sent as version number 0.
        EXPECT_EQ(request.version, 0);
        EXPECT_EQ(request.community, "public");
        EXPECT_EQ(request.pdu, ber::kGetRequest);
        // rfind with position 0 is a prefix test: the client's port is picked by the system and
        // differs between runs.
        EXPECT_EQ(request.from.rfind("127.0.0.1:", 0), 0u);
    }
    // snmpget asks again without the refused identifier.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].oids, (std::vector<std::string>{oid::kAsb, oid::kInterface}));
    EXPECT_EQ(requests[3].oids, std::vector<std::string>{oid::kAsb});
}

// Here snmpd is the agent. The values are first read with snmpget, then with the hand-built
// request, so a fault in one reader does not hide behind the other.
TEST(NetSnmpTest, SnmpdServesTheValuesOfItsConfiguration)
{
    SIMNET_REQUIRE_NAMESPACE();
    CSnmpd snmpd("127.0.0.6");
    snmpd.SetOctets(oid::kAsb, FromHex("10 00 00 00"));
    snmpd.SetString(oid::kSysDescr, "Board under test");
    // Served as an INTEGER here, while the simulated printer gives an octet string for the same
    // identifier. The expectations below therefore differ from the test above.
    snmpd.SetInteger(oid::kInterface, 5);
    snmpd.SetOctets(oid::kSignal, FromHex("00"));
    snmpd.SetOctets(oid::kAsbInk, FromHex("35 40 40 00"));
    snmpd.SetOctets(oid::kAsbExtended, FromHex("39 40 40 00"));
    snmpd.SetOctets(oid::kBufferUse, FromHex("01 00"));
    snmpd.SetOctets(oid::kFlowControl, FromHex("00"));
    snmpd.SetIpAddress(oid::kHolder, "127.0.0.1");
    snmpd.SetOctets(oid::kBattery, FromHex("37 45 31 32 00"));
    std::string why;
    ASSERT_TRUE(snmpd.Start(&why)) << why;

    auto r = SnmpGet("127.0.0.6", {oid::kSysDescr, oid::kInterface, oid::kHolder});
    EXPECT_EQ(r.status, 0) << r.output << snmpd.Log();
    auto values = Values(r.output);
    EXPECT_EQ(values[oid::kSysDescr], "STRING: \"Board under test\"");
    EXPECT_EQ(values[oid::kInterface], "INTEGER: 5");
    EXPECT_EQ(values[oid::kHolder], "IpAddress: 127.0.0.1");
    r = SnmpGet("127.0.0.6", {oid::kAsb, oid::kBufferUse}, {"-Ox"});
    values = Values(r.output);
    EXPECT_EQ(values[oid::kAsb], "Hex-STRING: 10 00 00 00") << r.output;
    EXPECT_EQ(values[oid::kBufferUse], "Hex-STRING: 01 00") << r.output;

    // The status request as a host sends it, answered by the real agent.
    auto reply = snmp::UdpExchange("127.0.0.6", 161, snmp::Request(0, oid::StatusList()), 3000);
    ASSERT_TRUE(reply) << snmpd.Log();
    auto msg = snmp::Decode(*reply);
    ASSERT_TRUE(msg) << ber::Hex(*reply);
    EXPECT_EQ(msg->errorStatus, 0);
    ASSERT_EQ(msg->varbinds.size(), 10u);
    // whole is the complete element with tag and length: 04 for an octet string, 04 for its four
    // bytes, then the content. Below, tag 02 is an INTEGER and 40 an IpAddress.
    EXPECT_EQ(msg->varbinds[0].value.whole, FromHex("04 04 10 00 00 00"));
    EXPECT_EQ(msg->varbinds[1].value.whole, ber::Tlv(ber::kOctetString, "Board under test"));
    EXPECT_EQ(msg->varbinds[2].value.whole, FromHex("02 01 05"));
    EXPECT_EQ(msg->varbinds[8].value.whole, FromHex("40 04 7f 00 00 01"));
    EXPECT_EQ(msg->varbinds[9].value.whole, FromHex("04 05 37 45 31 32 00"));

    // Values change while snmpd runs; a removed one is refused by index.
    snmpd.SetOctets(oid::kAsb, FromHex("18 00 00 00"));
    snmpd.Remove(oid::kInterface);
    reply = snmp::UdpExchange("127.0.0.6", 161, snmp::Request(1, oid::StatusList()), 3000);
    msg = snmp::Decode(reply.value_or(""));
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->errorStatus, snmp::kNoSuchName);
    // Error indexes count from 1. The interface code is varbinds[2] in the full answer above, so
    // its index is 3.
    EXPECT_EQ(msg->errorIndex, 3);
    // An SNMPv1 error reply carries no values, so the changed status is read with a request of its
    // own that leaves out the removed identifier.
    reply = snmp::UdpExchange("127.0.0.6", 161, snmp::Request(2, {oid::kAsb}), 3000);
    msg = snmp::Decode(reply.value_or(""));
    ASSERT_TRUE(msg);
    EXPECT_EQ(ber::Hex(msg->varbinds.at(0).value.content), "18 00 00 00");

    // Its persistent state went to its own directory.
    snmpd.Stop();
    EXPECT_TRUE(testsupport::FileExists(snmpd.Directory() + "/persist/snmpd.conf")) << snmpd.Log();
}

} // namespace
} // namespace sim::net
