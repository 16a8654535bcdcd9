#pragma once

#include "core/os/TessaroHandle.h"

#include <cstdint>

namespace tessaro {

class LogBase;
class XString;

// A file opened for reading from start to end, for the loaders that take a
// whole file into a buffer. Sizes are 64-bit so that no file is ever misread
// through a truncated size; the loaders decide what they can hold.
class WholeFileReader {
public:
    WholeFileReader() = default;

    WholeFileReader(const WholeFileReader&) = delete;
    WholeFileReader& operator=(const WholeFileReader&) = delete;

    // Opens the file for reading (openFileForRead: name cleaning, sharing
    // retries, failures logged when a log is given).
    [[nodiscard]] bool open(const XString& path, LogBase* log);
    bool isOpen() const { return m_file.isOpen(); }
    // The size, -1 on failure.
    int64_t size64(LogBase* log);
    // A FIFO no writer has opened yet is waited for (at most maxWaitMs),
    // not read as empty; false when none came. Other files: true at once.
    [[nodiscard]] bool waitForWriter(uint32_t maxWaitMs);
    // Reads until n bytes arrived or the file ended; got receives the count.
    // False on a read error.
    [[nodiscard]] bool readFully(void* buf, uint64_t n, uint64_t& got, LogBase* log);

private:
    TessaroHandle m_file;
};

} // namespace tessaro
