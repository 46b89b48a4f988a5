// Code words: the predicates handlers use, and result names for log lines.
#include <gtest/gtest.h>

#include <cstring>

#include "PHCodes.h"

namespace {

// Two bits decide: bit 30 must be set and bit 28, the internal one, clear. So 0x50070010 fails
// although bit 30 is set, while 0x60060004 passes because the lock bit, 29, plays no part. The
// lock bit or the wide bit alone, 0x20000000 and 0x08000000, does not make a client code.
TEST(Codes, ClientIoctlNeedsBitThirtyAndNotTheInternalBit)
{
    struct Case {
        uint32_t code;
        bool client;
    };
    const Case cases[] = {
        {0x40060001u, true},   // PH_PORT_POWER
        {0x48060001u, true},   // its wide variant
        {0x60060004u, true},   // needs the lock, still a client code
        {0x40070002u, true},
        {0x50070010u, false},  // internal
        {0x70040003u, false},  // internal, with the lock bit
        {0x00060001u, false},  // an event code
        {0x10060009u, false},
        {0x20000000u, false},
        {0x08000000u, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PHIsClientIoctl(c.code), c.client) << std::hex << c.code;
}

// PHCode clears bit 27 and leaves the rest as it was, so 0xFFFFFFFF becomes 0xF7FFFFFF and a
// handler needs one comparison for both widths.
TEST(Codes, HandlersCompareCodesWithoutTheWideBit)
{
    struct Case {
        uint32_t code;
        uint32_t compared;
    };
    const Case cases[] = {
        {0x48060001u, 0x40060001u}, {0x40060001u, 0x40060001u}, {0x08070001u, 0x00070001u},
        {0xFFFFFFFFu, 0xF7FFFFFFu}, {0x08000000u, 0x00000000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PHCode(c.code), c.compared) << std::hex << c.code;
        // Setting the bit again covers rows that came without it, so the narrow and wide forms of
        // a code must compare alike.
        EXPECT_EQ(PHCode(c.code | PH_WIDE_BIT), c.compared) << std::hex << c.code;
    }
    // This holds only while the named constant itself has the wide bit clear.
    EXPECT_EQ(PHCode(PH_CONFIG_ADD_PORT | PH_WIDE_BIT), PH_CONFIG_ADD_PORT);
}

// A match needs the failure bit, 31, and a facility of exactly 6 in the bits above the low
// sixteen. The row 0x80160000 has facility 0x16, which a mask of just four bits would mistake for
// 6.
TEST(Codes, FailuresOfThePortFacilityCountAsQueued)
{
    struct Case {
        uint32_t result;
        bool portFailure;
    };
    const Case cases[] = {
        {0x80060000u, true},   // PHR_PORT_OPEN_FAILURE
        {0x80060001u, true},   // PHR_PORT_IO_ERROR
        {0x80060002u, true},   // PHR_PORT_POWER_OFF
        {0x80060003u, true},   // PHR_PORT_BUSY
        {0x80010003u, false},  // PHR_LOCK_PENDING
        {0x80010004u, false},  // PHR_PERMISSION_ERROR
        {0x80000004u, false},  // PHR_NOT_SUPPORTED
        {0x00000000u, false},  // PHR_SUCCESS
        {0x00060001u, false},  // facility 6, but no failure
        {0x80160000u, false},  // another facility with the same low bits
    };
    for (const Case& c : cases)
        EXPECT_EQ(PHIsPortFacilityFailure(c.result), c.portFailure) << std::hex << c.result;
}

TEST(Codes, ResultsHaveTheirNamesForLogLines)
{
    struct Case {
        uint32_t value;
        const char* name;
    };
    const Case cases[] = {
        {0x00000000u, "PHR_SUCCESS"},
        {0x80000001u, "PHR_INVALID_HANDLE"},
        {0x80000002u, "PHR_INVALID_CONFIGURATION"},
        {0x80000003u, "PHR_INVALID_PARAMETER"},
        {0x80000004u, "PHR_NOT_SUPPORTED"},
        {0x80000005u, "PHR_UNEXPECTED_SYSTEM_ERROR"},
        {0x80000006u, "PHR_ALLOCATION_ERROR"},
        {0x80000007u, "PHR_INSUFFICIENT_RESOURCES"},
        {0x80000008u, "PHR_NO_DATA"},
        {0x80000009u, "PHR_INVALID_XML"},
        {0x8000000Au, "PHR_EMPTY_LIST"},
        {0x80010000u, "PHR_LOCK_REQUIRED"},
        {0x80010001u, "PHR_COMMUNICATION_ERROR"},
        {0x80010002u, "PHR_TIMEOUT"},
        {0x80010003u, "PHR_LOCK_PENDING"},
        {0x80010004u, "PHR_PERMISSION_ERROR"},
        {0x80060000u, "PHR_PORT_OPEN_FAILURE"},
        {0x80060001u, "PHR_PORT_IO_ERROR"},
        {0x80060002u, "PHR_PORT_POWER_OFF"},
        {0x80060003u, "PHR_PORT_BUSY"},
    };
    // The name is asserted non-null first, since the lookup answers null for a value it does not
    // know and a log line must allow for that.
    for (const Case& c : cases) {
        const char* name = PHResultName(c.value);
        ASSERT_NE(name, nullptr) << std::hex << c.value;
        EXPECT_STREQ(name, c.name);
        EXPECT_EQ(PHFailed(c.value), c.value != 0u) << c.name;
    }
    // The first three values lie just past the last name of their facility, such as 0x8000000B
    // after 0x8000000A, so a new result code placed there has to move from this list to the table
    // above.
    for (uint32_t unnamed : {0x8000000Bu, 0x80010005u, 0x80060004u, 0x80020000u, 0x00000001u, 0x40060001u})
        EXPECT_EQ(PHResultName(unnamed), nullptr) << std::hex << unnamed;
}

} // namespace
