// The month words of the locales ls prints dates in, for listings in them.

#include "ftp/listing/ListingHelpers.h"

#include <cstring>

namespace tessaro::ftplisting {

namespace {

struct MonthWordList {
    const char* words[12];
};

// One list per locale (and per alternative form), words in month order.
constexpr MonthWordList kMonthWordLists[] = {
#include "ftp/listing/ListingMonthWords.inc"
};

// The month (1 to 12) a word stands for in the list, 0 when not there. A
// style may put a dot after the word ("15. dec. 2026.") and a word after
// it ("15. dec. u 10:20").
int monthInList(const MonthWordList& list, std::string_view word) {
    for (std::string_view w : {word, word.substr(0, word.find(' '))}) {
        const std::string_view undotted =
            w.size() > 1 && w.back() == '.' ? w.substr(0, w.size() - 1) : w;
        for (int m = 0; m < 12; ++m)
            if (w == list.words[m] || undotted == list.words[m]) return m + 1;
    }
    return 0;
}

} // namespace

bool monthsOfWords(const std::vector<std::string>& words, std::vector<int>& months) {
    months.assign(words.size(), 0);
    bool any = false;
    for (const MonthWordList& list : kMonthWordLists) {
        size_t k = 0;
        while (k < words.size() && monthInList(list, words[k]) != 0)
            ++k;
        if (k < words.size()) continue;
        // Every list that holds them all must read each alike: a word's
        // month is its place in the list of the listing's language.
        for (k = 0; k < words.size(); ++k) {
            const int m = monthInList(list, words[k]);
            if (any && months[k] != m) return false;
            months[k] = m;
        }
        any = true;
    }
    return any;
}

} // namespace tessaro::ftplisting
