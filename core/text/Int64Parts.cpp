/*
 * Splits 64-bit integers into 32-bit words, joins them again and writes them as text. Shifts and
 * masks work on the unsigned form, so a negative value keeps its bit pattern and survives a split
 * and join unchanged.
 */
#include "core/text/Int64Parts.h"

#include "core/text/StringBuffer.h"

namespace tessaro {

int64_t int64FromParts(uint32_t low, uint32_t high) {
    return static_cast<int64_t>((static_cast<uint64_t>(high) << 32) | low);
}

void int64ToParts(int64_t value, uint32_t& low, uint32_t& high) {
    low = int64LowPart(value);
    high = static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32);
}

uint32_t int64LowPart(int64_t value) {
    return static_cast<uint32_t>(static_cast<uint64_t>(value) & 0xFFFFFFFFu);
}

bool int64HighNonZero(int64_t value) {
    return (static_cast<uint64_t>(value) >> 32) != 0;
}

// A negative value has its high bits set and gives -1, as does 4294967296. 2147483648 fits the low
// word and comes back as -2147483648.
int32_t int64ToInt32OrMinus1(int64_t value) {
    if (int64HighNonZero(value)) return -1;
    return static_cast<int32_t>(int64LowPart(value));
}

char* int64ToText(int64_t value, char (&out)[kInt64TextSize], int radix) {
    out[0] = '\0';
    if (radix < 2 || radix > 36) return out;
    // The magnitude is taken unsigned, so the smallest value (whose absolute
    // value has no signed 64-bit form) is written in full.
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int pos = 0;
    if (value < 0) out[pos++] = '-';
    // Keeps the sign out of the reversal: -120 is first written as "-021", then the digits alone
    // are turned round.
    const int firstDigit = pos;
    // Tests at the end so that zero still writes one digit.
    do {
        const int d = static_cast<int>(magnitude % static_cast<uint64_t>(radix));
        out[pos++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        magnitude /= static_cast<uint64_t>(radix);
    } while (magnitude != 0);
    out[pos] = '\0';
    // The digits came out least significant first.
    for (int i = firstDigit, j = pos - 1; i < j; ++i, --j) {
        const char t = out[i];
        out[i] = out[j];
        out[j] = t;
    }
    return out;
}

void appendInt64(int64_t value, StringBuffer& sb) {
    char text[kInt64TextSize];
    sb.append(int64ToText(value, text));
}

} // namespace tessaro
