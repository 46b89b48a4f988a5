// veltralogd: collects the log records of every process of the system.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "Server.h"

namespace {

void Usage(const char* program)
{
    std::printf("\nUsage: %s [-debug] [-v]\n", program);
    std::printf("  Options:\n");
    std::printf("      -debug\tDebug Veltra Log Daemon\n");
    std::printf("      -v\tDispaly Veltra Log Daemon verison\n\n");
}

// Detaches into the background. The parent stays until the service is up,
// so that its exit status tells whether the start worked; ready receives
// the descriptor the service reports on.
void Daemonize(int* ready)
{
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        std::exit(1);
    const pid_t pid = fork();
    if (pid < 0)
        std::exit(1);
    if (pid > 0) {
        close(report[1]);
        char status = 1;
        pollfd wait{report[0], POLLIN, 0};
        if (poll(&wait, 1, 30000) > 0 && read(report[0], &status, 1) == 1 && status == 0)
            std::_Exit(0);
        std::_Exit(1);
    }
    close(report[0]);
    if (setsid() < 0 || chdir("/") != 0)
        std::_Exit(1);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd)
            dup2(null, fd);
        if (null > 2)
            close(null);
    }
    *ready = report[1];
}

} // namespace

int main(int argc, char** argv)
{
    bool debug = false;
    if (argc > 1) {
        const char* arg = argv[1];
        if ((arg[0] == '-' || arg[0] == '/') && strcasecmp(arg + 1, "debug") == 0) {
            debug = true;
        } else if ((arg[0] == '-' || arg[0] == '/') && strcasecmp(arg + 1, "v") == 0) {
            std::printf("%d.%d.%d.%d\n", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
            return 0;
        } else {
            Usage(argv[0]);
            return 255;
        }
    }

    // Signals are taken in the loop, never in signal context; gzip gets
    // them back.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int s : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGPIPE, SIGCHLD})
        sigaddset(&blocked, s);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    umask(022);

    int ready = -1;
    if (!debug)
        Daemonize(&ready);
    openlog("NorvaVeltraLog", LOG_PID, LOG_DAEMON);
    tzset();

    CLogServer server;
    g_ownLog = &server.File();
    if (!server.InitializeServer()) {
        g_ownLog = nullptr;
        return 1;
    }
    if (ready >= 0) {
        const char status = 0;
        if (write(ready, &status, 1) != 1) {
            // the parent is gone; the service runs on
        }
        close(ready);
    }
    server.RunServer();
    server.StopServer();
    g_ownLog = nullptr;
    return 0;
}
