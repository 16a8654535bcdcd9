#include "core/text/ContentCoding.h"
#include "core/text/DataBuffer.h"
#include "core/text/SpentText.h"
#include "core/text/StringBuffer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tessaro;

namespace {

// ---- helpers: independent tools through a pipe ----

std::string tempPath(const char* tag) {
    static int counter = 0;
    return (std::filesystem::temp_directory_path() /
            ("ts_cc_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + tag))
        .string();
}

// Runs a shell command with `input` on its stdin and returns its stdout.
std::string runTool(const std::string& command, const std::string& input) {
    std::string in = tempPath("in");
    {
        std::ofstream f(in, std::ios::binary);
        f.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::string full = command + " < '" + in + "'";
    FILE* p = popen(full.c_str(), "r");
    EXPECT_NE(p, nullptr) << full;
    std::string out;
    if (p) {
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        int rc = pclose(p);
        EXPECT_EQ(rc, 0) << full;
    }
    std::filesystem::remove(in);
    return out;
}

// Runs a shell command once per input, all from one shell: forking this
// (sanitizer-instrumented) process is the slow part, so it happens once.
std::vector<std::string> runToolEach(const std::string& command,
                                     const std::vector<std::string>& inputs) {
    std::filesystem::path dir = tempPath("dir");
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::ofstream f(dir / ("in" + std::to_string(i)), std::ios::binary);
        f.write(inputs[i].data(), static_cast<std::streamsize>(inputs[i].size()));
    }
    std::string script = "cd '" + dir.string() + "' && i=0; while [ $i -lt " +
                         std::to_string(inputs.size()) + " ]; do " + command +
                         " < in$i > out$i || exit 1; i=$((i+1)); done";
    int rc = std::system(script.c_str());
    EXPECT_EQ(rc, 0) << command;
    std::vector<std::string> outputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::ifstream f(dir / ("out" + std::to_string(i)), std::ios::binary);
        outputs.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove_all(dir);
    return outputs;
}

// Runs one operation of the Python reference script over many inputs at once.
std::vector<std::string> pythonOracle(const char* op, const std::vector<std::string>& inputs) {
    std::string framed;
    for (const auto& s : inputs) {
        uint32_t n = static_cast<uint32_t>(s.size());
        char len[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        framed.append(len, 4);
        framed += s;
    }
    std::string out = runTool(
        std::string("python3 '") + TS_TEST_DATA + "/core/content_coding_oracle.py' " + op, framed);
    std::vector<std::string> results;
    size_t pos = 0;
    while (pos + 4 <= out.size()) {
        auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(out[pos + i])); };
        uint32_t n = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
        results.push_back(out.substr(pos + 4, n));
        pos += 4 + n;
    }
    EXPECT_EQ(results.size(), inputs.size()) << op;
    results.resize(inputs.size());
    return results;
}

std::string randomBytes(std::mt19937& rng, size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Text-like data: mostly printable, with blanks, tabs, CRLF, lone CR/LF, dots
// and "From " at line starts, so that every quoted-printable rule gets hit.
std::string textLikeBytes(std::mt19937& rng, size_t n) {
    static const char* pieces[] = {"From ", ".", "\r\n", " ",  "\t",   "=",    "\r",   "\n",
                                   "rom ",  "F", "x",    "ab", "\xE9", "\xBD", "\xA0", "  \r\n"};
    std::string s;
    while (s.size() < n) {
        if (rng() % 3 == 0)
            s += static_cast<char>(' ' + rng() % 95);
        else
            s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
    }
    s.resize(n);
    return s;
}

// Lengths 0..200 and a few large ones.
std::vector<size_t> testLengths() {
    std::vector<size_t> v;
    for (size_t i = 0; i <= 200; ++i)
        v.push_back(i);
    for (size_t n : {1023u, 4096u, 65537u, 300000u})
        v.push_back(n);
    return v;
}

// Every process a test starts is slow on a busy machine, so the command-line
// tools see a spread of lengths (the Python oracle, which takes a whole batch
// in one process, sees all of them).
bool spreadLength(size_t n, size_t stride) {
    return n % stride == 0 || n > 200 || n == 57 || n == 58;
}

std::string sbText(const StringBuffer& sb) {
    return std::string(sb.getString(), sb.getSize());
}
std::string dbBytes(const DataBuffer& db) {
    return db.getSize() ? std::string(db.getString(), db.getSize()) : std::string();
}

// n is read after both arguments are evaluated, so takeBlock(f(..., n), n) works.
std::string takeBlock(void* block, const uint32_t& n) {
    std::string s = block ? std::string(static_cast<const char*>(block), n) : std::string();
    freeContentBlock(block);
    return s;
}

std::string replaceAll(const std::string& s, const std::string& from, const std::string& to) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    for (size_t p; (p = s.find(from, pos)) != std::string::npos; pos = p + from.size())
        out.append(s, pos, p - pos).append(to);
    return out.append(s, pos, std::string::npos);
}

std::string encodeBase64Lines(const std::string& data, int32_t lineLength = 76) {
    ContentCoding cc;
    cc.setLineLength(lineLength);
    StringBuffer sb;
    EXPECT_TRUE(cc.encodeBase64(data.data(), static_cast<uint32_t>(data.size()), sb));
    return sbText(sb);
}

std::string decodeBase64(const std::string& text) {
    ContentCoding cc;
    DataBuffer db;
    EXPECT_TRUE(cc.decodeBase64(text.data(), static_cast<uint32_t>(text.size()), db));
    return dbBytes(db);
}

std::string encodeQp(const std::string& data, int32_t lineLength = 76) {
    ContentCoding cc;
    cc.setLineLength(lineLength);
    StringBuffer sb;
    EXPECT_TRUE(cc.encodeQuotedPrintable(data.data(), static_cast<uint32_t>(data.size()), sb));
    return sbText(sb);
}

std::string decodeQp(const std::string& text) {
    uint32_t n = 0;
    unsigned char* b =
        decodeQuotedPrintableAlloc(text.data(), static_cast<uint32_t>(text.size()), n);
    return takeBlock(b, n);
}

} // namespace

// ---- settings ----

TEST(ContentCoding, SettingsDefaultsAndLineLengthFloor) {
    ContentCoding cc;
    EXPECT_EQ(cc.getLineLength(), 76);
    EXPECT_FALSE(cc.getEncodeCommas());
    struct {
        int32_t set, stored;
    } cases[] = {{5, 10}, {-3, 10}, {9, 10}, {10, 10}, {80, 80}, {2000, 2000}};
    for (auto c : cases) {
        cc.setLineLength(c.set);
        EXPECT_EQ(cc.getLineLength(), c.stored) << c.set;
    }
}

// ---- base64 ----

// Our line-broken base64 against coreutils at the matching width: the lines
// hold the smallest multiple of 4 reaching the line length; beyond coreutils
// we end in CRLF and add an empty line when the last full group filled a line.
TEST(ContentCodingBase64, LineBrokenMatchesCoreutils) {
    std::mt19937 rng(1);
    std::string pool = randomBytes(rng, 300000);
    struct {
        int32_t lineLength;
        int width; // coreutils -w
        size_t stride;
    } cases[] = {{76, 76, 5},  {10, 12, 13}, {64, 64, 17},
                 {80, 80, 19}, {77, 80, 23}, {2000, 2000, 29}};
    // Compares ours with the LF-wrapped text of a tool at the matching width.
    auto check = [](const std::string& data, int32_t lineLength, const std::string& expected) {
        size_t n = data.size();
        size_t groupsPerLine = (size_t(lineLength) + 3) / 4;
        std::string got = encodeBase64Lines(data, lineLength);
        bool emptyLastLine = n > 0 && n % 3 == 0 && (n / 3) % groupsPerLine == 0;
        if (emptyLastLine) {
            ASSERT_GE(got.size(), 4u);
            EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n") << n;
            got.resize(got.size() - 2);
        }
        if (n > 0) {
            EXPECT_EQ(got.substr(got.size() - 2), "\r\n") << n;
        }
        EXPECT_EQ(replaceAll(got, "\r\n", "\n"), expected)
            << "line length " << lineLength << " n " << n;
    };
    for (auto c : cases) {
        std::vector<std::string> inputs;
        for (size_t n : testLengths())
            if (spreadLength(n, c.stride)) inputs.push_back(pool.substr(0, n));
        auto expected = runToolEach("base64 -w " + std::to_string(c.width), inputs);
        for (size_t i = 0; i < inputs.size(); ++i)
            check(inputs[i], c.lineLength, expected[i]);
    }
    // Every length at the default line length against Python's 76-column form.
    std::vector<std::string> inputs;
    for (size_t n : testLengths())
        inputs.push_back(pool.substr(0, n));
    auto expected = pythonOracle("b64lines", inputs);
    for (size_t i = 0; i < inputs.size(); ++i)
        check(inputs[i], 76, expected[i]);
}

TEST(ContentCodingBase64, EdgeCasesAtTheLineLength) {
    std::string d57(57, 'x'), d58(58, 'x');
    std::string line;
    for (int i = 0; i < 19; ++i)
        line += "eHh4"; // 76 characters
    EXPECT_EQ(encodeBase64Lines(d57), line + "\r\n\r\n");
    EXPECT_EQ(encodeBase64Lines(d58), line + "\r\neA==\r\n");
    // Line length 10 gives 12-character lines.
    std::string ten = encodeBase64Lines(std::string(18, 'x'), 10);
    EXPECT_EQ(ten, "eHh4eHh4eHh4\r\neHh4eHh4eHh4\r\n\r\n");
    EXPECT_EQ(encodeBase64Lines(""), "");
    EXPECT_EQ(encodeBase64Lines("f"), "Zg==\r\n");
}

// The forms without line breaks all agree with Python's base64.
TEST(ContentCodingBase64, UnbrokenFormsMatchPython) {
    std::mt19937 rng(2);
    std::vector<std::string> inputs;
    for (size_t n : testLengths())
        inputs.push_back(randomBytes(rng, n));
    auto expected = pythonOracle("b64enc", inputs);
    ContentCoding cc;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& d = inputs[i];
        uint32_t n = static_cast<uint32_t>(d.size());
        StringBuffer sb;
        sb.append("prefix:");
        ASSERT_TRUE(base64EncodeToSb(d.data(), n, sb));
        EXPECT_EQ(sbText(sb), "prefix:" + expected[i]) << n;

        uint32_t len = 99;
        char* block = base64EncodeAlloc(d.data(), n, len);
        if (n == 0) {
            EXPECT_EQ(block, nullptr);
        } else {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(block[len], '\0');
        }
        EXPECT_EQ(takeBlock(block, len), expected[i]) << n;

        len = 99;
        block = cc.encodeBase64ToBlock(d.data(), n, len);
        EXPECT_EQ(takeBlock(block, len), expected[i]) << n;
    }
}

// Decoding what independent encoders wrote, with the line breaks, blanks and
// stray characters that real input carries.
TEST(ContentCodingBase64, DecodesIndependentEncodingsWithNoise) {
    std::mt19937 rng(3);
    std::vector<std::string> inputs;
    for (size_t n : testLengths())
        inputs.push_back(randomBytes(rng, n));
    auto encoded = pythonOracle("b64enc", inputs);
    auto wrappedAll = pythonOracle("b64lines", inputs);
    static const char noise[] = "\r\n\t ,-.:;<>?@[\\]^_`{|}~\x01\x7f\x80\xff";
    ContentCoding cc;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string& text = encoded[i];
        std::string noisy;
        for (char c : text) {
            if (rng() % 5 == 0) noisy += noise[rng() % (sizeof noise - 1)];
            noisy += c;
        }
        const std::string& wrapped = wrappedAll[i];
        for (const std::string* t : {&text, &std::as_const(noisy), &wrapped}) {
            EXPECT_EQ(decodeBase64(*t), inputs[i]) << i;
            uint32_t len = 0;
            bool ok = false;
            unsigned char* b = cc.decodeBase64ToBlock(t->data(), uint32_t(t->size()), len, ok);
            EXPECT_TRUE(ok);
            if (b) {
                EXPECT_EQ(b[len], 0);
            }
            EXPECT_EQ(takeBlock(b, len), inputs[i]);
            b = base64DecodeAlloc(t->data(), uint32_t(t->size()), len);
            EXPECT_EQ(takeBlock(b, len), inputs[i]);
            std::string own = *t;
            ContentCoding::Base64Mending mend;
            own.resize(cc.decodeBase64MendingInPlace(own.data(), uint32_t(own.size()), mend));
            EXPECT_EQ(own, inputs[i]) << i;
        }
    }
}

TEST(ContentCodingBase64, DecodingRules) {
    struct {
        std::string text, bytes;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar"},
        {"Zm9v=YmFy", "foo"},                  // "=" ends the text
        {std::string("Zm9v\0YmFy", 9), "foo"}, // so does NUL
        {"Zg", "f"},                           // 2 positions give 1 byte
        {"Zm8", "fo"},                         // 3 give 2
        {"Zm9vY", "foo"},                      // a single trailing position gives nothing
        {"Z-m_9.v", "foo"}, // characters between "+" and "z" outside the alphabet
        {"\xC3\xA9Zm9v\xFF", "foo"},
        {" \t\r\n", ""},
        {"====", ""},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}

// The decoder for received mail skips what lies outside the alphabet and
// counts it; decoding in the text's own bytes gives what decoding into a new
// block gives.
TEST(ContentCodingBase64, MendingInPlaceAndIntoABlockAgree) {
    struct {
        std::string text, bytes;
        uint32_t skipped, afterEnd;
    } cases[] = {
        {"Zm9v\r\nYmFy", "foobar", 0, 0},
        {"Zm9v=YmFy", "foobar", 1, 0},                  // "=" that pads nothing
        {std::string("Zm9v\0YmFy", 9), "foobar", 1, 0}, // NUL is skipped too
        {"Zm8=\r\nYmFy", "fo", 0, 4},                   // data behind the padding
        {"Zg==", "f", 0, 0},
        {"Z-m_9.v", "foo", 3, 0},
        {"\xC3\xA9Zm9v\xFF", "foo", 3, 0},
        {"Zm9vY", "foo", 0, 0},
        {" \t\r\n", "", 0, 0},
        {"", "", 0, 0},
    };
    ContentCoding cc;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DataBuffer db;
        ContentCoding::Base64Mending a, b;
        ASSERT_TRUE(cc.decodeBase64Mending(c.text.data(), uint32_t(c.text.size()), db, a));
        EXPECT_EQ(dbBytes(db), c.bytes);
        EXPECT_EQ(a.skipped, c.skipped);
        EXPECT_EQ(a.afterEnd, c.afterEnd);
        std::string own = c.text;
        own.resize(cc.decodeBase64MendingInPlace(own.data(), uint32_t(own.size()), b));
        EXPECT_EQ(own, c.bytes);
        EXPECT_EQ(b.skipped, c.skipped);
        EXPECT_EQ(b.afterEnd, c.afterEnd);
    }
}

TEST(ContentCodingBase64, DecodeReplacesTheTargetAndAcceptsEmptyInput) {
    ContentCoding cc;
    DataBuffer db;
    db.append("old", 3);
    EXPECT_TRUE(cc.decodeBase64("Zm9v", 4, db));
    EXPECT_EQ(dbBytes(db), "foo");
    EXPECT_TRUE(cc.decodeBase64("", 0, db));
    EXPECT_EQ(db.getSize(), 0u);
    db.append("old", 3);
    EXPECT_TRUE(cc.decodeBase64(nullptr, 5, db));
    EXPECT_EQ(db.getSize(), 0u);

    uint32_t len = 7;
    bool ok = false;
    EXPECT_EQ(cc.decodeBase64ToBlock("", 0, len, ok), nullptr);
    EXPECT_TRUE(ok);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(base64DecodeAlloc(nullptr, 3, len), nullptr);
    EXPECT_EQ(base64EncodeAlloc(nullptr, 3, len), nullptr);
    EXPECT_EQ(len, 0u);
    // A text of nothing but skipped characters decodes to an empty block.
    unsigned char* b = base64DecodeAlloc("\r\n", 2, len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 0u);
    freeContentBlock(b);
}

// The decoder writes into the target's own block when it may; a borrowed block
// (the caller's memory) is never written, and a text that lives inside the
// target itself still decodes.
TEST(ContentCodingBase64, DecodeIntoBorrowedOrOverlappingTarget) {
    ContentCoding cc;
    char callers[8] = "AAAAAAA";
    DataBuffer borrowed;
    ASSERT_TRUE(borrowed.borrowData(callers, 7));
    ASSERT_TRUE(cc.decodeBase64("Zm9vYmFy", 8, borrowed));
    EXPECT_EQ(dbBytes(borrowed), "foobar");
    EXPECT_STREQ(callers, "AAAAAAA");

    for (const char* text : {"Zg==", "Zm9vYmFyYmF6cXV4"}) {
        DataBuffer self;
        self.append(text, uint32_t(std::strlen(text)));
        ASSERT_TRUE(cc.decodeBase64(self.getString(), self.getSize(), self));
        uint32_t len = 0;
        unsigned char* expect = base64DecodeAlloc(text, uint32_t(std::strlen(text)), len);
        EXPECT_EQ(dbBytes(self), takeBlock(expect, len)) << text;
    }

    // A reused target keeps working across sizes.
    DataBuffer db;
    std::string big = encodeBase64Lines(std::string(5000, 'z'));
    ASSERT_TRUE(cc.decodeBase64(big.data(), uint32_t(big.size()), db));
    EXPECT_EQ(dbBytes(db), std::string(5000, 'z'));
    ASSERT_TRUE(cc.decodeBase64("eHl6", 4, db));
    EXPECT_EQ(dbBytes(db), "xyz");
}

TEST(ContentCodingBase64, EncodersAppend) {
    ContentCoding cc;
    StringBuffer sb;
    sb.append("A:");
    ASSERT_TRUE(cc.encodeBase64("foob", 4, sb));
    ASSERT_TRUE(cc.encodeBase64("", 0, sb));
    ASSERT_TRUE(cc.encodeBase64(nullptr, 9, sb));
    ASSERT_TRUE(cc.encodeBase64("f", 1, sb));
    EXPECT_EQ(sbText(sb), "A:Zm9vYg==\r\nZg==\r\n");
}

// ---- base32 ----

TEST(ContentCodingBase32, EncodeMatchesBasencAndPython) {
    std::mt19937 rng(4);
    std::vector<std::string> inputs;
    for (size_t n : testLengths())
        inputs.push_back(randomBytes(rng, n));
    auto expected = pythonOracle("b32enc", inputs);
    ContentCoding cc;
    std::vector<std::string> spread;
    for (const auto& d : inputs)
        if (spreadLength(d.size(), 7)) spread.push_back(d);
    auto fromBasenc = runToolEach("basenc --base32 -w 0", spread);
    for (size_t i = 0; i < spread.size(); ++i) {
        StringBuffer sb;
        ASSERT_TRUE(cc.encodeBase32(spread[i].data(), uint32_t(spread[i].size()), sb));
        EXPECT_EQ(sbText(sb), fromBasenc[i]) << spread[i].size();
    }
    for (size_t i = 0; i < inputs.size(); ++i) {
        StringBuffer sb;
        ASSERT_TRUE(cc.encodeBase32(inputs[i].data(), uint32_t(inputs[i].size()), sb));
        EXPECT_EQ(sbText(sb), expected[i]) << inputs[i].size();
    }
}

TEST(ContentCodingBase32, DecodesIndependentEncodings) {
    std::mt19937 rng(5);
    std::vector<std::string> inputs;
    for (size_t n : testLengths())
        inputs.push_back(randomBytes(rng, n));
    auto encoded = pythonOracle("b32enc", inputs);
    ContentCoding cc;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string lower = encoded[i];
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string unpadded = encoded[i].substr(0, encoded[i].find('='));
        std::string variants[] = {encoded[i], lower, unpadded};
        for (const auto& t : variants) {
            DataBuffer db;
            db.append("pre", 3);
            ASSERT_TRUE(cc.decodeBase32(t.data(), uint32_t(t.size()), db));
            EXPECT_EQ(dbBytes(db), "pre" + inputs[i]) << t;
        }
    }
    // basenc's own text with its 76-column lines.
    std::vector<std::string> spread;
    for (const auto& d : inputs)
        if (spreadLength(d.size(), 11)) spread.push_back(d);
    auto wrapped = runToolEach("basenc --base32", spread);
    for (size_t i = 0; i < spread.size(); ++i) {
        DataBuffer db;
        ASSERT_TRUE(cc.decodeBase32(wrapped[i].data(), uint32_t(wrapped[i].size()), db));
        EXPECT_EQ(dbBytes(db), spread[i]);
    }
    // Python agrees on the padded upper- and lower-case text.
    auto decoded = pythonOracle("b32dec", encoded);
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(decoded[i], inputs[i]);
}

TEST(ContentCodingBase32, ShortAndOddGroups) {
    struct {
        std::string text, bytes;
    } cases[] = {
        {"MY======", "f"},     {"MZXQ====", "fo"},       {"MZXW6===", "foo"},
        {"MZXW6YQ=", "foob"},  {"MZXW6YTB", "fooba"},    {"MZXW6YTBOI======", "foobar"},
        {"MZXW6", "foo"},      {"mzxw6ytboi", "foobar"}, {"MZXW\r\n6YTB", "fooba"},
        {"MZ!XW6@===", "foo"}, {"MY========", "f"},      {"", ""},
    };
    ContentCoding cc;
    for (const auto& c : cases) {
        DataBuffer db;
        ASSERT_TRUE(cc.decodeBase32(c.text.data(), uint32_t(c.text.size()), db));
        EXPECT_EQ(dbBytes(db), c.bytes) << c.text;
    }
}

// ---- quoted-printable ----

TEST(ContentCodingQuotedPrintable, EncodeEdgeCases) {
    struct {
        std::string data, text;
    } cases[] = {
        {".", "=2E"},
        {".a\r\n.b", "=2Ea\r\n=2Eb"},
        {"a.", "a."},
        {"From me", "=46rom me"},
        {"x\r\nFrom me", "x\r\n=46rom me"},
        {"From", "From"},
        {"a From b", "a From b"},
        {"a ", "a=20"},
        {"a\t", "a=09"},
        {"a \r\nb", "a=20\r\nb"},
        {"a b", "a b"},
        {"a \rb", "a =0Db"},
        {"a=b", "a=3Db"},
        {"\n", "=0A"},
        {"\r", "=0D"},
        {"\x7F\x80\xFF~!", "=7F=80=FF~!"},
        // An "F" after an escaped 0xFF is escaped, so that no "=FFFFFFxx"
        // (read as one sign-extended byte) is ever written.
        {"\xFF"
         "FFFF, ok",
         "=FF=46FFF, ok"},
        {"\xFF"
         "FFFFE9",
         "=FF=46FFFE9"},
        {"\xFF"
         "F",
         "=FF=46"},
        {"F\xFF"
         "f",
         "F=FFf"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeQp(c.data), c.text) << c.data;
        EXPECT_EQ(decodeQp(encodeQp(c.data)), c.data) << c.data;
    }
}

TEST(ContentCodingQuotedPrintable, SoftBreaks) {
    // 80 letters at line length 76: the break follows the 76th character.
    std::string s(80, 'a');
    EXPECT_EQ(encodeQp(s), std::string(76, 'a') + "=\r\n" + std::string(4, 'a'));
    // An escape that passes the limit stays whole: up to length + 2 characters.
    std::string t = std::string(75, 'a') + "\xFF" + "b";
    EXPECT_EQ(encodeQp(t), std::string(75, 'a') + "=FF=\r\nb");
    // No soft break right before a hard one; a text may end in a soft break.
    EXPECT_EQ(encodeQp(std::string(76, 'a') + "\r\nb"), std::string(76, 'a') + "\r\nb");
    EXPECT_EQ(encodeQp(std::string(76, 'a')), std::string(76, 'a') + "=\r\n");
    // A dot after a soft break is at the start of a line again.
    EXPECT_EQ(encodeQp(std::string(10, 'a') + ".", 10), std::string(10, 'a') + "=\r\n=2E");
}

// Structure of the encoding and round trips through Python's decoder and ours,
// over random binary and text-like data at several line lengths.
TEST(ContentCodingQuotedPrintable, RoundTripsThroughPython) {
    std::mt19937 rng(6);
    std::vector<std::string> inputs;
    for (size_t n : testLengths()) {
        inputs.push_back(randomBytes(rng, n));
        inputs.push_back(textLikeBytes(rng, n));
    }
    for (int32_t lineLength : {76, 10, 72, 300}) {
        std::vector<std::string> encoded;
        for (const auto& d : inputs)
            encoded.push_back(encodeQp(d, lineLength));
        auto decoded = pythonOracle("qpdec", encoded);
        for (size_t i = 0; i < inputs.size(); ++i) {
            const std::string& e = encoded[i];
            EXPECT_EQ(decoded[i], inputs[i]) << "line length " << lineLength << " #" << i;
            EXPECT_EQ(decodeQp(e), inputs[i]) << "line length " << lineLength << " #" << i;
            // Every line is short, 7-bit, and safe for SMTP and mbox.
            size_t start = 0;
            while (start < e.size()) {
                size_t end = e.find("\r\n", start);
                if (end == std::string::npos) end = e.size();
                std::string line = e.substr(start, end - start);
                EXPECT_LE(line.size(), size_t(lineLength) + 3) << line;
                EXPECT_NE(line.rfind(".", 0), 0u) << line;
                EXPECT_NE(line.rfind("From ", 0), 0u) << line;
                if (!line.empty()) {
                    EXPECT_NE(line.back(), ' ');
                    EXPECT_NE(line.back(), '\t');
                }
                bool printable = true;
                for (unsigned char c : line)
                    printable &= (c >= ' ' && c <= '~') || c == '\t';
                EXPECT_TRUE(printable) << line;
                start = end + 2;
            }
        }
    }
}

TEST(ContentCodingQuotedPrintable, DecodesPythonEncoding) {
    std::mt19937 rng(7);
    std::vector<std::string> inputs;
    for (size_t n : testLengths()) {
        inputs.push_back(randomBytes(rng, n));
        inputs.push_back(textLikeBytes(rng, n));
    }
    // Binary mode: line breaks in the data are escaped, every break is soft.
    auto encoded = pythonOracle("qpenc", inputs);
    for (size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(decodeQp(encoded[i]), inputs[i]) << i;
}

TEST(ContentCodingQuotedPrintable, DecodingRules) {
    struct {
        std::string text, bytes;
    } cases[] = {
        {"a =\r\nb", "a b"},
        {"a  \r\nb", "a\r\nb"},
        {"a\nb\n", "a\r\nb\r\n"},
        {"a=\nb", "ab"},
        {"a= \t\r\nb", "ab"}, // blanks after the soft-break "=" are trimmed first
        {"=C3=A9", "\xC3\xA9"},
        {"=c3=a9", "\xC3\xA9"},
        // "=FF" is one byte however many "F"s follow: the rest is text.
        {"=FFFFFFE9", "\xFF"
                      "FFFFE9"},
        {"=FFFFFF41", "\xFF"
                      "FFFF41"},
        {"=FF", "\xFF"},
        {"=FFFFFF", "\xFF"
                    "FFFF"},
        {"=G1", "=G1"},
        {"=4", "=4"},
        {"a=", "a"},
        // A raw NUL is a byte of the text, not its end.
        {std::string("ab\0cd", 5), std::string("ab\0cd", 5)},
        {std::string("\0=41", 4), std::string("\0A", 2)},
        {"x\xBDy", "x\xBDy"},         // an 8-bit byte is not "="
        {"x\xA0\r\ny", "x\xA0\r\ny"}, // nor is 0xA0 a trailing blank
        {"\xC3\xA0\r\n", "\xC3\xA0\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeQp(c.text), c.bytes) << c.text;
}

TEST(ContentCodingQuotedPrintable, DecodeResultsAndEmptyInput) {
    uint32_t len = 5;
    EXPECT_EQ(decodeQuotedPrintableAlloc("", 0, len), nullptr);
    EXPECT_EQ(decodeQuotedPrintableAlloc(nullptr, 3, len), nullptr);
    EXPECT_EQ(len, 0u);
    unsigned char* b = decodeQuotedPrintableAlloc("a=20b", 5, len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[len], 0);
    EXPECT_EQ(takeBlock(b, len), "a b");

    ContentCoding cc;
    DataBuffer db;
    db.append("old", 3);
    EXPECT_TRUE(cc.decodeQuotedPrintable("x=3Dy", 5, db));
    EXPECT_EQ(dbBytes(db), "x=y");
    EXPECT_FALSE(cc.decodeQuotedPrintable("", 0, db));
}

// A body its owner has given up, decoded a run of lines at a time with the
// memory of each run given back: the same bytes as the whole text gives,
// for texts of several runs whose lines, soft breaks and escapes cross the
// runs' edges; python3's decoder agrees where it reads the same rules.
TEST(ContentCodingQuotedPrintable, SpentTextDecodesAsTheWholeText) {
    std::mt19937 rng(88);
    auto lines = [&](size_t n, const char* eol, bool blanks) {
        std::string s;
        while (s.size() < n) {
            const size_t len = rng() % 140;
            for (size_t i = 0; i < len; ++i) {
                const uint32_t r = rng() % 10;
                s += r == 0   ? std::string("=C3=A9")
                     : r == 1 ? std::string(" ")
                              : std::string(1, 'a' + rng() % 26);
            }
            // python3 keeps blanks at a line's end, which the rules drop.
            if (!blanks && !s.empty() && s.back() == ' ') s.back() = 'z';
            if (rng() % 5 == 0)
                s += "=";
            else if (blanks && rng() % 7 == 0)
                s += " \t";
            s += eol;
        }
        return s;
    };
    const std::string python = lines(3u << 20, "\r\n", false);
    const std::string texts[] = {
        python,
        lines(3u << 20, "\n", true),
        // One line longer than a run.
        std::string(2500000, 'x') + "=41\r\n" + lines(600000, "\r\n", true),
        // The text ends at its first NUL.
        lines(1500000, "\r\n", true) + std::string("\0=41tail\r\n", 10),
        // No line break at the end, and a soft break as the last byte.
        lines(1200000, "\r\n", true) + "end=",
    };
    ContentCoding cc;
    std::string first;
    for (const std::string& t : texts) {
        DataBuffer whole, spent;
        ASSERT_TRUE(cc.decodeQuotedPrintable(t.data(), static_cast<uint32_t>(t.size()), whole));
        char* block = static_cast<char*>(std::malloc(t.size()));
        ASSERT_NE(block, nullptr);
        std::memcpy(block, t.data(), t.size());
        ASSERT_TRUE(cc.decodeQuotedPrintableSpent(block, static_cast<uint32_t>(t.size()), spent));
        SpentText::endOfUse(block, t.size());
        std::free(block);
        EXPECT_EQ(dbBytes(spent), dbBytes(whole)) << t.size();
        if (first.empty()) first = dbBytes(spent);
    }
    EXPECT_EQ(pythonOracle("qpdec", {python})[0], first);
}

// ---- Q text ----

TEST(ContentCodingQText, EncodeTable) {
    struct {
        std::string data, plain, commas;
    } cases[] = {
        {"a b", "a_b", "a_b"},
        {"a=b?c_d", "a=3Db=3Fc=5Fd", "a=3Db=3Fc=5Fd"},
        {"x,y", "x,y", "x=2Cy"},
        {"\t\x7F\x80\xE9", "=09=7F=80=E9", "=09=7F=80=E9"},
        {"!<>@^`~", "!<>@^`~", "!<>@^`~"},
    };
    ContentCoding cc;
    for (const auto& c : cases) {
        uint32_t n = uint32_t(c.data.size()), len = 0;
        EXPECT_EQ(takeBlock(encodeQText(c.data.data(), n, len), len), c.plain);
        EXPECT_EQ(takeBlock(encodeQTextCommas(c.data.data(), n, len), len), c.commas);
        cc.setEncodeCommas(false);
        EXPECT_EQ(takeBlock(cc.encodeQText(c.data.data(), n, len), len), c.plain);
        cc.setEncodeCommas(true);
        EXPECT_EQ(takeBlock(cc.encodeQText(c.data.data(), n, len), len), c.commas);
    }
    uint32_t len = 3;
    EXPECT_EQ(encodeQText("", 0, len), nullptr);
    EXPECT_EQ(len, 0u);
}

// Every byte value through our Q encoder and Python's header decoder, and back
// through ours.
TEST(ContentCodingQText, RoundTripsThroughPython) {
    std::mt19937 rng(8);
    std::vector<std::string> inputs;
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    inputs.push_back(all);
    for (size_t n = 1; n <= 200; n += 3)
        inputs.push_back(randomBytes(rng, n));
    std::vector<std::string> encoded;
    for (const auto& d : inputs) {
        uint32_t len = 0;
        encoded.push_back(takeBlock(encodeQTextCommas(d.data(), uint32_t(d.size()), len), len));
        for (unsigned char c : encoded.back()) {
            EXPECT_TRUE(c > ' ' && c <= '~' && c != '?' && c != ',') << int(c);
        }
    }
    auto decoded = pythonOracle("qdec", encoded);
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(decoded[i], inputs[i]);
        uint32_t len = 0;
        unsigned char* b = decodeQTextAlloc(encoded[i].data(), int32_t(encoded[i].size()), len);
        EXPECT_EQ(takeBlock(b, len), inputs[i]);
    }
}

TEST(ContentCodingQText, DecodingRules) {
    struct {
        std::string text, bytes;
    } cases[] = {
        {"a_b", "a b"},
        {"caf=E9", "caf\xE9"},
        {"caf=e9", "caf\xE9"},
        {"=4", "=4"},
        {"a=", "a="},
        {"=G1", "=G1"},
        {"a?b\x01\x7F\x85 c", "ab c"}, // "?", controls, DEL and 0x80-0x9F are dropped
        {"\xA0\xE9", "\xA0\xE9"},
    };
    for (const auto& c : cases) {
        uint32_t len = 0;
        unsigned char* b = decodeQTextAlloc(c.text.data(), int32_t(c.text.size()), len);
        EXPECT_EQ(takeBlock(b, len), c.bytes) << c.text;
    }
    // A length of 0 or less measures a NUL-terminated text.
    uint32_t len = 0;
    EXPECT_EQ(takeBlock(decodeQTextAlloc("a_b=41", 0, len), len), "a bA");
    EXPECT_EQ(takeBlock(decodeQTextAlloc("a_b=41", -1, len), len), "a bA");
    // Within the length only: "=41" cut after "=4" is not an escape.
    EXPECT_EQ(takeBlock(decodeQTextAlloc("x=41", 3, len), len), "x=4");
    EXPECT_EQ(decodeQTextAlloc("", 0, len), nullptr);
    EXPECT_EQ(decodeQTextAlloc(nullptr, 4, len), nullptr);
}

// ---- URL form coding ----

TEST(ContentCodingUrl, EncodeMatchesPython) {
    std::mt19937 rng(9);
    std::vector<std::string> inputs;
    std::string all;
    for (int c = 0; c < 256; ++c)
        all += static_cast<char>(c);
    inputs.push_back(all);
    inputs.push_back("a b&c");
    for (size_t n : testLengths())
        inputs.push_back(randomBytes(rng, n));
    auto expected = pythonOracle("urlenc", inputs);
    EXPECT_EQ(expected[1], "a+b%26c");
    for (size_t i = 0; i < inputs.size(); ++i) {
        StringBuffer sb;
        ASSERT_TRUE(urlEncode(inputs[i].data(), uint32_t(inputs[i].size()), sb));
        EXPECT_EQ(sbText(sb), expected[i]);
        DataBuffer db;
        db.append(inputs[i].data(), uint32_t(inputs[i].size()));
        StringBuffer sb2;
        ASSERT_TRUE(urlEncodeDataBuffer(db, sb2));
        EXPECT_EQ(sbText(sb2), expected[i]);
    }
}

TEST(ContentCodingUrl, DecodeMatchesPython) {
    std::mt19937 rng(10);
    static const char* pieces[] = {"%",   "+",  "%2", "%41", "%e9",  "%E9", "%zz",
                                   "%4g", "%%", "a",  " ",   "\xFF", "%00", "x"};
    std::vector<std::string> inputs;
    for (int i = 0; i < 300; ++i) {
        std::string s;
        size_t n = rng() % 40;
        for (size_t k = 0; k < n; ++k)
            s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        // Python keeps a "%" cut off at the very end; we end the text there.
        while (!s.empty() && (s.back() == '%' || (s.size() >= 2 && s[s.size() - 2] == '%')))
            s += "x";
        inputs.push_back(s);
    }
    for (size_t n : {1000u, 100000u}) {
        std::string s;
        while (s.size() < n)
            s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
        s += "xx";
        inputs.push_back(s);
    }
    auto expected = pythonOracle("urldec", inputs);
    for (size_t i = 0; i < inputs.size(); ++i) {
        StringBuffer sb;
        sb.appendN(inputs[i].data(), int32_t(inputs[i].size()));
        DataBuffer db;
        db.append("pre", 3);
        ASSERT_TRUE(urlDecode(sb, db));
        EXPECT_EQ(dbBytes(db), "pre" + expected[i]) << inputs[i];
        ASSERT_TRUE(urlDecodeInPlace(sb));
        EXPECT_EQ(sbText(sb), expected[i]) << inputs[i];
    }
}

TEST(ContentCodingUrl, TruncatedEscapeEndsTheText) {
    struct {
        std::string text, bytes;
    } cases[] = {{"a%2", "a"}, {"a%", "a"}, {"%", ""}, {"a+b%2", "a b"}, {"", ""}};
    for (const auto& c : cases) {
        StringBuffer sb;
        sb.append(c.text.c_str());
        DataBuffer db;
        ASSERT_TRUE(urlDecode(sb, db));
        EXPECT_EQ(dbBytes(db), c.bytes) << c.text;
        ASSERT_TRUE(urlDecodeInPlace(sb));
        EXPECT_EQ(sbText(sb), c.bytes) << c.text;
    }
}

// ---- every decoder on arbitrary input ----

// Random bytes and random mixes of the characters each decoder treats
// specially: nothing is read or written out of bounds (the sanitizers watch),
// and no decoder produces more than its input can carry.
TEST(ContentCoding, DecodersStayInBoundsOnArbitraryInput) {
    std::mt19937 rng(11);
    static const char special[] = "=%_+?\r\n \tFf0aZz/9-AaGg\x80\xA0\xBD\xFF";
    ContentCoding cc;
    for (int round = 0; round < 3000; ++round) {
        size_t len = rng() % 300;
        std::string text(len, '\0');
        for (auto& c : text)
            c = round % 2 ? static_cast<char>(rng()) : special[rng() % (sizeof special - 1)];
        // Exact-size heap copy, so that a read past the end is caught.
        std::vector<char> heap(text.begin(), text.end());
        const char* t = heap.empty() ? "" : heap.data();
        uint32_t n = static_cast<uint32_t>(len);
        size_t lfs = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));

        uint32_t outLen = 0;
        unsigned char* b = base64DecodeAlloc(t, n, outLen);
        EXPECT_LE(outLen, len / 4 * 3 + 2);
        freeContentBlock(b);

        DataBuffer db;
        ASSERT_TRUE(cc.decodeBase32(t, n, db));
        EXPECT_LE(db.getSize(), (len + 7) / 8 * 5);

        b = decodeQuotedPrintableAlloc(t, n, outLen);
        EXPECT_LE(outLen, len + lfs);
        freeContentBlock(b);

        if (len > 0) {
            b = decodeQTextAlloc(t, static_cast<int32_t>(len), outLen);
            EXPECT_LE(outLen, len);
            freeContentBlock(b);
        }

        StringBuffer sb;
        sb.appendN(t, static_cast<int32_t>(len));
        DataBuffer url;
        ASSERT_TRUE(urlDecode(sb, url));
        EXPECT_LE(url.getSize(), len);
    }
}
