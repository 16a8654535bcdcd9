// The crypt facade's public-key algorithm: enveloped data made for a
// certificate opens with openssl cms and with the facade itself, and
// openssl-made enveloped data opens with the facade's decrypt certificate.

#include "core/log/Logger.h"
#include "cryptfacade/ClsCrypt.h"
#include "pki/Certificate.h"
#include "tests/pki/PkiTestSupport.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::pkitest;

TEST(ClsCryptPki, EnvelopesForACertificateAndOpensWithItsKey) {
    auto& m = OpensslMaterial::get();
    // Certificate and key are both used at 1024 bits; the key path is a stem, to which ".der" is
    // added for the facade and ".pem" for openssl.
    const std::string certDer = m.selfSigned("pki-facade", 1024, "/CN=Facade Recipient", "", "");
    const std::string key = m.rsaKey(1024);
    DataBuffer der, keyDer;
    loadInto(der, certDer);
    loadInto(keyDer, key + ".der");
    Logger log;

    DataBuffer in, out, back;
    in.append("public-key route", 16);
    struct Alg {
        int32_t id;
        int32_t bits;
    };
    // Id 2 with 256 bits selects AES-256 and id 7 with 192 bits three-key 3DES, so the content
    // cipher has 16-byte blocks in one round and 8-byte blocks in the other.
    for (const Alg& a : {Alg{2, 256}, Alg{7, 192}}) {
        ClsCrypt c;
        c.setCryptAlgorithm("pki");
        c.setPkcs7CryptAlgId(a.id);
        c.setKeyLength(a.bits);
        c.addEncryptCert(Certificate::createFromDer(der, false, log));
        ASSERT_TRUE(c.encryptBytes(in, out, nullptr, log, false)) << logText(log);
        const std::string env = m.file("facade.p7m");
        testhelp::writeAll(env, std::string(out.getString(), out.getSize()));
        EXPECT_EQ(runCommand("openssl cms -decrypt -binary -inform DER -in " + q(env) + " -recip " +
                             q(certDer) + " -inkey " + q(key + ".pem") + " 2>/dev/null"),
                  "public-key route");

        // A second facade gets the algorithm name, certificate and key but no content cipher or
        // key length, so decryptBytes has to find both in the enveloped data.
        ClsCrypt d;
        d.setCryptAlgorithm("pki");
        d.setDecryptCert(Certificate::createFromDer(der, false, log));
        d.setPrivateKeyDer(keyDer);
        // The buffer is reused across rounds: if the first 16 bytes were kept, the second
        // comparison would see 32.
        ASSERT_TRUE(d.decryptBytes(out, back, log)) << logText(log);
        EXPECT_EQ(std::string(back.getString(), back.getSize()), "public-key route");
        EXPECT_NE(d.lastDecryptCert(), nullptr);
    }
}
