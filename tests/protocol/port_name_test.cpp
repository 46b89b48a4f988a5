// Port names: the strict reading of the name a client opens, and the
// reading by non-empty parts that components and the configuration port use.
#include <gtest/gtest.h>

#include <string>

#include "PortName.h"

namespace {

struct Expected {
    const char* text;
    const char* name;
    const char* cls;
    const char* port;
    const char* key;
    size_t depth;
};

void ExpectName(const CPortName& n, const Expected& e)
{
    EXPECT_EQ(n.Name(), e.name) << e.text;
    EXPECT_EQ(n.Class(), e.cls) << e.text;
    EXPECT_EQ(n.Port(), e.port) << e.text;
    EXPECT_EQ(n.Key(), e.key) << e.text;
    EXPECT_EQ(n.Depth(), e.depth) << e.text;
    EXPECT_EQ(n.IsPort(), e.depth == 2) << e.text;
    EXPECT_EQ(n.IsConfiguration(), e.depth < 2) << e.text;
}

// The key goes at the first '?' (after its first '=' when it has one); the
// port is everything after the first '/' of the trimmed name, so a name
// that is not CLASS/PORT keeps a port part that no store level matches.
TEST(PortName, ParseReadsTheNameAClientOpens)
{
    const Expected cases[] = {
        {"KZ/WQTPRT001", "KZ/WQTPRT001", "KZ", "WQTPRT001", "", 2},
        {"KZ/WQTPRT001?k1", "KZ/WQTPRT001", "KZ", "WQTPRT001", "k1", 2},
        {"/KZ/WQTPRT001/?user=k1", "KZ/WQTPRT001", "KZ", "WQTPRT001", "k1", 2},
        {"//KZ/WQTPRT001//?k1", "KZ/WQTPRT001", "KZ", "WQTPRT001", "k1", 2},
        {"KZ/P?a=b=c?d", "KZ/P", "KZ", "P", "b=c?d", 2},
        {"KZ/P?", "KZ/P", "KZ", "P", "", 2},
        {"KZ//P", "KZ//P", "KZ", "/P", "", 2},
        {"KZ/A/B", "KZ/A/B", "KZ", "A/B", "", 2},
        {"KZ", "KZ", "KZ", "", "", 1},
        {"/KZ/?till", "KZ", "KZ", "", "till", 1},
        {"", "", "", "", "", 0},
        {"////", "", "", "", "", 0},
        {"?k", "", "", "", "k", 0},
    };
    for (const Expected& e : cases)
        ExpectName(CPortName::Parse(e.text), e);
}

// Only non-empty parts count, '?' is an ordinary character, and a path may
// reach below a port.
TEST(PortName, FromPathReadsTheNonEmptyParts)
{
    const Expected cases[] = {
        {"KZ/WQTPRT001", "KZ/WQTPRT001", "KZ", "WQTPRT001", "", 2},
        {"/KZ//A/", "KZ/A", "KZ", "A", "", 2},
        {"KZ/A?x", "KZ/A?x", "KZ", "A?x", "", 2},
        {"KZ/A/B", "KZ/A/B", "KZ", "A", "", 3},
        {"//KZ/A/PortType/", "KZ/A/PortType", "KZ", "A", "", 3},
        {"KZ", "KZ", "KZ", "", "", 1},
        {"/JX//", "JX", "JX", "", "", 1},
        {"", "", "", "", "", 0},
        {"///", "", "", "", "", 0},
    };
    for (const Expected& e : cases)
        ExpectName(CPortName::FromPath(e.text), e);
}

TEST(PortName, TrimAndNormalize)
{
    const struct {
        const char* text;
        const char* trimmed;
        const char* normal;
    } cases[] = {
        {"", "", ""},
        {"///", "", ""},
        {"KZ", "KZ", "KZ"},
        {"/KZ//A/", "KZ//A", "KZ/A"},
        {"//KZ/A/B//", "KZ/A/B", "KZ/A/B"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CPortName::Trim(c.text), c.trimmed) << c.text;
        EXPECT_EQ(CPortName::Normalize(c.text), c.normal) << c.text;
    }
}

} // namespace
