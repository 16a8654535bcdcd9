#pragma once

#include "platform/sysinfo.h"

namespace tessaro {

// The operating-system version, read when the object is made. Its one
// question: whether this is a Windows of major version 4, where the file
// helpers use the ANSI file functions for every name. Never true here.
class WindowsVersion {
public:
    WindowsVersion();

    bool isVersion4() const;
    const platform::OsVersionInfo& info() const { return m_info; }

private:
    platform::OsVersionInfo m_info;
};

} // namespace tessaro
