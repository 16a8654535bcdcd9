// PKCS#7 signed, enveloped and password-encrypted data, checked both ways
// against openssl cms / pkcs12 / kdf over an openssl-made certificate tree
// and a file store.

#include "../PkiTestSupport.h"
#include "core/log/LogNull.h"
#include "core/log/Logger.h"
#include "core/stream/MemoryDataSource.h"
#include "core/text/XString.h"
#include "core/xml/ClsXml.h"
#include "crypto/AlgorithmIds.h"
#include "pki/AlgorithmIdentifier.h"
#include "pki/Certificate.h"
#include "pki/Pkcs7.h"
#include "pki/SystemCerts.h"
#include "pki/asn1/Asn1.h"
#include "pki/pkcs7/Pkcs12Kdf.h"
#include "pki/pkcs7/Pkcs7Records.h"
#include "pki/x509/TessaroX509.h"
#include "platform/certstore.h"

#include <gtest/gtest.h>

using namespace tessaro;
using namespace tessaro::pkitest;

namespace {

// Crosses a PKCS#7 reader and writer with openssl: what one side signs or encrypts the other must
// verify or open, and damaged or ill-formed input must be refused. The suite setup fills one
// directory with keys, certificates, a file store and two content files. g_dir names that
// directory for the shell and file helpers, so they work only between setup and teardown. Messages
// made by openssl pass through a file into a DataBuffer and then into the Pkcs7 loader, which has
// to succeed before content can be verified or opened.
std::string g_dir;

std::string sh(const std::string& cmd) {
    // The cd is part of every command, so relative names such as root.pem resolve inside the
    // suite's directory. Only standard output is returned, so a failing openssl call shows up
    // later, as a missing file or an unexpected result.
    return runCommand("cd " + q(g_dir) + " && " + cmd + " 2>/dev/null");
}
// True when the command exits with status 0.
bool ok(const std::string& cmd) {
    // The parentheses make a command of several parts count as one, both for its exit status and
    // for silencing its output. YES is then the only text that can come back.
    return sh("(" + cmd + ") >/dev/null 2>&1 && echo YES") == "YES\n";
}

std::string path(const std::string& name) {
    return g_dir + "/" + name;
}

void writeBuf(const std::string& name, const DataBuffer& db) {
    // The size is passed along because DER holds zero bytes, at which a plain C string would end.
    testhelp::writeAll(path(name), std::string(db.getString(), db.getSize()));
}

std::string str(const DataBuffer& db) {
    return std::string(db.getString(), db.getSize());
}

std::unique_ptr<Certificate> loadCert(const std::string& name, bool withKey) {
    LogNull log;
    DataBuffer der;
    loadInto(der, path(name + ".der"));
    // The result can be null when the DER does not parse, so tests check the pointer before they
    // rely on it.
    auto c = Certificate::createFromDer(der, false, log);
    if (c && withKey) {
        // The key comes from the PKCS#1 file made in the setup. Without it the certificate serves
        // as a recipient, or as a signer whose key has to be found in the store.
        DataBuffer key;
        loadInto(key, path(name + ".pkcs1.der"));
        c->setPrivateKeyDer(key);
    }
    return c;
}

class Pkcs7Test : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the five RSA keys are made a single time and the tests
    // share them. Tests should therefore leave the certificates, keys and stores as they find
    // them.
    static void SetUpTestSuite() {
        s_tmp = new testhelp::TempDir();
        g_dir = s_tmp->path();
        // The two sections are chosen by name with -extensions: ca lets the intermediate issue
        // certificates, leaf forbids it to the users. Without CA:TRUE a chain through the
        // intermediate would not be accepted.
        testhelp::writeAll(path("ext.cnf"),
                           "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign\n"
                           "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                           "[leaf]\nbasicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\n"
                           "authorityKeyIdentifier=keyid\nextendedKeyUsage=emailProtection\n");
        for (const char* k : {"root", "inter", "alice", "bob", "carol"})
            sh(std::string("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ") +
               k + ".key");
        // The root signs itself. Its CN, P7 Root, is also the issuer name by which later tests
        // pick bob as the recipient.
        sh("openssl req -x509 -new -key root.key -subj '/O=P7 Trust/CN=P7 Root' -days 30 "
           "-addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=keyCertSign' -out "
           "root.pem");
        sh("openssl req -new -key inter.key -subj '/O=P7 Trust/CN=P7 Inter' -out inter.csr");
        // The root issues the intermediate, so alice has the chain alice, inter, root, while bob
        // and carol hang directly below the root.
        sh("openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -set_serial 2 -days 30 "
           "-extfile ext.cnf -extensions ca -out inter.pem");
        // alice's serial has its high bit set (a 00 byte in the INTEGER).
        const char* leaves[][3] = {
            {"alice", "inter", "0x8ABC12"}, {"bob", "root", "0x0B0B"}, {"carol", "root", "0x0C"}};
        // Each row holds a name, its issuer and its serial. The issuers must exist by now, since
        // their certificates and keys sign the requests made here.
        for (auto& l : leaves) {
            const std::string n = l[0], ca = l[1];
            sh("openssl req -new -key " + n + ".key -subj '/C=DE/O=P7 Users/CN=" + n +
               "/emailAddress=" + n + "@example.com' -out " + n + ".csr");
            sh("openssl x509 -req -in " + n + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -set_serial " + l[2] + " -days 30 -extfile ext.cnf -extensions leaf -out " +
               n + ".pem");
            // The DER certificate is what loadCert parses and what some tests search for byte for
            // byte.
            sh("openssl x509 -in " + n + ".pem -outform DER -out " + n + ".der");
            // -traditional asks for the bare PKCS#1 key instead of the PKCS#8 wrapping, the form
            // in which the tests hand over private keys.
            sh("openssl rsa -in " + n + ".key -traditional -outform DER -out " + n + ".pkcs1.der");
        }
        // The store is a directory tree, with the location first and the store name below it.
        // LocalMachine/MY stays empty.
        sh("mkdir -p stores/CurrentUser/MY stores/CurrentUser/CA stores/CurrentUser/ROOT "
           "stores/LocalMachine/MY");
        // Putting the root into ROOT is what makes its chains trusted. A signer outside it can
        // verify but is not trusted, as a later test shows.
        sh("cp root.pem stores/CurrentUser/ROOT/ && cp inter.pem stores/CurrentUser/CA/");
        // Certificate and key lie side by side under the same base name.
        sh("cp alice.pem alice.key stores/CurrentUser/MY/ && cp bob.pem bob.key "
           "stores/CurrentUser/MY/");
        // The empty .noexport file marks carol's key as one that may be used through the store but
        // not taken out of it.
        sh("cp carol.pem carol.key stores/CurrentUser/MY/ && touch "
           "stores/CurrentUser/MY/carol.noexport");
        // The text has CRLF line ends and is 26 bytes long. It stays short so that openssl output
        // carrying it can be compared as a whole.
        sh("printf 'Hello PKCS7\\r\\nsecond line\\r\\n' > small.txt");
        // 70000 is more than two length bytes can hold, so DER needs three for it: 83 01 11 70.
        // Random bytes also make a chance match of the contents practically impossible.
        sh("head -c 70000 /dev/urandom > big.bin");
        // This setting is global to the process and must precede the store lookups that the tests
        // make through SystemCerts.
        platform::setCertStoreRoot(path("stores"));
        platform::setSystemCaBundle("");
    }
    // Deleting the object ends the directory's lifetime. Clearing the pointer keeps a stale one
    // from being used.
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }
    // gtest makes a new fixture object for each test, so what the tests share has to be static. A
    // pointer lets setup and teardown decide when the directory comes and goes.
    static testhelp::TempDir* s_tmp;
};
testhelp::TempDir* Pkcs7Test::s_tmp = nullptr;

DataBuffer& fileBuf(DataBuffer& db, const std::string& name) {
    return *loadInto(db, path(name));
}

// ---- Signed data -------------------------------------------------------------

TEST_F(Pkcs7Test, OurSignaturesVerifyWithOpensslAndOurselves) {
    // The id selects our digest. The name only labels a failure, since openssl reads the algorithm
    // from the signature.
    struct Hash {
        int32_t id;
        const char* name;
    };
    const Hash hashes[] = {{hashid::kSha1, "sha1"},
                           {hashid::kSha256, "sha256"},
                           {hashid::kSha384, "sha384"},
                           {hashid::kSha512, "sha512"},
                           {hashid::kMd5, "md5"}};
    auto alice = loadCert("alice", true);
    ASSERT_TRUE(alice);
    SystemCerts sys;
    DataBuffer content;
    fileBuf(content, "big.bin");
    for (const auto& h : hashes) {
        for (bool detached : {false, true}) {
            SCOPED_TRACE(std::string(h.name) + (detached ? " detached" : " opaque"));
            Logger log;
            // Each round gets its own source over the same bytes, so none depends on how far an
            // earlier one has read.
            MemoryDataSource src;
            src.setData(content.getData(), content.getSize(), false);
            DataBuffer sig;
            // Only alice is handed in as a signer. The second certificate counted below is the
            // intermediate, which is found through the stores.
            ASSERT_TRUE(createPkcs7Signature(src, detached, h.id, true, false, {alice.get()}, sys,
                                             sig, log, false))
                << logText(log);
            writeBuf("sig.der", sig);
            // openssl is given the root alone, so it can build the chain only if the signature
            // carries the intermediate. A detached signature holds no content, hence the extra
            // -content.
            const std::string cmd =
                "openssl cms -verify -binary -inform DER -in sig.der -CAfile root.pem "
                "-purpose any -out verified.bin" +
                std::string(detached ? " -content big.bin" : "");
            EXPECT_TRUE(ok(cmd));
            // openssl writes the verified content out in both forms, so the same comparison serves
            // for detached and opaque.
            EXPECT_TRUE(ok("cmp verified.bin big.bin"));

            Pkcs7 p7;
            ASSERT_TRUE(p7.loadPkcs7Der(sig, log, false)) << logText(log);
            // Chain first (the intermediate; the root was left out), then the signer.
            EXPECT_EQ(p7.numCertificates(), 2);
            DataBuffer out;
            if (detached) {
                // A detached signature needs the content a second time, again from a source at its
                // start.
                MemoryDataSource again;
                again.setData(content.getData(), content.getSize(), false);
                EXPECT_TRUE(p7.verifyDetached(again, sys, log, false)) << logText(log);
            } else {
                EXPECT_TRUE(p7.verifyOpaque(out, sys, log, false)) << logText(log);
                EXPECT_TRUE(out.equals(content));
            }
            // The signers are looked at after the verify call; after a failed one, the tampering
            // test below finds none.
            ASSERT_EQ(p7.numSignerCerts(), 1);
            EXPECT_TRUE(p7.isSignerTrusted(0));
            StringBuffer t;
            EXPECT_TRUE(p7.getSigningTime(0, t));
            // The time is in UTCTime form, twelve digits and a Z, such as 300131120000Z: 13
            // characters.
            EXPECT_EQ(t.getSize(), 13);
        }
    }
}

TEST_F(Pkcs7Test, IssuerAndSerialComeFromTheCertificateBytes) {
    auto alice = loadCert("alice", true);
    LogNull log;
    auto ias = issuerAndSerialAsn(*alice, log);
    ASSERT_TRUE(ias);
    DataBuffer der;
    ASSERT_TRUE(ias->encodeDer(der, log));
    // The issuer Name bytes are those openssl wrote into the certificate
    // (its string types included), so any verifier finds the signer.
    DataBuffer certDer, nameDer;
    fileBuf(certDer, "alice.der");
    // Child 0 is the issuer Name and child 1 the serial. The Name is encoded alone so that it can
    // be searched for in the certificate.
    ASSERT_TRUE(ias->getChild(0) && ias->getChild(0)->encodeDer(nameDer, log));
    // A nearly empty Name would be found almost anywhere, so the search below means something only
    // for a longer one.
    ASSERT_GT(nameDer.getSize(), 10u);
    EXPECT_NE(certDer.findBytes(nameDer.getData(), nameDer.getSize()), nullptr);
    // The serial INTEGER keeps its leading 00 (the high bit of 8A is set).
    EXPECT_NE(der.findBytes("\x02\x04\x00\x8A\xBC\x12", 6), nullptr);
}

TEST_F(Pkcs7Test, OpensslSignaturesVerifyAndTamperingFails) {
    SystemCerts sys;
    struct Case {
        const char* md;
        bool detached;
    };
    struct Case2 {
        const char* md;
        bool detached;
        const char* extra;
        const char* file;
    };
    // -stream writes BER: indefinite lengths and the content in OCTET STRING pieces.
    for (const Case2& c :
         {Case2{"sha256", true, "", "small.txt"}, Case2{"sha1", false, "", "small.txt"},
          Case2{"sha512", false, "", "small.txt"}, Case2{"md5", true, "", "small.txt"},
          Case2{"sha384", false, " -stream", "big.bin"}}) {
        SCOPED_TRACE(std::string(c.md) + c.extra);
        // -binary keeps openssl from changing line ends, so the digest covers the file as it
        // stands. -certfile adds the intermediate, which alice's chain needs.
        sh(std::string("openssl cms -sign -binary -in ") + c.file +
           " -signer alice.pem -inkey alice.key -certfile inter.pem -outform DER -out os.der -md " +
           c.md + (c.detached ? "" : " -nodetach") + c.extra);
        DataBuffer der, content;
        fileBuf(der, "os.der");
        fileBuf(content, c.file);
        Logger log;
        Pkcs7 p7;
        ASSERT_TRUE(p7.loadPkcs7Der(der, log, false)) << logText(log);
        // An ASSERT in a lambda leaves only the lambda. It runs after a successful verify in both
        // branches and checks that the signer is alice, not the intermediate that travels with
        // her.
        auto checkSigner = [&] {
            ASSERT_EQ(p7.numSignerCerts(), 1);
            XString cn;
            LogNull q;
            p7.getSignerCert(0)->getSubjectCN(cn, q);
            EXPECT_STREQ(cn.getUtf8(), "alice");
            EXPECT_TRUE(p7.isSignerTrusted(0));
        };
        if (c.detached) {
            MemoryDataSource src;
            src.setData(content.getData(), content.getSize(), false);
            EXPECT_TRUE(p7.verifyDetached(src, sys, log, false)) << logText(log);
            checkSigner();
            // The content is copied and its fourth byte changed, turning Hello into Helmo. The
            // signature itself is untouched, so the digest comparison has to notice.
            DataBuffer bad;
            bad.appendDb(content);
            bad.getData()[3] ^= 1;
            MemoryDataSource tampered;
            tampered.setData(bad.getData(), bad.getSize(), false);
            Logger log2;
            EXPECT_FALSE(p7.verifyDetached(tampered, sys, log2, false));
            EXPECT_NE(logText(log2).find("message digest does not match."), std::string::npos);
        } else {
            DataBuffer out;
            EXPECT_TRUE(p7.verifyOpaque(out, sys, log, false)) << logText(log);
            EXPECT_EQ(str(out), str(content));
            checkSigner();
            // Flip one byte of the carried content.
            DataBuffer bad;
            bad.appendDb(der);
            // Opaque content lies in the message unencrypted, so its first 16 bytes lead to it,
            // even when BER cuts the rest into pieces.
            const unsigned char* at = bad.findBytes(content.getData(), 16);
            ASSERT_NE(at, nullptr);
            // The changed byte is the eighth of the content and no tag or length, so the message
            // still loads and only verifying can fail. The pointer found is const, so its offset
            // is used to write.
            bad.getData()[at - bad.getData() + 7] ^= 0x40;
            Pkcs7 p2;
            Logger log2;
            ASSERT_TRUE(p2.loadPkcs7Der(bad, log2, false));
            EXPECT_FALSE(p2.verifyOpaque(out, sys, log2, false));
            // A failed verify names no signer, so a caller cannot mistake the embedded certificate
            // for a proven one.
            EXPECT_EQ(p2.numSignerCerts(), 0);
        }
    }
}

TEST_F(Pkcs7Test, ValidButUntrustedSignerIsReportedAsSuch) {
    // A self-signed signer that no ROOT store lists.
    sh("openssl req -x509 -new -key carol.key -subj '/CN=Lone Signer' -days 30 -out lone.pem");
    // The certificate is its own issuer, so there is no chain to add and none that leads to the P7
    // root.
    sh("openssl cms -sign -binary -nodetach -in small.txt -signer lone.pem -inkey carol.key "
       "-outform DER "
       "-out lone.der");
    DataBuffer der, out;
    fileBuf(der, "lone.der");
    SystemCerts sys;
    Logger log;
    Pkcs7 p7;
    ASSERT_TRUE(p7.loadPkcs7Der(der, log, false));
    // A true result means only that the signature fits the content. Trust is a separate answer for
    // each signer, and a caller who needs it must ask for it.
    EXPECT_TRUE(p7.verifyOpaque(out, sys, log, false)) << logText(log);
    ASSERT_EQ(p7.numSignerCerts(), 1);
    EXPECT_FALSE(p7.isSignerTrusted(0));
}

TEST_F(Pkcs7Test, SignerWithoutUsableKeyFailsTheWholeSignature) {
    // The certificate is loaded without its real key, so the junk set below is the only key it
    // carries.
    auto alice = loadCert("alice", false);
    DataBuffer junk;
    junk.append("not a key", 9);
    alice->setPrivateKeyDer(junk);
    SystemCerts sys;
    Logger log;
    MemoryDataSource src;
    src.setData(reinterpret_cast<const unsigned char*>("x"), 1, false);
    DataBuffer sig;
    // The unusable key comes to light when it is needed for signing. One signer that fails spoils
    // the whole result, and the output stays empty instead of holding a partial message.
    EXPECT_FALSE(createPkcs7Signature(src, true, hashid::kSha256, false, false, {alice.get()}, sys,
                                      sig, log, false));
    EXPECT_EQ(sig.getSize(), 0u);
    const std::string text = logText(log);
    EXPECT_NE(text.find("Invalid RSA DER private key."), std::string::npos);
    EXPECT_NE(text.find("Failed to create one or more SignerInfos..."), std::string::npos);
}

// ---- Enveloped data -------------------------------------------------------------

TEST_F(Pkcs7Test, OurEnvelopedDataOpensWithOpenssl) {
    // id and bits go to our writer, name is only a label for failures, and legacy says whether
    // openssl needs its older ciphers to open the result.
    struct Alg {
        int32_t id;
        int32_t bits;
        const char* name;
        bool legacy;
    };
    // The first row asks for 100 bits, which is no AES key size, and still has to give a message
    // that opens. Id 7 appears twice, and only its 40 bit form needs the legacy ciphers.
    const Alg algs[] = {{2, 100, "aes-128", false}, {2, 192, "aes-192", false},
                        {2, 256, "aes-256", false}, {7, 40, "des", true},
                        {7, 128, "3des", false},    {8, 40, "rc2-40", true},
                        {8, 64, "rc2-64", true},    {8, 128, "rc2-128", true}};
    // Encrypting needs only the recipients' public keys, so both certificates are loaded without
    // private ones.
    auto bob = loadCert("bob", false);
    auto alice = loadCert("alice", false);
    DataBuffer content;
    fileBuf(content, "big.bin");
    SystemCerts sys;
    for (const auto& a : algs) {
        SCOPED_TRACE(a.name);
        Logger log;
        MemoryDataSource src;
        src.setData(content.getData(), content.getSize(), false);
        DataBuffer env;
        // There are two recipients and openssl opens the message as bob, the second, so the entry
        // after the first must be right as well.
        ASSERT_TRUE(
            createPkcs7Enveloped(src, a.id, a.bits, {alice.get(), bob.get()}, sys, env, log, false))
            << logText(log);
        writeBuf("env.der", env);
        // openssl 3 keeps single DES and RC2 in its legacy provider. Naming one provider stops the
        // default one from loading by itself, so both are named.
        const std::string prov = a.legacy ? " -provider legacy -provider default" : "";
        EXPECT_TRUE(
            ok("openssl cms -decrypt -binary -inform DER -in env.der -recip bob.pem -inkey bob.key "
               "-out opened.bin" +
               prov));
        EXPECT_TRUE(ok("cmp opened.bin big.bin"));
        // And back through our own reader, with a key found in the stores.
        Pkcs7 p7;
        ASSERT_TRUE(p7.loadPkcs7Der(env, log, false)) << logText(log);
        DataBuffer out, certDer;
        // The flag starts out true, so the check below shows that the call itself clears it when
        // the key can be taken from the store.
        bool noExport = true;
        ASSERT_TRUE(p7.unenvelope(sys, out, certDer, noExport, log, false)) << logText(log);
        EXPECT_FALSE(noExport);
        EXPECT_TRUE(out.equals(content));
    }
}

TEST_F(Pkcs7Test, OpensslEnvelopedDataOpensWithOurs) {
    // Each row pairs a cipher option with the provider options that openssl needs for it.
    const char* ciphers[][2] = {{"-aes128", ""},
                                {"-aes192", ""},
                                {"-aes256", ""},
                                {"-des3", ""},
                                {"-des", " -provider legacy -provider default"},
                                {"-rc2-40", " -provider legacy -provider default"},
                                {"-rc2-64", " -provider legacy -provider default"},
                                {"-rc2-128", " -provider legacy -provider default"}};
    DataBuffer content, key;
    fileBuf(content, "small.txt");
    fileBuf(key, "bob.pkcs1.der");
    for (auto& c : ciphers) {
        SCOPED_TRACE(c[0]);
        // The certificates come last on the command line, after all options. Bob is again the
        // second recipient, so the reader has to pass over alice's entry.
        sh(std::string("openssl cms -encrypt -binary -in small.txt -outform DER -out oe.der ") +
           c[0] + c[1] + " alice.pem bob.pem");
        DataBuffer der, out;
        fileBuf(der, "oe.der");
        Logger log;
        Pkcs7 p7;
        ASSERT_TRUE(p7.loadPkcs7Der(der, log, false)) << logText(log);
        // Serial and issuer CN pick the RecipientInfo, and the key then opens it. 0B0B under P7
        // Root is bob; alice has another serial and another issuer.
        ASSERT_TRUE(p7.unenvelopeWithKey("0B0B", "P7 Root", key, out, log, false)) << logText(log);
        EXPECT_EQ(str(out), str(content));
        // The issuer CN is compared exactly.
        Logger log2;
        EXPECT_FALSE(p7.unenvelopeWithKey("0B0B", "p7 root", key, out, log2, false));
        EXPECT_NE(logText(log2).find("No matching RecipientInfo found."), std::string::npos);
    }
}

TEST_F(Pkcs7Test, WrongKeyFailsCleanly) {
    // Bob is the only recipient, so his serial and issuer match below and the failure has to come
    // from decrypting with alice's key.
    sh("openssl cms -encrypt -binary -in small.txt -outform DER -out wk.der -aes128 bob.pem");
    DataBuffer der, out, aliceKey;
    fileBuf(der, "wk.der");
    fileBuf(aliceKey, "alice.pkcs1.der");
    Pkcs7 p7;
    Logger log;
    ASSERT_TRUE(p7.loadPkcs7Der(der, log, false));
    EXPECT_FALSE(p7.unenvelopeWithKey("0B0B", "P7 Root", aliceKey, out, log, false));
    // A failed decryption must not hand out bytes that look like content.
    EXPECT_EQ(out.getSize(), 0u);
}

TEST_F(Pkcs7Test, NonExportableKeyGoesThroughTheStoreRoute) {
    sh("openssl cms -encrypt -binary -in small.txt -outform DER -out ne.der -aes256 carol.pem");
    DataBuffer der, content;
    fileBuf(der, "ne.der");
    fileBuf(content, "small.txt");
    SystemCerts sys;
    Logger log;
    Pkcs7 p7;
    ASSERT_TRUE(p7.loadPkcs7Der(der, log, false));
    DataBuffer out, certDer;
    // It starts out false here, the reverse of the earlier test, so a true value can only come
    // from the call.
    bool noExport = false;
    // The message has a matching recipient, but the key may not be taken out. The flag tells the
    // caller why this failed and that the store's own route may still work.
    EXPECT_FALSE(p7.unenvelope(sys, out, certDer, noExport, log, false));
    EXPECT_TRUE(noExport);
    std::unique_ptr<Certificate> used;
    // Here the store does the decrypting, so the key is never handed over. The certificate that
    // fitted comes back in used.
    ASSERT_TRUE(msDecrypt1(der, out, used, log)) << logText(log);
    EXPECT_EQ(str(out), str(content));
    ASSERT_TRUE(used);

    // Signing with the same key, which never leaves the store.
    auto carol = loadCert("carol", false);
    DataBuffer sig;
    // Carol is loaded without a key, so the signature can only be made with the one in the store.
    ASSERT_TRUE(msCryptoSignature(*carol, false, sys, content.getData(), content.getSize(),
                                  hashid::kSha256, sig, log))
        << logText(log);
    writeBuf("ne-sig.der", sig);
    // No -content is given, so openssl passes only if the signature carries the content itself.
    EXPECT_TRUE(
        ok("openssl cms -verify -binary -inform DER -in ne-sig.der -CAfile root.pem -purpose any "
           "-out ne-out.txt"));
    EXPECT_TRUE(ok("cmp ne-out.txt small.txt"));

    // A signed message is not enveloped: both routes fail.
    Logger log2;
    EXPECT_FALSE(msDecrypt1(sig, out, used, log2));
    EXPECT_NE(logText(log2).find("Not a PKCS7 enveloped message."), std::string::npos);
}

// ---- Loader -------------------------------------------------------------------------

// Taking the DER, the loader reads the large contents where they lie in it:
// what openssl made verifies and opens as after a copying load, definite or
// in BER pieces, and the DER comes back byte for byte.
TEST_F(Pkcs7Test, TakenDerReadsInPlaceAndComesBackWhole) {
    SystemCerts sys;
    DataBuffer content, key;
    fileBuf(content, "big.bin");
    fileBuf(key, "bob.pkcs1.der");
    // -stream is added to this text below to get the BER form, so both rows sign with the same
    // options.
    const std::string sign = "openssl cms -sign -binary -nodetach -in big.bin -signer alice.pem "
                             "-inkey alice.key -certfile inter.pem -outform DER -out t.der";
    // The recipient is missing here because it must follow every option; the rows add it last,
    // after -stream where that is used.
    const std::string encrypt =
        "openssl cms -encrypt -binary -aes128 -in big.bin -outform DER -out t.der";
    struct Case {
        const char* name;
        std::string cmd;
        int32_t type;
    } cases[] = {
        {"opaque signed", sign, Pkcs7::kSignedData},
        {"opaque signed, BER pieces", sign + " -stream", Pkcs7::kSignedData},
        {"enveloped", encrypt + " bob.pem", Pkcs7::kEnvelopedData},
        {"enveloped, BER pieces", encrypt + " -stream bob.pem", Pkcs7::kEnvelopedData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All rows write t.der. If openssl failed unnoticed, the file of the previous round would
        // be tested in its place.
        ASSERT_TRUE(ok(c.cmd));
        DataBuffer der;
        fileBuf(der, "t.der");
        // This copy has to be made before loading, because the loader takes the buffer's contents.
        const std::string original = str(der);
        EXPECT_EQ(Pkcs7::peekContentType(der), c.type);
        Logger log;
        Pkcs7 p7;
        ASSERT_TRUE(p7.loadPkcs7DerTaking(der, log, false)) << logText(log);
        // The bytes now belong to p7: the caller's buffer is empty, and der() shows them
        // unchanged.
        EXPECT_EQ(der.getSize(), 0u);
        EXPECT_EQ(str(p7.der()), original);
        DataBuffer out;
        if (c.type == Pkcs7::kSignedData) {
            EXPECT_TRUE(p7.verifyOpaque(out, sys, log, false)) << logText(log);
            EXPECT_EQ(p7.numSignerCerts(), 1);
        } else {
            EXPECT_TRUE(p7.unenvelopeWithKey("0B0B", "P7 Root", key, out, log, false))
                << logText(log);
        }
        EXPECT_EQ(str(out), str(content));
        // The bytes go back to the caller and p7 returns to its empty state, with type 0 and no
        // DER. Verifying or opening therefore has to come before this call.
        p7.takeDer(der);
        EXPECT_EQ(str(der), original);
        EXPECT_EQ(p7.contentType(), 0);
        EXPECT_EQ(p7.der().getSize(), 0u);
    }
}

// The content type is read from the first bytes alone; anything that is
// not a ContentInfo of the six types gives 0.
TEST_F(Pkcs7Test, PeekedContentType) {
    // The good rows cover the three ways to write a length: short, indefinite (80) and long (82).
    // The long one claims 06a2, or 1698 bytes, though only 11 follow, so the peek must not insist
    // on a whole message.
    struct Case {
        const char* hex;
        int32_t type;
    } cases[] = {
        {"300b06092a864886f70d010701", Pkcs7::kData},
        {"308006092a864886f70d010702a0800000", Pkcs7::kSignedData},
        {"308206a206092a864886f70d010703", Pkcs7::kEnvelopedData},
        {"300b06092a864886f70d010706", Pkcs7::kEncryptedData},
        {"300b06092a864886f70d010707", 0}, // no such type
        {"300a06082a864886f70d0107", 0},   // the arc alone
        {"310b06092a864886f70d010702", 0}, // a SET
        {"300b04092a864886f70d010702", 0}, // no OID
        {"300b06092a864886f70d0107", 0},   // the OID cut short
        {"300b06092a864886f70d010602", 0}, // another arc
        {"0000", 0},
        {"", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        DataBuffer der;
        ASSERT_TRUE(StringBuffer(c.hex).hexDecodeInto(der));
        EXPECT_EQ(Pkcs7::peekContentType(der), c.type);
    }
}

TEST_F(Pkcs7Test, ContentTypesTheLoaderRefuses) {
    struct Case {
        const char* oid;
        const char* expect; // text in the log, or null
    };
    // The first two are real PKCS#7 types, signed-and-enveloped and digested data, which the
    // loader does not take. The third lies outside the PKCS#7 arc and must be named in the log.
    for (const Case& c :
         {Case{"1.2.840.113549.1.7.4", nullptr}, Case{"1.2.840.113549.1.7.5", nullptr},
          Case{"1.2.3.4", "UnexpectedOid"}}) {
        auto ci = Asn1::newSequence();
        ci->append(Asn1::newOid(c.oid));
        auto w = Asn1::newContextConstructed(0);
        w->append(Asn1::newSequence());
        ci->append(std::move(w));
        DataBuffer der;
        LogNull q;
        EXPECT_TRUE(ci->encodeDer(der, q));
        Logger log;
        Pkcs7 p7;
        EXPECT_FALSE(p7.loadPkcs7Der(der, log, false));
        // After a refusal the object reports no type, so it cannot pass for a loaded message.
        EXPECT_EQ(p7.contentType(), 0);
        if (c.expect) {
            EXPECT_NE(logText(log).find(c.expect), std::string::npos);
        }
    }
}

// Hand-built messages for the loader's rules on incomplete parts.
void contentInfo(const char* oid, Asn1::Ptr inner, DataBuffer& der) {
    // Builds a SEQUENCE of the type's OID and a [0] wrapper around the content, in that order.
    // inner is moved in, so the caller's pointer is empty afterwards.
    auto ci = Asn1::newSequence();
    ci->append(Asn1::newOid(oid));
    auto w = Asn1::newContextConstructed(0);
    w->append(std::move(inner));
    ci->append(std::move(w));
    LogNull q;
    EXPECT_TRUE(ci->encodeDer(der, q));
}

Asn1::Ptr algId(const char* oid) {
    // An AlgorithmIdentifier whose parameters are NULL, the usual form for RSA and accepted for
    // the SHA digests.
    auto a = Asn1::newSequence();
    a->append(Asn1::newOid(oid));
    a->append(Asn1::newNull());
    return a;
}

TEST_F(Pkcs7Test, IncompletePartsOfSignedAndEnvelopedData) {
    auto alice = loadCert("alice", false);
    LogNull q;
    {
        // A SignerInfo without signed attributes is dropped; the message
        // still loads, and has nothing to verify.
        auto si = Asn1::newSequence();
        // The parts follow SignerInfo's order: version, issuer and serial, digest algorithm,
        // signature algorithm, signature. The signed attributes would stand between the two
        // algorithms.
        si->append(Asn1::newInteger(1));
        si->append(issuerAndSerialAsn(*alice, q));
        si->append(algId("2.16.840.1.101.3.4.2.1"));
        si->append(algId("1.2.840.113549.1.1.1"));
        si->append(Asn1::newOctetString("sig", 3));
        // SignedData has the version, the set of digest algorithms, the content and the set of
        // signers. The optional certificates before the signers are left out.
        auto sd = Asn1::newSequence();
        sd->append(Asn1::newInteger(1));
        auto algs = Asn1::newSet();
        algs->append(algId("2.16.840.1.101.3.4.2.1"));
        sd->append(std::move(algs));
        // The inner ContentInfo names plain data but carries none, as in a detached signature.
        auto inner = Asn1::newSequence();
        inner->append(Asn1::newOid("1.2.840.113549.1.7.1"));
        sd->append(std::move(inner));
        auto sis = Asn1::newSet();
        sis->append(std::move(si));
        sd->append(std::move(sis));
        DataBuffer der;
        contentInfo("1.2.840.113549.1.7.2", std::move(sd), der);
        Logger log;
        Pkcs7 p7;
        ASSERT_TRUE(p7.loadPkcs7Der(der, log, false)) << logText(log);
        // The load succeeds although a signer was dropped, so this log line is the only sign of it
        // at this point.
        EXPECT_NE(logText(log).find("Failed to get SignerInfo message digest."), std::string::npos);
        SystemCerts sys;
        DataBuffer out;
        EXPECT_FALSE(p7.verifyOpaque(out, sys, log, false));
        EXPECT_NE(logText(log).find("Unable to verify hash!"), std::string::npos);
        // Opening it as enveloped data is refused by name.
        Logger log2;
        DataBuffer noKey;
        EXPECT_FALSE(p7.unenvelopeWithKey("01", "x", noKey, out, log2, false));
        EXPECT_NE(logText(log2).find("not a PKCS7 EnvelopedData object"), std::string::npos);
    }
    {
        // One RecipientInfo with three parts spoils the whole message.
        auto good = Asn1::newSequence();
        // A complete RecipientInfo has four parts: version, issuer and serial, key algorithm and
        // encrypted key. The bad one below lacks the encrypted key.
        good->append(Asn1::newInteger(0));
        good->append(issuerAndSerialAsn(*alice, q));
        good->append(algId("1.2.840.113549.1.1.1"));
        good->append(Asn1::newOctetString("key", 3));
        auto bad = Asn1::newSequence();
        bad->append(Asn1::newInteger(0));
        bad->append(issuerAndSerialAsn(*alice, q));
        bad->append(algId("1.2.840.113549.1.1.1"));
        // EncryptedContentInfo holds the content type, the cipher with its IV, and the ciphertext
        // under [0].
        auto eci = Asn1::newSequence();
        eci->append(Asn1::newOid("1.2.840.113549.1.7.1"));
        auto aes = Asn1::newSequence();
        aes->append(Asn1::newOid("2.16.840.1.101.3.4.1.2"));
        aes->append(Asn1::newOctetString("0123456789abcdef", 16));
        eci->append(std::move(aes));
        // One AES block of filler is enough, since this test only loads the message and never
        // decrypts it.
        DataBuffer body;
        body.append("0123456789abcdef", 16);
        eci->append(Asn1::newContextPrimitive(0, &body));
        // The round without the bad entry shows that the rest of the message is well formed, so
        // the later refusal is due to that entry alone.
        for (bool withBad : {false, true}) {
            auto env = Asn1::newSequence();
            env->append(Asn1::newInteger(0));
            auto ris = Asn1::newSet();
            DataBuffer gd, bd;
            // Appending takes over a node, yet these parts are needed in both rounds. Encoding and
            // decoding them again gives each round its own copy.
            EXPECT_TRUE(good->encodeDer(gd, q));
            EXPECT_TRUE(bad->encodeDer(bd, q));
            ris->append(Asn1::decodeDer(gd.getData(), gd.getSize(), q));
            if (withBad) ris->append(Asn1::decodeDer(bd.getData(), bd.getSize(), q));
            env->append(std::move(ris));
            DataBuffer ed;
            EXPECT_TRUE(eci->encodeDer(ed, q));
            env->append(Asn1::decodeDer(ed.getData(), ed.getSize(), q));
            DataBuffer der;
            contentInfo("1.2.840.113549.1.7.3", std::move(env), der);
            Logger log;
            Pkcs7 p7;
            EXPECT_EQ(p7.loadPkcs7Der(der, log, false), !withBad) << logText(log);
            if (withBad) {
                EXPECT_NE(logText(log).find("Expected 4 parts in RecipientInfo"),
                          std::string::npos);
            }
        }
    }
}

TEST_F(Pkcs7Test, Rc2ParameterVersions) {
    struct Case {
        int32_t bits;
        int32_t version;
    };
    // RC2 parameters carry a version number in place of the key bits: 40 becomes 160, 64 becomes
    // 120 and 128 becomes 58. From 256 bits on the number is the bit count itself, so 300 stays
    // 300.
    for (const Case& c : {Case{40, 160}, Case{64, 120}, Case{128, 58}, Case{300, 300}}) {
        AlgorithmIdentifier a;
        a.m_oid.setString("1.2.840.113549.3.2");
        a.m_keyLength = c.bits;
        LogNull q;
        auto asn = a.toAsn(q);
        ASSERT_TRUE(asn);
        EXPECT_EQ(a.m_iv.getSize(), 8u); // a missing IV is made up
        // Child 1 holds the parameters, a SEQUENCE that begins with the version.
        Asn1* params = asn->getChild(1);
        ASSERT_TRUE(params && params->getChild(0));
        DataBuffer v;
        params->getChild(0)->getUnsignedContent(v);
        int32_t got = 0;
        // The content is big-endian. For 300 the bytes are 01 2C, so got becomes 1 and then 1 *
        // 256 + 44 = 300.
        for (uint32_t i = 0; i < v.getSize(); ++i)
            got = got * 256 + v.getData()[i];
        EXPECT_EQ(got, c.version);
    }
}

// ---- PKCS#12 --------------------------------------------------------------------------

TEST_F(Pkcs7Test, KeyDerivationMatchesOpenssl) {
    // In the PKCS#12 derivation the id selects the purpose of the bytes: 1 for a key, 2 for an IV,
    // 3 for a MAC key. The same password and salt give different bytes for each.
    struct Case {
        const char* pass;
        const char* saltHex;
        int iter;
        int id;
        int len;
        const char* digest;
    };
    // The lengths are set around the digest size. With SHA-1's 20 bytes, 8 is part of a block, 20
    // exactly one, 24 runs into a second and 40 fills two.
    const Case cases[] = {{"secret", "0102030405060708", 2048, 1, 24, "SHA1"},
                          {"secret", "0102030405060708", 2048, 2, 8, "SHA1"},
                          {"", "AABB", 1, 1, 20, "SHA1"},
                          {"p\xc3\xa4ss", "", 3, 3, 40, "SHA1"},
                          {"secret", "0102", 5, 1, 32, "SHA256"},
                          {"abc", "01", 2, 1, 16, "MD5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pass) + "/" + c.digest);
        // openssl takes the password as the derivation's own bytes: UTF-16BE
        // with the two terminating zero bytes.
        std::string bmp;
        XString x;
        x.setFromUtf8(c.pass);
        // getSizeUtf16 counts bytes, so half of it is the number of 16 bit units.
        for (uint32_t i = 0; i < x.getSizeUtf16() / 2; ++i) {
            char h[8];
            // Printing the unit as a number gives big-endian order on any host. The ä in the
            // fourth row becomes 00E4.
            std::snprintf(h, sizeof h, "%04X", static_cast<unsigned>(x.getUtf16()[i]));
            bmp += h;
        }
        bmp += "0000";
        // openssl prints the bytes with colons between them; tr removes those and the newline so
        // that the text can equal hexOf's.
        std::string cmd =
            "openssl kdf -keylen " + std::to_string(c.len) + " -kdfopt hexpass:" + bmp +
            " -kdfopt iter:" + std::to_string(c.iter) + " -kdfopt id:" + std::to_string(c.id) +
            " -kdfopt digest:" + c.digest +
            (c.saltHex[0] ? std::string(" -kdfopt hexsalt:") + c.saltHex : " -kdfopt hexsalt:") +
            " PKCS12KDF | tr -d ':\\n'";
        const std::string expect = sh(cmd);
        if (!c.saltHex[0] && expect.empty()) continue; // this openssl refuses an empty salt
        XString pw;
        pw.setFromUtf8(c.pass);
        DataBuffer salt, out;
        EXPECT_TRUE(StringBuffer(c.saltHex).hexDecodeInto(salt));
        ASSERT_TRUE(pkcs12DeriveKey(pw, salt, static_cast<uint8_t>(c.id), c.iter, c.digest,
                                    static_cast<uint32_t>(c.len), out));
        EXPECT_EQ(hexOf(out), expect);
    }
    // Iteration counts 0 and 1 are the same.
    XString pw;
    pw.setFromUtf8("x");
    DataBuffer salt, a, b;
    salt.append("salt", 4);
    // Counts 0 and 1 both mean a single round of hashing. The digest name is in lower case here
    // and in upper case above, and both must be understood.
    EXPECT_TRUE(pkcs12DeriveKey(pw, salt, 1, 0, "sha1", 24, a));
    EXPECT_TRUE(pkcs12DeriveKey(pw, salt, 1, 1, "sha1", 24, b));
    EXPECT_TRUE(a.equals(b));
}

// The EncryptedData ContentInfo of a PKCS#12 file (the certificate bag).
bool encryptedDataOf(const std::string& p12, DataBuffer& out) {
    DataBuffer pfx;
    fileBuf(pfx, p12);
    LogNull q;
    auto root = Asn1::decodeDer(pfx.getData(), pfx.getSize(), q);
    if (!root) return false;
    // PFX { version, ContentInfo(data){ [0]{ OCTET STRING AuthenticatedSafe } }, mac }
    Asn1* authSafe = root->getChild(1);
    // Each step down can give null, so the pointer is checked before the next one and a malformed
    // file ends in false.
    Asn1* oct = authSafe ? authSafe->getChild(1) : nullptr;
    oct = oct ? oct->getChild(0) : nullptr;
    if (!oct) return false;
    // The OCTET STRING's content is DER of its own, so it has to be decoded a second time to reach
    // the list of ContentInfos.
    DataBuffer inner;
    inner.append(oct->content().data(), static_cast<uint32_t>(oct->content().size()));
    auto seq = Asn1::decodeDer(inner.getData(), inner.getSize(), q);
    // Takes the first entry whose type is encrypted data. When the inner decode fails, seq is null
    // and the loop does not run, so the result is false.
    for (int32_t i = 0; seq && i < seq->numChildren(); ++i) {
        StringBuffer oid;
        seq->getChild(i)->getChild(0)->getOidText(oid);
        if (oid.equals("1.2.840.113549.1.7.6")) return seq->getChild(i)->encodeDer(out, q);
    }
    return false;
}

TEST_F(Pkcs7Test, Pkcs12EncryptedDataDecryptsWithThePassword) {
    struct Case {
        const char* opts;
        bool supported;
    };
    const Case cases[] = {{"-legacy", true},
                          {"-legacy -certpbe PBE-SHA1-3DES", true},
                          {"-legacy -certpbe PBE-SHA1-RC2-128", true},
                          {"", false}}; // PBES2 with AES, outside the PKCS#12 schemes
    DataBuffer cert;
    fileBuf(cert, "bob.der");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        // The file is made anew for each row under the same name. The rows differ in how openssl
        // encrypts the certificate bag.
        sh(std::string("openssl pkcs12 -export ") + c.opts +
           " -in bob.pem -inkey bob.key -passout pass:s3cret -out bob.p12");
        DataBuffer ed;
        ASSERT_TRUE(encryptedDataOf("bob.p12", ed));
        Logger log;
        Pkcs7 p7;
        // A scheme the loader cannot handle must fail with its own message even though the
        // password is right.
        if (!c.supported) {
            EXPECT_FALSE(p7.loadPkcs7Der(ed, "s3cret", log, false));
            EXPECT_NE(logText(log).find("Cannot password decrypt using this algorithm"),
                      std::string::npos);
            continue;
        }
        // This overload decrypts while loading, so a true result already means that getData holds
        // the plain SafeContents.
        ASSERT_TRUE(p7.loadPkcs7Der(ed, "s3cret", log, false)) << logText(log);
        ASSERT_TRUE(p7.getData());
        // The SafeContents carry the certificate.
        EXPECT_NE(p7.getData()->findBytes(cert.getData(), cert.getSize()), nullptr);
        // A wrong password is caught by the padding check, which about one
        // wrong key in 256 passes (openssl's salt differs on every run): over
        // several wrong passwords most are refused, and none gives the
        // contents.
        int refused = 0;
        for (const char* wrong :
             {"wrong", "s3cret!", "S3cret", "secret", "s3cre", "x", "", "s3cret "}) {
            Logger bad;
            if (!p7.loadPkcs7Der(ed, wrong, bad, false)) {
                ++refused;
                // p7 still held the decrypted contents from an earlier load, so type 0 shows that
                // a failed load also clears what was there before.
                EXPECT_EQ(p7.contentType(), 0);
                EXPECT_NE(logText(bad).find("PKCS12 decryption failed"), std::string::npos);
            } else {
                // A wrong key that happens to pass the padding check yields garbage, so the
                // certificate must not be found in it.
                ASSERT_TRUE(p7.getData());
                EXPECT_EQ(p7.getData()->findBytes(cert.getData(), cert.getSize()), nullptr)
                    << wrong;
            }
        }
        // The limit leaves room for two chance passes out of eight. Three or more would come up
        // about once in 300,000 runs of a row: 56 / 256^3.
        EXPECT_GE(refused, 6);
    }
}

} // namespace
