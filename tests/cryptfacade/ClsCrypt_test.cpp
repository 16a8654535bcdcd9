/*
 * Checks the symmetric, chunked, streamed, password-based and interop paths of the crypt facade
 * against independent implementations and against each other. Reference results come from a
 * python3 process: a test queues its questions, runs them as one batch, and then reads the answers
 * by index, so facade results are kept until the batch has run. Chunked and streamed results are
 * compared with one whole-buffer call instead. Facade settings last from call to call, which is
 * why the helpers put the chunk flags back to whole-buffer use when they finish. Inputs come from
 * fixed seeds, so a failure can be repeated.
 */
#include "core/log/Logger.h"
#include "core/output/Output.h"
#include "core/output/OutputDataBuffer.h"
#include "core/stream/FileDataSource.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/StringBuffer.h"
#include "cryptfacade/ClsAesInterop.h"
#include "cryptfacade/ClsCrypt.h"
#include "cryptfacade/Pkcs5.h"
#include "crypto/cipher/TwoFish.h"
#include "crypto/modes/CryptHeader.h"
#include "pki/AlgorithmIdentifier.h"
#include "tests/crypto/CipherTestUtil.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace tessaro;
using namespace cipher_test;

namespace {

// One batch of oracle questions (see crypt_oracle.py), answered by a single
// python3 process.
class Oracle {
public:
    // Returns the index of the answer.
    size_t ask(const std::string& line) {
        // Asking only queues a line; nothing is computed until run(). The index returned is the
        // position of the line in the batch, starting at 0, and it matches an answer because the
        // replies come back in the same order.
        m_lines << line << "\n";
        return m_count++;
    }
    size_t cipher(const char* op, const std::string& name, const Bytes& key, const Bytes& iv,
                  const Bytes& data, int rc2Bits = 0) {
        std::string l = std::string("cipher ") + op + " " + name + " " + hex(key) + " " +
                        (iv.empty() ? "-" : hex(iv)) + " " + (data.empty() ? "-" : hex(data));
        // The effective key length is a trailing optional field, sent just for RC2; 0 means the
        // cipher has none.
        if (rc2Bits) l += " " + std::to_string(rc2Bits);
        return ask(l);
    }
    // Runs the batch; the answers are then available by index.
    void run() {
        // An object serves one batch. Neither the queued lines nor the answers are cleared here,
        // so a second run would send the old questions again, append to the old answers, and fail
        // the count check below.
        const std::string text = m_lines.str();
        bool ok = false;
        Bytes out = runTool("python3 '" TS_SOURCE_DIR "/tests/crypto/crypt_oracle.py'",
                            Bytes(text.begin(), text.end()), &ok);
        // ASSERT returns from run() alone and the calling test goes on. An answer that did not
        // arrive then makes at() in answer() throw instead of reading past the end.
        ASSERT_TRUE(ok) << "oracle failed";
        std::istringstream in(std::string(out.begin(), out.end()));
        std::string l;
        while (std::getline(in, l))
            m_answers.push_back(l == "-" ? Bytes{} : unhex(l));
        // Answers carry no label, so a lost or extra line would pair later indexes with the wrong
        // question; the count is what exposes that.
        ASSERT_EQ(m_answers.size(), m_count);
    }
    const Bytes& answer(size_t i) const { return m_answers.at(i); }

private:
    std::ostringstream m_lines;
    size_t m_count = 0;
    std::vector<Bytes> m_answers;
};

// A cipher configuration of the facade and the oracle's name for it in each
// facade mode (0 CBC, 1 ECB, 2 CFB after the facade's own mapping).
struct Config {
    const char* name;
    // In bits, as the facade's setKeyLength takes it. For DES names this counts the bits without
    // parity.
    int keyLength;
    // Zero for ciphers other than RC2; setUp and Oracle::cipher both leave the setting out in that
    // case.
    int rc2Bits;
    // Indexed by the facade mode. A CBC name in the third slot, as for AES, Twofish and RC2,
    // records that the facade runs a CFB request as CBC for that cipher, while the DES family and
    // "blowfish2" really use CFB.
    const char* oracle[3];
    uint32_t ivBytes;
    // The unit the facade pads to, which need not be the block of the cipher: the "blowfish" entry
    // pads to 16 although Blowfish works on 8-byte blocks. It is 1 for the stream cipher.
    uint32_t padBlock;
    bool stream;
};

// The names are spelled differently on purpose of coverage: case, hyphens and aliases all have to
// reach the right cipher. "blowfish" and "blowfish2" are separate algorithms here, the first
// giving the same ECB result in all three modes and taking no IV.
const Config kConfigs[] = {
    {"aes", 128, 0, {"AES-128-CBC", "AES-128-ECB", "AES-128-CBC"}, 16, 16, false},
    {"AES", 192, 0, {"AES-192-CBC", "AES-192-ECB", "AES-192-CBC"}, 16, 16, false},
    {"rijndael", 256, 0, {"AES-256-CBC", "AES-256-ECB", "AES-256-CBC"}, 16, 16, false},
    {"twofish", 128, 0, {"twofish-cbc", "twofish-ecb", "twofish-cbc"}, 16, 16, false},
    {"twofish", 256, 0, {"twofish-cbc", "twofish-ecb", "twofish-cbc"}, 16, 16, false},
    {"blowfish2", 128, 0, {"BF-CBC", "BF-ECB", "BF-CFB"}, 8, 8, false},
    {"blowfish-2", 448, 0, {"BF-CBC", "BF-ECB", "BF-CFB"}, 8, 8, false},
    {"blowfish", 128, 0, {"blowfishle-ecb", "blowfishle-ecb", "blowfishle-ecb"}, 0, 16, false},
    {"des", 56, 0, {"DES-CBC", "DES-ECB", "DES-CFB"}, 8, 8, false},
    {"3des", 112, 0, {"DES-EDE-CBC", "DES-EDE-ECB", "DES-EDE-CFB"}, 8, 8, false},
    {"Triple-DES", 168, 0, {"DES-EDE3-CBC", "DES-EDE3-ECB", "DES-EDE3-CFB"}, 8, 8, false},
    {"rc2", 128, 128, {"RC2-CBC", "RC2-ECB", "RC2-CBC"}, 8, 8, false},
    {"rc2", 40, 40, {"RC2-CBC", "RC2-ECB", "RC2-CBC"}, 8, 8, false},
    {"arcfour", 128, 0, {"RC4", "RC4", "RC4"}, 0, 1, true},
};

// The search is case sensitive, so both spellings are needed: "des" catches "des" and "3des", and
// "DES" catches "Triple-DES".
uint32_t keyBytesOf(const Config& c) {
    // DES keys carry parity bits: 56, 112 and 168 bits take 8, 16 and 24
    // bytes.
    if (std::string(c.name).find("des") != std::string::npos ||
        std::string(c.name).find("DES") != std::string::npos)
        return uint32_t(c.keyLength / 7);
    // For example, 192-bit AES takes 24 bytes, 448-bit Blowfish 56 and 40-bit RC2 5.
    return uint32_t(c.keyLength / 8);
}

// Applies a table row to a facade. The mode and scheme numbers go through unchanged, so the tests
// can loop over plain integers, and the key must already have the length keyBytesOf gives.
void setUp(ClsCrypt& c, const Config& cfg, int mode, int scheme, const Bytes& key,
           const Bytes& iv) {
    c.setCryptAlgorithm(cfg.name);
    c.setKeyLength(cfg.keyLength);
    if (cfg.rc2Bits) c.setRc2EffectiveKeyLength(cfg.rc2Bits);
    c.setCipherMode(mode);
    c.setPaddingScheme(scheme);
    c.setSecretKeyBytes(key.data(), uint32_t(key.size()));
    // Rows with ivBytes 0 pass an empty vector, and the facade then keeps the IV it already has.
    if (!iv.empty()) c.setIvBytes(iv.data(), uint32_t(iv.size()));
}

// Relies on both chunk flags being set, as they are on a new facade and after encryptChunked. A
// caller that cleared one gets a chunk call from here instead.
Bytes encryptWhole(ClsCrypt& c, const Bytes& pt) {
    DataBuffer in, out;
    fill(in, pt);
    RecordingLog log;
    // EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns
    // a value. On failure the caller still receives whatever was written.
    EXPECT_TRUE(c.encryptBytes(in, out, nullptr, log, false));
    return toBytes(&out);
}

Bytes decryptWhole(ClsCrypt& c, const Bytes& ct) {
    DataBuffer in, out;
    fill(in, ct);
    RecordingLog log;
    EXPECT_TRUE(c.decryptBytes(in, out, log));
    return toBytes(&out);
}

// Pads for the schemes that add fixed bytes (0, 3 and 4).
Bytes padFixed(Bytes b, int scheme, uint32_t block) {
    // Scheme 0 always adds bytes, so 16 bytes in 16-byte blocks become 32. Schemes 3 and 4 fill up
    // a partial block and leave whole blocks alone: 17 bytes get 15 zero bytes or 15 spaces, 16
    // bytes get none. Empty input therefore stays empty under 3 and 4.
    const size_t r = b.size() % block;
    if (scheme == 0) return pkcs7(b, block);
    if (r == 0) return b;
    b.insert(b.end(), block - r, scheme == 3 ? 0x00 : 0x20);
    return b;
}

// Encrypts in the given chunk sizes through the facade's chunk flags.
Bytes encryptChunked(ClsCrypt& c, const Bytes& pt, const std::vector<size_t>& sizes,
                     bool decrypt = false) {
    // The sizes must add up to the length of the input: nothing checks this, a larger sum would
    // move the iterators past the end, and a smaller one would leave out the tail.
    Bytes joined;
    size_t off = 0;
    RecordingLog log;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // The first and last flags are set on the outer entries alone. A list with one size sets
        // both at once, which is a plain whole-buffer call, so chunk tests need at least two
        // sizes.
        c.setFirstChunk(i == 0);
        c.setLastChunk(i + 1 == sizes.size());
        DataBuffer in, out;
        fill(in, Bytes(pt.begin() + long(off), pt.begin() + long(off + sizes[i])));
        off += sizes[i];
        bool ok =
            decrypt ? c.decryptBytes(in, out, log) : c.encryptBytes(in, out, nullptr, log, false);
        EXPECT_TRUE(ok) << "chunk " << i;
        Bytes part = toBytes(&out);
        joined.insert(joined.end(), part.begin(), part.end());
    }
    // Puts the facade back to whole-buffer use, so that encryptWhole or decryptWhole can follow on
    // the same object.
    c.setFirstChunk(true);
    c.setLastChunk(true);
    return joined;
}

// Draws chunks of 0 to maxChunk bytes until the total is used up. maxChunk must be above 0, since
// the loop would otherwise draw nothing but empty chunks and not end.
std::vector<size_t> randomSplit(size_t total, std::mt19937& rng, size_t maxChunk) {
    std::vector<size_t> sizes;
    size_t left = total;
    while (left > 0) {
        size_t n = std::min(left, size_t(rng() % (maxChunk + 1)));
        sizes.push_back(n);
        left -= n;
    }
    if (sizes.empty()) sizes.push_back(0);
    // Guarantees at least two chunks, so that the chunk path really runs. A total of 25 drawn in
    // one piece becomes {0, 25}, and a total of 0 becomes {0, 0}; either may still gain an empty
    // last chunk below.
    if (sizes.size() == 1) sizes.insert(sizes.begin(), 0);
    if (rng() % 3 == 0) sizes.push_back(0); // an empty last chunk
    return sizes;
}

std::string cryptLogText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

} // namespace

// Every algorithm, facade mode and padding scheme through the facade by name,
// against OpenSSL's libcrypto (and libgcrypt for Twofish) on random data of
// many lengths. Schemes 0, 3 and 4 are compared byte for byte; the random
// schemes 1 and 2 are checked by decrypting with the oracle.
TEST(ClsCrypt, MatchesOracleForEveryAlgorithmModeAndPadding) {
    // The lengths sit on and around the 8-byte and 16-byte block boundaries, where padding changes
    // from a few bytes to a full block or to none, and add empty input and some longer runs.
    const size_t lengths[] = {0, 1, 7, 8, 9, 15, 16, 17, 33, 100, 257};
    // What has to outlive the loops: the 14 configurations, 3 modes, 5 schemes and 11 lengths make
    // 2310 cases, and their questions go to a single process after the last one is encrypted.
    struct Pending {
        std::string what;
        Bytes pt, ct;
        int scheme;
        uint32_t padBlock;
        bool stream;
        size_t answer;
    };
    std::vector<Pending> pending;
    Oracle oracle;
    uint32_t seed = 1;
    for (const Config& cfg : kConfigs) {
        for (int mode = 0; mode < 3; ++mode) {
            for (int scheme = 0; scheme <= 4; ++scheme) {
                for (size_t len : lengths) {
                    // The seed moves on with each draw, so no two cases share key, IV and
                    // plaintext seeds and each can still be reproduced.
                    Bytes key = randomBytes(keyBytesOf(cfg), seed++);
                    Bytes iv = randomBytes(cfg.ivBytes, seed++);
                    Bytes pt = randomBytes(len, seed++);
                    ClsCrypt c;
                    setUp(c, cfg, mode, scheme, key, iv);
                    Bytes ct = encryptWhole(c, pt);
                    // The facade's ECB runs ignore the IV; the oracle's must too.
                    Bytes oiv = mode == 1 ? Bytes{} : iv;
                    std::string what = std::string(cfg.name) + "/" + std::to_string(cfg.keyLength) +
                                       " mode " + std::to_string(mode) + " scheme " +
                                       std::to_string(scheme) + " len " + std::to_string(len);
                    size_t a;
                    // Empty input gets no question, since the facade gives empty output for it
                    // even under scheme 0, where PKCS #7 padding would make a full block. SIZE_MAX
                    // marks these cases for the check after the batch.
                    if (len == 0)
                        a = SIZE_MAX;
                    else if (cfg.stream || scheme == 0 || scheme >= 3)
                        a = oracle.cipher("enc", cfg.oracle[mode], key, oiv,
                                          cfg.stream ? pt : padFixed(pt, scheme, cfg.padBlock),
                                          cfg.rc2Bits);
                    else
                        a = oracle.cipher("dec", cfg.oracle[mode], key, oiv, ct, cfg.rc2Bits);
                    // The facade decrypts its own output back.
                    Bytes back = decryptWhole(c, ct);
                    // What comes back depends on the scheme. Padding of schemes 0 and 1 ends in a
                    // count and is removed; the zeros or spaces of 3 and 4 stay, so the padded
                    // plaintext is expected. For scheme 2 just the first len bytes are compared,
                    // with min() keeping the range valid if the result is too short.
                    if (cfg.stream || scheme <= 1)
                        EXPECT_EQ(hex(back), hex(pt)) << what;
                    else if (scheme >= 3)
                        EXPECT_EQ(hex(back), hex(padFixed(pt, scheme, cfg.padBlock))) << what;
                    else
                        EXPECT_EQ(hex(Bytes(back.begin(),
                                            back.begin() + long(std::min(back.size(), len)))),
                                  hex(pt))
                            << what;
                    pending.push_back({what, pt, ct, scheme, cfg.padBlock, cfg.stream, a});
                }
            }
        }
    }
    oracle.run();
    for (const Pending& p : pending) {
        if (p.answer == SIZE_MAX) {
            EXPECT_TRUE(p.ct.empty()) << p.what;
            continue;
        }
        const Bytes& o = oracle.answer(p.answer);
        if (p.stream || p.scheme == 0 || p.scheme >= 3) {
            EXPECT_EQ(hex(p.ct), hex(o)) << p.what;
            continue;
        }
        // Random padding: the oracle's plaintext is ours, then padding up to
        // the block, ending in the count byte for scheme 1.
        ASSERT_EQ(o.size(), p.ct.size()) << p.what;
        // Must come before the next line, which builds a range of pt.size() bytes from the answer.
        ASSERT_GE(o.size(), p.pt.size()) << p.what;
        EXPECT_EQ(hex(Bytes(o.begin(), o.begin() + long(p.pt.size()))), hex(p.pt)) << p.what;
        // For 17 bytes in 16-byte blocks r is 1 and both schemes add 15 bytes. For 16 bytes r is
        // 0: scheme 1 adds a full block of 16, because its count byte always needs room, and
        // scheme 2 adds nothing.
        const size_t r = p.pt.size() % p.padBlock;
        const size_t padLen = p.scheme == 1 ? p.padBlock - r : (r ? p.padBlock - r : 0);
        EXPECT_EQ(o.size(), p.pt.size() + padLen) << p.what;
        if (p.scheme == 1) {
            EXPECT_EQ(o.back(), padLen) << p.what;
        }
    }
}

// Chunked encryption and decryption in random chunk sizes (partial blocks,
// empty chunks, an empty last chunk) give exactly the bytes of one
// whole-buffer call.
TEST(ClsCrypt, ChunkedEqualsWholeBuffer) {
    // One seeded generator drives lengths, keys and splits, so adding a draw or a configuration
    // changes the data of the cases that follow it.
    std::mt19937 rng(7);
    for (const Config& cfg : kConfigs) {
        for (int mode = 0; mode < 3; ++mode) {
            // One scheme of each kind: a fixed padding that is removed, a random one that is
            // removed, and one that stays in the decrypted data.
            for (int scheme : {0, 1, 3}) {
                for (int round = 0; round < 6; ++round) {
                    const size_t len = rng() % 300;
                    Bytes key = randomBytes(keyBytesOf(cfg), uint32_t(rng()));
                    Bytes iv = randomBytes(cfg.ivBytes, uint32_t(rng()));
                    Bytes pt = randomBytes(len, uint32_t(rng()));
                    std::string what = std::string(cfg.name) + " mode " + std::to_string(mode) +
                                       " scheme " + std::to_string(scheme) + " len " +
                                       std::to_string(len);
                    ClsCrypt c;
                    setUp(c, cfg, mode, scheme, key, iv);
                    // The same facade then does the chunked run and both decryptions, so each run
                    // has to start again from the configured IV and not from where the last one
                    // ended.
                    Bytes whole = encryptWhole(c, pt);
                    auto sizes = randomSplit(len, rng, 40);
                    Bytes chunked = encryptChunked(c, pt, sizes);
                    if (scheme == 1 && !cfg.stream) {
                        // Random padding bytes differ; everything before the
                        // padding block, and the result of decrypting, agree.
                        ASSERT_EQ(chunked.size(), whole.size()) << what;
                        EXPECT_EQ(hex(decryptWhole(c, chunked)), hex(pt)) << what;
                    } else {
                        EXPECT_EQ(hex(chunked), hex(whole)) << what;
                    }
                    // Chunked decryption: the last call gets at least the final
                    // block, since it is the one that removes the padding.
                    if (whole.empty()) continue;
                    // The stream cipher has no padding to remove, so its last decrypt call may be
                    // empty.
                    const size_t tail = cfg.stream ? 0 : cfg.padBlock;
                    auto dsizes = randomSplit(whole.size() - tail, rng, 40);
                    // Drops the empty last chunk randomSplit may have added, so the tail directly
                    // follows real data. With 48 bytes and 16-byte blocks, 32 bytes split as {20,
                    // 12, 0} become {20, 12} and then {20, 12, 16}.
                    if (dsizes.back() == 0) dsizes.pop_back();
                    dsizes.push_back(tail);
                    if (dsizes.size() == 1) dsizes.insert(dsizes.begin(), 0);
                    Bytes back = encryptChunked(c, whole, dsizes, true);
                    // Scheme 3 zeros are not removed on decryption, so the expected plaintext
                    // keeps them.
                    Bytes want = scheme == 3 ? padFixed(pt, 3, cfg.padBlock) : pt;
                    EXPECT_EQ(hex(back), hex(want)) << what << " (decrypt)";
                }
            }
        }
    }
}

// The TLS record pattern: first chunk set on the first record only, then
// neither flag; the chain runs across records and nothing is ever padded.
TEST(ClsCrypt, RecordLayerPatternCarriesTheChainWithoutPadding) {
    for (const char* alg : {"aes", "des", "3des", "rc2", "blowfish2", "twofish", "arc4"}) {
        ClsCrypt c;
        c.setCryptAlgorithm(alg);
        c.setKeyLength(alg == std::string("3des") ? 168 : 128);
        // 24 key bytes cover the longest key used here, 168-bit 3DES, and the other ciphers are
        // given the same buffer.
        Bytes key = randomBytes(24, 3), iv = randomBytes(16, 4);
        c.setSecretKeyBytes(key.data(), uint32_t(key.size()));
        // Read after the algorithm is set, because the IV length and the record lengths both
        // follow from it. With 16-byte blocks the records are 16, 32, 48, 64 and 80 bytes.
        const uint32_t b = uint32_t(c.blockSize());
        c.setIvBytes(iv.data(), b);
        std::vector<Bytes> records;
        Bytes all;
        for (int i = 0; i < 5; ++i) {
            records.push_back(randomBytes(b * (1 + i), uint32_t(10 + i)));
            all = concat(all, records.back());
        }
        // Scheme 3 adds nothing to whole blocks: the reference stream.
        c.setPaddingScheme(3);
        Bytes reference = encryptWhole(c, all);
        // Back to the scheme that always adds bytes when a sequence ends, so padding applied by
        // mistake would show in the size check of the records.
        c.setPaddingScheme(0);
        Bytes joined;
        RecordingLog log;
        for (size_t i = 0; i < records.size(); ++i) {
            c.setFirstChunk(i == 0);
            c.setLastChunk(false);
            DataBuffer in, out;
            fill(in, records[i]);
            ASSERT_TRUE(c.encryptBytes(in, out, nullptr, log, false)) << alg;
            // Records are whole blocks, so all of a record must come out at once: nothing may be
            // held back for a later call, as a partial block would be.
            EXPECT_EQ(out.getSize(), records[i].size()) << alg << " record " << i;
            joined = concat(joined, toBytes(&out));
        }
        EXPECT_EQ(hex(joined), hex(reference)) << alg;
        // And back, record by record.
        Bytes plain;
        size_t off = 0;
        for (size_t i = 0; i < records.size(); ++i) {
            // The encryption sequence was left open, with no last chunk. Setting the first flag
            // must therefore be enough to drop its chain and begin again at the IV.
            c.setFirstChunk(i == 0);
            c.setLastChunk(false);
            DataBuffer in, out;
            fill(in,
                 Bytes(joined.begin() + long(off), joined.begin() + long(off + records[i].size())));
            off += records[i].size();
            ASSERT_TRUE(c.decryptBytes(in, out, log)) << alg;
            plain = concat(plain, toBytes(&out));
        }
        EXPECT_EQ(hex(plain), hex(all)) << alg;
    }
}

TEST(ClsCrypt, ChunkRoutingEdgeCases) {
    Bytes key = randomBytes(16, 1);
    Bytes pt = randomBytes(20, 2);
    // Leaves the algorithm, key length, mode and scheme at their defaults, so the blocks below
    // work with AES-128 in CBC mode and scheme 0 padding, in 16-byte blocks.
    auto make = [&](ClsCrypt& c) {
        c.setSecretKeyBytes(key.data(), 16);
        c.setIvBytes(Bytes(16, 0).data(), 16);
    };
    {
        // 20 bytes as a first chunk: 16 encrypted, 4 held back.
        ClsCrypt c;
        make(c);
        c.setLastChunk(false);
        DataBuffer in;
        fill(in, pt);
        RecordingLog log;
        auto out = c.encryptData(in, nullptr, log, false);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->getSize(), 16u);
        // The held-back bytes are copied, not taken out of the caller's buffer, which keeps its 20
        // bytes.
        EXPECT_EQ(in.getSize(), 20u);
        EXPECT_TRUE(c.chunkInProgress());
    }
    {
        // 10 bytes first produce nothing; a last chunk of 6 encrypts the 16
        // as one whole buffer.
        ClsCrypt c;
        make(c);
        Bytes whole = encryptWhole(c, Bytes(pt.begin(), pt.begin() + 16));
        Bytes got = encryptChunked(c, Bytes(pt.begin(), pt.begin() + 16), {10, 6});
        EXPECT_EQ(hex(got), hex(whole));
        // 16 bytes of data plus a full block of scheme 0 padding.
        EXPECT_EQ(got.size(), 32u);
    }
    {
        // 64000 + 64000 + 10 bytes give the whole-buffer result; so do
        // 64000 + 64000 + an empty last chunk, which ends with the padding
        // block.
        ClsCrypt c;
        make(c);
        // 64000 is 4000 blocks of 16, so the large chunks leave no partial block behind, and the
        // last chunk alone decides how the sequence ends.
        Bytes big = randomBytes(128010, 9);
        EXPECT_EQ(hex(encryptChunked(c, big, {64000, 64000, 10})), hex(encryptWhole(c, big)));
        Bytes exact(big.begin(), big.begin() + 128000);
        Bytes whole = encryptWhole(c, exact);
        EXPECT_EQ(whole.size(), 128016u);
        EXPECT_EQ(hex(encryptChunked(c, exact, {64000, 64000, 0})), hex(whole));
    }
    {
        // A finished sequence leaves nothing behind for the next one.
        ClsCrypt c;
        make(c);
        // 13 bytes are less than a block and are held until the 7 that follow. If any of them
        // survived the last chunk, the second sequence would encrypt different data.
        Bytes a = encryptChunked(c, pt, {13, 7});
        Bytes b = encryptChunked(c, pt, {13, 7});
        EXPECT_EQ(hex(a), hex(b));
        EXPECT_EQ(hex(a), hex(encryptWhole(c, pt)));
    }
    {
        // Public-key encryption runs on whole buffers only: without
        // certificates it says so; streamed in pieces it cannot run at all.
        ClsCrypt c;
        c.setCryptAlgorithm("pki");
        DataBuffer in;
        fill(in, pt);
        RecordingLog log;
        EXPECT_FALSE(c.encryptData(in, nullptr, log, false));
        EXPECT_NE(std::find(log.errors.begin(), log.errors.end(),
                            "No encryption certificates were specified."),
                  log.errors.end());
        // Three pieces: the first goes to the first-chunk engine.
        Bytes big = randomBytes(140000, 5);
        MemoryDataSource src;
        src.setData(big.data(), uint32_t(big.size()), false);
        DataBuffer held;
        OutputDataBuffer output(&held);
        RecordingLog log2;
        EXPECT_FALSE(c.encryptSourceToOutput(src, output, nullptr, log2));
        EXPECT_NE(std::find(log2.errors.begin(), log2.errors.end(),
                            "Cannot do public-key encryption in chunks."),
                  log2.errors.end());
    }
}

TEST(ClsCrypt, SettingsAndMessages) {
    ClsCrypt c;
    EXPECT_EQ(c.getAlgorithmId(), 2);
    EXPECT_EQ(c.getKeyLength(), 128);
    EXPECT_STREQ(c.internalAlgorithmName().getString(), "rijndael");
    // Surrounding spaces, capitals and the hyphen are all dropped from the stored name.
    c.setCryptAlgorithm(" Triple-DES ");
    EXPECT_STREQ(c.cryptAlgorithm().getString(), "tripledes");
    EXPECT_EQ(c.getAlgorithmId(), 7);
    // The id returns to 2 rather than staying at the 7 set just before, so an unsupported name
    // does not keep the earlier selection.
    c.setCryptAlgorithm("idea");
    EXPECT_EQ(c.getAlgorithmId(), 2);

    // A new facade: AES-128-CBC, zero IV, scheme 0.
    {
        ClsCrypt d;
        Bytes key = randomBytes(16, 5), pt = randomBytes(40, 6);
        d.setSecretKeyBytes(key.data(), 16);
        ClsCrypt e;
        e.setSecretKeyBytes(key.data(), 16);
        e.setIvBytes(Bytes(16, 0).data(), 16);
        EXPECT_EQ(hex(encryptWhole(d, pt)), hex(encryptWhole(e, pt)));
        // 40 bytes leave 8 in the last block, and scheme 0 adds 8 more.
        EXPECT_EQ(encryptWhole(d, pt).size(), 48u);
    }

    // No key: encryption refuses, decryption does not check.
    DataBuffer in;
    fill(in, randomBytes(32, 1));
    RecordingLog log;
    c.setCryptAlgorithm("aes");
    EXPECT_FALSE(c.encryptWithParams(in, nullptr, log));
    // ASSERT, because back() on an empty vector is undefined.
    ASSERT_FALSE(log.errors.empty());
    EXPECT_EQ(log.errors.back(),
              "No secret key has been set.  Need a secret key for symmetric encryption algorithms");
    EXPECT_TRUE(c.decryptWithParams(in, log));

    // The DES log name follows the key length.
    Bytes key = randomBytes(24, 2);
    c.setCryptAlgorithm("des");
    // 24 bytes are enough for the longer of the two key lengths tried below.
    c.setSecretKeyBytes(key.data(), 24);
    for (auto [bits, name] : {std::pair{168, "3des"}, std::pair{56, "des"}}) {
        // A new log for each length, so that the name recorded in the first round cannot satisfy
        // the second.
        RecordingLog l;
        c.setKeyLength(bits);
        ASSERT_TRUE(c.encryptWithParams(in, nullptr, l));
        EXPECT_EQ(l.data["algorithm"], name);
    }

    // "none" copies.
    c.setCryptAlgorithm("none");
    // The 32 bytes come back as 32: no padding is added, although the scheme is still 0.
    EXPECT_EQ(hex(encryptWhole(c, toBytes(&in))), hex(toBytes(&in)));
}

// The parameter log names lengths, never the key, the IV or the data.
TEST(ClsCrypt, ParameterLogHoldsNoSecrets) {
    ClsCrypt c;
    // The key and IV are fixed patterns rather than random bytes, so their hex form is easy to
    // recognise in a log and short prefixes such as "A1B2" can be searched for.
    Bytes key = unhex("A1B2C3D4E5F60718293A4B5C6D7E8F90");
    Bytes iv = unhex("0F1E2D3C4B5A69788796A5B4C3D2E1F0");
    c.setSecretKeyBytes(key.data(), 16);
    c.setIvBytes(iv.data(), 16);
    const std::string secret = "Attack at dawn, the password is swordfish";
    DataBuffer in, out;
    in.append(secret.data(), uint32_t(secret.size()));
    Logger log;
    ASSERT_TRUE(c.encryptBytes(in, out, nullptr, log, true));
    StringBuffer xml;
    log.getXml(xml);
    // Both renderings are searched, since a value could appear in one and not in the other.
    std::string all = cryptLogText(log) + xml.getString();
    std::string upper = all;
    // Log and search text are both put in capitals, so hex digits are found in either case.
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    for (const Bytes& b : {key, iv}) {
        std::string h = hex(b);
        std::transform(h.begin(), h.end(), h.begin(), ::toupper);
        EXPECT_EQ(upper.find(h), std::string::npos) << all;
        // Also looks for the form written in groups of four digits, such as "A1B2 C3D4", which the
        // unbroken search above would miss.
        EXPECT_EQ(upper.find(h.substr(0, 4) + " " + h.substr(4, 4)), std::string::npos) << all;
        EXPECT_EQ(upper.find("A1B2"), std::string::npos) << all;
    }
    EXPECT_EQ(all.find("swordfish"), std::string::npos) << all;
    // These two show that the parameters were logged at all; with an empty log the searches above
    // would pass without proving anything.
    EXPECT_NE(all.find("secretKeyNumBytes"), std::string::npos) << all;
    EXPECT_NE(all.find("inDataNumBytes"), std::string::npos) << all;
}

// A data source streamed to an output gives the whole-buffer encryption,
// from memory and from a file (whose end shows only after a read of nothing).
TEST(ClsCrypt, EncryptSourceToOutput) {
    namespace fs = std::filesystem;
    Bytes key = randomBytes(32, 11), iv = randomBytes(16, 12);
    // The process id keeps test runs going on at the same time from writing to one another's file.
    const fs::path path = fs::temp_directory_path() / ("ts_clscrypt_" + std::to_string(::getpid()));
    for (const char* alg : {"aes", "blowfish", "des", "arc4"}) {
        // Covers nothing, one short piece, exact multiples of 64000, one byte past it, and a
        // length that ends in a partial block.
        for (size_t len : {size_t(0), size_t(100), size_t(64000), size_t(64001), size_t(128000),
                           size_t(200003)}) {
            ClsCrypt c;
            c.setCryptAlgorithm(alg);
            // With 168 bits the "des" name runs as 3DES, as the log name test shows; the others
            // take 256 bits, which the 32-byte key covers.
            c.setKeyLength(alg == std::string("des") ? 168 : 256);
            c.setSecretKeyBytes(key.data(), 32);
            c.setIvBytes(iv.data(), 16);
            Bytes pt = randomBytes(len, uint32_t(len + 1));
            Bytes whole = encryptWhole(c, pt);
            for (bool file : {false, true}) {
                DataBuffer held;
                OutputDataBuffer output(&held);
                RecordingLog log;
                bool ok;
                if (file) {
                    // The stream is a temporary, so it is flushed and closed at the end of this
                    // statement, before the file is opened for reading. Opening it truncates the
                    // file, so no tail of longer data from an earlier round is left.
                    std::ofstream(path, std::ios::binary)
                        .write(reinterpret_cast<const char*>(pt.data()), std::streamsize(len));
                    // The unique_ptr owns the source and closes out its life within this round,
                    // before the file is rewritten or removed.
                    std::unique_ptr<FileDataSource> src(
                        openFileDataSource(path.string().c_str(), log));
                    ASSERT_TRUE(src);
                    ok = c.encryptSourceToOutput(*src, output, nullptr, log);
                } else {
                    MemoryDataSource src;
                    src.setData(pt.data(), uint32_t(len), false);
                    ok = c.encryptSourceToOutput(src, output, nullptr, log);
                }
                EXPECT_TRUE(ok) << alg << " " << len;
                EXPECT_EQ(hex(toBytes(&held)), hex(whole))
                    << alg << " len " << len << (file ? " file" : " memory");
            }
        }
    }
    fs::remove(path);

    // A failing output is a failure.
    class FailingOutput : public Output {
    public:
        // Reports that no bytes were written. It logs nothing itself, so the return value is the
        // one sign of failure the facade gets.
        uint32_t write(const void*, uint32_t, uint32_t, ProgressMonitor*, LogBase&) override {
            return 0;
        }
    } failing;
    ClsCrypt c;
    c.setSecretKeyBytes(key.data(), 16);
    Bytes pt = randomBytes(70000, 3);
    MemoryDataSource src;
    src.setData(pt.data(), uint32_t(pt.size()), false);
    RecordingLog log;
    EXPECT_FALSE(c.encryptSourceToOutput(src, failing, nullptr, log));
}

TEST(ClsCrypt, Pkcs7ContentEncryptionIdentifiers) {
    ClsCrypt c;
    RecordingLog log;
    // The first two fields are the request and the rest what the identifier must hold. AES sizes
    // are rounded up, 100 to 128 and 193 to 256. Id 7 turns on the key length: 40 bits give single
    // DES and 41 give three-key 3DES, stored as 192. Id 9 is RC4, which has no IV.
    struct Case {
        int id, bits;
        const char* oid;
        int storedBits;
        uint32_t ivBytes;
    } cases[] = {
        {2, 100, "2.16.840.1.101.3.4.1.2", 128, 16},  {2, 192, "2.16.840.1.101.3.4.1.22", 192, 16},
        {2, 193, "2.16.840.1.101.3.4.1.42", 256, 16}, {7, 40, "1.3.14.3.2.7", 40, 8},
        {7, 41, "1.2.840.113549.3.7", 192, 8},        {8, 40, "1.2.840.113549.3.2", 40, 8},
        {9, 128, "1.2.840.113549.3.4", 128, 0},
    };
    for (const Case& k : cases) {
        AlgorithmIdentifier alg;
        ASSERT_TRUE(c.pkcs7ContentEncryptionAlg(k.id, k.bits, alg, log));
        EXPECT_STREQ(alg.m_oid.getString(), k.oid);
        EXPECT_EQ(alg.m_keyLength, k.storedBits);
        EXPECT_EQ(alg.m_iv.getSize(), k.ivBytes);
        ClsCrypt d;
        // ECB is set first so that the mode check below proves something: 0 is reached only if
        // applying the identifier switches the facade to CBC.
        d.setCipherMode(1);
        ASSERT_TRUE(d.applyAlgorithmIdentifier(alg, log));
        EXPECT_EQ(d.getAlgorithmId(), k.id);
        EXPECT_EQ(d.getCipherMode(), 0);
    }
    AlgorithmIdentifier rc2;
    ASSERT_TRUE(c.pkcs7ContentEncryptionAlg(8, 40, rc2, log));
    ClsCrypt d;
    // A new facade starts at 128 bits, so the 40 read back for both the key length and the
    // effective length must come from the identifier.
    ASSERT_TRUE(d.applyAlgorithmIdentifier(rc2, log));
    EXPECT_EQ(d.getKeyLength(), 40);
    EXPECT_EQ(d.getRc2EffectiveKeyLength(), 40);
    AlgorithmIdentifier bad;
    // Id 4 has no identifier in this mapping and is refused; the same object then carries an
    // unknown OID for the opposite direction.
    EXPECT_FALSE(c.pkcs7ContentEncryptionAlg(4, 128, bad, log));
    bad.m_oid.setString("1.2.3");
    EXPECT_FALSE(d.applyAlgorithmIdentifier(bad, log));
}

// PBKDF2 against RFC 6070 and python's hashlib for other hashes; PBKDF1
// against an iterated hashlib digest.
TEST(Pkcs5, KeyDerivationsMatchPublishedVectorsAndHashlib) {
    struct Vec {
        const char* pw;
        const char* salt;
        int iter;
        uint32_t len;
        const char* dk;
    } rfc6070[] = {
        {"password", "salt", 1, 20, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
        {"password", "salt", 2, 20, "ea600e44311f192490414fa62d3027f05da0c066"},
        {"password", "salt", 4096, 20, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25,
         "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
    };
    for (const Vec& v : rfc6070) {
        DataBuffer salt, out;
        // The salt goes in without its terminating zero byte, which would change the derived key.
        salt.append(v.salt, uint32_t(strlen(v.salt)));
        ASSERT_TRUE(pbkdf2(v.pw, "sha1", salt, v.iter, v.len, out));
        // The 25-byte vector is longer than the 20-byte SHA-1 digest, so it also checks that a
        // second block is derived and cut to length.
        EXPECT_EQ(hex(toBytes(&out)), v.dk);
    }
    Oracle oracle;
    // The inputs are kept next to the answer index, because the derivations under test run only
    // after the batch has returned.
    struct Q {
        bool kdf2;
        std::string hash, pw;
        Bytes salt;
        int iter;
        uint32_t len;
        size_t a;
    };
    std::vector<Q> qs;
    std::mt19937 rng(3);
    for (const char* h : {"sha1", "sha256", "sha384", "sha512", "md5"}) {
        for (int i = 0; i < 4; ++i) {
            // Even rounds ask for PBKDF2 and odd ones for PBKDF1, two of each per hash. Output
            // lengths of 1 to 70 bytes can exceed the digest, up to 64 bytes for SHA-512, so
            // PBKDF1 is also checked beyond the single digest its standard form allows.
            Q q{i % 2 == 0,
                h,
                "pw" + std::to_string(rng()),
                randomBytes(1 + rng() % 20, rng()),
                int(rng() % 50),
                uint32_t(1 + rng() % 70),
                0};
            // The draw gives 0 to 49 iterations, and a derivation needs at least one.
            if (q.iter == 0) q.iter = 1;
            Bytes pwb(q.pw.begin(), q.pw.end());
            // The password is sent in hex, like the salt, so its characters cannot disturb the
            // fields of the question.
            q.a = oracle.ask(std::string(q.kdf2 ? "pbkdf2 " : "pbkdf1 ") + q.hash + " " + hex(pwb) +
                             " " + (q.salt.empty() ? "" : hex(q.salt)) + " " +
                             std::to_string(q.iter) + " " + std::to_string(q.len));
            qs.push_back(q);
        }
    }
    oracle.run();
    for (const Q& q : qs) {
        DataBuffer salt, out;
        fill(salt, q.salt);
        if (q.kdf2)
            EXPECT_TRUE(pbkdf2(q.pw.c_str(), q.hash.c_str(), salt, q.iter, q.len, out));
        else
            EXPECT_TRUE(pbkdf1(q.pw.c_str(), q.hash.c_str(), salt, q.iter, q.len, out));
        EXPECT_EQ(hex(toBytes(&out)), hex(oracle.answer(q.a))) << q.hash << " " << q.kdf2;
    }
}

// PBES1 and PBES2 through the facade's password-based algorithms, checked
// against hashlib's derivations and libcrypto's ciphers.
TEST(Pkcs5, PasswordBasedEncryptionThroughTheFacade) {
    // 77 bytes need 3 bytes of padding in 8-byte and in 16-byte blocks alike, so each ciphertext
    // is 80 bytes.
    Bytes salt = randomBytes(8, 21), iv = randomBytes(16, 22), pt = randomBytes(77, 23);
    const std::string pw = "s3cret pass";
    Bytes pwb(pw.begin(), pw.end());
    Oracle oracle;
    // The 16 bytes of the first key are later split into an 8-byte DES key and an 8-byte IV; the
    // 32 bytes of the second are a whole AES-256 key.
    const size_t dk1 = oracle.ask("pbkdf1 md5 " + hex(pwb) + " " + hex(salt) + " 1024 16");
    const size_t dk2 = oracle.ask("pbkdf2 sha256 " + hex(pwb) + " " + hex(salt) + " 1024 32");
    // Run separately, because the cipher questions further down need these keys as input, and an
    // Oracle answers one batch.
    oracle.run();
    const Bytes k1 = oracle.answer(dk1), k2 = oracle.answer(dk2);

    auto facade = [&](const char* scheme, const char* inner, int keyLength, const char* hash) {
        auto c = std::make_unique<ClsCrypt>();
        c->setCryptAlgorithm(scheme);
        c->setPbesAlgorithm(inner);
        c->setKeyLength(keyLength);
        c->setHashAlgorithm(hash);
        DataBuffer s;
        fill(s, salt);
        c->setSalt(s);
        c->setIterationCount(1024);
        // Set for both schemes, but it matters for PBES2 alone: PBES1 takes its IV from the
        // derived key, which the expected values below show.
        c->setIvBytes(iv.data(), 16);
        XString x;
        // A zero byte ends the password.
        std::string withNul = pw + std::string(1, '\0') + "ignored";
        // The length is passed explicitly so that the zero byte and the text after it get into the
        // string. The reference keys were derived from the 11 bytes before it.
        x.setFromUtf8N(withNul.data(), int32_t(withNul.size()));
        c->setPassword(x);
        return c;
    };
    Oracle check;
    struct Want {
        std::unique_ptr<ClsCrypt> c;
        Bytes ct;
        size_t a;
    };
    std::vector<Want> wants;
    {
        // Inner DES with a key length below 112: single DES, key = DK[0..7],
        // IV = DK[8..15], as in PKCS #5.
        auto c = facade("pbes1", "des", 64, "md5");
        Bytes ct = encryptWhole(*c, pt);
        size_t a = check.cipher("enc", "DES-CBC", Bytes(k1.begin(), k1.begin() + 8),
                                Bytes(k1.begin() + 8, k1.end()), pkcs7(pt, 8));
        // The facade is moved into the list after its last use here, and is needed again to
        // decrypt. The order of the list matters too, as the PBES2 entry is later read as
        // wants[2].
        wants.push_back({std::move(c), ct, a});
    }
    {
        // Key length 128 (the default) gives 2-key 3DES, and the second DES
        // key comes out as 8 zero bytes.
        auto c = facade("pbes1", "des", 128, "md5");
        Bytes ct = encryptWhole(*c, pt);
        Bytes key = concat(Bytes(k1.begin(), k1.begin() + 8), Bytes(8, 0));
        size_t a =
            check.cipher("enc", "DES-EDE-CBC", key, Bytes(k1.begin() + 8, k1.end()), pkcs7(pt, 8));
        wants.push_back({std::move(c), ct, a});
    }
    {
        auto c = facade("pbes2", "aes", 256, "sha256");
        Bytes ct = encryptWhole(*c, pt);
        // Here the configured IV is used as it stands, and the whole derived key goes to the
        // cipher.
        size_t a = check.cipher("enc", "AES-256-CBC", k2, iv, pkcs7(pt, 16));
        wants.push_back({std::move(c), ct, a});
    }
    check.run();
    for (Want& w : wants) {
        EXPECT_EQ(hex(w.ct), hex(check.answer(w.a)));
        EXPECT_EQ(hex(decryptWhole(*w.c, w.ct)), hex(pt));
    }
    // Streamed in pieces the password-based schemes cannot run; a chunk call
    // of the facade gives them the whole buffer instead.
    auto c = facade("pbes2", "aes", 256, "sha256");
    Bytes big = randomBytes(140000, 24);
    MemoryDataSource src;
    src.setData(big.data(), uint32_t(big.size()), false);
    DataBuffer held;
    OutputDataBuffer output(&held);
    RecordingLog log;
    EXPECT_FALSE(c->encryptSourceToOutput(src, output, nullptr, log));
    EXPECT_NE(std::find(log.errors.begin(), log.errors.end(), "PBES2 not supported with chunks."),
              log.errors.end());
    // The first flag is still set, so this would open a sequence for an ordinary cipher. The
    // result must still be the complete, padded ciphertext; it can be compared directly since
    // salt, IV and password are the same.
    c->setLastChunk(false);
    EXPECT_EQ(hex(encryptWhole(*c, pt)), hex(wants[2].ct));
}

namespace {

// The interop key: MD5(password) || MD5(base64(password)), asked of the oracle.
Bytes header(uint8_t cipherNo, uint32_t plainLen, uint32_t keyBits) {
    // 24 bytes: the name in bytes 0 to 6, the cipher number at 8, the plaintext length at 12 and
    // the key bits at 16. The bytes between and after stay zero. Both numbers are stored least
    // significant byte first, so 20 is 14 00 00 00 and 256 is 00 01 00 00.
    Bytes h(24, 0);
    memcpy(h.data(), "tessaro", 7);
    h[8] = cipherNo;
    for (int i = 0; i < 4; ++i) {
        h[12 + i] = uint8_t(plainLen >> (8 * i));
        h[16 + i] = uint8_t(keyBits >> (8 * i));
    }
    return h;
}

Bytes interopDecrypt(const char* password, const Bytes& data, bool* ok = nullptr) {
    ClsAesInterop x;
    x.setSecretKey(password);
    DataBuffer in, out;
    fill(in, data);
    // The output starts with old content, so a result that is expected to be empty also proves
    // that decrypt clears the buffer, on failure as well.
    out.append("stale", 5);
    bool r = x.decrypt(in, out);
    if (ok) *ok = r;
    return toBytes(&out);
}

} // namespace

// Interop data written elsewhere: the header names the cipher and the
// plaintext length; data without it is AES-CBC with a zero IV.
TEST(ClsAesInterop, ReadsHeaderAndPlainForms) {
    const char* pw = "interop password";
    Bytes pwb(pw, pw + strlen(pw));
    Bytes pt = randomBytes(20, 31);
    Oracle o;
    const size_t keyQ = o.ask("pwkey " + hex(pwb));
    o.run();
    const Bytes key = o.answer(keyQ);
    // Two MD5 digests of 16 bytes. The slices below take the first 16 for the 128-bit keys, so the
    // length is checked before them.
    ASSERT_EQ(key.size(), 32u);

    // The Twofish default IV: four words stored least significant byte first.
    Bytes tfIv;
    for (uint32_t w : TwoFish::kDefaultIvWords)
        for (int i = 0; i < 4; ++i)
            tfIv.push_back(uint8_t(w >> (8 * i)));

    Oracle enc;
    // The fill is not valid padding, so the 20 bytes can be recovered only by using the length in
    // the header.
    const Bytes padded = concat(pt, Bytes(12, 0xEE)); // 32 bytes, arbitrary fill
    const size_t aes128 = enc.cipher("enc", "AES-128-CBC", Bytes(key.begin(), key.begin() + 16),
                                     Bytes(16, 0), padded);
    const size_t aes256 = enc.cipher("enc", "AES-256-CBC", key, Bytes(16, 0), padded);
    const size_t bf =
        enc.cipher("enc", "blowfishle-ecb", Bytes(key.begin(), key.begin() + 16), {}, padded);
    const size_t tf = enc.cipher("enc", "twofish-cbc", key, tfIv, padded);
    // This one does carry real padding, because without a header nothing else tells where the
    // plaintext ends.
    const size_t plainAes = enc.cipher("enc", "AES-128-CBC", Bytes(key.begin(), key.begin() + 16),
                                       Bytes(16, 0), pkcs7(pt, 16));
    enc.run();

    // Cipher number 1 appears with 128 and 256 bits, which shows that the key length is read from
    // the header and not tied to the cipher. Number 2 is the little-endian Blowfish of the oracle
    // and 3 is Twofish.
    struct Case {
        uint8_t cipherNo;
        uint32_t keyBits;
        size_t answer;
    } cases[] = {{1, 128, aes128}, {1, 256, aes256}, {2, 128, bf}, {3, 256, tf}};
    for (const Case& k : cases) {
        Bytes data = concat(header(k.cipherNo, 20, k.keyBits), enc.answer(k.answer));
        bool ok = false;
        EXPECT_EQ(hex(interopDecrypt(pw, data, &ok)), hex(pt)) << int(k.cipherNo);
        EXPECT_TRUE(ok);
    }
    // A plaintext length beyond the payload gives nothing.
    EXPECT_TRUE(interopDecrypt(pw, concat(header(1, 33, 128), enc.answer(aes128))).empty());
    // An unknown cipher or a cut header fails and leaves no stale bytes.
    bool ok = true;
    EXPECT_TRUE(interopDecrypt(pw, concat(header(9, 20, 128), enc.answer(aes128)), &ok).empty());
    EXPECT_FALSE(ok);
    const Bytes h = header(1, 20, 128);
    // Twelve bytes still hold the name and the cipher number but end before the plaintext length,
    // so the data is recognised as the header form and then refused.
    EXPECT_TRUE(interopDecrypt(pw, Bytes(h.begin(), h.begin() + 12), &ok).empty());
    EXPECT_FALSE(ok);
    // Without the header: AES-128-CBC, zero IV, padding removed.
    EXPECT_EQ(hex(interopDecrypt(pw, enc.answer(plainAes))), hex(pt));
    // Empty input is neither form and gives empty output.
    EXPECT_TRUE(interopDecrypt(pw, {}).empty());
}

// The private-key cache's AES: the padding is removed once, so plaintext
// bytes that look like padding stay.
TEST(ClsAesInterop, DecryptAes128WithPasswordRemovesPaddingOnce) {
    const char* pw = "cache password";
    Bytes pwb(pw, pw + strlen(pw));
    Oracle o;
    const size_t keyQ = o.ask("pwkey " + hex(pwb));
    o.run();
    const Bytes key = o.answer(keyQ);
    // The plaintext is 32 bytes and ends in 02 02. Padding adds 16 bytes of value 16, making 48;
    // removing that once gives back the 32, while a second removal would cut them to 30.
    Bytes pt = concat(randomBytes(30, 41), Bytes{0x02, 0x02});
    Oracle enc;
    const size_t a = enc.cipher("enc", "AES-128-CBC", Bytes(key.begin(), key.begin() + 16),
                                Bytes(16, 0), pkcs7(pt, 16));
    enc.run();
    const Bytes ct = enc.answer(a);
    DataBuffer out;
    RecordingLog log;
    ASSERT_TRUE(decryptAes128WithPassword(128, pw, ct.data(), uint32_t(ct.size()), out, log));
    EXPECT_EQ(hex(toBytes(&out)), hex(pt));
    // The wrong key is noticed through the padding. Some keys could leave valid padding by chance,
    // but the fixed data makes this outcome the same on each run. The buffer still held the 32
    // bytes of the successful call, so the size check below shows it is cleared.
    EXPECT_FALSE(decryptAes128WithPassword(128, "wrong", ct.data(), uint32_t(ct.size()), out, log));
    EXPECT_EQ(out.getSize(), 0u);
    // Zero bytes of input count as success, unlike the null password and the 10 bytes below, which
    // are not a whole number of blocks.
    EXPECT_TRUE(decryptAes128WithPassword(128, pw, ct.data(), 0, out, log));
    EXPECT_FALSE(decryptAes128WithPassword(128, nullptr, ct.data(), uint32_t(ct.size()), out, log));
    EXPECT_FALSE(decryptAes128WithPassword(128, pw, ct.data(), 10, out, log));
}
