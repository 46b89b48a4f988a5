/*
 * Couples a device model to a simulated parallel port. A thread polls the port for bytes the host
 * has written and hands them to the model; the model sends its own bytes and line changes back
 * through the link it is attached to. m_mutex guards the stop flag and the counters, m_linesMutex
 * the line updates.
 */
#include "ParportLink.h"

#include <chrono>
#include <string>

namespace ParportSim {

namespace {

constexpr auto kRound = std::chrono::milliseconds(1);  // how often the written bytes are looked at

} // namespace

Model ModelOf(const sim::DeviceLines& lines)
{
    Model m;
    m.power = lines.power;
    m.offline = lines.offline;
    m.paperOut = lines.paperOut;
    m.busy = lines.busy;
    return m;
}

void ModelLink::Start()
{
    Stop();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = false;
        // Starts at the end of what is already written, so bytes from before Start never reach the
        // model.
        m_from = Written(m_port).size();
    }
    m_model.Attach(this);
    LinesChanged();
    m_thread = std::thread(&ModelLink::Run, this);
}

void ModelLink::Stop()
{
    // Makes Stop harmless before the first Start and when called twice; Start relies on this.
    if (!m_thread.joinable())
        return;
    m_model.Attach(nullptr);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ModelLink::SendToHost(const uint8_t* data, size_t len)
{
    QueueInput(m_port, std::string(reinterpret_cast<const char*>(data), len));
}

void ModelLink::LinesChanged()
{
    // The model and the link's thread can both get here. The lines are read under the lock, so an
    // older state cannot overwrite a newer one on the port.
    std::lock_guard<std::mutex> lock(m_linesMutex);
    const sim::DeviceLines lines = m_model.Lines();
    // A device switched off loses what it had not sent yet.
    if (m_powered && !lines.power)
        ClearInput(m_port);
    m_powered = lines.power;
    SetModel(m_port, ModelOf(lines));
}

uint64_t ModelLink::Handed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_handed;
}

// Returns false if the time runs out first. Start does not reset the count, so n covers earlier
// runs of the link too.
bool ModelLink::WaitHanded(uint64_t n, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_handed >= n; });
}

void ModelLink::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        const size_t from = m_from;
        // The lock is released while the model works, so the model may take its time and callers
        // of Handed are not held up.
        lock.unlock();
        const std::string bytes = Written(m_port, from);
        if (!bytes.empty())
            m_model.FromHost(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        else
            LinesChanged();  // for a model that does not report its changes
        lock.lock();
        if (!bytes.empty()) {
            m_from += bytes.size();
            // Counted only after FromHost has returned, so a caller released by WaitHanded knows
            // the model has taken these bytes.
            m_handed += bytes.size();
            m_changed.notify_all();
            // Looks again at once after finding data; the pause below is for an idle port, and
            // Stop cuts it short.
            continue;
        }
        m_changed.wait_for(lock, kRound, [this] { return m_stop; });
    }
}

} // namespace ParportSim
