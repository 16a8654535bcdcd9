#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// The directory at the start of a ".caf" bucket file: capacity, used
// slots, and per slot the entry's offset and the CRC-32 of its key.
class CacheFileDir {
public:
    static constexpr uint32_t kCapacity = 10;
    static constexpr uint32_t kSize = 8 + 8 * kCapacity;

    // False for a file too short for its directory, a capacity other than
    // 10 or a count above it, or a slot pointing into the directory or past
    // the end of the file.
    [[nodiscard]] bool loadFromData(const DataBuffer& file, LogBase& log);
    uint32_t count() const { return m_count; }
    // 0 outside the used slots.
    uint32_t hashAt(uint32_t i) const { return i < m_count ? m_hash[i] : 0; }
    uint32_t offsetAt(uint32_t i) const { return i < m_count ? m_offset[i] : 0; }

private:
    uint32_t m_count = 0;
    uint32_t m_hash[kCapacity] = {};
    uint32_t m_offset[kCapacity] = {};
};

} // namespace tessaro
