// How the daemon reads its links and runs their requests. The request
// threads form a few groups; each link belongs to one. A group's idle threads
// wait on the group's poll set, which wakes one of them whenever bytes come
// on a link. The woken thread takes the link's reading turn unless another
// thread holds it (that one then reads again before it gives the turn up),
// reads what came, gives the turn up (or parks it while the link has its
// limit of requests running, or ends the link) and then runs one of the
// requests it read itself; the others go to the group's queue, where further
// threads of the group take them, oldest first, so requests of one link
// still run side by side. While requests of the group wait in the queue, the
// ones just read queue up behind them.
//
// Nothing on the way of one request is shared by all requests: a thread
// leaving the poll set as its group's last idle one starts another first,
// so a link's request never waits for a request of another link while the
// thread limit allows; the groups have their own poll set, queue and counts.
// At the thread limit the last one stays in the poll set and only reads, so
// every link is still read (and a TCP link's keep-alive heard) whatever the
// requests of other links do; a request then waits for a thread, not for
// the requests of other links read after it, and a group holding more than
// its share of the threads gives one to a group that wants one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CRequestBatch;

// Wakes a poller out of its wait: a server's dispatcher (a link has output
// waiting for its socket, or it ended), or a group of request threads.
class CLinkWake {
public:
    CLinkWake();
    ~CLinkWake();
    CLinkWake(const CLinkWake&) = delete;
    CLinkWake& operator=(const CLinkWake&) = delete;

    int Descriptor() const { return m_fd; }
    void Signal();
    void Clear();

private:
    int m_fd;
};

// A link served by the request threads.
class CPolledLink {
public:
    virtual ~CPolledLink() = default;
    // Runs on a thread that holds the link's reading turn (one at a time):
    // reads, puts the requests it completes into the batch, and gives the
    // turn up before it returns (RequestThreads::Release, a park, or an end).
    virtual void Serve(CRequestBatch& batch) = 0;
};

namespace RequestThreads {

// The group a new link joins, or -1 when no group has a thread.
int Join();
// Adds a link's socket to the group's poll set. The link's token is stored
// in *token first: the link may be served at once. False (and *token 0)
// when it could not be added.
bool Attach(int group, int socket, CPolledLink* link, uint64_t* token);
// For a thread woken for the link: the link when it took the turn; nullptr
// when the link ended, or when another thread holds the turn (that one is
// told to read again when it gives the turn up).
CPolledLink* TakeTurn(uint64_t token);
// The holder of the link's turn gives it up. False when bytes came while it
// read: the caller keeps the turn and reads again.
bool Release(uint64_t token);
// With the turn, when bytes may be left unread: the poll set looks at the
// socket again and wakes a thread for what is there. False when that failed
// (the link must then end).
bool Recheck(int group, int socket, uint64_t token);
// Takes the link's socket out of its group's poll set; only the holder of
// its turn does, when the link ends. The token is stale from then on.
void Detach(int group, int socket, uint64_t token);
// True while jobs of the group wait for a thread.
bool Waiting(int group);
// Runs function(argument) on a thread of the group. At the limit of request
// threads the job waits for one of them; false only without memory for it.
bool Start(int group, void (*function)(void*), void* argument);

} // namespace RequestThreads

// The requests one reading turn completed, waiting to start. Whatever is
// still in it when it is destroyed starts then.
class CRequestBatch {
public:
    struct Job {
        void (*function)(void*);
        void* argument;
    };

    explicit CRequestBatch(int group) : m_group(group) {}
    ~CRequestBatch();
    CRequestBatch(const CRequestBatch&) = delete;
    CRequestBatch& operator=(const CRequestBatch&) = delete;

    // May throw std::bad_alloc; the request is then not in the batch.
    void Add(void (*function)(void*), void* argument);
    bool Empty() const { return m_count == 0; }
    // Takes the first request out for the caller to run itself and starts
    // the others on threads of the group; false when the batch is empty, or
    // when requests of the group wait already (the batch then queues up
    // behind them).
    bool TakeFirst(Job* job);
    // Starts every request on a thread of the group; one for which no
    // thread can be had runs here, so none is lost.
    void Start();

private:
    void StartMore();
    void StartOne(const Job& job);

    int m_group;
    // Most turns complete one request: it needs no allocation.
    Job m_first{nullptr, nullptr};
    size_t m_count = 0;
    std::vector<Job> m_more;
};
