/*
 * Stores text as heap StringBuffers in insertion order, beside a hash map that files an occurrence
 * count under each string's bytes. C strings, split pieces and loaded lines are turned into tagged
 * buffers that end up in appendSb, which normalises them, consults the map when tracking is on,
 * and stores or drops them. Removal looks up the same bytes to lower the count, so a held string
 * must not be edited in place through sbAt.
 */
#include "core/containers/ClsStringArray.h"

#include "core/containers/HashMap.h"
#include "core/containers/NamedObject.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

#include <cstring>

namespace tessaro {

ClsStringArray::ClsStringArray() : m_counts(std::make_unique<HashMap>(kCountBuckets)) {}

ClsStringArray::~ClsStringArray() {
    // The pointer array is not set to own its items, so its own destructor would leave the strings
    // allocated.
    m_strings.removeAllObjects();
}

StringBuffer* ClsStringArray::sbAt(int32_t index) const {
    return static_cast<StringBuffer*>(m_strings.elementAt(index));
}

void ClsStringArray::ensureCountMap() {
    if (!m_counts) m_counts = std::make_unique<HashMap>(kCountBuckets);
}

TessaroInt* ClsStringArray::findCountEntry(const StringBuffer& s) const {
    if (!m_counts) return nullptr;
    return static_cast<TessaroInt*>(m_counts->hashLookupSb(s));
}

void ClsStringArray::normalise(StringBuffer& s) const {
    if (m_trim) s.trimWhitespace();
    if (m_crlf)
        s.toCRLF();
    else
        s.toLF();
}

bool ClsStringArray::appendString(const char* s) {
    if (!s) return false;
    auto* sb = new StringBuffer(s);
    sb->setCharsetTag(StringBuffer::kTagUtf8);
    return appendSb(sb);
}

bool ClsStringArray::appendSb(StringBuffer* sb) {
    if (!sb) return false;
    // Normalising comes before the lookup so that variants share one entry: with crlf on, "a\nb"
    // and "a\r\nb" are both filed as "a\r\nb".
    normalise(*sb);
    if (!m_trackInMap) {
        sb->shrinkToFit();
        m_strings.appendPtr(sb);
        return true;
    }
    ensureCountMap();
    // A first "x" is filed with count 1. A second one raises it to 2, or with unique on is deleted
    // while the count stays 1.
    if (TessaroInt* count = findCountEntry(*sb)) {
        if (m_unique) {
            delete sb;
            return true;
        }
        sb->shrinkToFit();
        m_strings.appendPtr(sb);
        ++count->m_value;
        return true;
    }
    sb->shrinkToFit();
    m_strings.appendPtr(sb);
    m_counts->hashInsertSb(*sb, new TessaroInt(1));
    return true;
}

bool ClsStringArray::appendAnsi(const char* s) {
    if (!s) return false;
    // Counts are filed by bytes, so tracked text is converted to UTF-8 to match equal text added
    // through the other appends.
    if (m_trackInMap) {
        XString x;
        x.setFromAnsi(s);
        return appendString(x.getUtf8());
    }
    auto* sb = new StringBuffer(s);
    sb->setCharsetTag(StringBuffer::kTagAnsi);
    return appendSb(sb);
}

void ClsStringArray::appendSplit(const XString& text, const XString& separator) {
    StringBuffer whole(text.getUtf8());
    StringBuffer sep(separator.getUtf8());
    ExtPtrArray pieces;
    // The split pieces belong to this local array and are deleted on return; appendSb takes
    // ownership, so it is given copies.
    pieces.setOwnsItems(true);
    // An empty separator makes the whole text a single piece.
    if (sep.getSize() == 0) {
        if (whole.getSize() > 0) pieces.appendPtr(new StringBuffer(whole));
    } else {
        whole.splitUsingString(sep, pieces, 0);
    }
    for (int32_t i = 0; i < pieces.getSize(); ++i) {
        auto* piece = static_cast<StringBuffer*>(pieces.elementAt(i));
        if (piece == nullptr || piece->getSize() == 0) continue;
        auto* sb = new StringBuffer(*piece);
        sb->setCharsetTag(StringBuffer::kTagUtf8);
        appendSb(sb);
    }
}

void ClsStringArray::joinToXString(const char* separator, XString& out) const {
    out.clear();
    bool first = true;
    for (int32_t i = 0; i < getCount(); ++i) {
        const StringBuffer* sb = sbAt(i);
        if (sb == nullptr) continue;
        // The separator goes before every item but the first one written, so null slots add none
        // and "a", "b" joined by "," give "a,b".
        if (!first && separator != nullptr) out.appendAnsi(separator);
        first = false;
        if (sb->getCharsetTag() == StringBuffer::kTagUtf8)
            out.appendUtf8N(sb->getString(), sb->getSize());
        else
            out.appendAnsiN(sb->getString(), sb->getSize());
    }
}

bool ClsStringArray::containsX(const XString& text) const {
    StringBuffer key(text.getUtf8());
    return findCountEntry(key) != nullptr;
}

const char* ClsStringArray::getStringPtr(int32_t index) const {
    const StringBuffer* sb = sbAt(index);
    return sb ? sb->getString() : nullptr;
}

bool ClsStringArray::loadFromText(const StringBuffer& text) {
    StringBuffer copy(text);
    // Without CRs, "a\r\nb" splits at LF into plain "a" and "b".
    copy.removeChar('\r');
    const char* p = copy.getString();
    const int32_t n = copy.getSize();

    // Only an empty array may have its map replaced, as a new map would lose the counts of held
    // strings.
    if (getCount() == 0) {
        // Size the counts map to the text, counting only the lines that will
        // become strings: a text of bare line feeds must not buy buckets.
        int32_t lines = 0;
        for (int32_t i = 0; i < n;) {
            const void* lf = std::memchr(p + i, '\n', static_cast<size_t>(n - i));
            int32_t end = lf ? static_cast<int32_t>(static_cast<const char*>(lf) - p) : n;
            if (end > i) ++lines;
            i = end + 1;
        }
        if (lines > kLargeLoadLines) {
            // 600 lines give 632 buckets, while 2,000,000 lines are held to 1,048,576.
            uint32_t buckets = static_cast<uint32_t>(lines) + 32;
            if (buckets > kMaxCountBuckets) buckets = kMaxCountBuckets;
            m_counts = std::make_unique<HashMap>(buckets);
        }
    }

    for (int32_t i = 0; i < n;) {
        const void* lf = std::memchr(p + i, '\n', static_cast<size_t>(n - i));
        int32_t end = lf ? static_cast<int32_t>(static_cast<const char*>(lf) - p) : n;
        if (end > i) {
            auto* line = new StringBuffer(p + i, end - i, 0);
            line->setCharsetTag(text.getCharsetTag());
            if (m_trim) line->trimWhitespace();
            // appendSb would store an empty string, so a line trimmed to nothing is dropped here.
            if (line->getSize() == 0)
                delete line;
            else
                appendSb(line);
        }
        // Steps past the LF; a last line without one has end equal to n, which ends the loop.
        i = end + 1;
    }
    return true;
}

bool ClsStringArray::getStringAt(int32_t index, StringBuffer& out) const {
    out.clear();
    StringBuffer* sb = sbAt(index);
    if (!sb) return false;
    // The rules go on the copy: the stored string keeps the bytes its count
    // is filed under.
    out.appendSb(*sb);
    out.setCharsetTag(sb->getCharsetTag());
    normalise(out);
    return true;
}

bool ClsStringArray::removeAt(int32_t index) {
    auto* sb = static_cast<StringBuffer*>(m_strings.removeAt(index));
    if (!sb) return false;
    // Strings appended with tracking off may have no entry and are then just deleted. The string
    // itself is the key for both map calls, so it is deleted last.
    if (TessaroInt* count = findCountEntry(*sb)) {
        if (count->m_value > 0) --count->m_value;
        if (count->m_value == 0) m_counts->hashDelete(*sb);
    }
    delete sb;
    return true;
}

bool ClsStringArray::popInto(XString& out) {
    int32_t last = getCount() - 1;
    if (last < 0) {
        out.clear();
        return false;
    }
    StringBuffer copy;
    // The copy must be taken before removeAt, which deletes the stored string.
    getStringAt(last, copy);
    bool ok = removeAt(last);
    if (copy.getCharsetTag() == StringBuffer::kTagUtf8)
        out.setFromUtf8N(copy.getString(), copy.getSize());
    else
        out.setFromAnsi(copy.getString());
    return ok;
}

} // namespace tessaro
