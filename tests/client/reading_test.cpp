// The hand-over of the reading between a request that reads its reply itself
// and the link's reader thread, on a connection over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "PHCodes.h"
#include "PHISocketConnection.h"

namespace {

class PairConnection final : public CPHISocketConnection {
public:
    PairConnection() : CPHISocketConnection("PairConnection")
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_pair) == 0)
            SetSocket(m_pair[0]);
    }
    ~PairConnection() override
    {
        StopThreads();
        if (m_pair[1] >= 0)
            close(m_pair[1]);
    }

    using CPHISocketConnection::GiveReading;
    using CPHISocketConnection::TakeReading;
    // What the reader thread leaves behind when it was woken while this
    // thread read the link, and what ended the link meanwhile.
    void MissedWhile(bool linkBroken, bool stopped)
    {
        m_missed.store(true);
        m_linkBroken.store(linkBroken);
        m_stopReading.store(stopped);
    }
    bool ReadLockFree()
    {
        if (!m_readLock.try_lock())
            return false;
        m_readLock.unlock();
        return true;
    }

protected:
    uint32_t Connect() override { return PHR_UNEXPECTED_SYSTEM_ERROR; }

private:
    int m_pair[2] = {-1, -1};
};

// The reader thread was woken while a request read the link, and the link
// failed or was being closed before the request gave the reading back: the
// request returns at once, and the read lock is free.
TEST(ReadingHandOver, GivingBackAfterTheLinkEndedReturns)
{
    struct Case {
        const char* name;
        bool linkBroken;
        bool stopped;
    };
    const Case cases[] = {
        {"link failed", true, false},
        {"link being closed", false, true},
        {"both", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Left to the process's end if it never returns.
        auto connection = std::make_shared<PairConnection>();
        // The request's thread takes the reading and gives it back.
        std::packaged_task<bool()> request([connection, c] {
            if (!connection->TakeReading())
                return false;
            connection->MissedWhile(c.linkBroken, c.stopped);
            connection->GiveReading();
            return true;
        });
        std::future<bool> given = request.get_future();
        std::thread requester(std::move(request));
        if (given.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            requester.detach();
            FAIL() << "GiveReading did not return";
        }
        requester.join();
        EXPECT_TRUE(given.get()) << "the reading was not taken";
        EXPECT_TRUE(connection->ReadLockFree());
    }
}

} // namespace
