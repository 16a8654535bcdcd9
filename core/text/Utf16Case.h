#pragma once

#include <cstdint>

namespace tessaro {

// Simple case mapping of one UTF-16 code unit, after the Unicode 5.0 simple
// mappings of the Basic Multilingual Plane letters: an upper-case letter with
// a lower-case partner (and the other way round) maps to it, everything else,
// titlecase letters and surrogate halves included, stays as it is.
char16_t toLowerUtf16Char(char16_t c);
char16_t toUpperUtf16Char(char16_t c);

// Number of pairs in each table (for checks of the generated data).
int32_t lowerCaseTablePairCount();
int32_t upperCaseTablePairCount();

} // namespace tessaro
