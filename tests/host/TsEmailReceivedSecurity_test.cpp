// Signed and encrypted mail made by openssl smime and openssl cms, as a script
// reads it: loaded from a file (LoadEml), from text (LoadMime), fetched over
// POP3 from dovecot and handed out by the bundle (CopyMail, Email[i]), and
// kept by a bundle of its own (AddEmail, Email[0]). Every way gives the same
// received state and body; a signature that no longer matches its text
// reads as signed and not valid, and a signature speaks only for what it
// covers: a signed part inside an unsigned message does not make the message
// signed, nor an encrypted part one in clear encrypted; such a part stays as
// it came, while the body shows the text it holds where it is the message's
// text. The recipient's certificate and key are in
// the user's MY store, the CA in the user's ROOT store.
#include "tests/peers/DovecotServer.h"
#include "tests/support/HostTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <string>

namespace received_security_test {

using namespace tessaro::hosttest;
using tessaro::testhelp::readAll;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::TempDir;
using tessaro::testhelp::writeAll;

// What a script reads of one received e-mail.
struct Reading {
    MoaLong receivedSigned, signaturesValid, receivedEncrypted, decrypted, attachments;
    std::string body;
};

struct Case {
    const char* subject;          // also names the message among the downloaded ones
    const char* make;             // the openssl command; writes m.eml
    Reading want;                 // body: a line the body must hold
    const char* logged = nullptr; // a line LoadEml's log holds (why a signature failed)
};

// Signed by alice (her certificate travels in the message), encrypted for
// bob (whose key the store has).
const char* const kSign = " -in src.txt -signer alice.pem -inkey alice.key";
const char* const kHeaders = " -from alice@example.com -to bob@example.com";

const Case kCases[] = {
    {"smime detached",
     "openssl smime -sign %S %H -subject 'smime detached' -out m.eml",
     {1, 1, 0, 1, 0, "Second line of the body."}},
    {"smime opaque",
     "openssl smime -sign -nodetach %S %H -subject 'smime opaque' -out m.eml",
     {1, 1, 0, 1, 0, "Second line of the body."}},
    {"cms opaque",
     "openssl cms -sign -nodetach %S %H -subject 'cms opaque' -out m.eml",
     {1, 1, 0, 1, 0, "Second line of the body."}},
    {"smime aes256",
     "openssl smime -encrypt -aes256 -in src.txt %H -subject 'smime aes256' -out m.eml bob.pem",
     {0, 0, 1, 1, 0, "Second line of the body."}},
    {"cms aes128",
     "openssl cms -encrypt -aes-128-cbc -in src.txt %H -subject 'cms aes128' -out m.eml bob.pem",
     {0, 0, 1, 1, 0, "Second line of the body."}},
    {"signed then encrypted",
     "openssl smime -sign -nodetach %S | openssl cms -encrypt -aes-256-cbc %H "
     "-subject 'signed then encrypted' -out m.eml bob.pem",
     {1, 1, 1, 1, 0, "Second line of the body."}},
    {"encrypted then signed",
     "openssl smime -encrypt -aes128 -in src.txt bob.pem | openssl smime -sign -signer alice.pem "
     "-inkey alice.key %H -subject 'encrypted then signed' -out m.eml",
     {1, 1, 1, 1, 0, "Second line of the body."}},
    // A signature over a signed message: both cover the whole message.
    {"signed twice",
     "openssl smime -sign %S | openssl smime -sign -nodetach -signer alice.pem -inkey alice.key "
     "%H -subject 'signed twice' -out m.eml",
     {1, 1, 0, 1, 0, "Second line of the body."}},
    // Anyone holding one signed text of the sender can put it beside words of
    // their own: the part still opens, but the message is not signed.
    {"partly signed",
     "openssl smime -sign %S -out part.eml && python3 compose.py mixed part.eml m.eml "
     "'partly signed'",
     {0, 0, 0, 1, 0, "UNSIGNED: please pay to account 666."},
     "Only part of the message is signed"},
    // A part's layer stays shut, listed as the file it came as (smime.p7m).
    {"partly signed opaque",
     "openssl smime -sign -nodetach %S -out part.eml && python3 compose.py mixed part.eml m.eml "
     "'partly signed opaque'",
     {0, 0, 0, 1, 1, "UNSIGNED: please pay to account 666."},
     "Only part of the message is signed"},
    // Anyone can encrypt a part to the reader and put it beside text in
    // clear: the part stays as it came, and the message is not encrypted.
    {"partly encrypted",
     "openssl smime -encrypt -aes128 -in src.txt -out part.eml bob.pem && "
     "python3 compose.py mixed part.eml m.eml 'partly encrypted'",
     {0, 0, 0, 1, 1, "UNSIGNED: please pay to account 666."},
     "Only part of the message was encrypted"},
    // Where such a part is the message's text (a mixed message's only part,
    // or the first before a mailing list's footer), the body shown is what
    // it holds, as readers show it; the part itself still stays shut.
    {"encrypted part alone",
     "openssl smime -encrypt -aes128 -in src.txt -out part.eml bob.pem && "
     "python3 compose.py alone part.eml m.eml 'encrypted part alone'",
     {0, 0, 0, 1, 1, "Second line of the body."},
     "Only part of the message was encrypted"},
    {"opaque signed part before a footer",
     "openssl smime -sign -nodetach %S -out part.eml && "
     "python3 compose.py footer part.eml m.eml 'opaque signed part before a footer'",
     {0, 0, 0, 1, 1, "Second line of the body."},
     "Only part of the message is signed"},
    {"partly encrypted for another reader",
     "openssl smime -encrypt -aes128 -in src.txt -out part.eml alice.pem && "
     "python3 compose.py mixed part.eml m.eml 'partly encrypted for another reader'",
     {0, 0, 0, 1, 1, "UNSIGNED: please pay to account 666."},
     "Only part of the message was encrypted"},
    // A signed message attached to an unsigned one is that message's
    // business: the outer one reads as unsigned.
    {"signed message attached",
     "openssl smime -sign %S %H -subject inner -out part.eml && "
     "python3 compose.py attached part.eml m.eml 'signed message attached'",
     {0, 0, 0, 1, 0, "UNSIGNED: please pay to account 666."}},
    // Opaque signed data is known by its ContentInfo, not by its label.
    {"opaque without label",
     "openssl smime -sign -nodetach %S %H -subject 'opaque without label' -out o.eml && "
     "python3 compose.py none o.eml m.eml && openssl smime -verify -CAfile root.pem -in m.eml "
     "-out /dev/null",
     {1, 1, 0, 1, 0, "Second line of the body."}},
    {"opaque labelled enveloped",
     "openssl smime -sign -nodetach %S %H -subject 'opaque labelled enveloped' -out o.eml && "
     "python3 compose.py enveloped-data o.eml m.eml && openssl smime -verify -CAfile root.pem "
     "-in m.eml -out /dev/null",
     {1, 1, 0, 1, 0, "Second line of the body."}},
    {"opaque without label changed",
     "openssl smime -sign -nodetach %S %H -subject 'opaque without label changed' -out o.eml && "
     "python3 compose.py tamper o.eml t.eml && python3 compose.py none t.eml m.eml && "
     "! openssl smime -verify -CAfile root.pem -in m.eml -out /dev/null",
     {1, 0, 0, 1, 1, ""},
     "Failed to verify signature (Unwrap Signed Data)"},
    {"opaque labelled enveloped changed",
     "openssl smime -sign -nodetach %S %H -subject 'opaque labelled enveloped changed' "
     "-out o.eml && python3 compose.py tamper o.eml t.eml && "
     "python3 compose.py enveloped-data t.eml m.eml && "
     "! openssl smime -verify -CAfile root.pem -in m.eml -out /dev/null",
     {1, 0, 0, 1, 1, ""},
     "Failed to verify signature (Unwrap Signed Data)"},
    // The signed text changed after signing: openssl's own verify refuses it.
    {"text changed after signing",
     "openssl smime -sign %S %H -subject 'text changed after signing' -out m.eml && "
     "sed -i 's/Second line/Xecond line/' m.eml && "
     "! openssl smime -verify -CAfile root.pem -in m.eml -out /dev/null",
     {1, 0, 0, 1, 0, "Xecond line of the body."},
     "Failed to verify detached digital signature"},
    // The same inside an opaque signature: the part stays unopened, and
    // nothing in it was encrypted.
    {"opaque text changed after signing",
     "openssl smime -sign -nodetach %S -outform DER -out m.der && python3 -c \"import base64; "
     "d = open('m.der', 'rb').read().replace(b'Second line', b'Xecond line'); "
     "open('m.eml', 'w').write('From: alice@example.com\\nTo: bob@example.com\\n"
     "Subject: opaque text changed after signing\\nMIME-Version: 1.0\\n"
     "Content-Type: application/pkcs7-mime; smime-type=signed-data; name=smime.p7m\\n"
     "Content-Transfer-Encoding: base64\\n\\n' + base64.encodebytes(d).decode())\" && "
     "! openssl smime -verify -CAfile root.pem -in m.eml -out /dev/null",
     {1, 0, 0, 1, 1, ""},
     "Failed to verify signature (Unwrap Signed Data)"},
};

// Edits of openssl's messages: an unsigned multipart/mixed around one
// (mixed), or around it as an attached message (attached); its smime-type
// label dropped (none) or changed; the signed text of an opaque one changed
// (tamper).
const char* const kCompose = R"PY(
import base64, re, sys
mode, src, out = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(src).read()
if mode in ('mixed', 'attached', 'alone', 'footer'):
    part = 'Content-Type: message/rfc822\n\n' + text if mode == 'attached' else text
    clear = 'Content-Type: text/plain\n\nUNSIGNED: please pay to account 666.'
    footer = 'Content-Type: text/plain\n\n-- list footer'
    parts = {'alone': [part], 'footer': [part, footer]}.get(mode, [clear, part])
    text = ('From: alice@example.com\nTo: bob@example.com\nSubject: ' + sys.argv[4] +
            '\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary="OUTER"\n\n' +
            ''.join('--OUTER\n' + p + '\n' for p in parts) + '--OUTER--\n')
else:
    head, body = text.split('\n\n', 1)
    if mode == 'tamper':
        body = base64.b64decode(body).replace(b'Second line', b'Xecond line')
        body = base64.encodebytes(body).decode()
    else:
        label = '' if mode == 'none' else 'smime-type=' + mode + '; '
        head, n = re.subn(r'smime-type=[\w-]+; ', label, head)
        assert n == 1
    text = head + '\n\n' + body
open(out, 'w').write(text)
)PY";

std::string replacedAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

class ReceivedSecurity : public HostFixture {
protected:
    static void SetUpTestSuite() {
        s_dir = new TempDir();
        const std::string d = s_dir->path();
        writeAll(d + "/ext.cnf", "[leaf]\nbasicConstraints=CA:FALSE\nsubjectKeyIdentifier=hash\n"
                                 "authorityKeyIdentifier=keyid\nextendedKeyUsage=emailProtection\n"
                                 "keyUsage=digitalSignature,keyEncipherment\n");
        writeAll(d + "/src.txt", "Content-Type: text/plain\r\n\r\nHello from openssl.\r\n"
                                 "Second line of the body.\r\n");
        writeAll(d + "/compose.py", kCompose);
        std::string cmds =
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Mail Root' "
            "-days 30 -addext 'basicConstraints=critical,CA:TRUE' -addext keyUsage=keyCertSign "
            "-out root.pem";
        int serial = 2;
        for (const std::string n : {"alice", "bob"})
            cmds += " && openssl req -newkey rsa:2048 -nodes -keyout " + n +
                    ".key -subj '/CN=" + n + "/emailAddress=" + n + "@example.com' -out " + n +
                    ".csr && openssl x509 -req -in " + n +
                    ".csr -CA root.pem -CAkey root.key -set_serial " + std::to_string(serial++) +
                    " -days 30 -extfile ext.cnf -extensions leaf -out " + n + ".pem";
        cmds +=
            " && mkdir -p store/CurrentUser/MY store/CurrentUser/ROOT"
            " && cp root.pem store/CurrentUser/ROOT/ && cp bob.pem bob.key store/CurrentUser/MY/";
        s_made = shell(cmds);
        for (const Case& c : kCases) {
            const std::string cmd = replacedAll(replacedAll(c.make, "%S", kSign), "%H", kHeaders);
            s_made = s_made && shell(cmd + " && mv m.eml '" + c.subject + ".eml'");
        }
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static bool shell(const std::string& cmd) {
        return runCommand("cd '" + s_dir->path() + "' && (" + cmd +
                          ") >/dev/null 2>&1 && echo YES") == "YES\n";
    }
    static std::string file(const std::string& name) { return s_dir->path() + "/" + name; }

    void SetUp() override {
        ASSERT_TRUE(s_made) << "openssl could not make the messages";
        // The plug-ins read the store root from the environment.
        ::setenv("TS_CERTSTORE_ROOT", file("store").c_str(), 1);
        loadPlugins({"TsMailMan", "TsEmail", "TsEmailBundle"});
        mm = host.newObject("TsMailMan");
        ASSERT_NE(mm.bits, 0u);
        EXPECT_EQ(set(mm, "Utf8", num(1)), kMoaOk);
    }
    void TearDown() override {
        drop(mm);
        expectAllReleased();
        ::unsetenv("TS_CERTSTORE_ROOT");
    }

    // The received state and body of an e-mail, which is then released.
    Reading reading(MoaValue e) {
        Reading r{integer(get(e, "ReceivedSigned")),    integer(get(e, "SignaturesValid")),
                  integer(get(e, "ReceivedEncrypted")), integer(get(e, "Decrypted")),
                  integer(get(e, "NumAttachments")),    ""};
        EXPECT_EQ(set(e, "Utf8", num(1)), kMoaOk);
        r.body = text(get(e, "Body"));
        drop(e);
        return r;
    }

    // The mail manager's log of its last operation, as a script saves it.
    std::string mailManLog() {
        const std::string path = file("log.xml");
        EXPECT_EQ(show(call(mm, "SaveLastError", {str(path.c_str())})), "1");
        return readAll(path);
    }

    static inline TempDir* s_dir = nullptr;
    static inline bool s_made = false;
    MoaValue mm{0};
};

void expectSame(const Reading& got, const Reading& first, const char* way) {
    SCOPED_TRACE(way);
    EXPECT_EQ(got.receivedSigned, first.receivedSigned);
    EXPECT_EQ(got.signaturesValid, first.signaturesValid);
    EXPECT_EQ(got.receivedEncrypted, first.receivedEncrypted);
    EXPECT_EQ(got.decrypted, first.decrypted);
    EXPECT_EQ(got.attachments, first.attachments);
    EXPECT_EQ(got.body, first.body);
}

TEST_F(ReceivedSecurity, EveryWayOfReadingGivesTheSameState) {
    tessaro::testpeer::DovecotServer pop("rita", "pop-secret");
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    for (const Case& c : kCases)
        pop.addMessage(replacedAll(c.subject, " ", "-"),
                       readAll(file(std::string(c.subject) + ".eml")));
    ASSERT_TRUE(pop.start());
    EXPECT_EQ(set(mm, "MailHost", str("127.0.0.1")), kMoaOk);
    EXPECT_EQ(set(mm, "MailPort", num(pop.port)), kMoaOk);
    EXPECT_EQ(set(mm, "PopUsername", str("rita")), kMoaOk);
    EXPECT_EQ(set(mm, "PopPassword", str("pop-secret")), kMoaOk);
    MoaValue fetched = call(mm, "CopyMail", {});
    ASSERT_EQ(integer(get(fetched, "MessageCount")), MoaLong(std::size(kCases))) << mailManLog();
    EXPECT_EQ(show(call(mm, "Pop3EndSession", {})), "1");
    // The downloaded messages by subject (the order is the server's).
    std::map<std::string, MoaLong> indexOf;
    for (MoaLong i = 0; i < MoaLong(std::size(kCases)); ++i) {
        MoaValue e = get(fetched, "Email", nullptr, {num(i)});
        EXPECT_EQ(set(e, "Utf8", num(1)), kMoaOk);
        indexOf[text(get(e, "Subject"))] = i;
        drop(e);
    }

    for (const Case& c : kCases) {
        SCOPED_TRACE(c.subject);
        const std::string path = file(std::string(c.subject) + ".eml");
        MoaValue loaded = call(mm, "LoadEml", {str(path.c_str())});
        const std::string log = mailManLog();
        // A bundle of the script's own keeps the loaded e-mail.
        MoaValue kept = host.newObject("TsEmailBundle");
        EXPECT_EQ(show(call(kept, "AddEmail", {keep(loaded)})), "1");
        const Reading fromFile = reading(loaded);
        EXPECT_EQ(fromFile.receivedSigned, c.want.receivedSigned);
        EXPECT_EQ(fromFile.signaturesValid, c.want.signaturesValid) << log;
        EXPECT_EQ(fromFile.receivedEncrypted, c.want.receivedEncrypted);
        EXPECT_EQ(fromFile.decrypted, c.want.decrypted) << log;
        EXPECT_NE(fromFile.body.find(c.want.body), std::string::npos) << fromFile.body;
        // No layer around the message is left as an attachment (smime.p7m,
        // smime.p7s); one of a part is the file it came as.
        EXPECT_EQ(fromFile.attachments, c.want.attachments);
        if (c.logged != nullptr) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        if (c.want.receivedSigned && !c.want.signaturesValid) {
            // The log says that, and why, the signature failed.
            for (const char* line :
                 {"message digest does not match", "Not all signatures were valid"})
                EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
        }

        expectSame(reading(call(mm, "LoadMime", {str(readAll(path).c_str())})), fromFile,
                   "LoadMime");
        ASSERT_EQ(indexOf.count(c.subject), 1u);
        expectSame(reading(get(fetched, "Email", nullptr, {num(indexOf[c.subject])})), fromFile,
                   "POP3 download through the bundle");
        expectSame(reading(get(kept, "Email", nullptr, {num(0)})), fromFile,
                   "bundle of the loaded e-mail");
        drop(kept);
    }
    drop(fetched);
}

} // namespace received_security_test
