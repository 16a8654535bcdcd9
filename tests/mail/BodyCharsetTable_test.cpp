// A body's text reaches the reader whatever charset the e-mail is given and
// whenever: texts in and outside each charset (and outside its standard
// table: GBK, Windows and NEC characters) as a plain and as an HTML body,
// with Charset set before and after the body, for every charset an e-mail
// offers, sent to aiosmtpd on 127.0.0.1. python3's email package (default
// policy) decodes each body strictly in the charset it is labelled with and
// must read the text given.
#include "core/text/XString.h"
#include "mail/ClsEmail.h"
#include "mail/ClsMailMan.h"
#include "tests/mail/LoopbackSmtp.h"
#include "tests/peers/SmtpPeer.h"
#include "tests/support/OsTestHelpers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::testpeer;

// Named: the test files of a folder may be built as one unit.
namespace bodycharset {

const char* const kCharsets[] = {
    "utf-8",        "us-ascii",     "iso-8859-1",   "iso-8859-2",   "iso-8859-4",   "iso-8859-5",
    "iso-8859-7",   "iso-8859-8",   "iso-8859-9",   "iso-8859-15",  "windows-1250", "windows-1251",
    "windows-1252", "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257",
    "windows-1258", "koi8-r",       "koi8-u",       "iso-2022-jp",  "shift_jis",    "euc-jp",
    "gb2312",       "gbk",          "gb18030",      "big5",         "euc-kr",       "iso-2022-kr",
    "windows-874",  "utf-7",
};

const char* const kTexts[] = {
    "plain ascii text",
    "caf\xC3\xA9 au lait",
    "\xE2\x82\xAC 5 and \xE2\x80\x9Cquotes\xE2\x80\x9D",
    "\xD0\x94\xD0\xBC\xD0\xB8\xD1\x82\xD1\x80\xD0\xB8\xD0\xB9",
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88",
    "\xE8\xAA\x9E in GBK only", // not in GB2312
    "\xEF\xBD\x9Ewave",         // a fullwidth tilde: Windows-932 only
    "\xE2\x91\xA0\xE2\x91\xA1", // circled digits: NEC rows only
    "\xE4\xB8\xAD\xE6\x96\x87", // simplified Chinese
    "\xE7\xB9\x81\xE9\xAB\x94", // traditional Chinese
    "\xCE\xA9mega \xC3\xBC",    // Greek and Latin-1 together
    "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4",
    "smile \xF0\x9F\x98\x80", // beyond the basic plane
};

struct Text {
    explicit Text(const std::string& s) { v.setFromUtf8(s.c_str()); }
    operator const XString&() const { return v; }
    XString v;
};

Text xs(const std::string& s) {
    return Text(s);
}

std::string jsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char u[8];
            std::snprintf(u, sizeof u, "\\u%04x", c);
            out += u;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string logOf(ClsMailMan& m) {
    StringBuffer sb;
    m.log().getText(sb);
    return sb.getString();
}

TEST(BodyCharsetTable, EveryBodyReadsAsGivenInEveryCharsetSetBeforeOrAfter) {
    SmtpPeer smtp({});
    ASSERT_GT(smtp.port, 0);
    ClsMailMan mm;
    testmail::aimAtLoopback(mm, smtp.port);
    std::string cases = "[";
    int sent = 0;
    for (const char* charset : kCharsets) {
        for (const char* text : kTexts) {
            for (int html = 0; html < 2; ++html) {
                for (int after = 0; after < 2; ++after) {
                    const std::string label = std::string(charset) + (html ? " html" : " plain") +
                                              (after ? " charset after" : " charset before") + " " +
                                              text;
                    SCOPED_TRACE(label);
                    ClsEmail e;
                    e.put_Subject(xs("body charset"));
                    e.put_From(xs("a@example.test"));
                    ASSERT_TRUE(e.AddTo(xs(""), xs("b@example.test")));
                    if (!after) {
                        ASSERT_TRUE(e.put_Charset(xs(charset)));
                    }
                    if (html) {
                        ASSERT_TRUE(e.SetHtmlBody(
                            xs(std::string("<html><body><p>") + text + "</p></body></html>")));
                    } else {
                        e.put_Body(xs(std::string(text) + "\r\n"));
                    }
                    if (after) {
                        ASSERT_TRUE(e.put_Charset(xs(charset)));
                    }
                    ASSERT_TRUE(mm.SendEmail(&e, nullptr)) << logOf(mm);
                    ++sent;
                    cases += std::string(sent > 1 ? ",\n" : "") + "{\"eml\": " +
                             jsonText(smtp.dir + "/msg-" + std::to_string(sent) + ".eml") +
                             ", \"text\": " + jsonText(text) + ", \"label\": " + jsonText(label) +
                             "}";
                }
            }
        }
    }
    cases += "]\n";
    const std::string casesPath = smtp.dir + "/cases.json";
    std::ofstream(casesPath, std::ios::binary) << cases;
    const std::string said = testhelp::runCommand("/usr/bin/python3 " + std::string(TS_SOURCE_DIR) +
                                                  "/tests/mail/body_charset_check.py " + casesPath);
    EXPECT_EQ(said, "checked " + std::to_string(sent) + "\n");
}

} // namespace bodycharset
