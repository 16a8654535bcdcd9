// Directory creation, moving and copying files, attributes, and copies
// between open files.
#include "core/containers/ExtPtrArray.h"
#include "core/log/LogBase.h"
#include "core/log/LogNull.h"
#include "core/os/FileSys.h"
#include "core/os/FileTime64.h"
#include "core/os/TessaroHandle.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/DataBuffer.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <memory>

namespace tessaro {

namespace {

// Bytes moved per read and write in copyHandleData.
constexpr uint32_t kCopyChunk = 60000;

// Works on a copy, so the caller's text stays as it was, and null becomes an empty string. After
// this, code that looks for separators has to test for a backslash only.
StringBuffer backslashed(const char* s) {
    StringBuffer sb(s ? s : "");
    sb.replaceChar('/', '\\');
    return sb;
}

// True only for a directory: a plain file of that name and a failed lookup both give false. The
// failure value has every bit set, so testing the directory bit alone would take a missing path
// for a directory.
bool dirExists(const char* pathUtf8) {
    const uint32_t a = platform::getFileAttributes(pathUtf8);
    return a != platform::kInvalidFileAttributes && (a & platform::kFileAttributeDirectory) != 0;
}

// Creates one directory given as UTF-8 text and records it in the list.
bool createOne(const char* pathUtf8, ExtPtrArray* created, LogBase* log) {
    XString x;
    x.setFromUtf8(pathUtf8);
    if (!createDirectoryX(x, log)) return false;
    // Reached only after the creation succeeded, so the list names just the directories that were
    // really made, parents before children.
    if (created) {
        auto* item = new StringBuffer(pathUtf8);
        item->append("D");
        created->appendPtr(item);
    }
    return true;
}

// Where the creatable part of a path begins: after the long-path prefix, the
// UNC server and share (and a drive behind them), a drive, and leading
// backslashes.
int32_t creatableStart(const StringBuffer& p) {
    // Returns an index into the path. "C:\a\b" gives 3 and "\\?\C:\a\b" gives 7, the position of
    // "a" in both. If nothing follows the root, the result is the length of the text.
    const char* s = p.getString();
    const int32_t n = p.getSize();
    int32_t i = 0;
    bool unc = false;
    if (p.beginsWith("\\\\?\\")) {
        i = 4;
        // The longer prefix has to be tested inside the shorter one, because every "\\?\UNC\" path
        // also begins with "\\?\".
        if (p.beginsWithIgnoreCase("\\\\?\\UNC\\")) {
            i = 8;
            unc = true;
        }
    } else if (p.beginsWith("\\\\")) {
        i = 2;
        unc = true;
    }
    if (unc) {
        // Skips two components, server then share, each with the backslash after it. For
        // "\\srv\share\dir" the index goes from 2 to 6 and then to 12, the "d" of "dir". A path
        // that ends early stops at its length.
        for (int part = 0; part < 2 && i < n; ++part) {
            while (i < n && s[i] != '\\')
                ++i;
            if (i < n) ++i;
        }
    }
    if (i + 1 < n && s[i + 1] == ':') i += 2;
    while (i < n && s[i] == '\\')
        ++i;
    return i;
}

} // namespace

bool createDirectoryX(const XString& path, LogBase* log) {
    if (platform::createDirectory(path.getUtf8())) return true;
    if (log) {
        StringBuffer text;
        text.appendWindowsErrorText(platform::getLastError());
        log->LogData("errorMsg", text.getString());
    }
    return false;
}

// Makes a single level and does not create parents; ensureDirectoryExists does that. *created is
// cleared first, so it is valid on every return.
bool createDirIfMissing(const XString& path, bool* created, LogBase* log) {
    if (created) *created = false;
    const char* p = path.getUtf8();
    if (p[0] == '\0' || (p[0] == '.' && p[1] == '\0')) return true;
    if (platform::getFileAttributes(p) != platform::kInvalidFileAttributes) return true;
    if (!createDirectoryX(path, log)) return false;
    if (created) *created = true;
    return true;
}

// Tries the cheap cases first: the directory is there, or only its last component is missing.
// Otherwise it walks the path from the root down, making each missing parent, and then the full
// path. An empty, blank or null path succeeds without doing anything.
bool ensureDirectoryExists(const char* pathUtf8, ExtPtrArray* created, LogBase* log) {
    StringBuffer p = backslashed(pathUtf8);
    p.trimWhitespace();
    if (p.getSize() == 0) return true;
    if (dirExists(p.getString())) return true;
    // A failure here is not logged, since a missing parent may be the cause and the walk below can
    // still succeed.
    if (platform::createDirectory(p.getString())) {
        if (created) {
            auto* item = new StringBuffer(p.getString());
            item->append("D");
            created->appendPtr(item);
        }
        return true;
    }
    const int32_t start = creatableStart(p);
    // Stays false when no separator follows the root part, as in "C:\a". There is no parent to add
    // then, so the failed attempt above is final.
    bool ok = false;
    for (int32_t i = start; i < p.getSize(); ++i) {
        if (p.charAt(i) != '\\') continue;
        ok = true;
        // The text before the separator at i. For "C:\a\b\c" the walk starts at 3 and checks
        // "C:\a" and "C:\a\b"; the full path comes after the loop.
        StringBuffer prefix(p.getString(), i, 0);
        // A failure ends the walk, as deeper levels need this one. Directories already made stay
        // on disk and in the list.
        if (!dirExists(prefix.getString()) && !createOne(prefix.getString(), created, log)) {
            ok = false;
            break;
        }
    }
    if (ok) ok = dirExists(p.getString()) || createOne(p.getString(), created, log);
    if (!ok && log) {
        log->LogError("Cannot ensure directory existence");
        log->LogData("path", p.getString());
    }
    return ok;
}

bool createDirectoryTree(const char* pathUtf8, LogBase* log) {
    return ensureDirectoryExists(pathUtf8, nullptr, log);
}

bool createDirForFile(const char* filePathUtf8, StringBuffer& dirOut, LogBase* log) {
    if (filePathUtf8 == nullptr) {
        if (log) log->LogError("No filePath");
        return false;
    }
    StringBuffer p = backslashed(filePathUtf8);
    p.trimWhitespace();
    dirOut.setSb(p);
    const char* s = p.getString();
    int32_t last = -1;
    for (int32_t i = 0; s[i]; ++i)
        if (s[i] == '\\') last = i;
    // No separator, or only a leading one, means there is nothing to create. dirOut then still
    // holds the whole normalized path, not a directory.
    if (last <= 0) return true;
    // Cuts the last separator and what follows. "a/b/c.txt" has 9 characters with the last
    // separator at 3, so 6 are removed and "a\b" is left.
    dirOut.shorten(p.getSize() - last);
    return ensureDirectoryExists(dirOut.getString(), nullptr, log);
}

bool moveFileX(const XString& from, const XString& to, LogBase* log) {
    if (platform::moveFile(from.getUtf8(), to.getUtf8())) return true;
    // The system keeps only the latest error, so it is logged before another call can replace it.
    if (log) log->LogLastWindowsError();
    return false;
}

bool replaceFileX(const XString& from, const XString& to, LogBase* log) {
    if (platform::replaceFile(from.getUtf8(), to.getUtf8())) return true;
    if (log) log->LogLastWindowsError();
    return false;
}

bool copyFileX(const XString& from, const XString& to, bool failIfExists, LogBase* log) {
    StringBuffer a = backslashed(from.getUtf8());
    StringBuffer b = backslashed(to.getUtf8());
    if (platform::copyFile(a.getString(), b.getString(), failIfExists)) return true;
    if (log) log->LogLastWindowsError();
    return false;
}

uint32_t getFileAttributesX(const XString& path) {
    return platform::getFileAttributes(path.getUtf8());
}

bool isDirectoryPath(const XString& path, LogBase* log) {
    (void)log;
    return dirExists(path.getUtf8());
}

bool getLastWriteTimeByPath(const XString& path, FileTime64& out, LogBase* log) {
    // Opened for shared reading only, so looking at the time neither creates nor truncates the
    // file.
    std::unique_ptr<TessaroHandle> h(
        openFileX(path, true, false, false, false, false, nullptr, log));
    if (!h) return false;
    FileTime64 creation;
    FileTime64 access;
    return h->getFileTimes(creation, access, out, log);
}

bool getFileLastModifiedLocal(const XString& path, FileTime64& out, LogBase& log) {
    FileTime64 utc;
    // The inner call gets no log because the failure is reported once, below, with path and
    // reason. toLocal converts in place, so from here on utc holds local time; out is assigned
    // only on success.
    if (!getLastWriteTimeByPath(path, utc, nullptr) || !utc.toLocal()) {
        StringBuffer reason;
        reason.appendLastWindowsError();
        log.LogError("Failed to get file last modification time.");
        log.LogData("path", path.getUtf8());
        log.LogData("error", reason.getString());
        return false;
    }
    out = utc;
    return true;
}

uint32_t getFileSize32(const char* pathUtf8, LogBase* log, bool* exists) {
    bool ok = false;
    const int64_t n = getFileSizeByName(pathUtf8, &ok, log);
    if (exists) *exists = ok;
    // Keeps the low 32 bits only: a file of 4,294,967,301 bytes yields 5. Use *exists to tell an
    // empty file from one that could not be measured.
    return ok ? static_cast<uint32_t>(n) : 0;
}

bool canOpenForRead(const XString& path, LogBase* log) {
    std::unique_ptr<TessaroHandle> h(openFileForReadX(path, nullptr, log));
    return h != nullptr;
}

bool readBytes(TessaroHandle& h, uint32_t n, DataBuffer& out, LogBase* log) {
    out.clear();
    if (!out.ensureBuffer(n)) return false;
    uint32_t got = 0;
    bool eof = false;
    const bool ok = h.read(out.getData(), n, got, eof, log);
    // The read fills the buffer directly, so its size must be set afterwards. It can be less than
    // n, and the end-of-file flag is not passed on, so callers that need all n bytes must compare
    // sizes.
    if (ok) out.setDataSize(got);
    return ok;
}

bool writeBytes(TessaroHandle& h, const void* data, uint64_t n, LogBase* log) {
    // Tested before the null check, so null data with length 0 succeeds.
    if (n == 0) return true;
    if (data == nullptr) return false;
    return h.write(data, n, nullptr, log);
}

bool copyHandleData(TessaroHandle& src, TessaroHandle& dst, int64_t count, uint32_t heartbeatMs,
                    ProgressMonitor* monitor, LogBase* log) {
    // Comes before the count test, so a closed handle fails even when there is nothing to copy.
    if (!src.isOpen() || !dst.isOpen()) return false;
    if (count <= 0) return true;
    LogNull nolog;
    LogBase& lg = log ? *log : nolog;
    DataBuffer buf;
    if (!buf.ensureBuffer(kCopyChunk)) return false;
    int64_t remaining = count;
    while (remaining > 0) {
        // A count of 150,000 is moved as 60,000, 60,000 and 30,000 bytes. The cast loses nothing,
        // since it applies only below the chunk size.
        const uint32_t chunk =
            remaining >= kCopyChunk ? kCopyChunk : static_cast<uint32_t>(remaining);
        uint32_t got = 0;
        bool eof = false;
        if (!src.read(buf.getData(), chunk, got, eof, &lg)) return false;
        // Without this exit the loop would never end, because remaining shrinks only by the bytes
        // read.
        if (got == 0) {
            // The source ended short of the count: the copy is incomplete.
            lg.LogError("Source ended before all data was copied.");
            lg.LogDataInt64("bytesMissing", remaining);
            return false;
        }
        // Writes got bytes, not chunk, as a read may deliver fewer than asked for.
        if (!dst.write(buf.getData(), got, nullptr, &lg)) return false;
        // A null monitor or a heartbeat of 0 turns abort checks off. After an abort, the bytes
        // written so far stay in the destination.
        if (monitor && heartbeatMs != 0 && monitor->checkAbortAtInterval(heartbeatMs)) {
            lg.LogError("Copy file data aborted by application.");
            return false;
        }
        remaining -= got;
    }
    return true;
}

bool copyFileRangeTo(const XString& srcPath, int64_t offset, int64_t count, TessaroHandle& dst,
                     uint32_t heartbeatMs, ProgressMonitor* monitor, LogBase* log) {
    if (!dst.isOpen()) return false;
    std::unique_ptr<TessaroHandle> src(openFileForReadX(srcPath, nullptr, log));
    if (!src) return false;
    // A newly opened file is already at its start, so offset 0 needs no seek.
    if (offset != 0 && !src->seekAbsolute(offset, log)) return false;
    return copyHandleData(*src, dst, count, heartbeatMs, monitor, log);
}

bool createFileForWrite(TessaroHandle& h, const XString& path, int32_t* errorClass, LogBase* log) {
    std::unique_ptr<TessaroHandle> f(
        openFileX(path, false, true, true, false, false, errorClass, log));
    if (!f) return false;
    // h is touched only after the open succeeded; on failure it keeps what it held.
    h.takeOver(*f);
    return true;
}

bool createHiddenFileForWrite(TessaroHandle& h, const XString& path, int32_t* errorClass,
                              LogBase* log) {
    std::unique_ptr<TessaroHandle> f(
        openFileX(path, false, true, true, true, false, errorClass, log));
    if (!f) return false;
    h.takeOver(*f);
    return true;
}

bool appendToFile(const XString& path, const void* data, uint64_t n, LogBase* log) {
    // Returns before the open, so appending nothing does not create a missing file.
    if (n == 0 || data == nullptr) return true;
    // Read access is requested although nothing is read: write alone would truncate the file,
    // while both together keep its contents.
    std::unique_ptr<TessaroHandle> f(openFileX(path, true, true, false, false, true, nullptr, log));
    if (!f) return false;
    if (!f->write(data, n, nullptr, log)) {
        if (log) {
            log->LogData("filename", path.getUtf8());
            log->LogError("Failed to write complete file (2)");
        }
        return false;
    }
    return true;
}

bool appendLineToFile(const char* pathUtf8, const void* data, uint32_t n, LogBase* log) {
    XString path, name;
    path.setFromUtf8(pathUtf8);
    // The platform call below does not go through openFileX, so the name is put into the same form
    // here.
    cleanFileName(path, name);
    if (platform::appendToFileEnd(name.getUtf8(), data, n, true)) return true;
    if (log) {
        log->LogLastWindowsError();
        log->LogData("filename", name.getUtf8());
        log->LogError("Failed to add a line at the end of the file.");
    }
    return false;
}

bool writeFileWithHeader(const XString& path, const void* header, uint64_t headerLength,
                         const void* data, uint64_t dataLength, LogBase* log) {
    if (path.getUtf8()[0] == '\0') return false;
    // The open truncates an existing file, so a write that fails later leaves it partial with the
    // old contents gone. replaceWholeFile keeps the old bytes in that case.
    std::unique_ptr<TessaroHandle> f(
        openFileX(path, false, true, true, false, false, nullptr, log));
    if (!f) return false;
    // A null or empty header is skipped, and so is null or empty data; with both absent the result
    // is an empty file.
    if (header && headerLength && !f->write(header, headerLength, nullptr, log)) {
        if (log) log->LogError("Failed to write header");
        return false;
    }
    if (data && dataLength && !f->write(data, dataLength, nullptr, log)) {
        if (log) log->LogError("Failed to write file data after header.");
        return false;
    }
    return true;
}

bool writeFileWithHeaderUtf8(const char* pathUtf8, const void* header, uint64_t headerLength,
                             const void* data, uint64_t dataLength, LogBase* log) {
    XString x;
    x.setFromUtf8(pathUtf8);
    return writeFileWithHeader(x, header, headerLength, data, dataLength, log);
}

bool getTempFileNameInX(const XString& prefix, const XString& dir, XString& out, LogBase* log) {
    // The name is built in a local, so out may be the same object as prefix or dir.
    XString name;
    if (!getTempFileNameIn(prefix.getUtf8(), dir.getUtf8(), name, log)) {
        out.clear();
        return false;
    }
    out.copyFromX(name);
    return true;
}

} // namespace tessaro
