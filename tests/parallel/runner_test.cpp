// The system's program runner (the seam the parallel transport loads its
// kernel module through): a child started from an argument vector, without a
// shell, with a clean signal mask and none of this process's descriptors. It
// is run here with the shell as the program, never with modprobe.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "Platform.h"
#include "TempDir.h"

namespace {

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

} // namespace

TEST(ProgramRunner, ChildGetsItsArgumentsACleanMaskAndNoDescriptors)
{
    testsupport::CTempDir dir("veltra-runner-");
    const std::string out = dir.Path() + "/out";
    // A descriptor this process would pass on, were it not for the runner.
    const int opened = open("/dev/null", O_RDONLY);
    ASSERT_GE(opened, 0);
    const int leaked = dup2(opened, 57);
    close(opened);
    ASSERT_EQ(leaked, 57);
    sigset_t blocked, old;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
    // The arguments arrive as they are: no shell reads the last one. The
    // shell reads its own mask itself (a child would see it mid-fork, while
    // the shell blocks signals around the fork), and its descriptors are
    // listed first, by a child that no pipe or saved descriptor of the
    // shell's stands beside (no redirection on the command).
    const std::string script = "exec >\"$0\"; printf '%s|' \"$@\"; printf 'fds:'; ls /proc/$$/fd; "
                               "while IFS= read -r l; do case \"$l\" in SigBlk*) printf '%s\\n' \"$l\";; esac; "
                               "done </proc/$$/status; exit 7";
    Platform::IProgramCalls& runner = Platform::SystemProgramCalls();
    const int status = runner.Run({"/bin/sh", "-c", script, out, "a b", "$(x);*"});
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    close(leaked);
    EXPECT_EQ(status, 7);
    const std::string report = ReadAll(out);
    EXPECT_NE(report.find("a b|$(x);*|"), std::string::npos) << report;
    EXPECT_NE(report.find("SigBlk:\t0000000000000000"), std::string::npos) << report;
    // The standard streams only (standard output is the file the script
    // opened).
    EXPECT_NE(report.find("|fds:0\n1\n2\nSigBlk"), std::string::npos) << report;
}

TEST(ProgramRunner, ProgramThatCannotRunIsAFailure)
{
    Platform::IProgramCalls& runner = Platform::SystemProgramCalls();
    errno = 0;
    EXPECT_EQ(runner.Run({"/nonexistent/modprobe", "ppdev"}), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(runner.Run({"relative/path"}), -1);
    EXPECT_EQ(runner.Run({}), -1);
    EXPECT_EQ(runner.Run({"/bin/sh", "-c", "kill -TERM $$"}), 128 + SIGTERM);
}
