#include "Log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <pugixml.hpp>

#include "Functions.h"
#include "LogLevels.h"
#include "LogPipe.h"
#include "Paths.h"

std::atomic<uint32_t> g_ulErrorCount{0};
std::atomic<uint32_t> g_ulThreadCount{0};

namespace {

constexpr size_t kTextBuffer = 2048;          // at most 2047 characters of text
constexpr uint32_t kQueueRecords = 4096;      // records waiting for the senders
constexpr size_t kQueueBytes = 8u << 20;      // bytes waiting for the senders
constexpr uint32_t kSendTimeoutMs = 2000;     // one record may wait this long for the socket
constexpr uint32_t kRequestTimeoutMs = 5000;  // a settings request waits this long
constexpr size_t kReplyLimit = 16u << 20;     // longest settings reply taken
constexpr unsigned kUnloadWaitMs = 3000;      // pending sends get this long at unload
// A record waits as long for room in a full backlog as for room in its
// socket: a busy service holds the sender back instead of losing records.
constexpr uint32_t kConnectWaitMs = kSendTimeoutMs;
constexpr uint32_t kLastReportWaitMs = 1000;  // the last report of lost records waits this long for it

// Records go out through a few senders, each a thread with a queue of its
// own (a lane). The records of one thread always take the same lane, so
// they arrive in the order they were made; a sender connects for its next
// record only once the last one is written, and the service writes them in
// that order. A busy process thus has several connections made and written
// at once instead of one after the other, and its senders get their share
// of the processors beside its other threads.
constexpr unsigned kLanes = 4;
constexpr uint32_t kBatch = 256;  // records a sender takes from its lane at once

// A sender that ran out of records looks for new ones this often, so long as
// records came within the last kLingerRounds looks; callers do not wake it
// meanwhile. A busy process thus queues its records without a wake-up call
// each, and the sender takes them in batches.
constexpr uint64_t kLingerMs = 1;
constexpr unsigned kLingerRounds = 100;
// A lingering sender is woken at once when this much waits in its lane.
constexpr uint32_t kWakeRecords = 256;
constexpr size_t kWakeBytes = 1u << 20;

// The log service's level settings are looked at this often (by the first
// sender, also while idle): records of a level the service does not write
// are dropped before they are formatted.
constexpr uint64_t kLevelLookMs = 1000;
constexpr size_t kSettingsLimit = 1u << 20;  // a larger settings file is not read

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

struct Lane {
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;  // a record was queued, or stop
    Record* head = nullptr;
    Record* tail = nullptr;
    uint32_t records = 0;
    size_t bytes = 0;
    bool started = false;    // its thread runs
    bool waiting = false;    // asleep until a record wakes it
    bool lingering = false;  // looks again shortly; woken only when much waits
    pthread_t thread{};
};

// Sender state. Everything here is constant-initialised and never destroyed,
// and the sender threads use raw pthreads only: the event and thread classes
// log through this client.
pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_drained = PTHREAD_COND_INITIALIZER;  // no send pending any more
Lane s_lanes[kLanes];
int s_watcher = -1;  // the lane whose sender looks at the level settings
// Changed with s_mutex held; read without it too, so that a record made
// while the queue is full is counted lost before anything is done for it,
// and callers of a busy process do not queue up on s_mutex only to hear that.
std::atomic<uint32_t> s_queuedRecords{0};
size_t s_queuedBytes = 0;
Record* s_orphans = nullptr;  // a forked child's copy of the parent's queue
Record* s_kept = nullptr;     // blocks kept for reuse
size_t s_keptBytes = 0;
SenderState s_state = kIdle;
unsigned s_flushWaiters = 0;
std::atomic<bool> s_stop{false};
pthread_once_t s_once = PTHREAD_ONCE_INIT;

std::atomic<uint32_t> s_pid{0};
thread_local uint32_t t_tid = 0;

// Levels the service writes: bit i for entry i of g_pLevelTypes, and
// kLevelsKnown once its settings were read; until then every record goes.
constexpr uint32_t kLevelsKnown = 1u << 31;
std::atomic<uint32_t> s_levels{0};

// What the settings file was when it was read last (only the watching
// sender touches these).
struct SettingsStamp {
    dev_t device;
    ino_t inode;
    off_t size;
    time_t seconds;
    long nanoseconds;
    bool operator==(const SettingsStamp& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && seconds == o.seconds &&
               nanoseconds == o.nanoseconds;
    }
};
SettingsStamp s_settingsStamp{};
bool s_settingsRead = false;
uint64_t s_nextLevelLookMs = 0;

void RegisterForkHandlers();

uint64_t NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000u + static_cast<uint64_t>(t.tv_nsec) / 1000000u;
}

uint32_t ThreadId()
{
    if (t_tid == 0)
        t_tid = static_cast<uint32_t>(syscall(SYS_gettid));
    return t_tid;
}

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
    _NRVLOG_HEADER h{};
    h.seconds = now.tv_sec;
    h.microseconds = now.tv_usec;
    h.processId = pid;
    h.threadId = ThreadId();
    h.messageType = type;
    h.level = level;
    h.textLength = textLength;
    h.dataLength = dataLength;
    return h;
}

// The levels the settings document gives; 0 (unknown) when it does not
// parse.
uint32_t LevelsFrom(const std::string& document)
{
    pugi::xml_document xml;
    if (!xml.load_buffer(document.data(), document.size()))
        return 0;
    const pugi::xml_node root = xml.child("xmlroot");
    if (!root)
        return 0;
    // Top-level properties, by key ("/" and their id).
    auto find = [&](const char* key, std::string* value) {
        for (const pugi::xml_node& p : root.children("property")) {
            if (std::strcmp(p.attribute("id").value(), key + 1) == 0) {
                *value = p.attribute("value").value();
                return true;
            }
        }
        return false;
    };
    std::string enable, value;
    const bool hasEnable = find("/Log.Enable", &enable);
    uint32_t levels = kLevelsKnown;
    for (unsigned i = 0; i < kLevelTypes; ++i) {
        const bool hasValue = find(g_pLevelTypes[i].key, &value);
        if (LevelMode(g_pLevelTypes[i], hasEnable ? &enable : nullptr, hasValue ? &value : nullptr) !=
            LOG_MODE_NONE)
            levels |= 1u << i;
    }
    return levels;
}

// Run by the watching sender, without the sender lock: reads the service's
// level settings again when their file changed.
void LookAtLevels()
{
    const std::string path = VeltraPaths::LogSettingsFile();
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kSettingsLimit)) {
        // No settings (yet): the service decides.
        s_settingsRead = false;
        s_levels.store(0, std::memory_order_relaxed);
        return;
    }
    const SettingsStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    if (s_settingsRead && stamp == s_settingsStamp)
        return;
    std::string document;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
        char buffer[8192];
        ssize_t n;
        while (document.size() <= kSettingsLimit && (n = read(fd, buffer, sizeof(buffer))) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                document.clear();
                break;
            }
            document.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
    }
    s_settingsStamp = stamp;
    s_settingsRead = true;
    s_levels.store(LevelsFrom(document), std::memory_order_relaxed);
}

void LookAtLevelsWhenDue()
{
    const uint64_t now = NowMs();
    if (now < s_nextLevelLookMs)
        return;
    s_nextLevelLookMs = now + kLevelLookMs;
    LookAtLevels();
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

// With s_mutex held: count sends less pending.
void EndPendingLocked(uint32_t count = 1)
{
    if (g_ulThreadCount.fetch_sub(count) == count && s_flushWaiters != 0)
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

// With s_mutex held: a sender's wait for the next record. The watching
// sender wakes now and then to look at the level settings.
void WaitForRecordLocked(Lane& lane, bool watcher)
{
    unsigned idle = 0;
    while (lane.head == nullptr && !s_stop.load()) {
        if (idle < kLingerRounds) {
            const timespec deadline = FUNCTIONS::MonotonicDeadline(kLingerMs);
            lane.lingering = true;
            pthread_cond_clockwait(&lane.wake, &s_mutex, CLOCK_MONOTONIC, &deadline);
            lane.lingering = false;
            ++idle;
        } else {
            lane.waiting = true;
            if (watcher) {
                const timespec deadline = FUNCTIONS::MonotonicDeadline(kLevelLookMs);
                pthread_cond_clockwait(&lane.wake, &s_mutex, CLOCK_MONOTONIC, &deadline);
            } else {
                pthread_cond_wait(&lane.wake, &s_mutex);
            }
            lane.waiting = false;
        }
        if (watcher) {
            pthread_mutex_unlock(&s_mutex);
            LookAtLevelsWhenDue();
            pthread_mutex_lock(&s_mutex);
        }
    }
}

// A sender: sends the records of its lane one by one, in order, taking
// them in batches.
void SenderLoop(Lane& lane)
{
    pthread_mutex_lock(&s_mutex);
    const bool watcher = &lane == &s_lanes[s_watcher];
    if (watcher) {
        pthread_mutex_unlock(&s_mutex);
        LookAtLevels();
        pthread_mutex_lock(&s_mutex);
    }
    for (;;) {
        WaitForRecordLocked(lane, watcher);
        if (s_stop.load())
            break;
        Record* batch = lane.head;
        Record* last = batch;
        uint32_t taken = 1;
        size_t bytes = batch->size;
        while (taken < kBatch && last->next != nullptr) {
            last = last->next;
            ++taken;
            bytes += last->size;
        }
        lane.head = last->next;
        if (lane.head == nullptr)
            lane.tail = nullptr;
        last->next = nullptr;
        lane.records -= taken;
        lane.bytes -= bytes;
        s_queuedRecords.fetch_sub(taken, std::memory_order_relaxed);
        s_queuedBytes -= bytes;
        pthread_mutex_unlock(&s_mutex);

        for (Record* r = batch; r != nullptr; r = r->next)
            Send(r, &s_stop);
        if (watcher)
            LookAtLevelsWhenDue();

        pthread_mutex_lock(&s_mutex);
        while (batch != nullptr) {
            Record* r = batch;
            batch = r->next;
            DropRecordLocked(r);
        }
        EndPendingLocked(taken);
    }
    pthread_mutex_unlock(&s_mutex);
}

void* SenderMain(void* lane)
{
    LogThread(lane);
    return nullptr;
}

// With s_mutex held: starts the sender of a lane. Senders block every
// signal: signals of the process belong to the threads that wait for them.
bool StartLaneLocked(Lane& lane)
{
    if (s_watcher < 0)
        s_watcher = static_cast<int>(&lane - s_lanes);
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    const int error = pthread_create(&lane.thread, nullptr, SenderMain, &lane);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (error != 0) {
        if (s_watcher == &lane - s_lanes)
            s_watcher = -1;
        return false;
    }
    lane.started = true;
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
// copies of the counters, and starts senders of its own when it logs.
void AtForkChild()
{
    for (Lane& lane : s_lanes) {
        if (lane.tail != nullptr) {
            lane.tail->next = s_orphans;
            s_orphans = lane.head;
        }
        lane.head = lane.tail = nullptr;
        lane.records = 0;
        lane.bytes = 0;
        lane.started = false;
        lane.waiting = false;
        lane.lingering = false;
        pthread_cond_init(&lane.wake, nullptr);
    }
    s_watcher = -1;
    s_queuedRecords.store(0, std::memory_order_relaxed);
    s_queuedBytes = 0;
    s_state = kIdle;
    s_flushWaiters = 0;
    s_stop.store(false);
    g_ulThreadCount.store(0);
    g_ulErrorCount.store(0);
    s_pid.store(0);
    t_tid = 0;
    s_nextLevelLookMs = 0;
    pthread_cond_init(&s_drained, nullptr);
    pthread_mutex_unlock(&s_mutex);
}

void RegisterForkHandlers()
{
    pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
}

enum QueueResult { kQueued, kQueueFull, kNoSender };

// With s_mutex held: whether the queue has no room for the record. One
// record larger than the byte budget still goes when nothing waits.
bool QueueFullLocked(const Record* r)
{
    const uint32_t records = s_queuedRecords.load(std::memory_order_relaxed);
    return records >= kQueueRecords || (records != 0 && s_queuedBytes + r->size > kQueueBytes);
}

QueueResult Enqueue(Record* r)
{
    Lane& lane = s_lanes[ThreadId() % kLanes];
    pthread_mutex_lock(&s_mutex);
    FreeListLocked(s_orphans);
    if (s_state == kIdle) {
        s_stop.store(false);
        s_state = kRunning;
    }
    // All senders start with the first record, so that the threads of the
    // process are the same from then on.
    if (!lane.started && s_state == kRunning && !s_stop.load()) {
        for (Lane& other : s_lanes)
            if (!other.started)
                StartLaneLocked(other);
    }
    if (s_state == kStopped || s_stop.load() || !lane.started) {
        pthread_mutex_unlock(&s_mutex);
        return kNoSender;
    }
    // A record that finds no room is lost at once: no caller ever waits
    // for the senders.
    if (QueueFullLocked(r)) {
        pthread_mutex_unlock(&s_mutex);
        return kQueueFull;
    }
    r->next = nullptr;
    if (lane.tail != nullptr)
        lane.tail->next = r;
    else
        lane.head = r;
    lane.tail = r;
    ++lane.records;
    lane.bytes += r->size;
    s_queuedRecords.fetch_add(1, std::memory_order_relaxed);
    s_queuedBytes += r->size;
    g_ulThreadCount.fetch_add(1);
    // One wake-up call per sleep: the flags clear here, so later records
    // find the sender already woken.
    if (lane.waiting || (lane.lingering && (lane.records >= kWakeRecords || lane.bytes >= kWakeBytes))) {
        lane.waiting = false;
        lane.lingering = false;
        pthread_cond_signal(&lane.wake);
    }
    pthread_mutex_unlock(&s_mutex);
    return kQueued;
}

// Stops the senders and waits for their end; what is still queued counts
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
    for (Lane& lane : s_lanes)
        pthread_cond_signal(&lane.wake);
    pthread_mutex_unlock(&s_mutex);

    for (Lane& lane : s_lanes)
        if (lane.started)
            pthread_join(lane.thread, nullptr);

    pthread_mutex_lock(&s_mutex);
    for (Lane& lane : s_lanes) {
        while (lane.head != nullptr) {
            Record* r = lane.head;
            lane.head = r->next;
            std::free(r);
            g_ulErrorCount.fetch_add(1);
            EndPendingLocked();
        }
        lane.tail = nullptr;
        lane.records = 0;
        lane.bytes = 0;
        lane.started = false;
    }
    s_queuedRecords.store(0, std::memory_order_relaxed);
    s_queuedBytes = 0;
    s_state = kStopped;
    FreeListLocked(s_orphans);
    FreeListLocked(s_kept);
    s_keptBytes = 0;
    pthread_mutex_unlock(&s_mutex);
}

// With s_mutex held: waits until no send of this client is pending.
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
// threads are stopped before their code goes away. Records that could not be
// delivered are reported then, as nothing may come after them to do it.
//
// The sender state above is internal to each object that compiles the
// runtime in. Inside the daemon, components bind to the daemon's client, so
// their own copy never starts a sender and their unload leaves the daemon's
// running; the client library keeps its client to itself and stops its own
// senders when it is unloaded.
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

// A record made while the queue is full is counted lost at once, before
// anything is done for it.
bool LostAtOnce()
{
    if (s_queuedRecords.load(std::memory_order_relaxed) < kQueueRecords)
        return false;
    g_ulErrorCount.fetch_add(1);
    return true;
}

void FormatText(char (&text)[kTextBuffer], const char* format, va_list args)
{
    text[0] = '\0';
    if (format != nullptr && std::vsnprintf(text, sizeof(text), format, args) < 0)
        text[0] = '\0';
}

} // namespace

void LogThread(void* lane)
{
    SenderLoop(*static_cast<Lane*>(lane));
}

bool LogLevelWanted(unsigned level)
{
    const uint32_t levels = s_levels.load(std::memory_order_relaxed);
    if (!(levels & kLevelsKnown))
        return true;
    const int i = level < kLevelTypes && g_pLevelTypes[level].level == level ? static_cast<int>(level)
                                                                              : LevelIndex(level);
    return i >= 0 && (levels & (1u << i)) != 0;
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
    if (!LogLevelWanted(level))
        return true;
    if (LostAtOnce())
        return false;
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
    if (!LogLevelWanted(level) || LostAtOnce())
        return;
    char text[kTextBuffer];
    va_list args;
    va_start(args, format);
    FormatText(text, format, args);
    va_end(args);
    DumpMessage(level, nullptr, 0, text);
}

void Log(unsigned level, const void* data, unsigned long length, const char* format, ...)
{
    if (!LogLevelWanted(level) || LostAtOnce())
        return;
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
