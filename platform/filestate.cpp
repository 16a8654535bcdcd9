#include "platform/filestate.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <cerrno>
#include <sys/stat.h>

namespace tessaro::platform {

bool fileStateOfPath(const char* path, FileState& out) {
    out = FileState{};
    struct stat st {};
    if (path == nullptr || ::stat(nativePath(path).c_str(), &st) != 0) {
        setLastErrorFromErrno(path == nullptr ? ENOENT : errno);
        return false;
    }
    constexpr int64_t kNs = 1000000000;
    out.size = static_cast<int64_t>(st.st_size);
    out.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * kNs + st.st_mtim.tv_nsec;
    out.changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * kNs + st.st_ctim.tv_nsec;
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    return true;
}

} // namespace tessaro::platform
