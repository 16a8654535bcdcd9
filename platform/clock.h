#pragma once

#include <cstdint>
#include <ctime>

// Wall-clock time, calendar conversions and the local time zone. Dates are
// handed over in the Windows shapes the library works with: a SYSTEMTIME-like
// record and FILETIME counts (100-nanosecond units since 1601-01-01 UTC).
// Local time and the zone come from the C library's time-zone rules (TZ).
namespace tessaro::platform {

// The Windows SYSTEMTIME layout: day of week 0 = Sunday, month 1-12.
struct SystemTime {
    uint16_t year = 0;
    uint16_t month = 0;
    uint16_t dayOfWeek = 0;
    uint16_t day = 0;
    uint16_t hour = 0;
    uint16_t minute = 0;
    uint16_t second = 0;
    uint16_t milliseconds = 0;
};

// FILETIME of 1970-01-01 00:00:00 UTC.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ull;

// The current time in UTC and in local time.
void getSystemTime(SystemTime& out);
void getLocalTime(SystemTime& out);
// The current UTC time as a FILETIME count.
uint64_t getSystemTimeAsFileTime();

// Calendar record to FILETIME and back (no zone involved). The record must be
// a valid date of the years 1601 to 30827 with time fields in range; the day
// of week is ignored on the way in and computed on the way out. False (and
// the last error ERROR_INVALID_PARAMETER) otherwise.
[[nodiscard]] bool systemTimeToFileTime(const SystemTime& st, uint64_t& out);
bool fileTimeToSystemTime(uint64_t ft, SystemTime& out);

// UTC FILETIME to local FILETIME and back. The zone offset applied is the one
// in effect at that instant (so a summer date keeps its summer offset).
[[nodiscard]] bool fileTimeToLocalFileTime(uint64_t utc, uint64_t& local);
bool localFileTimeToFileTime(uint64_t local, uint64_t& utc);

// GetTimeZoneInformation's answer.
constexpr uint32_t kTimeZoneIdUnknown = 0;
constexpr uint32_t kTimeZoneIdStandard = 1;
constexpr uint32_t kTimeZoneIdDaylight = 2;

// The zone record: biases in minutes west of UTC (UTC = local + bias). The
// transition dates are not reported (left zero); the names are the zone's
// abbreviations.
struct TimeZoneInformation {
    int32_t bias = 0;
    char standardName[32] = {};
    SystemTime standardDate;
    int32_t standardBias = 0;
    char daylightName[32] = {};
    SystemTime daylightDate;
    int32_t daylightBias = 0;
};

// Fills the record for the current moment; returns kTimeZoneIdDaylight while
// daylight-saving time is in effect, kTimeZoneIdStandard when the zone has
// daylight time but it is not in effect, kTimeZoneIdUnknown when it has none.
uint32_t getTimeZoneInformation(TimeZoneInformation& out);

// C run-time calendar time: seconds since 1970-01-01 UTC.
int64_t currentUnixTime();
// Broken-down local or UTC time of a calendar time; false when out of range.
[[nodiscard]] bool localTime(int64_t t, std::tm& out);
bool utcTime(int64_t t, std::tm& out);
// The calendar time of a broken-down local time (the C library's mktime,
// which normalises the fields); -1 when it cannot be represented.
int64_t makeLocalTime(std::tm& t);

} // namespace tessaro::platform
