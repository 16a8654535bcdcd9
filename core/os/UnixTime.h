#pragma once

#include <cstdint>

namespace tessaro {

class StringBuffer;

// FILETIME (100 ns units since 1601) from seconds and nanoseconds since 1970.
uint64_t unixTimeToFileTime(int64_t seconds, uint32_t nanoseconds);
// Seconds since 1970 of a FILETIME; the sub-second part in nanoseconds when
// asked for.
int64_t fileTimeToUnixTime(uint64_t fileTime, uint32_t* nanoseconds);
// Appends the time as "MM/DD/YYYY hh:mm:ss" (no zone conversion).
void formatFileTimeMdy(uint64_t fileTime, StringBuffer& out);

} // namespace tessaro
