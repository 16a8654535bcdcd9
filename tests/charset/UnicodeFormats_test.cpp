/*
 * Checks the UTF-7, UTF-8 and UTF-32 converters against hand-written byte tables and, where
 * python3 is available, against its codecs. Conversions go through run, which returns a codec's
 * verdict together with its output, so a refusal and the bytes written before it are checked side
 * by side. UTF-16 text is held as little-endian bytes, built by the utf16 overloads or drawn by
 * randomUtf16 from a fixed seed. The python comparisons check how many results came back before
 * indexing them.
 */
#include "charset/UnicodeFormats.h"
#include "core/text/DataBuffer.h"
#include "tests/charset/PythonOracle.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::test;

namespace {

using Codec = bool (*)(const DataBuffer&, DataBuffer&);

struct CodecResult {
    bool ok;
    Bytes out;
};

// Starts from two empty buffers on each call, so nothing carries over between cases. The output is
// copied out even when the codec returns false, which lets tables state what a failed conversion
// leaves behind.
CodecResult run(Codec codec, const Bytes& in) {
    DataBuffer src, dst;
    src.append(in.data(), uint32_t(in.size()));
    bool ok = codec(src, dst);
    return {ok, Bytes(dst.getData(), dst.getData() + dst.getSize())};
}

// Low byte first whatever the host's byte order: 0x65E5 becomes E5 65.
Bytes utf16(std::initializer_list<uint16_t> units) {
    Bytes b;
    for (uint16_t u : units) {
        b.push_back(uint8_t(u));
        b.push_back(uint8_t(u >> 8));
    }
    return b;
}

Bytes utf16(const std::string& ascii) {
    Bytes b;
    for (char c : ascii) {
        b.push_back(uint8_t(c));
        b.push_back(0);
    }
    return b;
}

// Random text as UTF-16LE: ASCII (direct and special characters), Latin,
// CJK and characters beyond U+FFFF as surrogate pairs.
Bytes randomUtf16(std::mt19937& rng, size_t chars) {
    std::vector<uint16_t> units;
    for (size_t i = 0; i < chars; ++i) {
        // Half the draws are ASCII and a sixth fall in each other range. The ranges stop at 0x7E,
        // 0x29F, 0x9DFF and 0x10FFFE and none touches D800 to DFFF, so no lone surrogate arises,
        // which python's strict codecs would refuse.
        uint32_t kind = rng() % 6;
        uint32_t cp;
        if (kind < 3)
            cp = 0x20 + rng() % 0x5F;
        else if (kind == 3)
            cp = 0xA0 + rng() % 0x200;
        else if (kind == 4)
            cp = 0x4E00 + rng() % 0x5000;
        else
            cp = 0x10000 + rng() % 0xFFFFF;
        // Overrides the character whatever its kind, so it must come before the surrogate split.
        // It makes the characters UTF-7 treats specially turn up often, also next to base64 runs.
        if (rng() % 17 == 0) cp = "\t\r\n+-~\\!"[rng() % 8];
        if (cp >= 0x10000) {
            cp -= 0x10000;
            // The shift binds tighter than the OR. For U+1F600 the remainder is 0xF600: its top
            // bits 0x3D give D83D and its low ten bits 0x200 give DE00.
            units.push_back(uint16_t(0xD800 | cp >> 10));
            units.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
        } else {
            units.push_back(uint16_t(cp));
        }
    }
    Bytes b;
    for (uint16_t u : units) {
        b.push_back(uint8_t(u));
        b.push_back(uint8_t(u >> 8));
    }
    return b;
}

} // namespace

// A run packs 16-bit units into 6-bit digits and pads the last digit with zero bits: 0x00E9 gives
// the digits 0, 14, 36, written AOk. Three units fill eight digits exactly. The run is closed with
// '-' even at the end of the text, and a literal '-' after it therefore appears as a second one.
TEST(Utf7, EncodesWithTheChosenDirectSet) {
    struct Case {
        Bytes in;
        std::string out;
    } cases[] = {
        {utf16("A+B"), "A+-B"},
        {utf16({0x65E5, 0x672C, 0x8A9E}), "+ZeVnLIqe-"},
        {utf16({'H', 'i', ' ', 'M', 'o', 'm', ' ', '-', 0x263A, '-', '!'}), "Hi Mom -+Jjo--+ACE-"},
        {utf16({'x', 0xE9}), "x+AOk-"},
        {utf16({'x', 0xE9, 'a'}), "x+AOk-a"},
        {utf16({0x7E}), "+AH4-"},
        {utf16({0x5C}), "+AFw-"},
        {utf16({0}), "+AAA-"},
        {utf16("\t\r\n"), "\t\r\n"},
        {utf16({0xFEFF, 'a'}), "a"},
        {utf16({0xFEFF}), ""},
        {{}, ""},
        {{0x41}, ""},                          // one byte is no code unit
        {{0x41, 0x00, 0x42}, "A"},             // the odd byte is ignored
        {utf16({0xD83D, 0xDE00}), "+2D3eAA-"}, // a pair as two units in one run
    };
    for (const Case& c : cases) {
        CodecResult r = run(utf16ToUtf7, c.in);
        // Success is expected for each row, also where a stray byte is dropped or a leading U+FEFF
        // leaves no output.
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(std::string(r.out.begin(), r.out.end()), c.out) << hex(c.in);
    }
}

// In "+AOk+AOk" the second '+' is digit 62, so the digits after 0x00E9 assemble to 0x3E00 and
// leave ten bits that are not zero, hence the failure. A run may end without '-' if its leftover
// bits are zero. A NUL byte is skipped without complaint, while the byte E9 outside a run yields
// the unit FFE9 and a failure.
TEST(Utf7, DecodesAndReportsMalformedInput) {
    struct Case {
        std::string in;
        Bytes out;
        bool ok;
    } cases[] = {
        {"+-", utf16("+"), true},
        {"+AOk", utf16({0xE9}), true},
        {"+AOk.", utf16({0xE9, '.'}), true},
        {"+AOk-a", utf16({0xE9, 'a'}), true},
        {"+AOl-", utf16({0xE9}), false}, // leftover bits not zero
        {"+", {}, false},
        {"++", {}, false},
        {std::string("a\0b", 3), utf16("ab"), true},
        {"\xE9", utf16({0xFFE9}), false},
        {"+ZeVnLIqe-", utf16({0x65E5, 0x672C, 0x8A9E}), true},
        {"+AOk-+AOk-", utf16({0xE9, 0xE9}), true},
        {"+AOk+AOk", utf16({0xE9, 0x3E00}), false}, // '+' is base64 inside a run
        {"+-+-", utf16("++"), true},
        {"a+-b", utf16("a+b"), true},
        {"", {}, true},
    };
    for (const Case& c : cases) {
        CodecResult r = run(utf7ToUtf16, bytesOf(c.in));
        EXPECT_EQ(r.ok, c.ok) << c.in;
        EXPECT_EQ(hex(r.out), hex(c.out)) << c.in;
    }
}

TEST(Utf7, AgreesWithPythonInBothDirections) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    // The fixed seed repeats the same 40 texts on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    std::vector<Bytes> texts, ours;
    for (int round = 0; round < 40; ++round) {
        texts.push_back(randomUtf16(rng, 1 + rng() % 300));
        CodecResult mine = run(utf16ToUtf7, texts.back());
        ASSERT_TRUE(mine.ok);
        ours.push_back(mine.out);
    }
    // Ours decoded by python gives the text back.
    std::vector<Bytes> back = pythonMap("data.decode('utf_7').encode('utf-16-le')", ours);
    ASSERT_EQ(back.size(), texts.size());
    // Python's encoding (another direct set, runs closed implicitly) decoded by
    // ours gives the text back and counts as well-formed.
    std::vector<Bytes> theirs = pythonMap("data.decode('utf-16-le').encode('utf_7')", texts);
    ASSERT_EQ(theirs.size(), texts.size());
    // The two directions are separate checks: our encoder read by python, then python's encoder
    // read by our decoder. Comparing the encoded forms directly would fail, since both may be
    // valid yet differ.
    for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(hex(back[i]), hex(texts[i])) << std::string(ours[i].begin(), ours[i].end());
        CodecResult decoded = run(utf7ToUtf16, theirs[i]);
        EXPECT_TRUE(decoded.ok) << std::string(theirs[i].begin(), theirs[i].end());
        EXPECT_EQ(hex(decoded.out), hex(texts[i]));
    }
}

// A sequence that is malformed or cut short counts as length 1, so a caller can step over one
// byte; C3 A9 is 2 long with two bytes available but 1 with one. Only the shape of surrogates is
// judged here: ED A0 80 gives 3, although the UTF-32 conversion below refuses it.
TEST(Utf8, WellFormednessRules) {
    struct Case {
        Bytes in;
        int32_t available;
        int32_t length;
    } cases[] = {
        {fromHex("C3 A9"), 2, 2},       {fromHex("C3 A9"), 1, 1},
        {fromHex("80"), 1, 1},          {fromHex("C3 28"), 2, 1},
        {fromHex("F4 90 80 80"), 4, 1}, {fromHex("F0 9F 98 80"), 4, 4},
        {fromHex("ED A0 80"), 3, 3},    {fromHex("E0 9F 80"), 3, 1},
        {fromHex("C1 BF"), 2, 1},       {fromHex("F8 88 80 80 80"), 5, 1},
        {fromHex("41"), 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf8SequenceLength(c.in.data(), c.available), c.length) << hex(c.in);
    // A null pointer gives 0 even with a positive count, the same answer as for no bytes
    // available.
    EXPECT_EQ(utf8SequenceLength(nullptr, 3), 0);
    uint8_t five[] = {0xF8, 0x88, 0x80, 0x80, 0x80};
    EXPECT_FALSE(isLegalUtf8(five, 5));
    EXPECT_FALSE(isLegalUtf8(five, 0));
}

// E2 82 AC carries the bits 2, 02 and 2C, which join to 0x20AC. Conversion stops at the first bad
// sequence but keeps what came before: 61 E2 82 still yields the 'a'.
TEST(Utf8, ToUtf32) {
    struct Case {
        const char* in;
        const char* le;
        bool ok;
    } cases[] = {
        {"E2 82 AC", "AC 20 00 00", true},
        {"F0 9F 98 80", "00 F6 01 00", true},
        {"ED A0 80", "", false}, // a surrogate is no character
        {"C0 80", "", false},
        {"E0 80 80", "", false},
        {"F4 90 80 80", "", false},
        {"F4 41 80 80", "", false},
        {"F8 88 80 80 80", "", false},
        {"80", "", false},
        {"61 E2 82", "61 00 00 00", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        CodecResult r = run(utf8ToUtf32LE, fromHex(c.in));
        EXPECT_EQ(r.ok, c.ok) << c.in;
        EXPECT_EQ(hex(r.out), hex(fromHex(c.le))) << c.in;
    }
    EXPECT_EQ(hex(run(utf8ToUtf32BE, fromHex("E2 82 AC")).out), "00 00 20 AC");
}

// Input is read in groups of four bytes. Two bytes alone fail with no output, whereas one byte
// left over after a complete group is ignored and the result stays true. The highest accepted
// value is 0x10FFFF; 0x110000 is already replaced.
TEST(Utf8, FromUtf32) {
    struct Case {
        const char* in;
        const char* out;
        bool ok;
    } cases[] = {
        {"AC 20 00 00", "E2 82 AC", true},
        {"00 F6 01 00", "F0 9F 98 80", true},
        // No scalar value: U+FFFD, and the result says so.
        {"00 D8 00 00", "EF BF BD", false},
        {"FF DF 00 00", "EF BF BD", false},
        {"00 00 11 00", "EF BF BD", false},
        {"FF FF 1F 00", "EF BF BD", false},
        {"00 00 20 00", "EF BF BD", false},
        {"FF FF FF FF", "EF BF BD", false},
        {"FF FF 10 00", "F4 8F BF BF", true},
        {"41 00", "", false},
        {"41 00 00 00 42", "41", true},
    };
    for (const Case& c : cases) {
        CodecResult r = run(utf32ToUtf8, fromHex(c.in));
        EXPECT_EQ(r.ok, c.ok) << c.in;
        EXPECT_EQ(hex(r.out), hex(fromHex(c.out))) << c.in;
    }
}

TEST(Utf8, Utf32AgreesWithPython) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    std::mt19937 rng(32);
    Bytes text = randomUtf16(rng, 5000);
    // One python call returns the three encodings joined, each behind its length as a 32-bit
    // little-endian number, and splitFrames takes them apart again in the order utf-8, utf-32-le,
    // utf-32-be.
    std::vector<Bytes> enc = pythonMap(
        "b''.join(struct.pack('<I', len(x)) + x for x in (data.decode('utf-16-le').encode(c) "
        "for c in ('utf-8', 'utf-32-le', 'utf-32-be')))",
        {text});
    ASSERT_EQ(enc.size(), 1u);
    std::vector<Bytes> parts = splitFrames(enc[0]);
    ASSERT_EQ(parts.size(), 3u);
    const Bytes &utf8 = parts[0], &le = parts[1], &be = parts[2];
    CodecResult r = run(utf8ToUtf32LE, utf8);
    EXPECT_TRUE(r.ok);
    // Compared as a plain bool, so a mismatch does not print thousands of bytes.
    EXPECT_TRUE(r.out == le);
    r = run(utf8ToUtf32BE, utf8);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.out == be);
    r = run(utf32ToUtf8, le);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.out == utf8);
}
