/*
 * Tests a growable array of integers: how capacity and growth step develop, and what happens at
 * indexes outside the array. Reads there give 0, removals do nothing, and a write past the end
 * extends the array.
 */
#include "core/containers/ExtIntArray.h"

#include <gtest/gtest.h>

using namespace tessaro;

TEST(ExtIntArray, GrowthFollowsCapacityUpToCap) {
    ExtIntArray a;
    EXPECT_EQ(a.getCapacity(), 80);
    EXPECT_EQ(a.getGrowBy(), 200);
    for (int32_t i = 0; i < 80; ++i)
        EXPECT_EQ(a.append(i * 3), i + 1);
    EXPECT_EQ(a.getCapacity(), 80);
    // The 81st value forces growth: 80 + 200 = 280. The step then takes the new capacity, so the
    // next growth gives 560.
    a.append(240);
    EXPECT_EQ(a.getCapacity(), 280);
    EXPECT_EQ(a.getGrowBy(), 280);
    for (int32_t i = 81; i < 1000000; ++i)
        a.append(i * 3);
    // 80, 280, 560, ..., 286720, 573440 (the step stops at 500,000), 1073440
    EXPECT_EQ(a.getGrowBy(), 500000);
    EXPECT_EQ(a.getCapacity(), 1073440);
    for (int32_t i : {0, 79, 80, 81, 500000, 999999})
        EXPECT_EQ(a.elementAt(i), i * 3);
}

TEST(ExtIntArray, SizedConstructor) {
    ExtIntArray a(0, 3);
    // A requested capacity of 0 is raised to 2; the third append then adds the step of 3 and gives
    // 5.
    EXPECT_EQ(a.getCapacity(), 2);
    a.append(1);
    a.append(2);
    a.append(3);
    EXPECT_EQ(a.getCapacity(), 5);
    EXPECT_EQ(a.getGrowBy(), 5);
}

TEST(ExtIntArray, IndexOperations) {
    ExtIntArray a(2, 2);
    EXPECT_EQ(a.elementAt(0), 0);
    EXPECT_EQ(a.firstIndexOf(0), -1);
    EXPECT_TRUE(a.setAt(4, 7)); // pads with zeros
    ASSERT_EQ(a.getSize(), 5);
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(a.elementAt(i), 0);
    EXPECT_EQ(a.elementAt(4), 7);
    EXPECT_FALSE(a.setAt(-1, 9));
    EXPECT_TRUE(a.setAt(1, 9));
    a.append(9);
    EXPECT_EQ(a.firstIndexOf(9), 1);
    EXPECT_EQ(a.firstIndexOf(7), 4);
    // Later elements move down by one: 0,9,0,0,7,9 becomes 0,0,0,7,9, which puts the 7 at index 3
    // and the remaining 9 at index 4.
    a.removeAt(1);
    a.removeAt(99);
    a.removeAt(-1);
    EXPECT_EQ(a.getSize(), 5);
    EXPECT_EQ(a.firstIndexOf(9), 4);
    EXPECT_EQ(a.elementAt(3), 7);
    EXPECT_EQ(a.elementAt(5), 0);
    EXPECT_EQ(a.elementAt(-1), 0);
    a.removeAllNoDelete();
    EXPECT_EQ(a.getSize(), 0);
    EXPECT_EQ(a.firstIndexOf(7), -1);
}
