/*
 * Reads a file through one platform handle, which the object owns and closes when it is destroyed
 * or reopened. A successful open must come first: until then size64 gives -1 and readFully gives
 * false. Reads continue from the handle's current position, so successive readFully calls walk
 * through the file.
 */
#include "core/WholeFileReader.h"

#include "core/LogBase.h"
#include "core/StringBuffer.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ticks.h"

#include <string>

namespace tessaro {

namespace {
constexpr int kSharingRetries = 3;
constexpr uint32_t kSharingRetryMs = 50;
// One read call moves at most this much.
constexpr uint32_t kReadPiece = 1u << 30;
} // namespace

WholeFileReader::~WholeFileReader() {
    if (m_handle != platform::kInvalidFileHandle) platform::closeHandle(m_handle);
}

bool WholeFileReader::isOpen() const {
    return m_handle != platform::kInvalidFileHandle;
}

bool WholeFileReader::open(const char* utf8Path, LogBase* log) {
    // The old file is closed before the new path is tried, so a failed open leaves the reader
    // closed.
    if (isOpen()) {
        platform::closeHandle(m_handle);
        m_handle = platform::kInvalidFileHandle;
    }
    const char* path = utf8Path ? utf8Path : "";
    for (int attempt = 0;; ++attempt) {
        m_handle = platform::createFile(path, platform::kGenericRead,
                                        platform::kFileShareRead | platform::kFileShareWrite,
                                        platform::kOpenExisting, platform::kFileAttributeNormal);
        if (m_handle != platform::kInvalidFileHandle) return true;
        // Attempts 0 to 3 make at most four tries with three 50 ms waits; any other error ends the
        // loop at once.
        if (platform::getLastError() != platform::kErrorSharingViolation ||
            attempt >= kSharingRetries)
            break;
        platform::sleepMs(kSharingRetryMs);
    }
    if (log != nullptr) {
        // The code is taken first because the later platform calls may overwrite it.
        const uint32_t code = platform::getLastError();
        log->LogError("Failed to open file (2)");
        log->LogData("filename", path);
        std::string cwd;
        platform::getCurrentDirectory(cwd);
        log->LogData("currentWorkingDirectory", cwd.c_str());
        StringBuffer info;
        info.appendWindowsErrorText(code);
        log->LogData("osErrorInfo", info.getString());
    }
    return false;
}

int64_t WholeFileReader::size64() {
    int64_t size = -1;
    if (!isOpen() || !platform::getFileSizeEx(m_handle, &size)) return -1;
    return size;
}

bool WholeFileReader::readFully(void* buf, uint64_t n, uint64_t& got) {
    got = 0;
    if (!isOpen()) return false;
    auto* p = static_cast<unsigned char*>(buf);
    while (got < n) {
        const uint64_t left = n - got;
        // For 2.5 GiB the pieces are 1, 1 and 0.5 GiB, provided each read is filled.
        const uint32_t piece = left < kReadPiece ? static_cast<uint32_t>(left) : kReadPiece;
        uint32_t read = 0;
        if (!platform::readFile(m_handle, p + got, piece, &read)) return false;
        // A short read only loops again; zero bytes mean the end, giving true with got below n.
        if (read == 0) break; // end of file
        got += read;
    }
    return true;
}

} // namespace tessaro
