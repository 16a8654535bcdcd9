#include "core/text/Utf16Case.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

TEST(Utf16Case, KnownMappings) {
    struct Case {
        char16_t in, lower, upper;
    };
    const Case cases[] = {
        {0x0000, 0x0000, 0x0000}, {u'A', u'a', u'A'},       {u'z', u'z', u'Z'},
        {u'@', u'@', u'@'},       {0x00FF, 0x00FF, 0x0178}, {0x00E9, 0x00E9, 0x00C9},
        {0x00C9, 0x00E9, 0x00C9}, {0x00A0, 0x00A0, 0x00A0}, {0x0410, 0x0430, 0x0410},
        {0x00B5, 0x00B5, 0x039C}, {0x00DF, 0x00DF, 0x00DF}, {0x00D7, 0x00D7, 0x00D7},
        {0x00F7, 0x00F7, 0x00F7}, {0x0130, 0x0069, 0x0130}, {0x0131, 0x0131, 0x0049},
        {0x01C5, 0x01C5, 0x01C5}, // titlecase letters are in neither table
        {0x2C65, 0x2C65, 0x023A}, {0x0250, 0x0250, 0x0250}, // capital came in 5.1
        {0x13A0, 0x13A0, 0x13A0},                           // Cherokee became cased after 5.0
        {0xD800, 0xD800, 0xD800}, {0xFF21, 0xFF41, 0xFF21}, {0x1F80, 0x1F80, 0x1F88},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toLowerUtf16Char(c.in), c.lower) << std::hex << int(c.in);
        EXPECT_EQ(toUpperUtf16Char(c.in), c.upper) << std::hex << int(c.in);
    }
    EXPECT_EQ(lowerCaseTablePairCount(), 809);
    EXPECT_EQ(upperCaseTablePairCount(), 844);
}

// Every BMP character of Unicode 5.0 against Python's own case mappings,
// limited to what a 5.0 simple mapping can express (see the oracle script).
TEST(Utf16Case, AgreesWithPythonOnUnicode50) {
    const std::string cmd = "python3 " TS_TEST_DATA "/core/case_oracle.py";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64];
    int checked = 0, changed = 0, mismatches = 0;
    while (fgets(line, sizeof line, p)) {
        char cp[8], lo[8], up[8];
        ASSERT_EQ(std::sscanf(line, "%7s %7s %7s", cp, lo, up), 3) << line;
        const auto c = static_cast<char16_t>(std::stoul(cp, nullptr, 16));
        struct {
            const char* want;
            char16_t got;
        } sides[] = {{lo, toLowerUtf16Char(c)}, {up, toUpperUtf16Char(c)}};
        for (const auto& s : sides) {
            if (s.want[0] == '-') continue;
            const auto want = static_cast<char16_t>(std::stoul(s.want, nullptr, 16));
            ++checked;
            if (want != c) ++changed;
            if (want != s.got && ++mismatches <= 20)
                ADD_FAILURE() << "U+" << cp << ": expected " << s.want << ", got " << std::hex
                              << int(s.got);
        }
    }
    ASSERT_EQ(pclose(p), 0) << "the oracle script failed";
    EXPECT_EQ(mismatches, 0);
    // Latin, Greek, Cyrillic, Armenian, Georgian, Glagolitic, Coptic,
    // fullwidth and the rest: over a thousand letters change case.
    EXPECT_GT(changed, 1600);
    EXPECT_GT(checked, 100000);
}
