/*
 * Keeps the daemon's numeric limits in one table: a load takes each from the configuration and
 * forces it into its range, and readers fetch the current value through an atomic.
 */
#include "ServiceLimits.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "ComponentHandler.h"
#include "Log.h"

namespace {

struct Setting {
    const char* key;
    uint32_t fallback;
    uint32_t low;  // at least 1: a value of 0 means not loaded yet
    uint32_t high;
    std::atomic<uint32_t> value;
};

// In the order of ServiceLimits::Limit.
Setting s_settings[ServiceLimits::LIMIT_COUNT] = {
    {"PH_SHUTDOWN_TIMEOUT", 10000, 100, 600000, {0}},
    {"PH_LINK_OUTPUT_LIMIT", 4u << 20, 4096, 256u << 20, {0}},
    {"PH_LINK_LIMIT", 1024, 1, 65536, {0}},
    {"PH_REQUEST_BYTES_LIMIT", 256u << 20, 64u << 10, 0xFFFFFFFFu, {0}},
    {"PH_REQUEST_THREAD_LIMIT", 256, 4, 16384, {0}},
    {"PH_PACKET_TIMEOUT", 10000, 100, 600000, {0}},
};

} // namespace

namespace ServiceLimits {

void Load()
{
    for (Setting& setting : s_settings) {
        uint32_t value = setting.fallback;
        if (CComponentHandler::GetNumber(std::string("/") + setting.key, &value)) {
            // A configured PH_REQUEST_THREAD_LIMIT of 2 becomes 4, and 20000 becomes 16384.
            const uint32_t clamped = std::min(std::max(value, setting.low), setting.high);
            if (clamped != value)
                LogMsg(0, "-- veltrad setting %s = %u clamped to %u", setting.key, value, clamped);
            value = clamped;
        }
        // Relaxed order is enough because each limit stands alone; a reader during a load may see
        // new and old limits mixed.
        setting.value.store(value, std::memory_order_relaxed);
    }
}

// The request threads fix their group count from the first value they get; a later load moves only
// the thread limit.
uint32_t Get(Limit which)
{
    const Setting& setting = s_settings[which];
    const uint32_t value = setting.value.load(std::memory_order_relaxed);
    return value != 0 ? value : setting.fallback;
}

} // namespace ServiceLimits
