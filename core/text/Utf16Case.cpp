#include "core/text/Utf16Case.h"

namespace tessaro {

namespace {
#include "core/text/CaseTables.inc"

// Pairs of a bucket are scanned in order up to the ending key 0.
char16_t lookup(const char16_t (&table)[kCaseTableBuckets][kCaseBucketSlots][2], char16_t c) {
    const auto& bucket = table[c % kCaseTableBuckets];
    for (int i = 0; i < kCaseBucketSlots && bucket[i][0] != 0; ++i)
        if (bucket[i][0] == c) return bucket[i][1];
    return c;
}
} // namespace

// ASCII is mapped by hand rather than through towlower/towupper: those follow
// the process locale, and a Turkish locale would turn 'i' into a dotted capital.
char16_t toLowerUtf16Char(char16_t c) {
    if (c == 0) return 0;
    if (c <= 0x7F) return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return char16_t(c + 32);
    return lookup(kLowerCaseTable, c);
}

char16_t toUpperUtf16Char(char16_t c) {
    if (c == 0) return 0;
    if (c <= 0x7F) return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 32);
    return lookup(kUpperCaseTable, c);
}

namespace {
int32_t countPairs(const char16_t (&table)[kCaseTableBuckets][kCaseBucketSlots][2]) {
    int32_t n = 0;
    for (const auto& bucket : table)
        for (int i = 0; i < kCaseBucketSlots && bucket[i][0] != 0; ++i)
            ++n;
    return n;
}
static_assert(kLowerCasePairCount > 0 && kUpperCasePairCount > 0);
} // namespace

int32_t lowerCaseTablePairCount() {
    return countPairs(kLowerCaseTable);
}
int32_t upperCaseTablePairCount() {
    return countPairs(kUpperCaseTable);
}

} // namespace tessaro
