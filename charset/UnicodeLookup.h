#pragma once

#include <cstdint>

namespace tessaro {

// Decoding table of a single-byte code page: one UTF-16 code unit per byte
// value, 0 when the byte has no mapping. Entry 0 is never consulted: the byte
// 0x00 always decodes to U+0000.
class UnicodeLookup {
public:
    UnicodeLookup();
    virtual ~UnicodeLookup();

    uint16_t unitFor(uint8_t b) const { return m_units[b]; }
    void setUnit(uint8_t b, uint16_t unit) { m_units[b] = unit; }

private:
    uint16_t m_units[256];
};

} // namespace tessaro
