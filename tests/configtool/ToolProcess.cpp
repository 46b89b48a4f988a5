/*
 * Forks a child with chosen standard descriptors, feeds and drains it in one loop, and gathers its
 * status, output and duration. RunBody, RunProgram and RunTool all go through Run and differ only
 * in the function the child calls once its descriptors and environment are set. That function is
 * expected to end in _exit or exec; if it returns, the child exits with 127.
 */
#include "ToolProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <regex>

#include "Files.h"

namespace tooltest {

namespace {

using Clock = std::chrono::steady_clock;

// Used only in the child, which has no way to report a test failure; status 126 keeps a failed
// open apart from the 127 of a failed exec.
void Redirect(int fd, const std::string& path, int flags)
{
    const int opened = open(path.c_str(), flags, 0644);
    if (opened < 0)
        _exit(126);
    dup2(opened, fd);
    close(opened);
}

RunResult Run(const RunOptions& options, const std::function<void()>& child)
{
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps the pipe ends out of an exec'd program, while the copies dup2 makes on 0 and
    // 1 do not inherit the flag and stay open.
    if (options.input != RunOptions::Input::DevNull && pipe2(in, O_CLOEXEC) != 0)
        return {};
    if (options.output == RunOptions::Output::Pipe && pipe2(out, O_CLOEXEC) != 0)
        return {};
    // Emptied here because the child opens this file with neither O_CREAT nor O_TRUNC.
    if (options.output == RunOptions::Output::File)
        testsupport::WriteFile(options.outputFile, "");
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child leads a group of its own, so kill(-pid) at the timeout also reaches processes
        // it started.
        setpgid(0, 0);
        // The signal mask survives fork and exec; without the reset, signals blocked in the test
        // would stay blocked in the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.input == RunOptions::Input::DevNull)
            Redirect(0, "/dev/null", O_RDONLY);
        else
            dup2(in[0], 0);
        if (options.output == RunOptions::Output::Pipe)
            dup2(out[1], 1);
        else if (options.output == RunOptions::Output::File)
            Redirect(1, options.outputFile, O_WRONLY);
        else
            Redirect(1, options.outputFile, O_WRONLY | O_APPEND | O_CREAT);
        Redirect(2, options.errorFile.empty() ? "/dev/null" : options.errorFile, O_WRONLY | O_APPEND | O_CREAT);
        // A forked body never execs: the pipe ends of the parent go here.
        for (int fd : {in[0], in[1], out[0], out[1]})
            if (fd > 2)
                close(fd);
        for (const std::string& entry : options.env) {
            // Only the first '=' splits the entry, so a value may contain more of them.
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        child();
        _exit(127);
    }
    if (in[0] >= 0)
        close(in[0]);
    // While the parent held this write end, its reads from out[0] would never meet end of file.
    if (out[1] >= 0)
        close(out[1]);
    RunResult result;
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return result;
    }
    const auto end = start + std::chrono::milliseconds(options.timeoutMs);
    // For a silent pipe this starts as true and in[1] stays open until the run is over, so the
    // child's read blocks instead of seeing end of file.
    bool written = options.input != RunOptions::Input::Bytes;
    int status = 0;
    bool ended = false;
    while (!ended) {
        const auto now = Clock::now();
        if (!written && now >= start + std::chrono::milliseconds(options.delayMs)) {
            size_t done = 0;
            while (done < options.bytes.size()) {
                const ssize_t n = write(in[1], options.bytes.data() + done, options.bytes.size() - done);
                if (n <= 0)
                    break;
                done += static_cast<size_t>(n);
            }
            close(in[1]);
            in[1] = -1;
            written = true;
        }
        if (now >= end) {
            // Output collected so far is kept; only the status shows that the time ran out.
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.status = -1;
            break;
        }
        if (out[0] >= 0) {
            pollfd p{out[0], POLLIN, 0};
            // The short wait lets the loop come back to the write delay, the deadline and waitpid
            // even when the child prints nothing.
            if (poll(&p, 1, 20) > 0) {
                char buffer[4096];
                const ssize_t n = read(out[0], buffer, sizeof buffer);
                if (n > 0)
                    result.out.append(buffer, static_cast<size_t>(n));
                else {
                    // The child may close its output and go on running; with -1 here the loop
                    // sleeps between checks instead of polling.
                    close(out[0]);
                    out[0] = -1;
                }
            }
        } else {
            usleep(20000);
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            // Death by a signal is reported as a shell does it: SIGSEGV, 11, gives 139.
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
    }
    // Whatever the pipe still holds.
    while (out[0] >= 0) {
        char buffer[4096];
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0) {
            close(out[0]);
            out[0] = -1;
        } else {
            result.out.append(buffer, static_cast<size_t>(n));
        }
    }
    if (in[1] >= 0)
        close(in[1]);
    if (options.output != RunOptions::Output::Pipe)
        result.out = testsupport::ReadFile(options.outputFile);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
}

} // namespace

RunResult RunBody(const RunOptions& options, const std::function<int()>& body)
{
    return Run(options, [&body] { _exit(body()); });
}

RunResult RunTool(const RunOptions& options, const std::vector<std::string>& args)
{
    return RunProgram(options, ToolPath(), args);
}

RunResult RunProgram(const RunOptions& options, const std::string& path, const std::vector<std::string>& args)
{
    return Run(options, [&path, &args] {
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        // The pointers lead into the strings of argv, which therefore must not change between here
        // and execv.
        std::vector<char*> p;
        for (std::string& a : argv)
            p.push_back(&a[0]);
        p.push_back(nullptr);
        execv(p[0], p.data());
    });
}

std::string ToolPath() { return NRPORTCONFIG_PATH; }

std::string Untimed(const std::string& log)
{
    // The captured line break is put back by $1, so "12:34:56 - Start" becomes "T - Start"; a time
    // further along a line stays.
    static const std::regex time("(^|\n)\\d\\d:\\d\\d:\\d\\d - ");
    return std::regex_replace(log, time, "$1T - ");
}

} // namespace tooltest
