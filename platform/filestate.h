#pragma once

#include "platform/files.h"

#include <cstdint>

namespace tessaro::platform {

// What tells whether a file changed between two looks at it: its size, the
// times of its last content change and last status change (nanoseconds
// since 1970), and which file it is (device and inode number); with its
// type and permission bits and its creation time (the last content change
// where the system keeps none) for writers that store them.
struct FileState {
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint32_t mode = 0;
    int64_t bornNs = 0;
};

// The state of the file a path names (a link stands for its target); false
// and the last error when the path cannot be examined.
[[nodiscard]] bool fileStateOfPath(const char* path, FileState& out);

// The state of name in the open folder (name "" for the folder or file
// itself); a link at name is looked at, not followed, unless followLink.
// One call serves every look at a file's state, by path or by handle.
[[nodiscard]] bool fileStateAt(FileHandle folder, const char* name, bool followLink,
                               FileState& out);

// A time of a FileState as a FILETIME (UTC).
uint64_t fileTimeOfNs(int64_t ns);

// The Windows-style attributes of a node with this state and (last) name,
// as getFileAttributes gives them for its path.
uint32_t attributesOfState(const FileState& st, const char* name);

} // namespace tessaro::platform
