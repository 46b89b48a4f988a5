// The daemon's limits. Each has a default here and may be changed by a
// number at the top level of the properties file, read once at start.
#pragma once

#include <cstdint>

namespace ServiceLimits {

enum Limit {
    // Milliseconds shutdown waits for the servers and their links to end
    // ("PH_SHUTDOWN_TIMEOUT", default 10000).
    SHUTDOWN_MS,
    // Bytes that may wait for a link's peer to take them behind the packet
    // its socket is taking; a packet that would pass this is not queued and
    // the link is dropped. A packet always fits into an empty queue, and
    // behind the packet being taken when nothing else waits
    // ("PH_LINK_OUTPUT_LIMIT", default 4 MiB).
    LINK_OUTPUT_BYTES,
    // Client links open at once, over both servers; further connections
    // wait in the listen queue ("PH_LINK_LIMIT", default 1024).
    LINKS,
    // Bytes of requests the daemon holds at once: packets being received and
    // requests not finished yet. A link whose packet would pass it is dropped
    // ("PH_REQUEST_BYTES_LIMIT", default 256 MiB).
    REQUEST_BYTES,
    // Threads that read links and run requests; further requests wait for
    // one of them. At the limit one thread of each group only reads
    // ("PH_REQUEST_THREAD_LIMIT", default 256).
    REQUEST_THREADS,
    // Milliseconds a packet may stay partly received without a further byte;
    // the link is then dropped ("PH_PACKET_TIMEOUT", default 10000).
    PACKET_MS,
    LIMIT_COUNT
};

// Reads the settings (the handler's stores are loaded); a missing value
// keeps its default, one out of range is clamped and the clamp logged.
void Load();

uint32_t Get(Limit which);

} // namespace ServiceLimits
