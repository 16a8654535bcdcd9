// Setters of a MIME part keep the content-field members and the header
// fields in step.
#include "core/log/LogNull.h"
#include "mime/MimeMessage2.h"

#include <gtest/gtest.h>
#include <string>

namespace tessaro {
namespace {

std::string field(const MimeMessage2& m, const char* name) {
    StringBuffer v;
    if (!m.header().getFieldValue(name, v)) return "<none>";
    return v.getString();
}

// Each row builds the field on a fresh part and compares the whole text, separators included. The
// multipart/related row passes text/html as typeParam and still expects the boundary as the sole
// parameter.
TEST(MimePartEdit, ContentTypeBuilder) {
    struct Case {
        const char* type;
        const char* charset;
        const char* boundary;
        const char* name;
        const char* typeParam;
        const char* expected;
    } cases[] = {
        {"text/plain", "utf-8", nullptr, nullptr, nullptr, "text/plain; charset=\"utf-8\""},
        {"text/plain", nullptr, nullptr, nullptr, nullptr, "text/plain; charset=\"us-ascii\""},
        {"text/rfc822-headers", nullptr, nullptr, nullptr, nullptr, "text/rfc822-headers"},
        {"multipart/mixed", nullptr, "b-1", nullptr, nullptr, "multipart/mixed;boundary=\"b-1\""},
        {"multipart/related", nullptr, "b", nullptr, "text/html",
         "multipart/related;boundary=\"b\""},
        {"application/pdf", nullptr, nullptr, "a.pdf", nullptr, "application/pdf;name=\"a.pdf\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        MimeMessage2 m;
        _tsCharset cs;
        // A null charset leaves cs as constructed. For text/plain the builder then writes
        // us-ascii, while text/rfc822-headers gets no charset parameter at all.
        if (c.charset) cs.setByName(c.charset);
        m.buildContentTypeField(c.type, c.name, nullptr, nullptr, cs, c.boundary, nullptr,
                                c.typeParam);
        EXPECT_EQ(field(m, "Content-Type"), c.expected);
        EXPECT_STREQ(m.getContentTypeText(), c.type);
    }
}

// One part is carried through all steps, so each expectation depends on the setters before it;
// moving a step changes what the later ones should see.
TEST(MimePartEdit, SettersReadTheirFieldBack) {
    MimeMessage2 m;
    m.setContentType("text/plain");
    m.setCharsetByName("iso-8859-2");
    EXPECT_EQ(field(m, "Content-Type"), "text/plain; charset=\"iso-8859-2\"");
    m.setFormatFlowed(true);
    // Setting the same type again must not drop the parameters set earlier: both the charset and
    // format=flowed have to survive.
    m.setContentType("text/plain");
    EXPECT_EQ(field(m, "Content-Type"), "text/plain; charset=\"iso-8859-2\";format=flowed");

    // No disposition has been set yet, so giving a file name also has to supply the type
    // "attachment".
    m.setFilename("a.txt");
    EXPECT_EQ(field(m, "Content-Disposition"), "attachment; filename=\"a.txt\"");
    StringBuffer d, f;
    m.getDisposition(d);
    m.getFilename(f);
    EXPECT_STREQ(d.getString(), "attachment");
    EXPECT_STREQ(f.getString(), "a.txt");

    m.setDispositionType("inline");
    EXPECT_EQ(field(m, "Content-Disposition"), "inline; filename=\"a.txt\"");
    // An empty disposition type removes the whole field, and the file name goes with it.
    m.setDispositionType("");
    EXPECT_EQ(field(m, "Content-Disposition"), "<none>");
    // f still holds "a.txt" from the read above; clearing it keeps that old text from being
    // mistaken for the result.
    f.clear();
    m.getFilename(f);
    EXPECT_EQ(f.getSize(), 0);

    m.setEncoding("base64");
    EXPECT_EQ(field(m, "Content-Transfer-Encoding"), "base64");
    EXPECT_STREQ(m.getEncodingText(), "base64");

    // An empty value removes the field, whatever the case of the name, and the members follow: no
    // type text and code page 0.
    m.setHeaderField("content-type", "");
    EXPECT_EQ(field(m, "Content-Type"), "<none>");
    EXPECT_STREQ(m.getContentTypeText(), "");
    EXPECT_EQ(m.getCharset().getCodePage(), 0);
    // Blanks around name and value are trimmed before the lookup and the parse, and the unquoted
    // name parameter reaches getName.
    m.setHeaderField(" Content-Type ", " image/png; name=x.png ");
    StringBuffer n;
    m.getName(n);
    EXPECT_STREQ(n.getString(), "x.png");
}

// A quote or backslash in a value is written escaped: read back (by us, and
// by python's email package alike) it is the value that was set.
TEST(MimePartEdit, QuotedValuesReadBackAsSet) {
    // The boundary is four characters: b, backslash, quote, 1. In the field the backslash and the
    // quote each get a backslash in front, giving b, two backslashes, backslash, quote, 1, which
    // is what the last expectation searches for.
    MimeMessage2 m;
    m.setContentType("multipart/mixed");
    m.setBoundary("b\\\"1");
    m.setDisposition("attachment", "a\"b.txt");
    EXPECT_EQ(field(m, "Content-Disposition"), "attachment; filename=\"a\\\"b.txt\"");
    // Parsed again from the field as written.
    m.setHeaderField("Content-Type", field(m, "Content-Type").c_str());
    StringBuffer b, f;
    m.getBoundary(b);
    m.getFilename(f);
    EXPECT_STREQ(b.getString(), "b\\\"1");
    EXPECT_STREQ(f.getString(), "a\"b.txt");
    EXPECT_NE(field(m, "Content-Type").find("boundary=\"b\\\\\\\"1\""), std::string::npos)
        << field(m, "Content-Type");
}

TEST(MimePartEdit, StripNamePathsWholeTree) {
    MimeMessage2 root;
    root.setContentType("multipart/mixed");
    auto* child = new MimeMessage2();
    child->setDisposition("attachment", "C:\\dir\\file.txt");
    child->setName("/tmp/x/file.txt");
    // child is read through this same pointer later, so the tree has to hold this object and not a
    // copy of it.
    root.addPart(child);
    // Called on the root alone; the child's names change because the call walks down the tree.
    // Both separators count: the file name has backslashes, the name has slashes.
    root.stripNamePaths();
    StringBuffer f, n;
    child->getFilename(f);
    child->getName(n);
    EXPECT_STREQ(f.getString(), "file.txt");
    EXPECT_STREQ(n.getString(), "file.txt");
    EXPECT_EQ(field(*child, "Content-Disposition"), "attachment; filename=\"file.txt\"");
}

TEST(MimePartEdit, BoundariesAndAlternative) {
    for (int i = 0; i < 20; ++i) {
        StringBuffer b;
        MimeMessage2::generateMimeBoundary(b);
        std::string s = b.getString();
        // 36 characters are 12 dashes and then 12 pairs, each a '0' followed by one digit, which
        // is why the loop below steps by two from 12.
        ASSERT_EQ(s.size(), 36u);
        EXPECT_EQ(s.substr(0, 12), std::string(12, '-'));
        for (size_t k = 12; k < 36; k += 2) {
            EXPECT_EQ(s[k], '0');
            EXPECT_TRUE(isdigit(static_cast<unsigned char>(s[k + 1])));
        }
    }
    // No boundary is set by hand here: making the part multipart/alternative has to create one,
    // recognizable by its ending.
    MimeMessage2 m;
    m.makeMultipartAlternative();
    StringBuffer b;
    m.getBoundary(b);
    EXPECT_TRUE(b.endsWith("_.ALT"));
    EXPECT_STREQ(m.getContentTypeText(), "multipart/alternative");
}

} // namespace
} // namespace tessaro
