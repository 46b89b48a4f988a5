/*
 * Starts programs with posix_spawn, collects their output in a file or a string, and waits for
 * them with a time limit. Both ways of starting go through Spawn, which puts the child in a
 * process group of its own, so that Finish can later kill the child together with what it started.
 * The child's pid is the shared state: a positive value means a child not yet reaped, and Wait and
 * Finish set it to -1 once that is over.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>

#include "Wait.h"

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point end)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// This process's environment with the entries put over it.
std::vector<std::string> Environment(const std::vector<std::string>& entries)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const std::string& entry : entries) {
        // The name keeps its '=', so an entry "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=1"
        // alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& old) { return old.compare(0, name.size(), name) == 0; }),
                  env.end());
        env.push_back(entry);
    }
    return env;
}

// The pointers lead into the strings themselves, so the vector must outlive the result and stay
// unchanged. The closing null ends the list, as posix_spawn requires for both arguments and
// environment.
std::vector<char*> Pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Starts argv[0] with the file actions in a process group of its own; the
// child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            const posix_spawn_file_actions_t* actions)
{
    if (argv.empty())
        return -1;
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    // An empty mask keeps the child from inheriting signals blocked in the calling thread, which
    // could otherwise hold back a SIGTERM sent by Stop.
    posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 makes the child's pid its group id as well, which is what lets Finish address the
    // group as -m_pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    std::vector<std::string> args = argv;
    std::vector<std::string> env = Environment(environment);
    std::vector<char*> argp = Pointers(args), envp = Pointers(env);
    pid_t pid = -1;
    if (posix_spawn(&pid, argp[0], actions, &attributes, argp.data(), envp.data()) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attributes);
    return pid;
}

} // namespace

CChildProcess::~CChildProcess()
{
    Finish(0);
}

bool CChildProcess::Start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          const std::string& outputFile)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // File actions run in order: stdout is opened first, then stderr becomes a copy of it, so both
    // append to the same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    m_pid = Spawn(argv, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    return m_pid > 0;
}

int CChildProcess::Wait(int timeoutMs)
{
    int result = -1;
    Eventually(
        [&] {
            int status = 0;
            const pid_t done = m_pid > 0 ? waitpid(m_pid, &status, WNOHANG) : -1;
            if (done == 0)
                return false;  // still running
            // A death by signal is reported as in a shell: SIGKILL, number 9, gives 137.
            if (done == m_pid)
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            m_pid = -1;
            return true;
        },
        timeoutMs);
    return result;
}

int CChildProcess::Finish(int timeoutMs)
{
    const int status = Wait(timeoutMs);
    // A pid still set here means that the wait ran out of time.
    if (m_pid > 0) {
        ::kill(-m_pid, SIGKILL);
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    return status;
}

int CChildProcess::Stop(int signal, int timeoutMs)
{
    // Without this check a pid of -1 would make kill signal every process the user may signal.
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, signal);
    return Finish(timeoutMs);
}

int RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               std::string* out, unsigned ms)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // One deadline covers both reading and exit: with 1000 ms, output that ends after 700 leaves
    // Finish about 300.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    CChildProcess child;
    child.m_pid = Spawn(argv, environment, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or read would never report end of file after the
    // child exits.
    close(pipeFds[1]);
    if (!child.Running()) {
        close(pipeFds[0]);
        return -1;
    }
    char buffer[4096];
    for (;;) {
        pollfd p{pipeFds[0], POLLIN, 0};
        const int left = MsLeft(end);
        if (left <= 0 || poll(&p, 1, left) <= 0)
            break;
        const ssize_t n = read(pipeFds[0], buffer, sizeof(buffer));
        if (n <= 0)
            break;
        if (out != nullptr)
            out->append(buffer, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    return child.Finish(MsLeft(end));
}

} // namespace testsupport
