// veltrad: the port service daemon.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Background.h"
#include "ComponentHandler.h"
#include "Event.h"
#include "Log.h"
#include "PHServer.h"
#include "Paths.h"
#include "ServiceLimits.h"

namespace {

const int kVersion[4] = {2, 0, 16, 0};
// How long the end of the program waits for its last log records to go out.
constexpr unsigned kLogFlushMs = 2000;
// Exit status of a shutdown that did not complete within its bound.
constexpr int kIncompleteShutdown = 1;

// Memory that a burst of clients took goes back to the system once they
// left: the allocator keeps a bounded number of arenas (each holds on to
// what was freed in it), and free memory it holds beyond a margin is handed
// back when the main thread looks, once a second. The thresholds are fixed
// at start: left to themselves they rise after every large block freed, and
// large blocks are then taken from the arenas, where they stay, instead of
// being mapped apart and unmapped when freed.
constexpr int kArenas = 2;
constexpr int kMapThreshold = 128 << 10;   // blocks this large are mapped apart
constexpr int kTrimThreshold = 256 << 10;  // free memory this large at the top goes back at once
constexpr size_t kKeptFreeBytes = 256u << 10;
constexpr long kMemoryLookMs = 1000;

void SetUpAllocator()
{
    mallopt(M_ARENA_MAX, kArenas);
    mallopt(M_MMAP_THRESHOLD, kMapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

void ReturnFreeMemory()
{
    const struct mallinfo2 held = mallinfo2();
    if (held.fordblks > kKeptFreeBytes)
        malloc_trim(0);
}

// Set to end the daemon.
CEvent* hRPCServerStopEvent = nullptr;

// Reports a start-up failure: to the log and, while standard error is kept
// (in the foreground), there too.
void StartFailure(const char* format, const char* argument = nullptr)
{
    char text[512];
    std::snprintf(text, sizeof(text), format, argument);
    LogMsg(0, "%s", text);
    std::fprintf(stderr, "%s\n", text);
}

void Usage(const char* program)
{
    std::printf("\nUsage: %s [-debug] [-v]\n", program);
    std::printf("  Options:\n");
    std::printf("      -debug\tDebug Veltra Daemon\n");
    std::printf("      -v\tDispaly Veltra Daemon verison\n\n");
}

// The signals the main thread takes synchronously: each asks for an orderly
// stop.
void StopSignals(sigset_t* set)
{
    sigemptyset(set);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGTERM);
}

// Blocked in every thread, before any thread exists: the stop signals (taken
// by the main thread), SIGPIPE (a send to a vanished client fails instead of
// ending the process), and SIGUSR1 and SIGALRM, which the USB transport waits
// for on a thread of its own.
void BlockSignals()
{
    sigset_t set;
    StopSignals(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGSEGV);
    sigaddset(&set, SIGSTKFLT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGHUP:
        return "SIGHUP";
    case SIGINT:
        return "SIGINT";
    case SIGQUIT:
        return "SIGQUIT";
    case SIGTERM:
        return "SIGTERM";
    default:
        return nullptr;
    }
}

} // namespace

int main(int argc, char** argv)
{
    BlockSignals();
    SetUpAllocator();

    bool debug = false;
    if (argc > 1) {
        const char* argument = argv[1];
        if ((argument[0] == '-' || argument[0] == '/') && strcasecmp(argument + 1, "v") == 0) {
            std::printf("%d.%d.%d.%d\n", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);
            return 0;
        }
        if ((argument[0] == '-' || argument[0] == '/') && strcasecmp(argument + 1, "debug") == 0) {
            debug = true;
        } else {
            Usage(argv[0]);
            return 255;
        }
    }

    umask(022);
    int readyPipe = debug ? -1 : Background::Enter(255, [](const char* what) { StartFailure("%s", what); });

    const std::string lockPath = VeltraPaths::DaemonLockFile();
    const int lockFile = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lockFile < 0) {
        StartFailure("Unable to open instance lock file %s", lockPath.c_str());
        return 255;
    }
    if (lockf(lockFile, F_TLOCK, 0) != 0) {
        close(lockFile);
        StartFailure("Instance of service already running");
        return 255;
    }

    LogMsg(4, "veltrad                  : %d, %d, %d, %d", kVersion[0], kVersion[1], kVersion[2], kVersion[3]);

    if (!CComponentHandler::Initialize()) {
        StartFailure("CComponentHandler::Initialize failed.");
        return 255;
    }

    ServiceLimits::Load();

    hRPCServerStopEvent = new CEvent(true, false);
    PHServer::Initialize();
    CLocalServer* local = new CLocalServer;
    if (local->start() != 0) {
        // Without its local socket no application could reach the daemon.
        delete local;
        StartFailure("Unable to start the local server on %s", VeltraPaths::DaemonSocket().c_str());
        CComponentHandler::Cleanup();
        return 255;
    }
    PHServer::AddInstance(local);
    // Registered in any case; it listens only when enabled.
    PHServer::AddInstance(new TCPServer);

    Background::ReportStarted(readyPipe);

    sigset_t stopSignals;
    StopSignals(&stopSignals);
    const timespec look = {kMemoryLookMs / 1000, (kMemoryLookMs % 1000) * 1000000L};
    for (;;) {
        const int signal = sigtimedwait(&stopSignals, nullptr, &look);
        if (signal < 0) {
            if (errno == EAGAIN)
                ReturnFreeMemory();
            continue;
        }
        const char* name = SignalName(signal);
        if (name == nullptr) {
            LogMsg(0, "Unhandled signal (%d) %s", signal, strsignal(signal));
            continue;
        }
        LogMsg(0, "Received %s signal.", name);
        hRPCServerStopEvent->Set();
        break;
    }

    if (!PHServer::Cleanup()) {
        // Some request is stuck inside a component: unloading it now could
        // pull code from under that thread, so the process ends as it is,
        // once the lines that say so are out, and says it failed.
        LogMsg(0, "veltrad stopped without unloading its components");
        LogFlush(kLogFlushMs);
        _exit(kIncompleteShutdown);
    }
    CComponentHandler::Cleanup();
    close(lockFile);
    LogFlush(kLogFlushMs);
    return 0;
}
