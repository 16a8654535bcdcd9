#pragma once

#include <cstdint>

namespace tessaro {

// A table code page's encoding table spread into one array entry per UTF-16
// code unit, so that large conversions index instead of hashing. Built once
// per code page from the published hash table and then read-only. The Arabic
// digits that code pages 28596 and 1256 fold onto ASCII are folded here too.
class CodePageEncoder {
public:
    // The encoder of a table code page, built on first call; null for a code
    // page without tables or one whose table does not fit the array form.
    static const CodePageEncoder* forCodePage(int32_t codePage);

    virtual ~CodePageEncoder() = default;

    // Entry of a code unit: bits 16-17 the number of bytes (0 for no mapping),
    // bits 0-7 the first byte and bits 8-15 the second.
    uint32_t entry(uint16_t unit) const { return m_entries[unit]; }

private:
    CodePageEncoder() = default;
    bool build(int32_t codePage);

    uint32_t m_entries[65536] = {};
};

} // namespace tessaro
