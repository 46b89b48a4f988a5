/*
 * Two ways to carry a device model's output: RecordingLink stores what the model sends for a test
 * to inspect, and PtyLink passes bytes both ways over a pseudo-terminal. In PtyLink the model
 * sends through SendToHost, while the link's own thread loops in Run and feeds the model. Start
 * attaches the model before that thread runs; Stop detaches it first and then joins.
 */
#include "Links.h"

#include <poll.h>
#include <unistd.h>

namespace sim {

void RecordingLink::SendToHost(const uint8_t* data, size_t len)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::string piece(reinterpret_cast<const char*>(data), len);
    m_bytes += piece;
    m_pieces.push_back(piece);
    m_times.push_back(Clock::now());
    m_changed.notify_all();
}

std::string RecordingLink::Bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

std::vector<std::string> RecordingLink::Pieces() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pieces;
}

std::vector<RecordingLink::Clock::time_point> RecordingLink::Times() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_times;
}

void RecordingLink::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytes.clear();
    m_pieces.clear();
    m_times.clear();
}

bool RecordingLink::WaitBytes(size_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first wait, so bytes that came earlier count at once.
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_bytes.size() >= n; });
}

void PtyLink::Start()
{
    // A second Start must not go on: assigning over a joinable thread ends the program.
    if (m_running.exchange(true))
        return;
    m_model.Attach(this);
    m_thread = std::thread(&PtyLink::Run, this);
}

void PtyLink::Stop()
{
    m_model.Attach(nullptr);
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
}

void PtyLink::SendToHost(const uint8_t* data, size_t len)
{
    SendRaw(std::string(reinterpret_cast<const char*>(data), len));
}

bool PtyLink::SendRaw(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return m_pty.Send(bytes);
}

void PtyLink::Run()
{
    uint8_t buffer[4096];
    while (m_running) {
        // The 20 ms limit lets the loop notice a Stop on a quiet line.
        pollfd p{m_pty.Master(), POLLIN, 0};
        if (poll(&p, 1, 20) <= 0)
            continue;
        if (!(p.revents & POLLIN)) {
            usleep(5000);  // no slave open (hang-up): wait for the host
            continue;
        }
        const ssize_t n = read(m_pty.Master(), buffer, sizeof(buffer));
        if (n > 0)
            m_model.FromHost(buffer, static_cast<size_t>(n));
        else
            usleep(5000);
    }
}

} // namespace sim
