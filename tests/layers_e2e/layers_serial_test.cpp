// The response parser and the packager in the daemon over a serial line, the
// simulated printer at its far end and an application on libVeltra.
#include <cstring>

#include "LayerSerialTest.h"
#include "Replies.h"

namespace reply = sim::printer::reply;

using namespace layere2e;

TEST_F(LayerSerialTest, StatusAndRepliesArriveAsDataEvents)
{
    Start({RP_PLUGIN, SCAN_PLUGIN});
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    app.Register({PHE_DATA_DLE_EOT, PHE_DATA_ANY_STATUS, PHE_DATA_ANY, 0x08050025, PHE_DATA_INFO_STRING | PH_WIDE_BIT});
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);

    // A real-time status: the printer's byte, fixed bits cleared.
    unsigned result = 0;
    EXPECT_EQ(app.Ask("\x10\x04\x01", PHE_DATA_DLE_EOT, &result), std::string(1, '\0'));
    EXPECT_EQ(result, PHR_SUCCESS);
    m_printer->SetConditions(sim::printer::kOffline, true);
    EXPECT_EQ(app.Ask("\x10\x04\x01", PHE_DATA_DLE_EOT), "\x08");
    std::string last;
    ASSERT_EQ(app.Query(0x40050007, &last), PHR_SUCCESS);
    EXPECT_EQ(last, "\x08");
    ASSERT_EQ(app.Query(0x40050107, &last), PHR_SUCCESS);
    EXPECT_EQ(last, "\x1A");
    m_printer->SetConditions(sim::printer::kOffline, false);

    // The model's one-byte ID and its name as text.
    EXPECT_EQ(app.Ask("\x1d\x49\x01", PHE_DATA_INFO_BYTE), "\x0F");
    // A text reply for a wide registration comes as UCS-2; a number reply
    // stays binary even there.
    EXPECT_EQ(app.Ask("\x1d\x49\x43", PHE_DATA_INFO_STRING), std::string("KZ-W4100II\0\0", 12));
    ASSERT_TRUE(WaitCalls(app.events, PHE_DATA_INFO_STRING | PH_WIDE_BIT, 1, 3000));
    const std::string wide = DataOf(app.events, PHE_DATA_INFO_STRING | PH_WIDE_BIT)[0];
    ASSERT_GE(wide.size(), 4u);
    EXPECT_EQ(wide.substr(0, 4), std::string("K\0Z\0", 4));
    m_printer->Send(reply::Terminated(0x37, 0x2B, "300"));
    ASSERT_TRUE(WaitCalls(app.events, 0x08050025, 1, 3000));
    EXPECT_EQ(DataOf(app.events, 0x08050025)[0], U32(300));

    // The raw bytes of every response also arrive under the catch-alls.
    ASSERT_TRUE(WaitCalls(app.events, PHE_DATA_ANY, 1, 3000));
    EXPECT_EQ(DataOf(app.events, PHE_DATA_ANY)[0], "\x12");
    m_printer->Send(reply::Terminated(0x37, 0x45, "30"));
    ASSERT_TRUE(WaitCalls(app.events, PHE_DATA_ANY_STATUS, 1, 3000));
    EXPECT_EQ(DataOf(app.events, PHE_DATA_ANY_STATUS)[0], std::string("\x37\x45" "30\0", 5));
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}

// Image data in several blocks, cut on the wire, becomes one packaged event
// that can be queried again; locked, the printer gets an ACK for each block.
TEST_F(LayerSerialTest, MultiBlockImageIsPackagedAndCanBeQueriedAgain)
{
    Start({RP_PLUGIN, SCAN_PLUGIN});
    if (HasFatalFailure())
        return;
    Application app(m_harness->Root());
    ASSERT_EQ(app.Open(), PHR_SUCCESS);
    app.Register({PHE_PACKAGE_IMAGE, 0x00050049, PHE_DATA_UNPARSED, PHE_DATA_UNKNOWN_BYTE});
    ASSERT_EQ(app.lib->Lock(app.handle, 5000), PHR_SUCCESS);

    std::string image;
    for (int i = 0; i < 300; ++i)
        image += static_cast<char>(i * 7);
    const sim::printer::Reply blocks = reply::ImageText("F640,ab,480,8", "S1,2,3,4,5,6,7", image, 64);
    m_printer->SetSplit({{1, 2, 4}, false, 5});
    m_printer->Send(blocks);
    ASSERT_TRUE(WaitCalls(app.events, PHE_PACKAGE_IMAGE, 1, 5000));
    const std::vector<std::string> packets = DataOf(app.events, PHE_PACKAGE_IMAGE);
    ASSERT_EQ(packets.size(), 1u);
    ASSERT_EQ(packets[0].size(), 46 + image.size());
    EXPECT_EQ(packets[0].substr(46), image);
    EXPECT_EQ(packets[0].substr(0, 4), U32(640));
    EXPECT_EQ(packets[0].substr(42, 4), U32(static_cast<uint32_t>(image.size())));
    // Each block also goes up as itself, the last one after the packet.
    EXPECT_TRUE(WaitCalls(app.events, 0x00050049, blocks.size(), 3000));
    EXPECT_EQ(DataOf(app.events, 0x00050049).size(), blocks.size());
    EXPECT_TRUE(DataOf(app.events, PHE_DATA_UNPARSED).empty());
    EXPECT_TRUE(DataOf(app.events, PHE_DATA_UNKNOWN_BYTE).empty());

    std::string again;
    ASSERT_EQ(app.Query(0x4002004A, &again), PHR_SUCCESS);
    EXPECT_EQ(again, packets[0]);
    for (int i = 0; i < 100 && m_printer->Acks().size() < blocks.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(m_printer->Acks(), std::string(blocks.size(), '\x06'));
    EXPECT_EQ(app.lib->Unlock(app.handle), PHR_SUCCESS);
}
