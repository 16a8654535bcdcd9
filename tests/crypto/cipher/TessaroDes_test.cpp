#include "crypto/cipher/TessaroDes.h"
#include "tests/crypto/CipherTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace cipher_test;

namespace {

std::unique_ptr<TessaroDes> makeDes(const Bytes& key, int keyBits, int mode, const Bytes& iv,
                                    int scheme) {
    auto d = std::make_unique<TessaroDes>();
    DataBuffer k, v;
    fill(k, key);
    fill(v, iv);
    RecordingLog log;
    d->setKey(k, keyBits, log);
    d->setMode(mode);
    d->setIv(v);
    d->setPaddingScheme(scheme);
    return d;
}

Bytes run(TessaroDes& d, const Bytes& data, bool encrypt) {
    DataBuffer in;
    fill(in, data);
    RecordingLog log;
    auto out = encrypt ? d.encryptBuffer(in, log) : d.decryptBuffer(in, log);
    EXPECT_TRUE(in.equalsBytes(data.data(), uint32_t(data.size()))) << "input changed";
    return toBytes(out.get());
}

struct Variant {
    int keyBits;
    int mode;
    const char* openssl;
};

// Every key variant in every mode, named as openssl names them.
const Variant kVariants[] = {
    {56, TessaroDes::kModeEcb, "des-ecb"},       {56, TessaroDes::kModeCbc, "des-cbc"},
    {56, TessaroDes::kModeCfb, "des-cfb"},       {112, TessaroDes::kModeEcb, "des-ede-ecb"},
    {112, TessaroDes::kModeCbc, "des-ede-cbc"},  {112, TessaroDes::kModeCfb, "des-ede-cfb"},
    {168, TessaroDes::kModeEcb, "des-ede3-ecb"}, {168, TessaroDes::kModeCbc, "des-ede3-cbc"},
    {168, TessaroDes::kModeCfb, "des-ede3-cfb"},
};

} // namespace

TEST(TessaroDes, PublishedKnownAnswers) {
    struct Case {
        const char* key;
        int bits;
        const char* pt;
        const char* ct;
    } cases[] = {
        // FIPS 46 worked example and the classic "Now is t" block.
        {"133457799bbcdff1", 56, "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", 56, "4e6f772069732074", "3fa40e8a984d4815"},
        // SP 800-67 triple DES example ("The quick brown fox jump").
        {"0123456789abcdef23456789abcdef01456789abcdef0123", 168,
         "54686520717566636b2062726f776e20666f78206a756d70",
         "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900"},
    };
    for (const auto& c : cases) {
        auto d = makeDes(unhex(c.key), c.bits, TessaroDes::kModeEcb, {}, 3);
        EXPECT_EQ(hex(run(*d, unhex(c.pt), true)), c.ct);
        EXPECT_EQ(hex(run(*d, unhex(c.ct), false)), c.pt);
    }
}

// Whole-buffer encryption against openssl for every variant and mode, with
// scheme 0 (openssl's padding), schemes 3/4 (compared raw on the padded
// text) and, in CFB, no padding at all (scheme 9) on lengths that are not
// whole blocks.
TEST(TessaroDes, MatchesOpenssl) {
    const size_t lengths[] = {1, 7, 8, 9, 23, 64, 333};
    uint32_t seed = 10;
    for (const auto& v : kVariants) {
        const Bytes key = randomBytes(24, seed++), iv = randomBytes(8, seed++);
        const Bytes useIv = v.mode == TessaroDes::kModeEcb ? Bytes{} : iv;
        const Bytes osKey(key.begin(), key.begin() + v.keyBits / 7);
        for (size_t n : lengths) {
            SCOPED_TRACE(std::string(v.openssl) + " length " + std::to_string(n));
            const Bytes pt = randomBytes(n, seed++);
            auto d = makeDes(key, v.keyBits, v.mode, iv, 0);
            Bytes ct = run(*d, pt, true);
            // openssl never pads a CFB stream: give it the padded text raw.
            if (v.mode == TessaroDes::kModeCfb)
                EXPECT_EQ(hex(ct),
                          hex(openssl(v.openssl, osKey, useIv, pkcs7(pt, 8), false, true)));
            else
                EXPECT_EQ(hex(ct), hex(openssl(v.openssl, osKey, useIv, pt, false, false)));
            EXPECT_EQ(hex(run(*makeDes(key, v.keyBits, v.mode, iv, 0), ct, false)), hex(pt));

            int scheme = 3 + int(n % 2);
            Bytes padded = pt;
            while (padded.size() % 8)
                padded.push_back(scheme == 3 ? 0 : ' ');
            ct = run(*makeDes(key, v.keyBits, v.mode, iv, scheme), pt, true);
            EXPECT_EQ(hex(ct), hex(openssl(v.openssl, osKey, useIv, padded, false, true)));

            if (v.mode == TessaroDes::kModeCfb) {
                ct = run(*makeDes(key, v.keyBits, v.mode, iv, 9), pt, true);
                EXPECT_EQ(hex(ct), hex(openssl(v.openssl, osKey, useIv, pt, false, true)));
                EXPECT_EQ(hex(run(*makeDes(key, v.keyBits, v.mode, iv, 9), ct, false)), hex(pt));
            }
        }
    }
}

// Schemes 1 and 2 pad with random bytes: openssl decrypts our output raw to
// the input followed by the padding (a count byte last for scheme 1), and
// scheme 1 decrypts back exactly.
TEST(TessaroDes, RandomPaddingSchemes) {
    const Bytes key = randomBytes(24, 40), iv = randomBytes(8, 41);
    for (int scheme : {1, 2})
        for (size_t n : {3, 8, 21}) {
            const Bytes pt = randomBytes(n, uint32_t(n) + 42);
            Bytes ct = run(*makeDes(key, 168, TessaroDes::kModeCbc, iv, scheme), pt, true);
            const size_t expect = scheme == 1 ? n + 8 - n % 8 : (n + 7) / 8 * 8;
            ASSERT_EQ(ct.size(), expect) << scheme << " " << n;
            Bytes raw = openssl("des-ede3-cbc", key, iv, ct, true, true);
            ASSERT_EQ(raw.size(), expect);
            EXPECT_EQ(hex(Bytes(raw.begin(), raw.begin() + long(n))), hex(pt));
            if (scheme == 1) {
                EXPECT_EQ(raw.back(), uint8_t(expect - n));
                EXPECT_EQ(hex(run(*makeDes(key, 168, TessaroDes::kModeCbc, iv, 1), ct, false)),
                          hex(pt));
            }
        }
}

// Consecutive whole-buffer calls on one object continue one chain in CBC
// and CFB: the second call equals openssl started from the first call's last
// ciphertext block. ECB leaves the IV alone.
TEST(TessaroDes, WholeBufferCallsAdvanceTheIv) {
    const Bytes key = randomBytes(24, 1), iv = randomBytes(8, 2);
    const Bytes a = randomBytes(16, 3), b = randomBytes(16, 4);
    for (const auto& v : kVariants) {
        if (v.keyBits != 168) continue;
        auto d = makeDes(key, 168, v.mode, iv, 3);
        Bytes ca = run(*d, a, true);
        Bytes cb = run(*d, b, true);
        Bytes nextIv = v.mode == TessaroDes::kModeEcb ? Bytes{} : Bytes(ca.end() - 8, ca.end());
        EXPECT_EQ(hex(cb), hex(openssl(v.openssl, key, nextIv, b, false, true))) << v.openssl;
        EXPECT_EQ(hex(Bytes(d->getIv(), d->getIv() + 8)),
                  v.mode == TessaroDes::kModeEcb ? hex(iv) : hex(Bytes(cb.end() - 8, cb.end())));
    }
}

TEST(TessaroDes, KeyLengthRules) {
    EXPECT_EQ(TessaroDes::keyLengthFor(40), 56);
    EXPECT_EQ(TessaroDes::keyLengthFor(111), 56);
    EXPECT_EQ(TessaroDes::keyLengthFor(112), 112);
    EXPECT_EQ(TessaroDes::keyLengthFor(128), 112);
    EXPECT_EQ(TessaroDes::keyLengthFor(167), 112);
    EXPECT_EQ(TessaroDes::keyLengthFor(168), 168);
    EXPECT_EQ(TessaroDes::keyLengthFor(192), 168);

    const Bytes k16 = randomBytes(16, 5), pt = randomBytes(24, 6);
    // 16 bytes with 128 bits: two-key triple DES.
    auto two = makeDes(k16, 128, TessaroDes::kModeEcb, {}, 3);
    EXPECT_EQ(two->getKeyLength(), 112);
    EXPECT_EQ(hex(run(*two, pt, true)), hex(openssl("des-ede-ecb", k16, {}, pt, false, true)));
    // The same 16 bytes with 192 bits: three-key with a zero third key; the
    // caller's key buffer keeps its 16 bytes.
    DataBuffer kb;
    fill(kb, k16);
    TessaroDes three;
    RecordingLog log;
    three.setKey(kb, 192, log);
    three.setPaddingScheme(3);
    EXPECT_EQ(kb.getSize(), 16u);
    EXPECT_EQ(three.getKeyLength(), 168);
    Bytes k24 = k16;
    k24.resize(24, 0);
    EXPECT_EQ(hex(run(three, pt, true)), hex(openssl("des-ede3-ecb", k24, {}, pt, false, true)));
    // K1 = K2 = K3 is single DES.
    const Bytes k8 = randomBytes(8, 7);
    Bytes same = concat(concat(k8, k8), k8);
    EXPECT_EQ(hex(run(*makeDes(same, 168, TessaroDes::kModeCbc, {}, 3), pt, true)),
              hex(run(*makeDes(k8, 56, TessaroDes::kModeCbc, {}, 3), pt, true)));
}

TEST(TessaroDes, ShortInputsAndIvRules) {
    const Bytes key = randomBytes(8, 1), iv = randomBytes(8, 2);
    // CBC decryption of 20 bytes uses the first 16.
    const Bytes pt = randomBytes(16, 3);
    Bytes ct = run(*makeDes(key, 56, TessaroDes::kModeCbc, iv, 3), pt, true);
    Bytes ct20 = concat(ct, randomBytes(4, 4));
    EXPECT_EQ(hex(run(*makeDes(key, 56, TessaroDes::kModeCbc, iv, 3), ct20, false)), hex(pt));
    // CFB of 5 bytes with scheme 0 gives 8 bytes and comes back.
    const Bytes five = randomBytes(5, 5);
    ct = run(*makeDes(key, 56, TessaroDes::kModeCfb, iv, 0), five, true);
    EXPECT_EQ(ct.size(), 8u);
    EXPECT_EQ(hex(run(*makeDes(key, 56, TessaroDes::kModeCfb, iv, 0), ct, false)), hex(five));
    // An IV shorter than 8 bytes is ignored; clearIv gives zeros.
    auto d = makeDes(key, 56, TessaroDes::kModeCbc, iv, 3);
    DataBuffer shortIv;
    fill(shortIv, randomBytes(7, 6));
    d->setIv(shortIv);
    EXPECT_EQ(hex(Bytes(d->getIv(), d->getIv() + 8)), hex(iv));
    d->clearIv();
    EXPECT_EQ(hex(Bytes(d->getIv(), d->getIv() + 8)), "0000000000000000");
    // Mode numbers other than 1 and 2 select CBC; empty input gives empty.
    d->setMode(7);
    EXPECT_EQ(d->getMode(), TessaroDes::kModeCbc);
    EXPECT_TRUE(run(*d, {}, true).empty());
    EXPECT_TRUE(run(*d, {}, false).empty());
}

// Chunked encryption equals whole-buffer encryption and chunked decryption
// gives the input back, in every mode.
TEST(TessaroDes, ChunksEqualWholeBuffer) {
    const Bytes key = randomBytes(24, 8), iv = randomBytes(8, 9);
    const std::vector<std::vector<size_t>> splits = {
        {8, 8, 3}, {64, 0}, {0, 24, 8}, {800, 808, 17}, {16, 16, 16, 16}};
    for (const auto& v : kVariants)
        for (int scheme : {0, 3})
            for (const auto& s : splits) {
                size_t total = 0;
                for (size_t c : s)
                    total += c;
                const Bytes pt = randomBytes(total, uint32_t(total) + uint32_t(scheme));
                auto make = [&] { return makeDes(key, v.keyBits, v.mode, iv, scheme); };
                Bytes whole = run(*make(), pt, true);
                EXPECT_EQ(hex(encryptInChunks(make, pt, s)), hex(whole))
                    << v.openssl << " scheme " << scheme;
                Bytes expect = pt;
                if (scheme == 3)
                    while (expect.size() % 8)
                        expect.push_back(0);
                EXPECT_EQ(hex(decryptInChunks(make, whole, 24, 8)), hex(expect))
                    << v.openssl << " scheme " << scheme;
            }
}

TEST(TessaroDes, RefusesWithoutKeyOrChainRecord) {
    TessaroDes unkeyed;
    DataBuffer data;
    fill(data, randomBytes(16, 3));
    RecordingLog keyLog;
    EXPECT_EQ(unkeyed.encryptBuffer(data, keyLog), nullptr);
    EXPECT_EQ(unkeyed.decryptBuffer(data, keyLog), nullptr);
    EXPECT_EQ(keyLog.errors.size(), 2u);

    auto d = makeDes(randomBytes(8, 1), 56, TessaroDes::kModeCbc, {}, 0);
    DataBuffer in;
    fill(in, randomBytes(16, 2));
    RecordingLog log;
    auto out = d->decryptNextChunk(in, nullptr, log);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->getSize(), 0u);
}
