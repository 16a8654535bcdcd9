/*
 * Checks the date code in four ways: records to OLE day numbers and back, calendar arithmetic,
 * reading RFC 822 and ISO text, and strftime-style printing, with the current-time helpers at the
 * end. Expected values are either written out by hand or printed by a python3 program that the
 * test assembles from the same inputs as the C++ side. Both sides are then reduced to one text
 * shape, so a mismatch shows as two readable dates. Tests whose result depends on the local zone
 * put a TimeZoneScope in place before they call the code.
 */
#include "core/os/DateParser.h"
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"
#include "core/os/TessaroTimeZone.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "platform/clock.h"
#include "tests/support/OsTestHelpers.h"
#include "tests/support/TimeZoneScope.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <time.h>
#include <tuple>
#include <vector>

using namespace tessaro;
using tessaro::testhelp::runPython;

namespace {

// Nothing is checked here, so impossible dates such as rec(2010, 4, 31) reach the code under test
// unchanged. Milliseconds and day of week keep whatever the record's constructor gives them; tests
// that compare those set them first.
SysTimeRec rec(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    SysTimeRec st;
    st.m_year = static_cast<uint16_t>(y);
    st.m_month = static_cast<uint16_t>(mo);
    st.m_day = static_cast<uint16_t>(d);
    st.m_hour = static_cast<uint16_t>(h);
    st.m_minute = static_cast<uint16_t>(mi);
    st.m_second = static_cast<uint16_t>(s);
    return st;
}

// "YYYY-MM-DD HH:MM:SS w" of a record, the shape the python oracles print.
std::string show(const SysTimeRec& st) {
    char buf[64];
    // Milliseconds are left out of the text, so tests that care about them compare m_milliseconds
    // separately. The last number is the day of the week with Sunday as 0.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d %d", st.m_year, st.m_month,
                  st.m_day, st.m_hour, st.m_minute, st.m_second, st.m_dayOfWeek);
    return buf;
}

// A final line feed adds no empty entry, so the size equals the number of lines python printed. No
// output at all gives an empty vector, which the callers' size checks report as a missing oracle.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// Python string literal of a C string (the cases hold no quotes or
// backslashes).
std::string py(const char* s) {
    return std::string("'") + s + "'";
}

} // namespace

TEST(DateParserOle, KnownValuesAndInvalidRecords) {
    // Day 0 of the OLE calendar is 1899-12-30, so 1900-01-01 is day 2 and noon adds 0.5.
    EXPECT_EQ(DateParser::sysTimeToOleDate(rec(1899, 12, 30)), 0.0);
    EXPECT_EQ(DateParser::sysTimeToOleDate(rec(1900, 1, 1, 12)), 2.5);
    // Before day 0 the time of day is subtracted from the day number: 1899-12-29 is day -1 and
    // 06:00 is a quarter day, which gives -1.25 and not -0.75.
    EXPECT_EQ(DateParser::sysTimeToOleDate(rec(1899, 12, 29, 6)), -1.25);
    // Time fields out of range count as 0; impossible dates give 2.0.
    EXPECT_EQ(DateParser::sysTimeToOleDate(rec(1900, 1, 1, 25, 61, 75)), 2.0 + 0.0);
    // Each time field is judged on its own: hour 25 drops to 0 while the 30 minutes stay.
    EXPECT_EQ(DateParser::sysTimeToOleDate(rec(2010, 1, 1, 25, 30)),
              DateParser::sysTimeToOleDate(rec(2010, 1, 1, 0, 30)));
    // 2.0 is also the proper number of 1900-01-01 00:00, so a caller cannot tell a refused record
    // from that date by the value alone.
    for (const SysTimeRec& bad : {rec(2010, 4, 31), rec(2010, 2, 29), rec(2010, 0, 1),
                                  rec(2010, 13, 1), rec(10000, 1, 1), rec(2010, 1, 0)})
        EXPECT_EQ(DateParser::sysTimeToOleDate(bad), 2.0) << show(bad);
    EXPECT_NE(DateParser::sysTimeToOleDate(rec(2012, 2, 29)), 2.0);

    SysTimeRec st;
    // The way back splits the number into day -1 and a fraction of size 0.25, which again counts
    // forward from midnight: 06:00 on Friday 1899-12-29.
    DateParser::oleDateToSysTime(-1.25, st);
    EXPECT_EQ(show(st), "1899-12-29 06:00:00 5");
    DateParser::oleDateToSysTime(2.5, st);
    EXPECT_EQ(show(st), "1900-01-01 12:00:00 1");
    // Rounded to the nearest second.
    DateParser::oleDateToSysTime(1.0 + 59.6 / 86400.0, st);
    // 59.6 seconds round to 60, and the carry must reach the minute field: 00:01:00, not 00:00:59
    // or a second of 60.
    EXPECT_EQ(show(st), "1899-12-31 00:01:00 0");
    EXPECT_EQ(st.m_milliseconds, 0);
}

TEST(DateParserOle, OutOfRangeGivesTheCurrentUtcTime) {
    // Day -657434 is 0100-01-01 and day 2958465 is 9999-12-31, so the first two values lie one day
    // outside the range. The huge ones would not fit an integer day count.
    for (double bad : {-657435.0, 2958466.0, 1e300, -1e300}) {
        uint64_t before = platform::getSystemTimeAsFileTime();
        // The record starts far in the past, so a call that left it untouched could not pass the
        // comparison with the clock.
        SysTimeRec st = rec(1, 1, 1);
        DateParser::oleDateToSysTime(bad, st);
        FileTime64 ft;
        ASSERT_TRUE(st.toFileTime(ft));
        // A FILETIME counts 100 ns ticks but the record holds milliseconds, so the start time is
        // cut to a whole millisecond (10000 ticks) first. Without this, a call within the same
        // millisecond would look earlier than the start.
        EXPECT_GE(ft.get64(), before / 10000 * 10000);
        EXPECT_LE(ft.get64(), platform::getSystemTimeAsFileTime());
    }
}

TEST(DateParserOle, RoundTripsAgreeWithPython) {
    // Dates spread over the whole OLE range, with times of day.
    struct D {
        int y, mo, d, h, mi, s;
    };
    // The fixed dates cover both ends of the range, leap days, both sides of day 0 and the end of
    // February 1900, which had no 29th.
    std::vector<D> dates = {{100, 1, 1, 0, 0, 0},       {100, 2, 28, 23, 59, 59},
                            {1600, 2, 29, 12, 0, 0},    {1899, 12, 29, 6, 0, 0},
                            {1899, 12, 30, 0, 0, 1},    {1900, 2, 28, 18, 0, 0},
                            {1900, 3, 1, 0, 0, 0},      {2000, 2, 29, 23, 59, 59},
                            {2026, 12, 13, 14, 38, 34}, {9999, 12, 31, 23, 59, 59}};
    // The multipliers scatter the fields without random numbers, so a failure can be repeated. For
    // i = 1 the date is 587-08-14 05:11:17. Days stop at 28 so that each one exists in every
    // month.
    for (int i = 0; i < 200; ++i)
        dates.push_back({100 + (i * 487) % 9900, 1 + (i * 7) % 12, 1 + (i * 13) % 28, (i * 5) % 24,
                         (i * 11) % 60, (i * 17) % 60});
    std::ostringstream prog;
    prog << "import datetime\nbase = datetime.datetime(1899, 12, 30)\nfor y, mo, d, h, mi, s in [";
    for (const auto& x : dates)
        prog << "(" << x.y << "," << x.mo << "," << x.d << "," << x.h << "," << x.mi << "," << x.s
             << "),";
    // The sign rule for days before 1899-12-30 is repeated here, with the seconds added up before
    // the one division. repr prints enough digits to read back the identical double, which allows
    // an exact comparison below. Python counts Monday as 0, hence the shift to Sunday as 0.
    prog << "]:\n"
            "    t = datetime.datetime(y, mo, d, h, mi, s)\n"
            "    days = (t.date() - base.date()).days\n"
            "    f = (h * 3600 + mi * 60 + s) / 86400\n"
            "    print(repr(days + f if days >= 0 else days - f), (t.weekday() + 1) % 7)\n";
    std::vector<std::string> expected = lines(runPython(prog.str()));
    // The loop indexes expected by the position in dates, so a short answer from python has to
    // stop the test here.
    ASSERT_EQ(expected.size(), dates.size()) << "python3 oracle unavailable";
    for (size_t i = 0; i < dates.size(); ++i) {
        const D& x = dates[i];
        SysTimeRec st = rec(x.y, x.mo, x.d, x.h, x.mi, x.s);
        double ole = DateParser::sysTimeToOleDate(st);
        std::istringstream e(expected[i]);
        std::string oleText;
        int wday = -1;
        e >> oleText >> wday;
        EXPECT_EQ(ole, std::strtod(oleText.c_str(), nullptr)) << show(st);
        SysTimeRec back;
        DateParser::oleDateToSysTime(ole, back);
        // rec() does not set the weekday, so python's is filled in before the two texts are
        // compared. The round trip then checks the weekday together with the date and time.
        st.m_dayOfWeek = static_cast<uint16_t>(wday);
        EXPECT_EQ(show(back), show(st));
        EXPECT_EQ(DateParser::dayOfWeek(x.y, x.mo, x.d), wday) << show(st);
    }
}

TEST(DateParserCalendar, DayOfWeekAndLeapYearsAgreeWithPython) {
    std::ostringstream prog;
    // Steps of 37 years move through the leap-year cycle: they meet 1000 and 4700, centuries
    // without a leap day, and 8400, which is divisible by 400 and has one. January to March
    // surround the leap day.
    prog << "import datetime, calendar\n"
            "for y in range(1, 10000, 37):\n"
            "    for m in (1, 2, 3, 12):\n"
            "        print(y, m, (datetime.date(y, m, 1).weekday() + 1) % 7, "
            "int(calendar.isleap(y)), calendar.monthrange(y, m)[1])\n";
    std::vector<std::string> expected = lines(runPython(prog.str()));
    ASSERT_FALSE(expected.empty()) << "python3 oracle unavailable";
    for (const auto& line : expected) {
        int y, m, w, leap, dim;
        ASSERT_EQ(std::sscanf(line.c_str(), "%d %d %d %d %d", &y, &m, &w, &leap, &dim), 5);
        EXPECT_EQ(DateParser::dayOfWeek(y, m, 1), w) << y << "-" << m;
        EXPECT_EQ(DateParser::isLeapYear(y), leap != 0) << y;
        EXPECT_EQ(DateParser::daysInMonth(y, m), dim) << y << "-" << m;
    }
    // A weekday written by hand, a Friday, which does not rest on the python conversion above.
    EXPECT_EQ(DateParser::dayOfWeek(2010, 1, 1), 5);
}

TEST(DateParserCalendar, AddDaysAcrossTheOleEpochAndEdges) {
    // Adding days straight to the OLE number fails across day 0. 1899-12-29 06:00 is -1.25, and
    // -1.25 + 2 = 0.75 would read as 1899-12-30 18:00; the wanted answer is 06:00 on the 31st. The
    // first two cases cross day 0 in either direction.
    struct Case {
        SysTimeRec from;
        int32_t days;
        const char* want;
    } cases[] = {
        {rec(1899, 12, 29, 6), 2, "1899-12-31 06:00:00 0"},
        {rec(1899, 12, 31, 18), -3, "1899-12-28 18:00:00 4"},
        {rec(2024, 2, 28, 23, 59, 59), 1, "2024-02-29 23:59:59 4"},
        {rec(2023, 12, 31, 12), 1, "2024-01-01 12:00:00 1"},
        {rec(2026, 3, 1), -1, "2026-02-28 00:00:00 6"},
        {rec(100, 1, 2), -1, "0100-01-01 00:00:00 5"},
    };
    for (auto& c : cases) {
        SysTimeRec st = c.from;
        // Set to a value other than 0 to show that addDays clears the milliseconds while it keeps
        // hour, minute and second.
        st.m_milliseconds = 500;
        ASSERT_TRUE(st.addDays(c.days)) << show(c.from);
        EXPECT_EQ(show(st), c.want);
        EXPECT_EQ(st.m_milliseconds, 0);
    }
    // Leaving the OLE range, or starting from an impossible date, is refused.
    for (auto [st, n] : {std::pair{rec(9999, 12, 31, 23), 1}, std::pair{rec(100, 1, 1), -1},
                         std::pair{rec(2010, 4, 31), 1}}) {
        // The copy is taken before the call because a refused addDays must leave the record as it
        // was.
        SysTimeRec before = st;
        EXPECT_FALSE(st.addDays(n)) << show(before);
        EXPECT_EQ(show(st), show(before));
    }
}

TEST(DateParserRfc822, AgreesWithPythonOnCommonForms) {
    // Two-digit years here are ones on which both sides agree: 49 is 2049 and 69 is 1969. The zone
    // names xyz, A, M, N and Y, like a missing zone, count as UTC.
    const char* cases[] = {
        "Sat, 12 Dec 2026 15:30:00 +0100",
        "12 Dec 26 23:30 -0100",
        "Mon, 1 Jan 2007 00:10:00 est",
        "Mon, 1 Jan 2007 00:10:00 EDT",
        "Mon, 1 Jan 2007 00:10:00 CST",
        "Mon, 1 Jan 2007 00:10:00 cdt",
        "Mon, 1 Jan 2007 00:10:00 MST",
        "Mon, 1 Jan 2007 00:10:00 mdt",
        "Mon, 1 Jan 2007 00:10:00 PST",
        "Mon, 1 Jan 2007 00:10:00 pdt",
        "Mon, 1 Jan 2007 00:10:00 UT",
        "Mon, 1 Jan 2007 00:10:00 GMT",
        "Mon, 1 Jan 2007 00:10:00 xyz",
        "Mon, 1 Jan 2007 00:10:00 Z",
        "Mon, 1 Jan 2007 00:10:00 A",
        "Mon, 1 Jan 2007 00:10:00 M",
        "Mon, 1 Jan 2007 00:10:00 N",
        "Mon, 1 Jan 2007 00:10:00 Y",
        "Mon, 1 Jan 2007 00:10:00",
        "Mon, 1 Jan 2007 00:10",
        "Mon, 1 Jan 2007 00:10:00 -0800 (PST)",
        "Tue, 31 Dec 2030 23:59:59 -1200",
        "1 Jan 2000 00:00:00 +1400",
        "Thu, 29 Feb 2024 22:00:00 -0300",
        "  Wed,  3  Mar 1999 07:05 GMT",
        "Fri, 05 Sep 97 10:00:00 PDT",
        "5 Sep 05 10:00:00 +0000",
        "17 Jul 49 10:00:00 +0000",
        "17 Jul 69 10:00:00 +0000",
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sat,12 Dec 2026 15:30:00 +0100",
        "Saturday, 12 December 2026 15:30:00 -0000",
        "Wed, 09 Jun 2021 10:18:14 +0530",
        "Wed, 09 Jun 2021 10:18:14 -0930",
        "1 jan 2007 00:10:00 cst",
    };
    std::ostringstream prog;
    prog << "import calendar, datetime, email.utils\nfor s in [";
    for (const char* c : cases)
        prog << py(c) << ",";
    // t[9] is the zone offset in seconds, or None when python knows no zone, which is taken as 0.
    // Subtracting it gives UTC: 12 Dec 26 23:30 -0100 becomes 2026-12-13 00:30. Adding a timedelta
    // to 1970 also works for moments before that year.
    prog << "]:\n"
            "    t = email.utils.parsedate_tz(s)\n"
            "    u = datetime.datetime(1970, 1, 1) + datetime.timedelta(\n"
            "        seconds=calendar.timegm(t[:6]) - (t[9] or 0))\n"
            "    print(u.strftime('%Y-%m-%d %H:%M:%S'), (u.weekday() + 1) % 7)\n";
    std::vector<std::string> expected = lines(runPython(prog.str()));
    ASSERT_EQ(expected.size(), std::size(cases)) << "python3 oracle unavailable";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SysTimeRec st;
        ASSERT_TRUE(DateParser::parseRfc822Date(cases[i], st)) << cases[i];
        EXPECT_EQ(show(st), expected[i]) << cases[i];
        EXPECT_EQ(st.m_milliseconds, 0);
    }
}

TEST(DateParserRfc822, OwnRulesWherePythonDiffersAndFailures) {
    // Some refusals depend on the combination: 31 Dec 9999 23:00 -0200 is a valid date whose UTC
    // value would fall in year 10000. The plain date 20100101 is refused here although
    // parseIsoDate accepts it, because a time is required. An RFC 822 time may omit its seconds,
    // but an ISO one may not.
    struct Case {
        const char* text;
        const char* want; // null: must fail
    } cases[] = {
        // RFC 5322: two-digit years 50-99 are 1900s (python's cut-off is 69).
        {"1 Jan 50 00:00:00 GMT", "1950-01-01 00:00:00 0"},
        {"1 Jan 68 00:00:00 GMT", "1968-01-01 00:00:00 1"},
        // Three-digit years add 1900; four-digit years stay.
        {"1 Jan 105 00:00:00 GMT", "2005-01-01 00:00:00 6"},
        {"1 Jan 1850 12:00:00 GMT", "1850-01-01 12:00:00 2"},
        // A zone with a colon, and a one- or two-digit number of hours.
        {"01 Jan 2007 10:00:00 +05:30", "2007-01-01 04:30:00 1"},
        {"01 Jan 2007 10:00:00 +5", "2007-01-01 05:00:00 1"},
        {"01 Jan 2007 10:00:00 -11", "2007-01-01 21:00:00 1"},
        // Second spelling of month names.
        {"3 Mai 2010 10:00:00 GMT", "2010-05-03 10:00:00 1"},
        {"3 Dez 2010 10:00:00 GMT", "2010-12-03 10:00:00 5"},
        {"3 okt 2010 10:00:00 GMT", "2010-10-03 10:00:00 0"},
        // The day name is checked nowhere; the day of week follows the date.
        {"Mon, 12 Dec 2026 15:30:00 +0000", "2026-12-12 15:30:00 6"},
        // A leap second reads as 59.
        {"31 Dec 2016 23:59:60 +0000", "2016-12-31 23:59:59 6"},
        // ISO shape goes to the ISO parser.
        {"2010-01-01T10:00:00Z", "2010-01-01 10:00:00 5"},
        {"2010-01-01T10:00:00-02:00", "2010-01-01 12:00:00 5"},
        {nullptr, nullptr},
        {"", nullptr},
        {"   \t ", nullptr},
        {"Mon,", nullptr},
        {"Mon, ", nullptr},
        {"garbage", nullptr},
        {"12 Dec 2026", nullptr},
        {"12 Foo 2026 10:00:00", nullptr},
        {"12 De 2026 10:00:00", nullptr},
        {"32 Jan 2007 00:00:00", nullptr},
        {"29 Feb 2023 00:00:00", nullptr},
        {"1 Jan 2007 24:00:00", nullptr},
        {"1 Jan 2007 10:60:00", nullptr},
        {"1 Jan 2007 10", nullptr},
        {"1 Jan 2007 10:00:00 +2400", nullptr},
        {"1 Jan 2007 10:00:00 +123", nullptr},
        {"1 Jan 99999 10:00:00", nullptr},
        {"99999999999999 Jan 2007 10:00:00", nullptr},
        {"31 Dec 9999 23:00:00 -0200", nullptr},
        {"20100101", nullptr},
        {"2010-01-01T10:00", nullptr},
    };
    for (const auto& c : cases) {
        // The year 1111 occurs in none of the wanted texts, so a success that did not fill the
        // record would show up.
        SysTimeRec st = rec(1111, 1, 1);
        bool ok = DateParser::parseRfc822Date(c.text, st);
        if (c.want == nullptr) {
            EXPECT_FALSE(ok) << (c.text ? c.text : "(null)");
        } else {
            ASSERT_TRUE(ok) << c.text;
            EXPECT_EQ(show(st), c.want) << c.text;
        }
    }
    // Only the first 199 characters count.
    std::string longText = "Sat, 12 Dec 2026 15:30:00 +0100" + std::string(300, ' ');
    // The cut falls within the trailing blanks, so the whole date is still read.
    SysTimeRec st;
    EXPECT_TRUE(DateParser::parseRfc822Date(longText.c_str(), st));
    // 190 blanks leave room for nine characters, so the parser sees "1 Jan 200" with no time and
    // must fail.
    std::string cut = std::string(190, ' ') + "1 Jan 2007 10:00:00";
    EXPECT_FALSE(DateParser::parseRfc822Date(cut.c_str(), st));
}

TEST(DateParserIso, AgreesWithPythonDatetime) {
    // Several offsets push the moment over a day, month or year end. 00:30 on 1 March at +01:00 is
    // 23:30 UTC on 28 February in 2010, but on 29 February in 2012.
    const char* cases[] = {
        "2010-01-01T10:00:00Z",      "2010-01-01T10:00:00+01:00", "2010-01-01T10:00:00-05:30",
        "2010-01-01T23:30:00-01:00", "2010-03-01T00:30:00+01:00", "2012-03-01T00:30:00+01:00",
        "2010-01-01T10:00:00.250Z",  "2010-01-01T10:00:00+0100",  "2010-01-01T10:00:00+01",
        "2010-12-31T23:00:00-02:00", "2024-02-29T12:34:56",
    };
    std::ostringstream prog;
    prog << "import datetime\nfor s in [";
    for (const char* c : cases)
        prog << py(c) << ",";
    // Text without a zone stays as it is, which matches a parser that reads it as UTC. If python's
    // fromisoformat refuses a form such as Z or +01, the program stops early and the size check
    // below reports it.
    prog << "]:\n"
            "    t = datetime.datetime.fromisoformat(s)\n"
            "    if t.tzinfo is not None:\n"
            "        t = t.astimezone(datetime.timezone.utc)\n"
            "    print(t.strftime('%Y-%m-%d %H:%M:%S'), (t.weekday() + 1) % 7)\n";
    std::vector<std::string> expected = lines(runPython(prog.str()));
    ASSERT_EQ(expected.size(), std::size(cases)) << "python3 oracle unavailable";
    for (size_t i = 0; i < std::size(cases); ++i) {
        SysTimeRec st;
        // A leftover value shows that the parser resets the milliseconds. The case with .250 also
        // ends at 0: the fraction is accepted but not kept.
        st.m_milliseconds = 77;
        ASSERT_TRUE(DateParser::parseIsoDate(cases[i], st)) << cases[i];
        EXPECT_EQ(show(st), expected[i]) << cases[i];
        EXPECT_EQ(st.m_milliseconds, 0);
    }
}

TEST(DateParserIso, DateOnlyKeepsTheTimeAndFailures) {
    for (const char* text : {"2010-01-01", "20100101", " 2010 1 1"}) {
        // With no time in the text, 11:22:33 must survive, while the day of week is recomputed for
        // the new date.
        SysTimeRec st = rec(1, 1, 1, 11, 22, 33);
        ASSERT_TRUE(DateParser::parseIsoDate(text, st)) << text;
        EXPECT_EQ(show(st), "2010-01-01 11:22:33 5") << text;
    }
    // The compact date form is accepted alone but not with a time after it, and a date needs
    // exactly eight digits. The last two texts are valid until the offset is applied, which would
    // move them into year 10000.
    for (const char* text :
         {"2010-01-01T10:00", "2010-13-01", "2010-02-30", "2010-01", "2010", "T10:00:00",
          "2010-01-01T25:00:00", "2010-01-01T10:00:00+", "2010-01-01T10:00:00+ab",
          "2010-01-01T10:00:00+25:00", "20100101T080910Z", "201001011", "2010011", "",
          "9999-12-31T23:00:00-02:00", "9999-12-31T23:59:59-23:59"}) {
        // A failed parse leaves the record exactly as it was.
        SysTimeRec st = rec(2001, 2, 3, 4, 5, 6);
        // Values that a parse would overwrite, so a record changed before the failure was noticed
        // gives itself away.
        st.m_milliseconds = 77;
        st.m_dayOfWeek = 6;
        EXPECT_FALSE(DateParser::parseIsoDate(text, st)) << text;
        EXPECT_EQ(show(st), "2001-02-03 04:05:06 6") << text;
        EXPECT_EQ(st.m_milliseconds, 77) << text;
    }
    SysTimeRec st;
    EXPECT_FALSE(DateParser::parseIsoDate(nullptr, st));
}

TEST(DateParserFormat, AgreesWithCStrftime) {
    // glibc's strftime, through python, is the oracle for every conversion
    // whose output does not depend on the locale's am/pm or the zone name.
    const char* fmt = "%a|%A|%b|%h|%B|%C|%d|%e|%H|%I|%j|%k|%l|%m|%M|%S|%u|%w|%U|%W|%G|%g|%V|%y|"
                      "%Y|%n|%t|%c|%D|%x|%F|%R|%T|%X|%%|end";
    // Mostly first or last days of a year, where the week-based year and the calendar year part:
    // 2005-01-01 belongs to week 53 of 2004, and 2016-01-01 to week 53 of 2015. One moment lies
    // before 1970 and one is a leap day.
    const int64_t times[] = {0,          951782400,  1230768000, 1104537600,   1293753600,
                             1609459199, 1767225600, 2145916799, -86400 * 365, 4102444800,
                             1420070400, 1451606400};
    std::ostringstream prog;
    prog << "import time\nfor t in [";
    for (int64_t t : times)
        prog << t << ",";
    // repr keeps the output of %n and %t escaped, so each moment stays on one line and lines()
    // returns one entry per time.
    prog << "]:\n    print(repr(time.strftime(" << py(fmt) << ", time.gmtime(t))))\n";
    std::vector<std::string> expected = lines(runPython(prog.str()));
    ASSERT_EQ(expected.size(), std::size(times)) << "python3 oracle unavailable";
    for (size_t i = 0; i < std::size(times); ++i) {
        std::tm t{};
        ASSERT_TRUE(platform::utcTime(times[i], t));
        char out[512];
        int32_t n = DateParser::formatDateTime(out, sizeof out, fmt, t);
        // Built from the returned length and not from the terminator, so a wrong count fails the
        // comparison too.
        std::string got(out, static_cast<size_t>(n));
        // repr of the python string: escape the line feed and tab the same way.
        std::string rep = "'";
        for (char c : got)
            rep += c == '\n'   ? std::string("\\n")
                   : c == '\t' ? std::string("\\t")
                               : std::string(1, c);
        rep += "'";
        EXPECT_EQ(rep, expected[i]) << times[i];
    }
}

TEST(DateParserFormat, OwnConversionsAndBounds) {
    // %s turns the broken-down fields back into seconds. With the zone at UTC0 a local and a UTC
    // reading give the same number.
    testhelp::TimeZoneScope zone("UTC0");
    std::tm t{};
    ASSERT_TRUE(platform::utcTime(1262703845, t)); // 2010-01-05 15:04:05 UTC, a Tuesday
    // A conversion that is not known is copied with its percent sign, and so is a lone percent
    // sign at the end. am and pm come out in lower case.
    struct Case {
        const char* fmt;
        const char* want;
    } cases[] = {
        {"%p %r", "pm 03:04:05 pm"},
        {"%Z", "?"},
        {"%v", " 5-Jan-2010"},
        {"%s", "1262703845"},
        {"%Q%E%", "%Q%E%"},
        {"plain", "plain"},
        {"", ""},
    };
    char out[64];
    for (const auto& c : cases) {
        int32_t n = DateParser::formatDateTime(out, sizeof out, c.fmt, t);
        EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.want) << c.fmt;
        // The returned count leaves out the terminator, so out[n] is where it must stand.
        EXPECT_EQ(out[n], '\0');
    }
    // On the 12-hour clock hour 0 is written as 12, not 0.
    t.tm_hour = 0;
    DateParser::formatDateTime(out, sizeof out, "%I %l %p", t);
    EXPECT_STREQ(out, "12 12 am");
    // Names out of range show as "?".
    std::tm odd = t;
    odd.tm_wday = 9;
    odd.tm_mon = -1;
    DateParser::formatDateTime(out, sizeof out, "%a %A %b %B", odd);
    EXPECT_STREQ(out, "? ? ? ?");
    // Never past the end: the result is cut and terminated.
    char small[8];
    // The buffer has 8 bytes but the call is told 6: five characters and the terminator. The x at
    // index 6 must survive.
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(DateParser::formatDateTime(small, 6, "%Y-%m-%d", t), 5);
    EXPECT_STREQ(small, "2010-");
    EXPECT_EQ(small[6], 'x');
    // A size of 1 leaves room for the terminator alone, and a size of 0 with a null buffer must
    // write nothing.
    EXPECT_EQ(DateParser::formatDateTime(small, 1, "%Y", t), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_EQ(DateParser::formatDateTime(nullptr, 0, "%Y", t), 0);
}

TEST(DateParserFormat, ExtremeFieldsPrintWithoutOverflow) {
    // Every field at the ends of int: the numbers come out computed in 64
    // bits (the sanitizer build would stop on a wrapped int).
    std::tm big{};
    big.tm_year = INT_MAX;
    big.tm_yday = INT_MAX;
    big.tm_mon = INT_MAX;
    big.tm_wday = INT_MAX;
    std::tm small{};
    small.tm_year = INT_MIN;
    small.tm_yday = INT_MIN;
    small.tm_mon = INT_MIN;
    small.tm_wday = INT_MIN;
    char out[256];
    // tm_year counts from 1900, and tm_yday and tm_mon count from 0, so printing adds 1900 or 1.
    // 2147483647 + 1900 = 2147485547, which no longer fits an int.
    int32_t n = DateParser::formatDateTime(out, sizeof out, "%Y %j %m", big);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "2147485547 2147483648 2147483648");
    n = DateParser::formatDateTime(out, sizeof out, "%Y %m", small);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "-2147481748 -2147483647");
    // No text is expected for these; the point is that the week, century and epoch arithmetic gets
    // through such fields and still yields output.
    for (const std::tm& t : {big, small}) {
        n = DateParser::formatDateTime(out, sizeof out, "%G %g %V %U %W %C %y %c %s", t);
        EXPECT_GT(n, 0);
    }
}

TEST(DateParserCurrent, Rfc822TextOfNowWithTheLocalZone) {
    // A POSIX TZ string counts hours west of Greenwich, so its sign is the reverse of the printed
    // one: XYZ3 is -0300. The -0030 case checks that the minus survives when the hour part is 0.
    struct Case {
        const char* tz;
        const char* zone;
    } cases[] = {
        {"UTC0", "+0000"},        {"IST-5:30", "+0530"}, {"XYZ3", "-0300"},
        {"<-0030>0:30", "-0030"}, {"NZST-12", "+1200"},
    };
    for (const auto& c : cases) {
        testhelp::TimeZoneScope zone(c.tz);
        TessaroTimeZone tz;
        // The old content must be replaced, not extended, or the length check below fails.
        StringBuffer sb("old text");
        DateParser::currentDateRfc822(sb);
        std::string text = sb.getString();
        // Date and time with their separators take 26 characters, which puts the five-character
        // zone at index 26.
        ASSERT_EQ(text.size(), 31u) << text;
        EXPECT_EQ(text.substr(26), c.zone) << c.tz;
        EXPECT_EQ(text[3], ',');
        // Read back, it is now in UTC (within the time it took to get here).
        SysTimeRec parsed, now;
        ASSERT_TRUE(DateParser::parseRfc822Date(text.c_str(), parsed)) << text;
        now.setCurrentUtc();
        FileTime64 a, b;
        ASSERT_TRUE(parsed.toFileTime(a));
        ASSERT_TRUE(now.toFileTime(b));
        // The text holds whole seconds, so the parsed time can lie up to a second behind the clock
        // but not ahead of it. The limit below is 60 seconds in 100 ns ticks.
        EXPECT_LE(a.get64(), b.get64());
        EXPECT_LT(b.get64() - a.get64(), 60ull * 10000000ull) << text;
        EXPECT_EQ(parsed.m_dayOfWeek,
                  DateParser::dayOfWeek(parsed.m_year, parsed.m_month, parsed.m_day));
    }
}

TEST(DateParserCurrent, FileTimeBytesAndLocalConversion) {
    DataBuffer db;
    // Four bytes are there beforehand, so a size of exactly 8 shows that the buffer was emptied
    // first.
    db.append("junk", 4);
    uint64_t before = platform::getSystemTimeAsFileTime();
    DateParser::currentFileTimeBytes(db);
    uint64_t after = platform::getSystemTimeAsFileTime();
    ASSERT_EQ(db.getSize(), 8u);
    uint64_t v = 0;
    // The bytes are stored lowest first, so the value is rebuilt starting from index 7.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | db.getData()[i];
    EXPECT_GE(v, before);
    EXPECT_LE(v, after);

    // The rule runs summer time from the last Sunday in March to the last Sunday in October, so 1
    // July is two hours ahead of UTC.
    testhelp::TimeZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
    FileTime64 ft, copy;
    ASSERT_TRUE(rec(2026, 7, 1, 10).toFileTime(ft));
    // toLocal changes ft in place, so the UTC value is saved for the subtraction.
    copy.copyFrom(ft);
    ASSERT_TRUE(ft.toLocal());
    EXPECT_EQ(ft.get64() - copy.get64(), 2ull * 3600 * 10000000);
    ft.clear();
    EXPECT_EQ(ft.get64(), 0u);
    EXPECT_FALSE(rec(2026, 2, 30).toFileTime(ft));

    SysTimeRec st = rec(2026, 7, 1, 10);
    // Set to show that clear resets the flag as well as the date and time fields.
    st.m_flag = 3;
    st.clear();
    EXPECT_EQ(show(st), "0000-00-00 00:00:00 0");
    EXPECT_EQ(st.m_flag, 0);
}
