// The conversion that replaces what it cannot carry instead of dropping it.
#include "charset/ByteSink.h"
#include "charset/CodePageTables.h"
#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"
#include "crypto/CpuFeatures.h"

#include <cstring>
#if TS_X86
#include <tmmintrin.h>
#endif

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

// UTF-8 to UTF-16LE, each piece that does not decode (utf8BadSequenceLength:
// the bytes of a surrogate are three such pieces) becoming U+FFFD.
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
            i += utf8BadSequenceLength(p + i, n - i);
        }
    }
}

bool isUnicodeForm(int32_t codePage) {
    return codePage == 1200 || codePage == 1201 || codePage == 65005 || codePage == 65006;
}

// UTF-16 or UTF-32 (either order) to UTF-16LE, a leading mark read as the
// conversion reads it (dropped, its order counting). Each unit that is no
// scalar value becomes U+FFFD: in UTF-32 anything past U+10FFFF and every
// surrogate, in UTF-16 a surrogate without its partner, where a high one
// that the text ends in takes the rest with it; so does a last unit cut
// short. True when nothing was replaced.
bool decodeUnicodeReplacing(int32_t from, const uint8_t* p, uint32_t n, DataBuffer& units) {
    const uint32_t width = codeUnitWidth(from);
    bool bigEndian = from == 1201 || from == 65006;
    if (width == 2 && n >= 2 &&
        ((p[0] == 0xFF && p[1] == 0xFE) || (p[0] == 0xFE && p[1] == 0xFF))) {
        bigEndian = p[0] == 0xFE;
        p += 2;
        n -= 2;
    } else if (width == 4 && n >= 4 &&
               ((p[0] == 0xFF && p[1] == 0xFE && p[2] == 0 && p[3] == 0) ||
                (p[0] == 0 && p[1] == 0 && p[2] == 0xFE && p[3] == 0xFF))) {
        bigEndian = p[0] == 0;
        p += 4;
        n -= 4;
    }
    (void)units.ensureBuffer(units.getSize() + n + 8); // a reservation; appends grow it
    ByteSink sink(units);
    bool clean = true;
    auto put = [&](uint32_t u) { sink.put(uint8_t(u), uint8_t(u >> 8)); };
    auto unitAt = [&](uint32_t at) {
        if (width == 2)
            return bigEndian ? uint32_t(p[at] << 8 | p[at + 1]) : uint32_t(p[at] | p[at + 1] << 8);
        return bigEndian ? uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 |
                               uint32_t(p[at + 2]) << 8 | p[at + 3]
                         : uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
                               uint32_t(p[at + 3]) << 24;
    };
    uint32_t i = 0;
    while (n - i >= width) {
        uint32_t u = unitAt(i);
        i += width;
        if (width == 4) {
            if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) {
                put(0xFFFD);
                clean = false;
            } else if (u >= 0x10000) {
                u -= 0x10000;
                put(0xD800 | u >> 10);
                put(0xDC00 | (u & 0x3FF));
            } else {
                put(u);
            }
            continue;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (n - i < 2) {
                // The text ends inside the pair.
                put(0xFFFD);
                return false;
            }
            const uint32_t lo = unitAt(i);
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                put(u);
                put(lo);
                i += 2;
                continue;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) {
            u = 0xFFFD;
            clean = false;
        }
        put(u);
    }
    if (i < n) {
        put(0xFFFD);
        clean = false;
    }
    return clean;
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

uint32_t codeUnitWidth(int32_t codePage) {
    if (codePage == 1200 || codePage == 1201) return 2;
    if (codePage == 12000 || codePage == 12001 || codePage == 65005 || codePage == 65006) return 4;
    return 1;
}

namespace {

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

namespace {

#if TS_X86
// Sixteen bytes at a time, each byte judged with the three before it: the
// high nibble of the byte before, its low nibble and the high nibble of the
// byte itself each name, through a table, the faults the pair might be; a
// fault is real when all three agree. What two bytes cannot tell (the third
// and fourth bytes of a sequence) is settled from the leads two and three
// bytes back.
namespace utf8simd {

constexpr uint8_t kTooShort = 1 << 0;  // lead, then no continuation
constexpr uint8_t kTooLong = 1 << 1;   // ASCII, then a continuation
constexpr uint8_t kOverlong3 = 1 << 2; // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;  // F4 90..BF, F5..FF 90..BF
constexpr uint8_t kSurrogate = 1 << 4; // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5; // C0 or C1, then anything
constexpr uint8_t kOverlong4 = 1 << 6; // F0 80..8F; the same bit also
                                       // means F5..FF 80..8F
constexpr uint8_t kTwoConts = 1 << 7;  // two continuations in a row
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) inline __m128i nibbleLookup(__m128i nibbles, __m128i table) {
    return _mm_shuffle_epi8(table, nibbles);
}

__attribute__((target("ssse3"))) inline __m128i highNibbles(__m128i v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

// The faults of a block given the block before it (zeros before the first).
__attribute__((target("ssse3"))) inline __m128i blockFaults(__m128i in, __m128i before) {
    const __m128i prev1 = _mm_alignr_epi8(in, before, 15);
    const __m128i byte1High = nibbleLookup(
        highNibbles(prev1),
        _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                      kTooLong, static_cast<char>(kTwoConts), static_cast<char>(kTwoConts),
                      static_cast<char>(kTwoConts), static_cast<char>(kTwoConts),
                      kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
                      kTooShort | kTooLarge | kOverlong4));
    constexpr char kLarge = static_cast<char>(kCarry | kTooLarge | kOverlong4);
    const __m128i byte1Low = nibbleLookup(
        _mm_and_si128(prev1, _mm_set1_epi8(0x0F)),
        _mm_setr_epi8(static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4),
                      static_cast<char>(kCarry | kOverlong2), static_cast<char>(kCarry),
                      static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge), kLarge,
                      kLarge, kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                      static_cast<char>(kCarry | kTooLarge | kOverlong4 | kSurrogate), kLarge,
                      kLarge));
    constexpr char kCont8 =
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kOverlong4);
    constexpr char kCont9 =
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge);
    constexpr char kContAB =
        static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge);
    const __m128i byte2High = nibbleLookup(
        highNibbles(in), _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                                       kTooShort, kTooShort, kTooShort, kCont8, kCont9, kContAB,
                                       kContAB, kTooShort, kTooShort, kTooShort, kTooShort));
    const __m128i special = _mm_and_si128(_mm_and_si128(byte1High, byte1Low), byte2High);
    // A byte two behind that is E0 or above, or three behind that is F0 or
    // above, must be followed here by a second continuation in a row.
    const __m128i prev2 = _mm_alignr_epi8(in, before, 14);
    const __m128i prev3 = _mm_alignr_epi8(in, before, 13);
    const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m128i must =
        _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must, special);
}

__attribute__((target("ssse3"))) bool wellFormed(const uint8_t* p, uint32_t n) {
    __m128i before = _mm_setzero_si128();
    __m128i faults = _mm_setzero_si128();
    uint32_t i = 0;
    for (; n - i >= 16; i += 16) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        faults = _mm_or_si128(faults, blockFaults(in, before));
        before = in;
    }
    // The rest padded with NULs: a sequence cut off by the end then fails
    // as one followed by ASCII would (with no rest, all sixteen are NULs).
    alignas(16) uint8_t last[16] = {};
    std::memcpy(last, p + i, n - i);
    faults = _mm_or_si128(
        faults, blockFaults(_mm_load_si128(reinterpret_cast<const __m128i*>(last)), before));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) == 0xFFFF;
}

} // namespace utf8simd
#endif

// The same rules one character at a time.
bool wellFormedUtf8Scalar(const uint8_t* p, uint32_t n) {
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

} // namespace

bool isWellFormedUtf8(const uint8_t* p, uint32_t n) {
    // Pages of text run to gigabytes.
#if TS_X86
    if (n >= 64 && cpu::useSsse3()) return utf8simd::wellFormed(p, n);
#endif
    return wellFormedUtf8Scalar(p, n);
}

bool keepsAscii(int32_t codePage) {
    const bool windowsOrIso =
        (codePage >= 1250 && codePage <= 1258) || (codePage >= 28591 && codePage <= 28605);
    return codePage == 65001 || (windowsOrIso && CodePageTables::hasTables(codePage));
}

bool EncodingConvert::convertReplacing(int32_t from, int32_t to, const uint8_t* bytes, uint32_t n,
                                       DataBuffer& out) {
    if (bytes == nullptr || n == 0) return true;
    // The source read again below must not move with the output.
    DataBuffer sourceCopy;
    bytes = ownSource(bytes, n, out, sourceCopy);
    if (bytes == nullptr) return false;
    if (to == 0) to = from;
    if (from == kReplUtf8 && to == kReplUtf8) {
        if (isWellFormedUtf8(bytes, n)) return out.append(bytes, n);
    } else if (from == to && isUnicodeForm(from)) {
        // Copied as it is (a mark too) only when every unit is a character.
        DataBuffer units;
        if (decodeUnicodeReplacing(from, bytes, n, units)) return out.append(bytes, n);
    } else if (from != 0) {
        bool clean = false;
        if (convertReplacingInOnePass(from, to, bytes, n, out, clean)) return clean;
        // Straight into the output, so that a page of many megabytes is not
        // held a second time; what a failed attempt wrote is taken back.
        const uint32_t before = out.getSize();
        if (convert(from, to, bytes, n, out)) return true;
        out.shorten(out.getSize() - before);
    } else {
        return out.append(bytes, n);
    }
    // Something did not convert: the slow way, one piece at a time.
    DataBuffer units;
    if (from == kReplUtf8)
        decodeUtf8Replacing(*this, bytes, n, units);
    else if (isUnicodeForm(from))
        (void)decodeUnicodeReplacing(from, bytes, n, units); // false: replaced, as known
    else
        decodeReplacing(*this, from, bytes, n, units);
    if (to == kReplUtf16)
        out.append(units.getData(), units.getSize());
    else
        encodeReplacing(*this, to, units.getData(), units.getSize(), out);
    return false;
}

} // namespace tessaro
