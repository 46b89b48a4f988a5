// A serial device at the far end of a pseudo-terminal: the test holds the
// master, the transport opens the slave as its serial line.
#pragma once

#include <termios.h>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CPtyDevice {
public:
    CPtyDevice() = default;
    ~CPtyDevice();
    CPtyDevice(const CPtyDevice&) = delete;
    CPtyDevice& operator=(const CPtyDevice&) = delete;

    bool Open();
    const std::string& SlavePath() const { return m_slave; }
    int Master() const { return m_master; }

    // Bytes the device sends to the host.
    bool Send(const std::string& bytes);
    // The line settings the host applied (read through the master).
    bool Settings(termios* t) const;
    // The device goes away: the master is closed, and the host's end of the
    // line hangs up (its reads and writes fail with EIO). Stop whatever
    // reads the master first.
    void Hangup();

private:
    int m_master = -1;
    std::string m_slave;
};

// A printer or display on a pty line: collects what the host sends (split by
// the device-selection command ESC '=' n into what reached the printer and
// what reached the display), answers requests with replies, reports power by
// XON/XOFF, and can stop reading so that the host's output backs up.
class CSimSerialDevice {
public:
    explicit CSimSerialDevice(CPtyDevice& pty) : m_pty(pty) {}
    ~CSimSerialDevice() { Stop(); }

    void Start();
    void Stop();

    // While stalled nothing is read from the line.
    void Stall(bool stalled);
    // The device takes at most about bytesPerSecond from the line, as a
    // receiver at the line's speed does (0: as fast as it comes).
    void Pace(uint32_t bytesPerSecond);
    // Sends reply each time the received bytes end with request.
    void AddReply(const std::string& request, const std::string& reply);
    bool Send(const std::string& bytes) { return m_pty.Send(bytes); }
    void PowerOn() { Send("\x11"); }
    void PowerOff() { Send("\x13"); }

    std::string Received();
    // Bytes taken from the line so far.
    uint64_t Taken() const { return m_taken; }
    // What the host sent while the printer (1) or the display (2) was
    // selected; the line starts with the printer selected.
    std::string ReceivedBy(int device);
    // Waits up to ms until at least n bytes arrived; true when they did.
    bool WaitReceived(size_t n, uint32_t ms);

private:
    void Run();
    void Take(const unsigned char* bytes, size_t n);

    CPtyDevice& m_pty;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_running = false;
    bool m_stalled = false;
    uint32_t m_pace = 0;
    std::atomic<uint64_t> m_taken{0};
    std::string m_received;
    std::string m_byDevice[3];
    int m_selected = 1;
    std::string m_escape;  // a selection command being received
    std::vector<std::pair<std::string, std::string>> m_replies;
};
