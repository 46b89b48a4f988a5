// The tool's binding to libVeltra: loaded from its installed place below
// VELTRA_ROOT, with a stand-in library (journal of calls, replies from a
// file, one build without Lock), the real library and the real daemon.
// Each case runs in a child process of its own, since a process loads the
// library once; the child reports what it saw as text.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "Files.h"
#include "Harness.h"
#include "Log.h"
#include "LogSink.h"
#include "Messages.h"
#include "PHIBinding.h"
#include "TermLog.h"
#include "ToolProcess.h"

using tooltest::RunOptions;
using tooltest::RunResult;

namespace {

// Always eight digits, so a result of 0 reads "00000000" in the expected reports.
std::string Hex(unsigned int value)
{
    char text[16];
    snprintf(text, sizeof text, "%08x", value);
    return text;
}

// A report of results, each call made when its turn comes.
class Report {
public:
    // One blank goes between entries and none before the first, so a whole report can be compared
    // as a single string.
    Report& operator<<(const std::string& text)
    {
        m_text += (m_text.empty() ? "" : " ") + text;
        return *this;
    }
    Report& operator<<(unsigned int result) { return *this << Hex(result); }
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

// The log sink stays in the test process and supplies the root; library link, journal and reply
// file all lie below it, where the child finds them through its environment.
class BindingTest : public ::testing::Test {
protected:
    void SetUp() override { m_sink = std::make_unique<CLogSink>(); }

    std::string Root() const { return m_sink->Root(); }
    std::string LibraryPath() const { return Root() + "/opt/norva/veltra/libVeltra.so"; }
    std::string JournalPath() const { return Root() + "/journal"; }
    std::string ReplyPath() const { return Root() + "/reply"; }
    std::string Journal() const { return testsupport::ReadFile(JournalPath()); }

    // Puts a library (or nothing) at the installed place.
    void Install(const std::string& library)
    {
        const std::string dir = Root() + "/opt/norva/veltra";
        ASSERT_EQ(system(("mkdir -p " + dir).c_str()), 0);
        // symlink fails when the name exists, so an earlier link is removed first; the library it
        // points to is untouched.
        unlink(LibraryPath().c_str());
        if (!library.empty()) {
            ASSERT_EQ(symlink(library.c_str(), LibraryPath().c_str()), 0);
        }
    }

    // Runs body in a child with this root; what it returns is its report.
    std::string InChild(const std::function<std::string()>& body)
    {
        RunOptions options;
        options.env = {"VELTRA_ROOT=" + Root(), "FAKE_VELTRA_JOURNAL=" + JournalPath(),
                       "FAKE_VELTRA_REPLY=" + ReplyPath()};
        // A failed expectation inside the fork would not count in the test process, which is why
        // body returns text that is checked outside.
        const RunResult r = tooltest::RunBody(options, [&body] {
            const std::string report = body();
            // By now the objects of body are destroyed, so what they logged on the way out is
            // included; the _exit that follows runs no exit handlers.
            LogFlush(3000);
            return write(1, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
        });
        // Status 0 also means that the single write took the whole report.
        EXPECT_EQ(r.status, 0);
        return r.out;
    }

    size_t UnableToLoadRecords()
    {
        size_t n = 0;
        // Both level and full text must match, so other records in the sink do not disturb the
        // count.
        for (const CLogSink::Message& m : m_sink->Records())
            if (m.header.level == 0 &&
                m.text == "Unable to Load libVeltra.so file for location " + LibraryPath())
                ++n;
        return n;
    }

    std::unique_ptr<CLogSink> m_sink;
};

} // namespace

TEST_F(BindingTest, MissingLibraryIsACommunicationErrorLoggedTwicePerCall)
{
    Install("");
    const std::string report = InChild([] {
        CPHI phi;
        const unsigned int first = phi.Open("pipe://");
        // Asked before the second Open, so the explanation belongs to the first failure.
        const std::string why = narrow(phi.Explain(first));
        Report r;
        r << first;
        r << phi.Open("pipe://");
        return r.Text() + "\n" + why;
    });
    std::istringstream lines(report);
    std::string results, why;
    std::getline(lines, results);
    std::getline(lines, why);
    EXPECT_EQ(results, "80010001 80010001");
    // Position 0 is required: the explanation must begin with the localized message and the path,
    // followed by the loader's own reason.
    EXPECT_EQ(why.find(narrow(localizedString(63)) + LibraryPath() + ": cannot open shared object file"), 0u) << why;
    // The records come from another process and may arrive late, so the test waits for them before
    // counting: two calls with two records each.
    EXPECT_TRUE(m_sink->WaitForCount(4, 3000));
    EXPECT_EQ(UnableToLoadRecords(), 4u);
}

TEST_F(BindingTest, MissingExportIsACommunicationErrorLoggedOncePerCall)
{
    // This build still exports the other functions, so Open and Unlock succeed around the two
    // failing Lock calls.
    Install(FAKE_VELTRA_NO_LOCK);
    const std::string report = InChild([] {
        CPHI phi;
        Report r;
        r << phi.Open("pipe://");
        const unsigned int lock = phi.Lock(0);
        const std::string why = narrow(phi.Explain(lock));
        r << lock;
        r << phi.Lock(0);
        r << phi.Unlock();
        return r.Text() + "\n" + why;
    });
    // The first line holds the results in call order: Open, Lock, Lock, Unlock.
    EXPECT_EQ(report.substr(0, report.find('\n')), "00000000 80010001 80010001 00000000");
    EXPECT_NE(report.find("undefined symbol: Lock"), std::string::npos) << report;
    EXPECT_TRUE(m_sink->WaitForCount(2, 3000));
    EXPECT_EQ(UnableToLoadRecords(), 2u);
    // No Lock line appears, and "Close 1" comes from phi going out of scope at the end of body.
    EXPECT_EQ(Journal(), "Open pipe:// -> 1\nUnlock 1\nClose 1\n");
}

TEST_F(BindingTest, HandleDiscipline)
{
    Install(FAKE_VELTRA);
    const std::string report = InChild([] {
        CPHI phi;
        Report r;
        // The first three calls have no handle and give 80000001; the empty and the null port name
        // after them give 80000003. None of the five leaves a line in the journal.
        r << phi.Close();
        r << phi.Lock(0);
        r << phi.Ioctl(0, nullptr, 0, nullptr, 0, nullptr);
        r << phi.Open("");
        r << phi.Open(nullptr);
        r << phi.Open("pipe://a");
        r << phi.Open("pipe://b");
        r << phi.PortName();
        return r.Text();  // the object closes its handle here
    });
    EXPECT_EQ(report, "80000001 80000001 80000001 80000003 80000003 00000000 00000000 pipe://b");
    // Nothing reached the library without a handle; reopening closed first.
    EXPECT_EQ(Journal(), "Open pipe://a -> 1\nClose 1\nOpen pipe://b -> 2\nClose 2\n");
    EXPECT_EQ(UnableToLoadRecords(), 0u);
}

TEST_F(BindingTest, LongRepliesAreReadAgainOnlyWhenNothingChanges)
{
    Install(FAKE_VELTRA);
    // A packed list longer than the first reply buffer.
    std::string list;
    // Each entry takes 13 bytes, six letters, six digits and a NUL, so the loop stops at 1154
    // entries with 15002 bytes.
    for (int i = 0; list.size() < 15000; ++i)
        list += "WQTPRT" + std::to_string(100000 + i) + std::string(1, '\0');
    // The extra NUL closes the list and makes it 15003 bytes; it is the 1 taken off before the
    // division by 13.
    list += std::string(1, '\0');
    testsupport::WriteFile(ReplyPath(), list);
    const size_t strings = (list.size() - 1) / 13;
    const std::string report = InChild([] {
        CPHI phi;
        phi.Open("pipe://");
        std::string reply;
        Report r;
        // The reply does not fit the first buffer of 10240 bytes, so the journal shows the same
        // request again with 15003.
        r << phi.Request(PH_CONFIG_ENUM_PORTS, "KZ", &reply);
        r << std::to_string(reply.size()) << std::to_string(CPHI::PackedStrings(reply).size());
        // Adding a port changes the service, and a repeat would do it twice: the journal has one
        // call, and the caller gets 80000007 with the 10240 bytes that fitted.
        r << phi.Request(PH_CONFIG_ADD_PORT, "<xmlroot/>", &reply);
        r << std::to_string(reply.size());
        // A text of kBufferSize characters is refused with 80000003 and never reaches the library.
        r << phi.Request(PH_CONFIG_GET_UI_ALL, std::string(CPHI::kBufferSize, 'x'), &reply);
        r << phi.Request(PH_CONFIG_GET_UI_ALL, std::string(CPHI::kBufferSize - 1, 'x'), nullptr);
        return r.Text();
    });
    EXPECT_EQ(report, "00000000 " + std::to_string(list.size()) + " " + std::to_string(strings) +
                          " 80000007 10240 80000003 80000007");
    const std::string size = std::to_string(list.size());
    EXPECT_EQ(Journal(), "Open pipe:// -> 1\n"
                         "Ioctl 1 40070002 10240 10240 KZ\n"
                         "Ioctl 1 40070002 10240 " + size + " KZ\n"
                         "Ioctl 1 60070003 10240 10240 <xmlroot/>\n"
                         "Ioctl 1 40070008 10240 0 " + std::string(64, 'x') + "\n"
                         "Close 1\n");
}

TEST(PackedStrings, ReadWithinTheReply)
{
    using V = std::vector<std::string>;
    // The length is given because the literal contains NULs; without it the string would end after
    // "A".
    EXPECT_EQ(CPHI::PackedStrings(std::string("A\0BB\0\0", 6)), (V{"A", "BB"}));
    // The empty string ends the list, so bytes left behind it are not taken for an entry.
    EXPECT_EQ(CPHI::PackedStrings(std::string("A\0\0stale\0", 9)), V{"A"});
    EXPECT_EQ(CPHI::PackedStrings(std::string("A\0BB", 4)), (V{"A", "BB"}));  // no terminator at the end
    EXPECT_EQ(CPHI::PackedStrings(std::string()), V{});
}

// The real library: without the service, and with the daemon running.
TEST_F(BindingTest, RealLibraryTellsAMissingServiceFromAReachableOne)
{
    Install(VELTRA_CLIENT_LIBRARY);
    // Each use starts a new child, so the second check does not depend on a library or connection
    // left from the first.
    const auto why = [this] {
        return InChild([] {
            CPHI phi;
            const unsigned int r = phi.Open("pipe://");
            return (r == PHR_SUCCESS ? "open" : "failed") + std::string(" ") + narrow(phi.Explain(r));
        });
    };
    // The directory exists but holds no socket, which is the case of message 64.
    ASSERT_EQ(system(("mkdir -p " + Root() + "/var/norva/veltra").c_str()), 0);
    EXPECT_EQ(why(), "failed " + narrow(localizedString(64)));

    // A socket left behind by a service that is gone.
    const std::string socketPath = Root() + "/var/norva/veltra/veltrad.socket";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Closing the descriptor does not remove the file that bind made; the path stays with nobody
    // listening, and message 65 must name it.
    close(fd);
    EXPECT_EQ(why(), "failed " + narrow(localizedString(65)) + socketPath);
}

TEST(BindingService, RequestsReachTheDaemon)
{
    CDaemonHarness harness;
    harness.WriteConfiguration(FakeConfiguration());
    harness.WriteProperties(FakeProperties({}));
    ASSERT_TRUE(harness.Start()) << harness.Output();
    ASSERT_EQ(symlink(VELTRA_CLIENT_LIBRARY, harness.Path("/opt/norva/veltra/libVeltra.so").c_str()), 0);
    RunOptions options;
    options.env = {"VELTRA_ROOT=" + harness.Root()};
    const RunResult r = tooltest::RunBody(options, [] {
        CPHI phi;
        Report r;
        r << phi.Open("pipe://");
        std::string reply;
        r << phi.Request(PH_CONFIG_ENUM_PORTS, "KZ", &reply);
        for (const std::string& name : CPHI::PackedStrings(reply))
            r << name;
        // A single property also comes back as a packed list, here with the one entry "USB".
        r << phi.Request(PH_CONFIG_GET_STRING_PROPERTY, "KZ/WQTPRT002/PortType", &reply);
        for (const std::string& value : CPHI::PackedStrings(reply))
            r << value;
        r << phi.Lock(0);
        r << phi.Unlock();
        // Closed by hand, while the library is still loaded; phi itself lives on until after the
        // unload below.
        r << phi.Close();
        // The library joins its ended threads when it is unloaded, as at a
        // normal exit; this child ends by _exit, so it unloads the library
        // itself (its load and this look-up each hold it once).
        void* library = dlopen(VELTRA_CLIENT_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
        // RTLD_NOLOAD gives null when the library is not loaded at that point. Success adds
        // nothing to the report, so the expected text ends with the result of Close.
        if (library == nullptr || dlclose(library) != 0 || dlclose(library) != 0)
            r << "unload failed";
        return write(1, r.Text().data(), r.Text().size()) > 0 ? 0 : 1;
    });
    EXPECT_EQ(r.status, 0);
    // In order: Open, the port request with its three names, the property request with its value,
    // then Lock, Unlock and Close.
    EXPECT_EQ(r.out, "00000000 00000000 WQTPRT001 WQTPRT002 WQTPRT003 00000000 USB 00000000 00000000 00000000");
}

// What the tool shows and logs when it cannot reach the service, through
// the real binary: the library missing, the service stopped, both there.
TEST(BindingService, TheToolSaysWhyTheServiceCannotBeReached)
{
    CDaemonHarness harness;
    harness.WriteConfiguration(FakeConfiguration());
    harness.WriteProperties(FakeProperties({}));
    ASSERT_EQ(system(("mkdir -p " + harness.Path("/tmp")).c_str()), 0);
    const std::string library = harness.Path("/opt/norva/veltra/libVeltra.so");
    const std::string runLog = harness.Path("/tmp/NRPortConfig_run.log");
    RunOptions options;
    options.env = {"VELTRA_ROOT=" + harness.Root()};
    const auto run = [&] {
        // Emptied before each run, so the checks on the log see only the run just made.
        testsupport::WriteFile(runLog, "");
        // Answer 3 opens the delete menu, B goes back and E leaves; the tool must end with status
        // 0 even when it has no service.
        const RunResult r = tooltest::RunTool(options, {"--auto", "3,B,E", "0"});
        EXPECT_EQ(r.status, 0);
        return std::make_pair(r.out, testsupport::ReadFile(runLog));
    };
    // The screen names Veltra while the log line names veltrad, so the two are checked with
    // different texts.
    const std::string warning = "Could not connect to Veltra\n";
    const std::string title = "\nDelete Existing Port\n\nPlease choose one of the existing ports:\nB. Back\nE. Exit\n\n";

    auto seen = run();  // no library
    const std::string noLibrary = narrow(localizedString(63)) + library + ": cannot open shared object file";
    EXPECT_NE(seen.first.find(warning + noLibrary), std::string::npos) << seen.first;
    EXPECT_NE(seen.second.find("<Warning> Could not connect to veltrad\n"), std::string::npos);
    EXPECT_NE(seen.second.find("<Warning> " + noLibrary), std::string::npos) << seen.second;

    // The link is added only now, so the first run had no library and this one has the library but
    // no daemon.
    ASSERT_EQ(symlink(VELTRA_CLIENT_LIBRARY, library.c_str()), 0);
    seen = run();  // no service
    // The menu must follow the warning directly and with no numbered entries: without a service
    // there are no ports to offer.
    EXPECT_NE(seen.first.find(warning + narrow(localizedString(64)) + "\n" + title), std::string::npos) << seen.first;
    EXPECT_NE(seen.second.find("<Warning> " + narrow(localizedString(64)) + "\n"), std::string::npos);

    ASSERT_TRUE(harness.Start()) << harness.Output();
    // The title must come right behind the sequences that home the cursor and clear the screen, so
    // nothing was printed in between.
    seen = run();
    EXPECT_EQ(seen.first.find(warning), std::string::npos) << seen.first;
    // With the service there, its ports are listed straight away.
    EXPECT_NE(seen.first.find("\x1b[1;1H\x1b[K\x1b[JDelete Existing Port\n\nPlease choose one of the existing "
                              "ports:\n1. KZ/WQTPRT001 "),
              std::string::npos)
        << seen.first;
    EXPECT_EQ(seen.second.find("<Warning>"), std::string::npos) << seen.second;
}
