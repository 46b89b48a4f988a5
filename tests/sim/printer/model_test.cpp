// The printer's answers, request bytes against reply bytes: status
// requests, identification queries and batches as the host sends them,
// completion markers, setting reads and writes, automatic status, and what
// it prints.
#include <gtest/gtest.h>

#include "PrinterFixture.h"

using namespace sim::printer;
using testbytes::H;
using testbytes::Show;
using testprinter::Printer;

namespace {

// The host's sequences.
const std::string kOfflineCheck = H("10 04 01 10 14 07 01");
// None of this asks for a reply: in the case that uses it, the expected 0F answers the 1D 49 01
// put in front.
const std::string kInit = H("00 00 00 00 00 00 00 00 18 10 05 03 10 14 08 01 03 14 01 06 02 08");
// Asks for the model name twice, by 1D 49 43 and by the real-time 10 14 12 00 03, with the model
// ID between them. A nameless model answers the ID alone.
const std::string kIdentify0 = H("1B 3D 01 1D 49 43 1D 49 01 10 14 12 00 03");
// The model ID query after each text query marks where that answer ends. A text the model lacks
// sends nothing, so two IDs in a row show the gap: W has no text for 6F, and its reply there reads
// 0F 0F.
const std::string kIdentify1 =
    H("1D 49 41 1D 49 01 1D 49 42 1D 49 01 1D 49 44 1D 49 01 1D 49 45 1D 49 01 1D 49 6F 1D 49 01 1D 49 70 1D 49 01 "
      "1D 49 71 1D 49 01");
// Each group asks for a one-byte ID, then a text, then the model name as the closing mark. W has
// no text for 1D 49 22, so its last group is just 00 and the name.
const std::string kIdentify2 = H("1D 49 02 1D 49 20 1D 49 43 1D 49 03 1D 49 21 1D 49 43 1D 49 04 1D 49 22 1D 49 43");

// Builds a setting read followed by a model ID query. The ID comes back even when the model does
// not know the setting, so a reply with only the ID means "no such setting".
std::string Read(uint8_t function, uint8_t parameter)
{
    // The count 02 00 covers function and parameter: Read(0x04, 1) gives 1D 28 45 02 00 04 01 1D
    // 49 01. They are appended as raw characters, so the values need not be printable.
    return H("1D 28 45 02 00") + char(function) + char(parameter) + H("1D 49 01");
}

} // namespace

TEST(PrinterModel, AnswersEachRequestAsTheTablesSay)
{
    struct Case {
        const char* what;
        const char* model;
        std::string request;
        // An empty reply means that the printer must stay silent, not that the answer is left
        // unchecked.
        std::string reply;
    } cases[] = {
        // Status.
        {"probe: real-time status and automatic status", "W", kOfflineCheck, H("12 10 00 00 00")},
        {"DLE EOT 2, 3, 4", "W", H("10 04 02 10 04 03 10 04 04"), H("12 12 12")},
        {"an unsupported DLE EOT is not answered", "W", H("10 04 05 10 04 07 01"), ""},
        {"the extended requests unless the model supports them", "D", H("10 04 06 10 04 00 02 10 04 08 03"), ""},
        {"status requests a model lacks", "W", H("10 14 07 02 10 14 07 03 10 14 07 04 10 14 07 05"), ""},
        {"ink status", "N", H("10 14 07 03"), H("35 40 40 00")},
        {"battery status", "D", H("10 14 07 05"), H("37 45 '80' 00")},
        {"automatic status on request while not ready", "N", H("10 14 14 00 00 01 08"), H("10 00 00 00")},
        {"no automatic status on request", "W", H("10 14 14 00 00 01 08"), ""},
        // Identification.
        {"model ID", "W", H("1D 49 01"), H("0F")},
        {"type, firmware version and custom IDs", "W", H("1D 49 02 1D 49 03 1D 49 04"), H("02 21 00")},
        {"model name", "W", H("1D 49 43"), H("5F 'KZ-W4100II' 00")},
        {"first batch", "W", kIdentify0, H("5F 'KZ-W4100II' 00 0F 37 4D 43 'KZ-W4100II' 00")},
        {"text batch, one model ID after each text", "W", kIdentify1,
         H("5F '1.02 W' 00 0F 5F 'NORVA' 00 0F 5F 'W410000001' 00 0F 5F 'FontA,FontB' 00 0F 0F 5F 'W-SPEC' 00 0F 0F")},
        {"ID batch, one model name after each pair", "W", kIdentify2,
         H("02 3D 20 'W41' 00 5F 'KZ-W4100II' 00 21 3D 21 'TI-W' 00 5F 'KZ-W4100II' 00 00 5F 'KZ-W4100II' 00")},
        {"nameless: no name, no real-time name", "S", kIdentify0, H("0E")},
        {"nameless: single queries", "S", H("1D 49 02 1D 49 03"), H("04 22")},
        {"boot mode check and clear", "W", H("1D 49 01") + kInit, H("0F")},
        {"real-time information 0 to 6", "W",
         H("10 14 12 00 00 10 14 12 00 01 10 14 12 00 02 10 14 12 00 03 10 14 12 00 04 10 14 12 00 05 10 14 12 00 06"),
         H("37 4C 31 0F 00 37 4C 32 02 00 37 4D 41 '1.02 W' 00 37 4D 43 'KZ-W4100II' 00 37 4D 44 'W410000001' 00 "
           "37 4D 45 'FontA,FontB' 00 37 4D 70 'W-SPEC' 00")},
        {"real-time information without a text", "R", H("10 14 12 00 06"), H("37 4D 70 00")},
        // Completion markers.
        {"GS r 1", "W", H("'abc' 0A 1D 72 31"), H("00")},
        {"process ID", "R", H("1D 28 48 06 00 30 30 21 20 20 20"), H("37 22 21 20 20 20 00")},
        // Automatic status.
        {"enable automatic status", "W", H("1D 61 6F"), H("10 00 00 00")},
        {"enable with ink and extended status", "D", H("1D 61 6F 1D 6A 03 1C 28 65 02 00 33 07"),
         H("10 00 00 00 35 40 40 00 39 40 40 00")},
        {"offline response, presenter and lever commands are taken quietly", "D",
         H("1D 28 48 03 00 31 30 32 1C 28 7A 03 00 04 31 01 1D 28 4C 02 00 30 02 1D 28 58 03 00 70 30 30"), ""},
        // Settings.
        {"memory switch", "N", Read(0x04, 1), H("37 21 '00000000' 00 47")},
        {"customised value", "N", Read(0x06, 3), H("37 27 '3' 1F '6' 00 47")},
        {"serial setting", "N", Read(0x0C, 1), H("37 33 '1' 1F '38400' 00 47")},
        {"a setting the model lacks: the separator only", "N", Read(0x04, 9) + Read(0x06, 0x7F), H("47 47")},
        {"label layout", "F", Read(0x32, 0x40), H("37 39 '64' 1F '580' 1F '400' 1F '30' 1F '20' 1F '10' 1F '0' 1F '0' 1F '1' 00 40")},
        {"enter the settings mode", "N", H("1D 28 45 03 00 01 49 4E"), H("37 20 00")},
        // Data and padding.
        {"print data and formatting", "W", H("'AB' 1B 21 08 'C' 0A"), ""},
        {"padding", "W", H("1B 21 00 00 00 1B 64 00"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.model) + ": " + c.what);
        // Each case gets a new printer, so automatic status, or the settings mode entered by one
        // case, cannot change the answers of the next.
        Printer p(c.model);
        EXPECT_EQ(Show(p.Ask(c.request)), Show(c.reply));
    }
}

TEST(PrinterModel, ProfilesAnswerOnlyWithBytesTheHostCanTellApart)
{
    // One-byte answers must have 0x90 clear; texts, data and the real-time
    // name may hold no 0x00 (the host reads them up to the first one).
    for (const ModelProfile& m : Models()) {
        SCOPED_TRACE(m.key);
        // A negative ID is exempt from the bit test. 0x90 is bits 7 and 4: 0x47 passes, while
        // 0x10, the first byte of an automatic status, would fail.
        for (int id : {m.modelId, m.typeId, m.firmwareVersionId, m.customId})
            EXPECT_TRUE(id < 0 || (id & 0x90) == 0) << id;
        // The strings know their length, so find also sees a NUL in the middle, which would end
        // the text early for a host that reads up to the first 00.
        for (const std::string* text : {&m.modelName, &m.firmwareVersion, &m.manufacturer, &m.serialNumber,
                                        &m.fontInformation, &m.specific111, &m.specific112, &m.specific113,
                                        &m.firmwareSeriesCode, &m.typeInformation, &m.inkCartridgeInformation,
                                        &m.deviceName, &m.batteryLevel})
            EXPECT_EQ(text->find('\0'), std::string::npos);
        // The host looks a model up by its ID and its exact name.
        if (!m.modelName.empty()) {
            // A difference here would give the host two names for one printer. Models without a
            // name are skipped, having nothing to compare.
            EXPECT_EQ(m.deviceName, m.modelName);
        }
    }
}

TEST(PrinterModel, PrintsTheDataBetweenCommandsInPagesAndJobs)
{
    Printer p;
    // The two 17 in a row close only one page, as no empty page is expected, and the 1B 21 08
    // between 'B' and 'C' does not split "BC".
    p.model.FromHost(H("'A' 17 17 'B' 1B 21 08 'C' 17"));
    // Both completion requests end a page as 17 does, hence "D" and "E" on their own, but they
    // leave the job open.
    p.model.FromHost(H("'D' 1D 72 31 'E' 1D 28 48 06 00 30 30 20 20 20 20 'F'"));
    // The cuts end jobs and not pages: the last page runs on as "FGHI" while the jobs part into
    // "ABCDEF", "GH" and "I". The final page and job are listed although nothing has closed them.
    p.model.FromHost(H("1D 56 41 00 'GH' 1D 56 00 'I'"));
    EXPECT_EQ(p.model.Printed(), "ABCDEFGHI");
    EXPECT_EQ(p.model.Pages(), (std::vector<std::string>{"A", "BC", "D", "E", "FGHI"}));
    EXPECT_EQ(p.model.Jobs(), (std::vector<std::string>{"ABCDEF", "GH", "I"}));
    // Only commands with a prefix are listed; the 17 bytes leave no entry, though they divide the
    // pages.
    EXPECT_EQ(p.model.Commands(), (std::vector<std::string>{H("1B 21 08"), H("1D 72 31"),
                                                            H("1D 28 48 06 00 30 30 20 20 20 20"), H("1D 56 41 00"),
                                                            H("1D 56 00")}));

    // A command cut short by the host and completed by its NUL padding:
    // nothing of it is printed.
    Printer q;
    // The three calls cut 1B 21 after each byte. The first NUL of the last call becomes the
    // parameter of 1B 21, the next two are padding that prints nothing, and 1B 64 00 is read
    // normally.
    q.model.FromHost(H("'X' 1B"));
    q.model.FromHost(H("21"));
    q.model.FromHost(H("00 00 00 1B 64 00 'Y'"));
    EXPECT_EQ(q.model.Printed(), "XY");
    EXPECT_EQ(q.model.Commands(), (std::vector<std::string>{H("1B 21 00"), H("1B 64 00")}));
}

TEST(PrinterModel, AppliesMemorySwitchWritesOnlyInTheSettingsModeAndAfterLeavingIt)
{
    Printer p("N");
    // The count 0A 00 is 10: function 03, switch 01 and eight characters. Only the sixth is '1',
    // so 00000000 becomes 00000100; the positions given as '2' still read 0 afterwards.
    const std::string write = H("1D 28 45 0A 00 03 01 '22222122'");
    // The parameters after the function byte are the letters IN here and OUT in the leaving
    // command, with counts of 3 and 4.
    const std::string enter = H("1D 28 45 03 00 01 49 4E");
    const std::string leave = H("1D 28 45 04 00 02 4F 55 54");

    p.Ask(write);  // outside the mode: ignored
    EXPECT_EQ(p.model.MemorySwitch(1), "00000000");

    // The only bytes expected are the answer to entering the mode; the write itself is not
    // answered.
    EXPECT_EQ(Show(p.Ask(enter + write)), Show(H("37 20 00")));
    EXPECT_EQ(p.model.MemorySwitch(1), "00000000");  // until the printer restarts
    // Turns automatic status on before leaving, so that the check at the end has something for the
    // restart to switch off.
    p.Ask(H("1D 61 6F"));
    p.Ask(leave);
    EXPECT_EQ(p.model.MemorySwitch(1), "00000100");
    EXPECT_EQ(Show(p.Ask(Read(0x04, 1))), Show(H("37 21 '00000100' 00 47")));

    // The restart turned the automatic status off again.
    p.link.Clear();
    // Opening the cover is a change that automatic status would report if it were still on. The
    // link was cleared just before, so whatever it holds afterwards comes from this change.
    p.model.SetConditions(kCoverOpen, true);
    // Without the wait, an empty link could merely mean that the model had not got round to
    // sending yet.
    p.model.WaitIdle(5000);
    EXPECT_EQ(p.link.Bytes(), "");
}

TEST(PrinterModel, CustomRepliesTakeThePlaceOfTheBuiltInOnes)
{
    Printer p;
    p.model.AddReply(H("1D 49 01"), {reply::InfoByte(0x2A)});
    // The request is registered by its first three bytes only, and the longer 1D 28 6B 03 00 31 41
    // 30 still matches it.
    p.model.AddReply(H("1D 28 6B"), reply::NumberBlocks(0x75, {12, 34, -5}, 4));
    EXPECT_EQ(Show(p.Ask(H("1D 49 01"))), Show(H("2A")));
    // The numbers become the text "12,34,-5,", cut every 4 characters without regard to where a
    // number ends: "12,3", "4,-5" and ",". The byte before the text is 41 while more blocks follow
    // and 40 on the last.
    EXPECT_EQ(Show(p.Ask(H("1D 28 6B 03 00 31 41 30"))),
              Show(H("37 75 41 '12,3' 00 37 75 41 '4,-5' 00 37 75 40 ',' 00")));
}
