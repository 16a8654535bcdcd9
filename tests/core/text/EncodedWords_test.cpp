/*
 * Checks encoded-word decoding and encoding and streamed base64 against fixed bytes, against
 * python3's email package and against the one-piece base64 encoder. Decoding rewrites a
 * StringBuffer in place and leaves it tagged as UTF-8, while the raw variant fills a DataBuffer
 * and keeps its input. The Python comparisons build a script as text, run it through
 * testhelp::runPython and compare what it printed, either as hex lines or as the bytes themselves.
 * Encoders and decoders are also run back to back, so a change to one side can fail a test of the
 * other.
 */
#include "core/log/LogNull.h"
#include "core/output/OutputDataBuffer.h"
#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "tests/support/OsTestHelpers.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// The input goes in through c_str(), so it ends at its first NUL, while the result is built from
// getSize() and keeps whatever bytes came out. Success and the UTF-8 tag are expected for
// malformed words and plain text too. A failed expectation does not stop the helper, so the caller
// still compares the text.
std::string decode(const std::string& in) {
    StringBuffer sb(in.c_str());
    ContentCoding cc;
    EXPECT_TRUE(cc.decodeEncodedWords(sb));
    EXPECT_EQ(sb.getCharsetTag(), StringBuffer::kTagUtf8);
    return std::string(sb.getString(), sb.getSize());
}

// Looping over unsigned char keeps c >> 4 between 0 and 15; a signed 0xE9 would be negative and
// index in front of the table. The digits are lower case because Python's hex() prints them so:
// 0xE9 gives "e9".
std::string hexOf(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
    }
    return h;
}

} // namespace

TEST(EncodedWords, DecodingRules) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"=?iso-8859-1?Q?caf=E9?=", "caf\xC3\xA9"},
        {"=?x?Q?a?= =?x?Q?b?=", "a b"},
        {"Re: =?utf-8?B?w6k=?= ok", "Re: \xC3\xA9 ok"},
        {"=?8bit?Q?=C3=A9?=", "\xC3\xA9"},
        {"=?unknown-cs?Q?=E9?=", "\xE9"},
        {"=?utf-8?Q?"
         "?= end",
         " end"},
        {"=?windows-1252?q?=80_x?=", "\xE2\x82\xAC x"},
        // Malformed words keep the rest of the text as written.
        {"before =?no-question-mark", "before =?no-question-mark"},
        {"a =?utf-8?Q?unterminated", "a =?utf-8?Q?unterminated"},
        {"a =?utf-8?Qx?b?= c", "a =?utf-8?Qx?b?= c"},
        {"=?utf-8?", "=?utf-8?"},
        {"plain text", "plain text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decode(c.in), c.out) << c.in;
}

TEST(EncodedWords, CommasInWordsAreMarked) {
    ContentCoding cc;
    // YSxi is base64 for "a,b". Its comma becomes _COMMA_, while the comma after the address is
    // left alone, so a later split at commas can tell the two apart.
    StringBuffer sb("=?utf-8?B?YSxi?= <x@y>, c");
    bool marked = false;
    EXPECT_TRUE(cc.decodeEncodedWordsMarkCommas(sb, marked));
    EXPECT_TRUE(marked);
    EXPECT_STREQ(sb.getString(), "a_COMMA_b <x@y>, c");
    // The flag is still true from the call before, so the false expected below shows that the call
    // resets it even when it finds no comma inside a word.
    StringBuffer plain("=?utf-8?Q?ab?=, c");
    EXPECT_TRUE(cc.decodeEncodedWordsMarkCommas(plain, marked));
    EXPECT_FALSE(marked);

    // The raw form does not convert the charset: =E9 stays the single byte E9 and does not become
    // C3 A9. Text outside the word is copied in front of it, and the input keeps its encoded form.
    DataBuffer raw;
    StringBuffer in("x =?iso-8859-1?Q?=E9?=");
    EXPECT_TRUE(cc.decodeEncodedWordsRaw(in, raw));
    EXPECT_EQ(std::string(raw.getString(), raw.getSize()), "x \xE9");
    EXPECT_STREQ(in.getString(), "x =?iso-8859-1?Q?=E9?=");
}

// Single words decoded by python3's email.header.decode_header, then by us.
TEST(EncodedWords, SingleWordsAgreeWithPython) {
    // An entry must be one word without a single quote, because the script puts it between single
    // quotes and looks only at the first part that decode_header returns.
    const std::vector<std::string> words = {
        "=?iso-8859-1?Q?caf=E9?=",
        "=?utf-8?B?8J+YgCBzbWlsZQ==?=",
        "=?UTF-8?Q?=E2=82=AC_=C3=A9t=C3=A9?=",
        "=?koi8-r?B?8NLJ18XU?=",
        "=?windows-1252?Q?=93quoted=94?=",
        "=?iso-8859-2?Q?=B1=E6?=",
        "=?shift_jis?B?k/qWe4zq?=",
        "=?euc-kr?B?x9GxucGq?=",
        "=?utf-8?q?a_b?=",
    };
    // The script prints one line of hex per word in list order. Hex keeps that line count right
    // whatever bytes a word decodes to.
    std::string program = "import sys\nfrom email.header import decode_header\nfor w in [";
    for (const auto& w : words)
        program += "'" + w + "',";
    program += "]:\n    b, cs = decode_header(w)[0]\n"
               "    print(b.decode(cs or 'ascii').encode('utf-8').hex())\n";
    std::string out = testhelp::runPython(program);
    std::vector<std::string> expected;
    // Only text that ends in a newline counts as a line, and nl is set by the loop condition
    // before the body reads it. For "ab\ncd\n" the starts are 0 and 3, and the search from 6 ends
    // the loop.
    for (size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
        expected.push_back(out.substr(pos, nl - pos));
    // This must be an ASSERT: with fewer lines than words, expected[i] below would read past the
    // end. The script's output is printed to show what went wrong.
    ASSERT_EQ(expected.size(), words.size()) << out;
    for (size_t i = 0; i < words.size(); ++i)
        EXPECT_EQ(hexOf(decode(words[i])), expected[i]) << words[i];
}

TEST(EncodedWords, Encoders) {
    ContentCoding cc;
    StringBuffer out;
    // The bytes C3 A9 split into the six-bit groups 48, 58 and 36, which are w, 6 and k, and one
    // "=" fills the last place.
    cc.encodeWordB("\xC3\xA9", 2, "utf-8", out);
    EXPECT_STREQ(out.getString(), "=?utf-8?B?w6k=?=");
    out.clear();
    // A null charset is written as utf-8. The bytes are not checked against that label: a lone E9
    // is not valid UTF-8 and still comes out as =E9.
    cc.encodeWordQ("a b\xE9", 4, nullptr, out);
    EXPECT_STREQ(out.getString(), "=?utf-8?Q?a_b=E9?=");

    // encodeWord picks the form itself. ASCII text is copied even if it already looks like an
    // encoded word, iso-8859-1 gets the Q form, and Shift_JIS and windows-1254 get base64. The
    // bytes 82 A0 become gqA=, and a single E9 becomes 6Q==.
    struct Case {
        const char* value;
        const char* charset;
        const char* out;
    } words[] = {
        {"x =?utf-8?Q?y?=", "utf-8", "x =?utf-8?Q?y?="},
        {"\xE9", "iso-8859-1", "=?iso-8859-1?Q?=E9?="},
        {"\x82\xA0", "Shift_JIS", "=?Shift_JIS?B?gqA=?="},
        {"\xE9", "windows-1254", "=?windows-1254?B?6Q==?="},
    };
    for (const auto& w : words) {
        out.clear();
        cc.encodeWord(w.value, static_cast<uint32_t>(std::strlen(w.value)), w.charset, out);
        EXPECT_STREQ(out.getString(), w.out) << w.value;
    }

    // Plain and blank values are copied; short ones make one word.
    out.clear();
    EXPECT_TRUE(cc.encodeWordsBase64(" \t ", 3, 0, "utf-8", out));
    EXPECT_STREQ(out.getString(), " \t ");
    out.clear();
    EXPECT_TRUE(cc.encodeWordsBase64("plain", 5, 0, "utf-8", out));
    EXPECT_STREQ(out.getString(), "plain");
    out.clear();
    // The three characters are ASCII like "plain" above, yet with 50220 they are encoded and not
    // copied.
    EXPECT_TRUE(cc.encodeWordsBase64("a$b", 3, 50220, "iso-2022-jp", out));
    EXPECT_STREQ(out.getString(), "=?iso-2022-jp?B?YSRi?=");
}

TEST(EncodedWords, LongValuesAreCutAtBlanks) {
    ContentCoding cc;
    // 40 accented letters without a blank: one long word.
    std::string noBlank;
    for (int i = 0; i < 40; ++i)
        noBlank += "\xC3\xA9";
    StringBuffer out;
    ASSERT_TRUE(cc.encodeWordsBase64(noBlank.data(), static_cast<uint32_t>(noBlank.size()), 65001,
                                     "utf-8", out));
    // The value is 80 bytes long, but without a blank there is no place to cut, so no line break
    // may appear.
    EXPECT_EQ(std::string(out.getString()).find("\r\n"), std::string::npos);
    StringBuffer back(out.getString());
    cc.decodeEncodedWords(back);
    EXPECT_EQ(std::string(back.getString()), noBlank);

    // A blank at code unit 32: two words, the second starting with the blank.
    std::string withBlank = noBlank.substr(0, 64) + " " + noBlank.substr(0, 20);
    // Each letter takes two bytes, so the first 64 bytes are 32 letters, the blank is byte 64, and
    // ten more letters follow it.
    out.clear();
    ASSERT_TRUE(cc.encodeWordsBase64(withBlank.data(), static_cast<uint32_t>(withBlank.size()),
                                     65001, "utf-8", out));
    std::string s = out.getString();
    // Words are parted by CR, LF and a tab. The second search starts one past the first hit and
    // must fail, which proves there is exactly one cut.
    size_t cut = s.find("\r\n\t");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(s.find("\r\n\t", cut + 1), std::string::npos);
    // cut + 3 steps over the CR, the LF and the tab, so only the second word is decoded. Its text
    // must begin with the blank, otherwise the blank would be lost when the parts are joined
    // again.
    StringBuffer second(s.substr(cut + 3).c_str());
    cc.decodeEncodedWords(second);
    EXPECT_EQ(std::string(second.getString()), " " + noBlank.substr(0, 20));

    out.clear();
    EXPECT_TRUE(cc.encodeWordsQ(withBlank.data(), static_cast<uint32_t>(withBlank.size()), 0,
                                "utf-8", out));
    s = out.getString();
    // The Q form cuts at the same blank, which shows up as "_" right after the second word's
    // header.
    EXPECT_NE(s.find("?=\r\n\t=?utf-8?Q?_"), std::string::npos) << s;
}

namespace {
// An output that refuses every write.
class RefusingOutput : public Output {
public:
    // Zero bytes are reported as taken whatever is offered, and encodeBase64ToOutput has to turn
    // that into a false result.
    uint32_t write(const void*, uint32_t, uint32_t, ProgressMonitor*, LogBase&) override {
        return 0;
    }
};
} // namespace

TEST(StreamedBase64, SameTextAsTheOnePieceEncoder) {
    std::string data;
    // The product stays near 26 million, well inside an int, and the cast keeps its low byte. The
    // data is the same in each run.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>((i * 131) >> 3);
    LogNull log;
    // With 76 characters to a line, 57 bytes fill exactly one line and 58 start a second. 14592 is
    // 256 such lines and 14593 is one byte more. A length of 10 is not a multiple of the
    // four-character base64 group, and 0 bytes covers empty input.
    for (int32_t lineLength : {76, 10, 64, 1000}) {
        for (uint32_t n : {0u, 1u, 57u, 58u, 14592u, 14593u, 200000u}) {
            ContentCoding cc;
            cc.setLineLength(lineLength);
            StringBuffer whole;
            cc.encodeBase64(data.data(), n, whole);
            DataBuffer held;
            OutputDataBuffer out(&held);
            EXPECT_TRUE(cc.encodeBase64ToOutput(data.data(), n, out, nullptr, log));
            EXPECT_EQ(std::string(held.getString(), held.getSize()),
                      std::string(whole.getString(), whole.getSize()))
                << lineLength << " " << n;
        }
    }
    RefusingOutput refusing;
    ContentCoding cc;
    EXPECT_FALSE(cc.encodeBase64ToOutput(data.data(), 100, refusing, nullptr, log));
}

// A word in UTF-8 is checked as a word in any other charset is: surrogates,
// overlong forms, bytes that begin nothing and a character cut short each
// read as python3's errors='replace' reads them, and a word in a table
// charset shows U+FFFD where a byte does not decode.
TEST(EncodedWords, UndecodableBytesReadAsPythonReplacesThem) {
    // Each pair is a word and the Python codec for its bytes. ED A0 80 is a surrogate, C0 AF an
    // overlong form, F8 begins nothing, and E2 82 is a character cut short. The second word is
    // "foo " followed by E2 82. In the third, 93 FA is whole and 96 lacks its second byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"=?utf-8?Q?a=ED=A0=80z_=C0=AF_=F8_cut=E2=82?=", "utf-8"},
        {"=?utf-8?B?Zm9vIOKC?=", "utf-8"},
        {"=?shift_jis?Q?=93=FA=96?=", "cp932"},
    };
    for (const auto& [word, codec] : cases) {
        StringBuffer sb(word.c_str());
        ContentCoding().decodeEncodedWords(sb);
        // python3 decodes the same word's bytes with replacement.
        const std::string want =
            testhelp::runPython("import sys, email.header\n"
                                "raw = email.header.decode_header('" +
                                word + "')[0][0]\nsys.stdout.buffer.write(raw.decode('" + codec +
                                "', 'replace').encode())\n");
        EXPECT_EQ(std::string(sb.getString(), static_cast<size_t>(sb.getSize())), want) << word;
    }
}

// One character split over two utf-8 words (some writers split long texts
// at any byte) reads whole, as python's email reads it.
TEST(EncodedWords, ACharacterSplitOverTwoWordsReadsWhole) {
    // 4oI= holds E2 82 and rA== holds AC, which together make the euro sign. In the third text " x
    // " stands before the last word, so its E2 finds no partner and stays incomplete.
    for (const std::string words :
         {"=?utf-8?B?4oI=?= =?utf-8?B?rA==?=", "=?utf-8?Q?a=E2?= =?utf-8?Q?=82=ACb?=",
          "=?utf-8?Q?a=E2?= =?utf-8?Q?=82=ACb?= x =?utf-8?Q?=E2?="}) {
        // A header field drops the blanks between two words before they
        // are decoded; the words are handed over that way.
        std::string joined = words;
        // at + 2 is the blank behind "?=". Once it is gone the place reads "?==?" and no longer
        // matches, so the loop ends. The gap around " x " does not match and keeps its blanks.
        for (size_t at; (at = joined.find("?= =?")) != std::string::npos;)
            joined.erase(at + 2, 1);
        StringBuffer sb(joined.c_str());
        ContentCoding().decodeEncodedWords(sb);
        // Python gets the text with its blanks, because its header parser drops them itself. The
        // doubled backslashes reach the script as escapes inside its string literal.
        const std::string want =
            testhelp::runPython("import sys\nfrom email import message_from_string, policy\n"
                                "m = message_from_string('Subject: " +
                                words +
                                "\\r\\n\\r\\n', policy=policy.default)\n"
                                "sys.stdout.buffer.write(str(m['Subject']).encode())\n");
        EXPECT_EQ(std::string(sb.getString(), static_cast<size_t>(sb.getSize())), want) << words;
    }
}
