#pragma once

#include <cstdint>

namespace tessaro::platform {

// What tells whether a file changed between two looks at it: its size, the
// times of its last content change and last status change (nanoseconds
// since 1970), and which file it is (device and inode number).
struct FileState {
    int64_t size = 0;
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
};

// The state of the file a path names (a link stands for its target); false
// and the last error when the path cannot be examined.
[[nodiscard]] bool fileStateOfPath(const char* path, FileState& out);

} // namespace tessaro::platform
