// A stand-in for the system's ping program.
//
// The stub is a shell script named "ping" in a temporary directory that a
// test puts first in PATH. It sends nothing: it records its arguments and
// prints what the system's ping prints (flood mode "-f" included: a dot per
// request, "\b \b" per reply, then the statistics) with the same exit codes
// (0 when a reply came, 1 when none did or an argument is invalid, 2 when
// the name does not resolve), answering or not as the test set it for the
// address. The answer is read again before every request, so a printer can
// go down or come back in the middle of a run. Only dotted IPv4 addresses
// resolve.
#pragma once

#include <sys/types.h>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.h"

namespace sim::net {

class CPingStub {
public:
    enum class Reply {
        Answer,  // every request answered
        Silent,  // no request answered
        Hang,    // prints its first line and then waits (at most 60 s) to be killed
    };
    struct Call {
        pid_t pid = -1;
        std::vector<std::string> args;  // without the program name
    };

    // Makes the stub in a new temporary directory; every address answers.
    CPingStub();
    // Restores PATH when Install changed it, kills stub runs that still
    // wait (Hang) and removes the directory.
    ~CPingStub();
    CPingStub(const CPingStub&) = delete;
    CPingStub& operator=(const CPingStub&) = delete;

    // Puts the stub first in this process's PATH (children started from now
    // on inherit it).
    void Install();
    // A PATH value with the stub first, for a child's environment.
    std::string PathValue() const;
    const std::string& Program() const { return m_program; }

    void SetDefault(Reply reply);
    void Set(const std::string& address, Reply reply);
    void Answer(const std::string& address, bool answer) { Set(address, answer ? Reply::Answer : Reply::Silent); }

    // Every run so far, in start order.
    std::vector<Call> Calls() const;
    // Waits up to ms until at least n runs started.
    bool WaitCalls(size_t n, int ms) const;

    // What the system's ping prints on standard output for a flood-mode run
    // ("-f") with count requests of which the first `answered` were
    // answered, interval seconds apart (the durations as the stub writes
    // them).
    static std::string FloodOutput(const std::string& address, int count, int answered, double interval);

private:
    void WriteState(const std::string& name, Reply reply);

    testsupport::CTempDir m_root{"veltra-ping-"};
    const std::string m_dir = m_root.Path();
    std::string m_program;
    std::string m_oldPath;
    bool m_installed = false;
    mutable std::mutex m_mutex;
};

} // namespace sim::net
