// Signed, encrypted and signed-and-encrypted mail made with certificates a
// user may hold: one fit for mail, one for servers only, an expired one, one
// given with another certificate's key, one whose key usage or Netscape type
// does not allow signing, a CA's, one with an RSA-PSS key, one whose key
// stays in its store (its own, or another's), and several for one address in
// the store (unfit ones sorting first). Every message sent verifies and
// decrypts with openssl at its defaults; a signer that no reader would accept
// sends nothing, and the log says why.
#include "core/log/Logger.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsMailMan.h"
#include "mail/email/Email2.h"
#include "platform/certstore.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

using namespace tessaro;

// Named: the test files of a folder may be built as one unit.
namespace signingcertfit {

class SigningCertFit : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_tmp.path().empty());
        m_dir = m_tmp.path();
        sh("printf '[mail]\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=emailProtection\\n"
           "keyUsage=digitalSignature,keyEncipherment\\n[server]\\nbasicConstraints=CA:FALSE\\n"
           "extendedKeyUsage=serverAuth\\n[enc]\\nextendedKeyUsage=emailProtection\\n"
           "keyUsage=keyEncipherment\\n[sign]\\nextendedKeyUsage=emailProtection\\n"
           "keyUsage=digitalSignature\\n[ns]\\nbasicConstraints=CA:FALSE\\nnsCertType=server\\n"
           "[ca]\\nbasicConstraints=critical,CA:TRUE\\nkeyUsage=keyCertSign,cRLSign\\n' > ext.cnf");
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Fit Root' "
           "-days 30 -addext 'basicConstraints=critical,CA:TRUE' -addext 'keyUsage=keyCertSign' "
           "-out root.pem");
        // For each person: fit, for servers only, expired; each with a key of its own.
        int serial = 2;
        for (const std::string who : {"alice", "bob"})
            for (const auto& [suffix, ext, days] :
                 {std::tuple<std::string, std::string, int>{"", "mail", 30},
                  {"_srv", "server", 30},
                  {"_old", "mail", -1}}) {
                const std::string n = who + suffix;
                sh("openssl req -newkey rsa:2048 -nodes -keyout " + n + ".key -subj '/CN=" + n +
                   "/emailAddress=" + who + "@example.com' -out " + n + ".csr");
                sh("openssl x509 -req -in " + n + ".csr -CA root.pem -CAkey root.key " +
                   "-set_serial " + std::to_string(serial++) + " -days " + std::to_string(days) +
                   " -extfile ext.cnf -extensions " + ext + " -out " + n + ".pem");
            }
        // Certificates whose usages or key readers refuse for signing, and
        // bob's for signing only and for encryption only.
        for (const auto& [n, ext, algo] :
             {std::tuple<std::string, std::string, std::string>{"alice_enc", "enc", "RSA"},
              {"alice_ns", "ns", "RSA"},
              {"alice_ca", "ca", "RSA"},
              {"alice_pss", "mail", "RSA-PSS"},
              {"bob_sign", "sign", "RSA"},
              {"bob_enc", "enc", "RSA"}}) {
            const std::string who = n.substr(0, n.find('_'));
            sh("openssl genpkey -algorithm " + algo + " -pkeyopt rsa_keygen_bits:2048 -out " + n +
               ".key && openssl req -new -key " + n + ".key -subj '/CN=" + n +
               "/emailAddress=" + who + "@example.com' -out " + n + ".csr");
            sh("openssl x509 -req -in " + n + ".csr -CA root.pem -CAkey root.key -set_serial " +
               std::to_string(serial++) + " -days 30 -extfile ext.cnf -extensions " + ext +
               " -out " + n + ".pem");
        }
        // Stores whose signing key may not leave them: alice's own, or bob's
        // beside alice's certificate.
        for (const auto& [store, key] :
             {std::pair<std::string, std::string>{"kept_own", "alice"}, {"kept_other", "bob"}}) {
            sh("mkdir -p " + store + "/CurrentUser/MY " + store +
               "/CurrentUser/ROOT && cp root.pem " + store + "/CurrentUser/ROOT/ && cp alice.pem " +
               store + "/CurrentUser/MY/a_alice.pem && cp " + key + ".key " + store +
               "/CurrentUser/MY/a_alice.key && touch " + store +
               "/CurrentUser/MY/a_alice.noexport && cp bob.pem " + store +
               "/CurrentUser/MY/z_bob.pem");
        }
        // A store where each person's first certificate is for the other use.
        sh("mkdir -p unfit_first/CurrentUser/MY unfit_first/CurrentUser/ROOT && cp root.pem "
           "unfit_first/CurrentUser/ROOT/");
        for (const auto& [from, to] : {std::pair<std::string, std::string>{"alice_enc", "a_alice"},
                                       {"alice", "b_alice"},
                                       {"bob_sign", "a_bob"},
                                       {"bob_enc", "b_bob"}})
            sh("cp " + from + ".pem unfit_first/CurrentUser/MY/" + to + ".pem && cp " + from +
               ".key unfit_first/CurrentUser/MY/" + to + ".key");
        // The store a lookup searches: every certificate of both addresses,
        // the unfit ones sorting first.
        sh("mkdir -p lookup/CurrentUser/MY lookup/CurrentUser/ROOT given/CurrentUser/ROOT");
        sh("cp root.pem lookup/CurrentUser/ROOT/ && cp root.pem given/CurrentUser/ROOT/");
        for (const std::string who : {"alice", "bob"})
            for (const auto& [from, to] :
                 {std::pair<std::string, std::string>{"_srv", "a_"}, {"_old", "b_"}, {"", "c_"}})
                sh("cp " + who + from + ".pem lookup/CurrentUser/MY/" + to + who + ".pem && cp " +
                   who + from + ".key lookup/CurrentUser/MY/" + to + who + ".key");
        platform::setSystemCaBundle("");
    }
    void TearDown() override { platform::setSystemCaBundle("/etc/ssl/certs/ca-certificates.crt"); }
    std::string sh(const std::string& cmd) {
        return testhelp::runCommand("cd '" + m_dir + "' && " + cmd + " 2>>'" + m_dir + "/cmd.log'");
    }
    bool ok(const std::string& cmd) {
        return sh("(" + cmd + ") >>cmd.log 2>&1 && echo Y") == "Y\n";
    }
    std::string path(const std::string& n) const { return m_dir + "/" + n; }

    testhelp::TempDir m_tmp;
    std::string m_dir;
};

TEST_F(SigningCertFit, OnlyMailThatReadersAcceptIsSent) {
    struct Kind {
        const char* what;
        const char* signer;           // certificate and key files given; "" looks in the store
        const char* signerKey;        // the key file given beside it
        const char* recipient;        // certificate given for encryption; "" looks in the store
        const char* opens;            // the recipient key that openssl decrypts with
        const char* refusal;          // what the log says when signing is refused; "" sends
        const char* store = "lookup"; // the store a lookup searches
    } kinds[] = {
        {"fit for mail", "alice", "alice", "bob", "bob", ""},
        {"no e-mail usage", "alice_srv", "alice_srv", "bob_srv", "bob_srv",
         "not for e-mail: its extended key usage does not name e-mail protection"},
        {"expired", "alice_old", "alice_old", "bob_old", "bob_old", "expired or not yet valid"},
        // SetSigningCert refuses the pair; no other certificate is at hand.
        {"another's key", "alice", "bob", "bob", "bob",
         "Failed to find certificate for detached digital signature"},
        {"several for the address in the store", "", "", "", "bob", ""},
        {"key usage for encryption only", "alice_enc", "alice_enc", "bob", "bob",
         "its key usage names neither digitalSignature nor nonRepudiation"},
        {"Netscape type for servers", "alice_ns", "alice_ns", "bob", "bob",
         "its Netscape certificate type does not include S/MIME"},
        {"a CA's certificate", "alice_ca", "alice_ca", "bob", "bob",
         "its key usage names neither digitalSignature nor nonRepudiation"},
        {"an RSA-PSS key", "alice_pss", "alice_pss", "bob", "bob", "its key is not an RSA key"},
        {"its own key kept in the store", "", "", "", "bob", "", "kept_own"},
        {"another's key kept in the store", "", "", "", "bob",
         "The private key is not the signing certificate's", "kept_other"},
        {"each person's other certificate sorting first in the store", "", "", "", "bob_enc", "",
         "unfit_first"},
    };
    const char* const modes[] = {"signed", "encrypted", "signed and encrypted"};
    testpeer::SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    int received = 0;
    for (const Kind& k : kinds) {
        for (const std::string mode : modes) {
            SCOPED_TRACE(std::string(k.what) + " / " + mode);
            const bool sign = mode != "encrypted";
            const bool encrypt = mode != "signed";
            platform::setCertStoreRoot(path(*k.signer ? "given" : k.store));
            ClsMailMan mm;
            testmail::aimAtLoopback(mm, smtp.port);
            std::unique_ptr<Email2> e(newEmail2());
            Logger log;
            e->setFrom("Alice <alice@example.com>");
            e->addTo("bob@example.com", log);
            e->setHeaderField("Subject", "fit");
            DataBuffer body;
            body.append("made to be read\r\n", 17);
            e->setBody(body, false, log);
            ClsEmail email(e.release());
            email.put_SendSigned(sign);
            email.put_SendEncrypted(encrypt);
            XString cert, key;
            if (*k.signer) {
                cert.setFromUtf8(path(std::string(k.signer) + ".pem").c_str());
                key.setFromUtf8(path(std::string(k.signerKey) + ".key").c_str());
                // A key that is not the certificate's is refused at once.
                EXPECT_EQ(email.SetSigningCert(cert, key), k.signer == std::string(k.signerKey));
                cert.setFromUtf8(path(std::string(k.recipient) + ".pem").c_str());
                ASSERT_TRUE(email.AddEncryptCert(cert));
            }
            const bool refused = sign && *k.refusal;
            const size_t heard = smtp.transcript().size();
            const bool sent = mm.SendEmail(&email, nullptr);
            StringBuffer said;
            mm.log().getText(said);
            if (refused) {
                EXPECT_FALSE(sent);
                EXPECT_TRUE(said.contains(k.refusal)) << said.getString();
                EXPECT_EQ(smtp.transcript().size(), heard) << "the server heard the send";
                continue;
            }
            EXPECT_TRUE(sent) << said.getString();
            if (!sent) continue;
            testhelp::writeAll(path("sent.eml"), smtp.message(++received));
            // Signed over the encrypted e-mail: verify first, then decrypt.
            std::string in = "sent.eml";
            bool opened = true;
            if (sign) {
                opened = ok("openssl cms -verify -CAfile root.pem -in " + in + " -out v.eml");
                in = "v.eml";
            }
            if (opened && encrypt) {
                const std::string r = k.opens;
                opened = ok("openssl cms -decrypt -recip " + r + ".pem -inkey " + r + ".key -in " +
                            in + " -out d.eml");
                in = "d.eml";
            }
            EXPECT_TRUE(opened) << testhelp::readAll(path("cmd.log"));
            if (!opened) continue;
            EXPECT_NE(testhelp::readAll(path(in)).find("made to be read"), std::string::npos);
        }
    }
}

} // namespace signingcertfit
