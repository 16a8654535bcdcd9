#pragma once

#include <cstdint>

namespace tessaro {

// A Windows FILETIME: 100-nanosecond units since 1601-01-01, as two 32-bit
// words, low then high.
class FileTime64 {
public:
    FileTime64() = default;

    void clear() { m_low = m_high = 0; }
    void copyFrom(const FileTime64& other) {
        m_low = other.m_low;
        m_high = other.m_high;
    }
    void copyTo(FileTime64& out) const { out.copyFrom(*this); }
    // The two words, high first.
    void set(uint32_t high, uint32_t low) {
        m_high = high;
        m_low = low;
    }
    // FileTimeToLocalFileTime in place: UTC to local time, with the zone offset
    // in effect at that instant. False (and unchanged) when it cannot be
    // converted.
    [[nodiscard]] bool toLocal();
    // LocalFileTimeToFileTime into out; false (out unchanged) when it fails.
    [[nodiscard]] bool localToUtc(FileTime64& out) const;
    // The current time as UTC, or as local wall-clock time held as if it
    // were UTC; each also returns the value.
    uint64_t setCurrentUtc();
    uint64_t setCurrentLocal();

    // MS-DOS date and time words of the calendar fields (no zone applied).
    // False, and the words untouched, for a null pointer or a year outside
    // 1980 to 2107, which the words cannot hold. Odd seconds round down.
    [[nodiscard]] bool toDosDateTime(uint16_t* dosDate, uint16_t* dosTime) const;
    // The DOS fields taken as they are (dosDateTimeToUnix) into this value;
    // also returns it.
    uint64_t setFromDosDateTime(uint16_t dosDate, uint16_t dosTime);

    uint64_t get64() const { return static_cast<uint64_t>(m_high) << 32 | m_low; }
    void set64(uint64_t v) {
        m_low = static_cast<uint32_t>(v);
        m_high = static_cast<uint32_t>(v >> 32);
    }

    uint32_t m_low = 0;
    uint32_t m_high = 0;
};

// -1, 0 or 1 as a is earlier than, equal to or later than b.
int32_t compareFileTimes(const FileTime64& a, const FileTime64& b);

// Seconds since 1970-01-01 of MS-DOS date and time words read without any
// zone. A day of 0 or a month outside 1 to 12 gives the current time; a
// second, minute or hour out of range counts as 0.
int64_t dosDateTimeToUnix(uint16_t dosDate, uint16_t dosTime);

// An OLE automation date as DOS words (a date outside the OLE range counts as
// the current UTC time). Null outputs are allowed.
void oleDateToDosDateTime(double oleDate, uint16_t* dosDate, uint16_t* dosTime);

} // namespace tessaro
