/*
 * Plays a device with canned answers: each byte from the host joins m_received, and each rule
 * whose trigger then forms the tail sends its reply through the attached link.
 */
#include <algorithm>

#include "UsbSim.h"

namespace sim::usb {

void ReplyModel::On(std::vector<uint8_t> trigger, std::vector<uint8_t> reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.emplace_back(std::move(trigger), std::move(reply));
}

void ReplyModel::Attach(DeviceLink* link)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_link = link;
}

void ReplyModel::FromHost(const uint8_t* data, size_t len)
{
    // Held while replying, so that no reply goes to a link detached meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    // Going byte by byte finds a trigger split over two calls, and fires once per occurrence when
    // one call holds several.
    for (size_t i = 0; i < len; ++i) {
        m_received.push_back(data[i]);
        for (const auto& rule : m_rules) {
            const auto& trigger = rule.first;
            if (!trigger.empty() && m_received.size() >= trigger.size() &&
                std::equal(trigger.begin(), trigger.end(), m_received.end() - trigger.size()) && m_link != nullptr)
                m_link->SendToHost(rule.second.data(), rule.second.size());
        }
    }
}

std::vector<uint8_t> ReplyModel::Received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

}  // namespace sim::usb
