// The identification layer's byte sequences, as a table of exact bytes.
#include <gtest/gtest.h>

#include "Commands.h"
#include "LayerHarness.h"
#include "Models.h"

using namespace layertest;
using KZDeviceId::CCmd;

namespace {

// Ten codes and the zero that ends the list. ReadGSBracketE gets a pointer and no length, so the
// zero is what tells it where to stop.
const uint16_t kTen[] = {0x0104, 0x0204, 0x0304, 0x0404, 0x0504, 0x0604, 0x0704, 0x0804, 0x0306, 0x0506, 0};
// Two codes with the low byte 0x32, which are read singly, and an ordinary code behind them.
const uint16_t kLabels[] = {0x4032, 0x5032, 0x0104, 0};
const uint16_t kTwenty[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0};

} // namespace

TEST(DeviceCommands, EveryBuilderGivesItsBytes)
{
    // The builders all run while this array is initialised, before the first comparison. An empty
    // expected value means that the builder gives no bytes for its arguments, as for seven switch
    // characters instead of eight or for the status mask 0x101. An index out of range falls back
    // to 0 instead: DLE_EOT(13) gives the bytes of DLE_EOT(0).
    const struct {
        const char* what;
        CData built;
        // Kept as a std::string because many sequences hold zero bytes, which would end a C string
        // early. In the WriteMemorySwitch rows the bytes 0x0A 0x00 are a length, low byte first:
        // 10, for 0x03, 0x01 and the eight characters.
        std::string bytes;
    } cases[] = {
        {"Init", CCmd::Init(), std::string(8, '\0') + B({0x18, 0x10, 0x05, 0x03, 0x10, 0x14, 0x08, 0x01, 0x03, 0x14, 0x01, 0x06, 0x02, 0x08})},
        {"BootModeCheck", CCmd::BootModeCheck(), B({0x1D, 0x49, 0x01})},
        {"OfflineCheck", CCmd::OfflineCheck(), B({0x10, 0x04, 0x01, 0x10, 0x14, 0x07, 0x01})},
        {"RealTimeASB", CCmd::RealTimeASB(), B({0x10, 0x14, 0x14, 0x00, 0x00, 0x01, 0x08})},
        {"GSrWait", CCmd::GSrWait(), B({0x1D, 0x72, 0x31})},
        {"GSHWaitHeader", CCmd::GSHWaitHeader(), B({0x1D, 0x28, 0x48, 0x06, 0x00, 0x30, 0x30})},
        {"EnterMemorySwitchMode", CCmd::EnterMemorySwitchMode(), B({0x1D, 0x28, 0x45, 0x03, 0x00, 0x01, 0x49, 0x4E})},
        {"LeaveMemorySwitchMode", CCmd::LeaveMemorySwitchMode(), B({0x1D, 0x28, 0x45, 0x04, 0x00, 0x02, 0x4F, 0x55, 0x54})},
        {"RealTimeInfo 3", CCmd::RealTimeInfo(3), B({0x10, 0x14, 0x12, 0x00, 0x03})},
        {"RealTimeInfo 7 is 0", CCmd::RealTimeInfo(7), B({0x10, 0x14, 0x12, 0x00, 0x00})},
        {"DLE_EOT 0", CCmd::DLE_EOT(0), B({0x10, 0x04, 0x01})},
        {"DLE_EOT 5", CCmd::DLE_EOT(5), B({0x10, 0x04, 0x06})},
        {"DLE_EOT 7", CCmd::DLE_EOT(7), B({0x10, 0x04, 0x00, 0x02})},
        {"DLE_EOT 9", CCmd::DLE_EOT(9), B({0x10, 0x04, 0x07, 0x02})},
        {"DLE_EOT 12", CCmd::DLE_EOT(12), B({0x10, 0x04, 0x08, 0x03})},
        {"DLE_EOT 13 is 0", CCmd::DLE_EOT(13), B({0x10, 0x04, 0x01})},
        {"DLE_DC4_7 4", CCmd::DLE_DC4_7(4), B({0x10, 0x14, 0x07, 0x05})},
        {"IdentifySingle 0", CCmd::IdentifySingle(0), B({0x1D, 0x49, 0x02})},
        {"IdentifySingle 1", CCmd::IdentifySingle(1), B({0x1D, 0x49, 0x03})},
        {"Identify 0", CCmd::Identify(0), B({0x1B, 0x3D, 0x01, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x01, 0x10, 0x14, 0x12, 0x00, 0x03})},
        {"Identify 1", CCmd::Identify(1),
         B({0x1D, 0x49, 0x41, 0x1D, 0x49, 0x01, 0x1D, 0x49, 0x42, 0x1D, 0x49, 0x01, 0x1D, 0x49, 0x44, 0x1D, 0x49, 0x01,
            0x1D, 0x49, 0x45, 0x1D, 0x49, 0x01, 0x1D, 0x49, 0x6F, 0x1D, 0x49, 0x01, 0x1D, 0x49, 0x70, 0x1D, 0x49, 0x01,
            0x1D, 0x49, 0x71, 0x1D, 0x49, 0x01})},
        {"Identify 2", CCmd::Identify(2),
         B({0x1D, 0x49, 0x02, 0x1D, 0x49, 0x20, 0x1D, 0x49, 0x43, 0x1D, 0x49, 0x03, 0x1D, 0x49, 0x21, 0x1D, 0x49, 0x43,
            0x1D, 0x49, 0x04, 0x1D, 0x49, 0x22, 0x1D, 0x49, 0x43})},
        {"NulCharacters 0", CCmd::NulCharacters(0), B({0x1B, 0x64, 0x00})},
        {"NulCharacters 3", CCmd::NulCharacters(3), B({0, 0, 0, 0x1B, 0x64, 0x00})},
        {"WriteMemorySwitch 0", CCmd::WriteMemorySwitch(0, "22222122"),
         B({0x1D, 0x28, 0x45, 0x0A, 0x00, 0x03, 0x01}) + "22222122"},
        {"WriteMemorySwitch 8 is 0", CCmd::WriteMemorySwitch(8, "00000000"),
         B({0x1D, 0x28, 0x45, 0x0A, 0x00, 0x03, 0x01}) + "00000000"},
        {"WriteMemorySwitch of 7 characters", CCmd::WriteMemorySwitch(0, "2222212"), ""},
        {"WriteMemorySwitch of nothing", CCmd::WriteMemorySwitch(0, nullptr), ""},
        {"EnableStatus 0x101", CCmd::EnableStatus(0x101), ""},
        {"EnableStatus 0", CCmd::EnableStatus(0), B({0x1D, 0x61, 0x6F})},
        {"EnableStatus 0x9", CCmd::EnableStatus(0x9),
         B({0x1D, 0x61, 0x6F, 0x1D, 0x6A, 0x03, 0x1D, 0x28, 0x48, 0x03, 0x00, 0x31, 0x30, 0x32})},
        {"EnableStatus 0x30002", CCmd::EnableStatus(0x30002),
         B({0x1D, 0x61, 0x6F, 0x1C, 0x28, 0x65, 0x02, 0x00, 0x33, 0x07, 0x1C, 0x28, 0x7A, 0x03, 0x00, 0x04, 0x31, 0x01,
            0x1D, 0x28, 0x4C, 0x02, 0x00, 0x30, 0x02, 0x1D, 0x28, 0x58, 0x03, 0x00, 0x70, 0x30, 0x30})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A failed row does not stop the rows after it, and Hex makes unprintable bytes readable
        // in the failure message.
        EXPECT_EQ(Hex(Str(c.built)), Hex(c.bytes));
    }
    // The padding is bounded, whatever is owed.
    EXPECT_EQ(CCmd::NulCharacters(0xFFFFFFFFu).GetLength(), CCmd::kMaxNul + 3);
}

TEST(DeviceCommands, SettingReadsInEvenGroups)
{
    // The cursor into the list: ReadGSBracketE takes its address and moves it past the codes it
    // has used.
    const uint16_t* p = kTen;
    // The ten bytes that read one setting: a length of 2, the code low byte first, so that 0x0104
    // goes out as 0x04 0x01, and then the same three bytes that BootModeCheck gives.
    const std::string read0104 = B({0x1D, 0x28, 0x45, 0x02, 0x00, 0x04, 0x01, 0x1D, 0x49, 0x01});
    const CData first = CCmd::ReadGSBracketE(&p);
    // Ten codes go out as five and five, not as one full group and a small rest. Five reads of ten
    // bytes make the 50 checked next.
    EXPECT_EQ(p, kTen + 5);
    EXPECT_EQ(first.GetLength(), 50u);
    EXPECT_EQ(Str(first).substr(0, 10), read0104);
    EXPECT_EQ(CCmd::ReadGSBracketE(&p).GetLength(), 50u);
    EXPECT_EQ(*p, 0);
    // On the closing zero the result is empty, so a caller can repeat the call until it gets
    // nothing.
    EXPECT_EQ(CCmd::ReadGSBracketE(&p).GetLength(), 0u);

    // A label layout code is read alone.
    p = kLabels;
    EXPECT_EQ(Hex(Str(CCmd::ReadGSBracketE(&p))), Hex(B({0x1D, 0x28, 0x45, 0x02, 0x00, 0x32, 0x40, 0x1D, 0x49, 0x01})));
    EXPECT_EQ(CCmd::ReadGSBracketE(&p).GetLength(), 10u);
    EXPECT_EQ(Hex(Str(CCmd::ReadGSBracketE(&p))), Hex(read0104));

    // 20 codes: groups of 7, 7, 6.
    EXPECT_EQ(CCmd::SpiltCount(kTwenty, 8), 7u);
    // 13 codes are left here and the limit is 8, so two groups are still needed and the larger
    // one, 7, comes first.
    EXPECT_EQ(CCmd::SpiltCount(kTwenty + 7, 8), 7u);
    EXPECT_EQ(CCmd::SpiltCount(kTwenty + 14, 8), 6u);
    EXPECT_EQ(CCmd::SpiltCount(nullptr, 8), 0u);
}

TEST(DeviceModels, TablesHoldTheirRows)
{
    // The row counts are fixed here, so a row added to or removed from a table must be matched in
    // this test.
    EXPECT_EQ(KZDeviceId::s_SupportPrintersCount, 30u);
    EXPECT_EQ(KZDeviceId::s_SupportNoNamePrintersCount, 30u);
    uint32_t settings = 0;
    // The row with a null key ends the table and is not counted.
    for (const KZDeviceId::_ID_TYPE* row = KZDeviceId::s_InfoGSBracketE; row->key != nullptr; ++row)
        ++settings;
    EXPECT_EQ(settings, 67u);
    EXPECT_STREQ(KZDeviceId::KeyOf(KZDeviceId::s_InfoGSBracketE, 0x0306), "/Id.CustomValue.Roll.Width");
    EXPECT_STREQ(KZDeviceId::KeyOf(KZDeviceId::s_InfoGSBracketE, 0x5032), "/Id.Label.Layout.dot.sa");
}
