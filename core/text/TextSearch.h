#pragma once

#include <cstdint>

namespace tessaro {

// First place in text where pattern occurs, comparing the ASCII letters
// without regard to case and every other byte exactly. Null when either is
// null or empty, or when there is no occurrence.
const char* stristr(const char* text, const char* pattern);
char* stristr(char* text, const char* pattern);

// Where the C-string pattern first fits entirely inside bytes[0..n), with no
// terminator needed in the block. "" is found at offset 0. Null for a null
// block or pattern, n == 0, or no match.
const uint8_t* findInBytes(const uint8_t* bytes, uint32_t n, const char* pattern);
const char* findInBytes(const char* bytes, uint32_t n, const char* pattern);

// Whole-text match of a pattern in which '*' stands for any run of characters
// (none included); every other character matches itself, exactly or, when
// caseSensitive is clear, without regard to ASCII case. False when either is
// null.
bool wildcardMatch(const char* text, const char* pattern, bool caseSensitive);

// Comparisons with the ASCII folding of StringBuffer's, without making one: a
// null text reads as "", a null second argument behaves as StringBuffer's
// equalsIgnoreCase and beginsWithIgnoreCase treat it.
bool equalsNoCase(const char* a, const char* b);
bool beginsWithNoCase(const char* text, const char* prefix);

} // namespace tessaro
