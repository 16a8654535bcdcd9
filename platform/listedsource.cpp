#include "platform/listedsource.h"

#include "platform/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::platform {

namespace {

ListedOpen listedFailure(int err) {
    setLastErrorFromErrno(err);
    if (err == ENOENT) return ListedOpen::Missing;
    // O_NOFOLLOW meeting a link: ELOOP at the end, ENOTDIR on the way.
    if (err == ELOOP || err == ENOTDIR) return ListedOpen::LinkOnWay;
    return ListedOpen::Failed;
}

// The folder holding the last part of relPath, reached from root (or the
// caller's handle of it) one folder at a time without following a link.
struct ListedFolder {
    int fd = -1;
    bool own = false;
    std::string leaf;
    ListedFolder() = default;
    ListedFolder(const ListedFolder&) = delete;
    ListedFolder& operator=(const ListedFolder&) = delete;
    ~ListedFolder() {
        if (own && fd >= 0) ::close(fd);
    }
    // Hands the folder on (to a ListedFile).
    void release() { own = false; }
};

ListedOpen walkToFolder(const char* root, const char* relPath, FileHandle rootHandle,
                        const FolderId& rootId, ListedFolder& out) {
    // The caller's root handle is walked from, never closed here.
    out.own = rootHandle == kInvalidFileHandle;
    const std::string base = out.own ? nativePath(root) : std::string();
    std::string rel = nativePath(relPath);
    while (!rel.empty() && rel.front() == '/')
        rel.erase(0, 1);
    while (!rel.empty() && rel.back() == '/')
        rel.pop_back();
    if ((base.empty() && out.own) || rel.empty()) {
        setLastError(kErrorInvalidName);
        return ListedOpen::Failed;
    }
    out.fd = out.own ? ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                     : static_cast<int>(rootHandle);
    if (out.fd < 0) return listedFailure(errno);
    // A handle given was checked by whoever opened it.
    if (out.own && !isListedFolder(static_cast<FileHandle>(out.fd), rootId)) {
        setLastError(kErrorAccessDenied);
        return ListedOpen::RootMoved;
    }
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        std::string part = rel.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") {
            setLastError(kErrorInvalidName);
            return ListedOpen::Failed;
        }
        if (slash == std::string::npos) {
            out.leaf = std::move(part);
            return ListedOpen::Opened;
        }
        const int next =
            ::openat(out.fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        if (out.own) ::close(out.fd);
        out.fd = -1;
        if (next < 0) return listedFailure(err);
        out.fd = next;
        out.own = true;
        start = slash + 1;
    }
}

} // namespace

ListedOpen openListedFile(const char* root, const char* relPath, bool finalMayBeLink,
                          ListedFile& out, FileState& state, FileHandle rootHandle,
                          int64_t listedSize, const FolderId& rootId) {
    closeListedFile(out);
    state = FileState{};
    ListedFolder folder;
    if (const ListedOpen r = walkToFolder(root, relPath, rootHandle, rootId, folder);
        r != ListedOpen::Opened)
        return r;
    const int cur = folder.fd;
    // The kind is looked at just before the open, and only that look is
    // trusted: opening a FIFO lets a writer waiting at it go on, and a
    // device's open can act on the device.
    FileState pre;
    if (!fileStateAt(cur, folder.leaf.c_str(), finalMayBeLink, pre))
        return listedFailure(errno == 0 ? ENOENT : errno);
    if (S_ISLNK(pre.mode)) return listedFailure(ELOOP);
    if (!S_ISREG(pre.mode)) {
        setLastError(kErrorAccessDenied);
        return S_ISDIR(pre.mode) ? ListedOpen::Folder : ListedOpen::NotRegular;
    }
    if (listedSize == kListedByThisLook) listedSize = pre.size;
    // Never waits, should a FIFO be put at the name after that look.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!finalMayBeLink) flags |= O_NOFOLLOW;
    const int fd = ::openat(cur, folder.leaf.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        // ENXIO: a socket; a device with nothing behind it.
        if (err == ENXIO || err == EISDIR) {
            setLastError(kErrorAccessDenied);
            return err == EISDIR ? ListedOpen::Folder : ListedOpen::NotRegular;
        }
        return listedFailure(err);
    }
    // The file opened must be the regular file looked at.
    FileState st;
    if (!fileStateAt(fd, "", false, st) || !S_ISREG(st.mode) || st.device != pre.device ||
        st.inode != pre.inode) {
        ::close(fd);
        setLastError(kErrorAccessDenied);
        return S_ISDIR(st.mode) ? ListedOpen::Folder : ListedOpen::NotRegular;
    }
    // The shared lock keeps us off bytes a writer holds exclusively (the
    // file layer's share modes). A holder's rewrite empties the file first,
    // so empty now is not enough: only a file listed empty and still empty
    // (a daemon's locked *.lock or *.pid) is stored as it stands.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        const int err = errno;
        const bool listedEmpty = err == EWOULDBLOCK && st.size == 0 && listedSize == 0;
        if (!listedEmpty) {
            ::close(fd);
            if (err != EWOULDBLOCK) return listedFailure(err);
            setLastError(kErrorSharingViolation);
            return ListedOpen::Failed;
        }
    }
    // O_NONBLOCK stays: a regular file's reads ignore it.
    // A file that says it is empty is stored without a read; one of the
    // kernel's own (/proc) makes its bytes as it is read.
    char probe = 0;
    if (st.size == 0 && ::pread(fd, &probe, 1, 0) != 0) {
        ::close(fd);
        setLastError(kErrorAccessDenied);
        return ListedOpen::SizeUntrue;
    }
    state = st;
    out.file = static_cast<FileHandle>(fd);
    out.folder = static_cast<FileHandle>(cur);
    out.ownsFolder = folder.own;
    out.leaf = std::move(folder.leaf);
    folder.release();
    return ListedOpen::Opened;
}

ListedOpen lookListedNode(const char* root, const char* relPath, bool finalMayBeLink,
                          FileState& state, FileHandle rootHandle, const FolderId& rootId) {
    state = FileState{};
    ListedFolder folder;
    if (const ListedOpen r = walkToFolder(root, relPath, rootHandle, rootId, folder);
        r != ListedOpen::Opened)
        return r;
    if (!fileStateAt(folder.fd, folder.leaf.c_str(), finalMayBeLink, state))
        return listedFailure(errno == 0 ? ENOENT : errno);
    if (S_ISLNK(state.mode)) return listedFailure(ELOOP);
    if (S_ISDIR(state.mode)) return ListedOpen::Folder;
    return S_ISREG(state.mode) ? ListedOpen::Opened : ListedOpen::NotRegular;
}

FolderId folderIdOfPath(const char* path) {
    FileState st;
    FolderId id;
    if (!fileStateOfPath(path, st) || !S_ISDIR(st.mode)) return id;
    id.device = st.device;
    id.inode = st.inode;
    id.known = true;
    return id;
}

bool isListedFolder(FileHandle h, const FolderId& id) {
    if (!id.known) return true;
    FileState st;
    return fileStateAt(h, "", false, st) && st.device == id.device && st.inode == id.inode;
}

void closeListedFile(ListedFile& f) {
    if (f.file >= 0) ::close(static_cast<int>(f.file));
    if (f.folder >= 0 && f.ownsFolder) ::close(static_cast<int>(f.folder));
    f.file = f.folder = kInvalidFileHandle;
    f.ownsFolder = true;
    f.leaf.clear();
}

bool fileStateOfHandle(FileHandle h, FileState& out) {
    return fileStateAt(h, "", false, out);
}

bool listedNameState(const ListedFile& f, bool finalMayBeLink, FileState& out) {
    out = FileState{};
    return f.folder >= 0 && fileStateAt(f.folder, f.leaf.c_str(), finalMayBeLink, out);
}

FileHandle duplicateFromStart(FileHandle h) {
    const int fd = h < 0 ? -1 : ::fcntl(static_cast<int>(h), F_DUPFD_CLOEXEC, 0);
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
        setLastErrorFromErrno(h < 0 ? EBADF : errno);
        if (fd >= 0) ::close(fd);
        return kInvalidFileHandle;
    }
    return static_cast<FileHandle>(fd);
}

} // namespace tessaro::platform
