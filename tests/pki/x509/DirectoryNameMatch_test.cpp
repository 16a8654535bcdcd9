// Directory-name values brought to one form for the name constraints:
// which pairs of values are the same name is asked of python3 (its
// stringprep case-folding table and NFKC of Unicode 3.2, with the mapping
// and space rules of LDAP string preparation), each value in its own string
// type; values that are no text of their type do not decode, for us as for
// python's decoders.
#include "pki/x509/DirectoryNameMatch.h"
#include "tests/support/HexBytes.h"
#include "tests/support/OsTestHelpers.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;
using namespace std::string_literals;

namespace dirnames_test {

constexpr uint8_t kUtf8 = 0x0C, kPrintable = 0x13, kTeletex = 0x14, kIa5 = 0x16, kUniversal = 0x1C,
                  kBmp = 0x1E;

// A value in its string type: UTF-8 text re-encoded as the type wants.
struct Value {
    uint8_t tag;
    std::string text; // UTF-8; the bytes themselves for the single-byte types
};

std::string encoded(const Value& v) {
    if (v.tag != kBmp && v.tag != kUniversal) return v.text;
    std::string out;
    std::u32string cps;
    for (size_t i = 0; i < v.text.size();) {
        const unsigned char c = static_cast<unsigned char>(v.text[i]);
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (int k = 1; k < n; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(v.text[i + k]) & 0x3F);
        cps.push_back(cp);
        i += static_cast<size_t>(n);
    }
    for (char32_t cp : cps) {
        if (v.tag == kUniversal) {
            for (int s = 24; s >= 0; s -= 8)
                out += static_cast<char>(cp >> s);
        } else if (cp > 0xFFFF) {
            const char32_t hi = 0xD800 + ((cp - 0x10000) >> 10), lo = 0xDC00 + (cp & 0x3FF);
            for (char32_t u : {hi, lo})
                out += {static_cast<char>(u >> 8), static_cast<char>(u & 0xFF)};
        } else {
            out += {static_cast<char>(cp >> 8), static_cast<char>(cp & 0xFF)};
        }
    }
    return out;
}

std::string hex(const std::string& s) {
    return testhelp::hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// python3's verdict on each pair: "same", "different" or "undecodable".
const char kOracle[] = R"(import stringprep, sys, unicodedata
ucd = unicodedata.ucd_3_2_0
DROP = [(0x0000, 0x0008), (0x000E, 0x001F), (0x007F, 0x0084), (0x0086, 0x009F), (0x00AD, 0x00AD),
        (0x034F, 0x034F), (0x06DD, 0x06DD), (0x070F, 0x070F), (0x1806, 0x1806), (0x180B, 0x180E),
        (0x200B, 0x200F), (0x202A, 0x202E), (0x2060, 0x2063), (0x206A, 0x206F), (0xFE00, 0xFE0F),
        (0xFEFF, 0xFEFF), (0xFFF9, 0xFFFC), (0x1D173, 0x1D17A), (0xE0001, 0xE0001),
        (0xE0020, 0xE007F)]
SPACE = [(0x0009, 0x000D), (0x0020, 0x0020), (0x0085, 0x0085), (0x00A0, 0x00A0), (0x1680, 0x1680),
         (0x2000, 0x200A), (0x2028, 0x2029), (0x202F, 0x202F), (0x205F, 0x205F), (0x3000, 0x3000)]
inside = lambda cp, runs: any(a <= cp <= b for a, b in runs)
CODECS = {0x0C: 'utf-8', 0x13: 'latin-1', 0x14: 'latin-1', 0x16: 'latin-1', 0x1C: 'utf-32-be',
          0x1E: 'utf-16-be'}
def prep(tag, data):
    text = bytes.fromhex(data[1:]).decode(CODECS[tag])
    mapped = ''.join('' if inside(ord(c), DROP) else ' ' if inside(ord(c), SPACE)
                     else stringprep.map_table_b2(c) for c in text)
    return ' '.join(w for w in ucd.normalize('NFKC', mapped).split(' ') if w)
for line in sys.stdin.read().split('\n'):
    if not line:
        continue
    ta, a, tb, b = line.split()
    try:
        print('same' if prep(int(ta), a) == prep(int(tb), b) else 'different')
    except (UnicodeDecodeError, ValueError):
        print('undecodable')
)";

TEST(DirectoryNameMatch, ValuesCompareAsPythonsStringPreparationSaysTheyDo) {
    const Value evil{kUtf8, "Evil"};
    const std::vector<std::pair<Value, Value>> pairs = {
        {evil, {kUtf8, "EVIL"}},
        {evil, {kPrintable, "Evil"}},
        {evil, {kPrintable, "eVIL"}},
        {evil, {kIa5, "evil"}},
        {evil, {kTeletex, "EVIL"}},
        {evil, {kBmp, "Evil"}},
        {evil, {kUniversal, "EVIL"}},
        {evil, {kUtf8, " Evil "}},
        {evil, {kUtf8, "Evi1"}},
        {evil, {kUtf8, "Ev il"}},
        {evil, {kUtf8, "Ev\xC2\xADil"}},     // soft hyphen
        {evil, {kUtf8, "Ev\xE2\x80\x8Bil"}}, // zero width space
        {evil, {kUtf8, "Evil\0"s}},          // a NUL is a control character
        {evil,
         {kUtf8, "\xEF\xBB\xBF"
                 "Evil"}},                                                  // byte-order mark
        {evil, {kUtf8, "\xEF\xBC\xA5vil"}},                                 // fullwidth E
        {evil, {kBmp, "\xEF\xBD\x85\xEF\xBD\x96\xEF\xBD\x89\xEF\xBD\x8C"}}, // fullwidth evil
        {evil, {kUtf8, "\xF0\x9D\x90\x84vil"}},                             // mathematical bold E
        {{kUtf8, "Evil Corp"}, {kUtf8, "Evil  Corp"}},
        {{kUtf8, "Evil Corp"}, {kPrintable, "  EVIL   CORP  "}},
        {{kUtf8, "Evil Corp"}, {kUtf8, "Evil\tCorp"}},
        {{kUtf8, "Evil Corp"},
         {kUtf8, "Evil\xC2\xA0\xE3\x80\x80"
                 "Corp"}}, // no-break, ideographic
        {{kUtf8, "Evil Corp"}, {kUtf8, "EvilCorp"}},
        {{kUtf8, " "}, {kUtf8, ""}},
        {{kUtf8, "\xC3\x89vil"}, {kUtf8, "e\xCC\x81vil"}}, // composed and decomposed
        {{kUtf8, "\xC3\x89vil"}, {kTeletex, "\xC9vil"}},   // Latin-1 in a Teletex string
        {{kUtf8, "\xC3\x89vil"}, {kUtf8, "Evil"}},
        {{kUtf8, "a\xCC\xA3\xCC\x81"}, {kUtf8, "a\xCC\x81\xCC\xA3"}}, // marks in either order
        {{kUtf8, "a\xCC\x81\xCC\x80"}, {kUtf8, "a\xCC\x80\xCC\x81"}}, // marks of one class
        {{kUtf8, "\xEF\xAC\x81ne"}, {kUtf8, "FINE"}},                 // the fi ligature
        {{kUtf8, "\xE2\x85\xA8"}, {kUtf8, "ix"}},                     // Roman numeral nine
        {{kUtf8, "x\xC2\xB2"}, {kUtf8, "X2"}},                        // superscript two
        {{kUtf8, "\xED\x95\x9C"}, {kUtf8, "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"}}, // Hangul
        {{kUtf8, "\xCE\x9A\xCE\xB1\xCE\xBA\xCF\x8C"}, {kBmp, "\xCE\xBA\xCE\x91\xCE\x9A\xCE\x8C"}},
        {{kUtf8, "\xD0\x97\xD0\xBB\xD0\xBE"}, {kUtf8, "\xD0\xB7\xD0\x9B\xD0\x9E"}}, // Cyrillic
        {{kUtf8, "Stra\xC3\x9F"
                 "e"},
         {kPrintable, "STRASSE"}},                    // full case folding
        {{kUtf8, "\xCE\xBF\xCE\xB4\xCF\x8C\xCF\x82"}, // final sigma
         {kBmp, "\xCE\x9F\xCE\x94\xCE\x8C\xCE\xA3"}},
        {{kUtf8, "\xF0\x90\x90\x80"}, {kUniversal, "\xF0\x90\x90\xA8"}}, // Deseret
        {{kUtf8, "\xC4\xB0"}, {kUtf8, "i\xCC\x87"}},                     // capital I with dot
        {{kUtf8, "\xC4\xB0"}, {kUtf8, "i"}},
        {{kUtf8, "\xC3\x85ngstr\xC3\xB6m"},
         {kUtf8, "\xE2\x84\xAB"
                 "NGSTRO\xCC\x88M"}},
        // No text of their type.
        {evil, {kUtf8, "\xC1\x85vil"}},     // an overlong E
        {evil, {kUtf8, "\xED\xA0\x80vil"}}, // a surrogate
        {evil, {kUtf8, "Evil\xFF"}},
    };
    std::string lines;
    for (const auto& [a, b] : pairs)
        lines += std::to_string(a.tag) + " x" + hex(encoded(a)) + " " + std::to_string(b.tag) +
                 " x" + hex(encoded(b)) + "\n";
    testhelp::TempDir dir;
    ASSERT_TRUE(testhelp::writeAll(dir.file("oracle.py"), kOracle));
    ASSERT_TRUE(testhelp::writeAll(dir.file("pairs"), lines));
    const std::string verdicts = testhelp::runCommand("python3 '" + dir.file("oracle.py") +
                                                      "' < '" + dir.file("pairs") + "'");
    size_t at = 0;
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(hex(a.text) + " / " + hex(b.text));
        const size_t nl = verdicts.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << verdicts;
        const std::string expected = verdicts.substr(at, nl - at);
        at = nl + 1;
        const std::string ea = encoded(a), eb = encoded(b);
        std::string pa, pb;
        const bool okA = dirnames::prepareText(a.tag, reinterpret_cast<const uint8_t*>(ea.data()),
                                               static_cast<uint32_t>(ea.size()), pa);
        const bool okB = dirnames::prepareText(b.tag, reinterpret_cast<const uint8_t*>(eb.data()),
                                               static_cast<uint32_t>(eb.size()), pb);
        const std::string got = !okA || !okB ? "undecodable" : pa == pb ? "same" : "different";
        EXPECT_EQ(got, expected);
    }
}

// python3's full case folding followed by NFKC for every code point whose
// folding is not its simple lower case (UnicodeData.txt's), and for every
// other one CaseFolding.txt folds: "code point hex, folded form as UTF-8
// hex" a line. Code points python's own Unicode data does not know, or
// folds otherwise than the file, are left out and counted on a
// "versions" line.
const char kFoldingOracle[] = R"(import unicodedata
DIR = "/usr/share/unicode/"
simple, fold = {}, {}
for line in open(DIR + "UnicodeData.txt", encoding="utf-8"):
    f = line.split(";")
    if f[13]:
        simple[int(f[0], 16)] = int(f[13], 16)
for line in open(DIR + "CaseFolding.txt", encoding="utf-8"):
    f = [x.strip() for x in line.split("#")[0].split(";")]
    if len(f) >= 3 and f[1] in ("C", "F"):
        fold[int(f[0], 16)] = "".join(chr(int(x, 16)) for x in f[2].split())
version = open(DIR + "CaseFolding.txt", encoding="utf-8").readline().strip("# \n")
skipped = 0
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF or (cp not in fold and cp not in simple):
        continue
    c = chr(cp)
    if fold.get(cp, c) == chr(simple.get(cp, cp)) and cp not in fold:
        continue
    if unicodedata.category(c) == "Cn" or c.casefold() != fold.get(cp, c):
        skipped += 1
        continue
    print("%x %s" % (cp, unicodedata.normalize("NFKC", c.casefold()).encode().hex()))
print("versions python %s, %s, %d left out" % (unicodedata.unidata_version, version, skipped))
)";

std::string utf8Of(char32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    } else if (cp < 0x10000) {
        s += {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
              static_cast<char>(0x80 | (cp & 0x3F))};
    } else {
        s += {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    }
    return s;
}

// Each code point compares equal to python's casefold() and NFKC of it, as
// a UTF8String and as a UniversalString: "ß" as "ss", a final sigma as a
// sigma, "İ" as "i" with a dot above, Deseret and other letters beyond the
// first plane as their small forms.
TEST(DirectoryNameMatch, EveryFullCaseFoldingComparesAsItsFoldedForm) {
    if (testhelp::runCommand("test -r /usr/share/unicode/CaseFolding.txt && echo yes") != "yes\n")
        GTEST_SKIP() << "Debian's unicode-data is not installed";
    const std::string table = testhelp::runPython(kFoldingOracle);
    const size_t versions = table.rfind("versions ");
    ASSERT_NE(versions, std::string::npos) << table;
    SCOPED_TRACE(table.substr(versions));
    size_t rows = 0, at = 0;
    bool sawSharpS = false, sawDeseret = false;
    while (at < versions) {
        const size_t nl = table.find('\n', at);
        const std::string line = table.substr(at, nl - at);
        at = nl + 1;
        const size_t sp = line.find(' ');
        ASSERT_NE(sp, std::string::npos) << line;
        const auto cp = static_cast<char32_t>(std::stoul(line.substr(0, sp), nullptr, 16));
        std::string folded;
        for (size_t i = sp + 1; i + 1 < line.size(); i += 2)
            folded += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        SCOPED_TRACE(line);
        const Value kinds[] = {{kUtf8, utf8Of(cp)}, {kUniversal, utf8Of(cp)}};
        const std::string want = encoded({kUtf8, folded});
        std::string pw;
        ASSERT_TRUE(dirnames::prepareText(kUtf8, reinterpret_cast<const uint8_t*>(want.data()),
                                          static_cast<uint32_t>(want.size()), pw));
        for (const Value& v : kinds) {
            const std::string e = encoded(v);
            std::string pv;
            ASSERT_TRUE(dirnames::prepareText(v.tag, reinterpret_cast<const uint8_t*>(e.data()),
                                              static_cast<uint32_t>(e.size()), pv));
            EXPECT_EQ(hex(pv), hex(pw));
        }
        sawSharpS = sawSharpS || cp == 0xDF;
        sawDeseret = sawDeseret || cp == 0x10400;
        ++rows;
    }
    EXPECT_GT(rows, 1000u);
    EXPECT_TRUE(sawSharpS && sawDeseret);
}

// Texts a string type cannot hold do not decode; other value types compare
// by their bytes.
TEST(DirectoryNameMatch, ValuesThatAreNoTextOfTheirType) {
    struct Case {
        uint8_t tag;
        std::string bytes;
        bool decodes;
    } cases[] = {
        {kBmp,
         "\x00"
         "E\x00"s,
         false}, // odd length
        {kBmp,
         "\xD8\x00\x00"
         "E"s,
         false},                           // high surrogate alone
        {kBmp, "\xDC\x00"s, false},        // low surrogate alone
        {kBmp, "\xD8\x35\xDC\x04"s, true}, // a pair
        {kUniversal,
         "\x00\x00\x00"
         "E\x00"s,
         false},
        {kUniversal, "\x00\x11\x00\x00"s, false}, // past U+10FFFF
        {kUniversal, "\x00\x00\xD8\x00"s, false}, // a surrogate
        {0x04, "Evil", false},                    // an OCTET STRING is no text type
    };
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(dirnames::prepareText(c.tag, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                        static_cast<uint32_t>(c.bytes.size()), out),
                  c.decodes)
            << hex(c.bytes);
    }
}

} // namespace dirnames_test
