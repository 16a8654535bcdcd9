#include "platform/beneath.h"

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/random.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace tessaro::platform {

namespace {

// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kBeneathEpochSeconds = 11644473600LL;
constexpr mode_t kBeneathAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;

bool splitRelative(const char* relPath, std::vector<std::string>& parts) {
    parts.clear();
    if (relPath == nullptr || *relPath == '\0') return false;
    std::string s(relPath);
    size_t start = 0;
    for (;;) {
        size_t end = s.find('/', start);
        std::string part =
            s.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        parts.push_back(std::move(part));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return true;
}

// One directory step: open the child directory without following a link,
// making it first when asked and missing.
int stepInto(int cur, const std::string& name, bool create) {
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(cur, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
        fd = ::openat(cur, name.c_str(), flags);
    }
    return fd;
}

// Sets the last error for a failed step into a directory.
void stepFailed(int err) {
    // A link or a file where a directory should be.
    if (err == ELOOP || err == ENOTDIR)
        setLastError(kErrorAccessDenied);
    else if (err == ENOENT)
        setLastError(kErrorPathNotFound);
    else
        setLastErrorFromErrno(err);
}

// Walks the first count components from dir; returns a descriptor the caller
// closes (a duplicate of dir when count is 0), -1 with the last error set.
int walk(FileHandle dir, const std::vector<std::string>& parts, size_t count, bool create) {
    if (count == 0) {
        int cur = ::fcntl(static_cast<int>(dir), F_DUPFD_CLOEXEC, 0);
        if (cur < 0) setLastErrorFromErrno(errno);
        return cur;
    }
    int cur = static_cast<int>(dir);
    for (size_t i = 0; i < count; ++i) {
        int next = stepInto(cur, parts[i], create);
        int err = errno;
        if (cur != static_cast<int>(dir)) ::close(cur);
        if (next < 0) {
            stepFailed(err);
            return -1;
        }
        cur = next;
    }
    return cur;
}

bool validDir(FileHandle h) {
    if (h < 0 || h > INT32_MAX) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    return true;
}

// The directory that holds the last component of a relative path, reached
// as walk does; the descriptor is closed with the object unless it is the
// base itself.
struct ParentDir {
    int fd = -1;
    bool own = false;
    std::string leaf;
    ParentDir() = default;
    ParentDir(const ParentDir&) = delete;
    ParentDir& operator=(const ParentDir&) = delete;
    ~ParentDir() {
        if (own && fd >= 0) ::close(fd);
    }
};

bool openParent(FileHandle dir, const char* relPath, bool create, ParentDir& out) {
    if (!validDir(dir)) return false;
    std::vector<std::string> parts;
    if (!splitRelative(relPath, parts)) {
        setLastError(kErrorInvalidName);
        return false;
    }
    out.leaf = parts.back();
    if (parts.size() == 1) {
        out.fd = static_cast<int>(dir);
        return true;
    }
    out.fd = walk(dir, parts, parts.size() - 1, create);
    out.own = out.fd >= 0;
    return out.own;
}

// The relative path of a name beside relPath (in the same directory).
std::string besideOf(const char* relPath, const std::string& leaf) {
    const std::string rel(relPath);
    const size_t slash = rel.rfind('/');
    return slash == std::string::npos ? leaf : rel.substr(0, slash + 1) + leaf;
}

// A name of our own beside others, for a file made before it takes its
// real name: make(candidate) tries one (answering -1 with errno set when it
// fails) and is asked again with another name while the name is taken.
// The result is make's; on failure errno and the last error tell why.
template <class Make> int withFreshName(Make make) {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char r[8];
        if (!randomBytes(r, sizeof r)) {
            errno = ENOSYS;
            setLastError(kErrorNotSupported);
            return -1;
        }
        std::string leaf = ".ts";
        for (unsigned char c : r)
            leaf += kChars[c % 36];
        leaf += ".tmp";
        const int rc = make(leaf);
        if (rc >= 0) return rc;
        if (errno != EEXIST) {
            setLastErrorFromErrno(errno);
            return -1;
        }
    }
    errno = EEXIST;
    setLastError(kErrorFileExists);
    return -1;
}

} // namespace

FileHandle openBaseDirectory(const char* path, bool create) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return kInvalidFileHandle;
    }
    if (create) {
        // Every prefix in turn; one that exists already is fine.
        for (size_t pos = 1; pos <= native.size(); ++pos) {
            if (pos != native.size() && native[pos] != '/') continue;
            std::string prefix = native.substr(0, pos);
            if (prefix.empty() || prefix.back() == '/') continue;
            if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
                setLastErrorFromErrno(errno);
                return kInvalidFileHandle;
            }
        }
    }
    int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            setLastError(kErrorPathNotFound);
        else if (errno == ENOTDIR)
            setLastError(kErrorDirectory);
        else
            setLastErrorFromErrno(errno);
        return kInvalidFileHandle;
    }
    return static_cast<FileHandle>(fd);
}

FileHandle openDirectoryBeneath(FileHandle dir, const char* relPath, bool create) {
    if (!validDir(dir)) return kInvalidFileHandle;
    std::vector<std::string> parts;
    if (!splitRelative(relPath, parts)) {
        setLastError(kErrorInvalidName);
        return kInvalidFileHandle;
    }
    int fd = walk(dir, parts, parts.size(), create);
    return fd < 0 ? kInvalidFileHandle : static_cast<FileHandle>(fd);
}

bool removeFileBeneath(FileHandle dir, const char* relPath) {
    if (!validDir(dir)) return false;
    std::vector<std::string> parts;
    if (!splitRelative(relPath, parts)) {
        setLastError(kErrorInvalidName);
        return false;
    }
    int parent = walk(dir, parts, parts.size() - 1, false);
    if (parent < 0) return getLastError() == kErrorPathNotFound;
    bool ok = ::unlinkat(parent, parts.back().c_str(), 0) == 0 || errno == ENOENT;
    if (!ok) setLastErrorFromErrno(errno);
    ::close(parent);
    return ok;
}

FileHandle duplicateDirectoryHandle(FileHandle dir) {
    if (!validDir(dir)) return kInvalidFileHandle;
    const int fd = ::fcntl(static_cast<int>(dir), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return kInvalidFileHandle;
    }
    return static_cast<FileHandle>(fd);
}

bool setFileTimeByHandle(FileHandle h, const uint64_t* lastAccess, const uint64_t* lastWrite) {
    if (!validDir(h)) return false;
    auto toSpec = [](const uint64_t* ft) {
        timespec ts{};
        if (ft == nullptr) {
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        int64_t ticks = static_cast<int64_t>(*ft / 10000000ULL);
        ts.tv_sec = static_cast<time_t>(ticks - kBeneathEpochSeconds);
        ts.tv_nsec = static_cast<long>((*ft % 10000000ULL) * 100);
        return ts;
    };
    timespec times[2] = {toSpec(lastAccess), toSpec(lastWrite)};
    if (::futimens(static_cast<int>(h), times) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool setReadOnlyByHandle(FileHandle h, bool readOnly) {
    if (!validDir(h)) return false;
    struct stat st {};
    if (::fstat(static_cast<int>(h), &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = readOnly ? (mode & ~kBeneathAnyWrite) : (mode | S_IWUSR);
    if (wanted != mode && ::fchmod(static_cast<int>(h), wanted) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool setPermissionsByHandle(FileHandle h, uint32_t mode, uint32_t umask) {
    if (!validDir(h)) return false;
    const mode_t wanted = static_cast<mode_t>(mode & 0777 & ~umask);
    if (::fchmod(static_cast<int>(h), wanted) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool takeNewFileRightsBeneath(FileHandle dir, FileHandle h, bool& inherited) {
    inherited = false;
    if (!validDir(dir) || !validDir(h)) return false;
    const int d = static_cast<int>(dir);
    static const char kAccess[] = "system.posix_acl_access";
    // No default ACL (or none possible here): the umask decides.
    if (::fgetxattr(d, "system.posix_acl_default", nullptr, 0) < 0) return true;
    std::string leaf;
    const int probe = withFreshName([&](const std::string& candidate) {
        leaf = candidate;
        return ::openat(d, candidate.c_str(),
                        O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0666);
    });
    if (probe < 0) return false;
    struct stat st {};
    bool ok = ::fstat(probe, &st) == 0;
    std::vector<char> acl(256);
    ssize_t n = -1;
    while (ok) {
        n = ::fgetxattr(probe, kAccess, acl.data(), acl.size());
        if (n >= 0 || errno != ERANGE || acl.size() > 65536) break;
        acl.resize(acl.size() * 4);
    }
    // A minimal ACL is kept in the mode bits alone.
    if (ok && n < 0 && errno != ENODATA) ok = false;
    int err = ok ? 0 : errno;
    (void)::unlinkat(d, leaf.c_str(), 0); // the probe of our own making
    ::close(probe);
    const int fd = static_cast<int>(h);
    if (ok && n > 0) {
        ok = ::fsetxattr(fd, kAccess, acl.data(), static_cast<size_t>(n), 0) == 0;
    } else if (ok) {
        // An ACL inherited with fewer rights goes too: the bits say all.
        ok = (::fremovexattr(fd, kAccess) == 0 || errno == ENODATA) &&
             ::fchmod(fd, st.st_mode & 0777) == 0;
    }
    if (!ok) {
        setLastErrorFromErrno(err != 0 ? err : errno);
        return false;
    }
    inherited = true;
    return true;
}

bool takeOwnerBeneath(FileHandle dir, const char* relPath, FileHandle h) {
    if (!validDir(h)) return false;
    ParentDir p;
    struct stat old {
    }, made{};
    if (!openParent(dir, relPath, false, p) ||
        ::fstatat(p.fd, p.leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode))
        return true;
    if (::fstat(static_cast<int>(h), &made) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (made.st_uid == old.st_uid && made.st_gid == old.st_gid) return true;
    if (::fchown(static_cast<int>(h), old.st_uid, old.st_gid) == 0) return true;
    // Not ours to give: try the group alone (a group we belong to), else
    // the file stays ours.
    if (errno != EPERM) {
        setLastErrorFromErrno(errno);
        return false;
    }
    (void)::fchown(static_cast<int>(h), static_cast<uid_t>(-1), old.st_gid);
    return true;
}

FileHandle openFileBeneath(FileHandle dir, const char* relPath) {
    ParentDir p;
    if (!openParent(dir, relPath, false, p)) return kInvalidFileHandle;
    // Not waiting: a FIFO put there would hold the open until a writer came.
    const int fd =
        ::openat(p.fd, p.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        stepFailed(errno);
        return kInvalidFileHandle;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        setLastError(kErrorAccessDenied);
        return kInvalidFileHandle;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    return static_cast<FileHandle>(fd);
}

bool linkBeneath(FileHandle dir, const char* fromRel, const char* toRel) {
    ParentDir from, to;
    if (!openParent(dir, fromRel, false, from) || !openParent(dir, toRel, true, to)) return false;
    struct stat st {};
    if (::fstatat(from.fd, from.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        stepFailed(errno);
        return false;
    }
    // Only a regular file gets another name (never a link, whose target
    // could lie outside).
    if (!S_ISREG(st.st_mode)) {
        setLastError(kErrorAccessDenied);
        return false;
    }
    struct stat there {};
    if (::fstatat(to.fd, to.leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        // Already a name of that file (a rename onto it would do nothing and
        // leave the new name behind).
        if (there.st_dev == st.st_dev && there.st_ino == st.st_ino) return true;
        if (S_ISDIR(there.st_mode)) {
            setLastError(kErrorAccessDenied);
            return false;
        }
    }
    // The new name first beside the old one, then renamed over it: a link
    // that cannot be made leaves what stood at the name.
    std::string leaf;
    const int rc = withFreshName([&](const std::string& candidate) {
        leaf = candidate;
        return ::linkat(from.fd, from.leaf.c_str(), to.fd, candidate.c_str(), 0);
    });
    if (rc != 0) {
        // File systems without hard links, or a file at its link limit: the
        // caller copies instead.
        const int err = errno;
        if (err == EPERM || err == EXDEV || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS)
            setLastError(kErrorNotSupported);
        return false;
    }
    if (::renameat(to.fd, leaf.c_str(), to.fd, to.leaf.c_str()) == 0) return true;
    const int err = errno;
    (void)::unlinkat(to.fd, leaf.c_str(), 0); // the name of our own making
    setLastErrorFromErrno(err);
    return false;
}

FileHandle createTempFileBeside(FileHandle dir, const char* relPath, std::string& tempRel,
                                bool atFreeName, bool& tookName) {
    tempRel.clear();
    tookName = false;
    ParentDir p;
    if (!openParent(dir, relPath, true, p)) return kInvalidFileHandle;
    // A directory at the name could never be replaced: fail before any data
    // is written.
    struct stat st {};
    if (::fstatat(p.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            setLastError(kErrorAccessDenied);
            return kInvalidFileHandle;
        }
    } else if (atFreeName && errno == ENOENT) {
        // O_EXCL: one made there meanwhile sends us the long way below.
        const int fd =
            ::openat(p.fd, p.leaf.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
        if (fd >= 0) {
            tempRel = relPath;
            tookName = true;
            setLastError(kErrorSuccess);
            return static_cast<FileHandle>(fd);
        }
    }
    std::string leaf;
    const int fd = withFreshName([&](const std::string& candidate) {
        leaf = candidate;
        return ::openat(p.fd, candidate.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    });
    if (fd < 0) return kInvalidFileHandle;
    tempRel = besideOf(relPath, leaf);
    setLastError(kErrorSuccess);
    return static_cast<FileHandle>(fd);
}

bool renameBeneath(FileHandle dir, const char* fromRel, const char* toRel) {
    ParentDir from, to;
    if (!openParent(dir, fromRel, false, from) || !openParent(dir, toRel, true, to)) return false;
    struct stat st {};
    if (::fstatat(to.fd, to.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        setLastError(kErrorAccessDenied);
        return false;
    }
    if (::renameat(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str()) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool renameNoReplaceBeneath(FileHandle dir, const char* fromRel, const char* toRel) {
    ParentDir from, to;
    if (!openParent(dir, fromRel, false, from) || !openParent(dir, toRel, true, to)) return false;
    int rc = ::renameat2(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
        // A file system without the flag: a second name (which never
        // replaces), then the first one dropped; the file is in place once
        // linked, and a first name left behind is only clutter.
        rc = ::linkat(from.fd, from.leaf.c_str(), to.fd, to.leaf.c_str(), 0);
        if (rc == 0) (void)::unlinkat(from.fd, from.leaf.c_str(), 0);
    }
    if (rc != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool namesFileBeneath(FileHandle dir, const char* relPath, FileHandle h) {
    ParentDir p;
    if (!openParent(dir, relPath, false, p)) return false;
    struct stat named {
    }, open{};
    return ::fstatat(p.fd, p.leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(static_cast<int>(h), &open) == 0 && named.st_dev == open.st_dev &&
           named.st_ino == open.st_ino;
}

uint32_t regularFileModeBeneath(FileHandle dir, const char* relPath) {
    ParentDir p;
    if (!openParent(dir, relPath, false, p)) return 0;
    struct stat st {};
    if (::fstatat(p.fd, p.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return static_cast<uint32_t>(st.st_mode);
}

} // namespace tessaro::platform
