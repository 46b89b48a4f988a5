// Threads: owned threads stopped through their stop request, restarts,
// autonomous threads, destruction from the thread's own body, failures.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

#include "Log.h"
#include "LogSink.h"
#include "Paths.h"
#include "Thread.h"
#include "TestSupport.h"

namespace {

// True when a level-0 record with exactly this text arrives within 5 s.
bool LoggedError(CLogSink& sink, const std::string& text)
{
    return sink.WaitFor(
        [&](const CLogSink::Message& m) { return m.header.level == 0 && m.text == text; }, 5000);
}

// A body that runs until its thread's stop request, counting its runs.
struct StopWatcher : CThreadUser {
    CThread* thread = nullptr;
    std::atomic<int> runs{0};
    std::atomic<int> ended{0};
    std::atomic<bool> stopSeenAtStart{false};
    void ThreadFunction() override
    {
        ++runs;
        stopSeenAtStart = thread->StopRequested(0);
        thread->StopRequested(INFINITE_WAIT);
        ++ended;
    }
};

TEST(OwnedThread, RunsUntilItsStopRequestAndEndsBeforeTheDestructorReturns)
{
    StopWatcher body;
    auto thread = std::make_unique<CThread>();
    body.thread = thread.get();
    ASSERT_TRUE(thread->Start(&body));
    EXPECT_TRUE(thread->IsRunning());
    EXPECT_FALSE(thread->Wait(0));  // the overridden Wait waits for the end
    EXPECT_EQ(thread->GetReference()->Wait(0), false);
    SleepMs(50);
    EXPECT_EQ(body.ended, 0);

    Stopwatch sw;
    thread.reset();  // raises the stop request and waits for the end
    EXPECT_EQ(body.ended, 1);
    EXPECT_LT(sw.Ms(), kSlackMs);
}

TEST(OwnedThread, StopEndsTheBodyAndTheThreadCanBeStartedAgain)
{
    CLogSink sink(VeltraPaths::Root());
    StopWatcher body;
    CThread thread;
    body.thread = &thread;
    ASSERT_TRUE(thread.Start(&body));
    // A second start while the body runs is refused and changes nothing.
    EXPECT_FALSE(thread.Start(&body));
    EXPECT_FALSE(thread.Start([](void*) {}, nullptr));
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_TRUE(LoggedError(sink, "-- CThread::Start failure - thread already running"));

    thread.Stop();
    EXPECT_TRUE(thread.Wait(5000));
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(body.runs, 1);
    EXPECT_EQ(body.ended, 1);
    // The end of an owned body clears the stop request.
    EXPECT_FALSE(thread.StopRequested(0));

    ASSERT_TRUE(thread.Start(&body));
    ASSERT_TRUE(Eventually([&] { return body.runs == 2; }));
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop();
    EXPECT_TRUE(thread.Wait(5000));
    EXPECT_EQ(body.ended, 2);
}

TEST(OwnedThread, StartClearsAStopRequestRaisedBeforeIt)
{
    StopWatcher body;
    CThread thread;
    body.thread = &thread;
    thread.Stop();
    EXPECT_TRUE(thread.StopRequested(0));
    ASSERT_TRUE(thread.Start(&body));
    ASSERT_TRUE(Eventually([&] { return body.runs == 1; }));
    EXPECT_FALSE(body.stopSeenAtStart);
    EXPECT_TRUE(thread.IsRunning());
}

TEST(OwnedThread, BodyWatchesItsStopRequestInAMultiEventWait)
{
    struct Worker : CThreadUser {
        CThread thread;
        CEvent work{false, false};
        std::atomic<int> jobs{0};
        void ThreadFunction() override
        {
            // The stop request goes first: it wins over pending work.
            for (int guard = 0; guard < 100000; ++guard) {
                const int r = CEvent::Wait(INFINITE_WAIT, static_cast<CEvent*>(&thread), &work);
                if (r != 1)
                    return;
                ++jobs;
            }
        }
    };
    auto worker = std::make_unique<Worker>();
    ASSERT_TRUE(worker->thread.Start(worker.get()));
    worker->work.Set();
    ASSERT_TRUE(Eventually([&] { return worker->jobs == 1; }));
    worker->work.Set();
    ASSERT_TRUE(Eventually([&] { return worker->jobs == 2; }));

    // Another thread waits for the worker's end through GetReference.
    auto endWaiter = std::async(std::launch::async, [&] {
        return CEvent::Wait(20000, worker->thread.GetReference());
    });
    worker->thread.Stop();
    ASSERT_EQ(endWaiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(endWaiter.get(), 0);
    EXPECT_FALSE(worker->thread.IsRunning());
    worker.reset();
}

TEST(OwnedThread, NeverStartedThreadCountsAsEnded)
{
    Stopwatch sw;
    {
        CThread thread;
        EXPECT_TRUE(thread.Wait(0));
        EXPECT_TRUE(thread.Wait(INFINITE_WAIT));
        EXPECT_FALSE(thread.IsRunning());
    }
    EXPECT_LT(sw.Ms(), kSlackMs);
}

TEST(OwnedThread, MisusedEventOperationsChangeNothingButAreLogged)
{
    CLogSink sink(VeltraPaths::Root());
    CThread thread;
    thread.Reset();
    thread.Pulse();
    thread.Set(false);
    EXPECT_FALSE(thread.StopRequested(0));
    thread.Stop();
    thread.Reset();
    thread.Pulse();
    thread.Set(false);
    EXPECT_TRUE(thread.StopRequested(0));
    EXPECT_TRUE(thread.StopRequested(0));  // manual reset: polling keeps it

    // Set(true) on an autonomous thread raises no stop request.
    CThread autonomous(1);
    autonomous.Set(true);
    autonomous.Stop();
    EXPECT_FALSE(autonomous.StopRequested(0));

    EXPECT_TRUE(LoggedError(sink, "-- CThread::Reset() Illogical Function Call"));
    EXPECT_TRUE(LoggedError(sink, "-- CThread::Pulse() Illogical Function Call"));
    EXPECT_TRUE(LoggedError(sink, "-- CThread::Set(FALSE) Illogical Function Call"));
    // Set(false) twice on the owned thread, Set(true) twice on the
    // autonomous one: all four logged.
    EXPECT_TRUE(Eventually([&] {
        size_t n = 0;
        for (const auto& m : sink.Records())
            n += m.text == "-- CThread::Set(FALSE) Illogical Function Call";
        return n == 4;
    }));
}

TEST(OwnedThread, BodyEndingByExceptionOrThreadExitStillSignalsItsEnd)
{
    struct Case {
        const char* name;
        void (*body)(void*);
    };
    const Case cases[] = {
        {"exception", [](void*) { throw std::runtime_error("body failed"); }},
        {"pthread_exit", [](void*) { pthread_exit(nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto thread = std::make_unique<CThread>();
        ASSERT_TRUE(thread->Start(c.body, nullptr));
        EXPECT_TRUE(thread->Wait(5000));
        EXPECT_FALSE(thread->IsRunning());
        ASSERT_TRUE(thread->Start(c.body, nullptr));
        Stopwatch sw;
        thread.reset();
        EXPECT_LT(sw.Ms(), kSlackMs);
    }
}

// An object that runs its own thread and deletes itself at the end of its
// body, the CThread member included.
struct SelfDeleting : CThreadUser {
    CThread thread;
    CEvent* gate;
    CEvent* deleted;
    std::atomic<bool>* destructorRan;
    ~SelfDeleting() override { *destructorRan = true; }
    void ThreadFunction() override
    {
        CEvent* done = deleted;
        if (!gate->Wait(10000))
            return;
        delete this;  // destroys the owned CThread from its own body
        done->Set();
    }
};

TEST(OwnedThread, DestroyingTheThreadFromItsOwnBodyDoesNotWaitForItself)
{
    CEvent gate(true, false), deleted(true, false);
    std::atomic<bool> destructorRan{false};
    auto* object = new SelfDeleting;
    object->gate = &gate;
    object->deleted = &deleted;
    object->destructorRan = &destructorRan;
    ASSERT_TRUE(object->thread.Start(object));
    gate.Set();
    EXPECT_TRUE(deleted.Wait(5000));
    EXPECT_TRUE(destructorRan);
    // The thread leaves the freed object alone at its end (the sanitizer
    // build reports any touch); give it time to get there.
    SleepMs(50);
}

struct GatedCounter {
    CEvent gate{true, false};
    CEvent done{true, false};
    std::atomic<int> runs{0};
    static void Run(void* arg)
    {
        auto* self = static_cast<GatedCounter*>(arg);
        if (self->gate.Wait(10000)) {
            ++self->runs;
            self->done.Set();
        }
    }
};

TEST(AutonomousThread, OutlivesItsObject)
{
    GatedCounter counter;
    Stopwatch sw;
    {
        CThread thread(1);
        ASSERT_TRUE(thread.Start(&GatedCounter::Run, &counter));
    }
    // A heap object that is freed at once: the thread must not touch it.
    auto* heap = new CThread(1);
    ASSERT_TRUE(heap->Start(&GatedCounter::Run, &counter));
    delete heap;
    EXPECT_LT(sw.Ms(), kSlackMs);
    EXPECT_EQ(counter.runs, 0);

    counter.gate.Set();
    ASSERT_TRUE(Eventually([&] { return counter.runs == 2; }));
}

TEST(AutonomousThread, HasNoObservableEnd)
{
    CThread thread(1);
    ASSERT_TRUE(thread.Start([](void*) {}, nullptr));
    SleepMs(50);
    EXPECT_TRUE(thread.IsRunning());
    Stopwatch sw;
    EXPECT_FALSE(thread.Wait(100));
    EXPECT_GE(sw.Ms(), 99);
    EXPECT_FALSE(thread.Start([](void*) {}, nullptr));
}

// Current size of the address space, from /proc/self/status.
size_t VirtualSize()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

TEST(ThreadStart, CreationFailureIsReportedAndTheThreadStaysUnstarted)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer reserves the address space the test limits";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // In a child process, with a log sink of its own: leave no room for a
    // new thread's stack.
    auto child = [] {
        CLogSink sink(VeltraPaths::Root());
        LogMsg(4, "-- child ready");  // the log sender runs before the limit
        if (!LogFlush(5000))
            _exit(9);
        rlimit old;
        getrlimit(RLIMIT_AS, &old);
        rlimit tight = old;
        tight.rlim_cur = VirtualSize() + (512u << 10);
        if (setrlimit(RLIMIT_AS, &tight) != 0)
            _exit(10);
        GatedCounter counter;
        StopWatcher body;
        CThread owned, autonomous(1);
        body.thread = &owned;
        if (owned.Start(&body) || autonomous.Start(&GatedCounter::Run, &counter))
            _exit(11);
        if (owned.IsRunning() || !owned.Wait(0) || autonomous.IsRunning())
            _exit(12);
        setrlimit(RLIMIT_AS, &old);
        if (!owned.Start(&body))
            _exit(13);
        owned.Stop();
        if (!owned.Wait(5000))
            _exit(14);
        LogFlush(5000);
        const auto logged = [&](const char* pattern) {
            const std::regex re(pattern);
            return sink.WaitFor(
                [&](const CLogSink::Message& m) {
                    return m.header.level == 0 && std::regex_match(m.text, re);
                },
                5000);
        };
        if (!logged("-- CThread::Start\\(0x[0-9a-f]+\\) = <[1-9][0-9]*>"))
            _exit(15);
        if (!logged("-- CThread::Start\\(0x[0-9a-f]+, 0x[0-9a-f]+\\) = <[1-9][0-9]*>"))
            _exit(16);
        _exit(0);
    };
    EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
}

} // namespace
