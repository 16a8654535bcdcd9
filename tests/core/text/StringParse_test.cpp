#include "core/containers/ExtPtrArray.h"
#include "core/text/StringParse.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tessaro;

namespace {
std::vector<std::string> split(const char* text, int32_t width) {
    ExtPtrArray pieces;
    StringParse().splitToWidth(text, width, &pieces);
    std::vector<std::string> out;
    for (int32_t i = 0; i < pieces.getSize(); ++i)
        out.emplace_back(pieces.blockAt(i));
    pieces.freeAllItems();
    return out;
}
using V = std::vector<std::string>;
} // namespace

TEST(StringParse, SplitToWidthRules) {
    struct Case {
        const char* text;
        int32_t width;
        V expected;
    };
    const Case cases[] = {
        {"abcd efgh ijkl", 10, {"abcd efgh ", "ijkl"}},
        {"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},
        // Ending right on a cut yields a trailing empty piece.
        {"abcdefghijklmnopqrst", 10, {"abcdefghij", "klmnopqrst", ""}},
        // The NUL at the last window position ends the piece.
        {"abcdefghijklmnopqrs", 10, {"abcdefghij", "klmnopqrs", ""}},
        // A rest of width - 1 characters with inner white space is still cut there.
        {"ab defghi", 10, {"ab ", "defghi"}},
        {"short", 10, {"short"}},
        {"", 10, {""}},
        // White space at the first window position does not count.
        {" abcdefghijk", 5, {" abcd", "efghi", "jk"}},
        {"a\tb\r\nc", 3, {"a\t", "b\r\n", "c"}},
        {"ab", 1, {"a", "b", ""}},
        {"", 1, {""}},
        {"word  next", 5, {"word ", " next", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(split(c.text, c.width), c.expected) << c.text;

    ExtPtrArray pieces;
    StringParse sp;
    sp.splitToWidth(nullptr, 10, &pieces);
    sp.splitToWidth("abc", 0, &pieces);
    sp.splitToWidth("abc", -3, &pieces);
    sp.splitToWidth("abc", 3, nullptr);
    EXPECT_EQ(pieces.getSize(), 0);
}
