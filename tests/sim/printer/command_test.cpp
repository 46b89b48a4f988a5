// The printer consumes each command whole with its parameters: lengths by
// rule, commands cut across reads anywhere, data that looks like commands
// inside parameters, and bounded memory for commands that announce huge
// lengths or never end.
#include <gtest/gtest.h>

#include "CommandTable.h"
#include "TestBytes.h"

using namespace sim::printer;
using testbytes::H;
using testbytes::Show;

namespace {

// The items of a byte stream fed in pieces of chunk bytes ("C <hex>" per
// command, "D <hex>" per run of data, data runs of one piece merged).
std::vector<std::string> Items(const std::string& bytes, size_t chunk)
{
    // One reader lives across the whole loop, so a command cut at the end of one piece is finished
    // by the next.
    CommandReader reader;
    std::vector<std::string> out;
    // chunk must not be 0, or the loop would never advance. substr shortens the last piece by
    // itself: 5 bytes in pieces of 3 are fed as 3 and 2.
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        const std::string piece = bytes.substr(at, chunk);
        reader.Feed(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(),
                    [&](const CommandReader::Item& item) {
                        // A data run may come out as several items, depending on where the stream
                        // was cut. Joining it to a preceding data entry, across pieces too, gives
                        // the same list for every chunk size. Commands are never joined, so two in
                        // a row stay two entries.
                        if (!item.command && !out.empty() && out.back()[0] == 'D')
                            out.back() += " " + Show(item.bytes);
                        else
                            out.push_back((item.command ? "C " : "D ") + Show(item.bytes));
                    });
    }
    // A stream that stops inside a command ends in this extra entry, since the reader has handed
    // out no item for that command yet.
    if (reader.InCommand())
        out.push_back("incomplete");
    return out;
}

} // namespace

TEST(CommandReader, ConsumesEachCommandWholeWhereverTheStreamIsCut)
{
    // The expected lengths follow from the parameters. 1D 28 6B 03 00 counts 3 bytes, low byte
    // first, so 31 43 05 belong to it and 'Z' is data. 1B 2A 21 02 00 takes 2 columns of 3 bytes,
    // 6 in all. 1B 26 03 41 42 covers two characters, each a width byte and then 3 times that many
    // bytes: 02 takes 6, 01 takes 3. In the raster case 2 bytes by 1 row swallow the first 10 04,
    // and only the second one starts a command.
    struct Case {
        const char* what;
        std::string stream;
        std::vector<std::string> items;
    } cases[] = {
        {"fixed count", H("'A' 1B 21 08 'B'"), {"D 41", "C 1B 21 08", "D 42"}},
        {"a separator inside parameters is a parameter", H("1B 21 17"), {"C 1B 21 17"}},
        {"ESC ( / FS ( / GS ( counted", H("1D 28 6B 03 00 31 43 05 'Z'"), {"C 1D 28 6B 03 00 31 43 05", "D 5A"}},
        {"DLE EOT n", H("10 04 01 10 04 04"), {"C 10 04 01", "C 10 04 04"}},
        {"DLE EOT 0/7/8 take one more", H("10 04 00 01 10 04 07 02 10 04 08 03"),
         {"C 10 04 00 01", "C 10 04 07 02", "C 10 04 08 03"}},
        {"DLE DC4 by function", H("10 14 07 01 10 14 12 00 03 10 14 14 00 00 01 08 10 14 08 01 03 14 01 06 02 08"),
         {"C 10 14 07 01", "C 10 14 12 00 03", "C 10 14 14 00 00 01 08", "C 10 14 08 01 03 14 01 06 02 08"}},
        {"DLE DC4 unknown function", H("10 14 63 'A'"), {"C 10 14 63", "D 41"}},
        {"DLE ENQ", H("10 05 03"), {"C 10 05 03"}},
        {"raster data holding DLE EOT is data", H("1D 76 30 00 02 00 01 00 10 04 10 04 01"),
         {"C 1D 76 30 00 02 00 01 00 10 04", "C 10 04 01"}},
        {"GS 8 L counted by u32", H("1D 38 4C 04 00 00 00 30 45 10 04 'A'"), {"C 1D 38 4C 04 00 00 00 30 45 10 04", "D 41"}},
        {"ESC D up to NUL", H("1B 44 02 04 08 00 'A'"), {"C 1B 44 02 04 08 00", "D 41"}},
        {"GS k zero-ended", H("1D 6B 04 '12' 00 'A'"), {"C 1D 6B 04 31 32 00", "D 41"}},
        {"GS k counted", H("1D 6B 41 02 00 10"), {"C 1D 6B 41 02 00 10"}},
        {"GS C ; up to the sixth ;", H("1D 43 3B '1;2;3;4;5;' 'A'"), {"C 1D 43 3B 31 3B 32 3B 33 3B 34 3B 35 3B", "D 41"}},
        {"ESC & per character", H("1B 26 03 41 42 02 '123456' 01 '789' 'Z'"),
         {"C 1B 26 03 41 42 02 31 32 33 34 35 36 01 37 38 39", "D 5A"}},
        {"ESC * by mode", H("1B 2A 21 02 00 '123456' 'Z'"), {"C 1B 2A 21 02 00 31 32 33 34 35 36", "D 5A"}},
        {"GS * x by y", H("1D 2A 01 01 '12345678' 'Z'"), {"C 1D 2A 01 01 31 32 33 34 35 36 37 38", "D 5A"}},
        {"FS q images", H("1C 71 01 01 00 01 00 '12345678' 'Z'"), {"C 1C 71 01 01 00 01 00 31 32 33 34 35 36 37 38", "D 5A"}},
        {"FS g 1 counted", H("1C 67 31 00 00 00 00 00 02 00 '12' 'Z'"), {"C 1C 67 31 00 00 00 00 00 02 00 31 32", "D 5A"}},
        {"FS | M", H("1C 7C 4D A1 00 00 00 00 00 00 00 'Z'"), {"C 1C 7C 4D A1 00 00 00 00 00 00 00", "D 5A"}},
        {"GS D by its block", H("1D 44 30 43 30 00 00 00 00 00 00 06 00 00 00 'Z'"),
         {"C 1D 44 30 43 30 00 00 00 00 00 00 06 00 00 00", "D 5A"}},
        {"GS V with and without feed", H("1D 56 41 00 1D 56 00"), {"C 1D 56 41 00", "C 1D 56 00"}},
        {"GS s", H("1D 73 00 01 02 1D 73 30 01"), {"C 1D 73 00 01 02", "C 1D 73 30 01"}},
        {"an unknown command byte has no parameters", H("1B 99 'A'"), {"C 1B 99", "D 41"}},
        {"NUL padding completes a cut command", H("1B 21 00 1B 64 00"), {"C 1B 21 00", "C 1B 64 00"}},
        {"a command cut short waits", H("1D 28 6B 03 00 31"), {"incomplete"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Items(c.stream, c.stream.size()), c.items);
        // Pieces of 1 byte cut every command between all its bytes; 2 and 3 move the cuts, so that
        // a prefix, a count and the data after it arrive together in different ways.
        for (size_t chunk = 1; chunk < 4; ++chunk)
            EXPECT_EQ(Items(c.stream, chunk), c.items) << "in pieces of " << chunk;
    }
}

TEST(CommandReader, FlagsTheCommandsThatWaitForAnOperator)
{
    // The flag depends on parameter bytes, not on the command alone: 1B 63 30 04 and 1B 63 31 04
    // share their first two bytes and differ only in the third. The last three differ in the
    // function byte or in the letter after 1D 28.
    struct Case {
        std::string cmd;
        bool flagged;
    } cases[] = {
        {H("1B 63 30 04"), true},
        {H("1B 63 31 04"), false},
        {H("1D 28 47 02 00 30 01"), true},
        {H("1D 28 47 02 00 31 01"), false},
        {H("1D 28 45 02 00 30 01"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Show(c.cmd));
        // The first two bytes choose the row, so each cmd needs at least two. The whole command
        // then goes to NeedsOperator, because the row does not settle the answer.
        const CommandRow& row = FindRow(static_cast<uint8_t>(c.cmd[0]), static_cast<uint8_t>(c.cmd[1]));
        EXPECT_EQ(NeedsOperator(row, c.cmd), c.flagged);
    }
}

TEST(CommandReader, KeepsMemoryBoundedForHugeOrEndlessCommands)
{
    // A counted command announcing 4 GiB takes everything that follows and
    // keeps only its head.
    CommandReader reader;
    size_t items = 0;
    const std::string head = H("1D 38 4C FF FF FF FF 30 45");
    // The filler is 0x10, the byte that opens the DLE commands, so a reader that lost count would
    // be tempted to start a new command here.
    const std::string block(256 * 1024, '\x10');
    auto count = [&](const CommandReader::Item&) { ++items; };
    reader.Feed(reinterpret_cast<const uint8_t*>(head.data()), head.size(), count);
    for (int i = 0; i < 8; ++i)
        reader.Feed(reinterpret_cast<const uint8_t*>(block.data()), block.size(), count);
    // Eight blocks bring 2 MiB of the announced 4 GiB, so the command is still open and no item
    // may have been delivered.
    EXPECT_EQ(items, 0u);
    EXPECT_TRUE(reader.InCommand());

    // A scan for a terminator that never comes gives up after kScanMax
    // bytes; the bytes after it are read afresh.
    CommandReader endless;
    std::vector<CommandReader::Item> got;
    const std::string start = H("1B 44");
    // No 'x' is a NUL, so nothing in the filler can end the 1B 44 scan; only the limit can.
    const std::string filler(CommandReader::kScanMax, 'x');
    const std::string after = H("10 04 01");
    auto keep = [&](const CommandReader::Item& item) { got.push_back(item); };
    endless.Feed(reinterpret_cast<const uint8_t*>(start.data()), start.size(), keep);
    endless.Feed(reinterpret_cast<const uint8_t*>(filler.data()), filler.size(), keep);
    endless.Feed(reinterpret_cast<const uint8_t*>(after.data()), after.size(), keep);
    // The count is a lower bound because filler left over after the limit may come out as data
    // between the two commands. ASSERT stops the test before got[0] would index an empty vector.
    ASSERT_GE(got.size(), 2u);
    EXPECT_TRUE(got[0].command);
    // length tells how much the command consumed and bytes what was kept of it, so the second may
    // be smaller but not larger than the limit.
    EXPECT_EQ(got[0].length, CommandReader::kScanMax);
    EXPECT_LE(got[0].bytes.size(), CommandReader::kScanMax);
    EXPECT_EQ(got.back().bytes, after);
}
