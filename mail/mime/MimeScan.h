#pragma once

// Byte-level searches and repairs the MIME reader shares. The texts they see
// are blocks of known length that may hold NUL bytes.
#include <cctype>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace tessaro::mimescan {

inline const char* find(const char* hay, size_t n, std::string_view needle) {
    if (hay == nullptr || needle.empty() || n < needle.size()) return nullptr;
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

// Every line end made CRLF; lone CRs are dropped.
inline std::string toCrlf(std::string_view in) {
    std::string out;
    out.reserve(in.size() + in.size() / 16);
    size_t pos = 0;
    while (pos < in.size()) {
        size_t f = in.find_first_of("\r\n", pos);
        if (f == std::string_view::npos) {
            out.append(in.substr(pos));
            break;
        }
        out.append(in.substr(pos, f - pos));
        if (in[f] == '\n') out += "\r\n";
        pos = f + 1;
    }
    return out;
}

} // namespace tessaro::mimescan
