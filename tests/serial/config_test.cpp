// Configuration of serial ports through the transport's configuration
// ioctls: completion of a new port's properties, the add documents built
// from the machine's serial lines and the ports already configured, and the
// configure document of a port.
#include <pugixml.hpp>

#include <list>

#include "PHString.h"
#include "SerialFixture.h"

namespace {

// A handle the transport does not know: its ioctls reach the configuration
// handler, as the daemon's configuration requests do.
void* const kConfig = Handle(9999);

// pugixml answers a missing attribute, and every lookup on a null node, with an empty string. A
// wrong path through a document therefore shows as a failed comparison, not as a crash.
std::string Attr(const pugi::xml_node& n, const char* name) { return n.attribute(name).value(); }

// Values of the options of a choice.
std::vector<std::string> Options(const pugi::xml_node& choice)
{
    // Values are kept in document order, so comparing the result also checks the order of the
    // options. A null choice gives an empty vector.
    std::vector<std::string> out;
    for (pugi::xml_node o : choice.children("option"))
        out.push_back(Attr(o, "value"));
    return out;
}

// Looks among the direct children only, so a nested choice has to be reached step by step from its
// own option. Without a match the returned node is null, which tests as false and can still be
// searched.
pugi::xml_node Choice(const pugi::xml_node& parent, const char* id)
{
    return parent.find_child_by_attribute("choice", "id", id);
}

pugi::xml_node Property(const pugi::xml_node& parent, const char* id)
{
    return parent.find_child_by_attribute("property", "id", id);
}

pugi::xml_node Label(const pugi::xml_node& parent, const char* language)
{
    return parent.find_child_by_attribute("ui", "language", language);
}

} // namespace

class SerialConfigTest : public SerialTest {
protected:
    uint32_t AddPort(const std::string& path, bool wide = false)
    {
        // The wide bit goes both into the request code and into the packing of the path, so that
        // the payload has the form its code announces.
        const uint32_t code = PH_CONFIG_ADD_PORT | (wide ? PH_WIDE_BIT : 0);
        return m_host.Ioctl(kConfig, code, CPHString::PackString(path, code));
    }

    // The document for path (a class or class/port), parsed; the result of
    // the request in *result.
    bool Document(const std::string& path, pugi::xml_document* doc, uint32_t* result, bool wide = false)
    {
        // Here the bit concerns the code and the reading of the answer; the path itself is packed
        // with 0 in both cases.
        const uint32_t code = PH_CONFIG_GET_COMPONENT_UI | (wide ? PH_WIDE_BIT : 0);
        CData out;
        *result = m_host.Ioctl(kConfig, code, CPHString::PackString(path, 0), &out);
        // On failure doc and m_text keep what an earlier request left in them, so a caller may
        // then look only at *result.
        if (*result != PHR_SUCCESS)
            return false;
        m_text = CPHString::ExtractString(out, code);
        EXPECT_EQ(out.GetLength(), 0u);  // one packed string, nothing after it
        // Loading discards the former tree of doc. Nodes taken from an earlier document must be
        // looked up again after the next call.
        const pugi::xml_parse_result parsed = doc->load_string(m_text.c_str());
        EXPECT_TRUE(parsed) << parsed.description() << "\n" << m_text;
        return parsed;
    }

    // Stores the two properties that tie a port to a line and nothing else, which leaves speed,
    // flow control and the rest to be completed by the requests under test.
    void Port(const std::string& cls, const std::string& port, const std::string& device)
    {
        SetString(cls + "/" + port + "/PortType", "COM");
        SetString(cls + "/" + port + "/PortName", device);
    }

    // Text of the last successful answer, printed when it does not parse.
    std::string m_text;
};

TEST_F(SerialConfigTest, NewPortsAreCompletedWithDefaultsAndTheirPartnersValues)
{
    StartLines({});
    struct Case {
        const char* what;
        const char* path;
        std::vector<std::pair<std::string, uint32_t>> numbers;   // stored before
        std::vector<std::pair<std::string, std::string>> strings;
        // Values expected after the request. A flow of 1 is XON/XOFF, 2 is hardware flow control.
        uint32_t baud, flow;
        const char* powerValues;
    } cases[] = {
        {"defaults", "KZ/WQTPRT001", {}, {}, 38400, 2, "ON - OFF/OFFLINE"},
        {"partner's baud rate", "KZ/WQTPRT001", {{"WY/WQTPRT001/BaudRate", 9600}}, {}, 9600, 2, "ON - OFF/OFFLINE"},
        {"third class", "JX/WQTPRT001", {}, {}, 9600, 2, "ON - OFF/OFFLINE"},
        {"xon/xoff keeps three states", "KZ/WQTPRT001", {{"KZ/WQTPRT001/FlowControl", 1}},
         {{"KZ/WQTPRT001/PowerValues", "ON - OFFLINE - OFF"}}, 38400, 1, "ON - OFFLINE - OFF"},
        {"xon/xoff", "KZ/WQTPRT001", {{"KZ/WQTPRT001/FlowControl", 1}}, {{"KZ/WQTPRT001/PowerValues", "X"}}, 38400,
         1, "ON - OFFLINE"},
        {"hardware replaces", "KZ/WQTPRT001", {}, {{"KZ/WQTPRT001/PowerValues", "ON - OFFLINE"}}, 38400, 2,
         "ON - OFF/OFFLINE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse the same port names, and a port takes values from its partner. The 9600
        // stored under WY by the second case would otherwise replace the 38400 expected of the
        // later KZ cases.
        for (const char* cls : {"KZ", "WY", "JX"})
            CPluginHost::Store().Delete(cls);
        const std::string path = c.path;
        // For "KZ/WQTPRT001" the slash is at index 2, so port becomes "WQTPRT001" and base
        // "KZ/WQTPRT001/".
        const std::string port = path.substr(path.find('/') + 1);
        const std::string base = path.substr(0, path.find('/')) + "/" + port + "/";
        Port(path.substr(0, path.find('/')), port, "/dev/ttyS1");
        // Stored before the request, since the cases check which existing values it keeps,
        // replaces or takes over.
        for (const auto& n : c.numbers)
            SetNumber(n.first, n.second);
        for (const auto& s : c.strings)
            SetString(s.first, s.second);
        ASSERT_EQ(AddPort(path), PHR_SUCCESS);
        uint32_t v = 0;
        EXPECT_TRUE(GetNumber(base + "BaudRate", &v) && v == c.baud) << v;
        EXPECT_TRUE(GetNumber(base + "ByteSize", &v) && v == 8);
        // 0 stands for one stop bit, and 0 for no parity in the next check.
        EXPECT_TRUE(GetNumber(base + "StopBits", &v) && v == 0);
        EXPECT_TRUE(GetNumber(base + "Parity", &v) && v == 0);
        EXPECT_TRUE(GetNumber(base + "Timeout", &v) && v == 100);
        EXPECT_TRUE(GetNumber(base + "FlowControl", &v) && v == c.flow);
        EXPECT_EQ(GetString(base + "PowerValues"), c.powerValues);
    }
    EXPECT_TRUE(LogWaitFor("-- Ioctl(COM, PH_CONFIG_ADD_PORT, KZ/WQTPRT001) <PHR_SUCCESS>", 2000));

    // The display added on the printer's line takes the printer's values.
    CPluginHost::Store().Delete("WY");
    // Only the type is stored. The device and the speed checked below have to come from the KZ
    // entry which the last case of the loop left in the store, so KZ must not be deleted here.
    SetString("WY/WQTPRT001/PortType", "COM");
    ASSERT_EQ(AddPort("WY/WQTPRT001", true), PHR_SUCCESS);
    EXPECT_EQ(GetString("WY/WQTPRT001/PortName"), "/dev/ttyS1");
    uint32_t baud = 0;
    EXPECT_TRUE(GetNumber("WY/WQTPRT001/BaudRate", &baud) && baud == 38400);

    // In turn: a class without a port, an unknown class, one part too many, and nothing at all.
    for (const char* bad : {"KZ", "XX/WQTPRT001", "KZ/A/B", ""})
        EXPECT_EQ(AddPort(bad), PHR_INVALID_CONFIGURATION) << bad;
    EXPECT_TRUE(LogWaitFor("-- Ioctl(COM, PH_CONFIG_ADD_PORT, XX/WQTPRT001) <PHR_INVALID_CONFIGURATION>", 2000));
}

TEST_F(SerialConfigTest, AddDocumentOffersTheFreeSerialLines)
{
    // Lines 0 to 14, with UARTs at 0, 2 and 12; line 0 is in use.
    StartLines({}, 15, {0, 2, 12});
    Port("KZ", "WQTPRT001", "/dev/ttyS0");
    SetString("WY/WQTPRT001/PortType", "COM");  // its display: the line is paired
    SetString("WY/WQTPRT001/PortName", "/dev/ttyS0");
    pugi::xml_document doc;
    uint32_t result = 0;
    // A path of a class alone asks for the add document; class and port together ask for the
    // configure document.
    ASSERT_TRUE(Document("KZ", &doc, &result));
    const pugi::xml_node root = doc.child("xmlroot");
    EXPECT_EQ(Attr(Label(root, "en"), "label"), "Configure Port Settings");
    EXPECT_FALSE(Attr(Label(root, "ja"), "label").empty());
    const pugi::xml_node com = Choice(root, "PortType").find_child_by_attribute("option", "value", "COM");
    ASSERT_TRUE(com);
    EXPECT_FALSE(Choice(com, "AddNewPortType"));  // nothing to link to
    // Of the three lines with a UART, 0 is taken, which leaves 2 and 12. As text "12" comes before
    // "2", because '1' sorts before '2'.
    const pugi::xml_node names = Choice(com, "PortName");
    // Line 12 is found as 12, not as 2; the list is sorted as text.
    EXPECT_EQ(Options(names), (std::vector<std::string>{"/dev/ttyS12", "/dev/ttyS2"}));
    EXPECT_EQ(Attr(names.child("option").child("ui"), "tooltip"), "/dev/ttyS12");
    const pugi::xml_node baud = Choice(com, "BaudRate");
    EXPECT_EQ(Attr(baud, "default"), "38400");
    EXPECT_EQ(Options(baud).size(), 8u);
    EXPECT_EQ(Options(Choice(com, "Parity")), (std::vector<std::string>{"0", "1", "2"}));
    // 1 is not offered; opening a port with that value fails as invalid stop bits.
    EXPECT_EQ(Options(Choice(com, "StopBits")), (std::vector<std::string>{"0", "2"}));
    const pugi::xml_node flow = Choice(com, "FlowControl");
    // The property sits inside the flow control option, so the power values go with the choice of
    // XON/XOFF.
    EXPECT_EQ(Attr(Property(flow.find_child_by_attribute("option", "value", "1"), "PowerValues"), "value"),
              "ON - OFFLINE");
    EXPECT_EQ(Attr(com.find_child_by_attribute("range", "id", "Timeout"), "max"), "65536");
    // The path ends after the slash because the new port has no name yet.
    EXPECT_EQ(Attr(Property(com, "ConfigurationPath"), "value"), "KZ/");
    EXPECT_TRUE(LogWaitFor("-- Ioctl(COM, PH_CONFIG_GET_COMPONENT_UI) <PHR_SUCCESS>", 2000));
}

TEST_F(SerialConfigTest, AddDocumentOffersLinesToShareWithThePartnerClass)
{
    StartLines({}, 4, {0, 1, 2, 3});
    Port("KZ", "WQTPRT001", "/dev/ttyS0");  // a printer without display
    Port("WY", "WQTPRT002", "/dev/ttyS1");  // displays without printer
    // The two displays differ in speed so that the JX document can tell them apart: 9600 is among
    // its speeds, 38400 is not.
    SetNumber("WY/WQTPRT002/BaudRate", 9600);
    Port("WY", "WQTPRT003", "/dev/ttyS2");
    SetNumber("WY/WQTPRT003/BaudRate", 38400);

    pugi::xml_document doc;
    uint32_t result = 0;
    // A display can join the printer's line, or take a free line.
    ASSERT_TRUE(Document("WY", &doc, &result));
    pugi::xml_node com = Choice(doc.child("xmlroot"), "PortType").child("option");
    pugi::xml_node kind = Choice(com, "AddNewPortType");
    ASSERT_TRUE(kind);
    // "direct" holds the settings for a free line, "indirect" the ports whose line can be shared.
    const pugi::xml_node direct = kind.find_child_by_attribute("option", "value", "direct");
    EXPECT_EQ(Options(Choice(direct, "PortName")), std::vector<std::string>{"/dev/ttyS3"});
    const pugi::xml_node linked =
        Choice(kind.find_child_by_attribute("option", "value", "indirect"), "ConfigurationPath");
    // The offered path joins the requested class to the partner's port name: KZ/WQTPRT001 is
    // offered as WY/WQTPRT001.
    EXPECT_EQ(Options(linked), std::vector<std::string>{"WY/WQTPRT001"});
    const pugi::xml_node option = linked.child("option");
    EXPECT_EQ(Attr(Label(option, "en"), "tooltip"), "Connected via device at /dev/ttyS0");
    EXPECT_EQ(Attr(Property(option, "PortName"), "value"), "/dev/ttyS0");

    // A printer of the third class can only join displays at its speeds.
    ASSERT_TRUE(Document("JX", &doc, &result));
    // The second request reloaded doc, so both nodes are fetched anew.
    com = Choice(doc.child("xmlroot"), "PortType").child("option");
    kind = Choice(com, "AddNewPortType");
    ASSERT_TRUE(kind);
    // WY/WQTPRT002 runs at 9600 and is offered under its own port name. WY/WQTPRT003 at 38400 is
    // left out, and so is the printer KZ/WQTPRT001, which is no partner for another printer.
    EXPECT_EQ(Options(Choice(kind.find_child_by_attribute("option", "value", "indirect"), "ConfigurationPath")),
              std::vector<std::string>{"JX/WQTPRT002"});
    const pugi::xml_node baud = Choice(kind.find_child_by_attribute("option", "value", "direct"), "BaudRate");
    EXPECT_EQ(Attr(baud, "default"), "9600");
    EXPECT_EQ(Options(baud), (std::vector<std::string>{"9600", "19200"}));

    // Nothing free and nothing to link to: no document.
    for (const char* cls : {"WY"})
        CPluginHost::Store().Delete(cls);
    // Together with KZ/WQTPRT001 from above, this gives each of the four lines both a printer and
    // a display.
    Port("WY", "WQTPRT001", "/dev/ttyS0");
    Port("KZ", "WQTPRT004", "/dev/ttyS1");
    Port("WY", "WQTPRT004", "/dev/ttyS1");
    Port("KZ", "WQTPRT005", "/dev/ttyS2");
    Port("WY", "WQTPRT005", "/dev/ttyS2");
    Port("KZ", "WQTPRT006", "/dev/ttyS3");
    Port("WY", "WQTPRT006", "/dev/ttyS3");
    EXPECT_FALSE(Document("KZ", &doc, &result));
    EXPECT_EQ(result, PHR_INVALID_CONFIGURATION);
    // An unknown class gives the same result code as a class with nothing to offer.
    EXPECT_FALSE(Document("XX", &doc, &result));
    EXPECT_EQ(result, PHR_INVALID_CONFIGURATION);
}

TEST_F(SerialConfigTest, ConfigureDocumentOfAPort)
{
    StartLines({});
    Port("KZ", "WQTPRT001", "/dev/ttyS0");
    pugi::xml_document doc;
    uint32_t result = 0;
    ASSERT_TRUE(Document("KZ/WQTPRT001", &doc, &result, true));  // wide answer
    const pugi::xml_node root = doc.child("xmlroot");
    EXPECT_EQ(Attr(Label(root, "en"), "label"), "Configure Serial Port /dev/ttyS0");
    EXPECT_EQ(Attr(Property(root, "PortType"), "value"), "COM");
    EXPECT_EQ(Attr(Property(root, "PortName"), "value"), "/dev/ttyS0");
    EXPECT_EQ(Attr(Property(root, "ConfigurationPath"), "value"), "KZ/WQTPRT001");
    EXPECT_EQ(Options(Choice(root, "BaudRate")).size(), 8u);
    uint32_t baud = 0;
    // Port stored no speed, so this value was written by the request for the document, which
    // completes the port as adding it does.
    EXPECT_TRUE(GetNumber("KZ/WQTPRT001/BaudRate", &baud) && baud == 38400);

    // This port was never stored.
    EXPECT_FALSE(Document("KZ/WQTPRT002", &doc, &result));
    EXPECT_EQ(result, PHR_INVALID_CONFIGURATION);
    EXPECT_TRUE(LogWaitFor("-- Ioctl(COM, PH_CONFIG_GET_COMPONENT_UI) <PHR_INVALID_CONFIGURATION>", 2000));

    // A path without its terminating zero byte is read to the end of the
    // payload and no further.
    CData out;
    // The 12 bytes are exactly the characters of the path: 3 for "KZ/" and 9 for the port name.
    EXPECT_EQ(m_host.Ioctl(kConfig, PH_CONFIG_GET_COMPONENT_UI, CData("KZ/WQTPRT001", 12), &out), PHR_SUCCESS);
}

TEST_F(SerialConfigTest, ValuesInDocumentsAreEscaped)
{
    StartLines({});
    // Contains the characters that could end an attribute or begin a tag or an entity, and a
    // printf conversion.
    const std::string name = "/dev/ttyS0\"<&%s>'";
    Port("KZ", "WQTPRT001", name);
    pugi::xml_document doc;
    uint32_t result = 0;
    ASSERT_TRUE(Document("KZ/WQTPRT001", &doc, &result));
    const pugi::xml_node root = doc.child("xmlroot");
    // The parser turns entities back into characters, so equality shows that the name was escaped
    // once and came through whole.
    EXPECT_EQ(Attr(Property(root, "PortName"), "value"), name);
    EXPECT_EQ(Attr(Label(root, "en"), "label"), "Configure Serial Port " + name);
    // The "%s" in the name took nothing that follows it.
    EXPECT_EQ(Attr(Property(root, "ConfigurationPath"), "value"), "KZ/WQTPRT001");
    EXPECT_TRUE(Choice(root, "FlowControl"));
}
