/*
 * Opens a file as it was listed, hands out readers over it, and afterwards tells whether it stayed
 * the same while it was copied. The calls run in order: open or openPath fills m_file and records
 * the state in m_before, newReader or takeReader gives the bytes, and unchanged takes a second
 * look and compares it with m_before and the caller's byte count. After takeReader the handle
 * belongs to the reader, and m_lent only remembers its value for that second look.
 */
#include "core/os/SourceWatch.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroHandle.h"
#include "core/stream/FileDataSource.h"
#include "platform/errors.h"

namespace tessaro {

SourceWatch::~SourceWatch() {
    platform::closeListedFile(m_file);
}

bool SourceWatch::open(const char* rootUtf8, const char* relPathUtf8, bool finalMayBeLink,
                       const char* shownPathUtf8, LogBase& log, platform::FileHandle rootHandle,
                       int64_t listedSize, const platform::FolderId& rootId) {
    m_path = shownPathUtf8 ? shownPathUtf8 : "";
    m_finalMayBeLink = finalMayBeLink;
    // Forgets a handle lent out after an earlier open, so that unchanged cannot ask about the
    // previous file.
    m_lent = platform::kInvalidFileHandle;
    const platform::ListedOpen r = platform::openListedFile(
        rootUtf8, relPathUtf8, finalMayBeLink, m_file, m_before, rootHandle, listedSize, rootId);
    m_result = r;
    if (r == platform::ListedOpen::Opened) return true;
    // This default stands for the results that have no case below. The error code is read here,
    // before the log calls.
    const char* why = platform::getLastError() == platform::kErrorSharingViolation
                          ? "another process holds it locked (it may be rewriting it)"
                          : "it cannot be opened";
    switch (r) {
    case platform::ListedOpen::Missing:
        why = "it is no longer there (removed or renamed since it was listed)";
        break;
    case platform::ListedOpen::Folder:
        why = "it is no longer a regular file: it is now a folder";
        break;
    case platform::ListedOpen::NotRegular:
        why = "it is no longer a regular file (a FIFO, device or socket stands there)";
        break;
    case platform::ListedOpen::LinkOnWay:
        why = "a link now stands where a folder or file was listed";
        break;
    case platform::ListedOpen::RootMoved:
        why = "the folder it was listed below is no longer at its path (renamed, replaced, or "
              "made a link to another folder)";
        // The folder is logged on its own because the filename entry below carries only the path
        // shown for the file.
        log.LogError("The folder the file was listed below has been replaced.");
        log.LogData("folder", rootUtf8 ? rootUtf8 : "");
        break;
    case platform::ListedOpen::SizeUntrue:
        why = "it reported a size of 0 but gave bytes when read (it grew since, or makes its "
              "bytes as it is read)";
        break;
    default:
        break;
    }
    log.LogError("The file to be read is not the file that was listed.");
    log.LogData("filename", m_path.c_str());
    log.LogData("reason", why);
    log.LogLastWindowsError();
    return false;
}

std::string SourceWatch::parentOf(const char* pathUtf8) {
    const std::string path = pathUtf8 ? pathUtf8 : "";
    const size_t sep = path.find_last_of("/\\");
    // "a/b.txt" gives "a" and "b.txt" gives ".". "/b.txt" gives "/", because cutting at position 0
    // would leave an empty string instead of the root.
    return sep == std::string::npos ? std::string(".")
           : sep == 0               ? path.substr(0, 1)
                                    : path.substr(0, sep);
}

bool SourceWatch::openPath(const char* pathUtf8, LogBase& log, int64_t listedSize,
                           const platform::FolderId& parentId) {
    std::string path = pathUtf8 ? pathUtf8 : "";
    const size_t sep = path.find_last_of("/\\");
    const std::string root = parentOf(pathUtf8);
    // "logs/a.txt" is opened as "a.txt" below "logs", and a bare "a.txt" below ".". The whole path
    // is still passed on as the one to show in the log.
    std::string leaf = sep == std::string::npos ? path : path.substr(sep + 1);
    return open(root.c_str(), leaf.c_str(), true, path.c_str(), log, platform::kInvalidFileHandle,
                listedSize, parentId);
}

FileDataSource* SourceWatch::newReader(LogBase& log) const {
    // The reader gets a duplicate and m_file keeps its own handle, so unchanged can still query
    // the open file after this reader is deleted.
    const platform::FileHandle h = platform::duplicateFromStart(m_file.file);
    if (h == platform::kInvalidFileHandle) {
        log.LogError("Failed to open the file for reading.");
        log.LogData("filename", m_path.c_str());
        log.LogLastWindowsError();
        return nullptr;
    }
    auto* handle = new TessaroHandle();
    handle->adoptHandle(h);
    auto* source = new FileDataSource();
    // No path: a backward seek must not reopen whatever the name leads to now.
    source->adoptHandle(handle, "");
    return source;
}

FileDataSource* SourceWatch::takeReader(LogBase& log) {
    if (m_file.file == platform::kInvalidFileHandle) return newReader(log);
    auto* handle = new TessaroHandle();
    handle->adoptHandle(m_file.file);
    // Ownership moves to the reader's TessaroHandle. Clearing m_file.file keeps the destructor
    // from closing the same handle again, while m_lent lets unchanged query it as long as the
    // reader lives.
    m_lent = m_file.file;
    m_file.file = platform::kInvalidFileHandle;
    auto* source = new FileDataSource();
    // No path: a backward seek must not reopen whatever the name leads to now.
    source->adoptHandle(handle, "");
    return source;
}

bool SourceWatch::unchanged(uint64_t bytesRead, LogBase& log) const {
    // A name that still leads to the open file gives that file's state in
    // the same look; only otherwise is the open file asked on its own.
    platform::FileState after;
    // Device and inode together identify the file. A name that now leads to a different file fails
    // this test even if size and times agree.
    const bool same = platform::listedNameState(m_file, m_finalMayBeLink, after) &&
                      after.device == m_before.device && after.inode == m_before.inode;
    // When the name no longer leads to the file, the handle is asked instead, the lent one if
    // takeReader gave it away. The result only decides whether after holds a size that can be
    // logged.
    const bool there =
        same || platform::fileStateOfHandle(
                    m_file.file != platform::kInvalidFileHandle ? m_file.file : m_lent, after);
    const auto before = static_cast<uint64_t>(m_before.size);
    const char* change = nullptr;
    // Identity is tested first, since sizes and times mean nothing for another file. The byte
    // count matters as much as the size: with 100 bytes at opening and 100 now, reading 90 reports
    // "shrank" and reading 120 "grew". Differing times are reported only when the sizes and the
    // count all agree.
    if (!same)
        change = "replaced (the name now leads to another file, or to none)";
    else if (after.size < m_before.size || bytesRead < before)
        change = "shrank";
    else if (after.size > m_before.size || bytesRead > before)
        change = "grew";
    else if (after.modifiedNs != m_before.modifiedNs || after.changedNs != m_before.changedNs)
        change = "rewritten";
    if (change == nullptr) return true;
    log.LogError("The file changed while it was read.");
    log.LogData("filename", m_path.c_str());
    log.LogData("change", change);
    log.LogDataInt64("sizeWhenOpened", m_before.size);
    log.LogDataInt64("bytesRead", static_cast<int64_t>(bytesRead));
    if (there) log.LogDataInt64("sizeNow", after.size);
    return false;
}

} // namespace tessaro
