/*
 * Checks how StringBuffer, DataBuffer, XString and Logger split, decode, re-encode and load text.
 * Expected values come from tables in the tests or from small Python programs run through
 * runPython, whose output travels as hex so that control bytes and NULs survive printing and line
 * splitting. The helpers at the top copy results into std::string, which gives readable
 * comparisons. The ANSI code page set with platform::setAnsiCodePage is shared between tests, so a
 * test that moves away from 1252 has to put it back. File tests work inside a TempDir.
 */
#include "core/containers/ExtPtrArray.h"
#include "core/log/Logger.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/codepage.h"
#include "tests/support/OsTestHelpers.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::runPython;
using tessaro::testhelp::TempDir;
using tessaro::testhelp::writeAll;

namespace {

// Empties the array as it reads it. The texts are copied out before removeAllObjects, so the
// result does not depend on the elements afterwards.
std::vector<std::string> pieces(ExtPtrArray& arr) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < arr.getSize(); ++i) {
        // The cast is unchecked: the array may hold nothing but StringBuffer objects.
        auto* sb = static_cast<StringBuffer*>(arr.elementAt(i));
        out.emplace_back(sb->getString(), sb->getSize());
    }
    arr.removeAllObjects();
    return out;
}

// Copies by size, not up to the first NUL, so UTF-16 text and embedded NULs are compared in full.
std::string str(const StringBuffer& sb) {
    return std::string(sb.getString(), sb.getSize());
}
std::string str(const DataBuffer& db) {
    return std::string(reinterpret_cast<const char*>(db.getData()), db.getSize());
}

// A final newline adds no empty line: "a\nb\n" gives two entries, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Reads two digits per byte, so "c3a9" becomes the bytes C3 A9. A last digit without a partner is
// ignored.
std::string unhex(const std::string& h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

// Unlike str, this goes through a C string and would stop at a NUL in the log.
std::string logText(Logger& log) {
    StringBuffer sb;
    log.getText(sb);
    return sb.getString();
}

} // namespace

// Empty pieces count here: "a,,b," has four, though an empty text has none. Quotes and backslashes
// only shield a separator and stay in the piece. In the seventh case the backslash also keeps the
// first quote from opening a quoted part, so the comma after b splits while the one between c and
// d does not.
TEST(StringBufferSplit, AtAByte) {
    struct Case {
        const char* text;
        bool quotes, backslash;
        std::vector<std::string> want;
    } cases[] = {
        {"a,,b,", false, false, {"a", "", "b", ""}},
        {",", false, false, {"", ""}},
        {"", false, false, {}},
        {"x,\"a,b\",y", true, false, {"x", "\"a,b\"", "y"}},
        {"x,\"a,b\",y", false, false, {"x", "\"a", "b\"", "y"}},
        {"a\\,b,c", false, true, {"a\\,b", "c"}},
        {"a\\\"b,\"c,d\"", true, true, {"a\\\"b", "\"c,d\""}},
        {"trail\\", false, true, {"trail\\"}},
    };
    for (const auto& c : cases) {
        StringBuffer sb(c.text);
        ExtPtrArray arr;
        EXPECT_TRUE(sb.split(',', c.quotes, c.backslash, arr));
        EXPECT_EQ(pieces(arr), c.want) << c.text;
    }
}

// In contrast to the split at a byte, empty pieces are dropped, so "a----b--" gives just a and b.
// A max of 0 means no limit; otherwise the text after the last allowed piece is lost, not joined
// to it: "a--b--c" with 2 never shows c.
TEST(StringBufferSplit, AtAString) {
    struct Case {
        const char* text;
        int32_t max;
        std::vector<std::string> want;
    } cases[] = {
        {"--a--b", 0, {"a", "b"}},
        {"--a--b", 1, {"a"}},
        {"a----b--", 0, {"a", "b"}},
        {"----", 0, {}},
        {"abc", 0, {"abc"}},
        {"a-b--c", 0, {"a-b", "c"}},
        {"", 0, {}},
        {"a--b--c", 2, {"a", "b"}},
    };
    StringBuffer sep("--");
    for (const auto& c : cases) {
        StringBuffer sb(c.text);
        ExtPtrArray arr;
        EXPECT_TRUE(sb.splitUsingString(sep, arr, c.max));
        EXPECT_EQ(pieces(arr), c.want) << c.text << " max " << c.max;
    }
}

TEST(StringBufferConv, HexDecodingAgreesWithPython) {
    // Long enough to cross the 500-byte pieces.
    std::string hex;
    // 7 and 22 share no factor, so the index runs 0, 7, 14, 21, 6 and so on through all 22 digits,
    // both letter cases included, before it repeats.
    for (int i = 0; i < 1203; ++i)
        hex.push_back("0123456789abcdefABCDEF"[(i * 7) % 22]);
    // Dropping one of the 1203 digits leaves 1202, which is 601 whole bytes; bytes.fromhex raises
    // an error on an odd count.
    std::string even = hex.substr(1);
    std::string want = unhex(lines(runPython("print(bytes.fromhex('" + even + "').hex())"))[0]);
    DataBuffer db;
    EXPECT_TRUE(StringBuffer(even.c_str()).hexDecodeInto(db));
    EXPECT_EQ(str(db), want);

    // An odd count: the first digit alone forms the first byte.
    DataBuffer odd;
    EXPECT_TRUE(StringBuffer("ABC").hexDecodeInto(odd));
    EXPECT_EQ(str(odd), std::string("\x0A\xBC", 2));
    // Characters are not validated.
    DataBuffer loose;
    EXPECT_TRUE(hexDecodeAppend("zz", 2, loose));
    EXPECT_EQ(loose.getSize(), 1u);
    // The formula that turns 'A' (65) into 10 turns 'z' (122) into 67. 67 * 16 + 67 is 1139, and
    // its low byte is 115.
    EXPECT_EQ(loose.getData()[0],
              static_cast<unsigned char>(((('z' - 55) * 16) + ('z' - 55)) & 0xFF));
    DataBuffer none;
    // A null pointer counts as empty input even with a length of 4: the call succeeds and adds
    // nothing.
    EXPECT_TRUE(hexDecodeAppend(nullptr, 4, none));
    EXPECT_TRUE(hexDecodeAppend("41", 0, none));
    EXPECT_EQ(none.getSize(), 0u);
}

TEST(StringBufferConv, ConvertEncodingAgreesWithPython) {
    const char* program = R"(
samples = ['Gr\u00fc\u00dfe \u20ac', 'caf\u00e9 na\u00efve', '\u0416\u0443\u043a', '\u017d\u00e1\u010d']
pages = [(1252, 'cp1252'), (28591, 'latin-1'), (28592, 'iso8859-2'), (1251, 'cp1251'),
         (437, 'cp437'), (20866, 'koi8-r'), (1200, 'utf-16-le'), (1201, 'utf-16-be')]
for cp, name in pages:
    for s in samples:
        try:
            b = s.encode(name)
        except UnicodeEncodeError:
            continue
        print(cp, b.hex(), s.encode('utf-8').hex())
)";
    auto rows = lines(runPython(program));
    // Of the 32 pairs of page and sample, 15 can be encoded. Without a lower bound, a script that
    // printed nothing would let the loop pass unrun.
    ASSERT_GE(rows.size(), 12u);
    for (const auto& row : rows) {
        std::istringstream in(row);
        int cp;
        std::string src, utf8;
        in >> cp >> src >> utf8;
        std::string bytes = unhex(src);
        // The length is given because the UTF-16 rows contain NUL bytes.
        StringBuffer sb(bytes.data(), static_cast<int32_t>(bytes.size()), 0);
        EXPECT_TRUE(sb.convertEncoding(cp, 65001));
        EXPECT_EQ(str(sb), unhex(utf8)) << row;
        EXPECT_EQ(sb.getCharsetTag(), StringBuffer::kTagUtf8);
        // And back.
        EXPECT_TRUE(sb.convertEncoding(65001, cp));
        EXPECT_EQ(str(sb), bytes) << row;
    }
}

TEST(StringBufferConv, ConvertEncodingShortCuts) {
    // 7-bit text from 437 to these pages is left alone.
    for (int32_t to : {1252, 28591, 65001}) {
        StringBuffer sb("plain");
        // The tag acts as a tracer: a real conversion to 65001 would change it to kTagUtf8, so
        // finding it unchanged shows that the text was not converted.
        sb.setCharsetTag(StringBuffer::kTagAnsi);
        EXPECT_TRUE(sb.convertEncoding(437, to));
        EXPECT_STREQ(sb.getString(), "plain");
        EXPECT_EQ(sb.getCharsetTag(), StringBuffer::kTagAnsi);
    }
    StringBuffer sb("\xE9");
    // Code page 0 on either side turns the call into a successful no-op; the byte E9 is not
    // touched.
    EXPECT_TRUE(sb.convertEncoding(0, 65001));
    EXPECT_TRUE(sb.convertEncoding(1252, 0));
    EXPECT_STREQ(sb.getString(), "\xE9");
    StringBuffer empty;
    EXPECT_TRUE(empty.convertEncoding(1252, 65001));
    EXPECT_EQ(empty.getSize(), 0);
}

TEST(StringBufferConv, AnsiAndUtf8FollowTheSystemCodePage) {
    platform::setAnsiCodePage(1252);
    // 0x80 is the euro sign in 1252 but a control character in Latin-1, so this byte tells the two
    // pages apart.
    StringBuffer sb("caf\xE9 \x80");
    EXPECT_TRUE(sb.ansiToUtf8());
    EXPECT_STREQ(sb.getString(), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(sb.getCharsetTag(), StringBuffer::kTagUtf8);
    EXPECT_TRUE(sb.utf8ToAnsi());
    EXPECT_STREQ(sb.getString(), "caf\xE9 \x80");
    EXPECT_EQ(sb.getCharsetTag(), StringBuffer::kTagAnsi);

    // The same kind of call must now follow the new page: C6 is U+0416 in 1251, while 1252 would
    // make it U+00C6. For convertToAnsi the argument names the page the text is in, for
    // convertFromAnsi the page it goes to.
    platform::setAnsiCodePage(1251);
    StringBuffer cyr("\xC6");
    EXPECT_TRUE(cyr.ansiToUtf8());
    EXPECT_STREQ(cyr.getString(), "\xD0\x96");
    EXPECT_TRUE(cyr.convertToAnsi(65001));
    EXPECT_STREQ(cyr.getString(), "\xC6");
    EXPECT_TRUE(cyr.convertFromAnsi(1200));
    EXPECT_EQ(str(cyr), std::string("\x16\x04", 2));
    // The setting outlives the test, so 1252 is put back for those that follow.
    platform::setAnsiCodePage(1252);
}

TEST(StringBufferConv, TakeDataBufferAdoptsOrCopies) {
    DataBuffer db;
    db.append("hello", 6); // with its NUL
    // Kept for the pointer comparison below, which proves that the block itself moved over and was
    // not copied. The size then drops from 6 to 5, as the NUL is no longer counted.
    const unsigned char* block = db.getData();
    StringBuffer sb("old");
    EXPECT_TRUE(sb.takeDataBuffer(db));
    EXPECT_STREQ(sb.getString(), "hello");
    EXPECT_EQ(sb.getSize(), 5);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(sb.getString()), block);
    EXPECT_EQ(sb.getGrowthStep(), 1024);
    EXPECT_EQ(db.getData(), nullptr);
    // The adopted block has to behave like the buffer's own, including when text is added to it.
    EXPECT_TRUE(sb.append(" world"));
    EXPECT_STREQ(sb.getString(), "hello world");

    // A borrowed block stays the caller's.
    static const char kText[] = "borrowed";
    DataBuffer borrowed;
    borrowed.borrowData(kText, sizeof kText);
    EXPECT_TRUE(sb.takeDataBuffer(borrowed));
    EXPECT_STREQ(sb.getString(), "borrowed");
    EXPECT_NE(sb.getString(), kText);

    // Without the closing NUL the bytes are copied whole.
    DataBuffer open;
    open.append("ab", 2);
    EXPECT_TRUE(sb.takeDataBuffer(open));
    EXPECT_STREQ(sb.getString(), "a");

    // A lone NUL is the smallest terminated block: one byte less the NUL gives an empty text.
    DataBuffer tiny;
    tiny.appendByte(0);
    EXPECT_TRUE(sb.takeDataBuffer(tiny));
    EXPECT_EQ(sb.getSize(), 0);
}

TEST(StringBufferConv, SmallHelpers) {
    StringBuffer sb("Content-Type: Text/HTML");
    EXPECT_TRUE(sb.containsIgnoreCase("text/html"));
    EXPECT_FALSE(sb.containsIgnoreCase("xml"));
    EXPECT_FALSE(sb.containsIgnoreCase(nullptr));
    DataBuffer db;
    // The octal escape ends before x, so these are two bytes, NUL and x. appendDb has to go by the
    // size to carry both over.
    db.append("\0x", 2);
    StringBuffer t("a");
    EXPECT_TRUE(t.appendDb(db));
    EXPECT_EQ(str(t), std::string("a\0x", 3));

    // The arguments of replaceCharUtf8 are read in this page; E9 means é in 1252 but another
    // letter in 1251.
    platform::setAnsiCodePage(1252);
    StringBuffer ascii("a/b/c");
    ascii.replaceCharUtf8('/', '\\');
    EXPECT_STREQ(ascii.getString(), "a\\b\\c");
    StringBuffer utf8("caf\xC3\xA9/x");
    utf8.replaceCharUtf8('/', '\\');
    EXPECT_STREQ(utf8.getString(), "caf\xC3\xA9\\x");
    // a and b are ANSI characters: é (0xE9) becomes e on the UTF-16 form. The
    // byte 0xE9 has to occur somewhere (here as the lead byte of U+9000).
    StringBuffer accent("\xE9\x80\x80 caf\xC3\xA9");
    accent.replaceCharUtf8('\xE9', 'e');
    EXPECT_STREQ(accent.getString(), "\xE9\x80\x80 cafe");
    // Here é is stored as C3 A9, and no byte E9 occurs, so the text stays as it is although the
    // character is present.
    StringBuffer noByte("caf\xC3\xA9");
    noByte.replaceCharUtf8('\xE9', 'e');
    EXPECT_STREQ(noByte.getString(), "caf\xC3\xA9");
}

namespace {
// The permutation written independently in python, from the description of
// the stored-literal format.
const char* kUnscramblePy = R"(
import hashlib, sys, base64
def unscramble(b):
    n = len(b)
    if n < 2: return b
    s = sum(b)
    d = hashlib.md5(((n * s) & 0xFFFFFFFFFFFFFFFF).to_bytes(8, 'little')).digest()
    t = list(range(n)); j = 0; k = 0
    for i in range(n):
        j = (j + d[k] + t[i]) % n
        t[i], t[j] = t[j], t[i]
        k = (k + 1) % 16
    b = bytearray(b)
    for i in range(n - 1, -1, -1):
        b[i], b[t[i]] = b[t[i]], b[i]
    return bytes(b)
)";
} // namespace

// The key comes from the length and the byte sum, and neither changes when bytes merely swap
// places. Both directions can therefore derive the same key from whichever form they are given,
// which is what lets scramble undo unscramble.
TEST(ScrambledLiterals, UnscrambleAgreesWithPythonAndScrambleInvertsIt) {
    // The last input has 304 bytes, so the 16 digest bytes are reused many times over.
    std::vector<std::string> inputs = {"ab", "MAIL FROM:<", "TUFJTCBGUk9NOjw=", "x y z 1 2 3 !!",
                                       std::string(300, 'q') + "tail"};
    std::string program = kUnscramblePy;
    // All inputs go into one program, so Python starts once and row i belongs to input i.
    for (const auto& in : inputs) {
        std::string h;
        // An unsigned type keeps bytes from 80 up at two hex digits; a negative char would print
        // as eight and overflow the room in buf.
        for (unsigned char c : in) {
            char buf[3];
            std::snprintf(buf, sizeof buf, "%02x", c);
            h += buf;
        }
        program += "print(unscramble(bytes.fromhex('" + h + "')).hex())\n";
    }
    auto want = lines(runPython(program));
    ASSERT_EQ(want.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        StringBuffer sb(inputs[i].c_str());
        sb.unscramble();
        EXPECT_EQ(str(sb), unhex(want[i])) << inputs[i];
        sb.scramble();
        EXPECT_EQ(str(sb), inputs[i]);
    }
    StringBuffer one("x");
    one.unscramble();
    EXPECT_STREQ(one.getString(), "x");
}

// Builds the stored form at run time, then feeds it to the three readers: appendScrambled, which
// adds behind existing text, unscrambleText, which works in place, and LogErrorScrambled.
TEST(ScrambledLiterals, StoredTextComesBackPlain) {
    // A stored literal is the scrambled base64 of its text.
    StringBuffer stored("UkNQVCBUTzo8");
    stored.scramble();
    // If scramble and its inverse both did nothing, the checks below would still pass; this one
    // would not.
    EXPECT_STRNE(stored.getString(), "UkNQVCBUTzo8");

    StringBuffer sb("> ");
    EXPECT_TRUE(sb.appendScrambled(stored.getString()));
    EXPECT_STREQ(sb.getString(), "> RCPT TO:<");

    XString x;
    x.setFromUtf8(stored.getString());
    x.unscrambleText();
    EXPECT_STREQ(x.getUtf8(), "RCPT TO:<");
    XString empty;
    empty.unscrambleText();
    EXPECT_STREQ(empty.getUtf8(), "");

    Logger log;
    EXPECT_TRUE(log.LogErrorScrambled(stored.getString()));
    EXPECT_EQ(logText(log), "TessaroLog:\r\n  RCPT TO:<\r\n");
}

// E9 must arrive in the log as C3 A9. A null value is no error: it is logged as (NULL).
TEST(LogBaseConv, AnsiValuesAreLoggedAsUtf8) {
    platform::setAnsiCodePage(1252);
    Logger log;
    EXPECT_TRUE(log.LogDataAnsi("file", "r\xE9sum\xE9.txt"));
    EXPECT_TRUE(log.LogDataAnsi("none", nullptr));
    EXPECT_EQ(logText(log),
              "TessaroLog:\r\n  file: r\xC3\xA9sum\xC3\xA9.txt\r\n  none: (NULL)\r\n");
}

// Encoding names match regardless of case and surrounding white space. An unknown or empty name
// still returns true but adds nothing, so the result alone does not reveal a misspelt name. The
// odd hex text "0a0" gives 00 A0, its first digit forming a byte alone, and an invalid %zz in a
// URL stays as written.
TEST(DataBufferConv, AppendEncodedByName) {
    struct Case {
        const char* name;
        const char* text;
        // A std::string, because the row for "AAEC" expects a NUL as its first byte.
        std::string want;
    } cases[] = {
        {" Base64 \t", " aGVsbG8= \r\n", "hello"},
        {"BASE-64", "AAEC", std::string("\0\1\2", 3)},
        {"qp", "a=3Db=\r\nc", "a=bc"},
        {"Quoted-Printable", "caf=C3=A9", "caf\xC3\xA9"},
        {"hex", " 414243 ", "ABC"},
        {"HexIdecimal", "0a0", std::string("\x00\xA0", 2)},
        {"url", "a+b%21%zz", "a b!%zz"},
        {"uuencode", "begin 644 x", ""},
        {"", "aGVsbG8=", ""},
    };
    for (const auto& c : cases) {
        DataBuffer db;
        // The marker shows that decoded bytes are added behind what is there and do not replace
        // it.
        db.append(">", 1);
        EXPECT_TRUE(db.appendEncoded(c.text, c.name)) << c.name;
        EXPECT_EQ(str(db), ">" + c.want) << c.name;
    }
}

// The first three cases fail on the bytes alone. Only when a C2 or C3 is followed by a high byte
// does the code page decide: the same five bytes give false for 28591 and true for 20127.
TEST(DataBufferConv, LooksLikeUtf8FollowsItsRule) {
    struct Case {
        std::string bytes;
        int32_t cp;
        bool want;
    } cases[] = {
        {"\xC3", 1252, false},         // a single byte
        {"plain", 1252, false},        // no C2/C3 pair
        {"\xC3\x41", 1252, false},     // C3 not followed by a high byte
        {"caf\xC3\xA9", 28591, false}, // Latin-1 converts every byte: not taken as UTF-8
        {"caf\xC3\xA9", 20127, true},  // US-ASCII cannot take it: the conversion fails
    };
    for (const auto& c : cases) {
        DataBuffer db;
        db.append(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
        EXPECT_EQ(db.looksLikeUtf8(c.cp), c.want) << c.bytes << " cp " << c.cp;
    }
}

TEST(DataBufferConv, Utf16CaseMappingAndUtf8Output) {
    // "aé€ǆß" then an odd trailing byte that is left alone.
    std::string le = unhex("6100e900ac20c601df00") + "z";
    DataBuffer db;
    db.append(le.data(), static_cast<uint32_t>(le.size()));
    db.toUpperUtf16();
    // Mapping is one unit to one unit: E9 becomes C9 and 01C6 becomes 01C4, while the euro sign
    // has no case and ß stays, since its capital form SS would need two units. The odd z would
    // show up as Z if it were treated as a character.
    EXPECT_EQ(str(db), unhex("4100c900ac20c401df00") + "z");
    db.toLowerUtf16();
    EXPECT_EQ(str(db), unhex("6100e900ac20c601df00") + "z");

    // U+1F600 lies beyond 16 bits: it takes a surrogate pair in UTF-16 and has to come out as a
    // single four-byte UTF-8 sequence.
    auto rows = lines(runPython("s = 'Gr\\u00fc\\u00dfe \\U0001F600 \\u20ac'\n"
                                "print(s.encode('utf-16-le').hex())\n"
                                "print(s.encode('utf-8').hex())\n"));
    ASSERT_EQ(rows.size(), 2u);
    DataBuffer u16;
    std::string src = unhex(rows[0]);
    u16.append(src.data(), static_cast<uint32_t>(src.size()));
    // Old content must be replaced, not extended; the empty source further down clears the buffer
    // too.
    StringBuffer out("stale");
    EXPECT_TRUE(u16.utf16ToUtf8Sb(out));
    EXPECT_EQ(str(out), unhex(rows[1]));
    DataBuffer none;
    EXPECT_TRUE(none.utf16ToUtf8Sb(out));
    EXPECT_EQ(out.getSize(), 0);
}

TEST(FileLoading, StringBufferHandlesMarksAndAppends) {
    TempDir dir;
    auto rows = lines(runPython("s = 'h\\u00e9llo \\u20ac'\n"
                                "print((b'\\xff\\xfe' + s.encode('utf-16-le')).hex())\n"
                                "print((b'\\xfe\\xff' + s.encode('utf-16-be')).hex())\n"
                                "print(s.encode('utf-8').hex())\n"));
    ASSERT_EQ(rows.size(), 3u);
    const std::string utf8 = unhex(rows[2]);
    struct Case {
        const char* name;
        std::string content;
        // What the buffer holds before loading. loadFromFile appends, so a mark in the file is at
        // the start of the text only if this is empty; see behind.txt, where the two wanted
        // results differ.
        std::string before;
        std::string want;
        std::string wantAlone; // loaded into a new buffer
    } cases[] = {
        {"bom8.txt", "\xEF\xBB\xBF" + utf8, "", utf8, utf8},
        {"le.txt", unhex(rows[0]), "", utf8, utf8},
        {"be.txt", unhex(rows[1]), "", utf8, utf8},
        {"plain.txt", "abc\r\ndef", "xyz", "xyzabc\r\ndef", "abc\r\ndef"},
        {"empty.txt", "", "kept", "kept", ""},
        // Only the mark with something behind it is removed.
        {"onlymark.txt", "\xEF\xBB\xBF", "", "\xEF\xBB\xBF", "\xEF\xBB\xBF"},
        // The marks are looked for at the start of the whole text.
        {"behind.txt", "\xEF\xBB\xBFx", "a", "a\xEF\xBB\xBFx", "x"},
    };
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(writeAll(path, c.content));
        XString p;
        p.setFromUtf8(path.c_str());
        StringBuffer sb(c.before.c_str());
        Logger log;
        EXPECT_TRUE(sb.loadFromFile(p, &log)) << c.name << logText(log);
        EXPECT_EQ(str(sb), c.want) << c.name;

        // The caller owns the buffer that createFromFile returns.
        std::unique_ptr<StringBuffer> created(createFromFile(p, nullptr));
        ASSERT_NE(created, nullptr) << c.name;
        EXPECT_EQ(str(*created), c.wantAlone) << c.name;
    }
}

// A failed load leaves a StringBuffer's text alone but empties a DataBuffer. The 2 in the message
// is ENOENT, and a null log is accepted.
TEST(FileLoading, MissingFilesFailWithTheReasonLogged) {
    TempDir dir;
    XString p;
    p.setFromUtf8(dir.file("absent.txt").c_str());
    Logger log;
    StringBuffer sb("keep");
    EXPECT_FALSE(sb.loadFromFile(p, &log));
    EXPECT_STREQ(sb.getString(), "keep");
    std::string t = logText(log);
    EXPECT_NE(t.find("Failed to open file (2)"), std::string::npos) << t;
    EXPECT_NE(t.find("absent.txt"), std::string::npos) << t;
    EXPECT_FALSE(sb.loadFromFile(p, nullptr));
    EXPECT_EQ(createFromFile(p, nullptr), nullptr);

    DataBuffer db;
    db.append("old", 3);
    EXPECT_FALSE(db.loadFile(dir.file("absent.txt").c_str(), nullptr));
    EXPECT_EQ(db.getSize(), 0u);
}

TEST(FileLoading, CreateFromFileTakesFileUrls) {
    TempDir dir;
    ASSERT_TRUE(writeAll(dir.file("u.txt"), "url content"));
    XString url;
    // The upper-case scheme must be recognised too. substr(1) drops the leading slash of the path,
    // because the third slash of the prefix already supplies it.
    url.setFromUtf8(("FILE:///" + dir.path().substr(1) + "/u.txt").c_str());
    std::unique_ptr<StringBuffer> sb(createFromFile(url, nullptr));
    ASSERT_NE(sb, nullptr);
    EXPECT_STREQ(sb->getString(), "url content");
    // The step is the file size plus 200, here 11 + 200 = 211.
    EXPECT_EQ(sb->getGrowthStep(), static_cast<int32_t>(strlen("url content")) + 200);

    // A drive letter with '|' opens with ':' in its place (relative here,
    // where "C:" is an ordinary directory name).
    ASSERT_EQ(::mkdir(dir.file("C:").c_str(), 0700), 0);
    ASSERT_TRUE(writeAll(dir.file("C:/f.txt"), "drive"));
    char* old = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    XString drive;
    drive.setFromUtf8("file:///C|/f.txt");
    std::unique_ptr<StringBuffer> d(createFromFile(drive, nullptr));
    // The working directory belongs to the whole process. It is restored before d is checked,
    // because a failing ASSERT leaves the test at once.
    EXPECT_EQ(::chdir(old), 0);
    std::free(old);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->getString(), "drive");
}

TEST(FileLoading, DataBufferLoadsThroughAnsiAndUtf16Paths) {
    platform::setAnsiCodePage(1252);
    TempDir dir;
    std::string bytes;
    // 31 is odd, so any 256 bytes in a row contain every byte value, NUL included, and a load that
    // stopped at a NUL would fail.
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>(i * 31));
    // One plain ASCII name, one whose é exists in code page 1252, and one with characters that
    // page lacks, which an ANSI path could not reach.
    struct Case {
        const char* name;
    } cases[] = {{"plain.bin"}, {"caf\xC3\xA9.bin"}, {"\xE6\x97\xA5\xE6\x9C\xAC.bin"}};
    for (const auto& c : cases) {
        const std::string path = dir.file(c.name);
        ASSERT_TRUE(writeAll(path, bytes));
        DataBuffer db;
        db.append("old", 3);
        Logger log;
        EXPECT_TRUE(db.loadFile(path.c_str(), &log)) << c.name << logText(log);
        EXPECT_EQ(str(db), bytes) << c.name;
        // Four spare bytes must remain behind the data, the same 4 that matters for the size limit
        // tested below.
        EXPECT_GE(db.getCapacity(), db.getSize() + 4);
    }
    // The ANSI form of a Latin-1 name reaches the same file.
    DataBuffer ansi;
    // On disk the name contains C3 A9, so the path has to be converted from ANSI before the file
    // can be found.
    EXPECT_TRUE(ansi.loadFileAnsiPath((dir.path() + "/caf\xE9.bin").c_str(), nullptr));
    EXPECT_EQ(ansi.getSize(), bytes.size());
    XString wide;
    wide.setFromUtf8(dir.file("\xE6\x97\xA5\xE6\x9C\xAC.bin").c_str());
    DataBuffer u16;
    EXPECT_TRUE(u16.loadFileUtf16Path(wide.getUtf16(), nullptr));
    EXPECT_EQ(u16.getSize(), bytes.size());

    ASSERT_TRUE(writeAll(dir.file("empty"), ""));
    // An empty file is a success, and the old byte must still go.
    DataBuffer empty;
    empty.append("x", 1);
    EXPECT_TRUE(empty.loadFile(dir.file("empty").c_str(), nullptr));
    EXPECT_EQ(empty.getSize(), 0u);
}

// Sparse files: the sizes are real, the disk space is not used.
TEST(FileLoading, FilesTooLargeForTheBuffersAreRefused) {
    TempDir dir;
    const std::string big = dir.file("big.bin");
    // truncate needs an existing file, so an empty one is created first and then stretched.
    ASSERT_TRUE(writeAll(big, ""));
    ASSERT_EQ(::truncate(big.c_str(), (int64_t(1) << 32) + 1), 0);
    DataBuffer db;
    Logger log;
    // 4294967297 cut to 32 bits would be 1, and the load would seem to succeed with a single byte.
    EXPECT_FALSE(db.loadFile(big.c_str(), &log));
    EXPECT_EQ(db.getSize(), 0u);
    std::string t = logText(log);
    EXPECT_NE(t.find("Out of memory for data buffer"), std::string::npos) << t;
    EXPECT_NE(t.find("fileSize: 4294967297"), std::string::npos) << t;

    // 4 GB less a byte would wrap a 32-bit size + 4.
    ASSERT_EQ(::truncate(big.c_str(), 0xFFFFFFFFll), 0);
    // 4294967295 + 4 would wrap to 3, so the check has to be made in a wider type.
    EXPECT_FALSE(db.loadFile(big.c_str(), nullptr));

    // A text holds at most 2 GB.
    ASSERT_EQ(::truncate(big.c_str(), (int64_t(1) << 31) + 10), 0);
    XString p;
    p.setFromUtf8(big.c_str());
    StringBuffer sb("a");
    Logger log2;
    // The size is 2^31 + 10, more than a signed 32-bit length can express. The refusal comes
    // before the existing text is changed.
    EXPECT_FALSE(sb.loadFromFile(p, &log2));
    EXPECT_STREQ(sb.getString(), "a");
    EXPECT_NE(logText(log2).find("File too large to hold in memory"), std::string::npos);
    // A fresh log, so that the message found must come from createFromFile and not from the load
    // before it.
    Logger log3;
    EXPECT_EQ(createFromFile(p, &log3), nullptr);
    EXPECT_NE(logText(log3).find("File too large to hold in memory"), std::string::npos);
}
