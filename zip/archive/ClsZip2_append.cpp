// Adding files and directories from the file system: where a file pattern
// walks from and which directory part its entries get in the archive, the
// walk itself (FileListWin32) and the entries it leads to.
#include "core/log/LogBase.h"
#include "core/os/FileInfo.h"
#include "core/os/FileSys.h"
#include "core/os/SourceWatch.h"
#include "core/progress/ProgressMonitor.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/dirs.h"
#include "platform/listedsource.h"
#include "zip/archive/ClsZip2.h"
#include "zip/archive/ClsZip2Write.h"
#include "zip/entry/ClsZipEntry2.h"
#include "zip/progress/ZipCallback.h"
#include "zip/walk/FileListWin32.h"

#include <cstring>

namespace tessaro {

namespace {

// Only "*" and "?" make a pattern. Such a spec is not looked up on disk by resolveAppendPaths; its
// last component goes to the walk as the pattern.
bool hasWildcard(const char* s) {
    return std::strpbrk(s, "*?") != nullptr;
}

// The path as a name inside the archive: "\" separators, the long-path
// prefixes undone, and its root (UNC server and share, drive, leading
// separators) dropped.
void relativeForArchive(const char* path, StringBuffer& out) {
    // "C:/data/a.txt" becomes "data\a.txt", and "\\srv\share\docs\a.txt" becomes "docs\a.txt".
    StringBuffer s(path);
    s.replaceChar('/', '\\');
    // This longer prefix has to be tested first, since it also begins with the "\\?\" of the next
    // branch. Its 8 characters give way to "\\", so "\\?\UNC\srv\share\x" turns into
    // "\\srv\share\x". The rest goes through a second buffer because the pointer reaches into s
    // itself.
    if (s.beginsWith("\\\\?\\UNC\\")) {
        StringBuffer rest("\\\\");
        rest.append(s.getString() + 8);
        s.setString(rest.getString());
    } else if (s.beginsWith("\\\\?\\")) {
        StringBuffer rest(s.getString() + 4);
        s.setString(rest.getString());
    }
    const char* p = s.getString();
    if (p[0] == '\\' && p[1] == '\\') {
        // \\server\share\rest: nothing is left without a share part.
        const char* server = std::strchr(p + 2, '\\');
        // For "\\srv" or "\\srv\share" with nothing after it, share is null and p moves to the
        // terminating zero, which gives an empty name.
        const char* share = server ? std::strchr(server + 1, '\\') : nullptr;
        p = share ? share : p + std::strlen(p);
    } else if (p[0] != '\0' && p[1] == ':') {
        p += 2;
    }
    // Runs after every branch, so the separator left in front by a dropped drive or share goes as
    // well.
    while (*p == '\\')
        ++p;
    out.setString(p);
}

// a + "\" + b, without a doubled separator; b alone when a is empty.
void joinParts(const char* a, const char* b, StringBuffer& out) {
    // out is overwritten before b is read, so b must not point into out. "docs" and "docs\" with
    // "a.txt" both give "docs\a.txt"; an empty b leaves "docs\", the form a directory name takes.
    out.setString(a);
    if (out.getSize() > 0 && out.lastChar() != '\\') out.appendChar('\\');
    out.append(b);
}

// Up to and including the last "\"; empty when there is none.
void withoutFinalComponent(StringBuffer& s) {
    const char* slash = std::strrchr(s.getString(), '\\');
    // shorten takes the number of characters to drop: for "docs\ab.txt" that is 11 - 5 = 6, which
    // leaves "docs\".
    if (slash == nullptr)
        s.clear();
    else
        s.shorten(static_cast<int32_t>(s.getSize() - (slash + 1 - s.getString())));
}

const char* finalComponent(const char* s) {
    // The result points into s and lives no longer than it does. A path ending in "\" gives an
    // empty string.
    const char* slash = std::strrchr(s, '\\');
    return slash ? slash + 1 : s;
}

} // namespace

// Splits a spec into the folder to walk, the pattern to look for there and the directory part of
// the names in the archive. An existing directory becomes the walk's folder with the pattern "*";
// anything else is cut at its last separator. Both AppendFilesEx and AppendOneFileOrDir start from
// this result.
void ClsZip2::resolveAppendPaths(const XString& specIn, bool saveExtraPath, AppendPaths& out) {
    out.baseDir.clear();
    out.inZipBase.clear();
    out.fileNamePart.clear();
    out.fullPath.clear();
    out.isSpecificFile = false;
    StringBuffer spec(specIn.getUtf8());
    spec.trimWhitespace();
    spec.replaceChar('/', '\\');
    const char* sp = spec.getString();
    // A leading separator or a colon in second place is enough, so "\logs" and "D:x" are both
    // resolved without m_appendFromDir.
    const bool absolute = sp[0] == '\\' || (sp[0] != '\0' && sp[1] == ':');
    XString specX;
    specX.setFromUtf8(sp);
    if (absolute || m_appendFromDir.getSizeUtf8() == 0) {
        getFullPathName(specX, out.fullPath);
    } else {
        StringBuffer joined;
        StringBuffer from(m_appendFromDir.getUtf8());
        from.replaceChar('/', '\\');
        joinParts(from.getString(), sp, joined);
        XString j;
        j.setFromUtf8(joined.getString());
        getFullPathName(j, out.fullPath);
    }
    StringBuffer prefix(m_pathPrefix.getUtf8());
    prefix.replaceChar('/', '\\');
    StringBuffer base;
    if (!hasWildcard(sp)) {
        // 0xFFFFFFFF reports a failed lookup and has the directory bit 0x10 set too, so it must be
        // ruled out before that bit is tested.
        const uint32_t attrs = getFileAttributesX(out.fullPath);
        if (attrs != 0xFFFFFFFFu && (attrs & 0x10)) {
            out.baseDir.copyFromX(out.fullPath);
            out.fileNamePart.setFromUtf8("*");
            // Without the extra path the directory's own name is left out: "C:\data\docs" with no
            // prefix stores "a.txt", not "docs\a.txt". With it the base is "data\docs" and the
            // prefix is not used. When paths are discarded as well, the base stays empty.
            if (!saveExtraPath)
                base.setString(prefix.getString());
            else if (!m_discardPaths)
                relativeForArchive(out.fullPath.getUtf8(), base);
            out.inZipBase.setFromUtf8(base.getString());
            return;
        }
        if (attrs != 0xFFFFFFFFu) out.isSpecificFile = true;
    }
    out.fileNamePart.setFromUtf8(finalComponent(sp));
    StringBuffer dir(out.fullPath.getUtf8());
    // The separator stays, so baseDir ends in "\" here, while the directory branch above passes
    // the full path as it was resolved.
    withoutFinalComponent(dir);
    out.baseDir.setFromUtf8(dir.getString());
    if (absolute) {
        if (!saveExtraPath) {
            base.setString(prefix.getString());
        } else if (!m_discardPaths) {
            // "C:\data\*.txt" gives "data\*.txt" and then, with the pattern cut off, "data\".
            relativeForArchive(out.fullPath.getUtf8(), base);
            withoutFinalComponent(base);
        }
    } else {
        // A relative spec keeps its own directory part whatever saveExtraPath says: "sub\*.txt"
        // with the prefix "pre" becomes "pre\sub\*.txt" and, after the cut below, "pre\sub\". Any
        // root in the prefix is dropped first.
        if (prefix.getSize() > 0) {
            StringBuffer rel;
            relativeForArchive(prefix.getString(), rel);
            if (m_discardPaths)
                base.setString(rel.getString());
            else
                joinParts(rel.getString(), sp, base);
        } else if (!m_discardPaths) {
            base.setString(sp);
        }
        // A bare "*.txt" without a prefix leaves an empty base, which puts its files at the top of
        // the archive.
        withoutFinalComponent(base);
    }
    out.inZipBase.setFromUtf8(base.getString());
}

bool ClsZip2::isExcluded(const char* path, LogBase& log) const {
    // No exclusion patterns can be set on this object.
    (void)path;
    (void)log;
    return false;
}

void ClsZip2::logExclusions(LogBase& log) const {
    log.LogInfo("No exclusion patterns.");
}

// The short form of AppendFilesEx: no extra path, no archive-bit filter, hidden and system files
// included. The finish event is sent on failure too, so each start event gets its counterpart.
bool ClsZip2::AppendFiles(const XString& spec, bool recurse, ProgressEvent* progress) {
    ClsOperation op(*this, "AppendFiles");
    auto* events = dynamic_cast<ZipCallback*>(progress);
    if (events) events->AppendFilesStart();
    int32_t count = 0;
    const bool ok = AppendFilesEx(spec, recurse, false, false, true, true, progress, count);
    if (events) events->AppendFilesFinish();
    return op.finish(ok);
}

// Resolves the spec, builds the complete list of files and only then turns the list into entries,
// asking the application about each. The entries hold names and paths, and the files' data is not
// read in this loop. count tells how many entries were added, also when the application stops the
// loop early.
bool ClsZip2::AppendFilesEx(const XString& spec, bool recurse, bool saveExtraPath, bool archiveOnly,
                            bool includeHidden, bool includeSystem, ProgressEvent* progress,
                            int32_t& count) {
    LogBase& lg = log();
    LogContextExitor ctx(lg, "AppendFilesEx");
    count = 0;
    AppendPaths paths;
    resolveAppendPaths(spec, saveExtraPath, paths);
    lg.LogData("FilePattern", spec.getUtf8());
    lg.LogData("AppendFromDir", m_appendFromDir.getUtf8());
    lg.LogData("PathPrefix", m_pathPrefix.getUtf8());
    lg.LogData("BaseDir", paths.baseDir.getUtf8());
    lg.LogData("InzipBase", paths.inZipBase.getUtf8());
    lg.LogData("FilenamePart", paths.fileNamePart.getUtf8());
    lg.LogDataLong("IsSpecificFile", paths.isSpecificFile ? 1 : 0);
    lg.LogDataLong("recurse", recurse ? 1 : 0);
    lg.LogDataLong("saveExtraPath", saveExtraPath ? 1 : 0);
    lg.LogDataLong("archiveOnly", archiveOnly ? 1 : 0);
    lg.LogDataLong("includeHidden", includeHidden ? 1 : 0);
    lg.LogDataLong("includeSystem", includeSystem ? 1 : 0);
    lg.LogDataLong("ignoreAccessDenied", m_ignoreAccessDenied ? 1 : 0);

    FileListWin32 list;
    list.setArchiveOnly(archiveOnly);
    list.setIncludeHidden(includeHidden);
    list.setIncludeSystem(includeSystem);
    list.setBaseDir(paths.baseDir);
    list.setPattern(paths.fileNamePart.getUtf8());
    list.setRecurse(recurse);
    list.setIgnoreAccessDenied(m_ignoreAccessDenied);
    // The folder the walk begins at, as it is now: a folder found at its
    // path when a source is read must be this one.
    XString rootPath;
    rootPath.copyFromX(paths.baseDir);
    // An empty base directory means the current one, but taking the folder's identity needs an
    // actual path.
    if (rootPath.getSizeUtf8() == 0) (void)getCurrentDirectory(rootPath);
    // Must come before list.build: taken later, it could describe a folder put in place of the one
    // that was walked.
    const platform::FolderId rootId = platform::folderIdOfPath(rootPath.getUtf8());
    ProgressMonitor monitor(progress, 0);
    if (!list.build(progress ? &monitor : nullptr, m_verboseLogging, lg)) {
        lg.LogError("Failed to add files, source directory may not exist..");
        return false;
    }
    logExclusions(lg);
    auto* events = dynamic_cast<ZipCallback*>(progress);
    const char* base = paths.inZipBase.getUtf8();
    StringBuffer name;
    for (list.reset(); list.hasCurrent(); list.nextDropping()) {
        const WindowsFile& f = *list.current();
        const bool dir = list.currentIsDirectory();
        // With paths discarded a directory would have nothing to contribute. Files keep only their
        // last component, so equal names from different folders become equal entry names.
        if (m_discardPaths && dir) continue;
        if (m_verboseLogging) {
            lg.LogData("relPath", f.relativePath.getString());
            lg.LogData("fullPath", f.fullPath.getString());
        }
        if (isExcluded(f.relativePath.getString(), lg)) continue;
        if (events) {
            bool skip = false;
            if (dir)
                events->BeforeAddDir(f.fullPath.getString(), skip);
            else
                events->BeforeAddFile(f.fullPath.getString(), static_cast<uint32_t>(f.size), skip);
            // A skipped item is not counted. The list is already complete at this point, so
            // skipping a directory drops only its own entry, and the files below it still come up.
            if (skip) continue;
        }
        joinParts(base,
                  m_discardPaths ? finalComponent(f.relativePath.getString())
                                 : f.relativePath.getString(),
                  name);
        // The folder the walk began at is where the source is read from
        // again: the path less what lies below it.
        const auto below = static_cast<uint32_t>(f.relativePath.getSize());
        const auto whole = static_cast<uint32_t>(f.fullPath.getSize());
        // For "C:\data\sub\a.txt" found as "sub\a.txt" this is 17 - 9 = 8, the length of
        // "C:\data\". The comparison keeps the unsigned subtraction from wrapping; a result of 0
        // means no root is known, and then no folder identity is passed on.
        const uint32_t rootLength = whole > below ? whole - below : 0;
        addEntry(ClsZipEntry2::createFileEntry(
                     this, dir, name.getString(), f.fullPath.getString(), rootLength,
                     (f.attributes & platform::kFileAttributeReparsePoint) != 0,
                     dir ? -1 : static_cast<int64_t>(f.size), rootLength > 0 ? &rootId : nullptr),
                 -1);
        ++count;
        if (!dir && events) {
            bool stop = false;
            events->AfterAddFile(f.fullPath.getString(), static_cast<uint32_t>(f.size), stop);
            // The file just reported is already added and counted. Stopping is no failure: the
            // method still returns true.
            if (stop) break;
        }
    }
    lg.LogDataLong("NumAdded", count);
    return true;
}

// Adds one file under a name already worked out. The file must exist now, since its size is
// recorded in the entry; if its information can't be read, nothing is added.
bool ClsZip2::appendFileEntry(const XString& inZipName, const XString& fullPath, LogBase& lg) {
    // The folder holding it, as it is now (see AppendFilesEx).
    const platform::FolderId parentId =
        platform::folderIdOfPath(SourceWatch::parentOf(fullPath.getUtf8()).c_str());
    FileInfo info;
    if (!info.loadFileInfoX(fullPath, &lg)) {
        lg.LogError("Failed to get file information.");
        lg.LogData("filename", fullPath.getUtf8());
        return false;
    }
    addEntry(ClsZipEntry2::createFileEntry(this, false, inZipName.getUtf8(), fullPath.getUtf8(), 0,
                                           true, info.m_size64, &parentId),
             -1);
    return true;
}

// Adds exactly one entry and walks nothing: a directory gets an entry of its own, without its
// contents.
bool ClsZip2::AppendOneFileOrDir(const XString& path, bool saveExtraPath) {
    ClsOperation op(*this, "AppendOneFileOrDir");
    LogBase& lg = log();
    AppendPaths paths;
    resolveAppendPaths(path, saveExtraPath, paths);
    lg.LogData("FileNameOrDir", path.getUtf8());
    lg.LogData("AppendFromDir", m_appendFromDir.getUtf8());
    lg.LogData("PathPrefix", m_pathPrefix.getUtf8());
    lg.LogData("BaseDir", paths.baseDir.getUtf8());
    lg.LogData("InzipBase", paths.inZipBase.getUtf8());
    lg.LogData("FullFilePath", paths.fullPath.getUtf8());
    lg.LogData("FilenamePart", paths.fileNamePart.getUtf8());
    lg.LogDataLong("IsSpecificFile", paths.isSpecificFile ? 1 : 0);
    StringBuffer part(paths.fileNamePart.getUtf8());
    // For a directory the part is "*", and removing it leaves just the base: the prefix "docs"
    // gives "docs\". A plain file name passes through unchanged.
    part.removeChar('*');
    StringBuffer name;
    joinParts(paths.inZipBase.getUtf8(), part.getString(), name);
    if (name.getSize() == 0) {
        // A directory added without its path would get no name at all: it
        // keeps its own.
        StringBuffer full(paths.fullPath.getUtf8());
        // Trailing separators have to go, or the last component would be empty: "C:\data\docs\"
        // yields "docs". At least one character is kept.
        while (full.getSize() > 1 && full.lastChar() == '\\')
            full.shorten(1);
        name.setString(finalComponent(full.getString()));
    }
    XString inZipName;
    inZipName.setFromUtf8(name.getString());
    if (paths.isSpecificFile) return op.finish(appendFileEntry(inZipName, paths.fullPath, lg));
    lg.LogInfo("Appending directory...");
    addEntry(ClsZipEntry2::createNewDirEntry(this, name.getString()), -1);
    return op.finish(true);
}

} // namespace tessaro
