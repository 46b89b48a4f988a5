/*
 * Wraps a recursive pthread mutex and counts the threads blocked on it, so that Leave can yield to
 * them.
 */
#include "Lock.h"

#include <sched.h>

CLock::CLock() : m_waiting(0)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CLock::~CLock()
{
    pthread_mutex_destroy(&m_mutex);
}

void CLock::Enter()
{
    // Only a failed try touches the counter, so uncontended and nested entries leave it alone.
    if (pthread_mutex_trylock(&m_mutex) == 0)
        return;
    m_waiting.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_lock(&m_mutex);
    m_waiting.fetch_sub(1, std::memory_order_relaxed);
}

void CLock::Leave()
{
    pthread_mutex_unlock(&m_mutex);
    if (m_waiting.load(std::memory_order_relaxed) > 0)
        sched_yield();
}
