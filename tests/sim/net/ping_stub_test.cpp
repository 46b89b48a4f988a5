// The stand-in for ping: what it prints, its exit codes, what it records,
// and how it compares with the system's ping inside the namespace.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "ChildProcess.h"
#include "Files.h"
#include "NetNamespace.h"
#include "PingStub.h"
#include "TempDir.h"
#include "Wait.h"

namespace sim::net {
namespace {

TEST(PingStubTest, PrintsWhatPingPrintsWithItsExitCodes)
{
    struct Case {
        const char* name;
        CPingStub::Reply reply;
        std::vector<std::string> args;
        int status;
        std::string output;
    };
    // The exit codes are ping's: 0 when at least one reply came, 1 when none did, 2 for another
    // error such as an unknown name. The last two cases end before anything is printed.
    const std::vector<Case> cases{
        {"answered", CPingStub::Reply::Answer, {"-f", "-c", "3", "-i", "0.050", "-W", "0.050", "127.0.0.2"}, 0,
         CPingStub::FloodOutput("127.0.0.2", 3, 3, 0.05)},
        {"not answered", CPingStub::Reply::Silent, {"-f", "-c", "3", "-i", "0.050", "-W", "0.050", "127.0.0.2"}, 1,
         CPingStub::FloodOutput("127.0.0.2", 3, 0, 0.05)},
        {"single request answered", CPingStub::Reply::Answer, {"-f", "-c", "1", "-i", "0.100", "-W", "0.100", "127.0.0.2"},
         0, CPingStub::FloodOutput("127.0.0.2", 1, 1, 0.1)},
        {"without flood", CPingStub::Reply::Answer, {"-c", "1", "127.0.0.2"}, 0,
         "PING 127.0.0.2 (127.0.0.2) 56(84) bytes of data.\n"
         "64 bytes from 127.0.0.2: icmp_seq=1 ttl=64 time=0.050 ms\n\n"
         "--- 127.0.0.2 ping statistics ---\n"
         "1 packets transmitted, 1 received, 0% packet loss, time 0ms\n"
         "rtt min/avg/max/mdev = 0.050/0.050/0.050/0.000 ms\n"},
        {"name that does not resolve", CPingStub::Reply::Answer, {"-f", "-c", "3", "printer.example"}, 2, ""},
        {"count 0", CPingStub::Reply::Answer, {"-f", "-c", "0", "127.0.0.2"}, 1, ""},
    };
    CPingStub stub;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // One stub serves all cases, so the reply is set anew for each one and the recorded calls
        // pile up: after case i there are i + 1.
        stub.Set("127.0.0.2", c.reply);
        std::vector<std::string> argv{stub.Program()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string out;
        EXPECT_EQ(testsupport::RunProgram(argv, {}, &out), c.status);
        EXPECT_EQ(out, c.output);
        const auto calls = stub.Calls();
        ASSERT_EQ(calls.size(), i + 1);
        // The recorded arguments leave out the program's own path, which is argv[0] here.
        EXPECT_EQ(calls.back().args, c.args);
        EXPECT_GT(calls.back().pid, 0);
    }
    // The last byte of an answered flood run before its statistics is the
    // backspace of the reply.
    const std::string answered = cases[2].output;
    // A flood run prints a dot for each request, and a reply wipes it with backspace, blank,
    // backspace. cases[2] has one answered request, so its output holds ".\b \b" just before the
    // newline and the statistics.
    EXPECT_EQ(answered[answered.find("\n---") - 1], '\b');
}

// The stub has to look up its reply for each request, not once at its start, or the change made
// during the run would have no effect.
TEST(PingStubTest, FollowsChangesInTheMiddleOfARun)
{
    CPingStub stub;
    stub.SetDefault(CPingStub::Reply::Silent);
    testsupport::CTempDir dir("veltra-ping-run-");
    testsupport::CChildProcess child;
    // The 0.300 s between requests leaves time to see the first dot in the file and switch the
    // reply before the second request. A much shorter interval would make the expected counts
    // depend on timing.
    ASSERT_TRUE(child.Start({stub.Program(), "-f", "-c", "4", "-i", "0.300", "-W", "0.300", "127.0.0.8"}, {},
                            dir.Path() + "/out"));
    // Once the first request went unanswered, the printer comes up.
    ASSERT_TRUE(testsupport::Eventually(
        [&] { return testsupport::ReadFile(dir.Path() + "/out").find("data.\n.") != std::string::npos; }, 3000));
    stub.Answer("127.0.0.8", true);
    // One reply is enough for exit code 0, although the first request was lost.
    EXPECT_EQ(child.Wait(5000), 0);
    const std::string out = testsupport::ReadFile(dir.Path() + "/out");
    // The first dot stays, as nobody answered it. The other three are each followed by the wiping
    // backspaces, so 3 of 4 were received and the loss is 1/4, or 25%.
    EXPECT_NE(out.find("data.\n..\b \b.\b \b.\b \b\n---"), std::string::npos) << out;
    EXPECT_NE(out.find("4 packets transmitted, 3 received, 25% packet loss"), std::string::npos) << out;
}

TEST(PingStubTest, AHangingRunWaitsToBeKilled)
{
    CPingStub stub;
    stub.SetDefault(CPingStub::Reply::Hang);
    testsupport::CTempDir dir("veltra-ping-run-");
    testsupport::CChildProcess child;
    ASSERT_TRUE(child.Start({stub.Program(), "-f", "-c", "1", "127.0.0.2"}, {}, dir.Path() + "/out"));
    // Wait gives -1 when the time runs out with the child still running, so here -1 is the wanted
    // result.
    EXPECT_EQ(child.Wait(500), -1);
    // The child is still running, so the heading must have been flushed to the file before it
    // began to hang.
    EXPECT_EQ(testsupport::ReadFile(dir.Path() + "/out"), "PING 127.0.0.2 (127.0.0.2) 56(84) bytes of data.\n");
    // A child ended by a signal is reported as 128 plus the signal's number, as shells do: 137 for
    // signal 9.
    EXPECT_EQ(child.Stop(9, 2000), 128 + 9);
}

TEST(PingStubTest, InstalledItComesFirstInPath)
{
    CPingStub stub;
    const std::string before = getenv("PATH");
    stub.Install();
    std::string out;
    // A child finds "ping" through PATH.
    EXPECT_EQ(testsupport::RunProgram({"/usr/bin/env", "ping", "-c", "1", "127.0.0.2"}, {}, &out), 0);
    // A system ping could have given exit code 0 too; the recorded call proves that the stub ran.
    // No reply was set, so this also shows that a new stub answers.
    ASSERT_EQ(stub.Calls().size(), 1u);
    EXPECT_EQ(stub.PathValue(), std::string(getenv("PATH")));
}

// The stub's output, with the measured numbers masked, is the system
// program's.
std::string Masked(const std::string& out)
{
    // "time 402ms" becomes "time Nms", and each number with three decimals, such as 0.050, becomes
    // "N.N". Packet counts, the loss and the address keep their digits and are still compared.
    std::string m = std::regex_replace(out, std::regex("time [0-9]+ms"), "time Nms");
    return std::regex_replace(m, std::regex("[0-9]+\\.[0-9]{3}"), "N.N");
}

TEST(PingStubTest, MatchesTheSystemPing)
{
    SIMNET_REQUIRE_NAMESPACE();
    const std::string ping = "/usr/bin/ping";
    ASSERT_EQ(access(ping.c_str(), X_OK), 0) << "iputils-ping is installed by scripts/install-deps";
    CPingStub stub;
    for (bool answer : {true, false}) {
        SCOPED_TRACE(answer ? "answered" : "not answered");
        // The real program and the stub take their behaviour from different places, so both are
        // switched to the same state before either runs.
        ASSERT_TRUE(SetPingAnswers(answer));
        stub.Answer("127.0.0.2", answer);
        const std::vector<std::string> args{"-f", "-c", "3", "-i", "0.200", "-W", "0.200", "127.0.0.2"};
        std::vector<std::string> real{ping}, stand{stub.Program()};
        real.insert(real.end(), args.begin(), args.end());
        stand.insert(stand.end(), args.begin(), args.end());
        std::string realOut, stubOut;
        EXPECT_EQ(testsupport::RunProgram(real, {}, &realOut), answer ? 0 : 1);
        EXPECT_EQ(testsupport::RunProgram(stand, {}, &stubOut), answer ? 0 : 1);
        EXPECT_EQ(Masked(stubOut), Masked(realOut));
    }
    // The last pass of the loop turned the answers off; they are turned on again for whatever runs
    // next in this namespace.
    ASSERT_TRUE(SetPingAnswers(true));
}

} // namespace
} // namespace sim::net
