// E-mails built in code are written as MIME that python3's email package
// reads back to the same subject, addresses, parts, file names and bodies;
// streaming to an output gives the same text as writing into a buffer.
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "mail/email/AddressIdna.h"
#include "mail/email/Email2.h"
#include "mime/MimeHeader.h"
#include "mime/address/Rfc822Address.h"
#include "tests/mail/email/EmailDescribe.h"
#include "tests/mime/MimeTestUtil.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

// The length comes from strlen, so the literals passed in must hold no NUL. Deriving from
// DataBuffer lets a literal stand where a body is expected.
struct text : DataBuffer {
    explicit text(const char* s) { append(s, uint32_t(std::strlen(s))); }
};

// The quoted comma in "Doe, John" would split the list if quoting were ignored, and the Bcc is
// there so that a test can look for it in the output. Some literals are broken after a \x escape
// because a following letter such as "e" would be read as another hex digit.
std::unique_ptr<Email2> plainEmail(LogNull& log) {
    auto e = std::make_unique<Email2>();
    e->header().replaceField("Subject", "Gr\xc3\xbc\xc3\x9f"
                                        "e aus K\xc3\xb6ln, caf\xc3\xa9 and a rather long "
                                        "subject that has to be folded somewhere");
    e->setFrom("J\xc3\xb6rg M\xc3\xbcller <joerg@example.com>");
    e->addTo("\"Doe, John\" <john@example.com>, Zo\xc3\xab <zoe@example.org>, plain@example.net",
             log);
    e->addCc("cc@example.com", log);
    e->addBcc("hidden@example.com", log);
    e->setBody(text("Hallo J\xc3\xb6rg,\r\nsch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f"
                    "e.\r\n"),
               false, log);
    return e;
}

// make returns a new e-mail on each call; the test needs two alike per entry, because writing an
// e-mail can change it.
struct Built {
    const char* name;
    std::function<std::unique_ptr<Email2>(LogNull&)> make;
};

// Display names with quotes, backslashes, commas, ";" and brackets, in the
// e-mail's own charset, however that writes them.
std::unique_ptr<Email2> namesIn(const char* charset, LogNull& log) {
    auto e = std::make_unique<Email2>();
    e->setCharsetByName(charset);
    e->header().replaceField("Subject", "names");
    e->setFrom("\"\\\"Boss\\\" \\\\ M\xc3\xbcller\" <boss@example.com>");
    e->addTo("\"\xe6\x97\xa5\xe6\x9c\xac \\\"Team\\\"\" <jp@example.com>, \"a; b, <c>\" "
             "<ab@example.com>",
             log);
    e->addCc("\"Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 (\\\"x\\\")\" <pl@example.com>, \"\\\"Q\\\"\" "
             "<q@example.com>",
             log);
    e->setBody(text("names"), false, log);
    return e;
}

const Built kEmails[] = {
    {"plain latin-1", plainEmail},
    {"names in iso-2022-jp", [](LogNull& log) { return namesIn("iso-2022-jp", log); }},
    {"names in windows-1252", [](LogNull& log) { return namesIn("windows-1252", log); }},
    {"names in us-ascii", [](LogNull& log) { return namesIn("us-ascii", log); }},
    {"names in utf-8", [](LogNull& log) { return namesIn("utf-8", log); }},
    {"latin-2 body",
     [](LogNull& log) {
         auto e = std::make_unique<Email2>();
         e->header().replaceField("Subject", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87");
         e->addTo("a@example.com", log);
         // No charset is set here, so the choice falls to the writer. The ő (U+0151) is missing
         // from iso-8859-1 but present in iso-8859-2.
         e->setBody(text("\xc5\x91r\xc3\xbcl\xc5\x91"), false, log);
         return e;
     }},
    {"utf-8 body and explicit shift_jis part",
     [](LogNull& log) {
         auto e = std::make_unique<Email2>();
         e->header().replaceField("Subject",
                                  "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e \xce\xb1\xce\xb2");
         e->addTo("a@example.com", log);
         e->setBody(text("\xce\xb1\xce\xb2\xce\xb3 \xe2\x9c\x93"), false, log);
         auto* sj = newAttachmentPart("x.txt", "text/plain", nullptr, 0);
         _tsCharset cs;
         cs.setByName("shift_jis");
         sj->setContentDisposition("inline", nullptr);
         sj->setCharset(cs);
         // Nine bytes for three characters: this is UTF-8, although the part is labelled
         // shift_jis, so the conversion is left to the writer.
         sj->body().append("\xe3\x81\x84\xe3\x82\x8d\xe3\x81\xaf", 9);
         StringBuffer t;
         e->addToMixed(sj, t);
         return e;
     }},
    {"html with plain alternative",
     [](LogNull& log) {
         auto e = std::make_unique<Email2>();
         e->header().replaceField("Subject", "alternatives");
         e->addTo("a@example.com", log);
         e->setHtmlBody(text("<html><body><p>caf\xc3\xa9 \xe2\x82\xac</p></body></html>"), log);
         e->addAlternativeBody(newPlainTextPart(text("caf\xc3\xa9 EUR"), 0, log), log);
         return e;
     }},
    {"related image and attachments with non-ASCII names",
     [](LogNull& log) {
         auto e = std::make_unique<Email2>();
         e->header().replaceField("Subject", "related");
         e->addTo("a@example.com", log);
         e->setBody(text("see the picture"), false, log);
         Email2* r = newRelatedPart();
         // Date and Message-ID belong to the outer message, so they are taken off the inner
         // container.
         r->removeHeaderField("Date");
         r->removeHeaderField("Message-ID");
         _tsCharset utf8;
         utf8.setByName("utf-8");
         r->addPart(
             newHtmlPart(text("<html><body><img src=\"cid:img1\"></body></html>"), utf8, &log));
         // 7 and 256 share no factor, so the first 256 values of i * 7, cut to a byte, hit each
         // byte value once, NUL, CR and LF included; i = 37 gives 259 and so byte 3.
         std::string png;
         for (int i = 0; i < 300; ++i)
             png += char(i * 7);
         Email2* img = newAttachmentPart("pixel.png", nullptr, png.data(), uint32_t(png.size()));
         img->setContentDisposition("inline", "pixel.png");
         // The id carries angle brackets, while the HTML refers to it without them, as cid:img1.
         img->setContentId("<img1>");
         r->addPart(img);
         StringBuffer t;
         e->addToMixed(r, t);
         // The explicit size 10 covers the eight characters of "%PDF-1.4" and two more bytes, the
         // first of them a NUL.
         e->addToMixed(newAttachmentPart("\xc3\x9c"
                                         "berblick \xc3\xa4\xc3\xb6\xc3\xbc.pdf",
                                         nullptr, "%PDF-1.4\x00\x01", 10),
                       t);
         e->addToMixed(
             newAttachmentPart("C:\\temp\\r\xc3\xa9sum\xc3\xa9.txt", nullptr, "text file\r\n", 11),
             t);
         return e;
     }},
};

class EmailWriter : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp and TearDown run around each test, so files of one test do not reach the next; the
        // process id keeps parallel runs apart.
        dir_ = fs::temp_directory_path() / ("ts_email_writer_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

// First all the e-mails are written, then python3 is started once for all files, then its
// descriptions are compared with ours line by line.
TEST_F(EmailWriter, PythonReadsWhatWasBuilt) {
    std::vector<std::string> files;
    std::vector<std::string> expected;
    for (size_t i = 0; i < std::size(kEmails); ++i) {
        LogNull log;
        auto e = kEmails[i].make(log);
        StringBuffer mime;
        ASSERT_TRUE(
            e->AssembleMime(*e, mime, nullptr, "TSX-", nullptr, log, 0, false, false, false));

        // Streaming gives the same bytes (written from a fresh copy, since
        // the writer's repairs stay in the e-mail).
        auto again = kEmails[i].make(log);
        DataBuffer streamed;
        OutputDataBuffer out(&streamed);
        ASSERT_TRUE(
            again->AssembleMime(*again, mime, &out, "TSX-", nullptr, log, 0, false, false, false));
        // mime was passed to the second call too, but with an output given the buffer is left
        // alone, so a is still the text of the first e-mail.
        std::string a(mime.getString(), mime.getSize());
        std::string b(reinterpret_cast<const char*>(streamed.getData()), streamed.getSize());
        // Only the random boundaries and Message-ID differ between two e-mails.
        EXPECT_EQ(a.size(), b.size()) << kEmails[i].name;
        EXPECT_EQ(a.find("hidden@example.com"), std::string::npos) << "Bcc must not be written";

        std::string path = (dir_ / ("m" + std::to_string(i) + ".eml")).string();
        writeFile(path, a);
        files.push_back(path);
        // Described after writing, because the writer's repairs stay in the e-mail and python3
        // sees the repaired form.
        expected.push_back(describeEmail(*e));
    }
    // The script leaves its result beside each input, under the same name plus ".expect". Paths
    // stand in single quotes for the shell, so they must not contain one.
    std::string cmd = "python3 '" TS_SOURCE_DIR "/tests/mime/mime_corpus.py' --describe";
    for (auto& f : files)
        cmd += " '" + f + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(kEmails[i].name);
        std::istringstream ours(expected[i]), theirs(readFile(files[i] + ".expect"));
        std::string x, y;
        int line = 0;
        while (true) {
            // Both sides are read in each round and the loop ends when neither has a line, so it
            // goes on past the end of the shorter side.
            bool gx = bool(std::getline(ours, x)), gy = bool(std::getline(theirs, y));
            if (!gx && !gy) break;
            ++line;
            if (x != y) {
                size_t d = 0;
                while (d < x.size() && d < y.size() && x[d] == y[d])
                    ++d;
                // Starts up to 40 characters before the first difference: d = 100 gives 60. For d
                // = 12 it is 0, since the unsigned subtraction would wrap.
                size_t from = d > 40 ? d - 40 : 0;
                ADD_FAILURE() << "line " << line << " differs at " << d
                              << "\n ours:   " << x.substr(from, 160)
                              << "\n python: " << y.substr(from, 160);
            }
        }
    }
}

// One e-mail is written twice here, not two built alike, so no random values differ and the bytes
// can be compared in full.
TEST_F(EmailWriter, StreamedEqualsBufferedForTheSameEmail) {
    LogNull log;
    auto e = plainEmail(log);
    StringBuffer first;
    ASSERT_TRUE(e->AssembleMime(*e, first, nullptr, nullptr, nullptr, log, 0, false, false, false));
    DataBuffer streamed;
    OutputDataBuffer out(&streamed);
    StringBuffer untouched;
    ASSERT_TRUE(
        e->AssembleMime(*e, untouched, &out, nullptr, nullptr, log, 0, false, false, false));
    EXPECT_EQ(untouched.getSize(), 0);
    EXPECT_EQ(std::string(first.getString(), first.getSize()),
              std::string(reinterpret_cast<const char*>(streamed.getData()), streamed.getSize()));
}

TEST_F(EmailWriter, ShapesAndRepairs) {
    LogNull log;
    // EmptyPart brings no default header fields, so the whole output can be compared. The "TSX-"
    // prefix drops both marked fields, whatever their case. The byte 0xE9 alone is not valid
    // UTF-8; it is taken as iso-8859-1 and written as =E9.
    Email2 e{Email2::EmptyPart{}};
    _tsCharset none;
    e.setContentType("text/plain", nullptr, nullptr, nullptr, none, nullptr, nullptr, nullptr);
    e.header().replaceField("TSX-Bcc", "secret@x.com");
    e.header().replaceField("tsx-returnreceipt", "1");
    e.body().appendByte(0xE9);
    StringBuffer out;
    ASSERT_TRUE(e.AssembleMime(e, out, nullptr, "TSX-", nullptr, log, 0, false, false, false));
    EXPECT_STREQ(out.getString(), "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                                  "Content-Transfer-Encoding: quoted-printable\r\n\r\n=E9");
    // 28591 is the code page of iso-8859-1: the charset chosen while writing stays in the e-mail.
    EXPECT_EQ(e.charset().getCodePage(), 28591);

    // A multipart/report gets no preamble; an alternative loses its
    // transfer encoding for good.
    Email2 m{Email2::EmptyPart{}};
    m.setContentType("multipart/report", nullptr, nullptr, nullptr, none, "BB", nullptr, nullptr);
    m.addPart(newAttachmentPart("a.bin", nullptr, "x", 1));
    StringBuffer r;
    ASSERT_TRUE(m.AssembleMime(m, r, nullptr, nullptr, nullptr, log, 0, false, false, false));
    std::string rs = r.getString();
    EXPECT_EQ(rs.find("This is a multi-part"), std::string::npos);
    // "--BB--" and CRLF are eight characters, so the closing boundary has to be the very end of
    // the output.
    EXPECT_EQ(rs.substr(rs.size() - 8), "--BB--\r\n");

    Email2 a{Email2::EmptyPart{}};
    a.setContentType("multipart/alternative", nullptr, nullptr, nullptr, none, "AA", nullptr,
                     nullptr);
    a.setTransferEncoding("7bit");
    a.addPart(newAttachmentPart("a.txt", "text/plain", "x", 1));
    StringBuffer w;
    ASSERT_TRUE(a.AssembleMime(a, w, nullptr, nullptr, nullptr, log, 0, false, false, false));
    EXPECT_TRUE(StringBuffer(w.getString())
                    .contains("This is a multi-part message in MIME format.\r\n\r\n--AA\r\n"));
    EXPECT_FALSE(a.header().hasField("Content-Transfer-Encoding"));

    Email2 empty{Email2::EmptyPart{}};
    StringBuffer eo;
    EXPECT_TRUE(
        empty.AssembleMime(empty, eo, nullptr, nullptr, nullptr, log, 0, false, false, false));
    // The blank line alone: a second one would be read as the body.
    EXPECT_STREQ(eo.getString(), "\r\n");
}

// An output that fails on its second write.
class FailingOutput : public Output {
public:
    int writes = 0;
    uint32_t write(const void*, uint32_t, uint32_t count, ProgressMonitor*, LogBase&) override {
        // Returning count reports a full write and 0 a failure, so the first call succeeds and
        // later ones fail.
        return ++writes >= 2 ? 0 : count;
    }
};

TEST_F(EmailWriter, FailedWriteStops) {
    LogNull log;
    auto e = plainEmail(log);
    StringBuffer t;
    e->addToMixed(newAttachmentPart("a.bin", nullptr, "x", 1), t);
    FailingOutput out;
    StringBuffer unused;
    EXPECT_FALSE(e->AssembleMime(*e, unused, &out, nullptr, nullptr, log, 0, false, false, true));
    // Exactly 2: after the failed write the writer gives up and sends nothing more.
    EXPECT_EQ(out.writes, 2);
}

} // namespace
} // namespace tessaro::test

namespace tessaro::test {

// The domains of a header's address fields become A-labels address by
// address: names, groups and their labels stay; a non-ASCII local part is
// kept (and named) with its domain's A-label.
TEST(AddressIdna, FieldsAreRewrittenAsParsedAddresses) {
    MimeHeader h;
    h.addField("Subject", "not an address: b\xc3\xbc"
                          "cher.test");
    h.addField("To", "Team: \"Q \\\"x@b\xc3\xbc"
                     "cher.test\\\"\" <a@b\xc3\xbc"
                     "cher.test>, b@m\xc3\xbcnchen.test;, c@example.test");
    h.addField("Reply-To", "\"J\xc3\xb6rg\" <j\xc3\xb6rg@b\xc3\xbc"
                           "cher.test>");
    MimeHeader out;
    StringBuffer kept;
    ASSERT_TRUE(AddressIdna::addressFieldsToAscii(h, out, kept));
    StringBuffer v;
    out.getFieldValue("To", v);
    EXPECT_STREQ(v.getString(), "Team: \"Q \\\"x@b\xc3\xbc"
                                "cher.test\\\"\" <a@xn--bcher-kva.test>, "
                                "b@xn--mnchen-3ya.test;, c@example.test");
    v.clear();
    out.getFieldValue("Reply-To", v);
    EXPECT_STREQ(v.getString(), "\"J\xc3\xb6rg\" <j\xc3\xb6rg@xn--bcher-kva.test>");
    // An A-label exists for domains, not for local parts, so jörg stays and the address is listed
    // here. The local parts a, b and c are ASCII, so their addresses are not listed.
    EXPECT_STREQ(kept.getString(), "j\xc3\xb6rg@xn--bcher-kva.test");
    v.clear();
    out.getFieldValue("Subject", v);
    EXPECT_STREQ(v.getString(), "not an address: b\xc3\xbc"
                                "cher.test");
}

} // namespace tessaro::test
