// The XML form of e-mails: python3-made messages written to XML, checked by
// xmllint, read back and rendered again keep every part python3 saw; and the
// writer's cases one by one.
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/xml/TreeNode.h"
#include "mail/email/Email2.h"
#include "mail/xml/EmailXml.h"
#include "mime/MimeMessage2.h"
#include "tests/mail/email/EmailDescribe.h"
#include "tests/mime/MimeTestUtil.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <vector>

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

// Passes the length explicitly, so a NUL inside the text does not cut it short. The result may be
// null when parsing fails, which is why callers assert it before use.
std::unique_ptr<Email2> readMime(const std::string& text) {
    LogNull log;
    StringBuffer sb;
    sb.appendN(text.data(), int32_t(text.size()));
    return std::unique_ptr<Email2>(
        Email2::createFromMimeText(sb, true, nullptr, log, false, false));
}

// A failed assembly is recorded with EXPECT, so the text is still returned and the caller's later
// checks run too.
std::string writeMime(Email2& e) {
    LogNull log;
    StringBuffer out;
    EXPECT_TRUE(e.AssembleMime(e, out, nullptr, "TSX-", nullptr, log, 0, false, false, false));
    return std::string(out.getString(), out.getSize());
}

std::string toXml(Email2& e) {
    LogNull log;
    StringBuffer out;
    e.getXml(out, true, log);
    return std::string(out.getString(), out.getSize());
}

// Every message of the XML text as e-mails.
std::vector<std::unique_ptr<Email2>> fromXml(const std::string& xml) {
    LogNull log;
    StringBuffer sb;
    sb.appendN(xml.data(), int32_t(xml.size()));
    ExtPtrArray trees;
    // The list owns the parsed trees and frees them when this function returns, so the e-mails
    // built from them must stand on their own.
    trees.setOwnsItems(true);
    std::vector<std::unique_ptr<Email2>> out;
    // A failed read gives an empty vector, the same as a text without messages. Callers therefore
    // check for exactly one message before they index.
    if (!mimeMessagesFromXml(sb, trees, log)) return out;
    for (int32_t i = 0; i < trees.getSize(); ++i) {
        // The list hands out untyped pointers, so this cast holds only while the reader puts
        // nothing but MimeMessage2 objects in it.
        auto* t = static_cast<MimeMessage2*>(trees.elementAt(i));
        out.emplace_back(Email2::createFromMimeObject(*t, true, true, log, nullptr, false));
    }
    return out;
}

// Splits at line feeds and drops them. A final line feed adds no empty entry: "a\nb\n" gives two
// lines, and an empty text gives none.
std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> v;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);)
        v.push_back(l);
    return v;
}

// Reduces a description to its non-container parts, as "type, field 4, field 5" rows. Sorting
// makes two descriptions equal whatever the order of their parts, while a lost or doubled part
// still shows.
std::vector<std::string> leaves(const std::string& description) {
    std::vector<std::string> out;
    for (const auto& l : lines(description)) {
        if (l.rfind("P\t", 0) != 0) continue;
        std::vector<std::string> f;
        std::istringstream in(l);
        for (std::string x; std::getline(in, x, '\t');)
            f.push_back(x);
        // The size test comes first because the fields after it are read by index. Multipart rows
        // are dropped, so a change in nesting alone does not count as a difference.
        if (f.size() < 6 || f[2].rfind("multipart/", 0) == 0) continue;
        // A text/plain row with "-" in field 5 is ignored on both sides of the comparison. A "-"
        // row of another type is kept.
        if (f[5] == "-" && f[2] == "text/plain") continue;
        out.push_back(f[2] + "\t" + f[4] + "\t" + f[5]);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Without a validation option xmllint checks well-formedness only. A missing xmllint also gives a
// non-zero status and so reads as rejection. The single quotes let the path hold spaces, but not
// an apostrophe.
bool xmllintAccepts(const fs::path& file) {
    std::string cmd = "xmllint --noout '" + file.string() + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Builds the corpus once for the suite and shares it through static members. Tests write their own
// output beside the corpus files, and the whole directory goes at tear-down.
class EmailXml : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = makeMimeCorpus("email_xml", ok_); }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static inline fs::path dir_;
    // Stays false until the set-up reports success, so a test must assert it before touching the
    // directory.
    static inline bool ok_ = false;
};

// Works in two passes. The first takes each message through XML and back and saves the rendered
// MIME as .x1; the second has python3 describe those files in one run, then compares each
// .x1.expect with the .expect of the original.
TEST_F(EmailXml, CorpusSurvivesWriteReadAndRender) {
    ASSERT_TRUE(ok_) << "the corpus script failed";
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".eml") names.push_back(e.path().stem().string());
    // Directory order is unspecified; sorting makes the runs repeatable. The names and the written
    // paths are later matched by index.
    std::sort(names.begin(), names.end());
    // A lower bound, so that an empty or truncated corpus cannot pass by having nothing to
    // compare.
    ASSERT_GE(names.size(), 15u);

    std::vector<std::string> written, ours;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        auto first = readMime(readFile((dir_ / (name + ".eml")).string()));
        ASSERT_TRUE(first);
        // Added after parsing, so the value can reach the copy only through the XML. The count of
        // one below also requires that the corpus message has no Bcc itself.
        EXPECT_TRUE(first->addBcc("Hidden Reader", "hidden@example.net"));
        const std::string xml = toXml(*first);
        const fs::path xf = dir_ / (name + ".xml");
        writeFile(xf.string(), xml);
        EXPECT_TRUE(xmllintAccepts(xf)) << xml.substr(0, 2000);
        auto back = fromXml(xml);
        ASSERT_EQ(back.size(), 1u);
        ASSERT_TRUE(back[0]);
        // Bcc travels in the XML, though never in the MIME text.
        ASSERT_EQ(back[0]->getNumBcc(), 1);
        EXPECT_STREQ(back[0]->getBccAt(0)->getAddress(), "hidden@example.net");
        std::string path = (dir_ / (name + ".x1")).string();
        writeFile(path, writeMime(*back[0]));
        written.push_back(path);
        ours.push_back(describeEmail(*first));
    }
    std::string cmd = "python3 '" TS_SOURCE_DIR "/tests/mime/mime_corpus.py' --describe";
    for (auto& f : written)
        cmd += " '" + f + "'";
    // The comparisons below read files this command leaves behind, so a failed run stops the test
    // here.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    for (size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string original = readFile((dir_ / (names[i] + ".expect")).string());
        std::string rendered = readFile(written[i] + ".expect");
        // Subject, addresses and parts as python3 reads them after the trip.
        auto a = lines(original), b = lines(rendered);
        ASSERT_FALSE(a.empty());
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(a[0], b[0]);
        auto addrs = [](const std::vector<std::string>& v) {
            std::vector<std::string> o;
            for (auto& l : v)
                if (l.rfind("A\t", 0) == 0) o.push_back(l);
            return o;
        };
        // Address rows are compared in their original order, unlike the parts, which are sorted.
        EXPECT_EQ(addrs(a), addrs(b));
        EXPECT_EQ(leaves(original), leaves(rendered));
    }
}

// A message made here: header, body and parts as given.
std::unique_ptr<Email2> make(const char* mime) {
    return readMime(mime);
}

// The expected substrings are exact, down to tabs and line feeds. In the reference case the
// subject holds a literal "&amp;", so its ampersand is escaped again to "&amp;amp;". A body with
// "]]>" would end a CDATA section early, hence base64 there, while "plain" needs no CDATA at all.
TEST(EmailXmlCases, HeaderFieldsAndBodies) {
    struct Case {
        const char* name;
        const char* mime;
        std::vector<const char*> want;    // substrings of the XML
        std::vector<const char*> notWant; // must not appear
    } cases[] = {
        {"content type parameters",
         "Subject: a\r\nContent-Type: text/plain; charset=\"utf-8\"; format=flowed\r\n\r\nhi\r\n",
         {"<content-type charset=\"utf-8\" format=\"flowed\">\ntext/plain\n</content-type>"},
         {}},
        {"subject with semicolon",
         "Subject: one; two=three\r\n\r\nx\r\n",
         {"<subject>one; two=three</subject>"},
         {}},
        {"two recipients",
         "Subject: s\r\nTo: \"Doe, John\" <john@example.com>, amy@example.org\r\n\r\nx\r\n",
         {"<to>\n<address>\n\t<addr>john@example.com</addr>\n\t<name>Doe, John</name>\n</address>"
          "<address>\n\t<addr>amy@example.org</addr>\n\t<name/>\n</address>\n</to>"},
         {}},
        {"body ending a CDATA section",
         "Subject: s\r\n\r\nbefore ]]> after\r\n",
         {"<content-transfer-encoding>base64</content-transfer-encoding>"},
         {"]]> after"}},
        {"plain body without markup",
         "Subject: s\r\n\r\nplain",
         {"<body>\nplain\n</body>"},
         {"CDATA"}},
        {"references kept as text",
         "Subject: Tom &amp; Jerry &copy; <b>\r\n\r\nx\r\n",
         {"<subject>Tom &amp;amp; Jerry &amp;copy; &lt;b&gt;</subject>"},
         {}},
        {"non-ASCII name",
         "Subject: s\r\nFrom: =?utf-8?Q?J=C3=B6rg?= <j@example.org>\r\n\r\nx\r\n",
         {"<name>=?8bit?Q?J=C3=B6rg?=</name>"},
         {}},
        {"RFC 2231 name",
         "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename*=utf-8''na%C3%AFve.bin\r\nContent-Transfer-Encoding: "
         "base64\r\n\r\nAAEC\r\n--b--\r\n",
         {"<subpart>", "application/octet-stream"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = make(c.mime);
        ASSERT_TRUE(e);
        const std::string xml = toXml(*e);
        for (const char* w : c.want)
            EXPECT_NE(xml.find(w), std::string::npos) << w << "\n---\n" << xml;
        for (const char* w : c.notWant)
            EXPECT_EQ(xml.find(w), std::string::npos) << w << "\n---\n" << xml;
        // Whatever was written reads back to a message with the same subject.
        auto back = fromXml(xml);
        ASSERT_EQ(back.size(), 1u);
        StringBuffer s1, s2;
        e->getSubject(s1);
        back[0]->getSubject(s2);
        EXPECT_STREQ(s1.getString(), s2.getString());
    }
}

// Sends awkward bytes through an attachment, where the XML writer has to choose an encoding that
// brings them back unchanged.
TEST(EmailXmlCases, BodiesComeBackByteForByte) {
    // Explicit lengths keep embedded NULs: 10 covers "nul", the NUL and "inside". The 13 is 12
    // written bytes plus the literal's own terminating NUL, so that body ends in a NUL.
    const std::string bodies[] = {
        std::string("a ]]> b <![CDATA[ c"),
        std::string("nul\0inside", 10),
        std::string("\xff\xfe binary \x01\x02", 13),
        std::string("tab\there & <there>\r\nline 2\r\n"),
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(hex(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
        std::string mime = "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n"
                           "--zz\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n"
                           "--zz\r\nContent-Type: application/octet-stream\r\n"
                           "Content-Disposition: attachment; filename=\"f.bin\"\r\n"
                           "Content-Transfer-Encoding: base64\r\n\r\n";
        LogNull log;
        StringBuffer b64;
        ContentCoding().encodeBase64(b.data(), uint32_t(b.size()), b64);
        mime += b64.getString();
        mime += "--zz--\r\n";
        // make takes a C string, which would stop at a NUL; the base64 form of the body contains
        // none.
        auto e = make(mime.c_str());
        ASSERT_TRUE(e);
        const std::string xml = toXml(*e);
        auto back = fromXml(xml);
        ASSERT_EQ(back.size(), 1u);
        ASSERT_EQ(back[0]->getNumParts(), 2);
        // Parts count from zero: part 0 is the "hello" text and part 1 the attachment.
        const DataBuffer& got = back[0]->getPart(1)->body();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.getData()), got.getSize()), b);
    }
    // A raw text part whose body holds "]]>" and a NUL is switched to base64.
    auto e = make("Subject: s\r\nContent-Type: application/x-thing\r\n\r\nx");
    ASSERT_TRUE(e);
    DataBuffer raw;
    raw.append("a ]]> \0 z", 9);
    // The body is replaced after parsing because a NUL could not pass through make. The headers
    // stay as parsed, so the writer has to judge by the bytes.
    e->body().clear();
    e->body().append(raw.getData(), raw.getSize());
    auto back = fromXml(toXml(*e));
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0]->body().getSize(), 9u);
}

TEST(EmailXmlCases, ReaderSkipsIncompleteElementsAndHeaderlessParts) {
    LogNull log;
    StringBuffer xml(
        "<x><mime_message><body>no header</body></mime_message>"
        "<mime_message><header><subject>ok</subject></header><body>b</body></mime_message></x>");
    ExtPtrArray out;
    out.setOwnsItems(true);
    // Dropping the headerless first message is not an error: the read succeeds and yields just the
    // second.
    ASSERT_TRUE(mimeMessagesFromXml(xml, out, log));
    ASSERT_EQ(out.getSize(), 1);
    StringBuffer s;
    static_cast<MimeMessage2*>(out.elementAt(0))->header().getFieldValue("subject", s);
    EXPECT_STREQ(s.getString(), "ok");
    // Text that holds no element at all is no XML.
    StringBuffer junk("just words");
    EXPECT_FALSE(mimeMessagesFromXml(junk, out, log));

    // A part without any header field is left out of its parent.
    MimeMessage2 m;
    m.setHeaderField("Subject", "parent");
    m.setContentType("multipart/mixed");
    auto* empty = new MimeMessage2();
    // The test never deletes the part, so it relies on the parent taking ownership.
    m.addPart(empty);
    StringBuffer w;
    m.toXml(w, log);
    EXPECT_EQ(std::string(w.getString()).find("<subpart>"), std::string::npos) << w.getString();
}

} // namespace
} // namespace tessaro::test
