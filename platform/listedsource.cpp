#include "platform/listedsource.h"

#include "platform/errors.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::platform {

namespace {

void listedStateOf(const struct stat& st, FileState& out) {
    constexpr int64_t kNs = 1000000000;
    out.size = static_cast<int64_t>(st.st_size);
    out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec;
    out.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
}

ListedOpen listedFailure(int err) {
    setLastErrorFromErrno(err);
    if (err == ENOENT) return ListedOpen::Missing;
    // O_NOFOLLOW meeting a link: ELOOP at the end, ENOTDIR on the way.
    if (err == ELOOP || err == ENOTDIR) return ListedOpen::LinkOnWay;
    return ListedOpen::Failed;
}

} // namespace

ListedOpen openListedFile(const char* root, const char* relPath, bool finalMayBeLink,
                          ListedFile& out, FileState& state, FileHandle rootHandle) {
    closeListedFile(out);
    state = FileState{};
    const std::string base = nativePath(root);
    std::string rel = nativePath(relPath);
    while (!rel.empty() && rel.front() == '/')
        rel.erase(0, 1);
    if (base.empty() || rel.empty()) {
        setLastError(kErrorInvalidName);
        return ListedOpen::Failed;
    }
    // The caller's root handle is walked from, never closed here.
    bool own = rootHandle == kInvalidFileHandle;
    int cur = own ? ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                  : static_cast<int>(rootHandle);
    if (cur < 0) return listedFailure(errno);
    auto release = [&] {
        if (own) ::close(cur);
    };
    size_t start = 0;
    for (;;) {
        const size_t slash = rel.find('/', start);
        std::string part = rel.substr(start, slash == std::string::npos ? slash : slash - start);
        if (part.empty() || part == "." || part == "..") {
            release();
            setLastError(kErrorInvalidName);
            return ListedOpen::Failed;
        }
        if (slash == std::string::npos) {
            out.leaf = std::move(part);
            break;
        }
        const int next =
            ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        release();
        if (next < 0) return listedFailure(err);
        cur = next;
        own = true;
        start = slash + 1;
    }
    // The kind is looked at before any open: opening a FIFO lets a writer
    // waiting at it go on, and a device's open can act on the device.
    struct stat pre {};
    if (::fstatat(cur, out.leaf.c_str(), &pre, finalMayBeLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        release();
        return listedFailure(err);
    }
    if (S_ISLNK(pre.st_mode)) {
        release();
        return listedFailure(ELOOP);
    }
    if (!S_ISREG(pre.st_mode)) {
        release();
        setLastError(kErrorAccessDenied);
        return S_ISDIR(pre.st_mode) ? ListedOpen::Folder : ListedOpen::NotRegular;
    }
    // Never waits, should a FIFO be put at the name after that look.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (!finalMayBeLink) flags |= O_NOFOLLOW;
    const int fd = ::openat(cur, out.leaf.c_str(), flags);
    if (fd < 0) {
        const int err = errno;
        release();
        // ENXIO: a socket; a device with nothing behind it.
        if (err == ENXIO || err == EISDIR) {
            setLastError(kErrorAccessDenied);
            return err == EISDIR ? ListedOpen::Folder : ListedOpen::NotRegular;
        }
        return listedFailure(err);
    }
    // The file opened must be the one looked at.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != pre.st_dev ||
        st.st_ino != pre.st_ino) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        release();
        setLastError(kErrorAccessDenied);
        return folder ? ListedOpen::Folder : ListedOpen::NotRegular;
    }
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        release();
        if (err == EWOULDBLOCK) {
            setLastError(kErrorSharingViolation);
            return ListedOpen::Failed;
        }
        return listedFailure(err);
    }
    // O_NONBLOCK stays: a regular file's reads ignore it.
    // A file that says it is empty is stored without a read; one of the
    // kernel's own (/proc) makes its bytes as it is read.
    char probe = 0;
    if (st.st_size == 0 && ::pread(fd, &probe, 1, 0) != 0) {
        ::close(fd);
        release();
        setLastError(kErrorAccessDenied);
        return ListedOpen::SizeUntrue;
    }
    listedStateOf(st, state);
    out.file = static_cast<FileHandle>(fd);
    out.folder = static_cast<FileHandle>(cur);
    out.ownsFolder = own;
    return ListedOpen::Opened;
}

void closeListedFile(ListedFile& f) {
    if (f.file >= 0) ::close(static_cast<int>(f.file));
    if (f.folder >= 0 && f.ownsFolder) ::close(static_cast<int>(f.folder));
    f.file = f.folder = kInvalidFileHandle;
    f.ownsFolder = true;
    f.leaf.clear();
}

bool fileStateOfHandle(FileHandle h, FileState& out) {
    out = FileState{};
    struct stat st {};
    if (h < 0 || ::fstat(static_cast<int>(h), &st) != 0) {
        setLastErrorFromErrno(h < 0 ? EBADF : errno);
        return false;
    }
    listedStateOf(st, out);
    return true;
}

bool listedNameLeadsTo(const ListedFile& f, bool finalMayBeLink, const FileState& state) {
    struct stat st {};
    if (f.folder < 0 || ::fstatat(static_cast<int>(f.folder), f.leaf.c_str(), &st,
                                  finalMayBeLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return static_cast<uint64_t>(st.st_dev) == state.device &&
           static_cast<uint64_t>(st.st_ino) == state.inode;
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
