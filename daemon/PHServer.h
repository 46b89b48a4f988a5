// The daemon's listeners: a local stream socket and a TCP port. Each server's
// dispatcher accepts connections, sends output their peers did not take at
// once, drives the time-outs and (on TCP) the keep-alive traffic, and
// destroys the links that ended. It never reads a link: the request threads
// do (RequestExecutor.h).
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "Event.h"
#include "Lock.h"
#include "Thread.h"

class CLinkWake;
class CTCPConnection;

class PHServer {
public:
    PHServer();
    // Destroys a server whose dispatcher has ended (see stop).
    virtual ~PHServer();
    PHServer(const PHServer&) = delete;
    PHServer& operator=(const PHServer&) = delete;

    virtual void ConnectionDispatcher();
    virtual uint32_t Configure() = 0;
    virtual uint32_t start();
    // Asks the dispatcher to end and waits up to ms for it; false when it
    // still runs (the server must then not be destroyed).
    bool stop(uint32_t ms);
    bool IsRunning() { return m_thread.IsRunning(); }

    static int Initialize();
    // Registers the server and starts it; a server already registered is
    // neither added nor started again.
    static int AddInstance(PHServer* server);
    // Stops and deletes every registered server. False when some dispatcher
    // or connection did not end within the shutdown bound; a server whose
    // dispatcher still runs is not deleted.
    static bool Cleanup();
    static void ConfigurationChanged();

    // Adds an accepted link; false when the request threads could not take
    // it (it is destroyed then).
    bool addConnection(CTCPConnection* connection);
    void removeConnection(CTCPConnection* connection);
    // Shuts every link down and waits until they ended and are dropped.
    void removeAll();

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
    // One dispatcher cycle: poll, output, timers, ended links, accepts.
    void Cycle();
    // Drops the links that ended; with the list lock held.
    void DropEnded();
    // Accepts the connections waiting in the listen queue; out of
    // descriptors or memory, pauses accepting (see m_acceptPause).
    void AcceptWaiting();
    // Destroys a link that ended on a thread of its own (here, when no
    // thread can be had), since the destruction waits for its requests.
    void Drop(CTCPConnection* connection);
    static void DestroyConnection(void* connection);
    static std::atomic<int> s_dropping;
    // Links of every server, from their accept to their end.
    static std::atomic<int> s_links;
    static bool LinksFull();

    // Shared with the links, which may outlive the server while they end.
    std::shared_ptr<CLinkWake> m_wake;
    // Used by the dispatcher only.
    std::vector<pollfd> m_fds;
    std::vector<CTCPConnection*> m_polled;
    bool m_acceptPaused = false;
    uint32_t m_acceptPause = 0;     // ms; 0 after an accept succeeded
    uint32_t m_acceptPausedAt = 0;  // tick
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
