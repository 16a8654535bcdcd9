#pragma once

#include <cstdint>

namespace tessaro {

class LogBase;

// A file opened for reading from start to end, for the loaders that take a
// whole file into a buffer. Sizes are 64-bit so that no file is ever misread
// through a truncated size; the loaders decide what they can hold.
class WholeFileReader {
public:
    WholeFileReader() = default;
    ~WholeFileReader();

    WholeFileReader(const WholeFileReader&) = delete;
    WholeFileReader& operator=(const WholeFileReader&) = delete;

    // Opens an existing file (UTF-8 path) for reading, sharing it with
    // readers and writers; a sharing violation is retried 3 times after 50 ms.
    // On failure the log (when given) gets "Failed to open file (2)",
    // "filename", "currentWorkingDirectory" and "osErrorInfo".
    bool open(const char* utf8Path, LogBase* log);
    bool isOpen() const;
    // The size, -1 on failure.
    int64_t size64();
    // Reads until n bytes arrived or the file ended; got receives the count.
    // False on a read error.
    bool readFully(void* buf, uint64_t n, uint64_t& got);

private:
    intptr_t m_handle = -1;
};

} // namespace tessaro
