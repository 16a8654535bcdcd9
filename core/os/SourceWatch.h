#pragma once

#include "platform/filestate.h"
#include "platform/listedsource.h"

#include <cstdint>
#include <string>

namespace tessaro {

class FileDataSource;
class LogBase;

// A file an archive writer or an entry read copies, opened as what was
// listed: a regular file reached below the folder the caller named, one
// folder at a time and without following a link that was not one when
// listed. Anything else at the name fails at once, naming the file. Its
// state is taken from the open handle before the read and again after it:
// a file that shrank, grew or was rewritten in between, or whose name now
// leads elsewhere, would be stored as a state it never had (a cut copy, or
// old and new bytes mixed), so the read fails instead.
class SourceWatch {
public:
    SourceWatch() = default;
    ~SourceWatch();
    SourceWatch(const SourceWatch&) = delete;
    SourceWatch& operator=(const SourceWatch&) = delete;

    // Opens root/relPath (shown as shownPath in the log). False, logged
    // naming the file, when it is not there, not a regular file, or not
    // reachable below root without a link.
    // rootHandle: the root opened once by a caller reading many files below
    // it (not taken), or none. listedSize: the size the listing saw, or -1.
    // rootId: as for platform::openListedFile.
    [[nodiscard]] bool open(const char* rootUtf8, const char* relPathUtf8, bool finalMayBeLink,
                            const char* shownPathUtf8, LogBase& log,
                            platform::FileHandle rootHandle = platform::kInvalidFileHandle,
                            int64_t listedSize = -1, const platform::FolderId& rootId = {});
    // The same for a path named on its own: the folder holding it is the
    // root, and a link at its end is the caller's own name, followed.
    [[nodiscard]] bool openPath(const char* pathUtf8, LogBase& log, int64_t listedSize = -1,
                                const platform::FolderId& parentId = {});
    // The folder openPath reads a path named on its own below.
    static std::string parentOf(const char* pathUtf8);
    int64_t size() const { return m_before.size; }
    // The open file's state (times, mode, identity) as opened.
    const platform::FileState& state() const { return m_before; }
    // How the last open went.
    platform::ListedOpen result() const { return m_result; }
    platform::FileHandle handle() const { return m_file.file; }
    // A new reader of the open file from its start (the caller deletes it);
    // null, logged, when none can be made.
    [[nodiscard]] FileDataSource* newReader(LogBase& log) const;
    // The same, handing the reader the open file itself (no second handle):
    // at most once, and the reader must outlive the call to unchanged.
    [[nodiscard]] FileDataSource* takeReader(LogBase& log);
    // True when the open file has the same size and times, its name still
    // leads to it, and bytesRead is that whole size. Otherwise logs what
    // changed, naming the file, and answers false.
    [[nodiscard]] bool unchanged(uint64_t bytesRead, LogBase& log) const;

private:
    std::string m_path;
    bool m_finalMayBeLink = false;
    platform::ListedFile m_file;
    platform::FileHandle m_lent = platform::kInvalidFileHandle; // held by a reader
    platform::FileState m_before;
    platform::ListedOpen m_result = platform::ListedOpen::Failed;
};

} // namespace tessaro
