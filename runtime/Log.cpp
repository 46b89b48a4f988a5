#include "Log.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "Functions.h"
#include "LogPipe.h"

std::atomic<uint32_t> g_ulErrorCount{0};
std::atomic<uint32_t> g_ulThreadCount{0};

namespace {

constexpr size_t kTextBuffer = 2048;          // at most 2047 characters of text
constexpr uint32_t kQueueRecords = 4096;      // records waiting for the sender
constexpr size_t kQueueBytes = 8u << 20;      // bytes waiting for the sender
constexpr uint32_t kSendTimeoutMs = 2000;     // one record may wait this long for the socket
constexpr uint32_t kRequestTimeoutMs = 5000;  // a settings request waits this long
constexpr size_t kReplyLimit = 16u << 20;     // longest settings reply taken
constexpr unsigned kUnloadWaitMs = 3000;      // pending sends get this long at unload
// A record waits as long for room in a full backlog as for room in its
// socket: a busy service holds the sender back instead of losing records.
constexpr uint32_t kConnectWaitMs = kSendTimeoutMs;
constexpr uint32_t kLastReportWaitMs = 1000;  // the last report of lost records waits this long for it
// A sender that ran out of records looks for new ones this often, so long as
// records came within the last kLingerRounds looks; callers do not wake it
// meanwhile. A busy process thus queues its records without a wake-up call
// each, and the sender takes them in batches.
constexpr uint64_t kLingerMs = 1;
constexpr unsigned kLingerRounds = 100;
// A lingering sender is woken at once when this much waits.
constexpr uint32_t kWakeRecords = 256;
constexpr size_t kWakeBytes = 1u << 20;

// Large record blocks are kept for the next records instead of going back to
// the allocator at once: a busy process logs large records (the data of every
// write) at a high rate, and memory freed and taken anew costs page faults,
// and a flush on every processor whenever the allocator hands it back to the
// system meanwhile.
constexpr size_t kKeepMin = 4096;          // blocks kept: at least this large,
constexpr size_t kKeepMax = 256u << 10;    // at most this large,
constexpr size_t kKeepBytes = 2u << 20;    // this much in all
constexpr size_t kKeepGrain = 16u << 10;   // their sizes rounded up to this

// One queued record: the bytes on the wire (header, text, data) follow it.
struct Record {
    Record* next;
    size_t size;      // bytes on the wire
    size_t capacity;  // bytes the block has room for
    unsigned char* Bytes() { return reinterpret_cast<unsigned char*>(this + 1); }
};

enum SenderState { kIdle, kRunning, kStopped };

// Sender state. Everything here is constant-initialised and never destroyed,
// and the sender thread uses raw pthreads only: the event and thread classes
// log through this client.
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_wake = PTHREAD_COND_INITIALIZER;     // a record was queued, or stop
pthread_cond_t s_drained = PTHREAD_COND_INITIALIZER;  // no send pending any more
Record* s_head = nullptr;
Record* s_tail = nullptr;
uint32_t s_queuedRecords = 0;
size_t s_queuedBytes = 0;
Record* s_orphans = nullptr;  // a forked child's copy of the parent's queue
Record* s_kept = nullptr;     // blocks kept for reuse
size_t s_keptBytes = 0;
SenderState s_state = kIdle;
bool s_senderWaiting = false;    // asleep until a record wakes it
bool s_senderLingering = false;  // looks again shortly; woken only by a full queue
unsigned s_flushWaiters = 0;
std::atomic<bool> s_stop{false};
pthread_t s_thread;
pthread_once_t s_once = PTHREAD_ONCE_INIT;

std::atomic<uint32_t> s_pid{0};
thread_local uint32_t t_tid = 0;

void RegisterForkHandlers();

_NRVLOG_HEADER MakeHeader(uint32_t type, unsigned level, uint32_t textLength, uint32_t dataLength)
{
    // The cached ids are reset in a forked child.
    pthread_once(&s_once, RegisterForkHandlers);
    timeval now;
    gettimeofday(&now, nullptr);
    uint32_t pid = s_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<uint32_t>(getpid());
        s_pid.store(pid, std::memory_order_relaxed);
    }
    if (t_tid == 0)
        t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    _NRVLOG_HEADER h{};
    h.seconds = now.tv_sec;
    h.microseconds = now.tv_usec;
    h.processId = pid;
    h.threadId = t_tid;
    h.messageType = type;
    h.level = level;
    h.textLength = textLength;
    h.dataLength = dataLength;
    return h;
}

// One connection, one message. The socket is non-blocking from the start; a
// record that does not fit into the socket at once waits for room, bounded.
bool Deliver(const void* bytes, size_t size, const std::atomic<bool>* cancel,
             uint32_t connectWaitMs = kConnectWaitMs)
{
    CLogPipe pipe;
    pipe.SetTimeout(kSendTimeoutMs, cancel);
    pipe.SetConnectWait(connectWaitMs);
    return pipe.OpenPipe(1) && pipe.Write(bytes, size);
}

// After a delivered record, and once more at the end: reports the records
// lost since the last report.
void ReportLost(const std::atomic<bool>* cancel, uint32_t connectWaitMs = kConnectWaitMs)
{
    const uint32_t lost = g_ulErrorCount.exchange(0);
    if (lost == 0)
        return;
    unsigned char record[sizeof(_NRVLOG_HEADER) + 32];
    char* text = reinterpret_cast<char*>(record + sizeof(_NRVLOG_HEADER));
    const int length = std::snprintf(text, 32, "%d messages lost", static_cast<int>(lost));
    const _NRVLOG_HEADER h = MakeHeader(NRVLOG_RECORD, NRVLOG_LEVEL_ERROR, static_cast<uint32_t>(length), 0);
    std::memcpy(record, &h, sizeof(h));
    if (!Deliver(record, sizeof(h) + static_cast<size_t>(length), cancel, connectWaitMs))
        g_ulErrorCount.fetch_add(lost);
}

bool Send(Record* r, const std::atomic<bool>* cancel)
{
    if (!Deliver(r->Bytes(), r->size, cancel)) {
        g_ulErrorCount.fetch_add(1);
        return false;
    }
    ReportLost(cancel);
    return true;
}

// With s_mutex held: one pending send less.
void EndPendingLocked()
{
    if (g_ulThreadCount.fetch_sub(1) == 1 && s_flushWaiters != 0)
        pthread_cond_broadcast(&s_drained);
}

// A block for a record of size bytes on the wire; null when there is no
// memory.
Record* NewRecord(size_t size)
{
    size_t capacity = size;
    if (size >= kKeepMin && size <= kKeepMax) {
        pthread_mutex_lock(&s_mutex);
        for (Record** link = &s_kept; *link != nullptr; link = &(*link)->next) {
            if ((*link)->capacity >= size) {
                Record* r = *link;
                *link = r->next;
                s_keptBytes -= r->capacity;
                pthread_mutex_unlock(&s_mutex);
                r->size = size;
                return r;
            }
        }
        pthread_mutex_unlock(&s_mutex);
        capacity = (size + kKeepGrain - 1) / kKeepGrain * kKeepGrain;
    }
    Record* r = static_cast<Record*>(std::malloc(sizeof(Record) + capacity));
    if (r != nullptr) {
        r->size = size;
        r->capacity = capacity;
    }
    return r;
}

// With s_mutex held: a record that is done with.
void DropRecordLocked(Record* r)
{
    if (r->capacity >= kKeepMin && r->capacity <= kKeepMax && s_keptBytes + r->capacity <= kKeepBytes) {
        r->next = s_kept;
        s_kept = r;
        s_keptBytes += r->capacity;
        return;
    }
    std::free(r);
}

// With s_mutex held: frees every block of a list.
void FreeListLocked(Record*& list)
{
    while (list != nullptr) {
        Record* r = list;
        list = r->next;
        std::free(r);
    }
}

// With s_mutex held: the sender's wait for the next record.
void WaitForRecordLocked()
{
    unsigned idle = 0;
    while (s_head == nullptr && !s_stop.load()) {
        if (idle < kLingerRounds) {
            const timespec deadline = FUNCTIONS::MonotonicDeadline(kLingerMs);
            s_senderLingering = true;
            pthread_cond_clockwait(&s_wake, &s_mutex, CLOCK_MONOTONIC, &deadline);
            s_senderLingering = false;
            ++idle;
        } else {
            s_senderWaiting = true;
            pthread_cond_wait(&s_wake, &s_mutex);
            s_senderWaiting = false;
        }
    }
}

// The sender thread: sends the queued records one by one, in order.
void SenderLoop()
{
    pthread_mutex_lock(&s_mutex);
    for (;;) {
        WaitForRecordLocked();
        if (s_stop.load())
            break;
        Record* r = s_head;
        s_head = r->next;
        if (s_head == nullptr)
            s_tail = nullptr;
        --s_queuedRecords;
        s_queuedBytes -= r->size;
        pthread_mutex_unlock(&s_mutex);

        Send(r, &s_stop);

        pthread_mutex_lock(&s_mutex);
        DropRecordLocked(r);
        EndPendingLocked();
    }
    pthread_mutex_unlock(&s_mutex);
}

void* SenderMain(void*)
{
    SenderLoop();
    return nullptr;
}

// With s_mutex held. The sender blocks every signal: signals of the process
// belong to the threads that wait for them.
bool StartSenderLocked()
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int error = pthread_create(&s_thread, nullptr, SenderMain, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0)
        return false;
    s_stop.store(false);
    s_state = kRunning;
    return true;
}

void AtForkPrepare()
{
    pthread_mutex_lock(&s_mutex);
}

void AtForkParent()
{
    pthread_mutex_unlock(&s_mutex);
}

// The child has no sender thread; the parent still sends what it queued, so
// the child drops its copy of the queue (freed on its next use) and its
// copies of the counters, and starts a sender of its own when it logs.
void AtForkChild()
{
    if (s_tail != nullptr) {
        s_tail->next = s_orphans;
        s_orphans = s_head;
    }
    s_head = s_tail = nullptr;
    s_queuedRecords = 0;
    s_queuedBytes = 0;
    s_state = kIdle;
    s_senderWaiting = false;
    s_senderLingering = false;
    s_flushWaiters = 0;
    s_stop.store(false);
    g_ulThreadCount.store(0);
    g_ulErrorCount.store(0);
    s_pid.store(0);
    t_tid = 0;
    pthread_cond_init(&s_wake, nullptr);
    pthread_cond_init(&s_drained, nullptr);
    pthread_mutex_unlock(&s_mutex);
}

void RegisterForkHandlers()
{
    pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
}

enum QueueResult { kQueued, kQueueFull, kNoSender };

QueueResult Enqueue(Record* r)
{
    pthread_mutex_lock(&s_mutex);
    FreeListLocked(s_orphans);
    if (s_state == kIdle && !StartSenderLocked()) {
        pthread_mutex_unlock(&s_mutex);
        return kNoSender;
    }
    if (s_state == kStopped || s_stop.load()) {
        pthread_mutex_unlock(&s_mutex);
        return kNoSender;
    }
    // One record larger than the byte budget still goes when nothing waits.
    if (s_queuedRecords >= kQueueRecords ||
        (s_head != nullptr && s_queuedBytes + r->size > kQueueBytes)) {
        pthread_mutex_unlock(&s_mutex);
        return kQueueFull;
    }
    r->next = nullptr;
    if (s_tail != nullptr)
        s_tail->next = r;
    else
        s_head = r;
    s_tail = r;
    ++s_queuedRecords;
    s_queuedBytes += r->size;
    g_ulThreadCount.fetch_add(1);
    // One wake-up call per sleep: the flags clear here, so later records
    // find the sender already woken.
    if (s_senderWaiting ||
        (s_senderLingering && (s_queuedRecords >= kWakeRecords || s_queuedBytes >= kWakeBytes))) {
        s_senderWaiting = false;
        s_senderLingering = false;
        pthread_cond_signal(&s_wake);
    }
    pthread_mutex_unlock(&s_mutex);
    return kQueued;
}

// Stops the sender thread and waits for its end; what is still queued counts
// as lost. Later records are sent by their callers.
void StopSender()
{
    pthread_mutex_lock(&s_mutex);
    if (s_state != kRunning) {
        s_state = kStopped;
        pthread_mutex_unlock(&s_mutex);
        return;
    }
    s_stop.store(true);
    pthread_cond_signal(&s_wake);
    const pthread_t thread = s_thread;
    pthread_mutex_unlock(&s_mutex);

    pthread_join(thread, nullptr);

    pthread_mutex_lock(&s_mutex);
    while (s_head != nullptr) {
        Record* r = s_head;
        s_head = r->next;
        std::free(r);
        g_ulErrorCount.fetch_add(1);
        EndPendingLocked();
    }
    s_tail = nullptr;
    s_queuedRecords = 0;
    s_queuedBytes = 0;
    s_state = kStopped;
    FreeListLocked(s_orphans);
    FreeListLocked(s_kept);
    s_keptBytes = 0;
    pthread_mutex_unlock(&s_mutex);
}

// With s_mutex held: waits until no send of this sender is pending.
bool WaitDrainedLocked(const timespec& deadline)
{
    ++s_flushWaiters;
    while (g_ulThreadCount.load() != 0) {
        if (pthread_cond_clockwait(&s_drained, &s_mutex, CLOCK_MONOTONIC, &deadline) == ETIMEDOUT)
            break;
    }
    --s_flushWaiters;
    return g_ulThreadCount.load() == 0;
}

// Runs when the object that holds this copy of the client is unloaded or the
// process ends: pending sends get a bounded time to finish, then the sender
// thread is stopped before its code goes away. Records that could not be
// delivered are reported then, as nothing may come after them to do it.
//
// The sender state above is internal to each object that compiles the
// runtime in. Inside the daemon, components bind to the daemon's client, so
// their own copy never starts a sender and their unload leaves the daemon's
// running; the client library keeps its client to itself and stops its own
// sender when it is unloaded.
class CForceWaitForUnloadIfLoggingIncomplete {
public:
    constexpr CForceWaitForUnloadIfLoggingIncomplete() = default;
    ~CForceWaitForUnloadIfLoggingIncomplete()
    {
        pthread_mutex_lock(&s_mutex);
        if (s_state == kRunning)
            WaitDrainedLocked(FUNCTIONS::MonotonicDeadline(kUnloadWaitMs));
        pthread_mutex_unlock(&s_mutex);
        StopSender();
        ReportLost(nullptr, kLastReportWaitMs);
    }
};

CForceWaitForUnloadIfLoggingIncomplete s_waitForUnload;

void FormatText(char (&text)[kTextBuffer], const char* format, va_list args)
{
    text[0] = '\0';
    if (format != nullptr && std::vsnprintf(text, sizeof(text), format, args) < 0)
        text[0] = '\0';
}

} // namespace

void LogThread(void*)
{
    SenderLoop();
}

bool LogFlush(unsigned ms)
{
    const timespec deadline = FUNCTIONS::MonotonicDeadline(ms);
    pthread_mutex_lock(&s_mutex);
    const bool drained = WaitDrainedLocked(deadline);
    pthread_mutex_unlock(&s_mutex);
    return drained;
}

bool DumpMessage(unsigned level, const void* data, unsigned long length, const char* text)
{
    if (data == nullptr)
        length = 0;
    if (text == nullptr)
        text = "";
    const size_t textLength = std::strlen(text);
    if (textLength > UINT32_MAX || length > UINT32_MAX) {
        g_ulErrorCount.fetch_add(1);
        return false;
    }
    const size_t size = sizeof(_NRVLOG_HEADER) + textLength + length;
    Record* r = NewRecord(size);
    if (r == nullptr) {
        g_ulErrorCount.fetch_add(1);
        return false;
    }
    r->next = nullptr;
    const _NRVLOG_HEADER h = MakeHeader(NRVLOG_RECORD, level, static_cast<uint32_t>(textLength),
                                        static_cast<uint32_t>(length));
    unsigned char* p = r->Bytes();
    std::memcpy(p, &h, sizeof(h));
    std::memcpy(p + sizeof(h), text, textLength);
    if (length != 0)
        std::memcpy(p + sizeof(h) + textLength, data, length);

    switch (Enqueue(r)) {
    case kQueued:
        return true;
    case kQueueFull:
        pthread_mutex_lock(&s_mutex);
        DropRecordLocked(r);
        pthread_mutex_unlock(&s_mutex);
        g_ulErrorCount.fetch_add(1);
        return false;
    case kNoSender:
        break;
    }
    // No sender thread (it could not be started, or the process is ending):
    // the caller sends the record itself.
    g_ulThreadCount.fetch_add(1);
    const bool sent = Send(r, nullptr);
    pthread_mutex_lock(&s_mutex);
    DropRecordLocked(r);
    EndPendingLocked();
    pthread_mutex_unlock(&s_mutex);
    return sent;
}

void LogMsg(unsigned level, const char* format, ...)
{
    char text[kTextBuffer];
    va_list args;
    va_start(args, format);
    FormatText(text, format, args);
    va_end(args);
    DumpMessage(level, nullptr, 0, text);
}

void Log(unsigned level, const void* data, unsigned long length, const char* format, ...)
{
    char text[kTextBuffer];
    va_list args;
    va_start(args, format);
    FormatText(text, format, args);
    va_end(args);
    DumpMessage(level, data, length, text);
}

void LogRaw(unsigned level, const void* data, unsigned long length)
{
    DumpMessage(level, data, length, "");
}

std::string GetString(unsigned type)
{
    const _NRVLOG_HEADER h = MakeHeader(type, 0, 0, 0);
    CLogPipe pipe;
    pipe.SetTimeout(kRequestTimeoutMs);
    if (!pipe.OpenPipe(0) || !pipe.Write(&h, sizeof(h))) {
        g_ulErrorCount.fetch_add(1);
        return std::string();
    }
    // The reply ends with a zero byte; a reply cut short is a failure.
    const uint32_t start = FUNCTIONS::GetTickCount();
    std::string reply;
    char buffer[4096];
    for (;;) {
        const ssize_t n = pipe.Read(buffer, sizeof(buffer));
        if (n <= 0)
            break;
        const void* zero = std::memchr(buffer, 0, static_cast<size_t>(n));
        if (zero != nullptr) {
            reply.append(buffer, static_cast<const char*>(zero) - buffer);
            return reply;
        }
        reply.append(buffer, static_cast<size_t>(n));
        if (reply.size() > kReplyLimit || FUNCTIONS::TicksSince(start) > kRequestTimeoutMs)
            break;
    }
    g_ulErrorCount.fetch_add(1);
    return std::string();
}

std::string GetLogConfig()
{
    return GetString(NRVLOG_READ_SETTINGS_DOCUMENT);
}

std::string GetLogSettings()
{
    return GetString(NRVLOG_READ_SETTINGS);
}

uint32_t SetLogSettings(std::string document)
{
    if (document.size() > UINT32_MAX - 1)
        return EINVAL;
    const _NRVLOG_HEADER h =
        MakeHeader(NRVLOG_SAVE_SETTINGS, 0, static_cast<uint32_t>(document.size()), 0);
    CLogPipe pipe;
    pipe.SetTimeout(kRequestTimeoutMs);
    if (!pipe.OpenPipe(0)) {
        g_ulErrorCount.fetch_add(1);
        return 111;  // ECONNREFUSED: the service cannot be reached
    }
    // A failed exchange answers the system error number; a time-out reads as
    // ETIMEDOUT and a service that closed without answering as ECONNRESET.
    auto failure = [](int error) -> uint32_t {
        g_ulErrorCount.fetch_add(1);
        if (error == EAGAIN || error == EWOULDBLOCK)
            return ETIMEDOUT;
        return error != 0 ? static_cast<uint32_t>(error) : ECONNRESET;
    };
    if (!pipe.Write(&h, sizeof(h)) || !pipe.Write(document.c_str(), document.size() + 1))
        return failure(errno);
    unsigned char reply[4];
    size_t got = 0;
    while (got < sizeof(reply)) {
        const ssize_t n = pipe.Read(reply + got, sizeof(reply) - got);
        if (n <= 0)
            return failure(n == 0 ? ECONNRESET : errno);
        got += static_cast<size_t>(n);
    }
    uint32_t result;
    std::memcpy(&result, reply, sizeof(result));
    return result;
}
