/*
 * Checks the Twofish cipher class against published answers, against libgcrypt run through a
 * python3 script, and against its own chunked forms. The tests build configured objects with
 * makeTf, push bytes through run, and compare results as hex so that a mismatch can be read. Known
 * answers use padding scheme 3, which leaves a whole block unpadded; the libgcrypt comparisons use
 * scheme 0 and pad the script's input with pkcs7 to match. Texts, keys and IVs come from numbered
 * seeds, so each case can be told apart and repeated.
 */
#include "crypto/cipher/TwoFish.h"
#include "tests/crypto/CipherTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace cipher_test;

namespace {

// The script does no padding for the caller: `in` must already be whole blocks. An empty IV drops
// the last argument, which is how ECB is called.
Bytes gcrypt(const std::string& mode, const Bytes& key, const Bytes& iv, const Bytes& in) {
    std::string cmd = std::string("python3 '") + TS_SOURCE_DIR +
                      "/tests/crypto/gcrypt_oracle.py' twofish " + mode + " enc " + hex(key) +
                      (iv.empty() ? "" : " " + hex(iv));
    bool ok = false;
    Bytes out = runTool(cmd, in, &ok);
    EXPECT_TRUE(ok) << cmd;
    return out;
}

// A null `iv` leaves the object's built-in IV in place, and a mode other than kModeEcb means CBC.
// The key length follows the bytes given: 24 bytes set 192 bits.
std::unique_ptr<TwoFish> makeTf(const Bytes& key, int mode, const Bytes* iv, int scheme) {
    auto t = std::make_unique<TwoFish>();
    DataBuffer k;
    fill(k, key);
    t->setKeyLength(int(key.size() * 8));
    t->setKey(k);
    if (mode == TwoFish::kModeEcb)
        t->setEcbMode();
    else
        t->setCbcMode();
    if (iv) t->setIv(iv->data(), uint32_t(iv->size()));
    t->setPaddingScheme(scheme);
    return t;
}

// Besides converting buffers, this checks on every call that the cipher left its input buffer as
// it was.
Bytes run(TwoFish& t, const Bytes& data, bool encrypt) {
    DataBuffer in;
    fill(in, data);
    RecordingLog log;
    auto out = encrypt ? t.encryptBuffer(in, log) : t.decryptBuffer(in, log);
    EXPECT_TRUE(in.equalsBytes(data.data(), uint32_t(data.size()))) << "input changed";
    return toBytes(out.get());
}

// Each word is laid out low byte first, so 0x04030201 would become 01 02 03 04.
Bytes defaultIv() {
    Bytes iv;
    for (uint32_t w : TwoFish::kDefaultIvWords)
        for (int i = 0; i < 4; ++i)
            iv.push_back(uint8_t(w >> (8 * i)));
    return iv;
}

} // namespace

// The known answers of the Twofish paper, one per key size, and the
// 49-step chained test for 128-bit keys (key and plaintext of each step are
// the previous plaintext and ciphertext).
TEST(TwoFish, PublishedKnownAnswers) {
    struct Case {
        const char* key;
        const char* ct;
    } cases[] = {
        {"00000000000000000000000000000000", "9f589f5cf6122c32b6bfec2f2ae8c35a"},
        {"0123456789abcdeffedcba98765432100011223344556677", "cfd1d2e5a9be9cdf501f13b892bd2248"},
        {"0123456789abcdeffedcba987654321000112233445566778899aabbccddeeff",
         "37527be0052334b89f0cfccae87cfa20"},
    };
    const Bytes zero(16, 0);
    for (const auto& c : cases) {
        auto t = makeTf(unhex(c.key), TwoFish::kModeEcb, nullptr, 3);
        EXPECT_EQ(hex(run(*t, zero, true)), c.ct);
        // The same object now decrypts, so encrypting must not have disturbed its key.
        EXPECT_EQ(hex(run(*t, unhex(c.ct), false)), hex(zero));
    }
    Bytes key(16, 0), pt(16, 0), ct;
    for (int i = 0; i < 49; ++i) {
        ct = run(*makeTf(key, TwoFish::kModeEcb, nullptr, 3), pt, true);
        // The old plaintext has to move into the key before the ciphertext replaces it.
        key = pt;
        pt = ct;
    }
    EXPECT_EQ(hex(ct), "5d9d4eeffa9151575524f115815a12e0");
}

// ECB and CBC against libgcrypt for 128- and 256-bit keys and many lengths;
// decryption gives the input back.
TEST(TwoFish, MatchesLibgcrypt) {
    uint32_t seed = 30;
    for (int mode : {TwoFish::kModeEcb, TwoFish::kModeCbc})
        for (size_t keyBytes : {16, 32})
            for (size_t n : {1, 16, 31, 200}) {
                SCOPED_TRACE("mode " + std::to_string(mode) + " key " + std::to_string(keyBytes) +
                             " length " + std::to_string(n));
                // The initialisers run left to right, so key, IV and text take three successive
                // seeds.
                const Bytes key = randomBytes(keyBytes, seed++), iv = randomBytes(16, seed++);
                const Bytes pt = randomBytes(n, seed++);
                Bytes ct = run(*makeTf(key, mode, &iv, 0), pt, true);
                // Padding turns 1 byte into 16, 16 into 32, 31 into 32 and 200 into 208.
                EXPECT_EQ(hex(ct),
                          hex(gcrypt(mode == TwoFish::kModeEcb ? "ecb" : "cbc", key,
                                     mode == TwoFish::kModeEcb ? Bytes{} : iv, pkcs7(pt, 16))));
                EXPECT_EQ(hex(run(*makeTf(key, mode, &iv, 0), ct, false)), hex(pt));
            }
}

TEST(TwoFish, DefaultIvEcbAndKeyLengthRule) {
    TwoFish t;
    EXPECT_EQ(t.getKeyLength(), 256);
    EXPECT_EQ(t.getMode(), TwoFish::kModeCbc);
    // Lengths round up to the next of 128, 192 and 256 bits, and the call returns the one chosen.
    EXPECT_EQ(t.setKeyLength(100), 128);
    EXPECT_EQ(t.setKeyLength(129), 192);
    EXPECT_EQ(t.setKeyLength(192), 192);
    EXPECT_EQ(t.setKeyLength(193), 256);

    const Bytes key = randomBytes(32, 1), pt = randomBytes(40, 2);
    // Without setIv, CBC runs from the built-in IV, not from zeros.
    const Bytes zeroIv(16, 0), div = defaultIv();
    Bytes ctDefault = run(*makeTf(key, TwoFish::kModeCbc, nullptr, 0), pt, true);
    EXPECT_EQ(hex(ctDefault), hex(gcrypt("cbc", key, div, pkcs7(pt, 16))));
    EXPECT_NE(hex(ctDefault), hex(run(*makeTf(key, TwoFish::kModeCbc, &zeroIv, 0), pt, true)));
    // ECB ignores whatever IV was set.
    const Bytes iv = randomBytes(16, 3);
    EXPECT_EQ(hex(run(*makeTf(key, TwoFish::kModeEcb, &iv, 0), pt, true)),
              hex(run(*makeTf(key, TwoFish::kModeEcb, nullptr, 0), pt, true)));

    // Raw decryption keeps the padding.
    DataBuffer in, out;
    fill(in, ctDefault);
    ASSERT_TRUE(makeTf(key, TwoFish::kModeCbc, nullptr, 0)->decryptIntoRaw(in, out));
    // The 40-byte text comes back as 48 bytes, the last eight being the padding.
    EXPECT_EQ(hex(toBytes(&out)), hex(pkcs7(pt, 16)));
}

// The splits end on a partial block (69 bytes), start with an empty chunk and end on a block
// boundary (32), and use large chunks before a short tail (128,010).
TEST(TwoFish, ChunksEqualWholeBuffer) {
    const Bytes key = randomBytes(24, 4), iv = randomBytes(16, 5);
    for (int mode : {TwoFish::kModeEcb, TwoFish::kModeCbc})
        for (const std::vector<size_t>& s :
             std::vector<std::vector<size_t>>{{32, 32, 5}, {0, 16, 16}, {64000, 64000, 10}}) {
            size_t total = 0;
            for (size_t c : s)
                total += c;
            const Bytes pt = randomBytes(total, uint32_t(total));
            // A factory rather than an object, so the whole run and the chunk helpers start from
            // the same key, IV and mode.
            auto make = [&] { return makeTf(key, mode, &iv, 0); };
            Bytes whole = run(*make(), pt, true);
            EXPECT_EQ(hex(encryptInChunks(make, pt, s)), hex(whole)) << "mode " << mode;
            EXPECT_EQ(hex(decryptInChunks(make, whole, 4096, 16)), hex(pt)) << "mode " << mode;
        }
}
