#include "crypto/modes/TessaroArc4.h"
#include "tests/crypto/CipherTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace cipher_test;

namespace {

Bytes stream(TessaroArc4& a, const Bytes& data) {
    DataBuffer in;
    fill(in, data);
    RecordingLog log;
    auto out = a.encryptBuffer(in, log);
    EXPECT_TRUE(out);
    return toBytes(out.get());
}

std::unique_ptr<TessaroArc4> makeArc4(const Bytes& key, int n) {
    auto a = std::make_unique<TessaroArc4>();
    DataBuffer k;
    fill(k, key);
    a->setKey(k, n);
    return a;
}

} // namespace

// The classic published RC4 vectors.
TEST(TessaroArc4, KnownAnswers) {
    struct Case {
        const char* key;
        const char* pt;
        const char* ct;
    } cases[] = {
        {"0123456789abcdef", "0123456789abcdef", "75b7878099e0c596"},
        {"0123456789abcdef", "0000000000000000", "7494c2e7104b0879"},
        {"0000000000000000", "0000000000000000", "de188941a3375d3a"},
        {"4b6579", "506c61696e74657874", "bbf316e8d940af0ad3"}, // "Key", "Plaintext"
    };
    for (const auto& c : cases) {
        Bytes key = unhex(c.key);
        auto a = makeArc4(key, int(key.size()));
        EXPECT_EQ(hex(stream(*a, unhex(c.pt))), c.ct);
    }
}

// Against openssl rc4 (16-byte keys) on many lengths; pieces of any size
// continue the stream.
TEST(TessaroArc4, MatchesOpensslAndStreamsInPieces) {
    uint32_t seed = 3;
    for (size_t n : {1, 10, 255, 256, 1000, 5000}) {
        const Bytes key = randomBytes(16, seed++), pt = randomBytes(n, seed++);
        const Bytes expect = openssl("rc4", key, {}, pt, false, true);
        EXPECT_EQ(hex(stream(*makeArc4(key, 16), pt)), hex(expect)) << n;
        auto a = makeArc4(key, 16);
        Bytes joined;
        for (size_t off = 0; off < n; off += 7) {
            Bytes piece(pt.begin() + long(off), pt.begin() + long(std::min(n, off + 7)));
            joined = concat(joined, stream(*a, piece));
        }
        EXPECT_EQ(hex(joined), hex(expect)) << n;
    }
    // 10 bytes then 20 bytes equal one run of 30; an empty piece changes
    // nothing.
    const Bytes key = randomBytes(16, 90), pt = randomBytes(30, 91);
    auto a = makeArc4(key, 16);
    Bytes first = stream(*a, Bytes(pt.begin(), pt.begin() + 10));
    EXPECT_TRUE(stream(*a, {}).empty());
    Bytes rest = stream(*a, Bytes(pt.begin() + 10, pt.end()));
    EXPECT_EQ(hex(concat(first, rest)), hex(stream(*makeArc4(key, 16), pt)));
}

TEST(TessaroArc4, DropAndKeyLimits) {
    // After the drop, the first output byte is key-stream byte 1537.
    const Bytes key = randomBytes(16, 1);
    Bytes ks = stream(*makeArc4(key, 16), Bytes(1600, 0));
    auto a = makeArc4(key, 16);
    a->dropInitialKeystream();
    EXPECT_EQ(hex(stream(*a, Bytes(64, 0))), hex(Bytes(ks.begin() + 1536, ks.end())));

    // Without a key the input would pass through unchanged: refused.
    TessaroArc4 unkeyed;
    DataBuffer data;
    fill(data, Bytes(8, 0x41));
    RecordingLog log;
    EXPECT_EQ(unkeyed.encryptBuffer(data, log), nullptr);
    EXPECT_EQ(log.errors.size(), 1u);

    // 0 key bytes uses one; more than 256 uses 256; missing bytes are zero.
    const Bytes big = randomBytes(300, 2);
    EXPECT_EQ(makeArc4(big, 0)->getKeyBytes(), 1);
    EXPECT_EQ(makeArc4(big, 999)->getKeyBytes(), 256);
    EXPECT_EQ(hex(stream(*makeArc4(big, 0), Bytes(8, 0))),
              hex(stream(*makeArc4(Bytes(big.begin(), big.begin() + 1), 1), Bytes(8, 0))));
    Bytes k4 = randomBytes(4, 3), k8 = k4;
    k8.resize(8, 0);
    EXPECT_EQ(hex(stream(*makeArc4(k4, 8), Bytes(8, 0))),
              hex(stream(*makeArc4(k8, 8), Bytes(8, 0))));
}
