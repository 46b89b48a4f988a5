// Platform seams: the calls on the machine that a test cannot make real.
//
// The pattern, one narrow interface per kind of platform call:
//   - an abstract class I<Kind>Calls with one member per call the product
//     makes, each taking the call's own arguments and answering as the call
//     does (errno set where the call sets it), and nothing else;
//   - <Kind>Calls() answers the calls in force: the system's, unless a test
//     put its own in place with Use<Kind>Calls() (null puts the system's back)
//     before it drives the product; System<Kind>Calls() is the system's, for a
//     simulation to pass on whatever it does not play;
//   - the product calls <Kind>Calls().Member(...) where it would call the
//     system, and the simulation lives under tests/sim/.
// The runtime holds the pointer, so a plug-in loaded into a test program
// uses the calls the program put in place, as it uses the program's one
// copy of the runtime. The pointer is constant-initialised and read without
// a lock: a test sets it before any device is opened and leaves it until all
// are closed, and its object is never destroyed while the product may call.
//
// Kinds so far: a serial line and its modem lines, the clock of the tick. A
// further kind (the USB library, the parallel-port requests, sockets) is
// added the same way, next to its first user.
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace Platform {

// A serial line's device file: opening, reading and writing it, its terminal
// settings and its modem lines.
class ISerialLineCalls {
public:
    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Dup3(int from, int to, int flags) = 0;
    // fstat(2): the device number tells the line's driver.
    virtual int Stat(int fd, struct stat* st) = 0;
    virtual ssize_t Read(int fd, void* buffer, size_t size) = 0;
    virtual ssize_t Write(int fd, const void* bytes, size_t count) = 0;
    // select(2) for writing on fd alone: 1 ready, 0 at the time-out, -1.
    virtual int WaitWritable(int fd, timeval* wait) = 0;
    virtual int GetAttributes(int fd, termios* tio) = 0;
    // tcsetattr(2) with TCSANOW.
    virtual int SetAttributes(int fd, const termios& tio) = 0;
    // tcflush(2) with TCIOFLUSH.
    virtual int Flush(int fd) = 0;
    // TIOCMGET and TIOCMSET: the modem lines.
    virtual int GetModemLines(int fd, int* lines) = 0;
    virtual int SetModemLines(int fd, int lines) = 0;
    // TIOCOUTQ: the bytes in the output queue.
    virtual int OutputQueue(int fd, int* bytes) = 0;
    // Any other device request, passed through.
    virtual int Control(int fd, unsigned long request, void* argument) = 0;

protected:
    ~ISerialLineCalls() = default;
};

ISerialLineCalls& SerialLineCalls();
void UseSerialLineCalls(ISerialLineCalls* calls);
ISerialLineCalls& SystemSerialLineCalls();

// A parallel port's device file with the kernel's ppdev requests on it.
class IParportCalls {
public:
    virtual int Open(const char* path, int flags) = 0;
    virtual int Close(int fd) = 0;
    virtual int Claim(int fd) = 0;                                     // PPCLAIM
    virtual int Release(int fd) = 0;                                   // PPRELEASE
    virtual int Negotiate(int fd, int mode) = 0;                       // PPNEGOT
    virtual int SetTime(int fd, long seconds, long microseconds) = 0;  // PPSETTIME
    virtual int ReadStatus(int fd, unsigned char* status) = 0;         // PPRSTATUS
    virtual int ReadControl(int fd, unsigned char* control) = 0;       // PPRCONTROL
    virtual int WriteControl(int fd, unsigned char control) = 0;       // PPWCONTROL
    virtual ssize_t Read(int fd, void* buffer, size_t size) = 0;
    virtual ssize_t Write(int fd, const void* bytes, size_t count) = 0;
    // Any other device request, passed through.
    virtual int Control(int fd, unsigned long request, void* argument) = 0;

protected:
    ~IParportCalls() = default;
};

IParportCalls& ParportCalls();
void UseParportCalls(IParportCalls* calls);
IParportCalls& SystemParportCalls();

// Programs the product starts and waits for.
class IProgramCalls {
public:
    // Runs argv[0], an absolute path, with argv and waits for its end: its
    // exit status (128 + the signal that ended it), or -1 with errno when it
    // could not be started. No shell reads the arguments; the child gets an
    // empty signal mask, default signal actions, a fixed PATH as its
    // environment, /dev/null as its standard streams and no other descriptor.
    virtual int Run(const std::vector<std::string>& argv) = 0;

protected:
    ~IProgramCalls() = default;
};

IProgramCalls& ProgramCalls();
void UseProgramCalls(IProgramCalls* calls);
IProgramCalls& SystemProgramCalls();

// Initialises spawn attributes that start the child with an empty signal
// mask and every signal at its default action. The caller destroys them.
void InitSpawnAttributes(posix_spawnattr_t* attributes);

// The clock the millisecond tick reads (FUNCTIONS::GetTickCount). Timed
// waits on events keep the system's monotonic clock.
class IClockCalls {
public:
    // clock_gettime(2) of CLOCK_MONOTONIC.
    virtual timespec Monotonic() = 0;

protected:
    ~IClockCalls() = default;
};

IClockCalls& ClockCalls();
void UseClockCalls(IClockCalls* calls);
IClockCalls& SystemClockCalls();

} // namespace Platform
