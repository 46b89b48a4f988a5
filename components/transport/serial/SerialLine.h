// The line I/O of one serial line: its device file, terminal settings, modem
// lines, reads and writes, made through the serial-line seam
// (Platform::SerialLineCalls). It knows nothing of who uses the line; the
// caller serialises opening, closing and releasing against the other calls.
#pragma once

#include <sys/time.h>
#include <sys/types.h>
#include <termios.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace KZSerial {

class CSerialLine {
public:
    CSerialLine() = default;
    ~CSerialLine() { Close(); }
    CSerialLine(const CSerialLine&) = delete;
    CSerialLine& operator=(const CSerialLine&) = delete;

    // Opens the device raw and without blocking; 0, or the errno.
    int Open(const std::string& path);
    void Close();
    const std::string& Path() const { return m_path; }

    // Gives the device file up, keeping the descriptor number on /dev/null
    // so that nothing else can get it while the line's threads run, or takes
    // it again; 0, or the errno of the failed step.
    int Release();
    int Reacquire();
    bool Released() const { return m_released; }

    bool GetSetting(termios* tio);
    // tcsetattr, true when the line holds the setting; on a
    // pseudo-terminal, which keeps no parity or character size, when it
    // holds every other part of it.
    bool ApplySetting(const termios& tio);
    static bool HoldsBesidesFormat(const termios& line, const termios& asked);
    // TIOCMGET and TIOCMSET.
    bool GetModemLines(uint32_t* lines);
    bool SetModemLines(uint32_t lines);
    // Sets DTR and leaves the other lines; a line without modem control
    // keeps working without it.
    void SetDTR(uint8_t level);

    // read(2) and write(2), retried on EINTR only where said.
    ssize_t Read(void* buffer, size_t size);  // retried
    ssize_t Write(const void* bytes, size_t count);
    // Waits up to wait for room to write: 1 ready, 0 not, -1 failed (errno).
    int WaitWritable(timeval wait);
    // The bytes in the kernel's output queue; false when the line cannot tell.
    bool OutputQueue(int* bytes);
    // Drops what is queued in both directions.
    void Flush();
    // A device ioctl passed through unchanged: its result, errno set.
    int Control(unsigned long request, void* argument);

private:
    int PlaceOnDescriptor(const char* path, int flags);

    int m_fd = -1;  // the number stays valid from open to close (a released file is /dev/null)
    std::string m_path;
    std::atomic<bool> m_released{false};
    bool m_pseudoTerminal = false;  // by its driver's device number, not a line with a wire
    std::atomic<bool> m_formatNoted{false};  // the pseudo-terminal's dropped format was logged
};

} // namespace KZSerial
