#pragma once

#include "core/containers/ExtPtrArray.h"
#include "core/text/StringBuffer.h"
#include "ftp/listing/ListingNameMap.h"

#include <cstdint>
#include <memory>
#include <string_view>

namespace tessaro {

class FileInfo;
class LogBase;
class SysTimeRec;

// The FTP session engine. It keeps the listing of the current remote
// directory: the entries in listing order and a map from each name to its
// index. The listing parsers below turn LIST and MLSD text into those entries.
class Ftp2 {
public:
    Ftp2();
    virtual ~Ftp2();

    Ftp2(const Ftp2&) = delete;
    Ftp2& operator=(const Ftp2&) = delete;

    // Detects the format of a LIST listing (lines cut at LF, CR kept) and
    // adds its entries. The lines may be changed in place.
    void parseDirListing(ExtPtrArray& lines, LogBase& log);
    void parseMlsdListing(ExtPtrArray& lines, LogBase& log, bool verbose);
    // The facts of one MLSD line (the text before the name) into an entry.
    bool parseMlsdLine(const StringBuffer& facts, FileInfo& entry, LogBase& log);

    // Empties the entry list and the name map.
    void clearDirListing();
    int32_t getNumDirEntries() const { return m_dirEntries.getSize(); }
    FileInfo* getDirEntry(int32_t index) const;
    // The index the name map holds for a name, or -1.
    int32_t dirEntryIndexByName(const char* nameUtf8) const;

    // Format tests, in the order parseDirListing tries them, and their parsers.
    bool isType0Listing(ExtPtrArray& lines, LogBase& log);
    bool isType1Listing(ExtPtrArray& lines, LogBase& log);
    bool isType3Listing(ExtPtrArray& lines, LogBase& log);
    bool isType2Listing(ExtPtrArray& lines, LogBase& log);
    bool isType4Listing(ExtPtrArray& lines, LogBase& log);
    bool isEdiListing(ExtPtrArray& lines, LogBase& log);
    bool isMvsListing(ExtPtrArray& lines, LogBase& log);
    bool isZosListing(ExtPtrArray& lines, LogBase& log);
    bool isGxsListing(ExtPtrArray& lines, LogBase& log);
    bool isAs400Listing(ExtPtrArray& lines, LogBase& log);
    bool isU1Listing(ExtPtrArray& lines, LogBase& log);
    bool isEnterpriseGatewayListing(ExtPtrArray& lines, LogBase& log);
    bool isCwayListing(ExtPtrArray& lines, LogBase& log);

    void parseType0Listing(ExtPtrArray& lines, LogBase& log);
    void parseType1Listing(ExtPtrArray& lines, LogBase& log);
    void parseType2Listing(ExtPtrArray& lines, LogBase& log);
    void parseType3Listing(ExtPtrArray& lines, LogBase& log);
    void parseType4Listing(ExtPtrArray& lines, LogBase& log);
    void parseEdiListing(ExtPtrArray& lines, LogBase& log);
    void parseMvsListing(ExtPtrArray& lines, LogBase& log);
    void parseZosListing(ExtPtrArray& lines, LogBase& log);
    void parseGxsListing(ExtPtrArray& lines, LogBase& log);
    void parseAs400Listing(ExtPtrArray& lines, LogBase& log);
    void parseU1Listing(ExtPtrArray& lines, LogBase& log);
    void parseEnterpriseGatewayListing(ExtPtrArray& lines, LogBase& log);
    void parseCwayListing(ExtPtrArray& lines, LogBase& log);

    // The current UTC time as the listing parsers see it (the year rule and
    // the mainframe formats' "now"); tests replace the clock.
    using UtcClock = void (*)(SysTimeRec& out);
    void setUtcClock(UtcClock clock) { m_utcClock = clock; }
    void currentUtc(SysTimeRec& out) const;

    // Listing state.
    ExtPtrArray m_dirEntries;          // owns FileInfo
    StringBuffer m_listPattern;        // "*" by default
    bool m_filterListLocally = false;  // set for BSD-44 servers, which ignore LIST patterns
    int32_t m_listingType = 0;         // code of the format detected last

private:
    // Stores the entry under its name with its index and appends it.
    void addDirEntry(FileInfo* entry);
    // Date of the Unix-like formats: day, month name, year-or-time fields.
    void setUnixDate(std::string_view day, std::string_view month, std::string_view yearOrTime,
                     FileInfo& entry);
    void prepareNameMap(int32_t expectedEntries);
    // A listed month and day without a year: this year, or last year when
    // that date still lies ahead.
    int listedYear(int month, int day) const;

    ftplisting::ListingNameMap m_dirNames;
    UtcClock m_utcClock = nullptr;
};

} // namespace tessaro
