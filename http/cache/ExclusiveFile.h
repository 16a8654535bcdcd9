#pragma once

#include <cstdint>

namespace tessaro {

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

} // namespace tessaro
