// The ping runner of one polling target: a thread that runs the system's
// ping program in flood mode against the printer until it is stopped, and
// records until when the printer counts as answering.
//
// ping is started without a shell from an argument vector built from the
// numeric address, with default signal handling, an empty signal mask and
// no descriptor of this process but its own output pipe; its whole output
// is read and it is always reaped.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Thread.h"

namespace KZEthernet {

class CICMP : public CThreadUser {
public:
    CICMP();
    // Stops the thread and waits for its end.
    ~CICMP() override;
    CICMP(const CICMP&) = delete;
    CICMP& operator=(const CICMP&) = delete;

    // Starts pinging address (a dotted address or a host name) every
    // interval ms, count requests a run, timeout ms each; a running runner
    // takes the new values, and a new address at once.
    void Start(const std::string& address, unsigned long interval, unsigned long timeout, unsigned long count);
    // Asks the thread to stop without waiting; the printer no longer counts
    // as answering.
    void Stop();
    // Resolves name (dotted form, else the first IPv4 address of a look-up)
    // into the resolved address; 0 when it does not resolve.
    void ResolveName(const std::string& name);
    // Takes a new address to resolve (the thread resolves it again).
    void SetName(const std::string& name);

    // Network byte order; 0 when not resolved.
    uint32_t ResolvedAddress() const { return m_address.load(); }
    // The printer answered pings within the last interval.
    bool IsAlive(uint32_t now) const;
    bool IsRunning();

    void ThreadFunction() override;

    // The argument vector of one run (without the program name).
    static std::string TimeoutText(unsigned long timeout);

private:
    // Waits (bounded) for a stopped thread to end.
    void WaitStopped();
    bool Spawn(uint32_t address, unsigned long timeout, unsigned long count, int* readEnd, pid_t* child);
    std::string Name();

    CThread m_thread;
    std::mutex m_nameLock;  // guards m_name and m_failedName
    std::string m_name;
    std::string m_failedName;  // the last name that did not resolve
    std::atomic<uint32_t> m_address;     // resolved, network byte order
    std::atomic<unsigned long> m_interval;
    std::atomic<unsigned long> m_timeout;
    std::atomic<unsigned long> m_count;
    std::atomic<uint32_t> m_aliveUntil;  // tick; answering while before it
    std::atomic<bool> m_alive;           // m_aliveUntil is meaningful
    std::atomic<bool> m_stopPending;
};

} // namespace KZEthernet
