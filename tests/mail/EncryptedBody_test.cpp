// A loaded message whose content is encrypted (PGP/MIME or S/MIME, not
// opened here) keeps that content when a body is set: the text has nowhere
// to go that a reader could open, so the call is refused and the message is
// left as it was. python3's email package reads what getMime gives.
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "tests/support/OsTestHelpers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tessaro;

namespace encryptedbody {

const char* const kHead = "From: a@example.test\r\nTo: b@example.test\r\nSubject: sealed\r\n"
                          "MIME-Version: 1.0\r\n";

TEST(EncryptedBody, SettingABodyLeavesEncryptedContentAsItWas) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string pgp =
        std::string(kHead) +
        "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\r\n"
        " boundary=\"enc\"\r\n\r\n--enc\r\nContent-Type: application/pgp-encrypted\r\n\r\n"
        "Version: 1\r\n\r\n--enc\r\nContent-Type: application/octet-stream; "
        "name=\"encrypted.asc\"\r\n"
        "\r\n-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA0SEALED\r\n-----END PGP MESSAGE-----\r\n"
        "\r\n--enc--\r\n";
    const std::string smime = std::string(kHead) +
                              "Content-Type: application/pkcs7-mime; smime-type=enveloped-data;\r\n"
                              " name=\"smime.p7m\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                              "U0VBTEVEIEJZVEVT\r\n";
    const std::string nested =
        std::string(kHead) +
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n" +
        pgp.substr(pgp.find("Content-Type:")) + "\r\n--outer--\r\n";
    const std::pair<const char*, std::string> messages[] = {
        {"PGP/MIME", pgp}, {"S/MIME", smime}, {"PGP/MIME in mixed", nested}};
    const char* const steps[] = {"Body", "HtmlBody", "Clone, Body", "bundle XML, Body"};
    std::string cases = "[";
    for (const auto& [label, text] : messages) {
        for (const char* step : steps) {
            SCOPED_TRACE(std::string(label) + " / " + step);
            LogNull log;
            std::unique_ptr<ClsEmail> e(new ClsEmail);
            StringBuffer t(text.c_str());
            ASSERT_TRUE(e->loadFromMime(t, false, nullptr, log));
            const std::string how = step;
            if (how.rfind("Clone", 0) == 0) e.reset(e->Clone());
            if (how.rfind("bundle XML", 0) == 0) {
                ClsEmailBundle out, in;
                ASSERT_TRUE(out.AddEmail(e.get()));
                XString xml;
                out.GetXml(xml);
                ASSERT_TRUE(in.LoadXmlString(xml));
                e.reset(in.GetEmail(0));
            }
            ASSERT_TRUE(e);
            XString body;
            if (how == "HtmlBody") {
                body.setFromUtf8("<html><body>changed text</body></html>");
                EXPECT_FALSE(e->SetHtmlBody(body));
            } else {
                body.setFromUtf8("changed text\r\n");
                e->put_Body(body);
            }
            StringBuffer mime;
            e->getMime(mime, log);
            const std::string f = tmp.file("out" + std::to_string(cases.size()) + ".eml");
            std::ofstream(f, std::ios::binary) << mime.getString();
            cases += std::string(cases.size() > 1 ? "," : "") + "['" + f + "', '" + label + " / " +
                     how + "']";
        }
    }
    cases += "]";
    // The encrypted data and the control part read as they came; the text
    // set is nowhere.
    const std::string said = testhelp::runPython(
        "import email, email.policy\n"
        "bad = []\n"
        "for f, row in " +
        cases +
        ":\n"
        "    raw = open(f, 'rb').read()\n"
        "    m = email.message_from_bytes(raw, policy=email.policy.default)\n"
        "    if b'changed text' in raw: bad.append(row + ': text written in')\n"
        "    leaves = {p.get_content_type(): p.get_payload(decode=True) for p in m.walk()\n"
        "              if not p.is_multipart()}\n"
        "    if 'application/pkcs7-mime' in leaves:\n"
        "        if leaves['application/pkcs7-mime'] != b'SEALED BYTES': bad.append(row + ': "
        "data')\n"
        "        continue\n"
        "    if leaves.get('application/pgp-encrypted', b'').strip() != b'Version: 1':\n"
        "        bad.append(row + ': control part')\n"
        "    if b'hQEMA0SEALED' not in leaves.get('application/octet-stream', b''):\n"
        "        bad.append(row + ': data')\n"
        "print(len(bad), *bad, sep='\\n')\n");
    EXPECT_EQ(said, "0\n") << said;
}

} // namespace encryptedbody
