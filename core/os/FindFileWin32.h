#pragma once

#include "core/os/FileTime64.h"
#include "core/text/StringBuffer.h"

#include <cstdint>
#include <string>

namespace tessaro::platform {
struct FindData;
}

namespace tessaro {

class LogBase;
class XString;

// One directory search at a time over the platform's find-first/find-next,
// holding the current result. The search path is tried in long-path form
// first and, when that fails, once more as given.
//
// A name holding "\" cannot be told apart from a path on the Windows-form
// side, so such entries are passed over with a log line and counted: a
// walker that would have taken one fails rather than leave it out unseen.
class FindFileWin32 {
public:
    FindFileWin32() = default;
    ~FindFileWin32();

    FindFileWin32(const FindFileWin32&) = delete;
    FindFileWin32& operator=(const FindFileWin32&) = delete;

    // With the filter on, a bare pattern ("*.txt") given to findFirst is also
    // checked, lower-cased, against every later name, so short-name matches of
    // the system cannot slip through. On by default.
    void setPatternFilter(bool on) { m_patternFilter = on; }

    // Closes an earlier search and starts a new one; false when nothing
    // matches or the directory cannot be searched (the tried paths are logged
    // as "filePath" and "filePath2").
    bool findFirst(const XString& path, bool verbose, LogBase& log);
    // The next result; false at the end. matches tells whether the result
    // passed the pattern filter.
    bool findNext(bool& matches, bool verbose, LogBase& log);
    // A search of every name in an open folder, each looked up from that
    // handle, never by path; the handle is taken. False (logged) when it
    // cannot be read.
    bool findFirstIn(intptr_t folder, LogBase& log);
    void close();
    bool isOpen() const { return m_handle != -1; }
    // The folder the open search reads, owned by it (-1 when none).
    intptr_t folderHandle() const;

    // The current result.
    const StringBuffer& name() const { return m_name; }
    void getName(XString& out) const;
    uint32_t attributes() const { return m_attributes; }
    bool isDirectory() const { return (m_attributes & 0x10) != 0; }
    // A symbolic link (reparse point); a linked directory is not to be
    // entered by walkers.
    bool isLink() const { return (m_attributes & 0x400) != 0; }
    uint64_t size() const { return m_size; }
    const FileTime64& creationTime() const { return m_creation; }
    const FileTime64& lastWriteTime() const { return m_lastWrite; }
    // The Unix type and permission bits, 0 where the system has none.
    uint32_t unixMode() const { return m_unixMode; }

    // Results passed over for a backslash in their names since this object
    // was made: files (anything not a directory) and directories apart.
    uint32_t skippedFiles() const { return m_skippedFiles; }
    uint32_t skippedDirectories() const { return m_skippedDirectories; }
    // The first name a search listed that was gone before it was examined
    // (empty when none): passed over, since nothing is left to describe.
    const std::string& vanishedName() const { return m_vanished; }

private:
    [[nodiscard]] bool openSearch(const char* path, LogBase& log);
    bool takeNext(LogBase& log);
    void take(const platform::FindData& d);
    void passOver(const char* name, uint32_t attributes, LogBase& log);

    intptr_t m_handle = -1;
    bool m_patternFilter = true;
    StringBuffer m_verifyPattern;
    StringBuffer m_name;
    uint32_t m_attributes = 0;
    uint64_t m_size = 0;
    FileTime64 m_creation;
    FileTime64 m_lastWrite;
    uint32_t m_unixMode = 0;
    uint32_t m_skippedFiles = 0;
    uint32_t m_skippedDirectories = 0;
    std::string m_vanished;
};

} // namespace tessaro
