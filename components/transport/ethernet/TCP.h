// The data channel to a network printer: one outgoing TCP connection to its
// raw data port. All connections of the process share one receive thread,
// which hands received bytes and failures to the connection's owner through
// CTCPHandler; the owner's thread sends.
#pragma once

#include <netinet/in.h>
#include <atomic>
#include <cstdint>
#include <list>

#include "Data.h"
#include "Event.h"
#include "Lock.h"
#include "Thread.h"

namespace KZEthernet {

class CTCPHandler {
public:
    virtual ~CTCPHandler() = default;
    // Bytes received.
    virtual void TCPData(CData data) = 0;
    // The connection failed: error is the receive error, or 0 when the
    // printer closed the connection or the socket reported an exceptional
    // condition. A non-zero answer closes the connection.
    virtual int TCPError(unsigned long error) = 0;
};

class CTCP {
public:
    // How long a connect may take before it counts as failed.
    static constexpr uint32_t kConnectTimeout = 10000;
    // How long Write waits for room in the send buffer.
    static constexpr int kWriteWait = 100;

    // Starts the receive thread (true when it runs).
    static bool Initialize();
    // Stops the receive thread and waits for its end.
    static void CleanUp();
    // Connects to address:port within timeoutMs and registers the
    // connection; null on failure or when the receive thread does not run.
    static CTCP* AddConnection(CTCPHandler* handler, in_addr address, uint16_t port,
                               uint32_t timeoutMs = kConnectTimeout);

    // Unregisters the connection and closes its socket. Never called while
    // the receive thread runs the connection's handler (that holds s_lock).
    ~CTCP();
    CTCP(const CTCP&) = delete;
    CTCP& operator=(const CTCP&) = delete;

    // Bytes the socket took, 0 when it took nothing within kWriteWait ms,
    // -1 on an error or when the connection is closed. Never raises
    // SIGPIPE and never blocks beyond the wait.
    int Write(const unsigned char* bytes, int length);
    // Bytes sent that the printer has not acknowledged yet.
    size_t Unacknowledged() const;
    // The connection failed or the printer closed it.
    bool IsClosed() const { return m_closed.load(); }
    // This host's address of the connection.
    in_addr LocalAddress() const { return m_local; }
    in_addr PeerAddress() const { return m_peer.sin_addr; }

private:
    CTCP(CTCPHandler* handler, in_addr address, uint16_t port);
    bool Connect(uint32_t timeoutMs);
    // The receive thread's steps (s_lock held).
    void HandleRead(short revents);
    void Close();
    static void ThreadFunction(void* unused);

    // The socket stays open until the destructor, so that its number is
    // never reused while the owner may still write; a failed connection is
    // shut down and marked closed.
    int m_socket;
    std::atomic<bool> m_closed;
    sockaddr_in m_peer;
    in_addr m_local;
    CTCPHandler* m_handler;

    static CStaticLock s_lock;
    static std::list<CTCP*>* s_list;
    static CThread* s_thread;
    static CEvent* s_connectionPending;
};

} // namespace KZEthernet
