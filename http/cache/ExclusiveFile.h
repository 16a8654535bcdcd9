#pragma once

#include <cstdint>

namespace tessaro {

class DataBuffer;
class LogBase;

// Writes head then data as the new content of path: into a file beside it
// (the path, a random tag and ".part") that this call creates exclusively
// (never an existing file or a link planted there, never another writer's),
// which then replaces path in one step, so a reader sees the old or the new
// content, never half of it. ownerOnly gives the new file permissions for
// its owner alone.
[[nodiscard]] bool writeFileReplacing(const char* path, const void* head, uint32_t headLength,
                                      const void* data, uint64_t dataLength, bool ownerOnly,
                                      LogBase& log);

// Reads the whole of the regular file at path into out, never through a
// link at its name and never waiting on a FIFO or device planted there.
// False when nothing is there (missing set), when something else stands
// there, when it is longer than maxSize, or on a read error.
[[nodiscard]] bool loadRegularFile(const char* path, uint32_t maxSize, DataBuffer& out,
                                   bool& missing);

// Whether the folders between root and the file at path (which starts with
// root) are real folders: a link planted at one of them would lead the
// store outside its root. root itself is the caller's and may be reached
// through links. With create, the missing ones (and root) are made; else a
// missing one is fine, as nothing there can be followed.
[[nodiscard]] bool realFoldersBelow(const char* root, const char* path, bool create);

} // namespace tessaro
