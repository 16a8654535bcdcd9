#include "ftp/listing/ListingHelpers.h"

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

std::string_view LineCursor::restOfLine() const {
    const char* e = m_end;
    while (e > m_p && (e[-1] == '\r' || e[-1] == '\n'))
        --e;
    return {m_p, static_cast<size_t>(e - m_p)};
}

bool TextLines::next(std::string_view& line) {
    if (m_done) return false;
    const void* lf = std::memchr(m_p, '\n', static_cast<size_t>(m_end - m_p));
    const char* stop = lf != nullptr ? static_cast<const char*>(lf) : m_end;
    line = std::string_view(m_p, static_cast<size_t>(stop - m_p));
    if (lf == nullptr)
        m_done = true;
    else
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
