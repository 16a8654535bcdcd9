// The conversion short-cut between charsets that keep ASCII (and UTF-8 to
// UTF-8) must give exactly what the converter gives, replacements included.
#include "charset/EncodingConvert.h"
#include "glue/IconvState.h"
#include "platform/codepage.h"
#include "platform/iconv.h"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace tessaro;

namespace {

// The converter alone over the whole input, as the glue did before the
// short-cut, with the glue's rule for faults: the target's replacement (U+FFFD,
// else '?'), then on after one character (UTF-8: a whole well-formed sequence
// the target lacks, else one byte; UTF-16: one unit). A charset it does not
// know passes the bytes through.
std::string passingReference(const char* from, const char* to, const std::string& in) {
    if (in.empty()) return {};
    platform::IconvHandle h = platform::iconvOpen(to, from);
    if (h == nullptr) return in;
    std::string replacement = "?";
    if (platform::IconvHandle r = platform::iconvOpen(to, "UTF-8")) {
        char buf[8];
        const char* ip = "\xEF\xBF\xBD";
        size_t inLeft = 3, outLeft = sizeof buf;
        char* op = buf;
        if (platform::iconvStep(r, &ip, &inLeft, &op, &outLeft) == platform::IconvStop::Done)
            replacement.assign(buf, static_cast<size_t>(op - buf));
        platform::iconvClose(r);
    }
    const bool utf8 = std::string(from) == "UTF-8" || std::string(from) == "utf8" ||
                      (std::string(from) == "char" && platform::ansiCodePage() == 65001);
    const size_t unit = std::string(from).rfind("UTF-16", 0) == 0 ? 2 : 1;
    std::string result;
    const char* ip = in.data();
    size_t inLeft = in.size();
    while (inLeft > 0) {
        std::vector<char> buf(8 * inLeft + 16);
        char* op = buf.data();
        size_t outLeft = buf.size();
        platform::IconvStop stop = platform::iconvStep(h, &ip, &inLeft, &op, &outLeft);
        result.append(buf.data(), static_cast<size_t>(op - buf.data()));
        if (stop != platform::IconvStop::Invalid && stop != platform::IconvStop::Incomplete) break;
        result += replacement;
        size_t skip = stop == platform::IconvStop::Incomplete ? inLeft : unit;
        if (utf8 && stop == platform::IconvStop::Invalid) {
            // A well-formed sequence the target lacks goes as one character.
            const auto lead = static_cast<unsigned char>(*ip);
            const size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (n > 1 && n <= inLeft &&
                isWellFormedUtf8(reinterpret_cast<const uint8_t*>(ip), static_cast<uint32_t>(n)))
                skip = n;
        }
        if (skip > inLeft) skip = inLeft;
        ip += skip;
        inLeft -= skip;
    }
    platform::iconvClose(h);
    return result;
}

// What the state gives: the bytes before its terminator area (a borrowed
// output is the input itself).
std::string passingOurs(const char* from, const char* to, const std::string& in, bool borrow) {
    IconvState s;
    s.setFromCode(from);
    s.setToCode(to);
    s.reopen();
    if (borrow)
        s.convertOrBorrow(in.size(), in.data());
    else
        s.convert(in.size(), in.data());
    if (in.empty()) return {};
    if (s.output() == in.data()) return in;
    EXPECT_GE(s.outputSize(), 4u);
    // The terminator area is zeros.
    for (size_t i = s.outputSize() - 4; i < s.outputSize(); ++i)
        EXPECT_EQ(s.output()[i], 0);
    return std::string(s.output(), s.outputSize() - 4);
}

struct PassingPair {
    const char* from;
    const char* to;
    IconvState::Passing passing;
};

// "char" is CP1252 in these tests.
const PassingPair kPassingPairs[] = {
    {"UTF-8", "UTF-8", IconvState::Passing::Utf8},
    {"utf8", "UTF-8", IconvState::Passing::Utf8},
    {"UTF-8", "char", IconvState::Passing::Ascii},
    {"char", "UTF-8", IconvState::Passing::Ascii},
    {"char", "char", IconvState::Passing::Ascii},
    {"ISO-8859-1", "UTF-8", IconvState::Passing::Ascii},
    {"UTF-8", "windows-1251", IconvState::Passing::Ascii},
    {"us-ascii", "UTF-8", IconvState::Passing::Ascii},
    {"UTF-8", "ISO_8859-15", IconvState::Passing::Ascii},
    // Not taken: wide, composing, flagged or unknown charsets.
    {"UTF-8", "UTF-16LE", IconvState::Passing::None},
    {"UTF-16LE", "UTF-8", IconvState::Passing::None},
    {"CP1258", "UTF-8", IconvState::Passing::None},
    {"UTF-8", "CP1255", IconvState::Passing::None},
    {"UTF-8", "UTF-8//IGNORE", IconvState::Passing::None},
    {"UTF-8", "SHIFT_JIS", IconvState::Passing::None},
    {"no-such-charset", "UTF-8", IconvState::Passing::None},
    {"", "UTF-8", IconvState::Passing::None},
};

// Inputs with a terminating NUL as the glue passes them, and some without.
const std::vector<std::string> kPassingInputs = {
    std::string(),
    std::string("\0", 1),
    std::string("plain ascii text\0", 17),
    std::string("0123456789abcdefghijklmnopqrstuvwxyz 8-byte steps\0", 51),
    std::string("mid\0dle NUL\0", 12),
    "no terminator",
    // Well-formed UTF-8: 2, 3 and 4 bytes, BOM, noncharacters, the last
    // code point.
    std::string("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\0", 14),
    std::string("\xEF\xBB\xBF"
                "bom \xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90\0",
                17),
    std::string("\xF4\x8F\xBF\xBF end\0", 9),
    // Not well-formed: stray continuation, overlong forms, surrogates, past
    // U+10FFFF, F5 and up, cut sequences at the end and in the middle.
    std::string("ab\x80"
                "cd\0",
                6),
    std::string("x\xC0\x80y\0", 5),
    std::string("x\xC1\xBFy\0", 5),
    std::string("x\xE0\x80\xAFy\0", 6),
    std::string("x\xF0\x80\x80\xAFy\0", 7),
    std::string("x\xED\xA0\x80y\0", 6),
    std::string("x\xED\xBF\xBFy\0", 6),
    std::string("x\xF4\x90\x80\x80y\0", 7),
    std::string("x\xF5\x80\x80\x80y\0", 7),
    std::string("x\xFF\xFE y\0", 6),
    "cut at the end \xE2\x82",
    "cut at the end \xF0\x9F\x98",
    "cut \xE2\x82 in the middle",
    // Single-byte text: characters every code page has, and bytes CP1252
    // leaves undefined.
    std::string("\x80 5 \xE9t\xE9 \xC6\0", 11),
    std::string("undefined \x81\x8D\x8F\x90\x9D bytes\0", 22),
    // Characters CP1252 lacks: replaced, the conversion goes on.
    std::string("x\xE4\xB8\x80y\0", 6),
    std::string("long ascii run before \xD0\x96 and after\0", 34),
};

} // namespace

TEST(IconvPassing, ShortCutMatchesTheConverterByteForByte) {
    platform::setAnsiCodePage(1252);
    for (const PassingPair& pair : kPassingPairs) {
        EXPECT_EQ(IconvState::passingFor(pair.from, pair.to), pair.passing)
            << pair.from << " -> " << pair.to;
        for (const std::string& in : kPassingInputs) {
            const std::string want = passingReference(pair.from, pair.to, in);
            for (bool borrow : {false, true})
                EXPECT_EQ(passingOurs(pair.from, pair.to, in, borrow), want)
                    << pair.from << " -> " << pair.to << " borrow " << borrow << " input \"" << in
                    << "\"";
        }
    }
}

TEST(IconvPassing, RandomBytesMatchTheConverter) {
    // Mostly ASCII with UTF-8 lead and continuation bytes mixed in, so
    // well-formed runs and faults meet at every position.
    platform::setAnsiCodePage(1252);
    std::mt19937 rng(4942);
    const unsigned char pool[] = {'a',  ' ',  0x00, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                  0xC2, 0xC3, 0xDF, 0xE0, 0xE2, 0xED, 0xEF, 0xF0, 0xF4, 0xF5};
    const PassingPair pairs[] = {{"UTF-8", "UTF-8", IconvState::Passing::Utf8},
                                 {"UTF-8", "char", IconvState::Passing::Ascii},
                                 {"char", "UTF-8", IconvState::Passing::Ascii}};
    for (int round = 0; round < 3000; ++round) {
        std::string in(rng() % 24, 'a');
        for (char& c : in)
            if (rng() % 3 == 0) c = static_cast<char>(pool[rng() % sizeof pool]);
        for (const PassingPair& pair : pairs) {
            const std::string want = passingReference(pair.from, pair.to, in);
            ASSERT_EQ(passingOurs(pair.from, pair.to, in, true), want)
                << pair.from << " -> " << pair.to << " round " << round;
        }
    }
}

TEST(IconvPassing, BorrowsOnlyTextThatComesOutUnchanged) {
    platform::setAnsiCodePage(1252);
    IconvState s;
    s.setFromCode("char");
    s.setToCode("UTF-8");
    s.reopen();
    const char ascii[] = "all ascii";
    s.convertOrBorrow(sizeof ascii, ascii);
    EXPECT_EQ(s.output(), ascii);
    EXPECT_EQ(s.outputSize(), 0u);
    // Without its own NUL the text is copied and terminated.
    s.convertOrBorrow(3, ascii);
    EXPECT_NE(s.output(), ascii);
    EXPECT_STREQ(s.output(), "all");
    // A byte that changes: converted into a buffer of the state's own.
    const char euro[] = "\x80 5";
    s.convertOrBorrow(sizeof euro, euro);
    EXPECT_NE(s.output(), euro);
    EXPECT_STREQ(s.output(), "\xE2\x82\xAC 5");
    // A wiped argument reads the same until it is freed.
    s.setWipe(true);
    s.convert(sizeof ascii, ascii);
    EXPECT_STREQ(s.output(), "all ascii");
    s.freeOutput();
    EXPECT_STREQ(s.output(), "");
}
