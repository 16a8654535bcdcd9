// Hand-made oddities for the MIME reader: broken line ends, boundary quirks,
// charset decisions and content-field parameters.
#include "core/log/LogNull.h"
#include "tests/mime/MimeTestUtil.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <string>

namespace tessaro::test {
namespace {

// Reports a failed load as a non-fatal failure and still returns the part, since a fatal ASSERT
// cannot be used in a function that returns a value. The length is passed explicitly, so texts
// with zero bytes arrive whole.
std::unique_ptr<MimeMessage2> load(const std::string& text, bool repair = true) {
    auto m = std::make_unique<MimeMessage2>();
    LogNull log;
    EXPECT_TRUE(
        m->LoadMimeComplete2(text.data(), uint32_t(text.size()), repair, log, false, false));
    return m;
}

// Built from pointer and size, not as a C string, so a body with a zero byte in it is compared in
// full.
std::string body(const MimeMessage2& m) {
    const DataBuffer& b = m.getBodyBuffer();
    return std::string(reinterpret_cast<const char*>(b.getData()), b.getSize());
}

// The line break before a delimiter belongs to the delimiter, so "one\r\n--b1" gives the body
// "one". Preamble and epilogue are not parts, two delimiters in a row make no part, and a part
// that starts with a blank line has no header but still counts. When the closing delimiter is
// absent, the last part runs to the end of the text, less its final line break.
TEST(MimeReader, MultipartBoundaryForms) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> bodies;
    } cases[] = {
        {"crlf",
         "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\npreamble\r\n--b1\r\n"
         "Content-Type: text/plain\r\n\r\none\r\n--b1\r\n\r\ntwo\r\n--b1--\r\nepilogue\r\n",
         {"one", "two"}},
        {"bare lf",
         "Content-Type: multipart/mixed; boundary=b1\n\n--b1\nContent-Type: text/plain\n\none\n"
         "--b1\nContent-Type: text/plain\n\ntwo\n--b1--\n",
         {"one", "two"}},
        {"no closing delimiter",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/plain\r\n"
         "\r\none\r\n--b1\r\nContent-Type: text/plain\r\n\r\nlast part\r\n",
         {"one", "last part"}},
        {"empty part dropped",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n--b1\r\n"
         "Content-Type: text/plain\r\n\r\nonly\r\n--b1--\r\n",
         {"only"}},
        {"boundary repeated after the closing delimiter",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/plain\r\n"
         "\r\none\r\n--b1--\r\n--b1\r\nContent-Type: text/plain\r\n\r\nepilogue\r\n",
         {"one"}},
        {"quoted boundary with blanks and a semicolon",
         "Content-Type: multipart/mixed; boundary=\"a b;c\"\r\n\r\n--a b;c\r\n"
         "Content-Type: text/plain\r\n\r\nx1\r\n--a b;c--\r\n",
         {"x1"}},
        {"alternative boundary written with a blank",
         "Content-Type: multipart/alternative; boundary=\"=_alternative 00\"\r\n\r\n"
         "--=_alternative  00\r\nContent-Type: text/plain\r\n\r\nalt\r\n--=_alternative  00--\r\n",
         {"alt"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = load(c.text);
        // Fatal on purpose: with fewer parts than expected, the loop below would ask for parts
        // that do not exist.
        ASSERT_EQ(m->getNumParts(), int(c.bodies.size()));
        for (size_t i = 0; i < c.bodies.size(); ++i)
            EXPECT_EQ(body(*m->getPart(int(i))), c.bodies[i]);
    }
}

// The header declares one blank between "alternative" and "00", while the delimiter lines have
// two. The reader accepts the lines and then stores the form they use, so getBoundary returns the
// text with two blanks.
TEST(MimeReader, BoundaryCorrectionIsStored) {
    auto m = load("Content-Type: multipart/alternative; boundary=\"=_alternative 00\"\r\n\r\n"
                  "--=_alternative  00\r\nContent-Type: text/plain\r\n\r\nalt text\r\n"
                  "--=_alternative  00--\r\n");
    StringBuffer b;
    m->getBoundary(b);
    EXPECT_STREQ(b.getString(), "=_alternative  00");
}

// With repair on, the header ends at the first empty line whichever line end it uses, and bare LFs
// in the body become CRLF: "body\nline\n" is read as "body\r\nline\r\n". A text without an empty
// line is all header and has an empty body; CR CR LF counts as one line end.
TEST(MimeReader, HeaderEndRepairs) {
    struct Case {
        const char* what;
        std::string text;
        const char* subject;
        const char* body;
    } cases[] = {
        {"crlf header, bare lf blank line", "Subject: s1\r\nX: y\r\n\nbody\nline\n", "s1",
         "body\r\nline\r\n"},
        {"all bare lf", "Subject: s2\n\nbody\n", "s2", "body\r\n"},
        {"begins with crlf", "\r\nSubject: not a header\r\n", "", "Subject: not a header\r\n"},
        {"header only", "Subject: s3\r\nX-A: 1", "s3", ""},
        {"cr cr lf line ends", "Subject: s4\r\r\nX: 1\r\r\n\r\r\nbody", "s4", "body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = load(c.text);
        StringBuffer s;
        m->getHeaderFieldDecoded("subject", s);
        EXPECT_STREQ(s.getString(), c.subject);
        EXPECT_EQ(body(*m), c.body);
    }
    // A text that begins with a line break has an empty header, so what looks like a Subject field
    // is body. The content type then stays empty instead of taking a default.
    auto m = load("\r\nSubject: x\r\n");
    EXPECT_STREQ(m->getContentTypeText(), "");
}

TEST(MimeReader, OversizedHeaderOnlyTextFails) {
    std::string big(MimeMessage2::kMaxHeaderOnlyText + 1, 'a');
    // Three characters replace three, so the length stays one above the limit. The text has no
    // line break, hence no end of header: the load has to fail and leave no fields behind.
    big.replace(0, 3, "X: ");
    MimeMessage2 m;
    LogNull log;
    EXPECT_FALSE(m.LoadMimeComplete2(big.data(), uint32_t(big.size()), false, log, false, false));
    EXPECT_EQ(m.header().getNumFields(), 0);
}

// Bodies are compared after conversion to UTF-8. In the quoted-printable row, bytes 93 and 94 are
// control codes in iso-8859-1 but curly quotes in windows-1252, so the charset is changed and 93
// becomes E2 80 9C. With no declared charset the name stays empty: a lone EF is taken as latin-1
// and becomes C3 AF, while valid UTF-8 is kept. Images and attachments keep their bytes and lose
// the charset.
TEST(MimeReader, LeafCharsetDecisions) {
    struct Case {
        const char* what;
        std::string text;
        const char* charset;
        // A std::string with an explicit length where zero bytes occur. In the "first byte zero"
        // row the header with its blank line takes 28 of the 31 characters, leaving the zero, a
        // and b; the c of the literal is cut off.
        std::string body;
    } cases[] = {
        {"image declared utf-8 is bytes",
         "Content-Type: image/jpeg; charset=utf-8\r\nContent-Transfer-Encoding: "
         "base64\r\n\r\n/9j/4A==\r\n",
         "", std::string("\xff\xd8\xff\xe0", 4)},
        {"latin-1 qp with windows-1252 quotes",
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
         "quoted-printable"
         "\r\n\r\n=93hi=94 caf=E9",
         "windows-1252", "\xe2\x80\x9chi\xe2\x80\x9d caf\xc3\xa9"},
        {"html charset from meta",
         "Content-Type: text/html\r\n\r\n<meta http-equiv=content-type content=\"text/html; "
         "charset=iso-8859-2\">\xb1",
         "iso-8859-2",
         "<meta http-equiv=content-type content=\"text/html; charset=iso-8859-2\">\xc4\x85"},
        {"html meta utf-16 without zero bytes",
         "Content-Type: text/html\r\n\r\n<meta http-equiv=content-type content=\"text/html; "
         "charset=utf-16\">\x93",
         "windows-1252",
         "<meta http-equiv=content-type content=\"text/html; charset=utf-16\">\xe2\x80\x9c"},
        {"base64 declared utf-16 but 7-bit",
         "Content-Type: text/plain; charset=utf-16\r\nContent-Transfer-Encoding: base64\r\n\r\n"
         "aGVsbG8=\r\n",
         "unicode", "hello"},
        {"undeclared 8-bit text is latin-1", "Content-Type: text/plain\r\n\r\nna\xefve", "",
         "na\xc3\xafve"},
        {"undeclared UTF-8 text stays", "Content-Type: text/plain\r\n\r\nna\xc3\xafve", "",
         "na\xc3\xafve"},
        {"koi8-r text", "Content-Type: text/plain; charset=koi8-r\r\n\r\n\xf0\xd2\xc9", "koi8-r",
         "\xd0\x9f\xd1\x80\xd0\xb8"},
        // A body that begins with a zero byte is a body all the same.
        {"first byte zero", std::string("Content-Type: text/plain\r\n\r\n\0abc", 31), "",
         std::string("\0ab", 3)},
        {"attachment text is not converted",
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Disposition: "
         "attachment\r\n\r\n\xe9",
         "", "\xe9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = load(c.text);
        EXPECT_STREQ(m->getCharset().getName(), c.charset);
        EXPECT_EQ(body(*m), c.body);
    }
}

// The declared type is text/plain; the <x-html> tag at the start of the body, after two blanks,
// overrides it.
TEST(MimeReader, XHtmlBodyBecomesHtml) {
    auto m = load("Content-Type: text/plain\r\n\r\n  <x-html><b>x</b>");
    EXPECT_STREQ(m->getContentTypeText(), "text/html");
}

// An empty string means the parameter is absent. Type and disposition come out in lower case, and
// file names lose their directories under either separator. For split parameters the charset of
// the first piece covers the later ones: iso-8859-1''caf%E9 followed by %20x.pdf gives "café
// x.pdf" in UTF-8. A quoted value with no closing quote runs to the end of the field.
TEST(MimeReader, ContentFieldParameters) {
    struct Case {
        const char* header;
        const char* type;
        const char* charset;
        const char* name;
        const char* filename;
        const char* disposition;
    } cases[] = {
        {"Content-Type: Text/Plain ; Charset = \"iso-8859-1\"", "text/plain", "iso-8859-1", "", "",
         ""},
        {"Content-Type: application/pdf; name*0*=utf-8''%E2%82%AC.txt", "application/pdf", "",
         "\xe2\x82\xac.txt", "", ""},
        {"Content-Type: application/pdf; name*0*=iso-8859-1''caf%E9; name*1*=%20x.pdf",
         "application/pdf", "", "caf\xc3\xa9 x.pdf", "", ""},
        // Given both ways, the first one counts, as python's email package reads it.
        {"Content-Type: application/pdf; name=\"plain.pdf\"; name*=utf-8'en'%C3%BC.pdf",
         "application/pdf", "", "plain.pdf", "", ""},
        {"Content-Type: application/pdf; name*=utf-8'en'%C3%BC.pdf; name=\"plain.pdf\"",
         "application/pdf", "", "\xc3\xbc.pdf", "", ""},
        {"Content-Disposition: Attachment; filename=\"C:\\\\dir\\\\evil.txt\"", "", "", "",
         "evil.txt", "attachment"},
        {"Content-Disposition: attachment; filename=\"../../etc/passwd\"", "", "", "", "passwd",
         "attachment"},
        {"Content-Disposition: attachment; filename=\"=?utf-8?Q?gr=C3=BC=C3=9Fe.txt?=\"", "", "",
         "",
         "gr\xc3\xbc\xc3\x9f"
         "e.txt",
         "attachment"},
        {"Content-Disposition: inline; filename=\"unterminated.txt", "", "", "", "unterminated.txt",
         "inline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        auto m = load(std::string(c.header) + "\r\n\r\nx");
        StringBuffer name, fn, disp;
        m->getName(name);
        m->getFilename(fn);
        m->getDisposition(disp);
        EXPECT_STREQ(m->getContentTypeText(), c.type);
        EXPECT_STREQ(m->getCharset().getName(), c.charset);
        EXPECT_STREQ(name.getString(), c.name);
        EXPECT_STREQ(fn.getString(), c.filename);
        EXPECT_STREQ(disp.getString(), c.disposition);
    }
}

// Multiparts nested far deeper than the limit: the reader stops at the limit
// (no recursion the message decides), keeps the rest as one part with its
// text as it came, and says so.
TEST(MimeReader, NestingBeyondTheLimitStaysOnePart) {
    // head grows at its end and tail at its front, so the closing delimiters come out in reverse:
    // b11999 is closed first and b0 last, as proper nesting requires.
    const int levels = 12000;
    std::string head, tail;
    for (int i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--\r\n" + tail;
    }
    const std::string text = head + "Content-Type: text/plain\r\n\r\ninnermost" + tail;
    MimeMessage2 m;
    nettest::RecordingLog log;
    ASSERT_TRUE(m.LoadMimeComplete2(text.data(), uint32_t(text.size()), true, log, false, false));
    const MimeMessage2* node = &m;
    int depth = 0;
    // Walks down with a loop, as the tree may be as deep as the limit allows. It stops at the
    // first node without exactly one part, which should be the one the reader declined to split.
    while (node->getNumParts() == 1) {
        node = node->getPart(0);
        ++depth;
    }
    EXPECT_EQ(depth, MimeMessage2::kMaxNesting);
    EXPECT_EQ(node->getNumParts(), 0);
    const std::string kept = body(*node);
    // The root, at depth 0, declares b0 and the part at depth d declares b followed by d. The node
    // at the limit therefore has the limit itself in its boundary, and its unsplit body begins
    // with that delimiter.
    const std::string b = "b" + std::to_string(MimeMessage2::kMaxNesting);
    // rfind with position 0 tests for a prefix: it looks at the start alone and does not search
    // the long text.
    EXPECT_EQ(kept.rfind("--" + b + "\r\nContent-Type: multipart/mixed", 0), 0u)
        << kept.substr(0, 80);
    EXPECT_NE(kept.find("innermost"), std::string::npos);
    EXPECT_TRUE(log.has("MIME parts nested too deeply")) << log.text.substr(0, 400);
}

// A delimiter is "--" and the boundary at the start of a line; the boundary
// text anywhere else is content.
TEST(MimeReader, DelimitersOnlyAtLineStarts) {
    // A boundary match needs more than the line start. After it may come the closing "--", blanks
    // or tabs, or the end of the line; "--b1x" is none of these and stays in the first body. The
    // last row opens right after the header's blank line and closes without a final line break.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> bodies;
    } cases[] = {
        {"a line ending in the boundary text",
         "Content-Type: multipart/mixed; boundary=\"zz9\"\r\n\r\n--zz9\r\n"
         "Content-Type: text/plain\r\n\r\nfirst line zz9\r\nsecond --zz9\r\nthird\r\n--zz9--\r\n",
         {"first line zz9\r\nsecond --zz9\r\nthird"}},
        {"the boundary as the start of a longer word",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n\r\none\r\n--b1x\r\nstill "
         "one\r\n"
         "--b1\r\n\r\ntwo\r\n--b1--\r\n",
         {"one\r\n--b1x\r\nstill one", "two"}},
        {"transport padding after the boundary",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1  "
         "\r\n\r\none\r\n--b1\t\r\n\r\ntwo\r\n"
         "--b1--  \r\n",
         {"one", "two"}},
        {"a delimiter at the very start of the body",
         "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\n\r\nonly\r\n--b1--",
         {"only"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = load(c.text);
        ASSERT_EQ(m->getNumParts(), int(c.bodies.size()));
        for (size_t i = 0; i < c.bodies.size(); ++i)
            EXPECT_EQ(body(*m->getPart(int(i))), c.bodies[i]);
    }
}

// The shape that lost an attachment: a boundary chosen as the end of one of
// the base64 lines (RFC-valid, as no line starts with it). python3's email
// package is the oracle for the decoded attachment.
TEST(MimeReader, BoundaryTextEndingALineKeepsTheAttachment) {
    testhelp::TempDir dir;
    // The raw string passes \r\n on to python as escapes. The fixed seed gives the same data on
    // each run, and 2850000 bytes at 57 per line make 50000 lines of 76 characters. The boundary
    // is the last 16 characters of one of them, so it turns up inside the attachment's text but
    // not after "--" at a line start, which the script asserts.
    const std::string script = "out = '" + dir.path() + "'\n" + R"PY(
import base64, random
data = random.Random(5).randbytes(2850000)
lines = base64.encodebytes(data).decode().splitlines()
boundary = lines[100][-16:]
assert not any(l.startswith('--' + boundary) for l in lines)
text = ('From: a@example.com\r\nSubject: line ends\r\nMIME-Version: 1.0\r\n'
        'Content-Type: multipart/mixed; boundary="%s"\r\n\r\n--%s\r\n'
        'Content-Type: text/plain\r\n\r\nsee attached\r\n--%s\r\n'
        'Content-Type: application/octet-stream; name="data.bin"\r\n'
        'Content-Disposition: attachment; filename="data.bin"\r\n'
        'Content-Transfer-Encoding: base64\r\n\r\n%s\r\n--%s--\r\n') % (
            boundary, boundary, boundary, '\r\n'.join(lines), boundary)
open(out + '/msg.eml', 'wb').write(text.encode())
import email
m = email.message_from_bytes(text.encode())
open(out + '/attachment.bin', 'wb').write(m.get_payload(1).get_payload(decode=True))
print('made')
)PY";
    // "made" is printed after both files are written, so a failed assertion or write in the script
    // stops the test here.
    ASSERT_EQ(testhelp::runPython(script), "made\n");
    const std::string text = readFile(dir.file("msg.eml"));
    const std::string expected = readFile(dir.file("attachment.bin"));
    // Checks the oracle first: if python itself had cut the attachment short, comparing with it
    // would prove nothing.
    ASSERT_EQ(expected.size(), 2850000u);
    auto m = load(text);
    ASSERT_EQ(m->getNumParts(), 2);
    EXPECT_EQ(body(*m->getPart(0)), "see attached");
    // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of binary
    // data.
    EXPECT_TRUE(body(*m->getPart(1)) == expected) << body(*m->getPart(1)).size();
}

// Base64 bodies are read past characters outside the alphabet, as RFC 2045
// and python3's email package do; what was passed over is reported.
TEST(MimeReader, Base64BodiesSkipStrayCharacters) {
    // An equals sign with more data right after it is skipped, not taken as padding, and the group
    // goes on: QU=JD still gives ABC. Line breaks are not counted as skipped, so one asterisk and
    // five dashes make 6. Real padding ends the data: the four characters QUJD after "Rw==" are
    // ignored and counted separately.
    struct Case {
        const char* what;
        std::string encoded;
        std::string decoded;
        const char* logged; // a piece of the log, or null for nothing said
    } cases[] = {
        {"clean lines", "QUJD\r\nREVG\r\n", "ABCDEF", nullptr},
        {"a stray equals sign", "QUJD=REVG\r\n", "ABCDEF", "outside the base64 alphabet"},
        {"an equals sign inside a group", "QU=JDREVG\r\n", "ABCDEF", "numSkipped: 1"},
        {"a NUL", std::string("QUJD\0REVG\r\n", 11), "ABCDEF", "outside the base64 alphabet"},
        {"punctuation and a dashed line", "QUJD*\r\n-----\r\nREVG\r\n", "ABCDEF", "numSkipped: 6"},
        {"padding ends the data", "QUJDREVGRw==\r\n", "ABCDEFG", nullptr},
        {"data after the padding", "QUJDREVGRw==\r\nQUJD\r\n", "ABCDEFG", "numIgnored: 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The encoded text is appended as a std::string, so the NUL in one of the rows reaches the
        // reader; its length of 11 is two groups of four, the NUL and CRLF.
        const std::string text = "Content-Type: application/octet-stream\r\n"
                                 "Content-Transfer-Encoding: base64\r\n\r\n" +
                                 c.encoded;
        MimeMessage2 m;
        nettest::RecordingLog log;
        ASSERT_TRUE(
            m.LoadMimeComplete2(text.data(), uint32_t(text.size()), true, log, false, false));
        EXPECT_EQ(body(m), c.decoded);
        // A null entry asks for silence: the log must not mention base64 at all, so clean data and
        // ordinary padding raise no report.
        if (c.logged)
            EXPECT_TRUE(log.has(c.logged)) << log.text;
        else
            EXPECT_FALSE(log.has("base64")) << log.text;
    }
}

TEST(MimeReader, PgpSignedKeepsNoRawBytes) {
    auto m = load("Content-Type: multipart/signed; protocol=\"application/pgp-signature\"; "
                  "boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nsigned\r\n--b\r\n"
                  "Content-Type: application/pgp-signature\r\n\r\nsig data\r\n--b--\r\n");
    ASSERT_EQ(m->getNumParts(), 2);
    // The multipart/signed type alone is not enough: with the pgp-signature protocol the part does
    // not count as signed here, and its first part is split off without a kept copy of its raw
    // bytes.
    EXPECT_FALSE(m->isMultipartSigned());
    EXPECT_EQ(m->getPart(0)->getRawBytes().getSize(), 0u);
}

TEST(MimeReader, UuencodedBody) {
    auto m = load("Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: x-uuencode"
                  "\r\n\r\nbegin 644 a.txt\r\n+:&5L;&\\@=V]R;&0`\r\n`\r\nend\r\n");
    // Loading leaves the uuencoded text to this separate call. The leading '+' is the line's
    // length, 43 - 32 = 11 bytes, which is exactly "hello world"; the line with a lone backquote
    // has length 0 and ends the data. Afterwards the part's encoding is base64, as the body no
    // longer holds uuencoded text.
    m->decodeUuencodedBody();
    EXPECT_EQ(body(*m), "hello world");
    EXPECT_STREQ(m->getEncodingText(), "base64");
}

} // namespace
} // namespace tessaro::test
