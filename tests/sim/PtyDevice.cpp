/*
 * Plays a serial device at the master end of a pty. CPtyDevice opens the pair and writes to the
 * host; CSimSerialDevice runs a thread that reads what the host sent, files it by selected device
 * and answers scripted requests. One mutex guards the thread's settings and the received text, and
 * waiting tests are woken after each chunk. Open must succeed before Start, and Stop joins the
 * thread, so the pty has to outlive it.
 */
#include "PtyDevice.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

CPtyDevice::~CPtyDevice()
{
    if (m_master >= 0)
        close(m_master);
}

bool CPtyDevice::Open()
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
        return false;
    char name[128];
    if (ptsname_r(m_master, name, sizeof(name)) != 0)
        return false;
    m_slave = name;
    // Non-blocking, so a host that does not read cannot hang Send, which polls with a limit
    // instead.
    return fcntl(m_master, F_SETFL, O_NONBLOCK) == 0;
}

bool CPtyDevice::Send(const std::string& bytes)
{
    size_t done = 0;
    // Each round without progress waits up to 10 ms, so a host that reads nothing ends the call
    // after about ten seconds. False may then mean that part of the bytes went out.
    for (int round = 0; done < bytes.size() && round < 1000; ++round) {
        const ssize_t n = write(m_master, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else {
            pollfd p{m_master, POLLOUT, 0};
            poll(&p, 1, 10);
        }
    }
    return done == bytes.size();
}

void CPtyDevice::Hangup()
{
    if (m_master >= 0)
        close(m_master);
    // Keeps the destructor from closing the descriptor a second time.
    m_master = -1;
}

bool CPtyDevice::Settings(termios* t) const
{
    // On Linux the master reports the settings the host applied to the slave.
    return tcgetattr(m_master, t) == 0;
}

void CSimSerialDevice::Start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Start must not assign over a running std::thread, which would terminate the
    // program.
    if (m_running)
        return;
    m_running = true;
    m_thread = std::thread(&CSimSerialDevice::Run, this);
}

void CSimSerialDevice::Stop()
{
    {
        // The lock is released before the join, because Run needs it to see that m_running is
        // false.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    if (m_thread.joinable())
        m_thread.join();
}

void CSimSerialDevice::Stall(bool stalled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stalled = stalled;
}

void CSimSerialDevice::Pace(uint32_t bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pace = bytesPerSecond;
}

void CSimSerialDevice::AddReply(const std::string& request, const std::string& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_replies.emplace_back(request, reply);
}

std::string CSimSerialDevice::Received()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

std::string CSimSerialDevice::ReceivedBy(int device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return device == 1 || device == 2 ? m_byDevice[device] : std::string();
}

bool CSimSerialDevice::WaitReceived(size_t n, uint32_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_received.size() >= n; });
}

void CSimSerialDevice::Take(const unsigned char* bytes, size_t n)
{
    std::string replies;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(bytes[i]);
            m_received += c;
            // ESC '=' n selects the device that takes what follows.
            if (!m_escape.empty() || c == '\x1b') {
                // The sequence is gathered in a member, so one split between two reads is still
                // recognised. ESC @ is complete at two bytes and goes to the selected device as
                // data.
                m_escape += c;
                if (m_escape.size() == 2 && m_escape[1] != '=') {
                    m_byDevice[m_selected] += m_escape;
                    m_escape.clear();
                } else if (m_escape.size() == 3) {
                    // ESC = 1 and ESC = 2 switch the device and are kept out of its data; with
                    // another number the three bytes are passed on as data and the selection
                    // stays.
                    const int target = m_escape[2] == 2 ? 2 : m_escape[2] == 1 ? 1 : 0;
                    if (target != 0)
                        m_selected = target;
                    else
                        m_byDevice[m_selected] += m_escape;
                    m_escape.clear();
                }
            } else {
                m_byDevice[m_selected] += c;
            }
            // Compared after every byte against the end of what was received, so a request may
            // come in pieces and is answered each time it occurs.
            for (const auto& r : m_replies) {
                const std::string& request = r.first;
                if (m_received.size() >= request.size() &&
                    m_received.compare(m_received.size() - request.size(), request.size(), request) == 0)
                    replies += r.second;
            }
        }
    }
    m_changed.notify_all();
    // Sent after the mutex is released, since Send can wait for the host for seconds.
    if (!replies.empty())
        m_pty.Send(replies);
}

void CSimSerialDevice::Run()
{
    unsigned char buffer[4096];
    for (;;) {
        bool stalled;
        uint32_t pace;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running)
                return;
            stalled = m_stalled;
            pace = m_pace;
        }
        // Leaves the bytes unread in the pty, so the host's output backs up as with a device that
        // has stopped.
        if (stalled) {
            usleep(5000);
            continue;
        }
        pollfd p{m_pty.Master(), POLLIN, 0};
        // The short timeout lets a quiet line still notice Stop, Stall and Pace within about 10
        // ms.
        const int ready = poll(&p, 1, 10);
        if (ready <= 0)
            continue;
        if (!(p.revents & POLLIN)) {
            usleep(5000);  // no slave open (hang-up): wait for the host
            continue;
        }
        // A paced device takes a millisecond's worth at a time.
        const size_t most = pace == 0 ? sizeof(buffer) : std::max<size_t>(1, pace / 1000);
        // At a pace of 9600 this reads up to 9 bytes and then sleeps a millisecond; below 1000 it
        // still reads one byte, so the loop keeps moving.
        const ssize_t n = read(m_pty.Master(), buffer, most);
        if (n > 0) {
            m_taken += static_cast<uint64_t>(n);
            Take(buffer, static_cast<size_t>(n));
        }
        else
            usleep(5000);
        if (pace != 0)
            usleep(1000);
    }
}
