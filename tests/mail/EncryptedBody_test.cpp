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
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

using namespace tessaro;

namespace encryptedbody {

// Sets plain and HTML bodies on loaded sample messages and lets Python's email package, as an
// outside reader, say whether the text went to the right place and the files stayed. The first
// test edits its samples in place; the others build nested ones with multipart() and pass them to
// editAndWrite, which loads, perhaps copies, edits and writes a message with side files beside it.
// Each test collects file names and row labels into the text of a Python list, splices it into a
// script and expects a count of zero. Step names steer both the C++ code and the later scripts.
const char* const kHead = "From: a@example.test\r\nTo: b@example.test\r\nSubject: sealed\r\n"
                          "MIME-Version: 1.0\r\n";

// Three messages by four steps make twelve rows. SetHtmlBody can be checked by its answer, but
// put_Body's outcome is seen only in the output, so the script searches each written message for
// the new text and compares the sealed parts with fixed words.
TEST(EncryptedBody, SettingABodyLeavesEncryptedContentAsItWas) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // Version: 1 and hQEMA0SEALED are the words the script looks for in the control part and the
    // data part. Change them here and there together.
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
    // The cut starts at the first Content-Type, which is that of multipart/encrypted since kHead
    // holds none, so the whole encrypted part becomes a child of the outer message without the
    // From, To and Subject lines.
    const std::string nested =
        std::string(kHead) +
        "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n" +
        pgp.substr(pgp.find("Content-Type:")) + "\r\n--outer--\r\n";
    const std::pair<const char*, std::string> messages[] = {
        {"PGP/MIME", pgp}, {"S/MIME", smime}, {"PGP/MIME in mixed", nested}};
    // The words before the comma choose the copy made before the edit. Only a step that is exactly
    // HtmlBody sets the page here; every other name leads to put_Body, unlike in editAndWrite,
    // which searches the name.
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
            // Clone runs before reset lets go of the source, and the pointer then owns the copy.
            if (how.rfind("Clone", 0) == 0) e.reset(e->Clone());
            if (how.rfind("bundle XML", 0) == 0) {
                // Both bundles end with this block while the email taken from the second is used
                // after it, so GetEmail has to give an object the caller owns and may delete.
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
                // Not ASCII, so the message's charset is chosen anew.
                body.setFromUtf8("changed text caf\xc3\xa9\r\n");
                e->put_Body(body);
            }
            StringBuffer mime;
            e->getMime(mime, log);
            // The length of cases serves as a number: it grows with each row, so no two outputs
            // share a name. The first is out1.eml, as cases then holds only the opening bracket.
            const std::string f = tmp.file("out" + std::to_string(cases.size()) + ".eml");
            std::ofstream(f, std::ios::binary) << mime.getString();
            // A length over 1 means that a row is already there and a comma is due. The values
            // stand between single quotes unescaped, so a label or path may hold no single quote
            // or backslash.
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
    // The script prints the number of bad rows and then the rows, so a good run gives 0 alone and
    // a failure names its cases. It keeps the leaves by content type, which works because no
    // sample holds two leaves of one type; a sample that did would have only its last one checked.
    // An S/MIME row is done once its data is compared, as it has no control part.
    EXPECT_EQ(said, "0\n") << said;
}

// Gives a part that starts at its own Content-Type line, so the result can follow a message's
// headers or be a child in another call. type may bring parameters, as the boundary is added after
// it. With type multipart/mixed, boundary m and one part P the body reads --m, P, --m--. A nested
// call needs another boundary than the calls around it, or the inner closing line would end the
// outer part too.
std::string multipart(const std::string& type, const std::string& b,
                      std::initializer_list<std::string> parts) {
    std::string m = "Content-Type: " + type + "; boundary=\"" + b + "\"\r\n\r\n";
    // The line break added after a part belongs to the delimiter that follows. A part text ending
    // in a line break of its own therefore keeps it when read.
    for (const std::string& p : parts)
        m += "--" + b + "\r\n" + p + "\r\n";
    return m + "--" + b + "--\r\n";
}

// Loads `text`, applies `how` (Body, HtmlBody or HtmlBody then Body, after a
// Clone or a trip through the bundle XML if named) and writes getMime to `file`. Says
// whether SetHtmlBody answered true ("-" for put_Body). Beside the file, what
// every body getter reads before and after: `.plain.before` and
// `.html.before` begin with 1 (found) or 0, `.body.before` is Body, and `.has`
// holds HasPlainTextBody and HasHtmlBody before, then after; `.listed` the
// attachments' names before.
std::string editAndWrite(const std::string& text, const std::string& how, const std::string& file) {
    // The steps keep a fixed order: load, copy, read the getters, edit, read again, write. The
    // attachment names seen before a copy and those seen after it both go to .listed.
    LogNull log;
    std::unique_ptr<ClsEmail> e(new ClsEmail);
    // The first words of how choose the way in: LoadEml goes by a file written beside the output,
    // every other name by memory. The way by memory passes c_str, so text may hold no zero byte.
    if (how.rfind("LoadEml", 0) == 0) {
        std::ofstream(file + ".in", std::ios::binary) << text;
        XString path;
        path.setFromUtf8((file + ".in").c_str());
        // An early return leaves no output file. The caller puts the returned words in its list
        // all the same, the script then fails to open the file before it reaches its single print,
        // and the comparison with 0 fails.
        if (!e->loadEml(path, log)) return "not loaded";
    } else {
        StringBuffer t(text.c_str());
        if (!e->loadFromMime(t, false, nullptr, log)) return "not loaded";
    }
    // Takes e by reference, so after a copy the same lambda lists the copy. An attachment whose
    // name can't be had is left out.
    auto listNames = [&e]() {
        std::string names;
        for (int32_t i = 0; i < e->get_NumAttachments(); ++i) {
            XString name;
            if (e->GetAttachmentFilename(i, name)) names += std::string(name.getUtf8()) + "\n";
        }
        return names;
    };
    // A copy lists the files the loaded message listed.
    const std::string loaded = listNames();
    if (how.rfind("Clone", 0) == 0) e.reset(e->Clone());
    if (how.rfind("bundle XML", 0) == 0) {
        ClsEmailBundle out, in;
        if (!out.AddEmail(e.get())) return "not added";
        XString xml;
        out.GetXml(xml);
        if (!in.LoadXmlString(xml)) return "xml not loaded";
        e.reset(in.GetEmail(0));
    }
    if (!e) return "lost";
    // Every two-step name also contains HtmlBody, so it is looked for first and kept out of html.
    // Clone, HtmlBody gives html alone; bundle XML, Body gives neither and goes to put_Body;
    // LoadEml, HtmlBody then Body gives both.
    const bool both = how.find("HtmlBody then Body") != std::string::npos;
    const bool html = !both && how.find("HtmlBody") != std::string::npos;
    std::string has;
    // Writes each getter's result to a file named for the stage, with the found flag as the first
    // character of .plain and .html. has gains two characters a call, plain then HTML, so 1011
    // says plain only before and both after. A script cuts it after two characters, so the call
    // for before has to come first and neither may be left out.
    auto read = [&](const std::string& stage) {
        XString plain, page, body;
        const bool p = e->GetPlainTextBody(plain), h = e->GetHtmlBody(page);
        e->get_Body(body);
        std::ofstream(file + ".plain." + stage, std::ios::binary) << p << plain.getUtf8();
        std::ofstream(file + ".html." + stage, std::ios::binary) << h << page.getUtf8();
        std::ofstream(file + ".body." + stage, std::ios::binary) << body.getUtf8();
        has += e->HasPlainTextBody() ? '1' : '0';
        has += e->HasHtmlBody() ? '1' : '0';
    };
    read("before");
    // The files listed before, as loaded or copied: a set keeps each one's
    // bytes.
    std::ofstream(file + ".listed", std::ios::binary) << loaded << listNames();
    XString body;
    std::string said = "-";
    // The page set first differs from the text set next, so a script can tell which of the two it
    // finds. said stays - unless the page is refused; the put_Body below, which makes the second
    // set, adds no answer of its own.
    if (both) {
        body.setFromUtf8("<html><body>first page</body></html>");
        if (!e->SetHtmlBody(body)) said = "false";
    }
    if (html) {
        body.setFromUtf8("<html><body>changed text</body></html>");
        said = e->SetHtmlBody(body) ? "true" : "false";
    } else {
        // Not ASCII, so the message's charset is chosen anew.
        body.setFromUtf8("changed text caf\xc3\xa9\r\n");
        e->put_Body(body);
    }
    read("after");
    std::ofstream(file + ".has", std::ios::binary) << has;
    StringBuffer mime;
    e->getMime(mime, log);
    std::ofstream(file, std::ios::binary) << mime.getString();
    return said;
}

// Three tables go through addRows, each with its own steps, and one script judges all rows. It
// asks three things: that files, sealed data and forwarded messages are unchanged, that the
// getters agree with Python before and after the edit, and that the text is where a reader finds
// it or, in a refused row, nowhere.
TEST(EncryptedBody, TextGoesOnlyIntoBodyTextNeverOverFilesOrMessages) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    // us-ascii can't hold the accented letter that a Body step writes, so for the text to read
    // back right the part has to get another charset label.
    const std::string text = "Content-Type: text/plain; charset=us-ascii\r\n\r\nold text\r\n";
    // As an attachment this is a file like any other: the mixed, parallel and report messages
    // holding it beside a text still take a new one, and its bytes must stay. Alone in a digest it
    // leads to a refusal.
    const std::string p7m = "Content-Type: application/pkcs7-mime; smime-type=enveloped-data;"
                            " name=\"smime.p7m\"\r\nContent-Transfer-Encoding: base64\r\n"
                            "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n\r\n"
                            "MIAGCSqGSIb3DQEHA6CAU0VBTEVELVA3TQ==\r\n";
    const std::string bin = "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
                            "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\nQVRUQUNITUVOVAABQllURVM=\r\n";
    // Unlike the sample of the first test this has no message headers in front, so it can be a
    // child of another multipart or finish the headers of a forwarded message.
    const std::string pgp = multipart(
        "multipart/encrypted; protocol=\"application/pgp-encrypted\"", "enc",
        {"Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n",
         "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n"
         "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA0SEALED\r\n-----END PGP MESSAGE-----\r\n"});
    // FORWARDED BODY is plain text with no name, yet it isn't the message's own text. The script
    // compares the leaves inside a message/rfc822 part whatever their type, so a body written
    // there shows up as a change.
    const std::string fwd = "Content-Type: message/rfc822\r\n\r\nFrom: x@example.test\r\n"
                            "Subject: forwarded\r\n\r\nFORWARDED BODY\r\n";
    // The encryption is inside the forwarded message, so it doesn't seal the outer one: the row
    // with a text beside it expects the new text to be taken. pgp starts with its Content-Type
    // line and so completes the forwarded message's header block.
    const std::string fwdSealed = "Content-Type: message/rfc822\r\n\r\nFrom: x@example.test\r\n"
                                  "Subject: sealed\r\nMIME-Version: 1.0\r\n" +
                                  pgp;
    // The signed content is data with no text part in it, and the row expects a refusal: a text
    // written into the signed part would change what the signature covers.
    const std::string signedOdd = multipart(
        "multipart/signed; protocol=\"application/pgp-signature\"; micalg=pgp-sha256", "sig",
        {"Content-Type: application/octet-stream\r\n\r\nSIGNED BYTES\r\n",
         "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n\r\n"
         "-----BEGIN PGP SIGNATURE-----\r\n\r\niQEzBAEBCAAd\r\n"
         "-----END PGP SIGNATURE-----\r\n"});
    // The leading line break closes an empty header block. Without it From and Subject would be
    // read as headers of the part itself, not of the message it carries.
    const std::string forwardedBare = "\r\nFrom: x@example.test\r\nSubject: first\r\n\r\n"
                                      "FIRST BODY\r\n";
    const std::string forwardedBare2 = "\r\nFrom: y@example.test\r\nSubject: second\r\n\r\n"
                                       "SECOND BODY\r\n";
    // inlineNamed and textFile carry a name in the same place, and the first word of the
    // disposition tells them apart: Python's get_body may take an inline part as the body, but
    // passes over an attachment.
    const std::string inlineNamed = "Content-Type: text/plain\r\nContent-Disposition: inline; "
                                    "filename=\"notes.txt\"\r\n\r\nNOTES\r\n";
    const std::string textFile = "Content-Type: text/plain\r\nContent-Disposition: attachment; "
                                 "filename=\"a.txt\"\r\n\r\nFILE TEXT\r\n";
    const std::string page = "Content-Type: text/html; charset=us-ascii\r\n\r\n<p>old page</p>\r\n";
    const std::string image = "Content-Type: image/png; name=\"i.png\"\r\nContent-ID: <i1>\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n";
    const std::string pageFile = "Content-Type: text/html\r\nContent-Disposition: attachment; "
                                 "filename=\"ah.html\"\r\n\r\n<p>FILE PAGE</p>\r\n";
    const std::string pageNamed = "Content-Type: text/html\r\nContent-Disposition: inline; "
                                  "filename=\"page.html\"\r\n\r\n<p>NAMED PAGE</p>\r\n";
    const std::string signature = "Content-Type: application/pgp-signature; name=\"signature.asc\""
                                  "\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\n\r\niQEzBAEBCAAd\r\n"
                                  "-----END PGP SIGNATURE-----\r\n";
    const std::string status = "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; "
                               "x\r\n\r\nFinal-Recipient: rfc822; c@d\r\nAction: failed\r\n"
                               "Status: 5.0.0\r\n";
    const std::string report = "multipart/report; report-type=delivery-status";
    // Whether the text is taken (in a part a reader shows) or the call is
    // refused, which leaves the message as it was.
    struct Shape {
        // Sketches the tree of parts and names the row in the script's output. It goes into a
        // Python string unescaped, so no single quote or backslash may stand in it.
        const char* label;
        std::string mime;
        bool taken;
        // A message that is only an attachment is read with an empty text
        // in front of it: before a set, an empty plain body where python
        // finds none.
        bool emptyTextAdded = false;
    };
    // Four rows expect a refusal: the digest of one p7m, the unknown multipart with an encrypted
    // part, the signed data and the encrypted message itself. The others are taken, also where the
    // message has no text of its own. In mixed{forwarded} a new text part has to be made, since
    // the forwarded text may not change. Rows with a file in front, such as mixed{p7m attachment,
    // text}, fail if the first part is simply taken for the body.
    const Shape shapes[] = {
        {"mixed{forwarded, text}", multipart("multipart/mixed", "m", {fwd, text}), true},
        {"mixed{forwarded sealed, text}", multipart("multipart/mixed", "m", {fwdSealed, text}),
         true},
        {"mixed{forwarded}", multipart("multipart/mixed", "m", {fwd}), true},
        {"mixed{text attachment, a.bin}",
         multipart("multipart/mixed", "m",
                   {"Content-Type: text/plain\r\nContent-Disposition: attachment; "
                    "filename=\"notes.txt\"\r\n\r\nNOTES FILE\r\n",
                    bin}),
         true},
        {"mixed{p7m attachment, text}", multipart("multipart/mixed", "m", {p7m, text}), true},
        {"parallel{p7m, text}", multipart("multipart/parallel", "p", {p7m, text}), true},
        {"report{p7m, text}",
         multipart("multipart/report; report-type=delivery-status", "r", {p7m, text}), true},
        {"mixed{parallel{p7m, text}, a.bin}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/parallel", "p", {p7m, text}), bin}),
         true},
        {"report{encrypted, text}",
         multipart("multipart/report; report-type=delivery-status", "r", {pgp, text}), true},
        {"digest{p7m}", multipart("multipart/digest", "d", {p7m}), false},
        {"x-unknown{encrypted, a.bin}", multipart("multipart/x-unknown", "u", {pgp, bin}), false},
        {"signed{octet-stream, signature}", signedOdd, false},
        // In a digest a part that names no type is a message.
        {"digest{message, message}",
         multipart("multipart/digest", "d", {forwardedBare, forwardedBare2}), true},
        {"digest{text, message}", multipart("multipart/digest", "d", {text, forwardedBare}), true},
        {"mixed{unnamed type attachment, text}",
         multipart(
             "multipart/mixed", "m",
             {"Content-Disposition: attachment; filename=\"n.txt\"\r\n\r\nfile text\r\n", text}),
         true},
        // A boundary that never comes, or none at all: no reader shows the
        // text, which a body set replaces.
        {"mixed, boundary never comes",
         "Content-Type: multipart/mixed; boundary=\"ZZ\"\r\n\r\nno delimiters\r\n", true},
        {"mixed, no boundary", "Content-Type: multipart/mixed\r\n\r\nno delimiters\r\n", true},
        // A text part is the body unless its disposition says attachment,
        // whatever name it carries.
        {"mixed{inline named text}", multipart("multipart/mixed", "m", {inlineNamed}), true},
        {"mixed{inline named text, text}", multipart("multipart/mixed", "m", {inlineNamed, text}),
         true},
        {"mixed{text named by its type, a.bin}",
         multipart("multipart/mixed", "m",
                   {"Content-Type: text/plain; name=\"body.txt\"\r\n\r\nNAMED BODY\r\n", bin}),
         true},
        {"mixed{text attachment, inline named text}",
         multipart("multipart/mixed", "m", {textFile, inlineNamed}), true},
        {"mixed{mixed{a.bin}, text}",
         multipart("multipart/mixed", "m", {multipart("multipart/mixed", "n", {bin}), text}), true},
        {"mixed{alternative{text, html}, a.bin}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "a", {text, page}), bin}),
         true},
        {"mixed{latin-1 text attachment, text}",
         multipart("multipart/mixed", "m",
                   {"Content-Type: text/plain; charset=iso-8859-1\r\nContent-Disposition: "
                    "attachment; filename=\"a.txt\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                    "na\xefve caf\xe9\r\n",
                    text}),
         true},
        // Readers take a disposition's first word; a named inline text is a
        // file the list shows and stays one; encrypted text is never the body.
        {"mixed{text attachment with a trailing word, text}",
         multipart("multipart/mixed", "m",
                   {"Content-Type: text/plain\r\nContent-Disposition: attachment junk; "
                    "filename=\"a.txt\"\r\n\r\nFILE TEXT\r\n",
                    text}),
         true},
        {"encrypted{control, text data}",
         multipart("multipart/encrypted; protocol=\"application/pgp-encrypted\"", "enc",
                   {"Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n",
                    "Content-Type: text/plain\r\n\r\n-----BEGIN PGP MESSAGE-----\r\n\r\n"
                    "hQEMA0SEALED\r\n-----END PGP MESSAGE-----\r\n"}),
         false},
        // A report's plain body is never its HTML.
        {"report{html, text}", multipart(report, "r", {page, text}), true},
        {"report{html, status}", multipart(report, "r", {page, status}), true},
        {"report{text, status, message}", multipart(report, "r", {text, status, fwd}), true},
        // A related part's body is its root: the first part or the one start names.
        {"related{html, image}", multipart("multipart/related", "rel", {page, image}), true},
        {"related{image, html} with start",
         multipart("multipart/related; start=\"<root@x>\"", "rel",
                   {image, "Content-ID: <root@x>\r\n" + page}),
         true},
        // A file among the alternatives keeps its bytes; the text goes beside it.
        {"alternative{text attachment, html}",
         multipart("multipart/alternative", "a", {textFile, page}), true},
        {"alternative{inline named text, html}",
         multipart("multipart/alternative", "a", {inlineNamed, page}), true},
        {"alternative{base64 text named by its type, html}",
         multipart("multipart/alternative", "a",
                   {"Content-Type: text/plain; name=\"n.txt\"\r\nContent-Transfer-Encoding: "
                    "base64\r\n\r\nTkFNRUQgRklMRQ==\r\n",
                    page}),
         true},
        {"alternative{text, html attachment}",
         multipart("multipart/alternative", "a", {text, pageFile}), true},
        {"alternative{text, inline named html, html}",
         multipart("multipart/alternative", "a", {text, pageNamed, page}), true},
        {"alternative{inline named text, text, html}",
         multipart("multipart/alternative", "a", {inlineNamed, text, page}), true},
        {"alternative{text, inline named html}",
         multipart("multipart/alternative", "a", {text, pageNamed}), true},
        {"alternative{text, html named by its type}",
         multipart("multipart/alternative", "a",
                   {text, "Content-Type: text/html; name=\"p.html\"\r\nContent-Transfer-Encoding: "
                          "base64\r\n\r\nPHA+TkFNRUQ8L3A+\r\n"}),
         true},
        {"mixed{alternative{text attachment, html}, a.bin}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "a", {textFile, page}), bin}),
         true},
        {"mixed{text, inline named html, a.bin}",
         multipart("multipart/mixed", "m", {text, pageNamed, bin}), true},
        {"mixed{inline named html, a.bin}", multipart("multipart/mixed", "m", {pageNamed, bin}),
         true},
        {"alternative{text, signed{inline named html, signature}}",
         multipart("multipart/alternative", "a",
                   {text, multipart("multipart/signed; protocol=\"application/pgp-signature\"; "
                                    "micalg=pgp-sha256",
                                    "sig", {pageNamed, signature})}),
         true},
    };
    // editAndWrite parses these names, and the script reads them again at the end of the row
    // label: a taken row ending in HtmlBody must show the new text in the HTML body, any other in
    // the plain one. A new step name therefore has to end in the setter it calls last.
    const char* const steps[] = {"Body",
                                 "HtmlBody",
                                 "Clone, Body",
                                 "Clone, HtmlBody",
                                 "bundle XML, Body",
                                 "bundle XML, HtmlBody"};
    // A message that is one file keeps it: the text goes in front, and a
    // related part's new root is the text, whatever start named. Read by
    // LoadEml too.
    const Shape wholeFiles[] = {
        {"a text file alone", inlineNamed, true},
        {"an inline named page alone", pageNamed, true},
        {"a page file alone", pageFile, true, true},
        {"a base64 text named by its type alone",
         "Content-Type: text/plain; charset=utf-8; name=\"n.txt\"\r\nContent-Transfer-Encoding: "
         "base64\r\n\r\nTkFNRUQgRklMRQ==\r\n",
         true},
        {"a base64 page named by its type alone",
         "Content-Type: text/html; name=\"p.html\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "PHA+TkFNRUQ8L3A+\r\n",
         true},
        {"related{inline named text, image}",
         multipart("multipart/related", "rel", {inlineNamed, image}), true},
        {"related{inline named html, image}",
         multipart("multipart/related", "rel", {pageNamed, image}), true},
        {"related{html, text attachment} with start naming the file",
         multipart("multipart/related; start=\"<f@x>\"", "rel",
                   {page, "Content-ID: <f@x>\r\n" + textFile}),
         true},
        // Data named by nothing is still kept whole.
        {"an image with only a Content-ID alone",
         "Content-Type: image/png\r\nContent-ID: <i1>\r\nContent-Transfer-Encoding: base64\r\n"
         "\r\niVBORw0KGgo=\r\n",
         true},
        {"a forwarded message with no disposition alone", fwd, true},
        {"a calendar alone",
         "Content-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\nBEGIN:VCALENDAR\r\n"
         "END:VCALENDAR\r\n",
         true},
        {"a table of values alone", "Content-Type: text/csv\r\n\r\na,b\r\n1,2\r\n", true},
        // Texts named by their types inside alternatives are the message's
        // text, wherever the alternatives stand.
        {"mixed{image, alternative{text named by its type, page named by its type}}",
         multipart("multipart/mixed", "m",
                   {image, multipart("multipart/alternative", "a",
                                     {"Content-Type: text/plain; name=\"a.txt\"\r\n\r\nOLD "
                                      "TEXT\r\n",
                                      "Content-Type: text/html; name=\"a.html\"\r\n\r\n<p>OLD "
                                      "PAGE</p>\r\n"})}),
         true},
    };
    // After another text, a text named only by its type is a file readers
    // list; it stays one when a page then a text are set.
    const Shape namedAfter[] = {
        {"mixed{text, text named by its type}",
         multipart("multipart/mixed", "m",
                   {text, "Content-Type: text/plain; name=\"n.txt\"\r\n\r\nNAMED FILE\r\n"}),
         true},
        {"mixed{text, mixed{text named by its type, a.bin}}",
         multipart(
             "multipart/mixed", "m",
             {text, multipart("multipart/mixed", "n",
                              {"Content-Type: text/plain; name=\"n.txt\"\r\n\r\nNAMED "
                               "FILE\r\n",
                               "Content-Type: application/octet-stream\r\nContent-Disposition: "
                               "attachment; filename=\"a.bin\"\r\n\r\nBIN\r\n"})}),
         true},
    };
    // A two-step name ends in Body but not in HtmlBody, so the script looks for the text in the
    // plain body. It sees only the final message, and a file lost in the first set shows there as
    // well.
    const char* const twoSteps[] = {"Body", "HtmlBody then Body", "LoadEml, HtmlBody then Body",
                                    "Clone, HtmlBody then Body", "bundle XML, HtmlBody then Body"};
    const char* const fileSteps[] = {
        "Body",        "HtmlBody",        "LoadEml, Body",    "LoadEml, HtmlBody",
        "Clone, Body", "Clone, HtmlBody", "bundle XML, Body", "bundle XML, HtmlBody"};
    std::string cases = "[";
    auto addRows = [&](const Shape& s, const auto& stepList) {
        // One input a shape and one output a step, both numbered by the length of cases. The first
        // pair is in1.eml and out1.eml; the length grows before the next name is made, so no
        // output is written twice.
        const std::string in = tmp.file("in" + std::to_string(cases.size()) + ".eml");
        std::ofstream(in, std::ios::binary) << kHead << s.mime;
        for (const char* step : stepList) {
            const std::string out = tmp.file("out" + std::to_string(cases.size()) + ".eml");
            const std::string said = editAndWrite(kHead + s.mime, step, out);
            // The six values stand in the order in which the script unpacks them: input, output,
            // label, taken, said, added. The flags are spelled True and False as Python needs
            // them; a lower-case true would be an unknown name there.
            cases += std::string(cases.size() > 1 ? "," : "") + "('" + in + "', '" + out + "', '" +
                     s.label + " / " + step + "', " + (s.taken ? "True" : "False") + ", '" + said +
                     "', " + (s.emptyTextAdded ? "True" : "False") + ")";
        }
    };
    for (const Shape& s : shapes)
        addRows(s, steps);
    for (const Shape& s : wholeFiles)
        addRows(s, fileSteps);
    for (const Shape& s : namedAfter)
        addRows(s, twoSteps);
    // The script's others() lists what an edit may not change, sorted so that a part may move.
    // Outside a forwarded message it leaves out unnamed text parts, and a named one only if Python
    // takes it as the body, its disposition gives no filename and its name wasn't among the
    // attachments listed before the set. An unlisted body named only by its type may thus be
    // replaced, while inlineNamed with its notes.txt has to keep its text.
    cases += "]";
    // Every file, encrypted datum and part of a forwarded message reads
    // byte-equal to the input; a taken text is what a reader finds as the
    // body; and every body getter reads what python takes as the body (its
    // get_body), before and after.
    const std::string said = testhelp::runPython(
        "import email, email.policy, re\n"
        "def isText(p):\n"
        "    return (p.get_content_type() in ('text/plain', 'text/html') and\n"
        "            not p.is_attachment() and p.get_filename() is None and\n"
        "            p.get_param('name') is None)\n"
        "def others(m, listed):\n"
        "    bodies = [id(b) for b in (m.get_body(('plain',)), m.get_body(('html',))) if b]\n"
        "    out = []\n"
        "    def walk(p, inside):\n"
        "        if p.get_content_type() == 'message/rfc822':\n"
        "            f = p.get_payload(0)\n"
        "            out.append(('message/rfc822', str(f['From']), str(f['Subject'])))\n"
        "            walk(f, True)\n"
        "        elif p.get_content_maintype() == 'multipart':\n"
        "            # A multipart whose boundary never came holds text only.\n"
        "            if p.is_multipart():\n"
        "                for c in p.get_payload(): walk(c, inside)\n"
        "        elif inside or not (isText(p) or (id(p) in bodies and p.get_param(\n"
        "                'filename', header='content-disposition') is None and\n"
        "                p.get_filename() not in listed)):\n"
        "            # A text file reads as the same text (its label holds too).\n"
        "            out.append((p.get_content_type(), p.get_content() if\n"
        "                        p.get_content_maintype() == 'text' else "
        "p.get_payload(decode=True)))\n"
        "    walk(m, False)\n"
        "    return sorted(out)\n"
        "# The writer completes an HTML page (and names its charset): the text counts.\n"
        "def norm(t):\n"
        "    return ' '.join(re.sub('<[^>]*>', ' ', t).split())\n"
        "def readers(m, fout, stage, has, row, added=False):\n"
        "    got = []\n"
        "    for i, kind in enumerate(('plain', 'html')):\n"
        "        py = m.get_body(preferencelist=(kind,))\n"
        "        want = norm(py.get_content()) if py else None\n"
        "        ours = open(fout + '.' + kind + '.' + stage, 'rb').read().decode()\n"
        "        if added and kind == 'plain' and py is None and ours == '1' and has[i] == '1':\n"
        "            continue\n"
        "        if (ours[0] == '1') != (py is not None) or (py and norm(ours[1:]) != want):\n"
        "            got.append('%s %s reads %r, python %r' % (stage, kind, ours, want))\n"
        "        if has[i] != ('1' if py else '0'):\n"
        "            got.append('%s has %s body: %s' % (stage, kind, has))\n"
        "    py = m.get_body(preferencelist=('html',)) or m.get_body(preferencelist=('plain',))\n"
        "    body = norm(open(fout + '.body.' + stage, 'rb').read().decode())\n"
        "    if py and body != norm(py.get_content()): got.append(stage + ' Body is ' + "
        "repr(body))\n"
        "    return [row + ': ' + g for g in got]\n"
        "bad = []\n"
        "for fin, fout, row, taken, said, added in " +
        cases +
        ":\n"
        "    pol = email.policy.default\n"
        "    a = email.message_from_bytes(open(fin, 'rb').read(), policy=pol)\n"
        "    raw = open(fout, 'rb').read()\n"
        "    b = email.message_from_bytes(raw, policy=pol)\n"
        "    listed = open(fout + '.listed').read().split('\\n')\n"
        "    if others(a, listed) != others(b, listed):\n"
        "        bad.append(row + ': a file or message changed')\n"
        "    has = open(fout + '.has').read()\n"
        "    bad += readers(a, fout, 'before', has[:2], row, added)\n"
        "    bad += readers(b, fout, 'after', has[2:], row)\n"
        "    if not taken:\n"
        "        if b'changed text' in raw: bad.append(row + ': text written in')\n"
        "        if said == 'true': bad.append(row + ': answered true')\n"
        "        continue\n"
        "    if said == 'false': bad.append(row + ': refused')\n"
        "    body = b.get_body(preferencelist=('html',) if row.endswith('HtmlBody') else "
        "('plain',))\n"
        "    if body is None or 'changed text' not in body.get_content():\n"
        "        bad.append(row + ': text not where a reader sees it')\n"
        "print(len(bad), *bad, sep='\\n')\n");
    // norm() drops tags and folds white space before a getter is compared with Python, so a bare
    // paragraph and the completed page around it read the same. In a refused row an answer of -
    // passes, because put_Body gives none, but true doesn't; in a taken row false fails even if
    // the text arrived. The extra empty plain body of emptyTextAdded is let through only before
    // the set, as the call for the edited message leaves that flag out.
    EXPECT_EQ(said, "0\n") << said;
}

// A mixed message's own text is in its first alternative (or related part);
// a later one is a file readers list, and a set never writes over it.
// Each shape, saved, then edited by each step: a python list of (input
// file, output file, row label, what SetHtmlBody answered).
template <size_t S>
std::string editRows(const testhelp::TempDir& tmp, const std::string& prefix,
                     const std::pair<const char*, std::string> (&shapes)[S]) {
    // Ten steps for each shape. The scripts test a row's ending for the setter called last and
    // search the row for then to learn that a page was set first. A shape's label is in the same
    // string, so it must not contain then, and the words related and encrypted in it change which
    // checks a script makes.
    const char* const steps[] = {"Body",
                                 "HtmlBody",
                                 "HtmlBody then Body",
                                 "LoadEml, Body",
                                 "LoadEml, HtmlBody",
                                 "LoadEml, HtmlBody then Body",
                                 "Clone, HtmlBody",
                                 "Clone, HtmlBody then Body",
                                 "bundle XML, Body",
                                 "bundle XML, HtmlBody"};
    std::string cases = "[";
    // Numbers inputs and outputs in one run, so a shape takes eleven numbers: with prefix later
    // the first shape is saved as later0.eml and its outputs are later1.eml to later10.eml, and
    // the second is saved as later11.eml.
    int n = 0;
    for (const auto& [label, mime] : shapes) {
        const std::string in = tmp.file(prefix + std::to_string(n++) + ".eml");
        std::ofstream(in, std::ios::binary) << kHead << mime;
        for (const char* step : steps) {
            const std::string out = tmp.file(prefix + std::to_string(n++) + ".eml");
            const std::string said = editAndWrite(kHead + mime, step, out);
            // Python allows a comma after the last tuple, so no test for the first row is needed
            // here.
            cases +=
                "('" + in + "', '" + out + "', '" + label + " / " + step + "', '" + said + "'),";
        }
    }
    return cases + "]";
}

// Twelve shapes by the ten steps of editRows make 120 rows, none of which may be refused. Each
// shape has the message's own content or an image in front and something after it that also holds
// texts; what comes later has to be kept whole whichever setter runs.
TEST(EncryptedBody, LaterAlternativesInAMixedStayFiles) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string text = "Content-Type: text/plain\r\n\r\nown text\r\n";
    const std::string page = "Content-Type: text/html\r\n\r\n<p>own page</p>\r\n";
    const std::string image = "Content-Type: image/png; name=\"i.png\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n";
    // The type parameter alone names these texts. The test before has such an alternative after an
    // image, where it is the message's text and is replaced; here another alternative comes before
    // it, so the place and not the name makes it a file.
    const std::string named =
        multipart("multipart/alternative", "n",
                  {"Content-Type: text/plain; name=\"a.txt\"\r\n\r\nOLD TEXT\r\n",
                   "Content-Type: text/html; name=\"a.html\"\r\n\r\n<p>OLD PAGE</p>\r\n"});
    // No name marks these texts as files, so only standing after the first alternative or inside a
    // signed part tells them from the message's own text.
    const std::string unnamed = multipart("multipart/alternative", "u",
                                          {"Content-Type: text/plain\r\n\r\nOLD TEXT\r\n",
                                           "Content-Type: text/html\r\n\r\n<p>OLD PAGE</p>\r\n"});
    const std::string signature = "Content-Type: application/pgp-signature\r\n\r\n-----BEGIN PGP "
                                  "SIGNATURE-----\r\nAAAA\r\n-----END PGP SIGNATURE-----\r\n";
    // Python's iter_attachments passes over the first alternative, related, plain and HTML part
    // directly in a mixed message and yields the rest. A second alternative is thus one
    // attachment, and so is a signed part. In the row with an empty text the first alternative has
    // nothing to show, and the second must stay a file all the same.
    const std::pair<const char*, std::string> shapes[] = {
        {"mixed{alternative{text}, alternative{named texts}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {text}), named})},
        {"mixed{alternative{page}, alternative{named texts}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {page}), named})},
        {"mixed{alternative{empty text}, alternative{named texts}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {"Content-Type: text/plain\r\n\r\n"}),
                    named})},
        {"mixed{alternative{text}, image, alternative{named texts}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {text}), image, named})},
        {"mixed{related{page, image}, related{named page, image}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/related", "o", {page, image}),
                    multipart("multipart/related", "r",
                              {"Content-Type: text/html; name=\"a.html\"\r\n\r\n<p>OLD "
                               "PAGE</p>\r\n",
                               image})})},
        // A signed part after the message's own content is attached whole.
        {"mixed{alternative{text}, signed{alternative{texts}, signature}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {text}),
                    multipart("multipart/signed; protocol=\"application/pgp-signature\"", "s",
                              {unnamed, signature})})},
        {"mixed{image, signed{text, signature}}",
         multipart(
             "multipart/mixed", "m",
             {image, multipart("multipart/signed; protocol=\"application/pgp-signature\"", "s",
                               {"Content-Type: text/plain\r\n\r\nSIGNED TEXT\r\n", signature})})},
        {"parallel{image, signed{alternative{texts}, signature}}",
         multipart("multipart/parallel", "m",
                   {image, multipart("multipart/signed; protocol=\"application/pgp-signature\"",
                                     "s", {unnamed, signature})})},
        {"mixed{alternative{text}, mixed{signed{alternative{texts}, signature}}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {text}),
                    multipart("multipart/mixed", "i",
                              {multipart("multipart/signed; protocol=\"application/pgp-signature\"",
                                         "s", {unnamed, signature})})})},
        {"mixed{image, mixed{signed{alternative{texts}, signature}}}",
         multipart("multipart/mixed", "m",
                   {image, multipart("multipart/mixed", "i",
                                     {multipart("multipart/signed; "
                                                "protocol=\"application/pgp-signature\"",
                                                "s", {unnamed, signature})})})},
        {"mixed{alternative{text}, alternative{texts}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {text}), unnamed})},
        {"mixed{alternative{page}, alternative{texts}}",
         multipart("multipart/mixed", "m",
                   {multipart("multipart/alternative", "o", {page}), unnamed})},
    };
    // The script compares each attachment as its list of leaves, type and decoded bytes in order.
    // New boundaries or another transfer encoding inside a kept part pass; a changed byte, a lost
    // leaf or one in another place doesn't.
    const std::string cases = editRows(tmp, "later", shapes);
    // What python lists as files keeps every byte; the new text (and page)
    // is what python takes as the body.
    const std::string said = testhelp::runPython(
        "import email, email.policy\n"
        "def leaves(p):\n"
        "    if p.is_multipart(): return [x for c in p.get_payload() for x in leaves(c)]\n"
        "    return [(p.get_content_type(), p.get_payload(decode=True))]\n"
        "def files(m):\n"
        "    return [leaves(p) for p in m.iter_attachments()]\n"
        "def body(m, kind):\n"
        "    b = m.get_body(preferencelist=(kind,))\n"
        "    return b.get_content() if b else ''\n"
        "bad = []\n"
        "for fin, fout, row, said in " +
        cases +
        ":\n"
        "    pol = email.policy.default\n"
        "    a = email.message_from_bytes(open(fin, 'rb').read(), policy=pol)\n"
        "    b = email.message_from_bytes(open(fout, 'rb').read(), policy=pol)\n"
        "    if files(a) != files(b): bad.append(row + ': a listed file changed')\n"
        "    if said == 'false': bad.append(row + ': refused')\n"
        "    if row.endswith('HtmlBody') and 'changed text' not in body(b, 'html'):\n"
        "        bad.append(row + ': page not where python reads it')\n"
        "    if row.endswith('Body') and not row.endswith('HtmlBody'):\n"
        "        if 'changed text' not in body(b, 'plain'):\n"
        "            bad.append(row + ': text not where python reads it')\n"
        "        # Body on a related part writes its root, the page set before.\n"
        "        if 'then' in row and 'related' not in row and 'first page' not in body(b, "
        "'html'):\n"
        "            bad.append(row + ': page not where python reads it')\n"
        "print(len(bad), *bad, sep='\\n')\n");
    // A row ending in HtmlBody has to show the new page; a row ending in then Body the new text
    // and, unless related stands in its label, the page set first. A failed check adds a line and
    // lets the loop go on, so one run can report many rows.
    EXPECT_EQ(said, "0\n") << said;
}

// Where the alternative that takes a new text also holds a later part of its
// kind (a named inline file, an older text), readers that show the last
// alternative would show that part instead.
TEST(EncryptedBody, NewTextIsTheLastAlternativeOfItsKind) {
    // Thirteen shapes by the ten steps of editRows. Since the new text has to be both the first
    // and the last of its kind, a named inline text can stand on neither side of it in the same
    // alternative: it has to leave or become an attachment.
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string text = "Content-Type: text/plain\r\n\r\nOLD TEXT\r\n";
    const std::string page = "Content-Type: text/html\r\n\r\n<p>OLD PAGE</p>\r\n";
    const std::string image = "Content-Type: image/png; name=\"i.png\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n\r\niVBORw0K\r\n";
    const std::string inlineText = "Content-Type: text/plain\r\nContent-Disposition: inline; "
                                   "filename=\"a.txt\"\r\n\r\nNAMED TEXT\r\n";
    const std::string inlinePage = "Content-Type: text/html\r\nContent-Disposition: inline; "
                                   "filename=\"a.html\"\r\n\r\n<p>NAMED PAGE</p>\r\n";
    // Named by the type alone, this counts for the script as the text when directly in an
    // alternative and as a file elsewhere. The shape with typeText beside mixed{image, typePage}
    // has one of each: typePage's parent is the mixed part, so its bytes must be kept.
    const std::string typeText = "Content-Type: text/plain; name=\"a.txt\"\r\n\r\nNAMED TEXT\r\n";
    const std::string typePage =
        "Content-Type: text/html; name=\"a.html\"\r\n\r\n<p>NAMED PAGE</p>\r\n";
    // Holds no unnamed text, so in the four shapes built on it there is nothing a set may write
    // over; a part has to be added and both files kept.
    const std::string namedAlt = multipart("multipart/alternative", "a", {inlineText, inlinePage});
    // The related row checks one thing more: its type parameter names the root's type, and the
    // script requires the first part to match it after the edit, so putting another kind of part
    // in the alternative's place needs the parameter changed or dropped. In the report row the
    // types of the parts after the first must stay as they were, so a file taken out of the
    // alternative can't be put among them and has to remain within the first part.
    const std::pair<const char*, std::string> shapes[] = {
        {"alternative{inline named text, inline named page}", namedAlt},
        {"mixed{image, alternative{inline named text, inline named page}}",
         multipart("multipart/mixed", "m", {image, namedAlt})},
        {"mixed{alternative{inline named text, inline named page}, image}",
         multipart("multipart/mixed", "m", {namedAlt, image})},
        {"related{alternative{inline named text, inline named page}, image} naming its type",
         multipart("multipart/related; type=\"multipart/alternative\"", "r", {namedAlt, image})},
        // A report keeps its parts in their places; so does a message that
        // python does not read the new text from.
        {"report{alternative{text, page, inline named text, inline named page}, status}",
         multipart("multipart/report; report-type=delivery-status", "r",
                   {multipart("multipart/alternative", "a", {text, page, inlineText, inlinePage}),
                    "Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; x\r\n\r\n"
                    "Final-Recipient: rfc822; c@d\r\nAction: failed\r\nStatus: 5.0.0\r\n"})},
        {"alternative{alternative{text, page}, text, page}",
         multipart("multipart/alternative", "o",
                   {multipart("multipart/alternative", "a", {text, page}), text, page})},
        {"alternative{text, text with no type}",
         multipart("multipart/alternative", "a", {text, "\r\nOLD TEXT WITH NO TYPE\r\n"})},
        {"alternative{encrypted text, text, page}",
         multipart("multipart/alternative", "a",
                   {multipart("multipart/encrypted; protocol=\"application/pgp-encrypted\"", "e",
                              {"Content-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n",
                               "Content-Type: text/plain\r\n\r\nSEALED TEXT\r\n"}),
                    text, page})},
        {"alternative{text named by type, mixed{image, page named by type}}",
         multipart("multipart/alternative", "a",
                   {typeText, multipart("multipart/mixed", "m", {image, typePage})})},
        {"alternative{text, page, inline named page}",
         multipart("multipart/alternative", "a", {text, page, inlinePage})},
        {"alternative{text, related{page, image}, inline named page}",
         multipart("multipart/alternative", "a",
                   {text, multipart("multipart/related", "r", {page, image}), inlinePage})},
        {"alternative{inline named text, text, page}",
         multipart("multipart/alternative", "a", {inlineText, text, page})},
        {"alternative{text, inline named text, page}",
         multipart("multipart/alternative", "a", {text, inlineText, page})},
    };
    // later() finds the first branch of an alternative that holds the new text and fails the row
    // if a branch after it has a leaf of the same type that isn't an attachment. With the branches
    // new text, inline text, page the text is in branch 0, and branch 1 fails the row. Whole
    // branches are searched, so a page inside a related part counts as well.
    const std::string cases = editRows(tmp, "last", shapes);
    // Python takes the first text of a kind, readers of alternatives the last
    // one: both find the new text (and page); every named part keeps its bytes.
    const std::string said = testhelp::runPython(
        "import email, email.policy\n"
        "def leaves(p):\n"
        "    return [q for q in p.walk() if not q.is_multipart()]\n"
        "# Files: a part with a file name, or named by its type outside\n"
        "# alternatives (there it is the text).\n"
        "def named(p, inAlt=False):\n"
        "    if p.is_multipart():\n"
        "        alt = p.get_content_type() == 'multipart/alternative'\n"
        "        return sorted(f for c in p.get_payload() for f in named(c, alt))\n"
        "    if p.get_filename() and (p.get_param('filename', header='content-disposition')\n"
        "                             or not inAlt):\n"
        "        return [(p.get_content_type(), p.get_filename(), p.get_payload(decode=True))]\n"
        "    return []\n"
        "def later(m, want, text):\n"
        "    # In the alternative holding the new text, a later part showing\n"
        "    # text of the same type.\n"
        "    for p in m.walk():\n"
        "        if p.get_content_type() != 'multipart/alternative': continue\n"
        "        parts = p.get_payload()\n"
        "        at = [i for i, c in enumerate(parts) if any(\n"
        "            q.get_content_type() == want and text in\n"
        "            (q.get_payload(decode=True) or b'') for q in leaves(c))]\n"
        "        if at and any(q.get_content_type() == want and not q.is_attachment()\n"
        "                      for c in parts[at[0] + 1:] for q in leaves(c)):\n"
        "            return True\n"
        "    return False\n"
        "bad = []\n"
        "for fin, fout, row, said in " +
        cases +
        ":\n"
        "    pol = email.policy.default\n"
        "    a = email.message_from_bytes(open(fin, 'rb').read(), policy=pol)\n"
        "    b = email.message_from_bytes(open(fout, 'rb').read(), policy=pol)\n"
        "    if said == 'false': bad.append(row + ': refused')\n"
        "    missing = [f for f in named(a) if f not in named(b)]\n"
        "    if missing: bad.append(row + ': named part lost %r' % missing)\n"
        "    kinds = ['html'] if row.endswith('HtmlBody') else ['plain']\n"
        "    if 'then' in row: kinds.append('html')\n"
        "    if a.get_content_type() == 'multipart/report' and ([p.get_content_type() for p in\n"
        "            a.get_payload()[1:]] != [p.get_content_type() for p in "
        "b.get_payload()[1:]]):\n"
        "        bad.append(row + ': the report parts moved')\n"
        "    for p in b.walk():\n"
        "        if (p.get_content_type() == 'multipart/related' and p.get_param('type') and\n"
        "                p.get_param('type') != p.get_payload()[0].get_content_type()):\n"
        "            bad.append(row + ': related type names no root')\n"
        "    for kind in kinds:\n"
        "        want = 'first page' if kind == 'html' and 'then' in row else 'changed text'\n"
        "        if 'encrypted' in row:\n"
        "            # Python shows the sealed text; ours stays an alternative.\n"
        "            if not any(q.get_content_type() == 'text/' + kind and want.encode() in\n"
        "                       q.get_payload(decode=True) for p in b.walk()\n"
        "                       if p.get_content_type() == 'multipart/alternative'\n"
        "                       for q in p.get_payload()):\n"
        "                bad.append(row + ': the new ' + kind + ' left the alternatives')\n"
        "            continue\n"
        "        body = b.get_body(preferencelist=(kind,))\n"
        "        if body is None or want not in body.get_content():\n"
        "            bad.append(row + ': python reads no new ' + kind)\n"
        "        if later(b, 'text/' + kind, want.encode()):\n"
        "            bad.append(row + ': an older ' + kind + ' is the last alternative')\n"
        "        ours = open(fout + '.' + kind + '.after', 'rb').read().decode()\n"
        "        if want not in ours: bad.append(row + ': we read ' + repr(ours))\n"
        "print(len(bad), *bad, sep='\\n')\n");
    // named() matches a file by type, name and decoded bytes and not by place, so moving one out
    // of an alternative passes. In the encrypted row Python takes the sealed text as the body, so
    // there the script asks only that the new part be a direct child of an alternative. The other
    // rows also read the .after file, so the message's own getter has to find the new text too.
    EXPECT_EQ(said, "0\n") << said;
}

} // namespace encryptedbody
