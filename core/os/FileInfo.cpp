#include "core/os/FileInfo.h"

#include "core/log/LogBase.h"
#include "core/os/FileSys.h"
#include "core/os/TessaroHandle.h"
#include "core/text/XString.h"
#include "platform/files.h"

namespace tessaro {

FileInfo::~FileInfo() = default;

void FileInfo::clear() {
    m_notFound = 0;
    m_accessDenied = 0;
    m_notRegular = 0;
    m_path.clear();
    m_isDirectory = 0;
    m_isLink = 0;
    m_size32 = 0;
    m_size64 = 0;
    m_attributes = 0;
    m_unixMode = 0;
    m_lastWrite.clear();
    m_creation.clear();
    m_lastAccess.clear();
}

bool FileInfo::loadFileInfo(const char* pathUtf8, LogBase* log) {
    if (pathUtf8 == nullptr) return false;
    XString x;
    x.setFromUtf8(pathUtf8);
    return loadFileInfoX(x, log);
}

bool FileInfo::loadFileInfoX(const XString& path, LogBase* log) {
    clear();
    uint32_t attrs = 0, code = 0;
    if (!GetAttributes(path, &attrs, &code, log)) {
        if (fileExistsUtf8(path.getUtf8(), log)) return false;
        m_notFound = 1;
        if (log) log->LogError("File does not exist.");
        return false;
    }
    m_attributes = attrs;
    m_unixMode = platform::getUnixMode(path.getUtf8());
    m_isDirectory = (attrs & platform::kFileAttributeDirectory) ? 1 : 0;
    m_path.setString(path.getUtf8());
    if (isSpecialMode(m_unixMode)) {
        m_notRegular = 1;
        if (log) {
            log->LogError("Not a regular file or directory (a FIFO, socket or device); it is "
                          "not opened.");
            log->LogData("path", path.getUtf8());
        }
        return false;
    }

    TessaroHandle h;
    int32_t cls = 0;
    bool opened = m_isDirectory ? openExistingForReadInto(h, path, &cls, log)
                                : openFileForRead(h, path, &cls, log);
    if (!opened) {
        if (cls == kOpenErrorAccessDenied) m_accessDenied = 1;
        return false;
    }
    FileTime64 creation, access, write;
    if (!h.getFileTimes(creation, access, write, log)) return false;
    // A time outside the zone rules' range stays in UTC.
    (void)creation.toLocal();
    (void)access.toLocal();
    (void)write.toLocal();
    m_creation.copyFrom(creation);
    m_lastAccess.copyFrom(access);
    m_lastWrite.copyFrom(write);
    if (!m_isDirectory) {
        int64_t size = h.getFileSize64(log);
        if (size < 0) size = 0;
        m_size64 = size;
        // A size the 32-bit field cannot hold is marked, not cut to its low
        // word.
        m_size32 = size >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    }
    return true;
}

bool FileInfo::isStillKind(bool directory, LogBase& log) const {
    if ((m_isDirectory != 0) == directory) return true;
    log.LogError(directory ? "What was added as a folder is no longer one."
                           : "What was added as a file is now a folder.");
    log.LogData("path", m_path.getString());
    return false;
}

} // namespace tessaro
