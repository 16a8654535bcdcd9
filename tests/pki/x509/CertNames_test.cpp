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

// One NamePki serves every test of the suite: the static pointer is filled before the first test
// and freed after the last, so a test may read its files but must neither change nor delete them.
class NameConstraintChains : public ::testing::Test {
protected:
    // The object must exist before the store root is set, since the directory comes from it. A PKI
    // that could not be made is not reported here; the test asserts s_pki->made itself.
    static void SetUpTestSuite() {
        s_pki = new testpeer::NamePki();
        platform::setCertStoreRoot(s_pki->store());
        platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() {
        delete s_pki;
        // Cleared so that no later use finds a dangling pointer.
        s_pki = nullptr;
    }
    // The in-class inline definition spares a separate one outside the class.
    static inline testpeer::NamePki* s_pki = nullptr;
};

TEST_F(NameConstraintChains, VerdictsAgreeWithOpensslVerify) {
    // Stops the test with the maker's log, so that a PKI that was not made does not show up as a
    // row of unrelated verdict failures.
    ASSERT_TRUE(s_pki->made) << s_pki->makeLog();
    for (const auto& c : testpeer::namepki::kNameCases) {
        SCOPED_TRACE(c.leaf);
        // The refusal field holds this library's verdict, null meaning accepted, and
        // opensslDiffers flips it into the one expected of openssl. With refusal null and no
        // difference, true != false expects acceptance; with a refusal and a difference, false !=
        // true expects acceptance as well, so openssl takes a chain that is refused here.
        EXPECT_EQ(s_pki->opensslAccepts(c.root, c.leaf, c.intermediate),
                  (c.refusal == nullptr) != c.opensslDiffers);
        // The s suffix makes the ending a std::string, so that + joins text even where the case
        // holds a plain char pointer.
        auto leaf = pkitest::loadPemCertificates(s_pki->file(c.leaf + ".pem"s));
        auto sent = pkitest::loadPemCertificates(s_pki->file(c.intermediate + ".pem"s));
        // Guards leaf[0] below, and makes sure that the list of sent certificates is the one
        // intermediate and nothing else.
        ASSERT_EQ(leaf.size(), 1u);
        ASSERT_EQ(sent.size(), 1u);
        // Both are made anew for each case: the log's text is searched below, and lines left from
        // an earlier case could satisfy those searches. The root is not among the sent
        // certificates, so the chain can end at it only through these stores.
        SystemCerts stores;
        Logger log;
        const CertPathError got =
            verifyCertChain(*leaf[0], sent, CertPathPolicy{}, stores, log, false);
        const std::string text = pkitest::logText(log);
        if (c.refusal == nullptr) {
            EXPECT_EQ(got, CertPathError::None) << text;
            continue;
        }
        // The expected error is derived from the refusal's wording: a text with "cannot be read"
        // stands for constraints that could not be decoded and wants Unreadable, any other wants
        // NameConstraints. A new case must therefore keep that phrase for the unreadable kind
        // alone.
        EXPECT_EQ(got, std::string(c.refusal).find("cannot be read") == std::string::npos
                           ? CertPathError::NameConstraints
                           : CertPathError::Unreadable)
            << text;
        // The refusal names the CA whose constraints the leaf breaks, at its
        // place in the chain.
        const bool byRoot = std::string(c.root) == "ncroot";
        // Under the root "ncroot" the root is the CA expected to refuse; under any other root it
        // is the intermediate. Positions count from the leaf at 0, which puts the intermediate at
        // 1 and the root at 2.
        const std::string ca = byRoot ? "CN=ncroot" : "CN="s + c.intermediate;
        EXPECT_NE(text.find("refusedCertificate: " + ca), std::string::npos) << text;
        EXPECT_NE(text.find(byRoot ? "chainPosition: 2" : "chainPosition: 1"), std::string::npos)
            << text;
        EXPECT_NE(text.find(c.refusal), std::string::npos) << text;
    }
}

// Calls the comparison functions directly, without a chain or a store.
TEST(CertNameCompare, NamesCompareWholeAndOnlyWithTheirOwnBytes) {
    // The names are std::string and not char pointers because some rows hold a NUL: with the s
    // suffix the whole literal is kept, while a plain pointer would end at the NUL and turn
    // "localhost\0.evil.test" into "localhost".
    struct Case {
        std::string certName;
        std::string wanted;
        bool matches;
    };
    // Equal bytes are not enough for a match: "local host" and the non-ASCII name fail against
    // themselves, as no DNS name holds such bytes. A star stands for exactly one label, so
    // "*.allowed.test" covers a.allowed.test but not a.b.allowed.test; it needs more than one
    // label behind it, and it never stands for part of an IP address. Case and one trailing dot of
    // the certificate's name do not count.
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
    // Only the part after the @ ignores case: ALLOWED.test equals allowed.test, but Alice is not
    // alice. A NUL spoils the match in the local part, in the host, and equally on the wanted
    // side.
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
    // Writes the tag, a single length byte and the value. One length byte serves only up to 127
    // bytes, because from 128 on its high bit would announce a long-form length. The three octets
    // 55 04 0A under tag 0x06 become 06 03 55 04 0A.
    auto tlv = [](uint8_t tag, const std::string& v) {
        std::string out(1, static_cast<char>(tag));
        out += static_cast<char>(v.size()); // the tests' values stay short
        return out + v;
    };
    // Each attribute becomes a SET holding one SEQUENCE of OID and value, in the order given, and
    // a last SEQUENCE wraps them all. For kOrg with the UTF8String "Evil" the OID takes 5 bytes
    // and the value 6, which gives 30 0B, then 31 0D around it, then 30 0F: 17 bytes in all.
    std::string body;
    for (const auto& [oid, tag, value] : rdns)
        body += tlv(0x31, tlv(0x30, tlv(0x06, oid) + tlv(tag, value)));
    const std::string name = tlv(0x30, body);
    return std::vector<uint8_t>(name.begin(), name.end());
}

// The type is the number of the GeneralName choice: 1 rfc822Name, 2 dNSName, 4 directoryName, 7
// iPAddress. A value with NUL bytes must come as a std::string with its length, or it is cut at
// the first one.
GeneralName generalName(uint8_t type, const std::string& value) {
    return GeneralName{type, std::vector<uint8_t>(value.begin(), value.end())};
}

// Takes the bytes nameDer returns, for directory names.
GeneralName generalName(uint8_t type, const std::vector<uint8_t>& value) {
    return GeneralName{type, value};
}

const std::string kOrg = "\x55\x04\x0A", kCn = "\x55\x04\x03";

// A base that does not decode as its form refuses the chain, on either
// side; one that does is taken.
TEST(NameConstraintBases, BasesThatDoNotDecodeRefuseTheChain) {
    // An address base is the address followed by a mask of the same size, so 8 bytes for IPv4 and
    // 32 for IPv6 (16 + 2 + 14 in the second row). The mask must be ones followed by zeros: FF 00
    // FF 00 has a gap and FE 01 a late one, while a mask of zeros only is allowed. In the bad
    // UTF-8 row C1 89 is an overlong form of "I", which a lax decoder would read as "EvIl"; the
    // odd BMPString has 3 bytes where each character takes 2.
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
        {"non-ASCII", generalName(2, "b\xC3\xBCg.example"), "no domain name"},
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
        // Every base is tried on both sides, since one that cannot be applied must refuse the
        // chain whether it would permit or exclude.
        for (bool excluded : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (excluded ? " excluded" : " permitted"));
            CertProfile ca;
            // Set by hand, because this profile is filled in directly and not parsed from a
            // certificate.
            ca.hasNameConstraints = true;
            (excluded ? ca.excludedSubtrees : ca.permittedSubtrees).push_back(NameSubtree{c.base});
            // The verdict must not depend on the extension being critical: a base that does not
            // decode refuses the chain even when it is not.
            for (bool critical : {false, true}) {
                // A new string for each call, so that the fault text found below was written by
                // that call.
                std::string why;
                EXPECT_EQ(nameConstraintsCheckable(ca, critical, why), c.fault == nullptr) << why;
                if (c.fault) {
                    EXPECT_NE(why.find(c.fault), std::string::npos) << why;
                }
            }
        }
    }
}

// Whether the leaf's names lie within one subtree of the CA, on the side
// given.
bool withinOne(const GeneralName& base, bool excluded, const CertProfile& leaf) {
    CertProfile ca;
    ca.hasNameConstraints = true;
    (excluded ? ca.excludedSubtrees : ca.permittedSubtrees).push_back(NameSubtree{base});
    std::string why;
    // The base is checked first, and the names are judged only if it can be applied. A base that
    // does not decode also yields false, so a row that expects false proves something about the
    // names only when its base is well formed.
    return nameConstraintsCheckable(ca, true, why) &&
           namesWithinConstraints(ca, leaf, true, true, why);
}

// Names of a leaf against subtrees, for the shapes openssl cannot make or
// judges otherwise: wildcard DNS names and common names, "@host" mailbox
// bases, directory names in other case, blanks, string types and encodings.
TEST(NameConstraintBases, NamesAgainstSubtrees) {
    // The two sides ask different questions of a wildcard. Excluded, one name it could stand for
    // is enough to refuse: "*.example.com" reaches a.example.com, and "w*" reaches www but not
    // mail. Permitted, all the names must lie inside: "*.example.com" fits example.com but not
    // a.example.com, since it also covers b.example.com. A common name is judged the same way,
    // except that a bare "*" is not reached by the excluded base.
    struct DnsCase {
        const char* base;
        bool excluded;
        const char* name;
        bool commonName; // the name is the leaf's CN, not a dNSName
        bool within;
    } dns[] = {
        {"a.example.com", true, "*.example.com", false, false},
        {"A.Example.COM", true, "*.EXAMPLE.com", false, false},
        {".example.com", true, "*.example.com", false, false},
        {"b.a.example.com", true, "*.example.com", false, true}, // one label short
        {"a.example.org", true, "*.example.com", false, true},
        {"www.example.com", true, "w*.example.com", false, false},
        {"mail.example.com", true, "w*.example.com", false, true},
        {"example.com", false, "*.example.com", false, true},
        {"a.example.com", false, "*.example.com", false, false},
        {"allowed.test", false, "*.evil.test", true, false},
        {"allowed.test", false, "*.allowed.test", true, true},
        {"a.example.com", true, "*.example.com", true, false},
        {"a.example.com", true, "*", true, true},
    };
    for (const DnsCase& c : dns) {
        SCOPED_TRACE(std::string(c.name) + (c.excluded ? " excluded by " : " permitted by ") +
                     c.base);
        // The leaf carries this one name and no other, so the verdict can come from nothing else.
        CertProfile leaf;
        if (c.commonName)
            leaf.subjectName = nameDer({{kCn, 0x0C, c.name}});
        else
            leaf.altNames.push_back(generalName(2, c.name));
        EXPECT_EQ(withinOne(generalName(2, c.base), c.excluded, leaf), c.within);
    }
    // A DNS name beside a wildcard common name leaves the common name out.
    CertProfile both;
    // The dNSName lies outside the excluded base, while the common name alone would be refused, as
    // the "*.example.com" common name row above shows. Acceptance therefore means that the common
    // name was not consulted.
    both.altNames.push_back(generalName(2, "b.example.com"));
    both.subjectName = nameDer({{kCn, 0x0C, "*.example.com"}});
    EXPECT_TRUE(withinOne(generalName(2, "a.example.com"), true, both));

    struct MailCase {
        const char* base;
        bool excluded;
        const char* mailbox;
        bool inSubject; // an emailAddress of the subject, not an rfc822Name
        bool within;
    } mail[] = {
        {"@example.com", true, "User@EXAMPLE.com", false, false},
        {"@example.com", true, "user@sub.example.com", false, true},
        {"@example.com", true, "user@example.com", true, false},
        {"@example.com", false, "user@example.com", false, true},
        {"@example.com", false, "user@sub.example.com", false, false},
        {"alice@example.com", true, "Alice@example.com", false, true},
    };
    for (const MailCase& c : mail) {
        SCOPED_TRACE(std::string(c.mailbox) + (c.excluded ? " excluded by " : " permitted by ") +
                     c.base);
        // The mailbox goes either into the subject, as an IA5String (tag 0x16) under the
        // emailAddress OID, or into the alternative names; both places must be judged.
        CertProfile leaf;
        if (c.inSubject)
            leaf.subjectName = nameDer({{"\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01", 0x16, c.mailbox}});
        else
            leaf.altNames.push_back(generalName(1, c.mailbox));
        EXPECT_EQ(withinOne(generalName(1, c.base), c.excluded, leaf), c.within);
    }

    // A CA's organisation (a UTF8String) against the leaf's, in the
    // subject (ahead of a CN, or behind one) or in an alternative name.
    enum Place { kFirst, kAfterCn, kAltName };
    // The base matches from the first RDN on, so an organisation behind a CN is not reached.
    // Values compare as text, whatever the string type: case is folded, outer blanks are dropped
    // and inner runs count as one, so " evil   corp" equals "Evil Corp". Folding is the full
    // Unicode one: the sharp s becomes "ss", a final sigma equals a capital one, and U+10400
    // equals U+10428. Under an exclusion, a value that is no UTF-8 or is constructed (0x2C is 0x0C
    // with the constructed bit) is refused and not passed as different.
    struct DirCase {
        const char* what;
        const char* base;
        bool excluded;
        std::string type; // the OID's content octets
        uint8_t tag;
        std::string value;
        Place place;
        bool within;
    } dirs[] = {
        {"capitals", "Evil", true, kOrg, 0x0C, "EVIL", kFirst, false},
        {"a BMPString", "Evil", true, kOrg, 0x1E, "\0e\0v\0i\0l"s, kFirst, false},
        {"a GeneralString", "Evil", true, kOrg, 0x1B, "EVIL", kFirst, false},
        {"blanks, in an alternative name", "Evil Corp", true, kOrg, 0x13, " evil   corp", kAltName,
         false},
        {"another organisation", "Evil", true, kOrg, 0x0C, "Evil Corp", kFirst, true},
        {"the organisation behind a CN", "Evil", true, kOrg, 0x0C, "Evil", kAfterCn, true},
        {"another attribute type", "Evil", true, "\x55\x04\x0B", 0x0C, "Evil", kFirst, true},
        {"bytes that are no UTF-8", "Evil", true, kOrg, 0x0C, "Ev\xFFil", kFirst, false},
        {"a constructed UTF8String", "Evil", true, kOrg, 0x2C,
         "\x0C\x04"
         "Evil",
         kFirst, false},
        {"the type's OID written long", "Evil", true, "\x55\x04\x80\x0A", 0x0C, "Evil", kFirst,
         false},
        {"full case folding",
         "Stra\xC3\x9F"
         "e",
         true, kOrg, 0x13, "STRASSE", kFirst, false},
        {"a final sigma", "\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82", true, kOrg, 0x0C,
         "\xCE\x9F\xCE\x94\xCE\x8C\xCE\xA3", kAltName, false},
        {"a letter beyond the first plane", "\xF0\x90\x90\x80", true, kOrg, 0x1C, "\0\x01\x04\x28"s,
         kFirst, false},
        {"full case folding, permitted",
         "Stra\xC3\x9F"
         "e",
         false, kOrg, 0x0C, "STRASSE", kFirst, true},
        {"capitals, permitted", "Good", false, kOrg, 0x13, "GOOD", kFirst, true},
        {"another organisation, permitted", "Good", false, kOrg, 0x0C, "Good Corp", kFirst, false},
    };
    // Two rows need care when edited. The OID ending 80 0A has a padding byte that adds only zero
    // bits, so its last arc is still 10. Literals such as "\x0C\x04" "Evil" are split because a
    // hex escape takes every hex digit that follows, and the E would join it.
    for (const DirCase& c : dirs) {
        SCOPED_TRACE(c.what);
        CertProfile leaf;
        const std::tuple<std::string, uint8_t, std::string> org{c.type, c.tag, c.value};
        const std::tuple<std::string, uint8_t, std::string> cn{kCn, 0x0C, "x"};
        // Here the subject holds the filler CN alone, so a refusal must come from the
        // directoryName among the alternative names.
        if (c.place == kAltName) {
            leaf.altNames.push_back(generalName(4, nameDer({org})));
            leaf.subjectName = nameDer({cn});
        } else {
            // The same two RDNs in either order; only their position differs between kFirst and
            // kAfterCn.
            leaf.subjectName = c.place == kFirst ? nameDer({org, cn}) : nameDer({cn, org});
        }
        // The base is always a single organisation in a UTF8String; only the leaf's encoding
        // varies.
        EXPECT_EQ(withinOne(generalName(4, nameDer({{kOrg, 0x0C, c.base}})), c.excluded, leaf),
                  c.within);
    }
}

// Wildcard names under excluded DNS bases, stars anywhere in a label: a
// name is excluded when some name it stands for lies within the base, that
// is when it has the labels and each of its last labels matches the base's
// label as python's fnmatch matches it (the oracle, given every row).
TEST(NameConstraintBases, WildcardLabelsReachAsFnmatchSays) {
    // These strings are pasted into python source and used as fnmatch patterns. Keep to letters,
    // dots, hyphens and stars: a quote or backslash would break the program, and "?" or "[" has a
    // meaning of its own in fnmatch.
    const std::vector<std::string> names = {
        "*.example.com",   "a*.example.com",       "*b.example.com", "a*b.example.com",
        "*a*.example.com", "a*a*a.example.com",    "**.example.com", "x*y*z.example.com",
        "*.*.example.com", "ab*ba*ab.example.com", "*-*.ex*le.com",  "w*.example.c*",
        "*.com",           "a.b*.example.com"};
    // Some bases are near misses for a pattern: xyz fits "x*y*z" but xzy has the letters out of
    // order. abbaab fits "ab*ba*ab" with both stars empty, while abab would need its pieces to
    // overlap, which is not allowed.
    const std::vector<std::string> bases = {"a.example.com",
                                            "ab.example.com",
                                            "aab.example.com",
                                            "ba.example.com",
                                            "abab.example.com",
                                            "aaaaa.example.com",
                                            "aaaa.example.com",
                                            "xyz.example.com",
                                            "xzy.example.com",
                                            "abbaab.example.com",
                                            "ababbaab.example.com",
                                            "a-b.exile.com",
                                            ".example.com",
                                            "example.com",
                                            "b.a.example.com",
                                            "w.example.co",
                                            "web.example.com",
                                            "q.b.example.com",
                                            "com"};
    // The rows run through all bases for each name; the loop that reads the answers must keep this
    // order.
    std::string program = "import fnmatch\nrows = [\n";
    for (const std::string& n : names)
        for (const std::string& b : bases)
            program += "  ('" + n + "', '" + b + "'),\n";
    // Labels are compared from the end, the name's label being the pattern and the base's the
    // text. A base with a leading dot asks for one label more: "*.com" has 2 labels, so it hits
    // "example.com" but not ".example.com", which needs 3. Splitting first matters because
    // fnmatch's star would also run across dots, and fnmatchcase keeps the result free of the
    // platform's case rules.
    program += R"(]
for n, b in rows:
    below = b.startswith('.')
    nl, bl = n.split('.'), b.lstrip('.').split('.')
    hit = len(nl) >= len(bl) + (1 if below else 0) and all(
        fnmatch.fnmatchcase(bl[-i], nl[-i]) for i in range(1, len(bl) + 1))
    print('1' if hit else '0', end='')
print()
)";
    const std::string expected = testhelp::runPython(program);
    // One digit for each pair and the closing newline: 14 names by 19 bases give 266 digits, so
    // 267 bytes. The check also keeps the indexing below in range, and shows the output if python
    // failed.
    ASSERT_EQ(expected.size(), names.size() * bases.size() + 1) << expected;
    // Index into the digits, moved on once for each pair.
    size_t at = 0;
    for (const std::string& n : names)
        for (const std::string& b : bases) {
            SCOPED_TRACE(n + " under excluded " + b);
            CertProfile leaf;
            leaf.altNames.push_back(generalName(2, n));
            // A '0' means that the wildcard does not reach the excluded base, which is what
            // withinOne reports as true.
            EXPECT_EQ(withinOne(generalName(2, b), true, leaf), expected[at++] == '0');
        }
}

// Names and bases past the DNS limits (253 bytes, 63 a label) name no host:
// such a base cannot be applied and such a name lies within no subtree of
// its form, whatever its labels would match.
TEST(NameConstraintBases, NamesPastTheDnsLimitsNameNoHost) {
    // One label at the limit and one a byte past it.
    const std::string label63(63, 'a'), label64(64, 'a');
    // Built to break the limit on the whole name alone. Nine bytes at a time, the loop stops at
    // 252; the cut to 249 leaves "abcdef" at the end, "test" makes it 253, and one "z" in front
    // gives 254. The longest label has 10 bytes, so no label is at fault.
    std::string long254;
    while (long254.size() < 250)
        long254 += "abcdefgh.";
    long254 = long254.substr(0, 249) + "test";
    long254 = std::string(254 - long254.size(), 'z') + long254;
    ASSERT_EQ(long254.size(), 254u);
    CertProfile ca;
    ca.hasNameConstraints = true;
    // The base is refused for its 64-byte label even though the call says that the extension is
    // not critical.
    ca.excludedSubtrees.push_back(NameSubtree{generalName(2, label64 + ".test")});
    std::string why;
    EXPECT_FALSE(nameConstraintsCheckable(ca, false, why));
    EXPECT_NE(why.find("is no domain name"), std::string::npos) << why;
    // No row's labels match the excluded example.org, so a false can only come from the limits.
    // The first row, 75 bytes with a label of exactly 63, shows that the limit itself is still
    // allowed; a star in front of an overlong label does not excuse it.
    const struct {
        std::string name;
        bool within;
    } rows[] = {
        {label63 + ".example.com", true},
        {label64 + ".example.com", false},
        {"*." + label64 + ".example.com", false},
        {long254, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        CertProfile leaf;
        leaf.altNames.push_back(generalName(2, r.name));
        EXPECT_EQ(withinOne(generalName(2, "example.org"), true, leaf), r.within);
    }
}

} // namespace certnames_test
