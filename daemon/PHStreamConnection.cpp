#include "PHStreamConnection.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHString.h"
#include "PHWire.h"
#include "RequestExecutor.h"
#include "ServiceLimits.h"

namespace {

// A local peer that reads nothing for this long is dropped.
constexpr uint32_t kLocalSendTimeout = 5000;
// Bytes read from one link in one dispatcher cycle.
constexpr size_t kReceiveBudget = 1u << 20;

using PHWire::GetU32;
using PHWire::PutU32;

// The fixed fields a method's packet starts with: the header, and the
// argument word of the methods that have one.
uint32_t MinimumLength(uint32_t method)
{
    switch (method) {
    case PHWire::METHOD_REGISTER:
    case PHWire::METHOD_UNREGISTER:
    case PHWire::METHOD_IOCTL:
        return PHWire::MIN_PACKET_LENGTH;
    default:
        return PHWire::HEADER_LENGTH;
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

} // namespace

struct CPHStreamConnection::Call {
    CPHStreamConnection* connection;
    unsigned char head[kMaxHead];
    CData body;
    size_t reserved;  // of the requests' bytes
};

std::atomic<uint64_t> CPHStreamConnection::s_requestBytes{0};

CPHStreamConnection::CPHStreamConnection(bool remote)
    : CPHConnection(remote),
      m_packetSince(0),
      m_inPacket(false),
      m_group(-1),
      m_reader(CPacketReader::Rules{&MinimumLength, false, &ReserveBytes, &ReleaseBytes}),
      m_state(0)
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
    while (RunningRequests() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

unsigned char* CPHStreamConnection::NextSpace(size_t* room)
{
    return m_reader.NextSpace(room);
}

bool CPHStreamConnection::ReserveBytes(size_t count)
{
    const uint64_t limit = ServiceLimits::Get(ServiceLimits::REQUEST_BYTES);
    uint64_t held = s_requestBytes.load();
    do {
        if (held + count > limit)
            return false;
    } while (!s_requestBytes.compare_exchange_weak(held, held + count));
    return true;
}

void CPHStreamConnection::ReleaseBytes(size_t count)
{
    s_requestBytes.fetch_sub(count);
}

int CPHStreamConnection::Received(size_t count, CRequestBatch& batch)
{
    if (count == 0)
        return 1;
    m_packetSince.store(FUNCTIONS::GetTickCount());
    const int taken = Taken(m_reader.Received(count), batch);
    m_inPacket.store(m_reader.InPacket());
    return taken;
}

int CPHStreamConnection::Read(const unsigned char* bytes, size_t count, size_t* used, CRequestBatch& batch)
{
    *used = 0;
    while (*used < count) {
        // Between packets, a link with its limit of requests running is
        // read no further.
        if (!m_reader.InPacket() && RunningRequests() >= kMaxRunning)
            return 1;
        size_t took;
        const CPacketReader::Status status = m_reader.Feed(bytes + *used, count - *used, &took);
        *used += took;
        if (took != 0)
            m_packetSince.store(FUNCTIONS::GetTickCount());
        const int taken = Taken(status, batch);
        m_inPacket.store(m_reader.InPacket());
        if (!taken)
            return 0;
    }
    return 1;
}

int CPHStreamConnection::Taken(CPacketReader::Status status, CRequestBatch& batch)
{
    switch (status) {
    case CPacketReader::kMore:
        return 1;
    case CPacketReader::kPacket:
        return QueueFunctionCall(batch) ? 1 : 0;
    case CPacketReader::kRefused:
        LogMsg(0, "-- %08x::Read packet length %u refused", Id(), m_reader.Length());
        return 0;
    default:
        LogMsg(0, "-- %08x::Read packet of %u bytes: no room within the requests' byte limit", Id(),
               m_reader.Length());
        return 0;
    }
}

bool CPHStreamConnection::PacketStalled() const
{
    return m_inPacket.load() &&
           FUNCTIONS::TicksSince(m_packetSince.load()) > ServiceLimits::Get(ServiceLimits::PACKET_MS);
}

bool CPHStreamConnection::QueueFunctionCall(CRequestBatch& batch)
{
    Call* call = nullptr;
    bool started = false;
    m_state.fetch_add(1);
    try {
        call = new Call{this, {}, CData(), 0};
        std::memcpy(call->head, m_reader.Head(), m_reader.HeadLength());
        call->body = m_reader.TakeBody(&call->reserved);
        batch.Add(&CPHStreamConnection::PerformFunctionCall, call);
        started = true;
    } catch (const std::bad_alloc&) {
        LogMsg(0, "Unable to reallocate read buffer");
    }
    if (!started) {
        if (call != nullptr)
            ReleaseBytes(call->reserved);
        delete call;
        m_state.fetch_sub(1);
    }
    return started;
}

void CPHStreamConnection::PerformFunctionCall(void* argument)
{
    Call* call = static_cast<Call*>(argument);
    while (call != nullptr) {
        CPHStreamConnection* connection = call->connection;
        try {
            connection->PerformMethod(call->head, call->body);
        } catch (const std::bad_alloc&) {
            LogMsg(0, "-- %08x::PerformFunctionCall allocation failed", connection->Id());
        }
        ReleaseBytes(call->reserved);
        delete call;
        // The link may be destroyed as soon as the count drops, unless this
        // took its turn.
        if (!connection->EndRequest())
            return;
        // A link at its limit of running requests is read again once one
        // ends: this thread reads it, and runs the first request it reads
        // unless requests of the group wait already (it joins them then).
        CRequestBatch batch(connection->m_group);
        connection->Serve(batch);
        CRequestBatch::Job next;
        call = nullptr;
        if (batch.TakeFirst(&next)) {
            if (next.function == &CPHStreamConnection::PerformFunctionCall)
                call = static_cast<Call*>(next.argument);
            else
                next.function(next.argument);
        }
    }
}

bool CPHStreamConnection::EndRequest()
{
    uint32_t state = m_state.load();
    for (;;) {
        uint32_t next = state - 1;
        const bool take = (state & kParked) != 0 && (next & kCountMask) < static_cast<uint32_t>(kMaxRunning);
        if (take)
            next &= ~kParked;
        if (m_state.compare_exchange_weak(state, next))
            return take;
    }
}

bool CPHStreamConnection::Park()
{
    uint32_t state = m_state.load();
    for (;;) {
        if ((state & kCountMask) < static_cast<uint32_t>(kMaxRunning))
            return false;
        if (m_state.compare_exchange_weak(state, state | kParked))
            return true;
    }
}

bool CPHStreamConnection::TakeParked()
{
    return (m_state.fetch_and(~kParked) & kParked) != 0;
}

void CPHStreamConnection::Reply(const unsigned char* header, uint32_t result, const void* extra,
                                size_t extraLength)
{
    unsigned char head[PHWire::MIN_PACKET_LENGTH];
    std::memcpy(head, header, PHWire::HEADER_LENGTH);
    PutU32(head, static_cast<uint32_t>(sizeof(head) + extraLength));
    PutU32(head + PHWire::HEADER_LENGTH, result);
    Write(CData(head, sizeof(head), extra, extraLength));
}

void CPHStreamConnection::PerformMethod(const unsigned char* head, const CData& body)
{
    const unsigned char* bytes = body.GetBuffer();
    const size_t length = body.GetLength();
    const uint32_t method = GetU32(head + 4);
    switch (method) {
    case PHWire::METHOD_OPEN: {
        const bool wide = IsWideName(bytes, length);
        CData argument = body;
        const std::string name = CPHString::ExtractString(argument, wide ? 1 : 0);
        Reply(head, Open(name, wide), nullptr, 0);
        break;
    }
    case PHWire::METHOD_CLOSE:
        Reply(head, Close(), nullptr, 0);
        break;
    case PHWire::METHOD_REGISTER:
        Reply(head, RegisterCallback(GetU32(head + 16)), nullptr, 0);
        break;
    case PHWire::METHOD_UNREGISTER:
        Reply(head, UnregisterCallback(GetU32(head + 16)), nullptr, 0);
        break;
    case PHWire::METHOD_WRITE: {
        uint32_t written = 0;
        const uint32_t result = CPHConnection::Write(body, written);
        Reply(head, result, &written, sizeof(written));
        break;
    }
    case PHWire::METHOD_IOCTL: {
        uint32_t code = GetU32(head + 16);
        if ((code & PH_INTERNAL_BIT) != 0) {
            // Internal codes start only inside the daemon.
            Reply(head, PHR_INVALID_PARAMETER, nullptr, 0);
            break;
        }
        if (IsWide())
            code ^= PH_WIDE_BIT;
        CData output;
        const uint32_t result = Ioctl(code, body, output);
        Reply(head, result, output.GetBuffer(), output.GetLength());
        break;
    }
    default:
        break;  // consumed without a reply
    }
}

void CPHStreamConnection::HandleCallback(uint32_t code, CData payload)
{
    unsigned char head[PHWire::MIN_PACKET_LENGTH] = {};
    PutU32(head, static_cast<uint32_t>(sizeof(head) + payload.GetLength()));
    PutU32(head + 4, PHWire::METHOD_EVENT);
    PutU32(head + PHWire::HEADER_LENGTH, code);
    Write(CData(head, sizeof(head), payload));
}

// ---- CTCPConnection -------------------------------------------------------------

CTCPConnection::CTCPConnection(int socket, uint32_t ping, uint32_t keepAlive, bool remote)
    : CPHStreamConnection(remote),
      m_socket(socket),
      m_outOffset(0),
      m_outBytes(0),
      m_outSince(0),
      m_lastSend(FUNCTIONS::GetTickCount()),
      m_lastReceive(FUNCTIONS::GetTickCount()),
      m_receive(),
      m_pendingOffset(0),
      m_pendingLength(0),
      m_ping(ping),
      m_keepAlive(keepAlive),
      m_dead(false),
      m_ended(false),
      m_token(0)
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
    m_packetSince.store(m_lastReceive.load());
}

uint32_t CTCPConnection::SendTimeout() const
{
    const uint32_t keepAlive = m_keepAlive.load();
    return keepAlive == kNoTime ? kLocalSendTimeout : keepAlive;
}

bool CTCPConnection::SendSome(const unsigned char* bytes, size_t length, size_t* sent)
{
    *sent = 0;
    while (*sent < length) {
        const size_t chunk = std::min<size_t>(length - *sent, 0x7FFFFFFF);
        const ssize_t n = ::send(m_socket, bytes + *sent, chunk, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += static_cast<size_t>(n);
            m_lastSend.store(FUNCTIONS::GetTickCount());
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

int CTCPConnection::Write(CData packet)
{
    std::lock_guard<std::recursive_timed_mutex> send(m_sendLock);
    if (m_dead.load() || m_socket < 0)
        return 0;
    const size_t length = packet.GetLength();
    if (m_out.empty()) {
        size_t sent;
        if (!SendSome(packet.GetBuffer(), length, &sent)) {
            Shutdown();
            return 0;
        }
        if (sent == length)
            return 1;
        m_out.push_back(std::move(packet));
        m_outOffset = sent;
        m_outSince.store(FUNCTIONS::GetTickCount());
        m_outBytes.store(length - sent);
        if (m_wake)
            m_wake->Signal();
        return 1;
    }
    // The limit holds what waits behind the packet the socket is taking:
    // however large a packet, the peer that takes it is never dropped for
    // its size, and a packet always fits behind it when nothing else waits.
    const size_t waiting = m_outBytes.load();
    const size_t behind = waiting - (m_out.front().GetLength() - m_outOffset);
    if (behind != 0 && behind + length > ServiceLimits::Get(ServiceLimits::LINK_OUTPUT_BYTES)) {
        LogMsg(0, "-- %08x::Write peer takes too little: %zu bytes waiting", Id(), waiting);
        Shutdown();
        return 0;
    }
    m_out.push_back(std::move(packet));
    m_outBytes.store(waiting + length);
    return 1;
}

bool CTCPConnection::Flush()
{
    std::lock_guard<std::recursive_timed_mutex> send(m_sendLock);
    if (m_dead.load() || m_socket < 0)
        return false;
    while (!m_out.empty()) {
        const CData& front = m_out.front();
        size_t sent;
        if (!SendSome(front.GetBuffer() + m_outOffset, front.GetLength() - m_outOffset, &sent)) {
            Shutdown();
            return false;
        }
        if (sent != 0) {
            m_outSince.store(FUNCTIONS::GetTickCount());
            m_outBytes.fetch_sub(sent);
        }
        m_outOffset += sent;
        if (m_outOffset < front.GetLength())
            return true;  // the socket is full
        m_out.pop_front();
        m_outOffset = 0;
    }
    return true;
}

bool CTCPConnection::OutputStalled() const
{
    return HasOutput() && FUNCTIONS::TicksSince(m_outSince.load()) > SendTimeout();
}

// Reads what the socket holds, up to a budget per dispatcher cycle so that
// one busy link cannot starve the others. A large packet is received straight
// into its own buffer; small ones come through the receive area, several at
// a time. Bytes of the receive area behind a request that brought the link
// to its limit of running requests wait there until one of them ends.
uint32_t CTCPConnection::Receive(CRequestBatch& batch, bool* drained)
{
    *drained = false;
    if (m_pendingLength != 0 && !Feed(batch))
        return PHR_COMMUNICATION_ERROR;
    size_t budget = kReceiveBudget;
    while (m_pendingLength == 0 && RunningRequests() < kMaxRunning) {
        size_t room;
        unsigned char* space = NextSpace(&room);
        const bool direct = room >= sizeof(m_receive);
        unsigned char* target = direct ? space : m_receive;
        const size_t wanted = std::min(direct ? room : sizeof(m_receive), budget);
        const ssize_t n = ::recv(m_socket, target, wanted, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            *drained = true;
            return PHR_SUCCESS;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return PHR_COMMUNICATION_ERROR;
        m_lastReceive.store(FUNCTIONS::GetTickCount());
        const size_t got = static_cast<size_t>(n);
        if (direct) {
            if (!Received(got, batch))
                return PHR_COMMUNICATION_ERROR;
        } else {
            m_pendingOffset = 0;
            m_pendingLength = got;
            if (!Feed(batch))
                return PHR_COMMUNICATION_ERROR;
        }
        budget -= got;
        // A short read emptied the socket.
        if (got < wanted) {
            *drained = true;
            return PHR_SUCCESS;
        }
        if (budget == 0)
            return PHR_SUCCESS;
    }
    return PHR_SUCCESS;
}

bool CTCPConnection::Feed(CRequestBatch& batch)
{
    size_t used;
    if (!Read(m_receive + m_pendingOffset, m_pendingLength, &used, batch))
        return false;
    m_pendingOffset += used;
    m_pendingLength -= used;
    return true;
}

bool CTCPConnection::Attach()
{
    m_group = RequestThreads::Join();
    if (m_group < 0)
        return false;
    return RequestThreads::Attach(m_group, m_socket, this, &m_token);
}

// Reads until the socket is empty (or the cycle's budget is spent: the poll
// set then looks again), then gives the turn up; bytes that came meanwhile
// are read first. At its limit of running requests the link is parked
// instead, and bytes it left unread wait for the request that ends first.
// On a failure the link ends.
void CTCPConnection::Serve(CRequestBatch& batch)
{
    for (;;) {
        bool drained;
        if (m_dead.load() || Receive(batch, &drained) != PHR_SUCCESS) {
            End();
            return;
        }
        if (RunningRequests() >= kMaxRunning) {
            if (Park())
                return;
            continue;  // a request ended meanwhile
        }
        if (HasPendingInput())
            continue;
        if (!drained && !RequestThreads::Recheck(m_group, m_socket, m_token)) {
            End();
            return;
        }
        if (RequestThreads::Release(m_token))
            return;
    }
}

void CTCPConnection::End()
{
    Shutdown();
    RequestThreads::Detach(m_group, m_socket, m_token);
    LogMsg(4, "Connection lost.");
    // The server may destroy the link as soon as it ended.
    const std::shared_ptr<CLinkWake> wake = m_wake;
    m_ended.store(true);
    if (wake)
        wake->Signal();
}

void CTCPConnection::EndParked()
{
    if (TakeParked())
        End();
}

bool CTCPConnection::Tick()
{
    if (m_dead.load())
        return false;
    const uint32_t ping = m_ping.load();
    // Output still waiting is traffic enough.
    if (ping != kNoTime && FUNCTIONS::TicksSince(m_lastSend.load()) > ping && !HasOutput()) {
        static const unsigned char keepAlive[4] = {0, 0, 0, 0};
        if (!Write(CData(keepAlive, sizeof(keepAlive))))
            return false;
    }
    const uint32_t keepAlive = m_keepAlive.load();
    return keepAlive == kNoTime || FUNCTIONS::TicksSince(m_lastReceive.load()) <= keepAlive;
}
