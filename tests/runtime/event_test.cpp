// Events: state changes, single and multi-event waits, time-outs, Pulse,
// spurious wake-ups and deadlines.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "Event.h"
#include "Functions.h"
#include "TestSupport.h"

namespace {

// Exercises CEvent through its polls, single waits and multi-event waits, and checks both the
// result and the signal left behind. Polls run on one thread against tables of expected states.
// Blocking waits run in a std::async thread while the test thread signals, pulses or holds the
// shared CEvent::s_lock, and a bounded wait_for then checks that the waiter ended. A test must
// know that its waiter is waiting before it signals: it sleeps briefly, pulses repeatedly, or
// watches the event's waiter count rise from 1 to 2 for a multi-event wait.
enum class Action { None, Set, SetReset, SetFalse, Pulse };

struct StateCase {
    const char* name;
    bool manual;
    bool initial;
    Action action;
    bool first;   // first Wait(0)
    bool second;  // second Wait(0)
};

// Both clearing actions set the event first, so the row proves that a signal was removed; on a
// clear event a Reset that did nothing would pass as well.
void Apply(CEvent& e, Action a)
{
    switch (a) {
    case Action::None:
        break;
    case Action::Set:
        e.Set(true);
        break;
    case Action::SetReset:
        e.Set(true);
        e.Reset();
        break;
    case Action::SetFalse:
        e.Set(true);
        e.Set(false);
        break;
    case Action::Pulse:
        e.Pulse();
        break;
    }
}

TEST(EventState, PollsFollowTheStateTable)
{
    const StateCase cases[] = {
        {"auto, nothing", false, false, Action::None, false, false},
        {"manual, nothing", true, false, Action::None, false, false},
        {"auto, Set", false, false, Action::Set, true, false},
        {"manual, Set", true, false, Action::Set, true, true},
        {"auto, initially set", false, true, Action::None, true, false},
        {"manual, initially set", true, true, Action::None, true, true},
        {"auto, Set then Reset", false, false, Action::SetReset, false, false},
        {"manual, Set then Reset", true, false, Action::SetReset, false, false},
        {"manual, Set then Set(false)", true, false, Action::SetFalse, false, false},
        {"auto, Pulse with no waiter", false, false, Action::Pulse, false, false},
        {"manual, Pulse with no waiter", true, false, Action::Pulse, false, false},
        {"manual set, then Pulse", true, true, Action::Pulse, false, false},
    };
    for (const StateCase& c : cases) {
        // Wait(0) and IsSet(0) are the same poll; both consume an
        // automatic-reset signal.
        for (int viaIsSet = 0; viaIsSet < 2; ++viaIsSet) {
            SCOPED_TRACE(std::string(c.name) + (viaIsSet ? " (IsSet)" : " (Wait)"));
            // Each pass needs a fresh event, because the two polls below may use up the signal.
            CEvent e(c.manual, c.initial);
            Apply(e, c.action);
            auto poll = [&] { return viaIsSet ? e.IsSet(0) : e.Wait(0); };
            // The pair of results tells the reset modes apart: after a Set, an automatic event
            // gives true then false, since the first poll takes the signal, while a manual one
            // gives true twice.
            EXPECT_EQ(poll(), c.first);
            EXPECT_EQ(poll(), c.second);
        }
    }
}

TEST(EventWait, FiniteWaitOnClearEventTimesOut)
{
    CEvent e(false, false);
    Stopwatch sw;
    EXPECT_FALSE(e.Wait(300));
    // The wait may measure at most 1 ms short of its 300 ms; the upper limit leaves kSlackMs for
    // scheduling.
    EXPECT_GE(sw.Ms(), 299);
    EXPECT_LT(sw.Ms(), 300 + kSlackMs);
}

TEST(EventWait, SetFromAnotherThreadEndsTheWait)
{
    // 0xFFFFFFFE ms is about 49.7 days. A deadline that wrapped around would lie in the past or
    // near future and could end the wait early with false.
    for (uint32_t ms : {5000u, 0xFFFFFFFEu, INFINITE_WAIT}) {
        for (bool manual : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "ms " << ms << " manual " << manual);
            CEvent e(manual, false);
            Stopwatch sw;
            // The future is declared after the event, so it is destroyed first, and the future of
            // an async launch joins its thread on destruction. Even when an ASSERT leaves the test
            // early, the waiter is done with e before e goes away.
            auto waiter = std::async(std::launch::async, [&] { return e.Wait(ms); });
            // Gives the waiter time to block. Should it be slower, the signal stays set until it
            // arrives and the result is the same; sw already runs, hence the 100 in the limit
            // below.
            SleepMs(100);
            e.Set();
            ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_TRUE(waiter.get());
            EXPECT_LT(sw.Ms(), 100 + kSlackMs);
            // A waiter consumes an automatic-reset signal; a manual one stays.
            EXPECT_EQ(e.Wait(0), manual);
        }
    }
}

TEST(EventWait, PulseReleasesAWaiterAndLeavesNothingBehind)
{
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual" : "auto");
        CEvent e(manual, false);
        std::atomic<bool> done{false};
        auto waiter = std::async(std::launch::async, [&] {
            const bool r = e.Wait(20000);
            done = true;
            return r;
        });
        // A Pulse wakes only a thread already waiting, so pulse until the
        // waiter is released.
        Stopwatch sw;
        // At most 500 pulses 10 ms apart, so a waiter that is never released ends the loop after
        // roughly 5 s instead of hanging the test.
        for (int i = 0; i < 500 && !done; ++i) {
            e.Pulse();
            SleepMs(10);
        }
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(waiter.get());
        EXPECT_LT(sw.Ms(), kSlackMs * 2);
        // Unlike Set, a Pulse stores no signal, so even the manual event must read clear here.
        EXPECT_FALSE(e.Wait(0));
    }
}

// Automatic reset does not mean one waiter per signal here: waiters already blocked when Set is
// called are all released and report success, yet a later poll finds nothing. Code that hands out
// one job per Set cannot rely on a single thread waking.
TEST(EventWait, OneSetOfAnAutoResetEventReleasesTwoWaiters)
{
    CEvent e(false, false);
    std::atomic<int> entering{0};
    auto wait = [&] {
        // Counted before the call, so a count of 2 only shows that both threads are about to wait.
        // The sleep below covers the rest: a thread arriving after the Set could find the signal
        // already consumed.
        ++entering;
        return e.Wait(10000);
    };
    auto a = std::async(std::launch::async, wait);
    auto b = std::async(std::launch::async, wait);
    ASSERT_TRUE(Eventually([&] { return entering == 2; }));
    SleepMs(100);  // both are blocked in their waits by now
    Stopwatch sw;
    e.Set();
    ASSERT_EQ(a.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    ASSERT_EQ(b.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_LT(sw.Ms(), kSlackMs);
    EXPECT_FALSE(e.Wait(0));  // the one signal was consumed once
}

// A Set that lands after a timed wait's deadline but before the waiter has
// retaken the lock: the waiter consumes the signal, so it must report it.
TEST(EventWait, SignalConsumedAfterTheDeadlineIsNotATimeOut)
{
    constexpr int64_t kDeadline = 300;
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi ? "multi-event wait" : "single wait");
        // A round proves something only when the lock was taken before the
        // waiter's deadline; a loaded machine may need another round.
        for (int round = 0;; ++round) {
            ASSERT_LT(round, 10) << "the lock was never taken before the wait's deadline";
            CEvent e(false, false);
            std::atomic<bool> started{false};
            Stopwatch sw;
            auto waiter = std::async(std::launch::async, [&] {
                // Restarted just before the wait, so the wait's deadline lies at 300 ms or later
                // on this clock. Storing started afterwards publishes sw to the test thread, which
                // reads it only after seeing the flag.
                sw = Stopwatch();
                started = true;
                return multi ? CEvent::Wait(kDeadline, &e) == 0 : e.Wait(kDeadline);
            });
            ASSERT_TRUE(Eventually([&] { return started.load(); }));
            // Lets the waiter get into its wait first; with the lock taken too soon, it would be
            // held up before the wait had begun.
            SleepMs(30);
            CEvent::s_lock.Enter();  // the waiter now blocks on the lock at its deadline
            // A reading below 280 ms proves that the lock was taken before the deadline. Otherwise
            // the round shows nothing: the lock is released, the waiter is left to finish, and a
            // new event is tried.
            if (sw.Ms() >= kDeadline - 20) {
                CEvent::s_lock.Leave();
                waiter.wait();
                continue;
            }
            // Holds the lock until 450 ms, well past the 300 ms deadline, so the waiter has timed
            // out but cannot return yet.
            while (sw.Ms() < kDeadline + 150)
                SleepMs(10);
            // Set comes before Leave, so once the waiter gets the lock it finds the deadline
            // passed and the signal present. Swapped, it could get in first and rightly report a
            // time-out.
            e.Set();
            CEvent::s_lock.Leave();
            ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_TRUE(waiter.get());
            EXPECT_FALSE(e.Wait(0));
            break;
        }
    }
}

TEST(EventWait, SpuriousWakeUpsNeitherEndNorShortenAWait)
{
    struct Case {
        bool multi;
        uint32_t ms;
    };
    for (Case c : {Case{false, INFINITE_WAIT}, Case{true, INFINITE_WAIT}, Case{false, 400},
                   Case{true, 400}}) {
        SCOPED_TRACE(::testing::Message() << (c.multi ? "multi" : "single") << " ms " << c.ms);
        CEvent e(false, false);
        CEvent other(true, false);
        std::atomic<bool> done{false};
        Stopwatch sw;
        auto waiter = std::async(std::launch::async, [&] {
            // The event that gets signalled sits at index 1, behind one that stays clear, so a
            // wake-up mistaken for index 0 also fails. A time-out gives -1 and therefore false.
            const bool r = c.multi ? CEvent::Wait(c.ms, &other, &e) == 1 : e.Wait(c.ms);
            done = true;
            return r;
        });
        if (c.multi) {
            // An idle event counts 1 and the multi-event wait adds its own condition, so 2 means
            // the wait is registered and the wake-ups below will reach it.
            ASSERT_TRUE(Eventually([&] { return CEventTestAccess::WaiterCount(e) == 2; }));
        }
        // Twenty wake-ups 10 ms apart cover at least 200 ms. The infinite wait must still be
        // running afterwards, and the 400 ms wait must last at least 399 ms.
        for (int i = 0; i < 20; ++i) {
            CEventTestAccess::SpuriousWake(e);
            CEventTestAccess::SpuriousWake(other);
            SleepMs(10);
        }
        if (c.ms == INFINITE_WAIT) {
            EXPECT_FALSE(done);
            e.Set();
            ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_TRUE(waiter.get());
        } else {
            ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
            EXPECT_FALSE(waiter.get());
            EXPECT_GE(sw.Ms(), static_cast<int64_t>(c.ms) - 1);
        }
    }
}

TEST(EventMultiWait, LowestSignalledIndexWinsAndOnlyItIsConsumed)
{
    CEvent e0(false, false), e2(true, false);
    e0.Set();
    e2.Set();
    // Null entries are skipped but keep their place in the numbering, so e2 is reported as 2
    // although it is only the second real event.
    EXPECT_EQ(CEvent::Wait(0, &e0, nullptr, &e2, nullptr, nullptr), 0);
    EXPECT_FALSE(e0.Wait(0));
    EXPECT_EQ(CEvent::Wait(0, &e0, nullptr, &e2, nullptr, nullptr), 2);
    EXPECT_EQ(CEvent::Wait(0, &e0, nullptr, &e2, nullptr, nullptr), 2);  // manual stays set

    CEvent a(false, true), b(false, true);
    CEvent* both[] = {&a, &b};
    EXPECT_EQ(CEvent::Wait(0, 2, both), 0);
    // Getting 1 here shows that the previous wait took only a's signal and left b's alone; the
    // third wait then finds both used up.
    EXPECT_EQ(CEvent::Wait(0, 2, both), 1);
    EXPECT_EQ(CEvent::Wait(0, 2, both), -1);
}

TEST(EventMultiWait, PollsOfBothFormsFollowTheTable)
{
    struct Case {
        const char* name;
        bool manual[5];
        bool set[5];
        bool present[5];
        int expected;
        bool leftSet[5];  // state of each present event afterwards
    };
    const Case cases[] = {
        {"nothing set", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}, -1, {0, 0, 0, 0, 0}},
        {"only e4 set", {0, 0, 0, 0, 0}, {0, 0, 0, 0, 1}, {1, 1, 1, 1, 1}, 4, {0, 0, 0, 0, 0}},
        {"manual clear, auto set", {1, 0, 0, 0, 0}, {0, 1, 0, 0, 0}, {1, 1, 0, 0, 0}, 1, {0, 0, 0, 0, 0}},
        {"set entries behind null ones", {0, 0, 1, 0, 0}, {0, 0, 1, 0, 1}, {0, 0, 1, 0, 1}, 2, {0, 0, 1, 0, 1}},
        {"all set, e0 auto", {0, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, {1, 1, 1, 1, 1}, 0, {0, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        for (int array = 0; array < 2; ++array) {
            SCOPED_TRACE(std::string(c.name) + (array ? " (array)" : " (five pointers)"));
            CEvent e0(c.manual[0], c.set[0]), e1(c.manual[1], c.set[1]), e2(c.manual[2], c.set[2]),
                e3(c.manual[3], c.set[3]), e4(c.manual[4], c.set[4]);
            CEvent* all[5] = {&e0, &e1, &e2, &e3, &e4};
            CEvent* given[5];
            // An absent event still exists and may be set, but the wait gets null in its slot. In
            // the row with null entries, e2 and e4 are set: index 2 wins, manual e2 stays set, and
            // automatic e4 keeps its signal because it was not chosen.
            for (int i = 0; i < 5; ++i)
                given[i] = c.present[i] ? all[i] : nullptr;
            Stopwatch sw;
            const int r = array ? CEvent::Wait(0, 5, given)
                                : CEvent::Wait(0, given[0], given[1], given[2], given[3], given[4]);
            EXPECT_EQ(r, c.expected);
            EXPECT_LT(sw.Ms(), kSlackMs);
            for (int i = 0; i < 5; ++i) {
                if (c.present[i]) {
                    // This poll itself consumes an automatic signal, so each event can be checked
                    // only once per pass.
                    EXPECT_EQ(all[i]->Wait(0), c.leftSet[i]) << "event " << i;
                }
            }
        }
    }
}

TEST(EventMultiWait, TimesOutWithMinusOne)
{
    CEvent a(false, false), b(true, false);
    CEvent* events[] = {&a, &b};
    Stopwatch sw;
    EXPECT_EQ(CEvent::Wait(200, &a, &b), -1);
    EXPECT_GE(sw.Ms(), 199);
    Stopwatch sw2;
    EXPECT_EQ(CEvent::Wait(200, 2, events), -1);
    EXPECT_GE(sw2.Ms(), 199);
    EXPECT_LT(sw2.Ms(), 200 + kSlackMs);
    // The private condition of the wait is gone from every waiter set.
    EXPECT_EQ(CEventTestAccess::WaiterCount(a), 1u);
    EXPECT_EQ(CEventTestAccess::WaiterCount(b), 1u);
}

TEST(EventMultiWait, WithoutEventsSleepsOrReturnsAtOnce)
{
    Stopwatch sw;
    CEvent** none = nullptr;
    // A finite wait with nothing to watch acts as a plain sleep and then reports -1. The typed
    // null pointer makes this the array form with a count of zero.
    EXPECT_EQ(CEvent::Wait(150, 0u, none), -1);
    EXPECT_GE(sw.Ms(), 149);
    Stopwatch sw2;
    // Nothing could ever end an infinite wait without events, so it returns -1 at once instead of
    // blocking forever.
    EXPECT_EQ(CEvent::Wait(INFINITE_WAIT, nullptr), -1);
    EXPECT_EQ(CEvent::Wait(INFINITE_WAIT, 0u, none), -1);
    EXPECT_LT(sw2.Ms(), kSlackMs);
}

TEST(EventMultiWait, SetFromAnotherThreadWakesTheWaitWithItsIndex)
{
    for (int array = 0; array < 2; ++array) {
        SCOPED_TRACE(array ? "array" : "five pointers");
        CEvent e0(true, false), e1(false, false), e2(false, false), e3(false, false), e4(true, false);
        CEvent* events[] = {&e0, &e1, &e2, &e3, &e4};
        auto waiter = std::async(std::launch::async, [&] {
            return array ? CEvent::Wait(INFINITE_WAIT, 5, events)
                         : CEvent::Wait(INFINITE_WAIT, &e0, &e1, &e2, &e3, &e4);
        });
        ASSERT_TRUE(Eventually([&] { return CEventTestAccess::WaiterCount(e3) == 2; }));
        Stopwatch sw;
        e3.Set();
        ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(waiter.get(), 3);
        EXPECT_LT(sw.Ms(), kSlackMs);
        EXPECT_FALSE(e3.Wait(0));  // consumed by the wait
        // The wait must withdraw from every event it watched, not just from e3 which ended it, so
        // all five counts are back to 1.
        for (CEvent* e : events)
            EXPECT_EQ(CEventTestAccess::WaiterCount(*e), 1u);
    }
}

TEST(EventMultiWait, PulseEndsTheWaitWithMinusOne)
{
    CEvent stop(true, false), work(false, false);
    auto waiter = std::async(std::launch::async, [&] { return CEvent::Wait(20000, &stop, &work); });
    ASSERT_TRUE(Eventually([&] { return CEventTestAccess::WaiterCount(work) == 2; }));
    Stopwatch sw;
    work.Pulse();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // -1 does not only mean that the time ran out: a Pulse ends the wait long before its 20 s but
    // leaves no signal to attribute to an index.
    EXPECT_EQ(waiter.get(), -1);
    EXPECT_LT(sw.Ms(), kSlackMs);
    EXPECT_FALSE(work.Wait(0));
}

TEST(EventMultiWait, OneEventWatchedByManyWaitsWakesThemAll)
{
    CEvent stop(true, false);
    constexpr int kWaiters = 4;
    std::vector<std::unique_ptr<CEvent>> own;
    std::vector<std::future<int>> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        own.push_back(std::make_unique<CEvent>(false, false));
        // The lambda copies this pointer because own may reallocate while earlier waiters run; the
        // CEvent itself stays put on the heap. As own is declared before waiters, the futures join
        // their threads before the events are freed.
        CEvent* mine = own.back().get();
        waiters.push_back(
            std::async(std::launch::async, [&stop, mine] { return CEvent::Wait(20000, mine, &stop); }));
    }
    // One for the idle event plus one per wait: all four are registered before the single Set.
    ASSERT_TRUE(Eventually([&] { return CEventTestAccess::WaiterCount(stop) == 1 + kWaiters; }));
    stop.Set();
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(w.get(), 1);
    }
    EXPECT_TRUE(stop.Wait(0));
}

TEST(EventDeadline, IsComputedInSixtyFourBitsOnTheMonotonicClock)
{
    for (unsigned long ms : {0ul, 1ul, 999ul, 1000ul, 1500ul, 0xFFFFFFFEul, 0xFFFFFFFFul}) {
        SCOPED_TRACE(ms);
        // The clock is read on both sides of the call, so the unknown moment used inside
        // getTimeout lies between before and after.
        const timespec before = FUNCTIONS::MonotonicNow();
        timespec deadline;
        EXPECT_EQ(CEvent::getTimeout(&deadline, ms), &deadline);
        const timespec after = FUNCTIONS::MonotonicNow();
        auto toMs = [](const timespec& t) {
            return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
        };
        // The nanoseconds must be carried into the seconds: 1500 ms added to 10.7 s gives 12 s and
        // 200000000 ns, not 11 s and 1200000000 ns.
        EXPECT_GE(deadline.tv_nsec, 0);
        EXPECT_LT(deadline.tv_nsec, 1000000000);
        // Adding whole milliseconds leaves the part below a millisecond unchanged, so the
        // truncation in toMs does not weaken this limit.
        EXPECT_GE(toMs(deadline), toMs(before) + static_cast<int64_t>(ms));
        EXPECT_LE(toMs(deadline), toMs(after) + static_cast<int64_t>(ms) + 1);
    }
}

} // namespace
