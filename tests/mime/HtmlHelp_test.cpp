/*
 * Checks helpers that work on HTML as text, finding, inserting and removing charset declarations
 * and tidying single tags, along with the lookup of a content type by file name. Most checks are
 * tables of input and expected output, run in a loop that names the failing input. Output buffers
 * in those tables start with a marker text, so a helper that leaves its output alone can be told
 * from one that clears it. The tests share no state and can run in any order.
 */
#include "core/text/StringBuffer.h"
#include "mime/ContentTypes.h"
#include "mime/HtmlHelp.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// The two tables differ in how they treat the short form: for the same input with meta
// charset="utf-8", getCharset leaves the output alone, while getCharsetFromText with true as its
// last argument reports utf-8. An empty charset value counts as no declaration, and the name keeps
// its spelling, as in Shift_JIS.
TEST(HtmlHelp, CharsetDeclarations) {
    struct Case {
        const char* html;
        const char* charset;
    } cases[] = {
        {"<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-2\">",
         "iso-8859-2"},
        {"<HTML><HEAD><META HTTP-EQUIV=Content-Type CONTENT='text/html;CHARSET=iso-8859-2'>",
         "iso-8859-2"},
        {"<meta name=x content=y><meta http-equiv=content-type content=\"text/html; "
         "charset=koi8-r\">",
         "koi8-r"},
        {"<?xml version=\"1.0\" encoding=\"utf-8\"?><html/>", "utf-8"},
        {"<meta charset=\"utf-8\"><p>x</p>", "unchanged"},
        {"no tags", "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        StringBuffer html(c.html), out("unchanged");
        HtmlHelp::getCharset(html, out);
        EXPECT_STREQ(out.getString(), c.charset);
    }
    // Web pages also declare it the HTML5 way; the first declaring tag wins.
    const Case html5[] = {
        {"<meta charset=\"utf-8\"><p>x</p>", "utf-8"},
        {"<META CHARSET=Shift_JIS>", "Shift_JIS"},
        {"<meta name=x content=y><meta charset='koi8-r'>", "koi8-r"},
        {"<meta charset=\"utf-8\"><meta http-equiv=content-type content=\"text/html; "
         "charset=koi8-r\">",
         "utf-8"},
        {"<meta http-equiv=content-type content=\"text/html; charset=koi8-r\"><meta "
         "charset=\"utf-8\">",
         "koi8-r"},
        {"<meta charset=\"\"><p>x</p>", "unchanged"},
    };
    for (const auto& c : html5) {
        SCOPED_TRACE(c.html);
        StringBuffer out("unchanged");
        HtmlHelp::getCharsetFromText(c.html, out, true);
        EXPECT_STREQ(out.getString(), c.charset);
    }
}

TEST(HtmlHelp, StructureAndMetaInsertion) {
    StringBuffer t("hello");
    HtmlHelp::setMetaCharset(t, "utf-8");
    EXPECT_STREQ(
        t.getString(),
        "<html><head><META http-equiv=\"Content-Type\" content=\"text/html;charset=utf-8\">"
        "</head><body>hello</body></html>");
    // Reads the inserted tag back, so the writer and the reader must agree on its form.
    StringBuffer back;
    HtmlHelp::getCharset(t, back);
    EXPECT_STREQ(back.getString(), "utf-8");

    // A head tag with attributes is not touched by the insertion.
    StringBuffer h("<html><head lang=en></head><body>x</body></html>");
    HtmlHelp::setMetaCharset(h, "utf-8");
    EXPECT_EQ(std::string(h.getString()).find("META"), std::string::npos);

    StringBuffer r("<head><META http-equiv=Content-Type content=\"text/html; charset=x\">"
                   "<meta name=\"author\" content=\"me\"></head>");
    // Only the Content-Type meta goes; the author meta beside it must survive.
    HtmlHelp::removeMetaContentType(r);
    EXPECT_STREQ(r.getString(), "<head><meta name=\"author\" content=\"me\"></head>");
}

TEST(HtmlHelp, TagCleaning) {
    StringBuffer out;
    // Runs of white space, line breaks included, shrink to one space. Bare values gain double
    // quotes, 'x y' keeps its single ones, o:p loses its colon and checked stays without a value.
    HtmlHelp::cleanTag("<img  src=a.gif\r\n alt='x y' o:p=1 checked>", out, nullptr);
    EXPECT_STREQ(out.getString(), "<img src=\"a.gif\" alt='x y' op=\"1\" checked>");
    StringBuffer v;
    // The value comes back without quotes and with its backslashes turned into slashes.
    HtmlHelp::getAttributeValue("<img src='c:\\img\\a.gif'>", "src", v);
    EXPECT_STREQ(v.getString(), "c:/img/a.gif");
}

// Letter case does not matter, and the text after the last dot decides: archive.tar.gz is looked
// up as gz.
TEST(ContentTypes, Lookups) {
    struct Case {
        const char* fileName;
        const char* type;
    } cases[] = {
        {"a.jpg", "image/jpeg"},
        {"A.JPG", "image/jpeg"},
        {"setup.EXE", "application/octet-stream"},
        {"data.xml", "text/xml"}, // only in the second table
        {"x.body", "text/html"},
        {"x.jnlp", "application/x-java-jnlp-file"},
        {"x.cdf", "application/x-cdf"}, // first of two rows
        {"archive.tar.gz", "application/x-gzip"},
        {"nothing.qqq", ""},
        {"trailing.", ""},
        {"noext", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fileName);
        // Unlike the charset helpers, the lookup must clear old content when nothing matches, so
        // "old" becomes empty for noext.
        StringBuffer out("old");
        contentTypeForFileName(c.fileName, out, nullptr);
        EXPECT_STREQ(out.getString(), c.type);
    }
}

} // namespace
} // namespace tessaro
