// Signed and encrypted e-mail both ways against openssl smime/cms: what we
// make, openssl verifies and decrypts; what openssl makes, we unwrap when the
// e-mail is loaded.

#include "core/log/Logger.h"
#include "core/text/XString.h"
#include "crypto/AlgorithmIds.h"
#include "mail/ClsEmail.h"
#include "mail/ClsMailMan.h"
#include "mail/email/Email2.h"
#include "mail/smime/SmimeUnwrap.h"
#include "mime/MimeMessage2.h"
#include "pki/Certificate.h"
#include "pki/SystemCerts.h"
#include "platform/certstore.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/mail/MailCertificates.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tessaro;

namespace {

// Working directory for the helpers below, filled in by SetUpTestSuite; sh, ok and path need it
// set first. The tests share it and reuse names such as src.txt, m.eml and verified.txt, so a test
// has to write a file itself before it reads it and can't run beside another one in the same
// directory.
std::string g_dir;

// Runs in g_dir, so commands can name files without a path. The directory is wrapped in single
// quotes, so it must not contain one. What the command prints comes back as the result, while the
// error output of its last part is appended to cmd.log in that directory.
std::string sh(const std::string& cmd) {
    return testhelp::runCommand("cd '" + g_dir + "' && " + cmd + " 2>>cmd.log");
}
// Turns an exit status into a bool: the parentheses send all output of the command to cmd.log, so
// the only thing left to come back is the YES that echo prints after status 0. Any other status
// gives an empty string and so false. For a pipeline the shell reports the last command, so a
// failure further left shows only through what that command then makes.
bool ok(const std::string& cmd) {
    return sh("(" + cmd + ") >>cmd.log 2>&1 && echo YES") == "YES\n";
}
std::string path(const std::string& n) {
    return g_dir + "/" + n;
}

// Lines end in CRLF, the form in which S/MIME text is signed. The tests look for the second line
// to tell that a layer was opened, and the tampering tests change its first letter, so both
// wordings depend on this text.
const char* kBody = "Hello S/MIME world.\r\nSecond line of the body.\r\n";

// Keys, certificates and stores are made once for the suite, not once per test. Certificates that
// single tests add to the directory stay there but are not put in the stores, so they do not
// change what other tests trust.
class SmimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_tmp = new testhelp::TempDir();
        g_dir = s_tmp->path();
        // Has to run before the copies below, which take their files from g_dir. Later tests also
        // use root.key and ext.cnf from there to issue certificates of their own.
        testhelp::makeMailCertificates(g_dir, "Mail Root");
        sh("mkdir -p stores/CurrentUser/MY stores/CurrentUser/ROOT stores/LocalMachine/MY");
        // The root goes only to ROOT, which is what makes alice and bob trusted. Both lie in MY
        // with their keys, so mail can be signed as alice and mail encrypted for bob can be
        // opened.
        sh("cp root.pem stores/CurrentUser/ROOT/ && cp alice.pem alice.key bob.pem bob.key "
           "stores/CurrentUser/MY/");
        // dave's certificate is known, his key is not.
        sh("cp dave.pem stores/CurrentUser/MY/");
        // Points the store lookups at the directories just filled. Without it the tests would
        // depend on the certificates of the machine they run on.
        platform::setCertStoreRoot(path("stores"));
        platform::setSystemCaBundle("");
    }
    // g_dir keeps the old path afterwards, so the helpers must not be used once the suite is down.
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }
    // Owns the directory behind g_dir. It is static because gtest builds a new fixture object for
    // each test, while the directory has to outlive them all.
    static testhelp::TempDir* s_tmp;
};
testhelp::TempDir* SmimeTest::s_tmp = nullptr;

std::unique_ptr<Email2> plainMail(const char* to, LogBase& log) {
    std::unique_ptr<Email2> e(newEmail2());
    e->setFrom("Alice <alice@example.com>");
    e->addTo(to, log);
    e->setHeaderField("Subject", "S/MIME test");
    e->setHeaderField("X-Custom", "kept");
    DataBuffer body;
    body.append(kBody, static_cast<uint32_t>(std::strlen(kBody)));
    e->setBody(body, false, log);
    return e;
}

// The logger is its own, so that writing the mail adds nothing to a log a test searches. A failure
// is recorded without ending the test, and the text is taken by size, so NUL bytes in it survive.
std::string mimeOf(Email2& e) {
    Logger log;
    StringBuffer out;
    EXPECT_TRUE(e.AssembleMime(e, out, nullptr, nullptr, nullptr, log, 0, false, false, false));
    return std::string(out.getString(), out.getSize());
}

// The text goes in as a C string and would end at its first NUL; loadBytes passes a length and
// keeps such bytes. The stores in `sys` supply both the keys for decrypting and the roots for
// judging signers. The caller owns the result, which is null if the text could not be read.
std::unique_ptr<Email2> load(const std::string& text, SystemCerts& sys, Logger& log) {
    StringBuffer sb;
    sb.append(text.c_str());
    return std::unique_ptr<Email2>(Email2::createFromMimeText(sb, true, &sys, log, false, false));
}

// As the e-mail object's LoadEml reads a file: the bytes handed over.
std::unique_ptr<Email2> loadBytes(const std::string& text, SystemCerts& sys, Logger& log) {
    // Reading from bytes is tested beside reading from text because a multipart read this way may
    // keep its sub-parts as unread text, and unwrapping must come to the same answer.
    DataBuffer bytes;
    bytes.append(text.data(), static_cast<uint32_t>(text.size()));
    return std::unique_ptr<Email2>(
        Email2::createFromMimeBytes(bytes, true, &sys, log, false, false));
}

// A null certificate gives an empty name, so a search for "alice" in it fails as a normal check
// instead of crashing the test program.
std::string subjectOf(Certificate* c) {
    if (c == nullptr) return "";
    Logger log;
    XString dn;
    c->getSubjectDN(dn, log);
    return dn.getUtf8();
}

// Searches the whole assembled MIME text, so it is true only when the body stands there readable.
// A part still wrapped in base64 or encryption gives false, which is how the tests tell an opened
// layer from a shut one.
bool hasBody(Email2& e) {
    return mimeOf(e).find("Second line of the body.") != std::string::npos;
}

// ---- What we make, openssl reads ----------------------------------------------------

TEST_F(SmimeTest, OpensslVerifiesOurSignedShapes) {
    SystemCerts sys;
    for (bool detached : {false, true}) {
        // Unnamed, the digest is SHA-256; a caller may still name another.
        for (const char* micalg : {"", "sha256", "sha-1"}) {
            SCOPED_TRACE(std::string(detached ? "multipart/signed " : "opaque ") + micalg);
            Logger log;
            // Built anew in each pass because signing as multipart/signed changes its source:
            // X-Custom is taken off it, as checked below. A second pass over the same mail would
            // find the field gone.
            auto e = plainMail("bob@example.com", log);
            e->setMicalg(micalg);
            std::unique_ptr<Email2> s(
                detached ? e->createMultipartSignedEmail(true, false, sys, log, false)
                         : e->createOpaqueSignedEmail(true, false, sys, log, false));
            ASSERT_TRUE(s) << mimeOf(*e);
            const std::string text = mimeOf(*s);
            // A name the caller gave is written as it was spelled, so "sha256" yields
            // micalg="sha256" without a hyphen. Only the default is spelled "sha-256".
            const std::string want = *micalg ? micalg : "sha-256";
            EXPECT_NE(text.find("micalg=\"" + want + "\""), std::string::npos) << text;
            EXPECT_NE(text.find("Subject: S/MIME test"), std::string::npos);
            if (detached) {
                EXPECT_NE(text.find("multipart/signed"), std::string::npos);
                // A custom field moves to the signed top part.
                EXPECT_NE(text.find("X-Custom: kept"), std::string::npos);
                StringBuffer v;
                // The field was moved and not copied: it is in the signed text and no longer in
                // the header of the source mail.
                EXPECT_FALSE(e->header().getFieldValue("X-Custom", v));
            } else {
                EXPECT_NE(text.find("smime-type=\"signed-data\""), std::string::npos);
                EXPECT_NE(text.find("filename=\"smime.p7m\""), std::string::npos);
            }
            testhelp::writeAll(path("ours.eml"), text);
            // Two separate openssl commands read the same message, as their parsers differ in what
            // they accept. root.pem is given as the trust anchor, so this checks alice's chain as
            // well as the signature.
            for (const char* tool : {"smime", "cms"}) {
                EXPECT_TRUE(ok(std::string("openssl ") + tool +
                               " -verify -CAfile root.pem -in ours.eml -out verified.txt"))
                    << tool << "\n"
                    << text;
                EXPECT_NE(testhelp::readAll(path("verified.txt")).find("Second line of the body."),
                          std::string::npos);
            }
            // And we read back what we wrote.
            Logger rlog;
            auto back = load(text, sys, rlog);
            ASSERT_TRUE(back);
            EXPECT_TRUE(back->getSignaturesValid());
            EXPECT_EQ(back->getNumSignedLayers(), 1);
            // An ASSERT, because the next line takes certificate 0 and needs the list to hold one.
            ASSERT_EQ(back->getNumSignerCerts(), 1);
            EXPECT_NE(subjectOf(back->getSignerCert(0)).find("alice"), std::string::npos);
            EXPECT_TRUE(hasBody(*back));
        }
    }
}

TEST_F(SmimeTest, OpensslDecryptsOurEncryptedMail) {
    SystemCerts sys;
    struct Alg {
        int32_t id;
        int32_t bits;
    };
    // The same cipher id with two key lengths, then a second id with its one length: the id and
    // the bits are passed on separately, and openssl reads the algorithm from the message itself,
    // so no cipher is named when it decrypts.
    for (Alg a : {Alg{2, 128}, Alg{2, 256}, Alg{7, 192}}) {
        // One number that names the pass in a failure: id 2 with 256 bits shows as 2256, id 7 with
        // 192 bits as 7192. The lengths are below 1000, so two passes can't share a number.
        SCOPED_TRACE(a.id * 1000 + a.bits);
        Logger log;
        auto e = plainMail("bob@example.com", log);
        // No certificate is handed over, so it has to be found in the stores by the address in To.
        // That bob's key opens the result below proves the right one was taken.
        std::unique_ptr<Email2> enc(e->createEncryptedEmail(a.id, a.bits, sys, log, false));
        ASSERT_TRUE(enc);
        const std::string text = mimeOf(*enc);
        EXPECT_NE(text.find("smime-type=\"enveloped-data\""), std::string::npos);
        testhelp::writeAll(path("enc.eml"), text);
        EXPECT_TRUE(ok("openssl smime -decrypt -in enc.eml -recip bob.pem -inkey bob.key -out "
                       "dec.txt"));
        EXPECT_NE(testhelp::readAll(path("dec.txt")).find("Second line of the body."),
                  std::string::npos);
    }
}

TEST_F(SmimeTest, EncryptingFailsWhenARecipientHasNoCertificate) {
    SystemCerts sys;
    Logger log;
    auto e = plainMail("bob@example.com", log);
    // bob alone would work, as the test before shows. One Cc address without a certificate must
    // stop the whole encryption, since that recipient could not read what was sent.
    e->addCc("nobody@example.com", log);
    std::unique_ptr<Email2> enc(e->createEncryptedEmail(2, 128, sys, log, false));
    EXPECT_FALSE(enc);
    StringBuffer t;
    log.getText(t);
    // The log must give the reason and the address at fault, not only a null result. These are
    // literal texts from the log, so rewording them there breaks this test.
    EXPECT_TRUE(t.contains("Failed to find one or more certificates for encryption"));
    EXPECT_TRUE(t.contains("NoCertificateFound"));
    EXPECT_TRUE(t.contains("nobody@example.com"));
}

TEST_F(SmimeTest, EncryptedThenSignedOpensWithOpenssl) {
    SystemCerts sys;
    Logger log;
    auto e = plainMail("bob@example.com", log);
    std::unique_ptr<Email2> enc(e->createEncryptedEmail(2, 128, sys, log, false));
    ASSERT_TRUE(enc);
    // Signing takes the encrypted mail as its source, which makes the signature the outer layer.
    // Whoever reads it has to verify first and decrypt second, as both openssl and the load below
    // do.
    std::unique_ptr<Email2> s(enc->createOpaqueSignedEmail(true, false, sys, log, false));
    ASSERT_TRUE(s);
    testhelp::writeAll(path("es.eml"), mimeOf(*s));
    // An ASSERT, since es-inner.eml, the input of the decryption, is written by this step.
    ASSERT_TRUE(ok("openssl smime -verify -CAfile root.pem -in es.eml -out es-inner.eml"));
    EXPECT_TRUE(ok("openssl smime -decrypt -in es-inner.eml -recip bob.pem -inkey bob.key -out "
                   "es.txt"));
    EXPECT_NE(testhelp::readAll(path("es.txt")).find("Second line of the body."),
              std::string::npos);
    Logger rlog;
    auto back = load(mimeOf(*s), sys, rlog);
    ASSERT_TRUE(back);
    // Both layers are taken off in one load and counted apart: one signed, one encrypted, with the
    // body readable at the end.
    EXPECT_EQ(back->getNumSignedLayers(), 1);
    EXPECT_EQ(back->getNumEncryptedLayers(), 1);
    EXPECT_TRUE(back->getSignaturesValid());
    EXPECT_TRUE(back->getDecryptedOk());
    EXPECT_TRUE(hasBody(*back));
}

// ---- What openssl makes, we unwrap ----------------------------------------------------

void writeSource() {
    // The file starts with its own header because openssl signs or encrypts it as it stands. After
    // unwrapping, this Content-Type becomes that of the e-mail, which is where the "text/plain"
    // expected below comes from.
    testhelp::writeAll(path("src.txt"), std::string("Content-Type: text/plain\r\n\r\n") + kBody);
}

TEST_F(SmimeTest, WeUnwrapOpensslMail) {
    writeSource();
    struct Case {
        const char* name;
        const char* cmd;
        // These counts also serve as the expected number of signer and decryption certificates,
        // since each layer here has one signer or one recipient.
        int32_t signedLayers, encryptedLayers;
    };
    // Each command leaves its result in m.eml. In the signed cases -from stands on the command
    // that writes the outermost message, because a signature counts as valid only if the From
    // address is named by the signer's certificate. The mail that is only encrypted has no
    // signature to judge and needs no sender.
    const Case cases[] = {
        {"detached",
         "openssl smime -sign -in src.txt -signer alice.pem -inkey alice.key "
         "-from alice@example.com -subject Hi -out m.eml",
         1, 0},
        {"opaque",
         "openssl smime -sign -nodetach -in src.txt -signer alice.pem -inkey alice.key "
         "-from alice@example.com -out m.eml",
         1, 0},
        {"cms detached",
         "openssl cms -sign -in src.txt -signer alice.pem -inkey alice.key "
         "-from alice@example.com -out m.eml",
         1, 0},
        {"encrypted", "openssl smime -encrypt -aes256 -in src.txt -out m.eml bob.pem", 0, 1},
        {"sign then encrypt",
         "openssl smime -sign -nodetach -in src.txt -signer alice.pem -inkey alice.key | "
         "openssl smime -encrypt -aes128 -from alice@example.com -out m.eml bob.pem",
         1, 1},
        {"detached sign then encrypt",
         "openssl smime -sign -in src.txt -signer alice.pem -inkey alice.key | "
         "openssl smime -encrypt -des3 -from alice@example.com -out m.eml bob.pem",
         1, 1},
        // Older algorithms others still send (openssl makes RC2 and DES only
        // with its legacy provider).
        {"SHA-1 detached",
         "openssl smime -sign -md sha1 -in src.txt -signer alice.pem "
         "-inkey alice.key -from alice@example.com -out m.eml",
         1, 0},
        {"SHA-1 opaque then RC2-128",
         "openssl smime -sign -nodetach -md sha1 -in src.txt -signer alice.pem -inkey alice.key | "
         "openssl smime -encrypt -provider legacy -provider default -rc2-128 "
         "-from alice@example.com -out m.eml bob.pem",
         1, 1},
        {"RC2-40",
         "openssl smime -encrypt -provider legacy -provider default -rc2-40 "
         "-in src.txt -out m.eml bob.pem",
         0, 1},
        {"DES",
         "openssl smime -encrypt -provider legacy -provider default -des "
         "-in src.txt -out m.eml bob.pem",
         0, 1},
    };
    SystemCerts sys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stops the test if openssl fails, for m.eml would then still hold the message of the case
        // before and be judged against the wrong counts.
        ASSERT_TRUE(ok(c.cmd));
        Logger log;
        auto e = load(testhelp::readAll(path("m.eml")), sys, log);
        ASSERT_TRUE(e);
        StringBuffer t;
        log.getText(t);
        EXPECT_TRUE(e->getSecurityFound());
        // Valid signatures need a signature: the encrypted-only message has none.
        EXPECT_EQ(e->getSignaturesValid(), c.signedLayers > 0) << t.getString();
        // Expected for signed-only mail too: having nothing to decrypt counts as success.
        // Signature validity works the other way round and is false when there is no signature.
        EXPECT_TRUE(e->getDecryptedOk()) << t.getString();
        EXPECT_EQ(e->getNumSignedLayers(), c.signedLayers);
        EXPECT_EQ(e->getNumEncryptedLayers(), c.encryptedLayers);
        EXPECT_TRUE(hasBody(*e)) << mimeOf(*e);
        // The layers are gone from the mail itself: it shows the type of the innermost content and
        // no longer multipart/signed or pkcs7-mime.
        EXPECT_EQ(std::string(e->contentType()), "text/plain");
        ASSERT_EQ(e->getNumSignerCerts(), c.signedLayers);
        if (c.signedLayers) {
            EXPECT_NE(subjectOf(e->getSignerCert(0)).find("alice"), std::string::npos);
            // openssl records when it signed.
            EXPECT_GT(std::strlen(e->getSigningTime(0)), 0u);
        }
        ASSERT_EQ(e->getNumDecryptCerts(), c.encryptedLayers);
        if (c.encryptedLayers) {
            EXPECT_NE(subjectOf(e->getDecryptCert(0)).find("bob"), std::string::npos);
        }
        // A copy is read from text that no longer has the layers: it keeps
        // what they gave all the same.
        std::unique_ptr<Email2> copy(e->clone(log));
        ASSERT_TRUE(copy);
        // The source was checked against the case above, so comparing the copy with it is enough.
        // The results are kept beside the MIME text and can't be worked out again from it, so a
        // field that clone forgets would show here as its default.
        EXPECT_EQ(copy->getSecurityFound(), e->getSecurityFound());
        EXPECT_EQ(copy->getSignaturesValid(), e->getSignaturesValid());
        EXPECT_EQ(copy->getDecryptedOk(), e->getDecryptedOk());
        EXPECT_EQ(copy->getNumSignedLayers(), c.signedLayers);
        EXPECT_EQ(copy->getNumEncryptedLayers(), c.encryptedLayers);
        ASSERT_EQ(copy->getNumSignerCerts(), c.signedLayers);
        ASSERT_EQ(copy->getNumDecryptCerts(), c.encryptedLayers);
        if (c.signedLayers) {
            EXPECT_EQ(subjectOf(copy->getSignerCert(0)), subjectOf(e->getSignerCert(0)));
            EXPECT_STREQ(copy->getSigningTime(0), e->getSigningTime(0));
            EXPECT_EQ(copy->getSignerTrusted(0), e->getSignerTrusted(0));
        }
        if (c.encryptedLayers) {
            EXPECT_EQ(subjectOf(copy->getDecryptCert(0)), subjectOf(e->getDecryptCert(0)));
        }
    }
}

// openssl signs src.txt as the signer with the options given; what it made,
// loaded as a received e-mail. The log text goes to `text`.
std::unique_ptr<Email2> signedByOpenssl(const std::string& signer, const std::string& options,
                                        SystemCerts& sys, std::string& text) {
    // `options` is put straight after ".key" and must therefore start with a space or be empty.
    // When openssl fails the result is null and `text` is left alone, so callers assert on the
    // e-mail before they use either.
    if (!ok("openssl smime -sign -in src.txt -signer " + signer + ".pem -inkey " + signer + ".key" +
            options + " -out m.eml"))
        return nullptr;
    // A new logger for each message, so that a text found in `text` was logged by this load and
    // not by an earlier one.
    Logger log;
    auto e = load(testhelp::readAll(path("m.eml")), sys, log);
    StringBuffer t;
    log.getText(t);
    text = t.getString();
    return e;
}

// A multipart/signed text from openssl, for the edits below.
std::string opensslDetached() {
    // Writes src.txt again and leaves its result in d.eml, so an m.eml a test has made is
    // untouched. It comes back as a string, which a later call that overwrites d.eml does not
    // change.
    writeSource();
    sh("openssl smime -sign -in src.txt -signer alice.pem -inkey alice.key "
       "-from alice@example.com -out d.eml");
    return testhelp::readAll(path("d.eml"));
}

// openssl signs src.txt as alice, opaque and in DER, with the options given;
// `edit`, python over its bytes d, changes them. The bytes go to `der` and,
// as an opaque signed e-mail from alice, to m.eml.
bool opaqueSignedEdited(const std::string& options, const std::string& edit,
                        const std::string& der) {
    // The python program stands inside double quotes for the shell, so `edit` may use only single
    // quotes and no dollar sign or backtick. It has to leave its result in d. The doubled
    // backslashes reach python as \n. The From line is there so that the sender check passes and
    // only the edit decides the outcome. False comes back if the signing or the edit fails.
    return ok("openssl smime -sign -nodetach" + options +
              " -in src.txt -signer alice.pem -inkey alice.key -outform DER -out o.der && "
              "python3 -c \"import base64; d = open('o.der', 'rb').read(); " +
              edit + "; open('" + der +
              "', 'wb').write(d); "
              "open('m.eml', 'w').write('From: alice@example.com\\nMIME-Version: 1.0\\n"
              "Content-Type: application/pkcs7-mime; smime-type=signed-data\\n"
              "Content-Transfer-Encoding: base64\\n\\n' + "
              "base64.encodebytes(d).decode())\"");
}

// "Signatures valid" needs a signer the stores vouch for now; the per-signer
// results still tell who signed and whether that signature verified.
TEST_F(SmimeTest, SignaturesValidNeedsASignerTrustedNow) {
    writeSource();
    // The section "ca" makes a certificate that may issue others, "mail" one that may only sign
    // e-mail. leafUnder picks between them, so the same function makes the intermediate and the
    // signers.
    testhelp::writeAll(path("chain.cnf"),
                       "[ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n"
                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
                       "[mail]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                       "extendedKeyUsage=emailProtection\nsubjectKeyIdentifier=hash\n"
                       "authorityKeyIdentifier=keyid\n");
    const auto leafUnder = [](const std::string& name, const std::string& ca,
                              const std::string& section, const std::string& days) {
        return "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -subj '/CN=" + name +
               "/emailAddress=" + name + "@example.com' -out " + name +
               ".csr && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
               ".key -set_serial 0x" + std::to_string(name.size() * 7919) + " -days " + days +
               " -extfile chain.cnf -extensions " + section + " -out " + name + ".pem";
    };
    ASSERT_TRUE(ok("openssl req -x509 -newkey rsa:2048 -nodes -keyout mallory.key -subj "
                   "'/CN=mallory' -days 30 -addext extendedKeyUsage=emailProtection -out "
                   "mallory.pem"));
    // Minus one day puts the end of validity a day before now. The chain to the root is otherwise
    // in order, so the date is all that can make this signer fail.
    ASSERT_TRUE(ok(leafUnder("expired", "root", "mail", "-1")));
    // An intermediate in no store: only the message can supply it.
    ASSERT_TRUE(ok(leafUnder("unlisted", "root", "ca", "30")));
    // Comes after the intermediate, whose certificate and key sign this one.
    ASSERT_TRUE(ok(leafUnder("erin", "unlisted", "mail", "30")));
    struct Case {
        const char* name;
        const char* signer;
        const char* carried; // -certfile, or ""
        bool valid;
    } cases[] = {
        {"signer under the trusted root", "alice", "", true},
        {"self-signed signer in no store", "mallory", "", false},
        {"expired signer", "expired", "", false},
        {"intermediate carried in the message", "erin", "unlisted.pem", true},
        {"intermediate missing", "erin", "", false},
    };
    SystemCerts sys;
    for (const Case& c : cases) {
        // Each case runs as multipart/signed and as opaque data. The two are unwrapped
        // differently, but trust must come out the same.
        for (const char* shape : {"", " -nodetach"}) {
            SCOPED_TRACE(std::string(c.name) + shape);
            const std::string signer = c.signer;
            std::string t;
            auto e = signedByOpenssl(
                signer,
                " -from " + signer + "@example.com" +
                    (*c.carried ? std::string(" -certfile ") + c.carried : "") + shape,
                sys, t);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->getSignaturesValid(), c.valid) << t;
            // True in all rows: the signature fits the content even when the signer is expired or
            // unknown. This is what sets "verified" apart from "valid".
            EXPECT_TRUE(e->getSignaturesVerified()) << t;
            // Still one when the message carries unlisted.pem as well, since a certificate that
            // only helps to build the chain is not a signer.
            ASSERT_EQ(e->getNumSignerCerts(), 1);
            EXPECT_EQ(e->getSignerTrusted(0), c.valid);
            EXPECT_TRUE(hasBody(*e)) << mimeOf(*e);
        }
    }
}

// A trusted signature says nothing about a sender the signer's certificate
// does not name: "valid" needs every From mailbox among its addresses (the
// alternative names or the subject's emailAddress; the domain compared
// without case), while the per-signer readings stay as they are.
TEST_F(SmimeTest, SignaturesValidNeedsTheFromAddressNamed) {
    writeSource();
    // The subjects made from these sections hold just a common name, so the alternative names are
    // the only source of an address. The section and the certificate share a name, which lets the
    // loop below use one string for both.
    testhelp::writeAll(
        path("san.cnf"),
        "[one]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
        "extendedKeyUsage=emailProtection\nsubjectAltName=email:signer@example.test\n"
        "[two]\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
        "extendedKeyUsage=emailProtection\n"
        "subjectAltName=email:a@example.test,email:b@example.test\n");
    for (const char* n : {"one", "two"}) {
        const std::string s = n;
        ASSERT_TRUE(ok("openssl req -newkey rsa:2048 -nodes -keyout " + s + ".key -subj '/CN=" + s +
                       "' -out " + s + ".csr && openssl x509 -req -in " + s +
                       ".csr -CA root.pem -CAkey root.key -set_serial " +
                       std::to_string(s.size() * 101) + " -days 30 -extfile san.cnf -extensions " +
                       s + " -out " + s + ".pem"));
    }
    struct Case {
        const char* name;
        const char* signer;
        const char* from; // "" for no From field
        bool valid;
        const char* logged;
    } cases[] = {
        {"From someone else", "one", "ceo@example.test", false,
         "The From address ceo@example.test is not named by a valid signer's certificate (it "
         "names signer@example.test)."},
        {"the signer's own address", "one", "Signer <signer@example.test>", true, nullptr},
        {"domain in capitals", "one", "signer@EXAMPLE.Test", true, nullptr},
        {"local part differs", "one", "Signer@example.test", false, "Signer@example.test"},
        {"second of two names", "two", "b@example.test", true, nullptr},
        {"both of two From mailboxes", "two", "a@example.test, b@example.test", true, nullptr},
        {"one of two From mailboxes unnamed", "two", "a@example.test, ceo@example.test", false,
         "The From address ceo@example.test is not named"},
        {"no From", "one", "", false, "The message has no From address"},
        {"emailAddress in the subject", "alice", "alice@example.com", true, nullptr},
    };
    SystemCerts sys;
    for (const Case& c : cases) {
        for (const char* shape : {"", " -nodetach"}) {
            SCOPED_TRACE(std::string(c.name) + shape);
            // The address is quoted for the shell because it may hold spaces, commas and angle
            // brackets. For the empty entry the option is dropped altogether, which gives a
            // message with no From field at all.
            const std::string from = *c.from ? std::string(" -from '") + c.from + "'" : "";
            std::string t;
            auto e = signedByOpenssl(c.signer, from + shape, sys, t);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->getSignaturesValid(), c.valid) << t;
            if (c.logged != nullptr) {
                EXPECT_NE(t.find(c.logged), std::string::npos) << t;
            }
            EXPECT_TRUE(e->getSecurityFound());
            // These readings stay good in the rows that are not valid, which shows that the sender
            // check lowers only the overall result and leaves the signer's own standing alone.
            EXPECT_TRUE(e->getSignaturesVerified());
            ASSERT_EQ(e->getNumSignerCerts(), 1);
            EXPECT_TRUE(e->getSignerTrusted(0));
            EXPECT_TRUE(hasBody(*e)) << mimeOf(*e);
        }
    }
}

// Signers may name the RSA signature algorithm with its digest
// (sha256WithRSAEncryption and its kind) rather than rsaEncryption. openssl
// signs, the SignerInfo's algorithm is patched to the OID named (the same
// encoded length), and openssl's verify is the oracle that the result is a
// valid signature. A name whose digest is not the signer's digest algorithm
// is refused here, although openssl lets it pass.
TEST_F(SmimeTest, SignatureAlgorithmMayNameItsDigest) {
    writeSource();
    struct Case {
        const char* name;
        const char* md;
        // The last byte of the encoded OID in hex: "0b" is arc 11 and "0c" is arc 12. The first
        // row puts back the "01" that is already there, so it runs the same path with the message
        // unchanged.
        const char* lastArc; // of 1.2.840.113549.1.1.x
        bool valid;
    } cases[] = {
        {"rsaEncryption", "sha256", "01", true},
        {"sha1WithRSAEncryption", "sha1", "05", true},
        {"sha256WithRSAEncryption", "sha256", "0b", true},
        {"sha384WithRSAEncryption", "sha384", "0c", true},
        {"sha512WithRSAEncryption", "sha512", "0d", true},
        {"sha384WithRSAEncryption over a SHA-256 signer", "sha256", "0c", false},
    };
    SystemCerts sys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The SignerInfos follow the certificates: the last rsaEncryption OID
        // is the signer's algorithm.
        ASSERT_TRUE(opaqueSignedEdited(std::string(" -md ") + c.md,
                                       "o = bytes.fromhex('06092a864886f70d010101'); "
                                       "i = d.rindex(o); d = d[:i] + "
                                       "bytes.fromhex('06092a864886f70d0101" +
                                           std::string(c.lastArc) + "') + d[i + len(o):]",
                                       "p.der"));
        // Holds for the mismatched last row too, so the refusal expected there is a stricter rule
        // of ours and not a message broken by the patch.
        ASSERT_TRUE(
            ok("openssl cms -verify -inform DER -in p.der -CAfile root.pem -out verified.out"));
        Logger log;
        auto e = load(testhelp::readAll(path("m.eml")), sys, log);
        ASSERT_TRUE(e);
        StringBuffer t;
        log.getText(t);
        EXPECT_EQ(e->getNumSignedLayers(), 1);
        EXPECT_EQ(e->getSignaturesValid(), c.valid) << t.getString();
        // A mismatch makes the signature itself count as unverified, unlike an untrusted signer or
        // a foreign From address, where this stays true.
        EXPECT_EQ(e->getSignaturesVerified(), c.valid) << t.getString();
        if (c.valid) {
            // Looked at only for valid rows: opaque content stays inside its layer when the
            // signature does not verify, so there would be no body to find.
            EXPECT_TRUE(hasBody(*e)) << mimeOf(*e);
        } else {
            EXPECT_TRUE(t.contains("names a digest other than the signer's")) << t.getString();
        }
    }
}

TEST_F(SmimeTest, TamperedBodyFailsButContentStays) {
    std::string text = opensslDetached();
    const size_t at = text.find("Second line");
    ASSERT_NE(at, std::string::npos);
    // One letter replaced by another keeps each length and boundary in place, so the message still
    // parses and only the digest of the content differs.
    text[at] = 'X';
    SystemCerts sys;
    Logger log;
    auto e = load(text, sys, log);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->getSecurityFound());
    EXPECT_FALSE(e->getSignaturesValid());
    EXPECT_EQ(e->getNumSignedLayers(), 1);
    // The content of a multipart/signed mail is readable without the signature, so it is shown
    // even though verification failed. The failure is told by the flags and the log and not by
    // withholding the text.
    EXPECT_EQ(std::string(e->contentType()), "text/plain");
    EXPECT_NE(mimeOf(*e).find("Xecond line"), std::string::npos);
    StringBuffer t;
    log.getText(t);
    EXPECT_TRUE(t.contains("Failed to verify detached digital signature"));
}

// Swaps the two parts of a multipart/signed text.
std::string signatureFirst(const std::string& text) {
    const size_t b = text.find("boundary=\"");
    const size_t e = text.find('"', b + 10);
    // The 10 is the length of boundary=" with its quote, so the value runs from b + 10 up to the
    // closing quote at e. Delimiter lines in the body carry two more dashes in front of that
    // value.
    const std::string bnd = "--" + text.substr(b + 10, e - b - 10);
    const size_t p1 = text.find(bnd, e);
    const size_t p2 = text.find(bnd, p1 + bnd.size());
    const size_t p3 = text.find(bnd + "--", p2 + bnd.size());
    if (p1 == std::string::npos || p2 == std::string::npos || p3 == std::string::npos) return "";
    // The line break before a delimiter belongs to the delimiter.
    const std::string first = text.substr(p1, p2 - p1);
    const std::string second = text.substr(p2, p3 - p2);
    // Each slice starts with its delimiter and ends just before the next, so the slices can change
    // places without other edits. A text made of head, --b content, --b signature and --b--
    // becomes head, --b signature, --b content and --b--. If a delimiter isn't found, the empty
    // string returned above tells the caller.
    return text.substr(0, p1) + second + first + text.substr(p3);
}

TEST_F(SmimeTest, SignaturePartFirstVerifiesOverTheContentPart) {
    const std::string swapped = signatureFirst(opensslDetached());
    ASSERT_FALSE(swapped.empty());
    SystemCerts sys;
    Logger log;
    auto e = load(swapped, sys, log);
    ASSERT_TRUE(e);
    StringBuffer t;
    log.getText(t);
    // The signature can only verify if the content part is recognised by something other than its
    // position, and if the digest is taken over exactly the bytes openssl signed, wherever they
    // now stand.
    EXPECT_TRUE(e->getSignaturesValid()) << t.getString();
    EXPECT_EQ(e->getNumSignerCerts(), 1);
    EXPECT_TRUE(hasBody(*e));
}

TEST_F(SmimeTest, LayersThatCannotOpenStay) {
    writeSource();
    SystemCerts sys;
    {
        SCOPED_TRACE("no key for the recipient");
        // The stores hold dave's certificate without his key, so the recipient is known and the
        // envelope still can't be opened. It counts as a layer all the same, and getDecryptedOk
        // reports the failure.
        ASSERT_TRUE(ok("openssl smime -encrypt -aes128 -in src.txt -out m.eml dave.pem"));
        Logger log;
        auto e = load(testhelp::readAll(path("m.eml")), sys, log);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->getNumEncryptedLayers(), 1);
        EXPECT_FALSE(e->getDecryptedOk());
        EXPECT_NE(std::string(e->contentType()).find("pkcs7-mime"), std::string::npos);
        // The envelope stays as it came, byte for byte.
        ASSERT_TRUE(ok("python3 -c \"import email; m = email.message_from_file(open('m.eml')); "
                       "open('m.der', 'wb').write(m.get_payload(decode=True))\""));
        // Compared by size because the DER holds NUL bytes. The expected side is decoded by
        // python, so our own base64 decoder isn't checked against itself.
        EXPECT_EQ(std::string(e->body().getString(), e->body().getSize()),
                  testhelp::readAll(path("m.der")));
    }
    {
        SCOPED_TRACE("opaque signature over changed text");
        // The text lies uncoded inside the DER, so it can be replaced there by one of the same
        // length. The structure stays readable and only the digest is wrong. m.der receives the
        // changed bytes and is what the body is compared with.
        ASSERT_TRUE(
            opaqueSignedEdited("", "d = d.replace(b'Second line', b'Xecond line')", "m.der"));
        Logger log;
        auto e = load(testhelp::readAll(path("m.eml")), sys, log);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->getNumSignedLayers(), 1);
        EXPECT_FALSE(e->getSignaturesValid());
        // Unlike a failed multipart/signed mail, the opaque one is not opened: the type and the
        // body remain those of the signed data.
        EXPECT_NE(std::string(e->contentType()).find("pkcs7-mime"), std::string::npos);
        EXPECT_EQ(std::string(e->body().getString(), e->body().getSize()),
                  testhelp::readAll(path("m.der")));
    }
    {
        SCOPED_TRACE("three parts");
        std::string text = opensslDetached();
        const size_t b = text.find("boundary=\"");
        const std::string bnd = "--" + text.substr(b + 10, text.find('"', b + 10) - b - 10);
        const size_t last = text.rfind(bnd + "--");
        // The new part goes in right before the closing delimiter, starts with a delimiter line of
        // its own and ends in a line break, so the result is a well-formed multipart.
        // multipart/signed has exactly two parts, so with three it is counted as signed, is not
        // valid, and is left whole.
        text.insert(last, bnd + "\r\nContent-Type: text/plain\r\n\r\nextra part\r\n\r\n");
        Logger log;
        auto e = load(text, sys, log);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->getNumSignedLayers(), 1);
        EXPECT_FALSE(e->getSignaturesValid());
        EXPECT_EQ(std::string(e->contentType()), "multipart/signed");
    }
    // Shared by the two blocks below: a signed message with one letter of its content changed, so
    // its signature fails.
    std::string bad = opensslDetached();
    bad[bad.find("Second line")] = 'X';
    {
        SCOPED_TRACE("a good signature around a failed one does not hide it");
        // Cutting at MIME-Version drops the From line ahead of it and leaves a bare signed entity
        // that can become the content of another message. The outer signing then adds its own
        // From.
        testhelp::writeAll(path("bad.eml"), bad.substr(bad.find("MIME-Version")));
        ASSERT_TRUE(ok("openssl smime -sign -in bad.eml -signer alice.pem -inkey alice.key "
                       "-from alice@example.com -out m.eml"));
        Logger log;
        auto e = load(testhelp::readAll(path("m.eml")), sys, log);
        ASSERT_TRUE(e);
        StringBuffer t;
        log.getText(t);
        // Both layers are counted, and one failed layer is enough to make the whole message not
        // valid. The intact outer signature can't make up for it.
        EXPECT_EQ(e->getNumSignedLayers(), 2);
        EXPECT_FALSE(e->getSignaturesValid());
        EXPECT_TRUE(t.contains("Failed to verify detached digital signature")) << t.getString();
    }
    {
        SCOPED_TRACE("signed parts of a mixed message, one failed: no signature of the message");
        // Overwrites d.eml, while `bad` is already held as a string. One failed and one good part
        // together show that neither affects the result of the message.
        const std::string good = opensslDetached();
        auto body = [](const std::string& m) { return m.substr(m.find("MIME-Version")); };
        std::string mixed = "From: alice@example.com\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
                            "--OUTER\r\n" +
                            body(bad) + "\r\n--OUTER\r\n" + body(good) + "\r\n--OUTER--\r\n";
        Logger log;
        auto e = load(mixed, sys, log);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->getSecurityFound());
        // Counts only layers that wrap the whole message. A signature inside one part of a mixed
        // message covers neither the header nor the other parts, so it adds no layer and no
        // signer, although security is still reported as found.
        EXPECT_EQ(e->getNumSignedLayers(), 0);
        EXPECT_EQ(e->getNumSignerCerts(), 0);
        EXPECT_FALSE(e->getSignaturesValid());
        // The parts stay shut as they came: no signature of theirs was checked.
        EXPECT_TRUE(e->getSignaturesVerified());
    }
}

} // namespace

namespace {

TEST_F(SmimeTest, UnwrapEdgeShapes) {
    SystemCerts sys;
    {
        SCOPED_TRACE("encrypted document that is not MIME");
        testhelp::writeAll(path("doc.pdf"), "%PDF-1.4\n% a tiny document\n");
        // With -binary openssl leaves the line ends as they are; otherwise it would turn LF into
        // CRLF before encrypting and change the document.
        ASSERT_TRUE(ok("openssl smime -encrypt -binary -aes128 -in doc.pdf -out p.eml bob.pem"));
        std::string text = testhelp::readAll(path("p.eml"));
        // Renames the attachment wherever the name stands in the header. The loop ends because the
        // new name does not contain the old one, and 9 is the length of "smime.p7m".
        for (size_t at; (at = text.find("smime.p7m")) != std::string::npos;)
            text.replace(at, 9, "report.pdf");
        Logger log;
        auto e = load(text, sys, log);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->getDecryptedOk());
        // The decrypted bytes have no MIME header, so the type can't be read from one. It has to
        // be worked out from the file name or from the data.
        EXPECT_EQ(std::string(e->contentType()), "application/pdf");
        EXPECT_NE(std::string(e->body().getString(), e->body().getSize()).find("%PDF-1.4"),
                  std::string::npos);
    }
    writeSource();
    ASSERT_TRUE(ok("openssl smime -sign -nodetach -in src.txt -signer alice.pem -inkey "
                   "alice.key -out o.eml"));
    const std::string inner = testhelp::readAll(path("o.eml"));
    const std::string mixed = "From: alice@example.com\r\nMIME-Version: 1.0\r\n"
                              "Content-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
                              "--OUTER\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--OUTER\r\n" +
                              inner.substr(inner.find("MIME-Version")) + "\r\n--OUTER--\r\n";
    // The same message through both ways of loading, since parts read from bytes may still be
    // waiting as text when the layers are looked for. The result may not depend on that.
    for (bool fromBytes : {false, true}) {
        SCOPED_TRACE(std::string("opaque signed data as the second part of a mixed message ") +
                     (fromBytes ? "read as from a file" : "read from text"));
        Logger log;
        auto e = fromBytes ? loadBytes(mixed, sys, log) : load(mixed, sys, log);
        ASSERT_TRUE(e);
        StringBuffer t;
        log.getText(t);
        // The part stays shut, as it came: its signature is not the message's.
        EXPECT_EQ(e->getNumSignedLayers(), 0);
        EXPECT_EQ(e->getNumSignerCerts(), 0);
        EXPECT_FALSE(e->getSignaturesValid());
        EXPECT_TRUE(t.contains("Only part of the message is signed")) << t.getString();
        ASSERT_EQ(e->getNumParts(), 2);
        EXPECT_EQ(std::string(e->getPart(1)->contentType()), "application/x-pkcs7-mime");
        // The part is still base64 signed data, so the readable line can't be found in it. If it
        // had been opened, this would be true.
        EXPECT_FALSE(hasBody(*e->getPart(1)));
    }
}

// Read as from a file, the sub-parts of a multipart may wait as text until
// they are used. Those that name an S/MIME type are read at once, so that
// unwrapping counts them (it opens none); it leaves the others waiting.
TEST_F(SmimeTest, PartsWaitOnlyWhereNoLayerCanBe) {
    writeSource();
    ASSERT_TRUE(ok("openssl smime -encrypt -aes128 -in src.txt -out enc.eml bob.pem"));
    const std::string enc = testhelp::readAll(path("enc.eml"));
    // Ends right after a delimiter line, so each case goes on with the header of its second part
    // and then closes the multipart.
    const std::string head = "From: alice@example.com\r\nMIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"OUTER\"\r\n\r\n"
                             "--OUTER\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--OUTER\r\n";
    struct Case {
        const char* name;
        std::string text;
        bool waits;
    } cases[] = {
        {"plain parts", head + "Content-Type: text/plain\r\n\r\nsecond\r\n--OUTER--\r\n", true},
        {"an encrypted part", head + enc.substr(enc.find("MIME-Version")) + "\r\n--OUTER--\r\n",
         false},
    };
    SystemCerts sys;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Logger log;
        MimeMessage2 m;
        // Set before loading, because loading is where it is decided whether the sub-parts are
        // read or kept as text.
        m.setDeferParts(true);
        ASSERT_TRUE(m.LoadMimeComplete2(c.text.data(), static_cast<uint32_t>(c.text.size()), true,
                                        log, false, false));
        EXPECT_EQ(m.hasDeferredParts(), c.waits);
        UnwrapInfo info;
        unwrapSecurityTop(m, info, sys, log, false);
        // Hasty reading here would cost nothing visible in the other results, so the waiting state
        // is checked again after the unwrapping and must be the same as before it.
        EXPECT_EQ(m.hasDeferredParts(), c.waits) << "unwrapping reads no waiting part";
        EXPECT_EQ(info.securityFound, !c.waits);
        // An encrypted part is no envelope of the message.
        EXPECT_EQ(info.encryptedLayers, 0);
        // Encrypted parts have a counter apart from the layers of the message: the second case
        // gives 0 layers and 1 part.
        EXPECT_EQ(info.encryptedPartLayers, c.waits ? 0 : 1);
        // True although a part is still encrypted. That part was never tried, and only a layer
        // that was tried and failed would make this false.
        EXPECT_TRUE(info.allDecrypted);
        // Comes after the checks of the waiting state, since asking for the parts is a use of them
        // and may cause them to be read.
        ASSERT_EQ(m.getNumParts(), 2);
        // The encrypted part is counted, not opened.
        StringBuffer ct;
        m.getPart(1)->getContentType(ct);
        EXPECT_STREQ(ct.getString(), c.waits ? "text/plain" : "application/x-pkcs7-mime");
    }
}

TEST_F(SmimeTest, MultipartSignedShape) {
    SystemCerts sys;
    Logger log;
    auto e = plainMail("bob@example.com", log);
    const char* bytes = "PK\x03\x04 attachment bytes";
    // The text has 21 characters, so a length of 22 takes in the terminating NUL and the
    // attachment also holds a zero byte.
    Email2* att = newAttachmentPart("a.zip", nullptr, bytes, 22);
    StringBuffer ignored;
    e->addToMixed(att, ignored);
    std::unique_ptr<Email2> s(e->createMultipartSignedEmail(true, false, sys, log, false));
    ASSERT_TRUE(s);
    StringBuffer v;
    // The signed mail is always a multipart outside, so this field on the top header is what tells
    // a reader that the content has an attachment of its own.
    EXPECT_TRUE(s->header().getFieldValue("X-MS-Has-Attach", v));
    EXPECT_TRUE(v.equals("yes"));
    ASSERT_EQ(s->getNumParts(), 2);
    EXPECT_EQ(std::string(s->getPart(1)->contentType()), "application/x-pkcs7-signature");
    testhelp::writeAll(path("att.eml"), mimeOf(*s));
    EXPECT_TRUE(ok("openssl smime -verify -CAfile root.pem -in att.eml -out att.txt"));

    // A plain source: the signed part keeps only its content fields.
    auto p = plainMail("bob@example.com", log);
    std::unique_ptr<Email2> ps(p->createMultipartSignedEmail(true, false, sys, log, false));
    ASSERT_TRUE(ps);
    const MimeHeader& h = ps->getPart(0)->header();
    // Fields such as Subject, From and X-Custom belong on the outer message. One left behind in
    // the signed part would make the signature cover a second copy of it, so the names there must
    // all begin with "Content-".
    for (int32_t i = 0; i < h.getNumFields(); ++i) {
        StringBuffer n;
        h.getFieldNameAt(i, n);
        EXPECT_TRUE(n.beginsWithIgnoreCase("Content-")) << n.getString();
    }
}

} // namespace

// ---- Sending through the mail manager -----------------------------------------------

TEST_F(SmimeTest, MailManagerSendsSignedAndEncryptedMailThatOpensslOpens) {
    // carol is in no store: her certificate reaches the encryption only by
    // being carried from the script's e-mail to the copy that is sent.
    sh("openssl req -newkey rsa:2048 -nodes -keyout carol.key -subj '/CN=carol' -out carol.csr"
       " && openssl x509 -req -in carol.csr -CA root.pem -CAkey root.key -set_serial 9 -days 30"
       " -extfile ext.cnf -extensions leaf -outform DER -out carol.der"
       " && openssl x509 -inform DER -in carol.der -out carol.pem");
    std::string der = testhelp::readAll(path("carol.der"));
    // The result of the shell command above is not looked at, so this is where a failure to make
    // carol's certificate shows.
    ASSERT_FALSE(der.empty());
    Logger log;
    auto carol =
        Certificate::createFromDer(der.data(), static_cast<uint32_t>(der.size()), log, false);
    ASSERT_TRUE(carol);

    // One server takes the messages of both passes and counts them from 1. The opaque mail is sent
    // first and is message 1, the multipart/signed one is message 2, so changing the order of the
    // loop would mean changing `n` below.
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    for (bool opaque : {true, false}) {
        SCOPED_TRACE(opaque ? "opaque" : "multipart/signed");
        ClsMailMan mm;
        testmail::aimAtLoopback(mm, smtp.port);
        mm.put_OpaqueSigning(opaque);
        ClsEmail email(plainMail("carol@example.com", log).release());
        email.email().setSendSigned(true);
        email.email().setSendEncrypted(true);
        email.email().addEncryptCert(*carol);
        // gtest builds the text after << only when the assertion fails, so the lambda reads the
        // manager's log just in that case.
        ASSERT_TRUE(mm.SendEmail(&email, nullptr)) << [&] {
            StringBuffer t;
            mm.log().getText(t);
            return std::string(t.getString());
        }();
        int n = opaque ? 1 : 2;
        testhelp::writeAll(path("sent.eml"), smtp.message(n));
        // Signed over the encrypted e-mail: verify first, then decrypt.
        ASSERT_TRUE(ok("openssl smime -verify -CAfile root.pem -in sent.eml -out inner.eml"))
            << smtp.message(n);
        ASSERT_TRUE(ok("openssl smime -decrypt -in inner.eml -recip carol.pem -inkey carol.key "
                       "-out sent.txt"));
        EXPECT_NE(testhelp::readAll(path("sent.txt")).find("Second line of the body."),
                  std::string::npos);
        // The header of the outer message stays readable although the content is encrypted: the
        // subject is not hidden by S/MIME.
        EXPECT_NE(smtp.message(n).find("Subject: S/MIME test"), std::string::npos);
        EXPECT_NE(smtp.message(n).find("micalg=\"sha-256\""), std::string::npos);
    }

    // A clear-signed part goes over DATA as written: a multipart whose bytes
    // DATA would change (bare LF, lone CR, NUL) is refused, naming it, before
    // DATA, rather than sent with a signature over other bytes.
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    mm.put_OpaqueSigning(false);
    SystemCerts sys;
    std::unique_ptr<Email2> loaded =
        load("From: Alice <alice@example.com>\r\nTo: carol@example.com\r\nSubject: raw\r\n"
             "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"ZZ\"\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n"
             "bGluZSBvbmUKbGluZSB0d28AbnVsDWxvbmUgY3INCg==\r\n",
             sys, log);
    ASSERT_TRUE(loaded);
    ClsEmail raw(loaded.release());
    raw.email().setSendSigned(true);
    // The length before the attempt. If it is the same afterwards, the server has noted nothing
    // new, so the refusal came before any dialogue with it.
    const size_t heard = smtp.transcript().size();
    EXPECT_FALSE(mm.SendEmail(&raw, nullptr));
    StringBuffer said;
    mm.log().getText(said);
    EXPECT_TRUE(said.contains("multipart/mixed part holds a bare LF")) << said.getString();
    EXPECT_EQ(smtp.transcript().size(), heard) << "the server heard the send";
}

// A clear-signed part holding 8-bit bytes cannot be encoded without
// breaking its signature: a server offering 8BITMIME takes it declared so
// and openssl verifies it; one without 8BITMIME gets nothing, the signed part
// named. An opaque signature is base64 and goes to either.
TEST_F(SmimeTest, SignedEightBitTextAndServersWithoutEightBitMime) {
    // The é is written as its two UTF-8 bytes. The space after \xA9 matters, since a hex escape
    // goes on for as long as hex digits follow.
    const std::string text =
        "From: Alice <alice@example.com>\r\nTo: carol@example.com\r\nSubject: eight\r\n"
        "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: 8bit\r\n\r\ncaf\xC3\xA9 au lait\r\n";
    struct Row {
        const char* what;
        std::vector<std::string> options;
        bool opaque;
        bool sent;
        // Matched with its line break, so the opaque row accepts only a MAIL command that ends
        // after the address: one with BODY=8BITMIME behind it would not match. The rows that send
        // nothing leave this empty and never use it.
        const char* mail;
    } rows[] = {
        {"clear-signed to 8BITMIME",
         {},
         false,
         true,
         "MAIL FROM:<alice@example.com> BODY=8BITMIME\n"},
        {"clear-signed to EHLO without 8BITMIME", {"--no-8bitmime"}, false, false, ""},
        {"clear-signed to HELO only", {"--no-ehlo"}, false, false, ""},
        {"opaque to EHLO without 8BITMIME",
         {"--no-8bitmime"},
         true,
         true,
         "MAIL FROM:<alice@example.com>\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A new server for each row, because its options decide what it offers. It also means that
        // the mail sent is always message 1 of that server.
        testpeer::SmtpPeer smtp(r.options);
        ASSERT_GT(smtp.port, 0);
        ClsMailMan mm;
        testmail::aimAtLoopback(mm, smtp.port);
        mm.put_OpaqueSigning(r.opaque);
        SystemCerts sys;
        Logger log;
        std::unique_ptr<Email2> loaded = load(text, sys, log);
        ASSERT_TRUE(loaded);
        ClsEmail e(loaded.release());
        e.email().setSendSigned(true);
        const bool went = mm.SendEmail(&e, nullptr);
        StringBuffer said;
        mm.log().getText(said);
        ASSERT_EQ(went, r.sent) << said.getString();
        if (!went) {
            EXPECT_TRUE(said.contains("the multipart/signed part holds 8-bit bytes"))
                << said.getString();
            // The refusal has to come before the envelope is opened. The greeting may have taken
            // place, since only the server's answer to it tells whether 8BITMIME is offered.
            EXPECT_EQ(smtp.transcript().find("MAIL"), std::string::npos) << smtp.transcript();
            continue;
        }
        EXPECT_NE(smtp.transcript().find(r.mail), std::string::npos) << smtp.transcript();
        testhelp::writeAll(path("sent8.eml"), smtp.message(1));
        ASSERT_TRUE(ok("openssl smime -verify -CAfile root.pem -in sent8.eml -out sent8.txt"))
            << smtp.message(1);
        // Compares the accented bytes themselves, so a change of charset or a lost high bit on the
        // way would be noticed even if the line still looked alike.
        EXPECT_NE(testhelp::readAll(path("sent8.txt")).find("caf\xC3\xA9 au lait"),
                  std::string::npos);
    }
}

TEST_F(SmimeTest, CopiesKeepTheSignerAndTheRecipientCertificates) {
    SystemCerts sys;
    Logger log;
    auto e = plainMail("bob@example.com", log);
    sh("openssl x509 -in dave.pem -outform DER -out dave.der");
    std::string der = testhelp::readAll(path("dave.der"));
    auto dave =
        Certificate::createFromDer(der.data(), static_cast<uint32_t>(der.size()), log, false);
    ASSERT_TRUE(dave);
    // dave is neither the sender nor the recipient of this mail, so if a copy names him he came
    // from the certificates set here and not from a lookup by address.
    e->setSigningCert(dave.get());
    e->addEncryptCert(*dave);
    ExtPtrArray none;
    // The two ways of copying are separate methods, and each must carry the certificates over. The
    // replacement list is empty, so the second differs from the first only in the path it takes.
    for (int kind = 0; kind < 2; ++kind) {
        SCOPED_TRACE(kind == 0 ? "clone" : "copy with replacements");
        std::unique_ptr<Email2> c(kind == 0 ? e->clone(log) : e->cloneWithReplacements(none, log));
        ASSERT_TRUE(c);
        EXPECT_EQ(subjectOf(const_cast<Certificate*>(c->getSigningCert())), subjectOf(dave.get()));
        // The copy encrypts for the explicit recipient, not for bob of the To field.
        Logger elog;
        // Encrypting needs only the public certificate, so it works although dave's key is nowhere
        // to be found.
        std::unique_ptr<Email2> enc(c->createEncryptedEmail(2, 128, sys, elog, false));
        ASSERT_TRUE(enc);
        StringBuffer t;
        elog.getText(t);
        // Both ways of choosing recipients give an encrypted mail, so the result alone would not
        // tell them apart. The log line shows that the explicit certificate was used.
        EXPECT_TRUE(t.contains("Using explicit certificates for encryption.")) << t.getString();
    }
}
