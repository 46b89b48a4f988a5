// The printers' answers to the identity queries of plug-and-play.
#include <gtest/gtest.h>

#include <cstring>

#include "UsbReply.h"

using namespace KZUSB;

namespace {

// Feeds hand-built byte replies to the online and offline parsers and compares the result code,
// name, id and boot key with what each table row expects. The last test needs no reply: it matches
// a boot key against stored device names. Replies are put together from small byte vectors, so a
// row can end in the middle of a field and show what the parser reports before the rest has
// arrived.
std::vector<uint8_t> B(std::initializer_list<int> bytes, const std::string& tail = std::string())
{
    std::vector<uint8_t> v;
    for (int b : bytes)
        v.push_back(static_cast<uint8_t>(b));
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

// Takes the first part by value and appends to that copy, so a shared piece such as the status
// block can start several replies unchanged.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(OnlineReply, Table)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        ReplyResult result;
        std::string name;
        int id;       // -1: untouched
        std::string key;
    };
    // Alone these four bytes leave the reply Incomplete; in front of a name they must not disturb
    // what follows.
    const std::vector<uint8_t> status = B({0x14, 0x00, 0x00, 0x0F});
    // A text runs up to its zero byte and the id comes right after it. Without that zero, the name
    // read so far is still handed out, but the result stays Incomplete: "MCKZ-R1" gives "KZ-R1"
    // and no id.
    const Case cases[] = {
        {"status block only", status, ReplyResult::Incomplete, "", -1, ""},
        {"model and id", Cat(status, Cat(B({0x37}, "MCKZ-R17V"), B({0x00, 0x20}))), ReplyResult::Identified,
         "KZ-R17V", 0x20, ""},
        {"underscore name after a 7MC name is skipped", Cat(B({0x37}, "MCX"), Cat(B({0, 0x5F}, "Y"), B({0, 0x20}))),
         ReplyResult::Identified, "X", 0x20, ""},
        {"underscore name alone", Cat(B({0x5F}, "A"), B({0, 0x21})), ReplyResult::Identified, "A", 0x21, ""},
        {"boot key", Cat(B({0x31}, "K1"), B({0})), ReplyResult::BootKey, "", -1, "K1"},
        {"boot key still coming", B({0x31}, "K1"), ReplyResult::Incomplete, "", -1, ""},
        {"other keyed text skipped", Cat(B({0x33}, "zz"), B({0, 0x22})), ReplyResult::Identified, "", 0x22, ""},
        {"name still coming", B({0x37}, "MCKZ-R1"), ReplyResult::Incomplete, "KZ-R1", -1, ""},
        {"control bytes in a name", Cat(B({0x37}, "MCa\nb\x7f"), B({0, 0x20})), ReplyResult::Identified, "a?b?",
         0x20, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        // No row expects 0xEE as an id, so finding it afterwards proves that the parser left the
        // id alone.
        uint8_t id = 0xEE;
        CData key;
        EXPECT_EQ(ParseOnlineReply(c.reply, &name, &id, &key), c.result);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(id, c.id < 0 ? 0xEE : c.id);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.GetBuffer()), key.GetLength()), c.key);
    }
}

TEST(OnlineReply, LongNameIsBounded)
{
    // The 600 letters exceed the limit of 255, yet the id behind them must still be found: the
    // surplus is dropped from the name but read past in the reply.
    std::vector<uint8_t> reply = B({0x37}, "MC" + std::string(600, 'N'));
    reply.push_back(0);
    reply.push_back(0x20);
    std::string name;
    uint8_t id = 0;
    // A null key is passed here, as this reply carries a name and no boot key.
    EXPECT_EQ(ParseOnlineReply(reply, &name, &id, nullptr), ReplyResult::Identified);
    EXPECT_EQ(name.size(), 255u);
}

TEST(OfflineReply, Table)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        ReplyResult result;
        std::string name;
        int id;
    };
    // Here the id counts only after the bytes 0x37 0x4C 0x31, and a name may come before them.
    const Case cases[] = {
        {"id after 7L1", B({0x14, 0, 0, 0, 0x37, 0x4C, 0x31, 0x20}), ReplyResult::Identified, "", 0x20},
        {"name then id", Cat(B({0x37}, "MCKZ-R17V"), B({0, 0x37, 0x4C, 0x31, 0x21})), ReplyResult::Identified,
         "KZ-R17V", 0x21},
        {"other 7 text skipped", Cat(B({0x37}, "XY"), B({0, 0x37, 0x4C, 0x31, 0x22})), ReplyResult::Identified, "",
         0x22},
        {"id still coming", B({0x37, 0x4C, 0x31}), ReplyResult::Incomplete, "", -1},
        {"a bare id byte is no answer here", B({0x20}), ReplyResult::Incomplete, "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name;
        uint8_t id = 0xEE;
        EXPECT_EQ(ParseOfflineReply(c.reply, &name, &id), c.result);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(id, c.id < 0 ? 0xEE : c.id);
    }
}

// A printer in boot mode gives its serial number as boot key; the port it
// belongs to has it at the end of its device name as stored.
TEST(BootKey, NamesTheStoredDeviceItEnds)
{
    // What remains between "PID_0X" and the key must pass as a product: with "202AB12", the key
    // "ab12" leaves 202 and "b12" leaves 202A, both accepted, while "12" leaves the five digits
    // 202AB and fails.
    const struct {
        const char* key;
        const char* stored;
        bool names;
    } cases[] = {
        {"ab12", "USB#VID_0X5E1D##PID_0X202AB12", true},          // letter case aside
        {"AB12", "usb#vid_0x5e1d##pid_0x202ab12", true},
        {"SIM0001", "USB#VID_0X5E1D##PID_0XE05SIM0001", true},
        {"cd34", "USB#VID_0X5E1D##PID_0X202AB12", false},
        {"b12", "USB#VID_0X5E1D##PID_0X202AB12", true},           // product 0x202A: the name cannot tell
        {"12", "USB#VID_0X5E1D##PID_0X202AB12", false},           // "202AB" is no product
        {"ab1", "USB#VID_0X5E1D##PID_0X202AB12", false},          // not at the end
        {"", "USB#VID_0X5E1D##PID_0X202AB12", false},
        {"USB#VID_0X5E1D##PID_0X202AB12", "USB#VID_0X5E1D##PID_0X202AB12", false},
        {"ab12", "", false},
        {"ab12", "USB#VID_0X5E1D##PID_0XAB12", false},            // no product left
        {"ab12", "USB#VID_0X5E1D##PID_0X20202AB12", false},       // five digits
        {"ab12", "NET#VID_0X5E1D##PID_0X202AB12", false},
        {"ab12", "USB#VID_0X##PID_0X202AB12", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " / " + c.stored);
        // The length comes from strlen, so the key holds no terminating zero that would spoil the
        // comparison with the end of the name.
        EXPECT_EQ(BootKeyNamesDevice(CData(c.key, strlen(c.key)), c.stored), c.names);
    }
}

} // namespace
