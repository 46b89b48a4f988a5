// The simulated printer's side of the vendor status protocol on UDP 3289.
#include <gtest/gtest.h>

#include <functional>

#include "ChildProcess.h"
#include "NetNamespace.h"
#include "PingStub.h"
#include "SimPrinter.h"
#include "Snmp.h"
#include "Wait.h"

namespace sim::net {
namespace {

using ber::FromHex;

class ZolpTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SIMNET_REQUIRE_NAMESPACE();
        // Attached before Start, so the stub follows the printer from the moment it comes up.
        m_printer.AttachPing(&m_ping);
        std::string why;
        ASSERT_TRUE(m_printer.Start(&why)) << why;
    }
    std::optional<ber::Bytes> Ask(const ber::Bytes& packet, int ms = 1000)
    {
        return snmp::UdpExchange("127.0.0.3", 3289, packet, ms);
    }
    // Runs the stub with one request and a wait of 10 ms; exit code 0 means it was answered.
    bool PingAnswers()
    {
        std::string out;
        return testsupport::RunProgram({m_ping.Program(), "-f", "-c", "1", "-i", "0.010", "-W", "0.010", "127.0.0.3"},
                                       {}, &out) == 0;
    }

    // Declared before the printer, which is given its address: members are destroyed in reverse
    // order, so the stub outlives the printer.
    CPingStub m_ping;
    CSimPrinter m_printer{"127.0.0.3"};
};

TEST_F(ZolpTest, PacketsAreBuiltAsTheProtocolGives)
{
    // The byte at offset 5 is 51 for a query and 43 for a command, offset 9 holds the function,
    // and offsets 12 and 13 the parameter length with the high byte first. Parameters start at 14,
    // so a packet without any is 14 bytes long.
    EXPECT_EQ(ber::Hex(zolp::Packet(false, zolp::kHolder)), "4e 4f 52 56 41 51 03 00 00 17 00 00 00 00");
    EXPECT_EQ(ber::Hex(zolp::Packet(true, zolp::kFlowControl, FromHex("01"))),
              "4e 4f 52 56 41 43 03 00 00 15 00 00 00 01 01");
    EXPECT_EQ(ber::Hex(zolp::Packet(true, zolp::kReset, FromHex("00"))), "4e 4f 52 56 41 43 03 00 00 12 00 00 00 01 00");
}

TEST_F(ZolpTest, AnswersQueriesAndCommands)
{
    m_printer.SetInterfaceCode(5);
    m_printer.SetResetAnswer(1);  // refused: the printer stays up
    struct Case {
        const char* name;
        ber::Bytes packet;
        size_t length;                  // 0: no reply
        std::map<size_t, std::string> bytes;  // offset -> hex
    };
    // A reply is the 14-byte header plus its parameters: 00 85 is 133, which makes 147 for the
    // printer information, and the buffer reply has 8, making 22. Packets that break a rule of the
    // format, or name an unknown function, get no reply.
    const std::vector<Case> cases{
        {"printer information", zolp::Packet(false, zolp::kPrinterInfo), 147, {{15, "05"}, {12, "00 85"}}},
        {"flow-control mode", zolp::Packet(false, zolp::kFlowControl), 15, {{14, "00"}}},
        {"buffer", zolp::Packet(false, zolp::kBuffer), 22, {{14, "00 00 00 00 00 00 40 00"}}},
        {"holder", zolp::Packet(false, zolp::kHolder), 18, {{14, "00 00 00 00"}}},
        {"clear timer", zolp::Packet(true, zolp::kClearTimer), 14, {{0, "4e 4f 52 56 41 43 03 00 00 16 00 00 00 00"}}},
        {"reset refused", zolp::Packet(true, zolp::kReset, FromHex("00")), 15, {{14, "01"}}},
        {"unknown function", zolp::Packet(false, 0x42), 0, {}},
        {"query with parameters", zolp::Packet(false, zolp::kHolder, FromHex("00")), 0, {}},
        {"length field wrong", zolp::Packet(false, zolp::kHolder) + "x", 0, {}},
        {"short", zolp::Packet(false, zolp::kHolder).substr(0, 13), 0, {}},
        {"other magic", "NORVAX" + zolp::Packet(false, zolp::kHolder).substr(6), 0, {}},
        {"other version", FromHex("4e 4f 52 56 41 51 02 00 00 17 00 00 00 00"), 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = Ask(c.packet, c.length != 0 ? 1000 : 200);
        ASSERT_EQ(reply.has_value(), c.length != 0);
        if (!reply)
            continue;
        EXPECT_EQ(reply->size(), c.length);
        // A reply repeats the first six bytes of its request, the query or command byte included,
        // and the function code.
        EXPECT_EQ(reply->substr(0, 6), c.packet.substr(0, 6));
        EXPECT_EQ(static_cast<uint8_t>((*reply)[9]), static_cast<uint8_t>(c.packet[9]));
        // The expected hex text also sets how many bytes are compared from the offset.
        for (const auto& b : c.bytes)
            EXPECT_EQ(ber::Hex(reply->substr(b.first, FromHex(b.second).size())), b.second) << "at " << b.first;
    }
    const auto log = m_printer.Datagrams(3289);
    // Each case sends one datagram and waits for its outcome before the next, so log and cases
    // match index by index, the refused packets included.
    ASSERT_EQ(log.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(log[i].bytes, cases[i].packet);
        EXPECT_EQ(log[i].answered, cases[i].length != 0);
        EXPECT_EQ(log[i].from.rfind("127.0.0.1:", 0), 0u) << log[i].from;
    }
}

TEST_F(ZolpTest, FlowControlCommandsSetTheMode)
{
    // Gives the mode byte at offset 14, or -1 when there is no reply or one that is not 15 bytes
    // long.
    const auto mode = [&](const ber::Bytes& packet) {
        const auto reply = Ask(packet);
        return reply && reply->size() == 15 ? static_cast<int>((*reply)[14]) : -1;
    };
    // Reads the same mode over SNMP, to show that both protocols report one shared state.
    const auto snmpMode = [&] {
        const auto reply = snmp::UdpExchange("127.0.0.3", 161, snmp::Request(1, {oid::kFlowControl}), 1000);
        return ber::Hex(snmp::Decode(reply.value_or(""))->varbinds.at(0).value.content);
    };
    EXPECT_EQ(mode(zolp::Packet(true, zolp::kFlowControl, FromHex("01"))), 1);
    EXPECT_EQ(mode(zolp::Packet(false, zolp::kFlowControl)), 1);
    EXPECT_EQ(snmpMode(), "01");
    EXPECT_EQ(mode(zolp::Packet(true, zolp::kFlowControl, FromHex("00"))), 0);
    EXPECT_EQ(snmpMode(), "00");
    // A board that cannot send without flow control keeps it on.
    m_printer.SetForceSendSupported(false);
    // The reply gives the mode now in force, not the one asked for, so 0 here means the request
    // had no effect.
    EXPECT_EQ(mode(zolp::Packet(true, zolp::kFlowControl, FromHex("01"))), 0);
    EXPECT_EQ(mode(zolp::Packet(true, zolp::kFlowControl, FromHex("02"))), -1);
}

TEST_F(ZolpTest, AnAcceptedResetTakesThePrinterDownAndBack)
{
    // The down time has to outlast the checks made while the printer is off: two waits of 150 ms
    // and a run of the stub.
    m_printer.SetResetDownTime(800);
    ASSERT_TRUE(PingAnswers());
    const auto reply = Ask(zolp::Packet(true, zolp::kReset, FromHex("00")));
    ASSERT_TRUE(reply);
    // The last byte is the result: 00 for accepted, where the refused reset above gave 01. The
    // printer still sends it before it goes silent.
    EXPECT_EQ(ber::Hex(*reply), "4e 4f 52 56 41 43 03 00 00 12 00 00 00 01 00");
    // Down: no protocol answers, no ping answer, no data connection.
    EXPECT_FALSE(m_printer.Powered());
    EXPECT_FALSE(snmp::UdpExchange("127.0.0.3", 161, snmp::Request(1, {oid::kAsb}), 150));
    EXPECT_FALSE(Ask(zolp::Packet(false, zolp::kHolder), 150));
    EXPECT_FALSE(PingAnswers());
    // And back.
    EXPECT_TRUE(testsupport::Eventually([&] { return m_printer.Powered(); }, 3000));
    EXPECT_TRUE(testsupport::Eventually([&] { return PingAnswers(); }, 2000));
    EXPECT_TRUE(snmp::UdpExchange("127.0.0.3", 161, snmp::Request(1, {oid::kAsb}), 1000));
}

TEST_F(ZolpTest, SilentOrPinnedReplies)
{
    m_printer.SetZolpSilent(true);
    EXPECT_FALSE(Ask(zolp::Packet(false, zolp::kHolder), 200));
    m_printer.SetZolpSilent(false);
    // Seven parameter bytes make 21 bytes in all, one less than the printer's own buffer reply of
    // 22.
    const ber::Bytes shortReply = zolp::Packet(false, zolp::kBuffer, std::string(7, '\0'));
    m_printer.PinZolpReply(zolp::kBuffer, shortReply);
    EXPECT_EQ(Ask(zolp::Packet(false, zolp::kBuffer)), shortReply);
    // An empty pinned reply means that nothing is sent; it does not remove the pin. UnpinZolpReply
    // does that.
    m_printer.PinZolpReply(zolp::kBuffer, "");
    EXPECT_FALSE(Ask(zolp::Packet(false, zolp::kBuffer), 200));
    m_printer.UnpinZolpReply(zolp::kBuffer);
    EXPECT_EQ(Ask(zolp::Packet(false, zolp::kBuffer)).value_or("").size(), 22u);
    m_printer.SetZolpDelay(300);
    // The delay of 300 ms outlasts the wait of 100, so the host sees no answer in time.
    EXPECT_FALSE(Ask(zolp::Packet(false, zolp::kHolder), 100));
}

} // namespace
} // namespace sim::net
