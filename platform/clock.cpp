#include "platform/clock.h"

#include "platform/errors.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>

namespace tessaro::platform {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date, and back (the civil
// calendar algorithms: eras of 400 years starting in March).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool isLeap(unsigned y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned daysInMonth(unsigned y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Seconds (floor) and 100-ns remainder of a FILETIME relative to 1970.
void splitFileTime(uint64_t ft, int64_t& secs, uint32_t& rest) {
    int64_t rel = static_cast<int64_t>(ft / kFileTimeTicksPerSecond) -
                  static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
    secs = rel;
    rest = static_cast<uint32_t>(ft % kFileTimeTicksPerSecond);
}

// tzset() looks at TZ again and, for the system zone or a named zone file,
// stats that file on every call: too dear when a listing converts a million
// times. Each thread calls it when TZ has changed since its last call, and
// at least once a second, so a changed system zone still shows.
void followZoneSetting() {
    thread_local bool known = false;
    thread_local bool hadTz = false;
    thread_local std::string lastTz;
    thread_local time_t lastSecond = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const char* tz = std::getenv("TZ");
    if (known && now.tv_sec == lastSecond && (tz != nullptr) == hadTz &&
        (tz == nullptr || lastTz == tz))
        return;
    tzset();
    known = true;
    lastSecond = now.tv_sec;
    hadTz = tz != nullptr;
    lastTz = tz != nullptr ? tz : "";
}

// Offset east of UTC in seconds in effect at calendar time t.
bool offsetAt(int64_t t, long& gmtoff) {
    followZoneSetting();
    time_t tt = static_cast<time_t>(t);
    struct tm tmv {};
    if (localtime_r(&tt, &tmv) == nullptr) return false;
    gmtoff = tmv.tm_gmtoff;
    return true;
}

void fillFromTimespec(const timespec& ts, bool local, SystemTime& out) {
    struct tm tmv {};
    time_t t = ts.tv_sec;
    if (local) followZoneSetting();
    if (local)
        localtime_r(&t, &tmv);
    else
        gmtime_r(&t, &tmv);
    out.year = static_cast<uint16_t>(tmv.tm_year + 1900);
    out.month = static_cast<uint16_t>(tmv.tm_mon + 1);
    out.dayOfWeek = static_cast<uint16_t>(tmv.tm_wday);
    out.day = static_cast<uint16_t>(tmv.tm_mday);
    out.hour = static_cast<uint16_t>(tmv.tm_hour);
    out.minute = static_cast<uint16_t>(tmv.tm_min);
    // A leap second shows as :60 in some zone files; Windows never does.
    out.second = static_cast<uint16_t>(tmv.tm_sec > 59 ? 59 : tmv.tm_sec);
    out.milliseconds = static_cast<uint16_t>(ts.tv_nsec / 1000000L);
}

} // namespace

void getSystemTime(SystemTime& out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    fillFromTimespec(ts, false, out);
}

void getLocalTime(SystemTime& out) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    fillFromTimespec(ts, true, out);
}

uint64_t getSystemTimeAsFileTime() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFileTimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * kFileTimeTicksPerSecond +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

bool systemTimeToFileTime(const SystemTime& st, uint64_t& out) {
    if (st.year < 1601 || st.year > 30827 || st.month < 1 || st.month > 12 || st.day < 1 ||
        st.day > daysInMonth(st.year, st.month) || st.hour > 23 || st.minute > 59 ||
        st.second > 59 || st.milliseconds > 999) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    int64_t days = daysFromCivil(st.year, st.month, st.day) - daysFromCivil(1601, 1, 1);
    uint64_t secs =
        static_cast<uint64_t>(days) * 86400u + st.hour * 3600u + st.minute * 60u + st.second;
    out = secs * kFileTimeTicksPerSecond + st.milliseconds * 10000u;
    return true;
}

bool fileTimeToSystemTime(uint64_t ft, SystemTime& out) {
    // Windows refuses values with the top bit set.
    if (ft >= 0x8000000000000000ull) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    uint64_t secs = ft / kFileTimeTicksPerSecond;
    int64_t days = static_cast<int64_t>(secs / 86400u) + daysFromCivil(1601, 1, 1);
    uint32_t sod = static_cast<uint32_t>(secs % 86400u);
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    out.year = static_cast<uint16_t>(y);
    out.month = static_cast<uint16_t>(m);
    out.day = static_cast<uint16_t>(d);
    // 1970-01-01 was a Thursday.
    int64_t wd = (days + 4) % 7;
    out.dayOfWeek = static_cast<uint16_t>(wd < 0 ? wd + 7 : wd);
    out.hour = static_cast<uint16_t>(sod / 3600u);
    out.minute = static_cast<uint16_t>(sod / 60u % 60u);
    out.second = static_cast<uint16_t>(sod % 60u);
    out.milliseconds = static_cast<uint16_t>(ft % kFileTimeTicksPerSecond / 10000u);
    return true;
}

bool fileTimeToLocalFileTime(uint64_t utc, uint64_t& local) {
    int64_t secs;
    uint32_t rest;
    splitFileTime(utc, secs, rest);
    long off = 0;
    if (!offsetAt(secs, off)) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    int64_t shifted = static_cast<int64_t>(utc) + static_cast<int64_t>(off) * 10000000LL;
    if (shifted < 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    local = static_cast<uint64_t>(shifted);
    return true;
}

bool localFileTimeToFileTime(uint64_t local, uint64_t& utc) {
    int64_t secs;
    uint32_t rest;
    splitFileTime(local, secs, rest);
    // The offset at the local reading taken as UTC, then once more at the
    // corrected instant, settles on the right side of a zone change.
    long off = 0;
    if (!offsetAt(secs, off) || !offsetAt(secs - off, off)) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    int64_t shifted = static_cast<int64_t>(local) - static_cast<int64_t>(off) * 10000000LL;
    if (shifted < 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    utc = static_cast<uint64_t>(shifted);
    return true;
}

uint32_t getTimeZoneInformation(TimeZoneInformation& out) {
    out = TimeZoneInformation{};
    tzset();
    time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    // `timezone` is the standard offset in seconds west, `daylight` tells
    // whether the zone has a daylight-saving rule at all.
    out.bias = static_cast<int32_t>(timezone / 60);
    out.standardBias = 0;
    std::strncpy(out.standardName, tzname[0] ? tzname[0] : "", sizeof out.standardName - 1);
    std::strncpy(out.daylightName, tzname[1] ? tzname[1] : "", sizeof out.daylightName - 1);
    if (tmv.tm_isdst > 0) {
        out.daylightBias = static_cast<int32_t>(-tmv.tm_gmtoff / 60) - out.bias;
        return kTimeZoneIdDaylight;
    }
    // Outside daylight time the current offset is the standard one; prefer it
    // over `timezone`, which follows the zone's latest rules.
    out.bias = static_cast<int32_t>(-tmv.tm_gmtoff / 60);
    if (!daylight) return kTimeZoneIdUnknown;
    out.daylightBias = -60;
    return kTimeZoneIdStandard;
}

int64_t currentUnixTime() {
    // The same clock as the other current-time forms: time() reads a coarse
    // copy that can still show the previous second just after it ends.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

bool localTime(int64_t t, std::tm& out) {
    // localtime_r need not look at TZ again; this makes every local
    // conversion follow the zone setting of the moment.
    followZoneSetting();
    time_t tt = static_cast<time_t>(t);
    return localtime_r(&tt, &out) != nullptr;
}

bool utcTime(int64_t t, std::tm& out) {
    time_t tt = static_cast<time_t>(t);
    return gmtime_r(&tt, &out) != nullptr;
}

int64_t makeLocalTime(std::tm& t) {
    tzset();
    return static_cast<int64_t>(mktime(&t));
}

} // namespace tessaro::platform
