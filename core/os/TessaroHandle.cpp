/*
 * Reads, writes, positions and closes one owned file through whichever member holds it: m_handle
 * for platform file calls, m_stream for C stream calls. Where both are possible, the handle is
 * tested first and the stream is used only without one. adoptHandle, adoptStream and takeOver
 * close the old file before taking a new one, and closing also ends the pipe-or-device mode, so
 * writeAsNode has to come after the file is adopted. The time methods and setEndOfFile need a
 * handle and fail or do nothing with a stream.
 */
#include "core/os/TessaroHandle.h"

#include "core/log/LogBase.h"
#include "core/os/FileReadHook.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/text/StringBuffer.h"
#include "platform/errors.h"

namespace tessaro {

namespace {

void logSystemText(LogBase* log, const char* name) {
    if (log == nullptr) return;
    StringBuffer text;
    // Describes the system's last error, so this must run before another system call can replace
    // it.
    text.appendLastWindowsError();
    log->LogData(name, text.getString());
}

} // namespace

TessaroHandle::~TessaroHandle() {
    close();
}

// Each member is reset once its file is closed, so a second call, such as the destructor's after
// an explicit close, finds nothing to do.
void TessaroHandle::close() {
    if (m_handle != platform::kInvalidFileHandle) {
        // close() has no result; writers that must know flush first.
        (void)platform::closeHandle(m_handle);
        m_handle = platform::kInvalidFileHandle;
    }
    if (m_stream != nullptr) {
        (void)platform::closeStream(m_stream);
        m_stream = nullptr;
    }
    m_node = false;
    m_nodeGiveUp = nullptr;
}

bool TessaroHandle::closeChecked() {
    bool ok = true;
    if (m_handle != platform::kInvalidFileHandle) {
        ok = platform::closeHandle(m_handle);
        m_handle = platform::kInvalidFileHandle;
    }
    if (m_stream != nullptr) {
        // closeStream stands left of the && so that the stream is closed even when closing the
        // handle has failed. With nothing held the answer stays true.
        ok = platform::closeStream(m_stream) && ok;
        m_stream = nullptr;
    }
    m_node = false;
    m_nodeGiveUp = nullptr;
    return ok;
}

void TessaroHandle::takeOver(TessaroHandle& other) {
    // Without this test, close would drop the very file that is to be kept.
    if (&other == this) return;
    close();
    m_handle = other.m_handle;
    m_stream = other.m_stream;
    m_node = other.m_node;
    m_nodeGiveUp = other.m_nodeGiveUp;
    // The other object must let go here, or its destructor would close the file this one now owns.
    other.m_handle = platform::kInvalidFileHandle;
    other.m_stream = nullptr;
    other.m_node = false;
}

void TessaroHandle::adoptHandle(platform::FileHandle h) {
    // Closing comes first, so h must not be the handle already held; m_handle would then name a
    // closed file.
    close();
    m_handle = h;
}

void TessaroHandle::adoptStream(std::FILE* f) {
    close();
    // A null f leaves the object empty, since isOpen and the file operations test m_stream against
    // null.
    m_stream = f;
}

bool TessaroHandle::read(void* buf, uint32_t n, uint32_t& numRead, bool& eof, LogBase* log) {
    numRead = 0;
    eof = false;
    if (buf == nullptr || n == 0) {
        if (log) log->LogError("NULL buf or bufSize");
        return false;
    }
    if (m_handle != platform::kInvalidFileHandle) {
        uint32_t got = 0;
        if (!platform::readFile(m_handle, buf, n, &got)) {
            // An end-of-file error from the system is an ordinary end here: the call succeeds with
            // eof set and numRead 0.
            if (platform::getLastError() == platform::kErrorHandleEof) {
                eof = true;
                return true;
            }
            if (log) log->LogLastWindowsError();
            return false;
        }
        numRead = got;
        // A short read is not yet the end for a handle. With n = 4, a 10-byte file can give 4, 4
        // and 2 bytes, and only the next read, of 0 bytes, sets eof. The hook runs only for reads
        // that gave bytes.
        if (got == 0)
            eof = true;
        else
            fileBlockRead(m_handle);
        return true;
    }
    if (m_stream != nullptr) {
        size_t got = platform::streamRead(buf, 1, n, m_stream);
        numRead = static_cast<uint32_t>(got);
        // A stream reports the end together with the last bytes: for 10 bytes and n = 4, the third
        // read gives 2 bytes and eof. On a stream error the result is false, but numRead still
        // tells how many bytes arrived.
        if (got < n) {
            if (platform::streamError(m_stream)) return false;
            eof = true;
        }
        return true;
    }
    // No system call was made on this path, so the error code is set by hand for callers that look
    // it up.
    platform::setLastError(platform::kErrorInvalidHandle);
    return false;
}

bool TessaroHandle::write(const void* data, uint64_t n, uint64_t* written, LogBase* log) {
    if (written) *written = 0;
    if (!isOpen()) {
        if (log) log->LogError("Failed to write because file is not open.");
        return false;
    }
    // Writing nothing succeeds even with null data, but only on an open file, because isOpen was
    // tested first.
    if (n == 0) return true;
    if (data == nullptr) {
        platform::setLastError(platform::kErrorInvalidParameter);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t done = 0;
    while (done < n) {
        // 25,000,000 bytes go out as 10,000,000, 10,000,000 and 5,000,000. The limit also keeps
        // each piece within the 32-bit count of the handle calls, so the casts below lose nothing.
        const uint64_t piece = n - done < kMaxWritePiece ? n - done : kMaxWritePiece;
        if (m_handle != platform::kInvalidFileHandle) {
            uint32_t w = 0;
            bool ok =
                m_node ? platform::writeToNode(m_handle, p + done, static_cast<uint32_t>(piece), &w,
                                               m_nodeGiveUp)
                       : platform::writeFile(m_handle, p + done, static_cast<uint32_t>(piece), &w);
            // Counted before the check, so *written includes the part of a failed piece that did
            // get out.
            done += w;
            // A piece written only in part ends the call as a failure; the rest is not tried
            // again.
            if (!ok || w != piece) {
                logSystemText(log, "WriteFileError");
                if (written) *written = done;
                return false;
            }
        } else {
            // isOpen held above and there is no handle, so m_stream is not null here.
            size_t w = platform::streamWrite(p + done, 1, static_cast<size_t>(piece), m_stream);
            done += w;
            if (w != piece) {
                if (log) log->LogError("fwrite failed.");
                if (written) *written = done;
                return false;
            }
        }
    }
    if (written) *written = done;
    return true;
}

// Shared by the three public seeks. Each passes two messages, since the log names the call that
// failed and that depends on whether a handle or a stream is held.
bool TessaroHandle::seek(int64_t distance, uint32_t method, const char* handleError,
                         const char* streamError, LogBase* log) {
    bool ok = false;
    if (m_handle != platform::kInvalidFileHandle) {
        ok = platform::setFilePointerEx(m_handle, distance, method, nullptr);
        if (!ok && log) {
            log->LogError(handleError);
            log->LogLastWindowsError();
        }
    } else if (m_stream != nullptr) {
        // 64-bit seeks, so streams over files past 2 GiB land where asked.
        ok = platform::streamSeek(m_stream, distance, method);
        if (!ok && log) log->LogError(streamError);
    } else {
        platform::setLastError(platform::kErrorInvalidHandle);
        if (log) log->LogError(handleError);
    }
    // This logs the requested distance, not a resulting position: a relative seek shows its delta
    // and seekToEnd shows 0.
    if (!ok && log) log->LogDataInt64("position", distance);
    return ok;
}

bool TessaroHandle::seekAbsolute(int64_t position, LogBase* log) {
    return seek(position, platform::kFileBegin,
                "Failed to SetFilePointer to absolute file position",
                "Failed to fseek to absolute file position", log);
}

bool TessaroHandle::seekRelative(int64_t delta, LogBase* log) {
    return seek(delta, platform::kFileCurrent, "Failed to SetFilePointer to relative file position",
                "Failed to fseek to relative file position", log);
}

bool TessaroHandle::seekToEnd(LogBase* log) {
    return seek(0, platform::kFileEnd, "Failed to SetFilePointer to end of file.",
                "Failed to fseek to end of file", log);
}

int64_t TessaroHandle::getPosition(LogBase* log) {
    if (m_handle != platform::kInvalidFileHandle) {
        int64_t pos = 0;
        // Moving by 0 from the current position changes nothing and reports where the file stands.
        if (platform::setFilePointerEx(m_handle, 0, platform::kFileCurrent, &pos)) return pos;
        if (log) {
            log->LogError("Failed to get file position (2)");
            log->LogLastWindowsError();
        }
        return -1;
    }
    if (m_stream != nullptr) return platform::streamTell(m_stream);
    return -1;
}

bool TessaroHandle::setEndOfFile(LogBase* log) {
    if (m_handle != platform::kInvalidFileHandle && platform::setEndOfFile(m_handle)) return true;
    if (log) {
        log->LogError("Failed to set the end of the file.");
        log->LogLastWindowsError();
    }
    return false;
}

int64_t TessaroHandle::getFileSize64(LogBase* log) {
    int64_t size = -1;
    bool ok = false;
    if (m_handle != platform::kInvalidFileHandle) {
        ok = platform::getFileSizeEx(m_handle, &size);
    } else if (m_stream != nullptr) {
        size = platform::streamSize(m_stream);
        // A negative stream size means failure, and the common error path below then logs it and
        // returns -1.
        ok = size >= 0;
    } else {
        platform::setLastError(platform::kErrorInvalidHandle);
    }
    if (ok) return size;
    if (log) {
        StringBuffer text;
        text.appendLastWindowsError();
        log->LogError(text.getString());
        log->LogError("Failed to get file size (64)");
    }
    return -1;
}

uint32_t TessaroHandle::getFileSize32(LogBase* log) {
    int64_t size = -1;
    bool ok = false;
    if (m_handle != platform::kInvalidFileHandle) {
        ok = platform::getFileSizeEx(m_handle, &size);
    } else if (m_stream != nullptr) {
        size = platform::streamSize(m_stream);
        ok = size >= 0;
    } else {
        platform::setLastError(platform::kErrorInvalidHandle);
    }
    if (!ok) {
        if (log) {
            StringBuffer text;
            text.appendLastWindowsError();
            log->LogError(text.getString());
            log->LogError("Failed to get file size (32)");
        }
        return 0xFFFFFFFFu;
    }
    // A size that does not fit is refused rather than cut to its low word.
    if (size >= 0xFFFFFFFFLL) {
        if (log) {
            log->LogError("File too large for a 32-bit size");
            log->LogDataInt64("fileSize", size);
        }
        return 0xFFFFFFFFu;
    }
    // The largest size returned is 4,294,967,294. One byte more would still fit in 32 bits, but it
    // equals the failure value and was refused above.
    return static_cast<uint32_t>(size);
}

bool TessaroHandle::getFileTimes(FileTime64& creation, FileTime64& lastAccess,
                                 FileTime64& lastWrite, LogBase* log) {
    if (m_handle == platform::kInvalidFileHandle) return false;
    // The times are read into locals, so the caller's three objects stay untouched when the call
    // fails.
    uint64_t c = 0, a = 0, w = 0;
    if (!platform::getFileTime(m_handle, &c, &a, &w)) {
        if (log) log->LogLastWindowsError();
        return false;
    }
    creation.set64(c);
    lastAccess.set64(a);
    lastWrite.set64(w);
    return true;
}

int32_t TessaroHandle::getPosition32(LogBase* log) {
    if (m_handle != platform::kInvalidFileHandle) {
        int64_t pos = 0;
        // Only the low word survives: position 5,368,709,120 comes back as 1,073,741,824, and
        // positions from 2 GiB up to 4 GiB come back negative. getPosition gives the full 64 bits.
        if (platform::setFilePointerEx(m_handle, 0, platform::kFileCurrent, &pos))
            return static_cast<int32_t>(static_cast<uint32_t>(pos));
        if (log) {
            log->LogError("Failed to get file position");
            log->LogLastWindowsError();
        }
        return -1;
    }
    if (m_stream != nullptr) {
        const int64_t pos = platform::streamTell(m_stream);
        if (pos < 0 && log) log->LogLastWindowsError();
        return pos < 0 ? -1 : static_cast<int32_t>(pos);
    }
    return -1;
}

bool TessaroHandle::getLastWriteTime(FileTime64& out, LogBase* log) {
    if (m_handle == platform::kInvalidFileHandle) return false;
    uint64_t w = 0;
    // Null is passed for the creation and access times, which are not wanted here.
    if (!platform::getFileTime(m_handle, nullptr, nullptr, &w)) {
        if (log) {
            log->LogError("Failed to get file last modification time.");
            log->LogLastWindowsError();
        }
        return false;
    }
    out.set64(w);
    return true;
}

void TessaroHandle::setFileTimeAll(const FileTime64& t) {
    if (m_handle == platform::kInvalidFileHandle) return;
    const uint64_t v = t.get64();
    // Time stamps are kept where the file system allows them.
    (void)platform::setFileTime(m_handle, &v, &v, &v);
}

bool TessaroHandle::setFileTimes(const FileTime64& creation, const FileTime64& lastAccess,
                                 const FileTime64& lastWrite) {
    if (m_handle == platform::kInvalidFileHandle) return false;
    const uint64_t c = creation.get64(), a = lastAccess.get64(), w = lastWrite.get64();
    return platform::setFileTime(m_handle, &c, &a, &w);
}

void TessaroHandle::closeLogged(LogBase* log) {
    if (log) {
        log->EnterContext("closeHandle", true);
        // What is held has to be logged before close, which resets both members. The
        // invalid-handle line appears only when there is no stream either.
        if (m_handle == platform::kInvalidFileHandle) {
            if (m_stream == nullptr) log->LogInfo("windowsHandle: INVALID_HANDLE_VALUE");
        } else {
            log->LogDataInt64("windowsHandle", static_cast<int64_t>(m_handle));
        }
        if (m_stream != nullptr) log->LogInfo("Handle is fp.");
        (void)log->LeaveContext(); // log bookkeeping, nothing to act on
    }
    close();
}

bool TessaroHandle::openForAppend(const XString& path, int32_t* errorClass, LogBase* log) {
    TessaroHandle* h = openFileX(path, true, true, false, false, true, errorClass, log);
    // A failed open returns before takeOver, so the file held until now stays open and usable.
    if (h == nullptr) return false;
    // takeOver closes the old file and empties h, so deleting h afterwards frees the object
    // without closing the newly opened file.
    takeOver(*h);
    delete h;
    return true;
}

void closeHandle(TessaroHandle& h, LogBase* log) {
    // Both branches end in close, so h is empty afterwards either way.
    if (log)
        h.closeLogged(log);
    else
        h.close();
}

} // namespace tessaro
