// The command-language length engine: command lengths and flags as a table,
// the outgoing stream cut at every byte, and lengths that client data
// announces far beyond what any buffer holds.
#include <gtest/gtest.h>

#include <algorithm>

#include "CmdParser.h"
#include "LayerHarness.h"

using namespace layertest;
using KZCommandParser::CCmdParser;

namespace {

struct Command {
    const char* what;
    std::string bytes;
    uint64_t length;  // of the first command
    bool flagged;
};

std::vector<Command> Commands()
{
    const std::string raster = B({0x1D, 0x76, 0x30, 0x00, 0x02, 0x00, 0x03, 0x00}) + std::string(6, 'r');
    return {
        {"ESC ! n", B({0x1B, 0x21, 0x08}), 3, false},
        {"ESC @", B({0x1B, 0x40}), 2, false},
        {"GS ( k", B({0x1D, 0x28, 0x6B, 0x03, 0x00, 0x31, 0x43, 0x05}), 8, false},
        {"ESC c 0: the operator is needed", B({0x1B, 0x63, 0x30, 0x04}), 4, true},
        {"ESC c 1", B({0x1B, 0x63, 0x31, 0x04}), 4, false},
        {"GS ( G function 0 is flagged", B({0x1D, 0x28, 0x47, 0x02, 0x00, 0x30, 0x01}), 7, true},
        {"GS ( G function 1", B({0x1D, 0x28, 0x47, 0x02, 0x00, 0x31, 0x01}), 7, false},
        {"DLE DC4 8", B({0x10, 0x14, 0x08, 1, 3, 20, 1, 6, 2, 8}), 10, false},
        {"DLE EOT 7 1", B({0x10, 0x04, 0x07, 0x01}), 4, false},
        {"DLE EOT 1", B({0x10, 0x04, 0x01}), 3, false},
        {"GS v 0 raster", raster, raster.size(), false},
        {"ESC * 33 with 2 columns", B({0x1B, 0x2A, 33, 0x02, 0x00}) + std::string(6, 'c'), 11, false},
        {"GS k 4 to the zero", B({0x1D, 0x6B, 0x04}) + "123" + Z, 7, false},
        {"GS k 0x49 counted", B({0x1D, 0x6B, 0x49, 0x03}) + "abc", 7, false},
        {"GS V 0x41 n", B({0x1D, 0x56, 0x41, 0x03}), 4, false},
        {"GS V 0", B({0x1D, 0x56, 0x30}), 3, false},
        {"GS * 1 2", B({0x1D, 0x2A, 1, 2}) + std::string(16, 'x'), 20, false},
        {"ESC & 3 65 66", B({0x1B, 0x26, 3, 65, 66, 1, 'a', 'a', 'a', 2, 'b', 'b', 'b', 'b', 'b', 'b'}), 16, false},
        {"FS q 1 image", B({0x1C, 0x71, 1, 1, 0, 1, 0}) + std::string(8, 'q'), 15, false},
        {"FS | M A1", B({0x1C, 0x7C, 'M', 0xA1, 1, 2, 3, 4, 5, 6, 7}), 11, false},
        {"GS C ; six fields", B({0x1D, 0x43, ';'}) + "1;2;3;4;5;", 13, false},
        {"GS D with a zero block length", B({0x1D, 0x44}) + std::string(20, '\0'), 2 + 7 + 1084, false},
        {"an unknown ESC command has no parameters", B({0x1B, 0x7E, 'z'}), 2, false},
        {"GS 8 L with a 4 GiB block", B({0x1D, 0x38, 'L', 0xFF, 0xFF, 0xFF, 0xFF}), 2 + 5 + 0xFFFFFFFFull, false},
        {"FS q with the largest sizes", B({0x1C, 0x71, 1, 0xFF, 0xFF, 0xFF, 0xFF}), 3 + 4 + 8ull * 0xFFFF * 0xFFFF,
         false},
    };
}

} // namespace

TEST(LengthEngine, CommandLengthsAndFlags)
{
    const CData none;
    for (const Command& c : Commands()) {
        SCOPED_TRACE(c.what);
        bool flagged = false;
        EXPECT_EQ(CCmdParser::CommandEnd(Data(c.bytes), none, 0, &flagged), c.length);
        EXPECT_EQ(flagged, c.flagged);
    }
}

TEST(LengthEngine, BytesStillNeededByACommandCutShort)
{
    EXPECT_EQ(CCmdParser::BytesToComplete(Data(B({0x1B, 0x21})), 2), 1u);
    EXPECT_EQ(CCmdParser::BytesToComplete(Data(B({0x1B, 0x21, 0x08})), 3), 0u);
    EXPECT_EQ(CCmdParser::BytesToComplete(Data(B({0x1D, 0x28, 0x6B, 0x03})), 4), 4u);
    EXPECT_EQ(CCmdParser::BytesToComplete(Data(B({0x41, 0x1B})), 2), 1u);  // a prefix alone
    // A length announced by the data is counted without wrapping, and cut
    // to what a u32 holds.
    EXPECT_EQ(CCmdParser::BytesToComplete(Data(B({0x1D, 0x38, 'L', 0xFF, 0xFF, 0xFF, 0xFF})), 7), 0xFFFFFFFFu);
    EXPECT_EQ(CCmdParser::BytesToComplete(Data(B({0x1C, 0x71, 1, 0xFF, 0xFF, 0xFF, 0xFF})), 7), 0xFFFFFFFFu);
}

TEST(LengthEngine, LongestCommandBeforeTheFirstSeparator)
{
    EXPECT_EQ(CCmdParser::FindLongestCommand(Data(B({0x1B, 0x40, 0x17, 0x1D, 0x76, 0x30, 0x00, 0x10, 0x00, 0x01, 0x00}))),
              2u);
    EXPECT_EQ(CCmdParser::FindLongestCommand(CData()), 2u);
    EXPECT_EQ(CCmdParser::FindLongestCommand(Data(B({0x41, 0x1B, 0x21, 0x08, 0x1D, 0x28, 0x6B, 0x03, 0x00, 1, 2, 3}))),
              8u);
}

// A stream of every command above, separated into pages, written in two
// pieces cut at every byte: the pages (but for empty ones) and the first
// flagged command come out the same wherever the cut is.
TEST(LengthEngine, StreamCutAtEveryByteGivesTheSamePagesAndFlags)
{
    std::string stream;
    for (const Command& c : Commands())
        if (c.length == c.bytes.size())
            stream += c.bytes + "ab";
    stream += B({0x1B, 0x21, 0x17}) + B({0x17, 0x17}) + "next page" + B({0x1B, 0x63, 0x30, 0x04}) + B({0x17}) + "tail";

    auto pages = [](const std::vector<std::string>& pieces, std::vector<std::string>* out) {
        CData page;
        for (const std::string& piece : pieces) {
            CData added = Data(piece);
            uint32_t flaggedEnd = 0;
            while (CCmdParser::AddCommands(&page, &added, &flaggedEnd) == 1) {
                // A run of separators split by the cut ends an empty page,
                // which carries nothing to send.
                if (page.GetLength() != 0)
                    out->push_back(Str(page));
                page = CData();
            }
        }
        out->push_back(Str(page));
    };
    std::vector<std::string> whole;
    pages({stream}, &whole);
    ASSERT_EQ(whole.size(), 3u);
    EXPECT_EQ(whole[1], "next page" + B({0x1B, 0x63, 0x30, 0x04}));
    EXPECT_EQ(whole[2], "tail");
    // Where the flagged commands end: ESC c "0" and GS ( G "0".
    std::vector<size_t> flaggedEnds;
    for (const std::string& flagged : {B({0x1B, 0x63, 0x30, 0x04}), B({0x1D, 0x28, 0x47, 0x02, 0x00, 0x30, 0x01})})
        for (size_t at = stream.find(flagged); at != std::string::npos; at = stream.find(flagged, at + 1))
            flaggedEnds.push_back(at + flagged.size());
    std::sort(flaggedEnds.begin(), flaggedEnds.end());
    ASSERT_EQ(flaggedEnds.size(), 3u);
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::vector<std::string> split;
        pages({stream.substr(0, cut), stream.substr(cut)}, &split);
        EXPECT_EQ(split, whole);

        // The wait after a flagged command: the write stops right after it.
        int wait = 1;
        const CData earlier = Data(stream.substr(0, cut));
        const CData rest = CCmdParser::CheckCommands(earlier, Data(stream.substr(cut)), &wait);
        size_t flaggedAt = std::string::npos;
        for (size_t end : flaggedEnds)
            if (end > cut) {
                flaggedAt = end;
                break;
            }
        if (flaggedAt != std::string::npos) {
            EXPECT_EQ(wait, 1);
            EXPECT_EQ(cut + rest.GetLength(), flaggedAt);
        } else {
            EXPECT_EQ(wait, 0);
            EXPECT_EQ(cut + rest.GetLength(), stream.size());
        }
    }
}

TEST(LengthEngine, SeparatorsInsideParametersAreNoSeparators)
{
    CData page;
    CData added = Data(B({0x41, 0x17, 0x17, 0x42}));
    uint32_t flaggedEnd = 0;
    EXPECT_EQ(CCmdParser::AddCommands(&page, &added, &flaggedEnd), 1);
    EXPECT_EQ(Str(page), "A");
    EXPECT_EQ(Str(added), "B");
    page = CData();
    added = Data(B({0x1B, 0x21, 0x17}));
    EXPECT_EQ(CCmdParser::AddCommands(&page, &added, &flaggedEnd), 0);
    EXPECT_EQ(Str(page), B({0x1B, 0x21, 0x17}));
    EXPECT_EQ(added.GetLength(), 0u);
    // Without the wait flag nothing is measured.
    int wait = 0;
    EXPECT_EQ(Str(CCmdParser::CheckCommands(CData(), Data(B({0x1B, 0x63, 0x30, 0x04, 0x41})), &wait)).size(), 5u);
}
