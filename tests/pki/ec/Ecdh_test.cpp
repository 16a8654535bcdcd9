// Ephemeral ECDH: X25519 against RFC 7748's worked example, P-256 and P-384
// against `openssl pkeyutl -derive` and python3-cryptography, and the shares
// that must be refused (off the curve, small order, wrong length).

#include "../PkiTestSupport.h"
#include "core/log/Logger.h"
#include "pki/ec/Ecdh.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::pkitest;
using ec::EcdhEphemeral;
using ec::EcdhGroup;

namespace {

// Checks key agreement with known private values and with fresh ones. An EcdhEphemeral gets its
// private value from setPrivate or generate, then offers a public share and turns a peer's share
// into a secret. The private value has to come first: an object without one refuses to make a
// secret. Known values are compared with published or Python results, while fresh keys must agree
// between two objects or with openssl. The small helpers bring buffers and hex text into forms
// that can be compared.
std::string ecdhHex(const DataBuffer& b) {
    std::string s = hexOf(b);
    // Lower case matches both the constants below and the output of Python's hex(). The cast
    // matters because tolower is undefined for negative char values.
    for (char& c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string ecdhBytes(const std::string& hex) {
    return bytesFromHex(hex);
}

// The pointer borrows the string's bytes, so the string must outlive its use. The callers pass
// named variables, not temporaries.
const uint8_t* ecdhData(const std::string& s) {
    return reinterpret_cast<const uint8_t*>(s.data());
}

} // namespace

TEST(Ecdh, X25519MatchesRfc7748) {
    // These private keys are not yet clamped: the first byte 77 becomes 70 and the last byte 2a
    // becomes 6a when X25519 fixes its bits. The public shares below match only if that clamping
    // takes place.
    const std::string alice =
        ecdhBytes("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const std::string bob =
        ecdhBytes("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    Logger log;
    EcdhEphemeral a, b;
    ASSERT_TRUE(a.setPrivate(EcdhGroup::X25519, ecdhData(alice), 32, log));
    ASSERT_TRUE(b.setPrivate(EcdhGroup::X25519, ecdhData(bob), 32, log));
    EXPECT_EQ(ecdhHex(a.publicShare()),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(ecdhHex(b.publicShare()),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    DataBuffer s1, s2;
    // Each side combines its own private value with the other's share. The first secret is held
    // against the RFC, the second against the first.
    ASSERT_TRUE(a.sharedSecret(b.publicShare().getData(), 32, s1, log));
    ASSERT_TRUE(b.sharedSecret(a.publicShare().getData(), 32, s2, log));
    EXPECT_EQ(ecdhHex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_TRUE(s1.equals(s2));

    // Fresh keys agree with each other too.
    EcdhEphemeral c, d;
    ASSERT_TRUE(c.generate(EcdhGroup::X25519, log));
    ASSERT_TRUE(d.generate(EcdhGroup::X25519, log));
    EXPECT_FALSE(c.publicShare().equals(d.publicShare()));
    ASSERT_TRUE(c.sharedSecret(d.publicShare().getData(), 32, s1, log));
    ASSERT_TRUE(d.sharedSecret(c.publicShare().getData(), 32, s2, log));
    EXPECT_TRUE(s1.equals(s2));
}

TEST(Ecdh, X25519SharesOfSmallOrderOrWrongLengthAreRefused) {
    Logger log;
    EcdhEphemeral a;
    ASSERT_TRUE(a.generate(EcdhGroup::X25519, log));
    // u = 0 and u = 1 give an all-zero result whatever our key.
    for (uint8_t u : {0, 1}) {
        // X25519 reads u with the lowest byte first, so setting the first byte and leaving the
        // others zero gives u = 0 or u = 1.
        uint8_t share[32] = {u};
        DataBuffer s;
        Logger l;
        EXPECT_FALSE(a.sharedSecret(share, 32, s, l)) << int(u);
        // A refused share must leave no secret behind, not even the zeros.
        EXPECT_EQ(s.getSize(), 0u);
        EXPECT_NE(logText(l).find("all-zero secret"), std::string::npos) << logText(l);
    }
    DataBuffer s;
    // The bytes are those of a good share, so the length of 31 is the only thing wrong.
    EXPECT_FALSE(a.sharedSecret(a.publicShare().getData(), 31, s, log));
    // This object has had neither generate nor setPrivate, so a good share of the right length
    // must still fail.
    EcdhEphemeral none;
    EXPECT_FALSE(none.sharedSecret(a.publicShare().getData(), 32, s, log));
}

// The SubjectPublicKeyInfo openssl reads a point from: the fixed DER before
// an uncompressed point on the curve.
std::string spkiPrefix(EcdhGroup g) {
    // The prefix has lengths built in, so each one fits only its own curve's point: 65 bytes for
    // P-256, 97 for P-384.
    return g == EcdhGroup::P256 ? "3059301306072a8648ce3d020106082a8648ce3d030107034200"
                                : "3076301006072a8648ce3d020106052b81040022036200";
}

TEST(Ecdh, NistCurvesAgreeWithOpenssl) {
    auto& m = OpensslMaterial::get();
    for (EcdhGroup g : {EcdhGroup::P256, EcdhGroup::P384}) {
        const std::string curve = g == EcdhGroup::P256 ? "P-256" : "P-384";
        SCOPED_TRACE(curve);
        const std::string key = m.file("ecdh-" + curve + ".pem");
        runCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:" + curve + " -out " +
                   q(key) + " 2>/dev/null");
        runCommand("openssl pkey -in " + q(key) + " -pubout -outform DER -out " +
                   q(key + ".pub.der"));
        const std::string spki = readAll(key + ".pub.der");
        // An uncompressed point is a form byte and two coordinates: 1 + 2 * 32 = 65 or 1 + 2 * 48
        // = 97.
        const uint32_t pointLength = g == EcdhGroup::P256 ? 65 : 97;
        ASSERT_GT(spki.size(), pointLength);
        // The point is the last thing in a SubjectPublicKeyInfo, so cutting it off the end saves
        // parsing the DER.
        const std::string theirPoint = spki.substr(spki.size() - pointLength);

        Logger log;
        EcdhEphemeral ours;
        ASSERT_TRUE(ours.generate(g, log)) << logText(log);
        ASSERT_EQ(ours.publicShare().getSize(), pointLength);
        DataBuffer secret;
        ASSERT_TRUE(ours.sharedSecret(reinterpret_cast<const uint8_t*>(theirPoint.data()),
                                      pointLength, secret, log))
            << logText(log);
        // The secret is the x coordinate alone: (65 - 1) / 2 = 32 bytes, or 48 for P-384.
        EXPECT_EQ(secret.getSize(), (pointLength - 1) / 2);

        const std::string oursDer = m.file("ecdh-ours.der");
        testhelp::writeAll(
            oursDer, bytesFromHex(spkiPrefix(g)) +
                         std::string(reinterpret_cast<const char*>(ours.publicShare().getData()),
                                     pointLength));
        // openssl derives from its private key and our point, the mirror image of the call above,
        // so both must reach the same bytes.
        const std::string theirs =
            runCommand("openssl pkeyutl -derive -inkey " + q(key) + " -peerkey " + q(oursDer) +
                       " -peerform DER 2>/dev/null");
        EXPECT_EQ(hexOf(secret), hexOf(theirs.data(), theirs.size()));

        // A point moved off the curve, or not in the uncompressed form, is
        // refused.
        std::string bad = theirPoint;
        // The last byte belongs to y. Changing its lowest bit moves y by one while x stays, so the
        // pair no longer satisfies the curve equation.
        bad.back() ^= 1;
        DataBuffer none;
        Logger l;
        EXPECT_FALSE(
            ours.sharedSecret(reinterpret_cast<const uint8_t*>(bad.data()), pointLength, none, l));
        EXPECT_NE(logText(l).find("not on the curve"), std::string::npos) << logText(l);
        bad = theirPoint;
        // 02 marks a compressed point. The length is still that of the full form, so the first
        // byte alone must cause the refusal.
        bad[0] = 0x02;
        EXPECT_FALSE(
            ours.sharedSecret(reinterpret_cast<const uint8_t*>(bad.data()), pointLength, none, l));
    }
}

TEST(Ecdh, NistPrivateValuesGiveThePublicPointPythonComputes) {
    // The script prints two lines per curve, private value and then point. The private value needs
    // only 16 bytes and is padded to 32 or 48, so leading zeros are covered too.
    const std::string out = testhelp::runPython(R"(
from cryptography.hazmat.primitives.asymmetric import ec
for curve, n in ((ec.SECP256R1(), 32), (ec.SECP384R1(), 48)):
    k = ec.derive_private_key(0x1234567890ABCDEF1122334455667788 * 3 + n, curve)
    p = k.public_key().public_numbers()
    print(k.private_numbers().private_value.to_bytes(n, "big").hex())
    print("04" + p.x.to_bytes(n, "big").hex() + p.y.to_bytes(n, "big").hex())
)");
    std::vector<std::string> lines;
    // Only text ended by a newline becomes a line; nl is set in the condition and carries the
    // start of the next line.
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    // Two curves with two lines each; the indexing below relies on this count.
    ASSERT_EQ(lines.size(), 4u) << out;
    const EcdhGroup groups[] = {EcdhGroup::P256, EcdhGroup::P384};
    for (int i = 0; i < 2; ++i) {
        const std::string priv = ecdhBytes(lines[2 * i]);
        Logger log;
        EcdhEphemeral k;
        ASSERT_TRUE(k.setPrivate(groups[i], ecdhData(priv), uint32_t(priv.size()), log))
            << logText(log);
        EXPECT_EQ(ecdhHex(k.publicShare()), lines[2 * i + 1]);
    }
    // Zero and the group order itself are no private values.
    const std::string order =
        ecdhBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // Valid private values run from 1 to the order minus 1, so zero and the order are the nearest
    // ones outside at either end.
    const std::string zero(32, '\0');
    Logger log;
    EcdhEphemeral k;
    EXPECT_FALSE(k.setPrivate(EcdhGroup::P256, ecdhData(order), 32, log));
    EXPECT_FALSE(k.setPrivate(EcdhGroup::P256, ecdhData(zero), 32, log));
}
