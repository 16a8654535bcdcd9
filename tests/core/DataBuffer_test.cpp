/*
 * Checks that a DataBuffer starts without storage, grows by appends, and keeps its allocation when
 * it is cleared.
 */
#include "core/DataBuffer.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace tessaro;

TEST(DataBuffer, BasicsAppendReadClear) {
    DataBuffer db;
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_EQ(db.getData(), nullptr);
    ASSERT_TRUE(db.append("abc", 3));
    ASSERT_TRUE(db.appendByte('d'));
    EXPECT_TRUE(db.equalsBytes("abcd", 4));
    db.clear();
    EXPECT_EQ(db.getSize(), 0u);
    EXPECT_NE(db.getData(), nullptr);
}
