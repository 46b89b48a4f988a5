// What the client library tests share: a temporary VELTRA_ROOT, the library
// loaded the way applications and the configuration tool load it, and a
// recorder for callbacks.
#pragma once

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ClientLibrary.h"
#include "TempDir.h"
#include "Wait.h"
#include "client/FakeDaemon.h"

namespace clienttest {

// A fresh directory tree for one test, named by VELTRA_ROOT while it lives.
class TempRoot : public testsupport::CTempDir {
public:
    TempRoot();
};

using ClientLibrary = testsupport::CClientLibrary;

inline uint32_t ThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// Records every delivery it is registered for; optionally holds each call.
class Recorder {
public:
    struct Call {
        uint32_t code;
        fake::Bytes data;
        bool nullData;
        uint32_t thread;
        int64_t startMs;
        int64_t endMs;
    };

    static void Callback(void* context, unsigned int code, void* data, unsigned long length);

    std::vector<Call> Calls();
    bool WaitCount(size_t count, int timeoutMs);
    // The payloads of all calls so far joined, once they hold at least
    // count bytes or timeoutMs has passed.
    std::string WaitBytes(size_t count, int timeoutMs);
    // Each call sleeps this long before it returns.
    std::atomic<int> holdMs{0};
    // Set while a call runs; several calls of one recorder must never overlap.
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// The u32 payload of a delivery (connection and lock states).
uint32_t StateOf(const Recorder::Call& call);

// An ioctl packet of the lock control with the given value.
bool IsLockControl(const fake::Packet& p, uint32_t value);
// The fake daemon answers lock requests with `result` and no grant.
void AnswerLockWith(fake::FakeDaemon& d, uint32_t result);

// Base fixture: a temporary root, the library loaded, a fake daemon on the
// transport of the parameter.
class ClientTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void StartDaemon(fake::FakeDaemon::Kind kind);
    // Opens the fake daemon's port and expects success.
    void* OpenPort(const std::string& port = "KZ/WQTPRT001");

    std::unique_ptr<TempRoot> root;
    std::unique_ptr<ClientLibrary> lib;
    std::unique_ptr<fake::FakeDaemon> daemon;
};

// Waits (bounded) until pred holds.
using testsupport::Eventually;

} // namespace clienttest
