// The public e-mail object's operations, judged by python3's email package:
// what a script sets (recipients, subject, bodies, charset) is what python3
// reads from the rendered MIME, and what python3 builds is what the object
// reports.
#include "core/log/LogNull.h"
#include "mail/ClsEmail.h"
#include "mail/email/Email2.h"
#include "tests/mail/OpsPeer.h"

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

struct OpsX : XString {
    explicit OpsX(const char* s) { setFromUtf8(s); }
};

std::string opsUtf8(const XString& x) {
    return x.getUtf8();
}

class EmailOps : public OpsPeerFixture {};

// The charset a message takes from its first non-ASCII text, and what later
// texts do to it: python3 decodes the subject and body to the exact texts
// under the expected label.
TEST_F(EmailOps, CharsetChoiceDecodesToTheSameTexts) {
    struct Case {
        const char* what;
        const char* first;  // subject
        const char* second; // body, given later
        const char* label;  // the charset python3 reads on the body
    };
    const Case cases[] = {
        {"ascii keeps no charset", "Hello", "plain text", "-"},
        {"german",
         "Gr\xc3\xbc\xc3\x9f"
         "e",
         "Sch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f"
         "e",
         "iso-8859-1"},
        {"polish", "Zaż\xc3\xb3\xc5\x82\xc4\x87", "\xc5\x81\xc3\xb3\x64\xc5\xba", "iso-8859-2"},
        {"japanese kana and kanji", "\xe3\x81\x93\xe3\x82\x93\xe6\x97\xa5\xe6\x9c\xac",
         "\xe3\x81\x8b\xe3\x81\xaa\xe6\xbc\xa2\xe5\xad\x97", "shift_jis"},
        {"russian and greek", "\xd0\x9f\xd1\x80\xd0\xb8 \xce\xb1\xce\xb2", "\xd0\xb4\xce\xb3",
         "utf-8"},
        {"cyrillic with e acute", "\xd0\x9f\xd1\x80\xd0\xb8 caf\xc3\xa9", "\xd0\xb4\xd0\xb0",
         "utf-8"},
        {"hangul", "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4", "\xec\x95\x88\xeb\x85\x95",
         "ks_c_5601-1987"},
        {"thai", "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa", "\xe0\xb8\x94\xe0\xb8\xB5",
         "windows-874"},
        {"ideographic space only",
         "a\xe3\x80\x80"
         "b",
         "c\xe3\x80\x80"
         "d",
         "utf-8"},
        // Later text the first charset holds keeps it.
        {"later latin-1 text fits", "M\xc3\xbcller", "\xc3\x84pfel und Birnen", "iso-8859-1"},
        // Later text it cannot hold switches the message to utf-8.
        {"later euro sign", "M\xc3\xbcller", "Preis: 5 \xe2\x82\xac", "utf-8"},
        {"later cyrillic after latin-2", "\xc5\x81\xc3\xb3\x64\xc5\xba", "\xd0\x9f\xd1\x80\xd0\xb8",
         "utf-8"},
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        ClsEmail e;
        EXPECT_TRUE(e.AddTo(OpsX(""), OpsX("to@example.org")));
        e.put_Subject(OpsX(cases[i].first));
        e.put_Body(OpsX(cases[i].second));
        files.push_back(writeMessage(e, "charset" + std::to_string(i)));
    }
    describeAll(files);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        Described d(files[i]);
        EXPECT_EQ(d.subject, cases[i].first);
        ASSERT_EQ(d.texts.size(), 1u);
        EXPECT_EQ(d.texts[0].text, cases[i].second);
        EXPECT_EQ(d.texts[0].charset, cases[i].label);
    }
}

TEST_F(EmailOps, ChoiceTableOfTheCharsetCounter) {
    // Code pages straight from the script counter (no message involved).
    struct Case {
        const char* text;
        int32_t codePage;
    } cases[] = {
        {"plain", 0},
        {"", 0},
        {"Gr\xc3\xbc\xc3\x9f"
         "e",
         28591},
        {"\xc5\x82", 28592},
        {"\xe3\x81\x8b\xe6\xbc\xa2", 932},
        {"\xd0\x9f\xce\xb1", 65001},
        {"\xd0\x9f\xc3\xa9", 65001},
        {"\xed\x95\x9c", 949},
        {"\xe6\xb1\x89\xe5\xad\x97", 936},
        // Traditional characters are GBK, not GB2312: no gb2312 label.
        {"\xe6\xbc\xa2\xe5\xad\x97", 65001},
        {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", 28598},
        {"\xd9\x85\xd8\xb1", 28596},
        {"\xd0\x94\xd0\xb0", 28595},
        {"\xce\xb1\xce\xb2", 28597},
        {"\xe0\xb8\xaa", 874},
        {"a\xe3\x80\x80", 65001},
        {"\xe2\x82\xac", 65001},
    };
    for (const auto& c : cases) {
        ClsEmail e;
        e.put_Subject(OpsX(c.text));
        EXPECT_EQ(e.email().charset().getCodePage(), c.codePage) << c.text;
    }
    // Once set, the charset stays and the log says so.
    ClsEmail e;
    e.put_Subject(OpsX("Gr\xc3\xbc\xc3\x9f"
                       "e"));
    e.put_Subject(OpsX("\xc3\x84rger"));
    EXPECT_EQ(e.email().charset().getCodePage(), 28591);
    EXPECT_NE(logText(e).find("Email charset already defined."), std::string::npos);
}

TEST_F(EmailOps, RecipientsAsPythonReadsThem) {
    ClsEmail e;
    e.put_Subject(OpsX("recipients"));
    EXPECT_TRUE(e.AddTo(OpsX("J\xc3\xb6rg M\xc3\xbcller"), OpsX("jm@example.org")));
    // A name is taken as given, its quotes too.
    EXPECT_TRUE(e.AddTo(OpsX("\"Doe, John\""), OpsX("<john@example.org>")));
    EXPECT_TRUE(e.AddTo(OpsX("same@example.org"), OpsX("same@example.org")));
    // Raw bytes of an "8bit" word, then a name in ISO-2022-JP.
    EXPECT_TRUE(e.AddCC(OpsX("=?8bit?Q?Zo=C3=AB?="), OpsX("zoe@example.org")));
    EXPECT_TRUE(e.AddCC(OpsX("\x1b$BF|K\\\x1b(B"), OpsX("jp@example.org")));
    EXPECT_TRUE(e.AddCC(OpsX("Say \"hi\""), OpsX("quote@example.org")));
    EXPECT_FALSE(e.AddTo(OpsX("Nobody"), OpsX("")));
    EXPECT_NE(logText(e).find("No Email Address was provided"), std::string::npos);
    EXPECT_TRUE(e.AddBcc(OpsX("Hidden"), OpsX("hidden@example.org")));
    EXPECT_EQ(e.get_NumTo(), 3);
    EXPECT_EQ(e.get_NumCC(), 3);
    EXPECT_EQ(e.get_NumBcc(), 1);

    // Line breaks inside what a script sets never begin a header line.
    EXPECT_TRUE(e.AddTo(OpsX("Evil\r\nX-Injected: 1"), OpsX("evil@example.org")));
    e.put_Subject(OpsX("Hi\r\nX-Injected: 2"));
    e.put_Mailer(OpsX("mailer\r\nX-Injected: 3"));
    e.put_BounceAddress(OpsX("bounce@example.org\r\nX-Injected: 4"));
    e.put_From(OpsX("Sender <sender@example.org>\r\nX-Injected: 5"));
    e.put_ReplyTo(OpsX("reply@example.org\nX-Injected: 6"));

    Described d(describeOne(writeMessage(e, "recipients")));
    const std::vector<std::string> to = {"J\xc3\xb6rg M\xc3\xbcller\tjm@example.org",
                                         "\"Doe, John\"\tjohn@example.org", "\tsame@example.org",
                                         "Evil  X-Injected: 1\tevil@example.org"};
    const std::vector<std::string> cc = {"Zo\xc3\xab\tzoe@example.org",
                                         "\xe6\x97\xa5\xe6\x9c\xac\tjp@example.org",
                                         "Say \"hi\"\tquote@example.org"};
    EXPECT_EQ(d.addresses["to"], to);
    EXPECT_EQ(d.addresses["cc"], cc);
    EXPECT_EQ(d.subject, "Hi  X-Injected: 2");
    for (const auto& h : d.headers) {
        EXPECT_NE(h, "X-Injected");
        EXPECT_FALSE(StringBuffer(h.c_str()).equalsIgnoreCase("bcc"));
    }
    EXPECT_EQ(d.raw.find("hidden@example.org"), std::string::npos);

    // Clearing: Bcc takes a "bCC" field of any spelling along; nothing is
    // cleared while another thread sends the message.
    e.email().header().replaceField("bCC", "x@example.org");
    e.setSendingInProgress(true);
    e.ClearTo();
    e.ClearCC();
    e.ClearBcc();
    EXPECT_EQ(e.get_NumTo(), 4);
    EXPECT_EQ(e.get_NumCC(), 3);
    EXPECT_EQ(e.get_NumBcc(), 1);
    e.setSendingInProgress(false);
    e.ClearBcc();
    e.ClearTo();
    EXPECT_EQ(e.get_NumBcc(), 0);
    EXPECT_EQ(e.get_NumTo(), 0);
    StringBuffer v;
    EXPECT_FALSE(e.email().getHeaderFieldNoLog("bcc", v));
    EXPECT_FALSE(e.email().getHeaderFieldNoLog("to", v));
}

// Messages python3 built, read through the body members.
TEST_F(EmailOps, BodiesOfPythonBuiltMessages) {
    buildPeerMessages();
    const std::string plain = "Hallo J\xc3\xb6rg,\nsch\xc3\xb6ne Gr\xc3\xbc\xc3\x9f"
                              "e.\n";
    const std::string html = "<html><body><p>Hallo <b>J\xc3\xb6rg</b></p></body></html>\n";
    struct Case {
        const char* file;
        bool hasHtml;
        bool hasPlain;
        const char* plainText; // null: GetPlainTextBody fails
        bool report;
    } cases[] = {
        {"alternative.eml", true, true, plain.c_str(), false},
        {"mixed.eml", true, true, plain.c_str(), false},
        {"related.eml", true, true, plain.c_str(), false},
        {"report.eml", false, true, plain.c_str(), true},
        {"htmlonly.eml", true, false, nullptr, false},
        {"notype.eml", false, true, "Just text.\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        ClsEmail e;
        LogNull log;
        ASSERT_TRUE(e.loadEml(OpsX(peerFile(c.file).c_str()), log));
        EXPECT_EQ(e.HasHtmlBody(), c.hasHtml);
        EXPECT_EQ(e.HasPlainTextBody(), c.hasPlain);
        EXPECT_EQ(e.IsMultipartReport(), c.report);
        XString out;
        EXPECT_EQ(e.GetHtmlBody(out), c.hasHtml);
        if (c.hasHtml) {
            EXPECT_EQ(lf(opsUtf8(out)), html);
        }
        EXPECT_EQ(e.GetPlainTextBody(out), c.plainText != nullptr);
        if (c.plainText) {
            EXPECT_EQ(lf(opsUtf8(out)), c.plainText);
        }
        e.get_Body(out);
        EXPECT_EQ(lf(opsUtf8(out)), c.hasHtml ? html : std::string(c.plainText));
    }
}

TEST_F(EmailOps, BodySettersAndCharsetRewriteTheHtml) {
    // Body set on an HTML-only message makes it plain text.
    {
        buildPeerMessages();
        ClsEmail e;
        LogNull log;
        ASSERT_TRUE(e.loadEml(OpsX(peerFile("htmlonly.eml").c_str()), log));
        e.put_Body(OpsX("now plain \xc3\xa9"));
        EXPECT_NE(logText(e).find("HTML email changed to plain-text."), std::string::npos);
        Described d(describeOne(writeMessage(e, "toplain")));
        ASSERT_EQ(d.texts.size(), 1u);
        EXPECT_EQ(d.texts[0].type, "text/plain");
        EXPECT_EQ(d.texts[0].text, "now plain \xc3\xa9");
    }
    // SetHtmlBody without a META charset: the charset follows the text; with
    // one, the declared charset stays in the HTML.
    struct Case {
        const char* what;
        const char* html;
        const char* label;
    } cases[] = {
        {"no meta",
         "<html><body>Gr\xc3\xbc\xc3\x9f"
         "e</body></html>",
         "iso-8859-1"},
        {"no meta, cyrillic", "<html><body>\xd0\x94\xd0\xb0</body></html>", "iso-8859-5"},
        {"meta latin-2",
         "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
         "charset=iso-8859-2\"></head><body>\xc5\x82</body></html>",
         nullptr},
    };
    std::vector<std::string> files;
    for (size_t i = 0; i < std::size(cases); ++i) {
        ClsEmail e;
        e.put_Subject(OpsX("html"));
        EXPECT_TRUE(e.SetHtmlBody(OpsX(cases[i].html)));
        EXPECT_TRUE(e.HasHtmlBody());
        files.push_back(writeMessage(e, "html" + std::to_string(i)));
    }
    describeAll(files);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        Described d(files[i]);
        ASSERT_FALSE(d.texts.empty());
        const auto& t = d.texts.back();
        EXPECT_EQ(t.type, "text/html");
        if (cases[i].label) {
            EXPECT_EQ(t.charset, cases[i].label);
        }
        // The decoded HTML still holds the text, and its META names the
        // charset python3 used.
        std::string body = std::string(cases[i].html);
        size_t b = body.find("<body>");
        std::string inner = body.substr(b + 6, body.find("</body>") - b - 6);
        EXPECT_NE(t.text.find(inner), std::string::npos) << t.text;
        EXPECT_NE(StringBuffer(t.text.c_str()).containsIgnoreCase(("charset=" + t.charset).c_str()),
                  false)
            << t.text;
    }
    // The Charset property rewrites the META declaration of the HTML part
    // and the label of both alternatives.
    ClsEmail e;
    e.put_Subject(OpsX("charset"));
    e.SetHtmlBody(OpsX("<html><body>\xc5\x82\xc3\xb3</body></html>"));
    EXPECT_TRUE(e.put_Charset(OpsX("iso-8859-2")));
    XString cs;
    e.get_Charset(cs);
    EXPECT_EQ(opsUtf8(cs), "iso-8859-2");
    Described d(describeOne(writeMessage(e, "charsetprop")));
    ASSERT_FALSE(d.texts.empty());
    EXPECT_EQ(d.texts.back().charset, "iso-8859-2");
    EXPECT_NE(d.texts.back().text.find("charset=iso-8859-2"), std::string::npos);
    EXPECT_NE(d.texts.back().text.find("\xc5\x82\xc3\xb3"), std::string::npos);
}

} // namespace
} // namespace tessaro::test
