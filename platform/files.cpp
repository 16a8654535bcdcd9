#include "platform/files.h"

#include "platform/errors.h"
#include "platform/ticks.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tessaro::platform {

namespace {

constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kUnixEpochFileSeconds = 11644473600LL;

uint64_t fileTimeOf(int64_t sec, int64_t nsec) {
    int64_t ticks = (sec + static_cast<int64_t>(kUnixEpochFileSeconds)) * 10000000LL + nsec / 100;
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

std::string toWindowsForm(std::string s) {
    for (char& c : s)
        if (c == '/') c = '\\';
    return s;
}

// Windows tells a missing file (2) from a missing directory on the way (3).
uint32_t missingError(const std::string& native) {
    size_t slash = native.find_last_of('/');
    std::string dir = slash == std::string::npos ? std::string(".")
                      : slash == 0               ? std::string("/")
                                                 : native.substr(0, slash);
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return kErrorFileNotFound;
    return kErrorPathNotFound;
}

uint32_t failFromErrno(int err, const std::string& native) {
    if (err == ENOENT) {
        uint32_t code = missingError(native);
        setLastError(code);
        return code;
    }
    return setLastErrorFromErrno(err);
}

int fdOf(FileHandle h) {
    return static_cast<int>(h);
}

bool validHandle(FileHandle h) {
    if (h < 0 || h > INT32_MAX) {
        setLastError(kErrorInvalidHandle);
        return false;
    }
    return true;
}

bool isReadOnlyMode(mode_t m) {
    return (m & S_IWUSR) == 0;
}

} // namespace

std::string nativePath(const char* path) {
    if (path == nullptr) return std::string();
    std::string s(path);
    if (s.rfind("\\\\?\\UNC\\", 0) == 0)
        s = "//" + s.substr(8);
    else if (s.rfind("\\\\?\\", 0) == 0)
        s = s.substr(4);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

FileHandle createFile(const char* path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                      uint32_t flagsAndAttributes) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return kInvalidFileHandle;
    }
    const bool wantRead = (access & kGenericRead) != 0;
    const bool wantWrite = (access & kGenericWrite) != 0;
    const bool backup = (flagsAndAttributes & kFileFlagBackupSemantics) != 0;
    const mode_t createMode = (flagsAndAttributes & kFileFlagOwnerOnly) ? 0600 : 0666;

    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
    // No open waits: a FIFO without a peer would hold it for ever (regular
    // files and directories ignore the flag; devices get it off again).
    flags |= O_NONBLOCK;

    // Checks on what is there already: directories and read-only files. A
    // read-only open needs none: the check after the open refuses a
    // directory the same way.
    struct stat st {};
    const bool there = wantWrite && ::stat(native.c_str(), &st) == 0;
    const bool fifoThere = there && S_ISFIFO(st.st_mode);
    if (disposition != kCreateNew && there && (S_ISDIR(st.st_mode) || isReadOnlyMode(st.st_mode))) {
        setLastError(kErrorAccessDenied);
        return kInvalidFileHandle;
    }
    // A FIFO is written for writing only: opened for reading too we would be
    // a reader of our own, and a full pipe would then hold us for ever.
    // Without a reader the open fails at once (ENXIO).
    if (fifoThere) flags = (flags & ~O_ACCMODE) | O_WRONLY;

    int fd = -1;
    bool existed = false;
    bool truncate = false;
    switch (disposition) {
    case kCreateNew:
        fd = ::open(native.c_str(), flags | O_CREAT | O_EXCL, createMode);
        break;
    case kCreateAlways:
    case kOpenAlways:
        // Create exclusively first, so that we know whether the file was
        // there and a new file gets its mode; a file that appears or goes
        // in between sends us round again.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = ::open(native.c_str(), flags | O_CREAT | O_EXCL, createMode);
            if (fd >= 0 || errno != EEXIST) break;
            fd = ::open(native.c_str(), flags);
            if (fd >= 0)
                existed = true;
            else if (errno != ENOENT)
                break;
        }
        truncate = existed && disposition == kCreateAlways;
        break;
    case kOpenExisting:
        fd = ::open(native.c_str(), flags);
        break;
    case kTruncateExisting:
        if (!wantWrite) {
            setLastError(kErrorInvalidParameter);
            return kInvalidFileHandle;
        }
        fd = ::open(native.c_str(), flags);
        truncate = true;
        break;
    default:
        setLastError(kErrorInvalidParameter);
        return kInvalidFileHandle;
    }
    if (fd < 0) {
        if (errno == ENXIO && fifoThere)
            setLastError(kErrorPipeNotConnected);
        else
            failFromErrno(errno, native);
        return kInvalidFileHandle;
    }

    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        failFromErrno(err, native);
        return kInvalidFileHandle;
    }
    // A FIFO (a pipe named by path, /dev/stdin) is read or written as the
    // stream it is; the open above did not wait, and a read with no writer
    // finds the end at once. One that appeared for reading and writing
    // between the check and the open is refused, as is a socket.
    if (S_ISSOCK(st.st_mode) || (S_ISFIFO(st.st_mode) && (flags & O_ACCMODE) == O_RDWR)) {
        ::close(fd);
        setLastError(kErrorCantAccessFile);
        return kInvalidFileHandle;
    }
    const bool regular = S_ISREG(st.st_mode);
    if (!regular && !S_ISDIR(st.st_mode)) {
        const int fl = ::fcntl(fd, F_GETFL);
        if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK); // reads and writes wait
    }
    if (S_ISDIR(st.st_mode)) {
        if (!backup || wantWrite) {
            ::close(fd);
            setLastError(kErrorAccessDenied);
            return kInvalidFileHandle;
        }
    } else if (regular) {
        // Share modes and truncation are for files: a device or a FIFO is
        // written in place, and another writer of it is no conflict.
        int op = (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB;
        if (::flock(fd, op) != 0) {
            int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK)
                setLastError(kErrorSharingViolation);
            else
                failFromErrno(err, native);
            return kInvalidFileHandle;
        }
        // Truncation waits for the lock so that a file another holder keeps
        // exclusively is never cut.
        if (truncate && ::ftruncate(fd, 0) != 0) {
            int err = errno;
            ::close(fd);
            failFromErrno(err, native);
            return kInvalidFileHandle;
        }
    }
    setLastError(existed ? kErrorAlreadyExists : kErrorSuccess);
    return static_cast<FileHandle>(fd);
}

namespace {

// What openForUse answers for a node that is no regular file, or a link.
constexpr int kNotRegular = -2;

// Opens native for reading (and writing): -1 with errno on failure. With
// regularOnly as openRegularFile does (kNotRegular for what it refuses),
// else following links and opening whatever stands there.
int openForUse(const std::string& native, bool write, bool regularOnly) {
    const int access = write ? O_RDWR : O_RDONLY;
    if (!regularOnly) return ::open(native.c_str(), access | O_CLOEXEC | O_NOCTTY);
    // Looked at before the open, so that no device is opened (an open may
    // act on one); the look after it catches a node swapped in meanwhile.
    struct stat st {};
    if (::lstat(native.c_str(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    const int fd = ::open(native.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ELOOP ? kNotRegular : -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return kNotRegular;
    }
    return fd;
}

void failOpenForUse(int result, int err, const std::string& native) {
    if (result == kNotRegular)
        setLastError(kErrorCantAccessFile);
    else
        failFromErrno(err, native);
}

FileHandle lockWhole(const char* path, uint32_t maxWaitMs, bool regularOnly) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return kInvalidFileHandle;
    }
    // The kernel's blocking lock cannot be given a time limit, so the lock
    // is tried and tried again with short pauses until the wait is used up.
    constexpr uint32_t kLongestPauseMs = 10;
    const uint64_t start = tickCount64Ms();
    uint32_t pause = 1;
    // Each round that finds the file replaced meanwhile starts again; a
    // bound keeps a file replaced without end from holding us here.
    for (int round = 0; round < 64; ++round) {
        const int fd = openForUse(native, true, regularOnly);
        if (fd < 0) {
            failOpenForUse(fd, errno, native);
            return kInvalidFileHandle;
        }
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        while (::fcntl(fd, F_OFD_SETLK, &whole) != 0) {
            const int err = errno;
            if (err == EINTR) continue;
            const uint64_t waited = tickCount64Ms() - start;
            if ((err != EAGAIN && err != EACCES) || waited >= maxWaitMs) {
                ::close(fd);
                if (err == EAGAIN || err == EACCES)
                    setLastError(kErrorTimeout);
                else
                    setLastErrorFromErrno(err);
                return kInvalidFileHandle;
            }
            sleepMs(static_cast<uint32_t>(std::min<uint64_t>(pause, maxWaitMs - waited)));
            pause = std::min(pause * 2, kLongestPauseMs);
        }
        struct stat held {
        }, named{};
        const int looked =
            regularOnly ? ::lstat(native.c_str(), &named) : ::stat(native.c_str(), &named);
        if (::fstat(fd, &held) == 0 && looked == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return static_cast<FileHandle>(fd);
        ::close(fd); // only locked, nothing written
    }
    setLastError(kErrorSharingViolation);
    return kInvalidFileHandle;
}

} // namespace

FileHandle lockFileExclusive(const char* path, uint32_t maxWaitMs) {
    return lockWhole(path, maxWaitMs, false);
}

FileHandle lockRegularFileExclusive(const char* path, uint32_t maxWaitMs) {
    return lockWhole(path, maxWaitMs, true);
}

FileHandle openRegularFile(const char* path, bool write) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return kInvalidFileHandle;
    }
    const int fd = openForUse(native, write, true);
    if (fd < 0) {
        failOpenForUse(fd, errno, native);
        return kInvalidFileHandle;
    }
    setLastError(kErrorSuccess);
    return static_cast<FileHandle>(fd);
}

bool closeHandle(FileHandle h) {
    if (!validHandle(h)) return false;
    // The descriptor is gone after close even when it reports an error.
    if (::close(fdOf(h)) != 0 && errno != EINTR) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool readFile(FileHandle h, void* buf, uint32_t n, uint32_t* got) {
    if (got) *got = 0;
    if (!validHandle(h)) return false;
    if (buf == nullptr && n != 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    auto* p = static_cast<unsigned char*>(buf);
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fdOf(h), p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (got) *got = done;
            setLastErrorFromErrno(errno);
            return false;
        }
        if (r == 0) break;
        done += static_cast<uint32_t>(r);
    }
    if (got) *got = done;
    return true;
}

bool writeFile(FileHandle h, const void* buf, uint32_t n, uint32_t* written) {
    if (written) *written = 0;
    if (!validHandle(h)) return false;
    if (buf == nullptr && n != 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    uint32_t done = 0;
    while (done < n) {
        ssize_t r = ::write(fdOf(h), p + done, n - done);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (written) *written = done;
            setLastErrorFromErrno(errno);
            return false;
        }
        done += static_cast<uint32_t>(r);
    }
    if (written) *written = done;
    return true;
}

namespace {
// Waits for room to write into fd, looking at giveUp between short polls;
// false (errno set) when there is none to wait for.
bool waitForRoom(int fd, const std::atomic<bool>& giveUp) {
    constexpr int kSliceMs = 50;
    for (;;) {
        if (giveUp.load()) {
            errno = ECANCELED;
            return false;
        }
        pollfd pfd{fd, POLLOUT, 0};
        const int k = ::poll(&pfd, 1, kSliceMs);
        if (k > 0) return true; // an error or hang-up shows in the next write
        if (k < 0 && errno != EINTR) return false;
    }
}
} // namespace

bool writeToNode(FileHandle h, const void* buf, uint32_t n, uint32_t* written,
                 const std::atomic<bool>* giveUp) {
    if (written) *written = 0;
    if (!validHandle(h)) return false;
    if (buf == nullptr && n != 0) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    const int fd = fdOf(h);
    // A reader that left makes the write fail with EPIPE instead of ending
    // the process; a SIGPIPE pending before is not ours to take.
    sigset_t pipeSet, oldMask, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigemptyset(&pending);
    (void)sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    (void)pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    // Cancellable: the writes must not wait, the poll does.
    int oldFlags = -1;
    if (giveUp != nullptr) {
        oldFlags = ::fcntl(fd, F_GETFL);
        if (oldFlags >= 0 && (oldFlags & O_NONBLOCK) == 0)
            (void)::fcntl(fd, F_SETFL, oldFlags | O_NONBLOCK);
        else
            oldFlags = -1;
    }
    const auto* p = static_cast<const unsigned char*>(buf);
    uint32_t done = 0;
    int err = 0;
    while (done < n) {
        const ssize_t r = ::write(fd, p + done, n - done);
        if (r >= 0) {
            done += static_cast<uint32_t>(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (giveUp != nullptr && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            waitForRoom(fd, *giveUp))
            continue;
        err = errno;
        break;
    }
    if (err == EPIPE && !wasPending) {
        const timespec zero{};
        (void)sigtimedwait(&pipeSet, nullptr, &zero);
    }
    if (oldFlags >= 0) (void)::fcntl(fd, F_SETFL, oldFlags);
    (void)pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    if (written) *written = done;
    if (err != 0) {
        setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

bool setFilePointerEx(FileHandle h, int64_t distance, uint32_t method, int64_t* newPosition) {
    if (!validHandle(h)) return false;
    int whence = method == kFileBegin ? SEEK_SET : method == kFileCurrent ? SEEK_CUR : SEEK_END;
    if (method > kFileEnd) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    off_t r = ::lseek(fdOf(h), static_cast<off_t>(distance), whence);
    if (r < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (newPosition) *newPosition = static_cast<int64_t>(r);
    return true;
}

bool getFileSizeEx(FileHandle h, int64_t* size) {
    if (!validHandle(h)) return false;
    struct stat st {};
    if (::fstat(fdOf(h), &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (size) *size = static_cast<int64_t>(st.st_size);
    return true;
}

bool getFileTime(FileHandle h, uint64_t* creation, uint64_t* lastAccess, uint64_t* lastWrite) {
    if (!validHandle(h)) return false;
    struct statx sx {};
    if (::statx(fdOf(h), "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    uint64_t write = fileTimeOf(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    if (lastWrite) *lastWrite = write;
    if (lastAccess) *lastAccess = fileTimeOf(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    if (creation)
        *creation = (sx.stx_mask & STATX_BTIME)
                        ? fileTimeOf(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec)
                        : write;
    return true;
}

bool waitForWriter(FileHandle h, uint32_t maxWaitMs) {
    if (!validHandle(h)) return false;
    struct stat st {};
    if (::fstat(fdOf(h), &st) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    if (!S_ISFIFO(st.st_mode)) return true;
    // The kernel shows a FIFO as readable once a writer sent bytes, and as
    // hung up only once one came and went after our open.
    const uint64_t end = tickCount64Ms() + maxWaitMs;
    for (;;) {
        const uint64_t now = tickCount64Ms();
        if (now >= end) {
            setLastError(kErrorTimeout);
            return false;
        }
        struct pollfd p {
            fdOf(h), POLLIN, 0
        };
        const int rc = ::poll(&p, 1, static_cast<int>(std::min<uint64_t>(end - now, INT32_MAX)));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) {
            setLastErrorFromErrno(errno);
            return false;
        }
    }
}

bool flushFileBuffers(FileHandle h) {
    if (!validHandle(h)) return false;
    if (::fsync(fdOf(h)) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool setEndOfFile(FileHandle h) {
    if (!validHandle(h)) return false;
    const off_t at = ::lseek(fdOf(h), 0, SEEK_CUR);
    if (at < 0 || ::ftruncate(fdOf(h), at) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

uint32_t getFileAttributes(const char* path) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return kInvalidFileAttributes;
    }
    struct stat st {};
    if (::stat(native.c_str(), &st) != 0) {
        failFromErrno(errno, native);
        return kInvalidFileAttributes;
    }
    uint32_t attrs = 0;
    if (S_ISDIR(st.st_mode))
        attrs |= kFileAttributeDirectory;
    else if (isReadOnlyMode(st.st_mode))
        attrs |= kFileAttributeReadonly;
    std::string base = native;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    size_t slash = base.find_last_of('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    if (base.size() > 1 && base[0] == '.' && base != "..") attrs |= kFileAttributeHidden;
    if (attrs == 0) attrs = kFileAttributeNormal;
    setLastError(kErrorSuccess);
    return attrs;
}

uint32_t getUnixMode(const char* path) {
    const std::string native = nativePath(path);
    struct stat st {};
    if (native.empty() || ::stat(native.c_str(), &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_mode);
}

NodeKind nodeKind(const char* path) {
    const std::string native = nativePath(path);
    struct stat st {};
    if (native.empty() || ::stat(native.c_str(), &st) != 0) return NodeKind::Missing;
    if (S_ISREG(st.st_mode)) return NodeKind::Regular;
    if (S_ISDIR(st.st_mode)) return NodeKind::Directory;
    return NodeKind::Other;
}

bool resolveFinalLinks(const char* path, std::string& out) {
    std::string at = nativePath(path);
    // The kernel's own bound on links followed in one lookup.
    constexpr int kMaxLinks = 40;
    for (int hops = 0; hops <= kMaxLinks; ++hops) {
        struct stat st {};
        if (at.empty() || ::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = at;
            return true;
        }
        std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1);
        const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<size_t>(n) >= text.size()) {
            // Changed under us: look again.
            if (n >= 0) continue;
            setLastErrorFromErrno(errno);
            return false;
        }
        std::string target(text.data(), static_cast<size_t>(n));
        if (target.empty() || target[0] != '/') {
            const size_t slash = at.find_last_of('/');
            if (slash != std::string::npos) target = at.substr(0, slash + 1) + target;
        }
        // The kernel's own links (/proc/self/fd/1 and the like) may name a
        // pipe or a deleted file in a text that is no path: where the text
        // does not lead to what the link leads to, the link is the name.
        struct stat via {
        }, named{};
        if (::stat(at.c_str(), &via) == 0 &&
            (::stat(target.c_str(), &named) != 0 || named.st_dev != via.st_dev ||
             named.st_ino != via.st_ino)) {
            out = at;
            return true;
        }
        at = target;
    }
    setLastError(kErrorCantResolveFilename);
    return false;
}

uint32_t processUmask() {
    // umask() can only be read by setting it, which would race with other
    // threads creating files; the kernel shows it in the status file.
    if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
        char line[128];
        unsigned mask = 0;
        bool found = false;
        while (!found && std::fgets(line, sizeof line, f) != nullptr)
            found = std::sscanf(line, "Umask: %o", &mask) == 1;
        std::fclose(f);
        if (found) return mask & 0777;
    }
    const mode_t old = ::umask(022);
    ::umask(old);
    return static_cast<uint32_t>(old) & 0777;
}

bool setFileAttributes(const char* path, uint32_t attributes) {
    const std::string native = nativePath(path);
    struct stat st {};
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return false;
    }
    if (::stat(native.c_str(), &st) != 0) {
        failFromErrno(errno, native);
        return false;
    }
    mode_t mode = st.st_mode & 07777;
    mode_t wanted = mode;
    if (attributes & kFileAttributeReadonly)
        wanted &= ~kAnyWrite;
    else if (isReadOnlyMode(mode))
        wanted |= S_IWUSR;
    if (wanted != mode && ::chmod(native.c_str(), wanted) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool deleteFile(const char* path) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return false;
    }
    if (::unlink(native.c_str()) != 0) {
        failFromErrno(errno, native);
        return false;
    }
    return true;
}

bool createDirectory(const char* path) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return false;
    }
    if (::mkdir(native.c_str(), 0777) != 0) {
        if (errno == EEXIST)
            setLastError(kErrorAlreadyExists);
        else
            failFromErrno(errno, native);
        return false;
    }
    return true;
}

bool moveFile(const char* from, const char* to) {
    const std::string src = nativePath(from);
    const std::string dst = nativePath(to);
    if (src.empty() || dst.empty()) {
        setLastError(kErrorPathNotFound);
        return false;
    }
    // rename() would replace an existing target; the Windows call refuses.
    // The exclusive form refuses atomically.
    if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            setLastError(kErrorAlreadyExists);
        else
            failFromErrno(errno, src);
        return false;
    }
    return true;
}

bool replaceFile(const char* from, const char* to) {
    const std::string src = nativePath(from);
    const std::string dst = nativePath(to);
    if (src.empty() || dst.empty()) {
        setLastError(kErrorPathNotFound);
        return false;
    }
    if (::rename(src.c_str(), dst.c_str()) != 0) {
        failFromErrno(errno, src);
        return false;
    }
    return true;
}

bool appendToFileEnd(const char* path, const void* data, uint32_t n, bool startOnNewLine) {
    const std::string native = nativePath(path);
    if (native.empty() || (data == nullptr && n != 0)) {
        setLastError(native.empty() ? kErrorPathNotFound : kErrorInvalidParameter);
        return false;
    }
    const int fd = ::open(native.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0) {
        failFromErrno(errno, native);
        return false;
    }
    struct stat st {};
    // A character device (/dev/null, for one) takes the bytes as a file would.
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISCHR(st.st_mode)) ||
        isReadOnlyMode(st.st_mode)) {
        setLastError(kErrorAccessDenied);
        ::close(fd);
        return false;
    }
    std::vector<char> bytes;
    bytes.reserve(size_t(n) + 1);
    char last = '\n';
    if (startOnNewLine && st.st_size > 0) {
        ssize_t r;
        do {
            r = ::pread(fd, &last, 1, st.st_size - 1);
        } while (r < 0 && errno == EINTR);
        if (r != 1) last = 0; // unknown: a blank line does no harm
    }
    if (last != '\n') bytes.push_back('\n');
    bytes.insert(bytes.end(), static_cast<const char*>(data), static_cast<const char*>(data) + n);
    // One write call: a second one could land behind another writer's record.
    ssize_t w;
    do {
        w = ::write(fd, bytes.data(), bytes.size());
    } while (w < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    if (w < 0) {
        setLastErrorFromErrno(err);
        return false;
    }
    if (static_cast<size_t>(w) != bytes.size()) {
        setLastError(kErrorDiskFull);
        return false;
    }
    return true;
}

bool copyFile(const char* from, const char* to, bool failIfExists) {
    const std::string src = nativePath(from);
    const std::string dst = nativePath(to);
    if (src.empty() || dst.empty()) {
        setLastError(kErrorPathNotFound);
        return false;
    }
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        failFromErrno(errno, src);
        return false;
    }
    struct stat st {};
    if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
        setLastError(kErrorAccessDenied);
        ::close(in);
        return false;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (failIfExists ? O_EXCL : O_TRUNC);
    int out = ::open(dst.c_str(), flags, st.st_mode & 0777);
    if (out < 0) {
        if (errno == EEXIST)
            setLastError(kErrorFileExists);
        else
            failFromErrno(errno, dst);
        ::close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) ok = false;
            break;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok) break;
    }
    if (!ok) setLastErrorFromErrno(errno);
    ::fchmod(out, st.st_mode & 0777);
    if (::close(out) != 0 && ok) {
        setLastErrorFromErrno(errno);
        ok = false;
    }
    ::close(in);
    return ok;
}

bool setFileTime(FileHandle h, const uint64_t* creation, const uint64_t* lastAccess,
                 const uint64_t* lastWrite) {
    (void)creation;
    if (!validHandle(h)) return false;
    auto toSpec = [](const uint64_t* ft) {
        struct timespec ts {};
        if (ft == nullptr) {
            ts.tv_nsec = UTIME_OMIT;
            return ts;
        }
        int64_t ticks = static_cast<int64_t>(*ft) - kUnixEpochFileSeconds * 10000000LL;
        int64_t sec = ticks / 10000000LL;
        int64_t rem = ticks % 10000000LL;
        if (rem < 0) {
            rem += 10000000LL;
            --sec;
        }
        ts.tv_sec = static_cast<time_t>(sec);
        ts.tv_nsec = static_cast<long>(rem * 100);
        return ts;
    };
    struct timespec times[2] = {toSpec(lastAccess), toSpec(lastWrite)};
    if (::futimens(fdOf(h), times) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool getCurrentDirectory(std::string& out) {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) break;
        if (errno != ERANGE || buf.size() >= (1u << 24)) {
            setLastErrorFromErrno(errno);
            return false;
        }
        buf.resize(buf.size() * 2);
    }
    out = toWindowsForm(buf.data());
    return true;
}

bool setCurrentDirectory(const char* path) {
    const std::string native = nativePath(path);
    if (native.empty()) {
        setLastError(kErrorPathNotFound);
        return false;
    }
    if (::chdir(native.c_str()) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool getFullPathName(const char* path, std::string& out, size_t* filePart) {
    if (path == nullptr || *path == '\0') {
        setLastError(kErrorInvalidName);
        return false;
    }
    std::string in(path);
    if (in.rfind("\\\\?\\", 0) == 0) {
        out = in;
        size_t sep = out.find_last_of('\\');
        if (filePart) *filePart = sep + 1;
        return true;
    }
    for (char& c : in)
        if (c == '/') c = '\\';

    // A UNC name keeps its two leading separators; anything else not starting
    // with a separator is relative to the current directory.
    std::string prefix;
    std::string rest;
    if (in.rfind("\\\\", 0) == 0) {
        prefix = "\\\\";
        rest = in.substr(2);
    } else if (in[0] == '\\') {
        prefix = "\\";
        rest = in.substr(1);
    } else {
        std::string cwd;
        if (!getCurrentDirectory(cwd)) return false;
        prefix = "\\";
        rest = cwd + "\\" + in;
        while (!rest.empty() && rest[0] == '\\')
            rest.erase(0, 1);
    }
    const bool trailing = !rest.empty() && rest.back() == '\\';

    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(start, end - start);
        if (part == "..") {
            // Never climbs above the root (or a UNC server name).
            if (!parts.empty() && !(prefix == "\\\\" && parts.size() == 1)) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }

    out = prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += '\\';
        out += parts[i];
    }
    if (trailing && !parts.empty()) out += '\\';
    if (filePart) *filePart = (trailing || parts.empty()) ? out.size() : out.find_last_of('\\') + 1;
    return true;
}

bool getTempPath(std::string& out) {
    const char* dir = std::getenv("TMPDIR");
    std::string d = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
    out = toWindowsForm(d);
    if (out.back() != '\\') out += '\\';
    return true;
}

std::FILE* openStream(const char* path, const char* mode) {
    const std::string native = nativePath(path);
    if (native.empty() || mode == nullptr || *mode == '\0') {
        setLastError(native.empty() ? kErrorPathNotFound : kErrorInvalidParameter);
        return nullptr;
    }
    // "e" keeps the descriptor out of child processes.
    std::string m = std::string(mode) + "e";
    std::FILE* f = std::fopen(native.c_str(), m.c_str());
    if (f == nullptr) failFromErrno(errno, native);
    return f;
}

bool closeStream(std::FILE* f) {
    if (f == nullptr) return true;
    if (std::fclose(f) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

size_t streamRead(void* buf, size_t size, size_t count, std::FILE* f) {
    if (f == nullptr || buf == nullptr) return 0;
    return std::fread(buf, size, count, f);
}

size_t streamWrite(const void* buf, size_t size, size_t count, std::FILE* f) {
    if (f == nullptr || buf == nullptr) return 0;
    size_t n = std::fwrite(buf, size, count, f);
    if (n < count) setLastErrorFromErrno(errno);
    return n;
}

bool streamError(std::FILE* f) {
    return f == nullptr || std::ferror(f) != 0;
}

bool streamSeek(std::FILE* f, int64_t offset, uint32_t origin) {
    if (f == nullptr || origin > kFileEnd) {
        setLastError(kErrorInvalidParameter);
        return false;
    }
    int whence = origin == kFileBegin ? SEEK_SET : origin == kFileCurrent ? SEEK_CUR : SEEK_END;
    if (::fseeko(f, static_cast<off_t>(offset), whence) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

int64_t streamTell(std::FILE* f) {
    if (f == nullptr) return -1;
    off_t pos = ::ftello(f);
    if (pos < 0) setLastErrorFromErrno(errno);
    return pos < 0 ? -1 : static_cast<int64_t>(pos);
}

int64_t streamSize(std::FILE* f) {
    if (f == nullptr) return -1;
    // Buffered writes count: flush them before asking the descriptor.
    if (std::fflush(f) != 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(::fileno(f), &st) != 0) {
        setLastErrorFromErrno(errno);
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

} // namespace tessaro::platform
