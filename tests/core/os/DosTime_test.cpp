// DOS date/time words and FILETIME values, checked against python3's
// datetime (and zoneinfo for the local-time rules), and the RFC 822 date
// writer against date -R.
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"
#include "core/text/StringBuffer.h"
#include "platform/clock.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/TimeZoneScope.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::runCommand;
using tessaro::testhelp::runPython;

namespace {

// The two packed DOS words. The date holds years since 1980 from bit 9, the month from bit 5 and
// the day below; the time holds the hour from bit 11, the minute from bit 5 and the seconds
// halved.
struct DosCase {
    uint16_t date;
    uint16_t time;
};

// The seconds python3 gives for the DOS fields read as a naive UTC moment.
std::vector<long long> pythonSeconds(const std::vector<DosCase>& cases) {
    std::ostringstream prog;
    prog << "from datetime import datetime\n"
            "cases = [";
    for (const auto& c : cases)
        prog << "(" << c.date << "," << c.time << "),";
    // The rule for bad time fields is repeated here: each one becomes 0 without touching the
    // others. A bad day or month would make datetime raise, so callers pass valid dates only.
    prog << "]\n"
            "for d, t in cases:\n"
            "    s = 2 * (t & 31); m = (t >> 5) & 63; h = t >> 11\n"
            "    s = 0 if s >= 60 else s; m = 0 if m >= 60 else m; h = 0 if h >= 24 else h\n"
            "    dt = datetime((d >> 9) + 1980, (d >> 5) & 15, d & 31, h, m, s)\n"
            "    print(int((dt - datetime(1970, 1, 1)).total_seconds()))\n";
    std::istringstream in(runPython(prog.str()));
    std::vector<long long> out;
    long long v;
    // Stops at the first thing that is not a number, so missing python output gives a short
    // vector, which the caller's size check catches.
    while (in >> v)
        out.push_back(v);
    return out;
}

// For 2024-07-15 this is 44 << 9 | 7 << 5 | 15 = 0x58EF. Nothing is checked; years must lie in
// 1980 to 2107 to fit the seven bits.
uint16_t dosDate(int y, int m, int d) {
    return static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d);
}
// Halving drops an odd second. 13:45:30 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF.
uint16_t dosTime(int h, int mi, int s) {
    return static_cast<uint16_t>(h << 11 | mi << 5 | s / 2);
}

TEST(DosTime, WordsToSecondsAndFileTimeMatchPython) {
    // 0xBFFF unpacks to hour 23, minute 63 and second 62, so it counts as 23:00:00.
    const std::vector<DosCase> cases = {
        {0x0021, 0},                                            // 1980-01-01 00:00:00
        {dosDate(2107, 12, 31), dosTime(23, 59, 58)},           // last DOS moment
        {dosDate(2000, 2, 29), dosTime(12, 30, 44)},            // leap day of a 400-year
        {dosDate(2100, 3, 1), dosTime(0, 0, 0)},                // 2100 is no leap year
        {dosDate(2024, 7, 15), dosTime(13, 45, 30)},            // summer date
        {dosDate(1999, 12, 31), static_cast<uint16_t>(0xBFFF)}, // second 62, minute 63: both 0
        {dosDate(2010, 6, 1), static_cast<uint16_t>(25 << 11)}, // hour 25 counts as 0
    };
    const auto expected = pythonSeconds(cases);
    ASSERT_EQ(expected.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(dosDateTimeToUnix(cases[i].date, cases[i].time), expected[i]);
        FileTime64 ft;
        const uint64_t v = ft.setFromDosDateTime(cases[i].date, cases[i].time);
        // FILETIME counts 100 ns ticks from 1601, which is 11644473600 seconds before 1970. For
        // 1980-01-01 that is (315532800 + 11644473600) * 10000000 = 119600064000000000. The return
        // value and the stored one must agree.
        EXPECT_EQ(v, static_cast<uint64_t>(expected[i] + 11644473600LL) * 10000000ull);
        EXPECT_EQ(ft.get64(), v);
    }
}

TEST(DosTime, InvalidDayOrMonthGivesTheCurrentTime) {
    for (uint16_t date : {uint16_t(0x0020) /* day 0 */, uint16_t(13 << 5 | 1) /* month 13 */,
                          uint16_t(1) /* month 0 */}) {
        // The clock is read before and after the call, so the fallback is checked without a fixed
        // tolerance.
        const int64_t before = platform::currentUnixTime();
        const int64_t got = dosDateTimeToUnix(date, 0);
        EXPECT_GE(got, before);
        EXPECT_LE(got, platform::currentUnixTime());
    }
}

TEST(DosTime, FileTimeToWordsRoundsOddSecondsAndRefusesOutOfRangeYears) {
    // Odd seconds go down to the even one below: 23:59:59 is stored as 23:59:58. In the refused
    // cases the date and time columns repeat the values the output words hold before the call.
    struct Case {
        const char* iso;
        bool ok;
        uint16_t date, time;
    } cases[] = {
        {"1980-01-01T00:00:00", true, 0x0021, 0},
        {"2107-12-31T23:59:59", true, dosDate(2107, 12, 31), dosTime(23, 59, 58)},
        {"2021-03-28T02:30:01", true, dosDate(2021, 3, 28), dosTime(2, 30, 0)},
        {"1979-12-31T23:59:59", false, 0x1234, 0x5678},
        {"2108-01-01T00:00:00", false, 0x1234, 0x5678},
    };
    // FILETIMEs of the moments from python3, in one run.
    std::string prog = "from datetime import datetime\nfor s in [";
    for (const auto& c : cases)
        prog += "'" + std::string(c.iso) + "',";
    prog += "]:\n    d = datetime.fromisoformat(s)\n"
            "    print(int((d - datetime(1601, 1, 1)).total_seconds()) * 10000000)\n";
    std::istringstream in(runPython(prog));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iso);
        uint64_t ticks = 0;
        // python prints one number per case in the same order, so the stream is read in step with
        // the loop.
        ASSERT_TRUE(in >> ticks);
        FileTime64 ft;
        ft.set64(ticks);
        // Recognisable starting values show that a refused conversion leaves both words alone.
        uint16_t d = 0x1234, t = 0x5678;
        EXPECT_EQ(ft.toDosDateTime(&d, &t), c.ok);
        EXPECT_EQ(d, c.date);
        EXPECT_EQ(t, c.time);
    }
    FileTime64 ft;
    uint16_t d = 0;
    EXPECT_FALSE(ft.toDosDateTime(&d, nullptr));
}

TEST(DosTime, LocalToUtcFollowsTheZoneRulesAtThatMoment) {
    // Must be in place before localToUtc runs. The offset has to be that of the converted moment,
    // not today's: in March 2021 the clocks changed on the 28th, so 03:00 on the 29th is already
    // 01:00 UTC.
    testhelp::TimeZoneScope zone("Europe/Berlin");
    // Winter (+1), summer (+2) and the day after the spring change.
    for (const char* iso : {"2023-01-15T10:00:00", "2023-07-15T10:00:00", "2021-03-29T03:00:00"}) {
        SCOPED_TRACE(iso);
        // Prints two tick counts: the wall-clock time taken as it stands, and the same moment in
        // UTC. The zone is stripped after the conversion because python does not subtract a naive
        // datetime from an aware one.
        std::string prog =
            "from datetime import datetime, timezone\nfrom zoneinfo import ZoneInfo\n"
            "d = datetime.fromisoformat('" +
            std::string(iso) +
            "')\n"
            "e = datetime(1601, 1, 1)\n"
            "u = "
            "d.replace(tzinfo=ZoneInfo('Europe/"
            "Berlin')).astimezone(timezone.utc).replace(tzinfo=None)\n"
            "print(int((d - e).total_seconds()) * 10000000, int((u - e).total_seconds()) * "
            "10000000)\n";
        std::istringstream in(runPython(prog));
        uint64_t local = 0, utc = 0;
        in >> local >> utc;
        // Without python output local does not hold a usable value, and the test stops here.
        ASSERT_NE(local, 0u);
        FileTime64 ft, out;
        ft.set64(local);
        ASSERT_TRUE(ft.localToUtc(out));
        EXPECT_EQ(out.get64(), utc);
    }
}

TEST(DosTime, CompareAndOleDate) {
    FileTime64 a, b;
    // The first argument is the high half: 1 and 5 must outrank 0 and 0xFFFFFFFF. Comparing the
    // low halves first would turn the result around.
    a.set(1, 5);
    b.set(0, 0xFFFFFFFFu);
    EXPECT_EQ(compareFileTimes(a, b), 1);
    EXPECT_EQ(compareFileTimes(b, a), -1);
    a.copyTo(b);
    EXPECT_EQ(compareFileTimes(a, b), 0);
    // 36526.5 is 2000-01-01 12:00:00 as an OLE date.
    uint16_t d = 0, t = 0;
    oleDateToDosDateTime(36526.5, &d, &t);
    EXPECT_EQ(d, dosDate(2000, 1, 1));
    EXPECT_EQ(t, dosTime(12, 0, 0));
}

TEST(Rfc822Date, MatchesDateCommandForTheSameMomentAndZone) {
    testhelp::TimeZoneScope zone("UTC");
    // The last two zones have offsets that are not whole hours, so the minutes of the printed
    // offset are tested too.
    for (const char* tz : {"UTC", "America/St_Johns", "Asia/Kolkata"}) {
        SCOPED_TRACE(tz);
        zone.set(tz);
        SysTimeRec rec;
        rec.setCurrentLocal();
        EXPECT_EQ(rec.m_flag, 1);
        // date -R prints the same moment in the same zone; both are read
        // within a second, so compare again on a mismatch after a tick.
        StringBuffer ours;
        formatRfc822Date(rec, ours);
        // TZ is set within the command itself, so date uses the same zone as the record.
        std::string theirs = runCommand(std::string("TZ=") + tz + " date -R");
        while (!theirs.empty() && (theirs.back() == '\n'))
            theirs.pop_back();
        // The two clock readings may fall on either side of a second change. One fresh pair is
        // taken before a difference counts as a failure.
        if (theirs != ours.getString()) {
            rec.setCurrentLocal();
            ours.clear();
            formatRfc822Date(rec, ours);
            theirs = runCommand(std::string("TZ=") + tz + " date -R");
            while (!theirs.empty() && (theirs.back() == '\n'))
                theirs.pop_back();
        }
        EXPECT_EQ(theirs, ours.getString());
    }
}

TEST(Rfc822Date, OutOfRangeFieldsFallBack) {
    testhelp::TimeZoneScope zone("UTC");
    // Month 13 prints as Jan and weekday 9 as Sun, while the fields in range are printed as given.
    SysTimeRec rec;
    rec.m_year = 2011;
    rec.m_month = 13;
    rec.m_dayOfWeek = 9;
    rec.m_day = 2;
    rec.m_hour = 3;
    rec.m_minute = 4;
    rec.m_second = 5;
    StringBuffer out;
    formatRfc822Date(rec, out);
    EXPECT_STREQ(out.getString(), "Sun, 02 Jan 2011 03:04:05 +0000");
}

} // namespace
