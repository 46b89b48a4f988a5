/*
 * Forwards serial-line, parallel-port, program and clock calls to Linux, or to a replacement
 * object. Each kind has a stateless system object and an atomic pointer, and a null pointer
 * selects the system object. The accessors load the pointer afresh on every call, so a replacement
 * takes effect at the next accessor call, while a reference obtained earlier still leads to the
 * former object. Replacements are borrowed and never deleted here.
 */
#include "Platform.h"

#include <fcntl.h>
#include <linux/ppdev.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace Platform {

namespace {

class CSystemSerialLineCalls final : public ISerialLineCalls {
public:
    // The constexpr constructor lets the global object be constant-initialised, so static
    // constructors in other files can already use it.
    constexpr CSystemSerialLineCalls() = default;
    int Open(const char* path, int flags) override { return open(path, flags); }
    int Close(int fd) override { return close(fd); }
    int Dup3(int from, int to, int flags) override { return dup3(from, to, flags); }
    int Stat(int fd, struct stat* st) override { return fstat(fd, st); }
    ssize_t Read(int fd, void* buffer, size_t size) override { return read(fd, buffer, size); }
    ssize_t Write(int fd, const void* bytes, size_t count) override { return write(fd, bytes, count); }
    // select wants the highest descriptor plus one, so fd 5 passes 6. fd must be below FD_SETSIZE
    // to fit the set. Linux writes the time left back into *wait, so a caller that wants the full
    // wait again must refill it; a null wait blocks without limit.
    int WaitWritable(int fd, timeval* wait) override
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        return select(fd + 1, nullptr, &set, nullptr, wait);
    }
    int GetAttributes(int fd, termios* tio) override { return tcgetattr(fd, tio); }
    int SetAttributes(int fd, const termios& tio) override { return tcsetattr(fd, TCSANOW, &tio); }
    int Flush(int fd) override { return tcflush(fd, TCIOFLUSH); }
    int GetModemLines(int fd, int* lines) override { return ioctl(fd, TIOCMGET, lines); }
    // TIOCMSET sets all the settable lines at once: to change one, start from the value
    // GetModemLines gave, or the others drop.
    int SetModemLines(int fd, int lines) override { return ioctl(fd, TIOCMSET, &lines); }
    int OutputQueue(int fd, int* bytes) override { return ioctl(fd, TIOCOUTQ, bytes); }
    int Control(int fd, unsigned long request, void* argument) override { return ioctl(fd, request, argument); }
};

class CSystemParportCalls final : public IParportCalls {
public:
    constexpr CSystemParportCalls() = default;
    // Close-on-exec is added here, whereas the serial-line Open passes its flags on as they are.
    int Open(const char* path, int flags) override { return open(path, flags | O_CLOEXEC); }
    int Close(int fd) override { return close(fd); }
    // ppdev refuses negotiation, register access and transfers on an unclaimed port, so Claim
    // comes before them and Release after.
    int Claim(int fd) override { return ioctl(fd, PPCLAIM); }
    int Release(int fd) override { return ioctl(fd, PPRELEASE); }
    int Negotiate(int fd, int mode) override { return ioctl(fd, PPNEGOT, &mode); }
    // The two parts are passed on without normalising: 1.5 seconds is seconds 1 and microseconds
    // 500000.
    int SetTime(int fd, long seconds, long microseconds) override
    {
        timeval time{};
        time.tv_sec = seconds;
        time.tv_usec = microseconds;
        return ioctl(fd, PPSETTIME, &time);
    }
    int ReadStatus(int fd, unsigned char* status) override { return ioctl(fd, PPRSTATUS, status); }
    int ReadControl(int fd, unsigned char* control) override { return ioctl(fd, PPRCONTROL, control); }
    int WriteControl(int fd, unsigned char control) override { return ioctl(fd, PPWCONTROL, &control); }
    ssize_t Read(int fd, void* buffer, size_t size) override { return read(fd, buffer, size); }
    ssize_t Write(int fd, const void* bytes, size_t count) override { return write(fd, bytes, count); }
    int Control(int fd, unsigned long request, void* argument) override { return ioctl(fd, request, argument); }
};

class CSystemProgramCalls final : public IProgramCalls {
public:
    constexpr CSystemProgramCalls() = default;
    int Run(const std::vector<std::string>& argv) override
    {
        // posix_spawn does not search PATH, so a relative name would depend on the current
        // directory; it is refused before any process exists.
        if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
            errno = EINVAL;
            return -1;
        }
        // The pointers borrow the strings in argv, which outlive the spawn; posix_spawn does not
        // modify them, hence the const_cast.
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char* env[] = {path, nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        // The child performs these actions in the order added: descriptor 1 must already be
        // /dev/null when it is copied to 2, and closing from 3 upwards spares the three streams.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        posix_spawnattr_t attributes;
        InitSpawnAttributes(&attributes);
        pid_t pid = -1;
        const int started = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawn returns its error number instead of setting errno, so it is copied there for
        // the caller; no child is left to wait for.
        if (started != 0) {
            errno = started;
            return -1;
        }
        int status = 0;
        pid_t waited;
        // A signal handled in this process can interrupt the wait; giving up then would lose the
        // exit status and leave a zombie.
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        // The program has already been started here, so a result of -1 alone does not prove that
        // nothing ran.
        if (waited < 0)
            return -1;
        // Exit status 3 gives 3, and death by SIGKILL (9) gives 137. A program that itself exits
        // with 137 looks the same.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

class CSystemClockCalls final : public IClockCalls {
public:
    constexpr CSystemClockCalls() = default;
    timespec Monotonic() override
    {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now;
    }
};

CSystemSerialLineCalls g_systemSerialLine;
std::atomic<ISerialLineCalls*> g_serialLine{nullptr};
CSystemParportCalls g_systemParport;
std::atomic<IParportCalls*> g_parport{nullptr};
CSystemProgramCalls g_systemProgram;
std::atomic<IProgramCalls*> g_program{nullptr};

CSystemClockCalls g_systemClock;
std::atomic<IClockCalls*> g_clock{nullptr};

} // namespace

ISerialLineCalls& SerialLineCalls()
{
    // This acquire pairs with the release in UseSerialLineCalls: a thread that sees the new
    // pointer also sees the object behind it fully built. The other kinds work alike.
    ISerialLineCalls* calls = g_serialLine.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : g_systemSerialLine;
}

void UseSerialLineCalls(ISerialLineCalls* calls) { g_serialLine.store(calls, std::memory_order_release); }

ISerialLineCalls& SystemSerialLineCalls() { return g_systemSerialLine; }

IParportCalls& ParportCalls()
{
    IParportCalls* calls = g_parport.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : g_systemParport;
}

void UseParportCalls(IParportCalls* calls) { g_parport.store(calls, std::memory_order_release); }

IParportCalls& SystemParportCalls() { return g_systemParport; }

IProgramCalls& ProgramCalls()
{
    IProgramCalls* calls = g_program.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : g_systemProgram;
}

void UseProgramCalls(IProgramCalls* calls) { g_program.store(calls, std::memory_order_release); }

IProgramCalls& SystemProgramCalls() { return g_systemProgram; }

// Without this a child would inherit the caller's blocked signals, and ignored signals would stay
// ignored across exec.
void InitSpawnAttributes(posix_spawnattr_t* attributes)
{
    posix_spawnattr_init(attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &all);
    // The mask and the default set are only stored until these flags tell posix_spawn to apply
    // them.
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

IClockCalls& ClockCalls()
{
    IClockCalls* calls = g_clock.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : g_systemClock;
}

// Readings from two clocks need not share a starting point, so time differences should not span a
// switch.
void UseClockCalls(IClockCalls* calls) { g_clock.store(calls, std::memory_order_release); }

IClockCalls& SystemClockCalls() { return g_systemClock; }

} // namespace Platform
