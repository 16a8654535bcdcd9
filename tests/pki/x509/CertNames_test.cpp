// The names a certificate holds: name constraints of a root and of
// intermediates (critical and not) on DNS names, common names, IP ranges,
// e-mail domains and directory names, judged as `openssl verify` judges the
// same chains; names compared whole, so that a NUL or a byte no such name
// holds matches nothing.
#include "../PkiTestSupport.h"
#include "core/log/Logger.h"
#include "pki/CertPathCheck.h"
#include "pki/SystemCerts.h"
#include "pki/x509/CertNames.h"
#include "platform/certstore.h"
#include "tests/peers/NamePki.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;
using namespace std::string_literals;

namespace certnames_test {

class NameConstraintChains : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pki = new testpeer::NamePki();
        platform::setCertStoreRoot(s_pki->store());
        platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }
    static inline testpeer::NamePki* s_pki = nullptr;
};

TEST_F(NameConstraintChains, VerdictsAgreeWithOpensslVerify) {
    ASSERT_TRUE(s_pki->made) << s_pki->makeLog();
    for (const auto& c : testpeer::namepki::kNameCases) {
        SCOPED_TRACE(c.leaf);
        EXPECT_EQ(s_pki->opensslAccepts(c.root, c.leaf, c.intermediate), c.refusal == nullptr);
        auto leaf = pkitest::loadPemCertificates(s_pki->file(c.leaf + ".pem"s));
        auto sent = pkitest::loadPemCertificates(s_pki->file(c.intermediate + ".pem"s));
        ASSERT_EQ(leaf.size(), 1u);
        ASSERT_EQ(sent.size(), 1u);
        SystemCerts stores;
        Logger log;
        const CertPathError got =
            verifyCertChain(*leaf[0], sent, CertPathPolicy{}, stores, log, false);
        const std::string text = pkitest::logText(log);
        if (c.refusal == nullptr) {
            EXPECT_EQ(got, CertPathError::None) << text;
            continue;
        }
        EXPECT_EQ(got, std::string(c.refusal).find("cannot be read") == std::string::npos
                           ? CertPathError::NameConstraints
                           : CertPathError::Unreadable)
            << text;
        // The refusal names the CA whose constraints the leaf breaks, at its
        // place in the chain.
        const bool byRoot = std::string(c.root) == "ncroot";
        const std::string ca = byRoot ? "CN=ncroot" : "CN="s + c.intermediate;
        EXPECT_NE(text.find("refusedCertificate: " + ca), std::string::npos) << text;
        EXPECT_NE(text.find(byRoot ? "chainPosition: 2" : "chainPosition: 1"), std::string::npos)
            << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
}

TEST(CertNameCompare, NamesCompareWholeAndOnlyWithTheirOwnBytes) {
    struct Case {
        std::string certName;
        std::string wanted;
        bool matches;
    };
    const Case dns[] = {
        {"localhost", "LocalHost", true},
        {"localhost\0.evil.test"s, "localhost", false},
        {"localhost\0"s, "localhost", false},
        {"local host", "local host", false},
        {"l\xC3\xB6wen.test", "l\xC3\xB6wen.test", false},
        {"*.allowed.test", "a.allowed.test", true},
        {"*.allowed.test", "a.b.allowed.test", false},
        {"*.test", "a.test", false},
        {"*.0.0.1", "127.0.0.1", false},
        {"www.allowed.test.", "WWW.allowed.test", true},
    };
    for (const auto& c : dns) {
        SCOPED_TRACE(c.certName);
        EXPECT_EQ(certnames::dnsNameMatches(c.certName, c.wanted), c.matches);
    }
    const Case mail[] = {
        {"alice@allowed.test", "alice@ALLOWED.test", true},
        {"alice@allowed.test", "Alice@allowed.test", false},
        {"alice@allowed.test\0.evil.test"s, "alice@allowed.test", false},
        {"alice\0@allowed.test"s, "alice@allowed.test", false},
        {"alice@allowed.test", "alice@allowed.test\0"s, false},
        {"al ice@allowed.test", "al ice@allowed.test", false},
    };
    for (const auto& c : mail) {
        SCOPED_TRACE(c.certName);
        EXPECT_EQ(certnames::mailboxMatches(c.certName, c.wanted), c.matches);
    }
}

} // namespace certnames_test
