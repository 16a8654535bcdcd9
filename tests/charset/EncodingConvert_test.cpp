#include "charset/EncodingConvert.h"
#include "charset/UnicodeFormats.h"
#include "core/text/DataBuffer.h"
#include "crypto/CpuFeatures.h"
#include "platform/codepage.h"
#include "tests/charset/PythonOracle.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <gtest/gtest.h>
#include <initializer_list>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tessaro;
using namespace tessaro::test;

namespace {

struct Result {
    bool ok;
    Bytes out;
};

// Converts into a buffer that already holds a marker byte, to check that the
// engine appends and never clears.
Result convert(int32_t from, int32_t to, const Bytes& in) {
    DataBuffer out;
    out.append("#", 1);
    bool ok = EncodingConvert().convert(from, to, in.empty() ? nullptr : in.data(),
                                        uint32_t(in.size()), out);
    EXPECT_GE(out.getSize(), 1u);
    EXPECT_EQ(out.getData()[0], '#');
    return {ok, Bytes(out.getData() + 1, out.getData() + out.getSize())};
}

struct Case {
    int32_t from, to;
    const char* in;
    const char* out;
    bool ok;
};

void checkCases(const Case* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const Case& c = cases[i];
        Result r = convert(c.from, c.to, fromHex(c.in));
        EXPECT_EQ(r.ok, c.ok) << c.from << " -> " << c.to << ": " << c.in;
        EXPECT_EQ(hex(r.out), hex(fromHex(c.out))) << c.from << " -> " << c.to << ": " << c.in;
    }
}

} // namespace

TEST(EncodingConvert, CopiesAndByteOrderMarks) {
    const Case cases[] = {
        // Same code page and target 0 copy the bytes untouched; a byte the
        // page leaves undefined is reported. Source 0 copies the bytes
        // untouched.
        {1252, 0, "80 41 00", "80 41 00", true},
        {1252, 0, "80 81 00", "80 81 00", false},
        {1252, 1252, "80 81", "80 81", false},
        {28591, 28591, "80 81", "80 81", true},
        {0, 65001, "FF FE", "FF FE", true},
        {65001, 65001, "EF BB BF 41", "EF BB BF 41", true},
        // A UTF-8 mark is removed when converting; alone it gives nothing.
        {65001, 1200, "EF BB BF 41", "41 00", true},
        {65001, 1200, "EF BB BF", "", true},
        // UTF-16 marks decide the byte order, whatever the code page says.
        {1200, 65001, "FE FF 00 41 20 AC", "41 E2 82 AC", true},
        {1201, 65001, "FF FE 41 00 AC 20", "41 E2 82 AC", true},
        {1201, 65001, "00 41 20 AC", "41 E2 82 AC", true},
        {1200, 65001, "FF FE", "", true},
        {1201, 1200, "00 41", "41 00", true},
        {1200, 1201, "FE FF 00 41", "00 41", true},
        {65001, 1201, "41", "00 41", true},
        // UTF-32 marks likewise (before, the mark was read as a character).
        {65005, 65001, "FF FE 00 00 41 00 00 00", "41", true},
        {65005, 65001, "00 00 FE FF 00 00 00 41", "41", true},
        {65006, 65001, "FF FE 00 00 41 00 00 00", "41", true},
        {65006, 1200, "00 00 FE FF", "", true},
        {65006, 65001, "00 00 20 AC", "E2 82 AC", true},
    };
    checkCases(cases, std::size(cases));
}

TEST(EncodingConvert, Utf16AndUtf8EdgeCases) {
    const Case cases[] = {
        {1200, 65001, "41 00 42", "41", false}, // odd length: last byte dropped
        {1200, 65001, "41", "", false},
        {1201, 65001, "00 41 42", "41", false},
        {1200, 65001, "00 00", "", true}, // U+0000 writes nothing
        {65001, 1200, "00", "00 00", true},
        {65001, 1200, "E0 80 80", "", false}, // skipped byte by byte
        {65001, 1200, "C3", "", false},
        {65001, 1200, "E2 41", "41 00", false},
        {65001, 1200, "C3 A9 ED A0 80", "E9 00", false}, // a surrogate's form is ill-formed
        {1200, 65001, "E9 00 00 08 AC 20", "C3 A9 E0 A0 80 E2 82 AC", true},
    };
    checkCases(cases, std::size(cases));
}

TEST(EncodingConvert, CharactersBeyondTheBasicPlane) {
    const Case cases[] = {
        // A valid pair is one four-byte sequence, and back.
        {1200, 65001, "3D D8 00 DE", "F0 9F 98 80", true},
        {65001, 1200, "F0 9F 98 80", "3D D8 00 DE", true},
        {65001, 1200, "F4 8F BF BF", "FF DB FF DF", true},
        {65001, 1200, "F0 90 80 80 41", "00 D8 00 DC 41 00", true},
        {65001, 1201, "F0 9F 98 80", "D8 3D DE 00", true},
        // A lone surrogate is no character: U+FFFD (before, its three-byte
        // form, which is no UTF-8).
        {1200, 65001, "3D D8 41 00", "EF BF BD 41", false},
        {1200, 65001, "00 DE 3D D8", "EF BF BD EF BF BD", false},
        {1200, 65001, "3D D8", "EF BF BD", false},
        {1201, 1200, "D8 3D 00 41", "FD FF 41 00", false},
        {1200, 1201, "00 DE", "FF FD", false},
        // Overlong and out-of-range four-byte forms are rejected.
        {65001, 1200, "F0 8F BF BF", "", false},
        {65001, 1200, "F4 90 80 80", "", false},
        {65001, 1200, "F0 9F 98", "", false},
        // Through UTF-32 and UTF-7 the character survives both ways.
        {65001, 65005, "F0 9F 98 80", "00 F6 01 00", true},
        {65005, 1200, "00 F6 01 00", "3D D8 00 DE", true},
        {65006, 65001, "00 01 F6 00", "F0 9F 98 80", true},
        {1200, 65005, "3D D8 00 DE", "00 F6 01 00", true},
        {65001, 65000, "F0 9F 98 80", "2B 32 44 33 65 41 41 2D", true},
        {65000, 65001, "2B 32 44 33 65 41 41 2D", "F0 9F 98 80", true},
    };
    checkCases(cases, std::size(cases));
}

TEST(EncodingConvert, MalformedSourcesReportFalse) {
    const Case cases[] = {
        // UTF-7 decoding problems: what decodes still goes through.
        {65000, 1200, "2B 41 4F 6C 2D", "E9 00", false},
        {65000, 65001, "E9", "EF BF A9", false},
        // UTF-32 with a partial character at the end.
        {65005, 65001, "41 00 00 00 42", "41", false},
        {65006, 65001, "00 00 00 41 42", "41", false},
        {65005, 65001, "41 00", "", false},
        {65006, 65001, "41", "", false},
        // A UTF-7 target writes nothing when the first stage failed; UTF-8 to
        // UTF-32 stops at the first bad sequence.
        {65001, 65000, "41 FF", "", false},
        {65001, 65005, "41 FF", "41 00 00 00", false},
        // UTF-16BE target: what converted is there, the result tells the loss.
        {65001, 1201, "41 FF", "00 41", false},
    };
    checkCases(cases, std::size(cases));
}

TEST(EncodingConvert, CodePagesWithoutConverter) {
    const Case cases[] = {
        {65001, 54936, "41", "", false},
        {54936, 65001, "41", "", false},
        {54936, 1200, "41", "", false},
        {54936, 1201, "41", "", false},
        {54936, 99999, "41", "", false},
        {1200, 52936, "41 00", "", false},
        // Nothing to convert is still success.
        {54936, 65001, "", "", true},
    };
    checkCases(cases, std::size(cases));
}

TEST(EncodingConvert, Iso2022SourcesAndTargetsWithoutTables) {
    const Case cases[] = {
        // Only escape sequences: nothing to convert.
        {50220, 65001, "1B 24 42 1B 28 42", "", true},
        {50225, 65001, "1B 24 29 43 0E 0F", "", true},
        // ISO-2022 to itself copies; to another of the family it is rewritten
        // through Shift_JIS.
        {50220, 50220, "1B 24 40 46 7C", "1B 24 40 46 7C", true},
        {50220, 50222, "1B 24 40 46 7C 1B 28 4A 41", "1B 24 42 46 7C 1B 28 42 41", true},
    };
    checkCases(cases, std::size(cases));
}

TEST(EncodingConvert, ByNames) {
    DataBuffer out;
    EncodingConvert ec;
    const uint8_t text[] = {0xC3, 0xA9};
    EXPECT_FALSE(ec.convertByNames("no-such", "utf-8", text, 2, out));
    EXPECT_FALSE(ec.convertByNames("utf-8", "no-such", text, 2, out));
    EXPECT_FALSE(ec.convertFromName(nullptr, 1200, text, 2, out));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(ec.convertByNames("UTF8", "utf_16be", text, 2, out));
    EXPECT_TRUE(out.equalsBytes("\x00\xE9", 2));
    out.clear();
    EXPECT_TRUE(ec.convertFromName(" utf-8 ", 65005, text, 2, out));
    EXPECT_TRUE(out.equalsBytes("\xE9\x00\x00\x00", 4));
    out.clear();
    EXPECT_FALSE(ec.convertToCharsetName(65001, "no-such", text, 2, out));
    EXPECT_EQ(out.getSize(), 0u);
    EXPECT_TRUE(ec.convertToCharsetName(65001, " ISO_8859-1 ", text, 2, out));
    EXPECT_TRUE(out.equalsBytes("\xE9", 1));
}

TEST(EncodingConvert, Utf8AndUtf16AgreeWithPythonOnLargeText) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    std::mt19937 rng(16);
    Bytes text;
    for (int i = 0; i < 200000; ++i) {
        uint32_t cp = rng() % 4   ? 0x20 + rng() % 0x5F
                      : rng() % 3 ? 0xA0 + rng() % 0xF000
                                  : 0x10000 + rng() % 0x10000;
        if (cp >= 0xD800 && cp < 0xE000) cp = 0x41;
        if (cp >= 0x10000) {
            uint32_t v = cp - 0x10000;
            uint16_t hi = uint16_t(0xD800 | v >> 10), lo = uint16_t(0xDC00 | (v & 0x3FF));
            text.insert(text.end(), {uint8_t(hi), uint8_t(hi >> 8), uint8_t(lo), uint8_t(lo >> 8)});
        } else {
            text.insert(text.end(), {uint8_t(cp), uint8_t(cp >> 8)});
        }
    }
    std::vector<Bytes> utf8 = pythonMap("data.decode('utf-16-le').encode('utf-8')", {text});
    ASSERT_EQ(utf8.size(), 1u);
    Result r = convert(1200, 65001, text);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.out == utf8[0]);
    r = convert(65001, 1200, utf8[0]);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.out == text);
}

TEST(EncodingConvert, ThroughTheTables) {
    const Case cases[] = {
        // Two stages: a byte the source table lacks makes the result false
        // although the second stage lost nothing.
        {1252, 65001, "80 81 41", "E2 82 AC 41", false},
        {1252, 1201, "81 41", "00 41", false},
        {1252, 1251, "41 81", "41", false},
        {1252, 1200, "80 00 E9", "AC 20 00 00 E9 00", true},
        {65001, 1252, "E2 82 AC C3 A9", "80 E9", true},
        {65001, 1252, "E4 B8 80 41", "41", false},
        {932, 65001, "82 A0 82", "E3 81 82", false},
        {932, 1200, "41 A1 00", "41 00 61 FF 00 00", true},
        {1200, 1256, "61 06 F2 06", "31 32", true}, // Arabic-Indic digits folded
        // Mac Arabic: right-to-left runs are put back into logical order.
        {10004, 65001, "B1 B2 B3", "33 32 31", true},
        {10004, 1200, "A1", "21 00", true},
        // ISO-2022 through Shift_JIS and EUC-KR.
        {50220, 1200, "1B 24 42 46 7C 4B 5C 1B 28 42", "E5 65 2C 67", true},
        {50222, 65001, "1B 28 49 36 5E", "EF BD B6 EF BE 9E", true},
        {65001, 50221, "E6 97 A5 E6 9C AC 61", "1B 24 42 46 7C 4B 5C 1B 28 42 61", true},
        {1200, 50220, "76 FF 9E FF", "1B 24 42 25 2C 1B 28 42", true}, // half-width ga
        {1200, 50225, "00 AC", "1B 24 29 43 0E 30 21", true},
        {50225, 1200, "1B 24 29 43 0E 30 21 0F 61", "00 AC 61 00", true},
        {1200, 50220, "41 00 00 4E E9 00", "41 1B 24 42 30 6C 1B 28 42", false},
    };
    checkCases(cases, std::size(cases));

    // C1 is not right-to-left, so only B1 B2 turns round.
    Result a = convert(10004, 1200, fromHex("C1 B1 B2 20"));
    Result b = convert(10004, 1200, fromHex("C1 32 31 20"));
    EXPECT_TRUE(a.ok && b.ok);
    EXPECT_EQ(hex(a.out), hex(b.out));
}

TEST(EncodingConvert, AnsiFollowsTheSystemCodePage) {
    int32_t saved = platform::ansiCodePage();
    platform::setAnsiCodePage(1251);
    DataBuffer out;
    const uint8_t cyrillic[] = {0xC0};
    EXPECT_TRUE(EncodingConvert().convertFromAnsi(65001, cyrillic, 1, out));
    EXPECT_TRUE(out.equalsBytes("\xD0\x90", 2));
    out.clear();
    EXPECT_TRUE(EncodingConvert().convertToAnsi(65001, nullptr, 0, out));
    const uint8_t utf8[] = {0xD0, 0x90};
    EXPECT_TRUE(EncodingConvert().convertToAnsi(65001, utf8, 2, out));
    EXPECT_TRUE(out.equalsBytes("\xC0", 1));
    platform::setAnsiCodePage(saved);
}

// Large conversions index arrays spread from the tables; they must give what
// the table lookups give, byte for byte and in the result.
TEST(EncodingConvert, FastPathsMatchTheTableRoute) {
    std::mt19937 rng(1252);
    const int32_t pages[] = {932,   936,  949, 950, 1361,  10001, 51932, 51936,
                             51949, 1252, 437, 37,  20127, 10004, 28597, 874};
    for (int32_t cp : pages) {
        Bytes in(200000);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = rng() % 3 ? uint8_t(0x20 + rng() % 0x5F) : uint8_t(rng());
        for (int32_t to : {1200, 65001}) {
            EncodingConvert::setFastPaths(true);
            Result fast = convert(cp, to, in);
            EncodingConvert::setFastPaths(false);
            Result slow = convert(cp, to, in);
            EncodingConvert::setFastPaths(true);
            EXPECT_EQ(fast.ok, slow.ok) << cp << " -> " << to;
            EXPECT_TRUE(fast.out == slow.out) << cp << " -> " << to;
            EXPECT_GT(fast.out.size(), in.size() / 2) << cp;
        }
        // Short texts take a way of their own: every byte value, at lengths
        // around where it ends.
        for (size_t len : {1, 2, 17, 127, 128, 129, 300}) {
            for (int round = 0; round < 8; ++round) {
                Bytes shortIn(len);
                for (uint8_t& b : shortIn)
                    b = uint8_t(rng());
                if (round == 0) shortIn[0] = 0;
                for (int32_t to : {1200, 65001}) {
                    Result fast = convert(cp, to, shortIn);
                    EncodingConvert::setFastPaths(false);
                    Result slow = convert(cp, to, shortIn);
                    EncodingConvert::setFastPaths(true);
                    EXPECT_EQ(fast.ok, slow.ok) << cp << " -> " << to << " length " << len;
                    EXPECT_TRUE(fast.out == slow.out) << cp << " -> " << to << " length " << len;
                }
            }
        }
    }
}

// The same for the encoding direction, from UTF-16 and from UTF-8, with text
// that is mostly representable and partly not (surrogate pairs, U+0000 and
// the Arabic-Indic digits among it).
TEST(EncodingConvert, EncodeFastPathsMatchTheTableRoute) {
    std::mt19937 rng(65001);
    const int32_t pages[] = {1252, 1256, 28596, 437, 37, 20127, 932, 936, 949, 10001, 51932};
    for (int32_t cp : pages) {
        // Start from what the page decodes, so that most units have a mapping.
        Bytes sample(200000);
        for (auto& b : sample)
            b = uint8_t(rng());
        EncodingConvert::setFastPaths(false);
        Bytes units = convert(cp, 1200, sample).out;
        EncodingConvert::setFastPaths(true);
        for (size_t i = 0; i + 1 < units.size(); i += 2) {
            uint32_t r = rng() % 40;
            uint16_t u = 0;
            if (r == 0)
                u = uint16_t(0x0660 + rng() % 10);
            else if (r == 1)
                u = uint16_t(0x06F0 + rng() % 10);
            else if (r == 2)
                u = 0;
            else if (r == 3)
                u = uint16_t(rng());
            else if (r == 4)
                u = uint16_t(0xD800 + rng() % 0x800);
            else
                continue;
            units[i] = uint8_t(u);
            units[i + 1] = uint8_t(u >> 8);
        }
        Bytes utf8 = convert(1200, 65001, units).out;
        for (int32_t from : {1200, 65001}) {
            const Bytes& in = from == 1200 ? units : utf8;
            ASSERT_GT(in.size(), 64u * 1024);
            EncodingConvert::setFastPaths(true);
            Result fast = convert(from, cp, in);
            EncodingConvert::setFastPaths(false);
            Result slow = convert(from, cp, in);
            EncodingConvert::setFastPaths(true);
            EXPECT_EQ(fast.ok, slow.ok) << from << " -> " << cp;
            EXPECT_TRUE(fast.out == slow.out) << from << " -> " << cp;
            EXPECT_GT(fast.out.size(), in.size() / 8) << cp;
        }
    }
}

// ISO-2022-JP decoded by the engine equals python's JIS to Shift_JIS step
// followed by its cp932 mapping; and the way back.
TEST(EncodingConvert, Iso2022JpAgreesWithPython) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    const char* script = R"PY(
import sys, struct
chars = []
for row in range(0x21, 0x75):
    for cell in range(0x21, 0x7F):
        try: chars.append(bytes([27, 36, 66, row, cell]).decode('iso2022_jp'))
        except Exception: pass
text = ''.join(c + ('x' if i % 11 == 0 else '') + ('\r\n' if i % 50 == 0 else '')
               for i, c in enumerate(chars))
jp = text.encode('iso2022_jp')
u = text.encode('shift_jis').decode('cp932')
sys.stdout.buffer.write(struct.pack('<I', len(jp)) + jp +
                        struct.pack('<I', 2 * len(u)) + u.encode('utf-16-le'))
)PY";
    std::vector<Bytes> parts = splitFrames(runPython(script, {}));
    ASSERT_EQ(parts.size(), 2u);
    Result r = convert(50220, 1200, parts[0]);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.out == parts[1]);
    r = convert(1200, 50220, parts[1]);
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.out == parts[0]);
}

// Output goes straight into the buffer's spare room; a borrowed block must be
// moved, never written in place, and what the buffer held must stay.
TEST(EncodingConvert, AppendsToBorrowedAndFilledBuffers) {
    uint8_t callers[4] = {'a', 'b', 'c', 'd'};
    DataBuffer out;
    ASSERT_TRUE(out.borrowData(callers, 2));
    const uint8_t text[] = {0xC3, 0xA9, 0x41};
    EXPECT_TRUE(EncodingConvert().convert(65001, 1200, text, 3, out));
    EXPECT_TRUE(out.equalsBytes("ab\xE9\x00\x41\x00", 6));
    EXPECT_EQ(callers[2], 'c');
    EXPECT_EQ(callers[3], 'd');

    // Many conversions into one buffer, crossing growth steps.
    DataBuffer big;
    Bytes expected;
    for (int i = 0; i < 3000; ++i) {
        EXPECT_TRUE(EncodingConvert().convert(1252, 65001, fromHex("80 41 E9").data(), 3, big));
        Bytes add = fromHex("E2 82 AC 41 C3 A9");
        expected.insert(expected.end(), add.begin(), add.end());
    }
    EXPECT_TRUE(Bytes(big.getData(), big.getData() + big.getSize()) == expected);
}

// Tables, spread arrays and the UTF-7 tables are built by whichever thread
// needs them first; threads arriving together must all see them complete.
TEST(EncodingConvert, ConcurrentFirstUse) {
    std::mt19937 rng(936);
    Bytes gbk(150000);
    for (size_t i = 0; i < gbk.size(); ++i)
        gbk[i] = i % 2 ? uint8_t(0xA1 + rng() % 0x5E) : uint8_t(0xB0 + rng() % 0x27);
    Bytes utf7 = bytesOf("Hi Mom -+Jjo--+ACE- +ZeVnLIqe- x+AOk-a");
    const int kThreads = 8;
    std::vector<Result> fromGbk(kThreads), toUtf7(kThreads), fromUtf7(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            fromGbk[t] = convert(936, 65001, gbk);
            toUtf7[t] = convert(51949, 65000, fromHex("B0 A1 41 C7 D1"));
            fromUtf7[t] = convert(65000, 1200, utf7);
        });
    for (std::thread& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_TRUE(fromGbk[t].ok);
        EXPECT_GT(fromGbk[t].out.size(), gbk.size());
        EXPECT_TRUE(fromGbk[t].out == fromGbk[0].out);
        EXPECT_TRUE(toUtf7[t].ok);
        EXPECT_EQ(std::string(toUtf7[t].out.begin(), toUtf7[t].out.end()), "+rAA-A+1Vw-");
        EXPECT_TRUE(fromUtf7[t].ok);
        EXPECT_TRUE(fromUtf7[t].out == fromUtf7[0].out);
    }
}

// Converting a buffer's own bytes into it: the source must not move under the
// converter when the output grows.
TEST(EncodingConvert, SourceInsideTheOutput) {
    DataBuffer buf;
    Bytes text;
    for (int i = 0; i < 5000; ++i)
        text.insert(text.end(), {0xC3, 0xA9, 0x41});
    buf.append(text.data(), uint32_t(text.size()));
    EXPECT_TRUE(EncodingConvert().convert(65001, 1200, buf.getData(), buf.getSize(), buf));
    ASSERT_EQ(buf.getSize(), text.size() + 4 * 5000);
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(std::equal(buf.getData() + text.size() + 4 * i,
                               buf.getData() + text.size() + 4 * i + 4,
                               fromHex("E9 00 41 00").begin()));

    DataBuffer same;
    same.append("\xE2\x82\xAC", 3);
    EXPECT_TRUE(utf8ToUtf32LE(same, same));
    EXPECT_TRUE(same.equalsBytes("\xE2\x82\xAC\xAC\x20\x00\x00", 7));
}

// The mark of the target comes first (a copy within one code page keeps the
// source's own mark behind it), and a failed conversion still reports false.
TEST(EncodingConvert, ConvertWithByteOrderMark) {
    struct MarkCase {
        int32_t from, to;
        const char* in;
        const char* out;
        bool ok;
    };
    const MarkCase cases[] = {
        {65001, 1200, "41 E2 82 AC", "FF FE 41 00 AC 20", true},
        {65001, 1201, "41", "FE FF 00 41", true},
        {1252, 65001, "80", "EF BB BF E2 82 AC", true},
        {65001, 0, "41", "EF BB BF 41", true},
        {65001, 65001, "EF BB BF 41", "EF BB BF EF BB BF 41", true},
        {1200, 1200, "41 00", "FF FE 41 00", true},
        {65001, 1252, "E2 82 AC", "80", true},
        {65001, 28591, "41", "41", true},
        {65001, 1200, "", "FF FE", true},
        {65001, 1252, "41 C3", "41", false},
    };
    for (const MarkCase& c : cases) {
        DataBuffer out;
        out.append("#", 1);
        const Bytes in = fromHex(c.in);
        const bool ok = EncodingConvert().convertWithBom(
            c.from, c.to, in.empty() ? nullptr : in.data(), uint32_t(in.size()), out);
        EXPECT_EQ(ok, c.ok) << c.from << " -> " << c.to << ": " << c.in;
        ASSERT_GE(out.getSize(), 1u);
        EXPECT_EQ(out.getData()[0], '#');
        EXPECT_EQ(hex(Bytes(out.getData() + 1, out.getData() + out.getSize())), hex(fromHex(c.out)))
            << c.from << " -> " << c.to << ": " << c.in;
    }
}

// The replacing conversion against python3's 'replace' error handler: a byte
// that does not decode becomes U+FFFD, a character the target lacks '?' (a
// pair of surrogates counts once), and nothing is dropped or cut. (Cases are
// single bad bytes, where python3 and we replace alike.)
TEST(EncodingConvert, ReplacingConversionAgreesWithPythonsReplace) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    const auto repeated = [](const std::string& s, int times) {
        std::string r;
        for (int i = 0; i < times; ++i)
            r += s;
        return r;
    };
    struct Replacing {
        int32_t from, to;
        const char *pyFrom, *pyTo;
        std::string in;
        bool clean;
    } cases[] = {
        {65001, 65001, "utf-8", "utf-8",
         "a\xff"
         "b\xc3(c \xc3\xa9 end",
         false},
        {65001, 65001, "utf-8", "utf-8",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xf0\x9f\x98\x80",
         true},
        {65001, 1252, "utf-8", "cp1252",
         "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 "
         "\xe2\x82\xac",
         false},
        {1252, 65001, "cp1252", "utf-8", "\x80 caf\xe9", true},
        {932, 65001, "cp932", "utf-8", "x\x82\xa0y\x81 z", false},
        {65001, 28592, "utf-8", "iso-8859-2",
         "Za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xe2\x98\x83 \xe6\x97\xa5", false},
        {1200, 1252, "utf-16-le", "cp1252",
         std::string("\xe5\x65"
                     "a\0",
                     4),
         false},
        // Longer than one piece, the faults far apart.
        {65001, 1252, "utf-8", "cp1252",
         std::string(700, 'x') + "\xe6\x97\xa5" + std::string(300, 'y') + "\xc3\xa9", false},
        // Bytes a single-byte page leaves undefined, in short and long texts
        // (UTF-8 read as windows-1252, as a page without a charset is).
        {1252, 65001, "cp1252", "utf-8", "a\x81 \xe2\x80\x9d \x8d\x8f\x90", false},
        {1252, 65001, "cp1252", "utf-8", repeated("\xe2\x80\x9c caf\xc3\xa9 \xe2\x80\x9d ", 80),
         false},
        {1253, 1200, "cp1253", "utf-16-le", repeated("\xe1\xaa\xd2 \xff x ", 60), false},
        // Long enough for the one-pass encoder.
        {65001, 1252, "utf-8", "cp1252",
         repeated("caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xff \xe2\x82\xac ", 5000), false},
    };
    for (const Replacing& c : cases) {
        SCOPED_TRACE(std::string(c.pyFrom) + " -> " + c.pyTo);
        const Bytes in(c.in.begin(), c.in.end());
        const Bytes want = pythonBytes(std::string("data.decode('") + c.pyFrom +
                                           "', 'replace').encode('" + c.pyTo + "', 'replace')",
                                       in);
        DataBuffer out;
        out.append("#", 1);
        EXPECT_EQ(
            EncodingConvert().convertReplacing(c.from, c.to, in.data(), uint32_t(in.size()), out),
            c.clean);
        EXPECT_TRUE(Bytes(out.getData() + 1, out.getData() + out.getSize()) == want);
    }
}

// Text that lies in the output's own block and does not convert cleanly:
// the second pass reads the source again after the output has grown.
TEST(EncodingConvert, ReplacingSourceInsideTheOutput) {
    Bytes text;
    for (int i = 0; i < 5000; ++i)
        text.insert(text.end(), {0xC3, 0xA9, 0xE6, 0x97, 0xA5});
    DataBuffer buf;
    buf.append(text.data(), uint32_t(text.size()));
    EXPECT_FALSE(
        EncodingConvert().convertReplacing(65001, 1252, buf.getData(), buf.getSize(), buf));
    ASSERT_EQ(buf.getSize(), text.size() + 2 * 5000);
    EXPECT_TRUE(std::equal(text.begin(), text.end(), buf.getData()));
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(std::equal(buf.getData() + text.size() + 2 * i,
                               buf.getData() + text.size() + 2 * i + 2, fromHex("E9 3F").begin()));
}

// The one-pass replacing routes give what the piecewise route gives (the
// fast paths off), return value included, for texts with every kind of
// fault: bytes that do not decode, encoded surrogates, characters beyond the
// BMP or missing from the page, NULs and a leading byte-order mark.
TEST(EncodingConvert, ReplacingInOnePassMatchesThePiecewiseRoute) {
    const std::vector<std::string> pieces = {"a",
                                             "<p>",
                                             "\xc3\xa9",
                                             "\xe2\x82\xac",
                                             "\xe6\x97\xa5",
                                             "\xf0\x9f\x98\x80",
                                             "\xed\xa0\x80",
                                             "\xff",
                                             "\xc3",
                                             "\x81\x8d",
                                             std::string(1, '\0'),
                                             "\xef\xbf\xbd",
                                             "\xd0\x96",
                                             "\xe2\x80\x9d",
                                             "\xc0\xaf"};
    const struct {
        int32_t from, to;
    } pairs[] = {{65001, 1252}, {65001, 1251}, {65001, 932},   {65001, 28592},
                 {1252, 65001}, {1253, 1200},  {28598, 65001}, {866, 65001}};
    std::mt19937 rng(97);
    for (const auto& pair : pairs)
        for (size_t size : {size_t(100), size_t(70000)})
            for (int round = 0; round < 6; ++round) {
                std::string text = round % 3 == 0 ? "\xef\xbb\xbf" : "";
                while (text.size() < size)
                    text += round % 2 ? pieces[rng() % pieces.size()] : pieces[rng() % 4];
                SCOPED_TRACE(std::to_string(pair.from) + " -> " + std::to_string(pair.to) +
                             " size " + std::to_string(size) + " round " + std::to_string(round));
                const auto* p = reinterpret_cast<const uint8_t*>(text.data());
                DataBuffer fast, piecewise;
                fast.append("#", 1);
                piecewise.append("#", 1);
                const bool fastClean = EncodingConvert().convertReplacing(
                    pair.from, pair.to, p, uint32_t(text.size()), fast);
                EncodingConvert::setFastPaths(false);
                const bool piecewiseClean = EncodingConvert().convertReplacing(
                    pair.from, pair.to, p, uint32_t(text.size()), piecewise);
                EncodingConvert::setFastPaths(true);
                EXPECT_EQ(fastClean, piecewiseClean);
                ASSERT_TRUE(fast.equals(piecewise));
            }
}

// Where keepsAscii says so, ASCII text is the same bytes both ways, so that
// callers may take it as it is instead of converting it.
TEST(EncodingConvert, PagesThatKeepAsciiPassItUnchanged) {
    Bytes ascii;
    for (int b = 1; b < 0x80; ++b)
        ascii.push_back(uint8_t(b));
    int kept = 0;
    for (int32_t cp = 1; cp < 65536; ++cp) {
        if (!keepsAscii(cp)) continue;
        SCOPED_TRACE(cp);
        ++kept;
        const Result in = convert(cp, 65001, ascii);
        EXPECT_TRUE(in.ok);
        EXPECT_TRUE(in.out == ascii);
        const Result out = convert(65001, cp, ascii);
        EXPECT_TRUE(out.ok);
        EXPECT_TRUE(out.out == ascii);
    }
    // UTF-8, the Windows pages and the ISO-8859 pages.
    EXPECT_GE(kept, 20);
    EXPECT_FALSE(keepsAscii(1200));
    EXPECT_FALSE(keepsAscii(932));
    EXPECT_FALSE(keepsAscii(37));
}

namespace {

// Well-formedness as the character decoder sees it.
bool wellFormedByDecoder(const std::vector<uint8_t>& s) {
    uint32_t i = 0, cp = 0;
    while (i < s.size()) {
        const int32_t len = decodeUtf8Char(s.data() + i, uint32_t(s.size()) - i, cp);
        if (len <= 0 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += uint32_t(len);
    }
    return true;
}

// Runs check(text, the decoder's answer) on every lead byte with every
// second byte and the edge values of the rest, each sequence alone and cut
// short, after `pads` ASCII bytes and followed by `after` of them (ASCII
// around a sequence does not change the answer).
template <class Check>
void everySequence(std::initializer_list<size_t> pads, size_t after, Check&& check) {
    const std::vector<uint8_t> tails = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                                        0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
    const std::vector<uint8_t> one = {0x80}, lasts = {0x80, 0x41};
    std::vector<uint8_t> s, alone;
    for (int b0 = 0x00; b0 <= 0xFF; ++b0)
        for (int b1 = 0x00; b1 <= 0xFF; ++b1)
            // The third and fourth bytes matter after a lead of three or four.
            for (uint8_t b2 : b0 < 0xE0 ? one : tails)
                for (uint8_t b3 : b0 < 0xF0 ? one : lasts)
                    for (size_t cut = 1; cut <= 4; ++cut) {
                        const uint8_t seq[] = {uint8_t(b0), uint8_t(b1), b2, b3};
                        alone.assign(seq, seq + cut);
                        const bool want = wellFormedByDecoder(alone);
                        for (size_t pad : pads) {
                            s.assign(pad, 'a');
                            s.insert(s.end(), seq, seq + cut);
                            s.insert(s.end(), after, 'z');
                            if (!check(s, want)) {
                                ADD_FAILURE() << std::hex << b0 << ' ' << b1 << ' ' << int(b2)
                                              << ' ' << int(b3) << std::dec << " cut " << cut
                                              << " pad " << pad << " after " << after;
                                return;
                            }
                        }
                    }
}

} // namespace

// The whole-text check agrees with the decoder, character by character, on
// short texts, each sequence after ASCII that fills whole words or not.
TEST(EncodingConvert, WellFormedUtf8AgreesWithTheDecoder) {
    int checked = 0;
    everySequence({0, 9}, 0, [&](const std::vector<uint8_t>& s, bool want) {
        ++checked;
        return isWellFormedUtf8(s.data(), uint32_t(s.size())) == want;
    });
    EXPECT_GT(checked, 1000000);
}

// Long texts take the sixteen-bytes-at-a-time check where the processor has
// it: the same answers with every sequence across a block boundary, at the
// very end and inside the text.
TEST(EncodingConvert, WellFormedUtf8OfLongTextsAgreesWithTheDecoder) {
    for (size_t after : {0, 5})
        everySequence({61, 62, 63, 64}, after, [](const std::vector<uint8_t>& s, bool want) {
            return isWellFormedUtf8(s.data(), uint32_t(s.size())) == want;
        });
}

// Random texts of mixed sequences, some with one byte spoilt, of many
// lengths: the fast check and the portable one agree.
TEST(EncodingConvert, WellFormedUtf8FastAndPortableAgree) {
    const std::vector<std::vector<uint8_t>> pieces = {{'a'},
                                                      {'<', 'p', '>'},
                                                      {0xC3, 0xBC},
                                                      {0xE2, 0x82, 0xAC},
                                                      {0xF0, 0x9F, 0x98, 0x80},
                                                      {0xED, 0x9F, 0xBF},
                                                      {0xEE, 0x80, 0x80},
                                                      {0xF4, 0x8F, 0xBF, 0xBF},
                                                      {0xDF, 0xBF}};
    std::mt19937 rng(86);
    std::vector<uint8_t> s;
    int bad = 0;
    for (int round = 0; round < 20000; ++round) {
        s.clear();
        const size_t want = rng() % 300;
        while (s.size() < want) {
            const auto& piece = pieces[rng() % pieces.size()];
            s.insert(s.end(), piece.begin(), piece.end());
        }
        if (!s.empty() && rng() % 2) s[rng() % s.size()] = uint8_t(rng());
        const bool fast = isWellFormedUtf8(s.data(), uint32_t(s.size()));
        cpu::setAccelerationEnabled(false);
        const bool portable = isWellFormedUtf8(s.data(), uint32_t(s.size()));
        cpu::setAccelerationEnabled(true);
        ASSERT_EQ(fast, portable) << "round " << round;
        ASSERT_EQ(fast, wellFormedByDecoder(s)) << "round " << round;
        bad += fast ? 0 : 1;
    }
    // Both kinds of text were met.
    EXPECT_GT(bad, 1000);
    EXPECT_LT(bad, 19000);
}

namespace {

// Code units of the given width and order as bytes; units too wide for it
// are left out.
Bytes unitBytes(const std::vector<uint32_t>& units, uint32_t width, bool bigEndian) {
    Bytes out;
    for (uint32_t u : units) {
        if (width == 2 && u > 0xFFFF) continue;
        for (uint32_t k = 0; k < width; ++k)
            out.push_back(uint8_t(u >> (8 * (bigEndian ? width - 1 - k : k))));
    }
    return out;
}

bool wellFormed(const Bytes& b) {
    return isWellFormedUtf8(b.data(), uint32_t(b.size()));
}

} // namespace

// Every UTF-16 and UTF-32 form, for units that are characters and units that
// are not (past U+10FFFF, surrogates lone or paired, a high one at the end),
// cut tails and marks of either order: the replacing conversion reads them
// as python3 does with errors='replace' (as many U+FFFD, in the same places)
// into UTF-8, into UTF-16 and into the same form, and says whether it
// replaced anything as python3's strict reading fails; the plain conversion
// hands out UTF-8 nonetheless. (Before, such units came out as the bytes of
// no UTF-8 and a UTF-32 mark as a character.)
TEST(EncodingConvert, UnicodeUnitsThatAreNoCharacterBecomeReplacementsAsInPython) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    struct Form {
        int32_t codePage;
        uint32_t width;
        bool bigEndian;
        const char *plain, *marked; // python3's codec for the text without and with a mark
    } forms[] = {{1200, 2, false, "utf-16-le", "utf-16"},
                 {1201, 2, true, "utf-16-be", "utf-16"},
                 {65005, 4, false, "utf-32-le", "utf-32"},
                 {65006, 4, true, "utf-32-be", "utf-32"}};
    const std::vector<std::vector<uint32_t>> shapes = {
        {'h', 0xE9, 0x20AC},
        {'a', 0x1F600, 'b', 0x10FFFF},
        {'a', 0x110000, 'b', 0xFFFFFFFF, 0x7FFFFFFF, 0x200000},
        {'a', 0xD800, 'b'},
        {'a', 0xDC00, 0xDFFF, 'b'},
        {0xD83D, 0xDE00, 'c'},
        {0xD83D, 0xD83D, 0xDE00},
        {0xDE00, 0xD83D, 'x'},
        {'a', 0xD83D},
        {'x', 0xFEFF, 0xFFFE},
        {},
    };
    const Bytes tails[] = {{}, {0x41}, {0x41, 0x42}, {0x41, 0x42, 0x43}};
    struct Item {
        const Form* form;
        Bytes in;
        const char* codec;
    };
    std::vector<Item> items;
    for (const Form& f : forms)
        for (const auto& shape : shapes)
            for (const Bytes& tail : tails) {
                if (tail.size() >= f.width) continue;
                for (int mark = 0; mark < 3; ++mark) {
                    Bytes in;
                    if (mark > 0) in = unitBytes({0xFEFF}, f.width, mark == 2);
                    const Bytes body =
                        unitBytes(shape, f.width, mark == 0 ? f.bigEndian : mark == 2);
                    in.insert(in.end(), body.begin(), body.end());
                    in.insert(in.end(), tail.begin(), tail.end());
                    if (in.empty()) continue;
                    items.push_back({&f, in, mark > 0 ? f.marked : f.plain});
                }
            }
    // python3 reads every item, the codec's name before the bytes.
    std::vector<Bytes> inputs;
    for (const Item& it : items) {
        Bytes framed(it.codec, it.codec + std::strlen(it.codec));
        framed.push_back(0);
        framed.insert(framed.end(), it.in.begin(), it.in.end());
        inputs.push_back(framed);
    }
    const std::string text =
        "data.split(b'\\x00', 1)[1].decode(data.split(b'\\x00', 1)[0].decode()";
    const std::vector<Bytes> utf8 = pythonMap(text + ", 'replace').encode('utf-8')", inputs);
    const std::vector<Bytes> utf16 = pythonMap(text + ", 'replace').encode('utf-16-le')", inputs);
    std::vector<bool> strictFailed;
    (void)pythonMap(text + ").encode('utf-8')", inputs, &strictFailed);
    ASSERT_EQ(utf8.size(), items.size());
    ASSERT_EQ(utf16.size(), items.size());
    ASSERT_EQ(strictFailed.size(), items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        const int32_t cp = it.form->codePage;
        SCOPED_TRACE(std::to_string(cp) + ": " + hex(it.in));
        const bool clean = !strictFailed[i];
        DataBuffer out;
        EncodingConvert conv;
        EXPECT_EQ(conv.convertReplacing(cp, 65001, it.in.data(), uint32_t(it.in.size()), out),
                  clean);
        EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getSize())), hex(utf8[i]));
        out.clear();
        // (1200 into itself keeps a clean text as it is, mark and all.)
        if (cp != 1200) {
            EXPECT_EQ(conv.convertReplacing(cp, 1200, it.in.data(), uint32_t(it.in.size()), out),
                      clean);
            EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getSize())), hex(utf16[i]));
        }
        // Into its own form: the text as it came when it is clean, else the
        // characters python3 reads, without the mark.
        out.clear();
        EXPECT_EQ(conv.convertReplacing(cp, cp, it.in.data(), uint32_t(it.in.size()), out), clean);
        if (!clean) {
            DataBuffer want;
            ASSERT_TRUE(conv.convert(1200, cp, utf16[i].data(), uint32_t(utf16[i].size()), want));
            EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getSize())),
                      hex(Bytes(want.getData(), want.getData() + want.getSize())));
        } else {
            EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getSize())), hex(it.in));
        }
        // The plain conversion drops a cut tail, but never hands out what is
        // no UTF-8 or UTF-16, and says when the source was not clean.
        const Result plain = convert(cp, 65001, it.in);
        EXPECT_TRUE(wellFormed(plain.out)) << hex(plain.out);
        EXPECT_EQ(plain.ok, clean);
        if (clean) {
            EXPECT_EQ(hex(plain.out), hex(utf8[i]));
        }
        const int32_t other = cp == 1200 ? 1201 : 1200;
        const Result units = convert(cp, other, it.in);
        EXPECT_EQ(units.ok, clean);
        DataBuffer check;
        EXPECT_TRUE(conv.convertReplacing(other, 65001, units.out.data(),
                                          uint32_t(units.out.size()), check))
            << hex(units.out);
    }
}

// UTF-8 that does not decode: as many U+FFFD as python3 writes (one for
// each maximal piece that could have begun a character, so three for the
// bytes of a surrogate and one for a character cut short).
TEST(EncodingConvert, Utf8ReplacementsCountAsInPython) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    const std::vector<std::string> texts = {"a\xED\xA0\x80z",   "a\xF0\x9F\x98",
                                            "a\xF0\x9F\x98z",   "\xE0\x80\x80",
                                            "\xF4\x90\x80\x80", "\xC0\xAF",
                                            "\xF5\x80",         "\xE1\x80",
                                            "\xE1\x80z\xC3",    "\xED\x9F\xBF\xED\xBF",
                                            "\xF0\x90\x80\xFF", "\x80\xBF\xFE"};
    std::vector<Bytes> inputs;
    for (const std::string& t : texts)
        inputs.push_back(bytesOf(t));
    const std::vector<Bytes> want = pythonMap("data.decode('utf-8', 'replace').encode()", inputs);
    const std::vector<Bytes> want1252 =
        pythonMap("data.decode('utf-8', 'replace').encode('cp1252', 'replace')", inputs);
    ASSERT_EQ(want.size(), texts.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(hex(inputs[i]));
        for (const bool fast : {true, false}) {
            EncodingConvert::setFastPaths(fast);
            DataBuffer out;
            EXPECT_FALSE(EncodingConvert().convertReplacing(65001, 65001, inputs[i].data(),
                                                            uint32_t(inputs[i].size()), out));
            EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getSize())), hex(want[i]));
            // Long enough for the one-pass encoder into a table code page
            // (with the fast paths on; the piecewise route needs no more).
            const int times = fast ? 20000 : 50;
            Bytes longer;
            for (int k = 0; k < times; ++k)
                longer.insert(longer.end(), inputs[i].begin(), inputs[i].end());
            DataBuffer table;
            EXPECT_FALSE(EncodingConvert().convertReplacing(65001, 1252, longer.data(),
                                                            uint32_t(longer.size()), table));
            Bytes expect;
            for (int k = 0; k < times; ++k)
                expect.insert(expect.end(), want1252[i].begin(), want1252[i].end());
            EXPECT_TRUE(Bytes(table.getData(), table.getData() + table.getSize()) == expect);
        }
        EncodingConvert::setFastPaths(true);
    }
}

// Every name of UTF-16 and UTF-32 that python3 or iconv knows reads text
// without a mark as that reader does (python3's where it knows the name:
// utf-16 and utf-32 are then little-endian; iconv's for the UCS names).
TEST(EncodingConvert, EveryNameOfTheUnicodeFormsReadsAsPythonOrIconv) {
    if (!haveOracle()) GTEST_SKIP() << "python3 not available";
    struct Name {
        const char* name;
        const char* python; // its codec, or null where only iconv knows it
        uint32_t width;
        bool bigEndian;
    } names[] = {
        {"utf-32", "utf-32", 4, false},       {"utf-32le", "utf-32-le", 4, false},
        {"UTF-32LE", "utf-32-le", 4, false},  {"utf_32_le", "utf-32-le", 4, false},
        {"utf32", "utf-32", 4, false},        {"u32", "utf-32", 4, false},
        {"utf-32be", "utf-32-be", 4, true},   {"utf-32-be", "utf-32-be", 4, true},
        {"utf-16", "utf-16", 2, false},       {"utf16", "utf-16", 2, false},
        {"u16", "utf-16", 2, false},          {"utf-16le", "utf-16-le", 2, false},
        {"utf-16-le", "utf-16-le", 2, false}, {"utf-16be", "utf-16-be", 2, true},
        {"utf-16-be", "utf-16-be", 2, true},  {"ucs-4", nullptr, 4, true},
        {"ucs4", nullptr, 4, true},           {"csucs4", nullptr, 4, true},
        {"ucs-4be", nullptr, 4, true},        {"ucs-4le", nullptr, 4, false},
        {"utf32le", nullptr, 4, false},       {"utf32be", nullptr, 4, true},
        {"utf16le", nullptr, 2, false},       {"utf16be", nullptr, 2, true},
        {"ucs-2", nullptr, 2, false},         {"ucs-2le", nullptr, 2, false},
        {"ucs-2be", nullptr, 2, true},        {"unicodelittle", nullptr, 2, false},
        {"unicodebig", nullptr, 2, true},
    };
    const std::vector<uint32_t> text = {'h', 0xE9, 0x20AC, ' ', 0x1F600, 'z'};
    for (const Name& n : names) {
        SCOPED_TRACE(n.name);
        Bytes in = unitBytes(text, n.width, n.bigEndian);
        // The character past U+FFFF as its pair (not for UCS-2, which has
        // no pairs: iconv refuses them there).
        const bool ucs2 =
            std::strncmp(n.name, "ucs-2", 5) == 0 || std::strncmp(n.name, "unicode", 7) == 0;
        if (n.width == 2 && !ucs2) {
            const Bytes pair = unitBytes({0xD83D, 0xDE00}, 2, n.bigEndian);
            in.insert(in.begin() + 8, pair.begin(), pair.end());
        }
        Bytes want;
        if (n.python != nullptr) {
            want =
                pythonBytes(std::string("data.decode('") + n.python + "', 'replace').encode()", in);
        } else {
            std::string upper = n.name;
            for (char& c : upper)
                c = char(std::toupper(static_cast<unsigned char>(c)));
            want = runPython(
                "import subprocess, sys\nsys.stdout.buffer.write(subprocess.run(['iconv', "
                "'-f', '" +
                    upper +
                    "', '-t', 'UTF-8'], input=sys.stdin.buffer.read(), "
                    "capture_output=True, check=True).stdout)\n",
                in);
        }
        ASSERT_FALSE(want.empty());
        DataBuffer out;
        EXPECT_TRUE(
            EncodingConvert().convertFromName(n.name, 65001, in.data(), uint32_t(in.size()), out));
        EXPECT_EQ(hex(Bytes(out.getData(), out.getData() + out.getSize())), hex(want));
    }
}
