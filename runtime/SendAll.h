// The one loop that sends a whole message on a stream socket.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Socket {

// How long a send waits for room in a full socket.
struct SendBound {
    // All the waits of one send together, in ms, counted from the first;
    // 0xFFFFFFFF: as long as it takes.
    uint32_t ms = 0xFFFFFFFFu;
    // Asked before every wait, and at least every sliceMs while waiting:
    // true ends the send.
    std::function<bool()> stop;
    int sliceMs = 50;
    // Every send is made without blocking, whatever the socket's mode: a
    // full socket is waited on within the bound as a non-blocking one is.
    bool neverBlock = false;
};

// The most pieces one send takes.
constexpr int kMaxSendPieces = 8;

// Sends every byte of the pieces, one after the other, and never raises
// SIGPIPE. A non-blocking socket that is full is waited on for room within
// the bound; a blocking one that reports itself full has passed its own send
// time-out. False when not every byte went out, with errno: ETIMEDOUT (the
// bound passed), ECANCELED (stop), EINVAL (too many pieces) or the send's
// own error.
bool SendAll(int fd, const iovec* pieces, int count, const SendBound& bound);
bool SendAll(int fd, const void* bytes, size_t length, const SendBound& bound);

} // namespace Socket
