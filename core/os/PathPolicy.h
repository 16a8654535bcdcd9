#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one road by which a name from outside (an entry of a zip, TAR or RAR
// archive, an attachment name, a file name a server sends) becomes a file on
// disk. A name is first cleaned into a relative path: "\" and "/" both
// separate, empty and "." components are dropped, and absolute names, drive
// letters, ".." components and NUL bytes are refused. The path is then
// reached from an open handle of the base directory one component at a time,
// never through a symbolic link, so the result stays inside the base.
namespace tessaro {

class LogBase;
class TessaroHandle;
class XString;

// Why a name was refused.
enum class EntryNameFault : int32_t {
    None = 0,
    Empty,       // nothing left once separators and "." are taken out
    Absolute,    // begins with a separator ("/x", "\x", "\\server\x")
    DriveLetter, // begins with a letter and ":" ("C:x", "c:\x")
    ParentRef,   // has a ".." component
    NulByte,     // holds a NUL byte
};

// A short English text for log lines ("absolute path", ...).
const char* entryNameFaultText(EntryNameFault fault);

// Cleans an outside name (UTF-8) into a relative path with "/" separators.
// isDirectory (optional) tells whether the name ended in a separator. out is
// empty unless the result is None. With backslashSeparates off, "\" is an
// ordinary character of a name (as in names made on Unix).
EntryNameFault cleanEntryName(std::string_view name, std::string& out, bool* isDirectory = nullptr,
                              bool backslashSeparates = true);

// One extraction's base directory, held open for the entries written into it.
// Every operation takes an optional log (null for none); refused names are
// logged with the name and the reason, and fail.
class ExtractDir {
public:
    ExtractDir() = default;
    ~ExtractDir();
    ExtractDir(const ExtractDir&) = delete;
    ExtractDir& operator=(const ExtractDir&) = delete;

    // Opens the base directory, creating it and its parents when create is
    // set. The base is the caller's choice and may be reached through links.
    [[nodiscard]] bool open(const XString& dir, bool create, LogBase* log);
    bool isOpen() const { return m_dir != platform::kInvalidFileHandle; }
    void close();
    // Whether "\" in the names given below separates components (the
    // default) or is part of a name.
    void setBackslashSeparates(bool on) { m_backslashSeparates = on; }

    // Creates the file for an entry, its missing directories first; whatever
    // stands at the name (a file, a link) is replaced, a directory is not. The
    // handle is opened for writing into out.
    [[nodiscard]] bool createFile(std::string_view name, TessaroHandle& out, LogBase* log);
    // Makes the directory of an entry (and those above it); when out is given
    // it receives the directory's handle (for its times).
    [[nodiscard]] bool createDirectory(std::string_view name, TessaroHandle* out, LogBase* log);
    // Removes an entry's file, e.g. a partial one after a failed check.
    [[nodiscard]] bool removeFile(std::string_view name, LogBase* log);
    // Gives the file at target (an entry made by this extraction) the name
    // of another entry: a hard link, or a copy where the file system has
    // none. A copy is left open in copyOut (for its times and permissions);
    // after a link copyOut stays closed.
    [[nodiscard]] bool linkOrCopy(std::string_view target, std::string_view name,
                                  TessaroHandle& copyOut, LogBase* log);
    // A new file beside an entry's name, to write the entry into first;
    // replaceWith then gives it the name in one step, so a failure never
    // leaves a part of the entry, nor disturbs a file already there.
    // tempName receives the new file's name for replaceWith and removeFile.
    [[nodiscard]] bool createFileBeside(std::string_view name, TessaroHandle& out,
                                        std::string& tempName, LogBase* log);
    [[nodiscard]] bool replaceWith(std::string_view tempName, std::string_view name, LogBase* log);

    // The Unix mode stored with an entry, when it describes what the entry
    // is (a regular file, or a directory when asked for one; or no type at
    // all) and grants some permission; 0 otherwise (links, devices), which
    // leaves a new file's defaults.
    static uint32_t storedPermissions(uint32_t storedMode, bool directory);

    // Times and the read-only attribute on a handle made above.
    [[nodiscard]] static bool setLastWriteTime(TessaroHandle& h, uint64_t fileTimeUtc,
                                               LogBase* log);
    static bool setReadOnly(TessaroHandle& h, LogBase* log);
    // The Unix permissions an entry carries, on a handle made above: read,
    // write and execute bits only (never set-user-ID, set-group-ID or
    // sticky), and never more than the process's umask lets a new file have
    // (read once when the base was opened, not for each file).
    [[nodiscard]] bool applyPermissions(TessaroHandle& h, uint32_t mode, LogBase* log) const;
    // A directory's permissions wait for the end of the extraction (one
    // without write permission would take no more entries): remembered
    // here, then set by applyDirectoryModes, deepest directories first.
    void deferDirectoryMode(std::string_view name, uint32_t mode);
    [[nodiscard]] bool applyDirectoryModes(LogBase* log);

private:
    // The cleaned name, when it passes and the base is open; else logged.
    [[nodiscard]] bool cleanOrLog(std::string_view name, std::string& rel, LogBase* log);
    // A handle (kept in the cache below, not for closing) of the directory
    // at rel below the base ("" is the base), made with its parents when
    // create is set; kInvalidFileHandle with the last error set.
    platform::FileHandle cachedDirectory(const std::string& rel, bool create);
    void remember(std::string rel, platform::FileHandle h);
    void dropCachedDirectories();

    platform::FileHandle m_dir = platform::kInvalidFileHandle;
    uint32_t m_umask = 0;
    bool m_backslashSeparates = true;
    std::vector<std::pair<std::string, uint32_t>> m_dirModes;
    // Directories already reached below the base (without following a
    // link), most recently used last: the entries of an archive come grouped
    // by directory, and walking to each one's directory again from the base
    // would cost a system call per component. Nothing made through this
    // object removes or replaces a directory, so a remembered handle stays
    // the directory its path named.
    struct CachedDir {
        std::string rel;
        platform::FileHandle handle;
    };
    std::vector<CachedDir> m_dirCache;
};

} // namespace tessaro
