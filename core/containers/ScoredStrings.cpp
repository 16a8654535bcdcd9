/*
 * Keeps one integer score per distinct text in a hash map and lists the entries in score order.
 * Setting a score looks the text up first, then either changes the entry found or inserts a new
 * one. Listing gathers the map's values and sorts them with comparisons that read the score behind
 * two pointer slots.
 */
#include "core/containers/ScoredStrings.h"

#include "core/containers/ExtPtrArray.h"
#include "core/containers/IntStr.h"

namespace tessaro {

namespace {

// The slot holds a TessaroObject pointer, so it is read as that type and then downcast; the object
// behind it has to be an IntStr.
int32_t scoreAt(const void* slot) {
    const TessaroObject* obj = *static_cast<const TessaroObject* const*>(slot);
    return static_cast<const IntStr*>(obj)->m_score;
}

} // namespace

ScoredStrings::ScoredStrings() : m_map(kBuckets) {}

ScoredStrings::~ScoredStrings() = default;

void ScoredStrings::setScore(int32_t score, const char* text) {
    if (!text) return;
    if (auto* entry = static_cast<IntStr*>(m_map.hashLookupObject(text))) {
        entry->m_score = score;
        return;
    }
    auto* entry = new IntStr;
    entry->m_score = score;
    entry->m_str.append(text);
    entry->m_str.shrinkToFit();
    // The map owns the entry from here on; the null check above means the insert cannot refuse the
    // key.
    m_map.hashInsertObject(text, entry);
}

bool ScoredStrings::getScore(const char* text, int32_t& score) const {
    auto* entry = static_cast<const IntStr*>(m_map.hashLookupObject(text));
    if (!entry) return false;
    score = entry->m_score;
    return true;
}

void ScoredStrings::getSortedByScore(ExtPtrArray& out, bool ascending) const {
    // Sorted on their own first: items the caller already had in the array
    // need not be IntStr objects and must not meet the comparison.
    ExtPtrArray entries;
    m_map.getAllValues(entries);
    entries.sortPtrs(ascending ? compareScoreAscending : compareScoreDescending);
    for (int32_t i = 0; i < entries.getSize(); ++i)
        out.appendPtr(entries.elementAt(i));
}

int ScoredStrings::compareScoreAscending(const void* a, const void* b) {
    int32_t x = scoreAt(a), y = scoreAt(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

int ScoredStrings::compareScoreDescending(const void* a, const void* b) {
    // Swapping the arguments reverses the order: scores 3 and 7 give 1 here.
    return compareScoreAscending(b, a);
}

} // namespace tessaro
