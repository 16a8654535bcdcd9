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

#include <ctime>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;

namespace certpath_test {

// StringBuffer may hand back a null string, and building a std::string from null is undefined, so
// null becomes "". The result serves both as failure text and as the haystack in which the tests
// look for a refusal reason.
std::string logOf(Logger& log) {
    StringBuffer t;
    log.getText(t);
    return t.getString() ? t.getString() : "";
}

// The tests of this suite share one generated PKI, made before the first of them runs and deleted
// after the last, so a change one test made to its files would show in the others.
class CertPathOpenssl : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pki = new testpeer::ChainPki();
        // The store has to point at the generated PKI before a test builds its SystemCerts,
        // because verifyCertChain is not handed the root: it can only come from the stores.
        platform::setCertStoreRoot(s_pki->store());
        platform::setSystemCaBundle("");
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    // The certificates of a PEM file.
    static std::vector<std::unique_ptr<Certificate>> loadPem(const std::string& name) {
        // The name is relative to the generated PKI and includes the extension, which is why
        // callers with a bare case name append ".pem" themselves.
        return pkitest::loadPemCertificates(s_pki->file(name));
    }

    // Null outside the suite's lifetime; inline lets the static member be defined here in the
    // class.
    static inline testpeer::ChainPki* s_pki = nullptr;
};

TEST_F(CertPathOpenssl, ChainsAreJudgedAsOpensslVerifyJudgesThem) {
    // Stops here with the generator's output if the chains were not made; otherwise every case
    // below would fail on its files and hide the cause.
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
    // The expected array is matched to this table by position alone. The size check catches a case
    // added to only one of them, but not two cases swapped, so keep both in the same order.
    const auto& cases = testpeer::chainpki::kChainCases;
    ASSERT_EQ(std::size(expected), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& r = cases[i];
        SCOPED_TRACE(r.name);
        // Three verdicts are tied together: the table's refusal (null means accepted) must agree
        // with openssl, our result must agree with openssl, and our error code must be the one
        // listed. A table entry that is wrong about openssl therefore fails on its own line, apart
        // from a fault in our validation.
        const bool oracle = s_pki->opensslAccepts(r.root, r.leaf, r.intermediates);
        EXPECT_EQ(oracle, r.refusal == nullptr);
        auto leaf = loadPem(std::string(r.leaf) + ".pem");
        ASSERT_EQ(leaf.size(), 1u);
        std::vector<std::unique_ptr<Certificate>> sent;
        // A case with an empty intermediates name sends the leaf alone, and the vector stays
        // empty.
        if (*r.intermediates) sent = loadPem(std::string(r.intermediates) + ".pem");
        SystemCerts stores;
        Logger log;
        CertPathPolicy policy;
        const CertPathError got = verifyCertChain(*leaf[0], sent, policy, stores, log, false);
        EXPECT_EQ(got == CertPathError::None, oracle) << logOf(log);
        // Compared as integers so that a mismatch prints as plain numbers.
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(expected[i])) << logOf(log);
        // The code alone does not tell cases apart: KeyUsage is expected twice and WeakAlgorithm
        // three times. The logged reason shows that the chain was refused for the fault it was
        // built with.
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
    // Checks the signature alone, with the issuer given directly; no store, policy or path rule
    // takes part.
    EXPECT_TRUE(leaf[0]->verifyCertSignature(*inter[0], quiet));
    // Signed by someone else's key.
    auto other = loadPem("ec384inter.pem");
    EXPECT_FALSE(leaf[0]->verifyCertSignature(*other[0], quiet));
    // One changed bit in the signed part.
    DataBuffer der;
    der.appendDb(leaf[0]->der());
    // Flips one bit a third of the way in, for instance byte 150 of 450, well before the signature
    // at the end. The length stays the same, but the bit may land in the DER structure itself, so
    // parsing is allowed to fail, and only a certificate that still parses must fail verification.
    der.getData()[der.getSize() / 3] ^= 0x01;
    auto changed = Certificate::createFromDer(der, false, quiet);
    if (changed) {
        EXPECT_FALSE(changed->verifyCertSignature(*inter[0], quiet));
    }

    // The point of the intermediate's key lies on P-256; moved by one in y it
    // does not.
    CertProfile p;
    // The profile supplies the raw parts used below: the OID that names the curve and the bytes of
    // the public point.
    ASSERT_TRUE(p.load(inter[0]->der(), quiet));
    EXPECT_EQ(ec::curveFromOid(p.keyParameterOid.c_str()), ec::Curve::P256);
    ec::EcPublicKey key;
    EXPECT_TRUE(
        ec::loadPublicPoint(ec::Curve::P256, p.keyBits.getData(), p.keyBits.getSize(), key, quiet));
    DataBuffer moved;
    moved.appendDb(p.keyBits);
    // The last byte of an uncompressed point is the low end of y, so this changes y by one. For a
    // given x only y and p - y satisfy the curve equation, so the neighbouring value is off the
    // curve.
    moved.getData()[moved.getSize() - 1] ^= 0x01;
    EXPECT_FALSE(
        ec::loadPublicPoint(ec::Curve::P256, moved.getData(), moved.getSize(), key, quiet));
    // An uncompressed P-256 point has 65 bytes (a prefix and two 32-byte coordinates), while P-384
    // needs 97, so the same valid key must not load under the other curve.
    EXPECT_FALSE(
        ec::loadPublicPoint(ec::Curve::P384, p.keyBits.getData(), p.keyBits.getSize(), key, quiet));
}

TEST(DebianRoots, EveryBundleRootVerifiesItsOwnSignature) {
    const std::string text = testhelp::readAll("/etc/ssl/certs/ca-certificates.crt");
    // A missing bundle fails here, before the loop could pass over nothing.
    ASSERT_FALSE(text.empty());
    const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
    int total = 0, ecdsa = 0;
    size_t at = 0;
    LogNull quiet;
    while ((at = text.find(begin, at)) != std::string::npos) {
        const size_t stop = text.find(end, at);
        ASSERT_NE(stop, std::string::npos);
        // Takes what lies between the markers: with at = 0, a 27-character begin marker and stop =
        // 1000, that is 973 characters from offset 27. The line breaks are still in it, so
        // decodeBase64 has to accept them.
        const std::string b64 = text.substr(at + begin.size(), stop - at - begin.size());
        // Continuing from the end marker guarantees progress, as the next search can no longer
        // find the same begin marker.
        at = stop;
        DataBuffer der;
        EXPECT_TRUE(ContentCoding().decodeBase64(b64.data(), uint32_t(b64.size()), der));
        auto c = Certificate::createFromDer(der, false, quiet);
        ASSERT_TRUE(c);
        CertProfile p;
        ASSERT_TRUE(p.load(der, quiet));
        ++total;
        // Counts by the type of the root's key, not by its signature algorithm.
        if (p.keyAlgorithmOid == "1.2.840.10045.2.1") ++ecdsa;
        Logger log;
        // A root is its own issuer, so the certificate is passed as both. The log is new for each
        // root, so a failure shows only that root's messages.
        EXPECT_TRUE(c->verifyCertSignature(*c, log))
            << "root " << total << " (" << p.signatureOid << "): " << logOf(log);
    }
    // Lower bounds keep a truncated bundle, or one with hardly any EC roots, from passing
    // unnoticed.
    EXPECT_GT(total, 100);
    EXPECT_GT(ecdsa, 10);
}

// Chains made by python3's cryptography whose intermediate carries many
// excluded subtrees and whose leaf many names: `root`, then for each case
// `<case>-inter` and `<case>-leaf`.
const char kManyNames[] = R"(import datetime, ipaddress, sys
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
now = datetime.datetime.now(datetime.timezone.utc)
org = lambda o: x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, o)])
def cert(subject, issuer, key, sign_key, ca, extensions, path):
    b = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer)
         .public_key(key.public_key()).serial_number(x509.random_serial_number())
         .not_valid_before(now - datetime.timedelta(days=1))
         .not_valid_after(now + datetime.timedelta(days=20))
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), True))
    for e in extensions:
        b = b.add_extension(e, False)
    c = b.sign(sign_key, hashes.SHA256())
    open(path, "wb").write(c.public_bytes(serialization.Encoding.PEM))
root_key, inter_key, leaf_key = (ec.generate_private_key(ec.SECP256R1()) for _ in range(3))
cert(org("Many Names Root"), org("Many Names Root"), root_key, root_key, True, [], "root.pem")
def chain(case, excluded, names, subject=org("Leaf")):
    inter = org("Inter " + case)
    cert(inter, org("Many Names Root"), inter_key, root_key, True,
         [x509.NameConstraints(permitted_subtrees=None, excluded_subtrees=excluded)],
         case + "-inter.pem")
    cert(subject, inter, leaf_key, inter_key, False,
         [x509.SubjectAlternativeName(names)] if names else [], case + "-leaf.pem")
dirs = [x509.DirectoryName(org("Excluded %d" % i)) for i in range(1000)]
domains = [x509.DNSName("x%d.example" % i) for i in range(1000)]
chain("dirs", dirs, [x509.DirectoryName(org("Leaf %d" % i)) for i in range(10001)])
chain("dns", domains, [x509.DNSName("*.h%d.example" % i) for i in range(10001)])
chain("mail", [x509.RFC822Name("@x%d.example" % i) for i in range(1000)],
      [x509.RFC822Name("u%d@h.example" % i) for i in range(1100)])
chain("ips", [x509.IPAddress(ipaddress.ip_network("10.%d.%d.0/24" % (i // 256, i % 256)))
              for i in range(1000)],
      [x509.IPAddress(ipaddress.ip_address("192.168.%d.%d" % (i // 256, i % 256)))
       for i in range(1100)])
chain("dirsbelow", dirs, [x509.DirectoryName(org("Leaf %d" % i)) for i in range(500)])
chain("dirshit", dirs, [x509.DirectoryName(org("Leaf %d" % i)) for i in range(499)] +
      [x509.DirectoryName(org("EXCLUDED 999"))])
chain("strasse", [x509.DirectoryName(org("Stra\u00dfe"))], [], org("STRASSE"))
print("made")
)";

// A chain whose names times its name constraints pass the limit is refused
// before any comparison, in far less time than the comparisons would take;
// one below it is judged name by name, as openssl verify judges it. An
// excluded organisation also refuses the name it folds to.
TEST(CertPathManyNames, NamesTimesConstraintsAreBounded) {
    testhelp::TempDir dir;
    ASSERT_TRUE(testhelp::writeAll(dir.file("make.py"), kManyNames));
    // Error output is merged in, so a failed import can be recognised below and any other message
    // breaks the exact comparison with "made\n".
    const std::string made =
        testhelp::runCommand("cd '" + dir.path() + "' && python3 make.py 2>&1");
    // Only the missing library skips the test, and this must come before the comparison, which
    // would otherwise report it as a failure.
    if (made.find("No module named 'cryptography'") != std::string::npos)
        GTEST_SKIP() << "python3's cryptography is not installed";
    ASSERT_EQ(made, "made\n");
    auto root = pkitest::loadPemCertificates(dir.file("root.pem"));
    ASSERT_EQ(root.size(), 1u);
    // The limit is 1048576 comparisons. With 1000 excluded subtrees, "dirs" and "dns" bring 10001
    // names, about 10 million; "mail" and "ips" bring 1100, or 1100000, just above it; "dirsbelow"
    // and "dirshit" bring 500, about 500000, and are really compared. In "dirshit" the last name
    // matches the last subtree, differing only in case. "strasse" has no alternative names, so the
    // leaf's subject itself must be caught, with "ß" folding to "ss".
    const struct {
        const char* name;
        CertPathError expected;
        const char* refusal;
        bool askOpenssl; // openssl verify misses the folded name
    } cases[] = {
        {"dirs", CertPathError::NameConstraints, "more than 1048576 comparisons", true},
        {"dns", CertPathError::NameConstraints, "more than 1048576 comparisons", true},
        {"mail", CertPathError::NameConstraints, "more than 1048576 comparisons", true},
        {"ips", CertPathError::NameConstraints, "more than 1048576 comparisons", true},
        {"dirsbelow", CertPathError::None, nullptr, true},
        {"dirshit", CertPathError::NameConstraints, "excluded by the CA's name constraints", true},
        {"strasse", CertPathError::NameConstraints, "excluded by the CA's name constraints", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string inter = dir.file(std::string(c.name) + "-inter.pem");
        const std::string leafPem = dir.file(std::string(c.name) + "-leaf.pem");
        auto leaf = pkitest::loadPemCertificates(leafPem);
        auto mid = pkitest::loadPemCertificates(inter);
        ASSERT_EQ(leaf.size(), 1u);
        ASSERT_EQ(mid.size(), 1u);
        Logger log;
        // Started after the PEM files are loaded, so reading certificates with thousands of names
        // is not counted against the check.
        const std::clock_t start = std::clock();
        // The path runs from leaf to root as plain pointers, so the three vectors must outlive the
        // call. No store is passed, so this exercises the path rules without a search for a
        // trusted root.
        const CertPathError got =
            checkCertPath({leaf[0].get(), mid[0].get(), root[0].get()}, CertPathPolicy{}, log);
        const double seconds = double(std::clock() - start) / CLOCKS_PER_SEC;
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(c.expected)) << logOf(log);
        if (c.refusal != nullptr) {
            EXPECT_NE(logOf(log).find(c.refusal), std::string::npos) << logOf(log);
        }
        // Processor time, so a busy machine does not count; a sanitizer
        // build is several times slower than a plain one.
        EXPECT_LT(seconds, 20.0);
        if (c.askOpenssl) {
            const std::string verdict =
                testhelp::runCommand("openssl verify -CAfile '" + dir.file("root.pem") +
                                     "' -untrusted '" + inter + "' '" + leafPem + "' 2>&1");
            // On success openssl prints the file name followed by ": OK", so its absence counts as
            // a refusal, whatever the reason given.
            EXPECT_EQ(verdict.find(": OK") != std::string::npos, c.expected == CertPathError::None)
                << verdict;
        }
    }
}

} // namespace certpath_test
