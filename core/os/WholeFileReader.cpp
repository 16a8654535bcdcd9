/*
 * Wraps one file handle for whole-file loading: open comes first, and until it succeeds the other
 * calls report failure.
 */
#include "core/os/WholeFileReader.h"

#include "core/os/FileSys.h"
#include "platform/files.h"

namespace tessaro {

namespace {
// One read call moves at most this much.
constexpr uint32_t kReadPiece = 1u << 30;
} // namespace

bool WholeFileReader::open(const XString& path, LogBase* log) {
    // Closed first, so a failed open does not leave the earlier file readable.
    m_file.close();
    return openFileForRead(m_file, path, nullptr, log);
}

int64_t WholeFileReader::size64(LogBase* log) {
    if (!isOpen()) return -1;
    return m_file.getFileSize64(log);
}

bool WholeFileReader::waitForWriter(uint32_t maxWaitMs) {
    return isOpen() && platform::waitForWriter(m_file.handle(), maxWaitMs);
}

bool WholeFileReader::readFully(void* buf, uint64_t n, uint64_t& got, LogBase* log) {
    got = 0;
    if (!isOpen()) return false;
    auto* p = static_cast<unsigned char*>(buf);
    while (got < n) {
        const uint64_t left = n - got;
        const uint32_t piece = left < kReadPiece ? static_cast<uint32_t>(left) : kReadPiece;
        uint32_t read = 0;
        bool eof = false;
        if (!m_file.read(p + got, piece, read, eof, log)) return false;
        got += read;
        // A file shorter than n still returns true, so callers must compare got with n. Stopping
        // on an empty read also keeps the loop from spinning without progress.
        if (eof || read == 0) break;
    }
    return true;
}

} // namespace tessaro
