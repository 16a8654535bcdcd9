// The key schedule against independent computations: the PRFs against
// `openssl kdf`, master secret (plain and extended), key block, Finished and
// CertificateVerify hashes against python's hashlib, and whole records (SSL
// 3.0 MACs, triple DES, RC4, explicit IVs, SHA-256 MACs, AES-GCM and
// ChaCha20-Poly1305 with their nonces) checked both ways by an oracle that
// uses `openssl enc` for the block ciphers and python3-cryptography for the
// AEAD ones.

#include "crypto/AlgorithmIds.h"
#include "net/tls/TlsProtocol.h"
#include "tests/net/tls/TlsProtocolTestPeer.h"
#include "tests/net/tls/TlsTestSupport.h"

#include <gtest/gtest.h>
#include <sstream>

using namespace tessaro;
using namespace tls_test;

namespace {

// Feeds the same fixed byte patterns to TlsProtocol and to external commands, then compares the
// results as hex. TlsProtocolTestPeer stands in for the handshake: it sets the hellos and the
// premaster secret, after which deriveKeys fills the master secret and the pending protection
// sets. Finished and CertificateVerify values come next, from the handshake bytes hashed so far.
// Only then does installPending put the sets in force, so that records can be written for the
// oracle to open and the oracle's records read back. The last test takes away one precondition at
// a time and expects a named error.
const std::string kOracle =
    std::string("python3 ") + TS_SOURCE_DIR + "/tests/net/tls/tls_oracle.py ";

// Blank lines stay in the result as empty strings, so later entries keep their index. A final
// newline adds no extra entry, and empty output gives an empty vector.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    std::string l;
    while (std::getline(in, l))
        v.push_back(trim(l));
    return v;
}

// Byte i is seed + 13 * i modulo 256, so pattern(3, 5) is 5, 18, 31. Equal arguments give equal
// bytes, which lets both sides of a comparison start from the same input.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 13);
    return b;
}

TEST(TlsKeys, PrfMatchesOpensslKdf) {
    // The TLS 1.0 PRF splits the secret into two halves that share the middle byte when the length
    // is odd: 47 bytes give two of 24, and 1 byte serves as both. Most output lengths end inside a
    // digest block, such as 104 bytes, which is 3.25 SHA-256 blocks.
    struct {
        size_t secret;
        size_t seed;
        uint32_t out;
        int32_t hashId; // 0: the TLS 1.0 PRF
    } cases[] = {{48, 64, 48, 0},
                 {47, 64, 104, 0},
                 {48, 36, 12, 0},
                 {1, 5, 256, 0},
                 {0, 3, 20, 0},
                 {48, 64, 48, hashid::kSha256},
                 {32, 32, 104, hashid::kSha256},
                 {48, 48, 12, hashid::kSha384},
                 {47, 64, 200, hashid::kSha384}};
    for (const auto& c : cases) {
        const Bytes secret = pattern(c.secret, 5);
        const Bytes seed = pattern(c.seed, 9);
        Bytes out(c.out);
        if (c.hashId == 0)
            TlsProtocol::tlsPrf(secret.data(), uint32_t(secret.size()), "test label", seed.data(),
                                uint32_t(seed.size()), out.data(), c.out);
        else
            TlsProtocol::tlsPrf12(c.hashId, secret.data(), uint32_t(secret.size()), "test label",
                                  seed.data(), uint32_t(seed.size()), out.data(), c.out);
        const char* digest = c.hashId == 0                 ? "MD5-SHA1"
                             : c.hashId == hashid::kSha256 ? "SHA256"
                                                           : "SHA384";
        // The PRF runs over the label followed by the seed. openssl joins its seed options in the
        // order given, so the label must come first.
        std::string cmd = "openssl kdf -keylen " + std::to_string(c.out) +
                          " -kdfopt digest:" + digest +
                          " -kdfopt 'seed:test label' -kdfopt hexseed:" + hex(seed);
        cmd += c.secret ? " -kdfopt hexsecret:" + hex(secret) : " -kdfopt secret:";
        cmd += " TLS1-PRF 2>/dev/null";
        // openssl prints upper-case hex pairs with colons between them. Dropping the colons and
        // lowering the case turns "AB:0C" into "ab0c", the form hex() gives.
        std::string expect = trim(run(cmd));
        std::string compact;
        for (char ch : expect)
            if (ch != ':') compact += char(std::tolower(ch));
        // Only the empty secret may go unchecked. For any other case, empty output from a failed
        // command still fails the comparison below.
        if (c.secret == 0 && compact.empty()) continue; // openssl wants a secret
        EXPECT_EQ(hex(out), compact) << "secret " << c.secret << " hash " << c.hashId;
    }
}

struct KeyCase {
    // Minor version under major version 3: 0 is SSL 3.0, and 1 to 3 are TLS 1.0 to 1.2.
    int32_t minor;
    uint16_t suite;
    bool ems = false; // the extended master secret
};

class KeySchedule : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeySchedule, MasterSecretMacSecretsFinishedAndRecordsMatchOracle) {
    const auto c = GetParam();
    const Bytes cr = pattern(32, 1), sr = pattern(32, 2);
    Bytes pms = pattern(48, 3);
    // An RSA premaster secret opens with a protocol version. It stays 3, 1 in every case, because
    // the oracle receives these same bytes through args.
    pms[0] = 3;
    pms[1] = 1;
    char suiteHex[8];
    std::snprintf(suiteHex, sizeof suiteHex, "%04x", c.suite);
    const std::string args =
        std::to_string(c.minor) + " " + suiteHex + " " + hex(pms) + " " + hex(cr) + " " + hex(sr);
    const Bytes hs = pattern(300, 4);
    const Bytes d1 = pattern(100, 5), d2 = pattern(17, 6);
    // The oracle gets d2 before d1, and its records in the last line come in that order too. The
    // lines used below are 0 for the master secret, 1 and 2 for the MAC secrets, 7 to 9 for the
    // handshake hashes and 10 for the records.
    const auto expect = lines(run(kOracle + (c.ems ? "prep-ems " : "prep ") + args + " " + hex(hs) +
                                  " " + hex(d2) + " " + hex(d1)));
    ASSERT_EQ(expect.size(), 11u);

    TlsProtocol client;
    TlsProtocolTestPeer peer(client);
    peer.setHellos(c.minor, c.suite, cr, sr);
    peer.setPreMaster(pms);
    // The extended master secret covers the handshake up to this point.
    peer.setExtendedMasterSecret(c.ems);
    // The handshake bytes are hashed once in either branch, here or after the derivation, so the
    // Finished values cover the same 300 bytes. With the extended secret they must go in before
    // deriveKeys, which depends on them.
    if (c.ems) peer.hashHandshake(hs);
    RecordingLog log;
    ASSERT_TRUE(client.deriveKeys(true, log)) << log.allErrors();
    EXPECT_EQ(hex(peer.master()), expect[0]);
    EXPECT_EQ(peer.preMaster().getSize(), 0u); // wiped once used
    EXPECT_EQ(hex(peer.pendingWrite().macSecret), expect[1]);
    EXPECT_EQ(hex(peer.pendingRead().macSecret), expect[2]);

    // Finished and CertificateVerify hashes over some handshake bytes.
    if (!c.ems) peer.hashHandshake(hs);
    for (bool isClient : {true, false}) {
        uint8_t out[36];
        uint32_t n = 0;
        // Both Finished values and the CertificateVerify hashes come from one transcript, so
        // computing one must leave the running hash intact for the next.
        ASSERT_TRUE(client.computeFinished(isClient, log, out, n));
        // SSL 3.0 sends an MD5 and a SHA-1 hash, 16 + 20 = 36 bytes, where TLS sends 12 bytes of
        // PRF output.
        EXPECT_EQ(n, c.minor == 0 ? 36u : 12u);
        EXPECT_EQ(hex(out, n), expect[isClient ? 7 : 8]);
    }
    uint8_t cv[36];
    ASSERT_TRUE(client.computeCertVerifyHashes(cv, log));
    EXPECT_EQ(hex(cv, 36), expect[9]);

    // Records we write open under the oracle's keys, and the oracle's records
    // open under ours.
    peer.installPending();
    MemoryTransport t;
    ASSERT_TRUE(client.writeApplicationData(d1.data(), uint32_t(d1.size()), t, log));
    // A second record shows that the sequence number and any cipher state carry on correctly from
    // the first.
    ASSERT_TRUE(client.writeApplicationData(d2.data(), uint32_t(d2.size()), t, log));
    const auto opened = lines(run(kOracle + (c.ems ? "open-ems " : "open ") + args + " client " +
                                  (c.ems ? hex(hs) + " " : "") + hex(t.output)));
    // Each write must produce exactly one record. The 23 in front of the data is the application
    // data content type.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[0], "23 " + hex(d1));
    EXPECT_EQ(opened[1], "23 " + hex(d2));

    t.feed(unhex(expect[10]));
    DataBuffer got;
    ASSERT_TRUE(client.readApplicationData(t, got, nullptr, log, false)) << log.allErrors();
    ASSERT_TRUE(client.readApplicationData(t, got, nullptr, log, false)) << log.allErrors();
    // The two reads append to the same buffer, so it holds 17 bytes of d2 followed by 100 of d1.
    Bytes both = d2;
    both.insert(both.end(), d1.begin(), d1.end());
    EXPECT_EQ(bytesOf(got), both);
}

// Triple DES (0x000A) runs at minor 0, 1 and 2, which checks one cipher with the SSL 3.0 MAC, with
// chained IVs and with explicit IVs.
INSTANTIATE_TEST_SUITE_P(
    SuitesAndVersions, KeySchedule,
    ::testing::Values(KeyCase{0, 0x000A}, KeyCase{0, 0x0004}, KeyCase{1, 0x000A},
                      KeyCase{1, 0x0005}, KeyCase{1, 0x0004}, KeyCase{2, 0x0035},
                      KeyCase{2, 0x000A}, KeyCase{1, 0x002F, true}, KeyCase{3, 0x002F},
                      KeyCase{3, 0x003C}, KeyCase{3, 0x003D, true}, KeyCase{3, 0x009C},
                      KeyCase{3, 0x009D}, KeyCase{3, 0xC02F, true}, KeyCase{3, 0xC030, true},
                      KeyCase{3, 0xCCA8}, KeyCase{3, 0xCCA8, true}));

TEST(TlsKeys, UnknownSuiteAndMissingStateFail) {
    TlsProtocol p;
    RecordingLog log;
    EXPECT_FALSE(p.deriveKeys(true, log));
    EXPECT_TRUE(log.hasError("Cannot derive keys without ServerHello."));

    TlsProtocolTestPeer peer(p);
    // Both randoms have the right length and a premaster secret is set, which leaves the suite as
    // the reason to fail.
    peer.setHellos(1, 0x0033, pattern(32, 1), pattern(32, 2));
    peer.setPreMaster(pattern(48, 3));
    RecordingLog log2;
    EXPECT_FALSE(p.deriveKeys(true, log2));
    EXPECT_TRUE(log2.hasError("Unsupported cipher suite."));

    TlsProtocol q;
    TlsProtocolTestPeer(q).setHellos(1, 0x002F, pattern(32, 1), pattern(31, 2));
    RecordingLog log3;
    EXPECT_FALSE(q.deriveKeys(true, log3));
    EXPECT_TRUE(log3.hasError("Server random is not 32 bytes."));

    uint8_t out[36];
    uint32_t n = 0;
    RecordingLog log4;
    // The failed derivation above left q without a master secret, so there is nothing to compute
    // Finished from.
    EXPECT_FALSE(q.computeFinished(true, log4, out, n));
    EXPECT_TRUE(log4.hasError("Master secret is not ready."));
}

} // namespace
