// Reading through the configuration port: enumeration, port properties, the
// daemon's own settings document and the merged documents of the components.
#include "ConfigPortTest.h"

namespace {

using Properties = std::map<std::string, std::string>;
using Names = std::vector<std::string>;

// "language|label|tooltip" of each ui child, in order.
Names Captions(pugi::xml_node node)
{
    // pugixml gives an empty string for a missing attribute and no children for a null node, so a
    // ui without a tooltip shows as "en|FakeLayer|" and a missing node as an empty list.
    Names captions;
    for (pugi::xml_node ui : node.children("ui"))
        captions.push_back(std::string(ui.attribute("language").value()) + "|" + ui.attribute("label").value() + "|" +
                           ui.attribute("tooltip").value());
    return captions;
}

// What Captions gives for a node whose en and ja elements carry the same text, en first.
// Both("Enable") is {"en|Enable|", "ja|Enable|"}, so swapped languages or a third ui element would
// fail the comparison.
Names Both(const std::string& label, const std::string& tooltip = "")
{
    return {"en|" + label + "|" + tooltip, "ja|" + label + "|" + tooltip};
}

// The key attribute of each child element of one name, in order.
Names Keys(pugi::xml_node node, const char* element, const char* key)
{
    // A child without the attribute still adds an empty entry, so comparing the whole list checks
    // the number and order of the children as well as their keys.
    Names keys;
    for (pugi::xml_node child : node.children(element))
        keys.push_back(child.attribute(key).value());
    return keys;
}

// The property children of a node: id to value.
Properties PropertiesOf(pugi::xml_node node)
{
    // The map drops the order, and of two properties with the same id the later one stays.
    // Comparisons through it show which values are present, not how often or where.
    Properties properties;
    for (pugi::xml_node property : node.children("property"))
        properties[property.attribute("id").value()] = property.attribute("value").value();
    return properties;
}

// Text that does not parse comes back under a marker id, so the failed comparison prints the reply
// itself instead of an empty map.
Properties PropertiesOf(const std::string& text)
{
    pugi::xml_document document;
    if (!document.load_string(text.c_str()))
        return {{"<unparsed>", text}};
    return PropertiesOf(document.child("xmlroot"));
}

// "default min max" of a range.
std::string Bounds(pugi::xml_node range)
{
    // The two blanks stay even when an attribute is missing: default 5000 and min 1 without a max
    // give "5000 1 ", with the blank at the end.
    return std::string(range.attribute("default").value()) + " " + range.attribute("min").value() + " " +
           range.attribute("max").value();
}

// A packed list of 8-bit or wide strings.
Bytes List(const Names& names, bool wide)
{
    Bytes out;
    for (const std::string& name : names) {
        const Bytes packed = wide ? PackedWide(name) : Packed(name);
        out.insert(out.end(), packed.begin(), packed.end());
    }
    // The empty string that ends the list, after the terminators of the names. In the wide form it
    // takes two bytes, so an empty list is one zero byte or two.
    out.push_back(0);
    if (wide)
        out.push_back(0);
    return out;
}

} // namespace

// The daemon's own document, for an empty path: checked by its structure.
TEST_F(ConfigPortTest, DaemonSettingsDocument)
{
    // No stored ports and no extra settings. The configuration port is opened without its lock,
    // which these reading requests do not need.
    Start("");
    auto config = OpenLocal("");
    Bytes output;
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI, Bytes{0}, &output), PHR_SUCCESS);
    ASSERT_FALSE(output.empty());
    // PackedText accepts a reply without a terminator, so the closing zero has to be checked on
    // the raw bytes.
    EXPECT_EQ(output.back(), 0);
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(PackedText(output).c_str()));
    pugi::xml_node root = document.child("xmlroot");
    ASSERT_TRUE(root);
    EXPECT_EQ(Captions(root), Both("NORVA POS Port service settings", "NORVA POS Port service settings."));
    EXPECT_EQ(Keys(root, "choice", "id"), Names{"PH_TCP_COMMUNICATION"});

    // The list of choices just compared has a single entry, so the first choice child is the one
    // meant.
    pugi::xml_node tcp = root.child("choice");
    EXPECT_STREQ(tcp.attribute("type").value(), "string");
    EXPECT_STREQ(tcp.attribute("default").value(), "Enable");
    EXPECT_EQ(Captions(tcp), Both("TCP Communication", "Enable NORVA POS Port TCP communication."));
    EXPECT_EQ(Keys(tcp, "option", "value"), (Names{"Enable", "Disable"}));

    pugi::xml_node enable = tcp.find_child_by_attribute("option", "value", "Enable");
    EXPECT_EQ(Captions(enable), Both("Enable"));
    EXPECT_EQ(Keys(enable, "range", "id"), (Names{"TCP_KEEPALIVE_TIMEOUT", "TCP_PING_INTERVAL"}));
    pugi::xml_node keepAlive = enable.find_child_by_attribute("range", "id", "TCP_KEEPALIVE_TIMEOUT");
    // The trailing blank says that the range has no upper limit in the document.
    EXPECT_EQ(Bounds(keepAlive), "5000 1 ");
    EXPECT_STREQ(keepAlive.attribute("type").value(), "number");
    EXPECT_EQ(Captions(keepAlive), Both("Keep-alive timeout", "Keep connection alive within this timeout."));
    pugi::xml_node ping = enable.find_child_by_attribute("range", "id", "TCP_PING_INTERVAL");
    EXPECT_EQ(Bounds(ping), "500 1 ");
    EXPECT_EQ(Captions(ping), Both("Ping Interval", "Ping packet sending interval."));

    EXPECT_EQ(Keys(enable, "choice", "id"), Names{"TCP_PORT_SETTINGS"});
    pugi::xml_node port = enable.child("choice");
    EXPECT_STREQ(port.attribute("default").value(), "Default");
    EXPECT_EQ(Captions(port), Both("TCP Port Settings", "TCP Port to use for inter-PC communcations."));
    EXPECT_EQ(Keys(port, "option", "value"), (Names{"Default", "Custom"}));
    // Both options set the same id: Default as a fixed property, Custom as a range the user fills
    // in. Either way the result is a value for TCP_COMMUNICATION_PORT.
    pugi::xml_node standard = port.find_child_by_attribute("option", "value", "Default");
    EXPECT_EQ(Captions(standard), Both("Default (Port 2291)"));
    EXPECT_EQ(PropertiesOf(standard), (Properties{{"TCP_COMMUNICATION_PORT", "2291"}}));
    EXPECT_STREQ(standard.child("property").attribute("type").value(), "number");
    pugi::xml_node custom = port.find_child_by_attribute("option", "value", "Custom");
    EXPECT_EQ(Captions(custom), Both("Custom (Advanced)"));
    EXPECT_EQ(Keys(custom, "range", "id"), Names{"TCP_COMMUNICATION_PORT"});
    EXPECT_EQ(Bounds(custom.child("range")), "2291 1 ");
    EXPECT_EQ(Captions(custom.child("range")), Both("TCP Port Number", "Port number to use for TCP communication."));

    pugi::xml_node disable = tcp.find_child_by_attribute("option", "value", "Disable");
    EXPECT_EQ(Captions(disable), Both("Disable"));
    // Counts the children other than captions: switching TCP off must offer no further settings.
    size_t children = 0;
    for (pugi::xml_node child : disable.children())
        children += std::string(child.name()) == "ui" ? 0 : 1;
    EXPECT_EQ(children, 0u);

    // The same document wide, and for an empty input.
    Bytes wide;
    // Two zero bytes are the empty path in UCS-2. Comparing the whole list also shows that the
    // reply holds one string and has an even length.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI | PH_WIDE_BIT, Bytes{0, 0}, &wide), PHR_SUCCESS);
    EXPECT_EQ(WideStrings(wide), Names{PackedText(output)});
    Bytes bare;
    // An input without even a terminator counts as the empty path and must give the same bytes as
    // the first request.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI, Bytes(), &bare), PHR_SUCCESS);
    EXPECT_EQ(bare, output);
}

// A class's document merges every member's in stack order, the first
// document's attributes winning; a port's merges the members selected for it.
TEST_F(ConfigPortTest, ComponentDocumentsMergedInStackOrder)
{
    Start(Level("KZ", Port("WQTPRT001", "NET", "host1")));
    auto config = OpenLocal("");  // handle 1
    Bytes output;
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI_ALL, Packed("KZ"), &output), PHR_SUCCESS);
    pugi::xml_document all;
    ASSERT_TRUE(all.load_string(PackedText(output).c_str())) << PackedText(output);
    pugi::xml_node root = all.child("xmlroot");
    // The captions come from two members, en from FakeLayer and ja from FakeUsb, so the merge
    // gathers ui elements beyond the first document.
    EXPECT_EQ(Captions(root), (Names{"en|FakeLayer|", "ja|FakeUsb|"}));
    // Each fake component adds a property with its own name and the path it was asked with, so
    // this map shows who contributed and that all three received the class path.
    EXPECT_EQ(PropertiesOf(root),
              (Properties{{"Fake.FakeLayer.Path", "KZ"}, {"Fake.FakeUsb.Path", "KZ"}, {"Fake.FakeNet.Path", "KZ"}}));
    pugi::xml_node type = root.find_child_by_attribute("choice", "id", "PortType");
    // The USB and NET options end up in one PortType choice, whose default is USB. The port's
    // document below, made without FakeUsb, offers NET alone.
    EXPECT_STREQ(type.attribute("default").value(), "USB");
    EXPECT_EQ(Keys(type, "option", "value"), (Names{"USB", "NET"}));
    EXPECT_EQ(Keys(type.find_child_by_attribute("option", "value", "USB"), "value", "id"), Names{"PortName"});
    EXPECT_EQ(Bounds(root.find_child_by_attribute("range", "id", "Fake.Timeout")), "10 1 100");
    // Each member must have been asked exactly once. The text includes the handle number, so
    // opening another port before config could change it.
    for (const char* key : {"FakeLayer", "FakeUsb", "FakeNet"})
        EXPECT_EQ(trace.Count(std::string(key) + " Ioctl 1 4007000c " + ToHex(Packed("KZ"))), 1u) << key;

    // The port is stored with PortType NET, which selects FakeNet below the layer. FakeUsb is left
    // out, and its option with it.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI, Packed("KZ/WQTPRT001"), &output), PHR_SUCCESS);
    pugi::xml_document one;
    ASSERT_TRUE(one.load_string(PackedText(output).c_str()));
    EXPECT_EQ(PropertiesOf(one.child("xmlroot")),
              (Properties{{"Fake.FakeLayer.Path", "KZ/WQTPRT001"}, {"Fake.FakeNet.Path", "KZ/WQTPRT001"}}));
    EXPECT_EQ(Keys(one.child("xmlroot").child("choice"), "option", "value"), Names{"NET"});

    // A named configuration port's path is relative; a wide request gets the
    // same document wide.
    auto named = OpenLocal("KZ");
    Bytes wide;
    ASSERT_EQ(named->Ioctl(PH_CONFIG_GET_UI | PH_WIDE_BIT, PackedWide("WQTPRT001"), &wide), PHR_SUCCESS);
    // Here output still holds the 8-bit document of KZ/WQTPRT001, so a request that reuses output
    // must not come between the two.
    EXPECT_EQ(WideStrings(wide), Names{PackedText(output)});
}

// A failed answer still contributes its document, but without one success
// there is no document; a class without a stack is a selection error.
TEST_F(ConfigPortTest, DocumentAnswersAndSelectionErrors)
{
    // The value 1 makes FakeLayer fail but still return a document, and 2 makes FakeNet fail
    // without one. JX has a stack whose one member is not loaded, and ZZ has no stack.
    Start(NumberProperty("Fake.FakeLayer.UI", 1) + NumberProperty("Fake.FakeNet.UI", 2) +
              Level("KZ", Port("WQTPRT001", "NET", "host1")),
          Level("JX", Level("NotLoaded", "")));
    auto config = OpenLocal("");
    Bytes output;
    // FakeUsb alone succeeds here, which is enough for the whole request. FakeLayer's document is
    // merged in spite of its failure, and FakeNet adds nothing.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_UI_ALL, Packed("KZ"), &output), PHR_SUCCESS);
    pugi::xml_document all;
    ASSERT_TRUE(all.load_string(PackedText(output).c_str()));
    EXPECT_EQ(PropertiesOf(all.child("xmlroot")), (Properties{{"Fake.FakeLayer.Path", "KZ"}, {"Fake.FakeUsb.Path", "KZ"}}));

    // In the first case the port's type NET leaves out FakeUsb, the one member that would succeed,
    // so FakeLayer's document is not delivered. The last case shows that the request for all
    // members takes a class, not a port path.
    const struct {
        uint32_t code;
        std::string path;
        uint32_t result;
    } cases[] = {
        {PH_CONFIG_GET_UI, "KZ/WQTPRT001", PHR_NO_DATA},  // the layer failed with a document, FakeNet without
        {PH_CONFIG_GET_UI_ALL, "JX", PHR_NO_DATA},        // no member of the stack is loaded
        {PH_CONFIG_GET_UI, "JX/P", PHR_NO_DATA},
        {PH_CONFIG_GET_UI_ALL, "ZZ", PHR_INVALID_PARAMETER},  // no stack at all
        {PH_CONFIG_GET_UI, "ZZ/P", PHR_INVALID_PARAMETER},
        {PH_CONFIG_GET_UI_ALL, "KZ/WQTPRT001", PHR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // The byte put in beforehand makes the check for an empty output meaningful: a call that
        // left the buffer alone would fail it.
        Bytes out{1};
        EXPECT_EQ(config->Ioctl(c.code, Packed(c.path), &out), c.result) << c.path;
        EXPECT_TRUE(out.empty()) << c.path;
    }
}

// Enumeration lists the levels below a path, 8-bit or wide by the request;
// properties come as one document per level, and a missing level is an error.
TEST_F(ConfigPortTest, EnumerationAndPropertiesInBothWidths)
{
    // WY is stored as an empty level, so it is listed beside KZ but has neither ports nor
    // properties.
    Start(Level("KZ", Port("WQTPRT001", "NET", "host1", NumberProperty("BaudRate", 9600)) +
                          Port("WQTPRT002", "USB", "dev2")) +
          Level("WY", ""));
    auto config = OpenLocal("");
    auto named = OpenLocal("KZ");
    const Names ports = {"WQTPRT001", "WQTPRT002"};
    // Slashes around a path are ignored. An unknown path succeeds with an empty list, unlike the
    // properties request at the end. On the port opened as KZ, an empty path means KZ itself, so
    // its ports are listed and not the classes.
    const struct {
        CRawClient* client;
        uint32_t code;
        Bytes input;
        Bytes expected;
    } lists[] = {
        {config.get(), PH_CONFIG_ENUM_PORTS, Bytes{0}, List({"KZ", "WY"}, false)},
        {config.get(), PH_CONFIG_ENUM_PORTS, Packed("KZ"), List(ports, false)},
        {config.get(), PH_CONFIG_ENUM_PORTS, Packed("/KZ/"), List(ports, false)},
        {config.get(), PH_CONFIG_ENUM_PORTS, Packed("NOPE"), List({}, false)},
        {config.get(), PH_CONFIG_ENUM_PORTS | PH_WIDE_BIT, PackedWide("KZ"), List(ports, true)},
        {config.get(), PH_CONFIG_ENUM_PORTS | PH_WIDE_BIT, Bytes{0, 0}, List({"KZ", "WY"}, true)},
        {named.get(), PH_CONFIG_ENUM_PORTS, Bytes{0}, List(ports, false)},
        {named.get(), PH_CONFIG_ENUM_PORTS | PH_WIDE_BIT, Bytes(), List(ports, true)},
    };
    for (const auto& l : lists) {
        Bytes output;
        EXPECT_EQ(l.client->Ioctl(l.code, l.input, &output), PHR_SUCCESS) << ToHex(l.input);
        // The comparison is byte for byte, so missing or extra terminators count. Hex text keeps a
        // failure readable.
        EXPECT_EQ(ToHex(output), ToHex(l.expected)) << ToHex(l.input);
    }

    Bytes output;
    // BaudRate is stored as a number and appears as the text 9600. The exact map also shows that
    // no settings of the levels above are mixed in.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_PROPERTIES, Packed("KZ/WQTPRT001"), &output), PHR_SUCCESS);
    EXPECT_EQ(PropertiesOf(PackedText(output)),
              (Properties{{"PortType", "NET"}, {"PortName", "host1"}, {"BaudRate", "9600"}}));
    ASSERT_EQ(named->Ioctl(PH_CONFIG_GET_PROPERTIES | PH_WIDE_BIT, PackedWide("WQTPRT002"), &output), PHR_SUCCESS);
    const Names wide = WideStrings(output);
    // Must stop the test on failure, because front() on an empty vector is undefined. An odd
    // length would pass here as the marker string and then fail as unparsed text.
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_EQ(PropertiesOf(wide.front()), (Properties{{"PortType", "USB"}, {"PortName", "dev2"}}));
    // The root level holds the TCP settings that Start writes, among them a port number that is
    // chosen on each run, so one known id is looked up instead of comparing the whole map.
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_PROPERTIES, Bytes{0}, &output), PHR_SUCCESS);
    EXPECT_EQ(PropertiesOf(PackedText(output)).count("TCP_PING_INTERVAL"), 1u);
    ASSERT_EQ(config->Ioctl(PH_CONFIG_GET_PROPERTIES, Packed("WY"), &output), PHR_SUCCESS);
    EXPECT_EQ(output, Bytes{0});  // a level without properties
    // The second path names a property, not a level, and is refused like a missing port.
    for (const char* missing : {"KZ/NOPE", "KZ/WQTPRT001/PortType"})
        EXPECT_EQ(config->Ioctl(PH_CONFIG_GET_PROPERTIES, Packed(missing), &output), PHR_INVALID_CONFIGURATION)
            << missing;
}
