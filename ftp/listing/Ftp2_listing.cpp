// Listing dispatch, the entry list and name map, the Unix date rule and MLSD.

#include "charset/EncodingConvert.h"
#include "core/log/LogBase.h"
#include "core/os/DateParser.h"
#include "core/os/FileInfo.h"
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"
#include "ftp/Ftp2.h"
#include "ftp/listing/ListingHelpers.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaro {

using namespace ftplisting;

void Ftp2::initListing() {
    m_listPattern.setString("*");
}

void Ftp2::currentUtc(SysTimeRec& out) const {
    if (m_utcClock != nullptr)
        m_utcClock(out);
    else
        out.setCurrentUtc();
}

void Ftp2::clearDirListing() {
    m_entries.clear();
    m_entries.shrink_to_fit();
    m_entryNames.clear();
    m_entryNames.shrink_to_fit();
    m_entryViews.clear();
    m_entryViews.shrink_to_fit();
    m_dirNames.clear();
    m_namesCodePage = 0;
    m_unreadListingLines = 0;
    m_listedByMlsd = false;
    m_listingUnsettled = false;
    m_listingNeedsNames = false;
    m_listingMixedEnds = false;
    m_listingVerdict = ListingVerdict::Unchecked;
}

void Ftp2::prepareNameMap(int32_t expectedEntries, uint64_t expectedNameBytes) {
    if (expectedEntries <= 0) return;
    m_dirNames.reserve(static_cast<uint32_t>(m_entries.size()) +
                       static_cast<uint32_t>(expectedEntries));
    m_entries.reserve(m_entries.size() + static_cast<size_t>(expectedEntries));
    const uint64_t names =
        m_entryNames.size() + expectedNameBytes + 4ull * static_cast<uint64_t>(expectedEntries);
    if (names <= UINT32_MAX) m_entryNames.reserve(static_cast<size_t>(names));
}

std::string_view Ftp2::entryName(size_t index) const {
    const char* at = m_entryNames.data() + m_entries[index].nameAt;
    uint32_t n;
    std::memcpy(&n, at, sizeof n);
    return std::string_view(at + 4, n);
}

std::string_view Ftp2::entryKey(const void* self, int32_t index) {
    return nameKey(static_cast<const Ftp2*>(self)->entryName(static_cast<size_t>(index)));
}

FileInfo* Ftp2::getDirEntry(int32_t index) const {
    if (index < 0 || static_cast<size_t>(index) >= m_entries.size()) return nullptr;
    if (m_entryViews.size() < m_entries.size()) m_entryViews.resize(m_entries.size());
    std::unique_ptr<FileInfo>& view = m_entryViews[static_cast<size_t>(index)];
    if (view == nullptr) {
        const StoredEntry& e = m_entries[static_cast<size_t>(index)];
        auto info = std::make_unique<FileInfo>();
        shownName(entryName(static_cast<size_t>(index)), info->m_path);
        info->m_path.shrinkToFit();
        info->m_isDirectory = (e.flags & kEntryDirectory) != 0 ? 1 : 0;
        info->m_isFile = (e.flags & kEntryFile) != 0 ? 1 : 0;
        info->m_isLink = (e.flags & kEntryLink) != 0 ? 1 : 0;
        info->m_size64 = e.size;
        info->m_size32 = static_cast<uint32_t>(static_cast<uint64_t>(e.size));
        info->m_lastWrite.set64(e.lastWrite);
        info->m_lastAccess.set64(e.lastWrite);
        info->m_creation.set64(e.creation);
        view = std::move(info);
    }
    return view.get();
}

void Ftp2::showAsText(int32_t codePage, const void* bytes, size_t n, StringBuffer& outUtf8) {
    outUtf8.clear();
    const auto* p = static_cast<const uint8_t*>(bytes);
    DataBuffer utf8;
    // U+FFFD shows the byte, and a name holding it is never sent back as
    // another name (no charset turns it into that byte).
    if (!(keepsAscii(codePage) && bytesAre7bit(p, n)) &&
        (EncodingConvert().convertReplacing(codePage, 65001, p, static_cast<uint32_t>(n), utf8) ||
         utf8.getSize() != 0)) {
        outUtf8.appendN(utf8.getData(), static_cast<int32_t>(utf8.getSize()));
        return;
    }
    outUtf8.appendN(p, static_cast<int32_t>(n));
}

void Ftp2::shownName(std::string_view stored, StringBuffer& outUtf8) const {
    if (m_namesCodePage != 0) {
        showAsText(m_namesCodePage, stored.data(), stored.size(), outUtf8);
        return;
    }
    outUtf8.clear();
    outUtf8.appendN(stored.data(), static_cast<int32_t>(stored.size()));
}

bool Ftp2::keptForm(std::string_view utf8, std::string& out) const {
    out.assign(utf8);
    if (m_namesCodePage == 0 || m_namesCodePage == 65001 || bytesAre7bit(utf8.data(), utf8.size()))
        return true;
    DataBuffer bytes;
    if (!EncodingConvert().convert(65001, m_namesCodePage,
                                   reinterpret_cast<const uint8_t*>(utf8.data()),
                                   static_cast<uint32_t>(utf8.size()), bytes))
        return false;
    out.assign(reinterpret_cast<const char*>(bytes.getData()), bytes.getSize());
    return true;
}

int32_t Ftp2::dirEntryIndexByName(const char* nameUtf8) const {
    if (nameUtf8 == nullptr) return -1;
    std::string kept;
    return keptForm(nameUtf8, kept) ? m_dirNames.find(kept) : -1;
}

void Ftp2::repeatedEntryNames(std::vector<bool>& out) const {
    out.assign(m_entries.size(), false);
    // The map holds each name's last entry: any other entry of that name
    // repeats it.
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const int32_t last = m_dirNames.find(nameKey(entryName(i)));
        if (last >= 0 && static_cast<size_t>(last) != i) {
            out[i] = true;
            out[static_cast<size_t>(last)] = true;
        }
    }
}

void Ftp2::addDirEntry(const ListedEntry& entry) {
    const std::string_view name = entry.name;
    // Entries are counted in 32 bits and their names addressed in 32 bits.
    if (m_entries.size() >= static_cast<size_t>(INT32_MAX) || name.size() > UINT32_MAX - 4 ||
        m_entryNames.size() > UINT32_MAX - 4 - name.size())
        return;
    const int32_t index = static_cast<int32_t>(m_entries.size());
    StoredEntry e;
    e.nameAt = static_cast<uint32_t>(m_entryNames.size());
    e.flags = static_cast<uint8_t>(
        (entry.isDirectory ? kEntryDirectory : 0) | (entry.isFile ? kEntryFile : 0) |
        (entry.isLink ? kEntryLink : 0) | (entry.monthFromWord ? kEntryMonthWord : 0) |
        (entry.sizeKnown ? kEntrySizeKnown : 0));
    e.size = entry.size;
    e.lastWrite = entry.lastWrite.get64();
    e.creation = entry.creation.get64();
    const uint32_t n = static_cast<uint32_t>(name.size());
    const char* len = reinterpret_cast<const char*>(&n);
    m_entryNames.insert(m_entryNames.end(), len, len + sizeof n);
    m_entryNames.insert(m_entryNames.end(), name.begin(), name.end());
    m_entries.push_back(e);
    m_dirNames.put(nameKey(name), index);
}

namespace {
uint64_t lineBytes(const ExtPtrArray& lines) {
    uint64_t bytes = 0;
    for (int32_t i = 0; i < lines.getSize(); ++i)
        if (const StringBuffer* ln = lineAt(lines, i))
            bytes += static_cast<uint64_t>(ln->getSize());
    return bytes;
}
} // namespace

int Ftp2::listedYear(int month, int day, const SysTimeRec* nowRead) const {
    SysTimeRec clock;
    if (nowRead == nullptr) currentUtc(clock);
    const SysTimeRec& now = nowRead != nullptr ? *nowRead : clock;
    int year = now.m_year;
    if (now.m_month < month || (now.m_month == month && now.m_day < day)) --year;
    return year;
}

namespace {
// A run of 1 to maxDigits ASCII digits, nothing else.
bool smallNumber(std::string_view text, size_t maxDigits, int& out) {
    if (text.empty() || text.size() > maxDigits) return false;
    int v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}
} // namespace

void Ftp2::setUnixDate(std::string_view day, std::string_view month, std::string_view yearOrTime,
                       ListedEntry& entry, const SysTimeRec* now) {
    // The usual shapes ("7", "Jan", "2019" or "14:05") are read directly; what
    // this does not settle goes through the date text below, which gives the
    // same record for these shapes.
    int d = 0, mon = 13, a = 0, b = 0;
    if (smallNumber(day, 2, d) && month.size() == 3 && (mon = monthNumber(month)) <= 12) {
        const size_t colon = yearOrTime.find(':');
        bool ok = false;
        int year = 0, hour = 12, minute = 0;
        if (colon == std::string_view::npos) {
            ok = yearOrTime.size() == 4 && smallNumber(yearOrTime, 4, year);
        } else if (smallNumber(yearOrTime.substr(0, colon), 2, a) &&
                   smallNumber(yearOrTime.substr(colon + 1), 2, b) && a <= 23 && b <= 59) {
            year = listedYear(mon, d, now);
            hour = a;
            minute = b;
            // The text form reads a year of three digits or fewer as a
            // two-digit year.
            ok = year >= 1000;
        }
        if (ok && setListedTime(year, mon, d, hour, minute, 0, entry)) return;
    }

    const std::string dayText(day), monthText(month), yearOrTimeText(yearOrTime);
    StringBuffer text;
    text.append(dayText.c_str());
    text.appendChar(' ');
    text.append(monthText.c_str());
    text.appendChar(' ');
    if (std::strchr(yearOrTimeText.c_str(), ':') != nullptr) {
        // A time of day without a year: this year, or last year when the
        // listed date still lies ahead.
        text.appendInt(listedYear(monthNumber(monthText.c_str()),
                                  StringBuffer(dayText.c_str()).intValue(), now));
        text.appendChar(' ');
        text.append(yearOrTimeText.c_str());
        text.append(":00");
    } else {
        text.append(yearOrTimeText.c_str());
        text.append(" 12:00:00");
    }
    SysTimeRec st;
    if (!DateParser::parseRfc822Date(text.getString(), st)) st.clear();
    setEntryTimesFrom(entry, st);
}

void Ftp2::detectAndParse(ExtPtrArray& lines, LogBase& log) {
    struct Format {
        bool (Ftp2::*test)(ExtPtrArray&, LogBase&);
        void (Ftp2::*parse)(ExtPtrArray&, LogBase&);
        const char* text;
        bool logTwice;
        int32_t type;
        // When this test fails, every line is trimmed and collapsed in place:
        // the tests and parsers after it read fields parted by one blank.
        bool collapseAfter = false;
    };
    static const Format kFormats[] = {
        {&Ftp2::isType0Listing, &Ftp2::parseType0Listing, "Type 0 directory listing", false, 0},
        {&Ftp2::isType1Listing, &Ftp2::parseType1Listing, "Type 1 directory listing", false, 1},
        {&Ftp2::isType3Listing, &Ftp2::parseType3Listing, "Type 3 directory listing", false, 3},
        {&Ftp2::isType2Listing, &Ftp2::parseType2Listing, "Type 2 directory listing", false, 2,
         true},
        {&Ftp2::isType4Listing, &Ftp2::parseType4Listing, "Type 4 directory listing", true, 4},
        {&Ftp2::isEdiListing, &Ftp2::parseEdiListing, "EDI directory listing", true, 5},
        {&Ftp2::isMvsListing, &Ftp2::parseMvsListing, "MVS directory listing", true, 8},
        {&Ftp2::isZosListing, &Ftp2::parseZosListing, "MVS z/OS directory listing", true, 12},
        {&Ftp2::isGxsListing, &Ftp2::parseGxsListing, "GXS directory listing", true, 7},
        {&Ftp2::isAs400Listing, &Ftp2::parseAs400Listing, "AS/400 directory listing", true, 6},
        {&Ftp2::isU1Listing, &Ftp2::parseU1Listing, "U1 directory listing", true, 10},
        {&Ftp2::isEnterpriseGatewayListing, &Ftp2::parseEnterpriseGatewayListing,
         "Enterprise Gateway listing", true, 9},
        {&Ftp2::isCwayListing, &Ftp2::parseCwayListing, "CWAY directory listing", true, 9},
    };
    prepareNameMap(lines.getSize(), lineBytes(lines));
    // A CR left in a line (its line end is off) is a name's byte. The formats
    // after Type 2 read fields parted by white space, where a CR would part
    // it from its name: those lines are no entries of theirs.
    std::vector<int32_t> holdingCr;
    for (int32_t i = 0; i < lines.getSize(); ++i)
        if (StringBuffer* ln = lineAt(lines, i); ln != nullptr && ln->containsChar('\r'))
            holdingCr.push_back(i);
    for (const Format& f : kFormats) {
        if (!(this->*f.test)(lines, log)) {
            if (f.collapseAfter)
                for (int32_t i = 0; i < lines.getSize(); ++i)
                    if (StringBuffer* ln = lineAt(lines, i)) trimAndCollapse(*ln);
            continue;
        }
        if (f.type != 0 && f.type != 1 && f.type != 2) {
            for (int32_t i : holdingCr)
                lineAt(lines, i)->clear();
            m_unreadListingLines += static_cast<int32_t>(holdingCr.size());
        }
        log.LogInfo(f.text);
        (this->*f.parse)(lines, log);
        if (f.logTwice) log.LogInfo(f.text);
        m_listingType = f.type;
        return;
    }
    log.LogError("Unrecognized directory listing");
    m_listingType = 0;
}

void Ftp2::parseDirListing(ExtPtrArray& lines, LogBase& log) {
    // Where each line ends is known only from the listing as a whole.
    StringBuffer text;
    joinLines(lines, text);
    parseDirListing(text, log);
}

void Ftp2::parseDirListing(const StringBuffer& text, LogBase& log) {
    // The Unix test runs first and changes no line, so when it holds, the
    // lines are parsed where they lie; any other listing takes the line
    // list, whose tests trim and collapse lines in place.
    const std::string_view all = lineText(text);
    const int32_t unreadBefore = m_unreadListingLines;
    const size_t entriesBefore = m_entries.size();
    bool isUnix = false;
    {
        TextLines lines(all);
        for (std::string_view line; !isUnix && lines.next(line);)
            isUnix = isType0Line(line);
    }
    if (!isUnix) {
        ExtPtrArray lines;
        lines.setOwnsItems(true);
        TextLines cut(all);
        for (std::string_view line; cut.next(line);)
            lines.appendPtr(new StringBuffer(line.data(), static_cast<int32_t>(line.size()), 0));
        detectAndParse(lines, log);
        if (cut.mixedLineEnds()) m_listingNeedsNames = m_listingMixedEnds = true;
        // Text that gave no entry and no unread line was not understood:
        // its lines count as unread, so no walk passes it for empty.
        if (m_entries.size() == entriesBefore && m_unreadListingLines == unreadBefore) {
            TextLines again(all);
            for (std::string_view line; again.next(line);)
                if (!isListingHeading(line)) ++m_unreadListingLines;
        }
    } else {
        prepareNameMap(TextLines::count(all), all.size());
        log.LogInfo("Type 0 directory listing");
        parseType0Text(all);
        m_listingType = 0;
    }
    if (m_unreadListingLines > unreadBefore) {
        log.LogError("Listing lines that could not be read give no entry.");
        log.LogDataLong("unreadLines", m_unreadListingLines - unreadBefore);
    }
}

namespace {
bool equalsIgnoreCase(std::string_view a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != 0; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return i == a.size() && b[i] == 0;
}

// The facts an entry is made of, each the first of its name ("name=value",
// names in any case; a ";" ends each, the last may lack it).
struct MlsdFacts {
    std::optional<std::string_view> type, size, modify, create;
};

MlsdFacts readFacts(std::string_view facts) {
    MlsdFacts f;
    while (!facts.empty()) {
        const size_t semi = facts.find(';');
        const std::string_view fact = facts.substr(0, semi);
        facts.remove_prefix(semi == std::string_view::npos ? facts.size() : semi + 1);
        const size_t eq = fact.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view name = fact.substr(0, eq), value = fact.substr(eq + 1);
        for (auto [key, slot] : {std::pair{"type", &f.type}, std::pair{"size", &f.size},
                                 std::pair{"modify", &f.modify}, std::pair{"create", &f.create}})
            if (!*slot && equalsIgnoreCase(name, key)) *slot = value;
    }
    return f;
}

// "%04d%02d%02d%02d%02d%02d" into a UTC time shifted to local time.
bool mlsdTime(std::string_view value, FileTime64& out) {
    if (!timestampToFileTime(value, out)) return false;
    if (out.get64() != 0) (void)out.toLocal(); // out of the zone rules' range it stays UTC
    return true;
}

enum class MlsdKind { Entry, NoEntry, Unreadable };

// The facts of one line into the entry. Every fact is optional: a file
// without a size or a time is kept with it unknown (0). Only the type
// decides: the current and parent folder and the types of other systems
// (links among them) give no entry, a line without a type is unreadable.
MlsdKind parseFacts(std::string_view facts, ListedEntry& entry) {
    const MlsdFacts f = readFacts(facts);
    if (!f.type) return MlsdKind::Unreadable;
    if (equalsIgnoreCase(*f.type, "dir"))
        markDirectory(entry);
    else if (equalsIgnoreCase(*f.type, "file"))
        markFile(entry);
    else
        return MlsdKind::NoEntry;
    if (entry.isFile && f.size) {
        setEntrySize(entry, readSize(*f.size));
        // Only a plain byte count is a size a download can be held to.
        entry.sizeKnown = !f.size->empty() && f.size->size() <= 18 &&
                          f.size->find_first_not_of("0123456789") == std::string_view::npos;
    }
    FileTime64 t;
    if (f.modify && mlsdTime(*f.modify, t)) setEntryTimes(entry, t);
    FileTime64 c;
    if (f.create && mlsdTime(*f.create, c)) entry.creation.copyFrom(c);
    return MlsdKind::Entry;
}
} // namespace

bool Ftp2::parseMlsdLine(const StringBuffer& factsSb, FileInfo& entry, LogBase&) {
    ListedEntry e;
    if (parseFacts(lineText(factsSb), e) != MlsdKind::Entry) return false;
    entry.m_isDirectory = e.isDirectory ? 1 : 0;
    entry.m_isFile = e.isFile ? 1 : 0;
    entry.m_size64 = e.size;
    entry.m_size32 = static_cast<uint32_t>(static_cast<uint64_t>(e.size));
    entry.m_lastWrite.copyFrom(e.lastWrite);
    entry.m_lastAccess.copyFrom(e.lastWrite);
    entry.m_creation.copyFrom(e.creation);
    return true;
}

void Ftp2::parseMlsdText(std::string_view line, LogBase& log, bool verbose) {
    // The log shows the line as a C string (up to a NUL).
    if (verbose) log.LogData("Mlsd_line", std::string(line).c_str());
    if (trimmedText(line).empty()) return;
    // The facts, one blank, the name: a line without a name names nothing.
    const size_t blank = line.find(' ');
    ListedEntry entry;
    const MlsdKind kind = blank == std::string_view::npos || blank + 1 == line.size()
                              ? MlsdKind::Unreadable
                              : parseFacts(line.substr(0, blank), entry);
    if (kind == MlsdKind::Unreadable) {
        // Counted: a walk over this listing must not pass for complete.
        ++m_unreadListingLines;
        log.LogError("Unreadable MLSD line");
        log.LogData("mlsd_line", std::string(line.substr(0, line.find('\0'))).c_str());
        return;
    }
    if (kind == MlsdKind::NoEntry) return;
    setEntryName(entry, line.substr(blank + 1));
    addDirEntry(entry);
}

void Ftp2::parseMlsdListing(ExtPtrArray& lines, LogBase& log, bool verbose) {
    StringBuffer text;
    joinLines(lines, text);
    parseMlsdListing(text, log, verbose);
}

void Ftp2::parseMlsdListing(const StringBuffer& text, LogBase& log, bool verbose) {
    m_listedByMlsd = true;
    const std::string_view all = lineText(text);
    prepareNameMap(TextLines::count(all), all.size());
    TextLines lines(all);
    for (std::string_view line; lines.next(line);)
        parseMlsdText(line, log, verbose);
}

} // namespace tessaro
