/*
 * Plays the daemon's side of the wire protocol for tests. One thread accepts connections and gives
 * each link a thread of its own, which reads bytes, cuts them into packets, records them and
 * passes each to the test's handler or, failing that, to the default answer. The records, the list
 * of links and the handler are shared with the test under m_lock, and m_changed wakes the waiting
 * calls. Each link has a separate send mutex, so replies, events and keep-alives from different
 * threads go out whole. Links stay listed after they close, so an index keeps its meaning across
 * Stop and Start.
 */
#include "client/FakeDaemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "LocalSocket.h"
#include "PHCodes.h"
#include "Paths.h"

namespace fake {

namespace {

constexpr int kPollMs = 20;

void Put(Bytes& out, uint32_t value)
{
    // Lowest byte first, whatever the host's byte order: 0x114 goes out as 14 01 00 00.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

} // namespace

int64_t NowMs()
{
    // The steady clock has no fixed relation to the time of day; only differences between two
    // values mean something.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int ListenLoopback(uint16_t port, int backlog, uint16_t* bound)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    // Lets a restarted daemon bind its old port while earlier connections on it still linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    socklen_t size = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        // close may change errno, and the caller builds its message from the bind or listen error.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    *bound = ntohs(address.sin_port);
    return fd;
}

Bytes U32(uint32_t value)
{
    Bytes out;
    Put(out, value);
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

uint32_t Packet::Word(size_t offset) const
{
    // A word that would run past the end reads as 0, so matchers may look at any offset of a short
    // packet without checking its length.
    if (offset + 4 > bytes.size())
        return 0;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | bytes[offset + i];
    return v;
}

uint64_t Packet::Tag() const
{
    return static_cast<uint64_t>(Word(8)) | static_cast<uint64_t>(Word(12)) << 32;
}

Bytes Packet::From(size_t offset) const
{
    if (offset >= bytes.size())
        return {};
    return Bytes(bytes.begin() + static_cast<long>(offset), bytes.end());
}

Bytes ReplyBytes(const Packet& request, uint32_t result, const Bytes& extra)
{
    Bytes out;
    // 20 is the length word, method, 8-byte tag and result word; with 4 bytes of extra the length
    // is 24. The request must hold at least 16 bytes for its tag to be copied, which Consume
    // ensures for the packets it delivers.
    Put(out, static_cast<uint32_t>(20 + extra.size()));
    Put(out, request.Method());
    out.insert(out.end(), request.bytes.begin() + 8, request.bytes.begin() + 16);
    Put(out, result);
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// ---- FakeLink ----------------------------------------------------------------

FakeLink::FakeLink(int fd, int index, uint32_t keepAliveMs)
    : m_fd(fd), m_index(index), m_keepAliveMs(keepAliveMs), m_lastSendMs(NowMs())
{
}

FakeLink::~FakeLink()
{
    // The descriptor is closed only after the thread has ended, so the thread never polls a number
    // that the system has given to something else.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    close(m_fd);
}

bool FakeLink::Send(const Bytes& bytes)
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (m_closed)
        return false;
    // send may take only part of the bytes. The lock is held until the last one is out, or a
    // keep-alive from the link's thread could land in the middle of a packet.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    m_lastSendMs = NowMs();
    return true;
}

bool FakeLink::Reply(const Packet& request, uint32_t result, const Bytes& extra)
{
    return Send(ReplyBytes(request, result, extra));
}

bool FakeLink::SendEvent(uint32_t code, const Bytes& payload)
{
    Bytes out;
    Put(out, static_cast<uint32_t>(20 + payload.size()));
    Put(out, 7);
    // An event answers no request, so its tag is zero; the code stands where a reply has its
    // result.
    out.insert(out.end(), 8, 0);
    Put(out, code);
    out.insert(out.end(), payload.begin(), payload.end());
    return Send(out);
}

void FakeLink::Close()
{
    std::lock_guard<std::mutex> guard(m_sendLock);
    if (!m_closed) {
        m_closed = true;
        // Shutting down rather than closing wakes the link's thread from poll and ends the
        // client's stream, while the descriptor stays valid until the destructor.
        shutdown(m_fd, SHUT_RDWR);
    }
}

// ---- FakeDaemon --------------------------------------------------------------

FakeDaemon::FakeDaemon(Kind kind) : m_kind(kind), m_keepAliveMs(kind == TCP ? 200 : 0)
{
    if (kind == LOCAL)
        m_path = VeltraPaths::DaemonSocket();
    Listen();
}

FakeDaemon::~FakeDaemon()
{
    Stop();
}

std::string FakeDaemon::Name(const std::string& port) const
{
    if (m_kind == LOCAL)
        return "pipe:" + port;
    return "tcp:127.0.0.1:" + std::to_string(m_port) + "/" + port;
}

void FakeDaemon::Listen()
{
    if (m_kind == LOCAL) {
        m_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket file left at this path would make bind fail.
        unlink(m_path.c_str());
        sockaddr_un address;
        if (!LocalSocketAddress(m_path, &address) ||
            bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            throw std::runtime_error("fake daemon: bind " + m_path + ": " + std::strerror(errno));
        listen(m_listener, 16);
    } else {
        // m_port is 0 the first time, which picks a free port; the port found is stored back, so a
        // later Start listens on the same one.
        m_listener = ListenLoopback(m_port, 16, &m_port);
        if (m_listener < 0)
            throw std::runtime_error(std::string("fake daemon: bind tcp: ") + std::strerror(errno));
    }
    m_stop = false;
    m_acceptThread = std::thread([this] { AcceptLoop(); });
}

void FakeDaemon::Start()
{
    if (m_listener < 0)
        Listen();
}

void FakeDaemon::Stop()
{
    if (m_listener >= 0) {
        m_stop = true;
        // Once the accept thread has ended, no link can be added and every link's thread has been
        // assigned, so the copy taken below is complete.
        m_acceptThread.join();
        close(m_listener);
        m_listener = -1;
        if (m_kind == LOCAL)
            unlink(m_path.c_str());
    }
    std::vector<std::shared_ptr<FakeLink>> links;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Joined from a copy, without m_lock: a link's thread takes that lock to record packets,
        // and joining it with the lock held could deadlock.
        links = m_links;
    }
    for (auto& link : links) {
        link->Close();
        link->m_stop = true;
        if (link->m_thread.joinable())
            link->m_thread.join();
    }
}

void FakeDaemon::AcceptLoop()
{
    while (!m_stop) {
        pollfd p{m_listener, POLLIN, 0};
        // The short time-out lets the loop notice m_stop within about 20 ms even when nobody
        // connects.
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        if (m_kind == TCP) {
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        }
        std::shared_ptr<FakeLink> link;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // The index is the link's place in m_links, so it is chosen and the link added in one
            // locked section. The keep-alive interval is copied here; a later change on the daemon
            // reaches only new links.
            link = std::make_shared<FakeLink>(fd, static_cast<int>(m_links.size()), m_keepAliveMs);
            m_links.push_back(link);
        }
        link->m_thread = std::thread([this, link] { LinkLoop(link); });
        m_changed.notify_all();
    }
}

void FakeDaemon::LinkLoop(std::shared_ptr<FakeLink> link)
{
    uint8_t buffer[65536];
    while (!link->m_stop && !link->m_closed) {
        const uint32_t keepAlive = link->m_keepAliveMs;
        // Every send restarts the interval, so keep-alives fill silence only. At 200 ms, one goes
        // out on the first pass that finds more than 200 ms since the last send.
        if (keepAlive != 0 && NowMs() - link->m_lastSendMs > keepAlive)
            link->Send(Bytes(4, 0));
        // Checked after the keep-alive, so a paused link stays alive for the client while unread
        // data fills the socket.
        if (link->m_paused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        pollfd p{link->m_fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const ssize_t n = recv(link->m_fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            link->Close();
            break;
        }
        Consume(*link, buffer, static_cast<size_t>(n));
    }
    m_changed.notify_all();
}

void FakeDaemon::Consume(FakeLink& link, const uint8_t* bytes, size_t count)
{
    // Holds what has arrived of the next packet between reads. If 30 bytes come in and the first
    // packet is 24 long, 6 stay here and are completed by later reads. Only the link's own thread
    // uses it, so it needs no lock.
    Bytes& partial = link.m_partial;
    partial.insert(partial.end(), bytes, bytes + count);
    for (;;) {
        if (partial.size() < 4)
            return;
        const uint32_t length = Packet{Bytes(partial.begin(), partial.begin() + 4)}.Word(0);
        // A zero length word is a whole keep-alive of 4 bytes; it is noted with its time and does
        // not appear among the packets.
        if (length == 0) {
            std::lock_guard<std::mutex> guard(m_lock);
            m_keepAlives[link.Index()].push_back(NowMs());
            partial.erase(partial.begin(), partial.begin() + 4);
            continue;
        }
        if (length < 16) {  // broken framing: give up on the link
            link.Close();
            return;
        }
        if (partial.size() < length)
            return;
        Packet packet;
        packet.bytes.assign(partial.begin(), partial.begin() + length);
        packet.link = link.Index();
        partial.erase(partial.begin(), partial.begin() + length);
        Handler handler;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            // Recorded before it is answered, so a client that has its reply can count on finding
            // the request in the record.
            m_packets.push_back(packet);
            handler = m_handler;
        }
        m_changed.notify_all();
        // The handler is a copy called without m_lock, so it may itself use the daemon's locking
        // methods, such as SetHandler or Count.
        if (!handler || !handler(link, packet))
            Answer(link, packet);
    }
}

void FakeDaemon::Answer(FakeLink& link, const Packet& packet)
{
    switch (packet.Method()) {
    case 1:
        link.Reply(packet, m_openResult);
        break;
    case 2:
    case 3:
    case 4:
        link.Reply(packet, PHR_SUCCESS);
        break;
    case 5:
        // Reports everything after the 16-byte header as written: a packet of length 116 is
        // answered with 100.
        link.Reply(packet, PHR_SUCCESS, U32(packet.Length() - 16));
        break;
    case 6: {
        const uint32_t code = packet.Word(16);
        if (code == PH_CONNECTION_CONTROL) {
            if (packet.Word(20) == PH_CONNECTION_LOCK)
                link.SendEvent(PHE_CONNECTION_CONTROL, U32(PH_LOCK_STATE_OWNED));
            link.Reply(packet, PHR_SUCCESS);
            break;
        }
        std::pair<uint32_t, Bytes> answer{PHR_SUCCESS, {}};
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto it = m_ioctlAnswers.find(code);
            if (it != m_ioctlAnswers.end())
                answer = it->second;
        }
        link.Reply(packet, answer.first, answer.second);
        break;
    }
    default:
        break;  // no reply, as the daemon does
    }
}

void FakeDaemon::SetHandler(Handler handler)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_handler = std::move(handler);
}

void FakeDaemon::SetIoctlAnswer(uint32_t code, uint32_t result, const Bytes& output)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_ioctlAnswers[code] = {result, output};
}

std::vector<Packet> FakeDaemon::Packets() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_packets;
}

size_t FakeDaemon::Count(uint32_t method) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    size_t n = 0;
    for (const Packet& p : m_packets)
        n += p.Method() == method;
    return n;
}

void FakeDaemon::ClearRecord()
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Links and handlers stay; a later wait counts its matches from here.
    m_packets.clear();
    m_keepAlives.clear();
}

bool FakeDaemon::WaitFor(const std::function<bool(const Packet&)>& match, int timeoutMs,
                         Packet* found, size_t skip) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Fixed once, so packets that do not match cannot prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        size_t seen = 0;
        for (const Packet& p : m_packets) {
            // match runs with m_lock held and must not call the daemon's locking methods. With
            // skip 1, the first match only raises seen to 1 and the second is returned.
            if (match(p) && seen++ == skip) {
                if (found != nullptr)
                    *found = p;
                return true;
            }
        }
        if (m_changed.wait_until(guard, deadline) == std::cv_status::timeout)
            return false;
    }
}

bool FakeDaemon::WaitMethod(uint32_t method, int timeoutMs, Packet* found, size_t skip) const
{
    return WaitFor([method](const Packet& p) { return p.Method() == method; }, timeoutMs, found,
                   skip);
}

bool FakeDaemon::WaitLinks(int count, int timeoutMs) const
{
    std::unique_lock<std::mutex> guard(m_lock);
    // Counts links ever accepted, closed ones too: after one reconnect the count to wait for is 2.
    return m_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                              [&] { return static_cast<int>(m_links.size()) >= count; });
}

int FakeDaemon::LinkCount() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return static_cast<int>(m_links.size());
}

std::shared_ptr<FakeLink> FakeDaemon::Link(int index) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (index < 0 || index >= static_cast<int>(m_links.size()))
        return nullptr;
    return m_links[static_cast<size_t>(index)];
}

std::vector<int64_t> FakeDaemon::KeepAlives(int link) const
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_keepAlives.find(link);
    return it == m_keepAlives.end() ? std::vector<int64_t>() : it->second;
}

} // namespace fake
