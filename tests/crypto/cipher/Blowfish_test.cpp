/*
 * Checks two Blowfish classes, which differ in byte order and padding block, against published
 * vectors, openssl and libgcrypt. The helpers build a configured cipher and run whole buffers
 * through it, with makeBf2 and makeBf setting it up and run encrypting or decrypting. Expected
 * results come from padding the text by hand and having the outside tool encrypt it without
 * padding of its own. Blowfish2 is tied to the outside tools first, and Blowfish is then derived
 * from Blowfish2 by reversing bytes. Chunked calls are compared with whole-buffer calls.
 */
#include "crypto/cipher/Blowfish.h"
#include "crypto/cipher/Blowfish2.h"
#include "tests/crypto/CipherTestUtil.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace cipher_test;

namespace {

// Runs the libgcrypt script with in as its input and stores what it prints in *out, even on
// failure. Returns an empty string on success and otherwise a message with the command, so callers
// compare the result with "". The IV argument is left off when iv is empty, as for ECB.
std::string gcrypt(const std::string& mode, bool enc, const Bytes& key, const Bytes& iv,
                   const Bytes& in, Bytes* out) {
    std::string cmd = std::string("python3 '") + TS_SOURCE_DIR +
                      "/tests/crypto/gcrypt_oracle.py' blowfish " + mode +
                      (enc ? " enc " : " dec ") + hex(key) + (iv.empty() ? "" : " " + hex(iv));
    bool ok = false;
    *out = runTool(cmd, in, &ok);
    return ok ? "" : "oracle failed: " + cmd;
}

// Builds a configured Blowfish2. The key length is given in bits, so a 16-byte key sets 128. Some
// callers pass an IV in ECB mode too and compare with a reference that had none, so ECB has to
// ignore it.
std::unique_ptr<Blowfish2> makeBf2(const Bytes& key, int mode, const Bytes& iv, int scheme) {
    auto b = std::make_unique<Blowfish2>();
    DataBuffer k;
    fill(k, key);
    b->setKeyLength(int(key.size() * 8));
    b->setKey(k);
    b->setMode(mode);
    b->setIv(iv.data(), uint32_t(iv.size()));
    b->setPaddingScheme(scheme);
    return b;
}

// Builds the older cipher, which gets a key and a padding scheme here but no mode or IV.
std::unique_ptr<Blowfish> makeBf(const Bytes& key, int scheme) {
    auto b = std::make_unique<Blowfish>();
    DataBuffer k;
    fill(k, key);
    b->setKeyLength(int(key.size() * 8));
    b->setKey(k);
    b->setPaddingScheme(scheme);
    return b;
}

// Passes data through a whole-buffer call of either class and also checks that the input buffer
// was not altered. Without a logOut the messages go to a local log and are dropped.
template <class C>
Bytes run(C& c, const Bytes& data, bool encrypt, RecordingLog* logOut = nullptr) {
    DataBuffer in;
    fill(in, data);
    RecordingLog local;
    RecordingLog& log = logOut ? *logOut : local;
    auto out = encrypt ? c.encryptBuffer(in, log) : c.decryptBuffer(in, log);
    EXPECT_TRUE(in.equalsBytes(data.data(), uint32_t(data.size()))) << "input changed";
    return toBytes(out.get());
}

// Byte-reverses each 4-byte half of every 8-byte block.
Bytes swapHalves(Bytes b) {
    // 01 02 03 04 05 06 07 08 becomes 04 03 02 01 08 07 06 05. Doing it twice restores the input,
    // and fewer than four bytes at the end stay as they are.
    for (size_t i = 0; i + 4 <= b.size(); i += 4)
        std::swap(b[i], b[i + 3]), std::swap(b[i + 1], b[i + 2]);
    return b;
}

} // namespace

// Published Blowfish vectors (big-endian halves, as Blowfish2 reads them).
TEST(Blowfish2, PublishedKnownAnswers) {
    struct Case {
        const char* key;
        const char* pt;
        const char* ct;
    } cases[] = {
        {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
        {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
        {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
        {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
    };
    for (const auto& c : cases) {
        // With scheme 3 a whole 8-byte block gets no padding, so the output is the bare block and
        // compares directly with the published one.
        auto b = makeBf2(unhex(c.key), Blowfish2::kModeEcb, {}, 3);
        EXPECT_EQ(hex(run(*b, unhex(c.pt), true)), c.ct);
        EXPECT_EQ(hex(run(*b, unhex(c.ct), false)), c.pt);
    }
}

// openssl's bf-ecb, bf-cbc and bf-cfb (128-bit keys) and libgcrypt for other
// key lengths, with schemes 0 and 4.
TEST(Blowfish2, MatchesOpensslAndLibgcrypt) {
    // One mode under three names: the constant of Blowfish2, the openssl cipher and the word the
    // libgcrypt script takes.
    struct Variant {
        int mode;
        const char* openssl;
        const char* gcrypt;
    } variants[] = {{Blowfish2::kModeEcb, "bf-ecb", "ecb"},
                    {Blowfish2::kModeCbc, "bf-cbc", "cbc"},
                    {Blowfish2::kModeCfb, "bf-cfb", "cfb"}};
    // Counting the seed up gives each key, IV and text its own bytes while a failing case stays
    // repeatable.
    uint32_t seed = 20;
    for (const auto& v : variants)
        for (size_t n : {1, 8, 15, 64, 333}) {
            SCOPED_TRACE(std::string(v.openssl) + " length " + std::to_string(n));
            const Bytes key = randomBytes(16, seed++), iv = randomBytes(8, seed++);
            const Bytes useIv = v.mode == Blowfish2::kModeEcb ? Bytes{} : iv;
            const Bytes pt = randomBytes(n, seed++);
            Bytes ct = run(*makeBf2(key, v.mode, iv, 0), pt, true);
            // The text is padded to 8 bytes beforehand and the last argument turns openssl's own
            // padding off. CFB output is padded as well, although a stream mode could do without.
            EXPECT_EQ(hex(ct), hex(openssl(v.openssl, key, useIv, pkcs7(pt, 8), false, true)));
            EXPECT_EQ(hex(run(*makeBf2(key, v.mode, iv, 0), ct, false)), hex(pt));
            // Scheme 4 fills with blanks up to a multiple of 8: 15 bytes get one blank, while 8
            // and 64 get none.
            Bytes padded = pt;
            while (padded.size() % 8)
                padded.push_back(' ');
            EXPECT_EQ(hex(run(*makeBf2(key, v.mode, iv, 4), pt, true)),
                      hex(openssl(v.openssl, key, useIv, padded, false, true)));

            // Another key length each time, checked with libgcrypt.
            const Bytes key2 = randomBytes(5 + (n * 7) % 52, seed++);
            Bytes expect;
            ASSERT_EQ(gcrypt(v.gcrypt, true, key2, useIv, pkcs7(pt, 8), &expect), "");
            EXPECT_EQ(hex(run(*makeBf2(key2, v.mode, iv, 0), pt, true)), hex(expect))
                << "key bytes " << key2.size();
        }
}

TEST(Blowfish2, KeyLengthRuleAndInputChecks) {
    Blowfish2 b;
    EXPECT_EQ(b.getKeyLength(), 128);
    // 30 rises to the floor of 32, 500 drops to the ceiling of 448, and 129 goes down to 128, a
    // whole number of bytes.
    EXPECT_EQ(b.setKeyLength(30), 32);
    EXPECT_EQ(b.setKeyLength(500), 448);
    EXPECT_EQ(b.setKeyLength(129), 128);
    EXPECT_EQ(b.getMode(), Blowfish2::kModeEcb);

    // Decryption of a partial block is refused with the reason logged.
    RecordingLog log;
    auto d = makeBf2(randomBytes(16, 1), Blowfish2::kModeCbc, {}, 0);
    DataBuffer twelve;
    fill(twelve, randomBytes(12, 2));
    EXPECT_EQ(d->decryptBuffer(twelve, log), nullptr);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], "Blowfish2 input size not a multiple of 8 (the blowfish block size)");
    EXPECT_EQ(log.data["inputSizeInBytes"], "12");
    uint8_t rec[16];
    EXPECT_EQ(d->decryptFirstChunk(twelve, rec, log), nullptr);

    // Whole-buffer calls leave the object's IV alone: two calls agree.
    const Bytes pt = randomBytes(20, 3);
    EXPECT_EQ(hex(run(*d, pt, true)), hex(run(*d, pt, true)));
}

// Splits a text so that all chunks but the last are whole blocks, and expects the bytes of one
// whole-buffer call. The splits include an empty first chunk and, in {800, 64, 0}, an empty last
// one, where the final call still owes a full block of padding.
TEST(Blowfish2, ChunksEqualWholeBuffer) {
    const Bytes key = randomBytes(16, 4), iv = randomBytes(8, 5);
    for (int mode : {Blowfish2::kModeEcb, Blowfish2::kModeCbc, Blowfish2::kModeCfb})
        for (const std::vector<size_t>& s :
             std::vector<std::vector<size_t>>{{8, 8, 3}, {0, 16, 8}, {800, 64, 0}, {24, 24, 24}}) {
            size_t total = 0;
            for (size_t c : s)
                total += c;
            const Bytes pt = randomBytes(total, uint32_t(total));
            auto make = [&] { return makeBf2(key, mode, iv, 0); };
            Bytes whole = run(*make(), pt, true);
            EXPECT_EQ(hex(encryptInChunks(make, pt, s)), hex(whole)) << "mode " << mode;
            EXPECT_EQ(hex(decryptInChunks(make, whole, 16, 8)), hex(pt)) << "mode " << mode;
        }
}

// The older object reads block halves little-endian: reversing the bytes of
// each half around Blowfish2 gives its result. Its padding block is 16.
TEST(Blowfish, LittleEndianHalvesAndSixteenBytePadding) {
    const Bytes key = randomBytes(16, 6);
    for (size_t n : {1, 8, 16, 17, 100}) {
        const Bytes pt = randomBytes(n, uint32_t(n));
        Bytes ct = run(*makeBf(key, 0), pt, true);
        // The padding block is 16 although the cipher block is 8: 8 bytes grow to 16, 16 to 32 and
        // 100 to 112.
        ASSERT_EQ(ct.size(), n + 16 - n % 16) << n;
        // The text is padded to 16 first, so scheme 9 meets whole blocks and must add nothing, or
        // the lengths would differ from ct.
        Bytes viaStandard = swapHalves(
            run(*makeBf2(key, Blowfish2::kModeEcb, {}, 9), swapHalves(pkcs7(pt, 16)), true));
        EXPECT_EQ(hex(ct), hex(viaStandard)) << n;
        // Leaving out the byte reversal has to give something else; otherwise the match above
        // would not show that the byte order matters.
        EXPECT_NE(hex(ct),
                  hex(run(*makeBf2(key, Blowfish2::kModeEcb, {}, 9), pkcs7(pt, 16), true)));
        EXPECT_EQ(hex(run(*makeBf(key, 0), ct, false)), hex(pt)) << n;
    }
    // Schemes that leave no count byte decrypt to the padded text, not to a
    // text cut by whatever its last byte happens to be.
    const Bytes pt = randomBytes(21, 8);
    // 21 bytes are filled up to 32 with eleven zeros or blanks, and all of these remain after
    // decryption.
    for (int scheme : {3, 4}) {
        Bytes padded = pt;
        while (padded.size() % 16)
            padded.push_back(scheme == 3 ? 0 : ' ');
        Bytes ct = run(*makeBf(key, scheme), pt, true);
        EXPECT_EQ(hex(run(*makeBf(key, scheme), ct, false)), hex(padded));
    }
    // Scheme 1 (random bytes and a count) comes back exactly.
    Bytes ct1 = run(*makeBf(key, 1), pt, true);
    EXPECT_EQ(hex(run(*makeBf(key, 1), ct1, false)), hex(pt));
}

TEST(Blowfish, KeyLengthChunksAndRawDecryption) {
    Blowfish b;
    EXPECT_EQ(b.getKeyLength(), 128);
    // The floor here is 40 bits, where Blowfish2 goes down to 32.
    EXPECT_EQ(b.setKeyLength(30), 40);
    EXPECT_EQ(b.setKeyLength(500), 448);
    EXPECT_EQ(b.setKeyLength(129), 128);

    const Bytes key = randomBytes(20, 9), pt = randomBytes(100, 10);
    auto make = [&] { return makeBf(key, 0); };
    Bytes whole = run(*make(), pt, true);
    EXPECT_EQ(hex(encryptInChunks(make, pt, {32, 48, 20})), hex(whole));
    EXPECT_EQ(hex(decryptInChunks(make, whole, 32, 16)), hex(pt));

    DataBuffer in, out;
    fill(in, whole);
    // Raw decryption leaves the padding in place, so 100 bytes of text come back as 112. The
    // cipher returned by make() lives until this statement ends.
    ASSERT_TRUE(make()->decryptIntoRaw(in, out));
    EXPECT_EQ(hex(toBytes(&out)), hex(pkcs7(pt, 16)));
}
