// The daemon's limits. Each has a default here and may be changed by a
// number at the top level of the properties file, read once at start.
#pragma once

#include <cstdint>

namespace ServiceLimits {

// Reads the settings (the handler's stores are loaded); a missing or
// out-of-range value keeps its default or is clamped, and the clamp is
// logged.
void Load();

// Milliseconds shutdown waits for the servers and their links to end
// ("PH_SHUTDOWN_TIMEOUT", default 10000).
uint32_t ShutdownMs();

// Bytes that may wait for a link's peer to take them; a packet that would
// pass this is not queued and the link is dropped. A packet always fits
// into an empty queue ("PH_LINK_OUTPUT_LIMIT", default 4 MiB).
uint32_t LinkOutputBytes();

// Client links open at once, over both servers; further connections wait in
// the listen queue ("PH_LINK_LIMIT", default 1024).
uint32_t Links();

// Bytes of requests the daemon holds at once: packets being received and
// requests not finished yet. A link whose packet would pass it is dropped
// ("PH_REQUEST_BYTES_LIMIT", default 256 MiB).
uint32_t RequestBytes();

// Threads that run requests; further requests wait for one of them
// ("PH_REQUEST_THREAD_LIMIT", default 256).
uint32_t RequestThreads();

// Milliseconds a packet may stay partly received without a further byte;
// the link is then dropped ("PH_PACKET_TIMEOUT", default 10000).
uint32_t PacketMs();

} // namespace ServiceLimits
