#pragma once

#include <cstdint>

namespace tessaro {

// A double-byte code page's decoding table spread into direct arrays, so that
// large conversions index instead of hashing. Built once per code page from
// the published hash table and then read-only. Entries hold 0x10000 | code
// unit, or 0 for no mapping.
class DoubleByteDecoder {
public:
    // The decoder of a double-byte table code page, built on first call; null
    // for any other code page or when its table does not fit the array form.
    static const DoubleByteDecoder* forCodePage(int32_t codePage);

    virtual ~DoubleByteDecoder() = default;

    uint32_t pair(uint8_t lead, uint8_t trail) const { return m_pairs[lead << 8 | trail]; }
    uint32_t single(uint8_t b) const { return m_singles[b]; }
    // True when no two-byte code starts with a byte below 0x80, so such a byte
    // always decodes on its own.
    bool asciiLeadsAreSingle() const { return m_asciiLeadsAreSingle; }

private:
    DoubleByteDecoder() = default;
    bool build(int32_t codePage);

    bool m_asciiLeadsAreSingle = true;
    uint32_t m_singles[256] = {};
    uint32_t m_pairs[65536] = {};
};

} // namespace tessaro
