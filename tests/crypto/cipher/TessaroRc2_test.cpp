/*
 * Checks the RC2 cipher against fixed vectors, against openssl and at the limits of its key
 * settings. One helper builds a keyed cipher object, and another sends bytes through it in either
 * direction and returns the result as bytes. CBC encryption moves the IV held in the object, so a
 * comparison that must start from the original IV needs a newly built object. Random keys and
 * texts come from fixed seeds, so expected values are computed at run time from the same inputs.
 */
#include "crypto/cipher/TessaroRc2.h"
#include "tests/crypto/CipherTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace cipher_test;

namespace {

// The key size is given in bytes but the effective size in bits, and the two are independent.
// keyBytes may also differ from key.size(), which the limit tests use to ask for more or fewer
// bytes than the buffer holds.
std::unique_ptr<TessaroRc2> makeRc2(const Bytes& key, int keyBytes, int effBits, bool ecb,
                                    const Bytes& iv, int scheme) {
    auto r = std::make_unique<TessaroRc2>();
    DataBuffer k, v;
    fill(k, key);
    fill(v, iv);
    r->setKey(k, keyBytes, effBits);
    if (ecb)
        r->setEcbMode();
    else
        r->setCbcMode();
    r->setIv(v);
    r->setPaddingScheme(scheme);
    return r;
}

Bytes run(TessaroRc2& r, const Bytes& data, bool encrypt) {
    DataBuffer in;
    fill(in, data);
    RecordingLog log;
    auto out = encrypt ? r.encryptBuffer(in, log) : r.decryptBuffer(in, log);
    return toBytes(out.get());
}

} // namespace

// RFC 2268 section 5 test vectors.
TEST(TessaroRc2, Rfc2268Vectors) {
    struct Case {
        const char* key;
        // Effective key bits, set apart from the key's length: the one-byte key 88 runs with 64,
        // and the 33-byte key with 129, which is not a whole number of bytes.
        int eff;
        const char* pt;
        const char* ct;
    } cases[] = {
        {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
        {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
        {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
        {"88", 64, "0000000000000000", "61a8a244adacccf0"},
        {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
        {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
        {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
        {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
         "0000000000000000", "5b78d3a43dfff1f1"},
    };
    for (const auto& c : cases) {
        Bytes key = unhex(c.key);
        // ECB blocks do not depend on earlier ones, so one object can serve both directions. Each
        // text is exactly one block, to which scheme 3 adds nothing.
        auto r = makeRc2(key, int(key.size()), c.eff, true, {}, 3);
        EXPECT_EQ(hex(run(*r, unhex(c.pt), true)), c.ct) << c.key;
        EXPECT_EQ(hex(run(*r, unhex(c.ct), false)), c.pt) << c.key;
    }
}

// openssl's rc2-cbc (16 bytes, 128 effective bits), rc2-40-cbc and
// rc2-64-cbc (effective bits equal to the key bits) and rc2-ecb.
TEST(TessaroRc2, MatchesOpenssl) {
    struct Variant {
        int keyBytes;
        bool ecb;
        const char* name;
    } variants[] = {{16, false, "rc2-cbc"},
                    {5, false, "rc2-40-cbc"},
                    {8, false, "rc2-64-cbc"},
                    {16, true, "rc2-ecb"}};
    uint32_t seed = 50;
    for (const auto& v : variants)
        for (size_t n : {1, 8, 13, 64, 201}) {
            SCOPED_TRACE(std::string(v.name) + " length " + std::to_string(n));
            const Bytes key = randomBytes(size_t(v.keyBytes), seed++), iv = randomBytes(8, seed++);
            const Bytes pt = randomBytes(n, seed++);
            // The cipher object still receives the real IV in ECB mode, so a match also shows that
            // the IV has no effect there.
            const Bytes useIv = v.ecb ? Bytes{} : iv;
            // Builds a new object for each run, so that every CBC run starts from iv and not from
            // where the previous one ended.
            auto make = [&](int scheme) {
                return makeRc2(key, v.keyBytes, v.keyBytes * 8, v.ecb, iv, scheme);
            };
            Bytes ct = run(*make(0), pt, true);
            EXPECT_EQ(hex(ct), hex(openssl(v.name, key, useIv, pt, false, false)));
            EXPECT_EQ(hex(run(*make(0), ct, false)), hex(pt));
            Bytes padded = pt;
            // Scheme 4 fills with spaces only up to the next multiple of 8: 13 bytes gain three,
            // while 8 and 64 gain none.
            while (padded.size() % 8)
                padded.push_back(' ');
            EXPECT_EQ(hex(run(*make(4), pt, true)),
                      hex(openssl(v.name, key, useIv, padded, false, true)));
            // Chunked: two whole-block pieces and the rest.
            size_t a = (n / 3) & ~size_t(7);
            auto mk = [&] { return make(0); };
            // With n = 201, 67 rounds down to 64 and the pieces are 64, 64 and 73. For n below 24
            // the first two pieces are empty, which covers zero-length chunks.
            EXPECT_EQ(hex(encryptInChunks(mk, pt, {a, a, n - 2 * a})), hex(ct));
            EXPECT_EQ(hex(decryptInChunks(mk, ct, 16, 8)), hex(pt));
        }
}

TEST(TessaroRc2, KeyCountAndEffectiveBitLimits) {
    // 200 bytes exceed the 128-byte limit, so the request for 300 is cut by the limit and not by a
    // short buffer.
    const Bytes key = randomBytes(200, 1), pt = randomBytes(16, 2);
    // A key byte count of 0 uses one byte; effective bits 0 mean 1024.
    auto zero = makeRc2(key, 0, 0, true, {}, 3);
    EXPECT_EQ(zero->getKeyBytes(), 1);
    EXPECT_EQ(zero->getEffectiveBits(), 1024);
    EXPECT_EQ(
        hex(run(*zero, pt, true)),
        hex(run(*makeRc2(Bytes(key.begin(), key.begin() + 1), 1, 1024, true, {}, 3), pt, true)));
    // More than 128 key bytes use 128; effective bits above 1024 give 1024.
    auto big = makeRc2(key, 300, 5000, true, {}, 3);
    EXPECT_EQ(big->getKeyBytes(), 128);
    EXPECT_EQ(big->getEffectiveBits(), 1024);
    // Key bytes missing from a short buffer count as zero.
    Bytes k5 = randomBytes(5, 3), k16 = k5;
    k16.resize(16, 0);
    EXPECT_EQ(hex(run(*makeRc2(k5, 16, 128, true, {}, 3), pt, true)),
              hex(run(*makeRc2(k16, 16, 128, true, {}, 3), pt, true)));
    // Whole-buffer CBC advances the IV held in the object.
    const Bytes iv = randomBytes(8, 4), k = randomBytes(16, 5);
    auto r = makeRc2(k, 16, 128, false, iv, 3);
    // The 16-byte text gives two ciphertext blocks, and the second must become the stored IV.
    Bytes c1 = run(*r, pt, true);
    EXPECT_EQ(hex(Bytes(r->getIv(), r->getIv() + 8)), hex(Bytes(c1.end() - 8, c1.end())));
    // Without a key nothing is encrypted.
    TessaroRc2 unkeyed;
    DataBuffer data;
    fill(data, pt);
    RecordingLog log;
    // Called directly, not through run, because both the null result and the log entry are
    // checked.
    EXPECT_EQ(unkeyed.encryptBuffer(data, log), nullptr);
    EXPECT_EQ(log.errors.size(), 1u);
    // Decryption of fewer than 8 bytes gives an empty result.
    EXPECT_TRUE(run(*r, randomBytes(7, 6), false).empty());
}
