// Pages and jobs of the asynchronous mode: pages split at separators, their
// states as the writer and the device move them, jobs ended, resent,
// skipped and killed, and the status events with their job records.
#include <gtest/gtest.h>

#include <mutex>

#include "LayerHarness.h"
#include "Page.h"

using namespace layertest;
using namespace KZCommandParser;

namespace {

std::mutex g_mutex;
std::vector<std::string> g_events;

void Record(void*, uint32_t code, CData data)
{
    if (code == PHE_COMMAND_ASYNC) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_events.push_back(Str(data));
    }
}

class PageQueue : public ::testing::Test {
protected:
    void SetUp() override { g_events.clear(); }
    std::vector<std::string> Events()
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_events;
    }
    // Writes what the writer gets, all of it.
    std::string SendNext(uint32_t* pageId = nullptr)
    {
        uint32_t id = 0;
        const CData data = m_queue.GetData(&id);
        int sent = 0, flagged = 0;
        m_queue.SetBytesSent(static_cast<uint32_t>(data.GetLength()), &sent, &flagged);
        if (pageId != nullptr)
            *pageId = id;
        return Str(data);
    }

    CPageQueue m_queue{nullptr, &Record};
};

} // namespace

TEST_F(PageQueue, PagesEndAtSeparatorsAndAreReportedAsTheyMove)
{
    m_queue.StartJob(7);
    m_queue.AddData(Data("A\x17" "B\x17"));
    ASSERT_EQ(Events().size(), 2u);  // two pages closed
    EXPECT_EQ(Events()[1], U32s({kPageClosed, 7, 0, 0, 2}));
    uint32_t first = 0, second = 0;
    EXPECT_EQ(SendNext(&first), "A");
    EXPECT_EQ(Events().back(), U32s({kPageSent, 7, 0, 1, 1}));
    EXPECT_EQ(SendNext(&second), "B");
    EXPECT_NE(first, second);

    // The second page cannot be done before the first.
    m_queue.SetState(second, kDone);
    EXPECT_EQ(Events().back(), U32s({kPageSent, 7, 0, 2, 0}));
    m_queue.SetState(first, kDone);
    m_queue.SetState(second, kDone);
    EXPECT_EQ(Events().back(), U32s({kPageDone}));  // the completed job is cleaned up
    EXPECT_EQ(m_queue.GetCurrentState().GetLength(), 0u);
}

TEST_F(PageQueue, AnOpenPageWaitsForMoreDataOrTheEndOfItsJob)
{
    m_queue.StartJob(0);
    m_queue.AddData(Data("AB"));
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(Str(m_queue.GetCurrentState()), U32s({0, 0, 0, 1}));  // a job of id 0 still has its record
    EXPECT_EQ(SendNext(), "AB");  // an open page is written as it comes
    m_queue.AddData(Data("C"));
    EXPECT_EQ(SendNext(), "C");
    m_queue.EndJob();
    ASSERT_EQ(Events().size(), 1u);
    EXPECT_EQ(Events()[0], U32s({kPageClosed, 0, 0, 0, 1}));
}

TEST_F(PageQueue, TwoJobsGiveTwoRecordsAndPageIdsAreUniqueAcrossQueues)
{
    m_queue.StartJob(1);
    m_queue.AddData(Data("a\x17"));
    m_queue.StartJob(2);
    m_queue.AddData(Data("b\x17" "c\x17"));
    EXPECT_EQ(Str(m_queue.GetCurrentState()), U32s({1, 0, 0, 1, 2, 0, 0, 2}));
    EXPECT_FALSE(m_queue.IsUniqueJobId(2));
    EXPECT_TRUE(m_queue.IsUniqueJobId(3));
    CPageQueue other(nullptr, &Record);
    other.AddData(Data("x\x17"));
    uint32_t mine = 0, theirs = 0;
    m_queue.GetData(&mine);
    other.GetData(&theirs);
    EXPECT_NE(mine, theirs);
}

TEST_F(PageQueue, AKilledPageSendsWhatCompletesItsCutCommandThenGoes)
{
    m_queue.StartJob(5);
    m_queue.AddData(Data(std::string("\x1d\x28\x6b\x05\x00" "12345", 10) + "\x17"));
    uint32_t id = 0;
    m_queue.GetData(&id);
    int sent = 0, flagged = 0;
    m_queue.SetBytesSent(4, &sent, &flagged);  // cut inside the command
    m_queue.KillJob(5);
    const CData zeros = m_queue.GetData(&id);
    EXPECT_EQ(Str(zeros), std::string(6, '\0'));
    m_queue.SetBytesSent(6, &sent, &flagged);
    EXPECT_EQ(m_queue.GetData(&id).GetLength(), 0u);
    EXPECT_EQ(m_queue.GetCurrentState().GetLength(), 0u);
}

TEST_F(PageQueue, ResendSkipAndCleanUpData)
{
    m_queue.StartJob(3);
    m_queue.MarkResend();
    m_queue.AddData(Data(std::string("\x1b\x21\x08" "AB", 5) + "\x17" "CD\x17"));
    EXPECT_EQ(m_queue.GetResendStatus(), 1u);
    uint32_t id = 0;
    m_queue.GetData(&id);
    int sent = 0, flagged = 0;
    m_queue.SetBytesSent(2, &sent, &flagged);
    // The cut command of the page being written still needs one byte.
    EXPECT_EQ(Str(m_queue.GetCleanUpData(false)), U32s({1}));
    EXPECT_EQ(Str(m_queue.GetCleanUpData(true)), U32s({3}));
    m_queue.ResendPage();
    EXPECT_EQ(SendNext(), std::string("\x1b\x21\x08" "AB", 5));  // from its start
    m_queue.SkipIncompletePage();
    m_queue.SkipIncompletePage();
    EXPECT_EQ(m_queue.GetIncompleteJobId(), 0xFFFFFFFFu);
}

// A long page goes out in pieces, so that no single write of the writer
// lasts as long as the whole page; it counts as sent after its last piece.
TEST_F(PageQueue, ALongPageIsTakenInPieces)
{
    m_queue.StartJob(4);
    std::string page;
    for (uint32_t i = 0; i < 2 * CPage::kMaxPiece + 100; ++i)
        page += static_cast<char>('a' + i % 26);
    m_queue.AddData(Data(page + "\x17"));
    std::string out;
    std::vector<size_t> pieces;
    for (int i = 0; i < 10 && out.size() < page.size(); ++i) {
        const std::string piece = SendNext();
        pieces.push_back(piece.size());
        out += piece;
    }
    EXPECT_EQ(pieces, (std::vector<size_t>{CPage::kMaxPiece, CPage::kMaxPiece, 100}));
    EXPECT_EQ(out, page);
    EXPECT_EQ(Events().back(), U32s({kPageSent, 4, 0, 1, 0}));
}
