// The settings requests against the real service: reading the document and
// the settings, saving them, and who may save.
#include <grp.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "Log.h"
#include "LogDaemon.h"

namespace {

struct Property {
    std::string type;
    std::string value;
};

std::map<std::string, Property> Settings()
{
    // An unreadable reply gives an empty map. Callers that use count or [] then fail a check,
    // while at throws. If an id came twice, the later property would win.
    std::map<std::string, Property> properties;
    pugi::xml_document document;
    if (!document.load_string(GetLogSettings().c_str()))
        return properties;
    for (pugi::xml_node p : document.child("xmlroot").children("property"))
        properties[p.attribute("id").value()] = {p.attribute("type").value(), p.attribute("value").value()};
    return properties;
}

std::string Document(const std::vector<std::vector<std::string>>& properties)
{
    // Each entry is id, type and value, in this order. Nothing is escaped, so a value with a
    // quote, < or & would spoil the document.
    std::string xml = "<xmlroot>";
    for (const std::vector<std::string>& p : properties)
        xml += "<property id=\"" + p[0] + "\" type=\"" + p[1] + "\" value=\"" + p[2] + "\"/>";
    return xml + "</xmlroot>";
}

TEST(LogdSettings, FreshServiceReportsItsDefaults)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    const std::string reply = CLogDaemon::Send(CLogDaemon::Header(NRVLOG_READ_SETTINGS, 0, 0, 0));
    // For an empty reply both find and size() - 1 give npos and the zero-byte check would pass, so
    // emptiness is ruled out first.
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.find('\0'), reply.size() - 1);  // one zero byte, at the end

    const std::map<std::string, Property> s = Settings();
    ASSERT_EQ(s.count("Log.Path"), 1u);
    EXPECT_EQ(s.at("Log.Path").type, "string");
    // The default directory is reported with a slash at its end; a saved one comes back as
    // realpath gives it, without.
    EXPECT_EQ(s.at("Log.Path").value, daemon.DataDirectory() + "/");
    const std::map<std::string, std::string> numbers = {
        {"Log.Size", "5"}, {"Log.Hex.Limit", "1"}, {"Log.B64.Limit", "64"}, {"Log.Count", "1"}};
    for (const auto& n : numbers) {
        ASSERT_EQ(s.count(n.first), 1u) << n.first;
        EXPECT_EQ(s.at(n.first).type, "number");
        EXPECT_EQ(s.at(n.first).value, n.second) << n.first;
    }
    EXPECT_EQ(s.count("Log.Enable"), 0u);
    EXPECT_EQ(s.count("Log.Compression"), 0u);
    EXPECT_TRUE(daemon.WaitForLog("{00001234:00005678} [LOG] Read Properties\r\n"));
}

TEST(LogdSettings, SettingsDocumentDescribesEverySetting)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(GetLogConfig().c_str()));
    const pugi::xml_node root = document.child("xmlroot");
    // pugixml returns empty nodes and attributes for what it does not find, and their value is an
    // empty string, so a missing label fails the comparison without a crash.
    EXPECT_STREQ(root.find_child_by_attribute("ui", "language", "en").attribute("label").value(),
                 "Log Service Configuration");
    EXPECT_STREQ(root.find_child_by_attribute("ui", "language", "ja").attribute("label").value(), "ログサービス設定");
    const pugi::xml_node enable = root.child("choice");
    EXPECT_STREQ(enable.attribute("id").value(), "Log.Enable");
    EXPECT_TRUE(enable.next_sibling("choice").empty());
    const pugi::xml_node on = enable.find_child_by_attribute("option", "value", "True");
    ASSERT_FALSE(on.empty());
    EXPECT_FALSE(enable.find_child_by_attribute("option", "value", "False").empty());

    // An empty string stands for an attribute that is absent or empty. options holds the values of
    // the option children joined with blanks, such as None Text Full.
    struct Expected {
        const char* element;
        const char* id;
        const char* fallback;
        const char* min;
        const char* max;
        const char* options;
    };
    // The order counts: the loop compares the elements one by one with this table. Log.Critical
    // has no None, and Log.B64.Limit has a lower bound but no upper one.
    const Expected expected[] = {
        {"choice", "Log.Critical", "Full", "", "", "Text Full"},
        {"choice", "Log.RavlinAPI", "Full", "", "", "None Text Full"},
        {"choice", "Log.Port", "Text", "", "", "None Text Full"},
        {"choice", "Log.Client", "Text", "", "", "None Text Full"},
        {"choice", "Log.Server", "Text", "", "", "None Text Full"},
        {"choice", "Log.Spooler", "Text", "", "", "None Text Full"},
        {"range", "Log.Hex.Limit", "1", "0", "64", ""},
        {"range", "Log.B64.Limit", "64", "0", "", ""},
        {"value", "Log.Path", "", "", "", ""},
        {"range", "Log.Size", "5", "1", "1024", ""},
        {"range", "Log.Count", "1", "1", "9", ""},
    };
    size_t i = 0;
    for (pugi::xml_node e = on.first_child(); e; e = e.next_sibling()) {
        if (std::string(e.name()) == "ui")
            continue;
        // Checked before the table is indexed, so an extra element ends the test here; too few
        // elements show in the check of i after the loop.
        ASSERT_LT(i, std::size(expected));
        const Expected& x = expected[i++];
        SCOPED_TRACE(x.id);
        EXPECT_STREQ(e.name(), x.element);
        EXPECT_STREQ(e.attribute("id").value(), x.id);
        EXPECT_STREQ(e.attribute("default").value(), x.fallback);
        EXPECT_STREQ(e.attribute("min").value(), x.min);
        EXPECT_STREQ(e.attribute("max").value(), x.max);
        std::string options;
        for (pugi::xml_node o : e.children("option"))
            options += (options.empty() ? "" : " ") + std::string(o.attribute("value").value());
        EXPECT_EQ(options, x.options);
        EXPECT_FALSE(e.find_child_by_attribute("ui", "language", "en").empty());
        EXPECT_FALSE(e.find_child_by_attribute("ui", "language", "ja").empty());
    }
    EXPECT_EQ(i, std::size(expected));
    EXPECT_TRUE(daemon.WaitForLog("[LOG] Read Configuration XML\r\n"));
}

TEST(LogdSettings, RefusedSavesChangeNothing)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    WriteFile(daemon.Root() + "/plain-file", "x");
    struct Case {
        const char* name;
        std::string document;
        uint32_t result;
        std::string line;
    };
    const std::string invalid = "Save Properties - invalid property 0000000e";
    // Result 14 is the hexadecimal e of the invalid line. The first case is refused because its
    // Base64 limit of 4 lies below its hex limit of 8. The zero-byte document is built with its
    // length of 20, which is 9 for the opening tag, 1 for the zero and 10 for the closing tag;
    // without the length the string would stop at the zero.
    const Case cases[] = {
        {"Base64 limit below hex limit",
         Document({{"Log.Hex.Limit", "number", "8"}, {"Log.B64.Limit", "number", "4"}}), 14, invalid},
        {"missing directory", Document({{"Log.Path", "string", "/nonexistent/veltra"}}), 14, invalid},
        {"relative directory", Document({{"Log.Path", "string", "var"}}), 14, invalid},
        {"not a directory", Document({{"Log.Path", "string", daemon.Root() + "/plain-file"}}), 14, invalid},
        {"size 0", Document({{"Log.Size", "number", "0"}}), 14, invalid},
        {"no backups", Document({{"Log.Count", "number", "0"}}), 14, invalid},
        {"not well-formed", "<xmlroot><property", 0x80000003u,
         "Save Properties - invalid properties read from stream"},
        {"other root", "<settings/>", 0x80000003u, "Save Properties - invalid properties read from stream"},
        {"zero byte inside", std::string("<xmlroot>\0</xmlroot>", 20), 0x80000003u,
         "Save Properties - unable to read properties from stream 105"},
    };
    const std::string before = GetLogSettings();
    // Two failed reads would both be empty and compare equal, so the first one must have
    // succeeded.
    ASSERT_FALSE(before.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Several cases expect the same line, so the search starts at the log's size before this
        // save; otherwise an earlier case's line would do.
        const size_t logged = daemon.ReadLog().size();
        EXPECT_EQ(SetLogSettings(c.document), c.result);
        EXPECT_EQ(GetLogSettings(), before);
        EXPECT_NE(daemon.ReadLog().find("[LOG] " + c.line + "\r\n", logged), std::string::npos);
    }
}

TEST(LogdSettings, SavedSettingsMoveTheLogAndTakeEffect)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    const std::string target = daemon.Root() + "/target";
    mkdir(target.c_str(), 0755);
    ASSERT_EQ(symlink(target.c_str(), (daemon.Root() + "/link").c_str()), 0);
    char resolved[PATH_MAX];
    // The saved path goes through a link and the service must report the real one. realpath is
    // used because the temporary root may itself lie behind a link.
    ASSERT_NE(realpath(target.c_str(), resolved), nullptr);

    // One save mixes plain and odd values: yes is accepted for Log.Enable and comes back as True,
    // while Loud is dropped without making the save fail.
    EXPECT_EQ(SetLogSettings(Document({{"Log.Path", "string", daemon.Root() + "/link"},
                                       {"Log.Size", "number", "2"},
                                       {"Log.Hex.Limit", "number", "2"},
                                       {"Log.B64.Limit", "number", "8"},
                                       {"Log.Count", "number", "2"},
                                       {"Log.Enable", "string", "yes"},
                                       {"Log.Server", "string", "Full"},
                                       {"Log.Client", "string", "Loud"}})),
              0u);
    const std::map<std::string, Property> s = Settings();
    EXPECT_EQ(s.at("Log.Path").value, resolved);
    EXPECT_EQ(s.at("Log.Size").value, "2");
    EXPECT_EQ(s.at("Log.Hex.Limit").value, "2");
    EXPECT_EQ(s.at("Log.B64.Limit").value, "8");
    EXPECT_EQ(s.at("Log.Count").value, "2");
    EXPECT_EQ(s.at("Log.Enable").value, "True");
    EXPECT_EQ(s.at("Log.Server").value, "Full");
    EXPECT_EQ(s.count("Log.Client"), 0u);  // an unknown mode is not stored

    // The log moved with everything in it; new records follow it there.
    EXPECT_FALSE(FileExists(daemon.LogPath()));
    daemon.SetLogDirectory(resolved);
    EXPECT_NE(daemon.ReadLog().find("Log service started"), std::string::npos);
    EXPECT_NE(daemon.ReadLog().find("[LOG] Save Properties - successfully set\r\n"), std::string::npos);
    // 2048 bytes are exactly 2 KB and so lie on the new hex limit of 2, which still dumps them as
    // hex.
    std::string data(2048, '\x11');
    ASSERT_TRUE(daemon.SendAndSettle(4, "moved", data));
    EXPECT_NE(daemon.ReadLog().find("[SVR] moved 2048:\r\n\t\t11 11"), std::string::npos);
}

TEST(LogdSettings, LoweringTheBackupCountRemovesBackups)
{
    CLogDaemon daemon;
    // The count of 3 must be in place before the start, so that the three backups are within the
    // limit until the save lowers it.
    daemon.WriteSettings({{"Log.Count", "number", "3"}});
    for (unsigned n = 1; n <= 3; ++n)
        WriteFile(daemon.Backup(n), "backup " + std::to_string(n));
    ASSERT_TRUE(daemon.Start());
    EXPECT_EQ(SetLogSettings(Document({{"Log.Count", "number", "1"}})), 0u);
    // Backup 1 keeps its own text, so the others were deleted and not shifted down into its place.
    EXPECT_EQ(ReadFile(daemon.Backup(1)), "backup 1");
    EXPECT_FALSE(FileExists(daemon.Backup(2)));
    EXPECT_FALSE(FileExists(daemon.Backup(3)));
}

TEST(LogdSettings, CompressionIsStoredOnlyWhenOff)
{
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    // False is saved first, so that the save of True has a stored property to remove.
    EXPECT_EQ(SetLogSettings(Document({{"Log.Compression", "string", "False"}})), 0u);
    EXPECT_EQ(Settings()["Log.Compression"].value, "False");
    EXPECT_EQ(SetLogSettings(Document({{"Log.Compression", "string", "True"}})), 0u);
    EXPECT_EQ(Settings().count("Log.Compression"), 0u);
}

TEST(LogdSettings, OnlyRootChangesSettings)
{
    constexpr uid_t kNobody = 65534;
    CLogDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The groups go first, since after setuid the process no longer has the right to change
        // them. The test must run as root; otherwise setgroups fails and the child ends with 10.
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(10);
        const uint32_t saved = SetLogSettings(Document({{"Log.Size", "number", "9"}}));
        const std::string settings = GetLogSettings();
        LogMsg(4, "record from user %d", static_cast<int>(getuid()));
        const bool flushed = LogFlush(5000);
        // Each failure sets its own bit: 1 for a save that was not refused, 2 for settings that
        // could not be read, 4 for a record not flushed. A status of 5 thus means the first and
        // the last, and 10 lies outside their range of 0 to 7.
        _exit((saved == EACCES ? 0 : 1) | (settings.find("Log.Size") != std::string::npos ? 0 : 2) |
              (flushed ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);  // refused, but read and records allowed
    EXPECT_EQ(Settings()["Log.Size"].value, "5");
    EXPECT_TRUE(daemon.WaitForLog("[LOG] Save Properties - refused for user 65534\r\n"));
    EXPECT_TRUE(daemon.WaitForLog("[SVR] record from user 65534\r\n"));
}

} // namespace
