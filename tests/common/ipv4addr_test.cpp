// The address rule of both programs: four decimal groups 0-255 and nothing
// else; leading zeros are decimal.
#include <gtest/gtest.h>

#include "ipv4addr.h"

namespace {

// Runs ParseIpv4 over two tables, one of texts it must accept and one of texts it must refuse. An
// accepted text is checked through the canonical form its address prints, a refused one through
// its error code and the untouched target. Each row has its own trace, so a failure names the text
// at fault.
struct Accepted {
    const char* text;
    const char* canonical;
};

TEST(Ipv4Address, FourDecimalGroupsAreReadAsDecimal)
{
    const Accepted cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"127.000.000.010", "127.0.0.10"},   // not 127.0.0.8
        {"010.020.030.040", "10.20.30.40"},
        {"00.08.09.0", "0.8.9.0"},           // 08 and 09 are no octal errors either
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
        {"192.168.1.10", "192.168.1.10"},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.text);
        SIpv4Address a{};
        // Ends the test on a refusal, since there would be no parsed address to compare.
        ASSERT_EQ(ParseIpv4(c.text, a), Ipv4Error::NONE);
        EXPECT_EQ(a.Text(), c.canonical);
    }
    SIpv4Address a{};
    ASSERT_EQ(ParseIpv4("1.2.3.250", a), Ipv4Error::NONE);
    // Pins the order: the first group written lands in octets[0].
    EXPECT_EQ(a.octets[0], 1);
    EXPECT_EQ(a.octets[3], 250);
}

struct Refused {
    const char* text;
    Ipv4Error error;
};

// Texts that break several rules fix which reason wins: 2130706433 is a ten-digit group yet gives
// GROUP_COUNT, not LONG_GROUP, and localhost gives BAD_CHARACTER although it is a single group.
// 0127.0.0.1 is refused for its four digits even though 127 is in range.
TEST(Ipv4Address, EveryOtherFormIsRefusedWithItsReason)
{
    const Refused cases[] = {
        {"", Ipv4Error::EMPTY},
        {"1.2.3", Ipv4Error::GROUP_COUNT},            // the resolver reads 1.2.0.3
        {"127.1", Ipv4Error::GROUP_COUNT},
        {"2130706433", Ipv4Error::GROUP_COUNT},       // one 32-bit number
        {"1.2.3.4.5", Ipv4Error::GROUP_COUNT},
        {"1.2.3.4.", Ipv4Error::GROUP_COUNT},
        {"127.000.000.001.2345", Ipv4Error::GROUP_COUNT},
        {"0x7f.0.0.1", Ipv4Error::BAD_CHARACTER},     // hexadecimal
        {"1.2.3.4 ", Ipv4Error::BAD_CHARACTER},
        {" 1.2.3.4", Ipv4Error::BAD_CHARACTER},
        {"1.2.3.-4", Ipv4Error::BAD_CHARACTER},
        {"1.2.3.+4", Ipv4Error::BAD_CHARACTER},
        {"localhost", Ipv4Error::BAD_CHARACTER},
        {"1,2.3.4", Ipv4Error::BAD_CHARACTER},
        {"1..2.3", Ipv4Error::EMPTY_GROUP},
        {".1.2.3", Ipv4Error::EMPTY_GROUP},
        {"1.2.3.", Ipv4Error::EMPTY_GROUP},
        {"...", Ipv4Error::EMPTY_GROUP},
        {"1.2.3.0004", Ipv4Error::LONG_GROUP},
        {"0127.0.0.1", Ipv4Error::LONG_GROUP},
        {"1.2.3.256", Ipv4Error::GROUP_RANGE},
        {"300.1.1.1", Ipv4Error::GROUP_RANGE},
        {"1.999.1.1", Ipv4Error::GROUP_RANGE},
    };
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.text);
        SIpv4Address a{{9, 9, 9, 9}};
        EXPECT_EQ(ParseIpv4(c.text, a), c.error);
        EXPECT_EQ(a.Text(), "9.9.9.9");   // left as it was
        EXPECT_STRNE(Ipv4ErrorText(c.error), "");
    }
    SIpv4Address a{};
    EXPECT_EQ(ParseIpv4(nullptr, a), Ipv4Error::EMPTY);
}

} // namespace
