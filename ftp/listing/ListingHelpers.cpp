#include "ftp/listing/ListingHelpers.h"

#include "charset/EncodingConvert.h"
#include "core/os/DateParser.h"
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace tessaro::ftplisting {

namespace {
// The stop and gap sets are two or three bytes: a loop beats strchr per byte.
inline bool isIn(char c, const char* set) {
    for (; *set != 0; ++set)
        if (*set == c) return true;
    return false;
}
const char* const kMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                 "jul", "aug", "sep", "oct", "nov", "dec"};
} // namespace

std::string_view LineCursor::field(const char* stops) {
    const char* start = m_p;
    if (stops[0] != 0 && stops[1] == 0) {
        const void* hit = std::memchr(m_p, stops[0], static_cast<size_t>(m_end - m_p));
        m_p = hit != nullptr ? static_cast<const char*>(hit) : m_end;
        return {start, static_cast<size_t>(m_p - start)};
    }
    while (m_p < m_end && !isIn(*m_p, stops))
        ++m_p;
    return {start, static_cast<size_t>(m_p - start)};
}

void LineCursor::skip(const char* gap) {
    while (m_p < m_end && isIn(*m_p, gap))
        ++m_p;
}

void LineCursor::skipOne(const char* gap) {
    if (m_p < m_end && isIn(*m_p, gap)) ++m_p;
}

namespace {
// The line end most of a listing's line ends are (a tie goes to CR LF): a
// few names holding the other one must not decide it.
struct LineEnds {
    bool crlf = false;
    bool mixed = false; // both kinds, or a CR that ends no line
};
LineEnds lineEndsOf(std::string_view text) {
    size_t crlf = 0, lf = 0, cr = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            if (i > 0 && text[i - 1] == '\r')
                ++crlf;
            else
                ++lf;
        } else if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) {
            ++cr;
        }
    }
    LineEnds e;
    e.crlf = crlf > 0 && crlf >= lf;
    e.mixed = (crlf > 0 && lf > 0) || cr > 0;
    return e;
}
} // namespace

TextLines::TextLines(std::string_view text)
    : m_p(text.data()), m_end(text.data() + text.size()), m_done(text.empty()) {
    const LineEnds e = lineEndsOf(text);
    m_crlf = e.crlf;
    m_mixed = e.mixed;
}

bool TextLines::next(std::string_view& line) {
    if (m_done) return false;
    const char* stop = m_p;
    for (;;) {
        const void* lf = std::memchr(stop, '\n', static_cast<size_t>(m_end - stop));
        if (lf == nullptr) {
            // Past the last line end: nothing of it is a line end.
            line = std::string_view(m_p, static_cast<size_t>(m_end - m_p));
            m_done = true;
            return true;
        }
        stop = static_cast<const char*>(lf);
        // Where the server ends lines with CR LF, a bare LF is a name's byte
        // (a name could plant a line otherwise); where it ends them with LF,
        // a CR is.
        if (!m_crlf || (stop > m_p && stop[-1] == '\r')) break;
        ++stop;
    }
    const char* end = m_crlf ? stop - 1 : stop;
    line = std::string_view(m_p, static_cast<size_t>(end - m_p));
    m_p = stop + 1;
    return true;
}

int32_t TextLines::count(std::string_view text) {
    if (text.empty()) return 0;
    size_t n = 1;
    for (const char *p = text.data(), *end = p + text.size();;) {
        const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
        if (lf == nullptr) break;
        ++n;
        p = static_cast<const char*>(lf) + 1;
    }
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

void joinLines(const ExtPtrArray& lines, StringBuffer& out) {
    out.clear();
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        if (i > 0) out.appendChar('\n');
        if (const StringBuffer* ln = lineAt(lines, i)) out.appendSb(*ln);
    }
}

namespace {
// The character at p: a UTF-8 sequence as its code point, or one byte that
// starts none as a value past every code point. n receives its length.
uint32_t charAt(const char* p, const char* end, size_t& n) {
    uint32_t cp = 0;
    const int32_t len =
        decodeUtf8Char(reinterpret_cast<const uint8_t*>(p), static_cast<uint32_t>(end - p), cp);
    // A surrogate's bytes are no character either.
    if (len <= 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
        n = 1;
        return 0x110000u + static_cast<unsigned char>(*p);
    }
    n = static_cast<size_t>(len);
    return cp;
}

uint32_t foldCase(uint32_t c, bool caseSensitive) {
    return !caseSensitive && c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

// A "[...]" set at p (just past the "["): whether c is in it, and where
// the set ends (past its "]"); nullptr when no "]" closes it.
const char* matchSet(const char* p, const char* end, uint32_t c, bool caseSensitive, bool& in) {
    in = false;
    const bool negate = p < end && (*p == '!' || *p == '^');
    if (negate) ++p;
    bool first = true;
    while (p < end && (*p != ']' || first)) {
        first = false;
        size_t n = 0;
        const uint32_t lo = foldCase(charAt(p, end, n), caseSensitive);
        p += n;
        uint32_t hi = lo;
        if (p + 1 < end && *p == '-' && p[1] != ']') {
            hi = foldCase(charAt(p + 1, end, n), caseSensitive);
            p += 1 + n;
        }
        if (c >= lo && c <= hi) in = true;
    }
    if (p >= end) return nullptr;
    if (negate) in = !in;
    return p + 1;
}
} // namespace

NamePattern::NamePattern(std::string_view pattern) {
    if (pattern.substr(0, 3) == "\xEF\xBB\xBF") pattern.remove_prefix(3);
    m_text.assign(pattern);
    m_everything = pattern.empty() || pattern == "*" || pattern == "*.*";
}

bool NamePattern::matches(std::string_view name, bool caseSensitive) const {
    if (m_everything) return true;
    const char *p = m_text.data(), *pEnd = p + m_text.size();
    const char *s = name.data(), *sEnd = s + name.size();
    // The last "*" and where its run began: a mismatch after it gives the
    // run one more character (the usual linear-backtracking glob).
    const char *starP = nullptr, *starS = nullptr;
    while (s < sEnd || p < pEnd) {
        if (p < pEnd && *p == '*') {
            starP = ++p;
            starS = s;
            continue;
        }
        if (p < pEnd && s < sEnd) {
            size_t n = 0, pn = 1;
            const uint32_t c = foldCase(charAt(s, sEnd, n), caseSensitive);
            bool ok = false;
            const char* next = nullptr;
            if (*p == '?') {
                ok = true;
            } else if (*p == '[' &&
                       (next = matchSet(p + 1, pEnd, c, caseSensitive, ok)) != nullptr) {
                pn = static_cast<size_t>(next - p);
            } else {
                ok = foldCase(charAt(p, pEnd, pn), caseSensitive) == c;
            }
            if (ok) {
                p += pn;
                s += n;
                continue;
            }
        }
        if (starP == nullptr || starS >= sEnd) return false;
        size_t n = 0;
        (void)charAt(starS, sEnd, n);
        starS += n;
        s = starS;
        p = starP;
    }
    return true;
}

int64_t readSize(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    uint64_t v = 0;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Checked before the step: 20 digits would wrap past 2^64.
        if (v > (limit - digit) / 10) return 0;
        v = v * 10 + digit;
    }
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

std::string_view stripZeros(std::string_view text) {
    while (!text.empty() && text.front() == '0')
        text.remove_prefix(1);
    return text.empty() ? std::string_view("0") : text;
}

int monthNumber(std::string_view name) {
    if (name.size() != 3) return 13;
    char low[3];
    for (int i = 0; i < 3; ++i) {
        char c = name[static_cast<size_t>(i)];
        low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (int m = 0; m < 12; ++m)
        if (std::memcmp(low, kMonths[m], 3) == 0) return m + 1;
    return 13;
}

const char* monthName(int month) {
    return month >= 1 && month <= 12 ? kMonths[month - 1] : "";
}

bool containsText(std::string_view hay, const char* needle) {
    return hay.find(needle) != std::string_view::npos;
}

int scanField(std::string_view field, const char* format, int* a, int* b, int* c, int* d, int* e,
              int* f) {
    char buf[256];
    size_t n = field.size() < sizeof(buf) - 1 ? field.size() : sizeof(buf) - 1;
    std::memcpy(buf, field.data(), n);
    buf[n] = 0;
    int r = std::sscanf(buf, format, a, b, c, d, e, f);
    return r < 0 ? 0 : r;
}

void splitFields(const StringBuffer& line, ExtPtrArray& out, bool quoted) {
    out.removeAllObjects();
    line.split(' ', quoted, false, out);
}

void setEntryTimesFrom(ListedEntry& entry, const SysTimeRec& st) {
    FileTime64 ft;
    if (!st.toFileTime(ft)) ft.clear();
    setEntryTimes(entry, ft);
}

bool setListedTime(int y, int mo, int d, int h, int mi, int sec, ListedEntry& entry) {
    if (y < 1 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > DateParser::daysInMonth(y, mo) ||
        h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59)
        return false;
    SysTimeRec st;
    st.m_year = static_cast<uint16_t>(y);
    st.m_month = static_cast<uint16_t>(mo);
    st.m_day = static_cast<uint16_t>(d);
    st.m_dayOfWeek = static_cast<uint16_t>(DateParser::dayOfWeek(y, mo, d));
    st.m_hour = static_cast<uint16_t>(h);
    st.m_minute = static_cast<uint16_t>(mi);
    st.m_second = static_cast<uint16_t>(sec);
    setEntryTimesFrom(entry, st);
    return true;
}

bool timestampToFileTime(std::string_view value, FileTime64& out) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    bool plain = value.size() >= 14;
    for (size_t i = 0; plain && i < 14; ++i)
        plain = value[i] >= '0' && value[i] <= '9';
    if (plain) {
        // Fourteen digits: what the scan below reads, without its cost.
        auto num = [&](size_t at, size_t n) {
            int v = 0;
            for (size_t i = at; i < at + n; ++i)
                v = v * 10 + (value[i] - '0');
            return v;
        };
        y = num(0, 4);
        mo = num(4, 2);
        d = num(6, 2);
        h = num(8, 2);
        mi = num(10, 2);
        sec = num(12, 2);
    } else if (scanField(value, "%04d%02d%02d%02d%02d%02d", &y, &mo, &d, &h, &mi, &sec) != 6) {
        return false;
    }
    SysTimeRec st;
    st.m_year = static_cast<uint16_t>(y);
    st.m_month = static_cast<uint16_t>(mo);
    st.m_day = static_cast<uint16_t>(d);
    st.m_hour = static_cast<uint16_t>(h);
    st.m_minute = static_cast<uint16_t>(mi);
    st.m_second = static_cast<uint16_t>(sec);
    if (y < 0 || y > 30827 || !st.toFileTime(out)) out.clear();
    return true;
}

} // namespace tessaro::ftplisting
