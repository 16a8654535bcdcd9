#include "charset/HashConvert.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(HashConvert, FirstAddedEntryAnswersAndRemoveEmptiesBucket) {
    HashConvert t;
    t.init(7);
    const uint8_t k[1] = {0x20}, v1[2] = {0x20, 0x00}, v2[2] = {0xA0, 0x00};
    t.add(k, 1, v1, 2);
    t.add(k, 1, v2, 2);
    uint8_t out[HashConvert::kMaxValueLength];
    uint32_t len = 99;
    t.lookup(k, 1, out, len);
    ASSERT_EQ(len, 2u);
    EXPECT_EQ(out[0], 0x20);
    // Two entries of 1 + 1 + 1 + 2 bytes and the closing 0.
    EXPECT_EQ(t.bucketSize(0x20 % 7), 11u);
    t.remove(k, 1);
    EXPECT_EQ(t.bucketSize(0x20 % 7), 0u);
    t.lookup(k, 1, out, len);
    EXPECT_EQ(len, 0u);
}

} // namespace
} // namespace tessaro
