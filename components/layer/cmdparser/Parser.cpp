/*
 * Passes client writes to the layers below without losing track of command boundaries. In
 * synchronous mode NormalWrite sends up to the first flagged command, keeps a cut command in
 * m_pending and holds further writes through m_writeReady until a completion event arrives. In
 * asynchronous mode Write only fills a page queue, which a writer thread empties, steered by the
 * events m_stop, m_wake, m_deviceReady and m_running. Device events confirm pages or halt the
 * writer, and the client then asks for a resend or a skip. Ending either mode lets the layers
 * below finish a half-sent command with zeros.
 */
#include "Parser.h"

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>

#include "CmdParser.h"
#include "Log.h"
#include "PHCodes.h"
#include "PHString.h"
#include "PropertyCallbacks.h"

namespace KZCommandParser {

namespace {

const char* const kLower[] = {"KZDeviceId", "KZResponseParser", "KZParallel", "KZUSB",
                              "KZSerial",   "KZEthernet",       nullptr};

const LayerFramework::LayerDescription kDescription = {
    {"veltrakzcp.so", {2, 0, 11, 0}, "KZCommandParser", "KZCommandParser Register Configuration Fail"},
    kLower,
};

// The leading slash joins the key to the port name, which GetBoolean puts directly in front of it.
constexpr const char* kWaitKey = "/Parse.WaitInsertion";

// Reads four bytes in the machine's byte order at any alignment. Data too short gives 0, so
// callers for whom 0 has a meaning check the length first.
uint32_t Word(const CData& data, size_t at = 0)
{
    uint32_t v = 0;
    if (data.GetLength() >= at + 4)
        memcpy(&v, data.GetBuffer() + at, 4);
    return v;
}

CData WordData(uint32_t v) { return CData(&v, 4); }

// Status codes of the device's answers to its status requests.
constexpr uint32_t kH374400 = 0x00050008;
constexpr uint32_t kH374E = 0x00050006;
constexpr uint32_t kH372E = 0x00050021;
constexpr uint32_t kH3723 = 0x00050022;

// True when at least one bit of the mask is set; a byte beyond the end of the data counts as
// having none.
bool Bit(const CData& d, size_t i, uint8_t mask) { return d.GetLength() > i && (d.GetBuffer()[i] & mask) != 0; }

} // namespace

CParser::Timeouts CParser::s_timeouts;

const LayerFramework::LayerDescription& CParser::Description() { return kDescription; }

// The token is recognised by its memory block, not by its content: Event compares it with
// IsSameBlock. That tells the end of a flagged command's wait from the confirmation of a page,
// whose data is the page id.
CParser::CParser(void* handle)
    : m_handle(handle), m_completionToken(CData("\0", 1)), m_connectionControl(PH_CONNECTION_UNLOCK)
{
}

// The writer thread uses this object's members, so it must have ended before they are destroyed.
CParser::~CParser() { EndAsyncMode(); }

bool CParser::IsOwnThread() const
{
    // The running flag is tested first because m_writerId means nothing without a writer.
    return m_writerRunning.load() && pthread_equal(pthread_self(), m_writerId.load());
}

bool CParser::GetBoolean(const char* key, bool defaultValue)
{
    const std::string path = m_portName + key;
    uint32_t value = 0;
    if (ComponentFramework::GetNumber(path, &value))
        return value != 0;
    // A missing setting is written back with the default, so the next read finds it.
    ComponentFramework::SetNumber(path, defaultValue ? 1 : 0);
    return defaultValue;
}

void CParser::ReadWaitFlag() { m_waitFlag = GetBoolean(kWaitKey, true) ? 1 : 0; }

uint32_t CParser::Open(std::string portName)
{
    m_portName = std::move(portName);
    // Must follow the assignment of m_portName, from which the key's path is built.
    ReadWaitFlag();
    return PHR_SUCCESS;
}

uint32_t CParser::Close(uint32_t lowerResult)
{
    // EndAsyncMode returns true when it ended a running mode, and it has then sent the recovery
    // request itself. The synchronous clean-up is for the other case.
    if (!EndAsyncMode())
        CleanupIncompleteCommands();
    return lowerResult;
}

void CParser::SendDown(uint32_t code, const CData& in)
{
    CData out;
    CM::Ioctl(m_handle, code, in, &out);
}

// ---- synchronous writes ----

uint32_t CParser::Write(CData data, uint32_t* written)
{
    uint32_t dummy = 0;
    if (written == nullptr)
        written = &dummy;
    // In asynchronous mode the queue takes the whole block, so the full length is reported at once
    // and a device failure shows up later as an event. The wake comes after AddData, so the writer
    // finds the data when it looks.
    if (std::shared_ptr<CPageQueue> queue = Queue()) {
        queue->AddData(data);
        m_wake.Set(true);
        *written = static_cast<uint32_t>(data.GetLength());
        return PHR_SUCCESS;
    }
    // Keeps one write at a time: reading m_pending, writing and updating m_pending must not mix
    // with another client's bytes.
    CLockGuard<CLock> serial(m_writeLock);
    return NormalWrite(data, written);
}

uint32_t CParser::NormalWrite(const CData& data, uint32_t* written)
{
    *written = 0;
    // A device still busy with an operator's command takes nothing now;
    // the caller is told so rather than a plain success.
    if (!m_writeReady.IsSet(s_timeouts.writeReady))
        return data.GetLength() == 0 ? PHR_SUCCESS : PHR_PORT_BUSY;

    // A copy is taken because Event may clear m_pending while the write below runs without the
    // lock.
    CData pending;
    {
        CLockGuard<CLock> guard(m_pendingLock);
        pending = m_pending;
    }
    int flag = m_waitFlag.load();
    // Cuts the data after the first flagged command. If 500 bytes contain one that ends at 120,
    // only 120 go down and *written tells the caller to come back with the other 380.
    const CData chunk = CCmdParser::CheckCommands(pending, data, &flag);

    uint32_t sent = 0;
    const uint32_t result = CM::Write(m_handle, chunk, &sent);
    if (sent > chunk.GetLength())
        sent = static_cast<uint32_t>(chunk.GetLength());
    *written = sent;

    if (result == PHR_PORT_IO_ERROR || result == PHR_PORT_POWER_OFF) {
        uint32_t n;
        {
            CLockGuard<CLock> guard(m_pendingLock);
            // Measured over the pending bytes and the caller's whole block, because after a
            // failure it is not known where in a command the device stands. The count goes down
            // only above 8192; otherwise the request carries no data.
            n = CCmdParser::FindLongestCommand(CData(m_pending, data));
            m_pending = CData();
        }
        SendDown(PH_COMMAND_NUL_RECOVER, n > 8192 ? WordData(n) : CData());
        return result;
    }

    const CData out(chunk.GetBuffer(), sent);
    {
        CLockGuard<CLock> guard(m_pendingLock);
        // Checked again on the bytes really taken: if only 80 of a 120-byte chunk went out, the
        // flagged command is not complete and no wait may start.
        flag = m_waitFlag.load();
        CCmdParser::CheckCommands(m_pending, out, &flag);
        if (sent != 0) {
            // The bytes are kept while their end cuts a command, and dropped as soon as nothing is
            // missing.
            m_pending = CData(m_pending, out);
            if (CCmdParser::BytesToComplete(m_pending, static_cast<uint32_t>(m_pending.GetLength())) == 0)
                m_pending = CData();
        }
    }
    if (flag) {
        // The reset comes before the request, so a completion that arrives before the call returns
        // is not wiped out. If the request is refused no completion will come, and readiness is
        // restored at once.
        m_writeReady.Reset();
        if (CM::Ioctl(m_handle, PH_ID_COMPLETION_WAIT_INTERNAL, m_completionToken, nullptr) != PHR_SUCCESS)
            m_writeReady.Set(true);
    }
    // Success with nothing taken is reported as busy, so the caller does not mistake it for
    // progress; an empty block remains a success.
    if (result == PHR_SUCCESS && sent == 0 && chunk.GetLength() != 0)
        return PHR_PORT_BUSY;
    return result;
}

void CParser::CleanupIncompleteCommands()
{
    if (!m_writeReady.IsSet(0)) {
        static const unsigned char kDleEnq3[] = {0x10, 0x05, 0x03};
        uint32_t written = 0;
        CM::Write(m_handle, CData(kDleEnq3, 3), &written);
        std::this_thread::sleep_for(std::chrono::milliseconds(s_timeouts.cleanupSettle));
        // Readiness is set by hand after the pause, without a completion event, so the next write
        // is not held up.
        m_writeReady.Set(true);
    }
    uint32_t n = 0;
    {
        CLockGuard<CLock> guard(m_pendingLock);
        if (m_pending.GetLength() == 0)
            return;
        // If a command needs five more bytes and two of them are in m_pending, n is 3. The request
        // goes down after the lock is released.
        n = CCmdParser::BytesToComplete(m_pending, static_cast<uint32_t>(m_pending.GetLength()));
        m_pending = CData();
    }
    SendDown(PH_COMMAND_NUL_RECOVER, WordData(n));
}

// ---- ioctls ----

bool CParser::PreIoctl(void*, uint32_t code, const CData& in, CData* out, uint32_t* result)
{
    // True means the request was answered here and *result is valid; for other codes nothing is
    // touched.
    if (code != PH_CONFIG_GET_COMPONENT_UI)
        return false;
    CData request = in;
    const std::string text = CPHString::ExtractString(request, 0);
    if (out == nullptr) {
        LogMsg(2, "-- Ioctl(CMD, PH_CONFIG_GET_COMPONENT_UI, %s) <PHR_INVALID_PARAMETER>", text.c_str());
        *result = PHR_INVALID_PARAMETER;
        return true;
    }
    *out = GetResource(0);
    LogMsg(2, "-- Ioctl(CMD, PH_CONFIG_GET_COMPONENT_UI, %s) <PHR_INVALID_CONFIGURATION>", text.c_str());
    *result = PHR_INVALID_CONFIGURATION;
    return true;
}

// PHR_NOT_SUPPORTED is also returned by cases that have done their work, such as
// PH_CONNECTION_CONTROL, so it does not mean the request had no effect here.
uint32_t CParser::Ioctl(uint32_t code, CData in, CData* out)
{
    const int handle = ComponentFramework::HandleNumber(m_handle);
    switch (PHCode(code)) {
    case PH_CONNECTION_CONTROL: {
        if (in.GetLength() < 4)
            return PHR_NOT_SUPPORTED;
        const uint32_t value = Word(in);
        const uint32_t before = m_connectionControl.exchange(value);
        // Going from shared to shared leaves a running mode and a half-sent command alone. Every
        // other pair of values, a repeated equal one included, ends them.
        if (!(before == PH_CONNECTION_LOCK_SHARED && value == PH_CONNECTION_LOCK_SHARED)) {
            if (!EndAsyncMode())
                CleanupIncompleteCommands();
        }
        ReadWaitFlag();
        return PHR_NOT_SUPPORTED;
    }
    case PH_CONNECTION_SUSPEND: {
        std::shared_ptr<CPageQueue> queue = Queue();
        if (!queue || in.GetLength() < 4)
            return PHR_NOT_SUPPORTED;
        // The same lock as in Halt and CloseAsyncThread, so the test of m_stop still holds while
        // the events are changed.
        CLockGuard<CLock> guard(m_haltLock);
        if (m_stop.IsSet(0))
            return PHR_NOT_SUPPORTED;  // the mode is ending
        if (Word(in) == PH_RESUME) {
            SendDown(PH_PORT_WRITE_ENABLE);
            m_wake.Set(true);
        } else if (Word(in) == PH_SUSPEND) {
            // Unlike Halt, this clears m_wake, so recovery and the stop event wait until PH_RESUME
            // wakes the writer. Resuming does not set m_running: pages flow again after
            // asynchronous command 4 or 5.
            m_wake.Reset();
            SendDown(PH_PORT_WRITE_DISABLE);
            m_asyncStatus = kWritingStopped;
            m_deviceReady.Reset();
            m_running.Reset();
        }
        return PHR_NOT_SUPPORTED;
    }
    case PH_CONFIG_CHANGED: {
        CData name = in;
        const std::string leaf = in.GetLength() == 0 ? std::string() : CPHString::ExtractString(name, 0);
        // An empty name is treated as a change of any setting. Otherwise the slash is added to
        // compare with kWaitKey.
        if (in.GetLength() == 0 || "/" + leaf == kWaitKey)
            ReadWaitFlag();
        return PHR_NOT_SUPPORTED;
    }
    case PH_CONNECTION_EXCLUSIVE:
        if (in.GetLength() >= 4 && Word(in) == 0 && !EndAsyncMode())
            CleanupIncompleteCommands();
        return PHR_NOT_SUPPORTED;
    case PH_COMMAND_WAIT_COMPLETE:
        if (in.GetLength() == 4) {
            m_waitFlag = Word(in) != 0 ? 1 : 0;
            LogMsg(4, "-- Ioctl(%d, PH_COMMAND_WAIT_COMPLETE, %s) <PHR_SUCCESS>", handle,
                   m_waitFlag ? "TRUE" : "FALSE");
            return PHR_SUCCESS;
        }
        // Without data the request returns to the configured value, undoing an earlier override.
        if (in.GetLength() == 0) {
            ReadWaitFlag();
            LogMsg(4, "-- Ioctl(%d, PH_COMMAND_WAIT_COMPLETE) <PHR_SUCCESS> default = %s", handle,
                   m_waitFlag ? "TRUE" : "FALSE");
            return PHR_SUCCESS;
        }
        LogMsg(4, "-- Ioctl(%d, PH_COMMAND_WAIT_COMPLETE) <PHR_INVALID_PARAMETER>", handle);
        return PHR_INVALID_PARAMETER;
    case PH_COMMAND_ASYNC:
        return AsyncCommand(in, out);
    case PH_ID_COMPLETION_WAIT:
        if (Queue()) {
            LogMsg(4, "-- Ioctl(%d, PH_ID_COMPLETION_WAIT) <PHR_INVALID_PARAMETER>", handle);
            return PHR_INVALID_PARAMETER;
        }
        {
            // Waits for a running write to finish, so the clean-up does not fall into the middle
            // of it.
            CLockGuard<CLock> serial(m_writeLock);
            CleanupIncompleteCommands();
        }
        return PHR_NOT_SUPPORTED;
    default:
        return PHR_NOT_SUPPORTED;
    }
}

// ---- events ----

void CParser::Event(uint32_t code, CData data)
{
    const uint32_t plain = PHCode(code);
    const bool async = static_cast<bool>(Queue());
    switch (plain) {
    case PHE_DATA_POWER_OFF:
        m_powerOff.Set(true);
        break;
    case PHE_PORT_POWER:
        // Word gives 0 for short data, so the length check keeps such an event from being read as
        // a power state.
        if (Word(data) == PH_POWER_OFF && data.GetLength() >= 4) {
            m_powerOff.Set(true);
        } else if (m_powerOff.IsSet(0)) {
            // Pending bytes are dropped only if a power-off was noted before; a power-on report
            // without one leaves a half-sent command as it is.
            CLockGuard<CLock> guard(m_pendingLock);
            m_pending = CData();
            m_powerOff.Reset();
        }
        break;
    case PHE_DATA_POWER_OFF_CANCEL:
        if (!async) {
            CLockGuard<CLock> guard(m_pendingLock);
            m_pending = CData();
            m_powerOff.Reset();
        }
        break;
    case PHE_ID_STATE: {
        if (data.GetLength() != 4)
            break;
        const uint32_t state = Word(data);
        if (!async) {
            if (state == PH_ID_STATE_INITIALIZING || state == PH_ID_STATE_ONLINE_WAIT ||
                state == PH_ID_STATE_DETACHED) {
                uint32_t n = 0;
                {
                    CLockGuard<CLock> guard(m_pendingLock);
                    n = CCmdParser::BytesToComplete(m_pending, static_cast<uint32_t>(m_pending.GetLength()));
                    m_pending = CData();
                }
                // Sent after the lock is released, and only when a command was really cut.
                if (n != 0)
                    SendDown(PH_COMMAND_NUL_RECOVER, WordData(n));
            }
        } else if (state == PH_ID_STATE_IDENTIFIED) {
            // Any state other than identified halts the writer. Halt clears m_deviceReady, so
            // further reports of that kind do nothing until the device is identified again.
            m_deviceReady.Set(true);
        } else if (m_deviceReady.IsSet(0)) {
            Halt();
        }
        break;
    }
    case PHCode(PHE_ID_COMPLETION_INTERNAL):
    case PHCode(PHE_ID_COMPLETION_FAILED_INTERNAL): {
        // Checked before the two codes are told apart, so a failed completion also releases the
        // waiting writes.
        if (data.IsSameBlock(m_completionToken)) {
            m_writeReady.Set(true);
            break;
        }
        // Confirmations that arrive after a halt or during the end of the mode are ignored, since
        // their pages may be about to be sent again.
        if (!async || m_stop.IsSet(0) || !m_deviceReady.IsSet(0))
            break;
        if (plain == PHCode(PHE_ID_COMPLETION_INTERNAL)) {
            if (std::shared_ptr<CPageQueue> queue = Queue())
                queue->SetState(Word(data), kDone);
        } else {
            Halt();
        }
        break;
    }
    case PHE_DATA_ASB:
    case PHE_DATA_ASB_INK:
    case kH374E:
    case kH374400:
    case kH372E:
    case kH3723:
        if (async)
            ClassifyStatus(plain, data);
        break;
    default:
        break;
    }
}

// Sorts a status into stop, which halts the writer, and warning, which does so only for a job
// marked for resend. Nothing is judged while the writer is already halted.
void CParser::ClassifyStatus(uint32_t plain, const CData& d)
{
    if (!m_deviceReady.IsSet(0))
        return;
    bool stop = false, warning = false;
    const size_t n = d.GetLength();
    const unsigned char* b = d.GetBuffer();
    switch (plain) {
    case PHE_DATA_ASB:
        // One bit of the mask is enough: a second byte of 0x20 stops, while 0x40 is only a
        // warning.
        stop = Bit(d, 1, 0x2C);
        warning = !stop && (Bit(d, 0, 0x68) || Bit(d, 1, 0x43) || Bit(d, 2, 0x0C));
        break;
    case PHE_DATA_ASB_INK:
        warning = Bit(d, 0, 0x2E) || Bit(d, 1, 0x22);
        break;
    case kH374E:
        warning = n > 1 && b[1] == 0x30;
        break;
    case kH374400:
        warning = n > 1 && (b[1] & 1) == 0;
        break;
    case kH372E:
        // A first byte of 0x65 stops, 0x41 is a warning, and values outside both ranges are
        // neither.
        stop = n > 0 && b[0] >= 0x60 && b[0] <= 0x77;
        warning = n > 0 && b[0] >= 0x20 && b[0] <= 0x5F;
        break;
    case kH3723:
        for (size_t i = 0; i < n; ++i)
            warning = warning || (b[i] & 0x3F) != 0;
        break;
    default:
        break;
    }
    if (warning && !stop) {
        std::shared_ptr<CPageQueue> queue = Queue();
        // The mark is read from the first incomplete page, the one the device is working on or
        // will get next.
        stop = queue && queue->GetResendStatus() != 0;
    }
    if (stop)
        Halt();
}

// ---- asynchronous mode ----

std::shared_ptr<CPageQueue> CParser::Queue()
{
    // The returned pointer keeps the queue alive for the caller even if the mode ends meanwhile.
    CLockGuard<CLock> guard(m_queueLock);
    return m_queue;
}

void CParser::RaiseFromQueue(void* handle, uint32_t code, CData data) { CM::Event(handle, code, data); }

// Once the mode is ending a halt changes nothing: it would hold the writer
// that the end waits for, or disable the writes after the end enabled them.
void CParser::Halt()
{
    CLockGuard<CLock> guard(m_haltLock);
    if (m_stop.IsSet(0))
        return;
    // Stored before m_deviceReady is cleared, because the writer reads it as soon as it sees the
    // device not ready. The wake at the end brings an idle writer round to do the recovery.
    m_asyncStatus = kWritingStopped;
    m_deviceReady.Reset();
    SendDown(PH_PORT_WRITE_DISABLE);
    m_running.Reset();
    m_wake.Set(true);
}

uint32_t CParser::AsyncCommand(const CData& in, CData* out)
{
    const int handle = ComponentFramework::HandleNumber(m_handle);
    if (in.GetLength() < 4) {
        Log(4, in.GetBuffer(), in.GetLength(), "-- Ioctl(%d, PH_COMMAND_ASYNC) <PHR_INVALID_PARAMETER>", handle);
        return PHR_INVALID_PARAMETER;
    }
    const uint32_t sub = Word(in);
    std::shared_ptr<CPageQueue> queue = Queue();
    // Command 1 creates the queue; the others need one, and the cases below use it without a
    // further test.
    if (sub != 1 && !queue) {
        Log(4, in.GetBuffer(), in.GetLength(), "-- Ioctl(%d, PH_COMMAND_ASYNC) <PHR_NOT_SUPPORTED>", handle);
        return PHR_NOT_SUPPORTED;
    }
    uint32_t result = PHR_SUCCESS;
    switch (sub) {
    case 1:
        result = in.GetLength() == 8 ? InitializeAsyncWriteMode(Word(in, 4)) : PHR_INVALID_PARAMETER;
        break;
    case 2:
        queue->MarkResend();
        break;
    case 3:
        queue->EndJob();
        m_wake.Set(true);
        break;
    case 4:
    case 5:
        // Resend and skip are answers to a halt, so they are refused while the writer runs. The
        // pages are rewound or skipped before m_running lets the writer read them.
        if (m_running.IsSet(0)) {
            result = PHR_NOT_SUPPORTED;
            break;
        }
        if (sub == 4)
            queue->ResendPage();
        else
            queue->SkipIncompletePage();
        SendDown(PH_PORT_WRITE_ENABLE);
        m_running.Set(true);
        m_wake.Set(true);
        break;
    case 6:
        EndAsyncMode();
        break;
    case 7:
        if (in.GetLength() != 8) {
            result = PHR_INVALID_PARAMETER;
            break;
        }
        // Holds the writer and disables writes while the list changes. A page caught half-sent
        // stays as cancelled, and the wake lets the writer finish its command with zeros.
        m_running.Reset();
        SendDown(PH_PORT_WRITE_DISABLE);
        queue->KillJob(Word(in, 4));
        SendDown(PH_PORT_WRITE_ENABLE);
        m_running.Set(true);
        m_wake.Set(true);
        break;
    case 8:
        if (out == nullptr)
            result = PHR_INVALID_PARAMETER;
        else
            *out = queue->GetCurrentState();
        break;
    default:
        result = PHR_NOT_SUPPORTED;
        break;
    }
    LogMsg(4, "-- Ioctl(%d, PH_COMMAND_ASYNC, %08X) <%08X>", handle, sub, result);
    return result;
}

uint32_t CParser::InitializeAsyncWriteMode(uint32_t jobId)
{
    CData state;
    const uint32_t asked = CM::Ioctl(m_handle, PH_ID_STATE, CData(), &state);
    if (asked != PHR_SUCCESS || state.GetLength() < 4 || Word(state) == PH_ID_STATE_DETACHED)
        return PHR_PORT_IO_ERROR;

    CLockGuard<CLock> guard(m_asyncLock);
    if (std::shared_ptr<CPageQueue> queue = Queue()) {
        // Checks the pages still in the queue, so the id of a job already cleaned up can be used
        // again.
        if (!queue->IsUniqueJobId(jobId))
            return PHR_PORT_IO_ERROR;
        queue->StartJob(jobId);
        return PHR_SUCCESS;
    }
    std::shared_ptr<CPageQueue> queue;
    try {
        queue = std::make_shared<CPageQueue>(m_handle, &CParser::RaiseFromQueue);
    } catch (...) {
        return PHR_INSUFFICIENT_RESOURCES;
    }
    // The events are prepared before the thread exists. m_stop is still set if an earlier mode was
    // ended, and would make the new writer leave at once; m_wake stays clear until there is
    // something to do.
    m_deviceReady.Set(true);
    m_running.Set(true);
    m_stop.Reset();
    m_wake.Reset();
    {
        // Published before the writer starts, since WriteThread fetches the queue once on entry
        // and uses it without a null test. The failure paths take it back, which returns Write to
        // synchronous mode.
        CLockGuard<CLock> q(m_queueLock);
        m_queue = queue;
    }
    std::unique_ptr<CThread> writer(new (std::nothrow) CThread());
    if (!writer) {
        LogMsg(0, "-- CParser::InitializeAsynWriteMode(%d) <%d>", ComponentFramework::HandleNumber(m_handle), errno);
        CLockGuard<CLock> q(m_queueLock);
        m_queue.reset();
        return PHR_ALLOCATION_ERROR;
    }
    m_writerRunning = true;
    if (!writer->Start(&CParser::WriterEntry, this)) {
        m_writerRunning = false;
        CLockGuard<CLock> q(m_queueLock);
        m_queue.reset();
        return PHR_UNEXPECTED_SYSTEM_ERROR;
    }
    m_writer = std::move(writer);
    queue->StartJob(jobId);
    return PHR_SUCCESS;
}

// Returns true only if a mode was running. The lock is held through the wait for the writer, so
// the writer thread must not call this: it would wait for itself.
bool CParser::EndAsyncMode()
{
    CLockGuard<CLock> guard(m_asyncLock);
    if (!m_writer)
        return false;
    CloseAsyncThread();
    return true;
}

// The wait for the writer has no limit, and needs none: every wait of the
// writer ends with the stop event, and each of its writes hands the layers
// below one piece of a page (CPage::kMaxPiece), which every transport ends
// within its progress time-out, the running write being cut short by the
// write disable sent first where the transport watches it.
void CParser::CloseAsyncThread()
{
    {
        // Set under the lock that Halt takes, so a halt falls either wholly before this block or
        // finds m_stop set and does nothing.
        CLockGuard<CLock> guard(m_haltLock);
        m_stop.Set(true);
        m_deviceReady.Set(true);
        m_running.Set(true);
    }
    SendDown(PH_PORT_WRITE_DISABLE);
    m_writer->Wait(INFINITE_WAIT);
    m_writer.reset();
    m_writerRunning = false;
    std::shared_ptr<CPageQueue> queue = Queue();
    // Read after the writer has ended, when the sent count no longer moves. Writes are enabled
    // before the recovery request goes down, as in WriteThread.
    const CData n = queue ? queue->GetCleanUpData(false) : WordData(0);
    SendDown(PH_PORT_WRITE_ENABLE);
    SendDown(PH_COMMAND_NUL_RECOVER, n);
    CLockGuard<CLock> q(m_queueLock);
    m_queue.reset();
}

void CParser::WriterEntry(void* self) { static_cast<CParser*>(self)->WriteThread(); }

// Each round waits for work, recovers after a halt, waits for the device and the client's
// go-ahead, and sends one piece. A stop seen in the later waits leads back to the top, where the
// loop ends.
void CParser::WriteThread()
{
    m_writerId = pthread_self();
    std::shared_ptr<CPageQueue> queue = Queue();
    bool error = false;
    for (;;) {
        if (CEvent::Wait(INFINITE_WAIT, &m_stop, &m_wake) == 0 || m_stop.IsSet(0))
            break;
        // Runs once per halt, as the waits below then hold the thread. After a failed write, error
        // asks for the longest command of the pages in progress instead of the rest of the first
        // one.
        if (!m_deviceReady.IsSet(0)) {
            SendDown(PH_PORT_WRITE_ENABLE);
            SendDown(PH_COMMAND_RECOVER, queue->GetCleanUpData(error));
            queue->SendStatusEvent(m_asyncStatus.load());
            error = false;
        }
        if (CEvent::Wait(INFINITE_WAIT, &m_stop, &m_deviceReady) == 0 ||
            CEvent::Wait(INFINITE_WAIT, &m_stop, &m_running) == 0)
            continue;
        // On a time-out the round starts over with m_wake still set, so a halt in the meantime is
        // noticed before another attempt.
        if (m_stop.IsSet(0) || !m_writeReady.IsSet(s_timeouts.writerReady))
            continue;

        uint32_t pageId = 0;
        const CData data = queue->GetData(&pageId);
        uint32_t written = 0;
        uint32_t result = PHR_SUCCESS;
        if (data.GetLength() != 0)
            result = CM::Write(m_handle, data, &written);
        if (written > data.GetLength())
            written = static_cast<uint32_t>(data.GetLength());
        // Bytes of a failed write are not credited to the page, even if written is not 0. Halt is
        // called only if an event has not done so already.
        if (result == PHR_PORT_IO_ERROR || result == PHR_PORT_POWER_OFF) {
            if (m_deviceReady.IsSet(0))
                Halt();
            error = true;
            continue;
        }
        // Nothing taken also counts: a page closed after all its bytes
        // went out is sent now.
        int pageSent = 0, flaggedReached = 0;
        if (written != 0 || data.GetLength() == 0)
            queue->SetBytesSent(written, &pageSent, &flaggedReached);
        if (pageSent) {
            // Asks until the request is accepted, as the page becomes done only through the
            // completion event that carries this id. Waiting on m_stop lets the end of the mode
            // cut the pause short.
            while (CM::Ioctl(m_handle, PH_ID_COMPLETION_WAIT_INTERNAL, WordData(pageId), nullptr) != PHR_SUCCESS &&
                   m_deviceReady.IsSet(0) && !m_stop.IsSet(0))
                m_stop.Wait(s_timeouts.retry);
        } else if (flaggedReached && written != 0 && m_waitFlag.load()) {
            // An open page resting exactly at its flagged end sets flaggedReached again on a
            // report of 0 bytes; the test of written keeps that from starting a second wait.
            m_writeReady.Reset();
            if (CM::Ioctl(m_handle, PH_ID_COMPLETION_WAIT_INTERNAL, m_completionToken, nullptr) != PHR_SUCCESS)
                m_writeReady.Set(true);
        }
        if (data.GetLength() == 0) {
            // Empty data can also mean that a closed page has just turned to sent. The second look
            // then finds the next page's bytes and keeps the writer awake.
            m_wake.Reset();
            // Data added just before the reset keeps its wake.
            if (queue->GetData(nullptr).GetLength() != 0)
                m_wake.Set(true);
        } else if (result != PHR_SUCCESS || written == 0) {
            // Any other failure, or nothing taken: wait before trying again
            // instead of spinning on a port that refuses.
            m_stop.Wait(s_timeouts.backOff);
        }
    }
    // Cleared so that IsOwnThread does not match an ended thread while m_writerRunning is still
    // set.
    m_writerId = pthread_t{};
}

} // namespace KZCommandParser
