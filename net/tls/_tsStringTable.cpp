/*
 * Packs strings into one text and finds them again by parallel offset and length lists.
 */
#include "net/tls/_tsStringTable.h"

namespace tessaro {

_tsStringTable::~_tsStringTable() = default;

void _tsStringTable::add(const char* s, int32_t length) {
    if (s == nullptr || *s == '\0' || length <= 0) return;
    // Taken before the append: "abc" then "de" get offsets 0 and 3. A failed append returns before
    // the lists change, keeping them in step.
    const int32_t offset = m_text.getSize();
    if (!m_text.appendN(s, length)) return;
    m_offsets.append(offset);
    m_lengths.append(length);
    ++m_count;
}

bool _tsStringTable::getString(int32_t index, StringBuffer& out) const {
    out.clear();
    if (index < 0 || index >= m_count) return false;
    return out.appendN(m_text.getString() + m_offsets.elementAt(index), m_lengths.elementAt(index));
}

void _tsStringTable::clear() {
    m_count = 0;
    m_text.clear();
    m_offsets.removeAllNoDelete();
    m_lengths.removeAllNoDelete();
}

} // namespace tessaro
