// Programs run for a test: this process's environment with the test's
// entries ("NAME=value", a later entry wins) put over it, a process group of
// their own, no signal blocked, and every wait bounded.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace testsupport {

// Runs argv to its end, at most ms (killed after that): its exit status, or
// -1; out receives its standard output (standard error stays this process's).
int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string* out, unsigned ms = 10000);

class CChildProcess {
public:
    CChildProcess() = default;
    // Kills a child still running, with its group.
    ~CChildProcess();
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Starts argv[0] (a path) with its standard output and standard error
    // appended to outputFile; false when it could not be started.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& outputFile);
    pid_t Pid() const { return m_pid; }
    bool Running() const { return m_pid > 0; }

    // Waits up to timeoutMs for the end: the exit status, 128 + the signal
    // that ended it, or -1 while it still runs.
    int Wait(int timeoutMs);
    // The same, but a child still running then is killed with its group.
    int Finish(int timeoutMs);
    // Sends the signal, then Finish (-1 when none runs).
    int Stop(int signal, int timeoutMs);

private:
    friend int RunProgram(const std::vector<std::string>&, const std::vector<std::string>&, std::string*,
                          unsigned);
    pid_t m_pid = -1;
};

} // namespace testsupport
