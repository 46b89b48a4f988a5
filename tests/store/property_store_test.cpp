// The store's paths, type rules, placement of new elements, binary form and
// the document operations, checked through the file each change writes.
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "PropertyHandler.h"
#include "store/StoreTestUtil.h"

using storetest::ListDirectory;
using storetest::ReadText;
using storetest::Shape;
using storetest::StoreTest;
using storetest::WriteText;

namespace {

std::string AttributeNames(pugi::xml_node node)
{
    std::string names;
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        names += std::string(names.empty() ? "" : ",") + a.name();
    return names;
}

// The length comes from GetLength and not from a terminator, so zero bytes count.
std::vector<unsigned char> Bytes(const CData& data)
{
    return std::vector<unsigned char>(data.GetBuffer(), data.GetBuffer() + data.GetLength());
}

} // namespace

// Only the slash separates. Leading, trailing and doubled ones give no empty part, while blanks
// stay, so " a / b" gives " a " and " b".
TEST(StoreSplit, DropsEmptyParts)
{
    const struct {
        const char* path;
        std::list<std::string> parts;
    } cases[] = {
        {"", {}},
        {"/", {}},
        {"///", {}},
        {"a", {"a"}},
        {"/a//b/", {"a", "b"}},
        {"KZ/WQTPRT001/PortType", {"KZ", "WQTPRT001", "PortType"}},
        {" a / b", {" a ", " b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CPropertyHandler::Split(c.path), c.parts) << c.path;
}

TEST_F(StoreTest, SetCreatesLevelsAndReadsBackAfterReload)
{
    {
        // The block closes this store, so that the one created further down has nothing but the
        // file to read from.
        CPropertyHandler store(m_file.c_str());
        ASSERT_TRUE(store.Set("/KZ/WQTPRT001/PortType", "USB"));
    }
    EXPECT_EQ(FileShape(), "KZ{WQTPRT001{PortType:string=USB}}");
    pugi::xml_document file;
    ASSERT_TRUE(file.load_file(m_file.c_str()));
    const pugi::xml_node port = file.child("xmlroot").child("type").child("type");
    EXPECT_EQ(AttributeNames(port), "value");
    EXPECT_EQ(AttributeNames(port.child("property")), "id,type,value");

    CPropertyHandler store(m_file.c_str());
    for (const char* path : {"/KZ/WQTPRT001/PortType", "KZ/WQTPRT001/PortType", "//KZ//WQTPRT001/PortType/",
                             "KZ/WQTPRT001/PortType///"}) {
        std::string value;
        EXPECT_TRUE(store.Get(path, &value)) << path;
        EXPECT_EQ(value, "USB") << path;
    }
    // A missing level, a path going on past the property, another case, a
    // level or no path at all names no property.
    for (const char* path : {"/KZ/NOSUCHPORT/PortType", "/KZ/WQTPRT001/PortType/x", "/kz/WQTPRT001/PortType",
                             "/KZ/WQTPRT001", "/", ""}) {
        // A failed Get must leave the caller's variable as it was; the preset value makes that
        // visible.
        std::string value = "untouched";
        EXPECT_FALSE(store.Get(path, &value)) << path;
        EXPECT_EQ(value, "untouched") << path;
    }

    // Another spelling of the path writes the same property.
    ASSERT_TRUE(store.Set("//KZ//WQTPRT001/PortType/", "Ethernet"));
    // Still one level and one property: the path is taken by its parts, so extra slashes cannot
    // create a second entry.
    EXPECT_EQ(FileShape(), "KZ{WQTPRT001{PortType:string=Ethernet}}");
    EXPECT_FALSE(store.Set("/", "x"));
    EXPECT_FALSE(store.Set("", "x"));
}

// For Set and Get the type a property was created with is part of finding it. A call with another
// type returns false and changes neither the file nor the output variable.
TEST_F(StoreTest, TypesAreNeverConverted)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/KZ/P/PortType", "USB"));
    const std::string before = ReadText(m_file);

    EXPECT_FALSE(store.Set("/KZ/P/PortType", 7u));
    EXPECT_FALSE(store.Set("/KZ/P/PortType", CData("x", 1)));
    EXPECT_EQ(ReadText(m_file), before);

    unsigned number = 99;
    CData binary("keep", 4);
    EXPECT_FALSE(store.Get("/KZ/P/PortType", &number));
    EXPECT_EQ(number, 99u);
    EXPECT_FALSE(store.Get("/KZ/P/PortType", binary));
    EXPECT_EQ(binary.GetLength(), 4u);
    // With null as output, Get only tells whether a property of this name and type is there.
    EXPECT_FALSE(store.Get("/KZ/P/PortType", "number", nullptr));
    EXPECT_TRUE(store.Get("/KZ/P/PortType", "string", nullptr));

    // The general form stores any type name and reads it back only as such.
    ASSERT_TRUE(store.Set("/KZ/P/Custom", "custom", "v"));
    std::string value;
    EXPECT_TRUE(store.Get("/KZ/P/Custom", "custom", &value));
    EXPECT_EQ(value, "v");
    // The form without a type name asks for a string here, and this property is of type custom.
    EXPECT_FALSE(store.Get("/KZ/P/Custom", &value));
}

TEST_F(StoreTest, NumbersRoundTripThroughTheFile)
{
    const unsigned values[] = {0u, 1u, 100u, 4294967295u};
    {
        CPropertyHandler store(m_file.c_str());
        for (unsigned v : values)
            ASSERT_TRUE(store.Set("/N/" + std::to_string(v), v));
        ASSERT_TRUE(store.Set("/N/0", 5u)); // same type: replaced
    }
    EXPECT_EQ(FileShape(), "N{0:number=5,1:number=1,100:number=100,4294967295:number=4294967295}");
    CPropertyHandler store(m_file.c_str());
    for (unsigned v : values) {
        unsigned got = 12345;
        EXPECT_TRUE(store.Get("/N/" + std::to_string(v), &got));
        EXPECT_EQ(got, v == 0 ? 5u : v);
    }
    // The cast picks the unsigned overload, which a bare nullptr would leave open. /N/1 was stored
    // above and /N/2 was not, so the results differ.
    EXPECT_TRUE(store.Get("/N/1", static_cast<unsigned*>(nullptr)));
    EXPECT_FALSE(store.Get("/N/2", static_cast<unsigned*>(nullptr)));
}

// New levels go after the last level of their parent, new properties after
// the last property, and elements of other names stay where they are.
TEST_F(StoreTest, PlacementOfNewLevelsAndProperties)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/A/p1", "1"));
    ASSERT_TRUE(store.Set("/A/B/q", "x"));
    ASSERT_TRUE(store.Set("/A/p2", "2"));
    ASSERT_TRUE(store.Set("/A/C/r", "y"));
    // p2 was set after level B existed and still stands before it, because it goes behind p1, the
    // last property.
    EXPECT_EQ(FileShape(), "A{p1:string=1,p2:string=2,B{q:string=x},C{r:string=y}}");

    // A file may hold elements of other names (documents taken later keep
    // none of them).
    WriteText(m_file, "<xmlroot><type value=\"L1\"/><property id=\"a\" type=\"string\" value=\"1\"/>"
                      "<type value=\"L2\"/><foo/></xmlroot>");
    CPropertyHandler loaded(m_file.c_str());
    ASSERT_TRUE(loaded.Set("/b", "2"));
    ASSERT_TRUE(loaded.Set("/L3/c", "3"));
    // b goes behind a although L2 follows, and L3 goes behind L2, which leaves foo at the end.
    EXPECT_EQ(FileShape(), "L1{},a:string=1,b:string=2,L2{},L3{c:string=3},foo()");
}

// The stored text starts with CR LF and holds up to 64 Base64 characters a line, which is 48
// bytes. CR LF follows a full line and a padded end; a short last line without padding has none.
// So 3 bytes give CR LF and AQID only, 48 zero bytes give one full line, and with 49 the last byte
// goes to a second line as AA==.
TEST_F(StoreTest, BinaryFormIsExactAndReadsBackWhole)
{
    const struct {
        std::string bytes;
        std::string stored;
    } cases[] = {
        {"", "\r\n"},
        {"\x01", "\r\nAQ==\r\n"},
        {"\x01\x02", "\r\nAQI=\r\n"},
        {"\x01\x02\x03", "\r\nAQID"},
        {"foobar", "\r\nZm9vYmFy"},
        {"fooba", "\r\nZm9vYmE=\r\n"},
        {std::string(47, '\0'), "\r\n" + std::string(63, 'A') + "=\r\n"},
        {std::string(48, '\0'), "\r\n" + std::string(64, 'A') + "\r\n"},
        {std::string(49, '\0'), "\r\n" + std::string(64, 'A') + "\r\nAA==\r\n"},
        {std::string(96, '\0'), "\r\n" + std::string(64, 'A') + "\r\n" + std::string(64, 'A') + "\r\n"},
    };
    {
        CPropertyHandler store(m_file.c_str());
        int i = 0;
        for (const auto& c : cases)
            ASSERT_TRUE(store.Set("/B/" + std::to_string(i++), CData(c.bytes.data(), c.bytes.size())));
    }
    CPropertyHandler store(m_file.c_str());
    int i = 0;
    for (const auto& c : cases) {
        const std::string path = "/B/" + std::to_string(i++);
        std::string stored;
        EXPECT_TRUE(store.Get(path, "binary", &stored)) << path;
        EXPECT_EQ(stored, c.stored) << path;
        // The five old bytes have to go even when the stored value is empty, as in the first row.
        CData data("stale", 5);
        EXPECT_TRUE(store.Get(path, data)) << path;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.GetBuffer()), data.GetLength()), c.bytes) << path;
    }
}

TEST_F(StoreTest, LargeBinaryValuesAreNotCut)
{
    // 4092 divides by 3 and needs no padding, 4093 leaves one byte over, 5000 and 200000 leave
    // two. Each form of the last Base64 group thus occurs in a long value.
    for (size_t size : {4092u, 4093u, 5000u, 200000u}) {
        std::vector<unsigned char> bytes(size);
        // As 7 is odd, the pattern runs through 256 different byte values before it repeats, and
        // the size moves its start, so each round stores other content under the same path.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<unsigned char>(i * 7 + size);
        {
            CPropertyHandler store(m_file.c_str());
            ASSERT_TRUE(store.Set("/big", CData(bytes.data(), bytes.size())));
        }
        CPropertyHandler store(m_file.c_str());
        CData data;
        ASSERT_TRUE(store.Get("/big", data));
        EXPECT_EQ(Bytes(data), bytes) << size;
    }
}

// Files written by hand or by older writers: the value without CR LF, with
// line breaks the parser turned into spaces, and text that is no Base64.
TEST_F(StoreTest, BinaryReaderSkipsLineBreaksAndRefusesGarbage)
{
    // refs has its line breaks as character references, which the parser keeps as real CR and LF,
    // one of them inside a group of four. badchar holds a character outside the Base64 alphabet,
    // cut ends one character short of a group, and afterpad goes on behind the padding.
    WriteText(m_file, "<xmlroot>"
                      "<property id=\"plain\" type=\"binary\" value=\"AQID\"/>"
                      "<property id=\"refs\" type=\"binary\" value=\"&#13;&#10;AQ&#10;ID&#13;&#10;\"/>"
                      "<property id=\"literal\" type=\"binary\" value=\"\r\nAQI=\r\n\"/>"
                      "<property id=\"badchar\" type=\"binary\" value=\"AQ*D\"/>"
                      "<property id=\"cut\" type=\"binary\" value=\"AQI\"/>"
                      "<property id=\"afterpad\" type=\"binary\" value=\"AQ==AQ==\"/>"
                      "<property id=\"text\" type=\"number\" value=\"abc\"/>"
                      "</xmlroot>");
    CPropertyHandler store(m_file.c_str());
    const struct {
        const char* id;
        bool ok;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"plain", true, {1, 2, 3}},   {"refs", true, {1, 2, 3}},    {"literal", true, {1, 2}},
        {"badchar", false, {9}},      {"cut", false, {9}},          {"afterpad", false, {9}},
    };
    for (const auto& c : cases) {
        // A refused value must leave the caller's data alone; the byte 9 occurs in none of the
        // good rows.
        const unsigned char nine = 9;
        CData data(&nine, 1);
        EXPECT_EQ(store.Get(std::string("/") + c.id, data), c.ok) << c.id;
        EXPECT_EQ(Bytes(data), c.bytes) << c.id;
    }
    unsigned number = 1;
    // Get goes by the type name and returns true even though abc has no digits; the value is then
    // 0.
    EXPECT_TRUE(store.Get("/text", &number));
    EXPECT_EQ(number, 0u);
}

// One name can stand for a property and a level of the same parent. Delete tries the property
// first, so /L/X takes two calls: the first removes the property and leaves the level with inner,
// the second removes the level and its content.
TEST_F(StoreTest, DeleteRemovesPropertyFirstThenLevel)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/L/X", "p"));
    ASSERT_TRUE(store.Set("/L/X/inner", "i"));
    ASSERT_TRUE(store.Set("/L/after", "a"));
    EXPECT_EQ(FileShape(), "L{X:string=p,after:string=a,X{inner:string=i}}");

    EXPECT_TRUE(store.Delete("/L/X"));
    EXPECT_EQ(FileShape(), "L{after:string=a,X{inner:string=i}}");
    EXPECT_TRUE(store.Delete("//L/X/"));
    EXPECT_EQ(FileShape(), "L{after:string=a}");
    EXPECT_FALSE(store.Delete("/L/X"));

    // A level that stands before properties of its parent.
    ASSERT_TRUE(store.SetDocument("/M", "<xmlroot><type value=\"S\"><property id=\"x\" type=\"string\" value=\"1\"/>"
                                        "</type><property id=\"a\" type=\"string\" value=\"1\"/></xmlroot>"));
    EXPECT_TRUE(store.Delete("/M/S"));
    EXPECT_EQ(FileShape(), "L{after:string=a},M{a:string=1}");

    // In turn: no name at all (twice), a missing parent level, a missing entry in a present level,
    // and a path leading on below a property.
    for (const char* path : {"", "/", "/missing/a", "/L/none", "/L/after/deeper"})
        EXPECT_FALSE(store.Delete(path)) << path;
    EXPECT_EQ(FileShape(), "L{after:string=a},M{a:string=1}");
    EXPECT_TRUE(store.Delete("/L"));
    EXPECT_EQ(FileShape(), "M{a:string=1}");
}

// Names come in the order of the file and are not sorted: P1 was created before P0. Adding P0 last
// does not move KZ behind WY.
TEST_F(StoreTest, EnumListsLevelsInDocumentOrder)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/KZ/P1/x", "1"));
    ASSERT_TRUE(store.Set("/WY/P2/x", "1"));
    ASSERT_TRUE(store.Set("/top", "1"));
    ASSERT_TRUE(store.Set("/KZ/P0/x", "1"));

    const struct {
        const char* path;
        std::list<std::string> names;
    } cases[] = {
        {"/", {"KZ", "WY"}}, {"", {"KZ", "WY"}}, {"/KZ", {"P1", "P0"}}, {"//KZ/", {"P1", "P0"}},
        {"/top", {}},        {"/none", {}},      {"/KZ/P1", {}},         {"/KZ/P1/x", {}},
    };
    for (const auto& c : cases) {
        std::list<std::string> names = {"stale"};
        // Enum empties the list first and returns true for a missing path or a property as well,
        // so an empty list does not tell a level without sub-levels from no level at all.
        EXPECT_TRUE(store.Enum(c.path, names)) << c.path;
        EXPECT_EQ(names, c.names) << c.path;
    }
}

// Only properties directly in the level are copied, so Sub is left out. /KZ holds a level but no
// property and gives the empty string, not an empty xmlroot, just as a missing path does. The call
// returns true in each of these rows.
TEST_F(StoreTest, GetPropertiesCopiesOnlyProperties)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/KZ/P1/PortType", "USB"));
    ASSERT_TRUE(store.Set("/KZ/P1/Sub/x", "1"));
    ASSERT_TRUE(store.Set("/KZ/P1/StatusPto", 100u));
    ASSERT_TRUE(store.Set("/top", 5u));

    const struct {
        const char* path;
        const char* shape; // nullptr: the empty string
    } cases[] = {
        {"/KZ/P1", "PortType:string=USB,StatusPto:number=100"},
        {"/", "top:number=5"},
        {"/KZ", nullptr},
        {"/none", nullptr},
        {"/KZ/P1/PortType", nullptr},
    };
    for (const auto& c : cases) {
        std::string out = "stale";
        EXPECT_TRUE(store.GetProperties(c.path, &out)) << c.path;
        if (c.shape == nullptr) {
            EXPECT_EQ(out, "") << c.path;
        } else {
            EXPECT_EQ(out.rfind("<xmlroot>", 0), 0u) << out;
            EXPECT_EQ(Shape(out), c.shape) << c.path;
        }
    }
}

TEST_F(StoreTest, GetDocumentGivesStoreOrLevelContent)
{
    WriteText(m_file, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xmlroot/>");
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/KZ/P1/PortType", "USB"));
    ASSERT_TRUE(store.Set("/KZ/P1/Sub/x", "1"));

    std::string whole;
    ASSERT_TRUE(store.GetDocument("", &whole));
    // Byte for byte: the document of the whole store is the same text as the saved file,
    // declaration included.
    EXPECT_EQ(whole, ReadText(m_file));
    EXPECT_EQ(whole.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << "the declaration stays";

    std::string level;
    // The children of the level stand directly under xmlroot and the name KZ does not appear.
    ASSERT_TRUE(store.GetDocument("/KZ", &level));
    EXPECT_EQ(Shape(level), "P1{PortType:string=USB,Sub{x:string=1}}");
    ASSERT_TRUE(store.GetDocument("/KZ/P1/Sub", &level));
    EXPECT_EQ(Shape(level), "x:string=1");

    std::string out = "stale";
    // Unlike GetProperties, a path that names no level is a failure here and leaves the output
    // untouched.
    EXPECT_FALSE(store.GetDocument("/KZ/none", &out));
    EXPECT_FALSE(store.GetDocument("/KZ/P1/PortType", &out));
    EXPECT_EQ(out, "stale");
}

TEST_F(StoreTest, SetDocumentReplacesLevelOrStore)
{
    CPropertyHandler store(m_file.c_str());
    ASSERT_TRUE(store.Set("/KZ/P0/x", "0"));
    // Neither P1 nor Sub exists yet; SetDocument creates the levels on its path.
    ASSERT_TRUE(store.SetDocument("/KZ/P1/Sub", "<xmlroot><property id=\"a\" type=\"string\" value=\"1\"/>"
                                               "<type value=\"S\"/></xmlroot>"));
    EXPECT_EQ(FileShape(), "KZ{P0{x:string=0},P1{Sub{a:string=1,S{}}}}");
    // An empty root empties the level but keeps it in its parent.
    ASSERT_TRUE(store.SetDocument("KZ/P1/Sub", "<xmlroot/>"));
    EXPECT_EQ(FileShape(), "KZ{P0{x:string=0},P1{Sub{}}}");

    // Documents that do not parse, or have another root, change nothing.
    const std::string before = ReadText(m_file);
    for (const char* document : {"", "<xmlroot><type", "<other/>", "<xmlroot/><xmlroot/>", "<xmlroot/><other/>"}) {
        EXPECT_FALSE(store.SetDocument("", document)) << document;
        EXPECT_FALSE(store.SetDocument("/KZ/P0", document)) << document;
        // A refused document must not leave an empty level New behind, which the file comparison
        // below would show.
        EXPECT_FALSE(store.SetDocument("/New", document)) << document;
    }
    EXPECT_EQ(ReadText(m_file), before);

    ASSERT_TRUE(store.SetDocument("/", "<xmlroot><type value=\"X\"/></xmlroot>"));
    EXPECT_EQ(FileShape(), "X{}");
    // The same object has to go on with the new tree after its whole content was replaced.
    ASSERT_TRUE(store.Set("/X/y", "1"));
    EXPECT_EQ(FileShape(), "X{y:string=1}");
    CPropertyHandler reloaded(m_file.c_str());
    std::string value;
    EXPECT_TRUE(reloaded.Get("/X/y", &value));
}

// P1 starts with two properties in front of a sub-level, so the tests can see whether a change
// lands in place, behind the last property or behind Sub.
class SetPropertiesTest : public StoreTest {
protected:
    void SetUp() override
    {
        // Has to run first, because it sets m_file, which the constructor below needs.
        StoreTest::SetUp();
        m_store.reset(new CPropertyHandler(m_file.c_str()));
        ASSERT_TRUE(m_store->Set("/KZ/P1/PortType", "USB"));
        ASSERT_TRUE(m_store->Set("/KZ/P1/StatusPto", 100u));
        ASSERT_TRUE(m_store->Set("/KZ/P1/Sub/x", "1"));
        ASSERT_TRUE(m_store->Set("/top", "t"));
    }
    // ConfigurationPath names the level that the other properties go to. Both arguments are
    // inserted as they are, so a path must not contain characters that XML treats as markup.
    static std::string Document(const std::string& path, const std::string& properties)
    {
        return "<xmlroot><property id=\"ConfigurationPath\" type=\"string\" value=\"" + path + "\"/>" + properties +
               "</xmlroot>";
    }
    std::unique_ptr<CPropertyHandler> m_store;
};

TEST_F(SetPropertiesTest, ReplacesInPlaceAndAppendsNew)
{
    ASSERT_TRUE(m_store->SetProperties(Document("KZ/P1", "<property id=\"StatusPto\" type=\"number\" value=\"200\"/>"
                                                         "<property id=\"New\" type=\"string\" value=\"n\" extra=\"e\"/>")));
    // StatusPto keeps its place and gets the new value; New goes behind it and before Sub.
    EXPECT_EQ(FileShape(),
              "KZ{P1{PortType:string=USB,StatusPto:number=200,New:string=n,Sub{x:string=1}}},top:string=t");
    // Incoming elements are copied whole.
    pugi::xml_document file;
    ASSERT_TRUE(file.load_file(m_file.c_str()));
    const pugi::xml_node added =
        file.child("xmlroot").child("type").child("type").find_child_by_attribute("property", "id", "New");
    EXPECT_STREQ(added.attribute("extra").value(), "e");

    // Another type under the same id replaces the stored property in place,
    // so Get and Set reach the new one.
    ASSERT_TRUE(m_store->SetProperties(Document("/KZ/P1/", "<property id=\"PortType\" type=\"number\" value=\"3\"/>")));
    EXPECT_EQ(FileShape(),
              "KZ{P1{PortType:number=3,StatusPto:number=200,New:string=n,Sub{x:string=1}}},top:string=t");
    unsigned number = 0;
    EXPECT_TRUE(m_store->Get("/KZ/P1/PortType", &number));
    EXPECT_EQ(number, 3u);
    EXPECT_TRUE(m_store->Set("/KZ/P1/PortType", 4u));

    // Without a path the top level is the target; a level holding no
    // property gets the new one at its end.
    ASSERT_TRUE(m_store->SetProperties("<xmlroot><property id=\"g\" type=\"number\" value=\"1\"/></xmlroot>"));
    ASSERT_TRUE(m_store->SetProperties(Document("KZ", "<property id=\"k\" type=\"string\" value=\"v\"/>")));
    // KZ had no property of its own, so k stands at its end behind P1, while g follows top, the
    // last property of the top level.
    EXPECT_EQ(FileShape(), "KZ{P1{PortType:number=4,StatusPto:number=200,New:string=n,Sub{x:string=1}},"
                           "k:string=v},top:string=t,g:number=1");
}

TEST_F(SetPropertiesTest, RefusesBadDocumentsAndUnknownPaths)
{
    const std::string before = ReadText(m_file);
    const std::string property = "<property id=\"StatusPto\" type=\"number\" value=\"1\"/>";
    // The first four documents are sound, but their path leads to no level, and SetProperties does
    // not create levels as Set and SetDocument do. The last four fail by themselves: cut off,
    // another root, two roots, empty.
    for (const std::string& document : {
             Document("KZ/P9", property),        // missing port
             Document("XX/P1", property),        // missing class
             Document("KZ/P1/Deeper", property), // level below the port
             Document("KZ/P1/PortType", property),
             std::string("<xmlroot><property id=\"a\""),
             std::string("<other>") + property + "</other>",
             std::string("<xmlroot/><xmlroot>") + property + "</xmlroot>",
             std::string(""),
         }) {
        EXPECT_FALSE(m_store->SetProperties(document)) << document;
    }
    EXPECT_EQ(ReadText(m_file), before);
}

TEST_F(SetPropertiesTest, PathOnlyDocumentRewritesFile)
{
    const std::string shape = FileShape();
    // The store keeps its content in memory, so nothing is lost with the file. Its return shows
    // that the next call writes the whole store although the document changes no property.
    ASSERT_EQ(unlink(m_file.c_str()), 0);
    ASSERT_TRUE(m_store->SetProperties(Document("KZ/P1", "")));
    EXPECT_EQ(FileShape(), shape) << "no ConfigurationPath is stored";
}

// Without a file name the store lives in memory only. Changes and Save still return true, and the
// test directory stays empty.
TEST_F(StoreTest, InMemoryStoreNeverWrites)
{
    CPropertyHandler store;
    std::string document;
    ASSERT_TRUE(store.GetDocument("", &document));
    EXPECT_EQ(Shape(document), "");
    ASSERT_TRUE(store.Set("/KZ/P1/PortType", "USB"));
    ASSERT_TRUE(store.SetProperties("<xmlroot><property id=\"ConfigurationPath\" type=\"string\" value=\"KZ/P1\"/>"
                                    "<property id=\"n\" type=\"number\" value=\"1\"/></xmlroot>"));
    EXPECT_TRUE(store.Delete("/KZ/P1/n"));
    EXPECT_TRUE(store.Save());
    ASSERT_TRUE(store.GetDocument("", &document));
    EXPECT_EQ(Shape(document), "KZ{P1{PortType:string=USB}}");
    EXPECT_TRUE(ListDirectory(m_dir.Path()).empty());
}

// Whatever a client sends as a name or value comes back unchanged after a
// reload, and the file stays loadable (nothing is kept aside as bad).
TEST_F(StoreTest, OddStringsRoundTrip)
{
    std::vector<std::string> strings = {
        "\x01\x02\x03\x1f",  "tab\tcr\rlf\n", "\r\n",         " lead and trail ", "<a href=\"x\">&amp;'</a>",
        "\xff\xfe\x80",      "\x7f",          "\xc3\xa9t\xc3\xa9", "]]>",         "&#1;",
        std::string(10000, '\x01'),
    };
    // Byte values 1 to 255 in one string; zero is left out because the store refuses it.
    std::string all;
    for (int c = 1; c < 256; ++c)
        all += static_cast<char>(c);
    strings.push_back(all);
    {
        CPropertyHandler store(m_file.c_str());
        for (size_t i = 0; i < strings.size(); ++i) {
            ASSERT_TRUE(store.Set("/V/" + std::to_string(i), strings[i])) << i;
            // A slash would split the name into parts, so strings holding one are tried as values
            // only. The others serve as level name and property id at once.
            if (strings[i].find('/') == std::string::npos) {
                ASSERT_TRUE(store.Set("/N/" + strings[i] + "/" + strings[i], "name")) << i;
            }
        }
    }
    CPropertyHandler store(m_file.c_str());
    std::list<std::string> names;
    store.Enum("/N", names);
    std::list<std::string> expected;
    for (size_t i = 0; i < strings.size(); ++i) {
        std::string value;
        EXPECT_TRUE(store.Get("/V/" + std::to_string(i), &value)) << i;
        EXPECT_EQ(value, strings[i]) << i;
        if (strings[i].find('/') == std::string::npos) {
            expected.push_back(strings[i]);
            EXPECT_TRUE(store.Get("/N/" + strings[i] + "/" + strings[i], &value)) << i;
        }
    }
    // Levels are listed in the order they were created, which is the order in which expected was
    // filled.
    EXPECT_EQ(names, expected);
    EXPECT_EQ(ListDirectory(m_dir.Path()), std::vector<std::string>{"test.properties"});
}

// A zero byte cannot be stored; it is refused rather than cut short.
TEST_F(StoreTest, ZeroBytesAreRefused)
{
    CPropertyHandler store(m_file.c_str());
    // The length is given because a plain literal would end at the zero byte. The three calls
    // place that byte in the value, the path and the type name.
    EXPECT_FALSE(store.Set("/a", std::string("x\0y", 3)));
    EXPECT_FALSE(store.Set(std::string("/a\0b", 4), "v"));
    EXPECT_FALSE(store.Set("/a", std::string("custom\0", 7), "v"));
    // Neither opening the store nor a refused Set creates the file.
    EXPECT_FALSE(storetest::Exists(m_file));
}
