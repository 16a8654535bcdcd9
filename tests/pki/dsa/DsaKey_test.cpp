// DSA verification of signatures made by openssl.

#include "../PkiTestSupport.h"
#include "core/log/Logger.h"
#include "crypto/DigestById.h"
#include "pki/asn1/Asn1.h"
#include "pki/dsa/DsaKey.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::pkitest;

namespace {

// Reads the key (p, q, g, y) and the signature (r, s) that openssl made.
void readKeyAndSignature(int bits, const char* digestName, DsaKey& key, mp_int* r, mp_int* s,
                         std::string& message) {
    auto& m = OpensslMaterial::get();
    // The base name carries the key size, so the 1024 and 2048 bit rounds keep separate files and
    // neither reads the other's key or signature.
    const std::string base = m.file("dsa" + std::to_string(bits));
    message = "DSA signed message " + std::to_string(bits);
    testhelp::writeAll(base + ".msg", message);
    // With -genkey openssl writes a new key along with its parameters, so each run tests fresh
    // numbers and not a fixed vector.
    runCommand("openssl dsaparam -genkey -out " + q(base + ".pem") + " " + std::to_string(bits) +
               " 2>/dev/null");
    // The DER form is a SEQUENCE of version, p, q, g, y, x. The version is child 0, which is why
    // the reads below start at child 1.
    runCommand("openssl dsa -in " + q(base + ".pem") + " -outform DER -out " + q(base + ".der") +
               " 2>/dev/null");
    // openssl hashes the file itself, so the file must hold exactly the bytes of message, which
    // the caller hashes on its own.
    runCommand("openssl dgst -" + std::string(digestName) + " -sign " + q(base + ".pem") +
               " -out " + q(base + ".sig") + " " + q(base + ".msg"));
    DataBuffer der, sig;
    loadInto(der, base + ".der");
    loadInto(sig, base + ".sig");
    Logger log;
    Asn1::Ptr k = Asn1::decodeDer(der.getData(), der.getSize(), log);
    // ASSERT macros leave only the function they stand in and need it to return void, so every
    // result goes out through a parameter.
    ASSERT_TRUE(k && k->numChildren() >= 5);
    ASSERT_TRUE(k->getChild(1)->toMpInt(&key.p));
    ASSERT_TRUE(k->getChild(2)->toMpInt(&key.q));
    ASSERT_TRUE(k->getChild(3)->toMpInt(&key.g));
    ASSERT_TRUE(k->getChild(4)->toMpInt(&key.y));
    // A DSA signature is a DER SEQUENCE of exactly two INTEGERs, r and then s.
    Asn1::Ptr rs = Asn1::decodeDer(sig.getData(), sig.getSize(), log);
    ASSERT_TRUE(rs && rs->numChildren() == 2);
    ASSERT_TRUE(rs->getChild(0)->toMpInt(r));
    ASSERT_TRUE(rs->getChild(1)->toMpInt(s));
}

} // namespace

TEST(Dsa, VerifiesOpensslSignatures) {
    // hashId and name must mean the same digest: the first drives our hash, the second openssl's.
    const struct {
        int bits;
        int32_t hashId;
        const char* name;
    } cases[] = {{1024, 1, "sha1"}, {2048, 7, "sha256"}};
    for (const auto& c : cases) {
        DsaKey key;
        mp_int r, s;
        ASSERT_EQ(mp_init_multi(&r, &s, nullptr), MP_OKAY);
        std::string message;
        readKeyAndSignature(c.bits, c.name, key, &r, &s, message);
        DataBuffer hash;
        digestBytes(message.data(), static_cast<uint32_t>(message.size()), c.hashId, hash);

        Logger log;
        bool valid = false;
        // The return value says whether the check could be carried out, and valid whether the
        // signature fits.
        ASSERT_TRUE(dsaVerify(&r, &s, hash.getData(), hash.getSize(), key, valid, log));
        EXPECT_TRUE(valid) << c.bits;

        // One changed bit leaves r and s in range, so the call still succeeds but must turn valid
        // from true to false.
        hash.getData()[3] ^= 0x10;
        ASSERT_TRUE(dsaVerify(&r, &s, hash.getData(), hash.getSize(), key, valid, log));
        EXPECT_FALSE(valid);

        // Both r and s must lie between 1 and q - 1. Here s equals q, just past the upper end.
        EXPECT_FALSE(dsaVerify(&r, &key.q, hash.getData(), hash.getSize(), key, valid, log));
        EXPECT_NE(logText(log).find("Invalid r/s in DSA signature validation"), std::string::npos);
        // mp_init leaves the number at zero, just below the range.
        mp_int zero;
        ASSERT_EQ(mp_init(&zero), MP_OKAY);
        EXPECT_FALSE(dsaVerify(&zero, &s, hash.getData(), hash.getSize(), key, valid, log));
        // A separate log proves that the text comes from this call. The pointer is good and only
        // the length is 0.
        Logger log2;
        EXPECT_FALSE(dsaVerify(&r, &s, hash.getData(), 0, key, valid, log2));
        EXPECT_NE(logText(log2).find("null hash input in DSA verify"), std::string::npos);
        mp_clear_multi(&r, &s, &zero, nullptr);
    }
}
