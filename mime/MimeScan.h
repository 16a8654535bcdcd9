#pragma once

// Byte-level searches and repairs the MIME reader shares. The texts they see
// are blocks of known length that may hold NUL bytes.
#include "charset/EncodingConvert.h"
#include "core/text/DataBuffer.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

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

// Header lines end as other readers end them: at CR LF, a lone CR or a
// lone LF. CR CR LF counts as one end, the damage a second CRLF conversion
// leaves. HTTP peers take a lone CR for no line end (`bareCr` false): it
// stays in the line there. 0 where no line ends at i.
inline size_t lineEndLength(const char* t, size_t n, size_t i, bool bareCr = true) {
    if (i >= n || (t[i] != '\r' && t[i] != '\n')) return 0;
    if (t[i] == '\n') return 1;
    if (i + 1 < n && t[i + 1] == '\n') return 2;
    if (i + 2 < n && t[i + 1] == '\r' && t[i + 2] == '\n') return 3;
    return bareCr ? 1 : 0;
}

// Where the line after the one starting at `at` starts (n when none).
inline size_t nextLineStart(const char* t, size_t n, size_t at, bool bareCr = true) {
    for (;; ++at) {
        while (at < n && t[at] != '\r' && t[at] != '\n')
            ++at;
        if (at >= n) return n;
        if (const size_t end = lineEndLength(t, n, at, bareCr)) return at + end;
    }
}

// Where the first empty line starts, with the length of its line end in
// `endLength`; npos when there is none. Where a lone CR is no line end, a
// line starting with one still ends the header, as HTTP peers take it.
inline size_t firstBlankLine(const char* t, size_t n, size_t& endLength, bool bareCr = true) {
    for (size_t at = 0; at < n; at = nextLineStart(t, n, at, bareCr)) {
        endLength = lineEndLength(t, n, at, bareCr);
        if (endLength == 0 && !bareCr && t[at] == '\r') endLength = 1;
        if (endLength != 0) return at;
    }
    return std::string::npos;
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

// The double-byte code pages extend the standard charsets they are labelled
// with (gb2312, big5, shift_jis, euc-jp, iso-2022-jp): a reader that knows
// only the standard set fails on the extra codes or, for a few, reads another
// character. True when the converted bytes use the standard set only.
inline bool inStandardSet(int32_t codePage, const unsigned char* b, size_t n) {
    auto pairIn = [](unsigned v, std::initializer_list<std::pair<unsigned, unsigned>> ranges) {
        for (const auto& r : ranges)
            if (v >= r.first && v <= r.second) return true;
        return false;
    };
    // The few codes whose readings differ between the extended tables and
    // the standard ones (the wave dash and its kin, in JIS row 1 and 2).
    auto jisDiffers = [&](unsigned v) {
        return pairIn(v, {{0x2141, 0x2142}, {0x215D, 0x215D}, {0x2171, 0x2172}, {0x224C, 0x224C}});
    };
    switch (codePage) {
    case 936: // gb2312: EUC-CN rows 1-9 and 16-87
        for (size_t i = 0; i < n; ++i) {
            if (b[i] < 0x80) continue;
            if (i + 1 >= n) return false;
            const unsigned lead = b[i], trail = b[++i];
            if (trail < 0xA1 || trail > 0xFE || lead < 0xA1 || lead > 0xF7 ||
                (lead > 0xA9 && lead < 0xB0))
                return false;
            if (pairIn(lead << 8 | trail, {{0xA1A4, 0xA1A4},
                                           {0xA1AA, 0xA1AA},
                                           {0xA2A1, 0xA2AA},
                                           {0xA6E0, 0xA6F5},
                                           {0xA8BB, 0xA8C0}}))
                return false;
        }
        return true;
    case 950: // big5 without the Windows additions
        for (size_t i = 0; i < n; ++i) {
            if (b[i] < 0x80) continue;
            if (i + 1 >= n) return false;
            const unsigned lead = b[i], trail = b[++i];
            if (lead < 0xA1 || lead > 0xF9 || !((trail >= 0x40 && trail <= 0x7E) || trail >= 0xA1))
                return false;
            if (pairIn(lead << 8 | trail, {{0xA145, 0xA145},
                                           {0xA14E, 0xA14E},
                                           {0xA1C2, 0xA1C2},
                                           {0xA1E3, 0xA1E3},
                                           {0xA1F2, 0xA1F3},
                                           {0xA241, 0xA247},
                                           {0xA3E1, 0xA3E1},
                                           {0xF9D6, 0xF9FE}}))
                return false;
        }
        return true;
    case 932: // shift_jis: JIS X 0208 and the half-width katakana
        for (size_t i = 0; i < n; ++i) {
            const unsigned c = b[i];
            if (c < 0x80 || (c >= 0xA1 && c <= 0xDF)) continue;
            if (i + 1 >= n || c == 0x80 || c == 0xA0 || c == 0x87 || c >= 0xEB) return false;
            const unsigned trail = b[++i];
            // Back to the JIS row and cell to compare with the other forms.
            const unsigned row = (c < 0xA0 ? c - 0x81 : c - 0xC1) * 2 + (trail >= 0x9F ? 2 : 1);
            const unsigned cell =
                trail >= 0x9F ? trail - 0x9E : trail - (trail > 0x7F ? 0x40 : 0x3F);
            if (jisDiffers((row + 0x20) << 8 | (cell + 0x20))) return false;
        }
        return true;
    case 51932:
    case 20932: // euc-jp: JIS X 0208 and the katakana, no NEC or IBM rows
        for (size_t i = 0; i < n; ++i) {
            const unsigned c = b[i];
            if (c < 0x80) continue;
            if (i + 1 >= n) return false;
            const unsigned trail = b[++i];
            if (c == 0x8E) {
                if (trail < 0xA1 || trail > 0xDF) return false;
                continue;
            }
            if (c < 0xA1 || c > 0xF4 || (c > 0xA8 && c < 0xB0) || trail < 0xA1 || trail > 0xFE)
                return false;
            if (jisDiffers((c - 0x80) << 8 | (trail - 0x80))) return false;
        }
        return true;
    case 50220:
    case 50221:
    case 50222: { // iso-2022-jp: ASCII, JIS-Roman and JIS X 0208 only
        bool twoByte = false;
        for (size_t i = 0; i < n; ++i) {
            const unsigned c = b[i];
            if (c >= 0x80 || c == 0x0E || c == 0x0F) return false;
            if (c == 0x1B) {
                if (i + 2 >= n) return false;
                const unsigned a = b[i + 1], z = b[i + 2];
                if (a == '$' && (z == 'B' || z == '@'))
                    twoByte = true;
                else if (a == '(' && (z == 'B' || z == 'J'))
                    twoByte = false;
                else
                    return false;
                i += 2;
                continue;
            }
            if (!twoByte || c < 0x21) continue;
            if (i + 1 >= n) return false;
            const unsigned trail = b[++i];
            if (c > 0x74 || (c > 0x28 && c < 0x30) || trail < 0x21 || trail > 0x7E ||
                jisDiffers(c << 8 | trail))
                return false;
        }
        return true;
    }
    default:
        return true;
    }
}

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
    const uint32_t start = out.getSize();
    if (!conv.convert(65001, codePage, p, n, out)) return false;
    if (codePage == 0 || codePage == 65001) return true;
    if (codePage >= 28591 && codePage <= 28605 && !sourceC1) {
        for (uint32_t i = start; i < out.getSize(); ++i)
            if (out.getData()[i] >= 0x80 && out.getData()[i] <= 0x9F) return false;
    }
    if (!inStandardSet(codePage, out.getData() + start, out.getSize() - start)) return false;
    DataBuffer back(n + 1);
    if (!conv.convert(codePage, 65001, out.getData() + start, out.getSize() - start, back))
        return false;
    return back.getSize() == n && (n == 0 || std::memcmp(back.getData(), p, n) == 0);
}

// A parameter value that may stand unquoted: no blank, control, 8-bit byte
// or separator (a ';' read from a quoted value would end it early).
inline bool standsBare(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(p[i]);
        if (ch <= 0x20 || ch >= 0x7F || std::strchr("()<>@;:\\\"/[]?=", ch) != nullptr)
            return false;
    }
    return true;
}

// Where a related part's start parameter stands, outside quotes and
// comments: the first one so named; a quoted value with its escapes taken out, an
// unquoted one up to the first character a token may not hold (nothing when
// it begins with one). `from` (the ';' before it) and `to` (the end of its
// value) say where it stands in the field.
struct StartParam {
    bool found = false;
    bool quoted = false;
    size_t from = 0, to = 0;
    std::string value;
};

inline StartParam readStartParam(std::string_view v) {
    StartParam sp;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    bool inQuote = false;
    int depth = 0; // comments are blanks to readers, whatever they hold
    for (size_t i = 0; i < v.size(); ++i) {
        if (inQuote || depth > 0) {
            if (v[i] == '\\')
                ++i;
            else if (inQuote && v[i] == '"')
                inQuote = false;
            else if (!inQuote && v[i] == '(')
                ++depth;
            else if (!inQuote && v[i] == ')')
                --depth;
            continue;
        }
        if (v[i] == '"') inQuote = true;
        if (v[i] == '(') depth = 1;
        if (v[i] != ';') continue;
        size_t t = i + 1;
        while (t < v.size() && blank(v[t]))
            ++t;
        bool named = v.size() - t >= 5;
        for (size_t k = 0; named && k < 5; ++k)
            named = std::tolower(static_cast<unsigned char>(v[t + k])) == "start"[k];
        if (!named) continue;
        t += 5;
        while (t < v.size() && blank(v[t]))
            ++t;
        if (t == v.size() || v[t] != '=') continue;
        ++t;
        // Comments before the value are blanks too: the value follows them.
        for (int d = 0; t < v.size() && (d > 0 || blank(v[t]) || v[t] == '('); ++t) {
            if (v[t] == '\\' && d > 0)
                ++t;
            else if (v[t] == '(')
                ++d;
            else if (v[t] == ')')
                --d;
        }
        t = std::min(t, v.size());
        sp.found = true;
        sp.from = i;
        sp.quoted = t < v.size() && v[t] == '"';
        if (sp.quoted) {
            for (++t; t < v.size() && v[t] != '"'; ++t) {
                if (v[t] == '\\' && t + 1 < v.size()) ++t;
                sp.value += v[t];
            }
            sp.to = t < v.size() ? t + 1 : t;
            return sp;
        }
        bool token = true;
        for (sp.to = t; sp.to < v.size() && v[sp.to] != ';'; ++sp.to) {
            const unsigned char c = static_cast<unsigned char>(v[sp.to]);
            if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?=", c)) token = false;
            if (token) sp.value += v[sp.to];
        }
        return sp;
    }
    return sp;
}

} // namespace tessaro::mimescan
