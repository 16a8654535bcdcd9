// The TsEmailBundle plug-in as a script reaches it through the stand-in host:
// its member list, every member with missing, mistyped and proper arguments,
// e-mails crossing between the two plug-ins; the round-trip example against
// an SMTP server delivering into dovecot; and a signed and encrypted message
// sent by a script, opened by openssl.
#include "glue/TsEmail.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "tests/peers/DovecotServer.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/ExampleRun.h"
#include "tests/support/HostTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

using namespace tessaro::host;
using namespace tessaro::moa;

namespace {

// Base for the member tests below: each one works on one TsEmailBundle, reached as b, and creates
// TsEmail objects beside it through the same host. email() makes an e-mail the caller must drop,
// while subjectOf() reads a subject and drops the e-mail it was given, so results of GetEmail or
// FindByHeader can be passed straight into it. Both make the same argumentless put_Utf8 call
// first, so a subject such as "Grüße A" is written and read back under the same flag.
class BundleMembers : public tessaro::hosttest::OneObjectFixture {
protected:
    BundleMembers() : OneObjectFixture({"TsEmailBundle", "TsEmail"}, "TsEmailBundle") {}
    MoaValue& b = obj;
    // A new TsEmail with a subject and a header field.
    MoaValue email(const char* subject, const char* date) {
        MoaValue e = host.newObject("TsEmail");
        show(call(e, "put_Utf8", {}));
        EXPECT_EQ(set(e, "Subject", str(subject)), kMoaOk);
        // The Pointer property yields the address of the plug-in object behind the script value.
        // Going through it sets Date on the underlying e-mail directly instead of through a script
        // member. The pointer is only borrowed: it is used while e still holds the object.
        auto* w = reinterpret_cast<tessaro::TsEmail*>(integer(get(e, "Pointer")));
        w->impl()->email().setHeaderField("Date", date);
        return e;
    }
    // Takes over the caller's reference: e is dropped here and must not be used afterwards.
    std::string subjectOf(MoaValue e) {
        show(call(e, "put_Utf8", {}));
        std::string s = text(get(e, "Subject"));
        drop(e);
        return s;
    }
};

TEST_F(BundleMembers, MemberListText) {
    // The comparison is exact, so order, the leading + and - signs and the carriage returns all
    // count. The literal is split after the \xE1 bytes because a hex escape takes every hex digit
    // that follows: joined to "common", the "c" would become part of the escape.
    const char expected[] =
        "\xA1\xE1"
        "common\r-Interface:STRING\r+DirectorCode:STRING\rPointer:LONG_PTR\r"
        "PPointer():LONG_PTR\r"
        "\xA1\xE1"
        "TsEmailBundle\r"
        "RemoveEmail(mail:TsEmail):BOOL\rRemoveEmailByIndex(index:INT):BOOL\r"
        "AddEmail(mail:TsEmail):BOOL\rSaveXml(filename:STRING):BOOL\r"
        "LoadXml(filename:STRING):BOOL\r"
        "FindByHeader(name:STRING,value:STRING):TsEmail\r"
        "SortBySubject(ascending:BOOL):void\rSortBySender(ascending:BOOL):void\r"
        "SortByRecipient(ascending:BOOL):void\rSortByDate(ascending:BOOL):void\r"
        "-MessageCount:INT\r+Utf8:BOOL\r-Email[index:INT]:TsEmail\r"
        "+XMLString:STRING\r";
    EXPECT_EQ(set(b, "DirectorCode", str("ISO-8859-1")), kMoaOk);
    // show() puts a string in quotes, hence the quotes around the expected text; text() gives it
    // bare. The property is asked for in lower case although the list spells it "Interface".
    EXPECT_EQ(show(get(b, "interface")), "\"" + std::string(expected) + "\"");
}

// One long sequence on a single bundle, so the steps depend on each other: three e-mails go in,
// lookups and sorts leave the count at 3, two removals bring it down to 1, and that last e-mail is
// what the file test saves.
TEST_F(BundleMembers, EveryMember) {
    EXPECT_EQ(show(get(b, "MessageCount")), "0");
    EXPECT_EQ(show(get(b, "Utf8")), "0");
    EXPECT_EQ(set(b, "Utf8", num(1)), kMoaOk);
    EXPECT_EQ(show(get(b, "Utf8")), "1");
    // Put_Utf8 without an argument turns the flag off.
    show(call(b, "Put_Utf8", {}));
    EXPECT_EQ(show(get(b, "Utf8")), "0");
    show(call(b, "Put_Utf8", {num(1)}));

    // Added in the order A, C, B, while the dates run A, B, C and the subjects sort B, C, Grüße A.
    // Each sort checked below therefore puts a recognisable e-mail first.
    MoaValue a = email("Grüße A", "Mon, 01 Jan 2024 10:00:00 +0000");
    MoaValue c = email("C", "Wed, 03 Jan 2024 10:00:00 +0000");
    MoaValue bb = email("B", "Tue, 02 Jan 2024 10:00:00 +0000");
    // keep() lets the test go on holding its own reference to each e-mail after the call; these
    // are the references dropped at the end of the test.
    for (MoaValue e : {a, c, bb})
        EXPECT_EQ(show(call(b, "AddEmail", {keep(e)})), "1");
    // Not an e-mail: a string, a missing argument, another class.
    EXPECT_EQ(show(call(b, "AddEmail", {str("not an email")})), "0");
    EXPECT_EQ(show(call(b, "AddEmail", {})), "0");
    // An object of the wrong class must be refused just like a string. The count of 3 below shows
    // that none of the three bad calls added anything.
    EXPECT_EQ(show(call(b, "AddEmail", {keep(b)})), "0");
    EXPECT_EQ(show(get(b, "MessageCount")), "3");

    EXPECT_EQ(subjectOf(get(b, "Email", nullptr, {num(0)})), "Grüße A");
    // Index 2 is the third e-mail added, whose subject is "B"; nothing has been sorted yet.
    EXPECT_EQ(subjectOf(call(b, "GetEmail", {num(2)})), "B");
    // Missing index: 0; out of range: VOID, and the bundle still answers.
    EXPECT_EQ(subjectOf(call(b, "GetEmail", {})), "Grüße A");
    EXPECT_EQ(show(get(b, "Email", nullptr, {num(3)})), "void");
    EXPECT_EQ(show(call(b, "GetEmail", {num(-1)})), "void");
    EXPECT_EQ(show(get(b, "MessageCount")), "3");

    // The header name is given in lower case and must still find the Subject field.
    EXPECT_EQ(subjectOf(call(b, "FindByHeader", {str("subject"), str("C")})), "C");
    EXPECT_EQ(show(call(b, "FindByHeader", {str("subject"), str("nothing")})), "void");

    // Sorting: without an argument descending.
    show(call(b, "SortByDate", {}));
    // Descending by date puts 3 January first, which is C; ascending, just below, puts 1 January
    // first, which is Grüße A.
    EXPECT_EQ(subjectOf(call(b, "GetEmail", {num(0)})), "C");
    show(call(b, "SortByDate", {num(1)}));
    EXPECT_EQ(subjectOf(call(b, "GetEmail", {num(0)})), "Grüße A");
    show(call(b, "SortBySubject", {num(1)}));
    EXPECT_EQ(subjectOf(call(b, "GetEmail", {num(0)})), "B");
    // email() sets neither sender nor recipient, so there is no order to expect here. Only the
    // count is checked, and later steps must not rely on the order these two calls leave.
    show(call(b, "SortBySender", {num(0)}));
    show(call(b, "SortByRecipient", {num(1)}));
    EXPECT_EQ(show(get(b, "MessageCount")), "3");

    // XMLString: read, then written into a second bundle keeps the order.
    const std::string xml = text(get(b, "XMLString"));
    EXPECT_NE(xml.find("<email_bundle>"), std::string::npos);
    EXPECT_EQ(text(call(b, "GetXml", {})), xml);
    MoaValue b2 = host.newObject("TsEmailBundle");
    // The flag matches the one on b, so the XML text and the subjects are exchanged under the same
    // setting in both bundles.
    show(call(b2, "Put_Utf8", {num(1)}));
    EXPECT_EQ(set(b2, "XMLString", str(xml.c_str())), kMoaOk);
    EXPECT_EQ(show(get(b2, "MessageCount")), "3");
    // Compares position by position with b instead of with fixed subjects, because the order after
    // the sender and recipient sorts is not fixed by this test.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(subjectOf(call(b2, "GetEmail", {num(i)})),
                  subjectOf(call(b, "GetEmail", {num(i)})));
    // A text that does not parse must fail without emptying the bundle: the three e-mails loaded
    // before are still there.
    EXPECT_EQ(show(call(b2, "LoadXmlString", {str("no xml")})), "0");
    EXPECT_EQ(show(get(b2, "MessageCount")), "3");
    drop(b2);

    // Removal by the e-mail, by index.
    EXPECT_EQ(show(call(b, "RemoveEmail", {str("x")})), "0");
    // Sorted again to get a known order: B is at index 0 and is the one removed next.
    show(call(b, "SortBySubject", {num(1)}));
    MoaValue first = call(b, "GetEmail", {num(0)});
    // Passed without keep() and not dropped afterwards, unlike the e-mails added above.
    EXPECT_EQ(show(call(b, "RemoveEmail", {first})), "1");
    EXPECT_EQ(show(get(b, "MessageCount")), "2");
    // Two e-mails remain, so the valid indexes are 0 and 1, and 2 is the first one past the end.
    // The call without an argument then counts as index 0 and removes C, leaving Grüße A.
    EXPECT_EQ(show(call(b, "RemoveEmailByIndex", {num(2)})), "0");
    EXPECT_EQ(show(call(b, "RemoveEmailByIndex", {num(-1)})), "0");
    EXPECT_EQ(show(call(b, "RemoveEmailByIndex", {})), "1");
    EXPECT_EQ(show(get(b, "MessageCount")), "1");

    // Files.
    tessaro::testhelp::TempDir dir;
    const std::string file = dir.path() + "/box.xml";
    EXPECT_EQ(show(call(b, "SaveXml", {str(file.c_str())})), "1");
    MoaValue b3 = host.newObject("TsEmailBundle");
    EXPECT_EQ(show(call(b3, "LoadXml", {str(file.c_str())})), "1");
    EXPECT_EQ(show(get(b3, "MessageCount")), "1");
    EXPECT_EQ(show(call(b3, "LoadXml", {str((dir.path() + "/none.xml").c_str())})), "0");
    drop(b3);

    // Unknown names.
    MoaError err = kMoaOk;
    show(get(b, "NoSuchThing", &err));
    EXPECT_EQ(err, kMoaErrNoProperty);
    // MessageCount exists but is read-only (marked - in the member list); writing it gives the
    // same error as an unknown property.
    EXPECT_EQ(set(b, "MessageCount", num(3)), kMoaErrNoProperty);
    show(call(b, "NoSuchThing", {}, &err));
    EXPECT_EQ(err, kMoaErrNoMethod);
    for (MoaValue e : {a, c, bb})
        drop(e);
}

TEST_F(BundleMembers, EmailSigningMembers) {
    MoaValue e = host.newObject("TsEmail");
    EXPECT_EQ(show(get(e, "SendSigned")), "0");
    EXPECT_EQ(show(get(e, "SendEncrypted")), "0");
    EXPECT_EQ(set(e, "SendSigned", num(1)), kMoaOk);
    show(call(e, "Put_SendEncrypted", {}));
    // The two texts are joined, so "11" means both flags are on. Put_SendEncrypted without an
    // argument turns its flag on, whereas Put_Utf8 on the bundle turns its flag off.
    EXPECT_EQ(show(get(e, "SendSigned")) + show(get(e, "SendEncrypted")), "11");
    EXPECT_EQ(show(call(e, "SetSigningCert", {str("/nonexistent.pem"), str("")})), "0");
    EXPECT_EQ(show(call(e, "AddEncryptCert", {str("/nonexistent.pem")})), "0");
    // This file exists but holds no certificate, so the failure comes from its content and not
    // from a missing path as in the lines above.
    EXPECT_EQ(show(call(e, "AddEncryptCert", {str(TS_SOURCE_DIR "/README.md")})), "0");
    drop(e);
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "mm.SmtpPort = 2525" may become "mm.SmtpPort = 25251" without looping. from
// must not be empty, as an empty string would be found forever. Text without a match comes back
// unchanged.
std::string bundleReplaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The example as a newcomer runs it: sent through the SMTP server, delivered
// into dovecot's mailbox, read back over POP3, saved and loaded as XML.
TEST(TsEmailBundleExample, RoundTripThroughRealServers) {
    using namespace tessaro::testpeer;
    DovecotServer pop("rita", "example-password");
    if (!pop.why.empty()) GTEST_SKIP() << pop.why;
    ASSERT_TRUE(pop.start());
    // The SMTP peer is handed dovecot's own mail folder, which is how a message sent by the script
    // becomes readable over POP3. The POP server must therefore be set up first.
    SmtpPeer smtp({"--maildir", pop.maildir});
    ASSERT_GT(smtp.port, 0);
    const std::string src = TS_SOURCE_DIR;
    tessaro::testhelp::TempDir out;

    std::string script = slurp(src + "/examples/email-roundtrip.tss");
    // The example names fixed ports, while the servers here report their own. The searched text
    // has to match the example's line exactly, or the script keeps its fixed port.
    script =
        bundleReplaced(script, "mm.SmtpPort = 2525", "mm.SmtpPort = " + std::to_string(smtp.port));
    script =
        bundleReplaced(script, "mm.MailPort = 1110", "mm.MailPort = " + std::to_string(pop.port));
    const std::string scriptPath = smtp.dir + "/email-roundtrip.tss";
    std::ofstream(scriptPath) << script;
    std::string run = tessaro::testhelp::runCommand(
        tessaro::testhelp::exampleCommand(scriptPath, out.path()) + " 2>&1; echo rc=$?");
    // Each line is looked for on its own, so their order is not checked. NumBcc is 0 although
    // AddBcc succeeded: the received message does not show the Bcc recipient, who appears only in
    // the envelope checked below.
    for (const char* line :
         {"AddTo: 1\n", "AddBcc: 1\n",
          "Attached: application/octet-stream application/octet-stream\n", "HasHtmlBody: 1\n",
          "Sent: 1\n", "MessageCount: 1\n",
          "Subject: Gr\xC3\xBC\xC3\x9F"
          "e \xE2\x80\x93 a round trip\n",
          "NumTo: 1 NumCC: 1 NumBcc: 0\n", "Attachments: 2 hello.tss README.md\n",
          "Saved attachments: 1\n", "SaveXml: 1\n", "LoadXml: 1\n",
          "Loaded: 1 Subject: Gr\xC3\xBC\xC3\x9F"
          "e \xE2\x80\x93 a round trip\n",
          "Missing index: <void>\n", "rc=0"}) {
        EXPECT_NE(run.find(line), std::string::npos) << line << "\n" << run;
    }
    // The envelope reached all three recipients, Bcc included.
    const std::string envelope = smtp.transcript();
    for (const char* rcpt : {"rita@example.test", "carl@example.test", "archive@example.test"})
        EXPECT_NE(envelope.find(rcpt), std::string::npos) << rcpt << "\n" << envelope;
    // python3 reads the delivered message as the script built it.
    std::string verdict = tessaro::testhelp::runCommand(
        "/usr/bin/python3 " + src + "/tests/host/email_roundtrip_check.py " + smtp.dir +
        "/msg-1.eml " + src + " 2>&1; echo rc=$?");
    EXPECT_NE(verdict.find("rc=0"), std::string::npos) << verdict;
    // The saved attachments and the XML file.
    const std::string saved = out.path() + "/email-roundtrip";
    EXPECT_EQ(slurp(saved + "/hello.tss"), slurp(src + "/examples/hello.tss"));
    EXPECT_EQ(slurp(saved + "/README.md"), slurp(src + "/README.md"));
    std::string lint =
        tessaro::testhelp::runCommand("xmllint --noout " + saved + "/box.xml 2>&1; echo rc=$?");
    // With --noout xmllint prints nothing for well-formed XML, so the exit status must be the
    // entire output.
    EXPECT_EQ(lint, "rc=0\n");
}

// The algorithm openssl's structure print gives after a label, e.g.
// "sha256 (2.16.840.1.101.3.4.2.1)"; empty when the label is missing.
std::string algorithmAfter(const std::string& print, const std::string& label) {
    // The colon keeps similar labels apart: "digestAlgorithm:" does not match inside
    // "digestAlgorithms:". Only the first occurrence of the label is used.
    size_t at = print.find(label + ":");
    if (at == std::string::npos) return "";
    at = print.find("algorithm: ", at);
    if (at == std::string::npos) return "";
    // Skips the 11 characters of "algorithm: ". On a last line without a newline, substr simply
    // takes the rest of the text.
    at += 11;
    return print.substr(at, print.find('\n', at) - at);
}

// A script signs and encrypts messages at its defaults, in every shape; what
// the SMTP server captured verifies and decrypts with openssl 3 at its own
// defaults (no legacy provider), signed with SHA-256, sealed with AES-128-CBC
// for RSA key transport.
TEST(TsEmailSmime, ScriptSendsSignedAndEncryptedMail) {
    using namespace tessaro::testpeer;
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    tessaro::testhelp::TempDir d;
    // Runs a command in the temporary folder and tells whether it succeeded: its own output is
    // discarded, so YES is printed only on exit status 0.
    auto sh = [&](const std::string& cmd) {
        return tessaro::testhelp::runCommand("cd '" + d.path() + "' && (" + cmd +
                                             ") >/dev/null 2>&1 && echo YES") == "YES\n";
    };
    // openssl checks that a signer's certificate is fit for S/MIME, hence emailProtection and
    // digitalSignature; keyEncipherment covers the RSA key transport used when encrypting.
    ASSERT_TRUE(sh("printf '[leaf]\\nbasicConstraints=CA:FALSE\\nkeyUsage=digitalSignature,"
                   "keyEncipherment\\nextendedKeyUsage=emailProtection\\n' > ext.cnf"));
    ASSERT_TRUE(sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Root' "
                   "-days 30 -addext 'basicConstraints=critical,CA:TRUE' "
                   "-addext 'keyUsage=keyCertSign' -out root.pem"));
    // Alice gets serial 2 and Carol 3. CMS can identify a certificate by issuer and serial number,
    // and both share the issuer, so the numbers must differ.
    int serial = 2;
    for (const char* n : {"alice", "carol"}) {
        const std::string s = n;
        // The addresses in the subjects must agree with the From and AddTo addresses in the script
        // below, since the shapes without certificate files rely on a lookup by address.
        ASSERT_TRUE(sh("openssl req -newkey rsa:2048 -nodes -keyout " + s + ".key -subj '/CN=" + s +
                       "/emailAddress=" + s + "@example.com' -out " + s +
                       ".csr && openssl x509 "
                       "-req -in " +
                       s + ".csr -CA root.pem -CAkey root.key -set_serial " +
                       std::to_string(serial++) +
                       " -days 30 -extfile ext.cnf -extensions leaf "
                       "-out " +
                       s + ".pem"));
    }
    // carol's certificate given as DER.
    ASSERT_TRUE(sh("openssl x509 -in carol.pem -outform DER -out carol.der"));
    // The store stand-in: alice with her key, carol's certificate alone.
    ASSERT_TRUE(sh("mkdir -p stores/CurrentUser/MY stores/CurrentUser/ROOT && cp root.pem "
                   "stores/CurrentUser/ROOT/ && cp alice.pem alice.key carol.pem "
                   "stores/CurrentUser/MY/"));

    // name serves as subject and trace label and is pasted unescaped into a script string, so it
    // must not contain quotes. opaque matters only together with sign.
    struct Shape {
        const char* name;
        bool sign, encrypt, opaque;
        bool certsFromFiles; // else the stores find them by address
    };
    // Between them the shapes take both the signing and the recipient certificate once from files
    // and once from the stores. The order matters: the n-th message captured is checked against
    // the n-th shape.
    const Shape shapes[] = {
        {"signed and encrypted, opaque", true, true, true, true},
        {"signed and encrypted, multipart/signed", true, true, false, false},
        {"signed, opaque", true, false, true, false},
        {"signed, multipart/signed", true, false, false, true},
        {"encrypted", false, true, false, false},
    };
    std::string script = "mm = new TsMailMan\n"
                         "mm.SmtpHost = \"127.0.0.1\"\n"
                         "mm.SmtpPort = " +
                         std::to_string(smtp.port) + "\n";
    for (const Shape& s : shapes) {
        // OpaqueSigning belongs to the mailer shared by all shapes, so it is written for each one,
        // 0 included; otherwise the previous shape's value would carry over.
        script += std::string("mm.OpaqueSigning = ") + (s.opaque ? "1" : "0") +
                  "\n"
                  "e = new TsEmail\n"
                  "e.Utf8 = 1\n"
                  "e.From = \"Alice <alice@example.com>\"\n"
                  "e.AddTo(\"Carol\", \"carol@example.com\")\n"
                  "e.Subject = \"" +
                  s.name +
                  "\"\n"
                  "e.Body = \"Secret line one.\\nSecret line two.\"\n";
        if (s.certsFromFiles && s.sign)
            script += "print \"cert:\", e.SetSigningCert(\"" + d.path() + "/alice.pem\", \"" +
                      d.path() + "/alice.key\")\n";
        if (s.certsFromFiles && s.encrypt)
            script += "print \"recipient:\", e.AddEncryptCert(\"" + d.path() + "/carol.der\")\n";
        script += std::string("e.SendSigned = ") + (s.sign ? "1" : "0") +
                  "\n"
                  "e.SendEncrypted = " +
                  (s.encrypt ? "1" : "0") +
                  "\n"
                  "print \"sent:\", mm.SendEmail(e)\n";
    }
    script += "print \"closed:\", mm.CloseSmtpConnection()\n";
    std::ofstream(d.path() + "/smime.tss") << script;
    const std::string run = tessaro::testhelp::runCommand(
        "TS_CERTSTORE_ROOT='" + d.path() + "/stores' " + std::string(TS_TSHOST) + " " + d.path() +
        "/smime.tss 2>&1; echo rc=$?");
    // Each printed call ends its line with its result, so " 0" before a line end means one failed.
    // "rc=0" has no space before the 0 and does not trip this. The next check shows that the
    // script reached its last line.
    ASSERT_EQ(run.find(" 0\n"), std::string::npos) << run;
    ASSERT_NE(run.find("closed: 1\nrc=0"), std::string::npos) << run;

    int n = 0;
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const std::string msg = smtp.message(++n);
        ASSERT_FALSE(msg.empty());
        EXPECT_NE(msg.find(std::string("Subject: ") + s.name), std::string::npos);
        if (s.encrypt) {
            EXPECT_EQ(msg.find("Secret line"), std::string::npos) << msg;
        }
        std::ofstream(d.path() + "/sent.eml", std::ios::binary) << msg;
        // Names the file holding the innermost layer opened so far: sent.eml, then inner.eml after
        // verifying, then plain.txt after decrypting. A shape that is only encrypted goes from
        // sent.eml straight to plain.txt.
        std::string inner = "sent.eml";
        if (s.sign) {
            EXPECT_NE(msg.find("micalg=\"sha-256\""), std::string::npos) << msg;
            // Encrypted mail is signed over the encrypted message: verify,
            // then decrypt.
            ASSERT_TRUE(sh("openssl smime -verify -CAfile root.pem -in sent.eml -out inner.eml"))
                << msg;
            // A second openssl command must accept the signature and extract the same bytes. Only
            // the root is supplied to either, so the signer's certificate has to travel in the
            // message.
            ASSERT_TRUE(sh("openssl cms -verify -CAfile root.pem -in sent.eml -out inner-cms.eml"));
            EXPECT_EQ(slurp(d.path() + "/inner-cms.eml"), slurp(d.path() + "/inner.eml"));
            const std::string print = tessaro::testhelp::runCommand(
                "cd '" + d.path() + "' && openssl cms -cmsout -print -in sent.eml 2>&1");
            const std::string sha256 = "sha256 (2.16.840.1.101.3.4.2.1)";
            EXPECT_EQ(algorithmAfter(print, "digestAlgorithms"), sha256) << print;
            EXPECT_EQ(algorithmAfter(print, "digestAlgorithm"), sha256) << print;
            const std::string sig = algorithmAfter(print, "signatureAlgorithm");
            // Both names are valid for an RSA signature in CMS: the plain one leaves the hash to
            // digestAlgorithm, the other includes it.
            EXPECT_TRUE(sig.rfind("rsaEncryption ", 0) == 0 ||
                        sig.rfind("sha256WithRSAEncryption ", 0) == 0)
                << sig;
            inner = "inner.eml";
        }
        if (s.encrypt) {
            const std::string print = tessaro::testhelp::runCommand(
                "cd '" + d.path() + "' && openssl cms -cmsout -print -in " + inner + " 2>&1");
            EXPECT_EQ(algorithmAfter(print, "contentEncryptionAlgorithm"),
                      "aes-128-cbc (2.16.840.1.101.3.4.1.2)")
                << print;
            // The IV as an OCTET STRING (its bytes are proven by the first
            // block of the decryption below).
            const size_t alg = print.find("contentEncryptionAlgorithm:");
            // Searching from the encryption algorithm onwards keeps an earlier parameter line from
            // matching. If that label is absent, alg is npos and the search fails as well.
            EXPECT_NE(print.find("parameter: OCTET STRING:", alg), std::string::npos) << print;
            EXPECT_EQ(algorithmAfter(print, "keyEncryptionAlgorithm"),
                      "rsaEncryption (1.2.840.113549.1.1.1)");
            ASSERT_TRUE(sh("openssl smime -decrypt -in " + inner +
                           " -recip carol.pem -inkey carol.key -out plain.txt"));
            inner = "plain.txt";
        }
        // The prefix expected below is 24 characters long, so it covers the whole first 16-byte
        // AES block, "Content-Type: te".
        const std::string plain = slurp(d.path() + "/" + inner);
        // The first cipher block too: a wrong IV would spoil only that one.
        EXPECT_EQ(plain.rfind("Content-Type: text/plain", 0), 0u) << plain;
        EXPECT_NE(plain.find("Secret line two."), std::string::npos) << plain;
    }
}

} // namespace
