// The shared byte-order helpers. The expected numbers are what Python's struct
// module reads from the same bytes ("<H", ">H", "<I", ">I", "<Q", ">Q").
#include "crypto/ByteOrder.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace tessaro;

TEST(ByteOrder, LoadsAndStoresEveryWidthBothWays) {
    // Distinct bytes with the top bit set, so that a swapped or sign-extended
    // byte shows.
    const uint8_t in[8] = {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8};
    EXPECT_EQ(bytes::load16le(in), 0x9281u);
    EXPECT_EQ(bytes::load16be(in), 0x8192u);
    EXPECT_EQ(bytes::load24be(in), 0x8192A3u);
    EXPECT_EQ(bytes::load32le(in), 0xB4A39281u);
    EXPECT_EQ(bytes::load32be(in), 0x8192A3B4u);
    EXPECT_EQ(bytes::load64le(in), 0xF8E7D6C5B4A39281ull);
    EXPECT_EQ(bytes::load64be(in), 0x8192A3B4C5D6E7F8ull);

    uint8_t out[8] = {};
    bytes::store16le(out, 0x9281);
    EXPECT_EQ(std::memcmp(out, in, 2), 0);
    bytes::store32le(out, 0xB4A39281u);
    EXPECT_EQ(std::memcmp(out, in, 4), 0);
    bytes::store32be(out, 0x8192A3B4u);
    EXPECT_EQ(std::memcmp(out, in, 4), 0);
    bytes::store64le(out, 0xF8E7D6C5B4A39281ull);
    EXPECT_EQ(std::memcmp(out, in, 8), 0);
    bytes::store64be(out, 0x8192A3B4C5D6E7F8ull);
    EXPECT_EQ(std::memcmp(out, in, 8), 0);
}
