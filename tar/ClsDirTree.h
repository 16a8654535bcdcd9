#pragma once

#include "core/ClsBase.h"
#include "core/os/FindFileWin32.h"
#include "core/text/XString.h"
#include "platform/files.h"

#include <deque>
#include <string>

namespace tessaro {

class LogBase;

// A breadth-first walk over a tree, handing out one entry per step so that
// nothing is listed up front: each directory's own entries, by name, before
// anything deeper. Directories reached through a symbolic link are
// reported but not entered, so a link back up the tree cannot loop.
class ClsDirTree : public ClsBase, public TessaroCritSec {
public:
    ClsDirTree();
    ~ClsDirTree() override;

    // Stored as an absolute path in Windows form.
    void setBaseDir(const XString& path);
    const XString& baseDir() const { return m_baseDir; }
    void setRecurse(bool on) { m_recurse = on; }
    bool recurse() const { return m_recurse; }
    bool isDone() const { return m_done; }
    // True when the walk ended because a folder it listed could not be
    // searched when it came to it (renamed, removed, made unreadable):
    // what lay in it is missing, so a writer must not take the walk as whole.
    bool walkFailed() const { return m_failed; }
    // The base folder as the walk opened it at its start: every folder is
    // searched from it, and a writer opens each entry from it too.
    platform::FileHandle rootHandle() const { return m_root; }
    // The folder holding the current entry, opened below the root by the
    // walk and owned by it: its name is looked up from here.
    platform::FileHandle entryFolderHandle() const { return m_find.folderHandle(); }

    // Begins a walk from the base; false when the tree holds nothing.
    [[nodiscard]] bool startWalk(LogBase& log);
    // Steps on; false once every entry has been seen.
    [[nodiscard]] bool nextEntry(LogBase& log);

    // Where the entry lies below the base (backslashes between the parts);
    // nothing after the walk.
    void RelativePath(XString& out);
    // The entry's absolute path with the long-path prefix; nothing after the
    // walk.
    void FullUncPath(XString& out);
    // The entry's absolute path (without the prefix) and RelativePath's
    // text, as UTF-8 and without a log context: for walkers that need them
    // at every step.
    void entryPaths(std::string& full, std::string& relative) const;

    // Facts of the current entry as the directory search reported them.
    bool entryIsDirectory() const { return m_find.isDirectory(); }
    uint64_t entrySize() const { return m_find.size(); }
    bool entryIsLink() const { return m_find.isLink(); }
    // Last write, UTC.
    const FileTime64& entryLastWrite() const { return m_find.lastWriteTime(); }
    // Unix type and permission bits (0 where the system has none).
    uint32_t entryUnixMode() const { return m_find.unixMode(); }
    // Entries passed over so far because their names hold a backslash
    // (each logged as "skippedNameWithBackslash").
    uint32_t skippedEntries() const { return m_find.skippedFiles() + m_find.skippedDirectories(); }

private:
    [[nodiscard]] bool openNextDirectory(LogBase& log);
    // Advances inside the open search past "." and ".."; queues a
    // subdirectory it lands on. False (search closed) at its end.
    [[nodiscard]] bool stepWithinSearch(LogBase& log);
    void queueIfDirectory();
    static bool isDotName(const StringBuffer& name);
    void relativeText(std::string& out) const;
    void plainFullPath(std::string& out) const;

    // A folder still to be searched: its full path (for names) and its
    // path below the base.
    struct Queued {
        std::string full;
        std::string rel; // "/" between the parts; empty for the base
    };
    [[nodiscard]] bool searchQueued(const Queued& q, LogBase& log);
    void closeRoot();

    XString m_baseDir;
    bool m_recurse = true;
    bool m_done = true;
    bool m_failed = false;
    platform::FileHandle m_root = platform::kInvalidFileHandle;
    std::deque<Queued> m_queue;
    std::string m_currentRel;
    FindFileWin32 m_find;
    std::string m_currentDir;
};

} // namespace tessaro
