// Plug-and-play: a transport adds the device it found (MakePort) from a
// thread of its own, and the clients of configuration ports hear of it.
#include "ConfigPortTest.h"

TEST_F(ConfigPortTest, MakePortAddsAndNotifiesConfigurationClients)
{
    Start(Level("KZ", Port("WQTPRT001", "USB", "dev1")));
    auto root = OpenLocal("");
    ASSERT_EQ(root->Register(PHE_CONFIG_NOTIFY), PHR_SUCCESS);
    auto wide = OpenLocal("");
    ASSERT_EQ(wide->Register(PHE_CONFIG_NOTIFY | PH_WIDE_BIT), PHR_SUCCESS);
    auto adding = OpenLocal("KZ");  // the configuration port MakePort names
    ASSERT_EQ(adding->Register(PHE_CONFIG_NOTIFY), PHR_SUCCESS);
    auto other = OpenLocal("WY");  // neither that port nor a root one
    ASSERT_EQ(other->Register(PHE_CONFIG_NOTIFY), PHR_SUCCESS);
    auto device = OpenLocal("KZ/WQTPRT001");

    EXPECT_EQ(MakePort(*device, "KZ", DeviceSettings("KZ", "USB", "dev2")), 1u);
    EXPECT_EQ(StoredProperties("KZ/WQTPRT002"), (std::map<std::string, std::string>{{"PortType", "USB"}, {"PortName", "dev2"}}));
    RawEvent event;
    for (CRawClient* client : {root.get(), adding.get()}) {
        ASSERT_TRUE(client->WaitEvent(PHE_CONFIG_NOTIFY, &event));
        EXPECT_EQ(ToHex(event.payload), ToHex(Packed("KZ/WQTPRT002")));
    }
    ASSERT_TRUE(wide->WaitEvent(PHE_CONFIG_NOTIFY | PH_WIDE_BIT, &event));
    EXPECT_EQ(ToHex(event.payload), ToHex(PackedWide("KZ/WQTPRT002")));
    EXPECT_FALSE(other->WaitEvent(0xFFFFFFFFu, &event, 300));
    EXPECT_EQ(trace.Count("FakeUsb Ioctl 2 60070003 " + ToHex(Packed("KZ/WQTPRT002"))), 1u);  // "KZ" is handle 2

    // Nothing added, nobody told: the same device again, a client holding
    // the configuration port, plug-and-play switched off. An empty document
    // adds nothing and counts as done.
    EXPECT_EQ(MakePort(*device, "KZ", DeviceSettings("KZ", "USB", "dev2")), 0u);
    EXPECT_EQ(MakePort(*device, "KZ", ""), 1u);
    ASSERT_EQ(adding->Lock(), PHR_SUCCESS);
    EXPECT_EQ(MakePort(*device, "KZ", DeviceSettings("KZ", "USB", "dev3")), 0u);
    ASSERT_EQ(adding->Unlock(), PHR_SUCCESS);
    ASSERT_EQ(root->Lock(), PHR_SUCCESS);
    ASSERT_EQ(root->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("EnumeratePort"), Word(0)})), PHR_SUCCESS);
    EXPECT_EQ(MakePort(*device, "KZ", DeviceSettings("KZ", "USB", "dev3")), 0u);
    EXPECT_EQ(StoredChildren("KZ"), (std::vector<std::string>{"WQTPRT001", "WQTPRT002"}));
    for (CRawClient* client : {root.get(), wide.get(), adding.get()})
        EXPECT_FALSE(client->WaitEvent(PHE_CONFIG_NOTIFY, &event, 100));

    ASSERT_EQ(root->Ioctl(PH_CONFIG_SET_NUMBER_PROPERTY, Concat({Packed("EnumeratePort"), Word(1)})), PHR_SUCCESS);
    EXPECT_EQ(MakePort(*device, "KZ", DeviceSettings("KZ", "USB", "dev3")), 1u);
    ASSERT_TRUE(root->WaitEvent(PHE_CONFIG_NOTIFY, &event));
    EXPECT_EQ(ToHex(event.payload), ToHex(Packed("KZ/WQTPRT003")));
}
