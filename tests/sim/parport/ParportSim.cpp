/*
 * Answers parallel-port and program-run calls out of one state block that several processes can
 * map, without a device or a started program. The transport comes in through CSimParport, which
 * finds the port by descriptor and checks the claim before it acts; a test comes in through the
 * free functions further down, which script lines, input and failures and read back what was
 * recorded. Both sides take the one mutex inside the block, while descriptor tables are kept per
 * process under their own mutex. Create or Attach must map the block before a port can be
 * simulated, and Detach drops it together with the tables.
 */
#include "ParportSim.h"

#include "Platform.h"
#include "SharedFile.h"

// The seam is the runtime of the program the simulation is placed in. When
// preloaded, the simulation also finds itself in programs that export no
// seam (the log service, helpers the daemon starts): they run unchanged.
namespace Platform {
// Weak, so that a program defining neither still loads the library; the addresses are then null,
// which Install and Uninstall test before calling.
void UseParportCalls(IParportCalls* calls) __attribute__((weak));
void UseProgramCalls(IProgramCalls* calls) __attribute__((weak));
} // namespace Platform

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace ParportSim {

namespace {

// These sizes fix the layout of the mapped state, so processes sharing a file must agree on them.
// kInputSize and kControlLog are ring sizes too: being powers of two, they keep slots right even
// when a 32-bit counter wraps.
constexpr uint32_t kWrittenSize = 1u << 20;
constexpr uint32_t kInputSize = 1u << 16;
constexpr uint32_t kControlLog = 64;
constexpr uint32_t kTraceSize = 4u << 20;
constexpr uint32_t kRunSize = 4096;
constexpr int kClaimWaitMs = 5000;  // a claim waits this long for another holder

// Plain values and no pointers, because each process may map the block at another address.
struct PortState {
    uint32_t power, offline, paperOut, busy;
    // Both are needed: descriptor numbers repeat between processes, so fd 5 in the daemon and fd 5
    // in the test differ only by pid.
    int32_t ownerPid, ownerFd;  // claim holder; ownerPid 0: none
    int32_t mode;
    uint32_t control;
    uint32_t writeChunk;
    uint32_t stallAfter;
    int32_t failOpenError;
    uint32_t failOpens;
    int32_t failClaimError;
    uint32_t failClaims;
    int32_t failNegotiationMode;
    uint32_t failNegotiations;
    uint32_t openFiles, statusReads, claims;
    uint32_t controlWrites;
    ControlWrite controlLog[kControlLog];
    uint32_t writtenLength;
    uint8_t written[kWrittenSize];
    // Running counts, not reduced modulo the size: tail minus head is the number of unread bytes,
    // and a count modulo kInputSize is its slot.
    uint32_t inputHead, inputTail;
    uint8_t input[kInputSize];
};

// One mutex covers the ports, the trace and the run log, so trace lines from several processes
// fall into one order.
struct State {
    pthread_mutex_t mutex;
    PortState port[kPorts];
    int32_t runStatus, runError;
    uint32_t runDelayMs;
    uint32_t runLength;
    char runs[kRunSize];
    uint32_t traceLength;
    char trace[kTraceSize];
};

std::atomic<State*> g_state{nullptr};
// Guards the two tables below. Claim and Release take it while holding the state mutex, so never
// take the state mutex while holding this one: the opposite order could deadlock.
std::mutex g_fdMutex;
std::map<int, int> g_fdPort;  // descriptors of this process on simulated ports
// The mode each descriptor left the port in: ppdev keeps it per open file
// and sets it again at the next claim.
std::map<int, int> g_fdMode;

uint64_t Now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Holds the state mutex for a scope. The mutex is not recursive, so code under a Guard, including
// the bodies handed to Claimed and WithPort, must not call a function that takes one again.
class Guard {
public:
    explicit Guard(State* s) : m_state(s) { pthread_mutex_lock(&s->mutex); }
    ~Guard() { pthread_mutex_unlock(&m_state->mutex); }

private:
    State* m_state;
};

// Appends one line to the trace (under the state mutex).
void TraceLine(State* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void TraceLine(State* s, const char* format, ...)
{
    char line[160];
    va_list ap;
    va_start(ap, format);
    // Long text is cut: at most 158 characters are kept, and the newline goes where the
    // terminating NUL stood.
    const int n = std::vsnprintf(line, sizeof(line) - 1, format, ap);
    va_end(ap);
    if (n <= 0)
        return;
    const uint32_t length = std::min<uint32_t>(static_cast<uint32_t>(n), sizeof(line) - 2);
    line[length] = '\n';
    // A line that does not fit whole is dropped, so the trace never ends in half a line.
    if (s->traceLength + length + 1 <= kTraceSize) {
        std::memcpy(s->trace + s->traceLength, line, length + 1);
        s->traceLength += length + 1;
    }
}

PortState* PortOf(State* s, int port)
{
    return (s != nullptr && port >= 0 && port < kPorts) ? &s->port[port] : nullptr;
}

// The port a "/dev/parportN" path names, or -1.
int PortOfPath(const char* path)
{
    static const char prefix[] = "/dev/parport";
    if (std::strncmp(path, prefix, sizeof(prefix) - 1) != 0)
        return -1;
    const char* digits = path + sizeof(prefix) - 1;
    // One digit exactly: "/dev/parport3" gives 3, while "/dev/parport12" and, with kPorts at 4,
    // "/dev/parport4" give -1.
    if (*digits < '0' || *digits > '9' || digits[1] != '\0')
        return -1;
    const int n = *digits - '0';
    return n < kPorts ? n : -1;
}

int PortOfFd(int fd)
{
    std::lock_guard<std::mutex> lock(g_fdMutex);
    auto it = g_fdPort.find(fd);
    return it == g_fdPort.end() ? -1 : it->second;
}

int SavedMode(int fd)
{
    std::lock_guard<std::mutex> lock(g_fdMutex);
    auto it = g_fdMode.find(fd);
    return it == g_fdMode.end() ? IEEE1284_MODE_COMPAT : it->second;
}

void SaveMode(int fd, int mode)
{
    std::lock_guard<std::mutex> lock(g_fdMutex);
    g_fdMode[fd] = mode;
}

int Fail(int error)
{
    errno = error;
    return -1;
}

bool HoldsClaim(const PortState& p, int fd) { return p.ownerPid == getpid() && p.ownerFd == fd; }

class CSimParport final : public Platform::IParportCalls, public Platform::IProgramCalls {
public:
    int Open(const char* path, int flags) override
    {
        State* s = g_state.load();
        const int port = PortOfPath(path);
        if (s != nullptr && port >= 0) {
            Guard g(s);
            PortState& p = s->port[port];
            if (p.failOpens > 0) {
                --p.failOpens;
                TraceLine(s, "open %d failed", port);
                return Fail(p.failOpenError);
            }
        }
        // Opened outside the state mutex, so a slow open does not hold up the other processes.
        // O_CLOEXEC closes the descriptor in programs this process executes.
        const int fd = open(path, flags | O_CLOEXEC);
        if (fd < 0 || s == nullptr || port < 0)
            return fd;
        {
            std::lock_guard<std::mutex> lock(g_fdMutex);
            g_fdPort[fd] = port;
            g_fdMode[fd] = IEEE1284_MODE_COMPAT;
        }
        Guard g(s);
        ++s->port[port].openFiles;
        TraceLine(s, "open %d", port);
        return fd;
    }

    int Close(int fd) override
    {
        int port = -1;
        {
            // The entry goes before the real close: once the number is free, another thread's Open
            // may get it, and a late erase would remove that new entry.
            std::lock_guard<std::mutex> lock(g_fdMutex);
            auto it = g_fdPort.find(fd);
            if (it != g_fdPort.end()) {
                port = it->second;
                g_fdPort.erase(it);
                g_fdMode.erase(fd);
            }
        }
        State* s = g_state.load();
        if (s != nullptr && port >= 0) {
            Guard g(s);
            PortState& p = s->port[port];
            // Closing the file gives up its claim, as the kernel does.
            if (HoldsClaim(p, fd)) {
                p.ownerPid = 0;
                p.ownerFd = -1;
                p.mode = IEEE1284_MODE_COMPAT;
            }
            --p.openFiles;
            TraceLine(s, "close %d", port);
        }
        return close(fd);
    }

    // Polls about once a millisecond while another descriptor has the port, and gives up with
    // EINTR after five seconds. The state mutex is dropped between polls, or the holder could
    // never release.
    int Claim(int fd) override
    {
        const int port = PortOfFd(fd);
        State* s = g_state.load();
        if (s == nullptr || port < 0)
            return Fail(ENOTTY);
        const uint64_t end = Now() + kClaimWaitMs * 1000000ull;
        for (;;) {
            {
                Guard g(s);
                PortState& p = s->port[port];
                if (HoldsClaim(p, fd)) {
                    TraceLine(s, "claim %d EINVAL", port);
                    return Fail(EINVAL);
                }
                // Checked before the holder, so a scripted failure shows even on a port that is
                // taken.
                if (p.failClaims > 0) {
                    --p.failClaims;
                    TraceLine(s, "claim %d failed", port);
                    return Fail(p.failClaimError);
                }
                if (p.ownerPid == 0) {
                    p.ownerPid = getpid();
                    p.ownerFd = fd;
                    // The port goes back to the mode this descriptor left at its last release,
                    // whatever the previous holder used.
                    p.mode = SavedMode(fd);
                    ++p.claims;
                    TraceLine(s, "claim %d", port);
                    return 0;
                }
            }
            // Another descriptor holds the port: the kernel waits for it.
            // A signal ends the wait, as it ends the kernel's.
            if (Now() >= end || usleep(1000) != 0)
                return Fail(EINTR);
        }
    }

    int Release(int fd) override
    {
        return Claimed(fd, "release", [fd](State* s, PortState& p, int port) {
            // Saved for the next Claim on this descriptor. p.mode itself is not reset, so Mode
            // still reports it after the release.
            SaveMode(fd, p.mode);
            p.ownerPid = 0;
            p.ownerFd = -1;
            TraceLine(s, "release %d", port);
            return 0;
        });
    }

    // Scripted failures come first. Going back to compatibility mode then works even without
    // power; other modes need it, and of those just nibble mode, with or without the device ID
    // flag, is accepted.
    int Negotiate(int fd, int mode) override
    {
        return Claimed(fd, "negotiate", [mode](State* s, PortState& p, int port) {
            if (p.failNegotiations > 0 && p.failNegotiationMode == mode) {
                --p.failNegotiations;
                TraceLine(s, "negotiate %d %d failed", port, mode);
                return Fail(EIO);
            }
            if (mode == IEEE1284_MODE_COMPAT) {
                p.mode = mode;
                return 0;
            }
            if (!p.power) {
                TraceLine(s, "negotiate %d %d EIO", port, mode);
                return Fail(EIO);
            }
            if (mode != IEEE1284_MODE_NIBBLE && mode != (IEEE1284_MODE_NIBBLE | IEEE1284_DEVICEID)) {
                TraceLine(s, "negotiate %d %d ENXIO", port, mode);
                return Fail(ENXIO);
            }
            p.mode = mode;
            return 0;
        });
    }

    int SetTime(int fd, long seconds, long microseconds) override
    {
        return Claimed(fd, "settime", [seconds, microseconds](State* s, PortState&, int port) {
            TraceLine(s, "settime %d %ld %ld", port, seconds, microseconds);
            return 0;
        });
    }

    int ReadStatus(int fd, unsigned char* status) override
    {
        return Claimed(fd, "status", [status](State*, PortState& p, int) {
            ++p.statusReads;
            *status = StatusOf(ModelOf(p));
            return 0;
        });
    }

    int ReadControl(int fd, unsigned char* control) override
    {
        return Claimed(fd, "rcontrol", [control](State* s, PortState& p, int port) {
            *control = static_cast<uint8_t>(p.control);
            TraceLine(s, "rcontrol %d", port);
            return 0;
        });
    }

    int WriteControl(int fd, unsigned char control) override
    {
        return Claimed(fd, "wcontrol", [control](State* s, PortState& p, int port) {
            p.control = control;
            p.controlLog[p.controlWrites % kControlLog] = ControlWrite{control, Now()};
            ++p.controlWrites;
            TraceLine(s, "wcontrol %d %u", port, control);
            return 0;
        });
    }

    ssize_t Read(int fd, void* buffer, size_t count) override
    {
        return Claimed(fd, "read", [buffer, count](State*, PortState& p, int) -> int {
            // The device ID flag is masked off, so nibble mode reads the same queue with and
            // without it.
            if ((p.mode & ~IEEE1284_DEVICEID) != IEEE1284_MODE_NIBBLE)
                return Fail(ENOSYS);
            if (!p.power || p.inputHead == p.inputTail)
                return Fail(EAGAIN);
            const uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), p.inputTail - p.inputHead);
            for (uint32_t i = 0; i < n; ++i)
                static_cast<uint8_t*>(buffer)[i] = p.input[(p.inputHead + i) % kInputSize];
            p.inputHead += n;
            return static_cast<int>(n);
        });
    }

    ssize_t Write(int fd, const void* buffer, size_t count) override
    {
        return Claimed(fd, "write", [buffer, count](State* s, PortState& p, int port) -> int {
            // A write in a reverse mode goes back to compatibility mode first.
            if ((p.mode & ~IEEE1284_DEVICEID) == IEEE1284_MODE_NIBBLE)
                p.mode = IEEE1284_MODE_COMPAT;
            const Model m = ModelOf(p);
            uint32_t n = std::min<uint32_t>(static_cast<uint32_t>(count), p.writeChunk);
            // What is left before the lower of the two limits. With stallAfter 10 and 8 bytes
            // written, 5 offered bytes give min(5, 10 - 8) = 2, and the next write gets EAGAIN.
            // The inner min stops the subtraction from wrapping when stallAfter is set below what
            // was already taken.
            n = std::min(n, std::min(kWrittenSize, p.stallAfter) - std::min(p.writtenLength, p.stallAfter));
            if (!m.power || m.busy || m.offline || m.paperOut || n == 0)
                return Fail(EAGAIN);
            std::memcpy(p.written + p.writtenLength, buffer, n);
            p.writtenLength += n;
            TraceLine(s, "write %d %u", port, n);
            return static_cast<int>(n);
        });
    }

    int Control(int fd, unsigned long request, void* argument) override
    {
        // These two go through the direct calls and must stay outside the Guard below, since
        // Claimed takes its own.
        if (request == PPRSTATUS)
            return ReadStatus(fd, static_cast<uint8_t*>(argument));
        if (request == PPRCONTROL)
            return ReadControl(fd, static_cast<uint8_t*>(argument));
        const int port = PortOfFd(fd);
        State* s = g_state.load();
        if (s != nullptr && port >= 0) {
            Guard g(s);
            TraceLine(s, "ioctl %d %lx ENOTTY", port, request);
        }
        return Fail(ENOTTY);
    }

    int Run(const std::vector<std::string>& argv) override
    {
        State* s = g_state.load();
        if (s == nullptr)
            return Fail(ENOENT);
        std::string line;
        for (const std::string& a : argv)
            line += (line.empty() ? "" : " ") + a;
        line += '\n';
        uint32_t delay = 0;
        int status = 0, error = 0;
        {
            Guard g(s);
            // A command line is recorded whole or not at all; the scripted result is returned
            // either way.
            if (s->runLength + line.size() <= kRunSize) {
                std::memcpy(s->runs + s->runLength, line.data(), line.size());
                s->runLength += static_cast<uint32_t>(line.size());
            }
            delay = s->runDelayMs;
            status = s->runStatus;
            error = s->runError;
        }
        // Slept outside the mutex, so the delay holds up this caller and not the ports.
        if (delay > 0)
            usleep(delay * 1000);
        return error != 0 ? Fail(error) : status;
    }

    // Takes no lock, so it can be used where the state mutex is already held; GetModel would
    // deadlock there.
    static Model ModelOf(const PortState& p)
    {
        Model m;
        m.power = p.power != 0;
        m.offline = p.offline != 0;
        m.paperOut = p.paperOut != 0;
        m.busy = p.busy != 0;
        return m;
    }

private:
    // Runs body under the state mutex when fd holds the claim of its port
    // (EINVAL otherwise, as ppdev answers requests on an unclaimed port).
    template <class Body>
    static int Claimed(int fd, const char* what, Body body)
    {
        const int port = PortOfFd(fd);
        State* s = g_state.load();
        if (s == nullptr || port < 0)
            return Fail(ENOTTY);
        Guard g(s);
        PortState& p = s->port[port];
        if (!HoldsClaim(p, fd)) {
            // Refused status and data reads leave no line, since a polling caller could fill the
            // trace with them.
            if (std::strcmp(what, "status") != 0 && std::strcmp(what, "read") != 0)
                TraceLine(s, "%s %d EINVAL", what, port);
            return Fail(EINVAL);
        }
        return body(s, p, port);
    }
};

// Runs f on the port under the state mutex. With nothing mapped or a port outside 0 to 3, f is not
// run and the result is its type's default: 0, false, an empty string, or a Model with power on.
// So f must return by value.
template <class F>
auto WithPort(int port, F f) -> decltype(f(*static_cast<PortState*>(nullptr)))
{
    State* s = g_state.load();
    PortState* p = PortOf(s, port);
    if (p == nullptr)
        return decltype(f(*p))();
    Guard g(s);
    return f(*p);
}

} // namespace

uint8_t StatusOf(const Model& model)
{
    if (!model.power)
        return 0x00;
    uint8_t status = PARPORT_STATUS_BUSY | PARPORT_STATUS_ACK | PARPORT_STATUS_SELECT | PARPORT_STATUS_ERROR;
    // The busy bit is inverted, so clearing it reports busy. From the idle 0xD8, busy alone gives
    // 0x58, offline 0x40, paper out 0x70, and offline with paper out 0x60.
    if (model.busy || model.offline || model.paperOut)
        status &= static_cast<uint8_t>(~PARPORT_STATUS_BUSY);
    if (model.offline)
        status &= static_cast<uint8_t>(~(PARPORT_STATUS_SELECT | PARPORT_STATUS_ERROR));
    if (model.paperOut)
        status = static_cast<uint8_t>((status | PARPORT_STATUS_PAPEROUT) & ~PARPORT_STATUS_ERROR);
    return status;
}

bool Create(const std::string& file)
{
    State* s = static_cast<State*>(sim::MapSharedFile(file, sizeof(State), true));
    if (s == nullptr)
        return false;
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Without this the mutex would not be valid between processes that map the file.
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutex_init(&s->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    // Sets the fields whose start value is not zero. The mode is among them because
    // IEEE1284_MODE_NIBBLE is 0: a port left at zero would start in nibble mode.
    for (PortState& p : s->port) {
        p.power = 1;
        p.ownerFd = -1;
        p.mode = IEEE1284_MODE_COMPAT;
        p.control = PARPORT_CONTROL_INIT | PARPORT_CONTROL_SELECT | 0xC0;
        p.writeChunk = 0xFFFFFFFFu;
        p.stallAfter = 0xFFFFFFFFu;
    }
    // The new state is published once it is fully set up, so calls in this process never see it
    // half made.
    Detach();
    g_state = s;
    return true;
}

// Initialises nothing: the mutex and the defaults come from Create, which must have finished on
// this file before.
bool Attach(const std::string& file)
{
    State* s = static_cast<State*>(sim::MapSharedFile(file, sizeof(State), false));
    if (s == nullptr)
        return false;
    Detach();
    g_state = s;
    return true;
}

// The exchange lets one caller unmap and makes a repeated call harmless. A call that already
// loaded the pointer would go on using the block, so calls in other threads must have ended.
// Descriptors opened earlier stay open but no longer belong to a port.
void Detach()
{
    State* s = g_state.exchange(nullptr);
    if (s != nullptr)
        munmap(s, sizeof(State));
    std::lock_guard<std::mutex> lock(g_fdMutex);
    g_fdPort.clear();
    g_fdMode.clear();
}

namespace {

// Never destroyed: a port thread may still make a call while the process
// ends.
CSimParport* Simulation()
{
    static CSimParport* simulation = new CSimParport;
    return simulation;
}

} // namespace

void Install()
{
    if (&Platform::UseParportCalls != nullptr && &Platform::UseProgramCalls != nullptr) {
        Platform::UseParportCalls(Simulation());
        Platform::UseProgramCalls(Simulation());
    }
}

void Uninstall()
{
    if (&Platform::UseParportCalls != nullptr && &Platform::UseProgramCalls != nullptr) {
        Platform::UseParportCalls(nullptr);
        Platform::UseProgramCalls(nullptr);
    }
}

void SetModel(int port, const Model& model)
{
    WithPort(port, [&](PortState& p) {
        p.power = model.power;
        p.offline = model.offline;
        p.paperOut = model.paperOut;
        p.busy = model.busy;
        return 0;
    });
}

Model GetModel(int port)
{
    return WithPort(port, [](PortState& p) { return CSimParport::ModelOf(p); });
}

void QueueInput(int port, const std::string& bytes)
{
    WithPort(port, [&](PortState& p) {
        // Bytes that find 65536 others still unread are dropped, and the caller is not told.
        for (char c : bytes)
            if (p.inputTail - p.inputHead < kInputSize)
                p.input[p.inputTail++ % kInputSize] = static_cast<uint8_t>(c);
        return 0;
    });
}

void ClearInput(int port)
{
    WithPort(port, [](PortState& p) { return p.inputHead = p.inputTail; });
}

std::string Written(int port)
{
    return Written(port, 0);
}

std::string Written(int port, size_t from)
{
    return WithPort(port, [from](PortState& p) {
        if (from >= p.writtenLength)
            return std::string();
        return std::string(reinterpret_cast<const char*>(p.written) + from, p.writtenLength - from);
    });
}

void SetWriteChunk(int port, uint32_t bytes)
{
    WithPort(port, [&](PortState& p) { return p.writeChunk = bytes; });
}

// The limit counts from Create, not from this call; raising it lets a stalled device go on.
void StallAfter(int port, uint32_t bytes)
{
    WithPort(port, [&](PortState& p) { return p.stallAfter = bytes; });
}

void FailOpens(int port, uint32_t count, int error)
{
    WithPort(port, [&](PortState& p) {
        p.failOpens = count;
        p.failOpenError = error;
        return 0;
    });
}

void FailClaims(int port, uint32_t count, int error)
{
    WithPort(port, [&](PortState& p) {
        p.failClaims = count;
        p.failClaimError = error;
        return 0;
    });
}

void FailNegotiations(int port, int mode, uint32_t count)
{
    WithPort(port, [&](PortState& p) {
        p.failNegotiationMode = mode;
        p.failNegotiations = count;
        return 0;
    });
}

void SetControl(int port, uint8_t control)
{
    WithPort(port, [&](PortState& p) { return p.control = control; });
}

bool Claimed(int port)
{
    return WithPort(port, [](PortState& p) { return p.ownerPid != 0; });
}

int Mode(int port)
{
    return WithPort(port, [](PortState& p) { return p.mode; });
}

uint32_t OpenFiles(int port)
{
    return WithPort(port, [](PortState& p) { return p.openFiles; });
}

uint32_t StatusReads(int port)
{
    return WithPort(port, [](PortState& p) { return p.statusReads; });
}

uint32_t Claims(int port)
{
    return WithPort(port, [](PortState& p) { return p.claims; });
}

std::vector<ControlWrite> ControlWrites(int port)
{
    return WithPort(port, [](PortState& p) {
        std::vector<ControlWrite> out;
        // The oldest entry still kept. After 70 writes that is number 6, so slots 6 to 63 are read
        // first and then 0 to 5.
        const uint32_t first = p.controlWrites > kControlLog ? p.controlWrites - kControlLog : 0;
        for (uint32_t i = first; i < p.controlWrites; ++i)
            out.push_back(p.controlLog[i % kControlLog]);
        return out;
    });
}

std::string Trace()
{
    State* s = g_state.load();
    if (s == nullptr)
        return std::string();
    Guard g(s);
    return std::string(s->trace, s->traceLength);
}

void ClearTrace()
{
    State* s = g_state.load();
    if (s == nullptr)
        return;
    Guard g(s);
    s->traceLength = 0;
}

std::vector<std::string> Runs()
{
    State* s = g_state.load();
    std::vector<std::string> out;
    if (s == nullptr)
        return out;
    Guard g(s);
    const std::string all(s->runs, s->runLength);
    size_t from = 0;
    for (size_t end; (end = all.find('\n', from)) != std::string::npos; from = end + 1)
        out.push_back(all.substr(from, end - from));
    return out;
}

// Holds for later runs until set again; a nonzero error wins over status.
void SetRunResult(int status, int error, uint32_t delayMs)
{
    State* s = g_state.load();
    if (s == nullptr)
        return;
    Guard g(s);
    s->runStatus = status;
    s->runError = error;
    s->runDelayMs = delayMs;
}

} // namespace ParportSim
