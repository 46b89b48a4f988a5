// veltralogd: collects the log records of every process of the system.
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <cstdio>
#include <ctime>

#include "Background.h"
#include "Server.h"

namespace {

void Usage(const char* program)
{
    std::printf("\nUsage: %s [-debug] [-v]\n", program);
    std::printf("  Options:\n");
    std::printf("      -debug\tDebug Veltra Log Daemon\n");
    std::printf("      -v\tDispaly Veltra Log Daemon verison\n\n");
}

} // namespace

int main(int argc, char** argv)
{
    bool debug = false;
    // Only the first argument is looked at, in either case: "-DEBUG" and "/debug" both match,
    // while "--debug" gets the usage text and 255.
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
    // The mask is set before the server is built because new threads and child processes inherit
    // it.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    umask(022);

    // Debug mode skips Enter and passes -1 on to ReportStarted.
    int ready = debug ? -1 : Background::Enter(1, nullptr);
    openlog("NorvaVeltraLog", LOG_PID, LOG_DAEMON);
    tzset();

    CLogServer server;
    // The pointer leads into a local object, so each return below clears it before server is
    // destroyed.
    g_ownLog = &server.File();
    if (!server.InitializeServer()) {
        g_ownLog = nullptr;
        return 1;
    }
    // Reached only once initialization has succeeded; a failure returns 1 without this report.
    Background::ReportStarted(ready);
    server.RunServer();
    server.StopServer();
    g_ownLog = nullptr;
    return 0;
}
