#include "RequestExecutor.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "Event.h"
#include "ServiceLimits.h"
#include "Thread.h"

namespace {

// The pool. A thread that finished its job waits a while for the next one
// instead of ending, which spares the start of a new thread for most jobs. A
// job never waits for a busy thread while there are fewer than the limit:
// when none is idle, a new one starts. At the limit a job that may wait
// waits until a thread is free.
struct Pool {
    struct Job {
        void (*function)(void*);
        void* argument;
    };
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    int idle = 0;
    int threads = 0;

    static Pool& Get()
    {
        static auto* pool = new Pool;  // never destroyed
        return *pool;
    }

    static void Worker(void* first)
    {
        Pool& self = Get();
        Job job = *static_cast<Job*>(first);
        delete static_cast<Job*>(first);
        for (;;) {
            job.function(job.argument);
            std::unique_lock<std::mutex> lock(self.mutex);
            ++self.idle;
            const bool more = self.wake.wait_for(lock, std::chrono::seconds(5), [&] { return !self.jobs.empty(); });
            --self.idle;
            if (!more) {
                --self.threads;
                return;
            }
            job = self.jobs.front();
            self.jobs.pop_front();
        }
    }

    bool Run(void (*function)(void*), void* argument, bool mayWait)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            const bool atLimit = threads >= static_cast<int>(ServiceLimits::Get(ServiceLimits::REQUEST_THREADS));
            if (idle > static_cast<int>(jobs.size()) || (atLimit && mayWait)) {
                jobs.push_back(Job{function, argument});
                wake.notify_one();
                return true;
            }
            if (atLimit)
                return false;
            ++threads;
        }
        Job* first = new Job{function, argument};
        CThread thread(1);
        if (!thread.Start(&Pool::Worker, first)) {
            delete first;
            std::lock_guard<std::mutex> lock(mutex);
            --threads;
            return false;
        }
        return true;
    }
};

} // namespace

bool RequestThreads::Start(void (*function)(void*), void* argument, bool mayWait)
{
    try {
        return Pool::Get().Run(function, argument, mayWait);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// ---- CRequestBatch ------------------------------------------------------------

CRequestBatch::~CRequestBatch()
{
    Start();
}

void CRequestBatch::Add(void (*function)(void*), void* argument)
{
    m_jobs.push_back(Job{function, argument});
}

void CRequestBatch::Start()
{
    std::vector<Job> jobs;
    jobs.swap(m_jobs);
    for (const Job& job : jobs)
        if (!RequestThreads::Start(job.function, job.argument, true))
            job.function(job.argument);
}

void CRequestBatch::Run()
{
    if (m_jobs.empty())
        return;
    const Job first = m_jobs.front();
    m_jobs.erase(m_jobs.begin());
    Start();
    first.function(first.argument);
}

// ---- CDispatchTurn ----------------------------------------------------------------

struct CDispatchTurn::State {
    explicit State(std::function<void(CRequestBatch&)> run) : cycle(std::move(run)) {}
    const std::function<void(CRequestBatch&)> cycle;
    std::mutex mutex;
    std::condition_variable free;  // the turn was given up, or the server stops
    bool taken = false;            // a thread runs the cycles
    int waiting = 0;               // threads waiting to take the turn
    int starting = 0;              // threads started for it, not waiting yet
    std::atomic<bool> stopping{false};
};

CDispatchTurn::CDispatchTurn(std::function<void(CRequestBatch&)> cycle)
    : m_state(std::make_shared<State>(std::move(cycle)))
{
}

bool CDispatchTurn::Stopping() const
{
    return m_state->stopping.load();
}

bool CDispatchTurn::EnsureSuccessor(const std::shared_ptr<State>& state)
{
    if (state->waiting > 0 || state->starting > 0)
        return true;
    auto* hold = new (std::nothrow) std::shared_ptr<State>(state);
    if (hold == nullptr)
        return false;
    ++state->starting;
    // At the limit of request threads the turn stays where it is.
    if (!RequestThreads::Start(&CDispatchTurn::CycleThread, hold, false)) {
        --state->starting;
        delete hold;
        return false;
    }
    return true;
}

// A thread of the cycles: waits for the turn, runs cycles until one completes
// requests, hands the turn on and runs one of them. Afterwards it takes the
// turn back when it is still free, or waits for it when no other thread does,
// else it ends.
void CDispatchTurn::CycleThread(void* argument)
{
    std::shared_ptr<State> state = std::move(*static_cast<std::shared_ptr<State>*>(argument));
    delete static_cast<std::shared_ptr<State>*>(argument);
    std::unique_lock<std::mutex> lock(state->mutex);
    --state->starting;
    for (;;) {
        ++state->waiting;
        while (state->taken && !state->stopping.load())
            state->free.wait(lock);
        --state->waiting;
        if (state->stopping.load())
            return;
        state->taken = true;
        lock.unlock();

        bool handedOn = false;
        while (!state->stopping.load()) {
            CRequestBatch batch;
            state->cycle(batch);
            if (batch.Empty())
                continue;
            lock.lock();
            handedOn = state->stopping.load() || EnsureSuccessor(state);
            if (handedOn)
                state->taken = false;
            lock.unlock();
            if (handedOn) {
                // Woken after the lock is given up, so the waiter does not
                // wake only to wait for the lock.
                state->free.notify_all();
                batch.Run();
                break;
            }
            // No thread to take the turn: it stays here, the requests go
            // to threads of their own.
            batch.Start();
        }
        lock.lock();
        if (!handedOn) {
            // Stopping: the turn goes back for the last time.
            state->taken = false;
            state->free.notify_all();
            return;
        }
        // The turn may still be free: the thread woken for it has not come
        // yet. This thread then takes it back at once, so no request waits
        // for that wake-up; else it ends unless no other thread waits.
        if (state->stopping.load() || (state->taken && (state->waiting > 0 || state->starting > 0)))
            return;
    }
}

void CDispatchTurn::Dispatch(const std::function<bool(uint32_t ms)>& stopRequested)
{
    bool handedOn;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        handedOn = EnsureSuccessor(m_state);
    }
    while (!stopRequested(handedOn ? INFINITE_WAIT : 0)) {
        // No thread to spare for the cycles: they run here for now, and
        // every request on a thread of its own.
        {
            CRequestBatch batch;
            m_state->cycle(batch);
            batch.Start();
        }
        std::lock_guard<std::mutex> lock(m_state->mutex);
        handedOn = EnsureSuccessor(m_state);
    }
    // The thread holding the turn ends its cycle; none takes it again.
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stopping.store(true);
    m_state->free.notify_all();
    while (m_state->taken)
        m_state->free.wait(lock);
}
