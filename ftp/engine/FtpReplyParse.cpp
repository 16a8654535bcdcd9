#include "ftp/engine/FtpReplyParse.h"

#include <cstring>

namespace tessaro::ftpreply {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Case-insensitive search; the position or -1.
int32_t findNoCase(const char* hay, int32_t n, const char* needle) {
    int32_t m = static_cast<int32_t>(std::strlen(needle));
    for (int32_t i = 0; i + m <= n; ++i) {
        int32_t k = 0;
        while (k < m) {
            char a = hay[i + k], b = needle[k];
            if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
            if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
            if (a != b) break;
            ++k;
        }
        if (k == m) return i;
    }
    return -1;
}

} // namespace

bool leadingCode(const char* p, int32_t n, int32_t& code) {
    code = 0;
    int32_t i = 0;
    while (i < n && i < 9 && isDigit(p[i])) code = code * 10 + (p[i++] - '0');
    return i > 0;
}

bool isClosingLine(const StringBuffer& line, int32_t code, int32_t& lineCode) {
    const char* p = line.getString();
    int32_t n = line.getSize();
    if (n < 4 || p[0] == ' ' || p[0] == '\t' || p[3] != ' ') return false;
    if (!leadingCode(p, n, lineCode)) return false;
    return code == 999 || lineCode == code;
}

void valueAfterFirstBlank(const StringBuffer& reply, StringBuffer& out) {
    out.clear();
    const char* p = reply.getString();
    const char* blank = std::strchr(p, ' ');
    if (blank == nullptr) return;
    while (*blank == ' ') ++blank;
    out.append(blank);
    out.trimWhitespace();
}

bool parseOtpChallenge(const StringBuffer& reply, int32_t maxCount, StringBuffer& algorithm,
                       int32_t& count, StringBuffer& seed) {
    algorithm.clear();
    seed.clear();
    count = 0;
    const char* p = reply.getString();
    const int32_t n = reply.getSize();
    if (findNoCase(p, n, "required for skey") < 0) return false;
    int32_t at = findNoCase(p, n, "otp-md");
    if (at < 0) at = findNoCase(p, n, "otp-sha1");
    if (at < 0) return false;
    // Three blank-separated fields: name, count, seed.
    const char* s = p + at;
    const char* end = p + n;
    auto field = [&](StringBuffer& out) {
        while (s < end && (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n')) ++s;
        const char* b = s;
        while (s < end && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n') ++s;
        if (s == b || s - b > 64) return false;
        out.appendN(b, static_cast<int32_t>(s - b));
        return true;
    };
    StringBuffer countText;
    if (!field(algorithm) || !field(countText) || !field(seed)) return false;
    int32_t c = 0;
    const char* q = countText.getString();
    int32_t i = 0;
    while (q[i] != 0) {
        if (!isDigit(q[i]) || i >= 6) return false;
        c = c * 10 + (q[i++] - '0');
    }
    if (c > maxCount) return false;
    count = c;
    return true;
}

void parseSyst(const StringBuffer& reply, StringBuffer& value, bool& isBsd) {
    isBsd = reply.containsIgnoreCase("UNIX Type: L8 Version: BSD-44");
    valueAfterFirstBlank(reply, value);
}

bool quotedValue(const StringBuffer& reply, StringBuffer& out) {
    out.clear();
    const char* p = reply.getString();
    const char* a = std::strchr(p, '"');
    if (a == nullptr) return false;
    const char* b = std::strchr(a + 1, '"');
    if (b == nullptr) return false;
    out.appendN(a + 1, static_cast<int32_t>(b - a - 1));
    return true;
}

} // namespace tessaro::ftpreply
