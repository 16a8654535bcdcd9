/*
 * Checks a byte-string map from short keys to values, kept in hash buckets whose serialized size
 * the tests can read. The helpers find and put wrap the pointer-and-length calls in vectors, so a
 * miss shows up as an empty vector. A table needs init before it can store anything, so each test
 * picks a bucket count first, sometimes to force or avoid sharing.
 */
#include "charset/HashConvert.h"

#include <gtest/gtest.h>
#include <vector>

namespace tessaro {
namespace {

std::vector<uint8_t> find(const HashConvert& t, std::vector<uint8_t> key) {
    uint8_t out[HashConvert::kMaxValueLength];
    // Starts non-zero so that a miss has to set it to 0; left at 99, the result would hold 99
    // bytes and the empty() checks would fail.
    uint32_t len = 99;
    t.lookup(key.data(), static_cast<uint32_t>(key.size()), out, len);
    return std::vector<uint8_t>(out, out + len);
}

void put(HashConvert& t, std::vector<uint8_t> key, std::vector<uint8_t> value) {
    t.add(key.data(), static_cast<uint32_t>(key.size()), value.data(),
          static_cast<uint32_t>(value.size()));
}

TEST(HashConvert, FirstAddedEntryAnswersAndRemoveEmptiesBucket) {
    HashConvert t;
    t.init(7);
    put(t, {0x20}, {0x20, 0x00});
    put(t, {0x20}, {0xA0, 0x00});
    EXPECT_EQ(find(t, {0x20}), (std::vector<uint8_t>{0x20, 0x00}));
    // Two entries of 1 + 1 + 1 + 2 bytes and the closing 0.
    EXPECT_EQ(t.bucketSize(0x20 % 7), 11u);
    // One call drops both entries for the key, and the closing 0 goes with them: the size falls
    // from 11 to 0, not to 1.
    t.remove(std::vector<uint8_t>{0x20}.data(), 1);
    EXPECT_EQ(t.bucketSize(0x20 % 7), 0u);
    EXPECT_TRUE(find(t, {0x20}).empty());
}

TEST(HashConvert, KeysOfDifferentLengthsShareBucketsWithoutMixing) {
    HashConvert t;
    t.init(1); // every key in one chain
    put(t, {0x41}, {1});
    put(t, {0x41, 0x00}, {2});
    put(t, {0x41, 0x00, 0x00}, {3});
    put(t, {0x81, 0x40}, {4, 4});
    put(t, {0x41, 0x01}, {5});
    EXPECT_EQ(find(t, {0x41}), std::vector<uint8_t>{1});
    EXPECT_EQ(find(t, {0x41, 0x00}), std::vector<uint8_t>{2});
    EXPECT_EQ(find(t, {0x41, 0x00, 0x00}), std::vector<uint8_t>{3});
    EXPECT_EQ(find(t, {0x81, 0x40}), (std::vector<uint8_t>{4, 4}));
    // Same bytes as a stored key in reverse order, in the same chain, so only an ordered
    // comparison rejects it.
    EXPECT_TRUE(find(t, {0x40, 0x81}).empty());
    // Removing one key keeps the others in order.
    t.remove(std::vector<uint8_t>{0x41, 0x00}.data(), 2);
    EXPECT_TRUE(find(t, {0x41, 0x00}).empty());
    EXPECT_EQ(find(t, {0x41, 0x00, 0x00}), std::vector<uint8_t>{3});
    EXPECT_EQ(find(t, {0x41, 0x01}), std::vector<uint8_t>{5});
    // Each entry costs 1 + key + 1 + value bytes: {0x81, 0x40} with its two-byte value takes 1 + 2
    // + 1 + 2 = 6.
    EXPECT_EQ(t.bucketSize(0), 4u + 6u + 6u + 5u + 1u);
    EXPECT_TRUE(t.mayStartLongerKey(0x81));
    EXPECT_FALSE(t.mayStartLongerKey(0x82));
}

TEST(HashConvert, RefusesWhatItCannotStore) {
    HashConvert empty;
    put(empty, {1}, {2}); // no buckets yet
    EXPECT_TRUE(find(empty, {1}).empty());

    HashConvert t;
    t.init(11);
    put(t, {}, {1});
    put(t, {1, 2, 3, 4, 5}, {1});
    // One byte more than the longest accepted value, 255, which is stored below.
    std::vector<uint8_t> big(256, 7);
    put(t, {9}, big);
    for (uint32_t i = 0; i < 11; ++i)
        EXPECT_EQ(t.bucketSize(i), 0u);
    // Index 11 is one past the last bucket and reads as size 0.
    EXPECT_EQ(t.bucketSize(11), 0u);
    put(t, {9}, std::vector<uint8_t>(255, 7));
    EXPECT_EQ(find(t, {9}).size(), 255u);

    // init discards what the table held; clear leaves no buckets.
    t.init(13);
    EXPECT_TRUE(find(t, {9}).empty());
    t.clear();
    EXPECT_EQ(t.bucketCount(), 0u);
}

TEST(HashConvert, InverseSwapsKeysAndValuesAndCarriesTheFlag) {
    HashConvert enc;
    enc.init(269);
    enc.setAsciiCompatible(true);
    put(enc, {0xAC, 0x20}, {0x80});
    put(enc, {0x00, 0x30}, {0x81, 0x40});
    put(enc, {0xA0, 0x00}, {0x20});
    HashConvert dec;
    // The target needs its own buckets before the inverse is added, and its count may differ from
    // the source's.
    dec.init(4919);
    enc.addInverseTo(dec);
    EXPECT_TRUE(dec.isAsciiCompatible());
    EXPECT_EQ(find(dec, {0x80}), (std::vector<uint8_t>{0xAC, 0x20}));
    EXPECT_EQ(find(dec, {0x81, 0x40}), (std::vector<uint8_t>{0x00, 0x30}));
    EXPECT_EQ(find(dec, {0x20}), (std::vector<uint8_t>{0xA0, 0x00}));
}

} // namespace
} // namespace tessaro
