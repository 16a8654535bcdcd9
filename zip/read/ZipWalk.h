#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaro {

class LogBase;
class MemoryData;
class ProgressMonitor;
class StringBuffer;
class ZipEndOfDir;
class ZipWalkEntry;

// The archive reader. The central directory decides which entries there are
// and where each one's local header lies, as every other reader has it:
// the end record is found from the end of the data, then the Zip64 records
// before it and the central directory they describe, whose records each
// make an entry; each entry's local header is read at the offset its record
// gives (moved by a prefix, such as a self-extractor's stub, put in front
// of the archive). Local headers no record names are no entries, and bytes
// between entries are passed over unread. Every length and offset taken
// from the data is checked against what the data holds; a record that does
// not fit fails the walk with a log line.
class ZipWalk {
public:
    // The walked entries in the central directory's order.
    using Entries = std::vector<std::unique_ptr<ZipWalkEntry>>;

    // What a walk fills in besides the entries (appended to the list).
    struct Output {
        Entries* entries;
        StringBuffer* commentUtf8;
        ZipEndOfDir* endRecord;
        // Records that disagree (sizes, names, two records of one header).
        bool formatErrors = false;
        // The first entry whose records name an encryption (WinZip AES by
        // its central record, the own scheme by its local block; one of the
        // entries above), or null.
        const ZipWalkEntry* firstEncrypted = nullptr;
        // Records so damaged that an entry may be lost or incomplete (a
        // local header missing where its record says, a central record
        // whose signature is damaged, a count that does not add up).
        bool damaged = false;
    };

    [[nodiscard]] static bool walkFile(const char* pathUtf8, LogBase& log, Output& out,
                                       int32_t codePage, bool verbose, ProgressMonitor* monitor);
    [[nodiscard]] static bool walkMemory(const unsigned char* data, uint64_t length, LogBase& log,
                                         Output& out, int32_t codePage, bool verbose,
                                         ProgressMonitor* monitor);
    [[nodiscard]] static bool walkZipStructure(MemoryData& data, LogBase& log, Output& out,
                                               int32_t codePage, bool verbose,
                                               ProgressMonitor* monitor);

    // The UTF-8 form of a stored name (no flag 11): by the code page, 1252
    // for 437/850 names with bytes those pages do not use for letters; with
    // code page 65001, a name that is not UTF-8 is read as 437. Each "\"
    // becomes "/" unless backslashSeparates is off.
    static void decodeName(const StringBuffer& raw, int32_t codePage, StringBuffer& out,
                           bool backslashSeparates = true);
    // The name as the system the central record says it was made on meant
    // it (without flag 11; names are first read as made on DOS): from Unix,
    // the name is the bytes it holds (the file system's, UTF-8 or not),
    // unless a Unicode Path field gave it; from any other system but DOS
    // and Windows, a "\" is a character of the name, not a separator.
    static void nameForMadeBy(ZipWalkEntry& e, int32_t codePage);
};

} // namespace tessaro
