/*
 * Creates files and folders below one opened destination directory and puts finished files in
 * place under their final names. An entry name is first cleaned into a relative path, which is
 * then looked up from the directory's handle rather than from a full path. File bytes go to a
 * staged file, normally a temporary one beside the target; committing sets owner and permissions,
 * closes it and renames it. If a step fails or the object is destroyed first, abandon() closes the
 * handles and removes what was staged. Directory permissions are collected during the work and
 * must be applied at the end, before the directory is closed.
 */
#include "core/os/PathPolicy.h"

#include "core/log/LogBase.h"
#include "core/os/TessaroHandle.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "platform/beneath.h"
#include "platform/errors.h"

#include <algorithm>
#include <memory>
#include <new>

namespace tessaro {

namespace {

bool isSeparator(char c, bool backslashSeparates) {
    return c == '/' || (backslashSeparates && c == '\\');
}

bool isAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The error code is read before anything else and put back at the end, because building and
// logging the text may change it. Callers can therefore still test the last error afterwards.
void logOsError(LogBase* log) {
    if (log == nullptr) return;
    uint32_t code = platform::getLastError();
    StringBuffer text;
    text.appendWindowsErrorText(code);
    log->LogData("osErrorInfo", text.getString());
    platform::setLastError(code);
}

} // namespace

const char* entryNameFaultText(EntryNameFault fault) {
    switch (fault) {
    case EntryNameFault::None:
        return "ok";
    case EntryNameFault::Empty:
        return "empty name";
    case EntryNameFault::Absolute:
        return "absolute path";
    case EntryNameFault::DriveLetter:
        return "drive letter";
    case EntryNameFault::ParentRef:
        return "parent directory reference";
    case EntryNameFault::NulByte:
        return "NUL byte in name";
    }
    // Reached for a value that matches none of the cases.
    return "refused";
}

// Splits the name at its separators and joins the useful parts with '/': "a//./b/" gives "a/b"
// with isDirectory true. A ".." part is refused wherever it stands, even in "a/../b", but "a..b"
// is an ordinary name. Since out is filled in the last step, it is empty after any fault.
EntryNameFault cleanEntryName(std::string_view name, std::string& out, bool* isDirectory,
                              bool backslashSeparates) {
    // Cleared before name is read, so name must not be a view into out.
    out.clear();
    if (isDirectory) *isDirectory = false;
    if (name.find('\0') != std::string_view::npos) return EntryNameFault::NulByte;
    if (!name.empty() && isSeparator(name[0], backslashSeparates)) return EntryNameFault::Absolute;

    std::string rel;
    size_t start = 0;
    // Runs up to and including name.size(), so an empty name and the empty part after a closing
    // separator each get a round. substr at exactly the size is valid and gives an empty view.
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !isSeparator(name[end], backslashSeparates))
            ++end;
        std::string_view part = name.substr(start, end - start);
        if (part == "..") return EntryNameFault::ParentRef;
        if (!part.empty() && part != ".") {
            if (!rel.empty()) rel += '/';
            rel.append(part);
        }
        start = end + 1;
    }
    if (rel.empty()) return EntryNameFault::Empty;
    // Checked on the cleaned text: "./c:x" must not become "c:x".
    if (rel.size() >= 2 && isAsciiLetter(rel[0]) && rel[1] == ':')
        return EntryNameFault::DriveLetter;
    // A non-empty rel means that name has a character, so back() is valid.
    if (isDirectory) *isDirectory = isSeparator(name.back(), backslashSeparates);
    out = std::move(rel);
    return EntryNameFault::None;
}

ExtractDir::~ExtractDir() {
    close();
}

void ExtractDir::close() {
    dropCachedDirectories();
    // A directory handle has nothing unwritten to lose on close.
    if (m_dir != platform::kInvalidFileHandle) (void)platform::closeHandle(m_dir);
    m_dir = platform::kInvalidFileHandle;
    // Modes that were deferred but not yet applied are lost here, so applyDirectoryModes has to
    // run before close() or a new open().
    m_dirModes.clear();
}

bool ExtractDir::open(const XString& dir, bool create, LogBase* log) {
    close();
    m_dir = platform::openBaseDirectory(dir.getUtf8(), create);
    if (m_dir == platform::kInvalidFileHandle) {
        if (log) {
            log->LogError("Failed to open the destination directory");
            log->LogData("dir", dir.getUtf8());
        }
        logOsError(log);
        return false;
    }
    // Read once per opened directory and used for the permissions of all that is made through it;
    // staged files take a copy.
    m_umask = platform::processUmask();
    return true;
}

bool ExtractDir::cleanOrLog(std::string_view name, std::string& rel, LogBase* log) {
    EntryNameFault fault = cleanEntryName(name, rel, nullptr, m_backslashSeparates);
    if (fault != EntryNameFault::None) {
        if (log) {
            log->LogError("Refused entry name");
            // Cut at the first NUL byte, if there is one. Without one, find gives npos and substr
            // keeps the whole name.
            log->LogData("name", std::string(name.substr(0, name.find('\0'))).c_str());
            log->LogData("reason", entryNameFaultText(fault));
        }
        return false;
    }
    if (!isOpen()) {
        if (log) log->LogError("No destination directory");
        return false;
    }
    return true;
}

namespace {

// The handle made below the base, or false with the reason logged.
bool adoptOrLog(platform::FileHandle h, TessaroHandle* out, const char* failure,
                const std::string& rel, LogBase* log) {
    // Some callers pass an invalid handle on purpose, to get the failure logged in the same form
    // and false returned.
    if (h == platform::kInvalidFileHandle) {
        if (log) {
            log->LogError(failure);
            log->LogData("name", rel.c_str());
        }
        logOsError(log);
        return false;
    }
    if (out)
        out->adoptHandle(h);
    else
        (void)platform::closeHandle(h); // only probed, nothing written
    return true;
}

// Folder handles one extraction keeps open at most.
constexpr size_t kDirCacheSize = 16;

} // namespace

// The cache owns these handles, so one obtained from cachedDirectory is dead after this call.
void ExtractDir::dropCachedDirectories() {
    for (const CachedDir& d : m_dirCache)
        (void)platform::closeHandle(d.handle); // only read through
    m_dirCache.clear();
}

// The front entry is the one unused for longest, since a hit in cachedDirectory moves its entry to
// the back. Storing a new directory may thus close an older handle, so a borrowed one must be used
// or duplicated before the next lookup.
void ExtractDir::remember(std::string rel, platform::FileHandle h) {
    if (m_dirCache.size() >= kDirCacheSize) {
        (void)platform::closeHandle(m_dirCache.front().handle);
        m_dirCache.erase(m_dirCache.begin());
    }
    m_dirCache.push_back(CachedDir{std::move(rel), h});
}

// Returns a borrowed handle: the caller must not close it. With "a" and "a/b" remembered,
// "a/b/c/d" is opened as "c/d" from the handle of "a/b", and the full path is then remembered as a
// new entry. An empty rel means the destination directory itself.
platform::FileHandle ExtractDir::cachedDirectory(const std::string& rel, bool create) {
    if (rel.empty()) return m_dir;
    // The path itself, or the longest remembered directory above it to walk
    // on from.
    size_t best = m_dirCache.size();
    size_t bestLength = 0;
    for (size_t i = m_dirCache.size(); i-- > 0;) {
        const std::string& r = m_dirCache[i].rel;
        if (r == rel) {
            const auto at = m_dirCache.begin() + static_cast<std::ptrdiff_t>(i);
            // Moves the hit to the back and keeps the order of the others, which is what makes the
            // front the next to be evicted.
            std::rotate(at, at + 1, m_dirCache.end());
            return m_dirCache.back().handle;
        }
        // The '/' test keeps "a" from passing as a parent of "ab".
        if (r.size() > bestLength && rel.size() > r.size() && rel[r.size()] == '/' &&
            rel.compare(0, r.size(), r) == 0) {
            best = i;
            bestLength = r.size();
        }
    }
    // best still equals the cache size when no parent was found; the walk then starts at the
    // destination directory with the whole path.
    const platform::FileHandle from = best < m_dirCache.size() ? m_dirCache[best].handle : m_dir;
    const char* rest = rel.c_str() + (bestLength == 0 ? 0 : bestLength + 1);
    platform::FileHandle h = platform::openDirectoryBeneath(from, rest, create);
    if (h != platform::kInvalidFileHandle) remember(rel, h);
    return h;
}

bool ExtractDir::createDirectory(std::string_view name, TessaroHandle* out, LogBase* log) {
    // Closed first, so after a failure the caller does not hold the handle of an earlier
    // directory.
    if (out) out->close();
    std::string rel;
    if (!cleanOrLog(name, rel, log)) return false;
    // A caller that wants the handle gets one of its own to close.
    if (out != nullptr)
        return adoptOrLog(platform::openDirectoryBeneath(m_dir, rel.c_str(), true), out,
                          "Failed to create directory", rel, log);
    // Going through the cache leaves the directory open for the entries that are likely to follow
    // in it.
    if (cachedDirectory(rel, true) != platform::kInvalidFileHandle) return true;
    return adoptOrLog(platform::kInvalidFileHandle, nullptr, "Failed to create directory", rel,
                      log);
}

// True can mean two things for copyOut. After a link, or when both names are the same, it is not
// open and nothing is left to do. After a copy it holds the bytes still staged, and the caller has
// to commit it.
bool ExtractDir::linkOrCopy(std::string_view target, std::string_view name, StagedFile& copyOut,
                            LogBase* log) {
    copyOut.abandon();
    std::string from, to;
    if (!cleanOrLog(target, from, log) || !cleanOrLog(name, to, log)) return false;
    // A name that is its own target is there already.
    if (from == to) return true;
    if (platform::linkBeneath(m_dir, from.c_str(), to.c_str())) return true;
    // Copying is the answer just to a system that reports links as unsupported; another error is
    // final.
    if (platform::getLastError() != platform::kErrorNotSupported)
        return adoptOrLog(platform::kInvalidFileHandle, nullptr, "Failed to create hard link", to,
                          log);
    TessaroHandle source;
    if (!adoptOrLog(platform::openFileBeneath(m_dir, from.c_str()), &source,
                    "Failed to open the file to copy", from, log) ||
        !copyOut.begin(*this, to, log))
        return false;
    constexpr uint32_t kChunk = 64 * 1024;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    uint32_t got = 0;
    bool eof = false;
    // A read of 0 bytes is the successful end. A failed read ends the loop and a failed write
    // breaks out of it, and both then reach the failure code below.
    while (source.read(buf.get(), kChunk, got, eof, log)) {
        if (got == 0) return true;
        if (!copyOut.handle().write(buf.get(), got, nullptr, log)) break;
    }
    if (log) {
        log->LogError("Failed to copy the file");
        log->LogData("name", to.c_str());
    }
    copyOut.abandon();
    return false;
}

// Gives 0 when the stored mode is of no use: no permission bits, or a file type that contradicts
// the entry. 0100644 is returned whole for a file but gives 0 for a directory, and a symbolic
// link's 0120777 gives 0 for both. A mode without type bits, such as 0644, is accepted for either.
uint32_t ExtractDir::storedPermissions(uint32_t storedMode, bool directory) {
    const uint32_t type = storedMode & 0170000;
    if ((storedMode & 0777) == 0 || (type != 0 && type != (directory ? 0040000u : 0100000u)))
        return 0;
    return storedMode;
}

bool ExtractDir::setLastWriteTime(TessaroHandle& h, uint64_t fileTimeUtc, LogBase* log) {
    if (platform::setFileTimeByHandle(h.handle(), &fileTimeUtc, &fileTimeUtc)) return true;
    if (log) log->LogError("Failed to set the file time");
    logOsError(log);
    return false;
}

bool ExtractDir::applyPermissions(TessaroHandle& h, uint32_t mode, LogBase* log) const {
    if (platform::setPermissionsByHandle(h.handle(), mode, m_umask)) return true;
    if (log) log->LogError("Failed to set the file's permissions");
    logOsError(log);
    return false;
}

// Setting the mode at once could take away the right to create entries in the directory, so it is
// only noted. A name that does not pass the cleaning is dropped without a log line.
void ExtractDir::deferDirectoryMode(std::string_view name, uint32_t mode) {
    std::string rel;
    if (cleanEntryName(name, rel, nullptr, m_backslashSeparates) == EntryNameFault::None)
        m_dirModes.emplace_back(rel, mode);
}

bool ExtractDir::applyDirectoryModes(LogBase* log) {
    // Deeper first: a parent that loses its owner's permissions must not
    // stand in the way of its children.
    std::stable_sort(m_dirModes.begin(), m_dirModes.end(), [](const auto& a, const auto& b) {
        // Depth is the number of slashes: "a/b/c" comes before "a/b", and that before "a". The
        // stable sort keeps equal depths in the order they were noted, so if a directory was noted
        // twice, its last mode wins.
        return std::count(a.first.begin(), a.first.end(), '/') >
               std::count(b.first.begin(), b.first.end(), '/');
    });
    bool ok = true;
    // One failure does not stop the rest; it just makes the result false. The list is emptied
    // either way, so a second call does not retry.
    for (const auto& [rel, mode] : m_dirModes) {
        TessaroHandle h;
        if (!adoptOrLog(platform::openDirectoryBeneath(m_dir, rel.c_str(), false), &h,
                        "Failed to open directory", rel, log) ||
            !applyPermissions(h, mode, log))
            ok = false;
    }
    m_dirModes.clear();
    return ok;
}

StagedFile::~StagedFile() {
    abandon();
}

// Serves as the clean-up after a success too: commit clears the names first, so nothing is removed
// and the handles and fields are simply reset. Calling it twice does no harm, as the second call
// finds nothing to close.
void StagedFile::abandon() {
    if (m_out) m_out->handle().close(); // the file is dropped: nothing to keep
    m_out.reset();
    if (m_parent != platform::kInvalidFileHandle) {
        // Best effort: the caller is already failing (or never wrote). The
        // name this object made the file under is removed, the target's own
        // name only when it made the file there.
        const std::string& made = m_inPlace ? m_leaf : m_tempLeaf;
        if (!made.empty()) (void)platform::removeFileBeneath(m_parent, made.c_str());
        (void)platform::closeHandle(m_parent); // a directory: nothing unwritten
    }
    m_parent = platform::kInvalidFileHandle;
    // A target node is only ever written, never removed.
    if (m_nodeHandle != platform::kInvalidFileHandle) (void)platform::closeHandle(m_nodeHandle);
    m_nodeHandle = platform::kInvalidFileHandle;
    m_node = false;
    m_nodePath.clear();
    m_leaf.clear();
    m_tempLeaf.clear();
    m_dirPath.clear();
    m_inPlace = false;
    m_closed = false;
    m_keepOwner = false;
    m_mode = 0;
    // -1 leaves the read-only state alone, 0 clears it and 1 sets it.
    m_readOnly = -1;
}

bool StagedFile::start(platform::FileHandle parent, const std::string& leaf, uint32_t umask,
                       bool newInPlace, LogBase* log) {
    // Its own handle of the directory: the file may outlive the caller's.
    m_parent = platform::duplicateDirectoryHandle(parent);
    std::string temp;
    bool tookName = false;
    const platform::FileHandle h =
        m_parent == platform::kInvalidFileHandle
            ? platform::kInvalidFileHandle
            : platform::createTempFileBeside(m_parent, leaf.c_str(), temp, newInPlace, tookName);
    m_out.emplace();
    if (!adoptOrLog(h, &m_out->handle(), "Failed to create output file", leaf, log)) {
        abandon();
        return false;
    }
    // The names are noted only after the file exists, so the abandon() above has no name to
    // remove. From here on just one of m_leaf (made in place) and m_tempLeaf names the file this
    // object made.
    m_leaf = leaf;
    m_inPlace = tookName;
    if (!m_inPlace) m_tempLeaf = temp;
    m_umask = umask;
    return true;
}

bool StagedFile::begin(ExtractDir& dir, std::string_view name, LogBase* log, bool newInPlace) {
    abandon();
    std::string rel;
    if (!dir.cleanOrLog(name, rel, log)) return false;
    // "a/b/c.txt" splits into the parent "a/b" and the leaf "c.txt". Without a slash, npos + 1
    // wraps to 0 and the leaf is the whole name.
    const size_t slash = rel.find_last_of('/');
    const platform::FileHandle parent = dir.cachedDirectory(
        slash == std::string::npos ? std::string() : rel.substr(0, slash), true);
    if (parent == platform::kInvalidFileHandle)
        return adoptOrLog(parent, nullptr, "Failed to create output file", rel, log);
    return start(parent, rel.substr(slash + 1), dir.m_umask, newInPlace, log);
}

bool StagedFile::beginAtPath(const XString& path, LogBase* log, NonFile nonFile) {
    abandon();
    std::string full;
    // Links are followed before the path is split, so the final rename replaces the file a link
    // leads to and not the link itself.
    if (!platform::resolveFinalLinks(path.getUtf8(), full)) {
        if (log) {
            log->LogError("Failed to follow the links at the path");
            log->LogData("path", path.getUtf8());
        }
        logOsError(log);
        return false;
    }
    if (platform::nodeKind(full.c_str()) == platform::NodeKind::Other)
        return beginAtNode(full, nonFile, log);
    // "d/f" gives the folder "d", "/f" gives "/" and a plain "f" gives ".". A path that ends in a
    // separator leaves an empty leaf and is refused.
    const size_t sep = full.find_last_of("/\\");
    const std::string leaf = sep == std::string::npos ? full : full.substr(sep + 1);
    if (leaf.empty() || leaf == "." || leaf == "..") {
        if (log) {
            log->LogError("The path names no file");
            log->LogData("path", full.c_str());
        }
        return false;
    }
    XString dirPath;
    dirPath.setFromUtf8(sep == std::string::npos ? "."
                        : sep == 0               ? "/"
                                                 : full.substr(0, sep).c_str());
    // A local object is enough, since start() duplicates the directory handle before dir is
    // closed.
    ExtractDir dir;
    if (!dir.open(dirPath, false, log)) return false;
    if (!start(dir.m_dir, leaf, dir.m_umask, false, log)) return false;
    m_dirPath = dirPath.getUtf8();
    // Set just for targets given by path: finishWriting then carries the owner of the replaced
    // file over.
    m_keepOwner = true;
    return true;
}

// Handles a target that is no regular file in one of three ways: refusing it, writing straight
// into it, or staging the bytes first and copying them in at commit. m_node is true for the last
// two, and m_nodeHandle tells them apart: it is valid only while bytes are being staged.
bool StagedFile::beginAtNode(const std::string& path, NonFile nonFile, LogBase* log) {
    if (nonFile == NonFile::Refused) {
        if (log) {
            log->LogError("The target is not a regular file: this format is written with seeks "
                          "and needs one");
            log->LogData("path", path.c_str());
        }
        return false;
    }
    // Opened as it is, never created, truncated or replaced.
    const platform::FileHandle node = platform::createFile(
        path.c_str(), platform::kGenericWrite, platform::kFileShareRead | platform::kFileShareWrite,
        platform::kOpenExisting, 0);
    if (node == platform::kInvalidFileHandle) {
        if (log) {
            log->LogError("Failed to open the target for writing");
            log->LogData("path", path.c_str());
        }
        logOsError(log);
        return false;
    }
    m_node = true;
    m_nodePath = path;
    if (nonFile == NonFile::InPlace) {
        m_out.emplace();
        m_out->handle().adoptHandle(node);
        m_out->handle().writeAsNode(&m_giveUp);
        return true;
    }
    m_nodeHandle = node;
    // The bytes wait in the temporary directory: nothing may be made beside
    // a device or a pipe.
    std::string tmp;
    XString tmpDir;
    if (!platform::getTempPath(tmp)) tmp = "/tmp/";
    tmpDir.setFromUtf8(tmp.c_str());
    ExtractDir dir;
    std::string temp;
    bool tookName = false;
    if (!dir.open(tmpDir, false, log)) {
        abandon();
        return false;
    }
    m_parent = platform::duplicateDirectoryHandle(dir.m_dir);
    const platform::FileHandle h =
        m_parent == platform::kInvalidFileHandle
            ? platform::kInvalidFileHandle
            : platform::createTempFileBeside(m_parent, "tsnode.tmp", temp, false, tookName);
    m_out.emplace();
    if (!adoptOrLog(h, &m_out->handle(), "Failed to create output file", "tsnode.tmp", log)) {
        abandon();
        return false;
    }
    (void)platform::setPermissionsByHandle(h, 0600, 0); // only ours to read
    m_leaf = "tsnode.tmp";
    m_tempLeaf = temp;
    m_dirPath = tmp;
    return true;
}

// Empty when nothing is staged, which includes writing straight into a node. A file started below
// an ExtractDir has no m_dirPath, so the bare leaf comes back, to be read relative to its folder.
std::string StagedFile::stagedPath() const {
    if (!m_out || (m_node && m_nodeHandle == platform::kInvalidFileHandle)) return std::string();
    const std::string& leaf = m_inPlace ? m_leaf : m_tempLeaf;
    if (m_dirPath.empty()) return leaf;
    const char last = m_dirPath.back();
    return last == '/' || last == '\\' ? m_dirPath + leaf : m_dirPath + "/" + leaf;
}

// Expects the writing handle to be closed already, as commit does. The staged file itself is left
// for commit's abandon() to remove.
bool StagedFile::copyIntoNode(LogBase* log) {
    // The staged bytes read back from the start, through a handle of their
    // own (the writing one is write-only).
    TessaroHandle in;
    in.adoptHandle(platform::openFileBeneath(m_parent, m_tempLeaf.c_str()));
    if (!in.isOpen()) return fail("Failed to read the staged bytes back", log);
    TessaroHandle node;
    node.adoptHandle(m_nodeHandle);
    node.writeAsNode(&m_giveUp);
    // The local node owns the handle now. Left set, the member would make abandon() close it a
    // second time.
    m_nodeHandle = platform::kInvalidFileHandle;
    constexpr uint32_t kChunk = 1u << 16;
    std::unique_ptr<unsigned char[]> buf(new (std::nothrow) unsigned char[kChunk]);
    if (!buf) return fail("Out of memory.", log);
    for (;;) {
        uint32_t got = 0;
        bool eof = false;
        if (!in.read(buf.get(), kChunk, got, eof, log))
            return fail("Failed to read the staged bytes back", log);
        if (got > 0 && !node.write(buf.get(), got, nullptr, log)) {
            if (log) log->LogData("path", m_nodePath.c_str());
            return fail("Failed to write into the target", log);
        }
        // Tested after the write, so bytes that arrive together with the end mark are not lost.
        if (eof || got == 0) break;
    }
    // An error of an earlier write may show up only at closing, so the result counts as part of
    // the copy.
    if (!node.closeChecked()) {
        if (log) log->LogData("path", m_nodePath.c_str());
        return fail("Failed to write into the target", log);
    }
    return true;
}

// Swaps the staged bytes for another file in the same folder. The other file is renamed over the
// temporary name, so commit goes on as if its bytes had been written here. This needs a real
// temporary file, not yet closed by finishWriting, and a leaf without '/'.
bool StagedFile::takeFileBeside(const std::string& leaf, LogBase* log) {
    const bool buffered = !m_node || m_nodeHandle != platform::kInvalidFileHandle;
    if (!isOpen() || m_closed || m_inPlace || m_tempLeaf.empty() || !buffered || leaf.empty() ||
        leaf.find('/') != std::string::npos) {
        if (log) log->LogError("No staged file to take another's place");
        return false;
    }
    // Held before the rename, and the name checked after it: in a folder
    // others may write, the name could come to lead elsewhere in between.
    const platform::FileHandle taken = platform::openFileBeneath(m_parent, leaf.c_str());
    if (taken == platform::kInvalidFileHandle)
        return fail("Failed to open the file to put in place", log);
    if (!platform::renameBeneath(m_parent, leaf.c_str(), m_tempLeaf.c_str())) {
        (void)platform::closeHandle(taken); // read-only: nothing unwritten
        // Unlike the other failures around it, this one does not abandon: the rename did not
        // happen, so the staged file is still there and usable.
        if (log) {
            log->LogError("Failed to put the file in place of the staged one");
            log->LogData("name", leaf.c_str());
        }
        logOsError(log);
        return false;
    }
    if (!platform::namesFileBeneath(m_parent, m_tempLeaf.c_str(), taken)) {
        (void)platform::closeHandle(taken); // read-only: nothing unwritten
        return fail("The file put in place was replaced by another", log);
    }
    // The handle still written to names the bytes just replaced: the new
    // file's own handle takes its place, for its permissions at commit.
    m_out->handle().close(); // replaced by the file renamed over it
    m_out->handle().adoptHandle(taken);
    return true;
}

// Switches from staging to writing straight into the node, and returns true with nothing done
// where there is nothing to switch. It has to come before the first byte, because bytes already
// staged would be thrown away with the temporary file.
bool StagedFile::streamIntoNode(LogBase* log) {
    if (!m_node || m_nodeHandle == platform::kInvalidFileHandle) return true;
    if (!isOpen() || m_out->getPosition() != 0) {
        if (log) log->LogError("The staged bytes cannot go straight into the target now");
        return false;
    }
    m_out->handle().close();                                         // empty: nothing to keep
    (void)platform::removeFileBeneath(m_parent, m_tempLeaf.c_str()); // best effort
    // With the name cleared, abandon() does not try to remove the file again.
    m_tempLeaf.clear();
    m_out->handle().adoptHandle(m_nodeHandle);
    m_out->handle().writeAsNode(&m_giveUp);
    m_nodeHandle = platform::kInvalidFileHandle;
    return true;
}

// Everything is logged before abandon(), which clears m_leaf and whose closing and removing may
// change the last error. The object is empty afterwards, so the caller cannot retry with it.
bool StagedFile::fail(const char* why, LogBase* log) {
    if (log) {
        log->LogError(why);
        log->LogData("name", m_leaf.c_str());
    }
    logOsError(log);
    abandon();
    return false;
}

// Brings the file to its final state before it gets its name: owner, then mode, then read-only
// state, then the close. A failure thus shows while an old file at the target is still untouched.
// After a success m_closed makes another call return at once, which lets commitAsNew try several
// names.
bool StagedFile::finishWriting(bool keepOldMode, LogBase* log) {
    if (m_closed) return true;
    TessaroHandle& h = m_out->handle();
    // The owner first: a change of owner may take permission bits away.
    bool ok = !(keepOldMode && m_keepOwner) ||
              platform::takeOwnerBeneath(m_parent, m_leaf.c_str(), h.handle());
    // It was made owner-only: the mode it is to have comes only now, once
    // the bytes are all there.
    uint32_t old = 0;
    // The first source that applies decides: a mode set for this file, then the mode of the file
    // being replaced, then the rights for a new file. With a umask of 022, 0666 becomes 0644.
    if (ok && m_mode != 0) {
        ok = platform::setPermissionsByHandle(h.handle(), m_mode, m_umask);
    } else if (ok && keepOldMode &&
               (old = platform::regularFileModeBeneath(m_parent, m_leaf.c_str())) != 0) {
        // The file it replaces keeps its permissions (never set-ID bits).
        ok = platform::setPermissionsByHandle(h.handle(), old, 0);
    } else if (ok) {
        // A new file: what the folder's default ACL gives one, else 0666
        // less the umask.
        bool inherited = false;
        ok = platform::takeNewFileRightsBeneath(m_parent, h.handle(), inherited);
        if (ok && !inherited) ok = platform::setPermissionsByHandle(h.handle(), 0666, m_umask);
    }
    // Comes after the mode, which could otherwise undo it.
    if (ok && m_readOnly >= 0) ok = platform::setReadOnlyByHandle(h.handle(), m_readOnly == 1);
    if (!ok) return fail("Failed to set the file's permissions", log);
    if (!h.closeChecked()) return fail("Failed to close the file", log);
    m_closed = true;
    return true;
}

bool StagedFile::commit(LogBase* log) {
    // A file that commitAsNew has already closed is refused here too; it can be given another name
    // only through commitAsNew.
    if (!isOpen() || m_closed) {
        if (log) log->LogError("No file to put in place");
        return false;
    }
    if (m_node) {
        // Nothing to name or give permissions: the bytes go into the node.
        const bool buffered = m_nodeHandle != platform::kInvalidFileHandle;
        if (!m_out->handle().closeChecked()) {
            if (log) log->LogData("path", m_nodePath.c_str());
            return fail(buffered ? "Failed to close the file" : "Failed to write into the target",
                        log);
        }
        if (buffered && !copyIntoNode(log)) return false;
        // When bytes were staged, m_tempLeaf is still set, so this also removes the temporary
        // file.
        abandon();
        return true;
    }
    // Written under its own name: no file stood there to keep or replace.
    if (!finishWriting(!m_inPlace, log)) return false;
    // A file made directly under its own name needs no rename.
    if (!m_inPlace && !platform::renameBeneath(m_parent, m_tempLeaf.c_str(), m_leaf.c_str()))
        return fail("Failed to put the file in place", log);
    // It is the file's name now: nothing to remove.
    m_inPlace = false;
    m_tempLeaf.clear();
    abandon();
    return true;
}

// Puts the file in place only if the name is free. When it is not, taken is true, nothing is
// logged and the closed staged file is kept, so the caller can try again with another leaf, such
// as "f1.txt" after "f.txt".
bool StagedFile::commitAsNew(const std::string& leaf, bool& taken, LogBase* log) {
    taken = false;
    if (!m_out || m_inPlace || m_tempLeaf.empty() || leaf.empty() ||
        leaf.find('/') != std::string::npos) {
        if (log) log->LogError("No file to put in place");
        return false;
    }
    if (!finishWriting(false, log)) return false;
    if (!platform::renameNoReplaceBeneath(m_parent, m_tempLeaf.c_str(), leaf.c_str())) {
        if (platform::getLastError() == platform::kErrorFileExists) {
            taken = true;
            return false;
        }
        // fail() logs m_leaf, so it is set to the name that was really tried.
        m_leaf = leaf;
        return fail("Failed to put the file in place", log);
    }
    m_tempLeaf.clear();
    abandon();
    return true;
}

} // namespace tessaro
