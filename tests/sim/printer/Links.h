// Links for any device model: one that records what the device sends (for
// tests that drive a model in process) and one that carries a model over a
// pseudo-terminal (the host opens the slave as its serial line).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceModel.h"
#include "PtyDevice.h"

namespace sim {

// Keeps every piece the device sends, as sent, with its time.
class RecordingLink : public DeviceLink {
public:
    using Clock = std::chrono::steady_clock;

    void SendToHost(const uint8_t* data, size_t len) override;

    std::string Bytes() const;
    std::vector<std::string> Pieces() const;
    std::vector<Clock::time_point> Times() const;
    void Clear();
    // Waits up to ms until at least n bytes came; true when they did.
    bool WaitBytes(size_t n, int ms) const;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::string m_bytes;
    std::vector<std::string> m_pieces;
    std::vector<Clock::time_point> m_times;
};

// A device model at the far end of a pty: a thread reads what the host
// writes to the slave and hands it to the model; what the model sends goes
// to the master. The host side must put the line into raw mode (the serial
// transport does), or the line discipline would echo and translate.
// Stop (or destroy) the link before the model.
class PtyLink : public DeviceLink {
public:
    PtyLink(CPtyDevice& pty, DeviceModel& model) : m_pty(pty), m_model(model) {}
    ~PtyLink() override { Stop(); }
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;

    // Attaches the model and starts reading.
    void Start();
    // Detaches the model (it sends nothing more) and stops reading.
    void Stop();

    void SendToHost(const uint8_t* data, size_t len) override;
    // Bytes of the line itself, outside the model: XON (on) or XOFF (off) is
    // how a device on a line with XON/XOFF flow control reports its power.
    bool SendRaw(const std::string& bytes);
    void SignalPower(bool on) { SendRaw(on ? "\x11" : "\x13"); }

private:
    void Run();

    CPtyDevice& m_pty;
    DeviceModel& m_model;
    std::mutex m_sendMutex;  // keeps the pieces of one send together
    std::thread m_thread;
    std::atomic<bool> m_running{false};
};

} // namespace sim
