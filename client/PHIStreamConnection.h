// The client side of the request protocol: one request packet per operation,
// replies matched by their tag, and reassembly of the received byte stream.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <sys/uio.h>

#include "PHIConnection.h"
#include "PacketReader.h"

// The waiting slot of one request. It has a lock and condition of its own:
// the reader that fills it and the request that waits on it meet nowhere
// else, so a reply wakes its request once and at once.
struct _RESPONSE_HEADER {
    std::mutex mutex;
    std::condition_variable filled;
    bool done = false;   // a reply came, or the link went away
    uint32_t result = 0; // the reply's result word
    CData body;          // what follows it in the reply
    bool failed = false; // the link went away before the reply came
    bool cut = false;    // the reply's body could not be received

    // Marks the slot done (once) and wakes its request; false when it was
    // done already.
    bool Finish(bool linkLost, bool replyCut, uint32_t replyResult, CData replyBody);
    bool IsDone();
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

    // Raw write of one whole packet to the link, supplied by the transport:
    // the packet is its pieces one after the other, sent as one piece (no
    // other bytes come between them); the caller holds the write lock.
    virtual bool Write(const iovec* pieces, int count) = 0;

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
    // A request that waits for its reply may read the link on its own thread
    // while no other thread does: its reply then reaches it without waking
    // the reader thread and being handed over from there.
    // TakeReading: the read lock, when it is free, for a request that reads
    // the link itself; the transport keeps the reader thread from being
    // woken for what it reads. False when another thread reads (the request
    // then waits for the reply to be handed over). GiveReading: the reader
    // thread reads the link again. Without a transport that supports it,
    // nothing reads directly.
    virtual bool TakeReading() { return false; }
    virtual void GiveReading() {}
    // A request is about to wait for a reply it does not read itself (or to
    // send while nothing else may read): the transport makes sure a thread
    // reads the link.
    virtual void KeepReaderWatching() {}
    // Whether any request waits for its reply.
    bool RequestsWaiting();
    // One wait for input (a short one: the transport's own slice) and what
    // it brings, between TakeReading and GiveReading; false when the link
    // cannot be read here (any more).
    virtual bool ReceiveDirect();

    // Held by whoever reads the link and runs reassembly.
    std::mutex m_readLock;

    // Held while one packet goes out, so packets never interleave.
    std::mutex m_writeLock;

private:
    // The reply's result word in *result and the rest of it in *reply.
    // direct: the request may read its reply itself (only calls that hold
    // none of the connection's locks: events read with it are queued on
    // this thread).
    uint32_t Request(uint32_t method, const void* head, size_t headLength, const void* body,
                     size_t bodyLength, uint32_t* result, CData* reply, bool wait = true,
                     bool direct = false);
    uint32_t IoctlRequest(unsigned code, const CData& in, CData& out, bool direct);
    // reading: the request took the reading (TakeReading) and reads its
    // reply itself for a while before it gives the reading back.
    void WaitForReply(_RESPONSE_HEADER& slot, bool reading);
    // A request whose reply is exactly the header and a result word.
    uint32_t ResultRequest(uint32_t method, const void* argument, size_t length);
    void Dispatch();

    std::mutex m_pendingLock;
    // Requests waiting for their reply; whoever answers or fails one takes
    // it out first.
    std::map<uint64_t, std::shared_ptr<_RESPONSE_HEADER>> m_pending;
    std::atomic<uint64_t> m_nextTag{0};

    // Reassembly, touched only with the read lock held.
    CPacketReader m_reader;
};
