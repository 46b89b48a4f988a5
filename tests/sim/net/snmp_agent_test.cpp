// The simulated printer's SNMPv1 agent, asked with hand-built requests.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "NetNamespace.h"
#include "SimPrinter.h"
#include "Snmp.h"

namespace sim::net {
namespace {

using ber::FromHex;

class SnmpAgentTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        std::string why;
        // A failed assertion in SetUp keeps the test body from running, so the tests can take a
        // running agent for granted.
        ASSERT_TRUE(m_printer.Start(&why)) << why;
    }
    // Gives no value when nothing arrives within ms. A test that expects silence waits that whole
    // time, so it passes a short one.
    std::optional<ber::Bytes> Ask(const ber::Bytes& request, int ms = 1000)
    {
        return snmp::UdpExchange("127.0.0.2", 161, request, ms);
    }
    // The checks here do not stop the test. After a failure the caller gets an empty message, so
    // it must check the number of bindings or use at() before it reads one.
    snmp::Message AskDecoded(const std::vector<std::string>& oids, uint8_t pdu = ber::kGetRequest)
    {
        const auto reply = Ask(snmp::Request(7, oids, "public", pdu));
        EXPECT_TRUE(reply.has_value());
        const auto msg = reply ? snmp::Decode(*reply) : std::nullopt;
        EXPECT_TRUE(msg.has_value());
        return msg.value_or(snmp::Message{});
    }

    CSimPrinter m_printer{"127.0.0.2"};
};

// Fixes the encoding itself. "Board" takes 7 bytes as an element where the request has a NULL of
// 2, so each of the four enclosing lengths grows by 5: 26 to 2b, 19 to 1e, 0e to 13 and 0c to 11.
// The tag a0 of the request becomes a2 in the response.
TEST_F(SnmpAgentTest, AnswersAGetRequestByteForByte)
{
    m_printer.SetSysDescr("Board");
    // A GetRequest of sysDescr with request-id 0, community "public".
    const ber::Bytes request = FromHex("30 26 02 01 00 04 06 70 75 62 6c 69 63 a0 19 02 01 00 02 01 00 02 01 00"
                                       "30 0e 30 0c 06 08 2b 06 01 02 01 01 01 00 05 00");
    // The request builder is checked against the written bytes first, so that a later mismatch
    // points to the agent.
    ASSERT_EQ(snmp::Request(0, {oid::kSysDescr}), request);
    const auto reply = Ask(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(ber::Hex(*reply), ber::Hex(FromHex("30 2b 02 01 00 04 06 70 75 62 6c 69 63 a2 1e 02 01 00 02 01 00 02 01"
                                                 "00 30 13 30 11 06 08 2b 06 01 02 01 01 01 00 04 05 42 6f 61 72 64")));
    const auto log = m_printer.SnmpRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].bytes, request);
    EXPECT_EQ(log[0].oids, std::vector<std::string>{oid::kSysDescr});
    EXPECT_EQ(log[0].community, "public");
    EXPECT_TRUE(log[0].answered);
}

TEST_F(SnmpAgentTest, AnswersTheStatusRequestInOrder)
{
    const ber::Bytes request = snmp::Request(0, oid::StatusList());
    // Lengths of 128 and more need the long form, 81 and one length byte. The outer header is 3
    // bytes and dc is 220, which makes 223. Of these 220, version, community and PDU header take 3
    // + 8 + 3, leaving 206, or ce.
    ASSERT_EQ(request.size(), 223u);
    EXPECT_EQ(ber::Hex(request.substr(0, 17)), "30 81 dc 02 01 00 04 06 70 75 62 6c 69 63 a0 81 ce");
    const auto reply = Ask(request);
    ASSERT_TRUE(reply);
    const auto msg = snmp::Decode(*reply);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->pdu, ber::kGetResponse);
    EXPECT_EQ(msg->errorStatus, 0);
    EXPECT_EQ(msg->errorIndex, 0);
    struct Expected {
        std::string oid;
        uint8_t type;
        std::string hex;
    };
    // What a printer reports when nothing has been set, in the order of StatusList. A change of
    // that list or of a default has to be repeated here.
    const std::vector<Expected> expected{
        {oid::kAsb, ber::kOctetString, "10 00 00 00"},
        {oid::kSysDescr, ber::kOctetString, ber::Hex("Simulated network printer interface")},
        {oid::kInterface, ber::kOctetString, "01"},
        {oid::kSignal, ber::kOctetString, "00"},
        {oid::kAsbInk, ber::kOctetString, "35 40 40 00"},
        {oid::kAsbExtended, ber::kOctetString, "39 40 40 00"},
        {oid::kBufferUse, ber::kOctetString, "00"},
        {oid::kFlowControl, ber::kOctetString, "00"},
        {oid::kHolder, ber::kIpAddress, "00 00 00 00"},
        {oid::kBattery, ber::kOctetString, "37 45 31 32 00"},
    };
    // Stops the test on a wrong count, because the loop below indexes both lists together.
    ASSERT_EQ(msg->varbinds.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(msg->Oid(i), expected[i].oid);
        EXPECT_EQ(msg->varbinds[i].value.type, expected[i].type) << expected[i].oid;
        EXPECT_EQ(ber::Hex(msg->varbinds[i].value.content), expected[i].hex) << expected[i].oid;
    }
}

// The agent has to copy the identifier's bytes, not read them as a number and encode it again. The
// cases hold negative values such as ff, which is -1, and a five-byte one, 2147483648, that does
// not fit a signed 32-bit integer.
TEST_F(SnmpAgentTest, EchoesTheRequestIdBytes)
{
    for (const char* idHex : {"00", "7f ff ff ff", "80 00 00 00", "ff", "00 80 00 00 00"}) {
        snmp::Message m;
        m.community = "public";
        // The message is put together field by field so that the identifier can be given as raw
        // bytes.
        m.requestId = FromHex(idHex);
        m.varbinds.push_back({{}, *ber::Oid(oid::kSysName), {ber::kNull, "", FromHex("05 00")}});
        const auto reply = Ask(snmp::Encode(m));
        ASSERT_TRUE(reply) << idHex;
        const auto msg = snmp::Decode(*reply);
        ASSERT_TRUE(msg) << idHex;
        EXPECT_EQ(ber::Hex(msg->requestId), idHex);
        EXPECT_EQ(msg->varbinds.at(0).value.content, "printer-127.0.0.2");
    }
}

// Switches that decide whether and how the agent answers the status request.
TEST_F(SnmpAgentTest, SwitchesShapeTheAnswer)
{
    const ber::Bytes status = snmp::Request(5, oid::StatusList());
    ber::Bytes v2 = status;
    // The long outer length puts the version's value at index 5: 30 81 xx, then 02 01 and the
    // value. In a message shorter than 128 bytes it would be at 4.
    v2[5] = '\x01';  // version 1: SNMPv2c
    struct Case {
        const char* name;
        std::function<void(CSimPrinter&)> setup;
        ber::Bytes request;
        bool answered;
        // Expected error status and index of a reply. For unanswered cases they are not looked at.
        int64_t status, index;
    };
    // Status 2 is noSuchName and 5 is genErr. The index is the place of the refused binding
    // counted from 1: the interface code is third in the status list, the unknown identifier
    // second in its request. A wrong community or version gets no reply at all, not an error.
    const std::vector<Case> cases{
        {"refused interface code", [](CSimPrinter& p) { p.Refuse(oid::kInterface); }, status, true, 2, 3},
        {"forced error 2/3", [](CSimPrinter& p) { p.ForceSnmpError(2, 3); }, status, true, 2, 3},
        {"forced genErr index 0", [](CSimPrinter& p) { p.ForceSnmpError(5, 0); }, status, true, 5, 0},
        {"silent", [](CSimPrinter& p) { p.SetSnmpSilent(true); }, status, false, 0, 0},
        {"powered off", [](CSimPrinter& p) { p.SetPower(false); }, status, false, 0, 0},
        {"other community", [](CSimPrinter&) {}, snmp::Request(5, {oid::kAsb}, "private"), false, 0, 0},
        {"SNMPv2c", [](CSimPrinter&) {}, v2, false, 0, 0},
        {"set request", [](CSimPrinter&) {}, snmp::Request(5, {oid::kAsb}, "public", ber::kSetRequest), true, 2, 1},
        {"unknown identifier", [](CSimPrinter&) {}, snmp::Request(5, {oid::kAsb, "1.3.6.1.4.1.9321.9.9.0"}), true,
         2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has a new printer, on another address than the fixture's, so no switch stays
        // set and the log holds one datagram. setup runs after Start, so the switches must work on
        // a running agent.
        CSimPrinter printer("127.0.0.3");
        ASSERT_TRUE(printer.Start());
        c.setup(printer);
        const auto reply = snmp::UdpExchange("127.0.0.3", 161, c.request, c.answered ? 1000 : 300);
        ASSERT_EQ(reply.has_value(), c.answered);
        // The datagram is logged even when it is not answered or the power is off. This shows that
        // it arrived and that the silence is the printer's doing.
        ASSERT_EQ(printer.Datagrams(161).size(), 1u);
        EXPECT_EQ(printer.Datagrams(161)[0].bytes, c.request);
        if (!reply)
            continue;
        const auto msg = snmp::Decode(*reply);
        ASSERT_TRUE(msg);
        EXPECT_EQ(msg->errorStatus, c.status);
        EXPECT_EQ(msg->errorIndex, c.index);
        if (c.status != 0) {
            // An error reply carries the request's bindings unchanged.
            const auto sent = snmp::Decode(c.request);
            ASSERT_EQ(msg->varbinds.size(), sent->varbinds.size());
            for (size_t i = 0; i < msg->varbinds.size(); ++i)
                EXPECT_EQ(msg->varbinds[i].value.whole, sent->varbinds[i].value.whole);
        }
    }
}

TEST_F(SnmpAgentTest, AForcedErrorCanLastForSomeReplies)
{
    // The third argument is the number of replies that carry the error, here 2; the third reply is
    // normal again without any reset.
    m_printer.ForceSnmpError(2, 1, 2);
    for (int64_t expected : {2, 2, 0})
        EXPECT_EQ(AskDecoded({oid::kAsb}).errorStatus, expected);
}

TEST_F(SnmpAgentTest, StatusWordsFollowTheConditions)
{
    struct Case {
        Condition condition;
        const char* asb;
        const char* signal;
    };
    // Idle is 10 00 00 00. Offline, an open cover, missing paper and an error add 08 to the first
    // byte, and the signal byte is 10 in exactly those cases. An open cover also adds 20, giving
    // 38. Paper near its end changes the third byte alone and leaves the signal at 00.
    const std::vector<Case> cases{
        {Condition::Offline, "18 00 00 00", "10"},      {Condition::CoverOpen, "38 00 00 00", "10"},
        {Condition::PaperNearEnd, "10 00 03 00", "00"}, {Condition::PaperOut, "18 00 0c 00", "10"},
        {Condition::Error, "18 20 00 00", "10"},
    };
    for (const Case& c : cases) {
        m_printer.Set(c.condition, true);
        const auto msg = AskDecoded({oid::kAsb, oid::kSignal});
        ASSERT_EQ(msg.varbinds.size(), 2u);
        EXPECT_EQ(ber::Hex(msg.varbinds[0].value.content), c.asb);
        EXPECT_EQ(ber::Hex(msg.varbinds[1].value.content), c.signal);
        // Cleared again before the next case, since conditions that are on together would mix
        // their bits.
        m_printer.Set(c.condition, false);
    }
    EXPECT_EQ(ber::Hex(m_printer.Asb()), "10 00 00 00");
    // A pinned value replaces the model's, such as "not ready".
    m_printer.Pin(oid::kAsb, ber::kOctetString, FromHex("ff"));
    EXPECT_EQ(ber::Hex(AskDecoded({oid::kAsb}).varbinds.at(0).value.content), "ff");
    m_printer.Unpin(oid::kAsb);
    EXPECT_EQ(ber::Hex(AskDecoded({oid::kAsb}).varbinds.at(0).value.content), "10 00 00 00");
}

// GetNext answers with the identifier that follows the one asked for. Nothing follows the battery
// entry, and SNMPv1 reports the end of the walk as noSuchName.
TEST_F(SnmpAgentTest, GetNextWalksInOrder)
{
    auto msg = AskDecoded({"1.3.6.1.4.1.9321.3.1.3.1.7.8"}, ber::kGetNextRequest);
    ASSERT_EQ(msg.varbinds.size(), 1u);
    EXPECT_EQ(msg.Oid(0), oid::kAsb);
    msg = AskDecoded({oid::kBufferUse}, ber::kGetNextRequest);
    EXPECT_EQ(msg.Oid(0), oid::kFlowControl);
    msg = AskDecoded({oid::kBattery}, ber::kGetNextRequest);
    EXPECT_EQ(msg.errorStatus, snmp::kNoSuchName);
}

TEST_F(SnmpAgentTest, MalformedMessagesAreLoggedAndDropped)
{
    const ber::Bytes good = snmp::Request(1, {oid::kAsb});
    // Byte 1 is the outer length. With the high bit set it gives the number of length bytes that
    // follow, so the message claims a length far beyond its own size.
    ber::Bytes longLength = good;
    longLength[1] = '\x85';  // five length bytes
    // Cut short by one byte, one byte too long, an oversized length field, an empty sequence and a
    // tag alone. The empty sequence is built with an explicit size because its second byte is zero
    // and would end a C string.
    for (const ber::Bytes& bad : {good.substr(0, good.size() - 1), good + "x", longLength, ber::Bytes("\x30\x00", 2),
                                  ber::Bytes(1, '\x30')})
        EXPECT_FALSE(Ask(bad, 200)) << ber::Hex(bad);
    // Datagrams keeps everything received, SnmpRequests only what could be decoded. The good
    // request afterwards shows that the agent is still serving.
    EXPECT_EQ(m_printer.Datagrams(161).size(), 5u);
    EXPECT_TRUE(m_printer.SnmpRequests().empty());
    EXPECT_TRUE(Ask(good));
}

TEST_F(SnmpAgentTest, AHostileAgentAnswersWhatTheTestMakes)
{
    // Garbage, and a message nested far deeper than any real one; both only
    // for requests the printer would answer, and nothing for an empty make.
    const ber::Bytes garbage("\x30\x03\xff\xff\xff", 5);
    std::string deep;
    // Each turn wraps the result so far in another sequence: 30 00, then 30 02 30 00, and so on to
    // 100 levels.
    for (int i = 0; i < 100; ++i)
        deep = ber::Tlv(ber::kSequence, deep);
    for (const ber::Bytes& reply : {garbage, ber::Bytes(deep), ber::Bytes()}) {
        // The handler copies the reply because the printer keeps it after this pass; the last one
        // stays set until it is replaced by nullptr below.
        m_printer.PinSnmpReply([reply](const ber::Bytes&) { return reply; });
        const auto answer = Ask(snmp::Request(3, {oid::kAsb}), reply.empty() ? 200 : 1000);
        if (reply.empty())
            EXPECT_FALSE(answer);
        else
            EXPECT_EQ(answer, reply);
        // The community is checked before the pinned handler is used, so a foreign one still gets
        // silence.
        EXPECT_FALSE(Ask(snmp::Request(3, {oid::kAsb}, "private"), 200)) << "another community";
    }
    // A null handler brings back the agent's own answers.
    m_printer.PinSnmpReply(nullptr);
    EXPECT_EQ(AskDecoded({oid::kAsb}).Oid(0), oid::kAsb);
}

TEST_F(SnmpAgentTest, DelaysItsAnswer)
{
    m_printer.SetSnmpDelay(300);
    const auto start = std::chrono::steady_clock::now();
    // The delay of 300 ms outlasts this wait of 150, so the first request looks unanswered. The
    // second waits long enough. Only a lower bound on the time is checked, which a slow machine
    // cannot break.
    EXPECT_FALSE(Ask(snmp::Request(1, {oid::kAsb}), 150));
    EXPECT_TRUE(Ask(snmp::Request(2, {oid::kAsb}), 2000));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

} // namespace
} // namespace sim::net
