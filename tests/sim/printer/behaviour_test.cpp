// How the printer behaves: not ready (offline, paper out, cover open) it
// answers real-time requests only and holds the rest; silent; switched off
// and back; slow; waiting for an operator; boot mode, also entered and left
// at run time; pages held unconfirmed; deselected; automatic
// status on every change; replies split at chosen bytes with gaps; the
// acknowledgement handshake of multi-block replies; many threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "PrinterFixture.h"

using namespace sim::printer;
using testbytes::H;
using testbytes::Show;
using testprinter::Printer;

namespace {

using Clock = std::chrono::steady_clock;

long Since(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

} // namespace

TEST(PrinterBehaviour, NotReadyAnswersRealTimeRequestsAndHoldsTheRest)
{
    struct Case {
        const char* behaviour;
        uint32_t conditions;
        std::string status;  // DLE EOT 1, 2, 3, 4, then the automatic status
    } cases[] = {
        {"offline", kOffline, H("1A 12 12 12 18 00 00 00")},
        {"paper-out", kPaperOut, H("1A 32 12 72 18 00 0C 00")},
        {"cover-open", kCoverOpen, H("1A 16 12 12 38 00 00 00")},
    };
    const std::string request = H("10 04 01 10 04 02 10 04 03 10 04 04 10 14 07 01");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behaviour);
        Printer p("W", c.behaviour);
        EXPECT_FALSE(p.model.Ready());
        EXPECT_EQ(Show(p.Ask(request)), Show(c.status));
        // Data, a completion marker and a query wait for the printer; a
        // real-time request sent after them is answered at once.
        EXPECT_EQ(Show(p.Ask(H("'AB' 1D 72 31 1D 49 01 10 04 01"))), Show(H("1A")));
        EXPECT_EQ(p.model.Printed(), "");
        p.link.Clear();
        p.model.SetConditions(c.conditions, false);
        ASSERT_TRUE(p.link.WaitBytes(2, 5000));
        EXPECT_EQ(Show(p.link.Bytes()), Show(H("00 0F")));
        EXPECT_EQ(p.model.Printed(), "AB");
        EXPECT_EQ(Show(p.Ask(request)), Show(H("12 12 12 12 10 00 00 00")));
    }
}

TEST(PrinterBehaviour, SendsTheAutomaticStatusOnEveryChangeOnceEnabled)
{
    Printer p;
    p.model.SetConditions(kCoverOpen, true);  // not enabled yet: nothing
    p.model.SetConditions(kCoverOpen, false);
    EXPECT_EQ(Show(p.Ask(H("1D 61 6F"))), Show(H("10 00 00 00")));
    struct Step {
        uint32_t conditions;
        bool on;
        std::string asb;
    } steps[] = {
        {kPaperNearEnd, true, H("10 00 03 00")},  // a warning: still ready
        {kCoverOpen, true, H("38 00 03 00")},
        {kCoverOpen, false, H("10 00 03 00")},
        {kPaperNearEnd, false, H("10 00 00 00")},
        {kAutocutterError, true, H("18 08 00 00")},
        {kAutocutterError, false, H("10 00 00 00")},
        {kDrawerOpen, true, H("14 00 00 00")},
        {kDrawerOpen, true, ""},  // no change, no status
    };
    for (const Step& s : steps) {
        p.link.Clear();
        p.model.SetConditions(s.conditions, s.on);
        p.model.WaitIdle(5000);
        EXPECT_EQ(Show(p.link.Bytes()), Show(s.asb)) << std::hex << s.conditions << " " << s.on;
    }
    // The power-off notice and its cancellation go with the automatic status.
    p.link.Clear();
    p.model.AnnouncePowerOff();
    p.model.CancelPowerOff();
    p.model.WaitIdle(5000);
    EXPECT_EQ(Show(p.link.Bytes()), Show(H("3B 30 00 3B 31 00")));
}

TEST(PrinterBehaviour, SilentAnswersNothingButStillPrints)
{
    Printer p("W", "silent");
    EXPECT_EQ(p.Ask(H("10 04 01 10 14 07 01 1D 49 01 1D 72 31 'AB' 1D 61 6F")), "");
    EXPECT_EQ(p.model.Printed(), "AB");
    p.model.SetSilent(false);
    EXPECT_EQ(Show(p.Ask(H("10 04 01"))), Show(H("12")));
}

TEST(PrinterBehaviour, SwitchedOffTakesNothingAndComesBackAfresh)
{
    Printer p("W", "power-off");  // off for 1000 ms from the first attach
    std::atomic<int> ons{0}, offs{0};
    p.model.SetPowerListener([&](bool on) { ++(on ? ons : offs); });
    EXPECT_FALSE(p.model.Powered());
    EXPECT_EQ(p.Ask(H("10 04 01 'AB'")), "");
    EXPECT_EQ(p.model.Lost(), 5u);
    EXPECT_EQ(p.model.Received(), "");
    const Clock::time_point start = Clock::now();
    // The listener hears the change after the model made it.
    while (!(p.model.Powered() && ons.load() == 1) && Since(start) < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(p.model.Powered());
    EXPECT_EQ(ons.load(), 1);
    EXPECT_EQ(Show(p.Ask(H("10 04 01"))), Show(H("12")));

    // Off and on again: what the host enabled and what the printer held are
    // gone, a command cut by the power loss does not swallow what follows.
    p.Ask(H("1D 61 6F"));
    p.model.SetConditions(kOffline, true);
    p.Ask(H("'held' 1B"));
    p.model.PowerOff();
    EXPECT_EQ(offs.load(), 1);
    p.model.PowerOnAfter(50);
    while (!p.model.Powered() && Since(start) < 20000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ons.load(), 2);
    p.model.SetConditions(kOffline, false);
    EXPECT_EQ(Show(p.Ask(H("10 04 01"))), Show(H("12")));
    EXPECT_EQ(p.model.Printed(), "");
}

TEST(PrinterBehaviour, SlowAnswersLeaveLate)
{
    Printer p("W", "slow");  // 300 ms
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Show(p.Ask(H("10 04 01"))), Show(H("12")));
    EXPECT_GE(Since(start), 300);
}

TEST(PrinterBehaviour, OperatorCommandsHoldWhatFollowsUntilTheOperatorIsDone)
{
    Printer p("W", "operator");  // until OperatorDone
    EXPECT_EQ(p.Ask(H("1B 63 30 04 'slip' 1D 72 31")), "");
    EXPECT_FALSE(p.model.Ready());
    EXPECT_EQ(Show(p.Ask(H("10 04 01"))), Show(H("12")));  // online, just busy
    p.link.Clear();
    p.model.OperatorDone();
    ASSERT_TRUE(p.link.WaitBytes(1, 5000));
    EXPECT_EQ(Show(p.link.Bytes()), Show(H("00")));
    EXPECT_EQ(p.model.Printed(), "slip");

    // A timed operator, and a command that needs none.
    p.model.SetOperatorTime(100);
    p.link.Clear();
    const Clock::time_point start = Clock::now();
    p.model.FromHost(H("1D 28 47 02 00 30 01 1D 72 31"));
    ASSERT_TRUE(p.link.WaitBytes(1, 5000));
    EXPECT_GE(Since(start), 100);
    EXPECT_EQ(Show(p.link.Bytes()), Show(H("00")));
    EXPECT_EQ(Show(p.Ask(H("1B 63 31 04 1D 72 31"), 50)), Show(H("00")));
}

TEST(PrinterBehaviour, BootModeAndDeselection)
{
    Printer boot("W", "boot-mode");
    EXPECT_EQ(Show(boot.Ask(H("1D 49 01"))), Show(H("31 20 'BOOT' 00")));
    EXPECT_EQ(Show(boot.Ask(H("10 04 01"))), Show(H("12")));

    // ESC = 2 hands the line to another device: the printer ignores all
    // until ESC = 1.
    Printer p;
    EXPECT_EQ(p.Ask(H("1B 3D 02 'display' 10 04 01 1D 49 01")), "");
    EXPECT_EQ(Show(p.Ask(H("1B 3D 01 'X' 10 04 01"))), Show(H("12")));
    EXPECT_EQ(p.model.Printed(), "X");
}

// Boot mode switched at run time: in it GS I gets the boot-mode reply,
// real-time requests their usual answers, and nothing else is printed or
// answered; each switch restarts the printer.
TEST(PrinterBehaviour, BootModeEnteredAndLeftAtRunTime)
{
    const std::string boot = H("31 20 'BOOT' 00");
    struct Case {
        const char* what;
        std::string request;
        std::string normal;
        std::string inBootMode;
    } cases[] = {
        {"model ID", H("1D 49 01"), H("0F"), boot},
        {"model name and type ID", H("1D 49 43 1D 49 02"), H("5F 'KZ-W4100II' 00 02"), boot + boot},
        {"probe", H("10 04 01 10 14 07 01"), H("12 10 00 00 00"), H("12 10 00 00 00")},
        {"real-time device name", H("10 14 12 00 03"), H("37 4D 43 'KZ-W4100II' 00"), H("37 4D 43 'KZ-W4100II' 00")},
        {"print data and completion marker", H("'abc' 1D 72 31"), H("00"), ""},
        {"process ID", H("1D 28 48 06 00 30 30 21 20 20 20"), H("37 22 21 20 20 20 00"), ""},
        {"settings mode", H("1D 28 45 03 00 01 49 4E 1D 28 45 04 00 02 4F 55 54"), H("37 20 00"), ""},
        {"automatic status enabled (and off again)", H("1D 61 6F 1D 61 00"), H("10 00 00 00"), ""},
    };
    Printer p("W", "boot-mode");
    EXPECT_TRUE(p.model.BootMode());
    for (bool on : {true, false, true, false}) {
        p.model.SetBootMode(on);
        EXPECT_EQ(p.model.BootMode(), on);
        for (const Case& c : cases)
            EXPECT_EQ(Show(p.Ask(c.request)), Show(on ? c.inBootMode : c.normal)) << c.what << " boot mode " << on;
    }
    EXPECT_EQ(p.model.Printed(), "abcabc");

    // Each switch is a restart: status reports the host enabled are off, and
    // what an offline printer held is gone.
    p.Ask(H("1D 61 6F"));
    p.model.SetConditions(kOffline, true);
    p.model.FromHost("held");
    p.model.SetBootMode(true);
    p.model.SetBootMode(false);
    EXPECT_TRUE(p.model.WaitIdle(5000));
    p.link.Clear();
    p.model.SetConditions(kOffline, false);
    EXPECT_TRUE(p.model.WaitIdle(5000));
    EXPECT_EQ(p.link.Bytes(), "");
    EXPECT_EQ(p.model.Printed(), "abcabc");
}

// Pages held unconfirmed: the pages are printed and other requests
// answered, the answers to the completion markers wait and leave in order
// once released; after that markers are confirmed at once again.
TEST(PrinterBehaviour, HeldPagesAreConfirmedInOrderWhenReleased)
{
    struct Case {
        const char* what;
        const char* model;
        std::string marker1, marker2;
        std::string confirmation1, confirmation2;
        std::string others;  // the answers to DLE EOT 1 and GS I 1
    } cases[] = {
        {"status markers", "W", H("1D 72 31"), H("1D 72 31"), H("00"), H("00"), H("12 0F")},
        {"process IDs", "R", H("1D 28 48 06 00 30 30 21 20 20 20"), H("1D 28 48 06 00 30 30 22 20 20 20"),
         H("37 22 21 20 20 20 00"), H("37 22 22 20 20 20 00"), H("12 20")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Printer p(c.model);
        p.model.HoldPages(true);
        EXPECT_EQ(Show(p.Ask("page1" + c.marker1 + "page2" + c.marker2 + H("10 04 01 1D 49 01"))), Show(c.others));
        EXPECT_TRUE(p.model.WaitHeldConfirmations(2, 5000));
        EXPECT_EQ(p.model.Pages(), (std::vector<std::string>{"page1", "page2"}));

        p.link.Clear();
        p.model.HoldPages(false);
        EXPECT_TRUE(p.model.WaitIdle(5000));
        EXPECT_EQ(Show(p.link.Bytes()), Show(c.confirmation1 + c.confirmation2));
        EXPECT_EQ(p.model.HeldConfirmations(), 0u);
        EXPECT_EQ(Show(p.Ask("page3" + c.marker1)), Show(c.confirmation1));

        // Switched off, the printer forgets what it had not confirmed.
        p.model.HoldPages(true);
        p.Ask("page4" + c.marker2);
        EXPECT_EQ(p.model.HeldConfirmations(), 1u);
        p.model.PowerOff();
        p.model.PowerOn();
        p.link.Clear();
        p.model.HoldPages(false);
        EXPECT_TRUE(p.model.WaitIdle(5000));
        EXPECT_EQ(p.link.Bytes(), "");
    }
}

TEST(PrinterBehaviour, SplitsEveryReplyAtTheChosenBytesWithAGap)
{
    Printer p;
    p.model.SetSplit({{1, 3, 99}, false, 20});
    EXPECT_EQ(Show(p.Ask(H("10 04 01 10 14 07 01 1D 49 43"))),
              Show(H("12 10 00 00 00 5F 'KZ-W4100II' 00")));
    // Each reply on its own, cut at 1 and 3 where it is long enough.
    EXPECT_EQ(p.link.Pieces(), (std::vector<std::string>{H("12"), H("10"), H("00 00"), H("00"), H("5F"), "KZ",
                                                         "-W4100II" + std::string(1, '\0')}));

    p.model.SetSplit({{}, true, 15});
    EXPECT_EQ(p.Ask(H("1D 49 43")), H("5F 'KZ-W4100II' 00"));
    const std::vector<Clock::time_point> times = p.link.Times();
    ASSERT_EQ(times.size(), 12u);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(times.back() - times.front()).count(), 11 * 15);
}

TEST(PrinterBehaviour, WaitsForTheHostsAcknowledgementsOfMultiBlockReplies)
{
    Printer p;
    p.model.SetAckWait(3000);
    p.model.AddReply(H("1D 28 6B"), reply::Blocks53FF({"ab", "c"}));
    // Before any block was sent 0x81 is print data.
    p.model.FromHost(H("81"));
    EXPECT_EQ(p.model.Printed(), H("81"));

    p.model.FromHost(H("1D 28 6B 03 00 31 41 30"));
    ASSERT_TRUE(p.link.WaitBytes(7, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Show(p.link.Bytes()), Show(H("53 FF 41 02 00 'ab'")));  // the next block waits for 81
    p.model.FromHost(H("81"));
    ASSERT_TRUE(p.link.WaitBytes(11, 5000));
    p.model.FromHost(H("81"));  // the last block's acknowledgement
    p.model.WaitIdle(5000);
    EXPECT_EQ(Show(p.link.Bytes()), Show(H("53 FF 41 02 00 'ab' 40 01 00 'c'")));
    EXPECT_EQ(p.model.Acks(), H("81 81"));
    EXPECT_EQ(p.model.Printed(), H("81"));
    EXPECT_EQ(p.model.MissedAcks(), 0u);

    // Acknowledged text blocks: 06 releases the next one; a host that does
    // not acknowledge gets the rest after the wait, counted as missed. ACK
    // and NAK bytes are never print data.
    p.model.SetAckWait(200);
    p.model.AddReply(H("1D 28 6C"), reply::TextBlocks(0x72, "abc", 2));
    p.link.Clear();
    p.model.FromHost(H("1D 28 6C 02 00 30 30"));
    ASSERT_TRUE(p.link.WaitBytes(5, 5000));
    p.model.FromHost(H("06"));
    p.model.WaitIdle(5000);
    EXPECT_EQ(Show(p.link.Bytes()), Show(H("37 72 41 'ab' 00 37 72 40 'c' 00")));
    EXPECT_EQ(p.model.MissedAcks(), 1u);
    p.model.FromHost(H("15 'Z'"));
    EXPECT_EQ(p.model.Acks(), H("81 81 06 15"));
    EXPECT_EQ(p.model.Printed(), H("81 'Z'"));
}

TEST(PrinterBehaviour, StaysConsistentUnderConcurrentUse)
{
    Printer p;
    p.Ask(H("1D 61 6F"));
    p.link.Clear();
    constexpr int kRequests = 2000;
    std::atomic<bool> done{false};
    // Conditions change and records are read while the host's bytes arrive
    // (from one thread, in pieces that cut commands), all bounded.
    std::thread toggler([&] {
        for (int i = 0; i < 100000 && !done; ++i) {
            p.model.SetConditions(kPaperNearEnd, i % 2 == 0);
            if (i % 64 == 0)
                (void)p.model.Log();
            std::this_thread::yield();
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 100000 && !done; ++i) {
            (void)p.model.Sent();
            (void)p.model.Pages().size();
            std::this_thread::yield();
        }
    });
    const std::string stream = H("'x' 10 04 02 1B 21 00");
    for (int i = 0; i < kRequests; ++i) {
        for (char c : stream)
            p.model.FromHost(std::string(1, c));
    }
    done = true;
    toggler.join();
    reader.join();
    p.model.SetConditions(kPaperNearEnd, false);
    ASSERT_TRUE(p.model.WaitIdle(20000));
    EXPECT_EQ(p.model.Printed(), std::string(kRequests, 'x'));
    // Every DLE EOT 2 answered once (12), between automatic status reports
    // (4 bytes from 10).
    const std::string sent = p.model.Sent();
    size_t answers = 0;
    for (size_t i = 0; i < sent.size();) {
        if (sent[i] == '\x12') {
            ++answers;
            ++i;
        } else {
            EXPECT_EQ(sent[i], '\x10');
            i += 4;
        }
    }
    EXPECT_EQ(answers, static_cast<size_t>(kRequests));
    EXPECT_EQ(p.model.Log().size(), static_cast<size_t>(3 * kRequests + 1));
}
