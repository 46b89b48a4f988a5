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

#include "Log.h"
#include "ServiceLimits.h"
#include "Thread.h"

namespace {

// A thread idle this long ends, unless it is its group's last idle one.
constexpr int kIdleMs = 5000;
// Groups get at least this many of the request threads each.
constexpr uint32_t kThreadsPerGroup = 32;
constexpr uint32_t kLinkEvents = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;

using Job = CRequestBatch::Job;

struct Group {
    int poll = -1;
    int wake = -1;  // in the poll set: jobs wait, or a thread is wanted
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

std::atomic<int> s_threads{0};  // request threads of every group
std::atomic<unsigned> s_nextGroup{0};
// Some group wants a thread or has jobs beyond its threads at the limit.
std::atomic<bool> s_starving{false};

void Signal(Group& group)
{
    const uint64_t one = 1;
    if (::write(group.wake, &one, sizeof(one)) < 0) {
        // The count is full: the group wakes anyway.
    }
}

void Clear(Group& group)
{
    uint64_t count;
    if (::read(group.wake, &count, sizeof(count)) < 0) {
        // Nothing was signalled.
    }
}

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

// One more thread for the group. At the thread limit the group is marked
// as wanting one, and the other groups are woken to give one up.
bool StartThread(Group& group)
{
    if (ReserveThread()) {
        group.wanting.store(false);
        return StartReserved(group);
    }
    if (!group.wanting.exchange(true)) {
        s_starving.store(true);
        Groups& all = AllGroups();
        for (int i = 0; i < all.count; ++i)
            if (&all.groups[i] != &group)
                Signal(all.groups[i]);
    }
    return false;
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
        Signal(group);
    return true;
}

void RunQueued(Group& group)
{
    Job job;
    while (PopJob(group, &job))
        job.function(job.argument);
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

void ServeLink(CPolledLink* link, int index)
{
    CRequestBatch batch(index);
    link->Serve(batch);
    Job job;
    if (batch.TakeFirst(&job))
        job.function(job.argument);
}

void ThreadBody(void* argument)
{
    Group& group = *static_cast<Group*>(argument);
    Groups& all = AllGroups();
    const int index = static_cast<int>(&group - all.groups);
    for (;;) {
        epoll_event event;
        const int n = ::epoll_wait(group.poll, &event, 1, kIdleMs);
        const int before = group.idle.fetch_sub(1);
        if (n <= 0) {
            if (n == 0 && before > 1 && group.queued.load() == 0) {
                group.threads.fetch_sub(1);
                s_threads.fetch_sub(1);
                return;
            }
            if (n < 0 && errno != EINTR)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            group.idle.fetch_add(1);
            continue;
        }
        // Another thread waits for the group's links while this one serves.
        if (before == 1)
            StartThread(group);
        if (event.data.ptr == &group) {
            Clear(group);
            // Its place may go to another group: this thread then ends.
            if (before > 1 && HelpStarving(group))
                return;
        } else {
            ServeLink(static_cast<CPolledLink*>(event.data.ptr), index);
        }
        RunQueued(group);
        group.idle.fetch_add(1);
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
        group.wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &group;
        if (group.poll < 0 || group.wake < 0 || ::epoll_ctl(group.poll, EPOLL_CTL_ADD, group.wake, &event) != 0) {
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
        if (all.groups[index].threads.load() != 0 || StartThread(all.groups[index]))
            return index;
    }
    return -1;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace {

bool WatchLink(int group, int operation, const char* what, int socket, CPolledLink* link)
{
    epoll_event event{};
    event.events = kLinkEvents;
    event.data.ptr = link;
    const int poll = AllGroups().groups[group].poll;
#if defined(__SANITIZE_THREAD__)
    // The race checker counts the call as a use of the link's descriptor
    // after the hand-off, which it cannot see: once armed, the link may be
    // served and closed by other threads while this call returns.
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    const int result = ::epoll_ctl(poll, operation, socket, &event);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#else
    const int result = ::epoll_ctl(poll, operation, socket, &event);
#endif
    if (result == 0)
        return true;
    LogMsg(0, "-- RequestThreads::%s epoll_ctl = <%d>", what, errno);
    return false;
}

} // namespace

bool RequestThreads::Attach(int group, int socket, CPolledLink* link)
{
    return WatchLink(group, EPOLL_CTL_ADD, "Attach", socket, link);
}

bool RequestThreads::Arm(int group, int socket, CPolledLink* link)
{
    return WatchLink(group, EPOLL_CTL_MOD, "Arm", socket, link);
}

void RequestThreads::Detach(int group, int socket)
{
    epoll_event unused{};
    ::epoll_ctl(AllGroups().groups[group].poll, EPOLL_CTL_DEL, socket, &unused);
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
    Signal(group);
    return true;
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
