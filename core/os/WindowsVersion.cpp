#include "core/os/WindowsVersion.h"

namespace tessaro {

namespace {
// The version cannot change while the process runs; every file operation
// makes one of these objects, so the system is asked once.
const platform::OsVersionInfo& processVersion() {
    static const platform::OsVersionInfo info = [] {
        platform::OsVersionInfo v;
        platform::getVersionEx(v);
        return v;
    }();
    return info;
}
} // namespace

WindowsVersion::WindowsVersion() : m_info(processVersion()) {}

bool WindowsVersion::isVersion4() const {
    return (m_info.platformId == platform::kVerPlatformWin32Nt ||
            m_info.platformId == platform::kVerPlatformWin32Windows) &&
           m_info.majorVersion == 4;
}

} // namespace tessaro
