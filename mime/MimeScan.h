#pragma once

// Byte-level searches and repairs the MIME reader shares. The texts they see
// are blocks of known length that may hold NUL bytes.
#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaro::mimescan {

// Two-byte needles ("\n\n", "\r\n") are looked for eight positions at a
// time: in line-structured text the general search stops at every line.
inline const char* findPair(const char* hay, size_t n, char a, char b) {
    size_t i = 0;
#if defined(__SSE2__)
    // Sixteen positions at a time where the instructions are there.
    const __m128i va = _mm_set1_epi8(a);
    const __m128i vb = _mm_set1_epi8(b);
    for (; i + 17 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + 1));
        const int hits =
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(y, vb)));
        if (hits != 0) return hay + i + __builtin_ctz(static_cast<unsigned>(hits));
    }
#else
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t wa = kOnes * static_cast<unsigned char>(a);
    const uint64_t wb = kOnes * static_cast<unsigned char>(b);
    for (; i + 9 <= n; i += 8) {
        uint64_t x, y;
        std::memcpy(&x, hay + i, 8);
        std::memcpy(&y, hay + i + 1, 8);
        // A byte is zero where both the byte and its successor match.
        const uint64_t v = (x ^ wa) | (y ^ wb);
        if (((v - kOnes) & ~v & kHigh) != 0) break;
    }
#endif
    for (; i + 1 < n; ++i)
        if (hay[i] == a && hay[i + 1] == b) return hay + i;
    return nullptr;
}

inline const char* find(const char* hay, size_t n, std::string_view needle) {
    if (hay == nullptr || needle.empty() || n < needle.size()) return nullptr;
    if (needle.size() == 2) return findPair(hay, n, needle[0], needle[1]);
    return static_cast<const char*>(memmem(hay, n, needle.data(), needle.size()));
}

// ASCII letters compare without regard to case.
inline const char* findNoCase(const char* hay, size_t n, std::string_view needle) {
    const size_t m = needle.size();
    if (hay == nullptr || m == 0 || n < m) return nullptr;
    const int lo = std::tolower(static_cast<unsigned char>(needle[0]));
    const int up = std::toupper(static_cast<unsigned char>(needle[0]));
    for (size_t i = 0; i + m <= n; ++i) {
        const void* hit = nullptr;
        // Jump to the next byte that can start a match.
        const void* a = std::memchr(hay + i, lo, n - m + 1 - i);
        const void* b = lo == up ? nullptr : std::memchr(hay + i, up, n - m + 1 - i);
        hit = a == nullptr ? b : (b == nullptr ? a : (a < b ? a : b));
        if (hit == nullptr) return nullptr;
        i = static_cast<size_t>(static_cast<const char*>(hit) - hay);
        size_t k = 1;
        while (k < m && std::tolower(static_cast<unsigned char>(hay[i + k])) ==
                            std::tolower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == m) return hay + i;
    }
    return nullptr;
}

// A lead byte of a two-byte UTF-8 Latin letter followed by a continuation
// byte: the sign the reader takes for text that is UTF-8 already.
inline bool hasUtf8Pair(const unsigned char* p, size_t n) {
    for (size_t i = 0; i + 1 < n; ++i)
        if ((p[i] == 0xC2 || p[i] == 0xC3) && p[i + 1] >= 0x80) return true;
    return false;
}

inline bool is7bit(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Appends the text with every line end made CRLF; lone CRs are dropped.
// Each byte is rewritten on its own, so a text may be given in pieces.
inline void appendCrlf(std::string& out, std::string_view in) {
    // A plain byte loop: find_first_of looks each byte up in the set.
    const char* run = in.data();
    const char* const end = run + in.size();
    for (const char* p = run; p < end; ++p) {
        if (*p != '\r' && *p != '\n') continue;
        out.append(run, static_cast<size_t>(p - run));
        if (*p == '\n') out += "\r\n";
        run = p + 1;
    }
    out.append(run, static_cast<size_t>(end - run));
}

inline std::string toCrlf(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 16);
    appendCrlf(out, in);
    return out;
}

// UTF-8 text converted to a code page, accepted only when every character
// survived: the converter's tables for the ISO-8859 pages also take the
// Windows extras (the euro sign becomes 0x80 in iso-8859-1) and report
// success, so such bytes are refused here, and the result must convert back
// to the same text.
// ASCII text (most header fields) needs no conversion there and back in the
// pages that keep it.

[[nodiscard]] inline bool convertFromUtf8Exactly(int32_t codePage, const unsigned char* p,
                                                 uint32_t n, DataBuffer& out) {
    const bool sameAscii = tessaro::keepsAscii(codePage);
    if (sameAscii && is7bit(std::string_view(reinterpret_cast<const char*>(p), n)))
        return out.ensureBuffer(out.getSize() + n + 1) && (n == 0 || out.append(p, n));
    // Sized for the result: single-byte pages never make it longer.
    (void)out.ensureBuffer(out.getSize() + n + 1); // a hint; the appends report failure
    // The ISO-8859 pages hold C1 controls at 0x80-0x9F; a byte there that
    // did not come from a C1 control is a Windows look-alike substitution.
    bool sourceC1 = false;
    for (uint32_t i = 0; i + 1 < n; ++i)
        if (p[i] == 0xC2 && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F) sourceC1 = true;
    EncodingConvert conv;
    if (!conv.convert(65001, codePage, p, n, out)) return false;
    if (codePage == 0 || codePage == 65001) return true;
    if (codePage >= 28591 && codePage <= 28605 && !sourceC1) {
        for (uint32_t i = 0; i < out.getSize(); ++i)
            if (out.getData()[i] >= 0x80 && out.getData()[i] <= 0x9F) return false;
    }
    DataBuffer back(n + 1);
    if (!conv.convert(codePage, 65001, out.getData(), out.getSize(), back)) return false;
    return back.getSize() == n && (n == 0 || std::memcmp(back.getData(), p, n) == 0);
}

} // namespace tessaro::mimescan
