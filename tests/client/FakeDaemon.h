// A scripted stand-in for veltrad, written from the wire format: it accepts
// links on the local socket or on TCP at 127.0.0.1, records every packet,
// answers with defaults that a test may override per packet, and can reorder
// replies, stay silent, drop links mid-packet, stop reading, go away and come
// back at the same address.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake {

using Bytes = std::vector<uint8_t>;

Bytes U32(uint32_t value);
Bytes Concat(std::initializer_list<Bytes> parts);

struct Packet {
    Bytes bytes;     // the whole packet, length word included
    int link = -1;   // index of the link it came on
    uint32_t Length() const { return Word(0); }
    uint32_t Method() const { return Word(4); }
    uint64_t Tag() const;
    uint32_t Word(size_t offset) const;
    Bytes From(size_t offset) const;
};

// The bytes of a reply to a request: its method and tag, the result word,
// then extra.
Bytes ReplyBytes(const Packet& request, uint32_t result, const Bytes& extra = {});

class FakeLink {
public:
    FakeLink(int fd, int index, uint32_t keepAliveMs);
    ~FakeLink();

    int Index() const { return m_index; }
    // Raw bytes, whole, under the link's send mutex. False once the link failed.
    bool Send(const Bytes& bytes);
    bool Reply(const Packet& request, uint32_t result, const Bytes& extra = {});
    bool SendEvent(uint32_t code, const Bytes& payload = {});
    // Stops (or resumes) reading from the socket; keep-alives still go out.
    void PauseReading(bool paused) { m_paused = paused; }
    void SetKeepAlive(uint32_t ms) { m_keepAliveMs = ms; }
    // Closes the link (the client sees the end of the stream).
    void Close();
    bool IsOpen() const { return !m_closed; }

private:
    friend class FakeDaemon;
    int m_fd;
    int m_index;
    std::atomic<uint32_t> m_keepAliveMs;
    std::atomic<bool> m_paused{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_stop{false};
    std::mutex m_sendLock;
    std::atomic<int64_t> m_lastSendMs;
    std::thread m_thread;
    Bytes m_partial;
};

// Returns true when it took care of the packet (answered it or chose not to).
using Handler = std::function<bool(FakeLink&, const Packet&)>;

class FakeDaemon {
public:
    enum Kind { LOCAL, TCP };

    // Listens at once: the local socket below $VELTRA_ROOT, or an ephemeral
    // port of 127.0.0.1. TCP links get a keep-alive every 200 ms.
    explicit FakeDaemon(Kind kind);
    ~FakeDaemon();

    Kind GetKind() const { return m_kind; }
    uint16_t Port() const { return m_port; }
    // The name an application opens: "pipe:" or "tcp:127.0.0.1:<port>/" and port.
    std::string Name(const std::string& port = "KZ/WQTPRT001") const;

    void SetHandler(Handler handler);
    void SetOpenResult(uint32_t result) { m_openResult = result; }
    // Default answer of an ioctl code (other than the lock control).
    void SetIoctlAnswer(uint32_t code, uint32_t result, const Bytes& output = {});
    void SetKeepAlive(uint32_t ms) { m_keepAliveMs = ms; }

    // The daemon goes away: no more listening, every link closed.
    void Stop();
    // And comes back at the same address.
    void Start();

    std::vector<Packet> Packets() const;
    size_t Count(uint32_t method) const;
    // Waits (bounded) for a recorded packet that matches, the oldest first,
    // skipping the first `skip` matches.
    bool WaitFor(const std::function<bool(const Packet&)>& match, int timeoutMs,
                 Packet* found = nullptr, size_t skip = 0) const;
    bool WaitMethod(uint32_t method, int timeoutMs, Packet* found = nullptr, size_t skip = 0) const;
    bool WaitLinks(int count, int timeoutMs) const;
    int LinkCount() const;
    std::shared_ptr<FakeLink> Link(int index) const;
    // Millisecond times at which keep-alives arrived on a link.
    std::vector<int64_t> KeepAlives(int link) const;
    void ClearRecord();

private:
    void Listen();
    void AcceptLoop();
    void LinkLoop(std::shared_ptr<FakeLink> link);
    void Consume(FakeLink& link, const uint8_t* bytes, size_t count);
    void Answer(FakeLink& link, const Packet& packet);

    Kind m_kind;
    std::string m_path;
    uint16_t m_port = 0;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_acceptThread;
    std::atomic<uint32_t> m_keepAliveMs;
    std::atomic<uint32_t> m_openResult{0};

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    Handler m_handler;
    std::map<uint32_t, std::pair<uint32_t, Bytes>> m_ioctlAnswers;
    std::vector<Packet> m_packets;
    std::vector<std::shared_ptr<FakeLink>> m_links;
    std::map<int, std::vector<int64_t>> m_keepAlives;
};

int64_t NowMs();

// A TCP socket listening on 127.0.0.1:port (0: any free port) with the given
// backlog; *bound receives the port. -1 on failure.
int ListenLoopback(uint16_t port, int backlog, uint16_t* bound);

} // namespace fake
