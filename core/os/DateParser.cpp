/*
 * Converts dates between text, date records and OLE day numbers, and supplies the current time as
 * text or bytes. Both text parsers move a bounded Cursor over the input, check the date with
 * setDate and let applyZone shift the clock time to UTC; that shift can change the date, so
 * setDate must run first. The public parsers hand a record to the caller only on success. In the
 * other direction, format reads a std::tm and writes through Out, which cuts the text to fit the
 * buffer. Day and month names come from the tables here, not from the locale.
 */
#include "core/os/DateParser.h"

#include "core/os/SysTimeRec.h"
#include "core/os/TessaroTimeZone.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "platform/clock.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tessaro {

namespace {

// Days before each month in a common year.
const int kDaysBefore[13] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};

// Indexed by tm_wday, where Sunday is 0.
const char* const kDayNames[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kDayNamesFull[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kMonthNamesFull[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};
// Lower case, because parseRfc822Date lowers its buffer before matching, and three letters,
// because indexOfPrefix compares no more: "thu" and "thursday" both match entry 4.
const char* const kParseDays[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const char* const kParseMonths[12] = {"jan", "feb", "mar", "apr", "may", "jun",
                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// Month abbreviations of Romance and German mail software.
const char* const kParseMonths2[12] = {"ian", "fev", "mar", "apr", "mai", "jun",
                                       "jul", "aug", "set", "okt", "nov", "dez"};

// Upper bound on the text a date parser looks at; dates are short.
constexpr size_t kMaxDateText = 199;
// Digits accepted in one number; keeps every value far inside int32_t.
constexpr int kMaxDigits = 9;

// Unlike isspace and its kin, these helpers ignore the locale and accept negative char values,
// which occur in non-ASCII text.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A read position in a text range [p, end).
struct Cursor {
    // p does not move past end. At the end peek gives '\0', so callers can test for a character
    // without asking atEnd first.
    const char* p;
    const char* end;

    bool atEnd() const { return p >= end; }
    char peek() const { return p < end ? *p : '\0'; }
    void skipBlanks() {
        while (p < end && isBlank(*p))
            ++p;
    }
    // Reads a run of digits (at most maxDigits of them); false when there is
    // none or it is longer.
    bool number(int& out, int maxDigits = kMaxDigits) {
        const char* start = p;
        int v = 0;
        while (p < end && isDigit(*p)) {
            // A run that is too long fails with p already moved over its first maxDigits digits,
            // and out untouched. A caller that wants another attempt must keep a copy of the
            // cursor.
            if (p - start >= maxDigits) return false;
            v = v * 10 + (*p - '0');
            ++p;
        }
        if (p == start) return false;
        out = v;
        return true;
    }
    // Exactly n digits.
    bool fixedDigits(int n, int& out) {
        // On failure neither p nor out changes, so another reading can start from the same place.
        if (end - p < n) return false;
        int v = 0;
        for (int i = 0; i < n; ++i) {
            if (!isDigit(p[i])) return false;
            v = v * 10 + (p[i] - '0');
        }
        p += n;
        out = v;
        return true;
    }
};

bool validTime(int h, int m, int s) {
    // 60 is a leap second, which the record cannot hold; it reads as 59.
    return h >= 0 && h <= 23 && m >= 0 && m <= 59 && s >= 0 && s <= 60;
}

// Sets the time and moves the record to UTC: the local reading plus the
// offset's opposite (zoneSign +1 for "-hhmm" zones, -1 for "+hhmm").
bool applyZone(SysTimeRec& st, int hour, int minute, int zoneSign, int zoneHours, int zoneMinutes) {
    // With "01:30 +0200" this is 90 - 120 = -30; one day back makes it 1410, so the result is
    // 23:30 on the previous day. The callers keep zones to 23:59 at most, so the total strays by
    // less than a day and each loop runs at most once.
    int minutes = hour * 60 + minute + zoneSign * (zoneHours * 60 + zoneMinutes);
    int days = 0;
    while (minutes < 0) {
        minutes += 1440;
        --days;
    }
    while (minutes > 1439) {
        minutes -= 1440;
        ++days;
    }
    // The record must already hold its date. If the date cannot be moved, hour and minute are left
    // as they were.
    if (days != 0 && !st.addDays(days)) return false;
    st.m_hour = static_cast<uint16_t>(minutes / 60);
    st.m_minute = static_cast<uint16_t>(minutes % 60);
    return true;
}

// The fields are written only after the whole date has passed, so 29 February 2023 is refused
// without a trace. The day of week is computed here and never taken from the text.
bool setDate(SysTimeRec& st, int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DateParser::daysInMonth(year, month))
        return false;
    st.m_year = static_cast<uint16_t>(year);
    st.m_month = static_cast<uint16_t>(month);
    st.m_day = static_cast<uint16_t>(day);
    st.m_dayOfWeek = static_cast<uint16_t>(DateParser::dayOfWeek(year, month, day));
    return true;
}

// Compares three characters and returns the zero-based index of the first match, or -1. The word
// must be lower case and lie in a terminated buffer, where strncmp stops at the end of a shorter
// word.
int indexOfPrefix(const char* word, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (std::strncmp(word, names[i], 3) == 0) return i;
    return -1;
}

// Named zones of RFC 822 as minutes east of UTC; any other name is UTC.
// The single military letters are unreliable in practice (RFC 822 gave them
// the wrong signs), so like "z" they all count as UTC, as RFC 5322 says.
int namedZoneMinutes(const char* word, size_t n) {
    struct Zone {
        const char* name;
        int minutes;
    };
    static const Zone kZones[] = {
        {"ut", 0},        {"gmt", 0},       {"z", 0},         {"est", -5 * 60},
        {"edt", -4 * 60}, {"cst", -6 * 60}, {"cdt", -5 * 60}, {"mst", -7 * 60},
        {"mdt", -6 * 60}, {"pst", -8 * 60}, {"pdt", -7 * 60},
    };
    // Length and letters must both match, so "est" gives -300 while "estx" falls through to 0.
    for (const auto& z : kZones)
        if (std::strlen(z.name) == n && std::strncmp(word, z.name, n) == 0) return z.minutes;
    return 0;
}

// ---- Formatter -------------------------------------------------------------

class Out {
public:
    Out(char* buf, int32_t size) : m_buf(buf), m_size(size) {}
    void put(char c) {
        // One byte stays reserved for the terminator: a size of 4 takes three characters and drops
        // the rest. A null buffer or a size of 0 or 1 takes none.
        if (m_buf != nullptr && m_len + 1 < m_size) m_buf[m_len++] = c;
    }
    void put(const char* s) {
        while (*s)
            put(*s++);
    }
    // fmt must hold exactly one %lld conversion. The long long parameter widens the int fields of
    // std::tm, so value and conversion agree.
    void num(const char* fmt, long long v) {
        char tmp[32];
        std::snprintf(tmp, sizeof tmp, fmt, v);
        put(tmp);
    }
    // Returns the characters kept, without the terminator; text that was cut off is not counted.
    int32_t finish() {
        if (m_buf != nullptr && m_size > 0) m_buf[m_len] = '\0';
        return m_len;
    }

private:
    char* m_buf;
    int32_t m_size;
    int32_t m_len = 0;
};

// A std::tm filled with out-of-range values prints "?" instead of reading outside the table.
const char* nameOr(const char* const* names, int count, int i) {
    return (i >= 0 && i < count) ? names[i] : "?";
}

// ISO 8601 week-based year and week of a broken-down time. Fields may hold
// any int, so the arithmetic is done in 64 bits.
void isoWeek(const std::tm& t, long long& isoYear, long long& week) {
    // 1 January 2021, a Friday, has tm_yday 0 and wd 4, so week is (0 - 4 + 10) / 7 = 0. That is
    // below 1, so the day belongs to the last week of 2020, which is week 53.
    long long year = static_cast<long long>(t.tm_year) + 1900;
    long long wd = (static_cast<long long>(t.tm_wday) + 6) % 7; // Monday 0
    week = (static_cast<long long>(t.tm_yday) - wd + 10) / 7;
    auto weeksIn = [](long long y) {
        // p(y) is the weekday of 31 December of year y, with Sunday as 0. A year has 53 weeks when
        // it ends on a Thursday (4) or begins on one, which means the year before ended on a
        // Wednesday (3).
        auto p = [](long long x) { return (x + x / 4 - x / 100 + x / 400) % 7; };
        return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
    };
    isoYear = year;
    if (week < 1) {
        isoYear = year - 1;
        week = weeksIn(isoYear);
    } else if (week > weeksIn(year)) {
        // 30 December 2024, a Monday, comes out as week 53, but 2024 has 52, so it is week 1 of
        // 2025.
        isoYear = year + 1;
        week = 1;
    }
}

// Compound codes such as %c and %T call format again with a fixed pattern. Those patterns hold
// only simple codes, so the recursion goes one level deep.
void format(Out& o, const char* f, const std::tm& t) {
    for (; *f; ++f) {
        if (*f != '%') {
            o.put(*f);
            continue;
        }
        char c = *++f;
        // A lone "%" at the end is written as it is. Leaving the loop here keeps its ++f from
        // stepping over the terminator.
        if (c == '\0') {
            o.put('%');
            break;
        }
        const long long year = static_cast<long long>(t.tm_year) + 1900;
        const long long yday = t.tm_yday, wday = t.tm_wday;
        // Hours 0 and 12 both read as 12, and 13 reads as 1.
        const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
        switch (c) {
        case 'a':
            o.put(nameOr(kDayNames, 7, t.tm_wday));
            break;
        case 'A':
            o.put(nameOr(kDayNamesFull, 7, t.tm_wday));
            break;
        case 'b':
        case 'h':
            o.put(nameOr(kMonthNames, 12, t.tm_mon));
            break;
        case 'B':
            o.put(nameOr(kMonthNamesFull, 12, t.tm_mon));
            break;
        case 'C':
            o.num("%02lld", year / 100);
            break;
        case 'd':
            o.num("%02lld", t.tm_mday);
            break;
        case 'e':
            o.num("%2lld", t.tm_mday);
            break;
        case 'H':
            o.num("%02lld", t.tm_hour);
            break;
        case 'I':
            o.num("%02lld", hour12);
            break;
        case 'j':
            // tm_yday starts at 0, so 1 January prints as 001.
            o.num("%03lld", yday + 1);
            break;
        case 'k':
            o.num("%2lld", t.tm_hour);
            break;
        case 'l':
            o.num("%2lld", hour12);
            break;
        case 'm':
            o.num("%02lld", static_cast<long long>(t.tm_mon) + 1);
            break;
        case 'M':
            o.num("%02lld", t.tm_min);
            break;
        case 'S':
            o.num("%02lld", t.tm_sec);
            break;
        case 'p':
            o.put(t.tm_hour >= 12 ? "pm" : "am");
            break;
        case 'u':
            // Here Sunday is 7, whereas %w prints it as 0.
            o.num("%lld", t.tm_wday == 0 ? 7 : t.tm_wday);
            break;
        case 'w':
            o.num("%lld", t.tm_wday);
            break;
        case 'U':
            // Weeks start on Sunday, and days before the first Sunday are week 0. If 1 January is
            // a Wednesday, it gives (0 + 7 - 3) / 7 = 0, and Sunday the 5th gives (4 + 7 - 0) / 7
            // = 1.
            o.num("%02lld", (yday + 7 - wday) / 7);
            break;
        case 'W':
            // The same count with weeks starting on Monday: (wday + 6) % 7 renumbers the days so
            // that Monday is 0.
            o.num("%02lld", (yday + 7 - (wday + 6) % 7) / 7);
            break;
        case 'G':
        case 'g':
        case 'V': {
            long long isoYear, week;
            isoWeek(t, isoYear, week);
            if (c == 'G')
                o.num("%lld", isoYear);
            else if (c == 'g')
                o.num("%02lld", ((isoYear % 100) + 100) % 100);
            else
                o.num("%02lld", week);
            break;
        }
        case 'y':
            // The second modulo keeps years below zero in range: -1 prints as 99.
            o.num("%02lld", ((year % 100) + 100) % 100);
            break;
        case 'Y':
            o.num("%04lld", year);
            break;
        case 'n':
            o.put('\n');
            break;
        case 't':
            o.put('\t');
            break;
        case 's': {
            // The call gets a copy of its own, so nothing it does to the fields can affect the
            // codes that follow.
            std::tm copy = t;
            o.num("%lld", static_cast<long long>(platform::makeLocalTime(copy)));
            break;
        }
        case 'Z':
            o.put('?');
            break;
        case 'c':
            format(o, "%a %b %e %H:%M:%S %Y", t);
            break;
        case 'D':
        case 'x':
            format(o, "%m/%d/%y", t);
            break;
        case 'F':
            format(o, "%Y-%m-%d", t);
            break;
        case 'R':
            format(o, "%H:%M", t);
            break;
        case 'T':
        case 'X':
            format(o, "%H:%M:%S", t);
            break;
        case 'r':
            format(o, "%I:%M:%S %p", t);
            break;
        case 'v':
            format(o, "%e-%b-%Y", t);
            break;
        case '%':
            o.put('%');
            break;
        // An unknown code is passed through with its "%", so a mistake in the pattern shows up in
        // the output.
        default:
            o.put('%');
            o.put(c);
            break;
        }
    }
}

} // namespace

DateParser::~DateParser() = default;

bool DateParser::isLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DateParser::daysInMonth(int year, int month) {
    // Months outside 1 to 12 have 0 days. The check also guards the table, whose 13th entry serves
    // December: 365 - 334 = 31.
    if (month < 1 || month > 12) return 0;
    if (month == 2 && isLeapYear(year)) return 29;
    return kDaysBefore[month] - kDaysBefore[month - 1];
}

int DateParser::dayOfWeek(int year, int month, int day) {
    if (month < 1 || month > 12) return 0;
    // The divisions below count leap days of earlier years only, so they use the year before; this
    // year's own leap day is added separately from March on.
    int y = year > 0 ? year - 1 : year;
    // A common year shifts the weekday by one, hence year % 7. For 1 January 2024 the sum is 505 -
    // 20 + 5 + 1 + 1 + 20 + 1 - 1 = 512, and 512 % 7 = 1, a Monday.
    int sum = kDaysBefore[month - 1] + y / 4 - y / 100 + y / 400 + (year > 0 ? 1 : 0) + year % 7 +
              20 + (month > 2 && isLeapYear(year) ? 1 : 0) + day - 1;
    int r = sum % 7;
    return r < 0 ? r + 7 : r;
}

double DateParser::sysTimeToOleDate(const SysTimeRec& st) {
    const int year = st.m_year;
    const int month = st.m_month;
    // An impossible date yields 2.0, which is 1 January 1900, so callers cannot tell it from that
    // real date. Time fields out of range are merely taken as 0.
    if (year > 9999 || month < 1 || month > 12) return 2.0;
    const int hour = st.m_hour > 23 ? 0 : st.m_hour;
    const int minute = st.m_minute > 59 ? 0 : st.m_minute;
    const int second = st.m_second > 59 ? 0 : st.m_second;
    const bool leap = isLeapYear(year);
    if (st.m_day == 0 || st.m_day > daysInMonth(year, month)) return 2.0;

    long days = static_cast<long>(year) * 365 + year / 4 - year / 100 + year / 400 +
                kDaysBefore[month - 1] + st.m_day;
    // year / 4 has already counted this year's leap day, which January and February have not
    // reached. For 1 January 2000 that leaves 730485, and 730485 - 693959 = 36526.
    if (leap && month <= 2) --days;
    days -= 693959L;
    const double t = static_cast<double>(hour * 3600 + minute * 60 + second) / 86400.0;
    // In an OLE date the fraction is a time of day whatever the sign. Before day 0 it is therefore
    // subtracted: 06:00 on 29 December 1899 is -1.25, not -0.75.
    return days >= 0 ? static_cast<double>(days) + t : static_cast<double>(days) - t;
}

void DateParser::oleDateToSysTime(double date, SysTimeRec& out) {
    // The range covers whole days: every time of 0100-01-01 and 9999-12-31.
    if (!(date > kMinOleDate - 1.0 && date < kMaxOleDate + 1.0)) {
        // The test is written as a negated "inside the range", so a NaN, which fails every
        // comparison, also ends here and gives the current time.
        out.setCurrentUtc();
        return;
    }
    // The time is cut to whole seconds below. Half a second is added to the magnitude first,
    // because a stored fraction can lie just under the second it stands for.
    const double halfSecond = 0.5 / 86400.0;
    double d = date + (date > 0.0 ? halfSecond : -halfSecond);
    // Rounding must not carry the last second of the range into year 10000.
    if (d >= kMaxOleDate + 1.0 || d <= kMinOleDate - 1.0) d = date;
    const long dayNumber = static_cast<long>(d); // toward zero
    // The sign belongs to the day number only, so the time comes from the magnitude: -1.25 is day
    // -1 at 21600 seconds, 06:00.
    d = std::fabs(d);
    const long secsInDay = static_cast<long>((d - std::floor(d)) * 86400.0);

    // Days from 0000-03-01 in the proleptic Gregorian calendar: the 400-,
    // 100-, 4- and 1-year cycles, with the leap day at the end of each year.
    long z = dayNumber + 693959L - 60; // 0 = 0000-03-01
    // Day 36526 gives z = 730425, era 4 and doe 146037, then yoe 399 and doy 306. From these mp is
    // 10 and day 1, so the month is January and the year 399 + 1600 + 1 = 2000. The range check
    // above keeps z positive, so plain division is enough.
    const long era = z / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Five months from March on have 153 days, and this pattern of
    // lengths repeats, so integer division finds the month without a table.
    const long mp = (5 * doy + 2) / 153;
    const long day = doy - (153 * mp + 2) / 5 + 1;
    const long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the year that began in March, so they belong to the next calendar
    // year.
    const long year = yoe + era * 400 + (month <= 2 ? 1 : 0);

    out.m_year = static_cast<uint16_t>(year);
    out.m_month = static_cast<uint16_t>(month);
    out.m_day = static_cast<uint16_t>(day);
    // Sunday is 0: day 36526 gives 730484 % 7 = 6, a Saturday. The offset keeps the operand
    // positive for days before 1899-12-30 too.
    out.m_dayOfWeek = static_cast<uint16_t>((dayNumber + 693958L) % 7);
    out.m_hour = static_cast<uint16_t>(secsInDay / 3600);
    out.m_minute = static_cast<uint16_t>(secsInDay / 60 % 60);
    out.m_second = static_cast<uint16_t>(secsInDay % 60);
    out.m_milliseconds = 0;
}

// Replaces the content of out with eight bytes, lowest first. The shifts fix that order whatever
// the byte order of the machine.
void DateParser::currentFileTimeBytes(DataBuffer& out) {
    const uint64_t ft = platform::getSystemTimeAsFileTime();
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(ft >> (8 * i));
    out.clear();
    out.append(bytes, 8);
}

bool DateParser::parseIsoDate(const char* text, SysTimeRec& result) {
    // Work on a copy so that a failed parse leaves the caller's record as it
    // was; without a time part the time fields keep their values.
    SysTimeRec out = result;
    if (!parseIsoInto(text, out)) return false;
    result = out;
    return true;
}

bool DateParser::parseIsoInto(const char* text, SysTimeRec& out) {
    out.m_milliseconds = 0;
    out.m_dayOfWeek = 0;
    if (text == nullptr) return false;
    const char* end = text + ::strnlen(text, 4096);
    // The first "T" splits date from time. Only an upper-case one counts.
    const char* tpos = static_cast<const char*>(std::memchr(text, 'T', end - text));
    const char* dateEnd = tpos ? tpos : end;

    // Date: three numbers separated by "-" or blanks, or eight digits.
    int parts[3] = {0, 0, 0};
    int count = 0;
    Cursor c{text, dateEnd};
    while (count < 3) {
        while (!c.atEnd() && (isBlank(c.peek()) || c.peek() == '-'))
            ++c.p;
        if (!c.number(parts[count])) break;
        ++count;
    }
    // A solid run such as "20240131" was read above as one number, so it is read again as 4, 2 and
    // 2 digits. A ninth digit right after them is refused.
    if (count == 1) {
        Cursor d{text, dateEnd};
        d.skipBlanks();
        if (!d.fixedDigits(4, parts[0]) || !d.fixedDigits(2, parts[1]) ||
            !d.fixedDigits(2, parts[2]) || isDigit(d.peek()))
            return false;
        count = 3;
    }
    if (count < 3) return false;
    if (!setDate(out, parts[0], parts[1], parts[2])) return false;
    if (tpos == nullptr) return true;

    // Time: up to the zone, a trailing "Z" dropped, three numbers.
    const char* after = tpos + 1;
    const char* plus = static_cast<const char*>(std::memchr(after, '+', end - after));
    const char* minus = static_cast<const char*>(std::memchr(after, '-', end - after));
    // The time ends at the first "+" or "-", whichever comes sooner, so neither sign can be taken
    // for part of the time.
    const char* zone = plus ? plus : minus;
    const char* timeEnd = end;
    if (plus && plus < timeEnd) timeEnd = plus;
    if (minus && minus < timeEnd) timeEnd = minus;
    if (timeEnd > after && timeEnd[-1] == 'Z') --timeEnd;
    int hms[3];
    Cursor t{after, timeEnd};
    for (int i = 0; i < 3; ++i) {
        while (!t.atEnd() && (isBlank(t.peek()) || (i > 0 && t.peek() == ':')))
            ++t.p;
        // Hour, minute and second are all required, so "10:20" fails. Whatever follows the third
        // number, such as the ".123" of a fraction, is ignored.
        if (!t.number(hms[i])) return false;
    }
    if (!validTime(hms[0], hms[1], hms[2])) return false;

    int sign = -1, zh = 0, zm = 0;
    if (zone != nullptr) {
        // The zone without its ":" and "+"; a leading "-" gives the sign.
        char z[32];
        size_t n = 0;
        bool first = true;
        // "-05:30" becomes "0530" with sign 1. Only a leading "-" counts as a sign; a later one is
        // copied and then stops the digit reading.
        for (const char* p = zone; p < end && n + 1 < sizeof z; ++p) {
            if (*p == ':' || *p == '+') continue;
            if (first && *p == '-') {
                sign = 1;
                first = false;
                continue;
            }
            first = false;
            z[n++] = *p;
        }
        Cursor zc{z, z + n};
        Cursor two = zc;
        // Four digits are hours and minutes; otherwise the number is hours alone, so "+5" and
        // "+05" both mean five. "+530" reads as 530 hours and fails the range check below.
        if (two.fixedDigits(2, zh) && two.fixedDigits(2, zm)) {
        } else {
            zm = 0;
            zc.skipBlanks();
            if (!zc.number(zh)) return false;
        }
        if (zh > 23 || zm > 59) return false;
    }
    out.m_second = static_cast<uint16_t>(hms[2] > 59 ? 59 : hms[2]);
    return applyZone(out, hms[0], hms[1], sign, zh, zm);
}

bool DateParser::parseRfc822Date(const char* text, SysTimeRec& out) {
    if (text == nullptr) return false;
    char buf[kMaxDateText + 1];
    const size_t len = ::strnlen(text, kMaxDateText);
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    // This must come before the lowering, since both this test and parseIsoDate look for an
    // upper-case "T".
    if (len > 10 && buf[10] == 'T' && buf[4] == '-' && buf[7] == '-') return parseIsoDate(buf, out);

    for (size_t i = 0; i < len; ++i)
        buf[i] = lower(buf[i]);
    Cursor c{buf, buf + len};
    c.skipBlanks();
    if (c.atEnd()) return false;

    // An optional day name; the day of week is taken from the date itself.
    if (len - (c.p - buf) >= 3 && indexOfPrefix(c.p, kParseDays, 7) >= 0) {
        // Skips the whole word, so full day names pass as well; the comma after it is optional.
        while (!c.atEnd() && c.peek() >= 'a' && c.peek() <= 'z')
            ++c.p;
        c.skipBlanks();
        if (c.peek() == ',') ++c.p;
        c.skipBlanks();
        if (c.atEnd()) return false;
    }

    int day = 0, year = 0;
    if (!c.number(day)) return false;
    c.skipBlanks();
    const char* word = c.p;
    while (!c.atEnd() && c.peek() >= 'a' && c.peek() <= 'z')
        ++c.p;
    if (c.p - word < 3) return false;
    int month = indexOfPrefix(word, kParseMonths, 12);
    // The second table is tried only when the English one has no match: "mai" gives index 4, the
    // same as "may".
    if (month < 0) month = indexOfPrefix(word, kParseMonths2, 12);
    if (month < 0) return false;
    if (c.atEnd() || !isBlank(c.peek())) return false;
    c.skipBlanks();
    // The start is kept so that the count of digits decides, not the value: "24" becomes 2024 and
    // "103" becomes 2003, but "0024" stays year 24.
    const char* yearStart = c.p;
    if (!c.number(year)) return false;
    // Two- and three-digit years: 00-49 are 2000-2049, the rest 1900 on.
    if (c.p - yearStart <= 3) year += year > 49 ? 1900 : 2000;

    int hour = 0, minute = 0, second = 0;
    c.skipBlanks();
    // A time of day is required, with its colon directly after the hour; only the seconds may be
    // missing.
    if (!c.number(hour) || c.peek() != ':') return false;
    ++c.p;
    if (!c.number(minute)) return false;
    if (c.peek() == ':') {
        ++c.p;
        if (!c.number(second)) return false;
    }
    if (!validTime(hour, minute, second)) return false;

    // The zone: a number of hours and minutes, or a name.
    int sign = -1, zh = 0, zm = 0;
    c.skipBlanks();
    if (c.peek() == '+') ++c.p;
    if (!c.atEnd() && (c.peek() == '-' || isDigit(c.peek()))) {
        if (c.peek() == '-') {
            sign = 1;
            ++c.p;
        }
        // Up to three readings start from the same place: "0530", then "05:30", then hours alone
        // as "5" or "05". Working on a copy leaves c at the start for the next one. A run of three
        // digits, or of more than four, fails them all.
        Cursor z = c;
        if (z.fixedDigits(2, zh) && z.fixedDigits(2, zm) && !isDigit(z.peek())) {
        } else {
            z = c;
            if (z.fixedDigits(2, zh) && z.peek() == ':' && (++z.p, z.fixedDigits(2, zm))) {
            } else {
                z = c;
                zm = 0;
                if (!z.number(zh, 2) || isDigit(z.peek())) return false;
            }
        }
        if (zh > 23 || zm > 59) return false;
    } else if (!c.atEnd()) {
        const char* w = c.p;
        while (!c.atEnd() && !isBlank(c.peek()))
            ++c.p;
        // "est" gives -300, which becomes sign 1 with 5 hours, so 10:00 turns into 15:00 UTC. When
        // no zone is given at all, the zero offset set above stands and the time is taken as UTC.
        int east = namedZoneMinutes(w, static_cast<size_t>(c.p - w));
        sign = east < 0 ? 1 : -1;
        east = east < 0 ? -east : east;
        zh = east / 60;
        zm = east % 60;
    }

    // A fresh record is filled and copied out only at the end, so out is unchanged after any
    // failure.
    SysTimeRec st;
    if (!setDate(st, year, month + 1, day)) return false;
    st.m_second = static_cast<uint16_t>(second > 59 ? 59 : second);
    st.m_milliseconds = 0;
    st.m_flag = 0;
    if (!applyZone(st, hour, minute, sign, zh, zm)) return false;
    out = st;
    return true;
}

void DateParser::currentDateRfc822(StringBuffer& out) {
    std::tm t{};
    // A clock the zone rules cannot place leaves t at its zero date.
    (void)platform::localTime(platform::currentUnixTime(), t);
    char text[64];
    // The pattern ends with a blank because the zone is appended directly behind it.
    formatDateTime(text, sizeof text, "%a, %d %b %Y %H:%M:%S ", t);
    TessaroTimeZone tz;
    const int32_t b = tz.getBiasMinutes();
    // The sign comes from the bias itself, so zones less than an hour west
    // of UTC still read as negative.
    const int32_t a = b < 0 ? -b : b;
    char zone[16];
    // A positive bias lies west of UTC and prints with "-": 300 gives "-0500" and -330 gives
    // "+0530".
    std::snprintf(zone, sizeof zone, "%c%02d%02d", b > 0 ? '-' : '+', a / 60, a % 60);
    out.setString(text);
    out.append(zone);
}

int32_t DateParser::formatDateTime(char* out, int32_t size, const char* fmt, const std::tm& t) {
    Out o(out, size);
    // A null pattern leaves an empty, terminated string and a result of 0.
    if (fmt != nullptr) format(o, fmt, t);
    return o.finish();
}

} // namespace tessaro
