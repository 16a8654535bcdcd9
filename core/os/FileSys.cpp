#include "core/os/FileSys.h"

#include "core/log/LogBase.h"
#include "core/os/FileTime64.h"
#include "core/os/PathPolicy.h"
#include "core/os/TessaroHandle.h"
#include "core/os/TessaroRand.h"
#include "core/os/WindowsVersion.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/ticks.h"

#include <cstring>
#include <memory>
#include <string>

namespace tessaro {

namespace {

using platform::FileHandle;
using platform::kInvalidFileHandle;

void toBackslashes(const XString& in, XString& out) {
    StringBuffer sb(in.getUtf8());
    sb.replaceChar('/', '\\');
    out.setFromUtf8(sb.getString());
}

int32_t errorClassOf(uint32_t code) {
    if (code == platform::kErrorAccessDenied) return kOpenErrorAccessDenied;
    if (code == platform::kErrorPathNotFound) return kOpenErrorPathNotFound;
    return kOpenErrorOther;
}

void setClass(int32_t* errorClass, int32_t value) {
    if (errorClass) *errorClass = value;
}

// Whether a name goes to the ANSI file functions: short and representable in
// the ANSI code page (or a Windows 4 system). Either way the platform gets
// the UTF-8 text; the choice decides the long-path form and the log entries.
bool useAnsiForm(const XString& name, const WindowsVersion& v) {
    return v.isVersion4() || (name.getNumChars() < kMaxShortPathChars && name.isAnsiExact());
}

// Logs the system text of a code without disturbing the last error.
void logOsErrorInfo(LogBase& log, uint32_t code) {
    StringBuffer text;
    text.appendWindowsErrorText(code);
    log.LogData("osErrorInfo", text.getString());
    platform::setLastError(code);
}

// CreateFile with the sharing-violation retries; the ANSI form also widens a
// read-only share mode before each retry.
FileHandle createWithRetries(const char* utf8, uint32_t access, uint32_t share,
                             uint32_t disposition, uint32_t flags, bool widenShare) {
    for (int attempt = 0;; ++attempt) {
        FileHandle h = platform::createFile(utf8, access, share, disposition, flags);
        if (h != kInvalidFileHandle) return h;
        if (platform::getLastError() != platform::kErrorSharingViolation ||
            attempt >= kSharingRetries)
            return kInvalidFileHandle;
        platform::sleepMs(kSharingRetryMs);
        if (widenShare && share == platform::kFileShareRead)
            share = platform::kFileShareRead | platform::kFileShareWrite;
    }
}

FileHandle openAnsi(const XString& name, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags, LogBase* log) {
    FileHandle h = createWithRetries(name.getUtf8(), access, share, disposition, flags, true);
    if (h == kInvalidFileHandle && log) {
        const uint32_t code = platform::getLastError();
        log->LogError("Failed to open file (2)");
        log->LogData("filename", name.getUtf8());
        XString cwd;
        getCurrentDirectory(cwd);
        log->LogData("currentWorkingDirectory", cwd.getUtf8());
        logOsErrorInfo(*log, code);
    }
    return h;
}

FileHandle openWide(const XString& name, uint32_t access, uint32_t share, uint32_t disposition,
                    uint32_t flags, LogBase* log) {
    FileHandle h = createWithRetries(name.getUtf8(), access, share, disposition, flags, false);
    if (h == kInvalidFileHandle && log) {
        const uint32_t code = platform::getLastError();
        log->LogError("Failed to open file (3)");
        log->LogData("utf8Filename", name.getUtf8());
        logOsErrorInfo(*log, code);
    }
    return h;
}

// The open of openFileX on a cleaned name, through the ANSI or the wide form.
FileHandle openCleaned(const XString& name, uint32_t access, uint32_t share, uint32_t disposition,
                       uint32_t flags, const WindowsVersion& v, LogBase* log) {
    if (useAnsiForm(name, v)) return openAnsi(name, access, share, disposition, flags, log);
    XString longName;
    toLongPathForm(name, longName);
    return openWide(longName, access, share, disposition, flags, log);
}

bool isMissingError(uint32_t code) {
    return code == platform::kErrorFileNotFound || code == platform::kErrorPathNotFound ||
           code == platform::kErrorNotReady;
}

bool tempName(const char* prefix, const char* dirUtf8, bool create, XString& out,
              std::unique_ptr<TessaroHandle>* created, LogBase* log, bool ownerOnly = true) {
    out.clear();
    StringBuffer pre(prefix != nullptr && *prefix != '\0' ? prefix : "x");
    if (!pre.containsChar('.')) pre.append(".tmp");
    const char* lastDot = std::strrchr(pre.getString(), '.');
    StringBuffer base(pre.getString(), static_cast<int32_t>(lastDot - pre.getString()), 0);
    StringBuffer ext(lastDot);

    // An empty directory means the current one, not the root.
    XString dir;
    dir.setFromUtf8(dirUtf8 != nullptr ? dirUtf8 : "");
    if (dir.getSizeUtf8() > 0 && !dir.endsWithUtf8("/") && !dir.endsWithUtf8("\\"))
        dir.appendUtf8("/");

    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
        StringBuffer fileName;
        fileName.appendSb(base);
        fileName.appendChar('_');
        for (int i = 0; i < 4; ++i) {
            int32_t r = 0;
            if (!TessaroRand::tryRandomInt(0, 36, r)) {
                if (log) log->LogError("The system random source failed.");
                return false;
            }
            fileName.appendChar(kChars[r]);
        }
        fileName.appendSb(ext);
        XString name, candidate;
        name.setFromUtf8(fileName.getString());
        joinDirAndFileName(dir, name, candidate);

        if (create) {
            FileHandle h = platform::createFile(
                candidate.getUtf8(), platform::kGenericRead | platform::kGenericWrite,
                platform::kFileShareRead | platform::kFileShareWrite, platform::kCreateNew,
                platform::kFileAttributeNormal | (ownerOnly ? platform::kFileFlagOwnerOnly : 0));
            if (h != kInvalidFileHandle) {
                created->reset(new TessaroHandle);
                (*created)->adoptHandle(h);
                out.copyFromX(candidate);
                return true;
            }
            const uint32_t code = platform::getLastError();
            if (code == platform::kErrorFileExists) continue;
            if (log) {
                log->LogError("Failed to create temporary file");
                log->LogData("filename", candidate.getUtf8());
                log->LogWindowsError(code);
            }
            return false;
        }
        uint32_t attrs = 0, code = 0;
        if (!GetAttributes(candidate, &attrs, &code, nullptr) && isMissingError(code)) {
            out.copyFromX(candidate);
            return true;
        }
    }
    if (log) log->LogError("No free temporary file name found");
    return false;
}

} // namespace

// ---- Path texts ----------------------------------------------------------

void getFullPathName(const XString& path, XString& out) {
    std::string full;
    if (platform::getFullPathName(path.getUtf8(), full, nullptr))
        out.setFromUtf8(full.c_str());
    else
        out.copyFromX(path);
}

void getFileNamePart(const XString& path, XString& out) {
    std::string full;
    size_t part = 0;
    if (platform::getFullPathName(path.getUtf8(), full, &part)) {
        out.setFromUtf8(full.c_str() + part);
        return;
    }
    const char* s = path.getUtf8();
    const char* slash = std::strrchr(s, '\\');
    const char* fwd = std::strrchr(s, '/');
    if (fwd > slash) slash = fwd;
    out.setFromUtf8(slash ? slash + 1 : s);
}

void removeFileNamePart(XString& path) {
    StringBuffer sb(path.getUtf8());
    const char* s = sb.getString();
    const char* slash = std::strrchr(s, '\\');
    const char* fwd = std::strrchr(s, '/');
    if (fwd > slash) slash = fwd;
    if (slash == nullptr) {
        path.clear();
        return;
    }
    sb.shorten(sb.getSize() - static_cast<int32_t>(slash + 1 - s));
    path.setFromUtf8(sb.getString());
}

void joinDirAndFileName(const XString& dir, const XString& fileName, XString& out) {
    XString part;
    getFileNamePart(fileName, part);
    StringBuffer sb(dir.getUtf8());
    sb.trimWhitespace();
    if (sb.getSize() == 0) {
        out.copyFromX(part);
        return;
    }
    sb.replaceChar('/', '\\');
    if (sb.lastChar() != '\\') sb.appendChar('\\');
    sb.append(part.getUtf8());
    out.setFromUtf8(sb.getString());
}

void toLongPathForm(const XString& path, XString& out) {
    XString full;
    getFullPathName(path, full);
    const char* f = full.getUtf8();
    if (std::strncmp(f, "\\\\?\\", 4) == 0) {
        out.copyFromX(full);
    } else if (std::strncmp(f, "\\\\", 2) == 0) {
        out.setFromUtf8("\\\\?\\UNC");
        out.appendUtf8(f + 1);
    } else {
        out.setFromUtf8("\\\\?\\");
        out.appendUtf8(f);
    }
}

bool getCurrentDirectory(XString& out) {
    std::string dir;
    if (!platform::getCurrentDirectory(dir)) {
        out.clear();
        return false;
    }
    out.setFromUtf8(dir.c_str());
    return true;
}

bool setCurrentDirectoryX(const XString& path) {
    return platform::setCurrentDirectory(path.getUtf8());
}

bool getTempPath(XString& out) {
    std::string dir;
    if (!platform::getTempPath(dir)) {
        out.clear();
        return false;
    }
    out.setFromUtf8(dir.c_str());
    return true;
}

void cleanFileName(const XString& path, XString& out) {
    // The characters Windows forbids in names (: | * < > ") are allowed
    // here and kept: a name is used as it is.
    StringBuffer sb(path.getUtf8());
    sb.replaceChar('/', '\\');
    out.setFromUtf8(sb.getString());
}

// ---- Opening files -------------------------------------------------------

TessaroHandle* openFileX(const XString& path, bool read, bool write, bool exclusive, bool hidden,
                         bool append, int32_t* errorClass, LogBase* log) {
    setClass(errorClass, kOpenErrorNone);
    XString name;
    cleanFileName(path, name);
    if (name.getSizeUtf8() == 0) {
        platform::setLastError(platform::kErrorInvalidName);
        setClass(errorClass, kOpenErrorOther);
        return nullptr;
    }
    const uint32_t flags = hidden ? platform::kFileAttributeHidden : platform::kFileAttributeNormal;
    uint32_t access, disposition;
    if (write && read) {
        access = platform::kGenericRead | platform::kGenericWrite;
        disposition = platform::kOpenAlways;
    } else if (write) {
        access = platform::kGenericWrite;
        disposition = platform::kCreateAlways;
    } else {
        access = platform::kGenericRead;
        disposition = platform::kOpenExisting;
    }
    const uint32_t share =
        (read && !exclusive) ? platform::kFileShareRead | platform::kFileShareWrite : 0;

    WindowsVersion version;
    FileHandle h = openCleaned(name, access, share, disposition, flags, version, log);
    if (h == kInvalidFileHandle && write) {
        // A read-only file refuses writers: clear the attribute and try once
        // more. Never for a read, which the attribute does not hinder.
        const uint32_t code = platform::getLastError();
        uint32_t attrs = 0, err = 0;
        if (GetAttributes(name, &attrs, &err, nullptr) &&
            (attrs & platform::kFileAttributeReadonly) &&
            setFileAttributesX(name, attrs & ~platform::kFileAttributeReadonly, log)) {
            h = openCleaned(name, access, share, disposition, flags, version, log);
        } else {
            platform::setLastError(code);
        }
    }
    if (h == kInvalidFileHandle) {
        const uint32_t code = platform::getLastError();
        setClass(errorClass, errorClassOf(code));
        if (log) log->LogData("Filename", name.getUtf8());
        platform::setLastError(code);
        return nullptr;
    }
    auto* result = new TessaroHandle;
    result->adoptHandle(h);
    if (append && !platform::setFilePointerEx(h, 0, platform::kFileEnd, nullptr)) {
        // Writing at the start would overwrite what the caller asked to keep.
        if (log) log->LogError("Failed to move to the end of the file for appending.");
        delete result;
        return nullptr;
    }
    return result;
}

TessaroHandle* openFileForReadX(const XString& path, int32_t* errorClass, LogBase* log) {
    return openFileX(path, true, false, false, false, false, errorClass, log);
}

bool openFileForRead(TessaroHandle& h, const XString& path, int32_t* errorClass, LogBase* log) {
    std::unique_ptr<TessaroHandle> opened(openFileForReadX(path, errorClass, log));
    if (!opened) return false;
    h.takeOver(*opened);
    return true;
}

bool openFileForUpdate(TessaroHandle& h, const XString& path, bool exclusive, int32_t* errorClass,
                       LogBase* log) {
    std::unique_ptr<TessaroHandle> opened(
        openFileX(path, true, true, exclusive, false, false, errorClass, log));
    if (!opened) return false;
    h.takeOver(*opened);
    return true;
}

TessaroHandle* openExistingForRead(const XString& path, int32_t* errorClass, LogBase* log) {
    setClass(errorClass, kOpenErrorNone);
    XString name;
    toBackslashes(path, name);
    if (name.getSizeUtf8() == 0) {
        platform::setLastError(platform::kErrorInvalidName);
        setClass(errorClass, kOpenErrorOther);
        return nullptr;
    }
    const uint32_t access = platform::kGenericRead;
    const uint32_t share = platform::kFileShareRead;
    const uint32_t flags = platform::kFileFlagBackupSemantics;
    WindowsVersion version;
    FileHandle h;
    if (useAnsiForm(name, version)) {
        h = openAnsi(name, access, share, platform::kOpenExisting, flags, log);
    } else if (name.getNumChars() < kMaxShortPathChars) {
        h = openWide(name, access, share, platform::kOpenExisting, flags, log);
    } else {
        XString longName;
        toLongPathForm(name, longName);
        h = openWide(longName, access, share, platform::kOpenExisting, flags, log);
    }
    if (h == kInvalidFileHandle) {
        const uint32_t code = platform::getLastError();
        setClass(errorClass, errorClassOf(code));
        if (log) log->LogHex("WindowsError", code);
        platform::setLastError(code);
        return nullptr;
    }
    auto* result = new TessaroHandle;
    result->adoptHandle(h);
    return result;
}

bool openExistingForReadInto(TessaroHandle& h, const XString& path, int32_t* errorClass,
                             LogBase* log) {
    std::unique_ptr<TessaroHandle> opened(openExistingForRead(path, errorClass, log));
    if (!opened) return false;
    h.takeOver(*opened);
    return true;
}

std::FILE* openFileStream(const char* pathUtf8, const char* mode, LogBase* log) {
    StringBuffer name(pathUtf8);
    name.replaceChar('/', '\\');
    std::FILE* f = platform::openStream(name.getString(), mode);
    if (f == nullptr && log) {
        log->LogError("Failed to open file. (1)");
        log->LogData("filename", name.getString());
    }
    return f;
}

void closeFileStream(std::FILE* f) {
    // Callers close streams they only read, or after their own error check.
    if (f != nullptr) (void)platform::closeStream(f);
}

// ---- Facts and changes ---------------------------------------------------

bool GetAttributes(const XString& path, uint32_t* attributes, uint32_t* windowsError,
                   LogBase* log) {
    if (windowsError) *windowsError = 0;
    if (path.getSizeUtf8() == 0) {
        if (log) log->LogError("GetAttributes: filename is empty");
        if (windowsError) *windowsError = platform::kErrorInvalidName;
        return false;
    }
    XString name;
    toBackslashes(path, name);
    WindowsVersion version;
    uint32_t a;
    if (useAnsiForm(name, version)) {
        a = platform::getFileAttributes(name.getUtf8());
    } else {
        XString longName;
        toLongPathForm(name, longName);
        a = platform::getFileAttributes(longName.getUtf8());
    }
    if (a == platform::kInvalidFileAttributes) {
        if (windowsError) *windowsError = platform::getLastError();
        return false;
    }
    if (attributes) *attributes = a;
    return true;
}

bool setFileAttributesX(const XString& path, uint32_t attributes, LogBase* log) {
    XString name;
    cleanFileName(path, name);
    WindowsVersion version;
    bool ok;
    if (version.isVersion4()) {
        ok = platform::setFileAttributes(name.getUtf8(), attributes);
    } else {
        XString longName;
        toLongPathForm(name, longName);
        ok = platform::setFileAttributes(longName.getUtf8(), attributes);
    }
    if (!ok && log) log->LogLastWindowsError();
    return ok;
}

namespace {

bool fileExistsX(const XString& path, LogBase* log) {
    if (path.getSizeUtf8() == 0) return false;
    uint32_t attrs = 0, code = 0;
    if (GetAttributes(path, &attrs, &code, log)) return true;
    if (isMissingError(code)) {
        if (log) log->LogWindowsError(code);
        return false;
    }
    return true;
}

} // namespace

bool fileExistsUtf8(const char* pathUtf8, LogBase* log) {
    if (pathUtf8 == nullptr || *pathUtf8 == '\0') return false;
    XString x;
    x.setFromUtf8(pathUtf8);
    return fileExistsX(x, log);
}

bool fileExistsAnsi(const char* pathAnsi, LogBase* log) {
    if (pathAnsi == nullptr || *pathAnsi == '\0') return false;
    XString x;
    x.setFromAnsi(pathAnsi);
    return fileExistsX(x, log);
}

bool setFileTimeX(const XString& path, const FileTime64& t, LogBase& log) {
    // Existing only: opening for reading leaves a missing file missing.
    TessaroHandle* h = openExistingForRead(path, nullptr, &log);
    if (h == nullptr) return false;
    h->setFileTimeAll(t);
    delete h;
    return true;
}

bool deleteFileX(const XString& path, LogBase* log) {
    XString name;
    toBackslashes(path, name);
    WindowsVersion version;
    if (version.isVersion4()) return platform::deleteFile(name.getUtf8());
    const bool shortName = name.getNumChars() < kMaxShortPathChars + 1;
    bool ok;
    if (shortName) {
        ok = platform::deleteFile(name.getUtf8());
    } else {
        XString longName;
        toLongPathForm(name, longName);
        ok = platform::deleteFile(longName.getUtf8());
    }
    if (ok) return true;
    const uint32_t code = platform::getLastError();
    // A file that is not there is as good as deleted: nothing to report.
    if (code == platform::kErrorFileNotFound) return true;
    if (shortName && log) {
        log->LogWindowsError(code);
        log->LogData("failedToDeleteFilepath", name.getUtf8());
    }
    platform::setLastError(code);
    return false;
}

bool deleteFileUtf8(const char* pathUtf8, LogBase* log) {
    XString x;
    x.setFromUtf8(pathUtf8);
    return deleteFileX(x, log);
}

bool deleteFileAnsi(const char* pathAnsi, LogBase* log) {
    XString x;
    x.setFromAnsi(pathAnsi);
    return deleteFileX(x, log);
}

int64_t getFileSizeX(const XString& path, bool* ok, LogBase* log) {
    if (ok) *ok = false;
    int32_t cls = 0;
    std::unique_ptr<TessaroHandle> h(openFileX(path, true, false, false, false, false, &cls, log));
    if (!h) return 0;
    int64_t size = h->getFileSize64(log);
    if (size < 0) return 0;
    if (ok) *ok = true;
    return size;
}

int64_t getFileSizeByName(const char* pathUtf8, bool* ok, LogBase* log) {
    XString x;
    x.setFromUtf8(pathUtf8);
    return getFileSizeX(x, ok, log);
}

bool writeWholeFile(const XString& path, const void* data, uint64_t length, LogBase* log) {
    if (path.getSizeUtf8() == 0) return false;
    int32_t cls = 0;
    std::unique_ptr<TessaroHandle> h(openFileX(path, false, true, true, false, false, &cls, log));
    if (!h) {
        if (log) {
            log->LogData("filename", path.getUtf8());
            log->LogError("Failed to write complete file (7)");
        }
        return false;
    }
    if (data == nullptr || length == 0) return true;
    if (!h->write(data, length, nullptr, log)) {
        if (log) {
            log->LogData("filename", path.getUtf8());
            log->LogError("Failed to write complete file (1)");
        }
        return false;
    }
    return true;
}

bool replaceWholeFile(const XString& path, const void* data, uint64_t length, LogBase* log) {
    if (path.getSizeUtf8() == 0) return false;
    // Staged beside the file and renamed over it once whole, as every call
    // that writes a path does: a failed write keeps the old bytes.
    StagedFile out;
    bool ok = out.beginAtPath(path, log);
    if (ok && data != nullptr && length > 0) ok = out.handle().write(data, length, nullptr, log);
    if (ok) ok = out.commit(log);
    if (!ok && log) {
        log->LogData("filename", path.getUtf8());
        log->LogError("Failed to write complete file");
    }
    return ok;
}

bool writeWholeFileUtf8(const char* pathUtf8, const void* data, uint64_t length, LogBase* log) {
    XString x;
    x.setFromUtf8(pathUtf8);
    return writeWholeFile(x, data, length, log);
}

bool writeWholeFileAnsi(const char* pathAnsi, const void* data, uint64_t length, LogBase* log) {
    XString x;
    x.setFromAnsi(pathAnsi);
    return writeWholeFile(x, data, length, log);
}

// ---- Temporary files -----------------------------------------------------

bool getTempFileNameIn(const char* prefix, const char* dirUtf8, XString& out, LogBase* log) {
    return tempName(prefix, dirUtf8, false, out, nullptr, log);
}

bool getTempFileName(const char* prefix, XString& out, LogBase* log) {
    XString dir;
    if (!getTempPath(dir)) {
        out.clear();
        return false;
    }
    return getTempFileNameIn(prefix, dir.getUtf8(), out, log);
}

TessaroHandle* createTempFileIn(const char* prefix, const char* dirUtf8, XString& out, LogBase* log,
                                bool ownerOnly) {
    std::unique_ptr<TessaroHandle> h;
    if (!tempName(prefix, dirUtf8, true, out, &h, log, ownerOnly)) return nullptr;
    return h.release();
}

TessaroHandle* createTempFile(const char* prefix, XString& out, LogBase* log) {
    XString dir;
    if (!getTempPath(dir)) {
        out.clear();
        return nullptr;
    }
    return createTempFileIn(prefix, dir.getUtf8(), out, log);
}

} // namespace tessaro
