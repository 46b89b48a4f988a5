/*
 * Simulates a network printer on one loopback address: a TCP data port serving one connection at a
 * time and two UDP ports for SNMP and ZOLP. A single thread in Run works in passes: it applies the
 * wanted state through Reconcile, answers datagrams, moves client data and drains a modelled print
 * buffer. Switches change members under a lock; those that must have taken effect on return wait
 * in Sync, and the Wait methods sleep on m_changed, which every pass signals. Where locks nest,
 * m_modelMutex comes before m_mutex and m_mutex before m_outMutex.
 */
#include "SimPrinter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "NetNamespace.h"
#include "PingStub.h"
#include "Snmp.h"

namespace sim::net {

namespace oid {
std::vector<std::string> StatusList()
{
    return {kAsb, kSysDescr, kInterface, kSignal, kAsbInk, kAsbExtended, kBufferUse, kFlowControl, kHolder, kBattery};
}
} // namespace oid

namespace zolp {
// The header has 14 bytes: six letters that tell command from query, 0x03, two zero bytes, the
// function, two zero bytes and the parameter length, high byte first. 300 bytes of parameters give
// 01 2C. The length field has 16 bits, so parameters must not exceed 65535 bytes. AnswerZolp reads
// the same offsets.
ber::Bytes Packet(bool command, uint8_t function, const ber::Bytes& parameters)
{
    ber::Bytes p = command ? "NORVAC" : "NORVAQ";
    p += '\x03';
    p += std::string(2, '\0');
    p += static_cast<char>(function);
    p += std::string(2, '\0');
    p += static_cast<char>((parameters.size() >> 8) & 0xFF);
    p += static_cast<char>(parameters.size() & 0xFF);
    return p + parameters;
}
} // namespace zolp

namespace {

// The longest sleep of a pass in Run. Delayed replies, the accept delay, the idle timeout and
// printing are checked once per pass, so each can be late by about this much.
const int kTickMs = 10;
// A small socket receive buffer, so that a printer that stops reading backs
// the host up soon.
const int kReceiveBuffer = 4096;

sockaddr_in SocketAddress(const std::string& address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // The result is not checked because the constructor has already refused anything but a dotted
    // loopback address.
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

std::string AddressText(const sockaddr_in& a, bool withPort)
{
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
    return withPort ? std::string(text) + ":" + std::to_string(ntohs(a.sin_port)) : std::string(text);
}

// Most significant byte first: Be(300, 4) gives 00 00 01 2C. Higher bytes that do not fit are
// dropped, so callers cap the value first.
ber::Bytes Be(uint64_t v, int bytes)
{
    ber::Bytes out;
    for (int i = bytes - 1; i >= 0; --i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// As numbers the arcs sort element by element, so 2 comes before 10, which it would not as text.
// The GetNext lookup in AnswerSnmp relies on that order.
std::vector<uint32_t> Arcs(const std::string& dotted)
{
    const auto arcs = ber::ParseDotted(dotted);
    if (!arcs)
        throw std::invalid_argument("not an object identifier: " + dotted);
    return *arcs;
}

// Whether a condition keeps the printer from printing.
bool Stops(Condition c)
{
    return c != Condition::PaperNearEnd;
}

} // namespace

// The model may call this from within FromHost, on the printer's thread. Only m_outMutex is taken
// on the way, and that thread does not hold it then.
void CSimPrinter::Link::SendToHost(const uint8_t* data, size_t len)
{
    m_printer.SendToHost(ber::Bytes(reinterpret_cast<const char*>(data), len));
}

void CSimPrinter::Link::LinesChanged()
{
    // Called by the attached model itself, with none of the printer's locks
    // held (the printer's thread hands data over without m_mutex).
    if (sim::DeviceModel* m = model.load())
        m_printer.ShowLines(m->Lines());
}

CSimPrinter::CSimPrinter(std::string address, Ports ports) : m_address(std::move(address)), m_ports(ports)
{
    if (!IsLoopbackAddress(m_address))
        throw std::invalid_argument("a simulated printer lives in 127.0.0.0/8, not at " + m_address);
    // A port requested as 0 stays 0 here until its socket is bound; then the number the kernel
    // chose replaces it.
    m_bound = m_ports;
}

CSimPrinter::~CSimPrinter()
{
    Stop();
}

// On failure *fd may already hold an open socket. Start calls Stop in that case, which closes it.
bool CSimPrinter::OpenUdp(uint16_t port, int* fd, uint16_t* bound, std::string* why)
{
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a = SocketAddress(m_address, port);
    socklen_t len = sizeof(a);
    if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (why != nullptr)
            *why = "UDP " + m_address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    *bound = ntohs(a.sin_port);
    return true;
}

// The first Reconcile runs on the caller's thread, so a data port that cannot be bound is reported
// here and not lost in the printer's thread. The failure paths that call Stop release m_mutex
// first, since Stop locks it itself.
bool CSimPrinter::Start(std::string* why)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_running)
        return true;
    // Fixed numbers could collide with services of the machine. With all three ports 0 the kernel
    // picks free ones, and no private namespace is needed.
    const bool fixed = m_ports.data != 0 || m_ports.snmp != 0 || m_ports.zolp != 0;
    if (fixed && !InPrivateNamespace()) {
        if (why != nullptr)
            *why = "fixed printer ports are bound only inside a private network namespace";
        return false;
    }
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0 || !OpenUdp(m_ports.snmp, &m_snmpFd, &m_bound.snmp, why) ||
        !OpenUdp(m_ports.zolp, &m_zolpFd, &m_bound.zolp, why)) {
        lock.unlock();
        Stop();
        return false;
    }
    m_started = m_lastPrint = m_lastActivity = Clock::now();
    m_reportedOn = !On(m_started);  // the first pass reports the state
    Reconcile(m_started);
    // OpenListener returns nothing; a missing descriptor although the port should listen is the
    // sign that it failed, with the cause in m_listenError.
    if (m_power && m_dataMode != DataPort::Refuse && m_listenFd < 0) {
        if (why != nullptr)
            *why = "TCP " + m_address + ":" + std::to_string(m_ports.data) + ": " + m_listenError;
        lock.unlock();
        Stop();
        return false;
    }
    m_running = true;
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The thread is joined first, without m_mutex because it needs that lock to finish its pass. After
// that nothing hands data to the model, so it can be detached, and the sockets can be closed
// without a poll still using them. It may be called repeatedly, but not on the printer's own
// thread, which cannot join itself.
void CSimPrinter::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    Wake();
    if (m_thread.joinable())
        m_thread.join();
    {
        std::lock_guard<std::mutex> model(m_modelMutex);
        if (m_model != nullptr)
            m_model->Attach(nullptr);
        m_model = nullptr;
        m_link.model = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    CloseClient(true, Job::End::ByPrinter);
    CloseListener();
    for (const auto& c : m_closing)
        close(c.first);
    m_closing.clear();
    for (int* fd : {&m_snmpFd, &m_zolpFd, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

Ports CSimPrinter::BoundPorts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bound;
}

void CSimPrinter::Wake()
{
    // Makes poll in Run return early. The pipe does not block: if it is full, the write fails
    // harmlessly, because the unread bytes already wake the thread.
    if (m_wake[1] >= 0) {
        const char c = 0;
        (void)!write(m_wake[1], &c, 1);
    }
}

// Waits until the thread has acted on a change just made under lock. With m_passes at 7 the target
// is 9: the pass under way may have read the old value and ends as 8, the next one ends as 9.
// After 5 s it gives up silently. On the printer's own thread it returns at once, since it would
// be waiting for itself.
void CSimPrinter::Sync(std::unique_lock<std::mutex>& lock)
{
    if (!m_running || std::this_thread::get_id() == m_thread.get_id())
        return;
    // Two passes: the second began after the change.
    const uint64_t target = m_passes + 2;
    Wake();
    m_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_passes >= target || !m_running; });
}

// A reset counts as being off until its time has passed, whatever the power switch says.
bool CSimPrinter::On(Clock::time_point now) const
{
    return m_power && !(m_resetUntil && now < *m_resetUntil);
}

// Brings sockets and the ping stub in line with the switches. It needs m_mutex, and does its work
// only on differences, so Run can call it twice in a pass.
void CSimPrinter::Reconcile(Clock::time_point now)
{
    if (m_resetUntil && now >= *m_resetUntil)
        m_resetUntil.reset();
    const bool on = On(now);
    if (on != m_reportedOn) {
        m_reportedOn = on;
        if (!on) {
            // A printer that loses power does not close its connections in order: the host sees a
            // reset, and data buffered in either direction is gone. The UDP sockets stay open, but
            // the Answer methods keep silent while On is false.
            CloseClient(true, Job::End::ByPrinter);
            for (const auto& c : m_closing) {
                const linger l{1, 0};
                setsockopt(c.first, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
                close(c.first);
            }
            m_closing.clear();
            m_buffer = 0;
            m_pendingSince.reset();
            std::lock_guard<std::mutex> out(m_outMutex);
            m_toHost.clear();
        }
        if (m_ping != nullptr)
            m_ping->Answer(m_address, on);
    }
    const bool listen = on && m_dataMode != DataPort::Refuse;
    // A change of mode also needs a new listener, because the queue length is set when it starts
    // to listen.
    if (m_listenFd >= 0 && (!listen || m_listenMode != m_dataMode))
        CloseListener();
    if (listen && m_listenFd < 0)
        OpenListener();
    if (m_closeRequest) {
        // The request is used up even when no host is connected, so it cannot hit a later
        // connection.
        m_closeRequest = false;
        CloseClient(m_closeReset, Job::End::ByPrinter);
    }
}

void CSimPrinter::OpenListener()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    // Uses the port bound last, not the one requested: a port the kernel chose stays the same when
    // the listener is reopened after a power cycle.
    sockaddr_in a = SocketAddress(m_address, m_bound.data);
    socklen_t len = sizeof(a);
    const bool blackhole = m_dataMode == DataPort::Blackhole;
    // The receive buffer is set before listen because accepted connections inherit it from the
    // listening socket. SO_REUSEADDR lets the port be bound again while old connections linger in
    // the kernel.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || listen(fd, blackhole ? 0 : 8) != 0) {
        m_listenError = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return;
    }
    m_bound.data = ntohs(a.sin_port);
    m_listenFd = fd;
    m_listenMode = m_dataMode;
    if (blackhole) {
        // One connection that is never accepted fills the listen queue of
        // length 0; the kernel then drops every further SYN.
        m_fillerFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in self = SocketAddress(m_address, 0);
        if (m_fillerFd >= 0 && bind(m_fillerFd, reinterpret_cast<sockaddr*>(&self), sizeof(self)) == 0)
            connect(m_fillerFd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
}

void CSimPrinter::CloseListener()
{
    // The filler connection exists only for the blackhole mode and has no use without its
    // listener.
    for (int* fd : {&m_listenFd, &m_fillerFd}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
    m_pendingSince.reset();
}

void CSimPrinter::CloseClient(bool reset, Job::End end)
{
    if (m_clientFd < 0)
        return;
    if (reset) {
        // Lingering switched on with a time of 0 makes close send a reset and drop unsent data.
        const linger l{1, 0};
        setsockopt(m_clientFd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
        close(m_clientFd);
    } else {
        // FIN now; what the host still sends is read and discarded until
        // it closes too (a close with unread data would be a reset).
        shutdown(m_clientFd, SHUT_WR);
        m_closing.push_back({m_clientFd, Clock::now() + std::chrono::seconds(2)});
    }
    m_clientFd = -1;
    m_closeAfter.reset();
    // The last job belongs to the current connection. Its end is recorded once, so a later call
    // cannot overwrite the reason.
    if (!m_jobs.empty() && m_jobs.back().end == Job::End::Open)
        m_jobs.back().end = end;
    std::lock_guard<std::mutex> out(m_outMutex);
    // Bytes still queued were meant for this connection and must not reach the next host.
    m_toHost.clear();
}

// Reads and throws away what hosts still send on connections the printer has half closed. A
// descriptor is closed when the host closes too, on a real error, or when its 2 s are over, so a
// host that never closes cannot hold it for good.
void CSimPrinter::DrainClosing(const std::vector<pollfd>& fds, Clock::time_point now)
{
    for (auto it = m_closing.begin(); it != m_closing.end();) {
        bool done = now >= it->second;
        for (const pollfd& p : fds) {
            if (p.fd != it->first || p.revents == 0)
                continue;
            char scratch[4096];
            const ssize_t n = recv(it->first, scratch, sizeof(scratch), MSG_DONTWAIT);
            done = done || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done) {
            close(it->first);
            it = m_closing.erase(it);
        } else {
            ++it;
        }
    }
}

// When this is false the thread stops asking for input, the small receive buffer fills and TCP
// holds the host back. That is how a full printer buffer becomes visible to the sender.
bool CSimPrinter::WantRead() const
{
    if (m_stalled)
        return false;
    if (m_closeAfter && !m_jobs.empty() && m_jobs.back().data.size() >= *m_closeAfter)
        return false;
    return m_readBeyond || m_buffer < m_bufferSize;
}

// Each pass builds the poll list under m_mutex, sleeps without it and then works under it again.
// Entries 0 to 2 are always the wake pipe, SNMP and ZOLP; listener and client have remembered
// positions because they may be absent.
void CSimPrinter::Run()
{
    std::vector<char> buf(4096);
    std::vector<pollfd> fds;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_running) {
        fds.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        fds.push_back({m_snmpFd, POLLIN, 0});
        fds.push_back({m_zolpFd, POLLIN, 0});
        int iListen = -1, iClient = -1;
        // The listener is left out while a host is connected, so further hosts wait in its queue.
        // It is also left out during an accept delay; the waiting connection would otherwise end
        // each poll at once.
        if (m_listenFd >= 0 && m_clientFd < 0 && m_listenMode == DataPort::Accept && !m_pendingSince) {
            iListen = static_cast<int>(fds.size());
            fds.push_back({m_listenFd, POLLIN, 0});
        }
        if (m_clientFd >= 0) {
            short events = WantRead() ? POLLIN : 0;
            {
                std::lock_guard<std::mutex> out(m_outMutex);
                if (!m_toHost.empty())
                    events |= POLLOUT;
            }
            iClient = static_cast<int>(fds.size());
            fds.push_back({m_clientFd, events, 0});
        }
        for (const auto& c : m_closing)
            fds.push_back({c.first, POLLIN, 0});
        lock.unlock();
        // Switches may change members while the lock is free. The decisions above can be stale
        // afterwards, so Reconcile runs first and the descriptors are compared with the members
        // again before use.
        poll(fds.data(), static_cast<nfds_t>(fds.size()), kTickMs);
        char drain[64];
        // Several wake-ups may have piled up; all are taken, or the next poll would return
        // immediately.
        while (read(m_wake[0], drain, sizeof(drain)) > 0) {
        }
        lock.lock();
        if (!m_running)
            break;
        Clock::time_point now = Clock::now();
        Reconcile(now);
        if (fds[1].revents & POLLIN)
            ServeUdp(m_snmpFd, m_bound.snmp, now);
        if (fds[2].revents & POLLIN)
            ServeUdp(m_zolpFd, m_bound.zolp, now);
        Reconcile(now);  // a reset answered just now takes the printer down
        SendPending(now);
        if (iListen >= 0 && fds[iListen].fd == m_listenFd && (fds[iListen].revents & POLLIN) && !m_pendingSince)
            m_pendingSince = now;
        if (m_pendingSince)
            Accept(now);
        if (iClient >= 0 && fds[iClient].fd == m_clientFd)
            ClientIo(fds[iClient].revents, buf, lock);
        // ClientIo may have spent time in the model, so the clock is read again before the idle
        // timeout is judged.
        now = Clock::now();
        if (m_idleTimeout != 0 && m_clientFd >= 0 &&
            now - m_lastActivity >= std::chrono::milliseconds(m_idleTimeout))
            CloseClient(false, Job::End::ByPrinter);
        DrainClosing(fds, now);
        Print(now);
        // Sync counts finished passes, so the count rises only after all the work of this one.
        ++m_passes;
        m_changed.notify_all();
    }
}

// Sends queued output first, then reads one block. After a block it returns at once, because
// m_mutex was released for the model and the connection may have changed; a hang-up is then
// noticed in the next pass.
void CSimPrinter::ClientIo(short revents, std::vector<char>& buf, std::unique_lock<std::mutex>& lock)
{
    if ((revents & POLLOUT) != 0) {
        std::lock_guard<std::mutex> out(m_outMutex);
        const ssize_t sent = send(m_clientFd, m_toHost.data(), m_toHost.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0)
            m_toHost.erase(0, static_cast<size_t>(sent));
    }
    // WantRead is asked again because StallReader or a smaller buffer may have been set during
    // poll.
    if ((revents & POLLIN) != 0 && WantRead()) {
        // The block is cut so that neither limit is passed: with a buffer of 100 bytes and 90 in
        // use, at most 10 are read. WantRead has made sure that both differences are above zero.
        size_t want = buf.size();
        if (!m_readBeyond)
            want = std::min<size_t>(want, m_bufferSize - m_buffer);
        if (m_closeAfter)
            want = std::min(want, *m_closeAfter - m_jobs.back().data.size());
        const ssize_t got = recv(m_clientFd, buf.data(), want, MSG_DONTWAIT);
        if (got > 0) {
            const ber::Bytes bytes(buf.data(), static_cast<size_t>(got));
            m_received += bytes;
            m_jobs.back().data += bytes;
            m_buffer += static_cast<uint64_t>(got);
            // With a buffer size of 100, 90 bytes in use and 30 more arriving, the highest use is
            // recorded as 100 and the overrun as 20. That can happen only while reading beyond the
            // buffer is allowed.
            m_maxUsed = std::max(m_maxUsed, static_cast<uint32_t>(std::min<uint64_t>(m_buffer, m_bufferSize)));
            if (m_buffer > m_bufferSize)
                m_maxOverrun = std::max(m_maxOverrun, static_cast<uint32_t>(m_buffer - m_bufferSize));
            m_lastActivity = Clock::now();
            if (m_closeAfter && m_jobs.back().data.size() >= *m_closeAfter)
                CloseClient(m_closeReset, Job::End::ByPrinter);
            m_changed.notify_all();
            // The model may answer by calling ShowLines, which locks m_mutex, so it must be free
            // here. The bytes are a copy and stay valid whatever other threads do meanwhile.
            lock.unlock();
            {
                std::lock_guard<std::mutex> model(m_modelMutex);
                if (m_model != nullptr)
                    m_model->FromHost(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            }
            lock.lock();
            return;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            CloseClient(false, Job::End::ByHost);
            return;
        }
    }
    // poll reports these two even when no events were asked for, so a reset is noticed while the
    // reader is stalled.
    if ((revents & (POLLERR | POLLHUP)) != 0)
        CloseClient(false, Job::End::ByHost);
}

// The kernel has already completed the connection when this runs, so during the delay the host
// believes itself connected while the printer does not read.
void CSimPrinter::Accept(Clock::time_point now)
{
    if (m_clientFd >= 0 || m_listenFd < 0 || m_listenMode != DataPort::Accept) {
        m_pendingSince.reset();
        return;
    }
    if (now - *m_pendingSince < std::chrono::milliseconds(m_acceptDelay))
        return;
    m_pendingSince.reset();
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    const int fd = accept4(m_listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    m_clientFd = fd;
    // Kept without the port, because HolderLocked returns this text and its users convert it with
    // inet_pton.
    m_peer = AddressText(peer, false);
    m_jobs.push_back({m_peer, "", Job::End::Open});
    m_lastActivity = now;
}

// Takes bytes from the modelled buffer at m_printRate per second and carries fractions over. At 50
// bytes per second a 10 ms pass earns 0.5, so one byte leaves in every second pass. The credit is
// capped at one second's worth after a long pass. A rate of 0 empties the buffer at once.
void CSimPrinter::Print(Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - m_lastPrint).count();
    m_lastPrint = now;
    bool stopped = m_paused || !On(now);
    for (Condition c : m_conditions)
        stopped = stopped || Stops(c);
    if (stopped || m_buffer == 0) {
        // Time spent stopped or idle earns nothing, so printing does not leap ahead when it
        // resumes.
        m_printCredit = 0;
        return;
    }
    if (m_printRate == 0) {
        m_buffer = 0;
        return;
    }
    m_printCredit = std::min(m_printCredit + seconds * m_printRate, static_cast<double>(m_printRate));
    const uint64_t take = std::min<uint64_t>(m_buffer, static_cast<uint64_t>(m_printCredit));
    m_buffer -= take;
    m_printCredit -= static_cast<double>(take);
}

void CSimPrinter::ServeUdp(int fd, uint16_t port, Clock::time_point now)
{
    // The limit keeps a flood of requests from starving the data connection; what is left is
    // served in the next pass.
    for (int i = 0; i < 64; ++i) {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        const ssize_t n = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0)
            return;
        const ber::Bytes in(buf, static_cast<size_t>(n));
        Datagram d{port, AddressText(from, true), in, false};
        std::optional<ber::Bytes> reply;
        uint32_t delay = 0;
        if (fd == m_snmpFd) {
            reply = AnswerSnmp(in, d.from, now);
            delay = m_snmpDelay;
        } else {
            reply = AnswerZolp(in, now);
            delay = m_zolpDelay;
        }
        d.answered = reply.has_value();
        m_datagrams.push_back(d);
        if (!reply)
            continue;
        Pending p{fd, std::string(reinterpret_cast<const char*>(&from), sizeof(from)), *reply,
                  now + std::chrono::milliseconds(delay)};
        m_pending.push_back(p);
        // Sends a reply without delay before the next datagram is handled, and in particular
        // before Reconcile takes the printer down for a reset just acknowledged.
        SendPending(now);
    }
}

void CSimPrinter::SendPending(Clock::time_point now)
{
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->due > now) {
            ++it;
            continue;
        }
        sendto(it->fd, it->bytes.data(), it->bytes.size(), MSG_DONTWAIT,
               reinterpret_cast<const sockaddr*>(it->to.data()), static_cast<socklen_t>(it->to.size()));
        it = m_pending.erase(it);
    }
}

// Every request that decodes is recorded, answered or not. An answer needs the printer on, version
// 0 (SNMPv1), the right community and one of three request types; otherwise the host gets silence,
// not an error.
std::optional<ber::Bytes> CSimPrinter::AnswerSnmp(const ber::Bytes& in, const std::string& from,
                                                  Clock::time_point now)
{
    const auto msg = snmp::Decode(in);
    if (!msg)
        return std::nullopt;
    SnmpRequest r{from, msg->version, msg->community, msg->pdu, ber::IntegerValue(msg->requestId).value_or(0), {}, in,
                  false};
    for (size_t i = 0; i < msg->varbinds.size(); ++i)
        r.oids.push_back(msg->Oid(i));
    const bool answer = On(now) && !m_snmpSilent && msg->version == 0 && msg->community == m_community &&
                        (msg->pdu == ber::kGetRequest || msg->pdu == ber::kGetNextRequest ||
                         msg->pdu == ber::kSetRequest);
    r.answered = answer;
    m_snmp.push_back(r);
    if (!answer)
        return std::nullopt;
    if (m_snmpReplyMaker) {
        ber::Bytes raw = m_snmpReplyMaker(in);
        if (raw.empty())
            return std::nullopt;
        return raw;
    }

    snmp::Message out = *msg;
    out.pdu = ber::kGetResponse;
    out.errorStatus = snmp::kNoError;
    out.errorIndex = 0;
    if (m_errorCount != 0) {
        // A positive count is used up by one for each request, so 2 spoils the next two. A
        // negative count never changes and lasts until ForceSnmpError is called again.
        if (m_errorCount > 0)
            --m_errorCount;
        out.errorStatus = m_errorStatus;
        out.errorIndex = m_errorIndex;
        return snmp::Encode(out);
    }
    // An SNMPv1 error returns the variables as they were asked, so values already filled in are
    // discarded. The index counts from 1: a failure at i = 2 reports 3.
    const auto refuse = [&](size_t i) {
        out.varbinds = msg->varbinds;
        out.errorStatus = snmp::kNoSuchName;
        out.errorIndex = static_cast<int64_t>(i + 1);
        return snmp::Encode(out);
    };
    if (msg->pdu == ber::kSetRequest)
        return refuse(0);  // every object is read-only
    const auto mib = Mib(now);
    for (size_t i = 0; i < out.varbinds.size(); ++i) {
        snmp::VarBind& vb = out.varbinds[i];
        // Get needs the exact identifier, GetNext the first one strictly after it. The given
        // identifier need not exist for GetNext; past the last entry both end in noSuchName.
        auto it = msg->pdu == ber::kGetRequest ? mib.find(vb.oid) : mib.upper_bound(vb.oid);
        if (it == mib.end())
            return refuse(i);
        if (msg->pdu == ber::kGetNextRequest) {
            vb.oid = it->first;
            // The encoded form is kept beside the arcs and has to change with them.
            vb.oidItem = *ber::Oid(ber::Dotted(it->first));
        }
        vb.value = {it->second.type, it->second.content, ber::Tlv(it->second.type, it->second.content)};
    }
    return snmp::Encode(out);
}

// Needs m_mutex. With no condition set the bytes are 10 00 00 00. An open cover gives 38 00 00 00,
// since it also counts as offline (0x10 | 0x20 | 0x08). Paper near its end changes only the third
// byte, to 03.
ber::Bytes CSimPrinter::AsbLocked() const
{
    const auto has = [&](Condition c) { return m_conditions.count(c) != 0; };
    uint8_t b0 = 0x10, b1 = 0, b2 = 0;
    if (has(Condition::CoverOpen))
        b0 |= 0x20;
    if (has(Condition::Error))
        b1 |= 0x20;
    if (has(Condition::PaperNearEnd))
        b2 |= 0x03;
    if (has(Condition::PaperOut))
        b2 |= 0x0C;
    if (OfflineLocked())
        b0 |= 0x08;
    return ber::Bytes{static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2), '\0'};
}

bool CSimPrinter::OfflineLocked() const
{
    for (Condition c : m_conditions)
        if (Stops(c))
            return true;
    return false;
}

// One byte up to 255 and two above, high byte first: 300 gives 01 2C. Anything beyond 65535 is
// reported as 65535.
ber::Bytes CSimPrinter::BufferUseBytes() const
{
    const uint64_t used = std::min<uint64_t>(m_buffer, 0xFFFF);
    return used <= 0xFF ? Be(used, 1) : Be(used, 2);
}

// Builds the whole table anew for each request, so every answer shows the state at that moment.
// Needs m_mutex.
std::map<std::vector<uint32_t>, CSimPrinter::Value> CSimPrinter::Mib(Clock::time_point now) const
{
    std::map<std::vector<uint32_t>, Value> mib;
    const auto put = [&](const std::string& o, uint8_t type, const ber::Bytes& content) {
        mib[Arcs(o)] = {type, content};
    };
    // Time ticks are hundredths of a second: 1500 ms after the start gives 150.
    const int64_t ticks = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_started).count() / 10;
    put(oid::kSysDescr, ber::kOctetString, m_sysDescr);
    // The table holds bare contents, so the tag and the one-byte length in front are cut off, here
    // and for the up-time.
    put(oid::kSysObjectId, ber::kOid, ber::Oid("1.3.6.1.4.1.9321.3.1")->substr(2));
    put(oid::kSysUpTime, ber::kTimeTicks, ber::Integer(ticks).substr(2));
    put(oid::kSysContact, ber::kOctetString, "");
    put(oid::kSysName, ber::kOctetString, "printer-" + m_address);
    put(oid::kSysLocation, ber::kOctetString, "");
    put(oid::kInterface, ber::kOctetString, ber::Bytes(1, static_cast<char>(m_interfaceCode)));
    put(oid::kSignal, ber::kOctetString, ber::Bytes(1, OfflineLocked() ? '\x10' : '\0'));
    put(oid::kAsb, ber::kOctetString, AsbLocked());
    put(oid::kAsbInk, ber::kOctetString, m_ink);
    put(oid::kAsbExtended, ber::kOctetString, m_extended);
    put(oid::kBufferUse, ber::kOctetString, BufferUseBytes());
    put(oid::kFlowControl, ber::kOctetString, ber::Bytes(1, static_cast<char>(m_flowOff)));
    in_addr holder{};
    inet_pton(AF_INET, HolderLocked().c_str(), &holder);
    put(oid::kHolder, ber::kIpAddress, ber::Bytes(reinterpret_cast<const char*>(&holder), 4));
    put(oid::kBattery, ber::kOctetString, m_battery);
    // Pinned values replace the live ones, and refused identifiers are removed last, so refusing
    // wins over pinning.
    for (const auto& p : m_pinned)
        mib[p.first] = p.second;
    for (const auto& r : m_refused)
        mib.erase(r);
    return mib;
}

// Accepts only a packet whose length field matches its size exactly; anything malformed, unknown
// or sent while the printer is off gets no answer. The reply repeats the kind and function of the
// request.
std::optional<ber::Bytes> CSimPrinter::AnswerZolp(const ber::Bytes& in, Clock::time_point now)
{
    if (!On(now) || m_zolpSilent || in.size() < 14 || in[6] != '\x03')
        return std::nullopt;
    const std::string magic = in.substr(0, 6);
    const bool command = magic == "NORVAC";
    if (!command && magic != "NORVAQ")
        return std::nullopt;
    const size_t length = (static_cast<uint8_t>(in[12]) << 8) | static_cast<uint8_t>(in[13]);
    if (in.size() != 14 + length)
        return std::nullopt;
    const uint8_t function = static_cast<uint8_t>(in[9]);
    const ber::Bytes params = in.substr(14);
    const auto pinned = m_zolpPinned.find(function);
    // A pinned reply is sent as it stands, without a header added, for commands and queries alike.
    // An empty one means silence, and the request then has no effect either.
    if (pinned != m_zolpPinned.end()) {
        if (pinned->second.empty())
            return std::nullopt;
        return pinned->second;
    }
    const auto reply = [&](const ber::Bytes& payload) { return zolp::Packet(command, function, payload); };
    if (!command && params.empty()) {
        switch (function) {
        case zolp::kPrinterInfo: {
            ber::Bytes info(133, '\0');
            info[1] = static_cast<char>(m_interfaceCode);
            return reply(info);
        }
        case zolp::kBuffer:
            return reply(Be(std::min<uint64_t>(m_buffer, 0xFFFFFFFF), 4) + Be(m_bufferSize, 4));
        case zolp::kFlowControl:
            return reply(ber::Bytes(1, static_cast<char>(m_flowOff)));
        case zolp::kHolder: {
            in_addr holder{};
            inet_pton(AF_INET, HolderLocked().c_str(), &holder);
            return reply(ber::Bytes(reinterpret_cast<const char*>(&holder), 4));
        }
        default:
            return std::nullopt;
        }
    }
    if (!command)
        return std::nullopt;
    if (function == zolp::kReset && params == ber::Bytes(1, '\0')) {
        // Only an answer of 0 takes the printer down. The sockets are left alone here; Reconcile
        // closes them later in the same pass.
        if (m_resetAnswer == 0)
            m_resetUntil = now + std::chrono::milliseconds(m_resetDownMs);
        return reply(ber::Bytes(1, static_cast<char>(m_resetAnswer)));
    }
    if (function == zolp::kFlowControl && params.size() == 1 && (params[0] == '\0' || params[0] == '\x01')) {
        // Switching flow control off needs m_forceSupported, switching it on does not. The reply
        // carries the state that now holds, so a host whose request was ignored gets 0 back.
        if (params[0] == '\0' || m_forceSupported)
            m_flowOff = static_cast<uint8_t>(params[0]);
        return reply(ber::Bytes(1, static_cast<char>(m_flowOff)));
    }
    if (function == zolp::kClearTimer && params.empty()) {
        // Restarts the idle timeout of the data connection, just as received data does.
        m_lastActivity = now;
        return reply("");
    }
    return std::nullopt;
}

std::string CSimPrinter::HolderLocked() const
{
    if (m_holderOverride)
        return *m_holderOverride;
    return m_clientFd >= 0 ? m_peer : "0.0.0.0";
}

template <class T>
T CSimPrinter::Get(const T& member) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return member;
}

// The condition runs with m_mutex held, so it must read members directly; a getter would lock the
// same mutex again. It is tested on each signal, and the result is false when the time runs out
// first.
template <class F>
bool CSimPrinter::WaitFor(F cond, int ms) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::milliseconds(ms), cond);
}

// --- switches

void CSimPrinter::SetPower(bool on)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    PowerLocked(on);
    Sync(lock);
}

void CSimPrinter::PowerLocked(bool on)
{
    m_power = on;
    // Without a running thread nobody calls Reconcile, so the ping stub is told here. While the
    // thread runs it notices the change itself and resets connections as well.
    if (!m_running) {
        m_reportedOn = on;
        if (m_ping != nullptr)
            m_ping->Answer(m_address, on);
    }
}

// Takes over the model's lines as power and conditions. A busy model counts as offline too.
// Conditions without a line, such as an open cover, are left as the test set them.
void CSimPrinter::ShowLines(const sim::DeviceLines& lines)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        PowerLocked(lines.power);
        for (auto [condition, on] : {std::pair{Condition::Offline, lines.offline || lines.busy},
                                     std::pair{Condition::PaperOut, lines.paperOut}}) {
            if (on)
                m_conditions.insert(condition);
            else
                m_conditions.erase(condition);
        }
        m_changed.notify_all();
    }
    // No wait for the printer's thread: this may run on it.
    Wake();
}

bool CSimPrinter::Powered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Worked out from the clock at this moment, so it can differ briefly from what the thread has
    // already applied to the sockets.
    return On(Clock::now());
}

void CSimPrinter::Set(Condition condition, bool on)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (on)
        m_conditions.insert(condition);
    else
        m_conditions.erase(condition);
}

// These setters neither wake the thread nor wait for it; the new value counts from the thread's
// next look at the member. Since the thread decides on reads under the same lock, it reads nothing
// more once StallReader(true) has returned.
#define SIMNET_SETTER(Name, Type, member)            \
    void CSimPrinter::Name(Type value)               \
    {                                                \
        std::lock_guard<std::mutex> lock(m_mutex);   \
        member = value;                              \
    }
SIMNET_SETTER(SetSysDescr, const std::string&, m_sysDescr)
SIMNET_SETTER(SetInterfaceCode, uint8_t, m_interfaceCode)
SIMNET_SETTER(SetInkStatus, const ber::Bytes&, m_ink)
SIMNET_SETTER(SetExtendedStatus, const ber::Bytes&, m_extended)
SIMNET_SETTER(SetBattery, const ber::Bytes&, m_battery)
SIMNET_SETTER(SetForceSendSupported, bool, m_forceSupported)
SIMNET_SETTER(SetSnmpSilent, bool, m_snmpSilent)
SIMNET_SETTER(SetCommunity, const std::string&, m_community)
SIMNET_SETTER(SetSnmpDelay, uint32_t, m_snmpDelay)
SIMNET_SETTER(SetZolpSilent, bool, m_zolpSilent)
SIMNET_SETTER(SetZolpDelay, uint32_t, m_zolpDelay)
SIMNET_SETTER(SetResetAnswer, uint8_t, m_resetAnswer)
SIMNET_SETTER(SetResetDownTime, uint32_t, m_resetDownMs)
SIMNET_SETTER(SetIdleTimeout, uint32_t, m_idleTimeout)
SIMNET_SETTER(SetAcceptDelay, uint32_t, m_acceptDelay)
SIMNET_SETTER(SetBufferSize, uint32_t, m_bufferSize)
SIMNET_SETTER(SetPrintRate, uint32_t, m_printRate)
SIMNET_SETTER(PausePrinting, bool, m_paused)
SIMNET_SETTER(StallReader, bool, m_stalled)
SIMNET_SETTER(ReadBeyondBuffer, bool, m_readBeyond)
#undef SIMNET_SETTER

void CSimPrinter::SetFlowControlOff(bool off)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_flowOff = off ? 1 : 0;
}

ber::Bytes CSimPrinter::Asb() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return AsbLocked();
}

void CSimPrinter::Refuse(const std::string& o, bool refuse)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (refuse)
        m_refused.insert(Arcs(o));
    else
        m_refused.erase(Arcs(o));
}

// Replaces any earlier forced error. A count of 0 returns to normal answers, a negative one lasts
// until the next call.
void CSimPrinter::ForceSnmpError(int64_t status, int64_t index, int count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errorStatus = status;
    m_errorIndex = index;
    m_errorCount = count;
}

void CSimPrinter::Pin(const std::string& o, uint8_t type, const ber::Bytes& content)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pinned[Arcs(o)] = {type, content};
}

void CSimPrinter::Unpin(const std::string& o)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pinned.erase(Arcs(o));
}

void CSimPrinter::PinZolpReply(uint8_t function, const ber::Bytes& reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_zolpPinned[function] = reply;
}

// The maker runs on the printer's thread with m_mutex held, so it must not call methods of this
// printer that lock. It is given the raw request, and an empty result means no answer.
void CSimPrinter::PinSnmpReply(SnmpReplyMaker maker)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_snmpReplyMaker = std::move(maker);
}

void CSimPrinter::UnpinZolpReply(uint8_t function)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_zolpPinned.erase(function);
}

// When this returns, the listener normally matches the mode. A host already connected keeps its
// connection.
void CSimPrinter::SetDataPort(DataPort mode)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_dataMode = mode;
    Sync(lock);
}

// The close is only requested here, because the client descriptor belongs to the printer's thread;
// Sync waits until it has been carried out.
void CSimPrinter::CloseData(bool reset)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closeRequest = true;
    m_closeReset = reset;
    Sync(lock);
}

// ClientIo shortens its last read so that the job ends with exactly this many bytes: after 60 of
// 100 it asks for 40 at most. A connection that has already reached the number is closed at once.
// The limit goes with the connection it closed and does not affect the next one.
void CSimPrinter::CloseDataAfter(size_t bytes, bool reset)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_closeAfter = bytes;
    m_closeReset = reset;
    if (m_clientFd >= 0 && !m_jobs.empty() && m_jobs.back().data.size() >= bytes)
        m_closeRequest = true;
    Sync(lock);
}

void CSimPrinter::SetHolder(const std::string& address)
{
    in_addr a{};
    if (inet_pton(AF_INET, address.c_str(), &a) != 1)
        throw std::invalid_argument("not an IPv4 address: " + address);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holderOverride = address;
}

void CSimPrinter::ClearHolder()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_holderOverride.reset();
}

// Bytes queued while no host is connected wait for the next one, unless the printer goes off
// first.
void CSimPrinter::SendToHost(const ber::Bytes& bytes)
{
    {
        std::lock_guard<std::mutex> out(m_outMutex);
        m_toHost += bytes;
    }
    Wake();
}

// The old model is detached before the new one is attached. The pointer is kept until Stop or the
// next call, so the model has to live that long. The link gets its pointer first because
// LinesChanged reads it to show the new model's present lines.
void CSimPrinter::SetDeviceModel(sim::DeviceModel* model)
{
    std::lock_guard<std::mutex> lock(m_modelMutex);
    if (m_model != nullptr)
        m_model->Attach(nullptr);
    m_model = model;
    m_link.model = model;
    if (m_model != nullptr) {
        m_model->Attach(&m_link);
        m_link.LinesChanged();
    }
}

void CSimPrinter::AttachPing(CPingStub* stub)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ping = stub;
    // While running, the state last applied is reported, because a reset can hold the printer down
    // although the power is on. Later changes come from Reconcile.
    if (m_ping != nullptr)
        m_ping->Answer(m_address, m_running ? m_reportedOn : m_power);
}

// --- observations

std::vector<Datagram> CSimPrinter::Datagrams(uint16_t port) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<Datagram> out;
    for (const Datagram& d : m_datagrams)
        if (port == 0 || d.port == port)
            out.push_back(d);
    return out;
}

std::vector<SnmpRequest> CSimPrinter::SnmpRequests() const
{
    return Get(m_snmp);
}

ber::Bytes CSimPrinter::Received() const
{
    return Get(m_received);
}

std::vector<Job> CSimPrinter::Jobs() const
{
    return Get(m_jobs);
}

std::string CSimPrinter::Holder() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return HolderLocked();
}

bool CSimPrinter::Connected() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_clientFd >= 0;
}

uint32_t CSimPrinter::BufferUsed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<uint32_t>(std::min<uint64_t>(m_buffer, 0xFFFFFFFF));
}

uint32_t CSimPrinter::MaxBufferUsed() const
{
    return Get(m_maxUsed);
}

uint32_t CSimPrinter::MaxOverrun() const
{
    return Get(m_maxOverrun);
}

// Only the two request logs are emptied. Received bytes, jobs and the highest buffer use keep
// counting, so later waits on those must allow for what came before.
void CSimPrinter::ClearLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_datagrams.clear();
    m_snmp.clear();
}

// Counts the bytes of all connections so far. They are counted before the attached model gets
// them, so the model may still be working on the last block when this returns.
bool CSimPrinter::WaitReceived(size_t bytes, int ms) const
{
    return WaitFor([&] { return m_received.size() >= bytes; }, ms);
}

bool CSimPrinter::WaitDatagrams(uint16_t port, size_t count, int ms) const
{
    return WaitFor(
        [&] {
            return static_cast<size_t>(std::count_if(m_datagrams.begin(), m_datagrams.end(), [&](const Datagram& d) {
                       return port == 0 || d.port == port;
                   })) >= count;
        },
        ms);
}

bool CSimPrinter::WaitConnected(bool connected, int ms) const
{
    return WaitFor([&] { return (m_clientFd >= 0) == connected; }, ms);
}

// A job is added when a connection is accepted, so this counts connections begun, not finished.
bool CSimPrinter::WaitJobs(size_t count, int ms) const
{
    return WaitFor([&] { return m_jobs.size() >= count; }, ms);
}

} // namespace sim::net
