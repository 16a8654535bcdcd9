/*
 * Cuts or extends a file by its path through truncate(), without opening a handle, and records a
 * system failure as the last error.
 */
#include "platform/filelength.h"

#include "platform/errors.h"
#include "platform/files.h"

#include <cerrno>
#include <unistd.h>

namespace tessaro::platform {

bool setFileLength(const char* path, int64_t length) {
    if (path == nullptr || length < 0) return false;
    if (::truncate(nativePath(path).c_str(), static_cast<off_t>(length)) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

} // namespace tessaro::platform
