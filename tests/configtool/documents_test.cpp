// The reader of component-UI documents: the rules of each element on small
// documents, and the documents the serial transport serves, fetched from
// the real daemon through the tool's own binding.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "DynamicUIUtil.h"
#include "PHIBinding.h"
#include "SerialDaemonTest.h"
#include "ToolProcess.h"

namespace {

// The quotes make an empty label visible in a dump.
std::string Label(const CGUIConfig& object) { return "\"" + object.m_text.m_label + "\""; }

// One line per object, nested objects indented below their option; a
// choice's options listed by value.
void Dump(const CGUIConfig* object, size_t depth, std::string& out)
{
    const std::string indent(depth, ' ');
    // The kinds are tried in turn, and an object that is none of them falls to the last branch as
    // config, which is how the root appears.
    if (const auto* choice = dynamic_cast<const CChoice*>(object)) {
        std::string values;
        for (const COption& option : choice->m_options)
            values += (values.empty() ? "" : ",") + option.m_value;
        // Shows the current value beside everything on offer, as in PortType=COM with {COM,LPT}. A
        // current value that is not among the options is therefore easy to see.
        out += indent + "choice " + choice->m_id + "=" + choice->m_value + " " + Label(*choice) + " {" + values + "}\n";
        // Options without nested objects get no line of their own, since the braces already name
        // them. For a choice at depth 0, an option is indented by one space and its objects by
        // two, so every further level of nesting adds two.
        for (const COption& option : choice->m_options) {
            if (option.m_objects.empty())
                continue;
            out += indent + " option " + option.m_value + " " + Label(option) + "\n";
            for (const CGUIConfig* nested : option.m_objects)
                Dump(nested, depth + 2, out);
        }
    } else if (const auto* range = dynamic_cast<const CRange*>(object)) {
        // Prints the default and the current value separately, so a test can tell a stored value
        // from a default that merely applies.
        out += indent + "range " + range->m_id + " " + std::to_string(range->m_min) + ".." +
               std::to_string(range->m_max) + " default " + std::to_string(range->m_default) + " value " +
               std::to_string(range->m_value) + " step " + std::to_string(range->m_step) + " " + Label(*range) + "\n";
    } else if (const auto* value = dynamic_cast<const CValue*>(object)) {
        out += indent + "value " + value->m_id + "=" + value->m_value + " default " + value->m_default + " " +
               Label(*value) + "\n";
    } else if (const auto* property = dynamic_cast<const CProperty*>(object)) {
        // A property is shown by its type and quoted value; its label is left out.
        out += indent + "property " + property->m_id + " " + property->m_valueType + " \"" + property->m_value + "\"\n";
    } else {
        out += indent + "config " + object->m_id + " " + Label(*object) + "\n";
    }
}

// A text that is not well-formed XML leaves both members as they start: not ok and an empty dump.
// A document that parses but breaks a rule still has a dump of what was read.
struct Reading {
    bool ok = false;
    std::string dump;
};

// Reads a document as the tool does: loaded, then read from the document
// itself (no current element); the list is cleaned up afterwards.
Reading Read(const std::string& xml, CGUISettings settings = CGUISettings())
{
    // Tests that do not care about the language get English. The settings are a copy, so the
    // caller's stay as they were.
    if (settings.m_language.empty())
        settings.m_language = "en";
    pugi::xml_document document;
    Reading reading;
    if (!document.load_string(xml.c_str()))
        return reading;
    std::list<CGUIConfig*> objects;
    // The list is dumped whatever the result, because the failing cases also check which objects
    // were built before reading stopped.
    reading.ok = bBuildGUIObjList(document, settings, objects);
    for (const CGUIConfig* object : objects)
        Dump(object, 0, reading.dump);
    // The list holds raw pointers, so the dump has to be finished before this call. The reading
    // keeps only text and can outlive the objects.
    vGUIObjListCleanup(objects);
    EXPECT_TRUE(objects.empty());
    return reading;
}

// The label R shows in the dump whether the reader got as far as choosing the root's text.
std::string Root(const std::string& inner) { return "<xmlroot><ui label=\"R\"/>" + inner + "</xmlroot>"; }

} // namespace

TEST(Documents, ElementRules)
{
    struct Case {
        const char* what;
        std::string inner;  // inside xmlroot
        bool ok;
        std::string dump;   // after the root's line
    };
    // An unusable number leaves its attribute at the default without failing the document: min -5,
    // max 12ab and an empty step give 0, 4294967295 and 1, while default 7 beside them is taken.
    // Without a default, min stands in for it, so min 5 gives value 5. Missing ids or types, wrong
    // children and empty option values do fail. A failed object appears with what was read so far:
    // the property without type lacks even its id, and a fault deep inside an option leaves the
    // outer choice without that option.
    const std::vector<Case> cases = {
        {"range with an id only", R"(<range id="T"/>)", true, "range T 0..4294967295 default 0 value 0 step 1 \"\"\n"},
        {"range min gives the default", R"(<range id="T" min="5"/>)", true, "range T 5..4294967295 default 5 value 5 step 1 \"\"\n"},
        {"range numbers must be digits", R"(<range id="T" min="-5" max="12ab" step="" default="7"/>)", true,
         "range T 0..4294967295 default 7 value 7 step 1 \"\"\n"},
        {"range number beyond 64 bits", R"(<range id="T" max="99999999999999999999999" step="3"/>)", true,
         "range T 0..4294967295 default 0 value 0 step 3 \"\"\n"},
        {"range with another child", R"(<range id="T"><option value="1"/></range>)", false,
         "range T 0..4294967295 default 0 value 0 step 1 \"\"\n"},
        {"range without id", R"(<range min="1"/>)", false, "range  0..4294967295 default 0 value 0 step 1 \"\"\n"},
        {"choice without default takes its first option",
         R"(<choice id="PortType"><option value="COM"/><option value="LPT"/></choice>)", true,
         "choice PortType=COM \"\" {COM,LPT}\n"},
        {"choice default need not be offered", R"(<choice id="PortType" default="USB"><option value="COM"/></choice>)",
         true, "choice PortType=USB \"\" {COM}\n"},
        {"choice without options", R"(<choice id="C"><ui label="L"/></choice>)", true, "choice C= \"L\" {}\n"},
        {"option without value", R"(<choice id="C"><option value=""/></choice>)", false, "choice C= \"\" {}\n"},
        {"choice with another child", R"(<choice id="C"><range id="T"/></choice>)", false, "choice C= \"\" {}\n"},
        {"language wanted", R"(<choice id="C"><ui language="ja" label="J"/><ui language="en" label="E"/></choice>)",
         true, "choice C= \"E\" {}\n"},
        {"language missing: the first", R"(<choice id="C"><ui language="ja" label="J"/><ui language="de" label="D"/></choice>)",
         true, "choice C= \"J\" {}\n"},
        {"ui without label deep down",
         R"(<choice id="A"><option value="1"><choice id="B"><option value="2"><ui tooltip="no label"/></option></choice></option></choice>)",
         false, "choice A= \"\" {}\n"},
        {"choice nested in an option",
         R"(<choice id="A"><option value="1"><choice id="B"><option value="2"/></choice><property id="P" type="binary"/></option></choice>)",
         true, "choice A=1 \"\" {1}\n option 1 \"\"\n  choice B=2 \"\" {2}\n  property P binary \"\"\n"},
        {"property string with an empty value", R"(<property id="P" type="string" value=""/>)", true,
         "property P string \"\"\n"},
        {"property number without value", R"(<property id="P" type="number" value=""/>)", false,
         "property P number \"\"\n"},
        {"property of another type", R"(<property id="P" type="bool" value="1"/>)", false, "property P bool \"1\"\n"},
        {"property without type", R"(<property id="P" value="1"/>)", false, "property   \"\"\n"},
        {"value", R"(<value id="V" default="x" validate="[a-z]+"><ui label="Name"/></value>)", true,
         "value V=x default x \"Name\"\n"},
        {"value with another child", R"(<value id="V"><choice id="C"/></value>)", false, "value V= default  \"\"\n"},
        {"other element read through", R"(<group><choice id="C"><option value="1"/></choice></group>)", true,
         "choice C=1 \"\" {1}\n"},
        {"other element without children", R"(<group/>)", false, ""},
        {"stray ui read like another element", R"(<group><ui><property id="P" type="binary"/></ui></group>)", true,
         "property P binary \"\"\n"},
    };
    // Every case is read as a document of its own, and its name is printed on failure because many
    // dumps look alike.
    for (const Case& c : cases) {
        const Reading r = Read(Root(c.inner));
        EXPECT_EQ(r.ok, c.ok) << c.what;
        // The root's text is chosen once all of it was read.
        EXPECT_EQ(r.dump, std::string("config xmlroot \"") + (c.ok ? "R" : "") + "\"\n" + c.dump) << c.what;
    }
    // No element at all, and an element of another name at the top.
    EXPECT_TRUE(Read("<xmlroot/>").ok);
    // This text is well-formed, so the refusal comes from the reader and not from loading the XML.
    EXPECT_FALSE(Read("<other/>").ok);
}

TEST(Documents, StoredValuesDecideTheCurrentValues)
{
    // Stored values are looked up by the element's id. Baud 9600 is offered and beats the default
    // 38400; Parity 7 is not offered, so the default 0 stays. Timeout 0x20 is read as hexadecimal,
    // which gives 32, while its default remains 10. Name takes its text as it is.
    CGUISettings settings;
    settings.m_properties["Baud"].m_value = "9600";
    settings.m_properties["Parity"].m_value = "7";   // not offered: the default
    settings.m_properties["Timeout"].m_value = "0x20";
    settings.m_properties["Name"].m_value = "pole";
    const Reading r = Read(Root(R"(<choice id="Baud" default="38400"><option value="9600"/><option value="38400"/></choice>)"
                                R"(<choice id="Parity" default="0"><option value="0"/><option value="2"/></choice>)"
                                R"(<range id="Timeout" default="10"/><value id="Name" default="x"/>)"),
                           settings);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.dump, "config xmlroot \"R\"\n"
                      "choice Baud=9600 \"\" {9600,38400}\n"
                      "choice Parity=0 \"\" {0,2}\n"
                      "range Timeout 0..4294967295 default 10 value 32 step 1 \"\"\n"
                      "value Name=pole default x \"\"\n");
}

// The documents the serial transport serves, as the daemon hands them out.
class ServedDocuments : public SerialDaemonTest {
protected:
    // Runs the requests in a child process (the client library's threads
    // stay out of this one) through the tool's binding; the replies' texts.
    std::vector<std::string> Fetch(const std::vector<std::pair<unsigned int, std::string>>& requests)
    {
        // The client library is linked into the daemon's root, at the path where an installation
        // has it.
        const std::string library = m_harness->Path("/opt/norva/veltra/libVeltra.so");
        // symlink fails when the name exists, so an entry already there has to go first.
        unlink(library.c_str());
        EXPECT_EQ(symlink(VELTRA_CLIENT_LIBRARY, library.c_str()), 0);
        tooltest::RunOptions options;
        // The child gets the same root as the daemon, so both work on the same files.
        options.env = {"VELTRA_ROOT=" + m_harness->Root()};
        // The exit status tells where the child stopped: 1 for opening or locking, 2 for a
        // request, 3 for output not written in full. The caller expects 0.
        const tooltest::RunResult r = tooltest::RunBody(options, [&requests] {
            CPHI phi;
            // The lock is tried only after a successful open, and all requests run under it, so
            // they form one uninterrupted series.
            if (phi.Open("pipe://") != PHR_SUCCESS || phi.Lock(5000) != PHR_SUCCESS)
                return 1;
            std::string out;
            for (const auto& request : requests) {
                std::string reply;
                if (phi.Request(request.first, request.second, &reply) != PHR_SUCCESS)
                    return 2;
                // Only the first text of a reply is passed on; a reply without texts becomes an
                // empty one.
                const std::vector<std::string> texts = CPHI::PackedStrings(reply);
                // A zero byte ends each reply, so an empty reply still counts and the positions
                // keep matching the requests. It is built as a one-character string because
                // appending the literal "\0" would add nothing.
                out += (texts.empty() ? std::string() : texts.front()) + std::string(1, '\0');
            }
            phi.Unlock();
            return write(1, out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
        });
        EXPECT_EQ(r.status, 0);
        std::vector<std::string> replies;
        // Cuts the output at the zero bytes: "ab", zero, zero gives "ab" and an empty reply. Text
        // after the last zero byte would be dropped.
        for (size_t at = 0, end; (end = r.out.find('\0', at)) != std::string::npos; at = end + 1)
            replies.push_back(r.out.substr(at, end - at));
        return replies;
    }
};

TEST_F(ServedDocuments, SerialAddAndConfigureDocumentsAreRead)
{
    // The properties are written before the start, so the daemon finds them when it comes up.
    m_harness->WriteProperties(Properties(""));
    ASSERT_TRUE(m_harness->Start()) << m_harness->Output();

    // The add document of a printer: the two free lines and the settings.
    const std::string printer = "<xmlroot>" + StringProperty("ConfigurationPath", "KZ") +
                                StringProperty("PortType", "COM") + StringProperty("PortName", "/dev/ttyS7") +
                                "</xmlroot>";
    // The order matters. The first two documents are fetched while both lines are free; the third
    // request adds the printer, and the last two depend on it. The display's document can then
    // offer the printer's port, and the configure document needs the port WQTPRT001 to exist. The
    // reply at index 2 answers the addition and is not read as a document.
    const std::vector<std::string> replies =
        Fetch({{PH_CONFIG_GET_UI_ALL, "KZ"}, {PH_CONFIG_GET_UI_ALL, "JX"}, {PH_CONFIG_ADD_PORT, printer},
               {PH_CONFIG_GET_UI_ALL, "WY"}, {PH_CONFIG_GET_UI, "KZ/WQTPRT001"}});
    // The checks below index up to 4, so the test has to stop here if the child failed and
    // returned fewer.
    ASSERT_EQ(replies.size(), 5u);

    Reading add = Read(replies[0]);
    EXPECT_TRUE(add.ok) << replies[0];
    // The two spaces in front come from the nesting: these settings belong to the COM option of
    // the port type. The power texts sit two levels further down, one under each kind of flow
    // control.
    const std::string settings =
        "  choice BaudRate=38400 \"Baud Rate\" {1200,2400,4800,9600,19200,38400,57600,115200}\n"
        "  choice ByteSize=8 \"Byte Size\" {8}\n"
        "  choice Parity=0 \"Parity\" {0,1,2}\n"
        "  choice StopBits=0 \"Stop Bits\" {0,2}\n"
        "  choice FlowControl=2 \"Flow Control\" {2,1}\n"
        "   option 2 \"Hardware\"\n"
        "    property PowerValues string \"ON - OFF/OFFLINE\"\n"
        "   option 1 \"Xon/Xoff\"\n"
        "    property PowerValues string \"ON - OFFLINE\"\n"
        "  range Timeout 1..65536 default 10 value 10 step 1 \"Timeout\"\n";
    // The document was fetched before the printer was added, so both lines are offered and the
    // first is current. The path ends in a slash because no port has a name yet.
    EXPECT_EQ(add.dump, "config xmlroot \"Configure Port Settings\"\n"
                        "choice PortType=COM \"Port Type\" {COM}\n"
                        " option COM \"COM\"\n"
                        "  choice PortName=/dev/ttyS6 \"Port Name\" {/dev/ttyS6,/dev/ttyS7}\n" +
                            settings +
                            "  property ConfigurationPath string \"KZ/\"\n");

    // The same document in Japanese: the texts come through as UTF-8.
    CGUISettings japanese;
    japanese.m_language = "ja";
    const std::string inJapanese = Read(replies[0], japanese).dump;
    // Only the root's line is compared. It holds five characters of three bytes each, taken from
    // the same reply as the English dump, so one document carries both languages.
    EXPECT_EQ(inJapanese.substr(0, inJapanese.find('\n')),
              "config xmlroot \"\xe3\x83\x9d\xe3\x83\xbc\xe3\x83\x88\xe8\xa8\xad\xe5\xae\x9a\"");

    // The third device class offers the baud rates its devices support.
    const Reading jx = Read(replies[1]);
    EXPECT_TRUE(jx.ok);
    // Both the list and the current value differ from the first class, which has eight rates and
    // stands at 38400.
    EXPECT_NE(jx.dump.find("  choice BaudRate=9600 \"Baud Rate\" {9600,19200}\n"), std::string::npos) << jx.dump;

    // With the printer on /dev/ttyS7, a display may stand alone on the other
    // line or join the printer's: the choice between them is read through.
    const Reading display = Read(replies[3]);
    EXPECT_TRUE(display.ok) << replies[3];
    EXPECT_NE(display.dump.find("  choice AddNewPortType="), std::string::npos) << display.dump;
    // Only /dev/ttyS6 is left to stand alone on, as the printer now holds the other line. Four
    // spaces show that the choice lies inside an option of AddNewPortType.
    EXPECT_NE(display.dump.find("    choice PortName=/dev/ttyS6 \"Port Name\" {/dev/ttyS6}\n"), std::string::npos)
        << display.dump;
    // Joining the printer's line is offered as the printer's port name under the display's own
    // class, WY, and not under KZ.
    EXPECT_NE(display.dump.find("    choice ConfigurationPath=WY/WQTPRT001 \"Linked Port\" {WY/WQTPRT001}\n"),
              std::string::npos)
        << display.dump;

    // The configure document of the printer, read with its stored values.
    CGUISettings stored;
    stored.m_language = "en";
    // Both stored values differ from the defaults, 38400 and 10, so the checks below cannot pass
    // on defaults alone.
    stored.m_properties["BaudRate"].m_value = "9600";
    stored.m_properties["Timeout"].m_value = "100";
    const Reading configure = Read(replies[4], stored);
    EXPECT_TRUE(configure.ok) << replies[4];
    // Compares everything in front of the baud rate. Port type and name are plain properties at
    // the top level here, where the add document had them as choices. Were the baud rate missing,
    // the whole dump would be compared and the check would fail.
    EXPECT_EQ(configure.dump.substr(0, configure.dump.find("choice BaudRate")),
              "config xmlroot \"Configure Serial Port /dev/ttyS7\"\n"
              "property PortType string \"COM\"\n"
              "property PortName string \"/dev/ttyS7\"\n");
    // The space after the number keeps a longer one, such as 96000, from matching.
    EXPECT_NE(configure.dump.find("choice BaudRate=9600 "), std::string::npos) << configure.dump;
    EXPECT_NE(configure.dump.find("range Timeout 1..65536 default 10 value 100 step 1"), std::string::npos);
    // The path names the printer's port, where the add document had only the class and a slash.
    EXPECT_NE(configure.dump.find("property ConfigurationPath string \"KZ/WQTPRT001\"\n"), std::string::npos);
}
