#include "core/os/FileTime64.h"

#include "platform/clock.h"

namespace tessaro {

bool FileTime64::toLocal() {
    uint64_t local = 0;
    if (!platform::fileTimeToLocalFileTime(get64(), local)) return false;
    set64(local);
    return true;
}

} // namespace tessaro
