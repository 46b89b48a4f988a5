#include "Platform.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>
#include <atomic>

namespace Platform {

namespace {

class CSystemSerialLineCalls final : public ISerialLineCalls {
public:
    constexpr CSystemSerialLineCalls() = default;
    int Open(const char* path, int flags) override { return open(path, flags); }
    int Close(int fd) override { return close(fd); }
    int Dup3(int from, int to, int flags) override { return dup3(from, to, flags); }
    ssize_t Read(int fd, void* buffer, size_t size) override { return read(fd, buffer, size); }
    ssize_t Write(int fd, const void* bytes, size_t count) override { return write(fd, bytes, count); }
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
    int SetModemLines(int fd, int lines) override { return ioctl(fd, TIOCMSET, &lines); }
    int OutputQueue(int fd, int* bytes) override { return ioctl(fd, TIOCOUTQ, bytes); }
    int Control(int fd, unsigned long request, void* argument) override { return ioctl(fd, request, argument); }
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
CSystemClockCalls g_systemClock;
std::atomic<IClockCalls*> g_clock{nullptr};

} // namespace

ISerialLineCalls& SerialLineCalls()
{
    ISerialLineCalls* calls = g_serialLine.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : g_systemSerialLine;
}

void UseSerialLineCalls(ISerialLineCalls* calls) { g_serialLine.store(calls, std::memory_order_release); }

ISerialLineCalls& SystemSerialLineCalls() { return g_systemSerialLine; }

IClockCalls& ClockCalls()
{
    IClockCalls* calls = g_clock.load(std::memory_order_acquire);
    return calls != nullptr ? *calls : g_systemClock;
}

void UseClockCalls(IClockCalls* calls) { g_clock.store(calls, std::memory_order_release); }

IClockCalls& SystemClockCalls() { return g_systemClock; }

} // namespace Platform
