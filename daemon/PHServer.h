// The daemon's listeners: a local stream socket and a TCP port. Each server
// runs one dispatcher thread that accepts connections, waits for input on
// all of them and feeds it to them, and on TCP drives the keep-alive traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "Event.h"
#include "Lock.h"
#include "Thread.h"

class CTCPConnection;

class PHServer {
public:
    PHServer();
    virtual ~PHServer();
    PHServer(const PHServer&) = delete;
    PHServer& operator=(const PHServer&) = delete;

    virtual void ConnectionDispatcher();
    virtual uint32_t Configure() = 0;
    virtual uint32_t start();
    virtual uint32_t stop();
    bool IsRunning() { return m_thread.IsRunning(); }

    static int Initialize();
    // Registers the server and starts it; a server already registered is
    // neither added nor started again.
    static int AddInstance(PHServer* server);
    // Deletes every registered server. False when some connection could not
    // be ended within the shutdown bound.
    static bool Cleanup();
    static void ConfigurationChanged();

    void addConnection(CTCPConnection* connection);
    void removeConnection(CTCPConnection* connection);
    void removeAll();

    // Connections being destroyed off the dispatcher thread, process-wide.
    static int PendingDrops() { return s_dropping.load(); }

protected:
    // Hooks of the dispatcher cycle.
    virtual void BeforeCycle() {}
    virtual bool TimerTicks() const { return false; }
    // A connection for an accepted socket, or null to refuse it.
    virtual CTCPConnection* Accepted(int socket) = 0;
    virtual const char* Name() const = 0;

    void CloseListener();

    int m_listenSocket;
    CThread m_thread;
    std::recursive_mutex m_listLock;
    std::list<CTCPConnection*> m_connections;

private:
    static void DispatcherThread(void* server);
    // Unlinks a connection and destroys it on a thread of its own.
    void Drop(CTCPConnection* connection);
    static void DestroyConnection(void* connection);
    static std::atomic<int> s_dropping;
};

class CLocalServer : public PHServer {
public:
    CLocalServer();
    ~CLocalServer() override;
    uint32_t Configure() override;
    uint32_t start() override;

protected:
    CTCPConnection* Accepted(int socket) override;
    const char* Name() const override { return "LocalServer"; }
};

class TCPServer : public PHServer {
public:
    TCPServer();
    ~TCPServer() override;
    uint32_t Configure() override;
    uint32_t start() override;
    bool IsEnabled() const { return m_enabled; }
    uint32_t Port() const { return m_port.load(); }

protected:
    void BeforeCycle() override;
    bool TimerTicks() const override { return true; }
    CTCPConnection* Accepted(int socket) override;
    const char* Name() const override { return "TCPServer"; }

private:
    // Reads the settings (writing defaults where missing); true when a
    // number changed.
    bool ReadSettings(bool writeDefaults);
    uint32_t Listen(uint32_t port);

    bool m_enabled;
    std::atomic<uint32_t> m_ping;
    std::atomic<uint32_t> m_keepAlive;
    std::atomic<uint32_t> m_port;
    uint32_t m_loopPing;
    uint32_t m_loopKeepAlive;
    uint32_t m_loopPort;
    CEvent m_reconfigureRequest;
    CEvent m_reconfigureDone;
};

namespace Socket {
bool SetNonBlocking(int socket, int mode);
}
