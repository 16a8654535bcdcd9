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
    // FileTimeToLocalFileTime in place: UTC to local time, with the zone offset
    // in effect at that instant. False (and unchanged) when it cannot be
    // converted.
    bool toLocal();

    uint64_t get64() const { return static_cast<uint64_t>(m_high) << 32 | m_low; }
    void set64(uint64_t v) {
        m_low = static_cast<uint32_t>(v);
        m_high = static_cast<uint32_t>(v >> 32);
    }

    uint32_t m_low = 0;
    uint32_t m_high = 0;
};

} // namespace tessaro
