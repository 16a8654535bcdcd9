#pragma once

#include <cstdint>

namespace tessaro {

// Single-byte code page decoder: a UTF-16 unit for each of the 256 byte
// values (0 = unmapped). Byte 0x00 is special-cased to U+0000, so slot 0 is
// unused.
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
