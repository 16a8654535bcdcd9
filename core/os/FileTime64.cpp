/*
 * Converts between 64-bit file times, local time, MS-DOS date and time words and Unix seconds.
 * Zone changes and calendar splitting are left to the platform layer, while the DOS fields are
 * packed and unpacked here by arithmetic. Unpacking goes through Unix seconds, which are then
 * moved to the 1601 epoch and scaled to 100-nanosecond units. Conversions that can fail work on
 * local values, so a failure leaves the target as it was.
 */
#include "core/os/FileTime64.h"

#include "core/os/DateParser.h"
#include "core/os/SysTimeRec.h"
#include "platform/clock.h"

namespace tessaro {

namespace {

// 134774 days of 86400 seconds.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;

bool isLeapYear(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

} // namespace

bool FileTime64::toLocal() {
    uint64_t local = 0;
    if (!platform::fileTimeToLocalFileTime(get64(), local)) return false;
    set64(local);
    return true;
}

bool FileTime64::localToUtc(FileTime64& out) const {
    uint64_t utc = 0;
    if (!platform::localFileTimeToFileTime(get64(), utc)) return false;
    out.set64(utc);
    return true;
}

uint64_t FileTime64::setCurrentUtc() {
    set64(platform::getSystemTimeAsFileTime());
    return get64();
}

uint64_t FileTime64::setCurrentLocal() {
    platform::SystemTime st;
    platform::getLocalTime(st);
    uint64_t ft = 0;
    // The clock's own date always converts.
    (void)platform::systemTimeToFileTime(st, ft);
    set64(ft);
    return ft;
}

bool FileTime64::toDosDateTime(uint16_t* dosDate, uint16_t* dosTime) const {
    if (dosDate == nullptr || dosTime == nullptr) return false;
    platform::SystemTime st;
    if (!platform::fileTimeToSystemTime(get64(), st)) return false;
    // The year has seven bits, hence 1980 + 127 = 2107 as the last one. 2024-03-15 13:45:31 packs
    // to 0x586F and 0x6DAF, the 31 seconds being stored as 15.
    if (st.year < 1980 || st.year > 2107) return false;
    *dosDate = static_cast<uint16_t>((st.year - 1980) << 9 | st.month << 5 | st.day);
    *dosTime = static_cast<uint16_t>(st.hour << 11 | st.minute << 5 | st.second / 2);
    return true;
}

uint64_t FileTime64::setFromDosDateTime(uint16_t dosDate, uint16_t dosTime) {
    const int64_t secs = dosDateTimeToUnix(dosDate, dosTime);
    set64(static_cast<uint64_t>(secs + kSecondsFrom1601To1970) * 10000000ull);
    return get64();
}

int32_t compareFileTimes(const FileTime64& a, const FileTime64& b) {
    const uint64_t x = a.get64();
    const uint64_t y = b.get64();
    return x < y ? -1 : (x > y ? 1 : 0);
}

int64_t dosDateTimeToUnix(uint16_t dosDate, uint16_t dosTime) {
    static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int day = dosDate & 0x1F;
    const int month = ((dosDate >> 5) & 0x0F) - 1;
    if (day == 0 || month < 0 || month > 11) return platform::currentUnixTime();
    const int64_t year = (dosDate >> 9) + 1980;
    int hour = dosTime >> 11;
    int minute = (dosTime >> 5) & 0x3F;
    int second = 2 * (dosTime & 0x1F);
    // Five bits doubled reach 62, so 60 and 62 are possible inputs.
    if (second >= 60) second = 0;
    if (minute >= 60) minute = 0;
    if (hour >= 24) hour = 0;
    int64_t days = 0;
    // Whole years, then whole months, then days: 1980-01-01 gives 3652 days, or 315532800 seconds.
    for (int64_t y = 1970; y < year; ++y)
        days += isLeapYear(y) ? 366 : 365;
    for (int m = 0; m < month; ++m)
        days += kMonthDays[m] + (m == 1 && isLeapYear(year) ? 1 : 0);
    // The day is not checked against the month, so 31 April counts as 1 May.
    days += day - 1;
    return days * 86400 + hour * 3600 + minute * 60 + second;
}

void oleDateToDosDateTime(double oleDate, uint16_t* dosDate, uint16_t* dosTime) {
    SysTimeRec st;
    DateParser::oleDateToSysTime(oleDate, st);
    FileTime64 ft;
    // A date the DOS fields cannot hold comes out as 0 (no date).
    uint16_t d = 0;
    uint16_t t = 0;
    if (st.toFileTime(ft) && !ft.toDosDateTime(&d, &t)) d = t = 0;
    if (dosDate) *dosDate = d;
    if (dosTime) *dosTime = t;
}

} // namespace tessaro
