#pragma once

#include <cstdint>

namespace tessaro {

class ExtPtrArray;
class LogBase;
class XString;

// The RAR back end: listing through our own block walker, entry data through
// the RAR decompressor of libunarr, files written through the extraction path
// policy (names checked, the destination created, never a link followed).
// Holds nothing between calls.
//
// Entries that cannot be produced fail with a log line while the others are
// still written: refused names, encrypted entries (no password support),
// entries continuing in another volume, and methods the decompressor cannot
// decode. A CRC mismatch removes the entry's partial file. Unix symbolic
// links are not created (logged and passed over).
class TessaroUnrar {
public:
    // Appends a TessaroRarEntry per file header (directories included).
    bool listFileHeaders(const XString& archive, ExtPtrArray& entries, LogBase& log);
    // Every entry into the directory (created when missing).
    bool extractAll(const XString& archive, const XString& dest, LogBase& log);
    // The entries whose stored name equals nameUtf8 exactly.
    bool extractFile(const XString& archive, const char* nameUtf8, const XString& dest,
                     LogBase& log);

    // The largest self-extracting archive handed to the decompressor: its
    // bytes after the program are held in memory.
    static constexpr uint64_t kMaxSfxArchiveInMemory = 512ull << 20;
    // Piece size of the decompressed data between decompressor and file.
    static constexpr uint32_t kChunk = 256 * 1024;

private:
    bool extract(const XString& archive, const char* onlyName, const XString& dest, LogBase& log);
};

} // namespace tessaro
