#include "ServiceLimits.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "ComponentHandler.h"
#include "Log.h"

namespace {

struct Limit {
    const char* key;
    uint32_t fallback;
    uint32_t low;  // at least 1: a value of 0 means not loaded yet
    uint32_t high;
    std::atomic<uint32_t> value;
};

enum { SHUTDOWN_MS, LINK_OUTPUT_BYTES, LINKS, REQUEST_BYTES, REQUEST_THREADS, PACKET_MS, LIMIT_COUNT };

Limit s_limits[LIMIT_COUNT] = {
    {"PH_SHUTDOWN_TIMEOUT", 10000, 100, 600000, {0}},
    {"PH_LINK_OUTPUT_LIMIT", 4u << 20, 4096, 256u << 20, {0}},
    {"PH_LINK_LIMIT", 1024, 1, 65536, {0}},
    {"PH_REQUEST_BYTES_LIMIT", 256u << 20, 64u << 10, 0xFFFFFFFFu, {0}},
    {"PH_REQUEST_THREAD_LIMIT", 256, 4, 16384, {0}},
    {"PH_PACKET_TIMEOUT", 10000, 100, 600000, {0}},
};

uint32_t Get(int which)
{
    const uint32_t value = s_limits[which].value.load(std::memory_order_relaxed);
    return value != 0 ? value : s_limits[which].fallback;
}

} // namespace

namespace ServiceLimits {

void Load()
{
    for (Limit& limit : s_limits) {
        uint32_t value = limit.fallback;
        if (CComponentHandler::GetNumber(std::string("/") + limit.key, &value)) {
            const uint32_t clamped = std::min(std::max(value, limit.low), limit.high);
            if (clamped != value)
                LogMsg(0, "-- veltrad setting %s = %u clamped to %u", limit.key, value, clamped);
            value = clamped;
        }
        limit.value.store(value, std::memory_order_relaxed);
    }
}

uint32_t ShutdownMs()
{
    return Get(SHUTDOWN_MS);
}

uint32_t LinkOutputBytes()
{
    return Get(LINK_OUTPUT_BYTES);
}

uint32_t Links()
{
    return Get(LINKS);
}

uint32_t RequestBytes()
{
    return Get(REQUEST_BYTES);
}

uint32_t RequestThreads()
{
    return Get(REQUEST_THREADS);
}

uint32_t PacketMs()
{
    return Get(PACKET_MS);
}

} // namespace ServiceLimits
