#include "PHStreamConnection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <new>
#include <thread>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHString.h"
#include "Thread.h"

namespace {

constexpr uint32_t kNoTime = 0xFFFFFFFFu;
// A local peer that reads nothing for this long is dropped.
constexpr uint32_t kLocalSendTimeout = 5000;

uint32_t ReadWord(const unsigned char* bytes)
{
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return value;
}

void PutWord(unsigned char* bytes, uint32_t value)
{
    std::memcpy(bytes, &value, 4);
}

// The fixed part a method needs beyond the 16-byte header.
uint32_t MinimumLength(uint32_t method)
{
    switch (method) {
    case 3:
    case 4:
    case 6:
        return 20;
    default:
        return 16;
    }
}

// An Open argument counts as UCS-2 when its length is even and every byte at
// an odd offset is 0 (the empty argument included).
bool IsWideName(const unsigned char* bytes, size_t length)
{
    if (length % 2 != 0)
        return false;
    for (size_t i = 1; i < length; i += 2)
        if (bytes[i] != 0)
            return false;
    return true;
}

// Request threads. Each request runs on a thread of its own, as before; a
// thread that finished its request waits a while for the next one instead of
// ending, which spares the start of a new thread for most requests. A request
// never waits for a busy thread: when none is idle, a new one starts.
struct RequestThreads {
    struct Job {
        void (*function)(void*);
        void* argument;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    int idle = 0;

    static RequestThreads& Get()
    {
        static auto* threads = new RequestThreads;  // never destroyed
        return *threads;
    }

    static void Worker(void* first)
    {
        RequestThreads& self = Get();
        Job job = *static_cast<Job*>(first);
        delete static_cast<Job*>(first);
        for (;;) {
            job.function(job.argument);
            std::unique_lock<std::mutex> lock(self.mutex);
            ++self.idle;
            const bool more = self.wake.wait_for(lock, std::chrono::seconds(5), [&] { return !self.jobs.empty(); });
            --self.idle;
            if (!more)
                return;
            job = self.jobs.front();
            self.jobs.pop_front();
        }
    }

    bool Run(void (*function)(void*), void* argument)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (idle > static_cast<int>(jobs.size())) {
                jobs.push_back(Job{function, argument});
                wake.notify_one();
                return true;
            }
        }
        Job* first = new Job{function, argument};
        CThread thread(1);
        if (!thread.Start(&RequestThreads::Worker, first)) {
            delete first;
            return false;
        }
        return true;
    }
};

} // namespace

struct CPHStreamConnection::Call {
    CPHStreamConnection* connection;
    CData packet;
};

CPHStreamConnection::CPHStreamConnection(bool remote)
    : CPHConnection(remote), m_received(0), m_length(0), m_running(0)
{
}

CPHStreamConnection::~CPHStreamConnection()
{
    WaitMethodCompletion();
}

int CPHStreamConnection::Write(CData)
{
    return 1;
}

void CPHStreamConnection::WaitMethodCompletion()
{
    while (m_running.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int CPHStreamConnection::Read(const unsigned char* bytes, size_t count)
{
    while (count > 0) {
        if (m_received < 4) {
            if (m_buffer.size() < 1028)
                m_buffer.resize(1028);
            const size_t take = std::min<size_t>(4 - m_received, count);
            std::memcpy(m_buffer.data() + m_received, bytes, take);
            m_received += static_cast<uint32_t>(take);
            bytes += take;
            count -= take;
            if (m_received < 4)
                break;
            m_length = ReadWord(m_buffer.data());
            if (m_length == 0) {
                m_received = 0;  // keep-alive
                continue;
            }
            if (m_length < 16 || m_length > kMaxPacket) {
                LogMsg(0, "-- %08x::Read packet length %u refused", Id(), m_length);
                return 0;
            }
            if (m_buffer.size() < m_length) {
                try {
                    m_buffer.resize(m_length);
                } catch (const std::bad_alloc&) {
                    LogMsg(0, "Unable to reallocate read buffer");
                    return 0;
                }
            }
            continue;
        }
        const size_t take = std::min<size_t>(m_length - m_received, count);
        std::memcpy(m_buffer.data() + m_received, bytes, take);
        m_received += static_cast<uint32_t>(take);
        bytes += take;
        count -= take;
        if (m_received < m_length)
            break;
        m_received = 0;
        const uint32_t method = ReadWord(m_buffer.data() + 4);
        if (m_length < MinimumLength(method)) {
            LogMsg(0, "-- %08x::Read packet length %u too short for method %u", Id(), m_length, method);
            return 0;
        }
        try {
            if (!QueueFunctionCall(CData(m_buffer.data(), m_length)))
                return 0;
        } catch (const std::bad_alloc&) {
            LogMsg(0, "Unable to reallocate read buffer");
            return 0;
        }
    }
    return 1;
}

bool CPHStreamConnection::QueueFunctionCall(CData packet)
{
    m_running.fetch_add(1);
    Call* call = new Call{this, std::move(packet)};
    if (!RequestThreads::Get().Run(&CPHStreamConnection::PerformFunctionCall, call)) {
        delete call;
        m_running.fetch_sub(1);
        return false;
    }
    return true;
}

void CPHStreamConnection::PerformFunctionCall(void* argument)
{
    Call* call = static_cast<Call*>(argument);
    CPHStreamConnection* connection = call->connection;
    try {
        connection->PerformMethod(call->packet);
    } catch (const std::bad_alloc&) {
        LogMsg(0, "-- %08x::PerformFunctionCall allocation failed", connection->Id());
    }
    delete call;
    // The connection may be destroyed as soon as this count drops.
    connection->m_running.fetch_sub(1);
}

void CPHStreamConnection::Reply(const unsigned char* header, uint32_t result, const void* extra,
                                size_t extraLength)
{
    unsigned char head[20];
    std::memcpy(head, header, 16);
    PutWord(head, static_cast<uint32_t>(20 + extraLength));
    PutWord(head + 16, result);
    Write(CData(head, sizeof(head), extra, extraLength));
}

void CPHStreamConnection::PerformMethod(const CData& packet)
{
    const unsigned char* bytes = packet.GetBuffer();
    const size_t length = packet.GetLength();
    const uint32_t method = ReadWord(bytes + 4);
    switch (method) {
    case 1: {
        const bool wide = IsWideName(bytes + 16, length - 16);
        CData argument(bytes + 16, length - 16);
        const std::string name = CPHString::ExtractString(argument, wide ? 1 : 0);
        Reply(bytes, Open(name, wide), nullptr, 0);
        break;
    }
    case 2:
        Reply(bytes, Close(), nullptr, 0);
        break;
    case 3:
        Reply(bytes, RegisterCallback(ReadWord(bytes + 16)), nullptr, 0);
        break;
    case 4:
        Reply(bytes, UnregisterCallback(ReadWord(bytes + 16)), nullptr, 0);
        break;
    case 5: {
        uint32_t written = 0;
        const uint32_t result = CPHConnection::Write(CData(bytes + 16, length - 16), written);
        Reply(bytes, result, &written, sizeof(written));
        break;
    }
    case 6: {
        uint32_t code = ReadWord(bytes + 16);
        if ((code & PH_INTERNAL_BIT) != 0) {
            // Internal codes start only inside the daemon.
            Reply(bytes, PHR_INVALID_PARAMETER, nullptr, 0);
            break;
        }
        if (IsWide())
            code ^= PH_WIDE_BIT;
        CData output;
        const uint32_t result = Ioctl(code, CData(bytes + 20, length - 20), output);
        Reply(bytes, result, output.GetBuffer(), output.GetLength());
        break;
    }
    default:
        break;  // consumed without a reply
    }
}

void CPHStreamConnection::HandleCallback(uint32_t code, CData payload)
{
    unsigned char head[20] = {};
    PutWord(head, static_cast<uint32_t>(20 + payload.GetLength()));
    PutWord(head + 4, 7);
    PutWord(head + 16, code);
    Write(CData(head, sizeof(head), payload));
}

// ---- CTCPConnection -------------------------------------------------------------

CTCPConnection::CTCPConnection(int socket, uint32_t ping, uint32_t keepAlive, bool remote)
    : CPHStreamConnection(remote),
      m_socket(socket),
      m_lastSend(FUNCTIONS::GetTickCount()),
      m_lastReceive(FUNCTIONS::GetTickCount()),
      m_receive(),
      m_ping(ping),
      m_keepAlive(keepAlive),
      m_dead(false)
{
}

CTCPConnection::~CTCPConnection()
{
    // No traffic from here on; running requests end (their replies fail),
    // then the port is left, and only then is the descriptor closed, so no
    // event can reach a descriptor number that was given out again.
    Shutdown();
    WaitMethodCompletion();
    if (IsOpen())
        Close();
    std::lock_guard<std::recursive_timed_mutex> send(m_sendLock);
    if (m_socket >= 0)
        ::close(m_socket);
    m_socket = -1;
}

void CTCPConnection::Shutdown()
{
    if (!m_dead.exchange(true) && m_socket >= 0)
        ::shutdown(m_socket, SHUT_RDWR);
}

void CTCPConnection::Configure(uint32_t ping, uint32_t keepAlive)
{
    m_ping.store(ping);
    m_keepAlive.store(keepAlive);
}

void CTCPConnection::Touch()
{
    m_lastReceive.store(FUNCTIONS::GetTickCount());
}

uint32_t CTCPConnection::SendTimeout() const
{
    const uint32_t keepAlive = m_keepAlive.load();
    return keepAlive == kNoTime ? kLocalSendTimeout : keepAlive;
}

// Sends every byte within the send time-out. With skipWhenFull, a socket
// that takes nothing at once is left alone (true, nothing sent).
bool CTCPConnection::SendAll(const unsigned char* bytes, size_t length, bool skipWhenFull)
{
    const uint32_t start = FUNCTIONS::GetTickCount();
    const uint32_t limit = SendTimeout();
    size_t sent = 0;
    while (sent < length) {
        const size_t chunk = std::min<size_t>(length - sent, 0x7FFFFFFF);
        const ssize_t n = ::send(m_socket, bytes + sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (skipWhenFull && sent == 0)
                return true;
            const uint32_t elapsed = FUNCTIONS::TicksSince(start);
            if (elapsed >= limit) {
                LogMsg(0, "-- %08x::Write peer reads nothing for %u ms", Id(), elapsed);
                return false;
            }
            pollfd pfd{m_socket, POLLOUT, 0};
            ::poll(&pfd, 1, static_cast<int>(std::min<uint32_t>(limit - elapsed, 100)));
            continue;
        }
        return false;
    }
    return true;
}

int CTCPConnection::Write(CData packet)
{
    std::lock_guard<std::recursive_timed_mutex> send(m_sendLock);
    if (m_dead.load() || m_socket < 0)
        return 0;
    m_lastSend.store(FUNCTIONS::GetTickCount());
    if (!SendAll(packet.GetBuffer(), packet.GetLength(), false)) {
        Shutdown();
        return 0;
    }
    m_lastSend.store(FUNCTIONS::GetTickCount());
    return 1;
}

uint32_t CTCPConnection::HandleEvent(uint32_t kind)
{
    if (m_dead.load())
        return PHR_COMMUNICATION_ERROR;
    if (kind == 1) {
        const ssize_t n = ::recv(m_socket, m_receive, sizeof(m_receive), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return PHR_SUCCESS;
        if (n <= 0)
            return PHR_COMMUNICATION_ERROR;
        m_lastReceive.store(FUNCTIONS::GetTickCount());
        return Read(m_receive, static_cast<size_t>(n)) ? PHR_SUCCESS : PHR_COMMUNICATION_ERROR;
    }

    const uint32_t ping = m_ping.load();
    if (ping != kNoTime && FUNCTIONS::TicksSince(m_lastSend.load()) > ping) {
        // A sender already busy on the link counts as traffic; the
        // dispatcher never waits for it.
        std::unique_lock<std::recursive_timed_mutex> send(m_sendLock, std::try_to_lock);
        if (send.owns_lock()) {
            static const unsigned char keepAlive[4] = {0, 0, 0, 0};
            if (!SendAll(keepAlive, sizeof(keepAlive), true)) {
                Shutdown();
                return PHR_COMMUNICATION_ERROR;
            }
            m_lastSend.store(FUNCTIONS::GetTickCount());
        }
    }
    const uint32_t keepAlive = m_keepAlive.load();
    if (keepAlive != kNoTime && FUNCTIONS::TicksSince(m_lastReceive.load()) > keepAlive)
        return PHR_COMMUNICATION_ERROR;
    return PHR_SUCCESS;
}
