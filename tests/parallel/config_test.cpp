// The parallel component: its exports, the module load at initialisation,
// the add and configure documents, and which opens it takes.
#include <pugixml.hpp>
#include <unistd.h>

#include <chrono>
#include <list>

#include "PHString.h"
#include "ParallelFixture.h"
#include "Paths.h"
#include "PropertyHandler.h"

namespace {

// The document a GET_COMPONENT_UI answer carries.
struct UiAnswer {
    // The result is kept beside the output because a refused request can carry output too: out
    // holds the packed bytes as answered, text the same answer unpacked.
    uint32_t result;
    CData out;
    std::string text;
};

std::vector<std::string> OptionValues(const pugi::xml_document& doc)
{
    std::vector<std::string> values;
    for (pugi::xpath_node n : doc.select_nodes("//choice[@id='PortName']/option"))
        values.push_back(n.node().attribute("value").value());
    return values;
}

std::string PropertyValue(const pugi::xml_document& doc, const char* id)
{
    // A missing property gives an empty string, since pugixml's null nodes and attributes can be
    // read without a check. A test therefore cannot tell a missing property from one with an empty
    // value.
    return doc.select_node((std::string("/xmlroot//property[@id='") + id + "']").c_str())
        .node()
        .attribute("value")
        .value();
}

} // namespace

class ParallelConfigTest : public ParallelTest {
protected:
    // Asks under handle 99, which no test here opens, because the documents are served without an
    // open port. The code also goes into packing and unpacking, so a request for wide strings is
    // encoded and decoded to match. Text is extracted from a copy and out keeps the raw answer; an
    // empty answer gives empty text.
    UiAnswer GetUi(const std::string& path, uint32_t code = PH_CONFIG_GET_COMPONENT_UI)
    {
        UiAnswer a;
        a.result = m_host.Ioctl(Handle(99), code, CPHString::PackString(path, code), &a.out);
        CData copy = a.out;
        a.text = a.out.GetLength() ? CPHString::ExtractString(copy, code) : std::string();
        return a;
    }
};

TEST_F(ParallelConfigTest, InitialisationLoadsTheModuleAndLogsTheVersion)
{
    // With no device names at all the plug-in must still load, and the module load must still be
    // tried.
    StartPorts({});
    // Below the root of this instance: no test loads a module into the
    // machine's kernel.
    EXPECT_EQ(ParportSim::Runs(), std::vector<std::string>{m_root->Path() + "/sbin/modprobe ppdev"});
    EXPECT_TRUE(LogWaitFor("veltrakzparallel.so      : 2, 0, 8, 0", 2000));
    // The version is checked by two routes, the line logged at load and the exported function,
    // which have to agree.
    auto version = reinterpret_cast<PHGetVersionFunc>(m_host.Symbol(PH_EXPORT_GET_VERSION));
    ASSERT_NE(version, nullptr);
    int32_t v[4] = {};
    version(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{2, 0, 8, 0}));
}

// modprobe failing, missing, or slow: the initialisation waits for it,
// logs the failure and succeeds all the same.
TEST_F(ParallelConfigTest, InitialisationSucceedsWhateverTheModuleLoadGives)
{
    StartPorts({});
    // Each case sets the simulated modprobe's exit status, errno and delay in ms, then the text
    // expected in the log. Status 1 is a run that failed, -1 with ENOENT a program that could not
    // be started, and the last case succeeds after 300 ms, so no failure text is looked for.
    struct Case {
        int status, error;
        uint32_t delay;
        std::string logged;
    } cases[] = {
        {1, 0, 0, m_root->Path() + "/sbin/modprobe ppdev ended with 1"},
        {-1, ENOENT, 0, m_root->Path() + "/sbin/modprobe ppdev could not be run"},
        {0, 0, 300, ""},
    };
    for (const Case& c : cases) {
        // Initialisation runs once per load, so the plug-in is unloaded to make the next Load run
        // modprobe again with the new result.
        m_host.Unload();
        ParportSim::SetRunResult(c.status, c.error, c.delay);
        const auto start = std::chrono::steady_clock::now();
        std::string why;
        ASSERT_TRUE(m_host.Load(PARALLEL_PLUGIN, &why)) << why;
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // Only the 300 ms case gives this check weight: had Load returned without waiting for
        // modprobe, ms would fall short of 300. With a delay of 0 it holds anyway.
        EXPECT_GE(ms, c.delay);
        if (!c.logged.empty()) {
            EXPECT_TRUE(LogWaitFor(c.logged, 2000)) << c.logged;
        }
    }
    // One run from StartPorts and one from each of the three cases make four.
    EXPECT_EQ(ParportSim::Runs().size(), 4u);
}

TEST_F(ParallelConfigTest, InstallAndRemoveWriteTheConfigurationFile)
{
    StartPorts({});
    auto install = reinterpret_cast<PHInstallFunc>(m_host.Symbol(PH_EXPORT_INSTALL));
    auto remove = reinterpret_cast<PHRemoveComponentFunc>(m_host.Symbol(PH_EXPORT_REMOVE));
    ASSERT_TRUE(install != nullptr && remove != nullptr);
    EXPECT_EQ(install("/x/libVeltrakzparallel.so"), 1);
    {
        // This handler's scope ends before remove() is called, and a new handler then reads the
        // file for the second half of the test.
        CPropertyHandler c(VeltraPaths::ConfigurationFile().c_str());
        std::string v;
        EXPECT_TRUE(c.Get("/components/KZParallel/filename", &v) && v == "/x/libVeltrakzparallel.so");
        // Each class gets a rule that ties the component to ports whose PortType is LPT, the value
        // Configure writes. For KZ the keys are /stack/KZ/KZParallel/requiredName and
        // requiredValue.
        for (const char* cls : {"KZ", "WY", "JX"}) {
            const std::string base = std::string("/stack/") + cls + "/KZParallel/";
            EXPECT_TRUE(c.Get(base + "requiredName", &v) && v == "/PortType") << cls;
            EXPECT_TRUE(c.Get(base + "requiredValue", &v) && v == "LPT") << cls;
        }
    }
    EXPECT_EQ(remove(), 1);
    CPropertyHandler c(VeltraPaths::ConfigurationFile().c_str());
    std::list<std::string> components;
    c.Enum("/components", components);
    EXPECT_TRUE(components.empty());
}

// The add document offers the devices present in /dev, in number order up
// to the first missing one, less those configured for any class.
TEST_F(ParallelConfigTest, AddDocumentOffersTheFreeDevices)
{
    // Of devices 0, 1 and 3, number 0 is taken by the KZ port, for JX as well as for KZ. The WY
    // port names number 1 but has type COM, so it does not count as a user of the device. That
    // leaves only /dev/parport1 to offer.
    StartPorts({0, 1, 3});
    Configure("KZ", "WQTPRT001", "/dev/parport0");
    SetString("WY/D/PortType", "COM");  // another transport's port on a serial line
    SetString("WY/D/PortName", "/dev/parport1");
    for (const char* cls : {"KZ", "JX"}) {
        const UiAnswer a = GetUi(cls);
        ASSERT_EQ(a.result, PHR_SUCCESS) << cls;
        pugi::xml_document doc;
        ASSERT_TRUE(doc.load_string(a.text.c_str())) << a.text;
        // parport3 lies beyond the missing parport2.
        EXPECT_EQ(OptionValues(doc), std::vector<std::string>{"/dev/parport1"}) << a.text;
        EXPECT_STREQ(doc.select_node("//choice[@id='PortName']/option/ui").node().attribute("label").value(),
                     "/dev/parport1");
        EXPECT_EQ(PropertyValue(doc, "ConfigurationPath"), cls);
        EXPECT_STREQ(doc.select_node("/xmlroot/choice[@id='PortType']/option").node().attribute("value").value(),
                     "LPT");
        EXPECT_STREQ(doc.select_node("/xmlroot/ui[@language='ja']").node().attribute("label").value(), "ポート設定");
    }
    // Wide strings when the code asks for them.
    const UiAnswer wide = GetUi("KZ", PH_CONFIG_GET_COMPONENT_UI | 0x08000000u);
    ASSERT_EQ(wide.result, PHR_SUCCESS);
    EXPECT_EQ(wide.text, GetUi("KZ").text);
    // The raw bytes must differ while the unpacked texts agree; otherwise the wide flag could be
    // ignored and the text check would still pass.
    EXPECT_NE(Bytes(wide.out), Bytes(GetUi("KZ").out));
}

TEST_F(ParallelConfigTest, AddDocumentWithoutFreeDevicesIsRefused)
{
    StartPorts({0});
    // The only device belongs to a port of another class, which is enough to leave KZ with nothing
    // to offer.
    Configure("JX", "A", "/dev/parport0");
    const UiAnswer a = GetUi("KZ");
    EXPECT_EQ(a.result, PHR_INVALID_CONFIGURATION);
    ASSERT_EQ(a.out.GetLength(), 1u);  // the packed empty string
    EXPECT_EQ(a.out.GetBuffer()[0], 0);
}

TEST_F(ParallelConfigTest, ConfigureDocumentCarriesTheDeviceAndThePath)
{
    StartPorts({0});
    Configure("KZ", "WQTPRT001", "/dev/parport0");
    // A class with a port name asks for the configure document, where a class alone asks for the
    // add document.
    const UiAnswer a = GetUi("KZ/WQTPRT001");
    ASSERT_EQ(a.result, PHR_SUCCESS);
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(a.text.c_str())) << a.text;
    EXPECT_STREQ(doc.select_node("/xmlroot/ui[@language='en']").node().attribute("label").value(),
                 "Configure Parallel Port /dev/parport0");
    EXPECT_STREQ(doc.select_node("/xmlroot/ui[@language='ja']").node().attribute("label").value(),
                 "パラレルポート/dev/parport0設定");
    EXPECT_EQ(PropertyValue(doc, "PortType"), "LPT");
    EXPECT_EQ(PropertyValue(doc, "PortName"), "/dev/parport0");
    EXPECT_EQ(PropertyValue(doc, "ConfigurationPath"), "KZ/WQTPRT001");

    // A stored name that is no XML stays a value of the document.
    SetString("KZ/WQTPRT001/PortName", "/dev/parport0\"/><property id=\"PortType\" value=\"X&%s");
    const UiAnswer odd = GetUi("KZ/WQTPRT001");
    ASSERT_EQ(odd.result, PHR_SUCCESS);
    pugi::xml_document oddDoc;
    ASSERT_TRUE(oddDoc.load_string(odd.text.c_str())) << odd.text;
    // Pasted in unescaped, this name would end its attribute early and add a second PortType
    // property; the %s would show if the value were used as a format string.
    EXPECT_EQ(PropertyValue(oddDoc, "PortName"), "/dev/parport0\"/><property id=\"PortType\" value=\"X&%s");
    EXPECT_EQ(PropertyValue(oddDoc, "PortType"), "LPT");
    // PortType, PortName and ConfigurationPath make three; an element that leaked out of the
    // stored name would make a fourth.
    EXPECT_EQ(oddDoc.select_nodes("//property").size(), 3u);

    // A class without a document of its own, and an unknown port.
    for (const char* path : {"WY", "KZ/NONE"})
        EXPECT_EQ(GetUi(path).result, PHR_INVALID_CONFIGURATION) << path;
}

TEST_F(ParallelConfigTest, OnlyTheDocumentRequestIsServedWithoutAHandle)
{
    StartPorts({0});
    CData out;
    EXPECT_EQ(m_host.Ioctl(Handle(99), PH_CONFIG_ADD_PORT, CPHString::PackString("KZ/P", 0), &out), PHR_NOT_SUPPORTED);
    // The expected line names PH_CONFIG_GET_COMPONENT_UI although PH_CONFIG_ADD_PORT was sent, so
    // the log does not tell which code was refused.
    EXPECT_TRUE(LogWaitFor("-- Ioctl(PARPORT, PH_CONFIG_GET_COMPONENT_UI, KZ/P) <PHR_NOT_SUPPORTED>", 2000));
    // The logged text ends with the payload, not beyond it.
    const char unterminated[] = {'K', 'Z'};
    // The payload is two bytes with no terminating zero, so code that took it for a C string would
    // read past its end and log more than KZ.
    EXPECT_EQ(m_host.Ioctl(Handle(99), PH_CONFIG_ADD_PORT, CData(unterminated, 2), &out), PHR_NOT_SUPPORTED);
    EXPECT_TRUE(LogWaitFor("-- Ioctl(PARPORT, PH_CONFIG_GET_COMPONENT_UI, KZ) <PHR_NOT_SUPPORTED>", 2000));
}

TEST_F(ParallelConfigTest, OneLineCarriesOnePrinter)
{
    StartPorts({0});
    Configure("KZ", "P", "/dev/parport0");
    Configure("JX", "P", "/dev/parport0");
    Configure("WY", "P", "/dev/parport0");
    // WY is refused while the device is still free, so the class decides here and not the line
    // being in use. The log shows the result code in hex.
    EXPECT_EQ(m_host.Open(Handle(1), "WY/P"), PHR_NOT_SUPPORTED);
    EXPECT_TRUE(LogWaitFor("-- Open(1, WY/P) <80000004>", 2000));
    ASSERT_EQ(m_host.Open(Handle(2), "KZ/P"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Open(Handle(3), "JX/P"), PHR_PORT_OPEN_FAILURE);
    EXPECT_TRUE(LogWaitFor("-- Open(3, JX/P) <80060000>", 2000));
    // A count of one shows that the refused JX open left no second descriptor on the device.
    EXPECT_EQ(ParportSim::OpenFiles(0), 1u);
    // After the printer's close the port opens again at once.
    ASSERT_EQ(m_host.Close(Handle(2)), PHR_SUCCESS);
    EXPECT_EQ(ParportSim::OpenFiles(0), 0u);
    ASSERT_EQ(m_host.Open(Handle(3), "JX/P"), PHR_SUCCESS);
    EXPECT_EQ(ParportSim::OpenFiles(0), 1u);
    EXPECT_EQ(m_host.Close(Handle(3)), PHR_SUCCESS);
}

TEST_F(ParallelConfigTest, OpenNeedsAParallelDeviceThatOpens)
{
    StartPorts({0});
    // A name that is not a parallel device, or is empty, is a configuration error; a well-formed
    // name whose device is absent is a system error. Every open here fails, so handle 1 can be
    // used again each time.
    struct Case {
        const char* device;
        uint32_t result;
    } cases[] = {
        {"/dev/ttyS0", PHR_INVALID_CONFIGURATION},
        {"", PHR_INVALID_CONFIGURATION},
        {"/dev/parport1", PHR_UNEXPECTED_SYSTEM_ERROR},  // not present
    };
    for (const Case& c : cases) {
        Configure("KZ", "P", c.device);
        EXPECT_EQ(m_host.Open(Handle(1), "KZ/P"), c.result) << c.device;
    }
    // Makes one open of port 0 fail with EACCES; the same open repeated below then succeeds, which
    // it could not if the failed attempt still held the line or the handle.
    ParportSim::FailOpens(0, 1, EACCES);
    Configure("KZ", "P", "/dev/parport0");
    EXPECT_EQ(m_host.Open(Handle(1), "KZ/P"), PHR_UNEXPECTED_SYSTEM_ERROR);
    // Nothing was left behind: the port opens now.
    EXPECT_EQ(m_host.Open(Handle(1), "KZ/P"), PHR_SUCCESS);
    EXPECT_EQ(m_host.Close(Handle(1)), PHR_SUCCESS);
}
