// A device model (DeviceModel.h) behind a simulated parallel port, driven
// from the test's process: the bytes the transport writes to the port in
// compatibility mode (in whichever process maps the port's state, the test's
// or a daemon's) are handed to the model in order, what the model sends back
// is queued for the transport's nibble-mode reads, and the model's lines
// (power, offline, paper out, busy) are the port's status lines.
//
// The port's state must be mapped (Create or Attach) before Start and stay
// mapped until Stop. Declare the link after the model, so that it stops
// first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "DeviceModel.h"
#include "ParportSim.h"

namespace ParportSim {

// The status lines of a port with a device of those lines behind it.
Model ModelOf(const sim::DeviceLines& lines);

class ModelLink : public sim::DeviceLink {
public:
    ModelLink(int port, sim::DeviceModel& model) : m_port(port), m_model(model) {}
    ~ModelLink() override { Stop(); }
    ModelLink(const ModelLink&) = delete;
    ModelLink& operator=(const ModelLink&) = delete;

    // Attaches the model, shows its lines on the port and starts handing it
    // what is written from now on.
    void Start();
    // Detaches the model (it sends nothing more) and ends the thread.
    void Stop();

    // Queued for nibble-mode reads.
    void SendToHost(const uint8_t* data, size_t len) override;
    // Shows the model's lines on the port before it returns.
    void LinesChanged() override;

    // Bytes handed to the model so far; a bounded wait until at least n were.
    uint64_t Handed() const;
    bool WaitHanded(uint64_t n, int ms) const;

private:
    void Run();

    const int m_port;
    sim::DeviceModel& m_model;
    std::mutex m_linesMutex;  // one reading of the model's lines shown at a time
    bool m_powered = true;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stop = false;
    size_t m_from = 0;
    uint64_t m_handed = 0;
    std::thread m_thread;
};

} // namespace ParportSim
