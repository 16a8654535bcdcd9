// Header fields: reading raw lines, and writing them back with the encoded
// word and folding choices per charset.
#include "charset/_tsCharset.h"
#include "core/log/LogNull.h"
#include "mime/MimeField.h"
#include "mime/MimeHeader.h"
#include "tests/support/OsTestHelpers.h"

#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tessaro {
namespace {

std::string assemble(const char* name, const char* value, const char* charset) {
    MimeField f;
    f.setNameValue(name, value);
    _tsCharset cs;
    if (charset) cs.setByName(charset);
    StringBuffer out;
    LogNull log;
    f.assembleMimeField(out, cs, log, false);
    return out.getString();
}

std::string words(int n) { // "w1 w2 ..." trimmed to n characters
    std::string s;
    for (int i = 0; s.size() < size_t(n); ++i)
        s += "word" + std::to_string(i) + " ";
    s.resize(n);
    if (s.back() == ' ') s.back() = 'x';
    return s;
}

TEST(MimeFieldWrite, FoldingThresholdsOfSubjects) {
    // With us-ascii the subject stays whole up to 78 characters on the line.
    std::string s69 = words(69);
    EXPECT_EQ(assemble("Subject", s69.c_str(), "us-ascii"), "Subject: " + s69);

    std::string s70 = words(70);
    std::string ascii = assemble("Subject", s70.c_str(), "us-ascii");
    size_t brk = ascii.find("\r\n");
    ASSERT_NE(brk, std::string::npos);
    // The break replaces the first blank after column 60 and keeps that blank.
    size_t firstBlankAfter60 = ("Subject: " + s70).find(' ', 60);
    EXPECT_EQ(brk, firstBlankAfter60);
    EXPECT_EQ(ascii.substr(brk, 3), "\r\n ");
    std::string unfolded = ascii;
    unfolded.erase(brk, 2);
    EXPECT_EQ(unfolded, "Subject: " + s70);

    // With utf-8 the 7-bit subject breaks only after column 68.
    std::string utf8 = assemble("Subject", s70.c_str(), "utf-8");
    size_t brk8 = utf8.find("\r\n");
    ASSERT_NE(brk8, std::string::npos);
    EXPECT_EQ(brk8, ("Subject: " + s70).find(' ', 68));
}

TEST(MimeFieldWrite, EncodingChoices) {
    struct Case {
        const char* name;
        const char* value;
        const char* charset;
        const char* expected;
    } cases[] = {
        {"Content-Type", "text/plain; charset=us-ascii", "us-ascii",
         "Content-Type: text/plain; charset=us-ascii"},
        {"Content-Type", "text/plain; charset=utf-8", "utf-8",
         "Content-Type: text/plain; charset=\"utf-8\""},
        {"X-Empty", "", "utf-8", "X-Empty:"},
        {"Subject", "plain words only", "utf-8", "Subject: plain words only"},
        // No charset: the UTF-8 bytes as Q words labelled utf-8.
        {"Subject", "caf\xc3\xa9", nullptr, "Subject: =?utf-8?Q?caf=C3=A9?="},
        // windows-1252 cannot hold the Polish letters; iso-8859-2 can.
        {"Subject", "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87", "windows-1252",
         "Subject: =?iso-8859-2?Q?Za=BF=F3=B3=E6?="},
        // Neither can hold the check mark: UTF-8 words.
        {"Subject", "ok \xe2\x9c\x93", "windows-1252", "Subject: =?utf-8?Q?ok_=E2=9C=93?="},
        {"Subject", "5 \xe2\x82\xac", "iso-8859-1", "Subject: =?utf-8?Q?5_=E2=82=AC?="},
        // A 7-bit value in iso-2022-jp is written as it is, unfolded.
        {"Subject", "just ascii", "iso-2022-jp", "Subject: just ascii"},
        {"To", "\"J\xc3\xb6rg M\xc3\xbcller\" <j@x.com>, b@y.com", "iso-8859-1",
         "To: =?iso-8859-1?Q?J=F6rg_M=FCller?= <j@x.com>, b@y.com"},
        {"To", "\"Doe, J\xc3\xb6rg\" <j@x.com>", "utf-8",
         "To: =?utf-8?Q?Doe=2C_J=C3=B6rg?= <j@x.com>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(assemble(c.name, c.value, c.charset), c.expected);
    }
}

// Short ASCII fields are written without going through the rules when the
// rules would write them unchanged, and results of the rules are kept per
// thread. With a log that records each step the rules always run, so the
// ways can be compared field by field.
TEST(MimeFieldWrite, ShortAsciiFieldsAsTheRulesWriteThem) {
    auto write = [](const char* name, const std::string& value, const char* charset, bool verbose) {
        MimeField f;
        f.setNameValue(name, value.c_str());
        _tsCharset cs;
        if (charset) cs.setByName(charset);
        StringBuffer out;
        LogNull log;
        f.assembleMimeField(out, cs, log, verbose);
        return std::string(out.getString());
    };
    const char* const names[] = {"Subject",
                                 "To",
                                 "From",
                                 "X-Custom",
                                 "Content-Type",
                                 "Received",
                                 "Content-Transfer-Encoding",
                                 "Thread-Topic"};
    std::vector<std::string> values = {"plain",
                                       "two words",
                                       "trailing ",
                                       " leading",
                                       "a; b=c",
                                       "text/plain; charset=utf-8",
                                       "x;",
                                       "\"q; r\" <a@b.c>",
                                       "=?utf-8?Q?x?=",
                                       "line\r\nbreak",
                                       "tab\there",
                                       "a@b.c, d@e.f"};
    for (int n = 50; n <= 82; ++n)
        values.push_back(words(n));
    const char* const charsets[] = {"utf-8",     "iso-8859-1",  "windows-1252", "us-ascii",
                                    "shift_jis", "iso-2022-jp", "koi8-r",       nullptr};
    for (const char* name : names)
        for (const std::string& v : values)
            for (const char* cs : charsets) {
                SCOPED_TRACE(std::string(name) + ": " + v + " / " + (cs ? cs : "none"));
                // Twice: the second time from the per-thread results.
                const std::string rules = write(name, v, cs, true);
                EXPECT_EQ(write(name, v, cs, false), rules);
                EXPECT_EQ(write(name, v, cs, false), rules);
            }
}

// A quoted string holding escaped quotes stays one quoted string for the
// writer: no ";" or "," inside it is taken for a separator and no break
// (with its added blank) lands inside it, whatever the charset.
TEST(MimeFieldWrite, EscapedQuotesKeepTheQuotedStringWhole) {
    const std::string quoted = "\"Desk \\\"A;B,C\\\" and more words to make the line long;x,y\"";
    const std::string values[] = {
        quoted + " <desk@example.com>, other@example.com",
        "a=1; note=" + quoted + "; b=\"2\"",
    };
    for (const char* name : {"To", "X-Custom", "Content-Disposition"})
        for (const std::string& v : values)
            for (const char* cs : {"us-ascii", "utf-8"}) {
                SCOPED_TRACE(std::string(name) + ": " + v + " / " + cs);
                std::string written = assemble(name, v.c_str(), cs);
                for (size_t at; (at = written.find("\r\n")) != std::string::npos;)
                    written.erase(at, 2);
                EXPECT_NE(written.find(quoted), std::string::npos) << written;
            }
}

// Kept results are told apart by everything the rules look at: the
// no-fold flag (a copy of a parsed field does not carry it) and the
// charset's name as well as its code page.
TEST(MimeFieldWrite, KeptResultsFollowFlagAndCharsetName) {
    LogNull log;
    auto both = [&](const MimeField& f, const char* charset) {
        _tsCharset cs;
        cs.setByName(charset);
        StringBuffer kept, rules;
        f.assembleMimeField(kept, cs, log, false);
        f.assembleMimeField(rules, cs, log, true);
        EXPECT_STREQ(kept.getString(), rules.getString()) << f.getName() << " / " << charset;
        return std::string(kept.getString());
    };
    MimeField parsed;
    const std::string ua = "User-Agent: " + words(120);
    ASSERT_TRUE(parsed.loadFromRawField(StringBuffer(ua.c_str()), log, false));
    std::unique_ptr<MimeField> copy(parsed.clone());
    both(parsed, "us-ascii");
    both(*copy, "us-ascii");
    both(parsed, "us-ascii");

    MimeField subject;
    subject.setNameValue("Subject", "caf\xc3\xa9 au lait");
    both(subject, "latin1");
    both(subject, "iso-8859-1");
    EXPECT_NE(both(subject, "windows-1252"), both(subject, "utf-8"));
}

TEST(MimeFieldWrite, ParsedUserAgentIsNeverFolded) {
    MimeField f;
    std::string ua = "User-Agent: " + words(120);
    LogNull log;
    ASSERT_TRUE(f.loadFromRawField(StringBuffer(ua.c_str()), log, false));
    _tsCharset cs;
    cs.setByName("us-ascii");
    StringBuffer out;
    f.assembleMimeField(out, cs, log, false);
    EXPECT_EQ(std::string(out.getString()), ua);
}

TEST(MimeFieldRead, RawFields) {
    struct Case {
        const char* raw;
        bool ok;
        const char* name;
        const char* value;
    } cases[] = {
        {"no colon here", false, "", ""},
        {"To: a@x.com; b@y.com", true, "To", "a@x.com, b@y.com"},
        {"X-List: a@x.com; b@y.com", true, "X-List", "a@x.com; b@y.com"},
        {"Subject:\t=?iso-8859-1?Q?caf=E9?=", true, "Subject", "caf\xc3\xa9"},
        // Blanks between encoded words go; blanks next to plain text stay.
        {"Subject: =?utf-8?Q?a?=  =?utf-8?Q?b?= c =?utf-8?Q?d?=", true, "Subject", "ab c d"},
        {"Received: from a\tby b    with c", true, "Received", "from a by b with c"},
        {"Bad Name<x>: v", true, "Bad-Name<x>", "v"},
        {"Reply'To: v", true, "Reply'To", "v"},
        // Commas inside an encoded display name survive the address rebuild.
        {"From: =?utf-8?Q?Doe=2C_J=C3=B6rg?= <j@x.com>", true, "From",
         "\"Doe, J\xc3\xb6rg\" <j@x.com>"},
    };
    LogNull log;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        MimeField f;
        EXPECT_EQ(f.loadFromRawField(StringBuffer(c.raw), log, false), c.ok);
        EXPECT_STREQ(f.getName(), c.name);
        EXPECT_STREQ(f.getValue(), c.value);
    }
}

TEST(MimeHeaderParse, UnfoldingRepairsAndCodePages) {
    LogNull log;
    struct Case {
        const char* text;
        const char* field;
        const char* value;
        int32_t codePage;
    } cases[] = {
        // Encoded words folded onto two lines join; an ordinary fold keeps its blank.
        {"Subject: =?utf-8?Q?ab?=\r\n =?utf-8?Q?cd?=\r\n\r\n", "Subject", "abcd", 65001},
        {"Subject: hello\r\n world\r\n\r\n", "Subject", "hello world", 0},
        {"Subject: hello\r\n =?utf-8?Q?w=C3=B6rld?=\r\n\r\n", "Subject", "hello w\xc3\xb6rld",
         65001},
        // Bare LF lines are made CRLF before they are split.
        {"A: 1\nSubject: lf\nB: 2\n\r\nbody", "Subject", "lf", 0},
        // 8-bit header without declaration; the body names iso-8859-2.
        {"Subject: \xb1\xe6\r\nContent-Type: text/plain; charset=iso-8859-2\r\n\r\nbody", "Subject",
         "\xc4\x85\xc4\x87", 28592},
        // Raw UTF-8 in a header.
        {"Subject: gr\xc3\xbc\xc3\x9f\r\n\r\n", "Subject", "gr\xc3\xbc\xc3\x9f", 65001},
        // ISO-2022-JP escapes in a 7-bit header.
        {"Subject: \x1b$B$3$s\x1b(B\r\n\r\n", "Subject", "\xe3\x81\x93\xe3\x82\x93", 65001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        MimeHeader h;
        h.ParseMimeHeader(c.text, log, false);
        StringBuffer v;
        EXPECT_TRUE(h.getFieldValue(c.field, v));
        EXPECT_STREQ(v.getString(), c.value);
        EXPECT_EQ(h.getHeaderCodePage(), c.codePage);
    }
}

// Of two Content-Type fields the first counts, as python3's email package
// takes it; later ones are dropped, so nothing written shows another.
TEST(MimeHeaderParse, FirstContentTypeCountsAndMboxLines) {
    LogNull log;
    MimeHeader h;
    const struct {
        const char* header;
        const char* type;
    } rows[] = {
        {"From someone@x Mon Jan 1 00:00:00 2024\r\nContent-Type: text/plain\r\n"
         "X-A: 1\r\nContent-Type: text/html\r\n\r\n",
         "text/plain"},
        {"Content-Type: text/plain\r\nContent-Type: \r\n\r\n", "text/plain"},
        {"Content-Type: \r\nContent-Type: text/html\r\n\r\n", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.header);
        h.ParseMimeHeader(row.header, log, false);
        int32_t types = 0;
        for (int32_t i = 0; i < h.getNumFields(); ++i) {
            StringBuffer name;
            ASSERT_TRUE(h.getFieldNameAt(i, name));
            types += name.equalsIgnoreCase("Content-Type") ? 1 : 0;
        }
        EXPECT_EQ(types, 1);
        StringBuffer v;
        EXPECT_TRUE(h.getFieldValue("content-type", v));
        EXPECT_STREQ(v.getString(), row.type);
    }
    h.ParseMimeHeader("From someone@x Mon Jan 1 00:00:00 2024\r\nX-A: 1\r\n\r\n", log, false);
    EXPECT_EQ(h.getNumFields(), 1);
}

TEST(MimeHeaderWrite, PrefixSkipsAndNoTrailingLineBreak) {
    LogNull log;
    MimeHeader h;
    h.replaceField("Subject", "s");
    h.replaceField("TSX-Secret", "x");
    h.replaceField("tsx-other", "y");
    h.replaceField("Content-Type", "text/plain");
    _tsCharset cs;
    cs.setByName("us-ascii");
    StringBuffer out;
    h.AssembleMimeHeader(out, "TSX-", cs, false, log, false);
    EXPECT_STREQ(out.getString(), "Subject: s\r\nContent-Type: text/plain");
    out.clear();
    h.AssembleMimeHeader(out, nullptr, cs, true, log, false);
    EXPECT_STREQ(out.getString(), "Content-Type: text/plain");

    MimeHeader empty;
    out.clear();
    empty.AssembleMimeHeader(out, nullptr, cs, false, log, false);
    EXPECT_EQ(out.getSize(), 0);
}

// A value that holds CR or LF (an encoded word of received mail can decode
// to them) is written so that it never starts a header line of its own:
// python3's email package finds only the one field, and reading the text
// back gives the value again where it was written as encoded words.
TEST(MimeHeaderWrite, LineBreaksInValuesNeverStartALine) {
    const std::string evil = "hello\r\nBcc: evil@example.com\r\nX-Injected: yes";
    struct Case {
        const char* name;
        std::string value;
        bool roundTrips; // read back to the same value
    } cases[] = {
        {"Subject", evil, true},
        {"X-Custom", "a\nX-Injected: yes", true},
        {"Subject", "line one\rX-Injected: yes", true},
        {"To", "\"Eve\r\nBcc: evil@example.com\" <eve@example.com>", false},
        {"Content-Type", "text/plain; name=\"a\r\nX-Injected: yes.txt\"", false},
        {"Received", "from x\r\nX-Injected: yes", false},
    };
    testhelp::TempDir dir;
    int n = 0;
    for (const char* charset : {"us-ascii", "utf-8", "iso-8859-1", "shift_jis"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(charset) + " " + c.name + " " + c.value);
            MimeHeader h;
            h.replaceField(c.name, c.value.c_str());
            _tsCharset cs;
            cs.setByName(charset);
            StringBuffer out;
            LogNull log;
            h.AssembleMimeHeader(out, nullptr, cs, false, log, false);
            const std::string text = out.getString();
            for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1))
                EXPECT_TRUE(at > 0 && text[at - 1] == '\r' && at + 1 < text.size() &&
                            (text[at + 1] == ' ' || text[at + 1] == '\t'))
                    << text;
            for (size_t at = text.find('\r'); at != std::string::npos; at = text.find('\r', at + 1))
                EXPECT_TRUE(at + 1 < text.size() && text[at + 1] == '\n') << text;
            if (c.roundTrips) {
                MimeHeader back;
                const std::string whole = text + "\r\n\r\n";
                back.ParseMimeHeader(whole.c_str(), log, false);
                StringBuffer v;
                back.getFieldValue(c.name, v);
                // A line break comes back from its encoded word as U+FFFD:
                // decoded text never ends a value.
                std::string want;
                for (const char ch : c.value)
                    want +=
                        ch == '\r' || ch == '\n' ? std::string("\xEF\xBF\xBD") : std::string(1, ch);
                EXPECT_EQ(std::string(v.getString()), want) << text;
            }
            std::ofstream(dir.file(std::to_string(n++) + ".txt"), std::ios::binary)
                << text << "\r\n\r\nbody\r\n";
        }
    }
    const std::string found =
        testhelp::runPython("import email, glob\n"
                            "for f in glob.glob('" +
                            dir.path() +
                            "/*.txt'):\n"
                            "    m = email.message_from_bytes(open(f, 'rb').read())\n"
                            "    if len(m.keys()) != 1: print(f, m.keys())\n"
                            "print('checked')\n");
    EXPECT_EQ(found, "checked\n");
}

TEST(MimeHeaderFields, ParamsCombineAndMatch) {
    MimeHeader h;
    h.replaceField("Content-Type", "multipart/mixed; boundary=\"a;b \\\"c\"; charset=x");
    StringBuffer v;
    EXPECT_TRUE(h.getFieldParam("content-type", "boundary", v));
    EXPECT_STREQ(v.getString(), "a;b \\\"c");
    EXPECT_TRUE(h.getFieldParam("content-type", "CHARSET", v));
    EXPECT_STREQ(v.getString(), "x");
    EXPECT_FALSE(h.getFieldParam("content-type", "name", v));

    h.addField("Received", "one");
    h.addField("Received", "two");
    EXPECT_TRUE(h.fieldValueMatches("received", "T*o", false));
    EXPECT_FALSE(h.fieldValueMatches("received", "T*o", true));
    h.combineFields("received");
    StringBuffer r;
    h.getFieldValue("Received", r);
    EXPECT_STREQ(r.getString(), "one,two");
    EXPECT_EQ(h.getNumFields(), 2);
}

} // namespace
// A value is text: set or read, it is decoded no further; a subject that
// looks like an encoded word is written as an encoded word of itself (and
// reads back as that text), in a custom field too.
TEST(MimeFieldWrite, TextThatLooksLikeAnEncodedWordStaysText) {
    for (const char* charset : {"utf-8", "us-ascii", "iso-8859-1", "iso-2022-jp", "shift_jis"}) {
        SCOPED_TRACE(charset);
        const std::string subject = assemble("Subject", "=?utf-8?Q?x?= and =?", charset);
        EXPECT_EQ(subject.find("=?utf-8?Q?x?="), std::string::npos) << subject;
        MimeField back;
        LogNull log;
        ASSERT_TRUE(back.loadFromRawField(StringBuffer(subject.c_str()), log, false));
        EXPECT_STREQ(back.getValue(), "=?utf-8?Q?x?= and =?") << subject;
        // Any field a reader decodes: a custom field reads back as its text.
        const std::string token = assemble("X-Token", "a=?b?Q?c?=", charset);
        MimeField tokenBack;
        ASSERT_TRUE(tokenBack.loadFromRawField(StringBuffer(token.c_str()), log, false));
        EXPECT_STREQ(tokenBack.getValue(), "a=?b?Q?c?=") << token;
        // An HTTP head's field keeps it as it stands: no reader decodes it.
        MimeField http;
        http.setNameValue("X-Token", "a=?b?Q?c?=");
        _tsCharset cs;
        cs.setByName(charset);
        StringBuffer httpOut;
        http.assembleMimeField(httpOut, cs, log, false, false);
        EXPECT_STREQ(httpOut.getString(), "X-Token: a=?b?Q?c?=");
        // A short address field too (it is written mailbox by mailbox).
        const std::string to = assemble("To", "\"=?utf-8?Q?x?=\" <a@b.c>", charset);
        EXPECT_EQ(to.find("=?utf-8?Q?x?="), std::string::npos) << to;
    }
}

} // namespace tessaro
