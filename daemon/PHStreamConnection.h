// The daemon's side of one client link: reassembly of request packets,
// execution of the requests side by side (each on a request thread, one of
// them on the thread that read it), reply and event packets, and (on TCP) the
// keep-alive traffic. Who reads a link and when: RequestExecutor.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "PHConnection.h"
#include "PHWire.h"
#include "PacketReader.h"
#include "RequestExecutor.h"

class CPHStreamConnection : public CPHConnection, public CPolledLink {
    struct Call;  // one request on its way to the thread that runs it

public:
    // Largest packet accepted; a longer announced length drops the link.
    static constexpr uint32_t kMaxPacket = PHWire::MAX_PACKET_LENGTH;
    // A link with this many requests running is not read until one ends.
    static constexpr int kMaxRunning = 64;

    explicit CPHStreamConnection(bool remote);
    ~CPHStreamConnection() override;

    void HandleCallback(uint32_t code, CData payload) override;
    using CPHConnection::Write;
    // Sends one whole packet; 1 on success. The base form sends nothing.
    virtual int Write(CData packet);

    // Feeds received bytes into reassembly; 0 means drop the link. Between
    // two packets it stops while the link has its limit of requests
    // running; *used: the bytes taken. Completed requests go into the batch.
    int Read(const unsigned char* bytes, size_t count, size_t* used, CRequestBatch& batch);
    // Where the next bytes of the current packet go, and how many more of
    // them it takes there: a receive may go straight into it.
    unsigned char* NextSpace(size_t* room);
    // Accounts count bytes just placed at NextSpace; 0 means drop the link.
    int Received(size_t count, CRequestBatch& batch);
    // Returns when no request of the link runs.
    void WaitMethodCompletion();
    int RunningRequests() const { return static_cast<int>(m_state.load() & kCountMask); }
    // True when a packet is partly received and no byte of it came for the
    // packet time-out.
    bool PacketStalled() const;
    // The server to wake when output starts waiting or the link ends.
    void SetWake(std::shared_ptr<CLinkWake> wake) { m_wake = std::move(wake); }

protected:
    // With the reading turn: while the link has its limit of requests
    // running it is parked, and the request that ends first takes the turn
    // on. False when requests ended meanwhile: the turn stays with the caller.
    bool Park();
    // Takes the turn of a parked link; false when it is not parked.
    bool TakeParked();

    std::recursive_timed_mutex m_sendLock;
    std::shared_ptr<CLinkWake> m_wake;
    // Tick of the current packet's last bytes, and whether a packet is
    // partly received (read by the server's timers).
    std::atomic<uint32_t> m_packetSince;
    std::atomic<bool> m_inPacket;
    int m_group;  // of the request threads; -1 until attached

private:
    // A request's fixed fields: the header, and the first argument word of
    // the methods that have one.
    static constexpr uint32_t kMaxHead = PHWire::MIN_PACKET_LENGTH;
    // The bytes of requests held by every link (see ServiceLimits).
    static std::atomic<uint64_t> s_requestBytes;
    static bool ReserveBytes(size_t count);
    static void ReleaseBytes(size_t count);
    // What reassembly answered; 0 means drop the link.
    int Taken(CPacketReader::Status status, CRequestBatch& batch);
    bool QueueFunctionCall(CRequestBatch& batch);
    // Runs a request; then, when it took the link's reading turn, serves
    // the link and runs the first request read, and so on.
    static void PerformFunctionCall(void* call);
    // One request less; true when that took the turn of the parked link.
    bool EndRequest();
    void PerformMethod(const unsigned char* head, const CData& body);
    void Reply(const unsigned char* header, uint32_t result, const void* extra, size_t extraLength);

    CPacketReader m_reader;
    // Requests running, and the parked flag.
    static constexpr uint32_t kParked = 1u << 31;
    static constexpr uint32_t kCountMask = kParked - 1;
    std::atomic<uint32_t> m_state;
};

// Sends never wait for the peer: what its socket does not take at once waits
// in the link's output queue, which the dispatcher sends on as the socket
// takes it. A queue that would pass its limit, or that the peer takes
// nothing of within the send bound, drops the link.
class CTCPConnection : public CPHStreamConnection {
public:
    // A ping interval or keep-alive time-out that is never reached.
    static constexpr uint32_t kNoTime = 0xFFFFFFFFu;

    // ping and keepAlive in ms; kNoTime for neither (local links).
    CTCPConnection(int socket, uint32_t ping, uint32_t keepAlive, bool remote);
    ~CTCPConnection() override;

    using CPHStreamConnection::Write;
    // Sends the packet or queues it behind the output waiting; 0 when the
    // link is dead or its queue would pass its limit (the link is then
    // dropped).
    int Write(CData packet) override;
    // Adds the link to the request threads, which read it from then on;
    // false when it could not be added (nothing reads it then).
    bool Attach();
    // With the reading turn: reads what came and gives the turn up.
    void Serve(CRequestBatch& batch) override;
    // True once the link ended: nothing reads it any more, and the server
    // destroys it.
    bool Ended() const { return m_ended.load(); }
    // Timer tick of the server: keep-alive traffic and time-out; false when
    // the link is to be dropped.
    bool Tick();
    // At shutdown: ends a link parked at its limit of running requests;
    // other links end through their reader once shut down (the shutdown
    // wakes one).
    void EndParked();
    bool HasOutput() const { return m_outBytes.load() != 0; }
    // Sends waiting output as far as the socket takes it; false when the
    // link failed.
    bool Flush();
    // True when output waits and the peer took none of it for the send
    // bound.
    bool OutputStalled() const;
    int GetSocket() const { return m_socket; }
    void Configure(uint32_t ping, uint32_t keepAlive);
    // Ends all traffic on the link; the server then drops it.
    void Shutdown();
    bool IsDead() const { return m_dead.load(); }
    // Counts as heard from now (a link not read because it is busy).
    void Touch();

private:
    // Bytes of the receive area not fed to reassembly yet.
    bool HasPendingInput() const { return m_pendingLength != 0; }
    // With the turn: the link reads no more; the server is told.
    void End();
    // *drained: the socket was found empty (else bytes may be left, and the
    // poll set must look again before the turn is given up).
    uint32_t Receive(CRequestBatch& batch, bool* drained);
    // Feeds the receive area's bytes not fed yet; false: drop the link.
    bool Feed(CRequestBatch& batch);
    // Sends what the socket takes at once; *sent bytes. False on a failure
    // of the link.
    bool SendSome(const unsigned char* bytes, size_t length, size_t* sent);
    uint32_t SendTimeout() const;

    int m_socket;
    // Output waiting, oldest first; the first packet's first m_outOffset
    // bytes are sent. Under the send lock.
    std::deque<CData> m_out;
    size_t m_outOffset;
    std::atomic<size_t> m_outBytes;    // bytes waiting
    std::atomic<uint32_t> m_outSince;  // tick: output started waiting or last moved
    std::atomic<uint32_t> m_lastSend;
    std::atomic<uint32_t> m_lastReceive;
    unsigned char m_receive[4096];
    size_t m_pendingOffset;
    size_t m_pendingLength;
    std::atomic<uint32_t> m_ping;
    std::atomic<uint32_t> m_keepAlive;
    std::atomic<bool> m_dead;
    std::atomic<bool> m_ended;
    // The link's place with the request threads; 0 until attached.
    uint64_t m_token;
};
