/*
 * Starts threads and keeps count of them so that they can all be joined. Start counts a thread and
 * creates it; Run executes its body, then puts its id on the ended list and lowers the count.
 * JoinEnded collects the listed threads, from the next Start or from JoinAll, which first waits
 * for the count to reach zero. The registry's mutex guards the count and the list.
 */
#include "LibraryThreads.h"

#include <pthread.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 4u << 20;
#else
constexpr size_t kStackSize = 1u << 20;
#endif

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    size_t running = 0;
    std::vector<pthread_t> ended;  // finished their body, not yet joined
};

Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

struct Body {
    void (*function)(void*);
    void* argument;
};

void* Run(void* p)
{
    // The new thread owns the heap block once it has been created, and frees it before the body
    // runs, however long that takes.
    const Body body = *static_cast<Body*>(p);
    delete static_cast<Body*>(p);
    body.function(body.argument);
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Listing the id and lowering the count are one step under the lock: whoever sees zero
        // running finds every id in the list.
        r.ended.push_back(pthread_self());
        --r.running;
    }
    r.changed.notify_all();
    return nullptr;
}

void JoinEnded()
{
    std::vector<pthread_t> ended;
    {
        Registry& r = TheRegistry();
        std::lock_guard<std::mutex> guard(r.lock);
        // The list is taken out first so that the joins run without the lock. A thread calling
        // Start is still in its body, hence not listed, and cannot join itself.
        ended.swap(r.ended);
    }
    for (pthread_t t : ended)
        pthread_join(t, nullptr);
}

} // namespace

namespace LibraryThreads {

bool Start(void (*function)(void*), void* argument)
{
    JoinEnded();
    Body* body = new (std::nothrow) Body{function, argument};
    if (body == nullptr) {
        errno = ENOMEM;
        return false;
    }
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> guard(r.lock);
        // Counted before creation, because a short thread could finish first and take the unsigned
        // count below zero.
        ++r.running;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_t id;
    const int rc = pthread_create(&id, &attr, &Run, body);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete body;
        {
            std::lock_guard<std::mutex> guard(r.lock);
            --r.running;
        }
        // pthread_create returns its error code and does not set errno.
        errno = rc;
        return false;
    }
    return true;
}

bool JoinAll(uint32_t ms)
{
    Registry& r = TheRegistry();
    bool all;
    {
        std::unique_lock<std::mutex> guard(r.lock);
        // With ms 0 this only tests the count.
        all = r.changed.wait_for(guard, std::chrono::milliseconds(ms),
                                 [&] { return r.running == 0; });
    }
    JoinEnded();
    return all;
}

} // namespace LibraryThreads
