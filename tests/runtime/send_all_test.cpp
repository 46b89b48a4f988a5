// The send-all loop on a real socket pair: whole messages across partial
// sends, and each way a send that cannot finish ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SendAll.h"

namespace {

class SendAllTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fd), 0);
        // A small send buffer, so a message needs many sends.
        const int size = 4096;
        setsockopt(m_fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    void TearDown() override
    {
        for (int fd : m_fd)
            if (fd >= 0)
                close(fd);
    }
    void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }
    // Fills the socket until it takes nothing more; it is left non-blocking
    // unless asked otherwise.
    void Fill(bool nonBlocking = true)
    {
        if (nonBlocking)
            NonBlocking(m_fd[0]);
        const std::string chunk(4096, 'f');
        while (send(m_fd[0], chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }

    int m_fd[2] = {-1, -1};
};

TEST_F(SendAllTest, PiecesArriveWholeAndInOrderAcrossPartialSends)
{
    NonBlocking(m_fd[0]);
    std::string a(100000, 'a'), b(7, 'b'), c(300000, 'c');
    for (size_t i = 0; i < c.size(); i += 1000)
        c[i] = static_cast<char>('0' + i % 10);
    const iovec pieces[] = {{&a[0], a.size()}, {nullptr, 0}, {&b[0], b.size()}, {&c[0], c.size()}};
    std::string received;
    std::thread reader([&] {
        char buffer[3000];
        ssize_t n;
        while ((n = read(m_fd[1], buffer, sizeof(buffer))) > 0)
            received.append(buffer, static_cast<size_t>(n));
    });
    Socket::SendBound bound;
    bound.ms = 10000;
    EXPECT_TRUE(Socket::SendAll(m_fd[0], pieces, 4, bound));
    shutdown(m_fd[0], SHUT_WR);
    reader.join();
    EXPECT_TRUE(received == a + b + c);
}

// A full socket, either non-blocking or blocking (with a long send time-out
// of its own) and sent to without blocking: the send waits within its bound
// and its stop, and a peer that reads lets it finish.
class FullSocketTest : public SendAllTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Modes, FullSocketTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "BlockingSentToWithoutBlocking" : "NonBlocking";
                         });

TEST_P(FullSocketTest, AFullSocketEndsTheSendWithItsBoundOrItsStop)
{
    const bool neverBlock = GetParam();
    if (neverBlock) {
        const timeval limit{30, 0};
        setsockopt(m_fd[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    }
    Fill(!neverBlock);
    ASSERT_EQ(neverBlock ? 0 : O_NONBLOCK, fcntl(m_fd[0], F_GETFL) & O_NONBLOCK);
    const std::string message(100000, 'm');
    Socket::SendBound bound;
    bound.neverBlock = neverBlock;
    bound.ms = 200;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Socket::SendAll(m_fd[0], message.data(), message.size(), bound));
    EXPECT_EQ(errno, ETIMEDOUT);
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_GE(spent, std::chrono::milliseconds(190));
    EXPECT_LT(spent, std::chrono::seconds(5));

    // No bound: the stop ends it, looked at every slice.
    std::atomic<bool> stop{false};
    bound = Socket::SendBound();
    bound.neverBlock = neverBlock;
    bound.sliceMs = 10;
    bound.stop = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Socket::SendAll(m_fd[0], message.data(), message.size(), bound));
    EXPECT_EQ(errno, ECANCELED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    stopper.join();

    // The peer reads: everything left in the socket, then the whole message.
    size_t received = 0;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(m_fd[1], buffer, sizeof(buffer))) > 0)
            received += static_cast<size_t>(n);
    });
    bound = Socket::SendBound();
    bound.neverBlock = neverBlock;
    bound.ms = 10000;
    EXPECT_TRUE(Socket::SendAll(m_fd[0], message.data(), message.size(), bound));
    shutdown(m_fd[0], SHUT_WR);
    reader.join();
    EXPECT_GE(received, message.size());
}

TEST_F(SendAllTest, FailuresOfTheSocketAndOfTheArguments)
{
    // A blocking socket that reports itself full has passed its own time-out.
    const timeval limit{0, 100 * 1000};
    setsockopt(m_fd[0], SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    const std::string big(1 << 20, 'x');
    Socket::SendBound bound;
    EXPECT_FALSE(Socket::SendAll(m_fd[0], big.data(), big.size(), bound));
    EXPECT_EQ(errno, ETIMEDOUT);

    std::vector<iovec> many(Socket::kMaxSendPieces + 1, iovec{const_cast<char*>(big.data()), 1});
    EXPECT_FALSE(Socket::SendAll(m_fd[0], many.data(), static_cast<int>(many.size()), bound));
    EXPECT_EQ(errno, EINVAL);

    // A peer that went away: a failure, no SIGPIPE.
    close(m_fd[1]);
    m_fd[1] = -1;
    EXPECT_FALSE(Socket::SendAll(m_fd[0], "abc", 3, bound));
    EXPECT_EQ(errno, EPIPE);
    // Nothing to send is sent at once.
    EXPECT_TRUE(Socket::SendAll(m_fd[0], nullptr, 0, bound));
}

} // namespace
