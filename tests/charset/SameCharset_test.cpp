// A conversion of a code page into itself checks its input as every other
// conversion does: text that python3 decodes strictly is copied unchanged
// and reported whole; text it refuses (surrogates and overlong forms in
// UTF-8, a byte a table leaves undefined, a character cut short at the end)
// is reported, its bytes still handed on unchanged (dropping some could make
// two names one). A cut tail is reported on the way to UTF-8 too, and the
// named-charset entry of XString reads such text as python3's
// errors='replace' does.
#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"
#include "core/text/XString.h"
#include "platform/codepage.h"
#include "tests/charset/PythonOracle.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tessaro::test {
namespace {

struct SameCase {
    int32_t codePage;
    const char* codec;
    std::string bytes;
};

std::vector<SameCase> sameCases() {
    return {
        {65001, "utf-8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {65001, "utf-8", "a\xED\xA0\x80z"},
        {65001, "utf-8", "a\xC0\xAFz"},
        {65001, "utf-8", "a\xF8z"},
        {65001, "utf-8", "euro \xE2\x82"},
        {65001, "utf-8", "\xEF\xBB\xBFmarked"},
        {1253, "cp1253", "\xC1\xE2\xE3"},
        {1253, "cp1253", "a\xAAz"},
        {1252, "cp1252", "caf\xE9 a\x81z"},
        {28591, "latin-1", "caf\xE9 a\x81\x8Dz"},
        {932, "cp932", "\x93\xFA\x96\x7B"},
        {932, "cp932", "\x93\xFA\x96"},
        {936, "gbk", "\xD6\xD0\xCE"},
        {949, "cp949", "\xC7\xD1\xB1"},
        {950, "cp950", "\xA4\xA4\xA4"},
        {1200, "utf-16-le", std::string("a\0\x3D\xD8\x00\xDE", 6)},
        {1200, "utf-16-le", std::string("a\0\x3D\xD8", 4)},
        {1200, "utf-16-le", std::string("a\0b", 3)},
        {1201, "utf-16-be", std::string("\0a\xD8\x3D", 4)},
    };
}

// Each case again behind 96 KiB of text that decodes, so that the
// converters' paths for long text see the same endings.
std::vector<SameCase> withLongFronts(std::vector<SameCase> cases) {
    const size_t count = cases.size();
    for (size_t i = 0; i < count; ++i) {
        SameCase c = cases[i];
        const std::string unit = c.codePage == 65001  ? std::string("ab\xC3\xA9")
                                 : c.codePage == 1253 ? std::string("\xC1\xE2")
                                 : c.codePage == 1252 || c.codePage == 28591
                                     ? std::string("caf\xE9")
                                 : c.codePage == 932  ? std::string("\x93\xFA")
                                 : c.codePage == 936  ? std::string("\xD6\xD0")
                                 : c.codePage == 949  ? std::string("\xC7\xD1")
                                 : c.codePage == 950  ? std::string("\xA4\xA4")
                                 : c.codePage == 1200 ? std::string("a\0", 2)
                                                      : std::string("\0a", 2);
        std::string front;
        while (front.size() < (96u << 10))
            front += unit;
        c.bytes = front + c.bytes;
        cases.push_back(c);
    }
    return cases;
}

Bytes toBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST(SameCharsetConversion, ChecksItsInputAsPythonDecodesIt) {
    if (!haveOracle()) GTEST_SKIP() << "python3 is not available";
    const std::vector<SameCase> cases = withLongFronts(sameCases());
    std::vector<Bytes> inputs;
    for (const SameCase& c : cases) {
        // The codec's name travels in front of the bytes.
        Bytes in = toBytes(std::string(c.codec) + ":");
        in.insert(in.end(), c.bytes.begin(), c.bytes.end());
        inputs.push_back(in);
    }
    std::vector<bool> refused;
    // Nothing comes back; a text the codec refuses raises.
    (void)pythonMap("(data[data.index(b':') + 1:].decode(data[:data.index(b':')].decode()), "
                    "b'')[1]",
                    inputs, &refused);
    ASSERT_EQ(refused.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const SameCase& c = cases[i];
        SCOPED_TRACE(std::string(c.codec) + " case " + std::to_string(i) + " of " +
                     std::to_string(c.bytes.size()) + " bytes");
        const auto* p = reinterpret_cast<const uint8_t*>(c.bytes.data());
        const auto n = static_cast<uint32_t>(c.bytes.size());
        DataBuffer same;
        same.append("kept", 4);
        const bool whole = EncodingConvert().convert(c.codePage, c.codePage, p, n, same);
        const std::string got(reinterpret_cast<const char*>(same.getData()) + 4,
                              same.getSize() - 4);
        EXPECT_EQ(whole, !refused[i]);
        EXPECT_EQ(got, c.bytes) << "the bytes are handed on unchanged";
        // Latin-1 is read through the windows-1252 table on the way to UTF-8
        // (its C1 bytes refused): a known difference of its own.
        if (c.codePage == 28591) continue;
        DataBuffer utf8;
        EXPECT_EQ(EncodingConvert().convert(c.codePage, 65001, p, n, utf8), !refused[i])
            << "the conversion to UTF-8 reports what the copy reports";
    }
}

// Under a UTF-8 ANSI code page, names read as ANSI that are no UTF-8 (an
// archive's entry names, a listing's) keep their bytes both ways: two
// names never become one, and each goes back as it came.
TEST(SameCharsetConversion, AnsiNamesUnderUtf8KeepTheirBytes) {
    const int32_t saved = platform::ansiCodePage();
    platform::setAnsiCodePage(65001);
    const std::string names[] = {"a\xE9.txt", "a\xE8.txt", "caf\xE9 \xE2\x82"};
    std::vector<std::string> read;
    for (const std::string& name : names) {
        XString x;
        x.setFromAnsi(name.c_str());
        read.emplace_back(x.getUtf8());
        EXPECT_EQ(read.back(), name);
        XString y;
        y.setFromUtf8(name.c_str());
        EXPECT_EQ(std::string(y.getAnsi()), name);
        EXPECT_TRUE(y.isAnsiExact());
    }
    EXPECT_NE(read[0], read[1]);
    platform::setAnsiCodePage(saved);
}

// The named-charset entry: UTF-8 given as UTF-8 is checked like every other
// charset, each piece that does not decode one U+FFFD, as python3's
// errors='replace' reads it.
TEST(SameCharsetConversion, AppendFromCharsetReplacesAsPythonDoes) {
    if (!haveOracle()) GTEST_SKIP() << "python3 is not available";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"utf-8", "a\xED\xA0\x80z \xC0\xAF \xF8 cut \xE2\x82"},
        {"utf-8", "fine \xC3\xA9"},
        {"", "no name \xE2\x82"},
        {"shift_jis", "\x93\xFA\x96"},
        {"windows-1253", "a\xAAz"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, bytes] = cases[i];
        SCOPED_TRACE(name + " case " + std::to_string(i));
        const std::string codec = name.empty() ? "utf-8" : name == "shift_jis" ? "cp932" : name;
        const Bytes want =
            pythonBytes("data.decode('" + codec + "', 'replace').encode()", toBytes(bytes));
        XString x;
        const bool clean =
            x.appendFromCharset(bytes.data(), static_cast<int32_t>(bytes.size()), name.c_str());
        EXPECT_EQ(std::string(x.getUtf8()), std::string(want.begin(), want.end()));
        EXPECT_EQ(clean, bytes == "fine \xC3\xA9");
    }
}

} // namespace
} // namespace tessaro::test
