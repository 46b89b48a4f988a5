// The intake of the log service: a few threads that accept connections on
// the one listening socket and take the first bytes each sender wrote,
// handing both on to the serving loop in the order they were accepted.
//
// A sender connects for its next record only once the last one is written,
// so taking connections in the order of acceptance, and every byte already
// there from an older connection before a newer one, keeps the records of
// each sending thread in order. Accepting and the first read happen as one
// step under the intake lock for that; closing connections, the wake-ups
// and everything after the first read happen beside it.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <vector>

class CIntake {
public:
    // Bytes taken from a connection at once; a record with more is read
    // further by the serving loop.
    static constexpr size_t kFirstBytes = 4096;

    struct Accepted {
        Accepted() {}  // left as it is: the intake fills what it uses
        int fd;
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
    // while connections come, by the intake threads.
    void Close(int fd);

    // The number of intake threads for this machine.
    static unsigned Threads();

private:
    static void* ThreadMain(void* self);
    void Run();
    // Accepts up to bound connections; false when accepting must pause.
    bool AcceptSome(size_t bound);
    // Closes the connections the loop is done with; closing is a list of
    // the caller's own, kept for its next turn.
    void CloseSome(std::vector<int>& closing);

    int m_listen = -1;
    int m_wake = -1;
    int m_stop = -1;  // eventfd: the threads end
    size_t m_maxOpen = 0;
    std::vector<pthread_t> m_threads;
    std::atomic<bool> m_stopping{false};
    std::atomic<size_t> m_open{0};  // accepted and not closed yet

    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;  // accepts and the members below
    std::vector<Accepted*> m_accepted;
    std::vector<Accepted*> m_free;  // taken back, for the next connections
    pthread_cond_t m_taken = PTHREAD_COND_INITIALIZER;  // the loop took what waited
    bool m_sleeping = true;  // the loop found nothing (or has not looked yet): wake it

    pthread_mutex_t m_closeMutex = PTHREAD_MUTEX_INITIALIZER;  // m_toClose
    std::vector<int> m_toClose;  // closed by the intake threads
    std::vector<int> m_closing;  // the loop's own list for CloseSome
};
