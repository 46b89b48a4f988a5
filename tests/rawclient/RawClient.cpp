/*
 * Speaks a length-prefixed packet protocol over one stream socket, so a test can drive a daemon
 * byte by byte. The caller's thread frames and sends requests, while a reader thread cuts the
 * incoming stream into packets and files them as replies by tag or as events in arrival order. The
 * waiting methods sleep on one condition variable until the reader has filed what they look for.
 * One mutex guards what was received, and a second keeps each send whole.
 */
#include "RawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "LocalSocket.h"

Bytes Word(uint32_t value)
{
    // The casts keep the low 8 bits of each shift, so the order does not depend on the host:
    // 0x40010001 becomes 01 00 01 40.
    return Bytes{static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                 static_cast<uint8_t>(value >> 24)};
}

uint32_t WordAt(const Bytes& bytes, size_t offset)
{
    if (bytes.size() < offset + 4)
        return 0;
    return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
           uint32_t(bytes[offset + 3]) << 24;
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Text(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Packed(const std::string& text)
{
    Bytes out = Text(text);
    out.push_back(0);
    return out;
}

Bytes PackedWide(const std::string& latin1)
{
    // A Latin-1 byte is its own code point, so a zero high byte completes the unit: "KZ" becomes
    // 4b 00 5a 00 00 00.
    Bytes out;
    for (unsigned char c : latin1) {
        out.push_back(c);
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes FromHex(const std::string& hex)
{
    Bytes out;
    // Holds the first digit of a pair, or -1 between pairs. Other characters are skipped even
    // inside a pair, so "1 4" gives 0x14, and a last digit without a partner is dropped.
    int high = -1;
    for (char c : hex) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

std::string ToHex(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::unique_ptr<CRawClient> CRawClient::ConnectLocal(const std::string& socketPath)
{
    sockaddr_un address;
    if (!LocalSocketAddress(socketPath, &address))
        return nullptr;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<CRawClient>(new CRawClient(fd));
}

std::unique_ptr<CRawClient> CRawClient::ConnectTcp(uint16_t port, int waitMs)
{
    // Each try is a call with waitMs 0, which skips this loop. With waitMs 25 the tries come at 0,
    // 10 and 20 counted ms, then the code below makes a last one.
    for (int waited = 0; waited < waitMs; waited += 10) {
        if (auto client = ConnectTcp(port))
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return nullptr;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return std::unique_ptr<CRawClient>(new CRawClient(fd));
}

CRawClient::CRawClient(int socket) : m_socket(socket)
{
    m_reader = std::thread([this] { ReaderLoop(); });
}

CRawClient::~CRawClient()
{
    // The keep-alive thread is joined first, as it still sends on the socket. The shutdown then
    // wakes the reader from its poll. The descriptor is closed after both joins, since its number
    // could otherwise be reused while a thread still reads from it.
    KeepAlive(0);
    m_stop.store(true);
    ::shutdown(m_socket, SHUT_RDWR);
    if (m_reader.joinable())
        m_reader.join();
    ::close(m_socket);
}

Bytes CRawClient::Packet(uint32_t method, uint64_t tag, const Bytes& body)
{
    Bytes tagBytes(8);
    std::memcpy(tagBytes.data(), &tag, 8);
    // The length counts the whole packet, its own word included: 4 + 4 + 8 is 16, so Register's
    // one-word body makes 20.
    return Concat({Word(static_cast<uint32_t>(16 + body.size())), Word(method), tagBytes, body});
}

bool CRawClient::SendRaw(const Bytes& bytes)
{
    // Held for the whole buffer, so a keep-alive word cannot land in the middle of a packet that
    // goes out in several pieces.
    std::lock_guard<std::mutex> guard(m_sendMutex);
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed link into an error return; the default SIGPIPE
        // would end the test program.
        const ssize_t n = ::send(m_socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void CRawClient::ReaderLoop()
{
    Bytes pending;
    uint8_t chunk[65536];
    while (!m_stop.load()) {
        pollfd pfd{m_socket, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, 100);
        if (ready <= 0)
            continue;
        const ssize_t n = ::recv(m_socket, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pending.insert(pending.end(), chunk, chunk + n);
        // One recv may bring several packets or part of one. Whole packets are taken from the
        // front and the rest waits in pending: of 30 bytes that start with a 20-byte reply, 10
        // remain.
        for (;;) {
            if (pending.size() < 4)
                break;
            const uint32_t length = WordAt(pending, 0);
            if (length == 0) {
                m_keepAlives.fetch_add(1);
                std::lock_guard<std::mutex> guard(m_mutex);
                m_received.push_back(Bytes(4, 0));
                pending.erase(pending.begin(), pending.begin() + 4);
                continue;
            }
            // HandlePacket relies on this minimum of 16 bytes when it copies the tag from offset
            // 8.
            if (length < 16 || pending.size() < length)
                break;
            Bytes packet(pending.begin(), pending.begin() + length);
            pending.erase(pending.begin(), pending.begin() + length);
            HandlePacket(packet);
        }
    }
    // m_closed changes under the mutex, so a waiter cannot test it, miss the notification and then
    // sleep on.
    std::lock_guard<std::mutex> guard(m_mutex);
    m_closed.store(true);
    m_changed.notify_all();
}

void CRawClient::HandlePacket(const Bytes& packet)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_received.push_back(packet);
    const uint32_t method = WordAt(packet, 4);
    if (method == 7) {
        RawEvent event;
        event.code = WordAt(packet, 16);
        event.payload.assign(packet.begin() + std::min<size_t>(20, packet.size()), packet.end());
        event.raw = packet;
        m_events.push_back(std::move(event));
    } else {
        RawReply reply;
        reply.length = WordAt(packet, 0);
        reply.method = method;
        std::memcpy(&reply.tag, packet.data() + 8, 8);
        reply.result = WordAt(packet, 16);
        reply.extra.assign(packet.begin() + std::min<size_t>(20, packet.size()), packet.end());
        reply.raw = packet;
        // A reply stays here until WaitReply takes it; a second one with the same tag replaces the
        // first.
        m_replies[reply.tag] = std::move(reply);
    }
    m_changed.notify_all();
}

bool CRawClient::WaitReply(uint64_t tag, RawReply* reply, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The wait also ends when the link closes, so a lost daemon does not cost the full timeout. A
    // reply filed before the close is still found below.
    const bool found = m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [&] { return m_replies.count(tag) != 0 || m_closed.load(); });
    if (!found || m_replies.count(tag) == 0)
        return false;
    if (reply != nullptr)
        *reply = m_replies[tag];
    m_replies.erase(tag);
    return true;
}

bool CRawClient::WaitEvent(uint32_t code, RawEvent* event, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto find = [&] {
        for (auto it = m_events.begin(); it != m_events.end(); ++it)
            if (code == 0xFFFFFFFFu || it->code == code)
                return it;
        return m_events.end();
    };
    // find runs with the lock held, as the wait's predicate and again afterwards, so its iterator
    // stays valid until the erase. Events with other codes keep their place.
    m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return find() != m_events.end(); });
    auto it = find();
    if (it == m_events.end())
        return false;
    if (event != nullptr)
        *event = *it;
    m_events.erase(it);
    return true;
}

std::vector<RawEvent> CRawClient::PendingEvents()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::vector<RawEvent>(m_events.begin(), m_events.end());
}

std::vector<Bytes> CRawClient::Received()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

bool CRawClient::WaitClosed(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_closed.load(); });
}

void CRawClient::KeepAlive(int intervalMs)
{
    // Stored before the thread starts, or the loop would read 0 and end at once. A running loop
    // picks up a new interval by itself.
    m_keepAliveMs.store(intervalMs);
    if (intervalMs == 0) {
        if (m_keepAliveThread.joinable())
            m_keepAliveThread.join();
        return;
    }
    if (!m_keepAliveThread.joinable())
        m_keepAliveThread = std::thread([this] { KeepAliveLoop(); });
}

void CRawClient::KeepAliveLoop()
{
    int waited = 0;
    while (m_keepAliveMs.load() > 0 && !m_closed.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waited += 10;
        // Time counts in steps of 10 ms, so an interval of 25 sends at 30.
        if (waited >= m_keepAliveMs.load()) {
            waited = 0;
            SendRaw(Word(0));
        }
    }
}

uint32_t CRawClient::Request(uint32_t method, const Bytes& body, RawReply* reply, int timeoutMs)
{
    const uint64_t tag = NextTag();
    RawReply local;
    // A reply that comes before WaitReply starts is not lost, as the reader files it under its
    // tag. On failure the caller's reply stays as it was.
    if (!Send(method, tag, body) || !WaitReply(tag, &local, timeoutMs))
        return kNoReply;
    if (reply != nullptr)
        *reply = local;
    return local.result;
}

uint32_t CRawClient::Open(const std::string& name)
{
    return Request(1, Packed(name), nullptr);
}

uint32_t CRawClient::OpenWide(const std::string& latin1Name)
{
    return Request(1, PackedWide(latin1Name), nullptr);
}

uint32_t CRawClient::Close()
{
    return Request(2, Bytes(), nullptr);
}

uint32_t CRawClient::Register(uint32_t code)
{
    return Request(3, Word(code), nullptr);
}

uint32_t CRawClient::Unregister(uint32_t code)
{
    return Request(4, Word(code), nullptr);
}

uint32_t CRawClient::Write(const Bytes& data, uint32_t* written, int timeoutMs)
{
    RawReply reply;
    const uint32_t result = Request(5, data, &reply, timeoutMs);
    if (written != nullptr)
        *written = WordAt(reply.extra, 0);
    return result;
}

uint32_t CRawClient::Ioctl(uint32_t code, const Bytes& input, Bytes* output)
{
    RawReply reply;
    // The control code is the first word of the body: Lock sends 01 00 01 40 01 00 00 00 in a
    // packet of 24 bytes.
    const uint32_t result = Request(6, Concat({Word(code), input}), &reply);
    if (output != nullptr)
        *output = reply.extra;
    return result;
}
