// The USB roads of NRPortConfig against a stand-in for the client library
// that answers from reply files (no USB transport runs on these machines):
// the listing texts, the ports a USB menu offers on the add and configure
// roads, and the settings documents sent, with their lock discipline.
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Files.h"
#include "TempDir.h"
#include "ToolProcess.h"

namespace {

class UsbRoadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root.MakeDirectories({"/tmp", "/opt/norva/veltra", "/replies"});
        ASSERT_EQ(symlink(FAKE_VELTRA, (m_root.Path() + "/opt/norva/veltra/libVeltra.so").c_str()), 0);
        // A USB printer port with its line display, and one without.
        List("KZ", {"WQTPRT001", "WQTPRT002"});
        List("WY", {"WQTPRT001"});
        List("JX", {});
        Port("KZ/WQTPRT001", "usb-1");
        Text("KZ/WQTPRT001/ModelName", "TM-1");
        Text("KZ/WQTPRT001/Id.ModelName", "M\"<&1");  // a device's text, written back as it is
        uint32_t id = 7;
        Put("4007000a-KZ_WQTPRT001_DeviceID", std::string(reinterpret_cast<char*>(&id), sizeof id));
        Port("KZ/WQTPRT002", "usb-2");
        Text("KZ/WQTPRT002/Id.ModelName", "M-2");
        Port("WY/WQTPRT001", "usb-1");
        Text("WY/WQTPRT001/PortModel", "D-1");
        Put("60070006", "");
    }

    void Put(const std::string& name, const std::string& bytes)
    {
        testsupport::WriteFile(m_root.Path() + "/replies/" + name, bytes);
    }
    static std::string Underscored(std::string path)
    {
        for (char& c : path)
            c = c == '/' ? '_' : c;
        return path;
    }
    void Text(const std::string& path, const std::string& value)
    {
        Put("4007000b-" + Underscored(path), value + std::string(1, '\0'));
    }
    void Port(const std::string& path, const std::string& device)
    {
        Text(path + "/PortType", "USB");
        Text(path + "/PortName", device);
    }
    void List(const std::string& cls, const std::vector<std::string>& names)
    {
        std::string packed;
        for (const std::string& name : names)
            packed += name + std::string(1, '\0');
        Put("40070002-" + cls, packed + std::string(1, '\0'));
    }

    struct Run {
        int status;
        std::string screens;
        std::string journal;
    };
    Run Scripted(const std::string& sequence)
    {
        const std::string journal = m_root.Path() + "/journal";
        unlink(journal.c_str());
        tooltest::RunOptions options;
        options.env = {"VELTRA_ROOT=" + m_root.Path(), "FAKE_VELTRA_REPLIES=" + m_root.Path() + "/replies",
                       "FAKE_VELTRA_JOURNAL=" + journal};
        const tooltest::RunResult r = tooltest::RunTool(options, {"--auto", sequence, "0"});
        return {r.status, r.out, testsupport::ReadFile(journal)};
    }

    // The journal of the change, from its Lock to its Close, handles as "h".
    static std::string Change(const std::string& journal)
    {
        const size_t lock = journal.find("Lock ");
        const size_t close = journal.find("Close", lock);
        if (lock == std::string::npos || close == std::string::npos)
            return std::string();
        static const std::regex handle("(Lock|Unlock|Close|Ioctl) [0-9]+");
        return std::regex_replace(journal.substr(lock, journal.find('\n', close) + 1 - lock), handle, "$1 h");
    }

    testsupport::CTempDir m_root{"usb"};
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Number(const char* id, int value)
{
    return std::string("<property id=\"") + id + "\" type=\"number\" value=\"" + std::to_string(value) + "\"/>";
}
std::string String(const char* id, const std::string& value)
{
    return std::string("<property id=\"") + id + "\" type=\"string\" value=\"" + value + "\"/>";
}

} // namespace

TEST_F(UsbRoadsTest, ListingsOfferTheRightPortsAndChangesSendTheirDocuments)
{
    // The existing ports, the printer first; listings take no lock.
    Run run = Scripted("2,B,E");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(Has(run.screens, "1. KZ/WQTPRT001 (M\"<&1 | usb-1)\n2. KZ/WQTPRT002 (M-2 | usb-2)\n"
                                 "3. WY/WQTPRT001 using D-1 (usb-1)\nB. Back\n"))
        << run.screens;
    EXPECT_FALSE(Has(run.journal, "Lock")) << run.journal;

    // Adding a line display offers only the printer port that has none.
    Put("60070003", std::string("WY/WQTPRT002", 13));
    Port("WY/WQTPRT002", "usb-2");
    run = Scripted("1,2,2,1,Y,E");
    EXPECT_EQ(run.status, 0) << run.screens;
    EXPECT_TRUE(Has(run.screens, "USB Port Device\n\nPlease choose one of the available USB devices:\n"
                                 "1. KZ/WQTPRT002 (M-2 | usb-2)\nB. Back\n"))
        << run.screens;
    const std::string display = "<xmlroot>" + String("PortType", "USB") + String("PortName", "usb-2") +
                                String("PortModel", "M-2") + Number("StatusPto", 100) +
                                Number("OfflineTimeout", 50) + String("ConfigurationPath", "WY/WQTPRT002") +
                                "</xmlroot>";
    const std::string change = Change(run.journal);
    EXPECT_EQ(change.substr(0, change.find(" <xmlroot>")), "Lock h 0\nIoctl h 60070003 10240 10240") << run.journal;
    EXPECT_TRUE(Has(change, "\nDocument " + display + "\nUnlock h\nClose h\n")) << run.journal;
    EXPECT_TRUE(Has(run.screens, "Saved port WY/WQTPRT002: USB usb-2\n")) << run.screens;

    // Configuring the printer offers its own entry, not its display's, and
    // sends its model texts back as they are, escaped.
    run = Scripted("2,1,1,Y,E");
    EXPECT_EQ(run.status, 0) << run.screens;
    EXPECT_TRUE(Has(run.screens, "1. KZ/WQTPRT001 (M\"<&1 | usb-1)\n2. KZ/WQTPRT002 (M-2 | usb-2)\nB. Back\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.journal, "Document <xmlroot>" + Number("Parse.WaitInsertion", 1) +
                                     String("PortType", "USB") + String("PortName", "usb-1") +
                                     String("ModelName", "TM-1") + String("Id.ModelName", "M&quot;&lt;&amp;1") +
                                     Number("DeviceID", 7) + Number("StatusPto", 100) +
                                     Number("OfflineTimeout", 50) + String("ConfigurationPath", "KZ/WQTPRT001") +
                                     "</xmlroot>\n"))
        << run.journal;

    // Its display: only the display's entry for that name.
    run = Scripted("2,3,2,Y,E");
    EXPECT_EQ(run.status, 0) << run.screens;
    EXPECT_TRUE(Has(run.screens, "1. KZ/WQTPRT002 (M-2 | usb-2)\n2. WY/WQTPRT001 using D-1 (usb-1)\nB. Back\n"))
        << run.screens;
    EXPECT_TRUE(Has(run.journal, "Document <xmlroot>" + String("PortType", "USB") + String("PortName", "usb-1") +
                                     String("PortModel", "D-1") + Number("StatusPto", 100) +
                                     Number("OfflineTimeout", 50) + String("ConfigurationPath", "WY/WQTPRT001") +
                                     "</xmlroot>\n"))
        << run.journal;

    // A printer whose device number could not be read keeps the one the
    // service holds: none is sent.
    run = Scripted("2,2,2,Y,E");
    EXPECT_EQ(run.status, 0) << run.screens;
    EXPECT_TRUE(Has(run.journal, String("Id.ModelName", "M-2") + Number("StatusPto", 100))) << run.journal;

    // A change the service refuses is not saved, and says so.
    unlink((m_root.Path() + "/replies/60070006").c_str());
    run = Scripted("2,1,1,Y,E");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.screens, "Could not save the requested settings, please check the status of veltrad.\n\n"
                                 "The service refused the settings"))
        << run.screens;

    // A port of a kind the tool cannot configure is refused like any wrong
    // answer, never taken as the end of a successful run.
    Text("KZ/WQTPRT002/PortType", "XYZ");
    run = Scripted("2,2,E");
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(Has(run.screens, "2. KZ/WQTPRT002 (usb-2)\n")) << run.screens;
    EXPECT_TRUE(Has(run.screens, "Invalid Input: 2\n")) << run.screens;
}
