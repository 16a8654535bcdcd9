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
#include "pki/x509/CertProfile.h"
#include "pki/x509/NameConstraints.h"
#include "platform/certstore.h"
#include "tests/peers/NamePki.h"

#include <gtest/gtest.h>
#include <string>
#include <tuple>
#include <vector>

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
        EXPECT_EQ(s_pki->opensslAccepts(c.root, c.leaf, c.intermediate),
                  (c.refusal == nullptr) != c.opensslDiffers);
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

// The DER of a Name with one RDN per (type OID content, tag, value).
std::vector<uint8_t>
nameDer(const std::vector<std::tuple<std::string, uint8_t, std::string>>& rdns) {
    auto tlv = [](uint8_t tag, const std::string& v) {
        std::string out(1, static_cast<char>(tag));
        out += static_cast<char>(v.size()); // the tests' values stay short
        return out + v;
    };
    std::string body;
    for (const auto& [oid, tag, value] : rdns)
        body += tlv(0x31, tlv(0x30, tlv(0x06, oid) + tlv(tag, value)));
    const std::string name = tlv(0x30, body);
    return std::vector<uint8_t>(name.begin(), name.end());
}

GeneralName generalName(uint8_t type, const std::string& value) {
    return GeneralName{type, std::vector<uint8_t>(value.begin(), value.end())};
}

GeneralName generalName(uint8_t type, const std::vector<uint8_t>& value) {
    return GeneralName{type, value};
}

const std::string kOrg = "\x55\x04\x0A", kCn = "\x55\x04\x03";

// A base that does not decode as its form refuses the chain, on either
// side; one that does is taken.
TEST(NameConstraintBases, BasesThatDoNotDecodeRefuseTheChain) {
    struct Case {
        const char* what;
        GeneralName base;
        const char* fault; // null: the base decodes
    } cases[] = {
        {"IPv4 and mask", generalName(7, "\x7F\0\0\0\xFF\0\0\0"s), nullptr},
        {"IPv6 and mask",
         generalName(7, std::string(16, '\0') + std::string(2, '\xFF') + std::string(14, '\0')),
         nullptr},
        {"IPv4 without mask", generalName(7, "\x7F\0\0\x01"s), "iPAddress base of 4 bytes"},
        {"IPv6 without mask", generalName(7, std::string(16, '\0')), "iPAddress base of 16 bytes"},
        {"empty address", generalName(7, ""s), "iPAddress base of 0 bytes"},
        {"mask with a gap", generalName(7, "\x7F\0\0\0\xFF\0\xFF\0"s), "not contiguous"},
        {"mask with a late one", generalName(7, "\x7F\0\0\0\xFE\x01\0\0"s), "not contiguous"},
        {"all-zero mask", generalName(7, std::string(8, '\0')), nullptr},
        {"domain", generalName(2, "example.com"), nullptr},
        {"domain below", generalName(2, ".example.com"), nullptr},
        {"any DNS name", generalName(2, ""), nullptr},
        {"wildcard base", generalName(2, "*.example.com"), "no domain name"},
        {"empty label", generalName(2, "a..example.com"), "no domain name"},
        {"trailing dot", generalName(2, "example.com."), "no domain name"},
        {"lone dot", generalName(2, "."), "no domain name"},
        {"blank", generalName(2, "exa mple.com"), "no domain name"},
        {"NUL", generalName(2, "example.com\0.evil"s), "no domain name"},
        {"non-ASCII",
         generalName(2, "b\xC3\xBC"
                        "cher.example"),
         "no domain name"},
        {"mailbox", generalName(1, "alice@example.com"), nullptr},
        {"mail host", generalName(1, "@example.com"), nullptr},
        {"mail domain", generalName(1, "example.com"), nullptr},
        {"mail domain below", generalName(1, ".example.com"), nullptr},
        {"any mailbox", generalName(1, ""), nullptr},
        {"mail host below", generalName(1, "@.example.com"), "is no mailbox, host or domain"},
        {"bare @", generalName(1, "@"), "is no mailbox, host or domain"},
        {"mailbox without host", generalName(1, "alice@"), "is no mailbox, host or domain"},
        {"blank in the local part", generalName(1, "al ice@example.com"),
         "is no mailbox, host or domain"},
        {"mail wildcard", generalName(1, "*.example.com"), "is no mailbox, host or domain"},
        {"directory name", generalName(4, nameDer({{kOrg, 0x0C, "Evil"}})), nullptr},
        {"directory name, bad UTF-8", generalName(4, nameDer({{kOrg, 0x0C, "Ev\xC1\x89l"}})),
         "directoryName base does not decode"},
        {"directory name, odd BMPString", generalName(4, nameDer({{kOrg, 0x1E, "\0E\0"s}})),
         "directoryName base does not decode"},
    };
    for (const Case& c : cases) {
        for (bool excluded : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (excluded ? " excluded" : " permitted"));
            CertProfile ca;
            ca.hasNameConstraints = true;
            (excluded ? ca.excludedSubtrees : ca.permittedSubtrees).push_back(NameSubtree{c.base});
            for (bool critical : {false, true}) {
                std::string why;
                EXPECT_EQ(nameConstraintsCheckable(ca, critical, why), c.fault == nullptr) << why;
                if (c.fault) {
                    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
                }
            }
        }
    }
}

// Names of a leaf against subtrees, for the shapes openssl cannot make or
// judges otherwise: wildcard DNS names and common names, "@host" mailbox
// bases, directory names in other case, blanks and string types.
TEST(NameConstraintBases, NamesAgainstSubtrees) {
    struct Case {
        const char* what;
        GeneralName base;
        bool excluded;
        std::vector<GeneralName> altNames;
        std::vector<std::tuple<std::string, uint8_t, std::string>> subject;
        bool within;
    } cases[] = {
        {"wildcard covering the excluded name",
         generalName(2, "a.example.com"),
         true,
         {generalName(2, "*.example.com")},
         {},
         false},
        {"wildcard in capitals",
         generalName(2, "A.Example.COM"),
         true,
         {generalName(2, "*.EXAMPLE.com")},
         {},
         false},
        {"wildcard under an excluded domain",
         generalName(2, ".example.com"),
         true,
         {generalName(2, "*.example.com")},
         {},
         false},
        {"wildcard one label short of the excluded name",
         generalName(2, "b.a.example.com"),
         true,
         {generalName(2, "*.example.com")},
         {},
         true},
        {"wildcard beside the excluded name",
         generalName(2, "a.example.org"),
         true,
         {generalName(2, "*.example.com")},
         {},
         true},
        {"partial wildcard covering it",
         generalName(2, "www.example.com"),
         true,
         {generalName(2, "w*.example.com")},
         {},
         false},
        {"partial wildcard not covering it",
         generalName(2, "mail.example.com"),
         true,
         {generalName(2, "w*.example.com")},
         {},
         true},
        {"wildcard inside a permitted domain",
         generalName(2, "example.com"),
         false,
         {generalName(2, "*.example.com")},
         {},
         true},
        {"wildcard wider than the permitted name",
         generalName(2, "a.example.com"),
         false,
         {generalName(2, "*.example.com")},
         {},
         false},
        {"wildcard common name wider than the permitted name",
         generalName(2, "allowed.test"),
         false,
         {},
         {{kCn, 0x0C, "*.evil.test"}},
         false},
        {"wildcard common name inside it",
         generalName(2, "allowed.test"),
         false,
         {},
         {{kCn, 0x0C, "*.allowed.test"}},
         true},
        {"wildcard common name covering the excluded name",
         generalName(2, "a.example.com"),
         true,
         {},
         {{kCn, 0x13, "*.example.com"}},
         false},
        {"wildcard common name, a DNS name beside it",
         generalName(2, "a.example.com"),
         true,
         {generalName(2, "b.example.com")},
         {{kCn, 0x0C, "*.example.com"}},
         true},
        {"mailbox at the excluded host",
         generalName(1, "@example.com"),
         true,
         {generalName(1, "User@EXAMPLE.com")},
         {},
         false},
        {"mailbox below the excluded host",
         generalName(1, "@example.com"),
         true,
         {generalName(1, "user@sub.example.com")},
         {},
         true},
        {"mailbox at the permitted host",
         generalName(1, "@example.com"),
         false,
         {generalName(1, "user@example.com")},
         {},
         true},
        {"subject mailbox at the excluded host",
         generalName(1, "@example.com"),
         true,
         {},
         {{"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01", 0x16, "user@example.com"}},
         false},
        {"excluded organisation in capitals",
         generalName(4, nameDer({{kOrg, 0x0C, "Evil"}})),
         true,
         {},
         {{kOrg, 0x0C, "EVIL"}, {kCn, 0x0C, "x"}},
         false},
        {"excluded organisation as a BMPString",
         generalName(4, nameDer({{kOrg, 0x0C, "Evil"}})),
         true,
         {},
         {{kOrg, 0x1E, "\0e\0v\0i\0l"s}},
         false},
        {"excluded organisation in an alternative name",
         generalName(4, nameDer({{kOrg, 0x0C, "Evil Corp"}})),
         true,
         {generalName(4, nameDer({{kOrg, 0x13, " evil   corp"}}))},
         {},
         false},
        {"another organisation",
         generalName(4, nameDer({{kOrg, 0x0C, "Evil"}})),
         true,
         {},
         {{kOrg, 0x0C, "Evil Corp"}},
         true},
        {"excluded name as a later RDN",
         generalName(4, nameDer({{kOrg, 0x0C, "Evil"}})),
         true,
         {},
         {{kCn, 0x0C, "x"}, {kOrg, 0x0C, "Evil"}},
         true},
        {"subject that does not decode",
         generalName(4, nameDer({{kOrg, 0x0C, "Evil"}})),
         true,
         {},
         {{kOrg, 0x0C, "Ev\xFFil"}},
         false},
        {"permitted organisation in capitals",
         generalName(4, nameDer({{kOrg, 0x0C, "Good"}})),
         false,
         {},
         {{kOrg, 0x13, "GOOD"}, {kCn, 0x0C, "x"}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CertProfile ca, leaf;
        ca.hasNameConstraints = true;
        (c.excluded ? ca.excludedSubtrees : ca.permittedSubtrees).push_back(NameSubtree{c.base});
        leaf.altNames = c.altNames;
        leaf.subjectName = nameDer(c.subject);
        std::string why;
        ASSERT_TRUE(nameConstraintsCheckable(ca, true, why)) << why;
        EXPECT_EQ(namesWithinConstraints(ca, leaf, true, true, why), c.within) << why;
    }
}

} // namespace certnames_test
