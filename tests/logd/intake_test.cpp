// The log service's intake on its own: senders that each connect for their
// next message only once the last one is written, as the log client does,
// and a loop that takes what the intake threads accepted. Whatever the
// number of intake threads, and whether the loop keeps up or lets
// connections pile up past what may wait for it, every message reaches the
// loop once and each sender's in the order it sent them.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Intake.h"
#include "LocalSocket.h"
#include "LogDaemon.h"
#include "LogPipe.h"
#include "LogProtocol.h"
#include "Paths.h"
#include "TempDir.h"

namespace {

constexpr int kSenders = 8;
constexpr int kEach = 300;

// One message on a connection of its own, through the client's pipe to the
// log socket; false when it could not go.
bool SendOne(int sender, int number)
{
    const std::string text = std::to_string(sender) + " " + std::to_string(number);
    const _NRVLOG_HEADER h = CLogDaemon::Header(NRVLOG_RECORD, 0, text.size(), 0);
    CLogPipe pipe;
    pipe.SetTimeout(10000);  // a full backlog holds the connect at most this long
    return pipe.OpenPipe(0) && pipe.Write(&h, sizeof(h)) && pipe.Write(text.data(), text.size());
}

// The message of a connection taken: what the intake read first, and the
// rest read here (bounded), as the service's loop would.
std::string Message(const CIntake::Accepted& a)
{
    std::string bytes(reinterpret_cast<const char*>(a.bytes), a.length);
    for (int wait = 0; wait < 100; ++wait) {
        if (bytes.size() >= sizeof(_NRVLOG_HEADER)) {
            _NRVLOG_HEADER h;
            std::memcpy(&h, bytes.data(), sizeof(h));
            if (bytes.size() >= sizeof(h) + h.textLength)
                return bytes.substr(sizeof(h), h.textLength);
        }
        pollfd p{a.fd, POLLIN, 0};
        char more[256];
        const ssize_t n = poll(&p, 1, 100) > 0 ? recv(a.fd, more, sizeof(more), MSG_DONTWAIT) : -1;
        if (n == 0)
            break;
        if (n > 0)
            bytes.append(more, static_cast<size_t>(n));
    }
    return std::string();
}

TEST(LogdIntake, EveryMessageReachesTheLoopOnceAndEachSendersInOrder)
{
    struct Case {
        unsigned threads;
        int loopPauseMs;  // the loop's pause after each turn: connections pile up
    };
    const Case cases[] = {{1, 0}, {2, 0}, {4, 0}, {1, 20}, {2, 20}, {4, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.threads) + " threads, loop pause " + std::to_string(c.loopPauseMs) + " ms");
        testsupport::CTempDir root("veltra-intake-");
        root.MakeDirectories({"/var/norva/veltra"});
        setenv("VELTRA_ROOT", root.Path().c_str(), 1);
        sockaddr_un address;
        const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_GE(listener, 0);
        ASSERT_TRUE(LocalSocketAddress(VeltraPaths::LogSocket(), &address));
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(listen(listener, 4096), 0);
        const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(wake, 0);
        {
            CIntake intake;
            ASSERT_TRUE(intake.Start(listener, wake, c.threads, 16384));
            std::vector<std::thread> senders;
            std::vector<int> unsent(kSenders, 0);
            for (int s = 0; s < kSenders; ++s)
                senders.emplace_back([&, s] {
                    for (int i = 0; i < kEach; ++i)
                        unsent[s] += !SendOne(s, i);
                });

            std::vector<int> next(kSenders, 0);
            int received = 0, early = 0, unreadable = 0;
            std::vector<CIntake::Accepted*> taken;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (received + unreadable < kSenders * kEach && std::chrono::steady_clock::now() < deadline) {
                pollfd p{wake, POLLIN, 0};
                if (poll(&p, 1, 100) > 0) {
                    uint64_t count;
                    ASSERT_EQ(read(wake, &count, sizeof(count)), static_cast<ssize_t>(sizeof(count)));
                }
                intake.Take(taken);
                for (CIntake::Accepted* a : taken) {
                    int s = -1, i = -1;
                    if (std::sscanf(Message(*a).c_str(), "%d %d", &s, &i) != 2 || s < 0 || s >= kSenders) {
                        ++unreadable;
                    } else {
                        early += i != next[s];
                        next[s] = i + 1;
                        ++received;
                    }
                    intake.Close(a->fd);
                }
                if (c.loopPauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.loopPauseMs));
            }
            for (std::thread& t : senders)
                t.join();
            intake.Take(taken);
            intake.Stop();
            EXPECT_EQ(received, kSenders * kEach);
            EXPECT_EQ(early, 0);
            EXPECT_EQ(unreadable, 0);
            EXPECT_TRUE(taken.empty());
            for (int s = 0; s < kSenders; ++s) {
                EXPECT_EQ(unsent[s], 0) << "sender " << s;
                EXPECT_EQ(next[s], kEach) << "sender " << s;
            }
        }
        close(wake);
        close(listener);
    }
}

} // namespace
