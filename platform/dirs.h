#pragma once

#include <cstdint>
#include <string>

// Directory search in the shape of FindFirstFile / FindNextFile. The search
// path is in Windows form (see platform/files.h for how it is mapped): a
// directory, a separator and a name pattern where "*" matches any run of
// characters and "?" one character, without regard to ASCII case; "*.*" and
// "*" match every name. A pattern without wildcards finds that one entry.
//
// What a search reports, so that walks are reproducible and cannot loop:
// - A wildcard search yields "." and ".." first, then the names of the
//   directory in byte order.
// - A symbolic link stands for its target (its size, times, directory bit),
//   with kFileAttributeReparsePoint added; a link whose target is gone is
//   not reported. Walkers do not enter directories that carry the reparse bit.
// - Names beginning with "." other than "." and ".." carry the hidden bit, as
//   getFileAttributes has it; the read-only bit is the absence of the owner's
//   write permission.
// Names are passed on as the file system holds them (UTF-8 on this system).
namespace tessaro::platform {

constexpr uint32_t kFileAttributeReparsePoint = 0x400;

struct FindData {
    std::string name;
    uint32_t attributes = 0;
    uint64_t size = 0;
    // UTC FILETIMEs.
    uint64_t creation = 0;
    uint64_t lastAccess = 0;
    uint64_t lastWrite = 0;
    // The Unix mode (type and permission bits) of the entry, or of a link's
    // target.
    uint32_t unixMode = 0;
};

using FindHandle = intptr_t;
constexpr FindHandle kInvalidFindHandle = -1;

// FindFirstFile: the first match in out, or kInvalidFindHandle with the last
// error (kErrorFileNotFound when nothing matches, kErrorPathNotFound when the
// directory is missing, kErrorAccessDenied ...).
FindHandle findFirstFile(const char* searchPath, FindData& out);
// FindNextFile: false with kErrorNoMoreFiles at the end, and false with
// kErrorFileNotFound and out.name set for a name the directory listed that
// was gone when it came to be examined; the search goes on after it.
bool findNextFile(FindHandle h, FindData& out);
// A search of every name in an open folder (as "*.*" would find them),
// each looked at from that handle. The handle is taken, also on failure.
// A name the folder itself reports as a regular file is not looked at: it
// comes with its name and kind (S_IFREG) only, size, times and permission
// bits 0, for a caller that looks at it as it opens it (so that the look
// it stores is the one just before the open), and it is never "gone".
FindHandle findFirstFileIn(intptr_t folder, FindData& out);
bool findClose(FindHandle h);
// The open folder a wildcard search reads (still the search's), for looking
// up its names from it; -1 for a search of a single name.
intptr_t findFolderHandle(FindHandle h);

} // namespace tessaro::platform
