#include "RequestExecutor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "Log.h"
#include "ServiceLimits.h"
#include "Thread.h"

namespace {

// A thread idle this long ends, unless it is its group's last idle one.
constexpr int kIdleMs = 5000;
// Groups get at least this many of the request threads each.
constexpr uint32_t kThreadsPerGroup = 32;
// Every arrival of bytes wakes one thread; none is woken for bytes that
// were there before (the holder of the turn reads until the socket is empty).
constexpr uint32_t kLinkEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;
// The poll set's mark for a group's own wake-up.
constexpr uint64_t kWakeToken = ~uint64_t(0);

using Job = CRequestBatch::Job;

struct Group {
    int poll = -1;
    CLinkWake wake;  // in the poll set: jobs wait, or a thread is wanted
    // Threads waiting on the poll set, or on their way to it.
    std::atomic<int> idle{0};
    std::atomic<int> threads{0};
    std::mutex lock;  // the queue
    std::deque<Job> jobs;
    std::atomic<int> queued{0};
    // No thread could be started for the group at the thread limit: an
    // idle thread of another group gives its place up.
    std::atomic<bool> wanting{false};
};

struct Groups {
    Group* groups = nullptr;
    int count = 0;
};

// A link's place in the poll sets' eyes. A token names a slot and its
// generation: a thread woken for a link takes the turn through the slot,
// which outlives the link, so a wake-up that comes after the link ended
// finds a newer generation and leaves the slot alone.
struct Slot {
    // The generation in the upper half; the turn's flags below.
    std::atomic<uint64_t> word{0};
    std::atomic<CPolledLink*> link{nullptr};
};
constexpr uint64_t kHeld = 1;   // a thread holds the link's turn
constexpr uint64_t kAgain = 2;  // bytes came while it was held
constexpr uint32_t kSlotsPerChunk = 1024;
constexpr uint32_t kChunks = 4096;

struct Slots {
    std::mutex lock;  // taken when links come and go, never per request
    uint32_t used = 0;
    std::vector<uint32_t> free;
};
// Chunks of slots, made as links come, never freed.
std::atomic<Slot*> s_chunks[kChunks];

Slots& AllSlots()
{
    static Slots* slots = new Slots;  // never destroyed
    return *slots;
}

Slot& SlotAt(uint32_t index)
{
    return s_chunks[index / kSlotsPerChunk].load(std::memory_order_acquire)[index % kSlotsPerChunk];
}

uint32_t Generation(uint64_t token)
{
    return static_cast<uint32_t>(token >> 32);
}

// A free slot holding link; its token goes to *token before the slot is
// published (what the caller wrote before is seen by the turn's first
// taker). False when none can be had.
bool NewSlot(CPolledLink* link, uint64_t* token)
{
    Slots& slots = AllSlots();
    uint32_t index;
    {
        std::lock_guard<std::mutex> guard(slots.lock);
        if (!slots.free.empty()) {
            index = slots.free.back();
            slots.free.pop_back();
        } else {
            if (slots.used == kSlotsPerChunk * kChunks)
                return false;
            index = slots.used;
            std::atomic<Slot*>& chunk = s_chunks[index / kSlotsPerChunk];
            if (chunk.load(std::memory_order_relaxed) == nullptr) {
                Slot* made = new (std::nothrow) Slot[kSlotsPerChunk];
                if (made == nullptr)
                    return false;
                chunk.store(made, std::memory_order_release);
            }
            ++slots.used;
        }
    }
    Slot& slot = SlotAt(index);
    uint64_t generation = (slot.word.load(std::memory_order_relaxed) >> 32) + 1;
    if (static_cast<uint32_t>(generation) == 0)
        generation = 1;
    generation &= 0xFFFFFFFFu;
    slot.link.store(link, std::memory_order_relaxed);
    *token = generation << 32 | index;
    slot.word.store(generation << 32, std::memory_order_release);
    return true;
}

void FreeSlot(uint64_t token)
{
    const uint32_t index = static_cast<uint32_t>(token);
    // Held for good by nobody: late wake-ups for the link take nothing.
    SlotAt(index).word.store(uint64_t(Generation(token)) << 32 | kHeld, std::memory_order_release);
    Slots& slots = AllSlots();
    std::lock_guard<std::mutex> guard(slots.lock);
    try {
        slots.free.push_back(index);
    } catch (const std::bad_alloc&) {
        // The slot stays unused.
    }
}

std::atomic<int> s_threads{0};  // request threads of every group
std::atomic<unsigned> s_nextGroup{0};
// Some group wants a thread or has jobs beyond its threads at the limit.
std::atomic<bool> s_starving{false};

bool ReserveThread()
{
    const int limit = static_cast<int>(ServiceLimits::Get(ServiceLimits::REQUEST_THREADS));
    int now = s_threads.load();
    do {
        if (now >= limit)
            return false;
    } while (!s_threads.compare_exchange_weak(now, now + 1));
    return true;
}

Groups& AllGroups();
void ThreadBody(void* group);

// Starts a thread for the group, counted idle; its place is reserved.
bool StartReserved(Group& group)
{
    group.threads.fetch_add(1);
    group.idle.fetch_add(1);
    CThread thread(1);
    if (thread.Start(&ThreadBody, &group))
        return true;
    group.idle.fetch_sub(1);
    group.threads.fetch_sub(1);
    s_threads.fetch_sub(1);
    return false;
}

enum class Started { kYes, kAtLimit, kFailed };

// One more thread for the group. At the thread limit the group is marked
// as wanting one, and the other groups are woken to give one up.
Started StartThread(Group& group)
{
    if (ReserveThread()) {
        group.wanting.store(false);
        return StartReserved(group) ? Started::kYes : Started::kFailed;
    }
    s_starving.store(true);
    if (!group.wanting.exchange(true)) {
        Groups& all = AllGroups();
        for (int i = 0; i < all.count; ++i)
            if (&all.groups[i] != &group)
                all.groups[i].wake.Signal();
    }
    return Started::kAtLimit;
}

bool PopJob(Group& group, Job* job)
{
    if (group.queued.load() == 0)
        return false;
    bool more;
    {
        std::lock_guard<std::mutex> guard(group.lock);
        if (group.jobs.empty())
            return false;
        *job = group.jobs.front();
        group.jobs.pop_front();
        group.queued.fetch_sub(1);
        more = !group.jobs.empty();
    }
    // Another idle thread takes the next one.
    if (more)
        group.wake.Signal();
    return true;
}

// At the thread limit a group that wants a thread and holds fewer than its
// share of them gets one from a group holding more: a thread of that group
// that ended a job moves over. The group the thread serves from then on.
Group& Rebalance(Group& own)
{
    if (!s_starving.load())
        return own;
    Groups& all = AllGroups();
    const int share = static_cast<int>(ServiceLimits::Get(ServiceLimits::REQUEST_THREADS)) / all.count;
    if (own.threads.load() <= share)
        return own;
    for (int i = 0; i < all.count; ++i) {
        Group& other = all.groups[i];
        if (&other != &own && other.threads.load() < share && other.wanting.exchange(false)) {
            other.threads.fetch_add(1);
            own.threads.fetch_sub(1);
            return other;
        }
    }
    return own;
}

// Runs queued jobs, oldest first, until none is left; the group the thread
// ends in.
Group& RunQueued(Group& group)
{
    Group* serving = &group;
    Job job;
    for (;;) {
        serving = &Rebalance(*serving);
        if (!PopJob(*serving, &job))
            return *serving;
        job.function(job.argument);
    }
}

// At the thread limit: a thread of a group that keeps another idle one runs
// the jobs other groups cannot start, then gives its place to a group that
// wants a thread. True when this thread ended its part in its group (its
// place went to another group).
bool HelpStarving(Group& own)
{
    if (!s_starving.load())
        return false;
    Groups& all = AllGroups();
    bool found = false;
    for (int i = 0; i < all.count; ++i) {
        Group& other = all.groups[i];
        if (&other == &own)
            continue;
        Job job;
        while (own.idle.load() > 0 && PopJob(other, &job)) {
            found = true;
            job.function(job.argument);
        }
        if (own.idle.load() > 0 && other.wanting.exchange(false)) {
            // This thread's place goes to that group.
            own.threads.fetch_sub(1);
            if (!StartReserved(other))
                other.wanting.store(true);
            return true;
        }
    }
    if (!found)
        s_starving.store(false);
    return false;
}

int IndexOf(const Group& group)
{
    return static_cast<int>(&group - AllGroups().groups);
}

void ThreadBody(void* argument)
{
    Group* group = static_cast<Group*>(argument);
    for (;;) {
        epoll_event event;
        const int n = ::epoll_wait(group->poll, &event, 1, kIdleMs);
        const int before = group->idle.fetch_sub(1);
        if (n <= 0) {
            if (n == 0 && before > 1 && group->queued.load() == 0) {
                group->threads.fetch_sub(1);
                s_threads.fetch_sub(1);
                return;
            }
            if (n < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            group->idle.fetch_add(1);
            continue;
        }
        const bool wake = event.data.u64 == kWakeToken;
        if (wake)
            group->wake.Clear();
        // The group's links are read whatever its requests do: the last
        // thread in the poll set starts another before it leaves it to run
        // requests. At the thread limit it stays: it reads, and queues what
        // it read for the group's other threads.
        bool stays = false;
        if (before == 1) {
            const bool work = !wake || group->queued.load() != 0;
            stays = !work || StartThread(*group) == Started::kAtLimit;
        }
        if (wake) {
            // Its place may go to another group: this thread then ends.
            if (before > 1 && HelpStarving(*group))
                return;
        } else if (CPolledLink* link = RequestThreads::TakeTurn(event.data.u64)) {
            CRequestBatch batch(IndexOf(*group));
            link->Serve(batch);
            Job job;
            if (!stays && batch.TakeFirst(&job))
                job.function(job.argument);
        }
        if (!stays)
            group = &RunQueued(*group);
        group->idle.fetch_add(1);
    }
}

Groups* CreateGroups()
{
    auto* all = new Groups;  // never destroyed
    const uint32_t limit = ServiceLimits::Get(ServiceLimits::REQUEST_THREADS);
    const uint32_t cores = std::max(1u, std::thread::hardware_concurrency());
    const int count = static_cast<int>(std::max(1u, std::min(cores, limit / kThreadsPerGroup)));
    all->groups = new Group[count];
    for (int i = 0; i < count; ++i) {
        Group& group = all->groups[i];
        group.poll = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kWakeToken;
        if (group.poll < 0 || group.wake.Descriptor() < 0 ||
            ::epoll_ctl(group.poll, EPOLL_CTL_ADD, group.wake.Descriptor(), &event) != 0) {
            LogMsg(0, "-- RequestThreads group %d: <%d>", i, errno);
            break;
        }
        all->count = i + 1;
    }
    return all;
}

Groups& AllGroups()
{
    static Groups* all = CreateGroups();
    return *all;
}

} // namespace

int RequestThreads::Join()
{
    Groups& all = AllGroups();
    const unsigned first = s_nextGroup.fetch_add(1);
    for (int tried = 0; tried < all.count; ++tried) {
        const int index = static_cast<int>((first + static_cast<unsigned>(tried)) % static_cast<unsigned>(all.count));
        // A group gets its first thread with its first link.
        if (all.groups[index].threads.load() != 0 || StartThread(all.groups[index]) == Started::kYes)
            return index;
    }
    return -1;
}

namespace {

bool WatchLink(int group, int operation, const char* what, int socket, uint64_t token)
{
    epoll_event event{};
    event.events = kLinkEvents;
    event.data.u64 = token;
    if (::epoll_ctl(AllGroups().groups[group].poll, operation, socket, &event) == 0)
        return true;
    LogMsg(0, "-- RequestThreads::%s epoll_ctl = <%d>", what, errno);
    return false;
}

} // namespace

bool RequestThreads::Attach(int group, int socket, CPolledLink* link, uint64_t* token)
{
    *token = 0;
    if (!NewSlot(link, token)) {
        LogMsg(0, "-- RequestThreads::Attach: no slot for the link");
        return false;
    }
    if (WatchLink(group, EPOLL_CTL_ADD, "Attach", socket, *token))
        return true;
    FreeSlot(*token);
    *token = 0;
    return false;
}

CPolledLink* RequestThreads::TakeTurn(uint64_t token)
{
    Slot& slot = SlotAt(static_cast<uint32_t>(token));
    const uint64_t mine = uint64_t(Generation(token)) << 32;
    uint64_t word = slot.word.load(std::memory_order_acquire);
    for (;;) {
        if ((word & ~(kHeld | kAgain)) != mine)
            return nullptr;
        if ((word & kHeld) == 0) {
            if (slot.word.compare_exchange_weak(word, word | kHeld, std::memory_order_acquire))
                return slot.link.load(std::memory_order_relaxed);
        } else if ((word & kAgain) != 0 ||
                   slot.word.compare_exchange_weak(word, word | kAgain, std::memory_order_release)) {
            return nullptr;
        }
    }
}

bool RequestThreads::Release(uint64_t token)
{
    Slot& slot = SlotAt(static_cast<uint32_t>(token));
    const uint64_t mine = uint64_t(Generation(token)) << 32;
    uint64_t held = mine | kHeld;
    if (slot.word.compare_exchange_strong(held, mine, std::memory_order_release))
        return true;
    // Bytes came meanwhile: the turn stays, the mark goes.
    slot.word.store(mine | kHeld, std::memory_order_relaxed);
    return false;
}

bool RequestThreads::Recheck(int group, int socket, uint64_t token)
{
    return WatchLink(group, EPOLL_CTL_MOD, "Recheck", socket, token);
}

void RequestThreads::Detach(int group, int socket, uint64_t token)
{
    epoll_event unused{};
    ::epoll_ctl(AllGroups().groups[group].poll, EPOLL_CTL_DEL, socket, &unused);
    FreeSlot(token);
}

bool RequestThreads::Waiting(int group)
{
    return AllGroups().groups[group].queued.load() != 0;
}

bool RequestThreads::Start(int index, void (*function)(void*), void* argument)
{
    Group& group = AllGroups().groups[index];
    try {
        std::lock_guard<std::mutex> guard(group.lock);
        group.jobs.push_back(Job{function, argument});
        group.queued.fetch_add(1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    group.wake.Signal();
    return true;
}

// ---- CLinkWake ----------------------------------------------------------------------

CLinkWake::CLinkWake() : m_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_fd < 0)
        LogMsg(0, "-- CLinkWake eventfd = <%d>", errno);
}

CLinkWake::~CLinkWake()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void CLinkWake::Signal()
{
    const uint64_t one = 1;
    if (m_fd >= 0 && ::write(m_fd, &one, sizeof(one)) < 0) {
        // Already signalled (the count is full): the poller wakes.
    }
}

void CLinkWake::Clear()
{
    uint64_t count;
    if (m_fd >= 0 && ::read(m_fd, &count, sizeof(count)) < 0) {
        // Nothing was signalled.
    }
}

// ---- CRequestBatch ------------------------------------------------------------

CRequestBatch::~CRequestBatch()
{
    Start();
}

void CRequestBatch::Add(void (*function)(void*), void* argument)
{
    if (m_count == 0)
        m_first = Job{function, argument};
    else
        m_more.push_back(Job{function, argument});
    ++m_count;
}

bool CRequestBatch::TakeFirst(Job* job)
{
    if (m_count == 0)
        return false;
    // Requests of the group wait already: these queue up behind them.
    if (RequestThreads::Waiting(m_group)) {
        Start();
        return false;
    }
    *job = m_first;
    m_count = 0;
    StartMore();
    return true;
}

void CRequestBatch::Start()
{
    if (m_count == 0)
        return;
    m_count = 0;
    StartOne(m_first);
    StartMore();
}

void CRequestBatch::StartMore()
{
    std::vector<Job> jobs;
    jobs.swap(m_more);
    for (const Job& job : jobs)
        StartOne(job);
}

void CRequestBatch::StartOne(const Job& job)
{
    if (!RequestThreads::Start(m_group, job.function, job.argument))
        job.function(job.argument);
}
