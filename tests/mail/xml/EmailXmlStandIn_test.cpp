// The XML writer's short way (large base64 bodies stand in for themselves
// while the rendered MIME text is read back) must write the very bytes of the
// full round trip: python3-made messages and hand-made ones chosen to trip it
// are written both ways and compared, and xmllint reads what the short way
// wrote.
#include "core/log/LogNull.h"
#include "core/text/ContentCoding.h"
#include "core/text/StringBuffer.h"
#include "mail/email/Email2.h"
#include "tests/mime/MimeTestUtil.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

struct StandInCase {
    std::string name;
    std::string mime;
    // Applied to the parsed e-mail before it is written.
    std::function<void(Email2&)> tweak;
};

struct StandInXml {
    std::string xml;
    int32_t skipped = -1;
};

std::unique_ptr<Email2> standInRead(const StandInCase& c) {
    LogNull log;
    StringBuffer sb;
    sb.appendN(c.mime.data(), static_cast<int32_t>(c.mime.size()));
    std::unique_ptr<Email2> e(Email2::createFromMimeText(sb, true, nullptr, log, false, false));
    if (!e) return e;
    EXPECT_TRUE(e->addBcc("Hidden Reader", "hidden@example.net"));
    if (c.tweak) c.tweak(*e);
    return e;
}

StandInXml standInWrite(Email2& e, bool direct) {
    LogNull log;
    StringBuffer out;
    StandInXml r;
    r.skipped = e.getXml(out, true, log, direct);
    r.xml.assign(out.getString(), static_cast<size_t>(out.getSize()));
    return r;
}

std::string standInBytes(size_t n, unsigned seed) {
    std::mt19937 rnd(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(rnd() & 0xFF);
    return s;
}

// Base64 in 76-character lines, each ended by CRLF.
std::string standInBase64(const std::string& bytes) {
    StringBuffer sb;
    ContentCoding().encodeBase64(bytes.data(), static_cast<uint32_t>(bytes.size()), sb);
    return std::string(sb.getString(), static_cast<size_t>(sb.getSize()));
}

// One encoded word: charset and raw bytes.
std::string standInWord(const char* charset, const std::string& bytes) {
    std::string b = standInBase64(bytes);
    b.erase(std::remove(b.begin(), b.end(), '\r'), b.end());
    b.erase(std::remove(b.begin(), b.end(), '\n'), b.end());
    return std::string("=?") + charset + "?B?" + b + "?=";
}

std::string standInAttachment(const std::string& type, const std::string& name,
                              const std::string& bytes) {
    return "Content-Type: " + type + "; name=\"" + name +
           "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; "
           "filename=\"" +
           name + "\"\r\n\r\n" + standInBase64(bytes);
}

std::string standInReplace(std::string s, const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

std::vector<StandInCase> standInCases() {
    std::vector<StandInCase> v;
    const std::string big = standInBytes(5000, 1);
    const std::string head = "From: Sender <s@example.org>\r\nTo: Rita <rita@example.org>\r\n"
                             "Subject: case\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
                             "MIME-Version: 1.0\r\n";
    std::string html;
    for (int i = 0; i < 40; ++i)
        html += "<p>Paragraph " + std::to_string(i) + " of the HTML body, \xe2\x82\xac.</p>\r\n";

    // Alternative bodies plus attachments, one with an RFC 2231 name.
    const std::string alt =
        head +
        "Content-Type: multipart/mixed; boundary=\"=_mix_1\"\r\n\r\n"
        "--=_mix_1\r\nContent-Type: multipart/alternative; boundary=\"=_alt_1\"\r\n\r\n"
        "--=_alt_1\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Transfer-Encoding: quoted-printable\r\n\r\nHallo J=C3=B6rg\r\n"
        "--=_alt_1\r\nContent-Type: text/html; charset=utf-8\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        standInBase64("<html><body>" + html + "</body></html>") +
        "--=_alt_1--\r\n\r\n"
        "--=_mix_1\r\n" +
        standInAttachment("application/octet-stream", "data.bin", big) +
        "--=_mix_1\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename*=utf-8''%C3%BCbersicht.png\r\n\r\n" +
        standInBase64(standInBytes(1200, 2)) + "--=_mix_1--\r\n";
    v.push_back({"alternative_attachments", alt, nullptr});

    // The same with bare LF line ends, and with lone CRs in a text part.
    v.push_back({"alternative_attachments_lf", standInReplace(alt, "\r\n", "\n"), nullptr});
    v.push_back(
        {"lone_cr", standInReplace(alt, "Hallo J=C3=B6rg\r\n", "Hallo\rJ\r\rx\r\n"), nullptr});

    // Header values in several charsets, encoded words and raw 8-bit text.
    const std::string jis = "\x1b$B$3$s$K$A$O\x1b(B";
    v.push_back({"header_charsets",
                 "From: " + standInWord("koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4") +
                     " <k@example.org>\r\nTo: " + standInWord("iso-2022-jp", jis) +
                     " <j@example.jp>, =?iso-8859-1?Q?Gr=FC=DFe?= <g@example.de>\r\n"
                     "Cc: =?windows-1252?Q?=93quoted=94?= <q@example.com>\r\n"
                     "Subject: =?iso-8859-2?Q?Za=BF=F3=B3=E6?= " +
                     standInWord("shift_jis", "\x93\xfa\x96\x7b") +
                     "\r\nX-Raw: Gr\xc3\xbc\xc3\x9f"
                     "e aus K\xc3\xb6ln\r\nX-Amp: a &amp; b <c>\r\n"
                     "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=\"b-1\"\r\n\r\n--b-1\r\n"
                     "Content-Type: text/plain; charset=utf-8\r\n\r\nhello\r\n--b-1\r\n" +
                     standInAttachment("application/pdf", "r\xc3\xa9sum\xc3\xa9.pdf", big) +
                     "--b-1--\r\n",
                 nullptr});

    // Text bodies in other charsets: converted, so no stand-in for them.
    std::string latin;
    for (int i = 0; i < 60; ++i)
        latin += "Caf\xe9 cr\xe8me ";
    std::string cyr;
    for (int i = 0; i < 60; ++i)
        cyr += "\xcf\xf0\xe8\xe2\xe5\xf2 ";
    v.push_back({"body_charsets",
                 head +
                     "Content-Type: multipart/mixed; boundary=\"b-2\"\r\n\r\n--b-2\r\n"
                     "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
                     "base64\r\n\r\n" +
                     standInBase64(latin) +
                     "--b-2\r\nContent-Type: text/plain; charset=koi8-r\r\n"
                     "Content-Transfer-Encoding: quoted-printable\r\n\r\n=F0=D2=C9=D7=C5=D4\r\n"
                     "--b-2\r\nContent-Type: text/plain; charset=windows-1252\r\n"
                     "Content-Transfer-Encoding: 8bit\r\n\r\n\x93smart\x94 \x96 dash\r\n--b-2\r\n" +
                     standInAttachment("application/octet-stream", "x.bin", big) + "--b-2--\r\n",
                 nullptr});

    // HTML without a charset but with a META one; an "<x-html>" text body.
    v.push_back(
        {"html_meta_and_x_html",
         head +
             "Content-Type: multipart/mixed; boundary=\"b-3\"\r\n\r\n--b-3\r\n"
             "Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             standInBase64("<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
                           "charset=windows-1251\"></head><body>" +
                           cyr + "</body></html>") +
             "--b-3\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             standInBase64("  \r\n<x-html><b>bold</b>" + std::string(400, 'x') + "</x-html>") +
             "--b-3\r\nContent-Type: text/plain; charset=utf-8\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\n" +
             standInBase64("plain ASCII text " + std::string(400, 'y')) + "--b-3\r\n" +
             standInAttachment("application/octet-stream", "y.bin", big) + "--b-3--\r\n",
         nullptr});

    // Empty bodies beside a large one.
    v.push_back({"empty_bodies",
                 head +
                     "Content-Type: multipart/mixed; boundary=\"b-4\"\r\n\r\n--b-4\r\n"
                     "Content-Type: text/plain\r\n\r\n\r\n--b-4\r\n" +
                     standInAttachment("application/octet-stream", "empty.bin", "") +
                     "\r\n--b-4\r\n" +
                     standInAttachment("application/octet-stream", "full.bin", big) + "--b-4--\r\n",
                 nullptr});

    // A huge folded header and a long references list.
    std::string huge = "X-Huge: start";
    for (int i = 0; i < 3000; ++i)
        huge += "\r\n\tword" + std::to_string(i) + " \xc3\xa4";
    std::string refs = "References:";
    for (int i = 0; i < 400; ++i)
        refs += " <ref" + std::to_string(i) + "@example.org>";
    v.push_back({"huge_header",
                 head + huge + "\r\n" + refs +
                     "\r\nContent-Type: multipart/mixed; boundary=\"b-5\"\r\n\r\n--b-5\r\n"
                     "Content-Type: text/plain\r\n\r\nbody\r\n--b-5\r\n" +
                     standInAttachment("application/octet-stream", "h.bin", big) + "--b-5--\r\n",
                 nullptr});

    // Messages inside messages, one of them base64-encoded as a whole.
    const std::string inner =
        "From: in@example.org\r\nSubject: inner\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"in-1\"\r\n\r\n--in-1\r\n"
        "Content-Type: text/plain\r\n\r\ninner text\r\n--in-1\r\n" +
        standInAttachment("application/zip", "in.zip", standInBytes(3000, 3)) + "--in-1--\r\n";
    v.push_back({"nested_rfc822",
                 head +
                     "Content-Type: multipart/mixed; boundary=\"b-6\"\r\n\r\n--b-6\r\n"
                     "Content-Type: text/plain\r\n\r\nouter\r\n--b-6\r\n"
                     "Content-Type: message/rfc822\r\n\r\n" +
                     inner +
                     "\r\n--b-6\r\nContent-Type: message/rfc822\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n" +
                     standInBase64(inner) + "--b-6\r\n" +
                     standInAttachment("application/octet-stream", "n.bin", big) + "--b-6--\r\n",
                 nullptr});

    // Bodies made to look like stand-ins: the tag with the index right after
    // it, the tag with a zero nonce, and a large body starting with the tag.
    const std::string tag(reinterpret_cast<const char*>(Email2::BodyStandIns::kTag),
                          sizeof Email2::BodyStandIns::kTag);
    std::string crafted;
    for (uint32_t i = 0; i < 3; ++i) {
        const std::string old = tag + std::string(1, char(i)) + std::string(3, '\0');
        crafted += "--b-7\r\n" + standInAttachment("application/octet-stream",
                                                   "f" + std::to_string(i) + ".bin", old);
        crafted += "--b-7\r\n" +
                   standInAttachment("application/octet-stream", "z" + std::to_string(i) + ".bin",
                                     tag + std::string(16, '\0') + std::string(1, char(i)) +
                                         std::string(3, '\0'));
        crafted += "--b-7\r\n" + standInAttachment("application/octet-stream",
                                                   "g" + std::to_string(i) + ".bin",
                                                   tag + standInBytes(600, 10 + i));
    }
    v.push_back({"crafted_stand_ins",
                 head + "Content-Type: multipart/mixed; boundary=\"b-7\"\r\n\r\n" + crafted +
                     "--b-7\r\n" + standInAttachment("application/octet-stream", "real.bin", big) +
                     "--b-7--\r\n",
                 nullptr});

    // A boundary of base64 letters that the full text holds inside the
    // attachment's base64: the full round trip splits the body there, so the
    // short way must not be taken.
    const std::string line1 = standInBase64(big).substr(0, 76);
    const std::string inside = line1.substr(60, 16);
    v.push_back({"boundary_inside_base64",
                 head +
                     "Content-Type: multipart/mixed; boundary=\"b-8\"\r\n\r\n--b-8\r\n"
                     "Content-Type: text/plain\r\n\r\ntext\r\n--b-8\r\n" +
                     standInAttachment("application/octet-stream", "i.bin", big) + "--b-8--\r\n",
                 [inside](Email2& e) {
                     StringBuffer type, name, protocol, micalg, boundary, smime, param;
                     _tsCharset cs;
                     e.getContentTypeFields(type, name, protocol, micalg, cs, boundary, smime,
                                            param);
                     e.setContentType(type.getString(), name.getString(), protocol.getString(),
                                      micalg.getString(), cs, inside.c_str(), smime.getString(),
                                      param.getString());
                 }});
    return v;
}

size_t standInMismatch(const std::string& a, const std::string& b) {
    const auto at = std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first;
    return static_cast<size_t>(at - a.begin());
}

bool standInXmllint(const std::vector<fs::path>& files) {
    std::string cmd = "xmllint --noout";
    for (const auto& f : files)
        cmd += " '" + f.string() + "'";
    return std::system((cmd + " 2>/dev/null").c_str()) == 0;
}

class EmailXmlStandIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = makeMimeCorpus("xml_standin", ok_); }
    static void TearDownTestSuite() { fs::remove_all(dir_); }
    static inline fs::path dir_;
    static inline bool ok_ = false;
};

TEST_F(EmailXmlStandIn, ShortWayWritesTheBytesOfTheFullRoundTrip) {
    ASSERT_TRUE(ok_) << "the corpus script failed";
    std::vector<StandInCase> cases = standInCases();
    for (auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".eml")
            cases.push_back(
                {"py_" + e.path().stem().string(), readFile(e.path().string()), nullptr});
    ASSERT_GE(cases.size(), 25u);

    std::vector<fs::path> written;
    int32_t skipped = 0;
    size_t fresh = 0;
    for (const StandInCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Freshly read, as a bundle writes its entries. Reading may draw a
        // random boundary; where two readings agree, the short way must
        // write what they wrote.
        auto e1 = standInRead(c), e2 = standInRead(c), e3 = standInRead(c);
        ASSERT_TRUE(e1 && e2 && e3);
        const StandInXml full = standInWrite(*e1, false);
        const StandInXml again = standInWrite(*e2, false);
        const StandInXml fast = standInWrite(*e3, true);
        ASSERT_EQ(full.skipped, 0);
        ASSERT_GE(fast.skipped, 0);
        ASSERT_FALSE(full.xml.empty());
        if (full.xml == again.xml) {
            ++fresh;
            EXPECT_TRUE(full.xml == fast.xml)
                << "fresh; first difference at byte " << standInMismatch(full.xml, fast.xml);
        }
        // Written again from the same e-mail: both ways see one state.
        const StandInXml fast2 = standInWrite(*e3, true);
        const StandInXml full2 = standInWrite(*e3, false);
        EXPECT_TRUE(full2.xml == fast2.xml)
            << "again; first difference at byte " << standInMismatch(full2.xml, fast2.xml);
        if (std::getenv("TS_STANDIN_DUMP")) {
            writeFile("/tmp/sx39/" + c.name + ".full.xml", full.xml);
            writeFile("/tmp/sx39/" + c.name + ".again.xml", again.xml);
            writeFile("/tmp/sx39/" + c.name + ".fast.xml", fast.xml);
            writeFile("/tmp/sx39/" + c.name + ".full2.xml", full2.xml);
            writeFile("/tmp/sx39/" + c.name + ".fast2.xml", fast2.xml);
        }
        skipped += fast.skipped;
        const fs::path f = dir_ / (c.name + ".fast.xml");
        writeFile(f.string(), "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n" + fast.xml);
        written.push_back(f);
    }
    EXPECT_TRUE(standInXmllint(written));
    // The short way was taken, not only the long one, mostly on fresh reads.
    EXPECT_GE(skipped, 12);
    EXPECT_GE(fresh, cases.size() * 2 / 3);
}

TEST(EmailXmlStandInCases, WhereTheShortWayIsAndIsNotTaken) {
    std::vector<StandInCase> cases = standInCases();
    auto skipped = [&](const char* name) {
        for (const StandInCase& c : cases)
            if (c.name == name) return standInWrite(*standInRead(c), true).skipped;
        return -1;
    };
    // Both attachments; not the HTML body (read for a META charset).
    EXPECT_EQ(skipped("alternative_attachments"), 2);
    // The UTF-8 text body and the attachment; not the HTML nor "<x-html>".
    EXPECT_EQ(skipped("html_meta_and_x_html"), 2);
    // The nine crafted bodies are written as they are; only the real one
    // (and the large tag-led ones) stand in.
    EXPECT_EQ(skipped("crafted_stand_ins"), 4);
    EXPECT_EQ(skipped("boundary_inside_base64"), 0);
}

} // namespace
} // namespace tessaro::test
