// HMAC against RFC 2202 and RFC 4231 and against python3's hmac module, and
// the digest by hash id that it rests on.

#include "core/text/DataBuffer.h"
#include "crypto/AlgorithmIds.h"
#include "crypto/DigestById.h"
#include "crypto/Hmac.h"
#include "tests/crypto/DigestTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::testing;

namespace {

// Converts exactly getSize() bytes, so a digest with stray bytes before or after it gives a longer
// string and fails the comparison.
std::string hexOf(const DataBuffer& db) {
    return toHex(db.getData(), db.getSize());
}

// Hashes the same three bytes under each id, so a different digest can come only from the
// algorithm the id selects. Ids 6, 0 and 13 must give the digest of id 1.
TEST(DigestById, EveryComputedIdGivesItsOwnDigest) {
    const struct {
        int32_t id;
        // Expected digest of the text "abc" in lowercase hex, two digits for each byte.
        const char* abc;
    } cases[] = {
        {1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {2,
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca1"
         "34c825a7"},
        {3,
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
         "a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {4, "da853b0d3f88d99b30283a69e6ded6bb"},
        {5, "900150983cd24fb0d6963f7d28e17f72"},
        {7, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {8, "a448017aaf21d8525fc10ae87aa6729d"},
        {9, "c14a12199c66e4ba84636b0f69144c77"},
        {10, "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
        {11, "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
        {12, "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d"},
        // Ids the library does not compute are digested as SHA-1.
        {6, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {0, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {13, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    };
    for (const auto& c : cases) {
        DataBuffer out;
        out.append("old contents", 12); // cleared first
        digestBytes("abc", 3, c.id, out);
        EXPECT_EQ(hexOf(out), c.abc) << "id " << c.id;
        // digestLength has to follow the same fallback as digestBytes: for id 13 both must speak
        // of 20 bytes, the length of SHA-1.
        EXPECT_EQ(out.getSize(), digestLength(c.id)) << "id " << c.id;
    }
}

// ---------------------------------------------------------------------------

Bytes repeat(uint8_t b, size_t n) {
    return Bytes(n, b);
}

// Counts upward from the first value, and the cast wraps past 255 to 0. range(0x01, 25) gives the
// bytes 01 to 19 in hex, the key of one RFC 2202 case.
Bytes range(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(from + i);
    return b;
}

// Takes the key first, while hmacDigest takes the message first. Both are plain byte pointers with
// a length, so a swapped pair would still compile and give a wrong MAC. An empty vector is passed
// as length 0, and its pointer may be null.
std::string mac(const Bytes& key, const Bytes& msg, int32_t id) {
    DataBuffer out;
    hmacDigest(msg.data(), uint32_t(msg.size()), key.data(), uint32_t(key.size()), id, out);
    return hexOf(out);
}

// A null md5 or sha1 means the case has no expected value for that hash. The RFC uses 16-byte keys
// for MD5 and 20-byte keys for SHA-1 in some cases, so those appear here as two rows with one
// digest each.
TEST(Hmac, Rfc2202) {
    // 80 bytes is more than the 64-byte block of MD5 and SHA-1, so HMAC must first replace the key
    // by its digest of 16 or 20 bytes.
    const Bytes big = repeat(0xaa, 80);
    const Bytes larger = asBytes("Test Using Larger Than Block-Size Key - Hash Key First");
    // This text has 73 characters, so the message alone already runs past one 64-byte block.
    const Bytes twoBlocks =
        asBytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
    const struct {
        Bytes key, msg;
        const char *md5, *sha1;
    } cases[] = {
        {repeat(0x0b, 16), asBytes("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d", nullptr},
        {repeat(0x0b, 20), asBytes("Hi There"), nullptr,
         "b617318655057264e28bc0b6fb378c8ef146be00"},
        {asBytes("Jefe"), asBytes("what do ya want for nothing?"),
         "750c783e6ab0b503eaa86e310a5db738", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6", nullptr},
        {repeat(0xaa, 20), repeat(0xdd, 50), nullptr, "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {range(0x01, 25), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {big, larger, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {big, twoBlocks, "6f630fad67cda0ee1fb1f562db3aa53e",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const auto& c : cases) {
        if (c.md5) {
            EXPECT_EQ(mac(c.key, c.msg, hashid::kMd5), c.md5);
        }
        if (c.sha1) {
            EXPECT_EQ(mac(c.key, c.msg, hashid::kSha1), c.sha1);
        }
    }
}

TEST(Hmac, Rfc4231) {
    // 131 bytes exceeds both block lengths in play, 64 for SHA-256 and 128 for SHA-384 and
    // SHA-512, so one key exercises the hashed-key branch for all three.
    const Bytes bigKey = repeat(0xaa, 131);
    const struct {
        Bytes key, msg;
        const char *sha256, *sha384, *sha512;
    } cases[] = {
        {repeat(0x0b, 20), asBytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b"
         "2"
         "fa9cb6",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "e"
         "a3f4e4be9d914eeb61f1702e696c203a126854"},
        {asBytes("Jefe"), asBytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecf"
         "a"
         "b21649",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8"
         "f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {bigKey, asBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "4ece084485813e9088d2c63a041bc5b44f9ef1012a2b588f3cd11f05033ac4c60c2ef6ab4030fe8296248df16"
         "3"
         "f44952",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d"
         "6a1e5295e64f73f63f0aec8b915a985d786598"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mac(c.key, c.msg, hashid::kSha256), c.sha256);
        EXPECT_EQ(mac(c.key, c.msg, hashid::kSha384), c.sha384);
        EXPECT_EQ(mac(c.key, c.msg, hashid::kSha512), c.sha512);
    }
}

// Keys around every block length (the boundary where a key is hashed first)
// and messages of several lengths, against python3's hmac module.
TEST(Hmac, AgreesWithPythonAroundTheBlockLength) {
    // The name is what Python's hmac.new accepts and the id is what hmacDigest accepts, so a row
    // must name the same algorithm twice.
    const struct {
        const char* name;
        int32_t id;
    } algos[] = {{"md5", 5},    {"sha1", 1},   {"sha256", 7},
                 {"sha384", 2}, {"sha512", 3}, {"ripemd160", 10}};
    std::vector<std::pair<Bytes, Bytes>> cases;
    // 63, 64 and 65 straddle the 64-byte block, and 127, 128 and 129 the 128-byte block of SHA-384
    // and SHA-512. Eleven key lengths by five message lengths make 55 cases, each run under six
    // algorithms.
    for (uint32_t keyLen : {0u, 1u, 20u, 63u, 64u, 65u, 100u, 127u, 128u, 129u, 300u})
        for (uint32_t msgLen : {0u, 1u, 64u, 200u, 5000u})
            cases.push_back({randomBytes(keyLen, keyLen), randomBytes(msgLen, 7 * msgLen + 1)});

    TempDir dir;
    {
        // The inner scope closes the stream, so the cases are written out before python3 opens the
        // file.
        std::ofstream f(dir.path() / "cases.txt");
        // An empty key or message is written as "-", because split() in the script would otherwise
        // find fewer than two words and the unpacking would fail.
        for (auto& [k, m] : cases)
            f << (k.empty() ? "-" : toHex(k)) << ' ' << (m.empty() ? "-" : toHex(m)) << '\n';
    }
    // The unnamed stream is destroyed at the end of this statement, which puts the whole script on
    // disk before it is run.
    std::ofstream(dir.path() / "hmac_oracle.py") << R"PY(
import hmac, sys
algos = sys.argv[2].split(',')
for line in open(sys.argv[1]):
    k, m = line.split()
    k = b'' if k == '-' else bytes.fromhex(k)
    m = b'' if m == '-' else bytes.fromhex(m)
    print(' '.join(hmac.new(k, m, a).hexdigest() for a in algos))
)PY";
    // Builds "md5,sha1,sha256,sha384,sha512,ripemd160". The script prints its digests in this
    // order, and the loop below reads them back by walking algos in the same order.
    std::string names;
    for (auto& a : algos)
        names += (names.empty() ? "" : ",") + std::string(a.name);
    std::istringstream out(runCommand("python3 " + (dir.path() / "hmac_oracle.py").string() + " " +
                                      (dir.path() / "cases.txt").string() + " " + names));
    size_t i = 0;
    std::string line;
    // The bound on i keeps surplus output lines from indexing past the cases. Line i of the output
    // answers case i.
    for (; std::getline(out, line) && i < cases.size(); ++i) {
        std::istringstream words(line);
        for (const auto& a : algos) {
            std::string want;
            words >> want;
            // If a line has too few words, want stays empty and this fails at once, naming the
            // algorithm and both lengths.
            ASSERT_EQ(mac(cases[i].first, cases[i].second, a.id), want)
                << a.name << " key " << cases[i].first.size() << " message "
                << cases[i].second.size();
        }
    }
    // Without this check a script that failed to start would print nothing, the loop would not
    // run, and the test would pass having compared nothing.
    EXPECT_EQ(i, cases.size()) << "python3 did not answer every case";
}

// Checks the fixed MD5 and SHA-1 forms, which take the key before the message, against the digests
// hmacDigest must also give for the "Jefe" case, and then how hmacDigest treats its output buffer
// and null inputs.
TEST(Hmac, FixedFormsAndOutputs) {
    const Bytes key = asBytes("Jefe");
    const Bytes msg = asBytes("what do ya want for nothing?");
    uint8_t md5[16], sha1[20];
    hmacMd5(key.data(), 4, msg.data(), uint32_t(msg.size()), md5);
    hmacSha1(key.data(), 4, msg.data(), uint32_t(msg.size()), sha1);
    EXPECT_EQ(toHex(md5, 16), "750c783e6ab0b503eaa86e310a5db738");
    EXPECT_EQ(toHex(sha1, 20), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    hmacMd5(key.data(), 4, msg.data(), uint32_t(msg.size()), nullptr); // nothing happens
    hmacSha1(key.data(), 4, msg.data(), uint32_t(msg.size()), nullptr);

    DataBuffer out;
    out.append("previous", 8);
    hmacDigest(msg.data(), uint32_t(msg.size()), key.data(), 4, hashid::kMd5, out);
    EXPECT_EQ(hexOf(out), "750c783e6ab0b503eaa86e310a5db738") << "only the MAC remains";

    // No key at all acts as an all-zero key; no message is fine too.
    hmacDigest(nullptr, 0, nullptr, 0, hashid::kSha1, out);
    // The buffer still held the 16-byte MD5 MAC from the call before, so a match also shows that
    // this call replaced it.
    EXPECT_EQ(hexOf(out), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

} // namespace
