// The system calls the modem-line layer answers for registered lines. Linked
// into a test program (which exports them), these definitions come before the
// C library's; everything else is passed to the kernel unchanged.
#include <dlfcn.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <ctime>

#include "ModemLines.h"

extern "C" {

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void* argument = va_arg(ap, void*);
    va_end(ap);
    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        const int line = ModemSim::LineOf(fd);
        if (line >= 0)
            return ModemSim::Control(line, request, static_cast<int*>(argument));
    }
    // OutputQueue declines a line whose queue is not counted, and the request then goes to the
    // kernel like any other.
    if (request == TIOCOUTQ && argument != nullptr) {
        const int line = ModemSim::LineOf(fd);
        if (line >= 0 && ModemSim::OutputQueue(line, static_cast<int*>(argument)))
            return 0;
    }
    // Goes through syscall because a call to ioctl by name would come back to this function.
    // Errors still arrive as -1 with errno set.
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t count)
{
    // Active reads memory only, so a program without registered lines is spared an fstat on every
    // write.
    if (ModemSim::Active()) {
        const int line = ModemSim::LineOf(fd);
        if (line >= 0) {
            // The fault comes before the hold: a line told to fail reports its error even while
            // CTS is down.
            if (const int fault = ModemSim::WriteFault(line)) {
                errno = fault;
                return -1;
            }
            if (ModemSim::OutputHeld(fd, line)) {
                errno = EAGAIN;
                return -1;
            }
            // Only what the kernel accepted is counted, so a short write advances the queue and
            // the CTS countdown by its real length.
            const ssize_t n = syscall(SYS_write, fd, buffer, count);
            if (n > 0)
                ModemSim::Written(line, static_cast<size_t>(n));
            return n;
        }
    }
    return syscall(SYS_write, fd, buffer, count);
}

__attribute__((visibility("default"))) int select(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                                                  timeval* timeout)
{
    // Takes held lines out of the set, so the caller waits instead of being told again and again
    // that a line is writable whose write answers EAGAIN.
    if (writefds != nullptr && ModemSim::Active()) {
        for (int fd = 0; fd < nfds; ++fd) {
            if (FD_ISSET(fd, writefds)) {
                const int line = ModemSim::LineOf(fd);
                if (line >= 0 && ModemSim::OutputHeld(fd, line))
                    FD_CLR(fd, writefds);
            }
        }
    }
    // pselect6 takes nanoseconds: 250000 microseconds become 250000000. A null timeout stays null
    // and waits without limit, and the caller's timeval is not updated with the time left.
    timespec ts;
    timespec* tp = nullptr;
    if (timeout != nullptr) {
        ts.tv_sec = timeout->tv_sec;
        ts.tv_nsec = timeout->tv_usec * 1000;
        tp = &ts;
    }
    return static_cast<int>(syscall(SYS_pselect6, nfds, readfds, writefds, exceptfds, tp, nullptr));
}

__attribute__((visibility("default"))) int tcsetattr(int fd, int action, const struct termios* t)
{
    using Real = int (*)(int, int, const struct termios*);
    // Looks up the next definition after this one, the C library's, once on first use; calling
    // tcsetattr by name would recurse.
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "tcsetattr"));
    // The flags are recorded before the call, as requested, whatever the real call then returns.
    if (t != nullptr && ModemSim::Active()) {
        const int line = ModemSim::LineOf(fd);
        if (line >= 0)
            ModemSim::RecordSetting(line, static_cast<uint32_t>(t->c_cflag));
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, action, t);
}

} // extern "C"
