#pragma once

namespace tessaro {

class ExtPtrArray;
class LogBase;
class XString;

// The RAR back end. Listing: our own block walker, from the file opened
// through the volumes that follow it. Extraction: the UnRAR library decodes
// every entry (all methods of RAR 1.5 to 4.x, solid archives, files spanning
// volumes), while the names, the checks and the files written stay ours
// (names through the extraction path policy, the destination created, never
// a link followed). Holds nothing between calls.
//
// Entries that cannot be produced fail with a log line naming them while the
// others are still written: refused names, encrypted entries (no password
// support), files that begin in a volume before the one opened or continue
// into a missing one, damaged data. A failed entry leaves no partial file.
// Unix symbolic links are not created (logged and passed over). A damaged
// archive (a header that fails its check, a block cut off, a volume that does
// not fit) never reports success.
class TessaroUnrar {
public:
    // Appends a TessaroRarEntry per file (directories included); false when
    // the archive cannot be listed or the listing stopped early (what was
    // listed before that stays appended).
    [[nodiscard]] bool listFileHeaders(const XString& archive, ExtPtrArray& entries, LogBase& log);
    // Every entry into the directory (created when missing).
    [[nodiscard]] bool extractAll(const XString& archive, const XString& dest, LogBase& log);
    // The entries whose stored name equals nameUtf8 exactly.
    [[nodiscard]] bool extractFile(const XString& archive, const char* nameUtf8,
                                   const XString& dest, LogBase& log);

private:
    [[nodiscard]] bool extract(const XString& archive, const char* onlyName, const XString& dest,
                               LogBase& log);
};

} // namespace tessaro
