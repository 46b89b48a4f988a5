// A raw client of the daemon's request protocol, written from the wire
// format alone: length-prefixed packets of little-endian 32-bit words, an
// 8-byte request tag echoed in each reply, event packets (method 7) and
// keep-alive packets (a single length word 0).
//
// A reader thread collects replies by tag and events in arrival order, so a
// test may pipeline requests and match replies out of order. Raw byte sends
// let a test split, merge or malform packets at will.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Bytes = std::vector<uint8_t>;

// Little-endian helpers.
Bytes Word(uint32_t value);
uint32_t WordAt(const Bytes& bytes, size_t offset);
Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Text(const std::string& text);          // bytes of text, no terminator
Bytes Packed(const std::string& text);        // text and a 0 byte
Bytes PackedWide(const std::string& latin1);  // UCS-2LE of Latin-1 text, 0 unit
Bytes FromHex(const std::string& hex);        // "14000000 0600..." (blanks ignored)
std::string ToHex(const Bytes& bytes);

struct RawReply {
    uint32_t length = 0;
    uint32_t method = 0;
    uint64_t tag = 0;
    uint32_t result = 0;
    Bytes extra;  // after the result: Write's count, Ioctl's output
    Bytes raw;    // the whole packet
};

struct RawEvent {
    uint32_t code = 0;
    Bytes payload;
    Bytes raw;
};

class CRawClient {
public:
    static constexpr int kDefaultTimeoutMs = 5000;

    // Connects to the daemon's local socket or to 127.0.0.1:port; null on
    // failure. The TCP connect is tried again for up to waitMs, as the
    // daemon opens its TCP listener a little after the local one.
    static std::unique_ptr<CRawClient> ConnectLocal(const std::string& socketPath);
    static std::unique_ptr<CRawClient> ConnectTcp(uint16_t port, int waitMs = 0);
    ~CRawClient();
    CRawClient(const CRawClient&) = delete;
    CRawClient& operator=(const CRawClient&) = delete;

    // A packet: length, method, tag, then the body.
    static Bytes Packet(uint32_t method, uint64_t tag, const Bytes& body);
    uint64_t NextTag() { return m_nextTag.fetch_add(1); }

    // Sends bytes as they are (one write call each).
    bool SendRaw(const Bytes& bytes);
    bool Send(uint32_t method, uint64_t tag, const Bytes& body) { return SendRaw(Packet(method, tag, body)); }

    bool WaitReply(uint64_t tag, RawReply* reply, int timeoutMs = kDefaultTimeoutMs);
    // Takes the first event with that code (any code when code is 0xFFFFFFFF).
    bool WaitEvent(uint32_t code, RawEvent* event, int timeoutMs = kDefaultTimeoutMs);
    // Events received and not taken yet, in order.
    std::vector<RawEvent> PendingEvents();
    // Every packet the daemon sent, in order (keep-alives as 4 zero bytes).
    std::vector<Bytes> Received();
    int KeepAlivesReceived() const { return m_keepAlives.load(); }
    // True once the daemon closed the link (bounded wait).
    bool WaitClosed(int timeoutMs = kDefaultTimeoutMs);
    bool IsClosed() const { return m_closed.load(); }

    // Sends a keep-alive packet every interval until stopped (0 stops).
    void KeepAlive(int intervalMs);

    // Requests that wait for their reply; the reply's result, or 0xFFFFFFFF
    // when none came.
    uint32_t Open(const std::string& name);
    uint32_t OpenWide(const std::string& latin1Name);
    uint32_t Close();
    uint32_t Register(uint32_t code);
    uint32_t Unregister(uint32_t code);
    uint32_t Write(const Bytes& data, uint32_t* written = nullptr, int timeoutMs = kDefaultTimeoutMs);
    uint32_t Ioctl(uint32_t code, const Bytes& input, Bytes* output = nullptr);
    uint32_t Lock() { return Ioctl(0x40010001u, Word(1)); }
    uint32_t Unlock() { return Ioctl(0x40010001u, Word(2)); }

    static constexpr uint32_t kNoReply = 0xFFFFFFFFu;

private:
    explicit CRawClient(int socket);
    uint32_t Request(uint32_t method, const Bytes& body, RawReply* reply, int timeoutMs = kDefaultTimeoutMs);
    void ReaderLoop();
    void KeepAliveLoop();
    void HandlePacket(const Bytes& packet);

    int m_socket;
    std::atomic<uint64_t> m_nextTag{1};
    std::mutex m_sendMutex;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<uint64_t, RawReply> m_replies;
    std::deque<RawEvent> m_events;
    std::vector<Bytes> m_received;
    std::atomic<int> m_keepAlives{0};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_stop{false};
    std::thread m_reader;

    std::atomic<int> m_keepAliveMs{0};
    std::thread m_keepAliveThread;
};
