// The chunk ring read as one bit stream: every operation is checked against a
// plain reader over the concatenated chunks.
#include "core/stream/CircBuf.h"

#include <gtest/gtest.h>
#include <vector>

using namespace tessaro;

namespace {

uint32_t refWindow(const std::vector<unsigned char>& all, uint64_t bitPos) {
    uint32_t w = 0;
    for (uint32_t i = 0; i < 32; ++i) {
        uint64_t b = bitPos + i;
        if (b / 8 < all.size() && (all[b / 8] >> (b % 8)) & 1) w |= 1u << i;
    }
    return w;
}

} // namespace

TEST(CircBuf, ReadsChunksAsOneBitStream) {
    uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(seed >> 33);
    };
    for (int round = 0; round < 20; ++round) {
        CircBuf ring;
        std::vector<unsigned char> all;
        uint64_t pos = 0;
        for (int step = 0; step < 300; ++step) {
            if (next() % 3 == 0) {
                // Chunks of 1 to 3 bytes join the slot before them.
                uint32_t n = 1 + next() % (next() % 2 ? 3 : 40);
                std::vector<unsigned char> c(n);
                for (auto& b : c)
                    b = static_cast<unsigned char>(next());
                ASSERT_TRUE(ring.appendChunk(c.data(), n));
                all.insert(all.end(), c.begin(), c.end());
            }
            uint64_t unread = all.size() - pos / 8;
            uint64_t found = 0;
            EXPECT_EQ(ring.hasBytes(static_cast<uint32_t>(unread), found), unread > 0);
            EXPECT_EQ(found, unread);
            EXPECT_FALSE(ring.hasBytes(static_cast<uint32_t>(unread + 1)));
            ASSERT_EQ(ring.window(), refWindow(all, pos)) << round << " " << step;
            uint32_t take = next() % 20;
            bool enough = pos + take <= all.size() * 8;
            if (enough && unread > 0) {
                EXPECT_TRUE(ring.consumeBits(take));
                pos += take;
            }
        }
    }
}

TEST(CircBuf, EmptyFullAndReset) {
    CircBuf ring;
    EXPECT_FALSE(ring.hasBytes(0));
    EXPECT_FALSE(ring.consumeBits(1));
    EXPECT_EQ(ring.window(), 0u);
    EXPECT_TRUE(ring.appendChunk(nullptr, 5));
    EXPECT_FALSE(ring.hasBytes(0));

    // 399 unread chunks fill the ring; the next is refused, and reading one
    // makes room again.
    unsigned char four[4] = {1, 2, 3, 4};
    for (uint32_t i = 0; i < CircBuf::kSlots - 1; ++i)
        ASSERT_TRUE(ring.appendChunk(four, 4)) << i;
    EXPECT_FALSE(ring.appendChunk(four, 4));
    EXPECT_TRUE(ring.hasBytes(4 * (CircBuf::kSlots - 1)));
    EXPECT_TRUE(ring.consumeBytes(4));
    EXPECT_TRUE(ring.appendChunk(four, 4));
    // Taking more than is held stops at the end and says so.
    EXPECT_FALSE(ring.consumeBits(8 * 4 * CircBuf::kSlots));
    EXPECT_EQ(ring.unreadBytes(), 0u);

    ring.reset();
    EXPECT_FALSE(ring.hasBytes(0));
    unsigned char two[2] = {0xAB, 0xCD};
    ASSERT_TRUE(ring.appendChunk(two, 2));
    EXPECT_EQ(ring.window(), 0xCDABu);
    EXPECT_TRUE(ring.consumeBits(12));
    EXPECT_EQ(ring.window(), 0xCu);
    const unsigned char* p;
    EXPECT_EQ(ring.readable(&p), 0u); // mid-byte: the decoder reads whole bytes only
}
