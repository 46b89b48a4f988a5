// The reading turn of a link, driven step by step in process: which thread
// reads a link, and that bytes coming while it reads are not left unread.
// Nothing is ever written to the links' sockets, so the request threads
// are never woken for them and only the test takes and gives the turns.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "RequestExecutor.h"

namespace {

class CUnservedLink : public CPolledLink {
public:
    void Serve(CRequestBatch&) override { ADD_FAILURE() << "a link nobody wrote to was served"; }
};

// A link attached to a group's poll set, over one end of a socket pair whose
// other end stays open and silent.
class CAttached {
public:
    CAttached()
    {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_sockets), 0);
        m_group = RequestThreads::Join();
        EXPECT_GE(m_group, 0);
        EXPECT_TRUE(RequestThreads::Attach(m_group, m_sockets[0], &m_link, &m_token));
    }
    ~CAttached()
    {
        End();
        ::close(m_sockets[0]);
        ::close(m_sockets[1]);
    }
    // What the link's holder does when the link ends.
    void End()
    {
        if (m_token != 0)
            RequestThreads::Detach(m_group, m_sockets[0], m_token);
        m_token = 0;
    }
    uint64_t Token() const { return m_token; }
    CPolledLink* Link() { return &m_link; }

private:
    int m_sockets[2] = {-1, -1};
    int m_group = -1;
    uint64_t m_token = 0;
    CUnservedLink m_link;
};

enum class Op { Take, GiveUp };
enum class Result { Taken, Refused, Given };

struct Step {
    const char* what;
    Op op;
    Result expected;
};

Result Apply(Op op, uint64_t token, CPolledLink* link)
{
    if (op == Op::Take) {
        CPolledLink* taken = RequestThreads::TakeTurn(token);
        EXPECT_TRUE(taken == nullptr || taken == link);
        return taken != nullptr ? Result::Taken : Result::Refused;
    }
    return RequestThreads::Release(token) ? Result::Given : Result::Refused;
}

const char* Name(Result result)
{
    switch (result) {
    case Result::Taken:
        return "taken";
    case Result::Refused:
        return "refused";
    case Result::Given:
        return "given";
    }
    return "?";
}

} // namespace

// One thread holds the turn; a thread woken meanwhile leaves the link to it
// but marks that bytes came, and the holder must then read again (once,
// however many came) before the turn is free.
TEST(ReadingTurn, BytesComingWhileHeldAreReadByTheHolder)
{
    const Step steps[] = {
        {"woken with the turn free", Op::Take, Result::Taken},
        {"woken while it is held: marks bytes came", Op::Take, Result::Refused},
        {"holder gives up: must read again, the mark goes", Op::GiveUp, Result::Refused},
        {"holder gives up after reading again", Op::GiveUp, Result::Given},
        {"woken with the turn free again", Op::Take, Result::Taken},
        {"holder gives up with nothing new", Op::GiveUp, Result::Given},
        {"woken again", Op::Take, Result::Taken},
        {"woken while held", Op::Take, Result::Refused},
        {"woken while held once more: the same mark", Op::Take, Result::Refused},
        {"holder must read again", Op::GiveUp, Result::Refused},
        {"and only once", Op::GiveUp, Result::Given},
    };
    CAttached link;
    for (const Step& step : steps)
        EXPECT_STREQ(Name(Apply(step.op, link.Token(), link.Link())), Name(step.expected)) << step.what;
}

// A wake-up that comes after its link ended takes nothing: neither from the
// ended link nor from a new link that got its slot, whose turn it leaves
// free and unmarked.
TEST(ReadingTurn, TokenOfAnEndedLinkTakesNothing)
{
    CAttached first;
    const uint64_t stale = first.Token();
    ASSERT_NE(RequestThreads::TakeTurn(stale), nullptr);
    first.End();  // as the holder does when the link ends
    EXPECT_EQ(RequestThreads::TakeTurn(stale), nullptr) << "before the slot is reused";

    CAttached second;
    ASSERT_EQ(static_cast<uint32_t>(second.Token()), static_cast<uint32_t>(stale)) << "the freed slot is reused";
    ASSERT_NE(second.Token(), stale);
    EXPECT_EQ(RequestThreads::TakeTurn(stale), nullptr) << "the slot's new link is free";
    EXPECT_EQ(RequestThreads::TakeTurn(second.Token()), second.Link());
    EXPECT_EQ(RequestThreads::TakeTurn(stale), nullptr) << "the slot's new link is held";
    EXPECT_TRUE(RequestThreads::Release(second.Token())) << "the stale wake-up left a mark on the new link";
}
