/*
 * Checks a text class that can hold its text as UTF-16, ANSI and UTF-8 at once: what each
 * operation makes of the text, and which of the three forms it leaves current. Expected bytes for
 * the broad conversion tests come from a python3 run, elsewhere from literals. What an ANSI byte
 * means depends on a code page set outside the string, so tests that use ANSI bytes above ASCII
 * keep a guard object alive for their whole body. Getters convert on demand and can make another
 * form current, so the order of getters and form checks inside a test matters.
 */
#include "charset/_tsCharset.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "platform/codepage.h"
#include "tests/charset/PythonOracle.h"

#include <cstring>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::test;

namespace {

// Switches the system ANSI code page for one test and puts it back.
class AnsiCodePage {
public:
    // The old page is read in the initializer list, before the body sets the new one. The other
    // way round, the destructor would put back cp itself.
    explicit AnsiCodePage(int32_t cp) : m_old(platform::ansiCodePage()) {
        platform::setAnsiCodePage(cp);
    }
    // Runs also when a failed ASSERT leaves the test early, so the next test does not inherit the
    // page.
    ~AnsiCodePage() { platform::setAnsiCodePage(m_old); }

private:
    int32_t m_old;
};

// getSizeUtf16 counts bytes without the terminator: "text" gives 8, and w[8 / 2] is the unit just
// after the last letter. The bytes are copied in memory order, so comparing them with python's
// utf-16-le output presumes a little-endian host.
Bytes utf16Bytes(const XString& x) {
    const char16_t* w = x.getUtf16();
    uint32_t n = x.getSizeUtf16();
    const auto* p = reinterpret_cast<const uint8_t*>(w);
    // The terminator must follow the units.
    EXPECT_EQ(w[n / 2], 0);
    return Bytes(p, p + n);
}

// Joins byte pairs low byte first, so E9 00 becomes U+00E9. Testing i + 1 instead of subtracting
// from the size keeps empty input out of the loop and drops an odd last byte.
std::u16string u16(const Bytes& le) {
    std::u16string s;
    for (size_t i = 0; i + 1 < le.size(); i += 2)
        s += static_cast<char16_t>(le[i] | le[i + 1] << 8);
    return s;
}

// Gives Bytes a terminator through c_str(), which setFromAnsi needs, and lets a failed comparison
// print as text.
std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

// Stops at the first NUL and needs a non-null pointer, so it suits only texts without embedded
// NULs.
Bytes bytes(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

// Powers of two, so that a set of current forms fits in one int and can be written as kUtf16 |
// kAnsi.
enum Form { kUtf16 = 1, kAnsi = 2, kUtf8 = 4 };

// A new string gives 1 | 2 | 4 = 7, one just set from UTF-8 gives 4. Comparing the whole mask
// catches a form wrongly kept as well as one wrongly dropped.
int currentForms(const XString& x) {
    return (x.isUtf16Current() ? kUtf16 : 0) | (x.isAnsiCurrent() ? kAnsi : 0) |
           (x.isUtf8Current() ? kUtf8 : 0);
}

// Texts inside and outside the usual ANSI code pages, as UTF-8.
const char* const kTexts[] = {
    "plain ASCII 123",
    "caf\xC3\xA9 cr\xC3\xA8me", // café crème
    "\xE2\x82\xAC"
    "100 \xE2\x80\x93 \xE2\x80\x9Cq\xE2\x80\x9D", // €100 – “q”
    "\xC5\x81\xC3\xB3"
    "d\xC5\xBA",                                        // Łódź
    "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", // Привет
    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",             // 日本語
    "emoji \xF0\x9F\x98\x80 here",                      // surrogate pair
    "mixed \xC3\xA9 \xD0\x96 \xE4\xB8\xAD",             // é Ж 中
    "tab\tline\r\nend",
    "\xC3\xBF\xC5\xB8\xC2\xB5", // ÿŸµ
};

// What python3 makes of each text in each codec, in one interpreter run
// (starting it is the slow part): the text's UTF-16LE, then per codec its
// bytes with unencodable characters dropped and whether strict encoding works.
struct Encoded {
    Bytes utf16;
    // Entry i of this list and of exact belongs to entry i of the codec list passed in.
    std::vector<Bytes> bytes;
    std::vector<bool> exact;
};

// Both directions use frames of a four-byte little-endian length followed by that many bytes. Each
// text goes in as one frame and comes back as one UTF-16 frame plus two frames per codec. Results
// keep the order of the texts; if python yields too little, the list is shorter, so callers check
// its size before indexing.
std::vector<Encoded> encodeWithPython(const std::vector<Bytes>& texts,
                                      const std::vector<std::string>& codecs) {
    std::string list;
    // The names are pasted into the script between single quotes without escaping, so they must
    // not contain quotes or backslashes. Python accepts the trailing comma in the list.
    for (const std::string& c : codecs)
        list += "'" + c + "',";
    std::string script = "import sys, struct\n"
                         "codecs = [" +
                         list +
                         "]\n"
                         "raw = sys.stdin.buffer.read()\n"
                         "out = []\n"
                         "pos = 0\n"
                         "while pos < len(raw):\n"
                         "    n = struct.unpack_from('<I', raw, pos)[0]\n"
                         "    t = raw[pos + 4:pos + 4 + n].decode('utf-8')\n"
                         "    pos += 4 + n\n"
                         "    items = [t.encode('utf-16-le')]\n"
                         "    for c in codecs:\n"
                         "        items.append(t.encode(c, 'ignore'))\n"
                         "        try:\n"
                         "            t.encode(c)\n"
                         "            items.append(b'1')\n"
                         "        except UnicodeError:\n"
                         "            items.append(b'0')\n"
                         "    out += [struct.pack('<I', len(x)) + x for x in items]\n"
                         "sys.stdout.buffer.write(b''.join(out))\n";
    Bytes framed;
    for (const Bytes& t : texts) {
        uint32_t n = uint32_t(t.size());
        // Low byte first, as '<I' in the script reads it: a length of 300 goes out as 2C 01 00 00.
        for (int i = 0; i < 4; ++i)
            framed.push_back(uint8_t(n >> (8 * i)));
        framed.insert(framed.end(), t.begin(), t.end());
    }
    std::vector<Bytes> parts = splitFrames(runPython(script, framed));
    std::vector<Encoded> result;
    // One UTF-16 part plus bytes and flag for each codec: 3 parts per text with one codec, 11 with
    // five.
    size_t per = 1 + 2 * codecs.size();
    // An incomplete last group is left out rather than read past the end.
    for (size_t i = 0; i + per <= parts.size(); i += per) {
        Encoded e;
        e.utf16 = parts[i];
        for (size_t c = 0; c < codecs.size(); ++c) {
            // For the second codec (c = 1) the bytes are at i + 3 and the flag at i + 4, since the
            // UTF-16 part takes i itself.
            e.bytes.push_back(parts[i + 1 + 2 * c]);
            e.exact.push_back(parts[i + 2 + 2 * c] == Bytes{'1'});
        }
        result.push_back(std::move(e));
    }
    return result;
}

// Both members must name the same character table, one as the platform's number and one as
// python's codec name; otherwise the expected bytes belong to another page.
struct CodePageCase {
    int32_t codePage;
    const char* codec;
};

// GoogleTest finds this by argument-dependent lookup and shows the codec name instead of the raw
// bytes of the struct.
void PrintTo(const CodePageCase& c, std::ostream* os) {
    *os << c.codec;
}

class XStringRoundTrip : public ::testing::TestWithParam<CodePageCase> {};

// Sends each text in through UTF-8, UTF-16 and ANSI in turn and compares the other forms with
// python's. The guard must outlive the loop, because conversions happen lazily inside the getters.
TEST_P(XStringRoundTrip, AllThreeFormsAgreeWithPython) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    AnsiCodePage cp(GetParam().codePage);
    std::vector<Bytes> inputs;
    for (const char* t : kTexts)
        inputs.push_back(bytes(t));
    std::vector<Encoded> o = encodeWithPython(inputs, {GetParam().codec});
    // Keeps o[i] in range below if the script failed or wrote too little.
    ASSERT_EQ(o.size(), std::size(kTexts));

    for (size_t i = 0; i < std::size(kTexts); ++i) {
        const char* text = kTexts[i];
        SCOPED_TRACE(text);
        const bool exact = o[i].exact[0];
        // Characters the page lacks are dropped, not replaced: "Łódź" in 1252 is just F3 64, "ód".
        // A "?" or a look-alike "L" in the string's own conversion would fail the comparison.
        const Bytes& ansi = o[i].bytes[0];

        // UTF-8 in: UTF-16 and ANSI out, with the exactness answer.
        XString a;
        a.setFromUtf8(text);
        // Setting UTF-8 leaves the question of exactness open; it is settled only when somebody
        // asks.
        EXPECT_EQ(a.getAnsiState(), XString::kAnsiUnknown);
        EXPECT_EQ(utf16Bytes(a), o[i].utf16);
        // This has to come before isAnsiExact. Once the ANSI form is current, getNumChars counts
        // its bytes: "日本語" has 3 UTF-16 units but 6 bytes in page 932.
        EXPECT_EQ(a.getNumChars(), int32_t(o[i].utf16.size() / 2));
        EXPECT_EQ(a.isAnsiExact(), exact);
        EXPECT_EQ(a.getAnsiState(), exact ? XString::kAnsiExact : XString::kAnsiLossy);
        // Asking about exactness keeps the converted ANSI form only when it holds the whole text;
        // a lossy result is not marked current.
        EXPECT_EQ(a.isAnsiCurrent(), exact);
        // The lossy form is still there when asked for, and the answer stays.
        EXPECT_EQ(str(bytes(a.getAnsi())), str(ansi));
        EXPECT_EQ(a.getSizeAnsi(), int32_t(ansi.size()));
        EXPECT_EQ(a.isAnsiExact(), exact);
        EXPECT_STREQ(a.getUtf8(), text);

        // UTF-16 in: UTF-8 back unchanged, ANSI as python has it.
        XString b;
        std::u16string w = u16(o[i].utf16);
        b.setFromUtf16(w.c_str());
        EXPECT_EQ(currentForms(b), kUtf16);
        EXPECT_STREQ(b.getUtf8(), text);
        EXPECT_EQ(b.getSizeUtf8(), int32_t(std::strlen(text)));
        EXPECT_EQ(str(bytes(b.getAnsi())), str(ansi));
        // Here getAnsi alone has settled the state, with no call to isAnsiExact before it.
        EXPECT_EQ(b.getAnsiState(), exact ? XString::kAnsiExact : XString::kAnsiLossy);
        // A lossy ANSI form may be current by now, and the comparison must still see the full
        // text.
        EXPECT_TRUE(b.equalsUtf8(text));

        // ANSI in: the ANSI bytes hold the whole text exactly when nothing
        // was dropped.
        XString c;
        c.setFromAnsi(str(ansi).c_str());
        EXPECT_TRUE(c.isAnsiExact());
        // When the page has none of the characters, as 1252 for "Привет", the ANSI text is empty
        // and setFromAnsi acts like clear: the state is unknown and all three forms are current.
        if (!ansi.empty()) {
            EXPECT_EQ(c.getAnsiState(), XString::kAnsiExact);
            EXPECT_EQ(currentForms(c), kAnsi);
        }
        if (exact) {
            EXPECT_STREQ(c.getUtf8(), text);
            EXPECT_EQ(utf16Bytes(c), o[i].utf16);
            // equalsX compares in a form the argument holds, so the two directions take different
            // routes.
            EXPECT_TRUE(c.equalsX(a));
            EXPECT_TRUE(a.equalsX(c));
        } else {
            EXPECT_FALSE(c.equalsUtf8(text));
            // c holds only ANSI, and a's text with the missing characters dropped has the very
            // same bytes. The answer must still be false, so a plain comparison of ANSI bytes is
            // not enough.
            EXPECT_FALSE(a.equalsX(c));
        }
    }
}

// GoogleTest allows only letters, digits and underscores in test names, so the page number serves
// as the suffix. Page 932 adds a multi-byte encoding to the three single-byte ones.
INSTANTIATE_TEST_SUITE_P(CodePages, XStringRoundTrip,
                         ::testing::Values(CodePageCase{1252, "cp1252"},
                                           CodePageCase{1251, "cp1251"},
                                           CodePageCase{1250, "cp1250"},
                                           CodePageCase{932, "cp932"}),
                         [](const auto& info) { return std::to_string(info.param.codePage); });

TEST(XString, NewAndClearedStringsAreEmptyInEveryForm) {
    XString x;
    EXPECT_EQ(currentForms(x), kUtf16 | kAnsi | kUtf8);
    EXPECT_EQ(x.getAnsiState(), XString::kAnsiUnknown);
    EXPECT_EQ(x.getNumChars(), 0);
    // The buffer counts its two-byte terminator, while getSizeUtf16 leaves it out and gives 0.
    EXPECT_EQ(x.getUtf16Buffer().getSize(), 2u);
    EXPECT_EQ(x.getUtf8Sb().getSize(), 0);
    EXPECT_EQ(x.getSizeUtf16(), 0u);
    EXPECT_STREQ(x.getUtf8(), "");
    EXPECT_STREQ(x.getAnsi(), "");
    EXPECT_EQ(x.getUtf16()[0], 0);
    // Null counts as the empty text in the equality tests, unlike in the prefix, suffix and
    // substring tests, where null does not match.
    EXPECT_TRUE(x.equalsUtf8(nullptr));
    EXPECT_TRUE(x.equalsAnsi(nullptr));
    // Nothing was converted to answer any of that.
    EXPECT_EQ(currentForms(x), kUtf16 | kAnsi | kUtf8);

    x.setFromUtf8("something");
    x.clear();
    EXPECT_EQ(currentForms(x), kUtf16 | kAnsi | kUtf8);
    EXPECT_EQ(x.getAnsiState(), XString::kAnsiUnknown);
    EXPECT_EQ(x.getUtf16Buffer().getSize(), 2u);

    // Null and empty inputs go through clear.
    XString y;
    y.setFromAnsi("abc");
    y.setFromAnsi("");
    EXPECT_EQ(y.getAnsiState(), XString::kAnsiUnknown);
    EXPECT_EQ(currentForms(y), kUtf16 | kAnsi | kUtf8);
    // The count is 2, yet the first unit is 0, and that makes the input empty whatever the count
    // says.
    const char16_t zero[] = {0, u'a', 0};
    y.setFromUtf16Count(zero, 2);
    EXPECT_EQ(currentForms(y), kUtf16 | kAnsi | kUtf8);
    y.setFromUtf16Count(u"ab", 0);
    EXPECT_EQ(currentForms(y), kUtf16 | kAnsi | kUtf8);
}

TEST(XString, SettersLeaveOnlyTheirOwnFormCurrent) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this plain function pointer, so each setter can sit
        // in the table.
        void (*set)(XString&);
        int form;
        int32_t state;
    };
    const Case cases[] = {
        {"ansi", [](XString& x) { x.setFromAnsi("text"); }, kAnsi, XString::kAnsiExact},
        {"utf8", [](XString& x) { x.setFromUtf8("text"); }, kUtf8, XString::kAnsiUnknown},
        {"utf8n", [](XString& x) { x.setFromUtf8N("textXX", 4); }, kUtf8, XString::kAnsiUnknown},
        {"utf16", [](XString& x) { x.setFromUtf16(u"text"); }, kUtf16, XString::kAnsiUnknown},
        {"utf16count", [](XString& x) { x.setFromUtf16Count(u"textXX", 4); }, kUtf16,
         XString::kAnsiUnknown},
        {"flag on", [](XString& x) { x.setFromUtf8OrAnsi("text", true); }, kUtf8,
         XString::kAnsiUnknown},
        {"flag off", [](XString& x) { x.setFromUtf8OrAnsi("text", false); }, kAnsi,
         XString::kAnsiExact},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XString x;
        // Start from a text with every form current and a known state, so the
        // setter must really drop the others.
        x.setFromUtf8("\xC5\x81old");
        x.getUtf16();
        x.getAnsi();
        c.set(x);
        // Must stand before the getters below, which convert and would add forms to the mask.
        EXPECT_EQ(currentForms(x), c.form);
        EXPECT_EQ(x.getAnsiState(), c.state);
        EXPECT_STREQ(x.getUtf8(), "text");
        EXPECT_EQ(x.getSizeUtf16(), 8u);
        EXPECT_STREQ(x.getAnsi(), "text");
    }
}

TEST(XString, ByteOrderMarksAreSkipped) {
    XString x;
    x.setFromUtf8("\xEF\xBB\xBF"
                  "abc");
    EXPECT_STREQ(x.getUtf8(), "abc");
    EXPECT_EQ(x.getNumChars(), 3);

    // Nothing is left after the mark, so the string ends up cleared, with every form current,
    // rather than holding an empty UTF-8 form alone.
    x.setFromUtf8N("\xEF\xBB\xBF", 3);
    EXPECT_EQ(currentForms(x), kUtf16 | kAnsi | kUtf8);
    EXPECT_STREQ(x.getUtf8(), "");
    // Fewer than three bytes are not a mark.
    x.setFromUtf8N("\xEF\xBB", 2);
    EXPECT_EQ(x.getSizeUtf8(), 2);

    x.setFromUtf8("a");
    x.appendUtf8("\xEF\xBB\xBF"
                 "b");
    x.appendUtf8N("\xEF\xBB\xBF", 3);
    // The count includes the mark: 3 bytes for it leave 1 for "c", and "d" stays out.
    x.appendUtf8N("\xEF\xBB\xBF"
                  "cd",
                  4);
    EXPECT_STREQ(x.getUtf8(), "abc");

    EXPECT_TRUE(x.equalsUtf8("\xEF\xBB\xBF"
                             "abc"));
    EXPECT_TRUE(x.beginsWithUtf8("\xEF\xBB\xBF"
                                 "ab"));
    EXPECT_TRUE(x.endsWithUtf8("\xEF\xBB\xBF"
                               "bc"));
    EXPECT_TRUE(x.containsSubstringUtf8("\xEF\xBB\xBF"
                                        "b"));
    EXPECT_FALSE(x.beginsWithUtf8(nullptr));
    EXPECT_FALSE(x.endsWithUtf8(nullptr));
    EXPECT_FALSE(x.containsSubstringUtf8(nullptr));

    // The mark inside a text is a character like any other.
    x.setFromUtf8("a\xEF\xBB\xBF");
    EXPECT_EQ(x.getNumChars(), 2);
}

TEST(XString, AppendsWorkOnTheirFormAndMarkTheOthersStale) {
    AnsiCodePage cp(1252);
    XString x;
    x.setFromUtf8("caf\xC3\xA9");
    // Makes a second form current, so the next check can show that the append dropped it.
    x.getUtf16();
    x.appendAnsi(" cr\xE8me"); // ANSI è
    EXPECT_EQ(currentForms(x), kAnsi);
    EXPECT_EQ(x.getAnsiState(), XString::kAnsiExact);
    EXPECT_STREQ(x.getUtf8(), "caf\xC3\xA9 cr\xC3\xA8me");

    x.appendAnsiN("!!!", 1);
    EXPECT_EQ(currentForms(x), kAnsi);
    x.appendUtf16(u" \u00e0");
    EXPECT_EQ(currentForms(x), kUtf16);
    // The count is in UTF-16 units: 2 takes "xy". The null and zero-length appends that follow
    // must change neither the text nor the current forms.
    x.appendUtf16N(u"xyz", 2);
    x.appendUtf16(nullptr);
    x.appendUtf16N(u"q", 0);
    EXPECT_EQ(currentForms(x), kUtf16);
    x.appendUtf8(" \xC3\xB4");
    x.appendUtf8(nullptr);
    x.appendUtf8N("zz", 0);
    EXPECT_EQ(currentForms(x), kUtf8);
    EXPECT_STREQ(x.getUtf8(), "caf\xC3\xA9 cr\xC3\xA8me! \xC3\xA0xy \xC3\xB4");
    EXPECT_STREQ(x.getAnsi(), "caf\xE9 cr\xE8me! \xE0xy \xF4");
    // "café crème! àxy ô" has 17 units of two bytes each.
    EXPECT_EQ(utf16Bytes(x).size(), 2u * 17);
}

TEST(XString, AppendXTakesTheFormTheOtherStringHolds) {
    struct Case {
        const char* name;
        void (*set)(XString&);
        int form;
    };
    // Where the other string holds several forms, UTF-8 is taken before UTF-16, and UTF-16 before
    // ANSI, which might be lossy.
    const Case cases[] = {
        {"utf8", [](XString& o) { o.setFromUtf8("\xC3\xA9t\xC3\xA9"); }, kUtf8},
        {"utf8+utf16",
         [](XString& o) {
             o.setFromUtf8("\xC3\xA9t\xC3\xA9");
             o.getUtf16();
         },
         kUtf8},
        {"utf16", [](XString& o) { o.setFromUtf16(u"\u00e9t\u00e9"); }, kUtf16},
        {"utf16+ansi",
         [](XString& o) {
             o.setFromUtf16(u"\u00e9t\u00e9");
             o.getAnsi();
         },
         kUtf16},
        {"ansi", [](XString& o) { o.setFromAnsi("\xE9t\xE9"); }, kAnsi},
    };
    AnsiCodePage cp(1252);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XString other, x;
        c.set(other);
        x.setFromUtf8("\xC3\xA0-");
        x.appendX(other);
        EXPECT_EQ(currentForms(x), c.form);
        EXPECT_STREQ(x.getUtf8(), "\xC3\xA0-\xC3\xA9t\xC3\xA9");
    }
    XString self;
    self.setFromUtf16(u"ab");
    // Source and target are one buffer here, so the append must not read through a pointer that
    // its own growth has made invalid.
    self.appendX(self);
    EXPECT_STREQ(self.getUtf8(), "abab");
}

TEST(XString, EqualsXComparesInTheFormTheOtherHolds) {
    struct Case {
        const char* name;
        void (*set)(XString&);
        int formMadeCurrent;
    };
    const Case cases[] = {
        {"utf8", [](XString& o) { o.setFromUtf8("\xC3\xA9t\xC3\xA9"); }, kUtf8},
        {"ansi", [](XString& o) { o.setFromAnsi("\xE9t\xE9"); }, kAnsi},
        {"utf16", [](XString& o) { o.setFromUtf16(u"\u00e9t\u00e9"); }, kUtf16},
        {"utf16+ansi",
         [](XString& o) {
             o.setFromUtf16(u"\u00e9t\u00e9");
             o.getAnsi();
         },
         kUtf16},
    };
    AnsiCodePage cp(1252);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        XString other;
        c.set(other);
        // This string holds only a form the comparison does not use, so the
        // form the comparison needed is the one that became current.
        for (int own : {kUtf16, kAnsi, kUtf8}) {
            // If the string already held the form used for comparing, nothing would be converted
            // and the mask could not show which form was chosen.
            if (own == c.formMadeCurrent) continue;
            XString x;
            if (own == kUtf16) x.setFromUtf16(u"\u00e9t\u00e9");
            if (own == kAnsi) x.setFromAnsi("\xE9t\xE9");
            if (own == kUtf8) x.setFromUtf8("\xC3\xA9t\xC3\xA9");
            EXPECT_TRUE(x.equalsX(other)) << own;
            // Exactly one form is added: a string holding ANSI (2) compared with a UTF-8 one (4)
            // ends at 6, not 7.
            EXPECT_EQ(currentForms(x), own | c.formMadeCurrent) << own;
            // One character longer, so a comparison that stops at the end of the other text would
            // wrongly answer true.
            XString y;
            y.setFromUtf8("\xC3\xA9t\xC3\xA9!");
            EXPECT_FALSE(y.equalsX(other));
        }
    }
}

TEST(XString, NumCharsCountsAnsiBytesWhileTheAnsiFormIsCurrent) {
    AnsiCodePage cp(932);
    XString x;
    x.setFromAnsi("\x93\xFA\x96\x7B"); // 日本 in Shift JIS: two characters, four bytes
    EXPECT_EQ(x.getNumChars(), 4);
    // Two characters of two bytes each. The 4 here is a byte size and only happens to equal the
    // ANSI count above.
    EXPECT_EQ(x.getSizeUtf16(), 4u);
    EXPECT_EQ(x.getNumChars(), 4); // ANSI still current
    x.appendUtf8("a");
    EXPECT_EQ(x.getNumChars(), 3); // UTF-16 code units now
    EXPECT_STREQ(x.getUtf8(), "\xE6\x97\xA5\xE6\x9C\xAC"
                              "a");

    // Odd by the same count: "0" goes in front on the UTF-8 form only.
    XString h;
    h.setFromUtf8("abc");
    // Three characters are odd, so the zero is added, and the result is false although the text
    // was changed. Callers cannot read it as "nothing done".
    EXPECT_FALSE(h.prependZeroIfOddLength());
    EXPECT_EQ(currentForms(h), kUtf8);
    EXPECT_STREQ(h.getUtf8(), "0abc");
    h.getUtf16();
    // The text now has four characters, so the call leaves it alone and must not drop the UTF-16
    // form made just before.
    h.prependZeroIfOddLength();
    EXPECT_STREQ(h.getUtf8(), "0abc");
    EXPECT_EQ(currentForms(h), kUtf8 | kUtf16);
}

TEST(XString, LossyAnsiNeverDecidesOrDestroysTheText) {
    AnsiCodePage cp(1252);
    // An exact answer is forgotten when a later append brings in a
    // character the code page lacks.
    XString path;
    path.setFromAnsi("C:\\dir\\");
    EXPECT_TRUE(path.isAnsiExact());
    // The remembered answer "exact" must be reset by the append; kept, it would let the ANSI form
    // pass for the whole text without the ł.
    path.appendUtf8("\xC5\x82.txt"); // ł
    EXPECT_FALSE(path.isAnsiExact());
    path.setFromAnsi("C:\\dir\\");
    path.appendUtf16(u"\u0142.txt");
    EXPECT_FALSE(path.isAnsiExact());
    path.setFromAnsi("x\xB5"); // µ, whose upper case is Greek
    // B5 maps to U+039C in upper case, which page 1252 lacks, so a change of case alone can make
    // an exact text inexact.
    path.toUpperCase();
    EXPECT_FALSE(path.isAnsiExact());
    path.setFromAnsi("ABC");
    path.toLowerCase();
    EXPECT_TRUE(path.isAnsiExact());

    // A lossy ANSI form handed out never becomes the source of the UTF-8 form.
    XString wide;
    wide.setFromUtf16(u"\u0142ab");
    EXPECT_STREQ(wide.getAnsi(), "ab");
    EXPECT_EQ(currentForms(wide), kUtf16 | kAnsi);
    EXPECT_STREQ(wide.getUtf8(), "\xC5\x82"
                                 "ab");
    // trim works on the UTF-8 form, which has to be made from UTF-16 even though the lossy ANSI
    // form is current too.
    wide.setFromUtf16(u"\u0142ab");
    wide.getAnsi();
    wide.trim();
    EXPECT_STREQ(wide.getUtf8(), "\xC5\x82"
                                 "ab");

    // Appending ANSI to a text the code page cannot hold keeps the text.
    XString x;
    x.setFromUtf8("\xC5\x82");
    // An ANSI append normally works on the ANSI form, but that would lose the ł. The bytes are
    // converted and added to the UTF-8 form instead, so E9 arrives as C3 A9.
    x.appendAnsi("x\xE9");
    EXPECT_STREQ(x.getUtf8(), "\xC5\x82x\xC3\xA9");
    EXPECT_EQ(currentForms(x), kUtf8);
    EXPECT_FALSE(x.isAnsiExact());

    XString other;
    other.setFromAnsi("ax");
    x.appendX(other);
    EXPECT_STREQ(x.getUtf8(), "\xC5\x82x\xC3\xA9"
                              "ax");

    // Comparisons and searches do not see through the dropped character.
    XString y;
    // Dropping the ł turns this text into "AB", so each comparison below would wrongly succeed on
    // the bare ANSI bytes.
    y.setFromUtf8("A\xC5\x82"
                  "B");
    EXPECT_FALSE(y.equalsAnsi("AB"));
    EXPECT_FALSE(y.equalsIgnoreCaseAnsi("ab"));
    EXPECT_FALSE(y.containsIgnoreCaseAnsi("ab"));
    EXPECT_TRUE(y.containsIgnoreCaseAnsi("b"));
    // The ANSI form made for these tests is lossy, so it is not kept as current, but the state
    // remembers that it was lossy.
    EXPECT_FALSE(y.isAnsiCurrent());
    EXPECT_EQ(y.getAnsiState(), XString::kAnsiLossy);
    XString ab;
    ab.setFromAnsi("AB");
    EXPECT_FALSE(y.equalsX(ab));
    EXPECT_STREQ(y.getAnsi(), "AB"); // still what getAnsi hands out
    EXPECT_EQ(y.getAnsiState(), XString::kAnsiLossy);

    // ANSI comparisons of an exact text.
    XString z;
    z.setFromUtf8("Caf\xC3\xA9");
    EXPECT_TRUE(z.equalsAnsi("Caf\xE9"));
    EXPECT_TRUE(z.equalsIgnoreCaseAnsi("CAF\xE9"));
    EXPECT_FALSE(z.equalsIgnoreCaseAnsi("CAF\xC9")); // ASCII folding only
    EXPECT_TRUE(z.containsIgnoreCaseAnsi("aF"));
    // An empty pattern is not found here, while beginsWithUtf8 and beginsWithAnsi accept an empty
    // prefix.
    EXPECT_FALSE(z.containsIgnoreCaseAnsi(""));
    EXPECT_FALSE(z.containsIgnoreCaseAnsi(nullptr));
}

TEST(XString, CharacterOperationsWorkOnUtf16) {
    AnsiCodePage cp(1252);
    XString x;
    x.setFromUtf8("\xC3\x80"
                  "bc \xCE\xA9\xCF\x83 \xD0\x96"); // Àbc Ωσ Ж
    x.toLowerCase();
    EXPECT_EQ(currentForms(x), kUtf16);
    EXPECT_STREQ(x.getUtf8(), "\xC3\xA0"
                              "bc \xCF\x89\xCF\x83 \xD0\xB6");
    x.toUpperCase();
    EXPECT_STREQ(x.getUtf8(), "\xC3\x80"
                              "BC \xCE\xA9\xCE\xA3 \xD0\x96");

    // ANSI characters, also outside ASCII.
    x.setFromUtf8("a/b/\xC3\xA9/\xC3\xA9");
    x.replaceChar('/', '\\');
    EXPECT_EQ(currentForms(x), kUtf16);
    // The argument is an ANSI byte, read through the current code page: E9 is é in 1252. Both
    // occurrences are replaced.
    x.replaceChar('\xE9', 'e');
    EXPECT_STREQ(x.getUtf8(), "a\\b\\e\\e");
    // A NUL as replacement changes nothing; written into the text, it would end it early.
    x.replaceChar('a', '\0');
    EXPECT_STREQ(x.getUtf8(), "a\\b\\e\\e");
    // Cuts at the first match and drops the match as well, leaving one unit, two bytes. Without a
    // match the text stays whole.
    x.chopAtChar('\\');
    EXPECT_STREQ(x.getUtf8(), "a");
    EXPECT_EQ(x.getSizeUtf16(), 2u);
    x.setFromUtf8("caf\xC3\xA9 au lait");
    x.chopAtChar('\xE9');
    EXPECT_STREQ(x.getUtf8(), "caf");
    x.chopAtChar('z');
    EXPECT_STREQ(x.getUtf8(), "caf");

    x.setFromUtf8("ab");
    // More than the text holds is allowed and ends in the cleared state, with every form current.
    x.removeLastChars(3);
    EXPECT_EQ(currentForms(x), kUtf16 | kAnsi | kUtf8);
    EXPECT_STREQ(x.getUtf8(), "");
    x.setFromUtf8("abc\xF0\x9F\x98\x80");
    // The count is in UTF-16 units, not characters: removing 1 here would leave half a surrogate
    // pair.
    x.removeLastChars(2); // both halves of the pair
    EXPECT_STREQ(x.getUtf8(), "abc");
    x.removeLastChars(0);
    x.removeLastChars(-1);
    EXPECT_STREQ(x.getUtf8(), "abc");
    x.removeLastChars(1);
    EXPECT_EQ(currentForms(x), kUtf16);
    EXPECT_STREQ(x.getUtf8(), "ab");

    x.setFromUtf16(u" \t\r\nmid dle \n");
    x.trim();
    EXPECT_EQ(currentForms(x), kUtf8);
    EXPECT_STREQ(x.getUtf8(), "mid dle");
}

TEST(XString, SearchesAndComparisons) {
    struct IndexCase {
        const char* text;
        const char* find;
        int32_t index;
    };
    // Indexes count UTF-16 units although the search text is UTF-8. In the last case the first
    // match starts at byte 2, after one é, so the index is 1.
    const IndexCase cases[] = {
        {"\xE2\x82\xAC"
         "abc",
         "abc", 1},                    // one 3-byte character before
        {"\xF0\x9F\x98\x80x", "x", 2}, // a surrogate pair counts two
        {"abc", "abc", 0},
        {"abc", "", 0},
        {"abc", "d", -1},
        {"abc", nullptr, -1},
        {"\xC3\xA9\xC3\xA9z\xC3\xA9z", "\xC3\xA9z", 1},
    };
    for (const IndexCase& c : cases) {
        XString x;
        x.setFromUtf8(c.text);
        EXPECT_EQ(x.indexOfUtf8(c.find), c.index) << c.text;
    }

    XString x;
    x.setFromUtf16(u"Hello W\u00f6rld");
    EXPECT_TRUE(x.equalsIgnoreCaseUtf8("hELLO w\xC3\xB6RLD"));
    EXPECT_FALSE(x.equalsIgnoreCaseUtf8("hello w\xC3\x96rld")); // ö/Ö: ASCII folding only
    EXPECT_FALSE(x.equalsIgnoreCaseUtf8("hello"));
    EXPECT_FALSE(x.equalsIgnoreCaseUtf8(nullptr));
    EXPECT_TRUE(x.equalsUtf8("Hello W\xC3\xB6rld"));
    EXPECT_FALSE(x.equalsUtf8("hello W\xC3\xB6rld"));
    EXPECT_TRUE(x.beginsWithUtf8("Hello"));
    EXPECT_TRUE(x.beginsWithUtf8(""));
    EXPECT_TRUE(x.endsWithUtf8("\xC3\xB6rld"));
    EXPECT_FALSE(x.endsWithUtf8("World"));
    EXPECT_TRUE(x.containsSubstringUtf8("o W"));
    // Eleven units of two bytes, unchanged by the UTF-8 comparisons before it.
    EXPECT_EQ(x.getSizeUtf16(), 22u);

    XString three;
    three.setFromUtf8("a\xC3\xA9\xE2\x82\xAC");
    EXPECT_EQ(three.getSizeUtf16(), 6u);
}

TEST(XString, CopySecureClearAndSizes) {
    AnsiCodePage cp(1252);
    XString a;
    a.setFromUtf8("\xC5\x82"
                  "x");
    // Settles the state as lossy before the copy, so the check below shows that the state is
    // copied along with the forms.
    a.isAnsiExact();
    a.getUtf16();
    XString b;
    b.copyFromX(a);
    EXPECT_EQ(currentForms(b), currentForms(a));
    EXPECT_EQ(b.getAnsiState(), XString::kAnsiLossy);
    EXPECT_TRUE(b.equalsX(a));
    EXPECT_STREQ(b.getUtf8(), "\xC5\x82x");

    // The wide form of a secret is zeroed over its whole block, not only over
    // the current text.
    XString secret;
    secret.setFromUtf16(u"a rather long password of some length");
    // Shortens the text so that the removed characters may still lie in the block beyond the
    // current size, where a clear limited to the size would miss them.
    secret.removeLastChars(20);
    secret.secureClear();
    EXPECT_EQ(currentForms(secret), kUtf16 | kAnsi | kUtf8);
    const DataBuffer& w = secret.getUtf16Buffer();
    // Runs to the capacity, not the size. ASSERT stops at the first byte left over instead of
    // reporting each one.
    for (uint32_t i = 0; i < w.getCapacity(); ++i)
        ASSERT_EQ(w.getData()[i], 0) << i;
    EXPECT_STREQ(secret.getUtf8(), "");
}

TEST(XString, GetConvertedAppendsInTheTargetCodePage) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    struct Case {
        const char* charset;
        const char* codec;
    };
    const Case cases[] = {{"utf-16be", "utf-16-be"},
                          {"iso-8859-2", "iso8859-2"},
                          {"shift_jis", "cp932"},
                          {"utf-8", "utf-8"},
                          {"windows-1251", "cp1251"}};
    // Mixes Polish, Cyrillic and Japanese, so the single-byte pages and cp932 each lack something,
    // while the two Unicode targets hold it all. Both results of getConverted are thus covered.
    const char* text = "\xC5\x81\xC3\xB3"
                       "d\xC5\xBA \xD0\x96 \xE6\x97\xA5";
    std::vector<std::string> codecs;
    for (const Case& c : cases)
        codecs.push_back(c.codec);
    std::vector<Encoded> oracle = encodeWithPython({bytes(text)}, codecs);
    ASSERT_EQ(oracle.size(), 1u);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.charset);
        const Bytes& want = oracle[0].bytes[i];
        _tsCharset cs;
        cs.setByName(c.charset);
        ASSERT_NE(cs.getCodePage(), 0);
        // Whichever form is current, the bytes go behind what out holds.
        for (bool fromUtf16 : {false, true}) {
            XString x;
            if (fromUtf16) {
                x.setFromUtf8(text);
                // The argument points into the string's own UTF-16 buffer, so the setter must not
                // clear that buffer before reading it. Afterwards only UTF-16 is current.
                x.setFromUtf16(x.getUtf16());
            } else {
                x.setFromUtf8(text);
            }
            DataBuffer out;
            out.append("#", 1);
            bool ok = x.getConverted(cs, out);
            // The result tells whether every character could be encoded; the bytes that could be
            // are appended even when it is false.
            EXPECT_EQ(ok, bool(oracle[0].exact[i]));
            // Must hold before the first byte is read and before the range starting one past it is
            // formed.
            ASSERT_GE(out.getSize(), 1u);
            EXPECT_EQ(out.getData()[0], '#');
            EXPECT_EQ(Bytes(out.getData() + 1, out.getData() + out.getSize()), want);
        }
    }
    // An empty charset gives UTF-8 from either form.
    _tsCharset none;
    for (bool fromUtf16 : {false, true}) {
        XString x;
        x.setFromUtf8(text);
        if (fromUtf16) x.toLowerCase(); // only the UTF-16 form current
        EXPECT_EQ(x.isUtf8Current(), !fromUtf16);
        DataBuffer out;
        EXPECT_TRUE(x.getConverted(none, out));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.getData()), out.getSize()),
                  std::string(x.getUtf8()));
    }

    XString empty;
    _tsCharset cs;
    cs.setByName("utf-8");
    DataBuffer out;
    // An empty text counts as success and adds no bytes.
    EXPECT_TRUE(empty.getConverted(cs, out));
    EXPECT_EQ(out.getSize(), 0u);
}

} // namespace

// Numbers and prefixes go into the UTF-8 form, which becomes the only
// current one; the other forms follow from it.
TEST(XString, NumbersAndPrefixesInTheUtf8Form) {
    AnsiCodePage cp(1252);
    struct Case {
        int64_t v;
        const char* text;
    } cases[] = {{0, "0"},
                 {-7, "-7"},
                 {2147483647, "2147483647"},
                 {-2147483648LL, "-2147483648"},
                 {8589934592LL, "8589934592"},
                 {INT64_MIN, "-9223372036854775808"}};
    for (const Case& c : cases) {
        XString x;
        x.setFromAnsi("n=");
        // Values that fit go through the 32-bit call, so -2147483648 tests its lower limit. That
        // value and INT64_MIN have no positive counterpart in their own type, which breaks digit
        // code that simply negates first.
        if (c.v >= INT32_MIN && c.v <= INT32_MAX)
            x.appendInt(static_cast<int32_t>(c.v));
        else
            x.appendInt64(c.v);
        // Checked before getAnsi, which would make the ANSI form current again.
        EXPECT_TRUE(x.isUtf8Current());
        EXPECT_FALSE(x.isAnsiCurrent());
        EXPECT_EQ(std::string("n=") + c.text, x.getAnsi());
        XString y;
        y.appendInt64(c.v);
        EXPECT_STREQ(y.getUtf8(), c.text);
    }
    XString p;
    p.setFromUtf16(u"dir/f.txt");
    EXPECT_TRUE(p.prependUtf8("\xEF\xBB\xBF\xC3\xA9t\xC3\xA9/")); // the mark is skipped
    EXPECT_STREQ(p.getUtf8(), "\xC3\xA9t\xC3\xA9/dir/f.txt");
    EXPECT_TRUE(p.isUtf8Current());
    EXPECT_FALSE(p.isUtf16Current());
    // Four characters of prefix and nine of "dir/f.txt". The UTF-8 form has 15 bytes, so this also
    // shows that bytes are not counted.
    EXPECT_EQ(p.getNumChars(), 13);
    // A null or empty prefix succeeds and leaves the text as it was.
    EXPECT_TRUE(p.prependUtf8(nullptr));
    EXPECT_TRUE(p.prependUtf8(""));
    EXPECT_STREQ(p.getUtf8(), "\xC3\xA9t\xC3\xA9/dir/f.txt");
}

// The ANSI beginning compares bytes exactly (the ignore-case form folds);
// a lossy ANSI form made for the test is not kept.
TEST(XString, BeginsWithAnsi) {
    AnsiCodePage cp(1252);
    XString x;
    x.setFromUtf8("/Caf\xC3\xA9/menu");
    EXPECT_TRUE(x.beginsWithAnsi("/Caf\xE9"));
    EXPECT_FALSE(x.beginsWithAnsi("/caf\xE9"));
    EXPECT_TRUE(x.beginsWithIgnoreCaseAnsi("/caf\xE9"));
    EXPECT_FALSE(x.beginsWithAnsi(nullptr));
    EXPECT_TRUE(x.beginsWithAnsi(""));
    XString lossy;
    lossy.setFromUtf8("\xC5\x82odz"); // ł has no windows-1252 byte
    // The text becomes "odz" in this page. The ł must not be turned into a plain "l", which would
    // make this true.
    EXPECT_FALSE(lossy.beginsWithAnsi("l"));
    EXPECT_FALSE(lossy.isAnsiCurrent());
    EXPECT_STREQ(lossy.getUtf8(), "\xC5\x82odz");
}

// takeUtf8 gives what setFromUtf8N gives, NULs and a leading mark included,
// and takes the text's own block rather than a copy.
TEST(XString, TakeUtf8MovesTheTextAndSkipsAMark) {
    const std::string big(100000, 'x');
    StringBuffer sb;
    sb.append(big.c_str());
    const char* block = sb.getString();
    XString x;
    x.setFromAnsi("old");
    ASSERT_TRUE(x.takeUtf8(sb));
    // Compares addresses, not characters as EXPECT_STREQ would: the string must now own the very
    // block the buffer had.
    EXPECT_EQ(x.getUtf8(), block);
    EXPECT_EQ(x.getSizeUtf8(), 100000);
    EXPECT_EQ(currentForms(x), kUtf8);
    EXPECT_EQ(sb.getSize(), 0);

    // The explicit length keeps the NUL inside the second text; built from the literal alone, it
    // would end after "a".
    const std::string cases[] = {"", std::string("a\0b", 3),
                                 "\xEF\xBB\xBF"
                                 "abc",
                                 "\xEF\xBB",
                                 "Gr\xC3\xBC\xC3\x9F"
                                 "e"};
    for (const std::string& c : cases) {
        StringBuffer in;
        in.appendN(c.data(), static_cast<int32_t>(c.size()));
        XString taken, set;
        ASSERT_TRUE(taken.takeUtf8(in));
        set.setFromUtf8N(c.data(), static_cast<int32_t>(c.size()));
        // Building both sides with their sizes makes the comparison cover what follows a NUL.
        EXPECT_EQ(std::string(taken.getUtf8(), taken.getSizeUtf8()),
                  std::string(set.getUtf8(), set.getSizeUtf8()));
        // The source is left empty after each text, also where a leading mark had to be removed.
        EXPECT_EQ(in.getSize(), 0);
    }
}
