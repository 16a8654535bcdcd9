/*
 * Converts between Unix time and FILETIME ticks and prints a FILETIME as a date. Formatting goes
 * through fileTimeToUnixTime, then splits the seconds into days and time of day for civilFromDays.
 */
#include "core/os/UnixTime.h"

#include "core/text/StringBuffer.h"

#include <cstdio>

namespace tessaro {

namespace {

constexpr int64_t kEpochDifferenceSeconds = 11644473600LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day last; January
    // and February are given back to the next year at the end. For z = 0 this yields year 1969,
    // month 1, then 1970.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

} // namespace

uint64_t unixTimeToFileTime(int64_t seconds, uint32_t nanoseconds) {
    int64_t ticks = (seconds + kEpochDifferenceSeconds) * kTicksPerSecond + nanoseconds / 100;
    // Times before 1601 have no FILETIME and become 0.
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

int64_t fileTimeToUnixTime(uint64_t fileTime, uint32_t* nanoseconds) {
    int64_t t = static_cast<int64_t>(fileTime) - kEpochDifferenceSeconds * kTicksPerSecond;
    int64_t secs = t / kTicksPerSecond;
    int64_t rest = t % kTicksPerSecond;
    // Division truncates toward zero, so times before 1970 are rounded down here: one tick before
    // gives -1 s and 999999900 ns.
    if (rest < 0) {
        rest += kTicksPerSecond;
        --secs;
    }
    if (nanoseconds != nullptr) *nanoseconds = static_cast<uint32_t>(rest * 100);
    return secs;
}

void formatFileTimeMdy(uint64_t fileTime, StringBuffer& out) {
    int64_t secs = fileTimeToUnixTime(fileTime, nullptr);
    int64_t days = secs / 86400;
    int64_t rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char text[64];
    std::snprintf(text, sizeof text, "%02u/%02u/%04lld %02d:%02d:%02d", m, d,
                  static_cast<long long>(y), static_cast<int>(rem / 3600),
                  static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
    out.append(text);
}

} // namespace tessaro
