#pragma once

#include "core/os/FileTime64.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"

#include <cstdint>
#include <deque>
#include <vector>

namespace tessaro {

class LogBase;
class ProgressMonitor;

// One file or directory a walk found.
struct WindowsFile {
    StringBuffer name;
    // Windows form ("\" separators).
    StringBuffer fullPath;
    StringBuffer relativePath;
    uint32_t attributes = 0;
    FileTime64 creation;
    FileTime64 lastWrite;
    uint64_t size = 0;
};

// Collects the files (and, when recursing, the directories) below a base
// directory whose names match a pattern, breadth-first: each directory's
// matching files by name, then its subdirectories, then the next directory
// in the queue. Links to directories are not entered, so a link back up the
// tree cannot loop. A pattern whose extension holds no wildcard ("*.txt")
// takes only names with exactly that extension, whatever the case.
class FileListWin32 {
public:
    void setBaseDir(const XString& path);
    void setPattern(const char* pattern) { m_pattern.setString(pattern); }
    void setRecurse(bool on) { m_recurse = on; }
    void setArchiveOnly(bool on) { m_archiveOnly = on; }
    void setIncludeHidden(bool on) { m_includeHidden = on; }
    void setIncludeSystem(bool on) { m_includeSystem = on; }
    void setIgnoreAccessDenied(bool on) { m_ignoreAccessDenied = on; }

    // Walks; false when a directory met while recursing cannot be listed
    // (unless it is access denied and that is to be ignored), and, after
    // the whole walk, when it met a name holding "\" (each one logged).
    // Without recursion a missing base directory gives an empty list and
    // true.
    [[nodiscard]] bool build(ProgressMonitor* monitor, bool verbose, LogBase& log);

    void reset() { m_cursor = 0; }
    bool hasCurrent() const { return m_cursor < m_items.size(); }
    void next() {
        if (hasCurrent()) ++m_cursor;
    }
    // As next(), for a list read once from the front: the current item is
    // freed on the way (so a large tree is not held twice, once here and
    // once in what is made from it).
    void nextDropping() {
        if (m_cursor == 0 && !m_items.empty())
            m_items.pop_front();
        else
            next();
    }
    const WindowsFile* current() const { return hasCurrent() ? &m_items[m_cursor] : nullptr; }
    bool currentIsDirectory() const;
    size_t size() const { return m_items.size(); }
    void clear() {
        m_items.clear();
        m_cursor = 0;
    }

private:
    // Adds what the search found when the filters let it through.
    void addItem(const StringBuffer& dir, const class FindFileWin32& found, bool verbose,
                 LogBase& log);

    StringBuffer m_pattern;
    StringBuffer m_baseDir;
    bool m_baseDirGiven = false;
    bool m_recurse = false;
    bool m_archiveOnly = false;
    bool m_includeHidden = true;
    bool m_includeSystem = true;
    bool m_ignoreAccessDenied = false;
    StringBuffer m_exactExtension;
    // A deque: a list of a large tree grows without the copy and the twice-
    // the-size moment of a vector's growth.
    std::deque<WindowsFile> m_items;
    size_t m_cursor = 0;
};

} // namespace tessaro
