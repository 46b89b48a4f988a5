#include "SerialLine.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>
#include <cerrno>

namespace KZSerial {

namespace {

constexpr int kLineOpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

} // namespace

int CSerialLine::Open(const std::string& path)
{
    m_path = path;
    const int fd = open(m_path.c_str(), kLineOpenFlags);
    if (fd < 0)
        return errno;
    m_fd = fd;
    m_released = false;
    return 0;
}

void CSerialLine::Close()
{
    if (m_fd >= 0)
        close(m_fd);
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
    const int fd = open(path, flags);
    if (fd < 0 || dup3(fd, m_fd, O_CLOEXEC) < 0) {
        const int error = errno;
        if (fd >= 0)
            close(fd);
        return error;
    }
    close(fd);
    return 0;
}

bool CSerialLine::GetSetting(termios* tio) { return tcgetattr(m_fd, tio) == 0; }

bool CSerialLine::ApplySetting(const termios& tio) { return tcsetattr(m_fd, TCSANOW, &tio) == 0; }

bool CSerialLine::GetModemLines(uint32_t* lines)
{
    int v = 0;
    if (ioctl(m_fd, TIOCMGET, &v) != 0)
        return false;
    *lines = static_cast<uint32_t>(v);
    return true;
}

bool CSerialLine::SetModemLines(uint32_t lines)
{
    int v = static_cast<int>(lines);
    return ioctl(m_fd, TIOCMSET, &v) == 0;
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
        n = read(m_fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t CSerialLine::Write(const void* bytes, size_t count) { return ::write(m_fd, bytes, count); }

int CSerialLine::WaitWritable(timeval wait)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(m_fd, &set);
    return select(m_fd + 1, nullptr, &set, nullptr, &wait);
}

bool CSerialLine::OutputQueue(int* bytes) { return ioctl(m_fd, TIOCOUTQ, bytes) == 0; }

void CSerialLine::Flush() { tcflush(m_fd, TCIOFLUSH); }

int CSerialLine::Control(unsigned long request, void* argument) { return ioctl(m_fd, request, argument); }

} // namespace KZSerial
