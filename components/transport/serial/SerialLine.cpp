#include "SerialLine.h"

#include <fcntl.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <cerrno>
#include <cstring>

#include "Log.h"
#include "Platform.h"

namespace KZSerial {

namespace {

constexpr int kLineOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
// The bits of a setting that give the characters on the wire.
constexpr tcflag_t kFormat = CSIZE | PARENB | PARODD | CMSPAR;

Platform::ISerialLineCalls& Calls() { return Platform::SerialLineCalls(); }

// The slave side of a pseudo-terminal, of either kind.
bool IsPseudoTerminal(int fd)
{
    struct stat st {};
    if (Calls().Stat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned int driver = major(st.st_rdev);
    return driver == PTY_SLAVE_MAJOR ||
           (driver >= UNIX98_PTY_SLAVE_MAJOR && driver < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT);
}

} // namespace

int CSerialLine::Open(const std::string& path)
{
    m_path = path;
    const int fd = Calls().Open(m_path.c_str(), kLineOpenFlags);
    if (fd < 0)
        return errno;
    m_fd = fd;
    m_released = false;
    m_pseudoTerminal = IsPseudoTerminal(fd);
    m_formatNoted = false;
    return 0;
}

void CSerialLine::Close()
{
    if (m_fd >= 0)
        Calls().Close(m_fd);
    m_fd = -1;
    m_released = false;
}

int CSerialLine::Release()
{
    const int error = PlaceOnDescriptor("/dev/null", O_RDWR | O_CLOEXEC);
    if (error == 0)
        m_released = true;
    return error;
}

int CSerialLine::Reacquire()
{
    const int error = PlaceOnDescriptor(m_path.c_str(), kLineOpenFlags);
    if (error == 0)
        m_released = false;
    return error;
}

// Opens path and puts it on the line's descriptor number in place of what
// was there; 0, or the errno of the failed step.
int CSerialLine::PlaceOnDescriptor(const char* path, int flags)
{
    const int fd = Calls().Open(path, flags);
    if (fd < 0 || Calls().Dup3(fd, m_fd, O_CLOEXEC) < 0) {
        const int error = errno;
        if (fd >= 0)
            Calls().Close(fd);
        return error;
    }
    Calls().Close(fd);
    return 0;
}

bool CSerialLine::GetSetting(termios* tio) { return Calls().GetAttributes(m_fd, tio) == 0; }

// tcsetattr succeeds when the driver took any part of the setting; the C
// library answers EINVAL when it dropped the parity or character size asked
// for and nothing else changed. So the format the line holds is read back:
// a line with a wire that refused it cannot talk to its device, and fails.
// A pseudo-terminal carries bytes, not characters on a wire, and never holds
// parity or a character size: it is taken as set when it holds everything
// else that was asked for.
bool CSerialLine::ApplySetting(const termios& tio)
{
    const bool set = Calls().SetAttributes(m_fd, tio) == 0;
    const int error = errno;
    termios now{};
    if ((!set && error != EINVAL) || Calls().GetAttributes(m_fd, &now) != 0) {
        errno = error;
        return set;
    }
    if (!set && !HoldsBesidesFormat(now, tio)) {
        errno = error;
        return false;
    }
    if ((now.c_cflag & kFormat) == (tio.c_cflag & kFormat))
        return true;
    if (!m_pseudoTerminal) {
        errno = EINVAL;
        return false;
    }
    if (!m_formatNoted.exchange(true))
        LogMsg(2, "** CSerialLine::ApplySetting(%s) : a pseudo-terminal keeps no parity or character size",
               m_path.c_str());
    return true;
}

bool CSerialLine::HoldsBesidesFormat(const termios& line, const termios& asked)
{
    return line.c_iflag == asked.c_iflag && line.c_oflag == asked.c_oflag && line.c_lflag == asked.c_lflag &&
           (line.c_cflag & ~kFormat) == (asked.c_cflag & ~kFormat) && cfgetispeed(&line) == cfgetispeed(&asked) &&
           cfgetospeed(&line) == cfgetospeed(&asked) && std::memcmp(line.c_cc, asked.c_cc, sizeof line.c_cc) == 0;
}

bool CSerialLine::GetModemLines(uint32_t* lines)
{
    int v = 0;
    if (Calls().GetModemLines(m_fd, &v) != 0)
        return false;
    *lines = static_cast<uint32_t>(v);
    return true;
}

bool CSerialLine::SetModemLines(uint32_t lines)
{
    return Calls().SetModemLines(m_fd, static_cast<int>(lines)) == 0;
}

void CSerialLine::SetDTR(uint8_t level)
{
    uint32_t lines = 0;
    if (!GetModemLines(&lines))
        return;
    lines = level ? (lines | TIOCM_DTR) : (lines & ~static_cast<uint32_t>(TIOCM_DTR));
    SetModemLines(lines);
}

ssize_t CSerialLine::Read(void* buffer, size_t size)
{
    ssize_t n;
    do {
        n = Calls().Read(m_fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t CSerialLine::Write(const void* bytes, size_t count) { return Calls().Write(m_fd, bytes, count); }

int CSerialLine::WaitWritable(timeval wait)
{
    return Calls().WaitWritable(m_fd, &wait);
}

bool CSerialLine::OutputQueue(int* bytes) { return Calls().OutputQueue(m_fd, bytes) == 0; }

void CSerialLine::Flush() { Calls().Flush(m_fd); }

int CSerialLine::Control(unsigned long request, void* argument) { return Calls().Control(m_fd, request, argument); }

} // namespace KZSerial
