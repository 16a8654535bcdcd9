#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;

// 64-bit values split into and joined from two 32-bit words, as file sizes and
// positions travel through 32-bit interfaces.
int64_t int64FromParts(uint32_t low, uint32_t high);
void int64ToParts(int64_t value, uint32_t& low, uint32_t& high);
uint32_t int64LowPart(int64_t value);
// True when bits 32..63 hold anything, i.e. no uint32_t can carry the value.
bool int64HighNonZero(int64_t value);
// -1 unless the value fits in 32 bits; then its low word as int32_t.
int32_t int64ToInt32OrMinus1(int64_t value);

// Room for the longest text int64ToText writes: a sign, up to 64 digits (radix
// 2) and the NUL.
constexpr int kInt64TextSize = 66;

// Writes the value in the given radix (2 to 36; digits above 9 are lower-case
// letters) with '-' before negative values, NUL-terminated, into out; returns
// out. Another radix writes an empty text.
char* int64ToText(int64_t value, char (&out)[kInt64TextSize], int radix = 10);

// Appends the value in decimal, with '-' before negative values.
void appendInt64(int64_t value, StringBuffer& sb);

} // namespace tessaro
