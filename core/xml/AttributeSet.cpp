/*
 * Keeps name and value pairs packed in one memory block, in the order they were added. The block
 * starts with the pair count and the bytes in use; each pair follows as two lengths, then the name
 * and value bytes, with no terminators or padding. A null block is the empty set. Because pairs
 * vary in size, lookups and removal walk from the first pair with readPair, trusting the stored
 * count to stop in time. Names may repeat, and the value tests look at every pair of the given
 * name.
 */
#include "core/xml/AttributeSet.h"

#include "core/text/StringBuffer.h"
#include "core/text/TextSearch.h"
#include "core/xml/XmlArena.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

namespace {

// The count and the bytes in use come first in the piece.
constexpr int32_t kAttrBlockHeader = 8;

// Copied byte by byte because a length follows text of arbitrary size and may lie at an address
// not aligned for an integer.
int32_t loadAttrInt(const char* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeAttrInt(char* p, int32_t v) {
    std::memcpy(p, &v, sizeof v);
}

} // namespace

AttributeSet::~AttributeSet() {
    releaseXmlPiece(m_block);
}

void AttributeSet::clear() {
    releaseXmlPiece(m_block);
    m_block = nullptr;
}

int32_t AttributeSet::count() const {
    return m_block ? loadAttrInt(m_block) : 0;
}

int32_t AttributeSet::used() const {
    return m_block ? loadAttrInt(m_block + 4) : 0;
}

// Needs an existing block. Both numbers must change together with the pairs, since every walk and
// every append relies on them.
void AttributeSet::setCounts(int32_t count, int32_t used) {
    storeAttrInt(m_block, count);
    storeAttrInt(m_block + 4, used);
}

// Moves at on to the next pair: with lengths 2 and 3, value starts 2 bytes after name and at ends
// 5 bytes after name. There is no end check, so callers stop by the pair count. The result points
// into the block and is not NUL-terminated.
AttributeSet::Pair AttributeSet::readPair(const char*& at) {
    Pair p;
    p.nameLen = loadAttrInt(at);
    p.valueLen = loadAttrInt(at + 4);
    p.name = at + kPairHeader;
    p.value = p.name + p.nameLen;
    at = p.value + p.valueLen;
    return p;
}

// Makes room for extra bytes behind those in use, leaving the old block and its pairs in place on
// failure. Success may move the block, so pointers into it must be taken afterwards.
bool AttributeSet::reserve(int32_t extra, XmlArena* arena) {
    const int64_t inUse = used();
    const int64_t need = kAttrBlockHeader + inUse + extra;
    if (extra < 0 || need > INT32_MAX) return false;
    const size_t capacity = xmlPieceCapacity(m_block);
    if (m_block && static_cast<size_t>(need) <= capacity) return true;
    // Sets built by the parser get their exact size; sets edited later grow
    // by half again, so that adding pair after pair stays linear.
    size_t size = static_cast<size_t>(need);
    // With a capacity of 40, a need of 44 gives 60, while a need of 100 gives 100.
    if (m_block && !arena) size = std::max(size, capacity + capacity / 2);
    char* block = static_cast<char*>(allocXmlPiece(arena, size));
    if (!block) return false;
    if (m_block) {
        std::memcpy(block, m_block, static_cast<size_t>(kAttrBlockHeader + inUse));
        releaseXmlPiece(m_block);
        m_block = block;
    } else {
        m_block = block;
        // A first block has no counts yet, and used and count would otherwise read whatever the
        // memory held.
        setCounts(0, 0);
    }
    return true;
}

bool AttributeSet::add(const char* name, int32_t nameLen, const char* value, int32_t valueLen) {
    if (!name || nameLen <= 0) return false;
    if (!value || valueLen < 0) valueLen = 0;
    // Summed in 64 bits so that two large lengths cannot overflow before the range test.
    const int64_t bytes = int64_t(kPairHeader) + nameLen + valueLen;
    if (bytes > INT32_MAX || !reserve(static_cast<int32_t>(bytes), nullptr)) return false;
    const int32_t inUse = used();
    char* at = m_block + kAttrBlockHeader + inUse;
    storeAttrInt(at, nameLen);
    storeAttrInt(at + 4, valueLen);
    std::memcpy(at + kPairHeader, name, static_cast<size_t>(nameLen));
    if (valueLen > 0) std::memcpy(at + kPairHeader + nameLen, value, static_cast<size_t>(valueLen));
    setCounts(count() + 1, inUse + static_cast<int32_t>(bytes));
    return true;
}

// The input must already have the block's pair layout and hold exactly pairCount pairs in its
// bytes; it is copied without being checked.
bool AttributeSet::addPacked(const char* pairs, int32_t bytes, int32_t pairCount, XmlArena* arena) {
    if (bytes <= 0 || pairCount <= 0) return true;
    if (!m_block && bytes <= INT32_MAX - kAttrBlockHeader) {
        // The parser's case: a new set, made at its exact size.
        m_block = static_cast<char*>(allocXmlPiece(arena, static_cast<size_t>(kAttrBlockHeader) +
                                                              static_cast<size_t>(bytes)));
        if (!m_block) return false;
        std::memcpy(m_block + kAttrBlockHeader, pairs, static_cast<size_t>(bytes));
        setCounts(pairCount, bytes);
        return true;
    }
    if (!reserve(bytes, arena)) return false;
    const int32_t inUse = used();
    std::memcpy(m_block + kAttrBlockHeader + inUse, pairs, static_cast<size_t>(bytes));
    setCounts(count() + pairCount, inUse + bytes);
    return true;
}

bool AttributeSet::pairAt(int32_t index, Pair& out) const {
    // An empty set has count 0, so this test also keeps the walk below away from a null block.
    if (index < 0 || index >= count()) return false;
    // Pairs are few per element, so they are walked rather than indexed.
    const char* at = m_block + kAttrBlockHeader;
    for (int32_t i = 0; i <= index; ++i)
        out = readPair(at);
    return true;
}

int32_t AttributeSet::find(const char* name, int32_t from) const {
    if (!name || !m_block) return -1;
    const size_t want = std::strlen(name);
    const int32_t n = count();
    const char* at = m_block + kAttrBlockHeader;
    for (int32_t i = 0; i < n; ++i) {
        const Pair p = readPair(at);
        // Pairs before from are still read, as only their lengths lead to the next one. Comparing
        // lengths first keeps memcmp inside the stored name.
        if (i >= from && static_cast<size_t>(p.nameLen) == want &&
            std::memcmp(p.name, name, want) == 0)
            return i;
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
    const size_t want = std::strlen(value);
    // A repeated name may carry the wanted value in a later pair, so the search resumes behind
    // each mismatch.
    for (int32_t i = find(name, 0); i >= 0; i = find(name, i + 1)) {
        Pair p;
        pairAt(i, p);
        if (static_cast<size_t>(p.valueLen) == want && std::memcmp(p.value, value, want) == 0)
            return true;
    }
    return false;
}

bool AttributeSet::valueMatches(const char* name, const char* pattern) const {
    if (!pattern) pattern = "";
    StringBuffer value;
    for (int32_t i = find(name, 0); i >= 0; i = find(name, i + 1)) {
        getValueAt(i, value);
        // An empty value is decided here and matches only an empty pattern; even a pattern of "*"
        // does not match it.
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
        const char* at = m_block + kAttrBlockHeader;
        for (int32_t k = 0; k < i; ++k)
            readPair(at);
        // at is the start of the doomed pair and next its end. Everything from next on slides down
        // over it: removing 20 bytes at offset 30 of 90 in use moves 40 bytes and leaves 70.
        const char* next = at;
        readPair(next);
        const int32_t inUse = used();
        const char* end = m_block + kAttrBlockHeader + inUse;
        std::memmove(const_cast<char*>(at), next, static_cast<size_t>(end - next));
        setCounts(count() - 1, inUse - static_cast<int32_t>(next - at));
        ++removed;
    }
    return removed;
}

bool AttributeSet::getNameAt(int32_t index, StringBuffer& out) const {
    out.clear();
    Pair p;
    if (!pairAt(index, p)) return false;
    return out.appendN(p.name, p.nameLen);
}

bool AttributeSet::getValueAt(int32_t index, StringBuffer& out) const {
    out.clear();
    Pair p;
    if (!pairAt(index, p)) return false;
    return out.appendN(p.value, p.valueLen);
}

// Names are written as stored; only values are escaped, and a value ends early at a NUL. After a
// failed append nothing more is written.
bool AttributeSet::serialize(StringBuffer& out) const {
    const int32_t n = count();
    const char* at = m_block ? m_block + kAttrBlockHeader : nullptr;
    bool ok = true;
    for (int32_t i = 0; i < n; ++i) {
        const Pair p = readPair(at);
        const int32_t vl = p.valueLen;
        ok = ok && out.appendChar(' ') && out.appendN(p.name, p.nameLen) && out.append("=\"");
        const char* v = p.value;
        // For a<b, run is 1 at the "<", so "a" is copied, then the replacement, and run restarts
        // at 0; the final "b" is left to the tail copy.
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
        // Finds where the loop above stopped, because k is gone by now; the last run bytes before
        // end are the ones still to copy.
        while (end < vl && v[end] != '\0')
            ++end;
        ok = ok && out.appendN(v + end - run, run) && out.appendChar('"');
    }
    return ok;
}

} // namespace tessaro
