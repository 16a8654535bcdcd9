/*
 * Fills, converts, shifts and prints a calendar date record. Clock readings and file times pass
 * through platform::SystemTime by way of two helpers that copy the eight date fields but not
 * m_flag. The clock setters therefore set the flag themselves, and fromFileTime leaves it as it
 * was. addDays takes another route, through an OLE date.
 */
#include "core/os/SysTimeRec.h"

#include "core/os/DateParser.h"
#include "core/os/FileTime64.h"
#include "core/os/TessaroTimeZone.h"
#include "core/text/StringBuffer.h"
#include "platform/clock.h"

#include <cmath>
#include <cstdio>

namespace tessaro {

namespace {

platform::SystemTime toPlatform(const SysTimeRec& st) {
    platform::SystemTime p;
    p.year = st.m_year;
    p.month = st.m_month;
    p.dayOfWeek = st.m_dayOfWeek;
    p.day = st.m_day;
    p.hour = st.m_hour;
    p.minute = st.m_minute;
    p.second = st.m_second;
    p.milliseconds = st.m_milliseconds;
    return p;
}

void fromPlatform(const platform::SystemTime& p, SysTimeRec& st) {
    st.m_year = p.year;
    st.m_month = p.month;
    st.m_dayOfWeek = p.dayOfWeek;
    st.m_day = p.day;
    st.m_hour = p.hour;
    st.m_minute = p.minute;
    st.m_second = p.second;
    st.m_milliseconds = p.milliseconds;
}

} // namespace

void SysTimeRec::clear() {
    *this = SysTimeRec();
}

void SysTimeRec::setCurrentUtc() {
    platform::SystemTime p;
    platform::getSystemTime(p);
    fromPlatform(p, *this);
    m_flag = 0;
}

void SysTimeRec::setCurrentLocal() {
    platform::SystemTime p;
    platform::getLocalTime(p);
    fromPlatform(p, *this);
    m_flag = 1;
}

void formatRfc822Date(const SysTimeRec& rec, StringBuffer& out) {
    static const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int dow = rec.m_dayOfWeek > 6 ? 0 : rec.m_dayOfWeek;
    const int month = (rec.m_month == 0 || rec.m_month > 12) ? 1 : rec.m_month;
    // Minutes east of UTC is the negated bias.
    const int32_t east = -TessaroTimeZone().getBiasMinutes();
    // The sign is printed apart, so hours and minutes are split from the magnitude: a bias of 210
    // gives east = -210, mag = 210 and the text "-0330".
    const int32_t mag = east < 0 ? -east : east;
    // Large enough even when each numeric field of the record prints five digits, the most a
    // uint16_t can need.
    char text[80];
    std::snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u %c%02d%02d", kDays[dow],
                  static_cast<unsigned>(rec.m_day), kMonths[month - 1],
                  static_cast<unsigned>(rec.m_year), static_cast<unsigned>(rec.m_hour),
                  static_cast<unsigned>(rec.m_minute), static_cast<unsigned>(rec.m_second),
                  east < 0 ? '-' : '+', mag / 60, mag % 60);
    out.append(text);
}

bool SysTimeRec::addDays(int32_t days) {
    if (m_year > 9999 || m_month < 1 || m_month > 12 || m_day < 1 ||
        m_day > DateParser::daysInMonth(m_year, m_month))
        return false;
    // An OLE date before 1899-12-30 stores its time of day as a negative
    // fraction, so the day number and the time are moved apart rather than
    // adding to the double (-1.25 + 2 must give 1.25, not 0.75).
    const double ole = DateParser::sysTimeToOleDate(*this);
    // For -1.25 this gives day -1 and time 0.25; adding 2 days makes day 1, written back as 1.25.
    const double dayPart = std::trunc(ole);
    const double timePart = std::fabs(ole - dayPart);
    const double newDay = dayPart + static_cast<double>(days);
    // Tested before anything is written, so a refused move leaves the record as it was.
    if (newDay < DateParser::kMinOleDate || newDay > DateParser::kMaxOleDate) return false;
    // The time takes the sign of the new day: 1.25 moved by -3 becomes day -2 and is stored as
    // -2.25.
    DateParser::oleDateToSysTime(newDay >= 0 ? newDay + timePart : newDay - timePart, *this);
    return true;
}

bool SysTimeRec::toFileTime(FileTime64& out) const {
    uint64_t ft = 0;
    // The result goes to a local first, so out keeps its old value when the conversion fails.
    if (!platform::systemTimeToFileTime(toPlatform(*this), ft)) return false;
    out.set64(ft);
    return true;
}

bool SysTimeRec::fromFileTime(const FileTime64& ft) {
    platform::SystemTime p;
    if (!platform::fileTimeToSystemTime(ft.get64(), p)) return false;
    fromPlatform(p, *this);
    return true;
}

} // namespace tessaro
