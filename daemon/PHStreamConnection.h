// The daemon's side of one client link: reassembly of request packets,
// execution of each request on a thread of its own, reply and event packets,
// and (on TCP) the keep-alive traffic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "PHConnection.h"

class CPHStreamConnection : public CPHConnection {
public:
    // Largest packet accepted; a longer announced length drops the link.
    static constexpr uint32_t kMaxPacket = 16u << 20;
    // A link with this many requests running is not read until one ends.
    static constexpr int kMaxRunning = 64;

    explicit CPHStreamConnection(bool remote);
    ~CPHStreamConnection() override;

    void HandleCallback(uint32_t code, CData payload) override;
    using CPHConnection::Write;
    // Sends one whole packet; 1 on success. The base form sends nothing.
    virtual int Write(CData packet);

    // Feeds received bytes into reassembly; 0 means drop the link.
    int Read(const unsigned char* bytes, size_t count);
    // Returns when no request of the link runs.
    void WaitMethodCompletion();
    int RunningRequests() const { return m_running.load(); }

protected:
    std::recursive_timed_mutex m_sendLock;

private:
    struct Call;
    bool QueueFunctionCall(CData packet);
    static void PerformFunctionCall(void* call);
    void PerformMethod(const CData& packet);
    void Reply(const unsigned char* header, uint32_t result, const void* extra, size_t extraLength);

    std::vector<unsigned char> m_buffer;
    uint32_t m_received;
    uint32_t m_length;
    std::atomic<int> m_running;
};

class CTCPConnection : public CPHStreamConnection {
public:
    // ping and keepAlive in ms; 0xFFFFFFFF for neither (local links).
    CTCPConnection(int socket, uint32_t ping, uint32_t keepAlive, bool remote);
    ~CTCPConnection() override;

    using CPHStreamConnection::Write;
    int Write(CData packet) override;
    // kind 1: the socket is readable; kind 2: timer tick. 0 keeps the link,
    // PHR_COMMUNICATION_ERROR drops it.
    uint32_t HandleEvent(uint32_t kind);
    int GetSocket() const { return m_socket; }
    void Configure(uint32_t ping, uint32_t keepAlive);
    // Ends all traffic on the link; the server then drops it.
    void Shutdown();
    bool IsDead() const { return m_dead.load(); }
    // Counts as heard from now (a link not read because it is busy).
    void Touch();

private:
    bool SendAll(const unsigned char* bytes, size_t length, bool skipWhenFull);
    uint32_t SendTimeout() const;

    int m_socket;
    std::atomic<uint32_t> m_lastSend;
    std::atomic<uint32_t> m_lastReceive;
    unsigned char m_receive[4096];
    std::atomic<uint32_t> m_ping;
    std::atomic<uint32_t> m_keepAlive;
    std::atomic<bool> m_dead;
};
