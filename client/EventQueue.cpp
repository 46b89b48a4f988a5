/*
 * Runs application callbacks on worker threads. Queue puts an event on the pending list and starts
 * a worker unless the same callback and context pair is already running. EventThread moves one
 * deliverable entry at a time to the executing list, calls it and looks again. The Clear functions
 * drop matching pending entries and poll until no other thread runs a match. Both lists are
 * guarded by s_lock, which is not held during a callback, so a callback may queue or clear events
 * itself.
 */
#include "EventQueue.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <cxxabi.h>
#include <cerrno>
#include <cstring>
#include <functional>
#include <list>
#include <vector>

#include "Functions.h"
#include "Lock.h"
#include "Log.h"
#include "LibraryThreads.h"

namespace {

constexpr uint32_t kClearPollMs = 10;
constexpr uint32_t kClearLimitMs = 60000;

struct Lists {
    std::list<_EVENT_INFO> pending;    // in arrival order
    std::list<_EVENT_INFO> executing;  // with the worker's thread id
};

CStaticLock s_lock = VELTRA_STATIC_LOCK_INIT;

// Built on first use, which is the library's load step; destroyed after the
// unload step has emptied it.
Lists& TheLists()
{
    static Lists lists;
    return lists;
}

uint32_t ThreadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// The caller must hold s_lock. The handle and the code play no part: one callback and context pair
// used on two connections is still run one call at a time.
bool IsExecuting(const Lists& l, PHI_CALLBACK callback, void* context)
{
    for (const _EVENT_INFO& e : l.executing)
        if (e.callback == callback && e.context == context)
            return true;
    return false;
}

// Drops the pending entries that match and tells whether a matching entry is
// running on a thread other than the caller's.
bool DropAndCheck(const std::function<bool(const _EVENT_INFO&)>& match, uint32_t self)
{
    CLockGuard<CStaticLock> guard(s_lock);
    Lists& l = TheLists();
    // Dropping and checking under one lock leaves no gap in which a worker could take a matching
    // entry unseen.
    l.pending.remove_if(match);
    for (const _EVENT_INFO& e : l.executing)
        if (e.threadId != self && match(e))
            return true;
    return false;
}

void ClearMatching(const std::function<bool(const _EVENT_INFO&)>& match)
{
    const uint32_t self = ThreadId();
    const uint32_t start = FUNCTIONS::GetTickCount();
    // Each round drops again, so matching events queued during the wait go too. The wait polls, so
    // it can end about 10 ms after the callback has returned.
    while (DropAndCheck(match, self)) {
        if (FUNCTIONS::TicksSince(start) >= kClearLimitMs) {
            LogMsg(0, "** CEventQueue::Clear gave up waiting for a delivery after %u ms",
                   kClearLimitMs);
            // After this return a matching callback may still be running.
            return;
        }
        usleep(kClearPollMs * 1000);
    }
}

} // namespace

void CEventQueue::Init()
{
    CLockGuard<CStaticLock> guard(s_lock);
    Lists& l = TheLists();
    l.pending.clear();
    l.executing.clear();
}

void CEventQueue::Queue(void* handle, PHI_CALLBACK callback, void* context, uint32_t code,
                        CData data)
{
    bool busy;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        Lists& l = TheLists();
        l.pending.push_back(_EVENT_INFO{handle, 0, callback, context, code, std::move(data)});
        // Checked in the same locked section as the insertion. A worker leaves the executing list
        // and picks its next entry under this lock too, so it either finds the new entry or is no
        // longer listed here and a thread is started.
        busy = IsExecuting(l, callback, context);
    }
    // If the start fails, the entry stays pending and a worker that runs later can still take it.
    if (!busy && !LibraryThreads::Start(&CEventQueue::EventThread, nullptr))
        LogMsg(0, "PHR_UNEXPECTED_WIN32_ERROR thread.Start(CEventQueue::Thread, NULL) = <%d>",
               errno);
}

void CEventQueue::EventThread(void*)
{
    const uint32_t self = ThreadId();
    std::vector<unsigned char> copy;
    for (;;) {
        _EVENT_INFO info;
        {
            CLockGuard<CStaticLock> guard(s_lock);
            Lists& l = TheLists();
            // The finished delivery is taken off in the same locked section that picks the next
            // one, so its pair becomes deliverable at once.
            l.executing.remove_if([self](const _EVENT_INFO& e) { return e.threadId == self; });
            auto next = l.pending.begin();
            // Entries of a running pair are passed over, not waited for. With pending A1, A2, B1
            // and A1 taken by another worker, this one skips A2 and takes B1.
            while (next != l.pending.end() && IsExecuting(l, next->callback, next->context))
                ++next;
            if (next == l.pending.end())
                return;
            next->threadId = self;
            info = *next;
            // Splicing moves the list node itself. The worker goes on with its own copy in info,
            // so it needs no lock while it logs and calls.
            l.executing.splice(l.executing.end(), l.pending, next);
        }

        const int handle = static_cast<int>(reinterpret_cast<intptr_t>(info.handle));
        const size_t length = info.data.GetLength();
        if (length == 4) {
            uint32_t value;
            std::memcpy(&value, info.data.GetBuffer(), 4);
            LogMsg(3, "-> Event(%d) %p(%p, %08x, %08x)", handle,
                   reinterpret_cast<void*>(info.callback), info.context, info.code, value);
        } else {
            Log(3, info.data.GetBuffer(), length, "-> Event(%d) %p(%p, %08x)", handle,
                reinterpret_cast<void*>(info.callback), info.context, info.code);
        }
        // Each call gets bytes of its own: the block is shared with other
        // deliveries of the same event, and a callback may write into them.
        void* data = nullptr;
        // An event without data reaches the callback as a null pointer and length 0.
        if (length != 0) {
            copy.assign(info.data.GetBuffer(), info.data.GetBuffer() + length);
            data = copy.data();
        }
        try {
            info.callback(info.context, info.code, data, static_cast<unsigned long>(length));
            LogMsg(3, "<- Event(%d) %p(%p, %08x)", handle, reinterpret_cast<void*>(info.callback),
                   info.context, info.code);
        } catch (abi::__forced_unwind&) {
            // glibc ends a cancelled thread, or one that calls pthread_exit, by this unwinding;
            // swallowing it in the handler below would abort the process.
            throw;
        } catch (...) {
            Log(0, info.data.GetBuffer(), length, "** Event(%d) %p(%p, %08x) <EXCEPTION>", handle,
                reinterpret_cast<void*>(info.callback), info.context, info.code);
        }
    }
}

void CEventQueue::Clear(void* handle, PHI_CALLBACK callback, void* context, uint32_t code)
{
    ClearMatching([=](const _EVENT_INFO& e) {
        return e.handle == handle && e.callback == callback && e.context == context &&
               e.code == code;
    });
}

void CEventQueue::Clear(void* handle)
{
    ClearMatching([=](const _EVENT_INFO& e) { return e.handle == handle; });
}

void CEventQueue::Clear()
{
    ClearMatching([](const _EVENT_INFO&) { return true; });
}

void CEventQueue::Free()
{
    Clear();
}
