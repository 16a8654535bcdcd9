#pragma once

#include "platform/filestate.h"

#include <cstdint>
#include <string>

namespace tessaro {

class LogBase;

// A file an archive writer copies, looked at before it is opened and again
// once its bytes are read. A file that shrank, grew, was rewritten or was
// replaced by another in between would be stored as a state it never had
// (a cut copy, or old and new bytes mixed), so the writer fails instead.
// Two looks at the path and no second read keep this cheap.
class SourceWatch {
public:
    // Notes the file's size, times and identity; false (logged, naming the
    // file) when the path cannot be examined.
    [[nodiscard]] bool begin(const char* pathUtf8, LogBase& log);
    int64_t size() const { return m_before.size; }
    // True when the path still names the same file with the same size and
    // times, and bytesRead is that whole size. Otherwise logs what changed,
    // naming the file, and answers false.
    [[nodiscard]] bool unchanged(uint64_t bytesRead, LogBase& log) const;

private:
    std::string m_path;
    platform::FileState m_before;
};

} // namespace tessaro
