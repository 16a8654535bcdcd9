#include "platform/random.h"
#include "platform/ticks.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

using namespace tessaro;

TEST(PlatformRandom, FillsAndRefusesNull) {
    EXPECT_TRUE(platform::randomBytes(nullptr, 0));
    EXPECT_FALSE(platform::randomBytes(nullptr, 4));

    // Large requests arrive whole, and two draws differ.
    std::vector<unsigned char> a(100000), b(100000);
    ASSERT_TRUE(platform::randomBytes(a.data(), a.size()));
    ASSERT_TRUE(platform::randomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // Every byte value shows up in 100,000 random bytes (a missing one has a
    // probability below 1e-160).
    bool seen[256] = {};
    for (unsigned char c : a)
        seen[c] = true;
    for (int v = 0; v < 256; ++v)
        EXPECT_TRUE(seen[v]) << v;
}

TEST(PlatformTicks, NeverGoesBackwards) {
    uint32_t first = platform::tickCountMs();
    uint32_t second = platform::tickCountMs();
    // A wrap between two adjacent reads is possible only once in 49 days.
    EXPECT_LE(first, second);
}
