#pragma once

#include <cstdint>
#include <ctime>

namespace tessaro {

class DataBuffer;
class StringBuffer;
class SysTimeRec;

// Calendar arithmetic and date texts: OLE Automation dates (a double
// counting days from 1899-12-30), RFC 822 and ISO 8601 dates parsed into
// UTC, the current local time as an RFC 822 date, and a strftime-style
// formatter with English names whatever the locale.
class DateParser {
public:
    DateParser() = default;
    virtual ~DateParser();

    // Day numbers of valid OLE dates: -657434 (0100-01-01) to 2958465
    // (9999-12-31), each with any time of that day.
    static constexpr double kMinOleDate = -657434.0;
    static constexpr double kMaxOleDate = 2958465.0;

    // The OLE date of a record; 2.0 (1900-01-01) for a year above 9999, a
    // month outside 1-12 or a day outside the month. Hour, minute or second
    // out of range count as 0.
    static double sysTimeToOleDate(const SysTimeRec& st);
    // The record of an OLE date, rounded to the second (milliseconds 0); the
    // current UTC time when the date's day is out of range.
    static void oleDateToSysTime(double date, SysTimeRec& out);

    // out = now (UTC) as a FILETIME, 8 bytes, least significant first.
    static void currentFileTimeBytes(DataBuffer& out);

    // Day of week (0 = Sunday) of a Gregorian date.
    static int dayOfWeek(int year, int month, int day);
    static bool isLeapYear(int year);
    static int daysInMonth(int year, int month);

    // RFC 822 / 2822 date ("Sat, 12 Dec 2026 15:30:00 +0100") into a UTC
    // record; texts shaped like "yyyy-mm-ddT..." go to parseIsoDate. False
    // when unparsable or the date is impossible (31 April, hour 24 ...).
    [[nodiscard]] static bool parseRfc822Date(const char* text, SysTimeRec& out);
    // ISO 8601 date or date-time ("2010-01-01T10:00:00+01:00", "20100101")
    // into a UTC record. Without a time part the time fields are left as they
    // were. False when unparsable or impossible.
    [[nodiscard]] static bool parseIsoDate(const char* text, SysTimeRec& out);

private:
    [[nodiscard]] static bool parseIsoInto(const char* text, SysTimeRec& out);

public:
    // Sets out to the local time now, RFC 822 style, ending in the zone's
    // offset from UTC: "Sat, 12 Dec 2026 15:30:00 +0100".
    static void currentDateRfc822(StringBuffer& out);

    // strftime-style formatting of a broken-down time into out (at most size
    // bytes including the terminating NUL; longer results are cut). Returns
    // the number of bytes written before the NUL.
    static int32_t formatDateTime(char* out, int32_t size, const char* format, const std::tm& t);
};

} // namespace tessaro
