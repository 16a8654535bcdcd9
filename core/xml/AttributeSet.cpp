#include "core/xml/AttributeSet.h"

#include "core/text/TextSearch.h"

#include <cstring>

namespace tessaro {

AttributeSet::AttributeSet() : m_lengths(6, 15), m_bytes(50) {}

AttributeSet::~AttributeSet() = default;

bool AttributeSet::add(const char* name, int32_t nameLen, const char* value, int32_t valueLen) {
    if (!name || nameLen <= 0) return false;
    if (!value || valueLen < 0) valueLen = 0;
    if (!m_bytes.appendN(name, nameLen)) return false;
    if (valueLen > 0 && !m_bytes.appendN(value, valueLen)) {
        m_bytes.shorten(nameLen);
        return false;
    }
    m_lengths.append(nameLen);
    m_lengths.append(valueLen);
    return true;
}

void AttributeSet::locate(int32_t i, int32_t& nameOff, int32_t& nameLen, int32_t& valueOff,
                          int32_t& valueLen) const {
    // Pairs are few per element, so the offset is summed on demand rather
    // than stored.
    int32_t off = 0;
    for (int32_t k = 0; k < 2 * i; ++k)
        off += m_lengths.elementAt(k);
    nameOff = off;
    nameLen = m_lengths.elementAt(2 * i);
    valueOff = off + nameLen;
    valueLen = m_lengths.elementAt(2 * i + 1);
}

int32_t AttributeSet::find(const char* name, int32_t from) const {
    if (!name) return -1;
    const int32_t want = static_cast<int32_t>(std::strlen(name));
    const char* bytes = m_bytes.getString();
    const int32_t n = count();
    int32_t off = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t nl = m_lengths.elementAt(2 * i);
        const int32_t vl = m_lengths.elementAt(2 * i + 1);
        if (i >= from && nl == want && std::memcmp(bytes + off, name, nl) == 0) return i;
        off += nl + vl;
    }
    return -1;
}

bool AttributeSet::getValue(const char* name, StringBuffer& out) const {
    const int32_t i = find(name, 0);
    if (i < 0) return false;
    return getValueAt(i, out);
}

bool AttributeSet::hasAttribute(const char* name) const {
    return find(name, 0) >= 0;
}

bool AttributeSet::hasAttrWithValue(const char* name, const char* value) const {
    if (!value) value = "";
    const int32_t want = static_cast<int32_t>(std::strlen(value));
    for (int32_t i = find(name, 0); i >= 0; i = find(name, i + 1)) {
        int32_t no, nl, vo, vl;
        locate(i, no, nl, vo, vl);
        if (vl == want && std::memcmp(m_bytes.getString() + vo, value, vl) == 0) return true;
    }
    return false;
}

bool AttributeSet::valueMatches(const char* name, const char* pattern) const {
    if (!pattern) pattern = "";
    StringBuffer value;
    for (int32_t i = find(name, 0); i >= 0; i = find(name, i + 1)) {
        getValueAt(i, value);
        if (value.getSize() == 0) {
            if (*pattern == '\0') return true;
            continue;
        }
        if (wildcardMatch(value.getString(), pattern, true)) return true;
    }
    return false;
}

int32_t AttributeSet::removeAll(const char* name) {
    int32_t removed = 0;
    for (int pass = 0; pass < 101; ++pass) {
        const int32_t i = find(name, 0);
        if (i < 0) break;
        int32_t no, nl, vo, vl;
        locate(i, no, nl, vo, vl);
        m_bytes.removeChunk(no, nl + vl);
        m_lengths.removeAt(2 * i + 1);
        m_lengths.removeAt(2 * i);
        ++removed;
    }
    return removed;
}

bool AttributeSet::getNameAt(int32_t index, StringBuffer& out) const {
    out.clear();
    if (index < 0 || index >= count()) return false;
    int32_t no, nl, vo, vl;
    locate(index, no, nl, vo, vl);
    return out.appendN(m_bytes.getString() + no, nl);
}

bool AttributeSet::getValueAt(int32_t index, StringBuffer& out) const {
    out.clear();
    if (index < 0 || index >= count()) return false;
    int32_t no, nl, vo, vl;
    locate(index, no, nl, vo, vl);
    return out.appendN(m_bytes.getString() + vo, vl);
}

bool AttributeSet::serialize(StringBuffer& out) const {
    const char* bytes = m_bytes.getString();
    const int32_t n = count();
    int32_t off = 0;
    bool ok = true;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t nl = m_lengths.elementAt(2 * i);
        const int32_t vl = m_lengths.elementAt(2 * i + 1);
        ok = ok && out.appendChar(' ') && out.appendN(bytes + off, nl) && out.append("=\"");
        const char* v = bytes + off + nl;
        int32_t run = 0; // plain bytes not yet copied
        for (int32_t k = 0; k < vl && v[k] != '\0'; ++k) {
            const char* rep = nullptr;
            switch (v[k]) {
            case '"':
                rep = "&quot;";
                break;
            case '\'':
                rep = "&apos;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            case '&':
                // A character reference ("&#" and a digit or "x") already
                // stands for one character and is kept as written.
                if (!(vl - k >= 3 && v[k + 1] == '#' &&
                      ((v[k + 2] >= '0' && v[k + 2] <= '9') || v[k + 2] == 'x')))
                    rep = "&amp;";
                break;
            default:
                break;
            }
            if (!rep) {
                ++run;
                continue;
            }
            ok = ok && out.appendN(v + k - run, run) && out.append(rep);
            run = 0;
        }
        // Copy the tail that stopped at the end or at a NUL.
        int32_t end = 0;
        while (end < vl && v[end] != '\0')
            ++end;
        ok = ok && out.appendN(v + end - run, run) && out.appendChar('"');
        off += nl + vl;
    }
    return ok;
}

} // namespace tessaro
