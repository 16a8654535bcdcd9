#include "core/flate/TessaroBzip2.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace tessaro;

// The leak checker of the test build verifies that every adopted block is
// freed, including replaced ones and those refused for a bad slot.
TEST(TessaroBzip2, OwnsItsWorkBlocks) {
    TessaroBzip2 holder;
    for (int i = 0; i < TessaroBzip2::kBlockCount; ++i)
        EXPECT_EQ(holder.block(i), nullptr);
    void* a = std::malloc(16);
    EXPECT_TRUE(holder.adoptBlock(0, a));
    EXPECT_EQ(holder.block(0), a);
    EXPECT_TRUE(holder.adoptBlock(0, std::malloc(32))); // frees a
    EXPECT_TRUE(holder.adoptBlock(0, holder.block(0))); // same block: kept
    EXPECT_TRUE(holder.adoptBlock(2, std::malloc(8)));
    EXPECT_FALSE(holder.adoptBlock(3, std::malloc(8)));
    EXPECT_EQ(holder.block(3), nullptr);
    EXPECT_EQ(holder.block(1), nullptr);
}
