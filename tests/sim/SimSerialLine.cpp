#include "SimSerialLine.h"

#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cerrno>

#include "ModemLines.h"

namespace ModemSim {

namespace {

// The modem lines of a registered line come from the layer; a write to it
// may fail as the test asked, is held while its device holds output (as a
// UART holds it while CTS is down under hardware flow control), and counts
// for its output queue and for its device's receive buffer; the settings
// applied to it are recorded; it may show a UART's device number.
class CSimSerialLineCalls final : public Platform::ISerialLineCalls {
public:
    int Open(const char* path, int flags) override { return System().Open(path, flags); }
    int Close(int fd) override { return System().Close(fd); }
    int Dup3(int from, int to, int flags) override { return System().Dup3(from, to, flags); }
    ssize_t Read(int fd, void* buffer, size_t size) override { return System().Read(fd, buffer, size); }

    // A line shown as a UART has the device number of the UART driver's
    // /dev/ttyS<index>.
    int Stat(int fd, struct stat* st) override
    {
        const int result = System().Stat(fd, st);
        const int line = result == 0 && Active() ? LineOf(fd) : -1;
        if (line >= 0 && ShownAsUart(line))
            st->st_rdev = makedev(4, 64 + static_cast<unsigned>(line));
        return result;
    }

    ssize_t Write(int fd, const void* bytes, size_t count) override
    {
        const int line = Active() ? LineOf(fd) : -1;
        if (line < 0)
            return System().Write(fd, bytes, count);
        if (const int fault = WriteFault(line)) {
            errno = fault;
            return -1;
        }
        if (OutputHeld(fd, line)) {
            errno = EAGAIN;
            return -1;
        }
        const ssize_t n = System().Write(fd, bytes, count);
        if (n > 0)
            Written(line, static_cast<size_t>(n));
        return n;
    }

    // A line whose output is held never shows writable: the wait runs out.
    int WaitWritable(int fd, timeval* wait) override
    {
        const int line = Active() ? LineOf(fd) : -1;
        if (line >= 0 && OutputHeld(fd, line))
            return select(0, nullptr, nullptr, nullptr, wait);
        return System().WaitWritable(fd, wait);
    }

    int GetAttributes(int fd, termios* tio) override { return System().GetAttributes(fd, tio); }

    int SetAttributes(int fd, const termios& tio) override
    {
        const int line = Active() ? LineOf(fd) : -1;
        if (line >= 0)
            RecordSetting(line, static_cast<uint32_t>(tio.c_cflag));
        return System().SetAttributes(fd, tio);
    }

    int Flush(int fd) override { return System().Flush(fd); }

    int GetModemLines(int fd, int* lines) override { return Control(fd, TIOCMGET, lines); }
    int SetModemLines(int fd, int lines) override { return Control(fd, TIOCMSET, &lines); }
    int OutputQueue(int fd, int* bytes) override { return Control(fd, TIOCOUTQ, bytes); }

    int Control(int fd, unsigned long request, void* argument) override
    {
        if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
            const int line = LineOf(fd);
            if (line >= 0)
                return ModemSim::Control(line, request, static_cast<int*>(argument));
        }
        if (request == TIOCOUTQ && argument != nullptr) {
            const int line = LineOf(fd);
            if (line >= 0 && ModemSim::OutputQueue(line, static_cast<int*>(argument)))
                return 0;
        }
        return System().Control(fd, request, argument);
    }

private:
    static Platform::ISerialLineCalls& System() { return Platform::SystemSerialLineCalls(); }
};

} // namespace

Platform::ISerialLineCalls& SerialLineCalls()
{
    static CSimSerialLineCalls* const calls = new CSimSerialLineCalls;
    return *calls;
}

} // namespace ModemSim
