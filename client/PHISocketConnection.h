// The socket transports of a client connection: the daemon's local stream
// socket and TCP.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "PHIStreamConnection.h"

// What both transports share: the socket, the reader thread that feeds
// reassembly, the raw packet write and the way out when the link drops.
class CPHISocketConnection : public CPHIStreamConnection {
public:
    ~CPHISocketConnection() override;

    uint32_t Open(std::string name) override;
    uint32_t Detach() override;
    void Shutdown() override;
    using CPHIStreamConnection::Write;
    bool Write(const iovec* pieces, int count) override;

protected:
    explicit CPHISocketConnection(const char* className);

    // Leaves a connected socket in m_socket (through SetSocket) or fails with
    // a logged PHR_UNEXPECTED_SYSTEM_ERROR.
    virtual uint32_t Connect() = 0;
    // Once per pass of the reader; non-zero drops the link.
    virtual uint32_t HandleTimer() { return 0; }

    // Stops the reconnection and the reader; the most derived destructor
    // calls it while everything the threads use still exists.
    void StopThreads();
    void SetSocket(int fd);
    // One keep-alive packet unless a write is running; false when the link failed.
    bool SendKeepAlive();

    const char* const m_className;  // for log lines
    int m_socket = -1;              // changed only under the write lock
    // What the reader thread waits on for the socket (m_watch), and what a
    // request that reads its reply itself waits on while few requests read
    // (m_direct): bytes that come while a request waits wake only it. Made
    // with the socket, closed with it under the read lock and the watch
    // lock.
    int m_watch = -1;
    int m_direct = -1;
    // The reader thread was woken for bytes while a request held the read
    // lock; cleared by whoever receives next.
    std::atomic<bool> m_missed{false};
    // Held while the reader's watch changes; taken after the read lock.
    std::mutex m_watchLock;
    std::atomic<bool> m_parked{false};
    // Counts the requests that took the reading; the reader thread alone
    // keeps the count it saw at its last parked pass.
    std::atomic<uint32_t> m_directReads{0};
    uint32_t m_parkedReads = 0;
    // Asks the reader to end. A flag, not an event: the reader looks at it on
    // every pass without taking the events' process-wide lock, which the
    // requests it wakes need at that moment.
    std::atomic<bool> m_stopReading{false};
    // The link failed: nobody reads it any more, and the reader leaves.
    std::atomic<bool> m_linkBroken{false};
    CEvent m_readerEnded{true, true};
    std::atomic<uint32_t> m_lastSend{0};
    std::atomic<uint32_t> m_lastReceive{0};

    bool TakeReading() override;
    void GiveReading() override;
    bool ReceiveDirect() override;
    void KeepReaderWatching() override;

private:
    // Requests that read the link themselves take every byte that comes
    // while they read. While many requests of the process read, each waits
    // in a blocking receive, which the bytes for the reader's watch do not
    // pass by: the reader thread, woken for bytes such a request read, stops
    // watching the socket (parks), so the replies of the requests that
    // follow wake nobody but their own request. It watches again
    // (KeepReaderWatching) after a pass in which no request read or few
    // requests read, and at once when a request waits without reading, when
    // the last reading request leaves others waiting, and when the link
    // ends. Park: the reader stops watching, unless requests left waiting
    // find the read lock free.
    void Park();
    // The reader watches the socket again, with the watch lock held.
    void Rearm();
    uint32_t HandleEvent(unsigned kind);
    // Receives into reassembly, with the read lock held, until a receive
    // takes less than it could (all the bytes there were) or, untilEmpty,
    // until one finds nothing; non-zero drops the link.
    // wait: the first receive waits for bytes within the socket's receive
    // time-out (which ends it as finding nothing).
    uint32_t ReceiveAvailable(bool untilEmpty, bool wait = false);
    // With the read lock held: marks the link failed and wakes its reader.
    void BreakLink();
    void ThreadFunction();
    static void ConnectionThread(void* connection);
    void StopReader();
    void CloseSocket();
};

// pipe:[//]remote name
class CPHILocalConnection final : public CPHISocketConnection {
public:
    explicit CPHILocalConnection(const std::string& name);
    ~CPHILocalConnection() override;

protected:
    uint32_t Connect() override;
};

// tcp:[//]host[:port][/remote name]
class CPHITCPConnection final : public CPHISocketConnection {
public:
    explicit CPHITCPConnection(const std::string& name);
    ~CPHITCPConnection() override;

protected:
    uint32_t Connect() override;
    uint32_t HandleTimer() override;

private:
    std::string m_host;  // empty when the port text was not valid
    uint16_t m_port = 2291;
};
