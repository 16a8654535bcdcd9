/*
 * Checks calendar records, 100-nanosecond counts since 1601, time zone conversion and tick
 * counters against Python's datetime, the C library and each other. Most tests turn a record into
 * a count with systemTimeToFileTime and compare counts, so a fault there shows in many of them.
 * The zone tests install a TZ rule through a scope object before asking for local time, since the
 * zone is state of the whole process. Live clocks are tested by bracketing one reading between two
 * others, which makes the order of the reads matter.
 */
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/ticks.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/TimeZoneScope.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <time.h>
#include <vector>

using namespace tessaro::platform;

namespace {} // namespace

TEST(PlatformClock, FileTimeConversionsAgreeWithPython) {
    // The rows cover the 1601 epoch, leap and non-leap century years, the end of Python's range
    // and the last year of the Windows range.
    struct Case {
        uint16_t y, mo, d, h, mi, s, ms;
    } cases[] = {
        {1601, 1, 1, 0, 0, 0, 0},        {1899, 12, 30, 0, 0, 0, 0},
        {1900, 2, 28, 23, 59, 59, 999},  {1970, 1, 1, 0, 0, 0, 0},
        {2000, 2, 29, 12, 0, 0, 1},      {2026, 12, 13, 14, 38, 34, 250},
        {2038, 1, 19, 3, 14, 8, 0},      {2100, 3, 1, 0, 0, 0, 0},
        {9999, 12, 31, 23, 59, 59, 999}, {30827, 12, 31, 23, 59, 59, 999},
    };
    std::ostringstream prog;
    prog << "import datetime\nbase = datetime.datetime(1601, 1, 1)\n";
    for (const auto& c : cases) {
        // Python's datetime ends at year 9999. The checking loop skips the same rows, which keeps
        // its reads in step with the printed lines.
        if (c.y > 9999) continue;
        // Whole-number arithmetic keeps every tick exact: 1970-01-01 is 134774 days, so
        // 116444736000000000. Python counts weekdays from Monday as 0 and the record from Sunday,
        // hence the shift: Thursday turns from 3 into 4.
        prog << "t = datetime.datetime(" << c.y << "," << c.mo << "," << c.d << "," << c.h << ","
             << c.mi << "," << c.s << "," << c.ms * 1000 << ")\n"
             << "d = t - base\n"
             << "print((d.days * 86400 + d.seconds) * 10000000 + d.microseconds * 10, "
                "(t.weekday() + 1) % 7)\n";
    }
    std::istringstream expected(tessaro::testhelp::runPython(prog.str()));
    for (const auto& c : cases) {
        // The third member is the day of the week. It is passed as 0 whatever the date, so the
        // conversion must ignore it on input and compute it on the way back.
        SystemTime st{c.y, c.mo, 0, c.d, c.h, c.mi, c.s, c.ms};
        uint64_t ft = 0;
        ASSERT_TRUE(systemTimeToFileTime(st, ft)) << c.y;
        SystemTime back;
        ASSERT_TRUE(fileTimeToSystemTime(ft, back));
        EXPECT_EQ(back.year, c.y);
        EXPECT_EQ(back.month, c.mo);
        EXPECT_EQ(back.day, c.d);
        EXPECT_EQ(back.hour, c.h);
        EXPECT_EQ(back.minute, c.mi);
        EXPECT_EQ(back.second, c.s);
        EXPECT_EQ(back.milliseconds, c.ms);
        if (c.y > 9999) continue;
        uint64_t want = 0;
        int wday = -1;
        ASSERT_TRUE(expected >> want >> wday) << "python3 oracle unavailable";
        EXPECT_EQ(ft, want) << c.y << "-" << c.mo << "-" << c.d;
        EXPECT_EQ(back.dayOfWeek, wday) << c.y << "-" << c.mo << "-" << c.d;
    }
}

TEST(PlatformClock, InvalidRecordsAreRefused) {
    // Each row breaks one limit, such as a date before 1601, February 29 in 1900, or second 60,
    // which leaves no room for leap seconds.
    const SystemTime bad[] = {
        {1600, 12, 0, 31, 0, 0, 0, 0},  {2023, 2, 0, 29, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0},
        {2024, 13, 0, 1, 0, 0, 0, 0},   {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0, 0},
        {2024, 1, 0, 1, 24, 0, 0, 0},   {2024, 1, 0, 1, 0, 60, 0, 0}, {2024, 1, 0, 1, 0, 0, 60, 0},
        {2024, 1, 0, 1, 0, 0, 0, 1000},
    };
    for (const auto& st : bad) {
        uint64_t ft = 0;
        // Cleared first, so the code checked below must come from this call and not from the
        // previous row.
        setLastError(0);
        EXPECT_FALSE(systemTimeToFileTime(st, ft)) << st.year << "-" << st.month << "-" << st.day;
        EXPECT_EQ(getLastError(), kErrorInvalidParameter);
    }
    SystemTime st;
    // With the top bit set the count would be negative as a signed 64-bit number, and it is
    // refused.
    EXPECT_FALSE(fileTimeToSystemTime(0x8000000000000000ull, st));
}

TEST(PlatformClock, LocalTimeFollowsTheZoneRulesAtThatInstant) {
    // POSIX rules count the offset westwards, so CET-1 is one hour east of UTC. Summer time runs
    // from the last Sunday in March to the last Sunday in October. Spelling the rule out avoids
    // relying on installed zone data.
    tessaro::testhelp::TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    SystemTime winter{2026, 1, 0, 15, 12, 0, 0, 0}, summer{2026, 7, 0, 15, 12, 0, 0, 0};
    uint64_t w = 0, s = 0, lw = 0, ls = 0;
    ASSERT_TRUE(systemTimeToFileTime(winter, w));
    ASSERT_TRUE(systemTimeToFileTime(summer, s));
    ASSERT_TRUE(fileTimeToLocalFileTime(w, lw));
    ASSERT_TRUE(fileTimeToLocalFileTime(s, ls));
    // The offset belongs to the converted instant, not to today: one hour in January, two in July,
    // whenever the test runs.
    EXPECT_EQ(lw - w, 3600ull * 10000000ull);
    EXPECT_EQ(ls - s, 7200ull * 10000000ull);
    uint64_t u = 0;
    ASSERT_TRUE(localFileTimeToFileTime(ls, u));
    EXPECT_EQ(u, s);
    ASSERT_TRUE(localFileTimeToFileTime(lw, u));
    EXPECT_EQ(u, w);

    TimeZoneInformation tzi;
    uint32_t id = getTimeZoneInformation(tzi);
    ASSERT_TRUE(id == kTimeZoneIdStandard || id == kTimeZoneIdDaylight);
    // Bias is the number of minutes to add to local time to reach UTC, so it is negative in the
    // east. In summer daylightBias is added to it: -60 and -60 make -120.
    EXPECT_EQ(tzi.bias, -60);
    EXPECT_EQ(std::string(tzi.standardName), "CET");
    EXPECT_EQ(std::string(tzi.daylightName), "CEST");
    EXPECT_EQ(tzi.daylightBias, -60);
    // The bias in effect now matches the C library's own offset.
    std::tm now{};
    ASSERT_TRUE(localTime(currentUnixTime(), now));
    EXPECT_EQ(tzi.bias + (id == kTimeZoneIdDaylight ? tzi.daylightBias : 0), -now.tm_gmtoff / 60);
}

TEST(PlatformClock, ZoneWithoutDaylightTime) {
    tessaro::testhelp::TimeZoneScope zone("IST-5:30");
    TimeZoneInformation tzi;
    EXPECT_EQ(getTimeZoneInformation(tzi), kTimeZoneIdUnknown);
    EXPECT_EQ(tzi.bias, -330);
    EXPECT_EQ(tzi.daylightBias, 0);
    SystemTime local, utc;
    // UTC has to be read first; the other way round the difference could fall below zero.
    getSystemTime(utc);
    getLocalTime(local);
    uint64_t fu = 0, fl = 0;
    ASSERT_TRUE(systemTimeToFileTime(utc, fu));
    ASSERT_TRUE(systemTimeToFileTime(local, fl));
    // Read one after the other, the two differ by the zone offset and at most
    // the moment between the reads.
    int64_t diff = static_cast<int64_t>(fl - fu) - 330LL * 60 * 10000000;
    EXPECT_GE(diff, 0);
    EXPECT_LT(diff, 60LL * 10000000);
}

TEST(PlatformClock, CurrentTimeFormsAgree) {
    uint64_t before = getSystemTimeAsFileTime();
    SystemTime st;
    getSystemTime(st);
    uint64_t after = getSystemTimeAsFileTime();
    uint64_t ft = 0;
    ASSERT_TRUE(systemTimeToFileTime(st, ft));
    // The record stops at milliseconds, 10000 ticks each, so the earlier reading is rounded down
    // to match.
    EXPECT_GE(ft, before / 10000 * 10000);
    EXPECT_LE(ft, after);
    const int64_t unixNow = currentUnixTime();
    const uint64_t after2 = getSystemTimeAsFileTime();
    EXPECT_GE(unixNow,
              static_cast<int64_t>((before - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond));
    EXPECT_LE(unixNow,
              static_cast<int64_t>((after2 - kFileTimeUnixEpoch) / kFileTimeTicksPerSecond));

    tessaro::testhelp::TimeZoneScope zone("UTC0");
    std::tm t{};
    ASSERT_TRUE(utcTime(1234567890, t));
    // 1234567890 is 2009-02-13 23:31:30 UTC, and tm_year counts from 1900.
    EXPECT_EQ(t.tm_year, 109);
    EXPECT_EQ(t.tm_hour, 23);
    std::tm l{};
    ASSERT_TRUE(localTime(1234567890, l));
    EXPECT_EQ(makeLocalTime(l), 1234567890);
}

TEST(PlatformTicks, SleepWaitsAtLeastTheTime) {
    uint64_t before = tickCount64Ms();
    sleepMs(20);
    uint64_t after = tickCount64Ms();
    EXPECT_GE(after - before, 20u);
    sleepMs(0);
    // The 32-bit count is the low word of the 64-bit one.
    uint64_t wide = tickCount64Ms();
    uint32_t narrow = tickCountMs();
    // Unsigned subtraction stays correct when the low word wraps between the reads: 4 minus
    // 0xFFFFFFFF gives 5.
    EXPECT_LE(static_cast<uint32_t>(narrow - static_cast<uint32_t>(wide)), 1000u);
}
