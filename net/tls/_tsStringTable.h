#pragma once

#include "core/containers/ExtIntArray.h"
#include "core/text/StringBuffer.h"

#include <cstdint>

namespace tessaro {

// A compact list of strings kept back to back in one text, with the offset
// and length of each (the distinguished names of a certificate request).
class _tsStringTable {
public:
    _tsStringTable() = default;
    virtual ~_tsStringTable();

    _tsStringTable(const _tsStringTable&) = delete;
    _tsStringTable& operator=(const _tsStringTable&) = delete;

    // Appends a string; a null or empty string or a length of 0 is ignored.
    void add(const char* s, int32_t length);
    int32_t count() const { return m_count; }
    // Replaces `out` with the string at the index; false when there is none.
    bool getString(int32_t index, StringBuffer& out) const;
    void clear();

private:
    int32_t m_count = 0;
    StringBuffer m_text;
    ExtIntArray m_offsets;
    ExtIntArray m_lengths;
};

} // namespace tessaro
