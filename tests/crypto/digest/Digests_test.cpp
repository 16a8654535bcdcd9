// The digest family against published vectors, independent implementations
// and itself (pieces against one-shot, forks, re-initialisation), each run
// with the processor's SHA instructions and with the portable code.

#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "crypto/CpuFeatures.h"
#include "crypto/digest/Md2.h"
#include "crypto/digest/Md4.h"
#include "crypto/digest/Md5.h"
#include "crypto/digest/Ripemd.h"
#include "crypto/digest/Sha1.h"
#include "crypto/digest/Sha2.h"
#include "tests/crypto/DigestTestSupport.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>

using namespace tessaro;
using namespace tessaro::testing;

namespace {

// A running digest behind one interface, so every test below runs over the
// whole family.
struct Hasher {
    // Hashers are destroyed through pointers to this base, so the destructor has to be virtual.
    virtual ~Hasher() = default;
    // Called before the first update. Tests make a new hasher for each message, so nothing here
    // relies on finish leaving the object ready for another one.
    virtual void init() = 0;
    virtual void update(const uint8_t* p, uint32_t n) = 0;
    virtual Bytes finish() = 0;
};

// Fits the digests that share initialize, update and a final writing to a bare pointer. N must be
// the full digest length, since final has no way to learn the size of the area it is given.
template <class D, uint32_t N> struct RawHasher : Hasher {
    D d;
    void init() override { d.initialize(); }
    void update(const uint8_t* p, uint32_t n) override { d.update(p, n); }
    Bytes finish() override {
        Bytes out(N);
        d.final(out.data());
        return out;
    }
};

// MD2 starts over with reset and delivers into a DataBuffer, so it cannot use the template above.
struct Md2Hasher : Hasher {
    Md2 d;
    void init() override { d.reset(); }
    void update(const uint8_t* p, uint32_t n) override { d.update(p, n); }
    Bytes finish() override {
        DataBuffer out;
        d.final(out);
        // The buffer was empty before final, so its whole contents are the digest.
        return Bytes(out.getData(), out.getData() + out.getSize());
    }
};

// The variant is chosen at run time, so the output length is asked of the object and not fixed as
// a template argument.
struct Sha2Hasher : Hasher {
    Sha2 d;
    explicit Sha2Hasher(Sha2::Type t) : d(t) {}
    void init() override { d.initialize(); }
    void update(const uint8_t* p, uint32_t n) override { d.update(p, n); }
    Bytes finish() override {
        Bytes out(d.digestLength());
        d.final(out.data());
        return out;
    }
};

struct Algo {
    const char* name; // the oracle's name for it
    uint32_t length;
    uint32_t blockSize;
    // Builds a new hasher on each call, so no state passes from one message to the next.
    std::function<std::unique_ptr<Hasher>()> make;
};

const std::vector<Algo>& algorithms() {
    // Built on the first call and not changed afterwards, so references into it, such as those
    // algo returns, stay valid for the rest of the run.
    static const std::vector<Algo> list = {
        {"md2", 16, 16, [] { return std::make_unique<Md2Hasher>(); }},
        {"md4", 16, 64, [] { return std::make_unique<RawHasher<Md4, 16>>(); }},
        {"md5", 16, 64, [] { return std::make_unique<RawHasher<Md5, 16>>(); }},
        {"sha1", 20, 64, [] { return std::make_unique<RawHasher<Sha1, 20>>(); }},
        {"sha256", 32, 64, [] { return std::make_unique<Sha2Hasher>(Sha2::kSha256); }},
        {"sha384", 48, 128, [] { return std::make_unique<Sha2Hasher>(Sha2::kSha384); }},
        {"sha512", 64, 128, [] { return std::make_unique<Sha2Hasher>(Sha2::kSha512); }},
        {"ripemd128", 16, 64, [] { return std::make_unique<RawHasher<Ripemd128, 16>>(); }},
        {"ripemd160", 20, 64, [] { return std::make_unique<RawHasher<Ripemd160, 20>>(); }},
        {"ripemd256", 32, 64, [] { return std::make_unique<RawHasher<Ripemd256, 32>>(); }},
        {"ripemd320", 40, 64, [] { return std::make_unique<RawHasher<Ripemd320, 40>>(); }},
    };
    return list;
}

const Algo& algo(const std::string& name) {
    for (auto& a : algorithms())
        if (name == a.name) return a;
    // Reached only for a name missing from the list. Throwing ends the test with that name in the
    // message.
    throw std::runtime_error("no such algorithm " + name);
}

// The reference path that the tests on pieces compare with: one update holding the whole message.
// It uses whichever code the acceleration setting selects at that moment.
Bytes oneShot(const Algo& a, const Bytes& m) {
    auto h = a.make();
    h->init();
    h->update(m.data(), uint32_t(m.size()));
    return h->finish();
}

// Runs the body with acceleration on and off, restoring it afterwards.
class AccelParam : public ::testing::TestWithParam<bool> {
protected:
    // The switch does not belong to the test object, so it outlives the test that set it.
    void SetUp() override { cpu::setAccelerationEnabled(GetParam()); }
    // Runs after a failed assertion as well, so a broken portable run does not leave acceleration
    // off for the tests that follow. It sets the switch to on and does not restore an earlier
    // value.
    void TearDown() override { cpu::setAccelerationEnabled(true); }
};

// Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string accelName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Accelerated" : "Portable";
}

// ---------------------------------------------------------------------------
// Published vectors: RFC 1319 (with its errata), 1320, 1321, FIPS 180-2 and
// the RIPEMD designers' list. A message of "*N" is N letters 'a'.

struct Vector {
    const char* algo;
    // Either the text itself or a star and a count; vectorMessage turns it into bytes.
    const char* message;
    const char* digest;
};

const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz";
const char* kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 bytes, so it runs past one 64-byte block and ends inside the second.
const char* kDigits8 =
    "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 56 bytes, or 448 bits. A 64-byte block then has 8 bytes left, too few for the padding byte and
// the 8-byte length, so the padding spills into a second block.
const char* k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// 112 bytes, the matching case for 128-byte blocks: 16 bytes remain where the padding byte and the
// 16-byte length need 17.
const char* k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnop"
    "qrlmnopqrsmnopqrstnopqrstu";

// Names must be ones that algorithms() knows, and digests are in lower case to match the output of
// toHex. Long digests are split into adjacent literals, which the compiler joins without a gap.
const Vector kVectors[] = {
    {"md2", "", "8350e5a3e24c153df2275c9f80692773"},
    {"md2", "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"md2", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {"md2", "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {"md2", kAlphabet, "4e8ddff3650292ab5a4108c3aa47940b"},
    {"md2", kAlnum, "da33def2a42df13975352846c30338cd"},
    {"md2", kDigits8, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {"md4", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {"md4", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {"md4", kAlphabet, "d79e1c308aa5bbcdeea8ed63df412da9"},
    {"md4", kAlnum, "043f8582f241db351ce627e153e7f0e4"},
    {"md4", kDigits8, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"md5", kAlphabet, "c3fcd3d76192e4007dfb496cca67e13b"},
    {"md5", kAlnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"md5", kDigits8, "57edf4a22be3c955ac49da2e2107b67a"},
    {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", k448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", "*1000000", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", "*1000000", "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha384", "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c82"
     "5a7"},
    {"sha384", k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746"
     "039"},
    {"sha384", "*1000000",
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8"
     "985"},
    {"sha512", "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"sha512", k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b54"
     "33a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"sha512", "*1000000",
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c"
     "31b"
     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
    {"ripemd128", "", "cdf26213a150dc3ecb610f18f6b38b46"},
    {"ripemd128", "a", "86be7afa339d0fc7cfc785e72f578d33"},
    {"ripemd128", "abc", "c14a12199c66e4ba84636b0f69144c77"},
    {"ripemd128", "message digest", "9e327b3d6e523062afc1132d7df9d1b8"},
    {"ripemd128", kAlphabet, "fd2aa607f71dc8f510714922b371834e"},
    {"ripemd128", k448, "a1aa0689d0fafa2ddc22e88b49133a06"},
    {"ripemd128", kAlnum, "d1e959eb179c911faea4624c60c5c702"},
    {"ripemd128", kDigits8, "3f45ef194732c2dbb2c4a2c769795fa3"},
    {"ripemd128", "*1000000", "4a7f5723f954eba1216c9d8f6320431f"},
    {"ripemd160", "", "9c1185a5c5e9fc54612808977ee8f548b2258d31"},
    {"ripemd160", "a", "0bdc9d2d256b3ee9daae347be6f4dc835a467ffe"},
    {"ripemd160", "abc", "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    {"ripemd160", "message digest", "5d0689ef49d2fae572b881b123a85ffa21595f36"},
    {"ripemd160", kAlphabet, "f71c27109c692c1b56bbdceb5b9d2865b3708dbc"},
    {"ripemd160", k448, "12a053384a9c0c88e405a06c27dcf49ada62eb2b"},
    {"ripemd160", kAlnum, "b0e20b6e3116640286ed3a87a5713079b21f5189"},
    {"ripemd160", kDigits8, "9b752e45573d4b39f4dbd3323cab82bf63326bfb"},
    {"ripemd160", "*1000000", "52783243c1697bdbe16d37f97f68f08325dc1528"},
    {"ripemd256", "", "02ba4c4e5f8ecd1877fc52d64d30e37a2d9774fb1e5d026380ae0168e3c5522d"},
    {"ripemd256", "a", "f9333e45d857f5d90a91bab70a1eba0cfb1be4b0783c9acfcd883a9134692925"},
    {"ripemd256", "abc", "afbd6e228b9d8cbbcef5ca2d03e6dba10ac0bc7dcbe4680e1e42d2e975459b65"},
    {"ripemd256", "message digest",
     "87e971759a1ce47a514d5c914c392c9018c7c46bc14465554afcdf54a5070c0e"},
    {"ripemd256", kAlphabet, "649d3034751ea216776bf9a18acc81bc7896118a5197968782dd1fd97d8d5133"},
    {"ripemd256", k448, "3843045583aac6c8c8d9128573e7a9809afb2a0f34ccc36ea9e72f16f6368e3f"},
    {"ripemd256", kAlnum, "5740a408ac16b720b84424ae931cbb1fe363d1d0bf4017f1a89f7ea6de77a0b8"},
    {"ripemd256", kDigits8, "06fdcc7a409548aaf91368c06a6275b553e3f099bf0ea4edfd6778df89a890dd"},
    {"ripemd256", "*1000000", "ac953744e10e31514c150d4d8d7b677342e33399788296e43ae4850ce4f97978"},
    {"ripemd320", "",
     "22d65d5661536cdc75c1fdf5c6de7b41b9f27325ebc61e8557177d705a0ec880151c3a32a00899b8"},
    {"ripemd320", "a",
     "ce78850638f92658a5a585097579926dda667a5716562cfcf6fbe77f63542f99b04705d6970dff5d"},
    {"ripemd320", "abc",
     "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d"},
    {"ripemd320", "message digest",
     "3a8e28502ed45d422f68844f9dd316e7b98533fa3f2a91d29f84d425c88d6b4eff727df66a7c0197"},
    {"ripemd320", kAlphabet,
     "cabdb1810b92470a2093aa6bce05952c28348cf43ff60841975166bb40ed234004b8824463e6b009"},
    {"ripemd320", k448,
     "d034a7950cf722021ba4b84df769a5de2060e259df4c9bb4a4268c0e935bbc7470a969c9d072a1ac"},
    {"ripemd320", kAlnum,
     "ed544940c86d67f250d232c30b7b3e5770e0c60c8cb9a4cafe3b11388af9920e1b99230b843c86a4"},
    {"ripemd320", kDigits8,
     "557888af5f6d8ed62ab66945c6d2a0a47ecd5341e915eb8fea1d0524955f825dc717e4a008ab2d42"},
    {"ripemd320", "*1000000",
     "bdee37f4371e20646b8b0d862dda16292ae36f40965e8c8509e63d1dbddecc503e2b63eb9245bb66"},
};

Bytes vectorMessage(const char* m) {
    // "*1000000" gives a million letters, read from the number after the star. For the empty
    // message m[0] is the terminator, so it falls through to the plain text case.
    if (m[0] == '*') return Bytes(std::stoul(m + 1), 'a');
    return asBytes(m);
}

using PublishedVectors = AccelParam;

TEST_P(PublishedVectors, EveryAlgorithmReproducesItsStandard) {
    // Uses EXPECT, so one wrong digest does not hide the others.
    for (const auto& v : kVectors) {
        const Bytes m = vectorMessage(v.message);
        EXPECT_EQ(toHex(oneShot(algo(v.algo), m)), v.digest)
            << v.algo << " of \"" << v.message << "\"";
    }
}

// Bool() supplies false and true, so the suite runs once with the portable code and once with
// acceleration allowed.
INSTANTIATE_TEST_SUITE_P(Digests, PublishedVectors, ::testing::Bool(), accelName);

// ---------------------------------------------------------------------------
// Random messages of many lengths against the world: every length from 0 to
// 300 (all padding cases of both block sizes) and exact block multiples.

std::vector<Bytes> oracleMessages() {
    std::vector<Bytes> m;
    // With 64-byte blocks the padding needs another block once 56 bytes are in the last one, with
    // 128-byte blocks once 112 are. Lengths up to 300 pass both limits twice or more.
    for (uint32_t n = 0; n <= 300; ++n)
        m.push_back(randomBytes(n, 1000 + n));
    // 65536 + 17 ends inside a block after a long run of whole ones; 200000 is 3125 blocks of 64
    // but leaves half a block of 128.
    for (uint32_t n : {512u, 1024u, 4096u, 8192u, 65536u, 65536u + 17u, 200000u})
        m.push_back(randomBytes(n, n));
    return m;
}

using IndependentOracle = AccelParam;

TEST_P(IndependentOracle, AgreesWithPythonAndOpensslOnRandomMessages) {
    // The digests the outside tools can compute. The order fixes the meaning of the second index
    // into `expected`.
    const std::vector<std::string> names = {"md4",    "md5",    "sha1",     "sha256",
                                            "sha384", "sha512", "ripemd160"};
    const auto messages = oracleMessages();
    const auto expected = oracleDigests(messages, names);
    // The answers are matched to messages by index, so a short reply must stop the test before the
    // loop.
    ASSERT_EQ(expected.size(), messages.size())
        << "oracle did not answer (python3 / openssl missing?)";
    for (size_t i = 0; i < messages.size(); ++i) {
        // Checked for each row before it is indexed by name.
        ASSERT_EQ(expected[i].size(), names.size());
        for (size_t k = 0; k < names.size(); ++k)
            ASSERT_EQ(toHex(oneShot(algo(names[k]), messages[i])), expected[i][k])
                << names[k] << " of " << messages[i].size() << " bytes";
    }
}

// MD2 and RIPEMD-128/256/320 are in neither python3 nor the openssl command
// line here; the fixture was made with Crypto++ by tools/gen-digest-fixtures.sh.
TEST_P(IndependentOracle, AgreesWithCommittedFixtures) {
    std::ifstream f(std::string(TS_TEST_DATA) + "/crypto/digests-independent.txt");
    ASSERT_TRUE(f.good());
    // The order of the columns in the file. MD4 and RIPEMD-160 are also in the oracle test, which
    // ties the fixture to a second implementation.
    const char* names[] = {"md2", "md4", "ripemd128", "ripemd160", "ripemd256", "ripemd320"};
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        std::istringstream w(line);
        size_t len;
        std::string msgHex;
        w >> len >> msgHex;
        // The dash stands for an empty message, which could not be read as a word of its own.
        const Bytes m = msgHex == "-" ? Bytes() : fromHex(msgHex);
        // Compares the stated length with the decoded bytes, so a damaged row is reported as such
        // and not as a wrong digest.
        ASSERT_EQ(m.size(), len);
        for (const char* name : names) {
            std::string want;
            w >> want;
            ASSERT_EQ(toHex(oneShot(algo(name), m)), want) << name << " of " << len << " bytes";
        }
        ++rows;
    }
    // Keeps a truncated or empty fixture from passing because there was nothing to compare.
    EXPECT_GT(rows, 130);
}

INSTANTIATE_TEST_SUITE_P(Digests, IndependentOracle, ::testing::Bool(), accelName);

// ---------------------------------------------------------------------------
// Feeding in pieces.

using Pieces = AccelParam;

TEST_P(Pieces, EverySplitPointOfTwoBlocksAndABitGivesTheOneShotDigest) {
    // 300 bytes are two 128-byte blocks and 44 bytes more, so the split point passes through every
    // position of a block of each size.
    const Bytes m = randomBytes(300, 7);
    for (const auto& a : algorithms()) {
        const Bytes whole = oneShot(a, m);
        // Both ends are included: a split at 0 makes the first update empty and one at 300 the
        // second.
        for (uint32_t s = 0; s <= m.size(); ++s) {
            auto h = a.make();
            h->init();
            h->update(m.data(), s);
            h->update(m.data() + s, uint32_t(m.size()) - s);
            ASSERT_EQ(h->finish(), whole) << a.name << " split at " << s;
        }
    }
}

TEST_P(Pieces, FixedPieceSizesGiveTheOneShotDigest) {
    // Apart from pieces of one byte, no size below divides 70001, so the last piece is shorter.
    // Pieces of 20000 leave 10001 for the fourth.
    const Bytes m = randomBytes(70001, 8);
    for (const auto& a : algorithms()) {
        const Bytes whole = oneShot(a, m);
        // Sizes just under, equal to and just over the block sizes 16, 64 and 128, where buffering
        // of partial blocks is most easily wrong by one. Pieces of 20000 bring many whole blocks
        // in one call.
        for (uint32_t piece : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 129u, 20000u}) {
            auto h = a.make();
            h->init();
            for (uint32_t off = 0; off < m.size(); off += piece)
                h->update(m.data() + off, std::min<uint32_t>(piece, uint32_t(m.size()) - off));
            ASSERT_EQ(h->finish(), whole) << a.name << " in pieces of " << piece;
        }
    }
}

TEST_P(Pieces, NullAndEmptyUpdatesChangeNothing) {
    const Bytes m = randomBytes(100, 9);
    for (const auto& a : algorithms()) {
        auto h = a.make();
        h->init();
        // 40 bytes leave a partly filled block for each block size, so an empty update that
        // disturbed the pending bytes or the length would change the digest.
        h->update(m.data(), 40);
        h->update(nullptr, 0);
        h->update(m.data(), 0);
        h->update(nullptr, 12); // a null pointer is ignored whatever the length
        h->update(m.data() + 40, 60);
        EXPECT_EQ(h->finish(), oneShot(a, m)) << a.name;
    }
}

INSTANTIATE_TEST_SUITE_P(Digests, Pieces, ::testing::Bool(), accelName);

// ---------------------------------------------------------------------------
// Object behaviour.

TEST(Md5, CopyStateForksARunningDigest) {
    const Bytes m = randomBytes(1000, 10);
    // 55 is the longest message whose padding still fits in one block (55 + 1 + 8 = 64); 64 leaves
    // nothing pending, 100 leaves 36 bytes, and 999 leaves one byte of the message to come.
    for (uint32_t cut : {0u, 1u, 55u, 64u, 100u, 999u}) {
        // No initialize call: a newly constructed Md5 is ready for data.
        Md5 running;
        running.update(m.data(), cut);
        Md5 fork;
        fork.update(m.data(), 3); // whatever it held is replaced
        fork.copyState(running);
        uint8_t prefix[16], whole[16], expectPrefix[16], expectWhole[16];
        // Finished before `running` goes on. If the two shared any state, the padding added here
        // would spoil the digest of the whole message.
        fork.final(prefix);
        running.update(m.data() + cut, uint32_t(m.size()) - cut);
        running.final(whole);
        Md5().digestBytes(m.data(), cut, expectPrefix);
        Md5().digestBytes(m.data(), uint32_t(m.size()), expectWhole);
        EXPECT_EQ(toHex(prefix, 16), toHex(expectPrefix, 16)) << cut;
        EXPECT_EQ(toHex(whole, 16), toHex(expectWhole, 16)) << cut;
    }
}

TEST(Md5, OneShotFormsOfBuffersAndStrings) {
    Md5 md5;
    uint8_t d[16];
    StringBuffer sb("message digest");
    // The same object serves all three calls, each of which overwrites `d`, so every one-shot form
    // has to start from a fresh state.
    md5.digestString(sb, d);
    EXPECT_EQ(toHex(d, 16), "f96b697d7cb7938d525a2f31aaf161d0");
    DataBuffer db;
    db.append("abc", 3);
    md5.digestData(db, d);
    EXPECT_EQ(toHex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
    DataBuffer empty;
    // A buffer that never held anything counts as the empty message.
    md5.digestData(empty, d);
    EXPECT_EQ(toHex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Sha1, CopyFromForksARunningDigest) {
    const Bytes m = randomBytes(500, 11);
    Sha1 running;
    running.initialize();
    // 130 bytes are two blocks and 2 pending bytes, so the copy must carry the partial block and
    // the length as well as the chaining words.
    running.update(m.data(), 130);
    Sha1 fork;
    fork.copyFrom(running);
    // Here the original moves on before the fork is finished, the reverse of the MD5 test, so a
    // fork that only referred to it would be found out.
    running.update(m.data() + 130, 370);
    DataBuffer a, b, ea, eb;
    // With false the 20-byte digest is delivered; true, used further down, asks for the 8-byte
    // fold.
    fork.finalToBuffer(a, false);
    running.finalToBuffer(b, false);
    Sha1().digestBytes(m.data(), 130, ea);
    Sha1().digestBytes(m.data(), 500, eb);
    EXPECT_TRUE(a.equals(ea));
    EXPECT_TRUE(b.equals(eb));
}

TEST(Sha1, FinalWithoutAnAreaLeavesTheStateUnfinalised) {
    Sha1 s;
    s.initialize();
    s.update("ab", 2);
    // Must change nothing. Had it padded or reset the state, the later "c" would not complete the
    // message "abc" whose digest is expected below.
    s.final(nullptr);
    s.update("c", 1);
    uint8_t d[20];
    s.final(d);
    EXPECT_EQ(toHex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1, FoldIsTheXorOfTheChainingWordsLittleEndian) {
    // SHA-1 of the empty message: H0..H4 = da39a3ee 5e6b4b0d 3255bfef 95601890 afd80709.
    const uint32_t h[5] = {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709};
    // Words 0, 2 and 4 give 47b41b08, and words 1 and 3 give cb0b539d. Written low byte first, the
    // fold is 08 1b b4 47 9d 53 0b cb.
    const uint32_t w0 = h[0] ^ h[2] ^ h[4], w1 = h[1] ^ h[3];
    const uint8_t expect[8] = {uint8_t(w0), uint8_t(w0 >> 8), uint8_t(w0 >> 16), uint8_t(w0 >> 24),
                               uint8_t(w1), uint8_t(w1 >> 8), uint8_t(w1 >> 16), uint8_t(w1 >> 24)};
    // Finished without an update, so it holds the empty message that the words above belong to.
    Sha1 s;
    s.initialize();
    DataBuffer out;
    out.append("xy", 2); // appended to, not cleared
    s.finalToBuffer(out, true);
    ASSERT_EQ(out.getSize(), 10u);
    EXPECT_EQ(toHex(out.getData() + 2, 8), toHex(expect, 8));

    // A longer message: the fold of the digest words python3 computes.
    const std::string msg = "TeStThis is a test.";
    const auto world = oracleDigests({asBytes(msg)}, {"sha1"});
    ASSERT_EQ(world.size(), 1u);
    const Bytes d = fromHex(world[0][0]);
    uint32_t H[5];
    // The digest lists each word high byte first, unlike the fold. The top byte is cast before the
    // shift because a promoted int would overflow for values from 0x80 up.
    for (int i = 0; i < 5; ++i)
        H[i] = uint32_t(d[4 * i]) << 24 | d[4 * i + 1] << 16 | d[4 * i + 2] << 8 | d[4 * i + 3];
    const uint32_t f0 = H[0] ^ H[2] ^ H[4], f1 = H[1] ^ H[3];
    DataBuffer fold;
    // The object was finished above, so it needs a new start before the second message.
    s.initialize();
    s.update(msg.data(), uint32_t(msg.size()));
    s.finalToBuffer(fold, true);
    ASSERT_EQ(fold.getSize(), 8u);
    const uint8_t* p = fold.getData();
    // Put together low byte first, the opposite of the words taken from the digest.
    EXPECT_EQ(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24), f0);
    EXPECT_EQ(uint32_t(p[4] | p[5] << 8 | p[6] << 16 | uint32_t(p[7]) << 24), f1);
}

TEST(Sha1, OneShotsAppendToTheOutput) {
    DataBuffer in, out;
    in.append("abc", 3);
    out.append("z", 1);
    Sha1 s;
    s.digestData(in, out);
    // One byte already present plus the 20 of the digest.
    ASSERT_EQ(out.getSize(), 21u);
    EXPECT_EQ(toHex(out.getData() + 1, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha2, FinalStartsTheRecordOver) {
    // The three factories share one signature, which lets a plain list of function pointers drive
    // the loop.
    for (auto make : {Sha2::newSha256, Sha2::newSha384, Sha2::newSha512}) {
        auto sha = make();
        Bytes first(sha->digestLength()), second(sha->digestLength());
        // The count of 24 takes in the literal's closing zero byte. The content does not matter,
        // as long as it would show up in the second digest if it stayed behind.
        sha->update("something else entirely", 24);
        sha->final(first.data());
        // No initialize in between: final itself has to return the object to its starting state.
        sha->update("abc", 3);
        sha->final(second.data());
        const char* name = sha->type() == Sha2::kSha256   ? "sha256"
                           : sha->type() == Sha2::kSha384 ? "sha384"
                                                          : "sha512";
        EXPECT_EQ(second, oneShot(algo(name), asBytes("abc"))) << name;
    }
}

TEST(Sha2, FreeFunctionsAppendTheirDigests) {
    DataBuffer in;
    in.append("abc", 3);
    // Pairs the two entry points of each digest, one taking a pointer and length and the other a
    // buffer, so both are held to the same expected bytes.
    struct Case {
        void (*bytes)(const void*, uint32_t, DataBuffer&);
        void (*data)(const DataBuffer&, DataBuffer&);
        const char* name;
    } cases[] = {{sha256Bytes, sha256Data, "sha256"},
                 {sha384Bytes, sha384Data, "sha384"},
                 {sha512Bytes, sha512Data, "sha512"}};
    for (const auto& c : cases) {
        const Bytes want = oneShot(algo(c.name), asBytes("abc"));
        DataBuffer a, b;
        // Only `a` starts with a byte in it, so one call shows appending and the other a plain
        // result in an empty buffer.
        a.append("q", 1);
        c.bytes("abc", 3, a);
        c.data(in, b);
        ASSERT_EQ(a.getSize(), want.size() + 1) << c.name;
        EXPECT_EQ(Bytes(a.getData() + 1, a.getData() + a.getSize()), want) << c.name;
        EXPECT_EQ(Bytes(b.getData(), b.getData() + b.getSize()), want) << c.name;
    }
}

TEST(Md4, Utf16DigestIsTheNtlmPasswordHash) {
    Md4 md4;
    DataBuffer out;
    // No code units, so this is the MD4 of the empty message.
    md4.digestUtf16(u"", 0, out);
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "31d6cfe0d16ae931b73c59d7e0c089c0");

    // The NTLM hash of "password" is widely published.
    out.clear();
    // The length counts UTF-16 code units, not bytes: 8 units are hashed as 16 bytes.
    md4.digestUtf16(u"password", 8, out);
    EXPECT_EQ(toHex(out.getData(), out.getSize()), "8846f7eaee8fb117ad06bdd830b7586c");

    // Non-ASCII and a surrogate pair, against openssl over the UTF-16LE bytes.
    const std::u16string text = u"P\u00e4ss\u20ac\U0001F600w\u00f6rd";
    Bytes le;
    // Writes each unit low byte first, so U+20AC becomes ac 20. The emoji is stored as two units
    // and takes four bytes; the 11 units give 22 bytes in all.
    for (char16_t c : text) {
        le.push_back(uint8_t(c));
        le.push_back(uint8_t(c >> 8));
    }
    const auto world = oracleDigests({le}, {"md4"});
    ASSERT_EQ(world.size(), 1u);
    out.clear();
    out.append("x", 1); // appended to
    // size() counts the surrogate pair as two, which is the count the function needs.
    md4.digestUtf16(text.data(), uint32_t(text.size()), out);
    ASSERT_EQ(out.getSize(), 17u);
    EXPECT_EQ(toHex(out.getData() + 1, 16), world[0][0]);
}

TEST(Md2, OneShotsResetAndAppend) {
    Md2 md2;
    md2.reset();
    // Left unfinished on purpose: the one-shot call must discard these bytes or the digest of
    // "abc" would be wrong.
    md2.update("junk", 4);
    DataBuffer out;
    out.append("prefix", 6);
    md2.digestBytes("abc", 3, out);
    // The 6 bytes of the prefix and 16 of the digest.
    ASSERT_EQ(out.getSize(), 22u);
    EXPECT_EQ(toHex(out.getData() + 6, 16), "da853b0d3f88d99b30283a69e6ded6bb");
    DataBuffer in, out2;
    in.append("a", 1);
    md2.digestData(in, out2);
    EXPECT_EQ(toHex(out2.getData(), out2.getSize()), "32ec01ec4a6dac72c0ab96fb34c0b5d1");
}

TEST(Ripemd, FinalAppendsToWhatTheBufferHolds) {
    Ripemd320 r;
    r.initialize();
    r.update("abc", 3);
    DataBuffer out;
    out.append("keep", 4);
    r.final(out);
    // 4 bytes kept and 40 added. The buffer form of final is used here; the hasher above uses the
    // pointer form.
    ASSERT_EQ(out.getSize(), 44u);
    EXPECT_EQ(std::string(out.getString(), 4), "keep");
    EXPECT_EQ(toHex(out.getData() + 4, 40),
              "de4c01b3054f8930a79d09ae738e92301e5a17085beffdc1b8d116713e74f82fa942d64cdbc4682d");
}

// ---------------------------------------------------------------------------
// The two compression paths must agree block for block.

TEST(Kernels, ShaInstructionsMatchThePortableCode) {
    // Running the SHA instructions on a processor without them would stop the whole test program,
    // so the test is skipped there.
    if (!cpu::hasShaNi()) GTEST_SKIP() << "processor has no SHA instructions";
    for (uint32_t blocks : {1u, 2u, 3u, 17u, 256u}) {
        const Bytes m = randomBytes(64 * blocks, blocks);
        // Any words will do as a starting state, since compression simply continues from what it
        // is given. Both copies must begin equal, and small distinct values make swapped words
        // visible.
        uint32_t a1[5] = {1, 2, 3, 4, 5}, b1[5] = {1, 2, 3, 4, 5};
        // Both forms update the state in place and take whole blocks with no padding, so `m` is
        // exactly 64 bytes per block. Several block counts check that the state is carried from
        // one block to the next.
        Sha1::compressBlocksPortable(a1, m.data(), blocks);
        Sha1::compressBlocksShaNi(b1, m.data(), blocks);
        EXPECT_EQ(0, memcmp(a1, b1, sizeof a1)) << blocks;
        // SHA-256 has eight chaining words to SHA-1's five; it reads the same message, as the
        // block size is also 64.
        uint32_t a2[8] = {9, 8, 7, 6, 5, 4, 3, 2}, b2[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        Sha2::compress256Portable(a2, m.data(), blocks);
        Sha2::compress256ShaNi(b2, m.data(), blocks);
        EXPECT_EQ(0, memcmp(a2, b2, sizeof a2)) << blocks;
    }
}

TEST(Kernels, Sha512FormsMatchThePortableCode) {
    for (uint32_t blocks : {1u, 2u, 5u, 64u}) {
        // SHA-512 blocks are 128 bytes, and its state words are 64 bits wide.
        const Bytes m = randomBytes(128 * blocks, 100 + blocks);
        uint64_t want[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        // Computed once as the reference that each faster form is compared with.
        Sha2::compress512Portable(want, m.data(), blocks);
        // The two features are tested separately, so a processor with just one of them still has
        // that form checked. Each form starts from its own copy of the initial state.
        if (cpu::hasBmi2()) {
            uint64_t got[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            Sha2::compress512Bmi2(got, m.data(), blocks);
            EXPECT_EQ(0, memcmp(want, got, sizeof want)) << "BMI2, " << blocks;
        }
        if (cpu::hasAvx512Vl()) {
            uint64_t got[8] = {1, 2, 3, 4, 5, 6, 7, 8};
            Sha2::compress512Avx512(got, m.data(), blocks);
            EXPECT_EQ(0, memcmp(want, got, sizeof want)) << "AVX-512VL, " << blocks;
        }
    }
}

} // namespace
