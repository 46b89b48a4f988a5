// Documents the store takes from outside (SetProperties, SetDocument): what
// it keeps of them, the ones it refuses whole, their bounds, and a large one.
#include <memory>
#include <string>
#include <vector>

#include "PropertyHandler.h"
#include "store/StoreTestUtil.h"

using storetest::ReadText;
using storetest::Shape;
using storetest::StoreTest;
using Check = CPropertyHandler::DocumentCheck;

namespace {

std::string Property(const std::string& id, const std::string& value, const std::string& type = "string")
{
    return "<property id=\"" + id + "\" type=\"" + type + "\" value=\"" + value + "\"/>";
}

std::string Root(const std::string& content)
{
    return "<xmlroot>" + content + "</xmlroot>";
}

// count elements named name nested in one another, holding inner.
std::string Nested(const std::string& open, const std::string& close, size_t count, const std::string& inner = "")
{
    std::string text;
    text.reserve((open.size() + close.size()) * count + inner.size());
    for (size_t i = 0; i < count; ++i)
        text += open;
    text += inner;
    for (size_t i = 0; i < count; ++i)
        text += close;
    return text;
}

// n number properties named prefix0, prefix1, ... with the value given.
std::string Properties(const std::string& prefix, size_t n, unsigned value)
{
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += Property(prefix + std::to_string(i), std::to_string(value), "number");
    return text;
}

class IncomingTest : public StoreTest {
protected:
    void SetUp() override
    {
        StoreTest::SetUp();
        m_store.reset(new CPropertyHandler(m_file.c_str()));
        ASSERT_TRUE(m_store->Set("/KZ/P1/PortType", "COM"));
        ASSERT_TRUE(m_store->Set("/KZ/P1/PortName", "/dev/ttyS1"));
        ASSERT_TRUE(m_store->Set("/KZ/P2/PortType", "USB"));
    }
    std::unique_ptr<CPropertyHandler> m_store;
};

} // namespace

// A document in which two properties of one level share an id is refused
// whole by both operations: the store would read the first and keep the
// last.
TEST_F(IncomingTest, RepeatedIdsAreRefusedWhole)
{
    const std::string path = Property("ConfigurationPath", "KZ/P1");
    const struct {
        const char* what;
        std::string document;
    } repeated[] = {
        {"PortType", Root(path + Property("PortType", "COM") + Property("PortType", "USB"))},
        {"PortType of two types", Root(path + Property("PortType", "COM") + Property("PortType", "7", "number"))},
        {"ConfigurationPath", Root(path + Property("PortType", "COM") + Property("ConfigurationPath", "KZ/P2"))},
        {"PortName", Root(path + Property("PortName", "/dev/ttyS1") + Property("BaudRate", "1", "number") +
                          Property("PortName", "/dev/ttyS2"))},
        {"no id twice", Root(path + "<property type=\"string\" value=\"a\"/><property value=\"b\"/>")},
        {"in a sub-level", Root(Property("PortType", "COM") + "<type value=\"S\">" + Property("x", "1") +
                                Property("x", "2") + "</type>")},
    };
    const std::string before = ReadText(m_file);
    for (const auto& r : repeated) {
        EXPECT_EQ(CPropertyHandler::CheckDocument(r.document), Check::RepeatedId) << r.what;
        EXPECT_FALSE(m_store->SetProperties(r.document)) << r.what;
        EXPECT_FALSE(m_store->SetDocument("/KZ/P1", r.document)) << r.what;
        EXPECT_FALSE(m_store->SetDocument("", r.document)) << r.what;
    }
    EXPECT_EQ(ReadText(m_file), before);
    std::string type;
    EXPECT_TRUE(m_store->Get("/KZ/P1/PortType", &type));
    EXPECT_EQ(type, "COM");

    // The same id in different levels is no repetition.
    EXPECT_TRUE(m_store->SetDocument("/KZ/P3", Root(Property("x", "1") + "<type value=\"S\">" + Property("x", "2") +
                                                    "</type>")));
    EXPECT_EQ(FileShape(), "KZ{P1{PortType:string=COM,PortName:string=/dev/ttyS1},P2{PortType:string=USB},"
                           "P3{x:string=1,S{x:string=2}}}");
}

// Of a document the store keeps levels and properties only: other
// elements, with whatever they hold, text and comments are dropped.
TEST_F(IncomingTest, OnlyLevelsAndPropertiesAreKept)
{
    const std::string foreign = "<a>" + Property("hidden", "1") + "<type value=\"H\"/></a><!-- note -->text<?pi x?>";
    ASSERT_TRUE(m_store->SetDocument(
        "/KZ/P3", Root(foreign + Property("x", "1") + "<type value=\"S\">" + foreign +
                       "<property id=\"y\" type=\"string\" value=\"2\"><b/>inner</property></type>")));
    ASSERT_TRUE(m_store->SetProperties(Root(Property("ConfigurationPath", "KZ/P2") + foreign + Property("z", "3"))));
    const std::string file = ReadText(m_file);
    EXPECT_EQ(Shape(file), "KZ{P1{PortType:string=COM,PortName:string=/dev/ttyS1},"
                           "P2{PortType:string=USB,z:string=3},P3{x:string=1,S{y:string=2}}}");
    for (const char* gone : {"hidden", "note", "text", "pi", "inner", "<a", "<b"})
        EXPECT_EQ(file.find(gone), std::string::npos) << gone;

    // A whole store replaced keeps the same, and besides xmlroot only its
    // declaration.
    ASSERT_TRUE(m_store->SetDocument("", "<?xml version=\"1.0\"?><!-- top --><?pi y?>" +
                                             Root(foreign + "<type value=\"X\">" + foreign + "</type>") +
                                             "<!-- end -->"));
    const std::string whole = ReadText(m_file);
    EXPECT_EQ(Shape(whole, false), "type(value=X)");
    EXPECT_EQ(whole.find("<!--"), std::string::npos) << whole;
    EXPECT_EQ(whole.find("<?pi"), std::string::npos) << whole;
    EXPECT_EQ(whole.rfind("<?xml version=\"1.0\"?>", 0), 0u) << whole;
}

// Documents past a bound are refused, those at it taken; the bounds are far
// above any real document, so what is refused costs little to find.
TEST_F(IncomingTest, DocumentsPastTheBoundsAreRefused)
{
    const size_t depth = CPropertyHandler::kDocumentDepth;
    const size_t elements = CPropertyHandler::kDocumentElements;
    const std::string level = "<type value=\"L\">";
    const std::string deep = Root(Nested("<a>", "</a>", 20000));
    const struct {
        const char* what;
        std::string document;
        Check check;
    } table[] = {
        {"levels at the depth", Root(Nested(level, "</type>", depth)), Check::Good},
        {"levels past the depth", Root(Nested(level, "</type>", depth + 1)), Check::OutOfBounds},
        {"property past the depth", Root(Nested(level, "</type>", depth, Property("p", "1"))), Check::OutOfBounds},
        {"other elements 20000 deep", deep, Check::OutOfBounds},
        {"elements at the count", Root(Properties("p", elements, 1)), Check::Good},
        {"elements past the count", Root(Properties("p", elements, 1) + "<a/>"), Check::OutOfBounds},
        {"bytes past the size", Root(std::string(CPropertyHandler::kDocumentBytes, ' ')), Check::OutOfBounds},
        {"not a document", "<xmlroot><a>", Check::Malformed},
        {"another root", "<settings/>", Check::Malformed},
    };
    const std::string before = ReadText(m_file);
    for (const auto& r : table) {
        EXPECT_EQ(CPropertyHandler::CheckDocument(r.document), r.check) << r.what;
        if (r.check != Check::Good) {
            EXPECT_FALSE(m_store->SetDocument("/KZ/P3", r.document)) << r.what;
            EXPECT_FALSE(m_store->SetProperties(r.document)) << r.what;
        }
    }
    EXPECT_EQ(ReadText(m_file), before);

    // The deepest document taken leaves a small file.
    ASSERT_TRUE(m_store->SetDocument("/KZ/P3", Root(Nested(level, "</type>", depth))));
    EXPECT_LT(ReadText(m_file).size(), before.size() + 4096);
}

// A change of 20,000 properties is applied in place and in order, to the
// file as well. (What it costs beside parsing the document is measured in
// bench/store.)
TEST_F(IncomingTest, LargeChangeKeepsOrder)
{
    const size_t n = 20000;
    ASSERT_TRUE(m_store->SetProperties(Root(Property("ConfigurationPath", "KZ/P2") + Properties("p", n, 1))));
    ASSERT_TRUE(m_store->SetProperties(Root(Property("ConfigurationPath", "KZ/P2") + Properties("q", n, 3) +
                                            Properties("p", n, 2))));
    CPropertyHandler reloaded(m_file.c_str());
    std::string properties;
    ASSERT_TRUE(reloaded.GetProperties("/KZ/P2", &properties));
    pugi::xml_document parsed;
    ASSERT_TRUE(parsed.load_string(properties.c_str()));
    std::vector<std::string> ids;
    size_t wrong = 0;
    for (pugi::xml_node p : parsed.child("xmlroot").children("property")) {
        ids.push_back(p.attribute("id").value());
        const char expected = ids.back()[0] == 'p' ? '2' : ids.back()[0] == 'q' ? '3' : 'U';
        wrong += p.attribute("value").value()[0] != expected;
    }
    ASSERT_EQ(ids.size(), 2 * n + 1);
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(ids[0], "PortType");
    EXPECT_EQ(ids[1], "p0");
    EXPECT_EQ(ids[n], "p" + std::to_string(n - 1));
    EXPECT_EQ(ids[n + 1], "q0");
    EXPECT_EQ(ids[2 * n], "q" + std::to_string(n - 1));
}
