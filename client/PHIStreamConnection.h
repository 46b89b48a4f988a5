// The client side of the request protocol: one request packet per operation,
// replies matched by their tag, and reassembly of the received byte stream.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "PHIConnection.h"

// The waiting slot of one request.
struct _RESPONSE_HEADER {
    CEvent event{true, false};
    CData reply;         // the whole reply packet, header included
    bool failed = false; // the link went away before the reply came
    bool cut = false;    // the reply did not fit the receive buffer
};

class CPHIStreamConnection : public CPHIConnection {
public:
    CPHIStreamConnection();
    ~CPHIStreamConnection() override;

    uint32_t Close() override;
    uint32_t Write(const unsigned char* data, unsigned long length,
                   unsigned long& written) override;
    uint32_t Ioctl(unsigned code, CData in, CData& out) override;
    uint32_t Ioctl(unsigned code, CData in) override;
    uint32_t Register(unsigned code) override;
    uint32_t Unregister(unsigned code) override;

    // Raw write of one whole packet to the link, supplied by the transport;
    // the caller holds the write lock.
    virtual bool Write(const unsigned char* bytes, unsigned long length) = 0;

    // Feeds received bytes into reassembly. False: the peer broke the
    // protocol and the link must be dropped.
    bool Read(const unsigned char* bytes, size_t count);

protected:
    // The Open request with the port name.
    uint32_t SendOpen(const std::string& name);
    // A Close request that does not wait for its reply.
    uint32_t SendCloseNoWait();
    // A new link starts reassembly at a packet boundary.
    void ResetReceiveState();
    // Ends every waiting request with a communication error; the transport
    // calls it once its socket is closed.
    void FailPendingRequests();

    // Held while one packet goes out, so packets never interleave.
    std::mutex m_writeLock;

private:
    uint32_t Request(uint32_t method, const void* head, size_t headLength, const void* body,
                     size_t bodyLength, CData* reply, bool wait = true);
    // A request whose reply is exactly the header and a result word.
    uint32_t ResultRequest(uint32_t method, const void* argument, size_t length);
    void Dispatch();

    std::mutex m_pendingLock;
    std::map<uint64_t, _RESPONSE_HEADER*> m_pending;
    std::atomic<uint64_t> m_nextTag{0};

    // Reassembly state, touched only by the reader thread (and by Open while
    // no reader runs).
    unsigned char* m_buffer = nullptr;
    size_t m_capacity = 0;
    size_t m_received = 0;
    size_t m_length = 0;  // length word of the current packet
    bool m_cut = false;   // the current packet did not fit
};
