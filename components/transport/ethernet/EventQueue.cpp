/*
 * Delivers port events on background threads, so that whoever queues an event does not wait for
 * its receiver. Events move from a pending list to an executing list while they are delivered; a
 * handle with an executing event is passed over, which keeps its events in order and one at a time
 * while other handles proceed in parallel. One static lock guards the lists and the deliver
 * function, and is released during the delivery itself. Init sets the function that receives the
 * events; Free ends the cycle by dropping what is pending and waiting for the threads.
 */
#include "EventQueue.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include "Functions.h"
#include "Log.h"
#include "PHCodes.h"

namespace KZEthernet {

CStaticLock CEventQueue::s_lock = VELTRA_STATIC_LOCK_INIT;
// The three lists are null until Init or the first Queue, and again after Free has deleted them.
std::list<_EVENT_INFO>* CEventQueue::s_listPending = nullptr;
std::list<_EVENT_INFO>* CEventQueue::s_listExecuting = nullptr;
std::list<CThread*>* CEventQueue::s_threads = nullptr;
CEventQueue::DeliverFunction CEventQueue::s_deliver = nullptr;
// Counted in ticks of FUNCTIONS::GetTickCount. Free first clears and then starts a count of its
// own, so it can wait for about 120000 with this default.
std::atomic<uint32_t> CEventQueue::s_clearTimeout{60000};

namespace {

uint32_t ThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

void EnsureLists(std::list<_EVENT_INFO>*& pending, std::list<_EVENT_INFO>*& executing,
                 std::list<CThread*>*& threads)
{
    if (pending == nullptr)
        pending = new std::list<_EVENT_INFO>();
    if (executing == nullptr)
        executing = new std::list<_EVENT_INFO>();
    if (threads == nullptr)
        threads = new std::list<CThread*>();
}

void DeleteThreads(std::list<CThread*>& threads)
{
    for (CThread* t : threads)
        delete t;
    threads.clear();
}

} // namespace

// Must not run during a delivery: clearing the executing list removes the marks that hold back a
// handle's next event.
void CEventQueue::Init(DeliverFunction deliver)
{
    CLockGuard<CStaticLock> guard(s_lock);
    EnsureLists(s_listPending, s_listExecuting, s_threads);
    s_listPending->clear();
    s_listExecuting->clear();
    s_deliver = deliver;
}

// The caller holds s_lock, has made sure that s_threads exists, and becomes the owner of the
// threads moved to its list.
void CEventQueue::TakeFinished(std::list<CThread*>* finished)
{
    for (auto it = s_threads->begin(); it != s_threads->end();) {
        if (!(*it)->IsRunning()) {
            finished->push_back(*it);
            it = s_threads->erase(it);
        } else {
            ++it;
        }
    }
}

void CEventQueue::Queue(void* handle, uint32_t code, CData data)
{
    std::list<CThread*> finished;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        EnsureLists(s_listPending, s_listExecuting, s_threads);
        // Thread id 0 marks an event that no thread has taken yet.
        s_listPending->push_back(_EVENT_INFO{handle, 0, code, data});
        bool delivering = false;
        for (const _EVENT_INFO& e : *s_listExecuting)
            delivering = delivering || e.handle == handle;
        TakeFinished(&finished);
        // No thread is needed when the handle is being delivered to: that thread looks at the
        // pending list again, under this lock, when it removes its executing entry, so it cannot
        // miss the event just added.
        if (!delivering) {
            // The delivery thread is started under the lock, so that Free
            // sees every thread that may still take an event.
            CThread* thread = new CThread();
            if (thread->Start(&CEventQueue::EventThread, nullptr)) {
                s_threads->push_back(thread);
            } else {
                LogMsg(NRVLOG_LEVEL_ERROR,
                       "-- CEventQueue::Queue CThread(TRUE)::Start(CEventQueue::EventThread, NULL) <%d>", errno);
                // A thread that did not start is deleted with the finished ones; its event stays
                // pending for a delivery thread that looks later.
                finished.push_back(thread);
            }
        }
    }
    DeleteThreads(finished);
}

void CEventQueue::Queue(void* handle, uint32_t code, uint32_t value)
{
    Queue(handle, code, CData(&value, sizeof value));
}

void CEventQueue::EventThread(void*)
{
    const uint32_t self = ThreadId();
    bool delivered = false;
    for (;;) {
        _EVENT_INFO event;
        DeliverFunction deliver;
        {
            CLockGuard<CStaticLock> guard(s_lock);
            // Removing the finished entry and choosing the next event share one hold of the lock,
            // so Queue sees the handle either as busy or as free with nothing left behind.
            if (delivered) {
                for (auto it = s_listExecuting->begin(); it != s_listExecuting->end(); ++it) {
                    if (it->threadId == self) {
                        s_listExecuting->erase(it);
                        break;
                    }
                }
            }
            auto found = s_listPending->end();
            // Takes the oldest event whose handle is not busy. With A executing and A, B pending,
            // B is taken and A is left to the thread that is delivering to A.
            for (auto it = s_listPending->begin(); it != s_listPending->end() && found == s_listPending->end();
                 ++it) {
                bool busy = false;
                for (const _EVENT_INFO& e : *s_listExecuting)
                    busy = busy || e.handle == it->handle;
                if (!busy)
                    found = it;
            }
            if (found == s_listPending->end())
                return;
            found->threadId = self;
            s_listExecuting->splice(s_listExecuting->end(), *s_listPending, found);
            // Copied so that the delivery does not depend on the list node once the lock is
            // released.
            event = s_listExecuting->back();
            deliver = s_deliver;
        }
        delivered = true;
        const int handle = static_cast<int>(reinterpret_cast<intptr_t>(event.handle));
        const bool logged = event.code != PHE_PORT_DATA;
        const unsigned char* b = event.data.GetBuffer();
        if (logged) {
            if (event.data.GetLength() == 4)
                LogMsg(2, "-> Event(%d, %08x) 4: %02x %02x %02x %02x", handle, event.code, b[0], b[1], b[2], b[3]);
            else
                Log(2, b, event.data.GetLength(), "-> Event(%d, %08x)", handle, event.code);
        }
        // An exception leaving this loop would skip the removal of the executing entry, and the
        // handle would stay busy.
        try {
            if (deliver != nullptr)
                deliver(event.handle, event.code, event.data);
            if (logged)
                LogMsg(2, "<- Event(%d, %08x)", handle, event.code);
        } catch (...) {
            Log(2, b, event.data.GetLength(), "** Event(%d, %08x) <EXCEPTION>", handle, event.code);
        }
    }
}

// Pending events are dropped anew in each round, so those queued during the wait go too. The
// calling thread's own delivery is not waited for, which lets a receiver clear its handle from
// inside an event. On timeout it returns although a delivery may still be running.
void CEventQueue::ClearWait(bool all, void* handle)
{
    const uint32_t self = ThreadId();
    const uint32_t start = FUNCTIONS::GetTickCount();
    while (FUNCTIONS::TicksSince(start) < s_clearTimeout.load()) {
        bool busy = false;
        {
            CLockGuard<CStaticLock> guard(s_lock);
            if (s_listPending == nullptr)
                return;
            s_listPending->remove_if([&](const _EVENT_INFO& e) { return all || e.handle == handle; });
            for (const _EVENT_INFO& e : *s_listExecuting)
                busy = busy || ((all || e.handle == handle) && e.threadId != self);
        }
        if (!busy)
            return;
        usleep(10000);
    }
}

void CEventQueue::Clear(void* handle)
{
    ClearWait(false, handle);
}

void CEventQueue::Clear()
{
    ClearWait(true, nullptr);
}

// False means that threads were still running at the timeout and the lists were kept for them.
bool CEventQueue::Free()
{
    Clear();
    const uint32_t start = FUNCTIONS::GetTickCount();
    for (;;) {
        std::list<CThread*> finished;
        bool running;
        {
            CLockGuard<CStaticLock> guard(s_lock);
            if (s_threads == nullptr)
                return true;
            TakeFinished(&finished);
            running = !s_threads->empty();
        }
        DeleteThreads(finished);
        if (!running) {
            // No delivery thread left to use the lists: they go with the
            // plug-in, which may be unloaded next (Queue makes them again).
            CLockGuard<CStaticLock> guard(s_lock);
            // Checked again because the lock was released in between, and a Queue call may have
            // started a thread that uses the lists.
            if (s_threads != nullptr && s_threads->empty()) {
                delete s_listPending;
                s_listPending = nullptr;
                delete s_listExecuting;
                s_listExecuting = nullptr;
                delete s_threads;
                s_threads = nullptr;
            }
            return true;
        }
        if (FUNCTIONS::TicksSince(start) >= s_clearTimeout.load()) {
            LogMsg(NRVLOG_LEVEL_ERROR, "** CEventQueue::Free delivery threads still running");
            return false;
        }
        usleep(10000);
    }
}

} // namespace KZEthernet
