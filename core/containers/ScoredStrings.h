#pragma once

#include "core/containers/HashMap.h"

#include <cstdint>

namespace tessaro {

class ExtPtrArray;

// Texts with integer scores that can be listed in score order; the mail
// manager stores MX preferences in one. Each distinct text has one IntStr
// entry.
// Not synchronised.
class ScoredStrings {
public:
    static constexpr uint32_t kBuckets = 400;

    ScoredStrings();
    // Deletes every entry.
    virtual ~ScoredStrings();

    ScoredStrings(const ScoredStrings&) = delete;
    ScoredStrings& operator=(const ScoredStrings&) = delete;

    // Replaces the score of a text already present, else adds the text with
    // the score. Nothing for a null text.
    void setScore(int32_t score, const char* text);
    // The score of a text; false when it is not present.
    bool getScore(const char* text, int32_t& score) const;

    // Appends every entry (an IntStr, still owned here) to out, sorted by
    // score, ascending or descending; the order of equal scores is not
    // defined. Items already in out stay where they are, ahead of the new
    // ones.
    void getSortedByScore(ExtPtrArray& out, bool ascending) const;

    // qsort comparisons over two slots holding IntStr pointers: -1, 0 or 1.
    static int compareScoreAscending(const void* a, const void* b);
    static int compareScoreDescending(const void* a, const void* b);

private:
    HashMap m_map;
};

} // namespace tessaro
