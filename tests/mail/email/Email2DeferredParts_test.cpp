// A message loaded from handed-over bytes (as LoadEml reads a file) without
// certificates keeps the sub-parts of its multiparts as text until the part
// list is first used. Whatever is then
// asked (the written MIME, a walk of every part and its header, edits of the
// list) must give what reading every part at once gives: the python3-made
// corpus and a set of hostile and repair-needing shapes are loaded both ways
// and compared.
#include "core/log/LogNull.h"
#include "mail/email/Email2.h"
#include "tests/mail/email/EmailDescribe.h"
#include "tests/mime/MimeTestUtil.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

// Every part read before any is converted: the loading as it was before
// sub-parts could wait.
std::unique_ptr<Email2> loadAtOnce(const std::string& text) {
    // Nothing calls setDeferParts(true) on m, as the MIME-layer test below does, so the load
    // leaves a full tree of parts. This is the reference side of every e-mail comparison in the
    // tests.
    LogNull log;
    MimeMessage2 m;
    if (!m.LoadMimeComplete2(text.data(), uint32_t(text.size()), true, log, false, false))
        return nullptr;
    // Works on the parsed tree in place, so it has to run between the load and the conversion that
    // reads m.
    Email2::prepareMimeForEmail(m);
    // m is destroyed on return, so the e-mail built from it has to stand on its own. The caller
    // gets ownership through the unique_ptr; a null result is caught by the ASSERT_TRUE in each
    // test.
    return std::unique_ptr<Email2>(
        Email2::createFromMimeObject(m, true, true, log, nullptr, false));
}

// As LoadEml reads a file.
std::unique_ptr<Email2> loadBytes(const std::string& text) {
    // The buffer is a local that is gone when the caller first asks for the part list. Text kept
    // back for later reading must therefore live in the e-mail itself, and every test using this
    // loader exercises that lifetime.
    LogNull log;
    DataBuffer bytes;
    bytes.append(text.data(), uint32_t(text.size()));
    return std::unique_ptr<Email2>(
        Email2::createFromMimeBytes(bytes, true, nullptr, log, false, false));
}

// Boundaries made up while loading are drawn at random.
std::string sameBoundaries(const std::string& s) {
    // Matches twelve hyphens followed by exactly 24 digits and puts one fixed marker in place of
    // each match, so two loads of the same text compare equal. The price is that two different
    // made-up boundaries inside one message look alike afterwards, so a mix-up between them would
    // not show here.
    static const std::regex made("-{12}[0-9]{24}");
    return std::regex_replace(s, made, "<made-up boundary>");
}

// Takes a non-const e, so writing may leave the message changed; callers that also walk a message
// load a fresh one for it. A failed assembly is recorded by EXPECT_TRUE but whatever was written
// is still returned and compared. The string is built with getSize(), so a NUL byte in the output
// does not cut it short.
std::string mimeOf(Email2& e) {
    LogNull log;
    StringBuffer out;
    EXPECT_TRUE(e.AssembleMime(e, out, nullptr, nullptr, nullptr, log, 0, false, false, false));
    return sameBoundaries(std::string(out.getString(), out.getSize()));
}

// Each part's content fields, header fields and body, depth first.
void walk(const Email2& e, const std::string& path, std::ostringstream& os) {
    // Operands of << are evaluated left to right since C++17, so the part's own fields are read
    // before getNumParts() asks for the list. Fields that came out differently while the sub-parts
    // still wait would show up in this line.
    os << path << " type=" << e.contentType() << " disp=" << e.disposition()
       << " enc=" << e.transferEncoding() << " file=" << e.filename() << " name=" << e.name()
       << " boundary=" << e.boundary() << " cid=" << e.contentId()
       << " charset=" << e.charset().getName() << " flowed=" << e.getFormatFlowed()
       << " parts=" << e.getNumParts() << "\n";
    // Fields are taken by index rather than looked up by name, so their order and any repeated
    // names are part of the comparison.
    const MimeHeader& h = e.header();
    for (int32_t i = 0; i < h.getNumFields(); ++i) {
        StringBuffer n, v;
        h.getFieldNameAt(i, n);
        h.getFieldValueAt(i, v);
        os << "  " << n.getString() << ": " << v.getString() << "\n";
    }
    // Hex keeps line ends, NULs and eight-bit bytes distinct in the text, which a raw dump would
    // blur in a failure message.
    const DataBuffer& b = e.body();
    os << "  body " << hex(b.getData(), b.getSize()) << "\n";
    // The index is added to the path: the root is 0, its second part 0.1, and the first part of
    // that one 0.1.0.
    for (int32_t i = 0; i < e.getNumParts(); ++i)
        walk(*e.getPart(i), path + "." + std::to_string(i), os);
}

// The message is const here, so the waiting parts have to be read through const accessors alone.
// Boundaries are evened out once over the finished text, which covers both the boundary field and
// the header values.
std::string walkOf(const Email2& e) {
    std::ostringstream os;
    walk(e, "0", os);
    return sameBoundaries(os.str());
}

// The empty line straight after each boundary line ends a header with no fields, so the parts have
// none. A count of 2 gives bodies X0 and X1; a count of 0 gives just the closing line.
std::string manyParts(int count) {
    std::string s = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (int i = 0; i < count; ++i)
        s += "--b\r\n\r\nX" + std::to_string(i) + "\r\n";
    return s + "--b--\r\n";
}

// Openings are appended and closings prepended, so they pair up from the inside out: two levels
// open b0 then b1, hold the text, then close b1 and b0. With more than ten levels, b1 is also a
// prefix of b10, which gives boundary matching a harder case.
std::string nestedMultiparts(int levels) {
    std::string head, tail;
    for (int i = 0; i < levels; ++i) {
        const std::string b = "b" + std::to_string(i);
        head += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n";
        tail = "\r\n--" + b + "--\r\n" + tail;
    }
    return head + "Content-Type: text/plain\r\n\r\ninnermost\r\n" + tail;
}

// Ends after a field line, without the empty line that closes a header, so a shape can add more
// fields behind it.
const std::string kHead = "From: A <a@example.com>\r\nTo: b@example.com\r\nSubject: s\r\n"
                          "Date: Tue, 1 Oct 2024 10:00:00 +0000\r\nMIME-Version: 1.0\r\n";

std::vector<std::pair<std::string, std::string>> shapes() {
    // Closes the header with its empty line, so it must come after every other top-level field;
    // the attachment shape puts its extra fields between kHead and this.
    const std::string mixed = "Content-Type: multipart/mixed; boundary=\"m\"\r\n\r\n";
    // Each entry is a name for the failure trace and the raw message. No expected result is given,
    // since the tests only compare the two ways of loading; a new shape must load both ways, or
    // the assertions on the loaders stop the test.
    return {
        {"many header-less parts", manyParts(300)},
        {"nested past the depth limit", nestedMultiparts(MimeMessage2::kMaxNesting + 6)},
        {"plain and html merged into an alternative",
         kHead + mixed +
             "--m\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
             "--m\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
             "filename=a.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n"
             "--m\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>html</b>\r\n--m--\r\n"},
        {"html found by its <x-html> body",
         kHead + mixed +
             "--m\r\nContent-Type: text/plain\r\n\r\nplain\r\n"
             "--m\r\n\r\n  <x-html><b>h</b></x-html>\r\n--m--\r\n"},
        {"a multipart that is only an attachment",
         kHead + "X-MS-Has-Attach: yes\r\nContent-Disposition: attachment; filename=\"x.bin\"\r\n" +
             mixed + "--m\r\nContent-Type: text/plain\r\n\r\none\r\n--m\r\n\r\ntwo\r\n--m--\r\n"},
        {"uuencoded files in a part and an X-UUencode part",
         kHead + mixed +
             "--m\r\nContent-Type: text/plain\r\n\r\nsee below\r\nbegin 644 a.txt\r\n"
             "#86)C\r\n`\r\nend\r\n"
             "--m\r\nContent-Type: application/octet-stream\r\n"
             "Content-Transfer-Encoding: X-UUencode\r\n\r\nbegin 644 b.bin\r\n#86)C\r\n`\r\nend\r\n"
             "--m--\r\n"},
        {"appledouble, related and an attached multipart message",
         kHead + mixed +
             "--m\r\nContent-Type: multipart/appledouble; boundary=ad\r\n\r\n"
             "--ad\r\nContent-Type: application/applefile\r\n\r\nres\r\n"
             "--ad\r\nContent-Type: image/png; name=p.png\r\nContent-Transfer-Encoding: "
             "base64\r\n\r\niVBORw0K\r\n--ad--\r\n"
             "--m\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
             "--r\r\nContent-Type: text/html\r\n\r\n<img src=cid:c1>\r\n"
             "--r\r\nContent-Type: image/gif\r\nContent-ID: <c1>\r\n\r\nGIF89a\r\n--r--\r\n"
             "--m\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n" +
             "Content-Type: multipart/alternative; boundary=i\r\n\r\n"
             "--i\r\nContent-Type: text/plain\r\n\r\ninner plain\r\n"
             "--i\r\nContent-Type: text/html\r\n\r\n<p>inner</p>\r\n--i--\r\n"
             "--m--\r\n"},
        {"a signed multipart inside",
         kHead + mixed +
             "--m\r\nContent-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
             "micalg=sha-256; boundary=s\r\n\r\n"
             "--s\r\nContent-Type: text/plain\r\n\r\nsigned text\r\n"
             "--s\r\nContent-Type: application/pkcs7-signature; name=smime.p7s\r\n"
             "Content-Transfer-Encoding: base64\r\n\r\nMIIB\r\n--s--\r\n--m--\r\n"},
        {"mended boundaries, bare LF lines, preamble and epilogue",
         "Subject: lf\nContent-Type: multipart/mixed; boundary=\"----=_alternative 0001\"\n\n"
         "preamble\n------=_alternative 0001\nContent-Type: text/plain\n\nfirst\n\n"
         "------=_alternative 0001\n\n\n------=_alternative 0001\nContent-Type: "
         "text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: "
         "quoted-printable\n\ncaf=E9 =93q=94\n------=_alternative 0001--\nepilogue\n"},
        {"an eight-bit boundary and no closing line",
         kHead +
             "Content-Type: multipart/mixed; boundary=\"b\xc3\xa9\"\r\n\r\n"
             "--b\xc3\xa9\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nd\xc3\xa9j\xc3\xa0\r\n"
             "--b\xc3\xa9\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"},
        {"a boundary found only in its ANSI form",
         kHead + "Content-Type: multipart/mixed; boundary=\"b\xc3\xa9\"\r\n\r\n"
                 "--b\xe9\r\n\r\none\r\n--b\xe9\r\n\r\ntwo\r\n--b\xe9--\r\n"},
        {"base64 text in a charset and an html part in UTF-16",
         kHead + "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
                 "--a\r\nContent-Type: text/plain; charset=windows-1251\r\n"
                 "Content-Transfer-Encoding: base64\r\n\r\n7+Do4uXy\r\n"
                 "--a\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                 "PABiAD4AaABpADwALwBiAD4A\r\n--a--\r\n"},
    };
}

// The corpus is made once for the suite and only read by the tests, so they can share it through
// static members. ok_ starts out false, and each test checks it before calling messages(), which
// reads the directory.
class EmailDeferredParts : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dir_ = makeMimeCorpus("email_deferred", ok_); }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // The corpus, then the shapes above.
    static std::vector<std::pair<std::string, std::string>> messages() {
        // The order of a directory iteration is unspecified, so the corpus messages may come in
        // any order; a failure is identified by the file's stem in the trace, not by its position.
        std::vector<std::pair<std::string, std::string>> all;
        for (auto& e : fs::directory_iterator(dir_))
            if (e.path().extension() == ".eml")
                all.emplace_back(e.path().stem().string(), readFile(e.path().string()));
        for (auto& s : shapes())
            all.push_back(s);
        return all;
    }

    static inline fs::path dir_;
    static inline bool ok_ = false;
};

TEST_F(EmailDeferredParts, ReadsWritesAndWalksAsReadingAtOnce) {
    ASSERT_TRUE(ok_) << "the corpus script failed";
    auto all = messages();
    // The shapes account for 12 of these, so at least 13 corpus messages must have been found.
    // Without this floor, a script that reports success but writes little would let the test pass
    // on the shapes alone.
    ASSERT_GE(all.size(), 25u);
    for (const auto& [name, text] : all) {
        SCOPED_TRACE(name);
        auto ref = loadAtOnce(text);
        // A fatal assertion inside the loop ends the whole test, so the messages after this one
        // are not compared.
        ASSERT_TRUE(ref);
        const std::string refMime = mimeOf(*ref);
        // Loaded again because mimeOf may have altered ref; the reference walk has to start from
        // an unwritten message, just as the deferred one does.
        auto refWalked = loadAtOnce(text);
        const std::string refWalk = walkOf(*refWalked);
        // Written first, then walked: each the first use of the list.
        auto written = loadBytes(text);
        ASSERT_TRUE(written);
        EXPECT_EQ(mimeOf(*written), refMime);
        auto walked = loadBytes(text);
        ASSERT_TRUE(walked);
        EXPECT_EQ(walkOf(*walked), refWalk);
        // Both messages have been walked by now, so this compares the state after the list was
        // read, not a first use.
        EXPECT_EQ(describeEmail(*walked), describeEmail(*refWalked));
    }
}

// Every edit gets a newly loaded pair, since it changes both messages, and the result is judged by
// the written MIME. The lambdas capture nothing, which lets them convert to the plain function
// pointers in the table.
TEST_F(EmailDeferredParts, EditsOfTheListAsOnPartsReadAtOnce) {
    ASSERT_TRUE(ok_) << "the corpus script failed";
    // Each edit is the first use of the list on the deferred side.
    const std::vector<std::pair<const char*, void (*)(Email2&)>> edits = {
        {"remove the first", [](Email2& e) { delete e.removePart(0); }},
        {"insert at the front",
         [](Email2& e) {
             LogNull l;
             DataBuffer t;
             t.append("front", 5);
             e.insertPart(0, newPlainTextPart(t, 65001, l));
         }},
        {"append",
         [](Email2& e) {
             LogNull l;
             DataBuffer t;
             t.append("end", 3);
             e.addPart(newPlainTextPart(t, 65001, l));
         }},
        {"drop the attachments", [](Email2& e) { e.removeAttachments(); }},
        {"edit the second part's header",
         [](Email2& e) {
             // A message with fewer than two parts has nothing to edit here; the pair is then
             // simply written out and compared.
             if (Email2* p = e.getPart(1)) p->setHeaderField("X-Edited", "yes");
         }},
    };
    for (const auto& [name, text] : messages()) {
        for (const auto& [what, edit] : edits) {
            SCOPED_TRACE(name + ": " + what);
            auto ref = loadAtOnce(text);
            auto ours = loadBytes(text);
            ASSERT_TRUE(ref && ours);
            edit(*ref);
            edit(*ours);
            EXPECT_EQ(mimeOf(*ours), mimeOf(*ref));
        }
    }
}

// At the MIME layer: a node whose sub-parts wait reads them on any use of
// its list, in place, before what is added to it; a body that names a deeper
// multipart is read at once and the deeper one waits in turn.
TEST(MimeDeferredParts, ListUseReadsTheWaitingParts) {
    // Three parts without a multipart among them, so the whole list can wait.
    const std::string leaves = "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                               "--m\r\nContent-Type: text/plain\r\n\r\none\r\n"
                               "--m\r\n\r\ntwo\r\n--m\r\n\r\nthree\r\n--m--\r\n";
    // The type of the inner multipart is written with capitals, so it has to be recognised
    // whatever its case for the outer list to be read at once.
    const std::string nested = "Content-Type: multipart/mixed; boundary=m\r\n\r\n"
                               "--m\r\nContent-Type: text/plain\r\n\r\none\r\n"
                               "--m\r\nContent-Type: Multipart/Related; boundary=r\r\n\r\n"
                               "--r\r\n\r\ninner\r\n--r--\r\n--m--\r\n";
    for (const bool isNested : {false, true}) {
        const std::string& text = isNested ? nested : leaves;
        SCOPED_TRACE(isNested ? "nested" : "leaves");
        LogNull log;
        MimeMessage2 ref;
        ASSERT_TRUE(
            ref.LoadMimeComplete2(text.data(), uint32_t(text.size()), true, log, false, false));
        // Added after a full read, so the new part stands last: fourth for the leaves, third for
        // the nested text. The deferred side must end up in the same order.
        ref.addPart(new MimeMessage2());

        MimeMessage2 m;
        // Has to be set before the load, which is where the choice between reading and keeping the
        // text is made.
        m.setDeferParts(true);
        ASSERT_TRUE(
            m.LoadMimeComplete2(text.data(), uint32_t(text.size()), true, log, false, false));
        EXPECT_EQ(m.hasDeferredParts(), !isNested);
        int visited = 0;
        // Returning false ends the visit: the first call returns true (1 < 2), the second false,
        // so the third leaf is never reached and the count stays at 2. In the nested case nothing
        // waits at this level and the callback does not run.
        m.visitDeferredParts([&](MimeMessage2&) { return ++visited < 2; });
        EXPECT_EQ(visited, isNested ? 0 : 2);
        EXPECT_EQ(m.hasDeferredParts(), !isNested) << "a visit reads nothing for good";
        // This is the first use of the list in the leaves case, so the three waiting parts must be
        // read before the new one goes in behind them.
        m.addPart(new MimeMessage2());
        EXPECT_FALSE(m.hasDeferredParts());
        if (isNested) {
            // The text part, the inner multipart and the one just added. Being fatal, this check
            // also guards the getPart(1) dereference that follows.
            ASSERT_EQ(m.getNumParts(), 3);
            EXPECT_TRUE(m.getPart(1)->hasDeferredParts()) << "the deeper multipart waits";
        }
        EXPECT_EQ(describe(m), describe(ref));
    }
}

} // namespace
} // namespace tessaro::test
