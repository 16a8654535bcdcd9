// Certificate path validation against openssl: chains made on the fly by
// openssl req/x509, good ones and ones with one fault each, are accepted or
// refused exactly as `openssl verify -x509_strict` decides with the same
// root; ECDSA chains on P-256 and P-384; the Debian bundle's roots each
// verify their own signature.
#include "../PkiTestSupport.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "pki/CertPathCheck.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
#include "pki/ec/EcKey.h"
#include "pki/x509/CertProfile.h"
#include "platform/certstore.h"
#include "tests/peers/ChainPki.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;

namespace certpath_test {

std::string logOf(Logger& log) {
    StringBuffer t;
    log.getText(t);
    return t.getString() ? t.getString() : "";
}

class CertPathOpenssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pki = new testpeer::ChainPki();
        platform::setCertStoreRoot(s_pki->store());
        platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    // The certificates of a PEM file.
    static std::vector<std::unique_ptr<Certificate>> loadPem(const std::string& name) {
        return pkitest::loadPemCertificates(s_pki->file(name));
    }

    static inline testpeer::ChainPki* s_pki = nullptr;
};

TEST_F(CertPathOpenssl, ChainsAreJudgedAsOpensslVerifyJudgesThem) {
    ASSERT_TRUE(s_pki->made) << s_pki->makeLog();
    // What each chain of the family gives, in the family's order.
    const CertPathError expected[] = {
        CertPathError::None,          CertPathError::NotCa,
        CertPathError::PathLength,    CertPathError::KeyUsage,
        CertPathError::KeyUsage,      CertPathError::WeakAlgorithm,
        CertPathError::WeakAlgorithm, CertPathError::WeakAlgorithm,
        CertPathError::Expired,       CertPathError::CriticalExtension,
        CertPathError::UntrustedRoot, CertPathError::None,
        CertPathError::None,          CertPathError::None,
    };
    const auto& cases = testpeer::chainpki::kChainCases;
    ASSERT_EQ(std::size(expected), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& r = cases[i];
        SCOPED_TRACE(r.name);
        const bool oracle = s_pki->opensslAccepts(r.root, r.leaf, r.intermediates);
        EXPECT_EQ(oracle, r.refusal == nullptr);
        auto leaf = loadPem(std::string(r.leaf) + ".pem");
        ASSERT_EQ(leaf.size(), 1u);
        std::vector<std::unique_ptr<Certificate>> sent;
        if (*r.intermediates) sent = loadPem(std::string(r.intermediates) + ".pem");
        SystemCerts stores;
        Logger log;
        CertPathPolicy policy;
        const CertPathError got = verifyCertChain(*leaf[0], sent, policy, stores, log, false);
        EXPECT_EQ(got == CertPathError::None, oracle) << logOf(log);
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(expected[i])) << logOf(log);
        if (r.refusal != nullptr) {
            EXPECT_NE(logOf(log).find(r.refusal), std::string::npos) << logOf(log);
        }
    }
}

TEST_F(CertPathOpenssl, EcdsaSignaturesAndPointsAreChecked) {
    ASSERT_TRUE(s_pki->made);
    auto leaf = loadPem("ecleaf.pem");
    auto inter = loadPem("ecinter.pem");
    ASSERT_EQ(leaf.size(), 1u);
    ASSERT_EQ(inter.size(), 1u);
    LogNull quiet;
    EXPECT_TRUE(leaf[0]->verifyCertSignature(*inter[0], quiet));
    // Signed by someone else's key.
    auto other = loadPem("ec384inter.pem");
    EXPECT_FALSE(leaf[0]->verifyCertSignature(*other[0], quiet));
    // One changed bit in the signed part.
    DataBuffer der;
    der.appendDb(leaf[0]->der());
    der.getData()[der.getSize() / 3] ^= 0x01;
    auto changed = Certificate::createFromDer(der, false, quiet);
    if (changed) {
        EXPECT_FALSE(changed->verifyCertSignature(*inter[0], quiet));
    }

    // The point of the intermediate's key lies on P-256; moved by one in y it
    // does not.
    CertProfile p;
    ASSERT_TRUE(p.load(inter[0]->der(), quiet));
    EXPECT_EQ(ec::curveFromOid(p.keyParameterOid.c_str()), ec::Curve::P256);
    ec::EcPublicKey key;
    EXPECT_TRUE(
        ec::loadPublicPoint(ec::Curve::P256, p.keyBits.getData(), p.keyBits.getSize(), key, quiet));
    DataBuffer moved;
    moved.appendDb(p.keyBits);
    moved.getData()[moved.getSize() - 1] ^= 0x01;
    EXPECT_FALSE(
        ec::loadPublicPoint(ec::Curve::P256, moved.getData(), moved.getSize(), key, quiet));
    EXPECT_FALSE(
        ec::loadPublicPoint(ec::Curve::P384, p.keyBits.getData(), p.keyBits.getSize(), key, quiet));
}

TEST(DebianRoots, EveryBundleRootVerifiesItsOwnSignature) {
    const std::string text = testhelp::readAll("/etc/ssl/certs/ca-certificates.crt");
    ASSERT_FALSE(text.empty());
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    int total = 0, ecdsa = 0;
    size_t at = 0;
    LogNull quiet;
    while ((at = text.find(begin, at)) != std::string::npos) {
        const size_t stop = text.find(end, at);
        ASSERT_NE(stop, std::string::npos);
        const std::string b64 = text.substr(at + begin.size(), stop - at - begin.size());
        at = stop;
        DataBuffer der;
        EXPECT_TRUE(ContentCoding().decodeBase64(b64.data(), uint32_t(b64.size()), der));
        auto c = Certificate::createFromDer(der, false, quiet);
        ASSERT_TRUE(c);
        CertProfile p;
        ASSERT_TRUE(p.load(der, quiet));
        ++total;
        if (p.keyAlgorithmOid == "1.2.840.10045.2.1") ++ecdsa;
        Logger log;
        EXPECT_TRUE(c->verifyCertSignature(*c, log))
            << "root " << total << " (" << p.signatureOid << "): " << logOf(log);
    }
    EXPECT_GT(total, 100);
    EXPECT_GT(ecdsa, 10);
}

} // namespace certpath_test
