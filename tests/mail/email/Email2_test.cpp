// The e-mail object: default header, content fields, recipients, bodies,
// attachments and sizes.
#include "core/log/LogNull.h"
#include "mail/email/Email2.h"
#include "mime/MimeField.h"
#include "mime/address/Rfc822Address.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <string>

namespace tessaro {
namespace {

std::string field(const Email2& e, const char* name) {
    StringBuffer v;
    if (!e.getHeaderFieldNoLog(name, v)) return "<none>";
    return v.getString();
}

// A UTF-8 text as the body setters take it.
struct text : DataBuffer {
    // The length comes from strlen, so the terminating zero is not part of the body and the text
    // ends at its first zero byte.
    explicit text(const char* s) { append(s, uint32_t(std::strlen(s))); }
};

TEST(Email2, DefaultHeaderAndMessageIds) {
    Email2 a, b;
    std::vector<std::string> names;
    for (int i = 0; i < a.header().getNumFields(); ++i)
        names.push_back(a.header().getFieldAt(i)->getName());
    // The whole list is compared, so the order of the default fields and the absence of others,
    // such as Subject or From, are checked too.
    EXPECT_EQ(names, (std::vector<std::string>{"MIME-Version", "Date", "Message-ID", "Content-Type",
                                               "Content-Transfer-Encoding", "X-Priority"}));
    EXPECT_EQ(field(a, "Content-Type"), "text/plain");
    EXPECT_EQ(field(a, "X-Priority"), "3 (Normal)");
    // regex_match has to cover the complete value: the angle brackets belong to the id, and
    // lower-case hex digits would fail.
    std::regex id("<[0-9A-F]{40}@[^>]+>");
    EXPECT_TRUE(std::regex_match(field(a, "Message-ID"), id)) << field(a, "Message-ID");
    // Both objects are made one right after the other, so an id taken from a coarse clock alone
    // would repeat here.
    EXPECT_NE(field(a, "Message-ID"), field(b, "Message-ID"));
    EXPECT_GT(a.getDate().m_year, 2000);
}

TEST(Email2, ContentTypeBuilder) {
    _tsCharset utf8, none;
    utf8.setByName("utf-8");
    Email2 e;
    // Null arguments and an unset charset add no parameter. The last argument, "text/html", does
    // not show in the expected value either.
    e.setContentType("multipart/related", nullptr, nullptr, nullptr, none, "b1", nullptr,
                     "text/html");
    EXPECT_EQ(field(e, "Content-Type"), "multipart/related; boundary=\"b1\"");
    // The flag has to be set before the type is built: it shows up as format=flowed in the next
    // text/plain value, and the types set after that do not carry it.
    e.setFormatFlowed(true);
    e.setContentType("text/plain", nullptr, nullptr, nullptr, utf8, nullptr, nullptr, nullptr);
    EXPECT_EQ(field(e, "Content-Type"), "text/plain; charset=\"utf-8\"; format=flowed");
    e.setContentType("multipart/signed", nullptr, "application/pkcs7-signature", "sha1", utf8, "b2",
                     nullptr, nullptr);
    EXPECT_EQ(
        field(e, "Content-Type"),
        "multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha1; boundary=\"b2\"");
    EXPECT_EQ(e.charset().getCodePage(), 65001);
    _tsCharset latin1;
    latin1.setByName("iso-8859-1");
    // A charset passed with a type that is not text is not taken over: the code page stays 65001
    // (UTF-8) although latin1 is given.
    e.setContentType("application/octet-stream", nullptr, nullptr, nullptr, latin1, nullptr,
                     nullptr, nullptr);
    EXPECT_EQ(e.charset().getCodePage(), 65001);
    e.setContentType("application/x-pkcs7-mime", "smime.p7m", nullptr, "sha1", none, nullptr,
                     "signed-data", nullptr);
    EXPECT_EQ(field(e, "Content-Type"),
              "application/x-pkcs7-mime; name=\"smime.p7m\"; micalg=sha1; smime-type=signed-data");

    // Names match without regard to case. Removing the field also resets what was derived from it:
    // the code page goes to 0 and the type to an empty string, not null.
    e.removeHeaderField("content-type");
    EXPECT_EQ(e.charset().getCodePage(), 0);
    EXPECT_STREQ(e.contentType(), "");
}

TEST(Email2, HeaderFieldsDateAndSizes) {
    Email2 e;
    e.setHeaderField("Date", "Tue, 01 Jun 2021 10:20:30 +0000");
    EXPECT_EQ(e.getDate().m_year, 2021);
    // CR and LF are dropped from the value, not turned into a space. Left in, they would end the
    // field early and make the rest a header line of its own.
    e.setHeaderField("Subject", "line\r\nbreak");
    EXPECT_EQ(field(e, "Subject"), "linebreak");
    LogNull log;
    e.addTo("a@x.com", log);
    // Setting the field replaces the recipient list, so one address remains instead of two;
    // removing the field empties the list as well.
    e.setHeaderField("To", "b@y.com");
    EXPECT_EQ(e.getNumTo(), 1);
    e.removeHeaderField("to");
    EXPECT_EQ(e.getNumTo(), 0);
    EXPECT_EQ(field(e, "To"), "<none>");

    Email2 p{Email2::EmptyPart{}};
    p.header().addField("A", "1");
    p.header().addField("B", "2");
    p.header().addField("C", "3");
    p.body().appendCharN('x', 100);
    // 280 is the 100 body bytes plus 180 for the three fields. Signing adds 2000, giving 2280, and
    // encryption then adds a quarter of that sum: 2280 + 570 = 2850.
    EXPECT_EQ(p.estimateSendSize(), 280u);
    p.setSendSigned(true);
    EXPECT_EQ(p.estimateSendSize(), 2280u);
    p.setSendEncrypted(true);
    EXPECT_EQ(p.estimateSendSize(), 2850u);
    p.header().addField("TSZ-HeaderOnly", "1");
    p.header().addField("TSZ-Size", "12345");
    // For a header-only message the reported size comes from TSZ-Size, not from the 100 body bytes
    // held here.
    EXPECT_EQ(p.getSize(), 12345);
}

TEST(Email2, RecipientsAndSender) {
    LogNull log;
    Email2 e;
    // The comma inside the quoted name does not separate addresses, so this adds two recipients
    // and not three.
    e.addTo("\"Doe, John\" <john@x.com>, zoe@y.org", log);
    // A duplicate is recognised by its address alone, ignoring case; the first entry stays with
    // its name.
    e.addTo("JOHN@X.COM", log);
    EXPECT_EQ(e.getNumTo(), 2);
    EXPECT_EQ(field(e, "To"), "\"Doe, John\" <john@x.com>, zoe@y.org");
    e.addCc("=?utf-8?Q?J=C3=B6rg?= <j@z.de>", log);
    StringBuffer disp;
    e.getCcText(disp, true);
    EXPECT_STREQ(disp.getString(), "\"J\xc3\xb6rg\" <j@z.de>");
    e.addBcc("hidden@x.com", log);
    // Bcc recipients never show as a header field, yet they are among all recipients below: two
    // To, one Cc and one Bcc, in that order, which puts the hidden one at index 3.
    EXPECT_EQ(field(e, "Bcc"), "<none>");
    ExtPtrArray all;
    all.setOwnsItems(true);
    e.getAllRecipients(all, nullptr);
    ASSERT_EQ(all.getSize(), 4);
    EXPECT_STREQ(static_cast<StringBuffer*>(all.elementAt(3))->getString(), "hidden@x.com");

    e.setFrom("Mary Smith <mary@x.com>");
    // The name is kept as one encoded word; the field holds it decoded, as
    // every field value does, and is encoded again when written.
    ASSERT_NE(e.getFrom(), nullptr);
    EXPECT_STREQ(e.getFrom()->getNameRaw(), "=?utf-8?Q?Mary_Smith?=");
    EXPECT_EQ(field(e, "From"), "\"Mary Smith\" <mary@x.com>");
    // Setting the sender also sets Return-Path, to the bare address without the name.
    EXPECT_EQ(field(e, "Return-Path"), "mary@x.com");
    e.setFrom("not an address at all"); // no '@': still parses, as the last word
    e.setFrom("");
    StringBuffer name;
    e.getFromName(name);
    EXPECT_FALSE(std::string(name.getString()).empty());

    Email2 b;
    StringBuffer bounce;
    // The fields are added from the weakest source to the strongest: From overrides Reply-To, and
    // Return-Path overrides both. The same buffer serves all three calls, so each call must
    // replace its content and not append to it.
    b.header().replaceField("Reply-To", "<r@x.com>");
    b.getBounceAddress(bounce);
    EXPECT_STREQ(bounce.getString(), "r@x.com");
    b.header().replaceField("From", "Who <w@x.com>");
    b.getBounceAddress(bounce);
    EXPECT_STREQ(bounce.getString(), "w@x.com");
    b.header().replaceField("Return-Path", "<rp@x.com>");
    b.getBounceAddress(bounce);
    EXPECT_STREQ(bounce.getString(), "rp@x.com");

    StringBuffer w;
    // '=' introduces an escape in Q encoding, so it must itself be written as =3D. For ISO-2022-JP
    // the base64 form B is chosen instead, even for plain ASCII.
    appendEncodedWord("a=b", 3, "iso-8859-1", w);
    EXPECT_STREQ(w.getString(), "=?iso-8859-1?Q?a=3Db?=");
    w.clear();
    appendEncodedWord("ab", 2, "ISO-2022-JP", w);
    EXPECT_STREQ(w.getString(), "=?ISO-2022-JP?B?YWI=?=");

    Email2 l;
    _tsCharset latin1;
    latin1.setByName("iso-8859-1");
    // The name is converted to the message's charset before it is encoded: the UTF-8 bytes C3 B6
    // become the single Latin-1 byte F6. The address stays outside the encoded word.
    l.setCharset(latin1);
    l.addTo("J\xc3\xb6rg <j@x.com>", log);
    StringBuffer th;
    l.getToHeaderText(th);
    EXPECT_STREQ(th.getString(), "=?iso-8859-1?Q?J=F6rg?= <j@x.com>");
}

TEST(Email2, BodyCharsetChoiceAndAlternatives) {
    LogNull log;
    struct Case {
        const char* body;
        // Expected result of the charset choice: 0 means pure ASCII with no charset set, 28591 is
        // ISO-8859-1, 28592 is ISO-8859-2 and 65001 is UTF-8. U+0151 in the third case exists in
        // Latin-2 but not in Latin-1.
        int32_t codePage;
    } cases[] = {{"plain", 0},
                 {"caf\xc3\xa9", 28591},
                 {"\xc5\x91z", 28592},
                 {"\xce\xb1\xce\xb2", 65001},
                 // The euro sign has no place in either Latin table.
                 {"5 \xe2\x82\xac", 65001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        Email2 e;
        e.setBody(text(c.body), false, log);
        EXPECT_EQ(e.charset().getCodePage(), c.codePage);
        EXPECT_EQ(e.getNumParts(), 0);
        EXPECT_STREQ(e.transferEncoding(), "quoted-printable");
    }

    Email2 e;
    e.setHtmlBody(text("<p>hi</p>"), log);
    e.setBody(text("hi plain"), false, log);
    e.convertToAlternative();
    // Setting the plain body again replaces its text.
    Email2 alt;
    alt.setBody(text("first"), false, log);
    // The single body moves down to become the first part, and the message itself turns into
    // multipart/alternative, with the HTML second. The later setBody has to find that plain part
    // instead of adding a third.
    alt.addAlternativeBody(newHtmlPart(text("<b>x</b>"), alt.charset(), &log), log);
    alt.setBody(text("second"), false, log);
    ASSERT_STREQ(alt.contentType(), "multipart/alternative");
    ASSERT_EQ(alt.getNumParts(), 2);
    EXPECT_STREQ(alt.getPart(0)->contentType(), "text/plain");
    EXPECT_STREQ(alt.getPart(1)->contentType(), "text/html");
    DataBuffer b;
    alt.findBodyData(b, log);
    // The size is passed explicitly, so the comparison does not depend on a terminating zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getData()), b.getSize()), "second");
    StringBuffer term;
    alt.getTermValue("BODY", term);
    EXPECT_STREQ(term.getString(), "second");
    EXPECT_STREQ(alt.findHtmlPart()->contentType(), "text/html");

    StringBuffer html;
    html.appendDb(alt.getPart(1)->body());
    // The HTML was given without any META element, so newHtmlPart must have inserted the
    // declaration.
    EXPECT_NE(std::string(html.getString()).find("<META http-equiv=\"Content-Type\""),
              std::string::npos);
}

TEST(Email2, Attachments) {
    LogNull log;
    // The folder is cut off at the backslash and the extension is matched without regard to case.
    // The caller owns the returned part until it is added to a message.
    std::unique_ptr<Email2> a(newAttachmentPart("C:\\docs\\Photo.JPG", nullptr, "xyz", 3));
    EXPECT_STREQ(a->contentType(), "image/jpeg");
    EXPECT_STREQ(a->filename(), "Photo.JPG");
    EXPECT_STREQ(a->transferEncoding(), "base64");
    // An attachment part does not get the Date that a new message has by default.
    EXPECT_EQ(field(*a, "Date"), "<none>");
    std::unique_ptr<Email2> t(newAttachmentPart("notes.txt", nullptr, "x", 1));
    EXPECT_STREQ(t->transferEncoding(), "quoted-printable");
    std::unique_ptr<Email2> d(newAttachmentPart(nullptr, nullptr, "x", 1));
    EXPECT_STREQ(d->filename(), "attach.dat");

    Email2 e;
    e.header().replaceField("Subject", "s");
    e.setBody(text("caf\xc3\xa9"), false, log);
    StringBuffer type;
    for (const char* n : {"a.pdf", "b.png", "c.zip"})
        e.addToMixed(newAttachmentPart(n, nullptr, "data", 4), type);
    ASSERT_STREQ(e.contentType(), "multipart/mixed");
    EXPECT_EQ(field(e, "Subject"), "s");
    // The first addToMixed wraps the body as part 0, and its charset moves along with it, while
    // Subject stays on the outer message. The body is not counted as an attachment.
    EXPECT_EQ(e.getPart(0)->charset().getCodePage(), 28591);
    EXPECT_EQ(e.getNumAttachments(log, false), 3);

    // The attachments before the wanted one are listed (still in the tree);
    // the wanted one comes last and now belongs to the caller.
    ExtPtrArray taken;
    // The index counts from zero, so 1 is b.png, and a.pdf is listed before it. The array must not
    // own its items, since a.pdf still belongs to the message.
    ASSERT_TRUE(e.collectAttachments(true, taken, 1, log, false));
    ASSERT_EQ(taken.getSize(), 2);
    std::unique_ptr<Email2> detached(static_cast<Email2*>(taken.lastElement()));
    EXPECT_STREQ(detached->filename(), "b.png");
    EXPECT_EQ(e.getNumAttachments(log, false), 2);
    ExtPtrArray nothing;
    // Two attachments are left after the detach, so index 3 is out of range and the call fails.
    EXPECT_FALSE(e.collectAttachments(true, nothing, 3, log, false));

    struct Case {
        const char* header;
        // Tells whether the part sits in a multipart/mixed. It decides the inline image: an
        // attachment inside one, but not outside.
        bool inMixed;
        bool expected;
    } cases[] = {
        {"Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"a.MHT\"",
         true, true},
        {"Content-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"a.eml\"",
         true, false},
        {"Content-Type: application/pkcs7-signature", true, false},
        {"Content-Type: image/png\r\nContent-Disposition: inline", true, true},
        {"Content-Type: image/png\r\nContent-Disposition: inline", false, false},
        {"Content-Type: text/plain; name=x.txt\r\nContent-Transfer-Encoding: base64", false, true},
        {"Content-Type: text/plain", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        Email2 p{Email2::EmptyPart{}};
        // Fill the part's members the way the setters do.
        MimeHeader h;
        // The empty line appended here ends the header block.
        h.ParseMimeHeader((std::string(c.header) + "\r\n\r\n").c_str(), log, false);
        StringBuffer ct, cd, te;
        h.getFieldValue("Content-Type", ct);
        h.getFieldValue("Content-Disposition", cd);
        h.getFieldValue("Content-Transfer-Encoding", te);
        StringBuffer t(ct), nm;
        h.getFieldParam("Content-Type", "name", nm);
        // Only the bare type is passed on; the name was read from the header separately. For
        // example, "text/plain; name=x.txt" gives "text/plain" and "x.txt".
        t.chopAtChar(';');
        _tsCharset none;
        p.setContentType(t.getString(), nm.getString(), nullptr, nullptr, none, nullptr, nullptr,
                         nullptr);
        if (cd.getSize()) {
            StringBuffer disp(cd), fn;
            disp.chopAtChar(';');
            h.getFieldParam("Content-Disposition", "filename", fn);
            // A missing filename is passed as null, not as an empty name.
            p.setContentDisposition(disp.getString(), fn.getSize() ? fn.getString() : nullptr);
        }
        if (te.getSize()) p.setTransferEncoding(te.getString());
        EXPECT_EQ(p.isAttachment_A(c.inMixed, log, true), c.expected);
    }

    Email2 f{Email2::EmptyPart{}};
    _tsCharset none;
    f.setContentType("image/png", nullptr, nullptr, nullptr, none, nullptr, nullptr, nullptr);
    StringBuffer fn;
    f.getAttachmentFilename(fn);
    // With no name given, one is made up with an extension that fits the type; an unknown type
    // gets .dat.
    EXPECT_STREQ(fn.getString(), "attachedFile.png");
    f.setContentType("application/x-unknown-thing", nullptr, nullptr, nullptr, none, nullptr,
                     nullptr, nullptr);
    f.getAttachmentFilename(fn);
    EXPECT_STREQ(fn.getString(), "attachedFile.dat");
    f.setContentDisposition("attachment", "..\\..\\evil.exe");
    f.getAttachmentFilename(fn);
    // A name from the disposition is used in place of the made-up one, cut down to its last path
    // component, so that saving it cannot climb out of the target folder.
    EXPECT_STREQ(fn.getString(), "evil.exe");
}

} // namespace
} // namespace tessaro
