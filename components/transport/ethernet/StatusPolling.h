// Periodic UDP status exchanges with the printers. Every polling target
// sends its fixed request, waits for the reply up to its time-out, counts
// consecutive misses and hands each changed reply and each miss to its
// handler; a target whose printer cannot be reached by UDP pings it until it
// answers. One polling thread serves every target of the process; it runs
// while targets exist.
#pragma once

#include <netinet/in.h>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "Data.h"
#include "ICMP.h"
#include "Lock.h"
#include "Thread.h"

namespace KZEthernet {

class CStatusHandler {
public:
    virtual ~CStatusHandler() = default;
    // Called on the polling thread with CStatusPolling::s_lock held; a
    // handler may change or destroy targets, its own included.
    virtual void StatusUpdate(CData reply) = 0;
    virtual void ResponseMissed(unsigned long count) = 0;
};

class CStatusPolling {
public:
    enum State { kIdle = 0, kAwaiting = 1, kPinging = 2 };

    // Creates a target, starts the polling thread when needed, destroys the
    // target slot held and stores the new one there; false (slot null) when
    // the thread cannot start.
    static bool AddPolling(CStatusPolling*& slot, CStatusHandler* handler, const std::string& address,
                           uint16_t port, CData request, unsigned long interval, unsigned long timeout,
                           unsigned long pingTimeout, unsigned long pingCount);
    // Waits (bounded) for the polling thread to end once no target is left
    // (component unload).
    static void CleanUp();

    ~CStatusPolling();
    CStatusPolling(const CStatusPolling&) = delete;
    CStatusPolling& operator=(const CStatusPolling&) = delete;

    // InternalSet under s_lock, for threads other than the polling thread.
    bool ExternalSet(const std::string& address, uint16_t port, CData request, unsigned long interval,
                     unsigned long timeout, unsigned long pingTimeout, unsigned long pingCount);
    // The caller holds s_lock.
    bool InternalSet(const std::string& address, uint16_t port, CData request, unsigned long interval,
                     unsigned long timeout, unsigned long pingTimeout, unsigned long pingCount);
    // An idle target sends its next request ms from now instead of at once
    // (the caller holds s_lock).
    void Delay(uint32_t ms);
    void StartPing(unsigned long interval, unsigned long pingTimeout, unsigned long pingCount);
    // Forces a poll and waits up to timeoutMs for the next reply or ping
    // decision; false when none came in time or the target was destroyed.
    // The caller must not hold s_lock.
    bool WaitLatest(uint32_t timeoutMs);

    // WaitLatest in two steps, for a caller that may lose the target to
    // another thread: ForcePoll under s_lock, then Wait without it (the
    // waiter outlives the target).
    struct Response;
    struct Waiter {
        std::shared_ptr<Response> response;
        uint64_t seen = 0;
    };
    Waiter ForcePoll();
    static bool Wait(const Waiter& waiter, uint32_t timeoutMs);

    int GetState();
    unsigned long GetMissed();
    // The address the ping runner resolved (network byte order), 0 when
    // none.
    uint32_t GetResolvedAddress();

    // Guards the list and every target's fields (recursive).
    static CStaticLock s_lock;

    // Released waiters of WaitLatest; shared with them, so that a waiter
    // never touches a destroyed target.
    struct Response {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t generation = 0;
        bool destroyed = false;
        void Signal(bool destroy = false);
    };

private:

    CStatusPolling();
    // One scan of this target: the socket to watch for a reply or -1; *wait
    // is lowered to the ms until the target needs the thread again. The
    // target may be destroyed by its handler when this answers -1.
    int GetWaitSocket(uint32_t now, uint32_t* wait);
    void HandleRead();
    void CloseSocket();
    static void ThreadFunction(void* thread);
    static bool IsLive(CStatusPolling* target, uint64_t serial);
    // Makes the polling thread scan at once (a target became due).
    static void Wake();

    std::string m_address;
    int m_socket;
    int m_state;
    sockaddr_in m_target;
    CData m_request;
    bool m_discardNext;
    uint16_t m_port;
    unsigned long m_interval;
    unsigned long m_timeout;
    unsigned long m_pingTimeout;
    unsigned long m_pingCount;
    uint32_t m_due;
    unsigned long m_missed;
    CData m_lastReply;
    CStatusHandler* m_handler;
    std::shared_ptr<Response> m_response;
    CICMP m_icmp;
    uint64_t m_serial;

    static std::list<CStatusPolling*>* s_list;
    static CThread* s_thread;
    static bool s_running;
    static std::list<CThread*>* s_ended;  // threads that left, to be deleted
    static uint64_t s_serial;
    static int s_wake;  // eventfd the polling thread watches besides the sockets
};

} // namespace KZEthernet
