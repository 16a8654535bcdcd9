#pragma once

#include "core/output/HandleOutput.h"
#include "platform/files.h"

#include <atomic>
#include <cstdint>
#include <optional>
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
class StagedFile;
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

    // Makes the directory of an entry (and those above it); when out is given
    // it receives the directory's handle (for its times).
    [[nodiscard]] bool createDirectory(std::string_view name, TessaroHandle* out, LogBase* log);
    // Gives the file at target (an entry made by this extraction) the name
    // of another entry: a hard link, or a copy where the file system has
    // none. A copy is left open in copyOut (for its times and permissions)
    // and takes the name when the caller commits it; after a link copyOut
    // stays closed. Either way a failure leaves what stood at the name.
    [[nodiscard]] bool linkOrCopy(std::string_view target, std::string_view name,
                                  StagedFile& copyOut, LogBase* log);

    // The Unix mode stored with an entry, when it describes what the entry
    // is (a regular file, or a directory when asked for one; or no type at
    // all) and grants some permission; 0 otherwise (links, devices), which
    // leaves a new file's defaults.
    static uint32_t storedPermissions(uint32_t storedMode, bool directory);

    // The last-write (and access) time on a handle made through this object.
    [[nodiscard]] static bool setLastWriteTime(TessaroHandle& h, uint64_t fileTimeUtc,
                                               LogBase* log);
    // A directory's permissions wait for the end of the extraction (one
    // without write permission would take no more entries): remembered
    // here, then set by applyDirectoryModes, deepest directories first.
    void deferDirectoryMode(std::string_view name, uint32_t mode);
    [[nodiscard]] bool applyDirectoryModes(LogBase* log);

private:
    friend class StagedFile;
    // The cleaned name, when it passes and the base is open; else logged.
    [[nodiscard]] bool cleanOrLog(std::string_view name, std::string& rel, LogBase* log);
    // The Unix permissions an entry carries: read, write and execute bits
    // only (never set-user-ID, set-group-ID or sticky), and never more than
    // the process's umask lets a new file have (read once when the base was
    // opened, not for each file).
    [[nodiscard]] bool applyPermissions(TessaroHandle& h, uint32_t mode, LogBase* log) const;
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

// A file written under a name of its own beside its target, which takes the
// target's name only once complete: a failure (a full disk, a damaged
// archive, an abort) leaves whatever stood at the name as it was, and no
// part of the new file anywhere. Below an extraction directory what stands
// at the name (a file, a link) is replaced, never written through; a
// directory there fails. At a path the caller chose, see beginAtPath.
class StagedFile {
public:
    // How beginAtPath writes a target that is no file (a character or block
    // device, a FIFO, a pipe such as /dev/stdout): there is nothing there to
    // keep, and it is never removed or renamed over.
    enum class NonFile : uint8_t {
        InPlace,  // straight into it, as the bytes come (a stream format)
        Buffered, // into a temporary file first, copied into it at commit
                  // (for bytes that are read back before they are final)
        Refused,  // not at all: the call fails naming it (a format that
                  // seeks back into what it wrote)
    };

    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // A file for an outside name below an extraction directory: the name
    // policy applies and missing directories are made. With newInPlace, a
    // file no other stands for is written under its own name (removed on
    // failure), as archive tools do: a rename per member is a cost an
    // extraction of many small files feels.
    [[nodiscard]] bool begin(ExtractDir& dir, std::string_view name, LogBase* log,
                             bool newInPlace = false);
    // A file at a path the caller chose; the directory must exist. A link
    // at the path is followed to the file it names, which is staged beside
    // that file and replaced, the link left as it is. The file replaced
    // keeps its permissions and, where the process may, its owner; a new
    // one gets what a file made there with 0666 gets (less the umask, or
    // as the folder's default ACL says). A target that is no file goes by
    // nonFile. A FIFO with no reader fails at once.
    [[nodiscard]] bool beginAtPath(const XString& path, LogBase* log,
                                   NonFile nonFile = NonFile::InPlace);
    // The path of the file being written, for a caller that reads it back
    // before committing (empty while writing straight into a target).
    std::string stagedPath() const;
    bool isOpen() const { return m_out.has_value() && m_out->handle().isOpen(); }
    HandleOutput& output() { return *m_out; }
    TessaroHandle& handle() { return m_out->handle(); }

    // Permissions the source carries (an archive member's), set within the
    // umask. Without them a file that replaces another keeps the other's
    // permissions, and a new one has what the folder gives a file made
    // with 0666 (see beginAtPath).
    void setPermissions(uint32_t mode) { m_mode = mode; }
    // Takes every write permission away (the read-only attribute), or gives
    // the owner's back; not called, the permissions above stand.
    void setReadOnly(bool readOnly) { m_readOnly = readOnly ? 1 : 0; }

    // Another file of the staging directory (leaf: one made owner-only, as
    // createTempFileBeside makes them) becomes the staged file in one
    // rename, in place of the bytes written so far: a file decoded beside
    // the staged one is not copied into it. False (logged, nothing changed)
    // where the bytes were not staged under a name of their own.
    [[nodiscard]] bool takeFileBeside(const std::string& leaf, LogBase* log);
    // For a target that is no file, buffered: from now on the bytes go
    // straight into it (nothing was written yet). True, doing nothing, for
    // any other target.
    [[nodiscard]] bool streamIntoNode(LogBase* log);
    // Whether the bytes go straight into a target that is no file (its
    // reader has what was written, whatever happens next).
    bool streamsIntoNode() const {
        return m_node && m_nodeHandle == platform::kInvalidFileHandle && m_out.has_value() &&
               m_out->handle().isOpen();
    }
    // A write into a target that is no file, waiting for its reader to take
    // more, gives up soon after (a failed call must not wait on a reader
    // that stopped); any thread may call it. A slow reader alone fails
    // nothing.
    void giveUpNodeWrites() { m_giveUp = true; }
    // Sets the permissions, closes the file and gives it its name. False
    // (logged, the file removed) when any step fails.
    [[nodiscard]] bool commit(LogBase* log);
    // The same, but under the name leaf (one component) in the same
    // directory, and only while nothing stands there: when something does,
    // false with taken set and nothing logged, and the file waits for
    // another name (this call again, or abandon). Other failures remove
    // it, as commit's do.
    [[nodiscard]] bool commitAsNew(const std::string& leaf, bool& taken, LogBase* log);
    // Closes and removes the file: the name keeps what it had.
    void abandon();

private:
    [[nodiscard]] bool start(platform::FileHandle parent, const std::string& leaf, uint32_t umask,
                             bool newInPlace, LogBase* log);
    // beginAtPath for a target that is no file.
    [[nodiscard]] bool beginAtNode(const std::string& path, NonFile nonFile, LogBase* log);
    // The buffered bytes copied into the target node; false logged.
    [[nodiscard]] bool copyIntoNode(LogBase* log);
    // Permissions set and the file closed, once; false when a step fails.
    [[nodiscard]] bool finishWriting(bool keepOldMode, LogBase* log);
    // A failed step logged with the name, and the file removed.
    bool fail(const char* why, LogBase* log);

    std::optional<HandleOutput> m_out;
    platform::FileHandle m_parent = platform::kInvalidFileHandle;
    std::string m_leaf;
    std::string m_tempLeaf;
    // Created under m_leaf itself (exclusively, so no file stood there):
    // only then may a failure remove the file at that name.
    bool m_inPlace = false;
    // Closed, waiting for commitAsNew to find it a name.
    bool m_closed = false;
    uint32_t m_umask = 0;
    uint32_t m_mode = 0;
    int m_readOnly = -1;
    // A file replaced at a caller's path keeps its owner too.
    bool m_keepOwner = false;
    // The directory m_parent stands for, as a path (for stagedPath).
    std::string m_dirPath;
    // The target when it is no file: written in place (m_out is its handle)
    // or, buffered, held open here until commit copies into it.
    bool m_node = false;
    platform::FileHandle m_nodeHandle = platform::kInvalidFileHandle;
    std::string m_nodePath;
    std::atomic<bool> m_giveUp{false};
};

} // namespace tessaro
