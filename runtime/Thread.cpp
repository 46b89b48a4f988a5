#include "Thread.h"

#include <cxxabi.h>

#include "Log.h"

namespace {

// The CThread object that owns the calling thread; cleared when the object is
// destroyed from its own body, so that the thread then leaves it alone.
thread_local CThread* t_ownedBy = nullptr;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kStackSize = 4u << 20;
#else
constexpr size_t kStackSize = 1u << 20;
#endif

// Runs a thread body; an exception that leaves it is dropped, except the
// forced unwind of a thread that ends early, which must go on. (The forced
// unwind carries no object, so the null check has nothing to say here.)
__attribute__((no_sanitize("null"))) void RunBody(CThreadUser* user, void (*function)(void*), void* argument)
{
    try {
        if (user != nullptr)
            user->ThreadFunction();
        else if (function != nullptr)
            function(argument);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
    }
}

} // namespace

CThread::CThread() : CThread(0) {}

CThread::CThread(int autonomous)
    : CEvent(true, false),
      m_autonomous(autonomous),
      m_threadId(),
      m_finished(true, false),
      m_user(nullptr),
      m_function(nullptr),
      m_argument(nullptr)
{
}

CThread::~CThread()
{
    if (m_autonomous)
        return;
    bool self;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        self = IsStartedLocked() && pthread_equal(pthread_self(), m_threadId);
        if (self)
            t_ownedBy = nullptr;
    }
    if (self) {
        LogMsg(0, "-- CThread::~CThread() called from its own thread");
        return;
    }
    CEvent::Set(true);
    Wait(INFINITE_WAIT);
}

bool CThread::Start(void (*function)(void*), void* argument)
{
    const int rc = StartThread(nullptr, function, argument);
    if (rc < 0)
        LogMsg(0, "-- CThread::Start failure - thread already running");
    else if (rc > 0)
        LogMsg(0, "-- CThread::Start(%p, %p) = <%d>", reinterpret_cast<void*>(function), argument, rc);
    return rc == 0;
}

bool CThread::Start(CThreadUser* user)
{
    const int rc = StartThread(user, nullptr, nullptr);
    if (rc < 0)
        LogMsg(0, "-- CThread::Start failure - thread already running");
    else if (rc > 0)
        LogMsg(0, "-- CThread::Start(%p) = <%d>", static_cast<void*>(user), rc);
    return rc == 0;
}

// Log lines go out from the callers, after the event lock is released: a
// send must not hold up every event of the process.
int CThread::StartThread(CThreadUser* user, void (*function)(void*), void* argument)
{
    {
        CLockGuard<CStaticLock> guard(s_lock);
        if (IsStartedLocked())
            return -1;
        m_user = user;
        m_function = function;
        m_argument = argument;
    }
    m_finished.Reset();
    CEvent::Reset();

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackSize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc;
    {
        // The id is stored before the new thread can look at it.
        CLockGuard<CStaticLock> guard(s_lock);
        rc = pthread_create(&id, &attr, &CThread::ThreadFunction, this);
        if (rc == 0)
            m_threadId = id;
    }
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        CLockGuard<CStaticLock> guard(s_lock);
        m_user = nullptr;
        m_function = nullptr;
        m_finished.Set(true);
        return rc;
    }
    if (m_autonomous) {
        // The new thread signals once it has copied its body.
        m_finished.Wait(INFINITE_WAIT);
        m_finished.Reset();
    }
    return 0;
}

void* CThread::ThreadFunction(void* arg)
{
    CThread* self = static_cast<CThread*>(arg);
    CThreadUser* user;
    void (*function)(void*);
    void* argument;
    bool autonomous;
    {
        CLockGuard<CStaticLock> guard(s_lock);
        user = self->m_user;
        function = self->m_function;
        argument = self->m_argument;
        autonomous = self->m_autonomous != 0;
        if (autonomous) {
            // Release the starter; the object is not touched again.
            self->m_finished.Set(true);
            self = nullptr;
        } else {
            t_ownedBy = self;
        }
    }
    if (autonomous) {
        RunBody(user, function, argument);
        return nullptr;
    }

    // The end of an owned thread, also when the body leaves by a forced
    // unwind (pthread_exit): clear the body and the stop request, then
    // signal the end, all in one section, since once finished is signalled
    // the owner may free the object.
    struct OwnedEnd {
        CThread* self;
        ~OwnedEnd()
        {
            CLockGuard<CStaticLock> guard(s_lock);
            if (t_ownedBy == self) {
                self->m_user = nullptr;
                self->m_function = nullptr;
                self->m_signalled = false;
                self->m_finished.Set(true);
            }
            t_ownedBy = nullptr;
        }
    } end{self};
    RunBody(user, function, argument);
    return nullptr;
}

void CThread::Set(bool state)
{
    if (state && !m_autonomous) {
        CEvent::Set(true);
        return;
    }
    LogMsg(0, "-- CThread::Set(FALSE) Illogical Function Call");
}

void CThread::Reset()
{
    LogMsg(0, "-- CThread::Reset() Illogical Function Call");
}

void CThread::Pulse()
{
    LogMsg(0, "-- CThread::Pulse() Illogical Function Call");
}

bool CThread::Wait(uint32_t ms)
{
    {
        CLockGuard<CStaticLock> guard(s_lock);
        if (!IsStartedLocked())
            return true;
    }
    return m_finished.Wait(ms);
}

bool CThread::IsRunning()
{
    return !CThread::Wait(0);
}

CEvent* CThread::GetReference()
{
    return &m_finished;
}
