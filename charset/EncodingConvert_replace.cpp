// The conversion that replaces what it cannot carry instead of dropping it.
#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"

#include <cstring>

namespace tessaro {
namespace {

constexpr int32_t kReplUtf16 = 1200;
constexpr int32_t kReplUtf8 = 65001;
// Input handled in one attempt before falling back to one character at a
// time; a piece that converts cleanly costs one call.
constexpr uint32_t kReplPiece = 256;
// The longest sequence a table code page uses for one character.
constexpr uint32_t kReplLongest = 4;

const uint8_t kReplacementUtf16[] = {0xFD, 0xFF};
const uint8_t kQuestionUtf16[] = {'?', 0};

// UTF-8 to UTF-16LE, each sequence that does not decode (one byte at a time)
// becoming U+FFFD.
void decodeUtf8Replacing(EncodingConvert& conv, const uint8_t* p, uint32_t n, DataBuffer& units) {
    uint32_t i = 0;
    while (i < n) {
        uint32_t start = i;
        uint32_t cp = 0;
        int32_t len = 0;
        while (i < n && (len = decodeUtf8Char(p + i, n - i, cp)) > 0 &&
               !(cp >= 0xD800 && cp <= 0xDFFF))
            i += static_cast<uint32_t>(len);
        // The loop above found this run to be valid UTF-8: exact.
        if (i > start) (void)conv.utf8ToUtf16(p + start, i - start, units);
        if (i < n) {
            units.append(kReplacementUtf16, 2);
            // A surrogate's three bytes are one bad sequence; anything else
            // is skipped a byte at a time.
            i += len == 3 ? 3u : 1u;
        }
    }
}

// Any other source to UTF-16LE: pieces that convert cleanly go whole, the
// others one character at a time (the shortest run of up to four bytes that
// converts), an undecodable byte becoming U+FFFD.
void decodeReplacing(EncodingConvert& conv, int32_t from, const uint8_t* p, uint32_t n,
                     DataBuffer& units) {
    uint32_t i = 0;
    while (i < n) {
        const uint32_t pieceEnd = n - i < kReplPiece ? n : i + kReplPiece;
        DataBuffer piece;
        if (conv.convert(from, kReplUtf16, p + i, pieceEnd - i, piece)) {
            units.append(piece.getData(), piece.getSize());
            i = pieceEnd;
            continue;
        }
        while (i < pieceEnd) {
            uint32_t k = 1;
            for (; k <= kReplLongest && i + k <= n; ++k) {
                DataBuffer one;
                if (conv.convert(from, kReplUtf16, p + i, k, one) && one.getSize() > 0) {
                    units.append(one.getData(), one.getSize());
                    break;
                }
            }
            if (k > kReplLongest || i + k > n) {
                units.append(kReplacementUtf16, 2);
                k = 1;
            }
            i += k;
        }
    }
}

// UTF-16LE to the target: pieces that convert cleanly go whole, the others
// one character (a surrogate pair counts as one) at a time, each that the
// target lacks becoming '?'.
void encodeReplacing(EncodingConvert& conv, int32_t to, const uint8_t* p, uint32_t n,
                     DataBuffer& out) {
    DataBuffer question;
    uint32_t i = 0;
    n &= ~1u;
    auto pairAt = [&](uint32_t at) {
        if (at + 4 > n) return false;
        const uint32_t hi = p[at] | (p[at + 1] << 8), lo = p[at + 2] | (p[at + 3] << 8);
        return hi >= 0xD800 && hi <= 0xDBFF && lo >= 0xDC00 && lo <= 0xDFFF;
    };
    while (i < n) {
        uint32_t pieceEnd = n - i < 2 * kReplPiece ? n : i + 2 * kReplPiece;
        // Never between the two halves of a pair.
        if (pieceEnd < n && pieceEnd >= 2 && pairAt(pieceEnd - 2)) pieceEnd += 2;
        DataBuffer piece;
        if (conv.convert(kReplUtf16, to, p + i, pieceEnd - i, piece)) {
            out.append(piece.getData(), piece.getSize());
            i = pieceEnd;
            continue;
        }
        while (i < pieceEnd) {
            const uint32_t k = pairAt(i) ? 4 : 2;
            DataBuffer one;
            if (conv.convert(kReplUtf16, to, p + i, k, one) && one.getSize() > 0) {
                out.append(one.getData(), one.getSize());
            } else {
                if (question.getSize() == 0)
                    // The empty result is handled below.
                    (void)conv.convert(kReplUtf16, to, kQuestionUtf16, 2, question);
                if (question.getSize() == 0) question.appendCharN('?', 1);
                out.append(question.getData(), question.getSize());
            }
            i += k;
        }
    }
}

} // namespace

namespace {

// The code unit of a code page: 2 for UTF-16, 4 for UTF-32, 1 otherwise.
uint32_t codeUnitWidth(int32_t codePage) {
    if (codePage == 1200 || codePage == 1201) return 2;
    if (codePage == 12000 || codePage == 12001 || codePage == 65005 || codePage == 65006) return 4;
    return 1;
}

bool zeroUnit(const uint8_t* p, uint32_t w) {
    for (uint32_t k = 0; k < w; ++k)
        if (p[k] != 0) return false;
    return true;
}

} // namespace

bool hasNulCharacter(int32_t codePage, const uint8_t* p, uint32_t n) {
    const uint32_t w = codeUnitWidth(codePage);
    // One-byte units are searched at memchr's speed.
    if (w == 1) return n > 0 && std::memchr(p, 0, n) != nullptr;
    for (uint32_t i = 0; i + w <= n; i += w)
        if (zeroUnit(p + i, w)) return true;
    return false;
}

void blankNulCharacters(int32_t codePage, uint8_t* p, uint32_t n) {
    const uint32_t w = codeUnitWidth(codePage);
    if (w == 1) {
        uint8_t* const end = p + n;
        for (uint8_t* z = n ? static_cast<uint8_t*>(std::memchr(p, 0, n)) : nullptr; z;
             z = static_cast<uint8_t*>(std::memchr(z + 1, 0, static_cast<size_t>(end - z - 1))))
            *z = ' ';
        return;
    }
    const bool bigEndian = codePage == 1201 || codePage == 12001 || codePage == 65006;
    for (uint32_t i = 0; i + w <= n; i += w)
        if (zeroUnit(p + i, w)) p[i + (bigEndian ? w - 1 : 0)] = ' ';
}

bool isWellFormedUtf8(const uint8_t* p, uint32_t n) {
    // The rules of decodeUtf8Char, inline: pages of text run to gigabytes.
    const auto cont = [](uint8_t b) { return (b & 0xC0) == 0x80; };
    uint32_t i = 0;
    while (i < n) {
        // Plain ASCII, eight bytes at a time.
        while (n - i >= 8) {
            uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= n) break;
        const uint8_t b0 = p[i];
        const uint32_t left = n - i;
        if (b0 < 0x80) {
            ++i;
        } else if (b0 < 0xC2) {
            return false;
        } else if (b0 < 0xE0) {
            if (left < 2 || !cont(p[i + 1])) return false;
            i += 2;
        } else if (b0 < 0xF0) {
            // No overlong forms (E0 below A0), no surrogates (ED from A0).
            if (left < 3 || !cont(p[i + 1]) || !cont(p[i + 2]) || (b0 == 0xE0 && p[i + 1] < 0xA0) ||
                (b0 == 0xED && p[i + 1] >= 0xA0))
                return false;
            i += 3;
        } else if (b0 <= 0xF4) {
            if (left < 4 || !cont(p[i + 1]) || !cont(p[i + 2]) || !cont(p[i + 3]) ||
                (b0 == 0xF0 && p[i + 1] < 0x90) || (b0 == 0xF4 && p[i + 1] > 0x8F))
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

bool EncodingConvert::convertReplacing(int32_t from, int32_t to, const uint8_t* bytes, uint32_t n,
                                       DataBuffer& out) {
    if (bytes == nullptr || n == 0) return true;
    if (to == 0) to = from;
    if (from == kReplUtf8 && to == kReplUtf8) {
        if (isWellFormedUtf8(bytes, n)) return out.append(bytes, n);
    } else if (from != 0) {
        DataBuffer whole;
        if (convert(from, to, bytes, n, whole)) return out.append(whole.getData(), whole.getSize());
    } else {
        return out.append(bytes, n);
    }
    // Something did not convert: the slow way, one piece at a time.
    DataBuffer units;
    if (from == kReplUtf8)
        decodeUtf8Replacing(*this, bytes, n, units);
    else
        decodeReplacing(*this, from, bytes, n, units);
    if (to == kReplUtf16)
        out.append(units.getData(), units.getSize());
    else
        encodeReplacing(*this, to, units.getData(), units.getSize(), out);
    return false;
}

} // namespace tessaro
