// Listed names against the patterns callers give: what the listing command
// reads as every name, "*", "?" (one UTF-8 character, or one byte that
// starts none) and "[...]" sets, in case or not.
#include "ftp/listing/ListingHelpers.h"

#include <gtest/gtest.h>
#include <string>

using namespace tessaro::ftplisting;

namespace {

TEST(NamePattern, MatchesListedNames) {
    const struct Row {
        const char* pattern;
        std::string name;
        bool caseSensitive;
        bool matches;
    } rows[] = {
        {"", "any name", true, true},
        {"*", "any name", true, true},
        {"*.*", "README", true, true},
        {"\xEF\xBB\xBF*", "x", true, true},
        {"\xEF\xBB\xBF*.txt", "a.txt", true, true},
        {"\xEF\xBB\xBF*.txt", "a.dat", true, false},
        {"*.txt", "a.txt", true, true},
        {"*.txt", "a.txt.bak", true, false},
        {"*.txt", "a.TXT", true, false},
        {"*.TXT", "a.txt", false, true},
        {"a*b*c", "aXbYbZc", true, true},
        {"a*b*c", "aXbYcZ", true, false},
        {"**x", "abx", true, true},
        {"cr?", "cr\r", true, true},
        {"cr?", "cr", true, false},
        {"l?f", "l\nf", true, true},
        {"l?f", "l", true, false},
        {"x->*", "x->y", true, true},
        {"x->*", "x", true, false},
        {"q -> *", "q", true, false},
        {"?", "\xC3\xA9", true, true}, // one character of two bytes
        {"??", "\xC3\xA9", true, false},
        {"?", "\xE9", true, true},          // a byte that starts no sequence
        {"?\xA9", "\xC3\xA9", true, false}, // "?" takes the sequence whole
        {"[ab]*", "b1", true, true},
        {"[ab]*", "c1", true, false},
        {"[!ab]*", "c1", true, true},
        {"[^ab]*", "a1", true, false},
        {"[a-c]x", "bx", true, true},
        {"[a-c]x", "dx", true, false},
        {"[A-C]x", "bx", false, true},
        {"[]]", "]", true, true},
        {"[a-]", "-", true, true},
        {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true, true},
        {"[", "[", true, true}, // no set without its "]"
        {"a[b", "a[b", true, true},
        {"sub", "a", true, false},
        {"sub", "sub", true, true},
        {"*", "", true, true},
        {"?", "", true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " / " + r.name);
        EXPECT_EQ(NamePattern(r.pattern).matches(r.name, r.caseSensitive), r.matches);
    }
    EXPECT_TRUE(NamePattern("*.*").everything());
    EXPECT_FALSE(NamePattern("*.txt").everything());
}

// Many stars over a long name finish promptly.
TEST(NamePattern, StarsStayLinearEnough) {
    const std::string name(20000, 'a');
    EXPECT_FALSE(NamePattern("*a*a*a*a*a*a*a*a*b").matches(name, true));
    EXPECT_TRUE(NamePattern("*a*a*a*a*a*a*a*a*").matches(name, true));
}

} // namespace
