#include "core/text/TextSearch.h"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tessaro {

namespace {

// Folding is ASCII only, independent of the process locale, so that protocol
// keywords compare the same everywhere.
inline unsigned char foldAscii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// True when the n bytes at a and b are equal (ASCII-folded unless exact).
bool equalN(const char* a, const char* b, size_t n, bool exact) {
    if (exact) return std::memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (foldAscii(static_cast<unsigned char>(a[i])) !=
            foldAscii(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// First occurrence of the n-byte needle (n >= 2) in the first len bytes of
// text, exact. Candidates must match the needle's first and last byte; on
// x86-64 sixteen start positions are tested at a time for both, so the bytes
// between candidates cost no call each.
const char* findExact(const char* text, size_t len, const char* needle, size_t n) {
    const size_t last = len - n; // the last start position; n <= len here
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i head = _mm_set1_epi8(needle[0]);
    const __m128i tail = _mm_set1_epi8(needle[n - 1]);
    // Both loads stay inside the text: i + 15 <= last and i + n + 14 <= len - 1.
    for (; last >= 15 && i <= last - 15; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + i + n - 1));
        unsigned mask = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, head), _mm_cmpeq_epi8(b, tail))));
        while (mask != 0) {
            const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
            if (std::memcmp(text + at + 1, needle + 1, n - 2) == 0) return text + at;
            mask &= mask - 1;
        }
    }
#endif
    for (; i <= last; ++i)
        if (text[i] == needle[0] && text[i + n - 1] == needle[n - 1] &&
            std::memcmp(text + i + 1, needle + 1, n - 2) == 0)
            return text + i;
    return nullptr;
}

// First occurrence of the n-byte needle in the first len bytes of text.
const char* findN(const char* text, size_t len, const char* needle, size_t n, bool exact) {
    if (n > len) return nullptr;
    if (exact && n == 1) return static_cast<const char*>(std::memchr(text, needle[0], len));
    if (exact && n > 1) return findExact(text, len, needle, n);
    for (size_t i = 0; i + n <= len; ++i)
        if (equalN(text + i, needle, n, exact)) return text + i;
    return nullptr;
}

} // namespace

const char* stristr(const char* text, const char* pattern) {
    if (!text || !pattern || !*text || !*pattern) return nullptr;
    const unsigned char first = foldAscii(static_cast<unsigned char>(*pattern));
    const size_t n = std::strlen(pattern);
    // Candidates for the first byte are found by the library's string scans.
    const char firstSet[3] = {static_cast<char>(first),
                              first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : '\0',
                              '\0'};
    for (const char* p = text; *p; ++p) {
        p = firstSet[1] != 0 ? std::strpbrk(p, firstSet) : std::strchr(p, firstSet[0]);
        if (!p) return nullptr;
        // Compare up to the pattern's NUL; a text that ends first differs at
        // its own NUL, so nothing is read past it.
        size_t i = 1;
        while (i < n && p[i] &&
               foldAscii(static_cast<unsigned char>(p[i])) ==
                   foldAscii(static_cast<unsigned char>(pattern[i])))
            ++i;
        if (i == n) return p;
        if (!p[i]) return nullptr; // the text is shorter than the pattern from here on
    }
    return nullptr;
}

char* stristr(char* text, const char* pattern) {
    return const_cast<char*>(stristr(static_cast<const char*>(text), pattern));
}

const char* findInBytes(const char* bytes, uint32_t n, const char* pattern) {
    if (!bytes || !pattern || n == 0) return nullptr;
    return findN(bytes, n, pattern, std::strlen(pattern), true);
}

const uint8_t* findInBytes(const uint8_t* bytes, uint32_t n, const char* pattern) {
    return reinterpret_cast<const uint8_t*>(
        findInBytes(reinterpret_cast<const char*>(bytes), n, pattern));
}

bool wildcardMatch(const char* text, const char* pattern, bool caseSensitive) {
    if (!text || !pattern) return false;
    const bool exact = caseSensitive;
    const size_t textLen = std::strlen(text);
    const size_t patLen = std::strlen(pattern);

    if (textLen == 0) return std::strspn(pattern, "*") == patLen;
    if (patLen == 0) return false;

    const char* star = std::strchr(pattern, '*');
    if (!star) return textLen == patLen && equalN(text, pattern, patLen, exact);

    // The text must begin with the part before the first '*'.
    const size_t prefixLen = static_cast<size_t>(star - pattern);
    if (prefixLen > textLen || !equalN(text, pattern, prefixLen, exact)) return false;
    const char* rest = text + prefixLen;
    size_t restLen = textLen - prefixLen;

    const char* p = star;
    for (;;) {
        while (*p == '*')
            ++p;              // a run of '*' is one wildcard
        if (!*p) return true; // the pattern ends with '*'
        const char* nextStar = std::strchr(p, '*');
        const size_t partLen = nextStar ? static_cast<size_t>(nextStar - p) : std::strlen(p);
        if (!nextStar) {
            // The last part must end the rest of the text.
            return restLen >= partLen && equalN(rest + restLen - partLen, p, partLen, exact);
        }
        // A middle part: its leftmost occurrence leaves the most text for the
        // parts after it.
        const char* found = findN(rest, restLen, p, partLen, exact);
        if (!found) return false;
        restLen -= static_cast<size_t>(found - rest) + partLen;
        rest = found + partLen;
        p = nextStar;
    }
}

} // namespace tessaro

namespace tessaro {

bool equalsNoCase(const char* a, const char* b) {
    if (!a) a = "";
    if (!b) return *a == 0;
    for (;; ++a, ++b) {
        if (foldAscii(static_cast<unsigned char>(*a)) != foldAscii(static_cast<unsigned char>(*b)))
            return false;
        if (*a == 0) return true;
    }
}

bool beginsWithNoCase(const char* text, const char* prefix) {
    if (!prefix) return false;
    if (!text) text = "";
    for (; *prefix; ++text, ++prefix)
        if (foldAscii(static_cast<unsigned char>(*text)) !=
            foldAscii(static_cast<unsigned char>(*prefix)))
            return false;
    return true;
}

} // namespace tessaro
