// Response heads: the status line, folded fields, Set-Cookie fields,
// Content-Length wherever it stands, the authentication offers.
#include "charset/_tsCharset.h"
#include "core/containers/ExtPtrArray.h"
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "http/HttpResponseHeader.h"
#include "mime/MimeField.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro;

namespace {

// The text is copied into the std::string before the local buffer goes away. A name with no field
// reads as "", so a row that expects "" is one that expects the field to be absent.
std::string field(const HttpResponseHeader& h, const char* name) {
    StringBuffer out;
    h.getField(name, out);
    return out.getString();
}

} // namespace

// The prefix match is case-sensitive: "http/1.1 200 OK" yields status 0. When the line gives no
// status, its text is still kept in statusLine() but the fields after it are not read, hence 0
// fields for "ICY 200 OK" although "A: 1" follows. The reason loses its trailing blank and keeps
// inner ones, while the status line keeps both. A head that stops without a line end still gives
// its status.
TEST(HttpResponseHeader, StatusLines) {
    struct {
        const char* head;
        int32_t status;
        const char* reason;
        const char* statusLine;
        int fields;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", 200, "OK", "HTTP/1.1 200 OK", 1},
        {"HTTP/1.1 200\r\nA: 1\r\nB: 2\r\n\r\n", 200, "", "HTTP/1.1 200", 2},
        {"HTTP/1.0 404 Not  Found \r\n\r\n", 404, "Not  Found", "HTTP/1.0 404 Not  Found ", 0},
        {"ICY 200 OK\r\nA: 1\r\n\r\n", 0, "", "ICY 200 OK", 0},
        {"HTTP/1.1 abc\r\nA: 1\r\n\r\n", 0, "", "HTTP/1.1 abc", 0},
        {"HTTP/1.1\r\nA: 1\r\n\r\n", 0, "", "HTTP/1.1", 0},
        {"HTTP/1.1 302 Found", 302, "Found", "HTTP/1.1 302 Found", 0},
        {"http/1.1 200 OK\r\n\r\n", 0, "", "http/1.1 200 OK", 0},
        {"", 0, "", "", 0},
    };
    // Each row gets a fresh header, so no status or field of one head can show up in the next. The
    // streamed head names the row that failed.
    for (auto& r : rows) {
        HttpResponseHeader h;
        Logger log;
        h.parse(r.head, log);
        EXPECT_EQ(h.statusCode(), r.status) << r.head;
        EXPECT_STREQ(h.reasonText().getString(), r.reason) << r.head;
        EXPECT_STREQ(h.statusLine().getString(), r.statusLine) << r.head;
        EXPECT_EQ(h.fields().getNumFields(), r.fields) << r.head;
    }
}

TEST(HttpResponseHeader, FieldsFoldedRepeatedAndQueried) {
    HttpResponseHeader h;
    Logger log;
    // The line that starts with a blank continues Content-Type and adds no field of its own.
    // Counted from 0, the fields are Content-Type, three WWW-Authenticate, Set-Cookie at 4,
    // X-Other at 5, set-cookie2 and Connection.
    h.parse("HTTP/1.1 401 Unauthorized\r\n"
            "Content-Type: text/html;\r\n charset=\"ISO-8859-1\"\r\n"
            "WWW-Authenticate: Negotiate\r\n"
            "WWW-Authenticate: NTLM\r\n"
            "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
            "Set-Cookie: a=1; Path=/\r\n"
            "X-Other: y\r\n"
            "set-cookie2: b=2\r\n"
            "Connection: close\r\n\r\n",
            log);
    EXPECT_EQ(h.statusCode(), 401);
    StringBuffer cs;
    // The charset stands on the folded line, so it is found only if that line was joined to the
    // value before it, and it comes back without its quotes.
    h.getCharset(cs);
    EXPECT_STREQ(cs.getString(), "ISO-8859-1");
    // NTLM is the second of three fields with the same name, so looking at the first one alone
    // would miss it.
    EXPECT_TRUE(h.offersNtlm());
    EXPECT_TRUE(h.offersNegotiate());
    // Name and pattern both ignore case, and the match comes from the third WWW-Authenticate
    // field, so repeated fields have to be tried in turn.
    EXPECT_TRUE(h.fieldMatches("www-authenticate", "digest*"));
    EXPECT_FALSE(h.fieldMatches("WWW-Authenticate", "Basic*"));
    EXPECT_EQ(field(h, "connection"), "close");
    EXPECT_TRUE(h.fields().hasFieldValue("CONNECTION", "Close"));
    // The whole value is compared, with case ignored: "Close" matches "close", but the beginning
    // "clos" does not.
    EXPECT_FALSE(h.fields().hasFieldValue("Connection", "clos"));
    StringBuffer at;
    // Index 5 is X-Other only while repeated fields keep their own places and the folded line
    // takes none.
    EXPECT_TRUE(h.fields().getFieldValueAt(5, at));
    EXPECT_STREQ(at.getString(), "y");
    EXPECT_FALSE(h.fields().getFieldValueAt(99, at));
    EXPECT_FALSE(h.hasContentLength());
    ExtPtrArray cookies;
    cookies.setOwnsItems(true);
    h.collectSetCookieFields(cookies);
    // This has to stop the test on failure, since the next lines dereference both elements. Two
    // are expected because set-cookie2 is collected along with Set-Cookie, in arrival order.
    ASSERT_EQ(cookies.getSize(), 2);
    EXPECT_STREQ(static_cast<MimeField*>(cookies.elementAt(0))->getValue(), "a=1; Path=/");
    EXPECT_STREQ(static_cast<MimeField*>(cookies.elementAt(1))->getValue(), "b=2");

    // "NTLM" with parameters is no plain offer.
    HttpResponseHeader p;
    // A second object is parsed here because the checks further down still read the 401 head held
    // in h.
    p.parse("HTTP/1.1 401 X\r\nWWW-Authenticate: NTLM abc\r\n\r\n", log);
    EXPECT_FALSE(p.offersNtlm());
    EXPECT_FALSE(p.offersNegotiate());

    // Fields come back in arrival order, without the status line.
    StringBuffer fields;
    h.getFieldsUtf8(fields, log);
    std::string t = fields.getString();
    EXPECT_EQ(t.find("HTTP/1.1"), std::string::npos);
    EXPECT_LT(t.find("Content-Type"), t.find("X-Other"));
    _tsCharset utf8;
    utf8.setByCodePage(65001);
    StringBuffer whole;
    // Unlike getFieldsUtf8, this text starts with the status line and its CRLF, directly followed
    // by the first field.
    h.getHeaderText(whole, utf8, log);
    EXPECT_TRUE(whole.beginsWith("HTTP/1.1 401 Unauthorized\r\nContent-Type: "));
}

// Every Content-Length field counts; one that is no number, or fields that
// disagree, make the length invalid (RFC 9112 6.3), read as 0.
TEST(HttpResponseHeader, ContentLengthAnywhere) {
    struct {
        const char* head;
        bool has;
        bool invalid;
        uint64_t length;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", true, false, 42},
        {"HTTP/1.1 200 OK\r\nA: b\r\ncontent-length:42\r\n\r\n", true, false, 42},
        {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH:    42  \r\n\r\n", true, false, 42},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n", true, false, 5000000000ull},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\n", true, false,
         9223372036854775807ull},
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\ncontent-length: 42, 42\r\n\r\n", true, false,
         42},
        {"HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4 2\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 42, 43\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\nContent-Length: 43\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nContent-Length: 42\r\nContent-Length: abc\r\n\r\n", true, true, 0},
        {"HTTP/1.1 200 OK\r\nX-Content-Length: 7\r\n\r\n", false, false, 0},
        {"HTTP/1.1 200 OK\r\n\r\n", false, false, 0},
        // A lone CR ends no line in a head: what follows it is still value.
        {"HTTP/1.1 200 OK\r\nX-A: a\rContent-Length: 0\r\n\r\n", false, false, 0},
        {"HTTP/1.1 200 OK\r\nX-A: a\rContent-Length: 0\r\nContent-Length: 2\r\n\r\n", true, false,
         2},
    };
    for (auto& r : rows) {
        HttpResponseHeader h;
        Logger log;
        h.parse(r.head, log);
        // The three values are checked together because a length of 0 alone could mean absent or
        // invalid.
        EXPECT_EQ(h.hasContentLength(), r.has) << r.head;
        EXPECT_EQ(h.contentLengthInvalid(), r.invalid) << r.head;
        EXPECT_EQ(h.getContentLength(), r.length) << r.head;
    }
}

// HTTP peers keep a lone CR inside the field it stands in (or refuse the
// head) rather than start a field there.
TEST(HttpResponseHeader, LoneCrStartsNoField) {
    struct {
        const char* head;
        const char* name;
        const char* value;
    } rows[] = {
        {"HTTP/1.1 200 OK\r\nX-A: a\rSet-Cookie: s=1\r\n\r\n", "Set-Cookie", ""},
        {"HTTP/1.1 302 Found\r\nX-A: a\rLocation: /evil\r\nLocation: /good\r\n\r\n", "Location",
         "/good"},
        {"HTTP/1.1 200 OK\r\nX-A: a\rTransfer-Encoding: chunked\r\n\r\n", "Transfer-Encoding", ""},
        // A line that starts with a lone CR ends the fields, as curl ends them.
        {"HTTP/1.1 302 Found\r\nX-A: a\r\n\rLocation: /evil\r\n\r\n", "Location", ""},
        {"HTTP/1.1 302 Found\r\n\rLocation: /evil\r\n\r\n", "Location", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nX-A: a\r\n\rTransfer-Encoding: chunked\r\n\r\n",
         "Transfer-Encoding", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 7\r\nX-A: a\r\n\rContent-Length: 2\r\n\r\n",
         "Content-Length", "7"},
    };
    for (auto& r : rows) {
        HttpResponseHeader h;
        Logger log;
        h.parse(r.head, log);
        EXPECT_EQ(field(h, r.name), r.value) << r.head;
    }
}

TEST(HttpResponseHeader, CopyResetAndClear) {
    HttpResponseHeader a;
    Logger log;
    a.parse("HTTP/1.1 206 Partial\r\nContent-Length: 9\r\nA: 1\r\n\r\n", log);
    HttpResponseHeader b;
    // b first gets a different head without Content-Length, so the checks after the copy can tell
    // what was taken over from what stayed.
    b.parse("HTTP/1.0 500 Bad\r\n\r\n", log);
    b.copy(a);
    EXPECT_EQ(b.statusCode(), 206);
    EXPECT_STREQ(b.reasonText().getString(), "Partial");
    EXPECT_EQ(b.getContentLength(), 9u);
    // The status line and the presence flag stay the copy's own.
    EXPECT_STREQ(b.statusLine().getString(), "HTTP/1.0 500 Bad");
    // After a copy the flag does not follow the length: getContentLength() gives 9 while this is
    // false, because b's own head had no such field.
    EXPECT_FALSE(b.hasContentLength());
    EXPECT_EQ(field(b, "A"), "1");
    // resetTo200 drops the copied fields and leaves a status of 200, whereas clear goes back to
    // status 0 and an empty status line.
    b.resetTo200();
    EXPECT_EQ(b.statusCode(), 200);
    EXPECT_EQ(b.fields().getNumFields(), 0);
    b.clear();
    EXPECT_EQ(b.statusCode(), 0);
    EXPECT_STREQ(b.statusLine().getString(), "");
}

// Found by fuzzing: a head without CR lost the end of its status line when
// written back, so it read back as another status. The status line ends at
// its first LF, written back or not.
TEST(HttpResponseHeader, WrittenBackHeadKeepsItsStatusLine) {
    Logger log;
    DataBuffer bytes;
    // Without the file there would be no head to check, so a failed load ends the test here.
    ASSERT_TRUE(bytes.loadFile(TS_TEST_DATA "/http/head-status-line-with-lf.bin", nullptr));
    HttpResponseHeader h;
    h.parseBytes(bytes, log);
    EXPECT_EQ(h.statusCode(), 0);
    EXPECT_STREQ(h.statusLine().getString(), "HTTP");
    _tsCharset utf8;
    utf8.setByCodePage(65001);
    StringBuffer head;
    h.getHeaderText(head, utf8, log);
    // The head is written with CRLF after the status line even though the input ended that line
    // with a bare LF.
    EXPECT_TRUE(head.beginsWith("HTTP\r\n")) << head.getString();
    // Adds the line end for the blank line that closes a head, so the text can be parsed again.
    head.append("\r\n");
    // A new object makes sure that the equal status and status line come from the written text and
    // not from the first parse.
    HttpResponseHeader again;
    again.parse(head.getString(), log);
    EXPECT_EQ(again.statusCode(), h.statusCode());
    EXPECT_STREQ(again.statusLine().getString(), h.statusLine().getString());
}
