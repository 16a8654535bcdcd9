/*
 * Checks AES in ECB, CBC and a little-endian counter mode against published vectors and the
 * openssl tool, through both the Rijndael class and the AesEngine beneath it. The AesPath tests
 * run once for each instruction path, chosen by process-wide switches that the fixture sets before
 * a test and restores after it. Most comparisons go through encryptWhole and decryptWhole, which
 * build a new cipher per call so that no chain state is shared. The plain Rijndael tests at the
 * end cover key and IV lengths, return codes, logging, password keys and padding.
 */
#include "core/log/LogNull.h"
#include "crypto/cipher/AesEngine.h"
#include "crypto/cipher/Rijndael.h"
#include "tests/crypto/CipherTestUtil.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace tessaro;
using namespace cipher_test;

namespace {

// Runs every test body with the widest AES instructions, with the 128-bit
// instructions only, and with the portable tables (the instruction runs only
// when the processor has them).
enum class Path { Instructions, Instructions128, Tables };

// Fixture that selects one AES implementation for the length of a test. The switches are static
// and shared by the whole process, so these tests must not run in parallel threads.
class AesPath : public ::testing::TestWithParam<Path> {
protected:
    // Skips the test when instructions are wanted and the processor has none; the skip returns
    // before a switch is touched, and the test body does not run. Tables turns both switches off,
    // and Instructions128 turns off just the wide one.
    void SetUp() override {
        const bool hardware = GetParam() != Path::Tables;
        if (hardware && !AesEngine::hardwareAvailable())
            GTEST_SKIP() << "no AES instructions on this processor";
        AesEngine::allowHardware(hardware);
        AesEngine::allowWide(GetParam() == Path::Instructions);
    }
    // Turns both switches back on, so that tests outside this fixture get the default path
    // whatever ran before. GoogleTest calls this after a skipped test as well.
    void TearDown() override {
        AesEngine::allowHardware(true);
        AesEngine::allowWide(true);
    }
};

// Turns the parameter into the last part of the test name, as in
// Aes/AesPath.EngineDecryptsInPlace/Tables. The names must differ from one another and hold only
// letters, digits or underscores.
std::string pathName(const ::testing::TestParamInfo<Path>& i) {
    switch (i.param) {
    case Path::Instructions:
        return "Instructions";
    case Path::Instructions128:
        return "Instructions128";
    default:
        return "Tables";
    }
}

// Configures the caller's object and returns its address, so ownership does not change. The key
// length is passed in bits from the real key size: 10 bytes ask for 80, which the cipher has to
// bring to a valid length. A mode other than kModeEcb selects CBC.
Rijndael* makeAes(Rijndael& a, const Bytes& key, int mode, const Bytes& iv, int scheme) {
    DataBuffer k;
    fill(k, key);
    a.setKeyLength(int(key.size() * 8));
    a.setKey(k);
    if (mode == Rijndael::kModeEcb)
        a.setEcbMode();
    else
        a.setCbcMode();
    a.setIv(iv.data(), uint32_t(iv.size()));
    a.setPaddingScheme(scheme);
    return &a;
}

// Encrypts with a new object each time, so a result depends on the arguments alone, and checks
// that the input buffer is left as it was.
Bytes encryptWhole(const Bytes& key, int mode, const Bytes& iv, int scheme, const Bytes& pt) {
    Rijndael a;
    makeAes(a, key, mode, iv, scheme);
    DataBuffer in;
    fill(in, pt);
    LogNull log;
    auto out = a.encryptBuffer(in, log);
    EXPECT_TRUE(in.equalsBytes(pt.data(), uint32_t(pt.size()))) << "input changed";
    return toBytes(out.get());
}

// Counterpart of encryptWhole. The buffer decryptBuffer returns lives until the end of the return
// statement, so its bytes are copied out before it is freed.
Bytes decryptWhole(const Bytes& key, int mode, const Bytes& iv, int scheme, const Bytes& ct) {
    Rijndael a;
    makeAes(a, key, mode, iv, scheme);
    DataBuffer in;
    fill(in, ct);
    LogNull log;
    return toBytes(a.decryptBuffer(in, log).get());
}

} // namespace

// FIPS 197 appendix C: one block under each key size.
TEST_P(AesPath, Fips197KnownAnswers) {
    struct Case {
        const char* key;
        const char* ct;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "8ea2b7ca516745bfeafc49904b496089"},
    };
    const Bytes pt = unhex("00112233445566778899aabbccddeeff");
    for (const auto& c : cases) {
        Bytes key = unhex(c.key);
        Rijndael a;
        makeAes(a, key, Rijndael::kModeEcb, {}, 0);
        // The block calls need cipherInit first, which fixes mode and direction and returns 0 on
        // success.
        ASSERT_EQ(a.cipherInit(Rijndael::kModeEcb, Rijndael::kDirEncrypt), 0);
        uint8_t out[16];
        // Lengths of the block calls are in bits: 128 is one block, and the return value is the
        // number of bits processed.
        EXPECT_EQ(a.blockEncrypt(pt.data(), 128, out), 128);
        EXPECT_EQ(hex(out, 16), c.ct) << c.key;
        // The refused call must also leave out alone, since the decryption below still has to find
        // the ciphertext in it.
        EXPECT_EQ(a.blockDecrypt(out, 128, out), Rijndael::kWrongDirection);
        ASSERT_EQ(a.cipherInit(Rijndael::kModeEcb, Rijndael::kDirDecrypt), 0);
        EXPECT_EQ(a.blockDecrypt(out, 128, out), 128);
        EXPECT_EQ(hex(out, 16), hex(pt));
    }
}

// SP 800-38A F.2.1 and F.2.5: four CBC blocks under AES-128 and AES-256.
TEST_P(AesPath, Sp80038aCbcKnownAnswers) {
    const Bytes iv = unhex("000102030405060708090a0b0c0d0e0f");
    const Bytes pt = unhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                           "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    struct Case {
        const char* key;
        const char* ct;
    } cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
        {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
         "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b"},
    };
    for (const auto& c : cases) {
        Bytes key = unhex(c.key);
        Rijndael a;
        makeAes(a, key, Rijndael::kModeCbc, iv, 0);
        a.cipherInit(Rijndael::kModeCbc, Rijndael::kDirEncrypt);
        uint8_t out[64];
        // 512 bits are the four blocks of 64 bytes, chained within a single call.
        ASSERT_EQ(a.blockEncrypt(pt.data(), 512, out), 512);
        EXPECT_EQ(hex(out, 64), c.ct);
        // Padding scheme 3 adds nothing to whole blocks: the buffer form gives
        // the same bytes and decrypts them back.
        EXPECT_EQ(hex(encryptWhole(key, Rijndael::kModeCbc, iv, 3, pt)), c.ct);
        EXPECT_EQ(hex(decryptWhole(key, Rijndael::kModeCbc, iv, 3, unhex(c.ct))), hex(pt));
    }
}

// Whole-buffer encryption against openssl for many lengths, every key size,
// both modes and every padding scheme; decryption gives the input back.
TEST_P(AesPath, MatchesOpensslForEveryModeAndPadding) {
    const size_t lengths[] = {1, 5, 15, 16, 17, 31, 32, 33, 64, 100, 1000, 4097};
    const Bytes iv = randomBytes(16, 7);
    uint32_t seed = 1;
    // Rises by one per case, so key sizes run 128, 192, 256, 128 and so on while the two modes
    // alternate. Six cases in a row cover all six pairs, and the 24 cases cover each pair four
    // times.
    int index = 0;
    for (size_t n : lengths)
        for (int mode : {Rijndael::kModeEcb, Rijndael::kModeCbc}) {
            // Key sizes rotate over the cases so each meets every mode and
            // many lengths without running openssl for the full product.
            const int keyBits = 128 + 64 * (index++ % 3);
            const Bytes key = randomBytes(size_t(keyBits / 8), seed++);
            const std::string name =
                "aes-" + std::to_string(keyBits) + (mode == Rijndael::kModeEcb ? "-ecb" : "-cbc");
            // The reference gets no IV in ECB mode while our cipher does, so a match also shows
            // that ECB ignores it.
            const Bytes useIv = mode == Rijndael::kModeEcb ? Bytes{} : iv;
            const Bytes pt = randomBytes(n, seed++);
            SCOPED_TRACE(name + " length " + std::to_string(n));
            // Scheme 0 is openssl's own padding.
            Bytes ours = encryptWhole(key, mode, iv, 0, pt);
            // The last two arguments are the decrypt flag and the switch that turns padding off;
            // with both false openssl encrypts and pads by itself.
            EXPECT_EQ(hex(ours), hex(openssl(name, key, useIv, pt, false, false)));
            EXPECT_EQ(hex(decryptWhole(key, mode, iv, 0, ours)), hex(pt));
            // Schemes 3 and 4 pad with zeros or blanks, and only a partial
            // block; the reference encrypts the same padded text raw.
            for (int scheme : {3, 4}) {
                Bytes padded = pt;
                while (padded.size() % 16)
                    padded.push_back(scheme == 3 ? 0 : ' ');
                Bytes ct = encryptWhole(key, mode, iv, scheme, pt);
                EXPECT_EQ(hex(ct), hex(openssl(name, key, useIv, padded, false, true)));
                // Nothing in the data tells how many zeros or blanks were added, so they stay in
                // the decrypted text.
                EXPECT_EQ(hex(decryptWhole(key, mode, iv, scheme, ct)), hex(padded));
            }
            // Schemes 1 and 2 pad with random bytes: openssl decrypts our
            // output raw to the input followed by the padding.
            for (int scheme : {1, 2}) {
                Bytes ct = encryptWhole(key, mode, iv, scheme, pt);
                // Scheme 1 always adds something and scheme 2 just completes a block: 5 bytes give
                // 16 under both, but 16 bytes give 32 under scheme 1 and 16 under scheme 2.
                size_t expect = scheme == 1 ? n + 16 - n % 16 : (n + 15) / 16 * 16;
                ASSERT_EQ(ct.size(), expect);
                // Random padding makes the ciphertext differ from run to run, so it cannot be
                // compared with a reference encryption; it is decrypted and its parts are checked.
                Bytes raw = openssl(name, key, useIv, ct, true, true);
                ASSERT_EQ(raw.size(), ct.size());
                EXPECT_EQ(hex(Bytes(raw.begin(), raw.begin() + long(n))), hex(pt));
                if (scheme == 1) {
                    // The last byte counts the padding: 11 for a 5-byte text, 16 for a 16-byte
                    // one. Scheme 2 has no such count, so its output is not decrypted back here.
                    EXPECT_EQ(raw.back(), uint8_t(expect - n));
                    EXPECT_EQ(hex(decryptWhole(key, mode, iv, 1, ct)), hex(pt));
                }
            }
        }
}

// Data encrypted by openssl with its padding decrypts to the original here.
TEST_P(AesPath, DecryptsOpensslOutput) {
    const Bytes key = randomBytes(32, 99), iv = randomBytes(16, 98);
    // With n = 0 openssl sends a single block that is all padding, and it must decrypt to an empty
    // text.
    for (size_t n : {0, 1, 16, 47, 48, 3000}) {
        const Bytes pt = randomBytes(n, uint32_t(n) + 5);
        Bytes ct = openssl("aes-256-cbc", key, iv, pt, false, false);
        EXPECT_EQ(hex(decryptWhole(key, Rijndael::kModeCbc, iv, 0, ct)), hex(pt)) << n;
    }
}

// Chunked encryption continues the CBC chain: any split into whole-block
// chunks and a last chunk gives the whole-buffer bytes, and chunked
// decryption with the 16-byte chain record gives the input back.
TEST_P(AesPath, ChunksEqualWholeBuffer) {
    const Bytes key = randomBytes(16, 3), iv = randomBytes(16, 4);
    struct Split {
        std::vector<size_t> chunks; // all but the last are whole blocks
    } splits[] = {{{32, 32, 5}},        {{16, 0}},      {{0, 16, 16}},
                  {{64000, 64000, 10}}, {{48, 48, 48}}, {{16, 16, 16, 16, 3}}};
    for (int mode : {Rijndael::kModeEcb, Rijndael::kModeCbc})
        for (int scheme : {0, 3, 4})
            for (const auto& s : splits) {
                size_t total = 0;
                for (size_t c : s.chunks)
                    total += c;
                // With the split {16, 0} and scheme 0 the empty last chunk must still produce the
                // 16 bytes of padding, while schemes 3 and 4 add nothing there.
                const Bytes pt = randomBytes(total, uint32_t(total + scheme));
                const Bytes whole = encryptWhole(key, mode, iv, scheme, pt);

                Rijndael enc;
                makeAes(enc, key, mode, iv, scheme);
                // One chain buffer goes through all calls of a sequence and carries the state from
                // chunk to chunk, so it has to outlive the loop.
                DataBuffer chain;
                LogNull log;
                Bytes joined;
                size_t off = 0;
                for (size_t i = 0; i < s.chunks.size(); ++i) {
                    DataBuffer in;
                    fill(in, Bytes(pt.begin() + long(off), pt.begin() + long(off + s.chunks[i])));
                    off += s.chunks[i];
                    // Each split has at least two chunks, so the first chunk is never also the
                    // last and all of them end with encryptLastChunk.
                    std::unique_ptr<DataBuffer> out = i == 0 ? enc.encryptFirstChunk(in, chain, log)
                                                      : i + 1 == s.chunks.size()
                                                          ? enc.encryptLastChunk(in, chain, log)
                                                          : enc.encryptNextChunk(in, chain, log);
                    // An empty chunk must give an empty buffer, not a null one.
                    ASSERT_TRUE(out);
                    joined = concat(joined, toBytes(out.get()));
                }
                EXPECT_EQ(hex(joined), hex(whole)) << "mode " << mode << " scheme " << scheme;

                // Decrypt in pieces of 48 bytes (whole blocks) and a last one.
                Rijndael dec;
                makeAes(dec, key, mode, iv, scheme);
                uint8_t rec[16];
                Bytes back;
                size_t pos = 0;
                bool first = true;
                while (true) {
                    size_t left = whole.size() - pos;
                    // A remainder of exactly 48 bytes counts as the last piece, so 144 bytes go as
                    // three pieces and 160 as three and a final 16. Without this, a multiple of 48
                    // would end in an empty piece.
                    bool last = left <= 48;
                    DataBuffer in;
                    fill(in, Bytes(whole.begin() + long(pos),
                                   whole.begin() + long(pos + (last ? left : 48))));
                    pos += last ? left : 48;
                    auto out = first  ? dec.decryptFirstChunk(in, rec, log)
                               : last ? dec.decryptLastChunk(in, rec, log)
                                      : dec.decryptNextChunk(in, rec, log);
                    // First wins over last in the choice above, so a ciphertext of up to 48 bytes
                    // went through decryptFirstChunk, which keeps the padding. This result
                    // replaces that one, and it starts from the object's own IV, not from rec.
                    if (first && last) // a single piece: remove padding by hand
                        out = dec.decryptBuffer(in, log);
                    {
                        Bytes part = toBytes(out.get());
                        back.insert(back.end(), part.begin(), part.end());
                    }
                    first = false;
                    if (last) break;
                }
                // Scheme 0 gives the text back exactly; the other two keep their filler.
                Bytes expect = pt;
                if (scheme != 0)
                    while (expect.size() % 16)
                        expect.push_back(scheme == 3 ? 0 : ' ');
                EXPECT_EQ(hex(back), hex(expect)) << "mode " << mode << " scheme " << scheme;
            }
}

// The engine decrypts in place as it does into another buffer, for runs
// around the widths the instruction paths take at a time.
// The zip format's counter mode against ECB over the counter blocks written
// out: every length around the eight-block run, and a count that wraps.
TEST_P(AesPath, LittleEndianCounterModeEqualsEcbOfTheCounters) {
    for (int keyBytes : {16, 24, 32}) {
        AesEngine aes;
        // The last argument is false here, where the engine encrypts, and true in
        // EngineDecryptsInPlace. Counter mode needs just the encrypting direction.
        ASSERT_TRUE(aes.expandKey(randomBytes(size_t(keyBytes), 7).data(), keyBytes, false));
        for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 40}) {
            // The second start is four below 2 to the 64th. Blocks use start + 1 onward, so the
            // first three end at the largest value and the fourth uses 0.
            for (uint64_t start : {uint64_t(0), ~uint64_t(0) - 3}) {
                SCOPED_TRACE(std::to_string(keyBytes) + " key bytes, " + std::to_string(n) +
                             " blocks, from " + std::to_string(start));
                const Bytes pt = randomBytes(16 * n, uint32_t(n + 1));
                Bytes counters(16 * n, 0), ks(16 * n), want(pt);
                // Writes the count into the low eight bytes, lowest byte first, and leaves the
                // upper eight zero, so a wrap does not carry into them. From start 0 the first
                // block begins with 01.
                for (size_t i = 0; i < n; ++i)
                    for (int b = 0; b < 8; ++b)
                        counters[16 * i + size_t(b)] = uint8_t((start + 1 + i) >> (8 * b));
                aes.encryptEcb(counters.data(), ks.data(), n);
                for (size_t i = 0; i < want.size(); ++i)
                    want[i] ^= ks[i];
                Bytes got(pt);
                uint64_t counter = start;
                aes.xorCounterLe64(got.data(), n, counter);
                EXPECT_EQ(got, want);
                // The counter is updated by reference to the last value used, so a following call
                // would go on with start + n + 1. With no blocks it stays at start.
                EXPECT_EQ(counter, start + n);
            }
        }
    }
}

TEST_P(AesPath, EngineDecryptsInPlace) {
    const Bytes key = randomBytes(32, 21), iv = randomBytes(16, 22);
    for (int keyBytes : {16, 32}) {
        AesEngine engine;
        // For 16 the engine takes the first half of the 32-byte key, and the openssl reference
        // below cuts the key in the same way.
        ASSERT_TRUE(engine.expandKey(key.data(), keyBytes, true));
        for (size_t blocks : {1, 7, 8, 15, 16, 17, 31, 32, 33, 100}) {
            // Random bytes serve as ciphertext, because without padding any whole number of blocks
            // decrypts to something.
            const Bytes ct = randomBytes(16 * blocks, uint32_t(blocks));
            for (bool cbc : {false, true}) {
                Bytes apart(ct.size()), inPlace = ct;
                uint8_t chainA[16], chainB[16];
                std::memcpy(chainA, iv.data(), 16);
                std::memcpy(chainB, iv.data(), 16);
                if (cbc) {
                    engine.decryptCbc(ct.data(), apart.data(), blocks, chainA);
                    engine.decryptCbc(inPlace.data(), inPlace.data(), blocks, chainB);
                    EXPECT_EQ(hex(Bytes(chainA, chainA + 16)), hex(Bytes(chainB, chainB + 16)));
                    // After a CBC run the chain must hold the last ciphertext block. In place that
                    // block is overwritten by its plaintext, so the engine has to keep a copy
                    // before writing.
                    EXPECT_EQ(hex(Bytes(chainA, chainA + 16)), hex(Bytes(ct.end() - 16, ct.end())));
                } else {
                    engine.decryptEcb(ct.data(), apart.data(), blocks);
                    engine.decryptEcb(inPlace.data(), inPlace.data(), blocks);
                }
                EXPECT_EQ(hex(apart), hex(inPlace)) << keyBytes << " " << blocks << " " << cbc;
                if (cbc) {
                    EXPECT_EQ(hex(apart),
                              hex(openssl(keyBytes == 16 ? "aes-128-cbc" : "aes-256-cbc",
                                          Bytes(key.begin(), key.begin() + keyBytes), iv, ct, true,
                                          true)));
                }
            }
        }
    }
}

// Creates the actual tests: each TEST_P of AesPath is run with these three parameters, named by
// pathName.
INSTANTIATE_TEST_SUITE_P(Aes, AesPath,
                         ::testing::Values(Path::Instructions, Path::Instructions128, Path::Tables),
                         pathName);

TEST(Rijndael, KeyLengthRuleAndShortKeys) {
    Rijndael a;
    EXPECT_EQ(a.getKeyLength(), 256);
    // Lengths round up to the next AES size, with 128 the smallest: 100 becomes 128, 129 becomes
    // 192 and 193 becomes 256.
    EXPECT_EQ(a.setKeyLength(100), 128);
    EXPECT_EQ(a.setKeyLength(128), 128);
    EXPECT_EQ(a.setKeyLength(129), 192);
    EXPECT_EQ(a.setKeyLength(192), 192);
    EXPECT_EQ(a.setKeyLength(193), 256);

    // A 10-byte key for AES-128 is those bytes followed by six zeros; a key
    // longer than the key length contributes only its first bytes.
    const Bytes pt = randomBytes(16, 1);
    Bytes ten = randomBytes(10, 2), padded = ten;
    padded.resize(16, 0);
    // The first 16 bytes are the padded key from above and 16 other bytes follow, so cutting it to
    // 128 bits must give the same cipher.
    Bytes longer = concat(padded, randomBytes(16, 3));
    EXPECT_EQ(hex(encryptWhole(ten, Rijndael::kModeEcb, {}, 3, pt)),
              hex(openssl("aes-128-ecb", padded, {}, pt, false, true)));
    Rijndael b;
    makeAes(b, longer, Rijndael::kModeEcb, {}, 3);
    // makeAes has just set 256 bits for the 32-byte key. Shortening the length after setKey must
    // still take effect, so the key may not be fixed for good at the time it is set.
    b.setKeyLength(128);
    DataBuffer in;
    fill(in, pt);
    LogNull log;
    EXPECT_EQ(hex(toBytes(b.encryptBuffer(in, log).get())),
              hex(openssl("aes-128-ecb", padded, {}, pt, false, true)));
}

TEST(Rijndael, CodesAndEmptyOrShortInput) {
    Rijndael a;
    uint8_t buf[32] = {};
    EXPECT_EQ(a.blockEncrypt(buf, 128, buf), Rijndael::kNotInitialised);
    // Mode 2 and direction 2 are out of range, and each has its own code. The blockEncrypt below
    // shows that these failed calls leave the object uninitialised.
    EXPECT_EQ(a.cipherInit(2, 0), Rijndael::kBadMode);
    EXPECT_EQ(a.cipherInit(1, 2), Rijndael::kBadDirection);
    EXPECT_EQ(a.blockEncrypt(buf, 128, buf), Rijndael::kNotInitialised);
    ASSERT_EQ(a.cipherInit(1, 0), 0);
    // A null input or a length of zero is no error and reports zero bits processed.
    EXPECT_EQ(a.blockEncrypt(nullptr, 128, buf), 0);
    EXPECT_EQ(a.blockEncrypt(buf, 0, buf), 0);
    // 200 bits are one block and 72 bits over; the result counts the 128 that were encrypted.
    EXPECT_EQ(a.blockEncrypt(buf, 200, buf), 128); // the partial block is left alone

    DataBuffer empty, ten;
    fill(ten, randomBytes(10, 1));
    LogNull log;
    auto e = a.encryptBuffer(empty, log);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getSize(), 0u);
    // Ten bytes are not a whole block, so decryption fails, yet the caller gets an empty buffer
    // and no null pointer.
    auto d = a.decryptBuffer(ten, log);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getSize(), 0u);

    // 16 bytes with scheme 0 give 32, and come back.
    const Bytes key = randomBytes(32, 5);
    Bytes ct = encryptWhole(key, Rijndael::kModeCbc, {}, 0, randomBytes(16, 6));
    EXPECT_EQ(ct.size(), 32u);
    // The same length and seed give the same random bytes, so the text need not be kept in a
    // variable.
    EXPECT_EQ(hex(decryptWhole(key, Rijndael::kModeCbc, {}, 0, ct)), hex(randomBytes(16, 6)));

    // A short IV is completed with zero bytes.
    Bytes iv8 = randomBytes(8, 9), iv16 = iv8;
    iv16.resize(16, 0);
    const Bytes pt = randomBytes(40, 10);
    EXPECT_EQ(hex(encryptWhole(key, Rijndael::kModeCbc, iv8, 0, pt)),
              hex(encryptWhole(key, Rijndael::kModeCbc, iv16, 0, pt)));
}

// A failed decryption and an empty input both return an empty buffer. Just the log tells them
// apart: an error with a code for the first, an info line and no error for the second.
TEST(Rijndael, DecryptionFailureIsLogged) {
    Rijndael a;
    DataBuffer ten, empty;
    fill(ten, randomBytes(10, 1));
    RecordingLog log;
    auto d = a.decryptBuffer(ten, log);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getSize(), 0u);
    ASSERT_EQ(log.errors.size(), 1u);
    EXPECT_EQ(log.errors[0], "Decryption failed");
    EXPECT_EQ(log.data["error_code"], "0");

    RecordingLog log2;
    auto e = a.decryptBuffer(empty, log2);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getSize(), 0u);
    ASSERT_EQ(log2.infos.size(), 1u);
    EXPECT_EQ(log2.infos[0], "Input data size is 0.");
    EXPECT_TRUE(log2.errors.empty());
}

// The 32-byte key is MD5(password) then MD5(base64(password)); python's
// hashlib and base64 compute the expected bytes.
TEST(Rijndael, PasswordToKey) {
    // The empty string and one with two bytes above 0x7F show that the password is hashed byte by
    // byte, without conversion or a lower limit on length.
    for (const char* pw : {"", "secret", "a longer pass phrase with spaces \xc3\xa9"}) {
        DataBuffer key;
        Rijndael::passwordToKey(pw, key);
        ASSERT_EQ(key.getSize(), 32u);
        Bytes expect = runTool("python3 -c 'import sys,hashlib,base64; p=sys.stdin.buffer.read(); "
                               "sys.stdout.buffer.write(hashlib.md5(p).digest()+"
                               "hashlib.md5(base64.b64encode(p)).digest())'",
                               Bytes(pw, pw + std::strlen(pw)));
        EXPECT_EQ(hex(toBytes(&key)), hex(expect)) << pw;
    }
    // AES-128 uses the first 16 of the 32 bytes.
    DataBuffer full;
    // The full key is made directly so that its first half can serve as the openssl key, to be
    // compared with what setKeyFromPassword sets up under a 128-bit length.
    Rijndael::passwordToKey("secret", full);
    Rijndael a;
    a.setKeyLength(128);
    a.setKeyFromPassword("secret");
    a.setEcbMode();
    a.setPaddingScheme(3);
    const Bytes pt = randomBytes(32, 1);
    DataBuffer in;
    fill(in, pt);
    LogNull log;
    EXPECT_EQ(hex(toBytes(a.encryptBuffer(in, log).get())),
              hex(openssl("aes-128-ecb", Bytes(full.getData(), full.getData() + 16), {}, pt, false,
                          true)));
}

// Raw decryption keeps the padding and has the input's length; decryptInto
// removes the padding.
TEST(Rijndael, DecryptIntoKeepsOrRemovesPadding) {
    const Bytes key = randomBytes(16, 1), pt = randomBytes(20, 2);
    Rijndael a;
    makeAes(a, key, Rijndael::kModeCbc, {}, 0);
    DataBuffer in, out;
    LogNull log;
    fill(in, pt);
    auto ct = a.encryptBuffer(in, log);
    ASSERT_TRUE(ct);
    ASSERT_TRUE(a.decryptIntoRaw(*ct, out));
    // 20 bytes become 32, ending in twelve bytes of value 12.
    EXPECT_EQ(hex(toBytes(&out)), hex(pkcs7(pt, 16)));
    // out still holds the 32 raw bytes, so this call must replace them and not append.
    ASSERT_TRUE(a.decryptInto(*ct, out, log));
    EXPECT_EQ(hex(toBytes(&out)), hex(pt));
    // A trailing partial block comes back as zeros, keeping the length.
    Bytes longer = concat(toBytes(ct.get()), Bytes(5, 0xAA));
    fill(in, longer);
    ASSERT_TRUE(a.decryptIntoRaw(in, out));
    EXPECT_EQ(hex(toBytes(&out)), hex(concat(pkcs7(pt, 16), Bytes(5, 0))));
}

// Decrypted text whose end is not well-formed padding (openssl encrypts it
// raw) comes back whole from every decrypting call; only decryptBuffer logs.
TEST(Rijndael, BadPaddingAfterDecryptionKeepsEveryByte) {
    const Bytes key = randomBytes(16, 5), iv = randomBytes(16, 6);
    // 31 bytes plus the one byte under test fill exactly two blocks, so that byte sits where the
    // padding count is read.
    const Bytes body = randomBytes(31, 7);
    const struct {
        // Shown on failure. The counts 0x00 and 0x11 lie outside the valid 1 to 16, while 0x03 is
        // in range but needs three equal bytes at the end.
        const char* name;
        Bytes last;
    } cases[] = {{"zero count", {0x00}},
                 {"count past the block", {0x11}},
                 {"pad bytes differ", {0x03}}}; // the byte before is not 0x03
    for (const auto& c : cases) {
        Bytes pt = concat(body, c.last);
        // Sets the byte before the count, so the mismatch is certain and does not depend on what
        // the random body holds.
        if (c.last[0] == 0x03) pt[pt.size() - 2] = 0x07;
        const Bytes ct = openssl("aes-128-cbc", key, iv, pt, false, true);
        ASSERT_EQ(ct.size(), 32u) << c.name;
        Rijndael a;
        makeAes(a, key, Rijndael::kModeCbc, iv, 0);
        DataBuffer in, out;
        fill(in, ct);
        RecordingLog log;
        ASSERT_TRUE(a.decryptInto(in, out, log)) << c.name;
        EXPECT_EQ(hex(toBytes(&out)), hex(pt)) << c.name;
        // The one log serves both calls in turn: still empty here, and with exactly one error
        // after decryptBuffer.
        EXPECT_TRUE(log.errors.empty()) << c.name;
        auto whole = a.decryptBuffer(in, log);
        ASSERT_TRUE(whole) << c.name;
        EXPECT_EQ(hex(toBytes(whole.get())), hex(pt)) << c.name;
        EXPECT_EQ(log.errors.size(), 1u) << c.name;
    }
}

TEST(Rijndael, EncryptBufferIntoEqualsEncryptBufferAndLeavesTheInput) {
    const Bytes key = randomBytes(32, 3), iv = randomBytes(16, 4);
    LogNull log;
    for (size_t n : {size_t(1), size_t(15), size_t(16), size_t(33), size_t(4096)}) {
        const Bytes pt = randomBytes(n, uint32_t(n));
        Rijndael a;
        makeAes(a, key, Rijndael::kModeCbc, iv, 0);
        DataBuffer in, out;
        fill(in, pt);
        // Old content shows that the output is replaced, since three leading bytes would break the
        // comparison below.
        out.append("old", 3);
        ASSERT_TRUE(a.encryptBufferInto(in, out, log)) << n;
        // The second encryption on the same object must start from the same IV as the first, or
        // the two results would differ.
        auto whole = a.encryptBuffer(in, log);
        ASSERT_TRUE(whole);
        EXPECT_EQ(hex(toBytes(&out)), hex(toBytes(whole.get()))) << n;
        EXPECT_EQ(out.getSize() % 16, 0u);
        EXPECT_EQ(hex(toBytes(&in)), hex(pt)) << n;
        DataBuffer back;
        ASSERT_TRUE(a.decryptInto(out, back, log));
        EXPECT_EQ(hex(toBytes(&back)), hex(pt)) << n;
    }
    // Nothing to encrypt leaves the output as it was.
    Rijndael a;
    makeAes(a, key, Rijndael::kModeCbc, iv, 0);
    DataBuffer empty, out;
    out.append("kept", 4);
    // Empty input counts as success, although the buffer is not cleared as it is for other input.
    // A caller that reuses a buffer finds the earlier bytes still in it.
    EXPECT_TRUE(a.encryptBufferInto(empty, out, log));
    EXPECT_EQ(out.getSize(), 4u);
}
