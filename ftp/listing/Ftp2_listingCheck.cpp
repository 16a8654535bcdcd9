// Whether a call may act on the current listing. A name holding a line
// break can make a listing show a line of its own, naming a file the
// folder's listing hides (a dotfile) or a folder it does not hold; no line
// tells it apart. The folder's names by NLST do: each entry must stand
// there once. The check runs once per listing and its verdict stays with
// the listing, and every comparison here costs the listings' length.

#include "core/log/LogBase.h"
#include "core/os/TessaroRand.h"
#include "core/text/DataBuffer.h"
#include "ftp/Ftp2.h"
#include "ftp/listing/ListingHelpers.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tessaro {

using namespace ftplisting;

namespace {

// Names found inside other text where a listing line holds its name: at the
// end after a blank or tab, or before a link's first " -> " after one. Each
// such tail of a text is looked up by its polynomial hash, built from the
// text's end, so a text costs its length whatever it holds; the base is
// random, so no server can line up hashes that cost a comparison each.
class HeldNames {
public:
    HeldNames() : m_base(randomBase()) {}

    void add(std::string_view name) {
        std::vector<std::string_view>& same = m_byHash[hashOf(name)];
        for (std::string_view n : same)
            if (n == name) return;
        same.push_back(name);
    }

    // Every added name the text holds goes into found.
    void findIn(std::string_view text, std::unordered_set<std::string_view>& found) const {
        tails(text, found);
        const size_t arrow = text.find(" -> ");
        if (arrow != std::string_view::npos) tails(text.substr(0, arrow), found);
    }

private:
    static constexpr uint64_t kMod = (1ull << 61) - 1;

    static uint64_t randomBase() {
        const uint64_t r = (static_cast<uint64_t>(TessaroRand::randomUInt32()) << 32) |
                           TessaroRand::randomUInt32();
        return 256 + r % (kMod - 512);
    }
    static uint64_t mulMod(uint64_t a, uint64_t b) {
        const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
        uint64_t r = static_cast<uint64_t>(p & kMod) + static_cast<uint64_t>(p >> 61);
        r = (r & kMod) + (r >> 61);
        return r >= kMod ? r - kMod : r;
    }
    // One byte more in front of the text whose hash is h.
    uint64_t prepend(uint64_t h, char c) const {
        const uint64_t r = mulMod(h, m_base) + static_cast<uint8_t>(c) + 1;
        return r >= kMod ? r - kMod : r;
    }
    uint64_t hashOf(std::string_view s) const {
        uint64_t h = 0;
        for (size_t i = s.size(); i-- > 0;)
            h = prepend(h, s[i]);
        return h;
    }
    void tails(std::string_view text, std::unordered_set<std::string_view>& found) const {
        uint64_t h = 0;
        for (size_t i = text.size(); i-- > 1;) {
            h = prepend(h, text[i]);
            if (text[i - 1] != ' ' && text[i - 1] != '\t') continue;
            const auto at = m_byHash.find(h);
            if (at == m_byHash.end()) continue;
            for (std::string_view n : at->second)
                if (n == text.substr(i)) found.insert(n);
        }
    }

    uint64_t m_base;
    std::unordered_map<uint64_t, std::vector<std::string_view>> m_byHash;
};

bool isDotEntryName(std::string_view n) {
    return n == "." || n == "..";
}

// A line as compared with another: blanks collapsed and trimmed, up to a
// link's first " -> " (a server adds the target to a link's line).
std::string comparedLine(std::string_view line, bool toArrow) {
    if (toArrow) line = line.substr(0, line.find(" -> "));
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        const bool blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (!blank)
            out.push_back(c);
        else if (!out.empty() && out.back() != ' ')
            out.push_back(' ');
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// The listing's own lines, to tell a name's part that reads as one of them.
class ListingLines {
public:
    explicit ListingLines(std::string_view listing) {
        TextLines cut(listing);
        for (std::string_view line; cut.next(line);) {
            add(comparedLine(line, false));
            add(comparedLine(line, true));
            // ls -F marks a line's type after its name.
            if (!line.empty() &&
                std::string_view("*/=@|").find(line.back()) != std::string_view::npos)
                add(comparedLine(line.substr(0, line.size() - 1), false));
        }
    }
    // Whether the text is one of the lines.
    bool holds(std::string_view text) const {
        return m_lines.count(comparedLine(text, false)) != 0 ||
               m_lines.count(comparedLine(text, true)) != 0;
    }

private:
    void add(std::string s) {
        if (!s.empty()) m_lines.insert(std::move(s));
    }
    std::unordered_set<std::string> m_lines;
};

} // namespace

bool Ftp2::listingAgreesWith(const DataBuffer& nameListBytes, std::vector<std::string>& out) const {
    out.clear();
    // The name list in the form the listing's names are kept in.
    StringBuffer shown;
    std::string_view text(reinterpret_cast<const char*>(nameListBytes.getData()),
                          nameListBytes.getSize());
    if (m_namesCodePage == 0) {
        showAsText(listingCodePage(), nameListBytes.getData(), nameListBytes.getSize(), shown);
        text = lineText(shown);
    }
    // Each line, and the name it gives (a server may prefix a path).
    struct Line {
        std::string_view whole, name;
    };
    std::vector<Line> lines;
    std::unordered_map<std::string_view, int32_t> listed;
    TextLines cut(text);
    for (std::string_view line; cut.next(line);) {
        std::string_view name = line;
        const size_t slash = name.rfind('/');
        if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
        if (name.empty() || isDotEntryName(name)) continue;
        lines.push_back({line, name});
        ++listed[name];
    }
    std::unordered_map<std::string_view, int32_t> entries;
    for (size_t i = 0; i < m_entries.size(); ++i)
        ++entries[entryName(i)];

    // Each entry named there once. Some servers leave folders and links to
    // nothing out of it, and the dotfiles MLSD lists.
    std::unordered_set<std::string_view> bad;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const std::string_view n = entryName(i);
        if (isDotEntryName(n)) continue;
        const auto it = listed.find(n);
        const int32_t times = it == listed.end() ? 0 : it->second;
        const bool maybeLeftOut = (m_entries[i].flags & (kEntryDirectory | kEntryLink)) != 0 ||
                                  (m_listedByMlsd && n.substr(0, 1) == ".");
        if (entries[n] != 1 || times > 1 || (times == 0 && !maybeLeftOut)) bad.insert(n);
    }
    // A name there that no entry stands for is acted on by no call (a file
    // made after the listing, a dotfile or a link the listing leaves out, a
    // name a pattern left out of the listing). Only one whose part reads as
    // a line of the listing may be the name that planted that line: the
    // entries such a part names where a listing line holds its name are not
    // confirmed.
    std::vector<std::string_view> others;
    for (const Line& l : lines) {
        const auto e = entries.find(l.name);
        if (e == entries.end() || listed[l.name] > e->second) others.push_back(l.whole);
    }
    if (!others.empty()) {
        StringBuffer listingShown;
        std::string_view listing(reinterpret_cast<const char*>(m_listingBytes.getData()),
                                 m_listingBytes.getSize());
        if (m_namesCodePage == 0) {
            showAsText(listingCodePage(), m_listingBytes.getData(), m_listingBytes.getSize(),
                       listingShown);
            listing = lineText(listingShown);
        }
        const ListingLines listingLines(listing);
        // "." and ".." too: a planted one is never acted on, but counted.
        HeldNames held;
        for (size_t i = 0; i < m_entries.size(); ++i)
            held.add(entryName(i));
        for (std::string_view o : others) {
            // The name whole, and each part of it after a line break (the
            // two listings may end their lines differently).
            if (listingLines.holds(o)) held.findIn(o, bad);
            for (size_t at = o.find_first_of("\r\n"); at != std::string_view::npos;
                 at = o.find_first_of("\r\n", at + 1)) {
                std::string_view part = o.substr(at + 1);
                part = part.substr(0, part.find_first_of("\r\n"));
                if (listingLines.holds(part)) held.findIn(part, bad);
            }
        }
    }
    StringBuffer name;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const std::string_view n = entryName(i);
        if (bad.count(n) == 0) continue;
        bad.erase(n); // each name once
        shownName(n, name);
        out.emplace_back(name.getString(), static_cast<size_t>(name.getSize()));
    }
    return out.empty();
}

bool Ftp2::settleReading(const DataBuffer& nameListBytes, LogBase& log) {
    // Readings that give the same names are one.
    const ListingReading readings[] = {ListingReading::Usual, ListingReading::ByAge,
                                       ListingReading::Short};
    std::vector<std::string> disagree, foundNames, read;
    int32_t confirmed = 0;
    ListingReading found = ListingReading::Usual;
    for (ListingReading r : readings) {
        rereadListing(r, log);
        if (!listingAgreesWith(nameListBytes, disagree)) continue;
        read.clear();
        for (size_t i = 0; i < m_entries.size(); ++i)
            read.emplace_back(entryName(i));
        if (confirmed > 0 && read == foundNames) continue;
        ++confirmed;
        found = r;
        foundNames.swap(read);
    }
    rereadListing(confirmed == 1 ? found : ListingReading::Usual, log);
    return confirmed == 1;
}

bool Ftp2::usualReadingLikely() const {
    // Dates read with or without the time after them, as every line of
    // ls --time-style=long-iso reads. The usual reading takes the time:
    // wrong only in a style that prints no times, for a folder whose every
    // name begins with one. Such a name read short may name a file the
    // listing hides; a listing that hides no file shows "." and "..".
    bool dots = false, hidden = false;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const std::string_view n = entryName(i);
        if (isDotEntryName(n))
            dots = true;
        else if (n.substr(0, 1) == ".")
            hidden = true;
    }
    return dots || !hidden;
}

bool Ftp2::listingMayBeActedOn(ClsSocksClient* socks, LogBase& log, ProgressMonitor* pm) {
    if (m_listingVerdict == ListingVerdict::Refused)
        log.LogError("The folder's listing was found unfit to act on when it was read: nothing in "
                     "it is acted on.");
    if (m_listingVerdict != ListingVerdict::Unchecked)
        return m_listingVerdict == ListingVerdict::ActOn;
    const std::optional<bool> verdict = checkListing(socks, log, pm);
    if (!verdict) return false;
    // Set after the check: reading the listing again starts it unchecked.
    m_listingVerdict = *verdict ? ListingVerdict::ActOn : ListingVerdict::Refused;
    return *verdict;
}

std::optional<bool> Ftp2::checkListing(ClsSocksClient* socks, LogBase& log, ProgressMonitor* pm) {
    bool onlyDots = true;
    for (size_t i = 0; i < m_entries.size() && onlyDots; ++i)
        onlyDots = isDotEntryName(entryName(i));
    // Nothing to act on, nothing to confirm (names only NLST gives are
    // never acted on); a "." or ".." beside a line read as no entry may be
    // a planted line, and would be counted.
    if (m_entries.empty() || (onlyDots && m_unreadListingLines == 0)) return true;
    DataBuffer names;
    bool refused = false;
    if (!nameList(socks, log, pm, names, refused)) {
        if (!refused) {
            log.LogError("The folder's names could not be listed: nothing in it is acted on.");
            return std::nullopt;
        }
        if (m_listingMixedEnds || (m_listingNeedsNames && !usualReadingLikely())) {
            // A name may be longer than read, and nothing tells.
            log.LogError("Listing lines read two ways and the server lists no names (NLST) to "
                         "tell which: nothing in the folder is acted on.");
            return false;
        }
        if (m_unreadListingLines > 0) {
            // Such a line may be the first half of a name whose second
            // half reads as an entry.
            log.LogError("Listing lines read as no entry and the server lists no names (NLST) "
                         "to tell what they hold: nothing in the folder is acted on.");
            log.LogDataLong("unreadLines", m_unreadListingLines);
            return false;
        }
        log.LogInfo("The server lists no names (NLST): the listing is taken as it is.");
        return true;
    }
    if (m_listingUnsettled) {
        if (settleReading(names, log)) {
            log.LogInfo("Listing lines that read two ways are read as the folder's names show.");
            return true;
        }
        log.LogError("Listing lines read two ways and the folder's names settle no one reading: "
                     "nothing in it is acted on.");
        return false;
    }
    std::vector<std::string> disagree;
    if (listingAgreesWith(names, disagree)) return true;
    // A name holding a line break shows as other names in one of them.
    log.LogError("The folder's listings disagree on names: nothing in it is acted on.");
    for (const std::string& n : disagree)
        log.LogData("name", n.c_str());
    return false;
}

} // namespace tessaro
