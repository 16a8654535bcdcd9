#include "core/os/WindowsVersion.h"

namespace tessaro {

WindowsVersion::WindowsVersion() {
    platform::getVersionEx(m_info);
}

bool WindowsVersion::isVersion4() const {
    return (m_info.platformId == platform::kVerPlatformWin32Nt ||
            m_info.platformId == platform::kVerPlatformWin32Windows) &&
           m_info.majorVersion == 4;
}

} // namespace tessaro
