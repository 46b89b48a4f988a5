// The intake of the log service: a few threads that accept connections on
// the one listening socket and take the first bytes each sender wrote,
// handing both on to the serving loop in the order they were accepted.
//
// A sender connects for its next record only once the last one is written,
// so taking connections in the order of acceptance, and every byte already
// there from an older connection before a newer one, keeps the records of
// each sending thread in order. One thread at a time accepts, under the
// accept lock, numbering the connections as it goes, and only that: the
// other threads read them meanwhile, and a run of them is handed on once
// every older one was, so the loop sees them in the order they were
// accepted. Closing connections and the wake-ups happen beside that.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

class CIntake {
public:
    // Bytes taken from a connection at once; a record with more is read
    // further by the serving loop.
    static constexpr size_t kFirstBytes = 4096;

    struct Accepted {
        Accepted() {}  // left as it is: the intake fills what it uses
        int fd;
        uint64_t ticket;  // order of acceptance
        int error;   // of the first read (0: none; EAGAIN: nothing there yet)
        bool ended;  // the sender closed after what was taken
        size_t length;
        unsigned char bytes[kFirstBytes];
    };

    CIntake() = default;
    ~CIntake();
    CIntake(const CIntake&) = delete;
    CIntake& operator=(const CIntake&) = delete;

    // Threads on the listening socket (non-blocking); wake is written (an
    // eventfd) when connections wait for a loop that found none before.
    // At most maxOpen connections are open at once.
    bool Start(int listen, int wake, unsigned threads, size_t maxOpen);
    // Ends the threads; connections still in the backlog stay there for
    // AcceptWaiting.
    void Stop();
    // After Stop: accepts what waits in the backlog, up to a bound.
    void AcceptWaiting(size_t bound);

    // Moves what was accepted since the last call into out, oldest first;
    // what out held is taken back for reuse. When there was nothing, the
    // next connection wakes the loop.
    void Take(std::vector<Accepted*>& out);
    // Closes a connection taken, making room for another: beside the loop
    // while connections come, by the intake threads. Called by the loop
    // alone; what it closes is handed over at its next Take.
    void Close(int fd);

    // The number of intake threads for this machine.
    static unsigned Threads();

private:
    static void* ThreadMain(void* self);
    void Run();
    // The turn of the thread the listening socket woke: it accepts until
    // the backlog is empty, leaving the reading to the others, and waits
    // meanwhile when too many connections wait for the loop or accepting
    // must pause; closing is its list for CloseSome.
    void AcceptTurn(std::vector<int>& closing);
    // With the accept lock held: accepts and numbers up to count
    // connections, for a thread to read. Returns the error that ended it
    // early (EAGAIN: the backlog is empty; EBUSY: too many wait for the
    // loop), or 0.
    int AcceptBatch(size_t count);
    // Takes up to count objects for connections to come, counted as
    // waiting; returns how many it could (none when full says too many
    // wait).
    size_t Reserve(Accepted** batch, size_t count, bool* full);
    void WaitForRoom();
    // Waits a while before accepting is tried again, or until the stop.
    void Pause();
    // Reads the connections accepted and not read yet, oldest first, and
    // hands them over.
    void ReadSome();
    // Hands over count connections read, numbered in a run: to the loop
    // once every older one was handed over.
    void HandOver(Accepted** batch, size_t count);
    // Closes the connections the loop is done with; closing is a list of
    // the caller's own, kept for its next turn.
    void CloseSome(std::vector<int>& closing);

    int m_listen = -1;
    int m_wake = -1;
    int m_stop = -1;  // eventfd: the threads end
    int m_kick = -1;   // eventfd: connections wait to be read
    int m_epoll = -1;  // what the threads wait on
    size_t m_maxOpen = 0;
    std::vector<pthread_t> m_threads;
    std::atomic<bool> m_stopping{false};
    std::atomic<size_t> m_open{0};  // accepted and not closed yet

    pthread_mutex_t m_acceptMutex = PTHREAD_MUTEX_INITIALIZER;  // accepts and m_ticket
    uint64_t m_ticket = 0;  // the next connection's number

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;  // the members below
    std::deque<Accepted*> m_unread;     // accepted, for a thread to read, oldest first
    std::vector<Accepted*> m_accepted;  // for the loop, oldest first
    std::vector<Accepted*> m_early;     // read before an older one was: held back
    uint64_t m_next = 0;                // the number of the next one for the loop
    size_t m_waiting = 0;               // reserved and not yet taken by the loop
    std::vector<Accepted*> m_free;      // taken back, for the next connections
    pthread_cond_t m_taken = PTHREAD_COND_INITIALIZER;  // the loop took what waited
    bool m_sleeping = true;  // the loop found nothing (or has not looked yet): wake it

    pthread_mutex_t m_closeMutex = PTHREAD_MUTEX_INITIALIZER;  // m_toClose
    std::vector<int> m_toClose;      // closed by the intake threads
    std::vector<int> m_loopClosing;  // the loop's, handed over at its next Take
    std::vector<int> m_closing;      // the loop's own list for CloseSome
};
