#pragma once

#include <cstdint>

namespace tessaro {

class FileTime64;

// A calendar date and time in the Windows SYSTEMTIME layout (month 1-12, day
// of week 0 = Sunday), plus one flag byte that its users give a meaning.
// Parsed dates are in UTC.
class SysTimeRec {
public:
    SysTimeRec() = default;

    // All fields 0.
    void clear();
    // All eight fields and the flag 0.
    void clearAll() { clear(); }
    // The current local time; flag 1.
    void setCurrentLocal();
    // The current UTC time; flag 0.
    void setCurrentUtc();
    // Moves the date by `days` (may be negative) via its OLE date: the weekday
    // is recomputed, the time keeps whole seconds and milliseconds become 0.
    // Returns false and leaves the record alone when it holds no valid date
    // or the result falls outside the OLE range (years 100 to 9999).
    [[nodiscard]] bool addDays(int32_t days);
    // SystemTimeToFileTime; false for a record that is not a valid date of
    // the years 1601 to 30827.
    [[nodiscard]] bool toFileTime(FileTime64& out) const;
    // FileTimeToSystemTime (no zone applied; the day of week computed);
    // false, and the record unchanged, for a value past the year 30827.
    [[nodiscard]] bool fromFileTime(const FileTime64& ft);

    uint16_t m_year = 0;
    uint16_t m_month = 0;
    uint16_t m_dayOfWeek = 0;
    uint16_t m_day = 0;
    uint16_t m_hour = 0;
    uint16_t m_minute = 0;
    uint16_t m_second = 0;
    uint16_t m_milliseconds = 0;
    uint8_t m_flag = 0;
};

class StringBuffer;

// Appends "Sun, 02 Jan 2011 10:20:30 +0100": the record's fields followed by
// the machine's current zone offset (not the record's own). A day of week
// above 6 reads as Sunday, a month of 0 or above 12 as January.
void formatRfc822Date(const SysTimeRec& rec, StringBuffer& out);

} // namespace tessaro
