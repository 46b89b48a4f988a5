// Merging of component-UI documents, the settings-document helpers and the
// model-name comparison.
#include <cstring>
#include <string>

#include "PropertyHandler.h"
#include "store/StoreTestUtil.h"

using storetest::Shape;

namespace {

// Uses the long form of Shape, so property and type elements show each attribute by name instead
// of id:type=value. The merge rows need that, because they check which attributes were added and
// in what order.
std::string Tree(const std::string& text)
{
    return Shape(text, false);
}

} // namespace

// Elements pair up when name and key attribute agree: id for property, choice and range, value for
// option, language for ui. A paired element keeps its own attribute values, takes the missing ones
// and merges its children. Copies join the target at once: in the row with two options of value n,
// the first is copied with label=1, the second then meets that copy, so its label=2 loses and only
// tip=t is added.
TEST(Merge, MergesByTableAndKeepsTargetValues)
{
    const struct {
        const char* name;
        const char* target;
        const char* source;
        // Order counts as well as content: min=1,max=9 says that the missing attribute was put
        // behind those the target had.
        const char* result;
    } cases[] = {
        {"shared choice gains options in order",
         "<xmlroot><choice id=\"c\"><option value=\"a\"/><option value=\"b\"/></choice></xmlroot>",
         "<xmlroot><choice id=\"c\"><option value=\"b\"/><option value=\"c\"/></choice></xmlroot>",
         "choice(id=c)[option(value=a),option(value=b),option(value=c)]"},
        {"target values win, missing attributes are added",
         "<xmlroot><range id=\"r\" min=\"1\"/></xmlroot>",
         "<xmlroot><range id=\"r\" min=\"0\" max=\"9\"/></xmlroot>",
         "range(id=r,min=1,max=9)"},
        {"elements without key match each other",
         "<xmlroot><ui text=\"A\"/></xmlroot>",
         "<xmlroot><ui text=\"B\" tip=\"t\"/></xmlroot>",
         "ui(text=A,tip=t)"},
        {"a missing key equals an empty one",
         "<xmlroot><choice id=\"c\"><option/></choice></xmlroot>",
         "<xmlroot><choice id=\"c\"><option value=\"\" x=\"1\"/></choice></xmlroot>",
         "choice(id=c)[option(value=,x=1)]"},
        {"a new language goes after the last ui",
         "<xmlroot><ui language=\"en\"/><property id=\"p\"/></xmlroot>",
         "<xmlroot><ui language=\"ja\"/></xmlroot>",
         "ui(language=en),ui(language=ja),property(id=p)"},
        {"names outside the table: dropped from the source, kept in the target",
         "<xmlroot><bar/></xmlroot>",
         "<xmlroot><foo/><property id=\"p\"/></xmlroot>",
         "bar(),property(id=p)"},
        {"copies go after the last element of their name",
         "<xmlroot><property id=\"a\"/><choice id=\"x\"/><property id=\"b\"/><range id=\"r\"/></xmlroot>",
         "<xmlroot><choice id=\"y\"/><property id=\"c\"/></xmlroot>",
         "property(id=a),choice(id=x),choice(id=y),property(id=b),property(id=c),range(id=r)"},
        {"table order decides the order of copies at the end",
         "<xmlroot/>",
         "<xmlroot><value id=\"v\"/><choice id=\"c\"/><property id=\"p\"/><ui/></xmlroot>",
         "ui(),property(id=p),choice(id=c),value(id=v)"},
        {"later source elements meet the copies already made",
         "<xmlroot><choice id=\"c\"/></xmlroot>",
         "<xmlroot><choice id=\"c\"><option value=\"n\" label=\"1\"/><option value=\"n\" label=\"2\" tip=\"t\"/>"
         "</choice></xmlroot>",
         "choice(id=c)[option(value=n,label=1,tip=t)]"},
        {"matched elements merge their content",
         "<xmlroot><property id=\"p\"><ui language=\"en\" text=\"P\"/></property></xmlroot>",
         "<xmlroot><property id=\"p\" type=\"string\"><ui language=\"en\" text=\"Q\"/>"
         "<ui language=\"de\" text=\"R\"/></property></xmlroot>",
         "property(id=p,type=string)[ui(language=en,text=P),ui(language=de,text=R)]"},
        {"keys compare exactly",
         "<xmlroot><choice id=\"c\"/></xmlroot>",
         "<xmlroot><choice id=\"C\"/><choice id=\"c \"/></xmlroot>",
         "choice(id=c),choice(id=C),choice(id=c )"},
    };
    for (const auto& c : cases) {
        std::string target = c.target;
        EXPECT_TRUE(CPropertyHandler::Merge(target, c.source)) << c.name;
        EXPECT_EQ(Tree(target), c.result) << c.name;
    }
}

// With nothing to merge into, the source text is taken over unparsed, so even "not xml at all" is
// accepted and whitespace survives. That is why strings are compared here and not trees.
TEST(Merge, EmptyTargetBecomesSourceUnchanged)
{
    for (const char* source : {"<xmlroot>\n  <ui language=\"en\"/>\n</xmlroot>\n", "not xml at all", ""}) {
        std::string target;
        EXPECT_TRUE(CPropertyHandler::Merge(target, source));
        EXPECT_EQ(target, source);
    }
}

// A document that does not parse never cuts the target short.
TEST(Merge, BrokenDocumentsLeaveTargetAlone)
{
    const struct {
        const char* target;
        const char* source;
    } cases[] = {
        {"<xmlroot><choice id=\"c\"/></xmlroot>", "<xmlroot><choice"},
        {"<xmlroot><choice id=\"c\"/></xmlroot>", "<other><choice id=\"d\"/></other>"},
        {"<xmlroot><choice", "<xmlroot><choice id=\"d\"/></xmlroot>"},
    };
    for (const auto& c : cases) {
        std::string target = c.target;
        // Merge returns true here too, so its result does not tell a caller whether anything was
        // merged; only the unchanged text shows it.
        EXPECT_TRUE(CPropertyHandler::Merge(target, c.source));
        EXPECT_EQ(target, c.target);
    }
}

TEST(Merge, MatchFindsElementAndCompletesAttributes)
{
    pugi::xml_document target;
    pugi::xml_document source;
    ASSERT_TRUE(target.load_string("<xmlroot><range id=\"q\"/><range id=\"r\" min=\"1\"/></xmlroot>"));
    ASSERT_TRUE(source.load_string("<xmlroot><range id=\"r\" min=\"0\" max=\"9\"/><range id=\"s\"/></xmlroot>"));
    const pugi::xml_node level = target.child("xmlroot");
    const pugi::xml_node r = source.child("xmlroot").first_child();
    // The range with id q is passed over. The second one agrees in id and gains max=9, while its
    // own min=1 stays.
    EXPECT_TRUE(CPropertyHandler::Match("range", "id", level, r));
    // No range with id s stands in the level. Match only reports that; the rendering at the end
    // shows that it adds no element.
    EXPECT_FALSE(CPropertyHandler::Match("range", "id", level, r.next_sibling()));
    EXPECT_FALSE(CPropertyHandler::Match("choice", "id", level, r));
    std::ostringstream out;
    // level is a handle into target, so the attribute Match added through it shows up when the
    // document is saved.
    target.save(out, "", pugi::format_raw | pugi::format_no_declaration);
    EXPECT_EQ(Tree(out.str()), "range(id=q),range(id=r,min=1,max=9)");
}

TEST(ConfigDocument, GetAttributeReadsDirectProperties)
{
    const std::string document = "<xmlroot><choice id=\"c\"><property id=\"Nested\" value=\"n\"/></choice>"
                                 "<property id=\"PortType\" type=\"string\" value=\"USB\"/>"
                                 "<property id=\"PortType\" value=\"second\"/><property id=\"NoValue\"/></xmlroot>";
    const struct {
        std::string document;
        const char* id;
        bool found;
        // A property without a value attribute counts as found and gives the empty string. One
        // that is not found leaves the caller's string alone, hence "stale".
        const char* value;
    } cases[] = {
        {document, "PortType", true, "USB"},
        {document, "NoValue", true, ""},
        {document, "Nested", false, "stale"},
        {document, "porttype", false, "stale"},
        {document, "", false, "stale"},
        {"<xmlroot><property id=\"PortType\" value=\"USB\">", "PortType", false, "stale"},
        {"<other><property id=\"PortType\" value=\"USB\"/></other>", "PortType", false, "stale"},
        {"", "PortType", false, "stale"},
    };
    for (const auto& c : cases) {
        std::string value = "stale";
        EXPECT_EQ(CPropertyHandler::GetAttributeFromConfigXML(c.document, c.id, &value), c.found) << c.id;
        EXPECT_EQ(value, c.value) << c.id;
    }
    EXPECT_TRUE(CPropertyHandler::GetAttributeFromConfigXML(document, "PortType", nullptr));
}

// One call removes one property, so the two PortType entries need two calls and a third finds
// none. A refused call must leave the text byte for byte as it was.
TEST(ConfigDocument, DeleteRemovesFirstDirectProperty)
{
    std::string document = "<?xml version=\"1.0\"?><xmlroot><choice id=\"c\"><property id=\"Nested\"/></choice>"
                           "<property id=\"PortType\" value=\"USB\"/><property id=\"PortName\" value=\"n\"/>"
                           "<property id=\"PortType\" value=\"second\"/></xmlroot>";
    ASSERT_TRUE(CPropertyHandler::DeletePropertyFromConfigXML(&document, "PortType"));
    EXPECT_EQ(Tree(document), "choice(id=c)[property(id=Nested)],property(id=PortName,value=n),"
                              "property(id=PortType,value=second)");
    EXPECT_EQ(document.rfind("<?xml version=\"1.0\"?>", 0), 0u);
    ASSERT_TRUE(CPropertyHandler::DeletePropertyFromConfigXML(&document, "PortType"));
    const std::string left = document;
    EXPECT_FALSE(CPropertyHandler::DeletePropertyFromConfigXML(&document, "PortType"));
    EXPECT_FALSE(CPropertyHandler::DeletePropertyFromConfigXML(&document, "Nested"));
    EXPECT_EQ(document, left);
    EXPECT_EQ(Tree(document), "choice(id=c)[property(id=Nested)],property(id=PortName,value=n)");

    // The first text holds a complete property a before the break, yet nothing is removed: the
    // whole document has to parse first.
    for (std::string broken : {"<xmlroot><property id=\"a\"/><property", "<other><property id=\"a\"/></other>"}) {
        const std::string before = broken;
        EXPECT_FALSE(CPropertyHandler::DeletePropertyFromConfigXML(&broken, "a"));
        EXPECT_EQ(broken, before);
    }
    EXPECT_FALSE(CPropertyHandler::DeletePropertyFromConfigXML(nullptr, "a"));
}

// The second name is checked as a successor of the first. Both need a known prefix, which may
// stand inside a longer text, and the same letter. In the R rows the number must be equal and the
// Roman numeral may not fall: IV to V is 4 to 5 and passes, X to IX is 10 to 9 and fails. For N
// names the number may not rise: N3200 to N3100 passes, the reverse fails. Text behind the
// numeral, as in -B and -A, is not compared.
TEST(ModelSeries, IsValidUpdate)
{
    const struct {
        const char* first;
        const char* second;
        bool valid;
    } cases[] = {
        {"KZ-R41IV", "KZ-R41V", true},
        {"KZ-R41V", "KZ-R41IV", false},
        {"KZ-R41V", "KZ-R41V", true},
        {"KZ-R41", "KZ-R41", true},
        {"KZ-R41", "KZ-R41II", true},
        {"KZ-R41II", "KZ-R41", false},
        {"KZ-R41iv", "KZ-R41V", true},
        {"KZ-R41X", "KZ-R41IX", false},
        {"KZ-R41IV-B", "KZ-R41IV-A", true},
        {"KZ-R41V", "KZ-R32V", false},
        {"KZ-R41V", "KZ-R410V", false},
        {"KZ-R41V", "KZ-V41V", false},
        {"KZ-r41", "KZ-R41", false},
        {"KZ-R41V", "QB-R41V", false},
        {"KZ-N3200", "KZ-N3100", true},
        {"KZ-N3100", "KZ-N3200", false},
        {"KZ-N3200V", "KZ-N3100", true},
        {"KZ-N100", "KZ-N0", true},
        {"KZ-M3200", "KZ-M3100", false},
        {"QB-R41V/KZ-R41II", "KZ-R41III", true},
        {"Model HV-T10III", "new HV-T10III x", true},
        {"QB-A1", "QB-A1I", true},
        {"XY-R41", "XY-R41", false},
        {"KZ-", "KZ-", false},
        {"KZ-R41", "", false},
        {"", "", false},
        {nullptr, "KZ-R41", false},
        {"KZ-R41", nullptr, false},
    };
    // Streaming a null char pointer is undefined, so null names are printed as "null".
    for (const auto& c : cases)
        EXPECT_EQ(CPropertyHandler::IsValidUpdate(c.first, c.second), c.valid)
            << (c.first ? c.first : "null") << " / " << (c.second ? c.second : "null");
}

// The call moves the caller's pointer past the numeral, in upper or lower case. A smaller letter
// before a larger one is subtracted: XIV is 10 - 1 + 5 = 14. IIX ends after II with the value 2,
// and IIII is taken as 4. Where no numeral starts, the value is 0 and the pointer stays.
TEST(ModelSeries, GetRomanNumeral)
{
    const struct {
        const char* text;
        uint32_t value;
        size_t consumed;
    } cases[] = {
        {"IV", 4, 2},   {"VI", 6, 2},     {"VIII", 8, 4},   {"IX", 9, 2},      {"XIV", 14, 3},
        {"ii", 2, 2},   {"", 0, 0},       {"IIX", 2, 2},    {"MCM", 1900, 3},  {"XL", 40, 2},
        {"MMXXIV", 2024, 6}, {"IIII", 4, 4}, {"vP", 5, 1}, {"V-1", 5, 1},     {"X9", 10, 1},
        {"XII ", 12, 3}, {"E", 0, 0},     {"A", 0, 0},      {"Z", 0, 0},       {"cd", 400, 2},
    };
    for (const auto& c : cases) {
        const char* p = c.text;
        EXPECT_EQ(CPropertyHandler::GetRomanNumeral(p), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
    }
}

// Reading stops at the first character that is no digit. The value has 32 bits: 4294967296 is 2^32
// and wraps to 0, though its ten digits are consumed. Text without a leading digit gives 0 as
// well, and only the unmoved pointer tells that from a real zero.
TEST(ModelSeries, GetInteger)
{
    const struct {
        const char* text;
        uint32_t value;
        size_t consumed;
    } cases[] = {
        {"123abc", 123, 3}, {"", 0, 0}, {"x1", 0, 0}, {"007", 7, 3}, {"12 3", 12, 2},
        {"4294967295", 4294967295u, 10}, {"4294967296", 0, 10},
    };
    for (const auto& c : cases) {
        const char* p = c.text;
        EXPECT_EQ(CPropertyHandler::GetInteger(p), c.value) << c.text;
        EXPECT_EQ(static_cast<size_t>(p - c.text), c.consumed) << c.text;
    }
}
