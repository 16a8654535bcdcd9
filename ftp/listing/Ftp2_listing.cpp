// Listing dispatch, the entry list and name map, the Unix date rule and MLSD.

#include "ftp/Ftp2.h"

#include "core/log/LogBase.h"
#include "core/os/DateParser.h"
#include "core/os/FileInfo.h"
#include "core/os/FileTime64.h"
#include "core/os/SysTimeRec.h"
#include "ftp/listing/ListingHelpers.h"

#include <cstdio>
#include <cstring>
#include <string_view>

namespace tessaro {

using namespace ftplisting;

namespace {
// Below this many expected entries the map keeps its usual 400 buckets; a
// larger listing gets about one bucket per entry so lookups stay constant.
constexpr uint32_t kNameMapBuckets = 400;
constexpr uint32_t kNameMapMaxBuckets = 1u << 22;
} // namespace

void Ftp2::initListing() {
    m_listPattern.setString("*");
    m_dirHash = std::make_unique<HashMap>(kNameMapBuckets);
    m_dirEntries.setOwnsItems(true);
}

void Ftp2::currentUtc(SysTimeRec& out) const {
    if (m_utcClock != nullptr)
        m_utcClock(out);
    else
        out.setCurrentUtc();
}

void Ftp2::clearDirListing() {
    m_dirEntries.removeAllObjects();
    m_dirHash = std::make_unique<HashMap>(kNameMapBuckets);
}

void Ftp2::prepareNameMap(int32_t expectedEntries) {
    if (m_dirEntries.getSize() != 0 || expectedEntries <= static_cast<int32_t>(kNameMapBuckets))
        return;
    uint32_t buckets = static_cast<uint32_t>(expectedEntries);
    if (buckets > kNameMapMaxBuckets) buckets = kNameMapMaxBuckets;
    if (m_dirHash->getBucketCount() < buckets) m_dirHash = std::make_unique<HashMap>(buckets);
}

FileInfo* Ftp2::getDirEntry(int32_t index) const {
    return static_cast<FileInfo*>(m_dirEntries.elementAt(index));
}

int32_t Ftp2::dirEntryIndexByName(const char* nameUtf8) const {
    StringBuffer idx;
    if (nameUtf8 == nullptr || !m_dirHash->hashLookupString(nameUtf8, idx)) return -1;
    return idx.intValue();
}

void Ftp2::addDirEntry(FileInfo* entry) {
    char idx[16];
    std::snprintf(idx, sizeof idx, "%d", static_cast<int>(m_dirEntries.getSize()));
    m_dirHash->hashInsertString(entry->m_path.getString(), idx);
    if (!m_dirEntries.appendPtr(entry)) delete entry;
}

int Ftp2::listedYear(int month, int day) const {
    SysTimeRec now;
    currentUtc(now);
    int year = now.m_year;
    if (now.m_month < month || (now.m_month == month && now.m_day < day)) --year;
    return year;
}

void Ftp2::setUnixDate(const char* day, const char* month, const char* yearOrTime, FileInfo& entry) {
    StringBuffer text;
    text.append(day);
    text.appendChar(' ');
    text.append(month);
    text.appendChar(' ');
    if (std::strchr(yearOrTime, ':') != nullptr) {
        // A time of day without a year: this year, or last year when the
        // listed date still lies ahead.
        text.appendInt(listedYear(monthNumber(month), StringBuffer(day).intValue()));
        text.appendChar(' ');
        text.append(yearOrTime);
        text.append(":00");
    } else {
        text.append(yearOrTime);
        text.append(" 12:00:00");
    }
    SysTimeRec st;
    if (!DateParser::parseRfc822Date(text.getString(), st)) st.clear();
    setEntryTimesFrom(entry, st);
}

void Ftp2::parseDirListing(ExtPtrArray& lines, LogBase& log) {
    struct Format {
        bool (Ftp2::*test)(ExtPtrArray&, LogBase&);
        void (Ftp2::*parse)(ExtPtrArray&, LogBase&);
        const char* text;
        bool logTwice;
        int32_t type;
    };
    static const Format kFormats[] = {
        {&Ftp2::isType0Listing, &Ftp2::parseType0Listing, "Type 0 directory listing", false, 0},
        {&Ftp2::isType1Listing, &Ftp2::parseType1Listing, "Type 1 directory listing", false, 1},
        {&Ftp2::isType3Listing, &Ftp2::parseType3Listing, "Type 3 directory listing", false, 3},
        {&Ftp2::isType2Listing, &Ftp2::parseType2Listing, "Type 2 directory listing", false, 2},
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
    prepareNameMap(lines.getSize());
    for (const Format& f : kFormats) {
        if (!(this->*f.test)(lines, log)) continue;
        log.LogInfo(f.text);
        (this->*f.parse)(lines, log);
        if (f.logTwice) log.LogInfo(f.text);
        m_listingType = f.type;
        return;
    }
    log.LogError("Unrecognized directory listing");
    m_listingType = 0;
}

namespace {
// Finds "<fact>=" either after a ";" (case-insensitive) or at the very start;
// the value runs to the next ";". found: the fact is there; terminated: a
// ";" follows its value.
struct FactValue {
    bool found = false;
    bool terminated = false;
    std::string_view value;
};

bool equalsIgnoreCaseN(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

FactValue findFact(std::string_view facts, const char* name) {
    FactValue r;
    std::string_view key(name);  // "size="
    const char* p = nullptr;
    if (facts.size() >= key.size() && equalsIgnoreCaseN(facts.data(), key.data(), key.size())) {
        p = facts.data() + key.size();
    } else {
        for (size_t i = 0; i + 1 + key.size() <= facts.size(); ++i) {
            if (facts[i] == ';' && equalsIgnoreCaseN(facts.data() + i + 1, key.data(), key.size())) {
                p = facts.data() + i + 1 + key.size();
                break;
            }
        }
    }
    if (p == nullptr) return r;
    r.found = true;
    const char* end = facts.data() + facts.size();
    const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
    if (semi == nullptr) return r;
    r.terminated = true;
    r.value = std::string_view(p, static_cast<size_t>(semi - p));
    return r;
}

// "%04d%02d%02d%02d%02d%02d" into a UTC time shifted to local time.
bool mlsdTime(std::string_view value, FileTime64& out) {
    if (!timestampToFileTime(value, out)) return false;
    if (out.get64() != 0) out.toLocal();
    return true;
}
} // namespace

bool Ftp2::parseMlsdLine(const StringBuffer& factsSb, FileInfo& entry, LogBase& log) {
    std::string_view facts(factsSb.getString(), factsSb.getSize());
    auto fail = [&](const char* msg) {
        log.LogError(msg);
        log.LogData("mlsd_line", factsSb.getString());
        return false;
    };
    if (containsText(facts, "type=dir;"))
        markDirectory(entry);
    else if (containsText(facts, "type=file;"))
        markFile(entry);
    else
        return false;

    if (entry.m_isFile) {
        FactValue size = findFact(facts, "size=");
        if (!size.found) return fail("Failed to find size in MLSD line");
        if (!size.terminated) return fail("Failed to parse size in MLSD line");
        int64_t n = 0;
        if (!readSize(size.value, n)) return fail("Failed to parse size in MLSD line");
        setEntrySize(entry, n);
    }
    FactValue modify = findFact(facts, "modify=");
    if (!modify.found) return fail("Failed to find modify date in MLSD line");
    if (!modify.terminated) return fail("Failed to parse modify date in MLSD line.");
    FileTime64 t;
    if (!mlsdTime(modify.value, t)) return fail("Failed to parse modify date in MLSD line");
    setEntryTimes(entry, t);

    FactValue create = findFact(facts, "create=");
    FileTime64 c;
    if (create.terminated && mlsdTime(create.value, c)) entry.m_creation.copyFrom(c);
    return true;
}

void Ftp2::parseMlsdListing(ExtPtrArray& lines, LogBase& log, bool verbose) {
    prepareNameMap(lines.getSize());
    for (int32_t i = 0; i < lines.getSize(); ++i) {
        StringBuffer* line = lineAt(lines, i);
        if (line == nullptr) continue;
        while (line->getSize() > 0 && (line->lastChar() == '\r' || line->lastChar() == '\n'))
            line->shorten(1);
        if (verbose) log.LogData("Mlsd_line", line->getString());
        const char* s = line->getString();
        const char* blank = static_cast<const char*>(std::memchr(s, ' ', static_cast<size_t>(line->getSize())));
        if (blank == nullptr) continue;
        StringBuffer facts(s, static_cast<int32_t>(blank - s), 0);
        if (facts.contains("type=cdir;") || facts.contains("type=pdir;")) continue;
        auto* entry = new FileInfo();
        if (!parseMlsdLine(facts, *entry, log)) {
            delete entry;
            continue;
        }
        setEntryName(*entry, std::string_view(blank + 1, static_cast<size_t>(s + line->getSize() - blank - 1)));
        addDirEntry(entry);
    }
}

} // namespace tessaro
