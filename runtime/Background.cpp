#include "Background.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

namespace Background {

namespace {

[[noreturn]] void Fail(int failureStatus, void (*failed)(const char*), const char* what)
{
    if (failed != nullptr)
        failed(what);
    _exit(failureStatus);
}

} // namespace

int Enter(int failureStatus, void (*failed)(const char* what))
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        Fail(failureStatus, failed, "Failed to create child process");
    const pid_t child = fork();
    if (child < 0)
        Fail(failureStatus, failed, "Failed to create child process");
    if (child > 0) {
        close(report[1]);
        unsigned char status = static_cast<unsigned char>(failureStatus);
        ssize_t n;
        do {
            n = read(report[0], &status, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            // The child ended before it served.
            int childStatus = 0;
            status = static_cast<unsigned char>(failureStatus);
            if (waitpid(child, &childStatus, 0) == child && WIFEXITED(childStatus) &&
                WEXITSTATUS(childStatus) != 0)
                status = static_cast<unsigned char>(WEXITSTATUS(childStatus));
        }
        _exit(status);
    }
    close(report[0]);
    if (setsid() < 0)
        Fail(failureStatus, failed, "Failed to create new SID for the child process");
    if (chdir("/") != 0)
        Fail(failureStatus, failed, "Unable to change the working directory.");
    // Standard streams lead nowhere, so no stray output lands in a client's
    // stream or in a file that takes their numbers.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (null > STDERR_FILENO)
            close(null);
    }
    return report[1];
}

void ReportStarted(int& report)
{
    if (report < 0)
        return;
    const unsigned char started = 0;
    while (write(report, &started, 1) < 0 && errno == EINTR) {
        // the parent is gone when the write fails otherwise; the service runs on
    }
    close(report);
    report = -1;
}

} // namespace Background
