/*
 * Pulls values out of FTP server reply text: the reply code, the end of a multi-line reply,
 * one-time-password challenges, the system type, quoted names, data connection addresses and
 * transfer sizes. The functions keep no state between calls; a reply goes in and results come back
 * through reference parameters, with the return value, where there is one, telling whether to use
 * them. Searches that rely on strchr or strstr need the buffer text to be null-terminated. The
 * size estimate is the most heuristic part, trying several wordings in a fixed order and flagging
 * figures that should not be held against the bytes received.
 */
#include "ftp/engine/FtpReplyParse.h"

#include <cstdint>
#include <cstring>

namespace tessaro::ftpreply {

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Case-insensitive search; the position or -1.
int32_t findNoCase(const char* hay, int32_t n, const char* needle) {
    // The bound i + m <= n keeps reads inside the given length, and a needle longer than the text
    // gives -1 without a comparison. Folding covers ASCII letters alone, so the result does not
    // depend on the locale.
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
    // Stopping at nine digits keeps the value at 999999999 or below, which fits int32_t, so a long
    // run of digits cannot overflow.
    while (i < n && i < 9 && isDigit(p[i]))
        code = code * 10 + (p[i++] - '0');
    return i > 0;
}

bool isClosingLine(const StringBuffer& line, int32_t code, int32_t& lineCode) {
    const char* p = line.getString();
    int32_t n = line.getSize();
    // A line such as "230 Done" can close a reply, while "230-Welcome" or an indented line
    // continues it. The length test must come first because p[3] is read here.
    if (n < 4 || p[0] == ' ' || p[0] == '\t' || p[3] != ' ') return false;
    if (!leadingCode(p, n, lineCode)) return false;
    // A code of 999 acts as a wildcard that accepts whatever code the line carries. On a mismatch
    // lineCode has still been written.
    return code == 999 || lineCode == code;
}

void valueAfterFirstBlank(const StringBuffer& reply, StringBuffer& out) {
    out.clear();
    const char* p = reply.getString();
    const char* blank = std::strchr(p, ' ');
    if (blank == nullptr) return;
    // Runs of blanks are skipped, so "215  UNIX" gives "UNIX". A reply without a blank leaves out
    // empty.
    while (*blank == ' ')
        ++blank;
    out.append(blank);
    out.trimWhitespace();
}

// For a reply containing "required for skey" and then "otp-md5 98 ab1234", this yields algorithm
// "otp-md5", count 98 and seed "ab1234". On failure count is 0, but algorithm and seed may already
// be filled, so check the result before using them.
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
        while (s < end && (*s == ' ' || *s == '\t' || *s == '\r' || *s == '\n'))
            ++s;
        const char* b = s;
        while (s < end && *s != ' ' && *s != '\t' && *s != '\r' && *s != '\n')
            ++s;
        // An empty field means the text ran out; the 64-character cap bounds what a server can put
        // into the outputs.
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
        // A seventh digit is refused, so c stays at 999999 or below and cannot overflow before the
        // comparison with maxCount.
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
    // The search starts after the opening quote, otherwise it would find the same one again. An
    // empty pair of quotes succeeds with an empty value.
    const char* b = std::strchr(a + 1, '"');
    if (b == nullptr) return false;
    out.appendN(a + 1, static_cast<int32_t>(b - a - 1));
    return true;
}

// Returns 0 on success, 1 without an opening parenthesis, 2 when the closing one is missing or
// fewer than four characters lie between, 3 for a bad port and 4 for fewer than three delimiters.
// The port stays 0 on every failure.
int parseEpsv(const StringBuffer& replyUpper, int32_t& port) {
    port = 0;
    const char* p = replyUpper.getString();
    const char* open = std::strchr(p, '(');
    if (open == nullptr) return 1;
    const char* close = std::strchr(open, ')');
    if (close == nullptr || close - open - 1 < 4) return 2;
    const char delim = open[1];
    const char* q = open + 1;
    // The server picks the delimiter. In "(|||50000|)" it is "|", and the loop's final increment
    // leaves q just past the third one, on the 5.
    for (int seen = 0; seen < 3; ++q) {
        if (q >= close) return 4;
        if (*q == delim) ++seen;
    }
    if (!isDigit(*q)) return 3;
    int32_t v = 0;
    while (q < close && isDigit(*q)) {
        v = v * 10 + (*q++ - '0');
        // Checking inside the loop stops a long digit run before v can overflow.
        if (v > 65535) return 3;
    }
    if (v == 0) return 3;
    port = v;
    return 0;
}

bool parsePasv(const StringBuffer& replyUpper, uint8_t host[4], int32_t& port) {
    const char* p = replyUpper.getString();
    const char* start = std::strchr(p, '(');
    // Tries the parenthesis first, then the text after "MODE ", then the first digit after a
    // leading "227 ". The choice is final: if the numbers do not parse from there, no other form
    // is tried. The match is case-sensitive, hence the upper-cased input.
    if (start != nullptr) {
        ++start;
    } else if ((start = std::strstr(p, "MODE ")) != nullptr) {
        start += 5;
    } else if (std::strncmp(p, "227 ", 4) == 0) {
        start = p + 4;
        while (*start && !isDigit(*start))
            ++start;
    } else {
        return false;
    }
    int32_t v[6];
    const char* q = start;
    for (int i = 0; i < 6; ++i) {
        while (*q == ' ')
            ++q;
        if (!isDigit(*q)) return false;
        int32_t n = 0;
        while (isDigit(*q)) {
            n = n * 10 + (*q++ - '0');
            if (n > 255) return false;
        }
        v[i] = n;
        while (*q == ' ')
            ++q;
        if (i < 5) {
            if (*q != ',') return false;
            ++q;
        }
    }
    for (int i = 0; i < 4; ++i)
        host[i] = static_cast<uint8_t>(v[i]);
    // The high byte comes first: 195,80 gives 195 * 256 + 80 = 50000. Since both parts are at most
    // 255, the port cannot exceed 65535.
    port = v[4] * 256 + v[5];
    return port != 0;
}

namespace {

// Digits right after the last "(" before end; false without any.
bool digitsAfterLastParen(const char* begin, const char* end, int64_t& out) {
    const char* paren = nullptr;
    // Taking the last parenthesis skips those in a file name: "a(1).txt (2048 bytes)" gives 2048.
    for (const char* q = begin; q < end; ++q)
        if (*q == '(') paren = q;
    if (paren == nullptr) return false;
    const char* q = paren + 1;
    if (q >= end || !isDigit(*q)) return false;
    int64_t v = 0;
    while (q < end && isDigit(*q)) {
        // Tested before multiplying, so v * 10 plus a digit up to 9 still fits; out is left
        // untouched on failure.
        if (v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (*q++ - '0');
    }
    out = v;
    return true;
}

} // namespace

void expectedSize(const StringBuffer& reply, const StringBuffer& greeting,
                  const StringBuffer& systemType, bool type3Listing, int64_t restartPosition,
                  ExpectedSize& out) {
    out = ExpectedSize();
    const char* r = reply.getString();
    const int32_t n = reply.getSize();
    // These servers and wordings have their size figures disregarded altogether, so the function
    // returns before reading a number.
    bool ignore = greeting.containsIgnoreCase("SecurePortal2000") || reply.contains("_ bytes") ||
                  reply.contains("( 0 : ") || greeting.contains("One Communications FTP Server") ||
                  greeting.contains("EdiBasic FTP Server") ||
                  greeting.contains("Oracle Internet") ||
                  systemType.containsIgnoreCase("UNIX TCPware");
    int32_t at = findNoCase(r, n, "Opening data connection for");
    if (!ignore && at >= 0 && reply.containsChar(';')) {
        const char* w = r + at + std::strlen("Opening data connection for");
        while (*w == ' ' || *w == '\t' || *w == '\r' || *w == '\n')
            ++w;
        const char* e = w;
        while (*e && *e != ' ')
            ++e;
        // A semicolon counts only inside the first word after the phrase, as in "A.TXT;1"; one
        // later in the reply does not suppress the size.
        for (const char* q = w; q < e; ++q)
            if (*q == ';') ignore = true;
    }
    if (ignore) {
        out.ignoredAtEnd = true;
        return;
    }
    const char* word = std::strstr(r, "Bytes)");
    if (word == nullptr) word = std::strstr(r, "bytes)");
    if (word != nullptr) {
        out.found = digitsAfterLastParen(r, word, out.size);
    } else if (const char* kb = std::strstr(r, "kbytes to")) {
        // "2.5 kbytes to send": progress only.
        const char* e = kb;
        while (e > r && e[-1] == ' ')
            --e;
        const char* b = e;
        while (b > r && (isDigit(b[-1]) || b[-1] == '.'))
            --b;
        if (b < e) {
            double v = 0, scale = 0;
            // Digits accumulate as a whole number while scale tracks the decimals: "2.5" gives v =
            // 25 and scale = 10, hence 2.5 and a size of 2500. A second point ends the figure.
            for (const char* q = b; q < e; ++q) {
                if (*q == '.') {
                    if (scale != 0) break;
                    scale = 1;
                } else {
                    v = v * 10 + (*q - '0');
                    if (scale != 0) scale *= 10;
                }
                if (v > 9e15) break;
            }
            if (scale != 0) v /= scale;
            // A figure too large for a 64-bit byte count is no size at all.
            if (v * 1000 < 9.0e18) {
                out.size = static_cast<int64_t>(v * 1000);
                out.found = true;
                out.ignoredAtEnd = true;
            }
        }
    } else if (n > 0 && r[n - 1] == ')') {
        const char* paren = std::strrchr(r, '(');
        // A point or comma after the last parenthesis suggests an address or a fraction, so
        // "(4096)" is accepted but "(10,0,0,1,4,5)" is not.
        if (paren != nullptr && !std::strpbrk(paren, ".,"))
            out.found = digitsAfterLastParen(r, r + n, out.size);
    }
    if (!out.found) {
        out.size = 0;
        return;
    }
    out.unadjusted = out.size;
    // Resuming at 1000 of 5000 leaves size 4000 and unadjusted 5000. A restart position at or past
    // the size changes nothing, which keeps the size from reaching zero or below.
    if (restartPosition > 0 && restartPosition < out.size) {
        out.size -= restartPosition;
        out.adjusted = true;
    }
    if (type3Listing || reply.contains("IMAGE retrieve of")) out.ignoredAtEnd = true;
}

} // namespace tessaro::ftpreply
