#include "core/os/TessaroRand.h"
#include "core/text/DataBuffer.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <vector>

using namespace tessaro;

TEST(TessaroRand, BytesAppendExactlyWhatWasAsked) {
    DataBuffer db;
    db.append("keep", 4);
    for (int32_t n : {0, -5, 1, 5, 16, 1000, 70000}) {
        uint32_t before = db.getSize();
        ASSERT_TRUE(TessaroRand::randomBytes(n, db)) << n;
        EXPECT_EQ(db.getSize(), before + static_cast<uint32_t>(n > 0 ? n : 0)) << n;
    }
    EXPECT_EQ(std::memcmp(db.getData(), "keep", 4), 0);

    // Two draws of 32 bytes never agree.
    DataBuffer a, b;
    ASSERT_TRUE(TessaroRand::randomBytes(32, a));
    ASSERT_TRUE(TessaroRand::randomBytes(32, b));
    EXPECT_FALSE(a.equals(b));

    unsigned char buf[8] = {};
    EXPECT_TRUE(TessaroRand::osRandomBytes(buf, 8));
    EXPECT_TRUE(TessaroRand::osRandomBytes(nullptr, 0));
    EXPECT_FALSE(TessaroRand::osRandomBytes(nullptr, 8));
    EXPECT_FALSE(TessaroRand::osRandomBytes(buf, -1));
    EXPECT_TRUE(TessaroRand::initR250Pool());
}

TEST(TessaroRand, NonZeroBytesCoverOneTo255) {
    DataBuffer db;
    ASSERT_TRUE(TessaroRand::randomNonZeroBytes(16, db));
    EXPECT_EQ(db.getSize(), 16u);
    db.clear();
    ASSERT_TRUE(TessaroRand::randomNonZeroBytes(100000, db));
    ASSERT_EQ(db.getSize(), 100000u);
    int counts[256] = {};
    for (uint32_t i = 0; i < db.getSize(); ++i)
        ++counts[db.getData()[i]];
    EXPECT_EQ(counts[0], 0);
    // Uniform over 255 values: chi-square with 254 degrees of freedom stays
    // far below 400 (p < 1e-7) unless the replacement skews the bytes.
    double expected = 100000.0 / 255.0, chi = 0;
    for (int v = 1; v < 256; ++v) {
        EXPECT_GT(counts[v], 0) << v;
        chi += (counts[v] - expected) * (counts[v] - expected) / expected;
    }
    EXPECT_LT(chi, 400.0);
    EXPECT_TRUE(TessaroRand::randomNonZeroBytes(-3, db));
}

TEST(TessaroRand, RangesAreHalfOpenAndUnbiased) {
    EXPECT_EQ(TessaroRand::randomInt(7, 7), 7);
    std::set<int32_t> seen;
    for (int i = 0; i < 5000; ++i) {
        int32_t v = TessaroRand::randomInt(0, 35);
        ASSERT_GE(v, 0);
        ASSERT_LT(v, 35);
        seen.insert(v);
        int32_t w = TessaroRand::randomInt(-3, -1);
        ASSERT_TRUE(w == -3 || w == -2) << w;
        int32_t s = TessaroRand::randomInt(10, 5); // swapped bounds
        ASSERT_GE(s, 5);
        ASSERT_LT(s, 10);
        int32_t full = TessaroRand::randomInt(INT32_MIN, INT32_MAX);
        ASSERT_LT(full, INT32_MAX);
    }
    EXPECT_EQ(seen.size(), 35u);

    // A span of 3 * 2^30: reducing a 32-bit draw by modulo would give the
    // lowest 2^30 values half of all results instead of a third.
    const int32_t low = INT32_MIN;
    const int32_t high = static_cast<int32_t>(static_cast<int64_t>(INT32_MIN) + 3 * (1LL << 30));
    int lowest = 0;
    const int n = 30000;
    for (int i = 0; i < n; ++i)
        if (static_cast<int64_t>(TessaroRand::randomInt(low, high)) - low < (1LL << 30)) ++lowest;
    // A third is 10000 with a standard deviation of about 82.
    EXPECT_NEAR(lowest, n / 3, 800);

    uint32_t u = 0;
    EXPECT_TRUE(TessaroRand::tryRandomUInt32(u));
    int32_t r = 0;
    EXPECT_TRUE(TessaroRand::tryRandomInt(1, 2, r));
    EXPECT_EQ(r, 1);
}

TEST(TessaroRand, SeedingChangesNothingPredictable) {
    TessaroRand::seedRandom(42);
    uint32_t a = TessaroRand::randomUInt32();
    TessaroRand::seedRandom(42);
    uint32_t b = TessaroRand::randomUInt32();
    uint32_t c = TessaroRand::randomUInt32();
    // Three equal draws in a row have a chance of 2^-64.
    EXPECT_FALSE(a == b && b == c);
}

TEST(TessaroRand, ThreadsDrawIndependently) {
    std::vector<std::thread> threads;
    std::vector<std::vector<uint32_t>> results(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 2000; ++i)
                results[t].push_back(TessaroRand::randomUInt32());
        });
    for (auto& th : threads)
        th.join();
    std::set<uint32_t> all;
    for (const auto& r : results)
        all.insert(r.begin(), r.end());
    // 16000 draws of 32 bits: a repeat has a probability of about 3%;
    // several would mean threads shared state.
    EXPECT_GE(all.size(), 15997u);
}
