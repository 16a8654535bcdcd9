/*
 * Checks that a signed 64-bit value survives being split into two unsigned 32-bit halves and
 * joined again, and that its text agrees with std::to_string.
 */
#include "core/text/Int64Parts.h"
#include "core/text/StringBuffer.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

TEST(Int64Parts, SplitAndJoin) {
    const int64_t values[] = {
        0, 7, -1, 4294967295LL, 4294967296LL, INT64_MIN, INT64_MAX, 0x123456789ABCDEF0LL};
    for (int64_t v : values) {
        uint32_t lo = 0, hi = 0;
        int64ToParts(v, lo, hi);
        EXPECT_EQ(int64FromParts(lo, hi), v);
        EXPECT_EQ(lo, int64LowPart(v));
        EXPECT_EQ(int64HighNonZero(v), hi != 0);
    }
    EXPECT_EQ(int64FromParts(0x9ABCDEF0u, 0x12345678u), 0x123456789ABCDEF0LL);

    struct Case {
        int64_t in;
        int32_t out;
    };
    // The result is the low word when the high word is 0, and -1 otherwise. 4294967296 has high
    // word 1 and gives -1, but so does 0xFFFFFFFF through its low word, so -1 alone does not tell
    // the cases apart.
    const Case cases[] = {{-1, -1},
                          {4294967296LL, -1},
                          {7, 7},
                          {0, 0},
                          {0x7FFFFFFF, 0x7FFFFFFF},
                          // A high word of 0 gives the low word as an int.
                          {0xFFFFFFFFLL, -1},
                          {0x80000000LL, INT32_MIN}};
    for (const Case& c : cases)
        EXPECT_EQ(int64ToInt32OrMinus1(c.in), c.out) << c.in;
}

TEST(Int64Parts, TextMatchesStdToString) {
    const int64_t values[] = {0,         1,         -1,           9, 10, -10, 1234567890123LL,
                              INT64_MAX, INT64_MIN, INT64_MIN + 1};
    char buf[kInt64TextSize];
    for (int64_t v : values)
        EXPECT_EQ(std::string(int64ToText(v, buf)), std::to_string(v));
    EXPECT_STREQ(int64ToText(255, buf, 16), "ff");
    EXPECT_STREQ(int64ToText(-35, buf, 36), "-z");
    // The longest text: a sign, a 1 and 63 zeros. With the NUL that is 66 bytes, which
    // kInt64TextSize has to cover.
    EXPECT_EQ(std::string(int64ToText(INT64_MIN, buf, 2)), "-1" + std::string(63, '0'));
    // A base of 1 gives an empty text, not a null pointer.
    EXPECT_STREQ(int64ToText(5, buf, 1), "");
}

TEST(Int64Parts, AppendInt64) {
    StringBuffer sb("n=");
    appendInt64(INT64_MIN, sb);
    EXPECT_STREQ(sb.getString(), "n=-9223372036854775808");
    sb.clear();
    // Appending adds no separator, so 0 and 42 run together as "042".
    appendInt64(0, sb);
    appendInt64(42, sb);
    EXPECT_STREQ(sb.getString(), "042");
}
