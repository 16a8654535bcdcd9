// E-mails read from MIME text with the repairs received mail needs, copies,
// mail-merge replacements, saved web pages, and the e-mail and bundle
// objects of the mail manager.
#include "core/containers/StringPair.h"
#include "core/log/LogNull.h"
#include "mail/ClsEmail.h"
#include "mail/ClsEmailBundle.h"
#include "mail/email/Email2.h"
#include "mail/smtp/SmtpConnImpl.h"
#include "mime/MimeMessage2.h"
#include "mime/address/Rfc822Address.h"
#include "tests/mime/MimeTestUtil.h"
#include "tests/net/NetTestSupport.h"
#include "tests/support/OsTestHelpers.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessaro::test {
namespace {

// For text without NULs: sb is filled from a C string, so anything after a NUL would be lost. The
// second argument lets the reader take over the buffer, which costs nothing as sb is local. The
// result is null when the text is refused.
std::unique_ptr<Email2> fromText(const std::string& s, LogBase& log) {
    StringBuffer sb(s.c_str());
    return std::unique_ptr<Email2>(
        Email2::createFromMimeText(sb, true, nullptr, log, false, false));
}

// Takes text as a POP3 server sends it, with leading dots doubled and a closing line of a single
// dot.
std::unique_ptr<Email2> fromPop3(const std::string& s, LogBase& log) {
    StringBuffer sb(s.c_str());
    return std::unique_ptr<Email2>(Email2::createFromPop3MimeText(sb, nullptr, log));
}

// Built from pointer and size, so a body with NULs comes back complete. It reads this part's own
// body, not those of its children.
std::string bodyOf(const Email2& e) {
    return std::string(reinterpret_cast<const char*>(e.body().getData()), e.body().getSize());
}

// A missing field leaves v empty, so "" cannot tell a missing field from an empty one.
std::string field(const Email2& e, const char* name) {
    StringBuffer v;
    e.getHeaderFieldNoLog(name, v);
    return v.getString();
}

} // namespace

// A line that starts with a dot loses one: "..first" gives ".first". The line ".." is the edge
// case: it becomes the content line "." and must not end the text, so "end" still follows. The
// last line, a bare ".", is the terminator and is dropped.
TEST(Email2FromMime, Pop3TextLosesDotLineAndStuffing) {
    LogNull log;
    auto e = fromPop3("Subject: dots\r\nFrom: a@example.com\r\n\r\n..first\r\nx\r\n...two\r\n.."
                      "\r\nend\r\n.\r\n",
                      log);
    ASSERT_TRUE(e);
    EXPECT_EQ(bodyOf(*e), ".first\r\nx\r\n..two\r\n.\r\nend\r\n");
    StringBuffer u;
    u.setString("a\r\n..b\r\n.\r\n");
    Email2::undoDotStuffing(u);
    EXPECT_STREQ(u.getString(), "a\r\n.b\r\n");
}

// A text the MIME reader refuses (a header field past its 20 MB bound) makes
// no e-mail at all, where it used to make an empty one that looked read.
// (Text with no field in front is a body, which has no such bound.)
TEST(Email2FromMime, TextTheReaderRefusesMakesNoEmail) {
    // The colon near the front makes this a header field; its value alone is one character past
    // kMaxHeaderOnlyText.
    const std::string big = "X-Long: " + std::string(MimeMessage2::kMaxHeaderOnlyText + 1, 'a');
    LogNull log;
    // The text is built anew in each round, because a call with release set may empty the buffer
    // it is given.
    for (bool release : {false, true}) {
        StringBuffer text(big.c_str());
        std::unique_ptr<Email2> e(
            Email2::createFromMimeText(text, release, nullptr, log, false, false));
        EXPECT_EQ(e, nullptr) << release;
    }
    DataBuffer bytes;
    ASSERT_TRUE(bytes.append(big.data(), static_cast<uint32_t>(big.size())));
    std::unique_ptr<Email2> e(
        Email2::createFromMimeBytes(bytes, false, nullptr, log, false, false));
    EXPECT_EQ(e, nullptr);
    // No bytes at all still read as an empty e-mail.
    DataBuffer none;
    std::unique_ptr<Email2> empty(
        Email2::createFromMimeBytes(none, false, nullptr, log, false, false));
    EXPECT_NE(empty, nullptr);
}

// Found by the emailread fuzzer: a NUL in the text stopped the unstuffing.
TEST(Email2FromMime, UnstuffingUndoesStuffingWholeText) {
    std::string fixture =
        readFile(std::string(TS_TEST_DATA) + "/mail/emailread/stuffing-with-nul.bin");
    // substr(1) throws on an empty string, so an empty fixture has to stop the test here.
    ASSERT_FALSE(fixture.empty());
    // The explicit length 12 counts the NUL; without it the string would end after "a". The third
    // case has a line of one dot in the middle: it is stuffed to ".." and must come back as ".",
    // not be taken for the terminator.
    const std::string cases[] = {fixture.substr(1), std::string("a\0b\r\n..c\r\n.d", 12),
                                 "..x\n...y\r\n.\r\nz"};
    // Stuffing and then unstuffing has to give back the input, apart from line ends. In the
    // pattern for the expected text "\r\n" comes first, because the first matching alternative
    // wins; otherwise one CRLF would turn into two.
    for (const auto& c : cases) {
        StringBuffer in;
        in.appendN(c.data(), int32_t(c.size()));
        StringBuffer stuffed;
        SmtpConnImpl::dotStuff(in, stuffed);
        Email2::undoDotStuffing(stuffed);
        // The stuffing makes every line end CRLF first.
        const std::string crlf = std::regex_replace(c, std::regex("\r\n|\r|\n"), "\r\n");
        EXPECT_EQ(std::string(stuffed.getString(), size_t(stuffed.getSize())), crlf);
    }
}

// A message that is nothing but a file is rebuilt as multipart/mixed, with an empty text/plain
// part in front and the file second. The 16 base64 characters decode to 12 bytes, the last two
// above 0x7F, so a charset conversion of the file would show.
TEST(Email2FromMime, AttachmentOnlyMessage) {
    const std::string pdf = "Subject: report\r\nFrom: a@example.com\r\nMIME-Version: 1.0\r\n"
                            "Content-Type: application/pdf; name=\"r.pdf\"\r\n"
                            "Content-Disposition: attachment; filename=\"C:\\\\tmp\\\\r.pdf\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQKJcfs\r\n";
    LogNull log;
    auto e = fromText(pdf, log);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->contentType(), "multipart/mixed");
    ASSERT_EQ(e->getNumParts(), 2);
    EXPECT_STREQ(e->getPart(0)->contentType(), "text/plain");
    EXPECT_EQ(e->getPart(0)->body().getSize(), 0u);
    EXPECT_STREQ(e->getPart(1)->contentType(), "application/pdf");
    EXPECT_EQ(bodyOf(*e->getPart(1)), "%PDF-1.4\n%\xc7\xec");
    EXPECT_EQ(e->getNumAttachments(log, false), 1);

    // Downloaded by POP3 it stays one part, with the path gone from its name.
    auto p = fromPop3(pdf + ".\r\n", log);
    // The ".\r\n" added to the text is the POP3 terminator. Unescaped, the file name is
    // C:\tmp\r.pdf, and without its folders r.pdf is left.
    ASSERT_TRUE(p);
    EXPECT_STREQ(p->contentType(), "application/pdf");
    EXPECT_EQ(p->getNumParts(), 0);
    EXPECT_STREQ(p->filename(), "r.pdf");
}

// Plain text followed by HTML in a multipart/mixed is taken as two forms of one body. With an
// attachment the pair moves into a new container: [plain, html, a.bin] becomes [[plain, html],
// a.bin]. Without one, the outer container itself turns into multipart/alternative and keeps its
// two parts.
TEST(Email2FromMime, TextAndHtmlSideBySideBecomeAlternatives) {
    auto mixed = [](bool withAttachment) {
        std::string s = "Subject: m\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                        "boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
                        "--B\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n";
        if (withAttachment)
            s += "--B\r\nContent-Type: application/octet-stream\r\nContent-Disposition: "
                 "attachment; filename=\"a.bin\"\r\n\r\nxyz\r\n";
        return s + "--B--\r\n";
    };
    LogNull log;
    auto three = fromText(mixed(true), log);
    ASSERT_TRUE(three);
    EXPECT_STREQ(three->contentType(), "multipart/mixed");
    ASSERT_EQ(three->getNumParts(), 2);
    Email2* alt = three->getPart(0);
    EXPECT_STREQ(alt->contentType(), "multipart/alternative");
    EXPECT_TRUE(StringBuffer(alt->boundary()).endsWith("_.ALT")) << alt->boundary();
    ASSERT_EQ(alt->getNumParts(), 2);
    EXPECT_STREQ(alt->getPart(0)->contentType(), "text/plain");
    EXPECT_STREQ(alt->getPart(1)->contentType(), "text/html");
    EXPECT_STREQ(three->getPart(1)->filename(), "a.bin");

    auto two = fromText(mixed(false), log);
    ASSERT_TRUE(two);
    EXPECT_STREQ(two->contentType(), "multipart/alternative");
    EXPECT_EQ(two->getNumParts(), 2);
}

// The multipart/appledouble container is replaced by its second child. That child came without a
// Content-Disposition, yet must end up as "attachment". Its body has no trailing CRLF, because the
// line end before a boundary line belongs to the boundary.
TEST(Email2FromMime, AppleDoubleGivesWayToItsDataFork) {
    const std::string msg =
        "Subject: ad\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
        "--B\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n--B\r\nContent-Type: "
        "multipart/appledouble; boundary=\"A\"\r\n\r\n--A\r\nContent-Type: application/applefile"
        "\r\n\r\nresource fork\r\n--A\r\nContent-Type: application/pdf; name=\"d.pdf\"\r\n\r\n"
        "data fork\r\n--A--\r\n--B--\r\n";
    LogNull log;
    auto e = fromText(msg, log);
    ASSERT_TRUE(e);
    ASSERT_EQ(e->getNumParts(), 2);
    Email2* fork = e->getPart(1);
    EXPECT_STREQ(fork->contentType(), "application/pdf");
    EXPECT_STREQ(fork->disposition(), "attachment");
    EXPECT_EQ(bodyOf(*fork), "data fork");
}

// A uuencoded line starts with its byte count: "J" is 74, less 32 gives 42, the length of the
// expected text with its two line feeds. The backquote line stands for zero bytes and ends the
// data. The directory in "../file.txt" must not reach the attachment's name.
TEST(Email2FromMime, UuencodedBlockBecomesAnAttachment) {
    const std::string msg =
        "Subject: uu\r\nFrom: a@example.com\r\nContent-Type: text/plain\r\n\r\nSee the file.\r\n"
        "\r\nbegin 644 ../file.txt\r\nJ2&5L;&\\@9G)O;2!A('5U96YC;V1E9\"!F:6QE(0I396-O;F0@;&EN92X*"
        "\r\n`\r\nend\r\n";
    LogNull log;
    auto e = fromText(msg, log);
    ASSERT_TRUE(e);
    EXPECT_STREQ(e->contentType(), "multipart/mixed");
    ExtPtrArray atts;
    e->collectAttachments(false, atts, -1, log, false);
    ASSERT_EQ(atts.getSize(), 1);
    auto* a = static_cast<Email2*>(atts.elementAt(0));
    EXPECT_STREQ(a->filename(), "file.txt");
    EXPECT_EQ(bodyOf(*a), "Hello from a uuencoded file!\nSecond line.\n");
    DataBuffer text;
    // By now e is a container, so the text has to be looked up in its parts. The lines from
    // "begin" to "end" are cut out; the blank line before them stays.
    e->findBodyData(text, log);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(text.getData()), text.getSize()),
              "See the file.\r\n\r\n");
}

// The transfer encoding of the inner message decides the label of the part that carries it. An
// 8bit inner body gives 8bit and the inner charset, utf-8; quoted-printable is plain ASCII on the
// wire, so the part gets 7bit and us-ascii. The inner header survives inside the body.
TEST(Email2FromMime, AttachedMessageIsRewrittenAndLabelled) {
    for (const char* enc : {"8bit", "quoted-printable"}) {
        SCOPED_TRACE(enc);
        std::string msg = "Subject: outer\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                          "boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\nouter\r\n"
                          "--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: ";
        msg += enc;
        msg += "\r\n\r\ninner body\r\n--B--\r\n";
        LogNull log;
        auto e = fromText(msg, log);
        ASSERT_TRUE(e);
        ASSERT_EQ(e->getNumParts(), 2);
        Email2* m = e->getPart(1);
        EXPECT_STREQ(m->contentType(), "message/rfc822");
        bool eight = std::strcmp(enc, "8bit") == 0;
        EXPECT_STREQ(m->transferEncoding(), eight ? "8bit" : "7bit");
        EXPECT_STREQ(m->charset().getName(), eight ? "utf-8" : "us-ascii");
        EXPECT_NE(bodyOf(*m).find("Subject: inner"), std::string::npos);
    }
}

namespace {

// Parts nested `levels` deep: multiparts or attached messages.
std::string nestedMessage(bool attached, int levels) {
    // Openings go to the end of head and closings to the front of tail, so the innermost multipart
    // is closed first: two levels open b0, b1 and close b1, b0. An attached message has no end
    // marker, so tail stays empty.
    std::string head, tail;
    for (int i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        if (attached) {
            head += "From: a@example.com\r\nSubject: level " + std::to_string(i) +
                    "\r\nContent-Type: message/rfc822\r\n\r\n";
        } else {
            head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
            tail = "\r\n--" + b + "--\r\n" + tail;
        }
    }
    return head + "Content-Type: text/plain\r\n\r\ninnermost\r\n" + tail;
}

// python3's reading of a message: how deep it nests and its innermost text.
std::string pythonNesting(const std::string& path) {
    // The path is pasted into a Python string in single quotes, so it must hold no quote or
    // backslash. python3 treats message/rfc822 as a multipart with the inner message as payload 0,
    // so one loop measures both kinds of nesting.
    return testhelp::runPython("import email\n"
                               "m = email.message_from_bytes(open('" +
                               path +
                               "', 'rb').read())\n"
                               "d = 0\n"
                               "while m.is_multipart():\n"
                               "    m = m.get_payload(0); d += 1\n"
                               "print(d, m.get_payload().strip())\n");
}

} // namespace

// Nesting far beyond the limit loads (the deeper part kept as it came) and is
// written back whole; at a depth python3 can still read, its reading of our
// rewritten message equals its reading of the original.
TEST(Email2FromMime, DeepNestingLoadsBoundedAndIsWrittenBackWhole) {
    testhelp::TempDir dir;
    for (bool attached : {false, true}) {
        // Both depths have to trigger the warning, so this test relies on a nesting limit below
        // 100. The larger ones check that reading and writing survive very deep input.
        for (int levels : {100, attached ? 10000 : 12000}) {
            SCOPED_TRACE(std::string(attached ? "attached messages " : "multiparts ") +
                         std::to_string(levels));
            const std::string text = nestedMessage(attached, levels);
            tessaro::nettest::RecordingLog log;
            auto e = fromText(text, log);
            ASSERT_TRUE(e);
            EXPECT_TRUE(log.has(attached ? "Attached messages nested too deeply"
                                         : "MIME parts nested too deeply"))
                << log.text.substr(0, 300);
            StringBuffer out;
            LogNull quiet;
            EXPECT_TRUE(
                e->AssembleMime(*e, out, nullptr, nullptr, nullptr, quiet, 0, false, false, false));
            const std::string written(out.getString(), out.getSize());
            EXPECT_NE(written.find("innermost"), std::string::npos);
            // These markers come from the deepest level, "Subject: level 99" or "--b99--" at depth
            // 100, so they show that the unparsed rest is written too.
            EXPECT_NE(written.find(attached ? "Subject: level " + std::to_string(levels - 1)
                                            : "--b" + std::to_string(levels - 1) + "--"),
                      std::string::npos);
            if (levels > 100) continue;
            writeFile(dir.file("orig.eml"), text);
            writeFile(dir.file("ours.eml"), written);
            const std::string want = pythonNesting(dir.file("orig.eml"));
            // Compared with a fixed text first, so that two python3 runs failing alike cannot pass
            // as equal.
            EXPECT_EQ(want, "100 innermost\n");
            EXPECT_EQ(pythonNesting(dir.file("ours.eml")), want);
        }
    }
}

// Attachments of megabytes read the way LoadEml reads a file (the bytes
// handed over, decoded in place and given back on the way), with CRLF and
// with bare-LF line ends and a stray character in the base64: each holds the
// bytes python3 decodes, and the e-mail is written as when the bytes are
// read without being handed over.
TEST(Email2FromMime, LargeAttachmentsReadFromHandedOverBytes) {
    testhelp::TempDir dir;
    // The fixed seed repeats the same data on each run. The '*' goes in at the start of a line a
    // third of the way through, inside the base64 of the first and largest attachment; it is
    // outside the base64 alphabet, so a decoder has to skip it. python3 then decodes this altered
    // message and stores crlf0.bin, crlf1.bin and so on as the expected bytes.
    const std::string made = testhelp::runPython(
        "import email.generator, email.policy, random\n"
        "from email.message import EmailMessage\n"
        "rnd = random.Random(5)\n"
        "sizes = [3 * 1024 * 1024 + 17, 1536 * 1024, 10]\n"
        "for lines, policy in (('crlf', email.policy.SMTP), ('lf', email.policy.default)):\n"
        "    m = EmailMessage()\n"
        "    m['Subject'] = 'files'\n"
        "    m.set_content('see the files\\n')\n"
        "    for i, n in enumerate(sizes):\n"
        "        m.add_attachment(rnd.randbytes(n), maintype='application',\n"
        "                         subtype='octet-stream', filename='f%d.bin' % i)\n"
        "    data = m.as_bytes(policy=policy)\n"
        "    at = data.index(b'\\n', len(data) // 3) + 1\n"
        "    data = data[:at] + b'*' + data[at:]\n"
        "    open('" +
        dir.file("") +
        "' + lines + '.eml', 'wb').write(data)\n"
        "    p = email.message_from_bytes(data)\n"
        "    for i, a in enumerate(q for q in p.walk() if q.get_filename()):\n"
        "        open('" +
        dir.file("") +
        "' + lines + '%d.bin' % i, 'wb').write(\n"
        "            a.get_payload(decode=True))\n"
        "print('ok')\n");
    ASSERT_EQ(made, "ok\n");
    for (const char* lines : {"crlf", "lf"}) {
        SCOPED_TRACE(lines);
        const std::string eml = readFile(dir.file(std::string(lines) + ".eml"));
        LogNull log;
        // Same bytes, two ways in: given is passed with release set and is empty afterwards, kept
        // is passed without it and must hold its full size. A caller that hands its buffer over
        // cannot read it again.
        DataBuffer given, kept;
        given.append(eml.data(), uint32_t(eml.size()));
        kept.append(eml.data(), uint32_t(eml.size()));
        std::unique_ptr<Email2> e(
            Email2::createFromMimeBytes(given, true, nullptr, log, false, false));
        std::unique_ptr<Email2> k(
            Email2::createFromMimeBytes(kept, false, nullptr, log, false, false));
        ASSERT_TRUE(e && k);
        EXPECT_EQ(given.getSize(), 0u);
        EXPECT_EQ(kept.getSize(), eml.size());
        ExtPtrArray atts;
        e->collectAttachments(false, atts, -1, log, false);
        ASSERT_EQ(atts.getSize(), 3);
        for (int32_t i = 0; i < 3; ++i) {
            auto* a = static_cast<Email2*>(atts.elementAt(i));
            EXPECT_STREQ(a->filename(), ("f" + std::to_string(i) + ".bin").c_str());
            // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of binary data on
            // a failure.
            EXPECT_TRUE(bodyOf(*a) ==
                        readFile(dir.file(std::string(lines) + std::to_string(i) + ".bin")))
                << i;
        }
        StringBuffer a, b;
        EXPECT_TRUE(e->AssembleMime(*e, a, nullptr, nullptr, nullptr, log, 0, false, false, false));
        EXPECT_TRUE(k->AssembleMime(*k, b, nullptr, nullptr, nullptr, log, 0, false, false, false));
        // The three files total 4,718,619 bytes, about 6.29 million characters in base64 before
        // line ends. The lower bound rules out two results that are equal because both lost their
        // attachments.
        EXPECT_TRUE(a.getSize() > 6000000 && a.equalsSb(b));
    }
}

// Without a Date field the date comes from Delivery-Date, but no Date field is added to the
// header.
TEST(Email2FromMime, DeliveryDateAndUtf16Html) {
    LogNull log;
    auto e =
        fromText("Subject: d\r\nDelivery-Date: Tue, 1 Jun 2021 10:20:30 +0000\r\n\r\nx\r\n", log);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->getDate().m_year, 2021);
    EXPECT_EQ(e->getDate().m_month, 6);
    EXPECT_EQ(field(*e, "Date"), "");

    // A zero after each ASCII character makes this UTF-16 little-endian, with no byte order mark
    // or declared charset: 9 characters take 18 bytes, behind a one-byte header. The reader has to
    // recognise this and hold 9 bytes of UTF-8.
    std::string html = "Subject: h\r\nContent-Type: text/html\r\n\r\n";
    for (char c : std::string("<p>Hi</p>")) {
        html += c;
        html += '\0';
    }
    // fromText would stop at the first zero byte, so the buffer is filled by length here.
    StringBuffer sb;
    sb.appendN(html.data(), int32_t(html.size()));
    std::unique_ptr<Email2> h(Email2::createFromMimeText(sb, true, nullptr, log, false, false));
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->charset().getName(), "utf-8");
    EXPECT_EQ(bodyOf(*h).substr(0, 9), "<p>Hi</p>");
}

// The Bcc addresses do not go into the written MIME text, so a copy made by writing and reading
// again would lose them; both kinds of copy have to carry them over.
TEST(Email2Copies, CloneKeepsBccAndReplacementsReachEveryPlace) {
    LogNull log;
    std::unique_ptr<Email2> e(newEmail2());
    e->setHeaderField("Subject", "Hello {NAME}");
    e->setFrom("Shop <shop@example.com>");
    e->addTo("{NAME} <rita@example.com>", log);
    e->addCc("cc@example.com", log);
    e->addBcc("hidden@example.com", log);
    DataBuffer b;
    const char* text = "Dear {NAME},\r\nbye {NAME}\r\n";
    b.append(text, uint32_t(std::strlen(text)));
    e->setBody(b, false, log);

    std::unique_ptr<Email2> c(e->clone(log));
    ASSERT_TRUE(c);
    ASSERT_EQ(c->getNumBcc(), 1);
    EXPECT_STREQ(c->getBccAt(0)->getAddress(), "hidden@example.com");
    EXPECT_EQ(field(*c, "Message-ID"), field(*e, "Message-ID"));

    ExtPtrArray patterns;
    // With ownership set, the array deletes the StringPair. It serves the copy here and the
    // in-place call at the end, so it has to outlive both.
    patterns.setOwnsItems(true);
    patterns.appendPtr(new StringPair("{NAME}", "Rita"));
    std::unique_ptr<Email2> r(e->cloneWithReplacements(patterns, log));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->getNumBcc(), 1);
    DataBuffer body;
    r->findBodyData(body, log);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.getData()), body.getSize()),
              "Dear Rita,\r\nbye Rita\r\n");
    StringBuffer subj;
    r->getSubject(subj);
    EXPECT_STREQ(subj.getString(), "Hello Rita");
    EXPECT_NE(field(*r, "To").find("Rita"), std::string::npos) << field(*r, "To");
    // The source is untouched.
    StringBuffer orig;
    e->getSubject(orig);
    EXPECT_STREQ(orig.getString(), "Hello {NAME}");

    // Only text types are searched.
    std::unique_ptr<Email2> x(newEmail2());
    x->setContentType("application/xhtml+xml", nullptr, nullptr, nullptr, _tsCharset(), nullptr,
                      nullptr, nullptr);
    x->body().append("{NAME}", 6);
    // Works on the e-mail itself, not on a copy. The body is exactly the search text, so it stays
    // the same because of its type and not for lack of a match.
    x->applyReplacements(patterns);
    EXPECT_EQ(bodyOf(*x), "{NAME}");
}

// Display names as python3's email package writes them (its default
// policy: quoted strings and encoded words; and formataddr with a charset,
// the compat32 way) read back as python3 was given them, also after a copy
// with mail-merge replacements and for a Bcc name, which only the copy
// carries.
TEST(Email2Copies, DisplayNamesAsPythonWritesThemReadBackAsGiven) {
    // (python3's writers drop blanks around a name, so none has them here.)
    const std::vector<std::string> names = {"Sales \"Team\" Desk",
                                            "back\\slash",
                                            "\"Q\"",
                                            "tab\there",
                                            "a@b, c <d>; (e) [f]",
                                            "\xC3\x89quipe \"Z\"",
                                            "Zo\xC3\xAB  twice",
                                            "M\xC3\xBCller, \"Hans\" \\ (x) <y>"};
    testhelp::TempDir dir;
    std::string program = "import email.policy, email.utils\n"
                          "from email.message import EmailMessage\n"
                          "from email.headerregistry import Address\n"
                          "names = [";
    // Names travel to python3 as hex digits, so quotes, backslashes and the tab need no escaping:
    // "b" is 0x62 and gives "62". c must be unsigned, because 0xC3 in a signed char would be
    // negative and index outside hex.
    for (const std::string& n : names) {
        program += "bytes.fromhex('";
        for (unsigned char c : n) {
            static const char* hex = "0123456789abcdef";
            program += hex[c >> 4];
            program += hex[c & 15];
        }
        program += "').decode(), ";
    }
    // The Cc line is put into the finished bytes, so that the default policy does not rewrite what
    // formataddr made. The replacement looks for a line break before "From:", which is there
    // because Subject is set first.
    program +=
        "]\n"
        "m = EmailMessage(policy=email.policy.default)\n"
        "m['Subject'] = 'names'\n"
        "m['From'] = 'shop@example.com'\n"
        "m['To'] = [Address(n, 'to%d' % i, 'example.com') for i, n in enumerate(names)]\n"
        "cc = ', '.join(email.utils.formataddr((n, 'cc%d@example.com' % i), 'utf-8')\n"
        "               for i, n in enumerate(names))\n"
        "m.set_content('hello')\n"
        "raw = m.as_bytes().replace(b'\\nFrom:', ('\\nCc: ' + cc + '\\nFrom:').encode(), 1)\n"
        "open('" +
        dir.path() + "/names.eml', 'wb').write(raw)\n";
    ASSERT_EQ(testhelp::runPython(program), "");
    std::ifstream f(dir.path() + "/names.eml", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    LogNull log;
    std::unique_ptr<Email2> e = fromText(ss.str(), log);
    ASSERT_TRUE(e);
    e->addBcc("\"Sales \\\"Team\\\" \\\\ x\" <bcc@example.com>", log);
    auto nameOf = [](const Rfc822Address* a) {
        StringBuffer n;
        a->appendDecodedName(n);
        return std::string(n.getString());
    };
    ExtPtrArray patterns;
    patterns.setOwnsItems(true);
    patterns.appendPtr(new StringPair("example.com", "example.org"));
    std::unique_ptr<Email2> copy(e->cloneWithReplacements(patterns, log));
    ASSERT_TRUE(copy);
    for (const Email2* m : {e.get(), copy.get()}) {
        SCOPED_TRACE(m == e.get() ? "read" : "copied with replacements");
        // Counted first: if the quoting of "a@b, c <d>; (e) [f]" were lost, its comma would split
        // it and give more addresses than names. This also keeps the index calls below in range.
        ASSERT_EQ(m->getNumTo(), static_cast<int32_t>(names.size())) << field(*m, "To");
        ASSERT_EQ(m->getNumCc(), static_cast<int32_t>(names.size())) << field(*m, "Cc");
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(nameOf(m->getToAt(static_cast<int32_t>(i))), names[i]);
            EXPECT_EQ(nameOf(m->getCcAt(static_cast<int32_t>(i))), names[i]);
        }
        const std::string domain = m == e.get() ? "@example.com" : "@example.org";
        EXPECT_EQ(std::string(m->getCcAt(1)->getAddress()), "cc1" + domain);
        ASSERT_EQ(m->getNumBcc(), 1);
        EXPECT_EQ(nameOf(m->getBccAt(0)), "Sales \"Team\" \\ x");
    }
}

TEST(Email2Copies, SavedWebPageLosesLocalPaths) {
    const std::string mht =
        "Subject: page\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=\"B\"\r\n"
        "\r\n--B\r\nContent-Type: text/html; charset=us-ascii\r\nContent-Location: "
        "file:///C:/dir/page.htm\r\n\r\n<html xmlns:o=\"urn:schemas-microsoft-com:office:office\">"
        "</html>\r\n--B\r\nContent-Type: image/gif\r\nContent-Location: "
        "file:///C:/dir/page_files/image001.gif\r\nContent-Transfer-Encoding: base64\r\n\r\n"
        "R0lGODlhAQABAAAAACw=\r\n--B\r\nContent-Type: text/xml\r\nContent-Location: "
        "file:///C:/dir/page_files/filelist.xml\r\n\r\n<xml/>\r\n--B--\r\n";
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("ts-page-" + std::to_string(::getpid()) + ".MHT"))
                                 .string();
    writeFile(path, mht);
    ClsEmail ce;
    LogNull log;
    XString p;
    p.setFromUtf8(path.c_str());
    ASSERT_TRUE(ce.loadEml(p, log));
    Email2& e = ce.email();
    ASSERT_EQ(e.getNumParts(), 2);
    EXPECT_EQ(field(*e.getPart(1), "Content-Location"), "page_files/image001.gif");
    std::filesystem::remove(path);

    // A missing file keeps the e-mail that was there.
    XString missing;
    missing.setFromUtf8("/nonexistent/ts-missing.eml");
    EXPECT_FALSE(ce.loadEml(missing, log));
    EXPECT_EQ(ce.email().getNumParts(), 2);
}

TEST(ClsEmailObject, SizeHeaderFieldsAndBundle) {
    LogNull log;
    auto* e = new ClsEmail(
        fromText("Subject: s\r\nTSZ-Size: 77\r\nX-UIDL: abc\r\n\r\nbody\r\n", log).release());
    StringBuffer v;
    // A name of blanks counts as no name and gets its own message; an absent field also gives
    // false, but the log then names the field.
    EXPECT_FALSE(e->GetHeaderField("  \t", v));
    StringBuffer t;
    e->log().getText(t);
    EXPECT_NE(std::string(t.getString()).find("Field name is missing"), std::string::npos);
    EXPECT_FALSE(e->GetHeaderField("X-Absent", v));
    t.clear();
    e->log().getText(t);
    EXPECT_NE(std::string(t.getString()).find("X-Absent"), std::string::npos);
    EXPECT_TRUE(e->GetHeaderField("X-UIDL", v));
    EXPECT_STREQ(v.getString(), "abc");
    e->email().setHeaderField("tsx-imap-totalsize", "1234");
    // With TSZ-Size: 77 in the header as well, the size reported is the 1234 of
    // tsx-imap-totalsize, not 77 and not the length of the text.
    EXPECT_EQ(e->getSize(), 1234);
    XString alg;
    e->getSigningHashAlg(alg);
    EXPECT_STREQ(alg.getUtf8(), "sha-256"); // the digest sending signs with

    // A null e-mail is refused and adds nothing, so the count is 1 after both calls. The bundle
    // holds the object it was given, not a copy, and an index past the end gives null.
    ClsEmailBundle bundle;
    EXPECT_FALSE(bundle.appendEmail(nullptr, log));
    ASSERT_TRUE(bundle.appendEmail(e, log));
    EXPECT_EQ(bundle.get_MessageCount(), 1);
    EXPECT_EQ(bundle.emailAt(0), e);
    EXPECT_EQ(bundle.emailAt(1), nullptr);

    // Setting the object already held is the edge case: letting go of it before taking it again
    // could leave a dead pointer. Once another object is set, a is compared as a pointer but not
    // read, since it may be gone.
    ClsEmailContainer c;
    auto* a = new ClsEmail();
    c.setEmail(a);
    c.setEmail(a); // the same one again changes nothing
    EXPECT_EQ(c.fullEmail(), a);
    c.setEmail(new ClsEmail());
    EXPECT_NE(c.fullEmail(), a);
}

} // namespace tessaro::test
