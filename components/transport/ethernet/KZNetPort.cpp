/*
 * Joins a printer's TCP data channel on port 9100 with the status monitor m_status and offers both
 * to the daemon as open, close, write and control requests. A channel is made only in Handshake,
 * reached from a lock request, a write or a reset, and is kept in m_tcp once the printer names
 * this host as its holder. m_lock guards m_tcp, while m_retryMutex guards the state of the thread
 * that watches for a free channel after a refused lock. Received data, errors and the free-channel
 * notice go up through CEventQueue. When a port ends, the monitor must close before the watching
 * thread is joined and the channel is dropped.
 */
#include "KZNetPort.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <thread>

#include "ConnectionManager.h"
#include "DocumentText.h"
#include "EthernetDocuments.h"
#include "EventQueue.h"
#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHString.h"
#include "PropertyCallbacks.h"
#include "StatusPolling.h"

namespace KZEthernet {

namespace {

using Manager = ComponentFramework::CConnectionManager<CKZNetPort, true>;

constexpr uint16_t kDataPort = 9100;
// The most one write hands to the connection, and also the level of known free space below which
// Write asks the printer again.
constexpr uint32_t kChunk = 8192;
// Milliseconds without an accepted byte after which Write stops waiting.
constexpr uint32_t kNoProgressLimit = 5000;
constexpr uint32_t kLeastRetryPace = 100;  // ms between checks for a waiting lock

CData U32(uint32_t v)
{
    return CData(&v, sizeof v);
}

// Takes exactly four bytes in host order and leaves *v alone otherwise. The copy avoids a
// misaligned read from the buffer.
bool ReadU32(const CData& in, uint32_t* v)
{
    if (in.GetLength() != 4)
        return false;
    memcpy(v, in.GetBuffer(), 4);
    return true;
}

} // namespace

CKZNetPort::CKZNetPort(std::string port)
    : CComponentInterface(std::move(port)), m_writeEnabled(false), m_tcp(nullptr), m_forceSend(0), m_disconnected(0),
      m_handle(nullptr), m_lockWaiting(false), m_retryStopped(false)
{
}

// Closing the monitor first releases a status wait the watching thread may be in, so the join in
// StopLockRetry can finish.
CKZNetPort::~CKZNetPort()
{
    m_status.Close();
    StopLockRetry();
    DropChannel();
}

int CKZNetPort::Initialize()
{
    if (!CTCP::Initialize())
        return 0;
    CEventQueue::Init(&Manager::Event);
    return 1;
}

void CKZNetPort::Cleanup()
{
    // The queue goes first, because its delivery threads run the code of the component.
    CEventQueue::Free();
    CTCP::CleanUp();
    CStatusPolling::CleanUp();
}

uint32_t CKZNetPort::Ioctl(uint32_t code, CData in, CData* out)
{
    // The same bit is cleared in the request and in the case labels, so a code matches with or
    // without it; ExtractString still gets the code as it came.
    switch (code & ~0x08000000u) {
    case PH_CONFIG_GET_COMPONENT_UI & ~0x08000000u: {
        const std::string input = CPHString::ExtractString(in, code);
        std::string document;
        // The class name itself asks for the form that adds a port. Any other input is put into
        // the form for changing one, escaped so that a character such as & does not break the XML.
        if (input == "KZ")
            document.assign(EthernetAddConfig_xml, EthernetAddConfig_xml_len);
        else
            document = TransportFramework::Substitute(
                std::string(EthernetModConfig_xml, EthernetModConfig_xml_len),
                {TransportFramework::XmlEscape(input)});
        if (out != nullptr)
            *out = CData(document.data(), document.size(), "", 1);
        return PHR_SUCCESS;
    }
    case PH_CONFIG_ADD_PORT & ~0x08000000u: {
        const std::string path = CPHString::ExtractString(in, code) + "/PowerValues";
        ComponentFramework::SetString(path, "ON - OFFLINE - OFF");
        LogMsg(2, "-- Ioctl(NET, PH_CONFIG_ADD_PORT, %s) <PHR_SUCCESS>", path.c_str());
        return PHR_SUCCESS;
    }
    default:
        return PHR_NOT_SUPPORTED;
    }
}

// The exchange lets only the first Open claim the port, and the class is tested before it so that
// a wrong class claims nothing. Close leaves m_handle set, so the object serves one open in its
// life.
uint32_t CKZNetPort::Open(void* handle, std::string deviceClass)
{
    void* none = nullptr;
    if (deviceClass != "KZ" || !m_handle.compare_exchange_strong(none, handle))
        return PHR_INVALID_CONFIGURATION;
    {
        CLockGuard<CLock> guard(m_lock);
        m_tcp = nullptr;
    }
    m_forceSend = 0;
    m_disconnected = 0;
    m_writeEnabled = true;
    return m_status.Open(StatusPath(), handle);
}

uint32_t CKZNetPort::Close(void* handle, uint32_t lowerResult)
{
    if (handle == nullptr || handle != m_handle.load())
        return PHR_INVALID_HANDLE;
    // The monitor first: its close releases every wait for a status, so a
    // lock handshake under way ends and the channel can be dropped.
    m_status.Close();
    StopLockRetry();
    DropChannel();
    // Nothing queued for this port reaches a later port with its handle.
    CEventQueue::Clear(handle);
    return lowerResult;
}

// The delete happens under m_lock, so a write using m_tcp under the same lock does not lose it in
// mid-call. Without a channel this does nothing.
void CKZNetPort::DropChannel()
{
    CLockGuard<CLock> guard(m_lock);
    CTCP* tcp = m_tcp;
    m_tcp = nullptr;
    delete tcp;
}

void CKZNetPort::DiscardStaleConnection()
{
    if (m_tcp == nullptr)
        return;
    const uint32_t printer = m_status.GetResolvedAddress();
    if (m_tcp->IsClosed() || (printer != 0 && m_tcp->PeerAddress().s_addr != printer)) {
        delete m_tcp;
        m_tcp = nullptr;
    }
}

uint32_t CKZNetPort::ReopenIfDisconnected()
{
    // The exchange lets one caller alone reopen the monitor after PH_PORT_DISCONNECT, even when
    // two requests come together.
    if (m_disconnected.exchange(0) != 0)
        return m_status.Open(StatusPath(), m_handle.load());
    return PHR_SUCCESS;
}

// Every handshake counts, whoever asked for it: the daemon's lock, a write
// taking the channel by itself, a reset taking it back. One refused by the
// port's facility (busy, off, the channel not to be taken) makes the port
// watch for the channel to come free; an unlock or a handshake that gets the
// channel ends the watch.
uint32_t CKZNetPort::HandleConnectionControl(uint32_t request)
{
    const uint32_t result = Handshake(request);
    // A result that fits neither branch leaves the watch as it was.
    if (request == PH_CONNECTION_UNLOCK || result == PHR_SUCCESS)
        LockWaits(false);
    else if (PHIsPortFacilityFailure(result))
        LockWaits(true);
    return result;
}

uint32_t CKZNetPort::Handshake(uint32_t request)
{
    if (request == PH_CONNECTION_UNLOCK) {
        const uint32_t reopened = ReopenIfDisconnected();
        if (reopened != PHR_SUCCESS)
            return reopened;
        DropChannel();
        // The printer's report of the holder is to reflect the release; an
        // unlock does not wait for it.
        m_status.RequestStatus();
        return PHR_SUCCESS;
    }
    if (request != PH_CONNECTION_LOCK && request != PH_CONNECTION_LOCK_SHARED)
        return PHR_INVALID_PARAMETER;
    const uint32_t reopened = ReopenIfDisconnected();
    if (reopened != PHR_SUCCESS)
        return reopened;
    // Every wait of the handshake comes out of one bound; past it the lock
    // is answered from what the monitor knows, and a refused lock waits in
    // the daemon's queue for the channel.
    const uint32_t start = FUNCTIONS::GetTickCount();
    const auto left = [start] { return FUNCTIONS::TicksLeft(start, kHandshakeWait); };
    // Held to the end of the handshake, so no other thread sees or makes a channel while the
    // printer's answer is awaited.
    CLockGuard<CLock> guard(m_lock);
    DiscardStaleConnection();
    // A lock on a channel already held succeeds without asking the printer. Write relies on this,
    // as it requests the lock at every call.
    if (m_tcp != nullptr) {
        m_writeEnabled = true;
        return PHR_SUCCESS;
    }
    if (m_status.IsTCPAvailable(1, left())) {
        in_addr printer{};
        printer.s_addr = m_status.GetResolvedAddress();
        if (printer.s_addr == 0)
            return PHR_PORT_IO_ERROR;  // never a connect to 0.0.0.0
        // The connect gets at least kLeastConnectWait, even when the status check has used up the
        // bound.
        CTCP* tcp = CTCP::AddConnection(this, printer, kDataPort, std::max<uint32_t>(left(), kLeastConnectWait));
        if (tcp == nullptr)
            return PHR_PORT_IO_ERROR;
        // The printer must name this host's end of this very connection. A
        // printer may publish its new holder a little late: while it still
        // reports the channel free it is asked again, within the bound.
        for (;;) {
            uint32_t holder = 0;
            const bool known = m_status.GetHolder(1, &holder, left());
            if (known && holder == tcp->LocalAddress().s_addr)
                break;
            if ((known && holder != 0) || tcp->IsClosed() || left() == 0) {
                delete tcp;
                return PHR_PORT_IO_ERROR;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Stored only after the check, so a connection the printer did not confirm is deleted
        // above without ever being in m_tcp.
        m_tcp = tcp;
        m_writeEnabled = true;
        m_status.DoKeepAlive(left());
        return PHR_SUCCESS;
    }
    return m_status.GetPower(0, left()) == PH_POWER_OFF ? PHR_PORT_POWER_OFF : PHR_PORT_BUSY;
}

// The thread is made at the first refused lock and then kept, asleep while no lock waits. Once
// m_retryStopped is set none is made, so the join in StopLockRetry is the last one needed.
void CKZNetPort::LockWaits(bool waiting)
{
    {
        std::lock_guard<std::mutex> guard(m_retryMutex);
        if (m_lockWaiting == waiting || m_retryStopped)
            return;
        m_lockWaiting = waiting;
        if (waiting && !m_retryThread.joinable())
            m_retryThread = std::thread([this] { LockRetryThread(); });
    }
    m_retryWake.notify_all();
}

void CKZNetPort::StopLockRetry()
{
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(m_retryMutex);
        m_retryStopped = true;
        m_lockWaiting = false;
        // The thread is moved out under the mutex and joined outside it, because it needs that
        // mutex to see m_retryStopped; joining under it would hang. A second call finds nothing to
        // join.
        thread.swap(m_retryThread);
    }
    m_retryWake.notify_all();
    if (thread.joinable())
        thread.join();
}

void CKZNetPort::LockRetryThread()
{
    std::unique_lock<std::mutex> lock(m_retryMutex);
    while (!m_retryStopped) {
        if (!m_lockWaiting) {
            // The loop tests both flags again after every wake, so a wake without cause does no
            // harm.
            m_retryWake.wait(lock);
            continue;
        }
        // Follows the monitor's interval but not below 100 ms: an interval of 30 gives 100, one of
        // 3000 stays 3000.
        const uint32_t pace = std::max<uint32_t>(kLeastRetryPace, m_status.GetInterval());
        m_retryWake.wait_for(lock, std::chrono::milliseconds(pace));
        if (m_retryStopped || !m_lockWaiting)
            continue;
        // The status check may wait, and with the mutex held LockWaits and StopLockRetry would
        // wait with it.
        lock.unlock();
        // The monitor's latest status (the status protocol when SNMP does
        // not tell the holder); Close releases this wait.
        if (m_status.IsTCPAvailable(0)) {
            LogMsg(2, "** Event(%d, PHE_PORT_CONNECT_STATE) : the channel is free and a lock waits", HandleNumber());
            // The flag stays set, so the event is repeated at each pace while the channel is free,
            // until a lock succeeds or an unlock comes.
            CEventQueue::Queue(m_handle.load(), PHE_PORT_CONNECT_STATE, CData());
        }
        lock.lock();
    }
}

uint32_t CKZNetPort::HandleReset()
{
    if (m_status.GetPower(1) == PH_POWER_OFF)
        return PHR_PORT_POWER_OFF;
    DropChannel();
    const bool ok = m_status.ResetPort();
    // Tries to take the channel back, also after a failed reset. The caller learns only the result
    // of the reset; a refused lock starts the watch instead.
    HandleConnectionControl(PH_CONNECTION_LOCK);
    return ok ? PHR_SUCCESS : PHR_NOT_SUPPORTED;
}

// Sends the data in chunks no larger than the printer's free buffer space, then waits for that
// buffer to empty. *written holds the acknowledged bytes on an I/O error and the sent bytes on
// success or busy, so the caller can tell where to go on.
uint32_t CKZNetPort::Write(void* handle, CData data, uint32_t* written)
{
    const uint32_t t0 = FUNCTIONS::GetTickCount();
    auto elapsed = [&] { return static_cast<int>(FUNCTIONS::TicksSince(t0)); };
    if (written != nullptr)
        *written = 0;
    if (handle == nullptr || handle != m_handle.load())
        return PHR_INVALID_HANDLE;
    const int h = HandleNumber();
    const uint32_t power = m_status.GetPower(0);
    if (power == PH_POWER_OFF) {
        LogMsg(2, "-- Write(%d) [%d] <PHR_PORT_POWER_OFF>", h, elapsed());
        return PHR_PORT_POWER_OFF;
    }
    if (!m_writeEnabled.load()) {
        LogMsg(2, "-- Write(%d) [%d] <PHR_PORT_IO_ERROR> write disabled", h, elapsed());
        return PHR_PORT_IO_ERROR;
    }
    if (HandleConnectionControl(PH_CONNECTION_LOCK) != PHR_SUCCESS) {
        LogMsg(2, "-- Write(%d) [%d] <PHR_LOCK_REQUIRED>", h, elapsed());
        return PHR_LOCK_REQUIRED;
    }
    // An offline printer is written to only in forced mode. The power state is the one read before
    // the handshake.
    if (power == PH_POWER_OFFLINE && m_forceSend.load() == 0) {
        LogMsg(2, "-- Write(%d) [%d] <PHR_PORT_BUSY> device offline", h, elapsed());
        return PHR_PORT_BUSY;
    }
    if (!m_status.SetForceSend(static_cast<int>(m_forceSend.load()))) {
        LogMsg(2, "-- Write(%d) [%d] <PHR_PORT_IO_ERROR> unable to set flow control", h, elapsed());
        return PHR_PORT_IO_ERROR;
    }
    const size_t length = data.GetLength();
    const unsigned char* bytes = data.GetBuffer();
    uint32_t available = m_status.GetAvailableBufferSize(0);
    uint32_t lastProgress = FUNCTIONS::GetTickCount();
    size_t sent = 0;
    // Bytes the printer acknowledged: what it took when the write fails.
    size_t taken = 0;
    auto fail = [&]() {
        if (written != nullptr)
            *written = static_cast<uint32_t>(std::min<size_t>(taken, 0xFFFFFFFFu));
        Log(2, bytes, taken, "-- Write(%d) [%d] <%08x>", h, elapsed(), PHR_PORT_IO_ERROR);
        return PHR_PORT_IO_ERROR;
    };
    while (sent < length) {
        // Disabling writes stops a write under way: it ends busy with what
        // it sent.
        if (!m_writeEnabled.load())
            break;
        int n;
        {
            // Taken anew for each chunk, so an unlock or a suspend can drop the channel in
            // between; the next pass then finds no channel and fails.
            CLockGuard<CLock> guard(m_lock);
            if (m_tcp == nullptr)
                return fail();
            const size_t chunk = std::min<size_t>({length - sent, available, kChunk});
            n = m_tcp->Write(bytes + sent, static_cast<int>(chunk));
            // sent does not include this chunk yet. With 8192 sent before, 4096 now and 1000
            // unacknowledged, taken is 11288.
            if (n > 0)
                taken = sent + static_cast<size_t>(n) - m_tcp->Unacknowledged();
        }
        if (n < 0)
            return fail();
        if (n > 0) {
            lastProgress = FUNCTIONS::GetTickCount();
            available -= static_cast<uint32_t>(n);
            sent += static_cast<size_t>(n);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // The clock restarts with each accepted byte count, so a slow printer may take any
            // time in total. Only 5000 ms without progress end the write, as busy.
            if (FUNCTIONS::TicksSince(lastProgress) > kNoProgressLimit)
                break;
        }
        // From 10000 free bytes a chunk of 8192 leaves 1808, less than a full chunk, so the
        // printer is asked for its present space.
        if (available < kChunk)
            available = m_status.GetAvailableBufferSize(1);
    }
    if (sent == length && length != 0) {
        // The printer empties its buffer; a printer that goes away meanwhile
        // fails the write with what it took.
        for (;;) {
            {
                CLockGuard<CLock> guard(m_lock);
                if (m_tcp == nullptr || m_tcp->IsClosed())
                    return fail();
                taken = sent - m_tcp->Unacknowledged();
            }
            bool known = false;
            const uint32_t used = m_status.GetUsedBufferSize(1, &known);
            if (!known && m_status.IsPowerOffSignalled())
                return fail();
            // lastProgress no longer moves here, so the wait ends about 5000 ms after the last
            // accepted bytes. Running out of time is no failure: all bytes were sent and the write
            // still succeeds.
            if (used == 0 || FUNCTIONS::TicksSince(lastProgress) > kNoProgressLimit)
                break;
            std::this_thread::yield();
        }
    }
    if (written != nullptr)
        *written = static_cast<uint32_t>(std::min<size_t>(sent, 0xFFFFFFFFu));
    const bool all = sent == length;
    Log(2, bytes, sent, "-- Write(%d) [%d] <%s>", h, elapsed(), all ? "PHR_SUCCESS" : "PHR_PORT_BUSY");
    return all ? PHR_SUCCESS : PHR_PORT_BUSY;
}

uint32_t CKZNetPort::Ioctl(void* handle, uint32_t code, CData in, CData* out)
{
    {
        CLockGuard<CLock> guard(m_lock);
        // Done before the request is looked at, so that each request judges the channel by its
        // present state.
        DiscardStaleConnection();
    }
    if (handle == nullptr || handle != m_handle.load())
        return PHR_INVALID_HANDLE;
    const int h = HandleNumber();
    Log(2, in.GetBuffer(), in.GetLength(), "-> Ioctl(%d, %08x)", h, code);
    const uint32_t result = DoIoctl(code & ~0x08000000u, in, out);
    if (out != nullptr)
        Log(2, out->GetBuffer(), out->GetLength(), "<- Ioctl(%d, %08x) <%08x>", h, code, result);
    else
        LogMsg(2, "<- Ioctl(%d, %08x) <%08x> no response data", h, code, result);
    return result;
}

uint32_t CKZNetPort::DoIoctl(uint32_t code, const CData& in, CData* out)
{
    uint32_t value = 0;
    switch (code) {
    case PH_CONNECTION_CONTROL:
        if (!ReadU32(in, &value))
            return PHR_INVALID_PARAMETER;
        return HandleConnectionControl(value);
    case PH_PORT_POWER:
        if (out == nullptr)
            return PHR_INVALID_PARAMETER;
        *out = U32(m_status.GetPower(0));
        return PHR_SUCCESS;
    case PH_CONNECTION_SUSPEND:
        if (!ReadU32(in, &value) || (value != PH_SUSPEND && value != PH_RESUME))
            return PHR_INVALID_PARAMETER;
        // Suspend and resume both drop the channel, so the next lock makes a new connection.
        DropChannel();
        if (value == PH_RESUME)
            m_status.SetPowerOff(1);
        return PHR_SUCCESS;
    case PH_PORT_CONNECT_STATE: {
        if (out == nullptr)
            return PHR_INVALID_PARAMETER;
        // A free channel is reported first. Otherwise m_tcp tells whether this port holds it or
        // another host does.
        CLockGuard<CLock> guard(m_lock);
        if (m_status.IsTCPAvailable(0))
            *out = U32(PH_LOCK_STATE_FREE);
        else
            *out = U32(m_tcp != nullptr ? PH_LOCK_STATE_OWNED : PH_LOCK_STATE_TAKEN);
        return PHR_SUCCESS;
    }
    case PH_CONFIG_CHANGED:
        DropChannel();
        return m_status.Open(StatusPath(), m_handle.load());
    case PH_PORT_DEVICE_RESET:
        return HandleReset();
    case PH_PORT_FLOW_CONTROL:
        // Empty input asks for the mode, four bytes set it.
        if (in.GetLength() == 0) {
            if (out == nullptr)
                return PHR_INVALID_PARAMETER;
            *out = U32(m_forceSend.load() ? PH_FLOW_CONTROL_FORCE : PH_FLOW_CONTROL_NORMAL);
            return PHR_SUCCESS;
        }
        if (!ReadU32(in, &value))
            return PHR_INVALID_PARAMETER;
        if (value == PH_FLOW_CONTROL_NORMAL) {
            m_forceSend = 0;
            return PHR_SUCCESS;
        }
        if (value == PH_FLOW_CONTROL_FORCE) {
            const bool can = m_status.CanForceSend();
            // A refused request for forced mode also ends a forced mode set earlier.
            m_forceSend = can ? 1 : 0;
            return can ? PHR_SUCCESS : PHR_NOT_SUPPORTED;
        }
        return PHR_INVALID_PARAMETER;
    case PH_PORT_SET_STATUS_INTERVAL:
        if (!ReadU32(in, &value))
            return PHR_INVALID_PARAMETER;
        m_status.SetInterval(value);  // bounded there
        return PHR_SUCCESS;
    case PH_PORT_SET_PING_PARAM: {
        if (in.GetLength() != 8) {
            LogMsg(2, "-- IoCtl(%d, PH_PORT_SET_PING_PARAM) <PHR_INVALID_PARAMETER> : Invalid data size.",
                   HandleNumber());
            return PHR_INVALID_PARAMETER;
        }
        // Seconds come first, then the count. 5 becomes 5000 ms; 0, 1 and 0xFFFFFFFF become 1000;
        // 100000 is cut to 65536, whose 65536000 ms still fit in 32 bits.
        uint32_t seconds, count;
        memcpy(&seconds, in.GetBuffer(), 4);
        memcpy(&count, in.GetBuffer() + 4, 4);
        // Negative seconds (a signed caller) are taken at the lower bound.
        m_status.SetPingParam(static_cast<int32_t>(seconds) <= 1 ? 1000 : std::min<uint32_t>(seconds, 65536) * 1000,
                              count);
        return PHR_SUCCESS;
    }
    case PH_PORT_WRITE_ENABLE:
        m_writeEnabled = true;
        return PHR_SUCCESS;
    case PH_PORT_WRITE_DISABLE:
        m_writeEnabled = false;
        return PHR_SUCCESS;
    case PH_PORT_SEND_UDP: {
        // Two bytes of port, four of timeout and at least one byte to send; an input of 20 bytes
        // carries 14.
        if (in.GetLength() < 7)
            return PHR_INVALID_PARAMETER;
        uint16_t port;
        uint32_t timeout;
        memcpy(&port, in.GetBuffer(), 2);
        memcpy(&timeout, in.GetBuffer() + 2, 4);
        CData reply;
        const uint32_t result = m_status.SendUPDPacket(port, timeout, in.GetBuffer() + 6, in.GetLength() - 6, &reply);
        if (out != nullptr)
            *out = reply;
        return result;
    }
    case PH_PORT_DISCONNECT:
        if (!ReadU32(in, &value))
            return PHR_INVALID_PARAMETER;
        // A nonzero value keeps the monitor closed until a request with 0 arrives or a lock or
        // unlock reopens it through ReopenIfDisconnected.
        m_disconnected = value;
        if (value != 0) {
            DropChannel();
            m_status.Close();
            return PHR_SUCCESS;
        }
        return m_status.Open(StatusPath(), m_handle.load());
    default:
        return PHR_NOT_SUPPORTED;
    }
}

void CKZNetPort::TCPData(CData data)
{
    Log(2, data.GetBuffer(), data.GetLength(), "-- Read(%d)", HandleNumber());
    CEventQueue::Queue(m_handle.load(), PHE_PORT_DATA, data);
}

int CKZNetPort::TCPError(unsigned long error)
{
    // The channel stays in m_tcp here; once it reports itself closed, DiscardStaleConnection
    // deletes it at the next control request or lock.
    CEventQueue::Queue(m_handle.load(), PHE_PORT_ERROR, static_cast<uint32_t>(error));
    m_status.SetPowerOff(1);
    return 1;
}

} // namespace KZEthernet
