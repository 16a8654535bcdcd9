#include "zip/walk/FileListWin32.h"

#include "core/log/LogBase.h"
#include "core/os/FileInfo.h"
#include "core/os/FileSys.h"
#include "core/os/FindFileWin32.h"
#include "core/progress/ProgressMonitor.h"
#include "platform/errors.h"

#include <cstring>
#include <deque>

namespace tessaro {

namespace {

constexpr uint32_t kHidden = 0x2;
constexpr uint32_t kSystem = 0x4;
constexpr uint32_t kArchive = 0x20;
constexpr uint32_t kOffline = 0x1000;

bool isDots(const StringBuffer& name) {
    return name.equals(".") || name.equals("..");
}

// dir + "\" + name, without doubling a separator.
void joinPath(const StringBuffer& dir, const char* name, StringBuffer& out) {
    out.setString(dir.getString());
    const char last = dir.getSize() > 0 ? dir.lastChar() : '\0';
    if (dir.getSize() > 0 && last != '\\' && last != '/' && name[0] != '\\' && name[0] != '/')
        out.appendChar('\\');
    out.append(name);
}

// A name with "\" in it cannot be carried as a path here: the walk fails
// rather than leave the file out of what it lists. It still walks the whole
// tree, so that the log names every such file and folder at once (a folder
// so named is not entered).
void unrepresentable(const StringBuffer& dir, LogBase& log) {
    log.LogError("A name in this directory holds a backslash, which cannot be added "
                 "(see skippedNameWithBackslash).");
    log.LogData("dir", dir.getString());
}

} // namespace

void FileListWin32::setBaseDir(const XString& path) {
    m_baseDir.setString(path.getUtf8());
    m_baseDir.replaceChar('/', '\\');
    m_baseDirGiven = true;
}

bool FileListWin32::currentIsDirectory() const {
    const WindowsFile* f = current();
    return f != nullptr && (f->attributes & 0x10) != 0;
}

void FileListWin32::addItem(const StringBuffer& dir, const FindFileWin32& found, bool verbose,
                            LogBase& log) {
    const StringBuffer& name = found.name();
    if (isDots(name)) return;
    if (m_exactExtension.getSize() > 0) {
        const char* dot = std::strrchr(name.getString(), '.');
        if (dot == nullptr) {
            if (verbose) log.LogInfo("Skipping because of no file extension");
            return;
        }
        StringBuffer ext(dot);
        if (!ext.equalsIgnoreCaseSb(m_exactExtension)) {
            if (verbose) log.LogInfo("Skipping non-exact file extension");
            return;
        }
    }
    const uint32_t a = found.attributes();
    const char* why = nullptr;
    if ((a & kHidden) && !m_includeHidden)
        why = "Skipping hidden file.";
    else if ((a & kSystem) && !m_includeSystem)
        why = "Skipping system file.";
    else if (!(a & kArchive) && m_archiveOnly && !found.isDirectory())
        why = "Skipping archive-only file.";
    else if (a & kOffline)
        why = "Skipping offline file.";
    if (why != nullptr) {
        if (verbose) log.LogInfo(why);
        return;
    }
    if (FileInfo::isSpecialMode(found.unixMode())) {
        // Never opened when the archive is written: its data may never come.
        StringBuffer path;
        joinPath(dir, name.getString(), path);
        log.LogInfo("Left out: not a regular file or folder (a FIFO, socket or device).");
        log.LogData("leftOut", path.getString());
        return;
    }
    // A large tree lists many thousands of these at once: each text gets a
    // block of its size.
    WindowsFile f;
    f.name.setExactN(name.getString(), name.getSize());
    joinPath(dir, name.getString(), f.fullPath);
    f.fullPath.shrinkToFit();
    // The base directory's text is taken off the front once; a name that
    // merely contains the same text further on keeps it.
    const char* rel = f.fullPath.getString();
    if (m_baseDirGiven && f.fullPath.beginsWith(m_baseDir.getString())) {
        rel += m_baseDir.getSize();
        if (*rel == '\\') ++rel;
    }
    f.relativePath.setExactN(rel, static_cast<int32_t>(std::strlen(rel)));
    f.attributes = a;
    f.creation = found.creationTime();
    f.lastWrite = found.lastWriteTime();
    f.size = found.size();
    m_items.push_back(std::move(f));
}

bool FileListWin32::build(ProgressMonitor* monitor, bool verbose, LogBase& log) {
    if (m_pattern.getSize() == 0) m_pattern.setString("*.*");
    m_exactExtension.clear();
    const char* dot = std::strrchr(m_pattern.getString(), '.');
    if (dot != nullptr && std::strpbrk(dot, "*?") == nullptr) m_exactExtension.setString(dot);
    if (!m_baseDirGiven) {
        XString cwd;
        getCurrentDirectory(cwd);
        m_baseDir.setString(cwd.getUtf8());
    }

    std::deque<StringBuffer> queue;
    queue.emplace_back(m_baseDir.getString());
    bool ok = true;
    auto stopped = [&] { return monitor != nullptr && monitor->abortRequested(); };
    FindFileWin32 find;
    StringBuffer searchPath;
    bool unlisted = false;
    while (!queue.empty() && ok && !stopped()) {
        const StringBuffer dir = std::move(queue.front());
        queue.pop_front();

        // The files of this directory that match the pattern.
        joinPath(dir, m_pattern.getString(), searchPath);
        XString search;
        search.setFromUtf8(searchPath.getString());
        const uint32_t skippedBefore = find.skippedFiles();
        if (find.findFirst(search, verbose, log)) {
            if (!find.isDirectory()) addItem(dir, find, verbose, log);
            bool matches = false;
            while (!stopped() && find.findNext(matches, verbose, log)) {
                if (!matches) {
                    if (verbose) log.LogInfo("Skipping because filename does not match pattern.");
                    continue;
                }
                if (!find.isDirectory()) addItem(dir, find, verbose, log);
            }
        }
        find.close();
        if (find.skippedFiles() != skippedBefore) {
            unrepresentable(dir, log);
            unlisted = true;
        }
        if (!m_recurse) continue;

        // Its subdirectories: items themselves (through the same filters),
        // then queued to be walked.
        joinPath(dir, "*", searchPath);
        search.setFromUtf8(searchPath.getString());
        const uint32_t skippedDirsBefore = find.skippedDirectories();
        if (!find.findFirst(search, verbose, log)) {
            const uint32_t err = platform::getLastError();
            if (m_ignoreAccessDenied && err == platform::kErrorAccessDenied) continue;
            log.LogError("FindFirst on sub-directory failed.");
            log.LogData("dir", searchPath.getString());
            log.LogWindowsError(err);
            ok = false;
            break;
        }
        bool more = true;
        while (more && !stopped()) {
            if (find.isDirectory() && !isDots(find.name())) {
                if (find.isLink()) {
                    if (verbose) log.LogData("notFollowingLink", find.name().getString());
                } else {
                    addItem(dir, find, verbose, log);
                    StringBuffer sub;
                    joinPath(dir, find.name().getString(), sub);
                    queue.push_back(std::move(sub));
                }
            }
            bool matches = false;
            more = find.findNext(matches, verbose, log);
        }
        find.close();
        if (find.skippedDirectories() != skippedDirsBefore) {
            unrepresentable(dir, log);
            unlisted = true;
        }
    }
    return ok && !unlisted;
}

} // namespace tessaro
