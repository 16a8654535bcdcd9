#pragma once

#include <cstdint>

namespace tessaro {

class ExtPtrArray;
class LogBase;
class MemoryData;
class ProgressMonitor;
class StringBuffer;
class ZipEndOfDir;
class ZipWalkEntry;

// The archive reader: walks the local headers from the first signature on,
// then the central directory behind the last one (matching each central
// record to a local header by name), the Zip64 records and the end record.
// Bytes before the first signature (a stub) are passed over. Every length
// and offset taken from the data is checked against what the data holds;
// a record that does not fit fails the walk with a log line.
class ZipWalk {
public:
    // What a walk fills in besides the entries (owned ZipWalkEntry objects
    // appended to the list).
    struct Output {
        ExtPtrArray* entries;
        StringBuffer* commentUtf8;
        ZipEndOfDir* endRecord;
        bool formatErrors = false;
        // The first entry whose local extra field names an encryption (one
        // of the entries above), or null.
        const ZipWalkEntry* firstEncrypted = nullptr;
    };

    static bool walkFile(const char* pathUtf8, LogBase& log, Output& out, int32_t codePage,
                         bool verbose, ProgressMonitor* monitor);
    static bool walkMemory(const unsigned char* data, uint64_t length, LogBase& log, Output& out,
                           int32_t codePage, bool verbose, ProgressMonitor* monitor);
    static bool walkZipStructure(MemoryData& data, LogBase& log, Output& out, int32_t codePage,
                                 bool verbose, ProgressMonitor* monitor);

    // The UTF-8 form of a stored name (no flag 11): by the code page, 1252
    // for 437/850 names with bytes those pages do not use for letters.
    static void decodeName(const StringBuffer& raw, int32_t codePage, StringBuffer& out);
};

} // namespace tessaro
