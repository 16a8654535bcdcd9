// Content-Type and Content-Disposition parameters in the forms python's
// email package reads in its own way (quoted pairs, RFC 2231 pieces, a
// parameter given twice, blanks, comments): the loaded e-mail shows what
// python reads of the message and of the MIME we write back.
#include "core/log/LogNull.h"
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "tests/mail/ShownByEmail.h"
#include "tests/support/OsTestHelpers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>

using namespace tessaro;

// Named: the test files of a folder may be built as one unit.
namespace paramreading {

struct Shape {
    const char* label;
    const char* contentType; // of the top part; "@" stands for the boundary in2
    const char* attHeaders;  // the attachment part's type and disposition
    bool inputAlike;         // python reads the input itself as we do
    const char* textType = "text/plain";
    const char* textBody = "Hello";
    const char* attBody = "MZ payload";
};

const char* const kEvil = "Content-Type: application/octet-stream\r\nContent-Disposition: "
                          "attachment; filename=\"evil.exe\"";
const char* const kReport = "multipart/report; report-type=delivery-status; boundary=in2";
const char* const kInnerEvil = "--in3\r\nContent-Type: application/octet-stream\r\n"
                               "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\n"
                               "MZ payload\r\n--in3--";
const char* const kSignedEvil = "--in3\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Disposition: attachment; filename=\"evil.exe\"\r\n\r\n"
                                "MZ payload\r\n--in3\r\nContent-Type: application/pkcs7-signature"
                                "\r\n\r\nAAAA\r\n--in3--";
// A text part and a small attachment, parted by "in2". A wrong boundary
// shows nothing or the whole body as text; a wrong name shows up at once.
const Shape kShapes[] = {
    {"plain", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     true},
    {"quoted pair in boundary", "multipart/mixed; boundary=\"i\\n2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     true},
    {"rfc2231 boundary", "multipart/mixed; boundary*=us-ascii''in2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     true},
    {"rfc2231 boundary without charset", "multipart/mixed; boundary*=in2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     true},
    {"boundary in pieces", "multipart/mixed; boundary*0=i; boundary*1=n2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     true},
    {"two boundaries", "multipart/mixed; boundary=in2; boundary=zz",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     true},
    {"blank after boundary", "multipart/mixed; boundary=\"in2 \"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     true},
    {"comment before boundary", "multipart/mixed; (note) boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     true},
    // python reads the input as multipart/mixed with the boundary "zz")
    // here; what we write back has no comment.
    {"comment in the type", "multipart/mixed (x; boundary=\"zz\"); boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"evil.exe\"",
     false},
    // Likewise python takes the filename e.exe) from the comment.
    {"comment in the disposition", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment (x; "
     "filename=e.exe); filename=a.txt",
     false},
    {"two filenames", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.txt; filename=evil.exe",
     true},
    {"filename* after filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=a.txt; filename*=utf-8''evil.exe",
     true},
    {"filename* before filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*=utf-8''evil.exe; filename=a.txt",
     true},
    {"quoted pair in filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"e\\vil.exe\"",
     true},
    {"two names", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=a.txt; name=evil.exe\r\n"
     "Content-Disposition: attachment",
     true},
    {"name* after name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=a.txt; name*=utf-8''evil.exe\r\n"
     "Content-Disposition: attachment",
     true},
    {"quoted pair in name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; name=\"e\\vil.exe\"\r\n"
     "Content-Disposition: attachment",
     true},
    // A comment ends a begun value for every reader: what it hides does not
    // count, and a token value before it is whole.
    {"comment hides a filename", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; x=y (; "
     "filename*=UTF-8''evil.exe; z=); filename=safe.pdf",
     true},
    {"comment hides a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream; x=y (; name=evil.exe; z=); name=safe.pdf\r\n"
     "Content-Disposition: attachment",
     true},
    {"comment hides a boundary",
     "multipart/mixed; x=y (; boundary*=us-ascii''zz; z=); boundary=in2",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     true},
    {"comment after the boundary", "multipart/mixed; boundary=in2 (x)",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     true},
    {"comment after a charset", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=\"a.txt\"",
     true, "text/plain; charset=iso-8859-7 (Greek)", "\xe1\xe2"},
    {"comment ends a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=report.pdf (1).exe",
     true},
    // A copy-numbered name sent unquoted keeps its number (python cuts it to
    // "Scan"; two such copies would then share one name).
    {"copy number in a name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename=Scan (2).pdf",
     false},
    {"copy number in an encoded name", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
     "filename*=UTF-8''report%20(1).pdf",
     false},
    // Blanks and comments around the type's words: python splits the type
    // at its slash, so a word before it followed by a blank or a comment is
    // no multipart to it, one after it is.
    {"blank after the slash", "multipart/ mixed; boundary=\"in2\"", kEvil, true},
    {"folded after the slash", "multipart/\r\n mixed; boundary=\"in2\"", kEvil, true},
    {"comment after the slash", "multipart/(c)mixed; boundary=\"in2\"", kEvil, true},
    {"comment after the subtype", "multipart/mixed (c); boundary=\"in2\"", kEvil, true},
    {"comment at the subtype", "multipart/mixed(c); boundary=\"in2\"", kEvil, true},
    {"blank before the type", " multipart/mixed; boundary=\"in2\"", kEvil, true},
    {"upper case with a blank", "MULTIPART/ Mixed; boundary=\"in2\"", kEvil, true},
    {"blank before the slash", "multipart /mixed; boundary=\"in2\"", kEvil, true},
    {"blanks around the slash", "multipart / mixed; boundary=\"in2\"", kEvil, true},
    {"comment before the slash", "multipart(c)/mixed; boundary=\"in2\"", kEvil, true},
    {"comment before the type", "(c)multipart/mixed; boundary=\"in2\"", kEvil, true},
    {"slash in a comment", "multipart/mixed (a/b); boundary=\"in2\"", kEvil, true},
    {"two slashes", "multipart/mixed/x; boundary=\"in2\"", kEvil, true},
    {"no slash", "multipart; boundary=\"in2\"", kEvil, true},
    {"a word after the subtype", "multipart/mixed x; boundary=\"in2\"", kEvil, true},
    // Every reader reads a multipart kind it does not know, or one with no
    // special reading of its own, as mixed: the file in it is shown.
    {"unknown multipart kind", "multipart/x-foo; boundary=\"in2\"", kEvil, true},
    {"empty multipart kind", "multipart/; boundary=\"in2\"", kEvil, true},
    {"parallel", "multipart/parallel; boundary=\"in2\"", kEvil, true},
    {"digest with typed parts", "multipart/digest; boundary=\"in2\"", kEvil, true},
    {"report with a file", kReport, kEvil, true},
    {"mixed inside an unknown kind", "multipart/x-foo; boundary=\"in2\"",
     "Content-Type: multipart/mixed; boundary=\"in3\"", true, "text/plain", "Hello", kInnerEvil},
    {"unknown kind inside mixed", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: multipart/x-bar; boundary=\"in3\"", true, "text/plain", "Hello", kInnerEvil},
    {"signed inside mixed", "multipart/mixed; boundary=\"in2\"",
     "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; "
     "micalg=sha-256; boundary=\"in3\"",
     true, "text/plain", "Hello", kSignedEvil},
    // A report's own parts carry no file name: no reader lists them.
    {"report with its status", kReport, "Content-Type: message/delivery-status", true, "text/plain",
     "Hello",
     "Reporting-MTA: dns; a.example.test\r\n\r\nFinal-Recipient: rfc822; b@example.test\r\n"
     "Action: failed\r\nStatus: 5.0.0"},
    {"report with returned headers", kReport, "Content-Type: text/rfc822-headers", true,
     "text/plain", "Hello", "From: c@example.test\r\nSubject: s"},
};

std::string messageText(const Shape& s) {
    return std::string("From: a@example.test\r\nTo: b@example.test\r\nSubject: p\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: ") +
           s.contentType + "\r\n\r\n--in2\r\nContent-Type: " + s.textType + "\r\n\r\n" +
           s.textBody + "\r\n--in2\r\n" + s.attHeaders + "\r\n\r\n" + s.attBody + "\r\n--in2--\r\n";
}

TEST(ParamReading, ShownIsWhatPythonReadsOfInputAndOfOurMime) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const char* const paths[] = {"LoadEml", "from MIME", "Clone", "getMime, from MIME"};
    int n = 0;
    for (const Shape& s : kShapes) {
        const std::string text = messageText(s);
        const std::string eml = tmp.file("m" + std::to_string(n) + ".eml");
        std::ofstream(eml, std::ios::binary) << text;
        const std::string fromInput = testmail::pythonShown(eml);
        for (const char* path : paths) {
            const std::string how = path;
            SCOPED_TRACE(std::string(s.label) + " / " + how);
            LogNull log;
            std::unique_ptr<ClsEmail> e(new ClsEmail);
            if (how == "LoadEml" || how == "Clone") {
                XString p;
                p.setFromUtf8(eml.c_str());
                ASSERT_TRUE(e->loadEml(p, log));
                if (how == "Clone") e.reset(e->Clone());
                ASSERT_TRUE(e);
            } else {
                StringBuffer sb(text.c_str());
                ASSERT_TRUE(e->loadFromMime(sb, false, nullptr, log));
            }
            if (how == "getMime, from MIME") {
                StringBuffer mime;
                e->getMime(mime, log);
                std::unique_ptr<ClsEmail> again(new ClsEmail);
                ASSERT_TRUE(again->loadFromMime(mime, false, nullptr, log));
                e = std::move(again);
            }
            const std::string dir = tmp.file("d" + std::to_string(n++));
            testhelp::runCommand("mkdir -p '" + dir + "'");
            const std::string shown = testmail::shownByEmail(*e, dir);
            if (s.inputAlike) {
                EXPECT_EQ(shown, fromInput);
            }
            StringBuffer mime;
            e->getMime(mime, log);
            const std::string out = dir + ".out.eml";
            std::ofstream(out, std::ios::binary) << mime.getString();
            EXPECT_EQ(shown, testmail::pythonShown(out)) << mime.getString();
        }
    }
}

} // namespace paramreading

namespace paramreading {

// Copies named "Scan (2).pdf" by a mailer that does not quote, beside the
// same names in other forms: each keeps its own name, so saving one does not
// replace another.
TEST(ParamReading, CopyNumberedNamesStayApart) {
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const char* const dispositions[] = {
        "filename=Scan (2).pdf",           "filename=Scan (3).pdf", "filename=\"Scan(2).pdf\"",
        "filename*=UTF-8''Scan%20(4).pdf", "filename=Scan.pdf",
    };
    const char* const expected[] = {"Scan (2).pdf", "Scan (3).pdf", "Scan(2).pdf", "Scan (4).pdf",
                                    "Scan.pdf"};
    std::string text = "From: a@example.test\r\nTo: b@example.test\r\nSubject: p\r\n"
                       "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=in2\r\n\r\n"
                       "--in2\r\nContent-Type: text/plain\r\n\r\nHello\r\n";
    for (int i = 0; i < 5; ++i)
        text += std::string("--in2\r\nContent-Type: application/pdf\r\nContent-Disposition: "
                            "attachment; ") +
                dispositions[i] + "\r\n\r\nfile" + std::to_string(i) + "\r\n";
    text += "--in2--\r\n";
    LogNull log;
    ClsEmail e;
    StringBuffer sb(text.c_str());
    ASSERT_TRUE(e.loadFromMime(sb, false, nullptr, log));
    ASSERT_EQ(e.get_NumAttachments(), 5);
    XString dir;
    dir.setFromUtf8(tmp.path().c_str());
    for (int i = 0; i < 5; ++i) {
        XString name;
        ASSERT_TRUE(e.GetAttachmentFilename(i, name));
        EXPECT_EQ(std::string(name.getUtf8()), expected[i]);
        ASSERT_TRUE(e.SaveAttachedFile(i, dir));
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(testmail::slurpFile(tmp.path() + "/" + expected[i]), "file" + std::to_string(i))
            << expected[i];
}

} // namespace paramreading

namespace paramreading {

// Dropping one attachment or all of them walks the same parts as listing:
// the file no longer reaches a reader of what we write.
TEST(ParamReading, DroppedWhereverListed) {
    const char* const labels[] = {"plain", "unknown multipart kind", "report with a file",
                                  "mixed inside an unknown kind", "unknown kind inside mixed"};
    testhelp::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    int n = 0;
    for (const char* label : labels) {
        const Shape* s = nullptr;
        for (const Shape& k : kShapes)
            if (std::string(k.label) == label) s = &k;
        ASSERT_NE(s, nullptr) << label;
        for (bool single : {true, false}) {
            SCOPED_TRACE(std::string(label) + (single ? " / one" : " / all"));
            LogNull log;
            ClsEmail e;
            StringBuffer sb(messageText(*s).c_str());
            ASSERT_TRUE(e.loadFromMime(sb, false, nullptr, log));
            ASSERT_EQ(e.get_NumAttachments(), 1);
            if (single)
                EXPECT_TRUE(e.DropSingleAttachment(0));
            else
                e.DropAttachments();
            EXPECT_EQ(e.get_NumAttachments(), 0);
            StringBuffer mime;
            e.getMime(mime, log);
            const std::string out = tmp.file("drop" + std::to_string(n++) + ".eml");
            std::ofstream(out, std::ios::binary) << mime.getString();
            EXPECT_EQ(testmail::pythonShown(out), "body Hello\n") << mime.getString();
        }
    }
}

} // namespace paramreading
