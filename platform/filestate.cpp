/*
 * Examines a file system node with a single statx call and puts the answer into the Windows-style
 * terms the rest of the layer uses. Paths and open handles meet in fileStateAt: fileStateOfPath
 * only converts its path and passes it on without a folder. The other two functions work on a
 * finished FileState or one of its times and never ask the file system again.
 */
#include "platform/filestate.h"

#include "platform/errors.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace tessaro::platform {

bool fileStateAt(FileHandle folder, const char* name, bool followLink, FileState& out) {
    out = FileState{};
    const bool self = name == nullptr || *name == '\0';
    // With no name and no handle, AT_EMPTY_PATH on AT_FDCWD would quietly examine the current
    // directory, so this is refused first.
    if (self && folder < 0) {
        setLastErrorFromErrno(EBADF);
        return false;
    }
    int flags = followLink ? 0 : AT_SYMLINK_NOFOLLOW;
    if (self) flags |= AT_EMPTY_PATH;
    struct statx sx {};
    const int at = folder < 0 ? AT_FDCWD : static_cast<int>(folder);
    if (::statx(at, self ? "" : name, flags, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    constexpr int64_t kNs = 1000000000;
    // Held to what 64-bit nanoseconds count (1677 to 2262), so that a file
    // dated outside never overflows the product.
    auto ns = [](const struct statx_timestamp& t) {
        // One second is held back for tv_nsec: the limit is 9223372035, and even with 999999999 ns
        // added the sum fits in 64 bits.
        constexpr int64_t kMaxSec = INT64_MAX / kNs - 1;
        const int64_t sec = std::clamp<int64_t>(t.tv_sec, -kMaxSec, kMaxSec);
        return sec * kNs + t.tv_nsec;
    };
    out.size = static_cast<int64_t>(sx.stx_size);
    out.modifiedNs = ns(sx.stx_mtime);
    out.changedNs = ns(sx.stx_ctime);
    // As stat gives it, so that both kinds of look compare.
    out.device = static_cast<uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
    out.inode = static_cast<uint64_t>(sx.stx_ino);
    out.mode = sx.stx_mode;
    out.bornNs = (sx.stx_mask & STATX_BTIME) != 0 ? ns(sx.stx_btime) : out.modifiedNs;
    return true;
}

uint64_t fileTimeOfNs(int64_t ns) {
    constexpr int64_t kFrom1601 = 11644473600LL * 10000000LL;
    // A time of 0 gives 116444736000000000, and one second later adds 10000000 ticks.
    const int64_t ticks = ns / 100 + kFrom1601;
    return ticks < 0 ? 0 : static_cast<uint64_t>(ticks);
}

uint32_t attributesOfState(const FileState& st, const char* name) {
    uint32_t attrs = 0;
    if (S_ISDIR(st.mode))
        attrs |= kFileAttributeDirectory;
    else if ((st.mode & S_IWUSR) == 0)
        attrs |= kFileAttributeReadonly;
    const std::string n = name ? name : "";
    // ".git" is hidden, while "." and ".." are not.
    if (n.size() > 1 && n[0] == '.' && n != "..") attrs |= kFileAttributeHidden;
    return attrs == 0 ? kFileAttributeNormal : attrs;
}

bool fileStateOfPath(const char* path, FileState& out) {
    if (path == nullptr) {
        out = FileState{};
        setLastErrorFromErrno(ENOENT);
        return false;
    }
    const std::string native = nativePath(path);
    // Passed on empty, the name would mean the handle itself and fail with EBADF instead of as a
    // missing path.
    if (native.empty()) {
        out = FileState{};
        setLastErrorFromErrno(ENOENT);
        return false;
    }
    return fileStateAt(kInvalidFileHandle, native.c_str(), true, out);
}

} // namespace tessaro::platform
