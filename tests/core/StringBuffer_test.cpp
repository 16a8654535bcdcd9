/*
 * Checks a StringBuffer's starting capacity and growth step, its text, character and number
 * appends, and that clearing leaves an empty string.
 */
#include "core/StringBuffer.h"

#include <gtest/gtest.h>

using namespace tessaro;

TEST(StringBuffer, AppendAndRead) {
    StringBuffer sb;
    EXPECT_EQ(sb.getCapacity(), 202);
    EXPECT_EQ(sb.getGrowthStep(), 202);
    EXPECT_TRUE(sb.append("hello"));
    EXPECT_TRUE(sb.appendChar(' '));
    EXPECT_TRUE(sb.appendInt(-42));
    EXPECT_STREQ(sb.getString(), "hello -42");
    EXPECT_EQ(sb.getSize(), 9);
    sb.clear();
    EXPECT_EQ(sb.getSize(), 0);
    EXPECT_STREQ(sb.getString(), "");
}
