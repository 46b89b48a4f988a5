/*
 * Plays the log service's end of the local socket, so that tests can see what a client sends and
 * choose how the service behaves. One thread runs the socket: it accepts connections, gathers
 * their bytes, answers settings requests and, when a connection ends or falls idle, turns its
 * bytes into one message. The test's own thread sets mode and replies and waits for messages;
 * these and the listening descriptor are guarded by m_mutex, and m_changed announces each new
 * message. The root directory goes into the environment before the socket path is worked out, so
 * both sides use the same path.
 */
#include "LogSink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <regex>

#include "LocalSocket.h"
#include "Paths.h"

namespace {

constexpr int kPollMs = 20;
// A connection that sends nothing for this long is closed.
constexpr long kConnectionMs = 5000;

long NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

timespec DeadlineAfter(unsigned ms)
{
    // The result is an absolute time on the monotonic clock, the one the constructor sets for
    // m_changed. With 1500 ms added at 0.7 s past a second, the nanoseconds reach 1.2 billion, so
    // one second is carried and 0.2 s remains.
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// Writes all bytes to a non-blocking socket, waiting at most 2 s for room.
void WriteAll(int fd, const std::string& bytes)
{
    size_t done = 0;
    const long end = NowMs() + 2000;
    while (done < bytes.size() && NowMs() < end) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE
        // would by default end the test program.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kPollMs);
        } else {
            return;
        }
    }
}

} // namespace

struct CLogSink::Connection {
    int fd = -1;
    long activeMs = 0;  // last time bytes arrived
    std::string bytes;
    bool replied = false;
};

CLogSink::CLogSink(const std::string& root, int backlog) : m_root(root)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_changed, &attr);
    pthread_condattr_destroy(&attr);

    if (m_root.empty()) {
        m_ownRoot = std::make_unique<testsupport::CTempDir>("veltra-sink-");
        m_root = m_ownRoot->Path();
    }
    setenv("VELTRA_ROOT", m_root.c_str(), 1);
    std::error_code ignored;
    std::filesystem::create_directories(VeltraPaths::DataDirectory(), ignored);

    // Both ends are non-blocking, so that draining the pipe in Run ends when it is empty. If the
    // pipe cannot be made, both ends are -1, which poll ignores, and the thread just wakes at its
    // time-outs.
    if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        m_wake[0] = m_wake[1] = -1;
    Start(backlog);
    m_running = pthread_create(&m_thread, nullptr, ThreadMain, this) == 0;
}

CLogSink::~CLogSink()
{
    pthread_mutex_lock(&m_mutex);
    m_quit = true;
    pthread_mutex_unlock(&m_mutex);
    if (m_wake[1] >= 0 && write(m_wake[1], "q", 1) < 0) {
        // the thread sees m_quit at its next poll time-out
    }
    if (m_running)
        pthread_join(m_thread, nullptr);
    Stop();
    for (int fd : m_wake)
        if (fd >= 0)
            close(fd);
    pthread_cond_destroy(&m_changed);
}

bool CLogSink::Start(int backlog)
{
    Stop();
    const std::string path = VeltraPaths::LogSocket();
    sockaddr_un address;
    if (!LocalSocketAddress(path, &address))
        return false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file left behind would make bind fail, even if nothing listens on it any more.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(fd, backlog) != 0) {
        close(fd);
        return false;
    }
    pthread_mutex_lock(&m_mutex);
    m_listen = fd;
    pthread_mutex_unlock(&m_mutex);
    return true;
}

void CLogSink::Stop()
{
    pthread_mutex_lock(&m_mutex);
    // The descriptor is taken out under the lock, so a second Stop finds -1 and closes nothing.
    // Connections already accepted go on being served.
    const int fd = m_listen;
    m_listen = -1;
    pthread_mutex_unlock(&m_mutex);
    if (fd >= 0) {
        // The thread accepts only under m_mutex, so it never accepts on a
        // closed (or reused) descriptor; a poll on it just wakes early.
        unlink(VeltraPaths::LogSocket().c_str());
        close(fd);
    }
}

void CLogSink::SetMode(Mode mode)
{
    pthread_mutex_lock(&m_mutex);
    m_mode = mode;
    pthread_mutex_unlock(&m_mutex);
}

void CLogSink::SetReply(uint32_t type, const std::string& bytes)
{
    pthread_mutex_lock(&m_mutex);
    m_replies[type] = bytes;
    pthread_mutex_unlock(&m_mutex);
}

std::vector<CLogSink::Message> CLogSink::Messages()
{
    pthread_mutex_lock(&m_mutex);
    std::vector<Message> copy = m_messages;
    pthread_mutex_unlock(&m_mutex);
    return copy;
}

std::vector<CLogSink::Message> CLogSink::Records()
{
    std::vector<Message> records;
    // Messages shorter than a header are left out, since their header was not filled from received
    // bytes.
    for (Message& m : Messages())
        if (m.bytes.size() >= sizeof(_NRVLOG_HEADER) && m.header.messageType == NRVLOG_RECORD)
            records.push_back(std::move(m));
    return records;
}

void CLogSink::Clear()
{
    pthread_mutex_lock(&m_mutex);
    m_messages.clear();
    pthread_mutex_unlock(&m_mutex);
}

bool CLogSink::WaitFor(const std::function<bool(const Message&)>& match, unsigned ms, Message* found)
{
    const timespec deadline = DeadlineAfter(ms);
    pthread_mutex_lock(&m_mutex);
    // The index keeps its place across wake-ups, so match sees each message once, which
    // WaitForCount needs for its counter. match runs with m_mutex held and must not call a method
    // that locks it.
    size_t seen = 0;
    bool matched = false;
    for (;;) {
        for (; seen < m_messages.size() && !matched; ++seen) {
            if (match(m_messages[seen])) {
                matched = true;
                if (found != nullptr)
                    *found = m_messages[seen];
            }
        }
        if (matched || pthread_cond_timedwait(&m_changed, &m_mutex, &deadline) == ETIMEDOUT)
            break;
    }
    pthread_mutex_unlock(&m_mutex);
    return matched;
}

bool CLogSink::WaitForText(const std::string& regex, unsigned ms, Message* found)
{
    const std::regex pattern(regex);
    return WaitFor(
        [&](const Message& m) {
            return m.header.messageType == NRVLOG_RECORD && std::regex_search(m.text, pattern);
        },
        ms, found);
}

bool CLogSink::WaitForCount(size_t records, unsigned ms)
{
    size_t count = 0;
    return WaitFor(
        [&](const Message& m) {
            if (m.header.messageType == NRVLOG_RECORD)
                ++count;
            return count >= records;
        },
        ms);
}

void* CLogSink::ThreadMain(void* self)
{
    static_cast<CLogSink*>(self)->Run();
    return nullptr;
}

// Reads what is there; answers a request once its header (and the document
// of a save request) arrived. False when the connection is done.
bool CLogSink::Serve(Connection& c)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
        if (n > 0) {
            c.bytes.append(buffer, static_cast<size_t>(n));
            c.activeMs = NowMs();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        return false;  // end of stream or error
    }
    if (!c.replied && c.bytes.size() >= sizeof(_NRVLOG_HEADER)) {
        _NRVLOG_HEADER h;
        std::memcpy(&h, c.bytes.data(), sizeof(h));
        const bool request = h.messageType >= NRVLOG_READ_SETTINGS_DOCUMENT &&
                             h.messageType <= NRVLOG_SAVE_SETTINGS;
        // A save request is answered only when its document is complete: a header of 40 bytes with
        // textLength 100 needs 140 bytes. The other requests need just the header.
        const size_t needed = sizeof(h) + (h.messageType == NRVLOG_SAVE_SETTINGS ? h.textLength : 0);
        if (request && c.bytes.size() >= needed) {
            std::string reply;
            pthread_mutex_lock(&m_mutex);
            auto it = m_replies.find(h.messageType);
            // A reply set by the test wins. The fallback for a save is four zero bytes, result 0;
            // for a read it is an empty document whose length of 20 takes in the closing zero
            // after its 19 characters.
            if (it != m_replies.end())
                reply = it->second;
            else if (h.messageType == NRVLOG_SAVE_SETTINGS)
                reply.assign(4, '\0');
            else
                reply.assign("<xmlroot></xmlroot>", 20);
            pthread_mutex_unlock(&m_mutex);
            WriteAll(c.fd, reply);
            c.replied = true;
            // The client sees the end of the reply, while its remaining bytes can still be read
            // here.
            shutdown(c.fd, SHUT_WR);
        }
    }
    return NowMs() - c.activeMs < kConnectionMs;
}

void CLogSink::Finish(Connection& c)
{
    Message m;
    m.bytes = std::move(c.bytes);
    if (m.bytes.size() >= sizeof(_NRVLOG_HEADER)) {
        std::memcpy(&m.header, m.bytes.data(), sizeof(m.header));
        // With 40 header bytes, textLength 5 and dataLength 10, text starts at 40, data at 45 and
        // the message ends at 55. substr cuts off at the end of short input but throws if it
        // starts beyond it, hence the check before the data is taken; complete is false when bytes
        // are missing.
        const size_t text = sizeof(m.header);
        const size_t data = text + m.header.textLength;
        const size_t end = data + m.header.dataLength;
        m.text = m.bytes.substr(text, m.header.textLength);
        if (data < m.bytes.size())
            m.data = m.bytes.substr(data, m.header.dataLength);
        m.complete = m.bytes.size() >= end;
    }
    close(c.fd);
    pthread_mutex_lock(&m_mutex);
    m_messages.push_back(std::move(m));
    pthread_cond_broadcast(&m_changed);
    pthread_mutex_unlock(&m_mutex);
}

void CLogSink::Run()
{
    std::list<Connection> connections;
    for (;;) {
        pthread_mutex_lock(&m_mutex);
        const bool quit = m_quit;
        const Mode mode = m_mode;
        pthread_mutex_unlock(&m_mutex);
        if (quit)
            break;

        std::vector<pollfd>& fds = m_fds;
        fds.clear();
        fds.push_back({m_wake[0], POLLIN, 0});
        pthread_mutex_lock(&m_mutex);
        // A descriptor closed by Stop() during the poll only wakes it early.
        // A trickle takes its one connection a turn after the full wait.
        if (m_listen >= 0 && mode != Mode::NoAccept && mode != Mode::Trickle)
            fds.push_back({m_listen, POLLIN, 0});
        pthread_mutex_unlock(&m_mutex);
        // While reading is off, accepted connections stay open and their bytes pile up in the
        // kernel until the sender's writes find no room; the idle time is not checked either.
        const bool reading = mode != Mode::NoRead && mode != Mode::Trickle;
        if (reading)
            for (Connection& c : connections)
                fds.push_back({c.fd, POLLIN, 0});
        poll(fds.data(), fds.size(), kPollMs);
        char drain[16];
        while (m_wake[0] >= 0 && read(m_wake[0], drain, sizeof(drain)) > 0) {
        }

        if (reading) {
            for (auto it = connections.begin(); it != connections.end();) {
                if (Serve(*it)) {
                    ++it;
                } else {
                    Finish(*it);
                    it = connections.erase(it);
                }
            }
        }

        // Accept every pending connection; the listening socket is used only
        // under m_mutex, so Stop() cannot close it underneath.
        pthread_mutex_lock(&m_mutex);
        // With the socket left out of the poll, Trickle takes one connection about every 20 ms, or
        // some 50 a second. The mode is read again here, as it may have changed during the poll.
        const int acceptLimit = m_mode == Mode::Trickle ? 1 : 256;
        for (int accepted = 0; m_listen >= 0 && m_mode != Mode::NoAccept && accepted < acceptLimit; ++accepted) {
            const int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                break;
            if (m_mode == Mode::CloseAtAccept) {
                close(fd);
                continue;
            }
            Connection c;
            c.fd = fd;
            c.activeMs = NowMs();
            connections.push_back(std::move(c));
        }
        pthread_mutex_unlock(&m_mutex);
    }
    // Connections still open at the end are closed without becoming messages.
    for (Connection& c : connections)
        close(c.fd);
}
