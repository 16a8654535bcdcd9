#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>

using namespace tessaro;

TEST(Stristr, FindsWithoutRegardToAsciiCase) {
    struct Case {
        const char* text;
        const char* pattern;
        int offset; // -1: not found
    };
    const Case cases[] = {
        {"X-Mailer: a\r\nCONTENT-TYPE: text/plain", "Content-Type", 13},
        {"abc", "", -1},
        {"", "a", -1},
        {"abcABC", "Cab", 2},
        {"aaab", "AAB", 1},
        {"short", "shorter", -1},
        {"tail", "AIL", 1},
        {"tai", "AIL", -1},
        // Only ASCII letters fold; other bytes compare exactly.
        {"\xC9t\xE9", "\xE9", 2},
        {"\xC9t\xC9", "\xE9", -1},
        {"a[b", "A{B", -1},
        // Patterns that start with a non-letter, and repeated near misses.
        {"=?utf-8?q?x?=", "?Q?", 7},
        {"?b ?x? ?Q?", "?q?", 7},
        {"bBbBbA", "BA", 4},
    };
    for (const Case& c : cases) {
        const char* r = stristr(c.text, c.pattern);
        if (c.offset < 0)
            EXPECT_EQ(r, nullptr) << c.text << " / " << c.pattern;
        else
            EXPECT_EQ(r, c.text + c.offset) << c.text << " / " << c.pattern;
    }
    EXPECT_EQ(stristr(static_cast<const char*>(nullptr), "a"), nullptr);
    EXPECT_EQ(stristr("a", nullptr), nullptr);
    char mutableText[] = "Hello";
    char* found = stristr(mutableText, "LL");
    ASSERT_EQ(found, mutableText + 2);
    *found = 'x';
}

TEST(FindInBytes, StaysWithinTheCount) {
    // Not NUL-terminated: the block is exactly six bytes.
    const char block[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    struct Case {
        uint32_t n;
        const char* pattern;
        int offset;
    };
    const Case cases[] = {
        {5, "ef", -1},      {5, "de", 3}, {6, "ef", 4}, {6, "", 0},    {0, "", -1},
        {6, "abcdefg", -1}, {1, "a", 0},  {6, "cd", 2}, {6, "DE", -1},
    };
    for (const Case& c : cases) {
        const char* r = findInBytes(block, c.n, c.pattern);
        if (c.offset < 0)
            EXPECT_EQ(r, nullptr) << c.n << " / " << c.pattern;
        else
            EXPECT_EQ(r, block + c.offset) << c.n << " / " << c.pattern;
    }
    // Bytes with NULs inside are searched like any others.
    const uint8_t bin[] = {0, 'x', 0, 'y', 'z'};
    EXPECT_EQ(findInBytes(bin, 5, "yz"), bin + 3);
    EXPECT_EQ(findInBytes(static_cast<const char*>(nullptr), 5, "a"), nullptr);
    EXPECT_EQ(findInBytes(block, 6, nullptr), nullptr);
}

TEST(FindInBytes, AgreesWithMemmemAtEveryLengthAndOffset) {
    // Texts of every length over the needles' own letters (so candidates
    // abound: first and last byte right, a middle one wrong), each in a block
    // of exactly its size so that the sanitizer sees any read past it; the
    // needle is planted at every offset in turn.
    std::mt19937 rng(75);
    const std::string needles[] = {"ab", "abc", "charset=", "aXXXXXXXXXXXXXXXXXXb", "a"};
    for (const std::string& needle : needles) {
        const std::string letters = needle + "\x80";
        for (size_t len = 0; len <= 70; ++len) {
            for (size_t at = 0; at <= len; ++at) {
                std::unique_ptr<char[]> text(new char[len == 0 ? 1 : len]);
                for (size_t i = 0; i < len; ++i)
                    text[i] = letters[rng() % letters.size()];
                if (at + needle.size() <= len) std::memcpy(&text[at], needle.data(), needle.size());
                const void* expected = memmem(text.get(), len, needle.data(), needle.size());
                EXPECT_EQ(findInBytes(text.get(), static_cast<uint32_t>(len), needle.c_str()),
                          expected)
                    << needle << " length " << len << " at " << at;
            }
        }
    }
}

TEST(WildcardMatch, TableOfCases) {
    struct Case {
        const char* text;
        const char* pattern;
        bool caseSensitive;
        bool expected;
    };
    const Case cases[] = {
        {"REPORT.TXT", "*.txt", false, true},
        {"REPORT.TXT", "*.txt", true, false},
        {"aXbYc", "a*b*c", true, true},
        {"abc", "a*b*c", true, true},
        {"abc", "*", true, true},
        {"", "*", true, true},
        {"", "***", true, true},
        {"", "", true, true},
        {"", "a*", true, false},
        {"x", "", true, false},
        {"abc", "abc", true, true},
        {"abc", "ABC", false, true},
        {"abc", "ABC", true, false},
        {"abc", "ab", true, false},
        {"ab", "abc", true, false},
        {"abc", "a*", true, true},
        {"abc", "b*", true, false},
        {"abc", "*c", true, true},
        {"abc", "*b", true, false},
        {"abc", "*b*", true, true},
        {"abc", "a**c", true, true},
        {"aba", "ab*ba", true, false}, // the last part may not overlap the first
        {"abba", "ab*ba", true, true},
        {"aa", "*a*a", true, true},
        {"a", "*a*a", true, false},
        {"mississippi", "m*iss*ppi", true, true},
        {"mississippi", "m*iss*iss*ppi", true, true},
        {"mississippi", "m*iss*iss*iss*ppi", true, false},
        {"xaYbz", "*A*b*", false, true},
        {"xaYbz", "*A*b*", true, false},
        {"file.tar.gz", "*.gz", true, true},
        {"file.tar.gz", "*.tar", true, false},
        {"??", "?*", true, true}, // '?' is an ordinary character
        {"ab", "?*", true, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcardMatch(c.text, c.pattern, c.caseSensitive), c.expected)
            << '"' << c.text << "\" vs \"" << c.pattern << "\" caseSensitive=" << c.caseSensitive;
    EXPECT_FALSE(wildcardMatch(nullptr, "*", true));
    EXPECT_FALSE(wildcardMatch("a", nullptr, false));
}

// The free comparisons stand in for a StringBuffer made only to compare: they
// must answer exactly as the buffer's own methods do, nulls included.
TEST(NoCaseComparisons, AnswerAsStringBufferDoes) {
    const char* const texts[] = {nullptr,      "",           "a",         "A",
                                 "text/plain", "TEXT/Plain", "text/plai", "text/plainx",
                                 "\xc3\xa4",   "\xc3\x84",   "multipart/"};
    for (const char* a : texts) {
        for (const char* b : texts) {
            SCOPED_TRACE(std::string(a ? a : "(null)") + " / " + (b ? b : "(null)"));
            const StringBuffer sa(a);
            EXPECT_EQ(equalsNoCase(a, b), sa.equalsIgnoreCase(b));
            EXPECT_EQ(beginsWithNoCase(a, b), sa.beginsWithIgnoreCase(b));
        }
    }
}
