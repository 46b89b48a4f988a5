// How the daemon runs its clients' requests. Each request runs on a thread
// of its own, taken from a pool of request threads. A server's dispatcher
// cycles (poll, read, reassemble) run on those threads too, one thread at a
// time: the thread holding the server's turn. A cycle hands the requests it
// completes to its caller in a batch; when the batch is not empty, the thread
// hands the turn on to another thread and runs one of the requests itself,
// which spares handing that request to another thread, and starts the others
// on threads of their own, so requests of one link still run side by side.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace RequestThreads {

// Runs function(argument) on one of the request threads; false when no
// thread can be had. At the limit of those threads the job waits for a free
// one when it may, else it is refused.
bool Start(void (*function)(void*), void* argument, bool mayWait);

} // namespace RequestThreads

// The requests one dispatcher cycle completed, waiting to start. Whatever is
// still in it when it is destroyed starts then.
class CRequestBatch {
public:
    CRequestBatch() = default;
    ~CRequestBatch();
    CRequestBatch(const CRequestBatch&) = delete;
    CRequestBatch& operator=(const CRequestBatch&) = delete;

    // May throw std::bad_alloc; the request is then not in the batch.
    void Add(void (*function)(void*), void* argument);
    bool Empty() const { return m_jobs.empty(); }
    // Starts every request but the first, then runs the first on this thread.
    void Run();
    // Starts every request on a thread of its own; one for which no thread
    // can be had runs here, so none is lost.
    void Start();

private:
    struct Job {
        void (*function)(void*);
        void* argument;
    };
    std::vector<Job> m_jobs;
};

// Who runs a server's dispatcher cycles: one thread at a time holds the turn.
// State shared with the threads that run the cycles, so that a thread still
// finishing a request after the server ended touches only this.
class CDispatchTurn {
public:
    // cycle: one dispatcher cycle; the requests it completes go into the
    // batch it is given.
    explicit CDispatchTurn(std::function<void(CRequestBatch&)> cycle);

    // The server's dispatcher thread. It hands the cycles to request threads
    // and waits until stopRequested(ms), which waits up to ms, says to stop;
    // while no request thread can be had, it runs the cycles itself and
    // starts every request on a thread of its own. On the way out it waits
    // until the thread holding the turn has finished its cycle: no cycle
    // runs after this returns.
    void Dispatch(const std::function<bool(uint32_t ms)>& stopRequested);
    // True once the dispatcher is on its way out.
    bool Stopping() const;

private:
    struct State;
    // With the state's mutex held: true when a thread will take the turn
    // after the caller (one waits or was started for it).
    static bool EnsureSuccessor(const std::shared_ptr<State>& state);
    static void CycleThread(void* state);

    std::shared_ptr<State> m_state;
};
