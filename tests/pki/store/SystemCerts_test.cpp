// Certificate lookup and chain building over a file store that the test
// fills with an openssl-made root, intermediate and leaves (with keys).

#include "../PkiTestSupport.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/text/XString.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
#include "pki/store/CertificateStore.h"
#include "pki/store/MsCertificate.h"
#include "platform/certstore.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace tessaro;
using namespace tessaro::pkitest;

namespace {

// Runs certificate lookup, chain building and copying against a tree of store folders that openssl
// fills once for the whole suite. A folder such as CurrentUser/MY is one store, and a .key file
// with the same base name as a certificate supplies its private key. The tests share that tree
// through the static members, while SetUp points the platform layer at it again before each test,
// since a test may point it elsewhere. The last test stands outside the fixture: it makes its own
// certificates and a new tree for each table row, to pin which certificate a lookup by address
// picks for signing and for encrypting.
class StoreFixture : public ::testing::Test {
protected:
    // Order matters throughout: keys come before requests, an issuer before what it signs, and
    // everything before the copies into the store folders. The tests rely on the exact serials,
    // subjects and file names chosen here.
    static void SetUpTestSuite() {
        s_dir = new testhelp::TempDir();
        const std::string d = s_dir->path();
        // Each command starts in the temporary directory, which is why the file names below can be
        // relative.
        auto sh = [&](const std::string& cmd) {
            runCommand("cd " + q(d) + " && " + cmd + " 2>/dev/null");
        };
        // The sections are picked by name with -extensions below. Issuers made with [ca] carry a
        // subject key identifier, and keyid copies the issuer's identifier into the certificate it
        // signs, so an issuer can be matched by key as well as by name.
        testhelp::writeAll(
            d + "/ext.cnf",
            "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
            "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
            "[leaf]\nbasicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\n"
            "authorityKeyIdentifier=keyid\nextendedKeyUsage=emailProtection\n"
            "subjectAltName=email:alice@example.com\n"
            "[bob]\nbasicConstraints=CA:FALSE\nsubjectAltName=email:bob@example.com\n"
            "authorityKeyIdentifier=keyid\n"
            // email:carol@example.com, a NUL and ".evil".
            "[carol]\nbasicConstraints=CA:FALSE\n2.5.29.17=DER:"
            "301981176361726F6C406578616D706C652E636F6D"
            "002E6576696C\n");
        // Each certificate gets its own key so that signatures tell them apart.
        for (const char* k : {"root", "inter", "alice", "bob", "x", "y"})
            sh(std::string("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out ") +
               k + ".key");
        sh("openssl req -x509 -new -key root.key -subj '/O=Test Trust/CN=Test Root CA' -days 30 "
           "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=keyCertSign' -out "
           "root.pem");
        sh("openssl req -new -key inter.key -subj '/O=Test Trust/CN=Inter CA' -out inter.csr");
        // Serial 2 is a single byte in DER, so the lookup by serial has to spell it "02".
        sh("openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 "
           "-extfile ext.cnf -extensions ca -out inter.pem");
        sh("openssl req -new -key alice.key -subj '/CN=Alice Leaf/emailAddress=alice@example.com' "
           "-out alice.csr");
        // The first serial byte is 0x0A, so its hex text starts with a zero: "0abc12". The lookup
        // test depends on that digit.
        sh("openssl x509 -req -in alice.csr -CA inter.pem -CAkey inter.key -set_serial 0x0ABC12 "
           "-days 30 -extfile ext.cnf -extensions leaf -out alice.pem");
        // Made from the same request as alice.pem, so subject, address and key are the same. A
        // negative number of days puts the end of validity in the past, which leaves only the
        // serial and the dates to tell the two apart.
        sh("openssl x509 -req -in alice.csr -CA inter.pem -CAkey inter.key -set_serial 0x77 "
           "-days -1 -extfile ext.cnf -extensions leaf -out alice_old.pem");
        sh("openssl req -new -key bob.key -subj '/CN=Bob Leaf' -out bob.csr");
        // 0x99 has its top bit set, so DER puts a zero byte before it to keep the INTEGER
        // positive. That is why the tests look this certificate up as "0099".
        sh("openssl x509 -req -in bob.csr -CA inter.pem -CAkey inter.key -set_serial 0x99 -days 30 "
           "-extfile ext.cnf -extensions bob -outform DER -out bob.der");
        // Signed from Bob's request, so the subject says Bob Leaf and carol's address appears in
        // the alternative name alone.
        sh("openssl x509 -req -in bob.csr -CA inter.pem -CAkey inter.key -set_serial 0x9A -days 30 "
           "-extfile ext.cnf -extensions carol -out carol.pem");
        // Two certificates that issue each other and neither themselves.
        sh("openssl req -x509 -new -key y.key -subj '/CN=Loop Y' -days 30 -out y0.pem");
        sh("openssl req -new -key x.key -subj '/CN=Loop X' -out x.csr");
        sh("openssl req -new -key y.key -subj '/CN=Loop Y' -out y.csr");
        // y0.pem only serves to sign x.pem and is not copied into a store. The y.pem made next has
        // the same subject and key as y0.pem, so the signature on x.pem verifies against y.pem as
        // well, and this closes the loop.
        sh("openssl x509 -req -in x.csr -CA y0.pem -CAkey y.key -set_serial 5 -days 30 "
           "-extfile ext.cnf -extensions ca -out x.pem");
        sh("openssl x509 -req -in y.csr -CA x.pem -CAkey x.key -set_serial 6 -days 30 "
           "-extfile ext.cnf -extensions ca -out y.pem");

        const std::string root = d + "/stores";
        sh("mkdir -p stores/CurrentUser/MY stores/CurrentUser/CA stores/CurrentUser/ROOT "
           "stores/LocalMachine/CA stores/LocalMachine/MY stores/CurrentUser/AddressBook");
        sh("cp root.pem stores/CurrentUser/ROOT/root.pem");
        // The intermediate goes to the machine's CA store while the root and alice are in the
        // current user's, so a complete chain for alice has to be put together across stores. It
        // is also stored as DER, where the root is PEM.
        sh("openssl x509 -in inter.pem -outform DER -out stores/LocalMachine/CA/inter.cer");
        sh("cp alice.pem stores/CurrentUser/MY/alice.pem && cp alice.key "
           "stores/CurrentUser/MY/alice.key");
        // Named a_old so that it sorts before alice.pem: a lookup that simply took the first match
        // would return the expired certificate.
        sh("cp alice_old.pem stores/CurrentUser/MY/a_old.pem && cp alice.key "
           "stores/CurrentUser/MY/a_old.key");
        // The empty bob.noexport file marks the key beside it as not exportable. The key file is
        // there, so a refusal can be told from a key that is missing.
        sh("cp bob.der stores/LocalMachine/MY/bob.der && cp bob.key stores/LocalMachine/MY/bob.key "
           "&& "
           "touch stores/LocalMachine/MY/bob.noexport");
        sh("cp carol.pem stores/CurrentUser/MY/carol.pem");
        sh("cp x.pem stores/CurrentUser/CA/x.crt && cp y.pem stores/CurrentUser/CA/y.crt");
        // A second copy of Bob's certificate with neither key nor marker, for a search that
        // wrongly goes on after the refusal.
        sh("cp bob.der stores/CurrentUser/AddressBook/bob.der");
        // The traditional form is plain PKCS#1, the encoding getPrivateKeyDer is compared with;
        // alice.key itself is not in that form.
        sh("openssl rsa -in alice.key -traditional -outform DER -out alice.pkcs1.der");
        s_root = root;
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    // Both settings belong to the whole process, so each test sets them anew instead of relying on
    // what the one before it left.
    void SetUp() override {
        platform::setCertStoreRoot(s_root);
        platform::setSystemCaBundle("");
    }
    // Only the bundle path is put back. The store root stays as the test left it, and the next
    // SetUp replaces it.
    void TearDown() override { platform::setSystemCaBundle("/etc/ssl/certs/ca-certificates.crt"); }

    static std::string path(const std::string& name) { return s_dir->file(name); }
    // Goes through openssl to get DER, so a certificate can be had without any store. No key comes
    // with it. The temporary file is named after the input, so loading the same name again
    // overwrites it.
    static std::unique_ptr<Certificate> load(const std::string& pemName) {
        DataBuffer der;
        const std::string derPath = path(pemName + ".tmp.der");
        runCommand("openssl x509 -in " + q(path(pemName)) + " -outform DER -out " + q(derPath));
        loadInto(der, derPath);
        LogNull log;
        return Certificate::createFromDer(der, false, log);
    }
    static std::string subjectOf(Certificate& c) {
        XString s;
        LogNull log;
        c.getSubjectDN(s, log);
        return s.getUtf8();
    }

    // Created in SetUpTestSuite and owned here until TearDownTestSuite deletes it; path() and
    // load() may be used only between the two.
    static testhelp::TempDir* s_dir;
    static std::string s_root;
};

testhelp::TempDir* StoreFixture::s_dir = nullptr;
std::string StoreFixture::s_root;

} // namespace

TEST_F(StoreFixture, LookupBySerialAndIssuerWithKeys) {
    SystemCerts stores;
    Logger log;
    // Starts as true so that the check for false below proves the search cleared it.
    bool refused = true;
    // Upper or lower case, with the leading zero the INTEGER keeps.
    for (const char* serial : {"0abc12", "0ABC12"}) {
        auto cert =
            stores.SearchRegistryCertificateStores(serial, "Inter CA", true, refused, log, true);
        ASSERT_TRUE(cert) << serial << logText(log);
        EXPECT_FALSE(refused);
        EXPECT_EQ(subjectOf(*cert), "CN=Alice Leaf, E=alice@example.com");
        DataBuffer key, expected;
        ASSERT_TRUE(cert->getPrivateKeyDer(key, refused, log));
        loadInto(expected, path("alice.pkcs1.der"));
        EXPECT_TRUE(key.equals(expected));
    }
    EXPECT_NE(logText(log).find("Found match in MY current-user certificate store."),
              std::string::npos);
    // Serials are compared as text, not as numbers: "abc12" without the leading zero finds
    // nothing. The issuer's common name must match as a whole too, so "Inter" does not stand for
    // "Inter CA".
    EXPECT_FALSE(
        stores.SearchRegistryCertificateStores("abc12", "Inter CA", false, refused, log, false));
    EXPECT_FALSE(
        stores.SearchRegistryCertificateStores("0abc12", "Inter", false, refused, log, false));

    DataBuffer der;
    EXPECT_TRUE(stores.findCertDer("02", "Test Root CA", der, log, false));
    auto inter = load("inter.pem");
    EXPECT_TRUE(der.equals(inter->der()));
}

TEST_F(StoreFixture, NotExportableKeySetsTheRefusedFlag) {
    SystemCerts stores;
    Logger log;
    DataBuffer key;
    bool refused = false;
    // The same certificate without a key in the address book comes later:
    // the search stops at the machine's MY store.
    EXPECT_FALSE(
        stores.findCertAndPrivateKey("0099", "Inter CA", key, nullptr, refused, log, false));
    // The flag tells "found, but the key may not leave" from "not found", as the return value is
    // false for both. The key buffer stays empty.
    EXPECT_TRUE(refused);
    EXPECT_EQ(key.getSize(), 0u);
    EXPECT_NE(logText(log).find("not marked as exportable"), std::string::npos);

    // When the key is not asked for, the same certificate is returned. It remembers the refusal,
    // so a later request for its key fails and sets the flag again without another search.
    auto withoutKey =
        stores.SearchRegistryCertificateStores("0099", "Inter CA", false, refused, log, false);
    ASSERT_TRUE(withoutKey);
    EXPECT_TRUE(withoutKey->keyExportRefused());
    EXPECT_FALSE(withoutKey->hasPrivateKey());
    DataBuffer out;
    bool again = false;
    EXPECT_FALSE(withoutKey->getPrivateKeyDer(out, again, log));
    EXPECT_TRUE(again);
}

TEST_F(StoreFixture, LookupByEmailPrefersValidCertificates) {
    SystemCerts stores;
    Logger log;
    auto cert = stores.findCertByEmail("alice@example.com", MailUse::Signing, log);
    ASSERT_TRUE(cert);
    XString serial;
    cert->getSerialNumber(serial, log);
    // getSerialNumber gives upper-case digits, while getSerialHex, used in a later test, gives
    // lower-case ones. The value shows that the valid certificate won over a_old.pem, whose serial
    // is 77.
    EXPECT_STREQ(serial.getUtf8(), "0ABC12");
    EXPECT_FALSE(cert->isExpired(log));

    // Only an expired certificate matches in the stores searched by e-mail
    // once the valid one is gone from consideration: load it directly.
    auto old = load("alice_old.pem");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->isExpired(log));
    MsCertificate* ms = old->getMsCertificate(log);
    ASSERT_TRUE(ms);
    EXPECT_TRUE(MsCertificate::isOutsideValidity(ms->context().get()));
    // A null context counts as outside its validity, so a caller cannot take a missing certificate
    // for a valid one.
    EXPECT_TRUE(MsCertificate::isOutsideValidity(nullptr));
    EXPECT_FALSE(stores.findCertByEmail("nobody@example.com", MailUse::Encryption, log));
    // An address with a NUL in the certificate is not the address before it.
    EXPECT_FALSE(stores.findCertByEmail("carol@example.com", MailUse::Encryption, log));
}

TEST_F(StoreFixture, IssuersByNameAndKeyIdAndChains) {
    SystemCerts stores;
    Logger log;
    auto leaf = load("alice.pem");
    ASSERT_TRUE(leaf);
    auto issuer = stores.FindIssuerByCommonNameAndAuthKeyId(*leaf, log, true);
    ASSERT_TRUE(issuer);
    EXPECT_EQ(subjectOf(*issuer), "O=Test Trust, CN=Inter CA");
    // The signature check needs the real issuer: the intermediate verifies the leaf, the root does
    // not although it stands above it in the chain, and the root verifies itself because it is
    // self-signed.
    EXPECT_TRUE(leaf->verifyCertSignature(*issuer, log));
    auto root = load("root.pem");
    EXPECT_FALSE(leaf->verifyCertSignature(*root, log));
    EXPECT_TRUE(root->verifyCertSignature(*root, log));

    // The chain openssl builds from the same certificates.
    const std::string shown =
        runCommand("openssl verify -show_chain -CAfile " + q(path("root.pem")) + " -untrusted " +
                   q(path("inter.pem")) + " " + q(path("alice.pem")));
    ASSERT_NE(shown.find(": OK"), std::string::npos) << shown;
    std::vector<std::string> expected;
    std::istringstream in(shown);
    std::string line;
    // Keeps the lines for depth 1 and up, here the intermediate and then the root. Depth 0 is the
    // leaf, which BuildCertChain does not put in its result. The text after ": " is the subject.
    while (std::getline(in, line))
        if (line.rfind("depth=", 0) == 0 && line.rfind("depth=0", 0) != 0)
            expected.push_back(line.substr(line.find(": ") + 2));

    for (bool includeRoot : {true, false}) {
        std::vector<std::unique_ptr<Certificate>> chain;
        bool completed = false;
        ASSERT_TRUE(stores.BuildCertChain(leaf.get(), includeRoot, chain, completed, log, false))
            << logText(log);
        // Leaving the root out shortens the list from two to one but does not make the chain
        // incomplete: completed says that the walk reached a root, not that the root is in the
        // list.
        EXPECT_TRUE(completed);
        ASSERT_EQ(chain.size(), includeRoot ? 2u : 1u);
        for (size_t i = 0; i < chain.size(); ++i) {
            // openssl prints "O = Test Trust, CN = Inter CA".
            std::string ours = subjectOf(*chain[i]);
            std::string theirs = expected.at(i);
            size_t p;
            // Brings openssl's spelling to ours: "O = Test Trust, CN = Inter CA" becomes "O=Test
            // Trust, CN=Inter CA". Text without those blanks passes through unchanged.
            while ((p = theirs.find(" = ")) != std::string::npos)
                theirs.replace(p, 3, "=");
            // openssl adds this suffix to certificates that came from -untrusted, here the
            // intermediate, so it is cut off before comparing.
            if ((p = theirs.find(" (untrusted)")) != std::string::npos) theirs.resize(p);
            EXPECT_EQ(ours, theirs);
        }
    }
}

TEST_F(StoreFixture, ChainsThatStopShortLoopOrFail) {
    SystemCerts stores;
    Logger log;
    std::vector<std::unique_ptr<Certificate>> chain;
    // Starts as true, so the check after the null certificate shows that the flag is cleared even
    // when the call fails at once.
    bool completed = true;
    EXPECT_FALSE(stores.BuildCertChain(nullptr, true, chain, completed, log, false));
    EXPECT_FALSE(completed);

    // Cross-signed pair: the walk ends where it started.
    auto x = load("x.pem");
    ASSERT_TRUE(x);
    // The walk adds y as the issuer of x, then finds that y's issuer is x again and stops, which
    // leaves one entry. The call still returns true, so callers must read completed to learn
    // whether a root was reached.
    ASSERT_TRUE(stores.BuildCertChain(x.get(), true, chain, completed, log, false)) << logText(log);
    EXPECT_FALSE(completed);
    EXPECT_EQ(chain.size(), 1u);
    EXPECT_NE(logText(log).find("loops"), std::string::npos);

    // A certificate whose issuer is in no store.
    chain.clear();
    platform::setCertStoreRoot(s_root + "/none");
    // A new object made after the root has moved, so that nothing the first one may hold from the
    // old stores can answer.
    SystemCerts empty;
    auto alice = load("alice.pem");
    // A missing issuer is not an error either: the result is true with an empty chain and
    // completed false.
    ASSERT_TRUE(empty.BuildCertChain(alice.get(), true, chain, completed, log, false));
    EXPECT_FALSE(completed);
    EXPECT_TRUE(chain.empty());
}

TEST_F(StoreFixture, StoreTextsAndSystemBundle) {
    LogNull log;
    auto ca = CertificateStore::openLocalMachineCaStore(true, &log);
    ASSERT_TRUE(ca);
    StringBuffer where;
    ca->getLocationText(where);
    EXPECT_STREQ(where.getString(),
                 "(registry) HKEY_LOCAL_MACHINE/[CA Local Machine Certificate Store]");
    // The fixture puts only inter.cer into this folder.
    EXPECT_EQ(ca->numCertificates(), 1);
    // No LocalMachine/ROOT folder is made by the fixture. A store that cannot be opened is
    // reported as null, so callers must test the pointer before using it.
    EXPECT_FALSE(CertificateStore::openLocalMachineRootStore(true, &log));

    auto my = CertificateStore::openCurrentUserMyStore(true, &log);
    ASSERT_TRUE(my);
    XString email;
    email.appendUtf8("alice@example.com");
    // Both a_old.pem and alice.pem carry this address in their subject, and the expired one sorts
    // first. The serial checked below shows that the valid one was returned.
    auto found = my->findBySubjectPart("E", email, false, true, log, false);
    ASSERT_TRUE(found);
    XString text;
    MsCertificate::getIssuerX500(found->context().get(), text);
    // This text lists the name parts in the reverse of the certificate's order: the subject of the
    // same CA reads "O=Test Trust, CN=Inter CA" in the chain test.
    EXPECT_STREQ(text.getUtf8(), "CN=Inter CA, O=Test Trust");
    MsCertificate::getSerialHex(found->context().get(), text);
    EXPECT_STREQ(text.getUtf8(), "0abc12");
    bool eku = false, secure = false;
    MsCertificate::getSecureEmailUsage(found->context().get(), eku, secure);
    EXPECT_TRUE(eku && secure);

    // Debian's CA bundle fills the machine's ROOT store.
    platform::setSystemCaBundle("/etc/ssl/certs/ca-certificates.crt");
    auto root = CertificateStore::openLocalMachineRootStore(true, &log);
    ASSERT_TRUE(root);
    EXPECT_GT(root->numCertificates(), 50);
}

TEST_F(StoreFixture, CertificateCopiesShareNothing) {
    SystemCerts stores;
    LogNull log;
    bool refused = false;
    auto cert =
        stores.SearchRegistryCertificateStores("0abc12", "Inter CA", true, refused, log, false);
    ASSERT_TRUE(cert && cert->hasPrivateKey());
    DataBuffer der, key;
    cert->getDer(der, log);
    EXPECT_TRUE(cert->copyPrivateKeyDer(key));
    auto copy = cert->clone();
    // The original is destroyed before the copy is read, so a copy that still pointed into it
    // would not pass unnoticed.
    cert.reset();
    DataBuffer der2, key2;
    ASSERT_TRUE(copy->getDer(der2, log));
    EXPECT_TRUE(der2.equals(der));
    ASSERT_TRUE(copy->copyPrivateKeyDer(key2));
    EXPECT_TRUE(key2.equals(key));
    EXPECT_TRUE(copy->getMsCertificate(log));

    // Client-certificate entries: DER and key copied, parsed form on demand.
    XCert entry;
    entry.m_certDer.appendDb(der);
    entry.m_privateKeyDer.appendDb(key);
    // clone() returns a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<XCert> twin(entry.clone());
    DataBuffer out;
    twin->getCertDer(out);
    EXPECT_TRUE(out.equals(der));
    // The buffer still holds the certificate from the call before. The comparison passes only if
    // the getter replaces the contents instead of appending to them.
    twin->getPrivateKeyDer(out);
    EXPECT_TRUE(out.equals(key));
    ASSERT_TRUE(twin->getX509());
    XString cn;
    EXPECT_TRUE(twin->getX509()->getSubjectCN(cn, log));
    EXPECT_STREQ(cn.getUtf8(), "Alice Leaf");
    XCert empty;
    // With no DER there is nothing to parse, and the result is null rather than an empty
    // certificate.
    EXPECT_EQ(empty.getX509(), nullptr);

    // The issuer part names; "ST" is not one of them.
    XString part;
    EXPECT_TRUE(copy->getIssuerPart("O", part, log));
    EXPECT_STREQ(part.getUtf8(), "Test Trust");
    Logger lg;
    // An unknown part name fails and is logged, which sets it apart from a known part that the
    // issuer merely lacks. This call gets its own Logger because the other one keeps no text.
    EXPECT_FALSE(copy->getIssuerPart("ST", part, lg));
    EXPECT_NE(logText(lg).find("Unrecognized certificate issuer part"), std::string::npos);
    DataBuffer aki;
    EXPECT_TRUE(copy->getAuthorityKeyId(aki, log));
    // The identifier was made with "hash", a SHA-1 over the issuer's public key, hence 20 bytes.
    EXPECT_EQ(aki.getSize(), 20u);
}

// Which certificate a lookup by address picks for mail, over stores the row
// fills: certificates fit for the use only (no extended key usage or one
// naming e-mail protection; a Netscape type naming S/MIME; a key usage that
// allows signing, or key transport to encrypt; an RSA key; a key at hand to
// sign), valid ones first in either MY store.
TEST(MailCertLookup, PicksCertificatesFitForMailValidOnesFirst) {
    // A destructor does the restoring because a failed ASSERT returns from the test early, and a
    // plain call at the end would then be skipped.
    struct RestoreBundle {
        ~RestoreBundle() { platform::setSystemCaBundle("/etc/ssl/certs/ca-certificates.crt"); }
    } restore;
    testhelp::TempDir dir;
    const std::string d = dir.path();
    auto sh = [&](const std::string& cmd) {
        runCommand("cd " + q(d) + " && " + cmd + " >>cmd.log 2>&1");
    };
    // Each section varies one thing the lookup judges. [none] sets neither key usage nor extended
    // key usage, so it restricts nothing; [signonly], [nonrep] and [enconly] each allow a single
    // key usage.
    testhelp::writeAll(d + "/ext.cnf", "[mail]\nextendedKeyUsage=emailProtection\n"
                                       "[server]\nextendedKeyUsage=serverAuth\n"
                                       "[none]\nbasicConstraints=CA:FALSE\n"
                                       "[signonly]\nkeyUsage=digitalSignature\n"
                                       "[nonrep]\nkeyUsage=nonRepudiation\n"
                                       "[enconly]\nkeyUsage=keyEncipherment\n"
                                       "[ca]\nbasicConstraints=critical,CA:TRUE\n"
                                       "keyUsage=keyCertSign,cRLSign\n"
                                       "[nsserver]\nnsCertType=server\n"
                                       "[nssmime]\nnsCertType=client,email\n");
    sh("openssl req -x509 -newkey rsa:1024 -nodes -keyout ca.key -subj '/CN=Lookup CA' -days 30 "
       "-out ca.pem");
    // All the RSA certificates below come from this one request, so they share subject, address
    // and key and differ in extensions, validity and serial.
    sh("openssl req -newkey rsa:1024 -nodes -keyout dave.key "
       "-subj '/CN=Dave/emailAddress=dave@example.com' -out dave.csr");
    sh("openssl ecparam -name prime256v1 -out ec.param && openssl req -newkey ec:ec.param -nodes "
       "-keyout ec.key -subj '/CN=Dave/emailAddress=dave@example.com' -out ec.csr");
    // days below zero makes a certificate that has already expired. csr names the request to sign,
    // which is Dave's RSA one unless a row says otherwise, as the EC row does.
    struct Made {
        const char* name;
        const char* usage;
        int days;
        const char* csr = "dave";
    } made[] = {
        {"mail", "mail", 30},         {"server", "server", 30},    {"none", "none", 30},
        {"expired", "mail", -1},      {"oldserver", "server", -1}, {"signonly", "signonly", 30},
        {"nonrep", "nonrep", 30},     {"enconly", "enconly", 30},  {"cacert", "ca", 30},
        {"nsserver", "nsserver", 30}, {"nssmime", "nssmime", 30},  {"ec", "none", 30, "ec"},
        {"oldenconly", "enconly", -1}};
    // Serials run from 0x10 for "mail" to 0x1C for "oldenconly", so each is one byte with the top
    // bit clear and "%X" gives exactly the text the certificate reports. From 0x80 on DER would
    // add a zero byte, "0080" against "80", and the comparison at the end would fail.
    int serial = 0x10;
    std::map<std::string, std::string> serialOf;
    for (const Made& m : made) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", serial);
        serialOf[m.name] = hex;
        // The serial is passed in decimal, 16 for the first certificate, while serialOf holds its
        // hex form, "10". The increment sits inside this expression, so the hex text has to be
        // formatted before it.
        sh(std::string("openssl x509 -req -in ") + m.csr + ".csr -CA ca.pem -CAkey ca.key " +
           "-set_serial " + std::to_string(serial++) + " -days " + std::to_string(m.days) +
           " -extfile ext.cnf -extensions " + m.usage + " -out " + m.name + ".pem");
    }

    // Files sort by name within a store: "a_" comes first. Each certificate
    // goes with its key unless the file is marked "-nokey".
    constexpr MailUse kSign = MailUse::Signing, kEncrypt = MailUse::Encryption;
    // Taken together the rows fix an order of preference: fitness for the use first, then
    // validity, then the user's store before the machine's, and file order last. File names count
    // only within one store: b_none.pem in the user's store wins over a_mail.pem in the machine's.
    struct Row {
        const char* what;
        std::vector<std::pair<std::string, std::string>> files; // store/file, certificate
        const char* signs;                                      // picked to sign; "" for none
        const char* encrypts;                                   // picked to encrypt
    } rows[] = {
        {"a server-only certificate sorting first is passed over",
         {{"CurrentUser/MY/a_server.pem", "server"}, {"CurrentUser/MY/b_mail.pem", "mail"}},
         "mail",
         "mail"},
        {"no extended key usage at all is fit for mail",
         {{"CurrentUser/MY/a_server.pem", "server"}, {"CurrentUser/MY/b_none.pem", "none"}},
         "none",
         "none"},
        {"a valid certificate in the machine's store before an expired one in the user's",
         {{"CurrentUser/MY/a_expired.pem", "expired"}, {"LocalMachine/MY/b_mail.pem", "mail"}},
         "mail",
         "mail"},
        {"the user's valid certificate before the machine's",
         {{"CurrentUser/MY/b_none.pem", "none"}, {"LocalMachine/MY/a_mail.pem", "mail"}},
         "none",
         "none"},
        {"an expired certificate only when no valid one is fit",
         {{"CurrentUser/MY/a_server.pem", "server"}, {"CurrentUser/MY/b_expired.pem", "expired"}},
         "expired",
         "expired"},
        {"only server certificates: none",
         {{"CurrentUser/MY/a_server.pem", "server"}, {"LocalMachine/MY/b_old.pem", "oldserver"}},
         "",
         ""},
        {"a key for encryption only and one for signing only: each to its use",
         {{"CurrentUser/MY/a_enc.pem", "enconly"}, {"CurrentUser/MY/b_sign.pem", "signonly"}},
         "signonly",
         "enconly"},
        {"non-repudiation signs, and nothing here encrypts",
         {{"CurrentUser/MY/a_nonrep.pem", "nonrep"}},
         "nonrep",
         ""},
        {"a CA certificate for the address signs no mail",
         {{"CurrentUser/MY/a_ca.pem", "cacert"}, {"CurrentUser/MY/b_mail.pem", "mail"}},
         "mail",
         "mail"},
        {"a Netscape server type is passed over, its S/MIME type taken",
         {{"CurrentUser/MY/a_ns.pem", "nsserver"}, {"CurrentUser/MY/b_ns.pem", "nssmime"}},
         "nssmime",
         "nssmime"},
        {"an EC key neither signs nor takes key transport here",
         {{"CurrentUser/MY/a_ec.pem", "ec"}, {"CurrentUser/MY/b_none.pem", "none"}},
         "none",
         "none"},
        {"a signer needs its key at hand; a recipient does not",
         {{"CurrentUser/MY/a_mail-nokey.pem", "mail"}, {"CurrentUser/MY/b_none.pem", "none"}},
         "none",
         "mail"},
        {"an expired certificate fit for the use before a valid one unfit for it",
         {{"CurrentUser/MY/a_old.pem", "oldenconly"}, {"CurrentUser/MY/b_sign.pem", "signonly"}},
         "signonly",
         "oldenconly"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row gets its own tree, stores0, stores1 and so on, so files of an earlier row
        // cannot be found by a later one.
        const std::string root = d + "/stores" + std::to_string(n++);
        sh("mkdir -p " + q(root + "/CurrentUser/MY") + " " + q(root + "/LocalMachine/MY"));
        for (const auto& [file, cert] : r.files) {
            sh("cp " + cert + ".pem " + q(root + "/" + file));
            if (file.find("-nokey") != std::string::npos) continue;
            // Swaps the four characters ".pem" for ".key", so a_enc.pem goes with a_enc.key. File
            // names in the rows must therefore end in a four-character extension.
            const std::string key = file.substr(0, file.size() - 4) + ".key";
            sh("cp " + std::string(cert == "ec" ? "ec" : "dave") + ".key " + q(root + "/" + key));
        }
        platform::setCertStoreRoot(root);
        platform::setSystemCaBundle("");
        for (const auto& [use, picked] :
             {std::pair{kSign, r.signs}, std::pair{kEncrypt, r.encrypts}}) {
            SCOPED_TRACE(use == kSign ? "to sign" : "to encrypt");
            // A new object for each use, so the second lookup does not depend on anything the
            // first one opened.
            SystemCerts stores;
            Logger log;
            auto found = stores.findCertByEmail("dave@example.com", use, log);
            // Nothing fit for the use must give null, not the nearest unfit certificate.
            if (*picked == '\0') {
                EXPECT_FALSE(found);
                continue;
            }
            ASSERT_TRUE(found);
            XString s;
            found->getSerialNumber(s, log);
            // at() throws when a row names a certificate that was not made, so a misspelt name
            // cannot pass silently.
            EXPECT_TRUE(s.equalsIgnoreCaseUtf8(serialOf.at(picked).c_str())) << s.getUtf8();
        }
    }
}
